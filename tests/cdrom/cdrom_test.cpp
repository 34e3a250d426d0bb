// The CD-ROM interface through the real path: the cdrom library, DosOpen and
// DosDevIOCtl of doscalls, the driver module it loads, and disc images and
// test drives written by the fixtures.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <thread>
#include <vector>

#include "cdrom/cdrom.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

using fixtures::DiscImage;
using fixtures::ImageLayout;
using fixtures::ImageTrack;
using fixtures::TempDir;
using fixtures::TestDriveScript;

constexpr ULONG kSector = 2352;

TEST(Conversions, SectorAndAddress) {
    const struct {
        ULONG sector, address;
    } cases[] = {{0, 0x00000000},    {74, 0x0000004A},    {75, 0x00000100},
                 {150, 0x00000200},  {4499, 0x00003B4A},  {4500, 0x00010000},
                 {13499, 0x00023B4A}, {359999, 0x004F3B4A}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(SectorToMsf(cases[i].sector), cases[i].address);
        EXPECT_EQ(MsfToSector(cases[i].address), cases[i].sector);
    }
    EXPECT_EQ(MsfToSector(0x00003C00), 4500u);  // second 60 taken at face value
}

// Every test leaves no drive handle open.
class Drive : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u); }
    void UseImage(const std::string& target, const char* kind = "image") {
        fixtures::UseDrives(dir.path, {{'C', "dir", dir.path}, {'E', kind, target}});
    }
    // E: an image of one track of `sectors` sectors.
    DiscImage UseOneTrackImage(uint32_t sectors) {
        ImageLayout plan;
        plan.tracks.resize(1);
        plan.tracks[0].sectors = sectors;
        DiscImage image = fixtures::WriteCueImage(dir.path, plan);
        UseImage(image.cuePath);
        return image;
    }
    TempDir dir;
};

// Reads [first, end) in requests of at most 20 sectors, as the stream does.
std::vector<uint8_t> ReadRange(CdDevice* dev, ULONG first, ULONG end, APIRET* rc) {
    std::vector<uint8_t> out;
    *rc = 0;
    for (ULONG s = first; s < end;) {
        USHORT n = static_cast<USHORT>(std::min<ULONG>(20, end - s));
        std::vector<uint8_t> chunk(n * kSector);
        *rc = ReadLong(dev, 1, SectorToMsf(s), n, chunk.data(), n * kSector);
        if (*rc) break;
        out.insert(out.end(), chunk.begin(), chunk.end());
        s += n;
    }
    return out;
}

// A readable first mismatch for large buffers.
std::string FirstDifference(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want) {
    if (got.size() != want.size()) return "size " + std::to_string(got.size()) + " != " + std::to_string(want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        if (got[i] != want[i]) {
            size_t s = i / kSector * kSector;
            return "byte " + std::to_string(i) + ": got sector " +
                   std::to_string(fixtures::PatternSectorOf(&got[s])) + ", want sector " +
                   std::to_string(fixtures::PatternSectorOf(&want[s]));
        }
    }
    return "";
}

struct ImageCase {
    const char* name;
    ImageLayout plan;
};

std::vector<ImageCase> ImageCases() {
    std::vector<ImageCase> cases;
    {
        ImageLayout s;
        s.tracks = {ImageTrack{}, ImageTrack{}, ImageTrack{}};
        s.tracks[0].sectors = 300;
        s.tracks[1].sectors = 451;
        s.tracks[2].sectors = 77;
        cases.push_back({"three audio tracks from 1", s});
    }
    {
        ImageLayout s;
        s.firstTrack = 3;
        s.tracks.resize(3);
        s.tracks[0].sectors = 200;
        s.tracks[1].sectors = 250;
        s.tracks[1].index0 = 75;   // INDEX 00 stored in the file
        s.tracks[2].sectors = 120;
        s.tracks[2].pregap = 40;   // PREGAP silence
        s.tracks[2].index0 = 10;   // and INDEX 00 as well
        cases.push_back({"from track 3 with pregaps", s});
    }
    {
        ImageLayout s;
        s.tracks.resize(3);
        s.tracks[0].data = true;
        s.tracks[0].sectors = 400;
        s.tracks[1].sectors = 300;
        s.tracks[1].index0 = 150;
        s.tracks[2].sectors = 90;
        s.tracks[2].flags = "DCP PRE";
        cases.push_back({"data track first", s});
    }
    {
        ImageLayout s;
        s.tracks.resize(3);
        s.tracks[0].sectors = 220;
        s.tracks[1].sectors = 330;
        s.tracks[1].index0 = 30;
        s.tracks[2].data = true;
        s.tracks[2].mode = "MODE2/2352";
        s.tracks[2].sectors = 100;
        s.tracks[2].index0 = 150;  // the data track's own gap ends the audio track
        cases.push_back({"MODE2 data track last", s});
    }
    {
        ImageLayout s;
        s.tracks.resize(4);
        s.tracks[0].sectors = 120;
        s.tracks[1].sectors = 140;
        s.tracks[1].file = 1;
        s.tracks[1].index0 = 20;
        s.tracks[2].sectors = 160;
        s.tracks[2].file = 1;
        s.tracks[3].sectors = 50;
        s.tracks[3].file = 2;
        s.tracks[3].pregap = 75;
        s.motorola = {false, true, false};
        cases.push_back({"three files, one MOTOROLA", s});
    }
    return cases;
}

TEST_F(Drive, EveryTrackOfAnImageReadsAsItsBinBytes) {
    for (const ImageCase& c : ImageCases()) {
        SCOPED_TRACE(c.name);
        TempDir images;
        DiscImage image = fixtures::WriteCueImage(images.path, c.plan);
        ASSERT_TRUE(image.Valid());
        UseImage(image.cuePath);

        CdDevice dev = {};
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        ULONG status = 0;
        EXPECT_EQ(QueryDeviceStatus(&dev, &status), 0u);
        EXPECT_EQ(status, 0x40000000u);
        USHORT lo = 0xCCCC, hi = 0xCCCC;
        ULONG leadOut = 0;
        ASSERT_EQ(QueryAudioDisc(&dev, &lo, &hi, &leadOut), 0u);
        EXPECT_EQ(lo, image.firstTrack);
        EXPECT_EQ(hi, image.lastTrack);
        EXPECT_EQ(MsfToSector(leadOut), image.leadOut);
        for (const DiscImage::Track& t : image.tracks) {
            SCOPED_TRACE("track " + std::to_string(t.number));
            ULONG start = 0;
            BYTE control = 0xCC;
            ASSERT_EQ(QueryAudioTrack(&dev, static_cast<BYTE>(t.number), &start, &control), 0u);
            EXPECT_EQ(MsfToSector(start), t.start);
            EXPECT_EQ((control & 0x40) != 0, t.data);
            APIRET rc;
            std::vector<uint8_t> got = ReadRange(&dev, t.start, image.TrackEnd(t.number), &rc);
            if (t.data) {
                EXPECT_EQ(rc, static_cast<APIRET>(ERROR_SECTOR_NOT_FOUND));
                continue;
            }
            ASSERT_EQ(rc, 0u);
            std::vector<uint8_t> want = image.Expected(t.start, image.TrackEnd(t.number) - t.start);
            EXPECT_EQ(FirstDifference(got, want), "");
        }
        EXPECT_EQ(CloseDrive(&dev), 0u);
    }
}

TEST_F(Drive, FirstTrackMatchesTheBinFileItself) {
    // Ties the fixture to the file: track 1 of a BINARY image is the file's first bytes.
    ImageLayout plan;
    plan.tracks.resize(2);
    plan.tracks[0].sectors = 100;
    plan.tracks[1].sectors = 100;
    DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    UseImage(image.cuePath);
    std::vector<uint8_t> bin = fixtures::ReadBytes(image.binPaths[0]);
    ASSERT_EQ(bin.size(), 200u * kSector);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    APIRET rc;
    std::vector<uint8_t> got = ReadRange(&dev, 150, 350, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_TRUE(got == bin);
    // Little-endian samples: sector 150's first left sample is 150 = 0x96, 0x00.
    EXPECT_EQ(got[0], 0x96);
    EXPECT_EQ(got[1], 0x00);
    CloseDrive(&dev);
}

TEST_F(Drive, ReadLimitsAndBufferRules) {
    ImageLayout plan;
    plan.tracks.resize(2);
    plan.tracks[0].sectors = 100;
    plan.tracks[1].sectors = 50;
    plan.tracks[1].data = true;
    DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    UseImage(image.cuePath);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    const uint32_t leadOut = image.leadOut;  // 300
    struct Case {
        const char* what;
        BYTE mode;
        ULONG address;
        USHORT count;
        ULONG length;
        APIRET rc;
    } cases[] = {
        {"whole audio track", 1, SectorToMsf(150), 20, 20 * kSector, 0},
        {"lead-in", 1, SectorToMsf(149), 1, kSector, ERROR_SECTOR_NOT_FOUND},
        {"at the lead-out", 1, SectorToMsf(leadOut), 1, kSector, ERROR_SECTOR_NOT_FOUND},
        {"across the lead-out", 1, SectorToMsf(leadOut - 1), 2, 2 * kSector, ERROR_SECTOR_NOT_FOUND},
        {"last audio sector", 1, SectorToMsf(249), 1, kSector, 0},
        {"into the data track", 1, SectorToMsf(240), 20, 20 * kSector, ERROR_SECTOR_NOT_FOUND},
        {"data track", 1, SectorToMsf(250), 1, kSector, ERROR_SECTOR_NOT_FOUND},
        {"length short", 1, SectorToMsf(150), 2, 2 * kSector - 1, ERROR_INVALID_PARAMETER},
        {"length not a multiple", 1, SectorToMsf(150), 2, 2 * kSector + 1, ERROR_INVALID_PARAMETER},
        {"no sectors", 1, SectorToMsf(150), 0, kSector, ERROR_INVALID_PARAMETER},
        {"HSG addressing", 0, 0, 1, kSector, ERROR_INVALID_PARAMETER},
        {"frame 75", 1, 0x0000024B, 1, kSector, ERROR_INVALID_PARAMETER},
        {"second 60", 1, 0x00003C00, 1, kSector, ERROR_INVALID_PARAMETER},
        {"fourth byte set", 1, 0x01000200, 1, kSector, ERROR_INVALID_PARAMETER},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].what);
        std::vector<uint8_t> buf(cases[i].length + 64, 0xCC);
        EXPECT_EQ(ReadLong(&dev, cases[i].mode, cases[i].address, cases[i].count, buf.data(), cases[i].length),
                  cases[i].rc);
        for (size_t b = cases[i].length; b < buf.size(); ++b) ASSERT_EQ(buf[b], 0xCC) << "byte " << b;
        if (cases[i].rc) {
            EXPECT_EQ(buf[0], 0xCC);  // refused before anything was written
        }
    }
    CloseDrive(&dev);
}

TEST_F(Drive, LargerSlotsCarryZeroSubChannel) {
    DiscImage image = UseOneTrackImage(40);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    const ULONG slot = 2448;
    std::vector<uint8_t> buf(3 * slot + 16, 0xCC);
    ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(160), 3, buf.data(), 3 * slot), 0u);
    for (ULONG i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> want = image.Expected(160 + i, 1);
        EXPECT_TRUE(std::equal(want.begin(), want.end(), buf.begin() + i * slot));
        for (ULONG b = kSector; b < slot; ++b) ASSERT_EQ(buf[i * slot + b], 0) << b;
    }
    for (size_t b = 3 * slot; b < buf.size(); ++b) ASSERT_EQ(buf[b], 0xCC);
    CloseDrive(&dev);
}

// CompareLong answers what ReadLong would: the same return code; TRUE for
// the bytes a read gives, whether this thread has just read them (a raw file
// compares in place) or not (another thread: compared through a read);
// FALSE for bytes that differ in their
// first byte or only in their last, the buffer then holding exactly what the
// read gives. Chunks of 20 from 150, one ending at the image's end, one
// running past it, over every image case (gaps, several files, a MOTOROLA
// file, data tracks).
TEST_F(Drive, CompareLongAnswersAsAReadWould) {
    enum Variant { kJustRead, kOtherThread, kFirstByte, kLastByte };
    for (const ImageCase& c : ImageCases()) {
        SCOPED_TRACE(c.name);
        TempDir folder;
        DiscImage image = fixtures::WriteCueImage(folder.path, c.plan);
        UseImage(image.cuePath);
        CdDevice dev = {};
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        const ULONG end = image.leadOut;
        std::vector<std::pair<ULONG, USHORT>> chunks;
        for (ULONG s = 150; s < end; s += 20) chunks.push_back({s, static_cast<USHORT>(std::min<ULONG>(20, end - s))});
        chunks.push_back({end - 7, 7});
        chunks.push_back({end - 7, 8});
        for (auto [first, n] : chunks) {
            const ULONG length = n * kSector;
            for (Variant v : {kJustRead, kOtherThread, kFirstByte, kLastByte}) {
                SCOPED_TRACE(std::to_string(n) + " sectors from " + std::to_string(first) + ", variant " +
                             std::to_string(v));
                std::vector<uint8_t> read(length, 0xCC);
                const APIRET readRc = ReadLong(&dev, 1, SectorToMsf(first), n, read.data(), length);
                std::vector<uint8_t> mine = read;
                if (v == kFirstByte) mine[0] ^= 0x01;
                if (v == kLastByte) mine[length - 1] ^= 0x80;
                std::vector<uint8_t> again(length, 0xCC);
                BOOL same = 7;
                APIRET rc = 0xFFFF;
                auto compare = [&] {
                    rc = CompareLong(&dev, 1, SectorToMsf(first), n, mine.data(), again.data(), length, &same);
                };
                if (v == kOtherThread) std::thread(compare).join();
                else compare();
                ASSERT_EQ(rc, readRc);
                if (readRc) {
                    EXPECT_EQ(same, 7u) << "a failed compare leaves its answer unwritten";
                    continue;
                }
                const bool differs = v == kFirstByte || v == kLastByte;
                EXPECT_EQ(same, differs ? FALSE : TRUE);
                if (differs) {
                    EXPECT_EQ(FirstDifference(again, read), "");
                }
            }
        }
        CloseDrive(&dev);
    }
}

// A compare of bytes this thread has just read (a raw file compares in
// place) finds one changed bit wherever it lies: near the start, at and
// around every power-of-two boundary a vector compare steps by, in the
// middle, in a chunk's last sector and last bytes, in a one-sector chunk;
// and the buffer then holds the read.
TEST_F(Drive, CompareLongFindsOneChangedBitAnywhere) {
    UseOneTrackImage(100);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    const struct {
        USHORT sectors;
        ULONG at;  // the byte changed; past the chunk: none
    } cases[] = {
        {20, 1},   {20, 31},  {20, 32},  {20, 63},   {20, 64},    {20, 100},   {20, 128},   {20, 191},
        {20, 192}, {20, 200}, {20, 255}, {20, 256},  {20, 300},   {20, 23519}, {20, 46847}, {20, 46848},
        {20, 47000}, {20, 47040}, {1, 2000}, {1, 2303}, {1, 2304}, {1, 2351}, {1, 2352},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const ULONG length = cases[i].sectors * kSector;
        std::vector<uint8_t> read(length, 0xCC);
        ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(170), cases[i].sectors, read.data(), length), 0u) << "case " << i;
        std::vector<uint8_t> mine = read;
        const bool changed = cases[i].at < length;
        if (changed) mine[cases[i].at] ^= 0x10;
        std::vector<uint8_t> again(length, 0xCC);
        BOOL same = 7;
        ASSERT_EQ(CompareLong(&dev, 1, SectorToMsf(170), cases[i].sectors, mine.data(), again.data(), length, &same),
                  0u)
            << "case " << i;
        EXPECT_EQ(same, changed ? FALSE : TRUE) << "case " << i;
        if (changed) EXPECT_EQ(FirstDifference(again, read), "") << "case " << i;
    }
    CloseDrive(&dev);
}

// In slots wider than a sector a read gives zeros after each sector's 2352
// bytes: caller's bytes with anything else there differ. The caller's bytes
// must be given and must not overlap the buffer; next to it is fine.
TEST_F(Drive, CompareLongInWideSlotsAndItsPacket) {
    UseOneTrackImage(40);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    const ULONG slot = 2448, length = 3 * slot;
    std::vector<uint8_t> read(length);
    ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(160), 3, read.data(), length), 0u);
    const struct {
        const char* what;
        long flip;  // byte changed in the caller's copy; -1 none
    } cases[] = {{"as read", -1}, {"a sub-channel byte", long(slot + kSector + 5)}, {"the last audio byte", long(2 * slot + kSector - 1)}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].what);
        std::vector<uint8_t> mine = read;
        if (cases[i].flip >= 0) mine[static_cast<size_t>(cases[i].flip)] ^= 0x10;
        std::vector<uint8_t> again(length, 0xCC);
        BOOL same = 7;
        ASSERT_EQ(CompareLong(&dev, 1, SectorToMsf(160), 3, mine.data(), again.data(), length, &same), 0u);
        EXPECT_EQ(same, cases[i].flip < 0 ? TRUE : FALSE);
        if (cases[i].flip >= 0) {
            EXPECT_TRUE(again == read);
        }
    }
    // One block: the buffer at its start, the caller's bytes where they overlap it or not.
    std::vector<uint8_t> block(2 * length);
    const struct {
        const char* what;
        const uint8_t* expected;
        APIRET rc;
    } packets[] = {{"no bytes", nullptr, ERROR_INVALID_PARAMETER},
                   {"the buffer itself", block.data(), ERROR_INVALID_PARAMETER},
                   {"overlapping its last byte", block.data() + length - 1, ERROR_INVALID_PARAMETER},
                   {"right after it", block.data() + length, 0}};
    for (size_t i = 0; i < std::size(packets); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + packets[i].what);
        BOOL same = 7;
        EXPECT_EQ(CompareLong(&dev, 1, SectorToMsf(160), 3, packets[i].expected, block.data(), length, &same),
                  packets[i].rc);
        if (packets[i].rc) {
            EXPECT_EQ(same, 7u);
        }
    }
    CloseDrive(&dev);
}

TEST_F(Drive, RecordStatesAndUntouchedOutputs) {
    DiscImage image = fixtures::WriteCueImage(dir.path, ImageLayout{"disc", 1, {ImageTrack{}}, {}});
    UseImage(image.cuePath);
    EXPECT_EQ(QueryDriveParameters(4), 0u);
    EXPECT_EQ(QueryDriveParameters(5), static_cast<ULONG>(ERROR_INVALID_DRIVE));
    EXPECT_NE(QueryDriveParameters(36), 0u);  // 'e' - 'A'

    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    EXPECT_EQ(memcmp(dev.name, "@@@", 4), 0);
    EXPECT_EQ(PlatformOpenDriveHandleCount(), 1u);
    ULONG start = 0xCCCCCCCC;
    BYTE control = 0xCC;
    EXPECT_EQ(QueryAudioTrack(&dev, 2, &start, &control), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(start, 0xCCCCCCCCu);
    EXPECT_EQ(control, 0xCC);
    EXPECT_EQ(QueryAudioTrack(&dev, 1, nullptr, nullptr), 0u);  // optional outputs
    EXPECT_EQ(QueryAudioDisc(&dev, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(CloseDrive(&dev), 0u);
    EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u);

    // A dir drive exists but answers no CD-ROM request.
    CdDevice c = {};
    memcpy(c.name, "C:", 3);
    ULONG status = 0xCCCCCCCC;
    EXPECT_EQ(QueryDeviceStatus(&c, &status), static_cast<ULONG>(ERROR_INVALID_CATEGORY));
    EXPECT_EQ(status, 0xCCCCCCCCu);
    EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u);
}

TEST_F(Drive, OneBackendPerProcess) {
    ImageLayout plan;
    plan.tracks.resize(1);
    plan.tracks[0].sectors = 60;
    DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    UseImage(image.cuePath);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    // With the BIN gone from the directory, the image opened once still reads,
    // by the open handle and by name alike: nothing is opened again.
    ASSERT_EQ(unlink(image.binPaths[0].c_str()), 0);
    CdDevice byName = {};
    memcpy(byName.name, "E:", 3);
    std::vector<uint8_t> buf(20 * kSector);
    EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(150), 20, buf.data(), 20 * kSector), 0u);
    EXPECT_EQ(ReadLong(&byName, 1, SectorToMsf(170), 20, buf.data(), 20 * kSector), 0u);
    EXPECT_TRUE(buf == image.Expected(170, 20));
    CloseDrive(&dev);

    // A cue sheet that changes is read afresh by the next open.
    ImageLayout two = plan;
    two.tracks.push_back(ImageTrack{});
    DiscImage image2 = fixtures::WriteCueImage(dir.path, two);
    USHORT hi = 0;
    EXPECT_EQ(QueryAudioDisc(&byName, nullptr, &hi, nullptr), 0u);
    EXPECT_EQ(hi, 2);
}

TEST_F(Drive, ThreadsShareADrive) {
    ImageLayout plan;
    plan.tracks.resize(2);
    plan.tracks[0].sectors = 400;
    plan.tracks[1].sectors = 400;
    plan.motorola = {true};
    DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    UseImage(image.cuePath);
    std::vector<std::string> errors(4);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            CdDevice dev = {};
            if (OpenDrive("E:", &dev)) {
                errors[t] = "open";
                return;
            }
            APIRET rc;
            ULONG first = 150 + t * 150;
            std::vector<uint8_t> got = ReadRange(&dev, first, first + 300, &rc);
            if (rc) errors[t] = "read " + std::to_string(rc);
            else errors[t] = FirstDifference(got, image.Expected(first, 300));
            CloseDrive(&dev);
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 4; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
}

// A .toc over a BIN named in full. Raw audio in a .toc is big-endian unless
// SWAP says otherwise; this BIN is little-endian, so it says SWAP.
TEST_F(Drive, TocImageOverLittleEndianBin) {
    ImageLayout plan;
    plan.tracks.resize(1);
    plan.tracks[0].sectors = 300;
    DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    ASSERT_TRUE(fixtures::WriteText(dir.File("disc.toc"),
                                    "CD_DA\nTRACK AUDIO\nFILE \"" + image.binPaths[0] + "\" SWAP 0 00:01:00\n"
                                    "TRACK AUDIO\nFILE \"" + image.binPaths[0] + "\" SWAP 00:01:00 00:03:00\n"));
    UseImage(dir.File("disc.toc"));
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    USHORT lo = 0, hi = 0;
    ULONG leadOut = 0, start = 0;
    ASSERT_EQ(QueryAudioDisc(&dev, &lo, &hi, &leadOut), 0u);
    EXPECT_EQ(lo, 1);
    EXPECT_EQ(hi, 2);
    EXPECT_EQ(MsfToSector(leadOut), 450u);
    ASSERT_EQ(QueryAudioTrack(&dev, 2, &start, nullptr), 0u);
    EXPECT_EQ(MsfToSector(start), 225u);
    APIRET rc;
    std::vector<uint8_t> got = ReadRange(&dev, 150, 450, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(FirstDifference(got, image.Expected(150, 300)), "");
    std::vector<uint8_t> one(kSector);
    EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(450), 1, one.data(), kSector),
              static_cast<ULONG>(ERROR_SECTOR_NOT_FOUND));
    CloseDrive(&dev);
}

// Broken sources: the drive opens and reports no disc, with a message for diagnostics.
TEST_F(Drive, BrokenSourcesReportNoDisc) {
    DiscImage good = fixtures::WriteCueImage(dir.path, ImageLayout{"good", 1, {ImageTrack{}, ImageTrack{}}, {}});
    std::vector<uint8_t> bin = fixtures::ReadBytes(good.binPaths[0]);
    struct Case {
        const char* what;
        const char* kind;
        std::string file;     // written with text unless empty
        std::string text;
        std::string target;   // the drive's target
    };
    std::string d = dir.path + "/";
    std::string truncated(reinterpret_cast<const char*>(bin.data()), 800 * kSector);
    std::vector<Case> cases = {
        {"missing cue", "image", "", "", d + "none.cue"},
        {"cue naming a missing BIN", "image", "a.cue", "FILE \"gone.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", d + "a.cue"},
        {"garbage cue", "image", "b.cue", "this is not\na cue sheet\n", d + "b.cue"},
        {"empty cue", "image", "c.cue", "", d + "c.cue"},
        {"binary junk as cue", "image", "j.cue", std::string("\x01\x02\0\x03", 4), d + "j.cue"},
        {"cooked data mode", "image", "e.cue", "FILE \"good.bin\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n", d + "e.cue"},
        {"WAVE file", "image", "w.cue", "FILE \"good.bin\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", d + "w.cue"},
        {"index past the BIN's end", "image", "t.cue", "FILE \"short.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:11:00\n", d + "t.cue"},
        {"indexes backwards", "image", "f.cue", "FILE \"good.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:05:00\n  TRACK 02 AUDIO\n    INDEX 01 00:01:00\n", d + "f.cue"},
        {"track number 0", "image", "g.cue", "FILE \"good.bin\" BINARY\n  TRACK 00 AUDIO\n    INDEX 01 00:00:00\n", d + "g.cue"},
        {"garbage toc", "image", "h.toc", "not a toc {{{", d + "h.toc"},
        {"truncated nrg", "image", "i.nrg", "NERO", d + "i.nrg"},
        {"unknown image type", "image", "k.iso", "x", d + "k.iso"},
        {"missing test-drive file", "test", "", "", d + "none.txt"},
        {"unknown directive", "test", "u.txt", "source pattern\ntrack 150\nlead-out 1000\nwobble 3\n", d + "u.txt"},
        {"no lead-out", "test", "v.txt", "track 150\n", d + "v.txt"},
        {"tracks not increasing", "test", "x.txt", "track 500\ntrack 400\nlead-out 1000\n", d + "x.txt"},
        {"track in the lead-in", "test", "y.txt", "track 100\nlead-out 1000\n", d + "y.txt"},
        {"image source broken", "test", "z.txt", "source image none.cue\n", d + "z.txt"},
        {"bad number", "test", "n.txt", "track 15O\nlead-out 1000\n", d + "n.txt"},
        {"stall without sectors", "test", "s.txt", "track 150\nlead-out 1000\nstall\n", d + "s.txt"},
        {"stall with a count", "test", "s2.txt", "track 150\nlead-out 1000\nstall 150 3\n", d + "s2.txt"},
    };
    ASSERT_TRUE(fixtures::WriteText(d + "short.bin", truncated));
    setenv("OS2_DIAG", "1", 1);
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(std::to_string(i) + " " + c.what);
        if (!c.file.empty()) {
            ASSERT_TRUE(fixtures::WriteText(d + c.file, c.text));
        }
        UseImage(c.target, c.kind);
        testing::internal::CaptureStderr();
        CdDevice dev = {};
        APIRET open = OpenDrive("E:", &dev);
        ULONG status = 0xCCCCCCCC;
        APIRET st = QueryDeviceStatus(&dev, &status);
        USHORT lo = 0xCCCC;
        APIRET disc = QueryAudioDisc(&dev, &lo, nullptr, nullptr);
        std::vector<uint8_t> buf(kSector, 0xCC);
        APIRET read = ReadLong(&dev, 1, SectorToMsf(150), 1, buf.data(), kSector);
        CloseDrive(&dev);
        std::string diag = testing::internal::GetCapturedStderr();
        EXPECT_EQ(open, 0u);
        EXPECT_EQ(st, 0u);
        EXPECT_EQ(status, 0x40000800u);
        EXPECT_EQ(disc, static_cast<APIRET>(ERROR_NOT_READY));
        EXPECT_EQ(lo, 0xCCCC);
        EXPECT_EQ(read, static_cast<APIRET>(ERROR_NOT_READY));
        EXPECT_EQ(buf[0], 0xCC);
        EXPECT_NE(diag.find(c.target.substr(c.target.rfind('/') + 1)), std::string::npos) << diag;
    }
    unsetenv("OS2_DIAG");
}

// --- The test drive ---------------------------------------------------------

class TestDrive : public Drive {
protected:
    // Writes the drive file and points E: at it.
    void Use(const TestDriveScript& plan) {
        std::string path = dir.File("drive" + std::to_string(++files) + ".txt");
        ASSERT_TRUE(fixtures::WriteTestDrive(path, plan));
        UseImage(path, "test");
    }
    // One read of one sector by name (a request of its own each time).
    APIRET ReadOne(ULONG sector, std::vector<uint8_t>* out) {
        CdDevice byName = {};
        memcpy(byName.name, "E:", 3);
        out->assign(kSector, 0);
        return ReadLong(&byName, 1, SectorToMsf(sector), 1, out->data(), kSector);
    }
    static std::vector<uint8_t> Pattern(ULONG sector) {
        std::vector<uint8_t> s(kSector);
        fixtures::PatternSector(sector, s.data());
        return s;
    }
    static std::vector<uint8_t> Scratched(ULONG sector, uint32_t n) {
        std::vector<uint8_t> s = Pattern(sector);
        uint16_t m = fixtures::ScratchMask(n);
        for (size_t i = 0; i < s.size(); i += 2) {
            s[i] ^= m & 0xFF;
            s[i + 1] ^= m >> 8;
        }
        return s;
    }
    int files = 0;
};

TEST_F(TestDrive, TableOfContentsAndPattern) {
    TestDriveScript plan;
    plan.firstTrack = 3;
    plan.tracks = {{150, true}, {1000, false}, {2000, false}};
    plan.leadOut = 3000;
    Use(plan);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    USHORT lo = 0, hi = 0;
    ULONG leadOut = 0;
    ASSERT_EQ(QueryAudioDisc(&dev, &lo, &hi, &leadOut), 0u);
    EXPECT_EQ(lo, 3);
    EXPECT_EQ(hi, 5);
    EXPECT_EQ(leadOut, SectorToMsf(3000));
    const struct {
        BYTE track;
        ULONG start;
        BYTE control;
    } tracks[] = {{3, 150, 0x40}, {4, 1000, 0}, {5, 2000, 0}};
    for (const auto& t : tracks) {
        SCOPED_TRACE(t.track);
        ULONG start = 0;
        BYTE control = 0xCC;
        ASSERT_EQ(QueryAudioTrack(&dev, t.track, &start, &control), 0u);
        EXPECT_EQ(MsfToSector(start), t.start);
        EXPECT_EQ(control, t.control);
    }
    std::vector<uint8_t> buf(2 * kSector);
    ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(2998), 2, buf.data(), 2 * kSector), 0u);
    std::vector<uint8_t> want = Pattern(2998), next = Pattern(2999);
    want.insert(want.end(), next.begin(), next.end());
    EXPECT_TRUE(buf == want);
    EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(999), 1, buf.data(), kSector),
              static_cast<ULONG>(ERROR_SECTOR_NOT_FOUND));  // the data track
    CloseDrive(&dev);
}

TEST_F(TestDrive, SectorFailsItsFirstReadsAcrossHandles) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.faults.push_back({TestDriveScript::Fault::kFail, 300, 300, 2, 0});
    Use(plan);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    std::vector<uint8_t> buf(20 * kSector);
    // The first read on the open handle and the second, by name, fail; the
    // third succeeds: the count belongs to the drive, not to a handle.
    EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(290), 20, buf.data(), 20 * kSector), static_cast<ULONG>(ERROR_CRC));
    EXPECT_EQ(ReadOne(300, &buf), static_cast<ULONG>(ERROR_CRC));
    EXPECT_EQ(ReadOne(300, &buf), 0u);
    EXPECT_TRUE(buf == Pattern(300));
    EXPECT_EQ(ReadOne(301, &buf), 0u);  // its neighbours never failed
    CloseDrive(&dev);
}

TEST_F(TestDrive, BadSectorAlwaysFails) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.faults.push_back({TestDriveScript::Fault::kBad, 400, 401, 0, 0});
    plan.faults.push_back({TestDriveScript::Fault::kBad, 600, 600, 0, ERROR_SECTOR_NOT_FOUND});
    Use(plan);
    std::vector<uint8_t> buf;
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ReadOne(400, &buf), static_cast<ULONG>(ERROR_READ_FAULT));
        EXPECT_EQ(ReadOne(401, &buf), static_cast<ULONG>(ERROR_READ_FAULT));
        EXPECT_EQ(ReadOne(600, &buf), static_cast<ULONG>(ERROR_SECTOR_NOT_FOUND));
    }
    EXPECT_EQ(ReadOne(399, &buf), 0u);
    EXPECT_EQ(ReadOne(402, &buf), 0u);
}

TEST_F(TestDrive, ScratchesDifferOnTheirRead) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.faults.push_back({TestDriveScript::Fault::kScratch, 500, 500, 2, 0});
    plan.faults.push_back({TestDriveScript::Fault::kScratchEvery, 700, 701, 0, 0});
    Use(plan);
    std::vector<uint8_t> buf;
    for (uint32_t n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        ASSERT_EQ(ReadOne(500, &buf), 0u);
        EXPECT_TRUE(buf == (n == 2 ? Scratched(500, 2) : Pattern(500)));
        ASSERT_EQ(ReadOne(700, &buf), 0u);
        EXPECT_TRUE(buf == Scratched(700, n));
    }
    // Inside a longer request only the scratched sector differs.
    std::vector<uint8_t> three(3 * kSector);
    CdDevice byName = {};
    memcpy(byName.name, "E:", 3);
    ASSERT_EQ(ReadLong(&byName, 1, SectorToMsf(699), 3, three.data(), 3 * kSector), 0u);
    EXPECT_TRUE(std::equal(three.begin(), three.begin() + kSector, Pattern(699).begin()));
    EXPECT_TRUE(std::equal(three.begin() + kSector, three.begin() + 2 * kSector, Scratched(700, 4).begin()));
    EXPECT_TRUE(std::equal(three.begin() + 2 * kSector, three.end(), Scratched(701, 1).begin()));
}

// To the fault plan a compare is the one read it makes, counted with the
// others: a second read that is scratched is handed over exactly as read,
// the third read compares clean, and a compare that fails uses up a failing
// read as a read would.
TEST_F(TestDrive, CompareLongIsOneReadOfThePlan) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.faults.push_back({TestDriveScript::Fault::kScratch, 500, 500, 2, 0});
    plan.faults.push_back({TestDriveScript::Fault::kFail, 600, 600, 1, 0});
    Use(plan);
    CdDevice byName = {};
    memcpy(byName.name, "E:", 3);
    std::vector<uint8_t> buf;
    ASSERT_EQ(ReadOne(500, &buf), 0u);
    ASSERT_TRUE(buf == Pattern(500));
    const std::vector<uint8_t> clean = Pattern(500);
    std::vector<uint8_t> again(kSector, 0xCC);
    BOOL same = 7;
    ASSERT_EQ(CompareLong(&byName, 1, SectorToMsf(500), 1, clean.data(), again.data(), kSector, &same), 0u);
    EXPECT_EQ(same, FALSE);
    EXPECT_TRUE(again == Scratched(500, 2));
    ASSERT_EQ(CompareLong(&byName, 1, SectorToMsf(500), 1, clean.data(), again.data(), kSector, &same), 0u);
    EXPECT_EQ(same, TRUE) << "the third read";

    const std::vector<uint8_t> sixHundred = Pattern(600);
    same = 7;
    EXPECT_EQ(CompareLong(&byName, 1, SectorToMsf(600), 1, sixHundred.data(), again.data(), kSector, &same),
              static_cast<ULONG>(ERROR_CRC));
    EXPECT_EQ(same, 7u);
    EXPECT_EQ(ReadOne(600, &buf), 0u) << "the compare was the failing first read";
    EXPECT_TRUE(buf == sixHundred);
}

TEST_F(TestDrive, DoorOpensAfterReads) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.statusChanges.push_back({3, 0x40000001u, true});
    Use(plan);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    ULONG status = 0;
    std::vector<uint8_t> buf(20 * kSector);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(QueryDeviceStatus(&dev, &status), 0u);
        EXPECT_EQ(status, 0x40000000u) << i;
        EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(150 + 20 * i), 20, buf.data(), 20 * kSector), 0u) << i;
    }
    EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(210), 20, buf.data(), 20 * kSector), static_cast<ULONG>(ERROR_NOT_READY));
    EXPECT_EQ(QueryDeviceStatus(&dev, &status), 0u);
    EXPECT_EQ(status, 0x40000001u);
    EXPECT_EQ(QueryAudioDisc(&dev, nullptr, nullptr, nullptr), static_cast<ULONG>(ERROR_NOT_READY));
    CloseDrive(&dev);
}

TEST_F(TestDrive, StatusChangesAfterRequests) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.statusChanges.push_back({2, 0x40000800u, false});
    Use(plan);
    CdDevice byName = {};
    memcpy(byName.name, "E:", 3);
    ULONG status = 0;
    EXPECT_EQ(ResetDrive(&byName), 0u);
    EXPECT_EQ(QueryDeviceStatus(&byName, &status), 0u);
    EXPECT_EQ(status, 0x40000000u);
    EXPECT_EQ(QueryDeviceStatus(&byName, &status), 0u);  // the third request
    EXPECT_EQ(status, 0x40000800u);
    EXPECT_EQ(ResetDrive(&byName), static_cast<ULONG>(ERROR_NOT_READY));
}

TEST_F(TestDrive, StatusRequestFails) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.faults.push_back({TestDriveScript::Fault::kStatusFail, 2, 2, 0, 0});
    Use(plan);
    CdDevice byName = {};
    memcpy(byName.name, "E:", 3);
    const APIRET want[] = {0, ERROR_GEN_FAILURE, 0};
    for (int i = 0; i < 3; ++i) {
        ULONG status = 0xCCCCCCCC;
        EXPECT_EQ(QueryDeviceStatus(&byName, &status), want[i]) << i;
        EXPECT_EQ(status, want[i] ? 0xCCCCCCCCu : 0x40000000u) << i;
    }
}

TEST_F(TestDrive, NoDigitalAudioRefusesReads) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.status = 0;
    Use(plan);
    std::vector<uint8_t> buf;
    EXPECT_EQ(ReadOne(150, &buf), static_cast<ULONG>(ERROR_INVALID_FUNCTION));
}

TEST_F(TestDrive, OpenFails) {
    TestDriveScript plan = TestDriveScript::Audio({1000});
    plan.openFail = ERROR_DEVICE_IN_USE;
    Use(plan);
    CdDevice dev = {};
    memcpy(dev.name, "E:", 3);
    EXPECT_EQ(QueryDriveParameters(4), 0u);  // the letter exists
    EXPECT_EQ(OpenDrive("E:", &dev), static_cast<ULONG>(ERROR_DEVICE_IN_USE));
    EXPECT_STREQ(dev.name, "E:");
    EXPECT_EQ(CloseDrive(&dev), 0u);
}

TEST_F(TestDrive, ImageSourceWithFaults) {
    TempDir images;
    ImageLayout is;
    is.firstTrack = 2;
    is.tracks.resize(2);
    is.tracks[0].sectors = 100;
    is.tracks[1].sectors = 100;
    is.tracks[1].index0 = 20;
    DiscImage image = fixtures::WriteCueImage(images.path, is);
    TestDriveScript plan;
    plan.image = image.cuePath;
    plan.faults.push_back({TestDriveScript::Fault::kFail, 260, 260, 1, 0});
    Use(plan);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    USHORT lo = 0, hi = 0;
    ULONG leadOut = 0;
    ASSERT_EQ(QueryAudioDisc(&dev, &lo, &hi, &leadOut), 0u);
    EXPECT_EQ(lo, 2);
    EXPECT_EQ(hi, 3);
    EXPECT_EQ(MsfToSector(leadOut), image.leadOut);
    APIRET rc;
    ReadRange(&dev, 250, 270, &rc);
    EXPECT_EQ(rc, static_cast<APIRET>(ERROR_CRC));
    std::vector<uint8_t> got = ReadRange(&dev, 150, image.leadOut, &rc);
    ASSERT_EQ(rc, 0u);
    EXPECT_EQ(FirstDifference(got, image.Expected(150, image.leadOut - 150)), "");
    CloseDrive(&dev);
}

TEST_F(TestDrive, ImageShorterThanItsLeadOutReadsSilencePastItsEnd) {
    TempDir images;
    ImageLayout is;
    is.tracks.resize(1);
    is.tracks[0].sectors = 200;
    DiscImage image = fixtures::WriteCueImage(images.path, is);
    TestDriveScript plan = TestDriveScript::Audio({150, 200});  // lead-out 500, the image ends at 350
    plan.image = image.cuePath;
    Use(plan);
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    // Requests inside, across and past the image's end, in slots with and
    // without sub-channel room; poisoned first, so that every byte is written.
    const struct {
        ULONG first;
        USHORT count;
        ULONG slot;
    } cases[] = {{340, 20, kSector}, {349, 2, kSector}, {350, 5, kSector}, {480, 20, kSector}, {345, 10, 2448}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        std::vector<uint8_t> buf(cases[i].count * cases[i].slot, 0xCC);
        ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(cases[i].first), cases[i].count, buf.data(),
                           static_cast<ULONG>(buf.size())), 0u);
        for (USHORT k = 0; k < cases[i].count; ++k) {
            ULONG s = cases[i].first + k;
            std::vector<uint8_t> want(kSector, 0);
            if (s < image.leadOut) want = image.Expected(s, 1);
            EXPECT_EQ(memcmp(&buf[k * cases[i].slot], want.data(), kSector), 0) << "sector " << s;
        }
    }
    EXPECT_EQ(CloseDrive(&dev), 0u);
}

// The script's words and numbers at their edges: every white space of the C
// locale parts words, numbers read as strtoull reads them (0x hex, a leading
// 0 octal) but only whole, in 32 bits and without a sign; a line is cut at
// "#" and shown in its reason up to a NUL byte; bytes above 127 are never
// white space, whatever their low bits. A disc reads the pattern up to its
// lead-out, sector bits above 16 included.
TEST_F(TestDrive, ScriptWordsNumbersAndReasons) {
    std::string hundredTracks;
    for (int t = 0; t < 100; ++t) hundredTracks += "track " + std::to_string(150 + t) + "\n";
    const std::string noSuchCue = ": cannot read the cue sheet: no such file or directory)";
    const struct {
        std::string text;
        std::string reason;  // after "<file>: "; empty: a disc from `start` to `leadOut`
        ULONG start = 0, leadOut = 0;
    } cases[] = {
        {"track 0x96\nlead-out 0x3E8\n", "", 150, 1000},
        {"track 0226\nlead-out 01750\n", "", 150, 1000},
        {"track 0x" + std::string(68, '0') + "96\nlead-out 1000\n", "", 150, 1000},
        {"\ttrack\v150\f\r\nlead-out\t00:13:25 \n", "", 150, 1000},
        {"track 150 # audio\nlead-out 1000#0\n", "", 150, 1000},
        {"track 150\nlead-out 400000\n", "", 150, 400000},
        {"track 150\nlead-out    1000", "", 150, 1000},
        {"track 150\nlead-out\n", "line 2: not understood: lead-out"},
        {"track 150\nlead-out 1000\nstatus\xA0" "0x40000000\n", "line 3: not understood: status\xA0" "0x40000000"},
        {"track 150\nlead-out 1000\nstatus\x89" "0x40000000\n", "line 3: not understood: status\x89" "0x40000000"},
        {"track 150\nlead-out 1000\nstatus 0x\n", "line 3: not understood: status 0x"},
        {"track 150\nlead-out 1000\nstatus 08\n", "line 3: not understood: status 08"},
        {"track +150\n", "line 1: not understood: track +150"},
        {"track 150\nlead-out 4294967296\n", "line 2: not understood: lead-out 4294967296"},
        {std::string("track 150\nlead-out 1000\0 x\n", 27), "line 2: not understood: lead-out 1000"},
        {"track 150 audio extra\n", "line 1: not understood: track 150 audio extra"},
        {"track 150\nfail 150 1 23 x\n", "line 2: bad return code"},
        {"tracks 150\n", "line 1: not understood: tracks 150"},
        {"status-after-read 1 2\n", "line 1: not understood: status-after-read 1 2"},
        {"source image \t none.cue \t\n", "its image gives no disc (none.cue" + noSuchCue},
        {"source image\vnone.cue\n", "its image gives no disc (\vnone.cue" + noSuchCue},
        {hundredTracks, "line 100: more than 99 tracks"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(i);
        const std::string name = "words" + std::to_string(i) + ".txt";
        ASSERT_TRUE(fixtures::WriteText(dir.File(name), cases[i].text));
        UseImage(dir.File(name), "test");
        char text[256];
        memset(text, 0xCC, sizeof text);
        ASSERT_EQ(PlatformQueryDriveReason('E', text, sizeof text), 0u);
        if (!cases[i].reason.empty()) {
            EXPECT_EQ(std::string(text), name + ": " + cases[i].reason);
            continue;
        }
        EXPECT_EQ(std::string(text), "");
        CdDevice dev = {};
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        USHORT lo = 0, hi = 0;
        ULONG leadOut = 0, start = 0;
        BYTE control = 0xCC;
        EXPECT_EQ(QueryAudioDisc(&dev, &lo, &hi, &leadOut), 0u);
        EXPECT_EQ(MsfToSector(leadOut), cases[i].leadOut);
        EXPECT_EQ(QueryAudioTrack(&dev, lo, &start, &control), 0u);
        EXPECT_EQ(MsfToSector(start), cases[i].start);
        std::vector<uint8_t> got(kSector, 0xCC);
        EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(cases[i].leadOut - 1), 1, got.data(), kSector), 0u);
        EXPECT_EQ(FirstDifference(got, Pattern(cases[i].leadOut - 1)), "");
        EXPECT_EQ(CloseDrive(&dev), 0u);
    }
}

TEST_F(Drive, EveryDriveWithoutADiscSaysWhy) {
    std::string d = dir.path + "/";
    ASSERT_TRUE(fixtures::WriteText(d + "u.txt", "source pattern\ntrack 150\nlead-out 1000\nwobble 3\n"));
    ASSERT_TRUE(fixtures::WriteText(d + "z.txt", "source image none.cue\n"));
    ASSERT_TRUE(fixtures::WriteText(d + "v.txt", "track 150\n"));
    ASSERT_TRUE(fixtures::WriteText(d + "k.iso", "x"));
    ASSERT_TRUE(fixtures::WriteText(d + "i.nrg", "NERO"));
    DiscImage good = fixtures::WriteCueImage(dir.path, ImageLayout{"good", 1, {ImageTrack{}}, {}});
    const struct {
        const char* kind;
        std::string target;
        std::string reason;  // the whole reason; a trailing "*": its start
    } cases[] = {
        {"image", d + "none.cue", "none.cue: cannot read the cue sheet: no such file or directory"},
        {"image", d + "k.iso", "k.iso: not a disc image this driver reads (.cue, .toc, .nrg)"},
        {"image", d + "i.nrg", "i.nrg: *"},
        {"test", d + "none.txt", "none.txt: cannot read the test-drive file: no such file or directory"},
        {"test", d + "u.txt", "u.txt: line 4: not understood: wobble 3"},
        {"test", d + "v.txt", "v.txt: no lead-out"},
        {"test", d + "z.txt",
         "z.txt: its image gives no disc (none.cue: cannot read the cue sheet: no such file or directory)"},
        {"cd", d + "no-such-device", "cannot open the drive: no such file or directory"},
        {"image", good.cuePath, ""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].target);
        UseImage(cases[i].target, cases[i].kind);
        char text[256];
        memset(text, 0xCC, sizeof text);
        ASSERT_EQ(PlatformQueryDriveReason('E', text, sizeof text), 0u);
        std::string want = cases[i].reason;
        if (!want.empty() && want.back() == '*') {
            want.pop_back();
            EXPECT_EQ(std::string(text).rfind(want, 0), 0u) << text;
            EXPECT_GT(strlen(text), want.size()) << text;
        } else {
            EXPECT_EQ(std::string(text), want);
        }
    }
}

}  // namespace
