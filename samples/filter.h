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

#endif
