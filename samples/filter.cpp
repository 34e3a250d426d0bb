// The duplicate and noise filters. Frames are read and written through
// little-endian helpers: a frame as a 32-bit value holds the left sample in
// its low half and the right sample in its high half.
#include "samples/filter.h"

#include <stdint.h>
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

// The second read, as ReadAgain, made by the driver as a compare with the
// chunk: *same TRUE when the drive gave the chunk's bytes again; FALSE when
// not, and `into` then holds what the drive gave. Sectors that agree, nearly
// every chunk, are never copied out to be compared here.
ULONG CompareAgain(StreamInstance* stream, const BYTE* chunk, BYTE* into, ULONG length,
                   ULONG sectorCount, BOOL* same)
{
    CdDevice byName = stream->driveName;
    return CompareLong(&byName, CD_ADDRESSING_REDBOOK, SectorToMsf(stream->currentSector),
                       (USHORT)sectorCount, chunk, into, length, same);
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

// The block the repeated read lands in: kept in the stream from chunk to
// chunk (released by MMIOM_CLOSE), so that a chunk costs the read and the
// comparison and nothing else; a zero-filled block per chunk would be filled
// and then overwritten at once. Grown when a chunk is longer. Null when no
// block can be had.
BYTE* RepeatBuffer(StreamInstance* stream, ULONG length)
{
    if (stream->repeatBuffer && stream->repeatLength >= length)
        return stream->repeatBuffer;
    BYTE* block = (BYTE*)AllocBlock(length);
    if (!block)
        return nullptr;
    if (stream->repeatBuffer)
        FreeBlock(stream->repeatBuffer);
    stream->repeatBuffer = block;
    stream->repeatLength = length;
    return block;
}

void DuplicateFilter(StreamInstance* stream, ULONG position, ULONG length, ULONG sectorCount)
{
    // The repeated reads hold the chunk alone: frame i of the chunk is frame
    // i of each. (Blocks as long as readBuffer up to the chunk's end would
    // grow with the chunk's position in a large read for nothing.) The third
    // block is obtained only when the second read disagrees: most chunks never
    // need it. A block that cannot be obtained leaves the chunk as first read.
    BYTE* a = RepeatBuffer(stream, length);
    if (!a)
        return;
    BYTE* chunk = stream->readBuffer + position;
    ULONG frames = length / FILTER_FRAME_SIZE;
    ULONG compared = frames * FILTER_FRAME_SIZE;
    // The driver compares the whole chunk; the filter's own comparison is of
    // whole frames, so a difference the driver finds is looked at here again.
    BOOL same = FALSE;
    if (CompareAgain(stream, chunk, a, length, sectorCount, &same) == 0 && !same &&
        memcmp(chunk, a, compared) != 0) {
        BYTE* b = (BYTE*)AllocBlock(length);
        if (b) {
            if (ReadAgain(stream, b, length, sectorCount) == 0)
                Vote(stream, chunk, a, b, frames);
            FreeBlock(b);
        }
    }
}

// The mean of two 16-bit samples, the sum formed in 32 bits and the division
// truncating toward zero: the result always fits 16 bits.
inline SHORT Mean(SHORT a, SHORT b)
{
    return (SHORT)(((LONG)a + (LONG)b) / 2);
}

#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
#define FILTER_HAVE_VECTORS 1
// Sixteen samples (eight frames) of a chunk, and thirty-two for a body whose
// processor has 64-byte registers: on a little-endian host a chunk's bytes
// are the samples as they lie in memory.
typedef SHORT SampleVector __attribute__((vector_size(32)));
typedef USHORT SampleBits __attribute__((vector_size(32)));
typedef SHORT WideSampleVector __attribute__((vector_size(64)));
typedef USHORT WideSampleBits __attribute__((vector_size(64)));
enum {
    VECTOR_ROUND = 4,  // vectors a round of the loop: fewer loop steps between them
};

// Smooths the samples of one vector at `at` against as many samples two
// places before them, which must still be the input. The mean without
// widening: floor((a + b) / 2) is (a & b) + ((a ^ b) >> 1) and cannot
// overflow; truncation toward zero adds 1 where that floor is negative and
// the sum odd (the low bit of a ^ b).
// Always inlined, so that each caller's instruction set carries it (and no
// vector crosses a call, whose convention for them depends on that set).
template <typename Vector, typename Bits>
inline __attribute__((always_inline)) void SmoothVector(BYTE* at)
{
    Vector a, previous;
    memcpy(&a, at, sizeof a);
    memcpy(&previous, at - 2 * sizeof(SHORT), sizeof previous);
    Vector x = a ^ previous;
    Vector floor = (a & previous) + (x >> 1);
    Vector mean = floor + ((Vector)((Bits)floor >> 15) & x);
    memcpy(at, &mean, sizeof mean);
}

// Smooths the samples of [from, to) one by one from the end, each against the
// sample two places before it, which must still be the input (from >= 2).
inline __attribute__((always_inline)) void SmoothSamples(BYTE* chunk, ULONG from, ULONG to)
{
    for (ULONG j = to; j > from; --j) {
        BYTE* at = chunk + (j - 1) * sizeof(SHORT);
        StoreSample(at, Mean(LoadSample(at - 2 * sizeof(SHORT)), LoadSample(at)));
    }
}

// Smooths the samples of [head, samples) in vectors, from the end of the
// chunk toward its start, and answers `head`: the samples before it are
// untouched (fewer than a vector and the two a vector's first samples look
// back to). Going backward, the previous sample of a channel (two places
// back) is still the input when its vector is loaded, so each vector is one
// load of its samples and one load two samples earlier, and no sample moves
// between vectors; so a second call with the answer as `samples` carries on
// with narrower vectors where the first stopped. The frames at the end that
// stand beyond the last vector boundary of the address space go one sample
// at a time first, so that every vector is stored whole into its cache line
// (a chunk lies anywhere in the caller's buffer; a store across two lines
// costs two); `head` stays a whole number of frames.
template <typename Vector, typename Bits>
inline __attribute__((always_inline)) ULONG SmoothVectors(BYTE* chunk, ULONG samples)
{
    constexpr ULONG kSamples = sizeof(Vector) / sizeof(SHORT);
    ULONG j = samples;
    const ULONG beyond = (ULONG)((uintptr_t)(chunk + j * sizeof(SHORT)) % sizeof(Vector));
    if (beyond % FILTER_FRAME_SIZE == 0 && j >= beyond / sizeof(SHORT) + kSamples + 2) {
        SmoothSamples(chunk, j - beyond / sizeof(SHORT), j);
        j -= beyond / sizeof(SHORT);
    }
    while (j >= VECTOR_ROUND * kSamples + 2) {
        j -= VECTOR_ROUND * kSamples;
        BYTE* at = chunk + j * sizeof(SHORT);
#pragma GCC unroll 4
        for (int v = VECTOR_ROUND - 1; v >= 0; --v)
            SmoothVector<Vector, Bits>(at + v * sizeof(Vector));
    }
    while (j >= kSamples + 2) {
        j -= kSamples;
        SmoothVector<Vector, Bits>(chunk + j * sizeof(SHORT));
    }
    return j;
}

ULONG SmoothBackward(BYTE* chunk, ULONG samples)
{
    return SmoothVectors<SampleVector, SampleBits>(chunk, samples);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define FILTER_HAVE_X86_BODIES 1
// The same compiled for AVX2, where the processor has it: a vector is one
// register instead of two.
__attribute__((target("avx2"))) ULONG SmoothBackwardAvx2(BYTE* chunk, ULONG samples)
{
    return SmoothVectors<SampleVector, SampleBits>(chunk, samples);
}

// And for AVX-512BW: 64-byte vectors, then one of 32 bytes for what is left.
// Half the loads, stores and loop steps of AVX2 for the same arithmetic,
// which on a chunk just written by the drive (in the L2 cache, larger than
// the L1) is what the filter's time goes to.
__attribute__((target("avx512bw"))) ULONG SmoothBackwardAvx512(BYTE* chunk, ULONG samples)
{
    ULONG head = SmoothVectors<WideSampleVector, WideSampleBits>(chunk, samples);
    return SmoothVectors<SampleVector, SampleBits>(chunk, head);
}
#endif
#endif

// Smooths [0, samples) of a chunk backward with `body`, and answers the
// samples at the start it left alone for the frame-by-frame tail.
ULONG SmoothBody(int body, BYTE* chunk, ULONG samples)
{
    switch (body) {
#if defined(FILTER_HAVE_VECTORS)
    case NOISE_BODY_VECTOR:
        return SmoothBackward(chunk, samples);
#if defined(FILTER_HAVE_X86_BODIES)
    case NOISE_BODY_AVX2:
        return SmoothBackwardAvx2(chunk, samples);
    case NOISE_BODY_AVX512:
        return SmoothBackwardAvx512(chunk, samples);
#endif
#endif
    default:
        return samples;
    }
}

// The fastest body this processor runs.
int BestBody()
{
#if defined(FILTER_HAVE_X86_BODIES)
    if (__builtin_cpu_supports("avx512bw"))
        return NOISE_BODY_AVX512;
    if (__builtin_cpu_supports("avx2"))
        return NOISE_BODY_AVX2;
#endif
#if defined(FILTER_HAVE_VECTORS)
    return NOISE_BODY_VECTOR;
#else
    return NOISE_BODY_FRAMES;
#endif
}

// Each sample becomes the mean of itself and the previous input sample of its
// channel (two places back, as left and right interleave); the first frame's
// previous samples are the stream's prevLeft and prevRight. The chunk is
// smoothed in place from its end toward its start, so that every input is
// still there when the sample after it is smoothed: whole vectors first (by
// `body`), then the few frames at the start one by one.
void NoiseFilter(int body, StreamInstance* stream, BYTE* chunk, ULONG length)
{
    const ULONG frames = length / FILTER_FRAME_SIZE;
    if (frames == 0)
        return;
    const ULONG samples = frames * 2;
    // The last frame's input carries to the next chunk.
    const SHORT lastLeft = LoadSample(chunk + (samples - 2) * 2);
    const SHORT lastRight = LoadSample(chunk + (samples - 1) * 2);
    const ULONG head = SmoothBody(body, chunk, samples);
    for (ULONG j = head; j >= 2; j -= 2) {
        BYTE* frame = chunk + (j - 2) * 2;
        SHORT left = LoadSample(frame), right = LoadSample(frame + 2);
        SHORT beforeLeft = stream->prevLeft, beforeRight = stream->prevRight;
        if (j > 2) {
            beforeLeft = LoadSample(frame - 4);
            beforeRight = LoadSample(frame - 2);
        }
        StoreSample(frame, Mean(beforeLeft, left));
        StoreSample(frame + 2, Mean(beforeRight, right));
    }
    // The working values hold the last frame smoothed.
    stream->curLeft = lastLeft;
    stream->curRight = lastRight;
    stream->avgLeft = LoadSample(chunk + (samples - 2) * 2);
    stream->avgRight = LoadSample(chunk + (samples - 1) * 2);
    stream->prevLeft = lastLeft;
    stream->prevRight = lastRight;
}

}  // namespace

void FilterSamples(StreamInstance* stream, ULONG position, ULONG length, ULONG sectorCount)
{
    if (!stream || !stream->readBuffer || length == 0)
        return;
    if (stream->duplicateFilter != 0)
        DuplicateFilter(stream, position, length, sectorCount);
    if (stream->noiseFilter != 0) {
        static const int body = BestBody();
        NoiseFilter(body, stream, stream->readBuffer + position, length);
    }
}

bool NoiseBodyRuns(int body)
{
    switch (body) {
    case NOISE_BODY_FRAMES:
        return true;
#if defined(FILTER_HAVE_VECTORS)
    case NOISE_BODY_VECTOR:
        return true;
#if defined(FILTER_HAVE_X86_BODIES)
    case NOISE_BODY_AVX2:
        return __builtin_cpu_supports("avx2");
    case NOISE_BODY_AVX512:
        return __builtin_cpu_supports("avx512bw");
#endif
#endif
    default:
        return false;
    }
}

void NoiseFilterWith(int body, StreamInstance* stream, BYTE* chunk, ULONG length)
{
    if (stream && chunk && NoiseBodyRuns(body))
        NoiseFilter(body, stream, chunk, length);
}
