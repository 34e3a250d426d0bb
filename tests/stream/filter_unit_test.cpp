// The noise filter and the no-filter path of FilterSamples, on buffers.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "ioproc/instance.h"
#include "samples/filter.h"

namespace {

std::vector<uint8_t> Frames(const std::vector<std::pair<int16_t, int16_t>>& frames)
{
    std::vector<uint8_t> out;
    for (auto [l, r] : frames) {
        uint16_t ul = (uint16_t)l, ur = (uint16_t)r;
        out.push_back(ul & 0xFF);
        out.push_back(ul >> 8);
        out.push_back(ur & 0xFF);
        out.push_back(ur >> 8);
    }
    return out;
}

int16_t Sample(const std::vector<uint8_t>& b, size_t frame, int channel)
{
    size_t o = frame * 4 + channel * 2;
    return (int16_t)(uint16_t)(b[o] | (b[o + 1] << 8));
}

StreamInstance NoiseStream()
{
    StreamInstance s;
    memset(&s, 0, sizeof s);
    s.noiseFilter = 1;
    s.prevLeft = -1;
    s.prevRight = -1;
    return s;
}

TEST(NoiseFilter, WorkedExamples)
{
    struct Case {
        std::vector<std::pair<int16_t, int16_t>> in;
        std::vector<std::pair<int16_t, int16_t>> out;
    };
    const Case cases[] = {
        // averaged with -1 after the open; then with the previous input, not output
        {{{100, -100}, {102, -98}}, {{49, -50}, {101, -99}}},
        // truncation toward zero: (-1 + -100) / 2 = -50
        {{{-100, 0}}, {{-50, 0}}},
        // extremes of two consecutive samples
        {{{-32768, -32768}, {32767, -32768}}, {{-16384, -16384}, {0, -32768}}},
        {{{32767, 32767}, {32767, 32767}}, {{16383, 16383}, {32767, 32767}}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        StreamInstance s = NoiseStream();
        std::vector<uint8_t> buf = Frames(cases[i].in);
        s.readBuffer = buf.data();
        FilterSamples(&s, 0, (ULONG)buf.size(), 1);
        for (size_t f = 0; f < cases[i].out.size(); ++f) {
            EXPECT_EQ(Sample(buf, f, 0), cases[i].out[f].first) << "case " << i << " frame " << f;
            EXPECT_EQ(Sample(buf, f, 1), cases[i].out[f].second) << "case " << i << " frame " << f;
        }
        EXPECT_EQ(s.prevLeft, cases[i].in.back().first) << "case " << i;
        EXPECT_EQ(s.prevRight, cases[i].in.back().second) << "case " << i;
    }
}

TEST(NoiseFilter, CarriesAcrossCallsAndWorksAtAnOffset)
{
    StreamInstance s = NoiseStream();
    std::vector<uint8_t> buf(8, 0xAB);
    std::vector<uint8_t> second = Frames({{200, -200}});
    std::vector<uint8_t> first = Frames({{100, -100}});
    buf.insert(buf.end(), first.begin(), first.end());
    s.readBuffer = buf.data();
    FilterSamples(&s, 8, 4, 1);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ(buf[i], 0xAB) << "byte " << i << " before the chunk changed";
    EXPECT_EQ((int16_t)(buf[8] | buf[9] << 8), 49);

    s.readBuffer = second.data();
    FilterSamples(&s, 0, 4, 1);
    EXPECT_EQ(Sample(second, 0, 0), 150);   // (100 + 200) / 2
    EXPECT_EQ(Sample(second, 0, 1), -150);
}

TEST(NoiseFilter, LeavesAPartialLastFrameAlone)
{
    StreamInstance s = NoiseStream();
    std::vector<uint8_t> buf = Frames({{10, 20}});
    buf.push_back(0x11);
    buf.push_back(0x22);
    buf.push_back(0x33);
    s.readBuffer = buf.data();
    FilterSamples(&s, 0, (ULONG)buf.size(), 1);
    EXPECT_EQ(Sample(buf, 0, 0), 4);   // (-1 + 10) / 2
    EXPECT_EQ(Sample(buf, 0, 1), 9);
    EXPECT_EQ(buf[4], 0x11);
    EXPECT_EQ(buf[5], 0x22);
    EXPECT_EQ(buf[6], 0x33);
}

// The noise filter as first written, frame by frame through byte helpers:
// the reference the block-wise filter must match bit for bit.
void ReferenceNoise(StreamInstance* stream, uint8_t* chunk, ULONG length)
{
    auto load = [](const uint8_t* p) { return (SHORT)(USHORT)((USHORT)p[0] | ((USHORT)p[1] << 8)); };
    auto store = [](uint8_t* p, SHORT v) {
        p[0] = (uint8_t)((USHORT)v);
        p[1] = (uint8_t)((USHORT)v >> 8);
    };
    ULONG frames = length / 4;
    SHORT prevLeft = stream->prevLeft, prevRight = stream->prevRight;
    SHORT curLeft = stream->curLeft, curRight = stream->curRight;
    SHORT avgLeft = stream->avgLeft, avgRight = stream->avgRight;
    for (ULONG i = 0; i < frames; ++i) {
        uint8_t* frame = chunk + i * 4;
        curLeft = load(frame);
        curRight = load(frame + 2);
        avgLeft = (SHORT)(((LONG)prevLeft + (LONG)curLeft) / 2);
        avgRight = (SHORT)(((LONG)prevRight + (LONG)curRight) / 2);
        store(frame, avgLeft);
        store(frame + 2, avgRight);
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

// Chunks of every kind of length (empty, one frame, a partial frame, around
// the filter's block size, whole sectors of 20-sector reads) at odd offsets
// of the reading buffer, one stream after another: every byte and the
// carried state equal the reference's. The samples are random over the
// whole 16-bit range with runs of extremes, where a sum or a rounding that
// goes wrong shows.
TEST(NoiseFilter, EqualsTheReferenceBitForBit)
{
    const ULONG lengths[] = {0, 3, 4, 7, 8, 2348, 2352, 4094, 4096, 4100, 4104, 47040, 100001, 2352 * 3 + 2};
    const ULONG offsets[] = {0, 1, 2, 3, 4, 2352};
    std::mt19937 gen(20261218);
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 9);
    StreamInstance fast = NoiseStream(), ref = NoiseStream();
    for (size_t li = 0; li < std::size(lengths); ++li) {
        for (size_t oi = 0; oi < std::size(offsets); ++oi) {
            std::vector<uint8_t> buf(offsets[oi] + lengths[li] + 8);
            for (size_t b = 0; b < buf.size(); ++b) {
                int p = pick(gen);
                buf[b] = p == 0 ? 0x00 : p == 1 ? 0xFF : p == 2 ? (b % 2 ? 0x80 : 0x00)
                       : p == 3 ? (b % 2 ? 0x7F : 0xFF) : (uint8_t)byte(gen);
            }
            std::vector<uint8_t> want = buf;
            fast.readBuffer = buf.data();
            FilterSamples(&fast, offsets[oi], lengths[li], 1);
            ReferenceNoise(&ref, want.data() + offsets[oi], lengths[li]);
            size_t at = 0;
            while (at < buf.size() && buf[at] == want[at]) ++at;
            ASSERT_EQ(at, buf.size()) << "length " << lengths[li] << " offset " << offsets[oi]
                                      << ": first difference at byte " << at;
            ASSERT_EQ(fast.prevLeft, ref.prevLeft) << "length " << lengths[li];
            ASSERT_EQ(fast.prevRight, ref.prevRight) << "length " << lengths[li];
            ASSERT_EQ(fast.curLeft, ref.curLeft) << "length " << lengths[li];
            ASSERT_EQ(fast.curRight, ref.curRight) << "length " << lengths[li];
            ASSERT_EQ(fast.avgLeft, ref.avgLeft) << "length " << lengths[li];
            ASSERT_EQ(fast.avgRight, ref.avgRight) << "length " << lengths[li];
        }
    }
}

// Every body of the noise filter this processor runs, not only the one
// FilterSamples takes here, against the reference: every length in frames
// up to past two rounds of the widest vectors (32 samples, four a round,
// and the two a vector looks back to) at every byte offset from a 64-byte
// boundary, where the samples the bodies take one by one to reach a vector
// boundary at the chunk's end, and the vectors after them, change; then
// chunks of 20 sectors at a few of those offsets.
TEST(NoiseFilter, EveryBodyEqualsTheReferenceAtEveryLengthAndAlignment)
{
    std::vector<ULONG> lengths;
    for (ULONG frames = 0; frames <= 2 * (4 * 16 + 1) + 17; ++frames)
        lengths.push_back(frames * 4);
    lengths.push_back(47040);
    lengths.push_back(47040 + 2);
    std::mt19937 gen(20261219);
    std::uniform_int_distribution<int> byte(0, 255), pick(0, 5);
    constexpr size_t kAlign = 64;
    int ran = 0;
    for (int body = 0; body < NOISE_BODIES; ++body) {
        if (!NoiseBodyRuns(body))
            continue;
        ++ran;
        StreamInstance fast = NoiseStream(), ref = NoiseStream();
        for (ULONG length : lengths) {
            for (size_t offset = 0; offset < kAlign; ++offset) {
                if (length > 1024 && offset != 0 && offset != 2 && offset % 16 != 4)
                    continue;
                std::vector<uint8_t> space(2 * kAlign + length + 8);
                uint8_t* base = space.data() + (kAlign - (uintptr_t)space.data() % kAlign);
                for (size_t b = 0; b < length + 8; ++b) {
                    int p = pick(gen);
                    base[offset + b] = p == 0 ? 0x00 : p == 1 ? 0xFF : p == 2 ? (b % 2 ? 0x80 : 0x00)
                                     : (uint8_t)byte(gen);
                }
                std::vector<uint8_t> want(base, base + offset + length + 8);
                NoiseFilterWith(body, &fast, base + offset, length);
                ReferenceNoise(&ref, want.data() + offset, length);
                size_t at = 0;
                while (at < want.size() && base[at] == want[at]) ++at;
                ASSERT_EQ(at, want.size()) << "body " << body << " length " << length << " offset "
                                           << offset << ": first difference at byte " << at;
                ASSERT_EQ(fast.prevLeft, ref.prevLeft) << "body " << body << " length " << length;
                ASSERT_EQ(fast.prevRight, ref.prevRight) << "body " << body << " length " << length;
                ASSERT_EQ(fast.avgLeft, ref.avgLeft) << "body " << body << " length " << length;
                ASSERT_EQ(fast.avgRight, ref.avgRight) << "body " << body << " length " << length;
            }
        }
    }
    EXPECT_GE(ran, 2) << "the frame-by-frame body and at least one vector body run everywhere";
}

TEST(FilterSamples, BothOffOrNullChangeNothing)
{
    StreamInstance s;
    memset(&s, 0, sizeof s);
    s.prevLeft = s.prevRight = -1;
    std::vector<uint8_t> buf = Frames({{1000, -1000}, {5, 6}});
    std::vector<uint8_t> before = buf;
    s.readBuffer = buf.data();
    FilterSamples(&s, 0, (ULONG)buf.size(), 1);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(s.prevLeft, -1);
    EXPECT_EQ(s.lastFrame, 0u);
    FilterSamples(nullptr, 0, (ULONG)buf.size(), 1);  // must not crash
}

}  // namespace
