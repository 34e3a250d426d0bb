// The duplicate and noise filters. Frames are read and written through
// little-endian helpers: a frame as a 32-bit value holds the left sample in
// its low half and the right sample in its high half.
#include "samples/filter.h"

#include <string.h>

#include "support/syscall.h"

namespace {

inline ULONG LoadFrame(const BYTE* p)
{
    return (ULONG)p[0] | ((ULONG)p[1] << 8) | ((ULONG)p[2] << 16) | ((ULONG)p[3] << 24);
}

inline void StoreFrame(BYTE* p, ULONG frame)
{
    p[0] = (BYTE)frame;
    p[1] = (BYTE)(frame >> 8);
    p[2] = (BYTE)(frame >> 16);
    p[3] = (BYTE)(frame >> 24);
}

inline SHORT LoadSample(const BYTE* p)
{
    return (SHORT)(USHORT)((USHORT)p[0] | ((USHORT)p[1] << 8));
}

inline void StoreSample(BYTE* p, SHORT sample)
{
    p[0] = (BYTE)((USHORT)sample);
    p[1] = (BYTE)((USHORT)sample >> 8);
}

// Reads the chunk's sectors again through the by-name drive record, so that
// the drive is opened for this one request beside the stream's own handle.
ULONG ReadAgain(StreamInstance* stream, BYTE* into, ULONG length, ULONG sectorCount)
{
    CdDevice byName = stream->driveName;
    return ReadLong(&byName, CD_ADDRESSING_REDBOOK, SectorToMsf(stream->currentSector),
                    (USHORT)sectorCount, into, length);
}

// Vote of three reads over `frames` frames: two reads that agree win; when
// all three differ the frame repeats the last voted frame.
void Vote(StreamInstance* stream, BYTE* chunk, const BYTE* a, const BYTE* b, ULONG frames)
{
    ULONG last = stream->lastFrame;
    for (ULONG i = 0; i < frames; ++i) {
        ULONG off = i * FILTER_FRAME_SIZE;
        ULONG w = LoadFrame(chunk + off);
        ULONG fa = LoadFrame(a + off);
        ULONG fb = LoadFrame(b + off);
        ULONG result;
        if (fa == fb)
            result = fb;
        else if (w == fa || w == fb)
            result = w;
        else
            result = last;
        StoreFrame(chunk + off, result);
        last = result;
    }
    stream->lastFrame = last;
}

void DuplicateFilter(StreamInstance* stream, ULONG position, ULONG length, ULONG sectorCount)
{
    // The scratch blocks hold the chunk alone: frame i of the chunk is frame
    // i of each repeated read. (Blocks as long as readBuffer up to the chunk's
    // end would grow with the chunk's position in a large read for nothing.)
    // The third block is obtained only when the second read disagrees: most
    // chunks never need it, and every block is zero-filled. A block that
    // cannot be obtained leaves the chunk as first read.
    BYTE* a = (BYTE*)AllocBlock(length);
    if (!a)
        return;
    BYTE* chunk = stream->readBuffer + position;
    ULONG frames = length / FILTER_FRAME_SIZE;
    ULONG compared = frames * FILTER_FRAME_SIZE;
    if (ReadAgain(stream, a, length, sectorCount) == 0 && memcmp(chunk, a, compared) != 0) {
        BYTE* b = (BYTE*)AllocBlock(length);
        if (b) {
            if (ReadAgain(stream, b, length, sectorCount) == 0)
                Vote(stream, chunk, a, b, frames);
            FreeBlock(b);
        }
    }
    FreeBlock(a);
}

// Each sample becomes the mean of itself and the previous input sample of its
// channel; the sum is formed in 32 bits and the division truncates toward
// zero, so the result always fits 16 bits.
void NoiseFilter(StreamInstance* stream, BYTE* chunk, ULONG length)
{
    ULONG frames = length / FILTER_FRAME_SIZE;
    SHORT prevLeft = stream->prevLeft;
    SHORT prevRight = stream->prevRight;
    SHORT curLeft = stream->curLeft, curRight = stream->curRight;
    SHORT avgLeft = stream->avgLeft, avgRight = stream->avgRight;
    for (ULONG i = 0; i < frames; ++i) {
        BYTE* frame = chunk + i * FILTER_FRAME_SIZE;
        curLeft = LoadSample(frame);
        curRight = LoadSample(frame + 2);
        avgLeft = (SHORT)(((LONG)prevLeft + (LONG)curLeft) / 2);
        avgRight = (SHORT)(((LONG)prevRight + (LONG)curRight) / 2);
        StoreSample(frame, avgLeft);
        StoreSample(frame + 2, avgRight);
        prevLeft = curLeft;
        prevRight = curRight;
    }
    stream->curLeft = curLeft;
    stream->curRight = curRight;
    stream->avgLeft = avgLeft;
    stream->avgRight = avgRight;
    stream->prevLeft = prevLeft;
    stream->prevRight = prevRight;
}

}  // namespace

void FilterSamples(StreamInstance* stream, ULONG position, ULONG length, ULONG sectorCount)
{
    if (!stream || !stream->readBuffer || length == 0)
        return;
    if (stream->duplicateFilter != 0)
        DuplicateFilter(stream, position, length, sectorCount);
    if (stream->noiseFilter != 0)
        NoiseFilter(stream, stream->readBuffer + position, length);
}
