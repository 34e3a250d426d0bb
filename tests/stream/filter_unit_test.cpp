// The noise filter and the no-filter path of FilterSamples, on buffers.
#include <gtest/gtest.h>

#include <cstring>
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
