// The effect chain: streams whose descriptor names an effect IOProc (the
// tests' own, registered under codes that choose its behaviour, and the SWAP
// effect shipped with the product), and the chain's operations themselves.
#include <gtest/gtest.h>

#include <cstring>

#include "os2/platform.h"
#include "samples/effect.h"
#include "support/syscall.h"
#include "tests/stream/harness.h"

namespace streamtest {
namespace {

using fixtures::kSectorBytes;

class Effects : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        image = UseImage(TenTracks());
        first = image.tracks[5].start;  // track 6: 45 sectors
        clean = image.Expected(first, 45);
    }
    std::vector<uint8_t> Play(const std::string& effect, const std::vector<LONG>& sizes,
                              MMAUDIOHEADER* header = nullptr,
                              std::vector<std::pair<std::string, std::string>> more = {})
    {
        std::vector<std::pair<std::string, std::string>> keys = {{"TRACK", "6"},
                                                                 {"EFFECTFOURCC", effect}};
        keys.insert(keys.end(), more.begin(), more.end());
        HMMIO h = OpenStream(Descriptor(keys));
        EXPECT_NE(h, 0u) << effect;
        if (!h)
            return {};
        if (header)
            *header = HeaderOf(h);
        std::vector<uint8_t> got = ReadWhole(h, sizes);
        EXPECT_EQ(mmioClose(h, 0), 0) << effect;
        return got;
    }
    fixtures::DiscImage image;
    uint32_t first = 0;
    std::vector<uint8_t> clean;
};

TEST_F(Effects, NoEffectWhenNotNamedTooLongNotInstalledOrRefused)
{
    for (const char* name : {"FXNTX", "NONE", "FXRF", "nt"}) {
        std::vector<uint8_t> got = Play(name, {100000});
        EXPECT_EQ(FirstDifference(got, clean), -1) << name;
    }
}

TEST_F(Effects, ChangedSamples)
{
    std::vector<uint8_t> want = clean;
    for (uint8_t& b : want)
        b = (uint8_t)~b;
    for (const std::vector<LONG>& sizes : {std::vector<LONG>{4}, {2352}, {100000}, {7, 60000, 333}}) {
        std::vector<uint8_t> got = Play("FXNT", sizes);
        EXPECT_EQ(FirstDifference(got, want), -1) << "first size " << sizes[0];
    }
}

TEST_F(Effects, ShortenedChunksDeliverWhatTheEffectGave)
{
    // reads of 20 sectors: each read gathers two chunks of 20 sectors halved
    std::vector<uint8_t> got = Play("FXHF", {20 * 2352});
    std::vector<uint8_t> want;
    for (uint32_t start : {0u, 20u, 40u}) {
        uint32_t sectors = start == 40 ? 5 : 20;
        auto from = clean.begin() + start * kSectorBytes;
        want.insert(want.end(), from, from + sectors * kSectorBytes / 2);
    }
    EXPECT_EQ(got.size(), want.size());
    EXPECT_EQ(FirstDifference(got, want), -1);
}

TEST_F(Effects, AnErrorLeavesTheChunkAsRead)
{
    std::vector<uint8_t> got = Play("FXER", {100000});
    EXPECT_EQ(FirstDifference(got, clean), -1);
}

TEST_F(Effects, AnEffectThatGivesNothingEmptiesTheStream)
{
    EXPECT_TRUE(Play("FXZR", {100000}).empty());
}

TEST_F(Effects, LongerOutputIsDeliveredWhole)
{
    std::vector<uint8_t> want;
    for (size_t f = 0; f < clean.size(); f += 4)
        for (int twice = 0; twice < 2; ++twice)
            want.insert(want.end(), clean.begin() + f, clean.begin() + f + 4);
    for (const std::vector<LONG>& sizes : {std::vector<LONG>{100000}, {4}, {47040, 13, 90001}}) {
        std::vector<uint8_t> got = Play("FXDB", sizes);
        EXPECT_EQ(FirstDifference(got, want), -1) << "first size " << sizes[0];
    }
}

// A read whose carry block cannot be had keeps the bytes beyond the request
// all the same: nothing is given back to the disc to be filtered and put
// through the effect a second time, and the first read does not answer 0.
// The noise filter's state makes a chunk filtered twice show.
TEST_F(Effects, WithoutACarryBlockNothingIsProcessedTwice)
{
    const std::vector<std::pair<std::string, std::string>> noise = {{"NOIZEFILTER", "1"}};
    for (const char* effect : {"FXDB", "FXNT"}) {
        std::vector<uint8_t> want = Play(effect, {4, 100000}, nullptr, noise);
        ASSERT_FALSE(want.empty()) << effect;
        HMMIO h = OpenStream(Descriptor({{"TRACK", "6"}, {"EFFECTFOURCC", effect}, {"NOIZEFILTER", "1"}}));
        ASSERT_NE(h, 0u) << effect;
        char first[4];
        memset(first, 0xCC, sizeof first);
        // Room for the read's working block, none for a carry block.
        PlatformLimitMemoryObjects(PlatformMemoryObjectCount() + 1);
        LONG got = mmioRead(h, first, sizeof first);
        PlatformLimitMemoryObjects(0);
        ASSERT_EQ(got, 4) << effect << ": the read delivers without a carry block";
        std::vector<uint8_t> all(first, first + 4);
        std::vector<uint8_t> rest = ReadWhole(h, {100000});
        all.insert(all.end(), rest.begin(), rest.end());
        EXPECT_EQ(all.size(), want.size()) << effect;
        EXPECT_EQ(FirstDifference(all, want), -1) << effect;
        EXPECT_EQ(mmioClose(h, 0), 0);
    }
}

// A read longer than any working block delivers with an effect as it does
// without one: the whole stream, not a 0 that looks like its end.
TEST_F(Effects, ReadsBeyondTheLargestWorkingBlockDeliver)
{
    std::vector<uint8_t> inverted = clean;
    for (uint8_t& b : inverted)
        b = (uint8_t)~b;
    const LONG kLargest = 0x7FFFFFFF;
    const LONG kBeyondRoom = kLargest - 20 * (LONG)kSectorBytes + 1;
    for (LONG size : {kLargest, kBeyondRoom}) {
        for (const char* effect : {"FXNT", "NONE"}) {
            std::vector<uint8_t> want = std::string(effect) == "NONE" ? clean : inverted;
            HMMIO h = OpenStream(Descriptor({{"TRACK", "6"}, {"EFFECTFOURCC", effect}}));
            ASSERT_NE(h, 0u) << effect;
            // Only the stream's own bytes are ever written: a buffer of the
            // track's size stands for the long request.
            std::vector<char> buffer(want.size() + 64, 0);
            LONG got = mmioRead(h, buffer.data(), size);
            EXPECT_EQ(got, (LONG)want.size()) << effect << " " << size;
            if (got > 0) {
                EXPECT_EQ(memcmp(buffer.data(), want.data(), (size_t)got), 0) << effect << " " << size;
            }
            EXPECT_EQ(mmioRead(h, buffer.data(), size), 0) << effect << ": then the end";
            EXPECT_EQ(mmioClose(h, 0), 0);
        }
    }
}

TEST_F(Effects, AnOverstatedCountIsCutAtTheEffectsBlock)
{
    std::vector<uint8_t> got = Play("FXBG", {2352, 100000});
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.size() % EFFECT_BLOCK_SIZE, 0u);
    EXPECT_LE(got.size(), 45u * EFFECT_BLOCK_SIZE);
    EXPECT_EQ(memcmp(got.data(), clean.data(), kSectorBytes), 0)
        << "the chunk's own bytes lead the block";
}

TEST_F(Effects, TheEffectSeesTheDiscsOwnFormat)
{
    MMAUDIOHEADER app;
    std::vector<uint8_t> got =
        Play("FXHD", {40}, &app, {{"CHANNELS", "1"}, {"FREQUENCY", "8000"}, {"BITS", "8"}});
    ASSERT_GE(got.size(), 40u);
    MMAUDIOHEADER seen;
    memcpy(&seen, got.data(), sizeof seen);
    EXPECT_EQ(seen.mmXWAVHeader.WAVEHeader.usChannels, 2);
    EXPECT_EQ(seen.mmXWAVHeader.WAVEHeader.ulSamplesPerSec, 44100u);
    EXPECT_EQ(seen.mmXWAVHeader.WAVEHeader.usBitsPerSample, 16);
    EXPECT_EQ(seen.mmXWAVHeader.WAVEHeader.usBlockAlign, 4);
    EXPECT_EQ(seen.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, 45u * 2352);
    EXPECT_EQ(seen.ulHeaderLength, 40u);
    EXPECT_EQ(app.mmXWAVHeader.WAVEHeader.usChannels, 1);
    EXPECT_EQ(app.mmXWAVHeader.WAVEHeader.ulSamplesPerSec, 8000u);
    EXPECT_EQ(app.mmXWAVHeader.WAVEHeader.usBitsPerSample, 8);
}

TEST_F(Effects, TheShippedSwapEffect)
{
    std::vector<uint8_t> want = clean;
    for (size_t f = 0; f < want.size(); f += 4) {
        std::swap(want[f], want[f + 2]);
        std::swap(want[f + 1], want[f + 3]);
    }
    for (const std::vector<LONG>& sizes : {std::vector<LONG>{100000}, {2350, 6}}) {
        std::vector<uint8_t> got = Play("SWAP", sizes);
        EXPECT_EQ(FirstDifference(got, want), -1) << Where(got, 0);
    }
}

// SWAP written in counts around its vector width (8 frames), its piece
// (16 KB) and a chunk, from sources at every alignment, over a memory file
// (where it swaps straight into the block) and over a file on disk (piece by
// piece): the storage holds every whole frame exchanged and a partial last
// frame as it was written, nothing past it, and each write reports its whole
// count.
TEST(SwapEffect, WritesEveryFrameExchangedAtAnyLengthAndAlignment)
{
    const LONG counts[] = {0, 1, 3, 4, 5, 28, 31, 32, 33, 36, 63, 64, 65, 16383, 16384, 16385,
                           16388, 47040, 47043};
    std::vector<uint8_t> source(47043 + 3);
    for (size_t i = 0; i < source.size(); ++i)
        source[i] = (uint8_t)(i * 7 + (i >> 8));
    fixtures::TempDir dir;
    std::string onDisk = dir.File("swapped.raw");
    std::vector<CHAR> block(64 * 1024);
    for (bool memory : {true, false}) {
        for (size_t ci = 0; ci < std::size(counts); ++ci) {
            for (size_t offset = 0; offset < 4; ++offset) {
                const LONG count = counts[ci];
                const uint8_t* from = source.data() + offset;
                std::string where = std::string(memory ? "memory" : "disk") + " count " +
                                    std::to_string(count) + " offset " + std::to_string(offset);
                std::fill(block.begin(), block.end(), (CHAR)0xCC);
                MMIOINFO info;
                memset(&info, 0, sizeof info);
                info.fccIOProc = mmioFOURCC('S', 'W', 'A', 'P');
                info.fccChildIOProc = memory ? FOURCC_MEM : FOURCC_DOS;
                if (memory) {
                    info.pchBuffer = block.data();
                    info.cchBuffer = (LONG)block.size();
                }
                std::string name = onDisk;
                HMMIO h = mmioOpen(memory ? nullptr : name.data(), &info, EFFECT_OPEN_FLAGS);
                ASSERT_NE(h, 0u) << where;
                EXPECT_EQ(mmioWrite(h, (const CHAR*)from, count), count) << where;
                EXPECT_EQ(mmioClose(h, 0), 0) << where;
                std::vector<uint8_t> want(from, from + count);
                for (LONG f = 0; f + 4 <= count; f += 4) {
                    std::swap(want[f], want[f + 2]);
                    std::swap(want[f + 1], want[f + 3]);
                }
                std::vector<uint8_t> got;
                if (memory) {
                    got.assign(block.begin(), block.begin() + count);
                    EXPECT_EQ((uint8_t)block[count], 0xCC) << where << ": written past it";
                } else {
                    got = fixtures::ReadBytes(onDisk);
                    EXPECT_EQ(got.size(), (size_t)count) << where;
                }
                EXPECT_EQ(FirstDifference(got, want), -1) << where;
            }
        }
    }
}

TEST(EffectChain, OperationsRefuseInvalidRecords)
{
    MMAUDIOHEADER header;
    memset(&header, 0, sizeof header);
    EffectStream* effect = nullptr;
    EXPECT_EQ(EffectOpen(mmioFOURCC('N', 'O', 'N', 'E'), EFFECT_OPEN_FLAGS, &header, &effect), 2u);
    EXPECT_EQ(effect, nullptr);
    ASSERT_EQ(EffectOpen(mmioFOURCC('F', 'X', 'P', 'S'), EFFECT_OPEN_FLAGS, &header, &effect), 0u);
    ASSERT_NE(effect, nullptr);
    EXPECT_EQ(effect->tag, 528u);
    EXPECT_EQ(effect->mmioFlags, 0x40009u);
    EXPECT_EQ(effect->ioInfo.cchBuffer, 655360);
    EXPECT_EQ(effect->formatInfo.ulIOProcType, (ULONG)MMIO_IOPROC_FILEFORMAT)
        << "the effect's answer to GETFORMATINFO is kept";

    // each chunk lands at the block's start again
    std::vector<uint8_t> chunk(100);
    for (int round = 0; round < 3; ++round) {
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = (uint8_t)(i + round);
        std::vector<uint8_t> before = chunk;
        EXPECT_EQ(EffectProcess(effect, chunk.data(), 100, 100), 100) << round;
        EXPECT_EQ(chunk, before) << round;
        EXPECT_EQ(memcmp(effect->ioInfo.pchBuffer, before.data(), 100), 0) << round;
    }
    // never more than the room given
    EXPECT_EQ(EffectProcess(effect, chunk.data(), 100, 60), 60);
    EXPECT_EQ(EffectProcess(nullptr, chunk.data(), 100, 100), 100);

    effect->tag = 527;
    EXPECT_EQ(EffectClose(effect), 6u);
    EXPECT_EQ(EffectProcess(effect, chunk.data(), 100, 100), 100);
    effect->tag = 528;
    EXPECT_EQ(EffectClose(effect), 0u);
    EXPECT_EQ(EffectClose(nullptr), 6u);
}

TEST(EffectChain, OutputLongerThanTheRoomGetsALargerBlock)
{
    MMAUDIOHEADER header;
    memset(&header, 0, sizeof header);
    EffectStream* effect = nullptr;
    ASSERT_EQ(EffectOpen(mmioFOURCC('F', 'X', 'D', 'B'), EFFECT_OPEN_FLAGS, &header, &effect), 0u);
    ULONG size = 120;
    BYTE* block = (BYTE*)AllocBlock(size);
    ASSERT_NE(block, nullptr);
    for (ULONG i = 0; i < size; ++i)
        block[i] = (BYTE)i;
    // 20 bytes at 100 come back doubled: 40 bytes where only 20 fit
    EXPECT_EQ(EffectProcessInBlock(effect, &block, &size, 100, 20), 40);
    EXPECT_EQ(size, 140u);
    for (ULONG i = 0; i < 100; ++i)
        ASSERT_EQ(block[i], (BYTE)i) << "byte " << i << " before the chunk";
    for (ULONG f = 0; f < 5; ++f)
        for (ULONG copy = 0; copy < 2; ++copy)
            for (ULONG b = 0; b < 4; ++b)
                ASSERT_EQ(block[100 + f * 8 + copy * 4 + b], (BYTE)(100 + f * 4 + b))
                    << "frame " << f << " copy " << copy;
    // an output that fits stays in the block as it is
    BYTE* same = block;
    EXPECT_EQ(EffectProcessInBlock(effect, &block, &size, 0, 20), 40);
    EXPECT_EQ(block, same);
    EXPECT_EQ(size, 140u);
    FreeBlock(block);
    EXPECT_EQ(EffectClose(effect), 0u);
}

}  // namespace
}  // namespace streamtest
