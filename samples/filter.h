// The sample filters of one stream: the duplicate filter (reads a chunk again
// and votes frame by frame against read errors) and the noise filter
// (averages every sample with the previous input sample of its channel).
#ifndef SAMPLES_FILTER_H
#define SAMPLES_FILTER_H

#include "ioproc/instance.h"

enum {
    FILTER_FRAME_SIZE = 4,  // one stereo frame: left then right, 16 bits each
};

// Cleans one chunk of `stream->readBuffer` in place.
//   stream:      the stream; null does nothing. Uses duplicateFilter,
//                noiseFilter, readBuffer, currentSector (the chunk's first
//                sector), driveName (by-name drive for the repeated reads),
//                lastFrame, prevLeft and prevRight.
//   position:    byte offset of the chunk in readBuffer.
//   length:      the chunk's length in bytes (sectorCount * sectorSize).
//   sectorCount: sectors in the chunk, from currentSector on.
// Duplicate filter first (when duplicateFilter is non-zero), then the noise
// filter (when noiseFilter is non-zero) on its result. The chunk keeps its
// length; a trailing partial frame is left alone. A repeated read that fails,
// or scratch blocks that cannot be obtained, leave the chunk as first read.
// Updates lastFrame (each voted frame) and prevLeft/prevRight (each smoothed
// frame's input), which carry across chunks, reads and seeks.
void FilterSamples(StreamInstance* stream, ULONG position, ULONG length, ULONG sectorCount);

// The noise filter's bodies: the same results bit for bit, each for an
// instruction set. FilterSamples takes the fastest one the processor runs;
// the two calls below let a test hold every body against the reference
// whatever it would take.
enum {
    NOISE_BODY_FRAMES,  // frame by frame, on any host
    NOISE_BODY_VECTOR,  // 32-byte vectors in the compiler's baseline instruction set
    NOISE_BODY_AVX2,    // 32-byte vectors, AVX2
    NOISE_BODY_AVX512,  // 64-byte vectors, AVX-512BW, then one 32-byte vector
    NOISE_BODIES
};

// True when this build has `body` and this processor runs it.
bool NoiseBodyRuns(int body);

// The noise filter alone on `length` bytes at `chunk`, as FilterSamples
// runs it for a stream whose noiseFilter is set, with `body`: updates the
// same fields. Does nothing for a null stream or chunk, or a body that
// NoiseBodyRuns refuses.
void NoiseFilterWith(int body, StreamInstance* stream, BYTE* chunk, ULONG length);

#endif
