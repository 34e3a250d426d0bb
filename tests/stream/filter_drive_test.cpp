// The duplicate and noise filters against the test drive: FilterSamples on a
// stream record whose repeated reads go to a scripted drive, and whole
// streams with DUPLICATEFILTER and NOIZEFILTER.
#include <gtest/gtest.h>

#include <cstring>

#include "cdrom/cdrom.h"
#include "ioproc/instance.h"
#include "samples/filter.h"
#include "support/syscall.h"
#include "tests/stream/harness.h"

namespace streamtest {
namespace {

using fixtures::kSectorBytes;
using Fault = fixtures::TestDriveScript::Fault;

uint32_t Frame(const std::vector<uint8_t>& b, size_t frame)
{
    size_t o = frame * 4;
    return (uint32_t)b[o] | (uint32_t)b[o + 1] << 8 | (uint32_t)b[o + 2] << 16 |
           (uint32_t)b[o + 3] << 24;
}

std::vector<uint8_t> Pattern(uint32_t first, uint32_t count)
{
    std::vector<uint8_t> out(count * kSectorBytes);
    for (uint32_t s = 0; s < count; ++s)
        fixtures::PatternSector(first + s, &out[s * kSectorBytes]);
    return out;
}

// The noise filter's result on 16-bit stereo, from the open's state.
std::vector<uint8_t> Smoothed(std::vector<uint8_t> in)
{
    int32_t prev[2] = {-1, -1};
    for (size_t f = 0; f + 4 <= in.size(); f += 4) {
        for (int c = 0; c < 2; ++c) {
            int16_t x = (int16_t)(uint16_t)(in[f + 2 * c] | in[f + 2 * c + 1] << 8);
            int16_t y = (int16_t)((prev[c] + x) / 2);
            prev[c] = x;
            in[f + 2 * c] = (uint8_t)((uint16_t)y & 0xFF);
            in[f + 2 * c + 1] = (uint8_t)((uint16_t)y >> 8);
        }
    }
    return in;
}

class Filters : public StreamTest {
protected:
    // A stream record as the open leaves it, on drive E:, at `sector`.
    StreamInstance Record(uint32_t sector, int duplicate, int noise)
    {
        StreamInstance s;
        memset(&s, 0, sizeof s);
        strcpy(s.driveName.name, "E:");
        s.currentSector = sector;
        s.sectorSize = kSectorBytes;
        s.duplicateFilter = duplicate;
        s.noiseFilter = noise;
        s.prevLeft = s.prevRight = -1;
        return s;
    }
    // The stream's own first read of the chunk, as MMIOM_READ makes it.
    std::vector<uint8_t> FirstRead(uint32_t sector, uint32_t count, size_t position = 0)
    {
        std::vector<uint8_t> buf(position + count * kSectorBytes, 0xEE);
        CdDevice byName;
        memset(&byName, 0, sizeof byName);
        strcpy(byName.name, "E:");
        EXPECT_EQ(ReadLong(&byName, CD_ADDRESSING_REDBOOK, SectorToMsf(sector), (USHORT)count,
                           buf.data() + position, count * kSectorBytes),
                  0u);
        return buf;
    }
};

TEST_F(Filters, VoteTable)
{
    // one chunk of five sectors from 200: every read of 200 and 204 differs;
    // 201 differs on the first read, 202 on the second, 203 on the third
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({100});
    plan.faults = {{Fault::kScratchEvery, 200, 200, 0, 0}, {Fault::kScratch, 201, 201, 1, 0},
                   {Fault::kScratch, 202, 202, 2, 0},      {Fault::kScratch, 203, 203, 3, 0},
                   {Fault::kScratchEvery, 204, 204, 0, 0}};
    UseTestDrive(plan);
    const size_t position = 3 * kSectorBytes;  // the chunk behind earlier bytes of a read
    std::vector<uint8_t> buf = FirstRead(200, 5, position);
    StreamInstance s = Record(200, 1, 0);
    s.readBuffer = buf.data();
    FilterSamples(&s, (ULONG)position, 5 * kSectorBytes, 5);

    std::vector<uint8_t> chunk(buf.begin() + position, buf.end());
    std::vector<uint8_t> clean = Pattern(200, 5);
    const size_t fps = fixtures::kFramesPerSector;
    for (size_t f = 0; f < fps; ++f)
        ASSERT_EQ(Frame(chunk, f), 0u) << "all three differ, no vote yet: silence, frame " << f;
    for (size_t f = fps; f < 4 * fps; ++f)
        ASSERT_EQ(Frame(chunk, f), Frame(clean, f)) << "two reads agree: frame " << f;
    const uint32_t last = Frame(clean, 4 * fps - 1);
    for (size_t f = 4 * fps; f < 5 * fps; ++f)
        ASSERT_EQ(Frame(chunk, f), last) << "all three differ: the last voted frame, frame " << f;
    EXPECT_EQ(s.lastFrame, last);
    for (size_t i = 0; i < position; ++i)
        ASSERT_EQ(buf[i], 0xEE) << "byte " << i << " before the chunk";
}

TEST_F(Filters, EqualRepeatedReadChangesNothing)
{
    UseTestDrive(fixtures::TestDriveScript::Audio({100}));
    std::vector<uint8_t> buf = FirstRead(180, 20);
    std::vector<uint8_t> before = buf;
    StreamInstance s = Record(180, 1, 0);
    s.lastFrame = 0x12345678u;
    s.readBuffer = buf.data();
    FilterSamples(&s, 0, 20 * kSectorBytes, 20);
    EXPECT_EQ(buf, before);
    EXPECT_EQ(s.lastFrame, 0x12345678u) << "no vote took place";
}

TEST_F(Filters, FailedRepeatedReadLeavesTheChunkAsFirstRead)
{
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({100});
    plan.faults = {{Fault::kBad, 160, 161, 0, 0}};
    UseTestDrive(plan);
    // what the stream had read (here: anything) stays; the noise filter runs
    std::vector<uint8_t> buf(2 * kSectorBytes);
    for (size_t i = 0; i < buf.size(); ++i)
        buf[i] = (uint8_t)(i * 7);
    std::vector<uint8_t> before = buf;
    StreamInstance s = Record(160, 1, 0);
    s.readBuffer = buf.data();
    FilterSamples(&s, 0, 2 * kSectorBytes, 2);
    EXPECT_EQ(buf, before);
    s.noiseFilter = 1;
    FilterSamples(&s, 0, 2 * kSectorBytes, 2);
    EXPECT_EQ(buf, Smoothed(before));
}

TEST_F(Filters, BothFiltersVoteFirstThenSmooth)
{
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({100});
    plan.faults = {{Fault::kScratch, 170, 171, 1, 0}};
    UseTestDrive(plan);
    std::vector<uint8_t> buf = FirstRead(170, 2);
    ASSERT_NE(buf, Pattern(170, 2)) << "the first read is scratched";
    StreamInstance s = Record(170, 1, 1);
    s.readBuffer = buf.data();
    FilterSamples(&s, 0, 2 * kSectorBytes, 2);
    EXPECT_EQ(buf, Smoothed(Pattern(170, 2)));
}

// Over a disc image the repeated read is the driver's comparison with the
// file's own bytes. A chunk whose first read went wrong anywhere, in its
// first byte, a frame inside, or only its very last byte (the chunk ends
// at the image's end), reaches the vote with the file's bytes as the second
// read and is voted back to them; a chunk read right is left without a vote.
TEST_F(Filters, ImageChunksWrongAnywhereAreVotedBack)
{
    fixtures::ImageLayout plan;
    plan.tracks.resize(1);
    plan.tracks[0].sectors = 100;  // 150..249
    fixtures::DiscImage image = UseImage(plan);
    const uint32_t first = 230, count = 20;
    const size_t length = count * kSectorBytes;
    const std::vector<uint8_t> want = image.Expected(first, count);
    const struct {
        const char* what;
        long flip;  // byte of the first read changed; -1 none
    } cases[] = {{"as read", -1},
                 {"the first byte", 0},
                 {"a frame inside", long(7 * kSectorBytes + 2)},
                 {"the last byte", long(length - 1)}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].what);
        std::vector<uint8_t> buf = FirstRead(first, count);
        if (cases[i].flip >= 0)
            buf[(size_t)cases[i].flip] ^= 0x01;
        StreamInstance s = Record(first, 1, 0);
        s.lastFrame = 0x12345678u;
        s.readBuffer = buf.data();
        FilterSamples(&s, 0, (ULONG)length, count);
        EXPECT_EQ(FirstDifference(buf, want), -1) << Where(buf, (size_t)FirstDifference(buf, want));
        EXPECT_EQ(s.lastFrame,
                  cases[i].flip < 0 ? 0x12345678u : Frame(want, length / 4 - 1));
        if (s.repeatBuffer)
            FreeBlock(s.repeatBuffer);
    }
}

TEST_F(Filters, StreamsWithFilters)
{
    // track 1: 150..209; sectors 170..175 come back altered on their first
    // read only, as a scratch that a repeated read gets past
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({60, 10});
    plan.faults = {{Fault::kScratch, 170, 175, 1, 0}};
    struct Case {
        const char* duplicate;
        const char* noise;
        bool clean;  // the scratch voted away
        bool smoothed;
    };
    const Case cases[] = {{"0", "0", false, false},
                          {"1", "0", true, false},
                          {"0", "1", false, true},
                          {"1", "1", true, true}};
    const std::vector<uint8_t> pattern = Pattern(150, 60);
    for (size_t i = 0; i < std::size(cases); ++i) {
        // a file of its own for each case: the fault plan starts again
        plan.extraLines = {"# case " + std::to_string(i)};
        UseTestDrive(plan);
        HMMIO h = OpenStream(Descriptor({{"TRACK", "1"},
                                         {"DUPLICATEFILTER", cases[i].duplicate},
                                         {"NOIZEFILTER", cases[i].noise}}));
        ASSERT_NE(h, 0u) << "case " << i;
        std::vector<uint8_t> got = ReadWhole(h, {5000, 100000, 4});
        mmioClose(h, 0);
        ASSERT_EQ(got.size(), pattern.size()) << "case " << i;
        std::vector<uint8_t> clean = cases[i].smoothed ? Smoothed(pattern) : pattern;
        long at = FirstDifference(got, clean);
        if (cases[i].clean) {
            EXPECT_EQ(at, -1) << "case " << i << ": " << Where(got, (size_t)at);
        } else {
            EXPECT_GE(at, (long)(20 * kSectorBytes)) << "case " << i;
            EXPECT_LT(at, (long)(21 * kSectorBytes)) << "case " << i
                                                     << ": the scratch reaches the application";
        }
    }
}

}  // namespace
}  // namespace streamtest
