// Completing the stream's audio header from its channels, sample rate and
// sample size.
#ifndef IOPROC_HEADER_H
#define IOPROC_HEADER_H

#include "os2/mmio.h"

// Data length meaning "leave the two length fields as they are".
#define HEADER_LENGTH_UNCHANGED 0xFFFFFFFFu

// Completes `header` from its usChannels, ulSamplesPerSec and usBitsPerSample
// for `length` bytes of audio.
//   - usChannels 0 becomes 1 (always, before anything else).
//   - usBitsPerSample or ulSamplesPerSec 0: result 1, nothing else changes.
//   - Otherwise usBlockAlign, ulAvgBytesPerSec (32-bit unsigned arithmetic,
//     remainders dropped), ulHeaderLength 40, ulContentType and ulMediaType
//     2, usFormatTag 1 (PCM); unless `length` is HEADER_LENGTH_UNCHANGED,
//     ulAudioLengthInBytes = length and ulAudioLengthInMS = length * 8000 /
//     (rate * channels * bits), truncated, without intermediate overflow; 0
//     when that product is 0 in 32 bits. Result 0.
// A null header gives 1.
ULONG FillAudioHeader(PMMAUDIOHEADER header, ULONG length);

#endif
