// The stream end to end: descriptors opened with mmioOpen through the
// build's registry and the IOProc module, over cue/bin images and the test
// drive.
#include <gtest/gtest.h>

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include "os2/platform.h"
#include "tests/stream/harness.h"

namespace streamtest {
namespace {

using fixtures::kSectorBytes;

// The tests compare these texts whole with the stored ERRORSTRING, so spelling and line breaks
// must match the module's text exactly.
const char kNoDrive[] =
    "There is a cd-rom device that cannot transmit the digital audio data through the strage "
    "interface line (or there is no cd-rom device).";
const char kNoDigital[] =
    "There is a cd-rom devices that cannot transmit the digital audio data through the strage "
    "interface line.";
const char kNoMedia[] =
    "No media found in the cd-rom.\nPlease insert the cd-da media and retry this order.";
const char kDoorOpen[] = "Door opened.\nPlease insert the cd-da media and retry this order.";
const char kOutOfTrack[] = "Out of track number.";
const char kDataTrack[] = "Cannot transmit the data track.";
const char kUnknown[] = "Unknown error.";
const char kShortSectors[] =
    "Cannot transmit the sectors shorter than 2352 bytes.\nPlease correct the SECTORSIZE of this order.";

// Gives 64 sizes, the same list for the same seed, so a failure can be repeated. Every third size,
// starting with the first, is large (5001 to 150000), the others small (1 to 5000), which mixes
// reads served from carried bytes with reads that span several chunks.
std::vector<LONG> RandomSizes(unsigned seed)
{
    std::mt19937 gen(seed);
    std::uniform_int_distribution<LONG> small(1, 5000), large(5001, 150000);
    std::vector<LONG> sizes;
    for (int i = 0; i < 64; ++i)
        sizes.push_back(i % 3 == 0 ? large(gen) : small(gen));
    return sizes;
}

class Stream : public StreamTest {};

// Opens TRACK `track` and checks what it delivers against the image, read
// with each list of sizes.
void ExpectTrackAudio(StreamTest* t, const std::string& descriptor, const fixtures::DiscImage& image,
                      uint32_t first, uint32_t end, const std::vector<std::vector<LONG>>& sizeLists,
                      const std::string& what)
{
    // The end sector is exclusive: a track from 150 to 157 is 7 sectors, 16464 bytes.
    std::vector<uint8_t> want = image.Expected(first, end - first);
    for (size_t i = 0; i < sizeLists.size(); ++i) {
        // The stream is opened and closed once per size list, and both write to the profile.
        // Callers whose descriptor reads the profile, such as NEXT or RESUME, must pass a single
        // list or the second open starts from what the first one stored.
        HMMIO h = OpenStream(descriptor);
        // A failed ASSERT leaves this helper alone, not the test that called it, so the caller
        // goes on with its next case.
        ASSERT_NE(h, 0u) << what << " sizes " << i << ": " << ProfileText("AUDIGRAB", "ERRORSTRING");
        MMAUDIOHEADER header = HeaderOf(h);
        std::vector<uint8_t> got = ReadWhole(h, sizeLists[i]);
        EXPECT_EQ(header.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, want.size())
            << what << " sizes " << i;
        EXPECT_EQ(got.size(), want.size()) << what << " sizes " << i;
        // The answer is -1 when both are equal. The message with its cast of that value to size_t
        // is built only when the check fails.
        long at = FirstDifference(got, want);
        EXPECT_EQ(at, -1) << what << " sizes " << i << ": differs at " << Where(got, (size_t)at)
                          << ", expected " << Where(want, (size_t)at);
        EXPECT_EQ(mmioClose(h, 0), 0) << what;
    }
}

TEST_F(Stream, EveryTrackEqualsTheImageWhateverTheRequestSizes)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    for (int track = 1; track <= 10; ++track) {
        // 4 and 2348 keep cutting sectors at changing places, 2352 matches a sector exactly, and
        // 100000 spans several chunks with a part of a sector left over.
        std::vector<std::vector<LONG>> sizes = {{4}, {2348}, {2352}, {100000}, RandomSizes(track)};
        // one byte at a time on the short tracks only: the cost is per call
        if (image.TrackEnd(track) - image.tracks[track - 1].start <= 7)
            sizes.push_back({1});
        std::string d = Descriptor({{"TRACK", std::to_string(track)}});
        ExpectTrackAudio(this, d, image, image.tracks[track - 1].start, image.TrackEnd(track), sizes,
                         "track " + std::to_string(track));
    }
}

TEST_F(Stream, RangesAndTrackNumbers)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    // Takes a track number counted from 1 on a disc that begins with track 1. There is no
    // start(11) on this disc of ten tracks, so ranges that reach the end use the lead-out.
    auto start = [&](int n) { return image.tracks[n - 1].start; };
    struct Case {
        const char* track;
        uint32_t first, end;
    };
    // The end track belongs to the range, so "3-5" stops where track 6 starts, and an end beyond
    // the last track stops at the lead-out. An end before the start leaves the start track alone.
    // "0" and "100" both select track 1, whereas 99 is refused as out of range in the next test.
    const Case cases[] = {
        {"3-5", start(3), start(6)},
        {"3-20", start(3), image.leadOut},
        {"9", start(9), start(10)},
        {"10", start(10), image.leadOut},
        {"0", start(1), start(2)},
        {"100", start(1), start(2)},
        {"5-3", start(5), start(6)},
        // a start of 0 becomes 1 after the end was read as 1: track 1 alone,
        // as "7-" is track 7 alone, not the disc up to its lead-out
        {"0-", start(1), start(2)},
        {"0-0", start(1), start(2)},
    };
    for (const Case& c : cases)
        ExpectTrackAudio(this, Descriptor({{"TRACK", c.track}}), image, c.first, c.end,
                         {{100000}}, std::string("TRACK ") + c.track);
}

TEST_F(Stream, FailedOpensStoreTheirTextAndAnswerError)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    struct Case {
        const char* track;
        const char* text;
    };
    const Case cases[] = {{"11", kOutOfTrack}, {"99", kOutOfTrack}, {"12-14", kOutOfTrack}};
    for (const Case& c : cases) {
        // Each case starts from a known wrong text; otherwise the text left by the case before
        // would satisfy the check even if this open wrote nothing.
        SetProfile("AUDIGRAB", "ERRORSTRING", "poison");
        MMIOINFO info;
        EXPECT_EQ(OpenStream(Descriptor({{"TRACK", c.track}}), &info), 0u) << c.track;
        EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), c.text) << c.track;
    }
}

TEST_F(Stream, DiscStartingAtTrackThree)
{
    // Four tracks numbered from 3 make tracks 3 to 6, so index 0 of the image is track 3 and index
    // 2 is track 5.
    fixtures::ImageLayout plan = TenTracks();
    plan.firstTrack = 3;
    plan.tracks.resize(4);
    fixtures::DiscImage image = UseImage(plan);
    ExpectTrackAudio(this, Descriptor({{"TRACK", "3"}}), image, image.tracks[0].start,
                     image.tracks[1].start, {{2352}}, "TRACK 3");
    ExpectTrackAudio(this, Descriptor({{"TRACK", "5-9"}}), image, image.tracks[2].start,
                     image.leadOut, {{100000}}, "TRACK 5-9");
    // 1 and 2 lie below the first track, 7 lies just above the last one.
    for (const char* track : {"1", "2", "7"}) {
        EXPECT_EQ(OpenStream(Descriptor({{"TRACK", track}})), 0u) << track;
        EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), kOutOfTrack) << track;
    }
}

TEST_F(Stream, DataTracks)
{
    fixtures::ImageLayout plan;
    plan.name = "mixed";
    for (int i = 0; i < 4; ++i) {
        fixtures::ImageTrack t;
        t.sectors = 30 + i;
        // The fourth track alone is data, which puts the end of the audio at tracks[3].start.
        t.data = i == 3;
        plan.tracks.push_back(t);
    }
    fixtures::DiscImage image = UseImage(plan);
    // Checks the premise: if the image writer ignored the flag, the range checks below would test
    // nothing about data tracks.
    ASSERT_TRUE(image.tracks[3].data);

    EXPECT_EQ(OpenStream(Descriptor({{"TRACK", "4"}})), 0u);
    EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), kDataTrack);
    // a range that begins on audio ends where the data track begins
    ExpectTrackAudio(this, Descriptor({{"TRACK", "2-20"}}), image, image.tracks[1].start,
                     image.tracks[3].start, {{100000}, {2352}}, "TRACK 2-20");
    // 47040 bytes are exactly 20 sectors, so a read of a full chunk leaves nothing carried. The
    // end of the range is the data track itself, and it is left out rather than failing the open.
    ExpectTrackAudio(this, Descriptor({{"TRACK", "3-4"}}), image, image.tracks[2].start,
                     image.tracks[3].start, {{47040}}, "TRACK 3-4");
}

TEST_F(Stream, DriveAndDiscStatusTexts)
{
    struct Case {
        uint32_t status;
        std::vector<fixtures::TestDriveScript::StatusChange> changes;
        const char* text;
    };
    // The first status has both 0x800 and 0x1 set and must give the no-media text; the next two
    // set one bit each and show which text belongs to which.
    const Case cases[] = {
        // the no-disc bit is tested before the door bit
        {0x40000801u, {}, kNoMedia},
        {0x40000800u, {}, kNoMedia},
        {0x40000001u, {}, kDoorOpen},
        // capable while the drive is chosen, not any more when it is opened
        {0x40000000u, {{1, 0x00000000u, false}}, kNoDigital},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({40, 40});
        plan.status = cases[i].status;
        // The change of the last case takes effect after one request. The status query that
        // chooses the drive still sees 0x40000000, and the later query on the opened drive sees 0.
        plan.statusChanges = cases[i].changes;
        UseTestDrive(plan);
        EXPECT_EQ(OpenStream(Descriptor({{"TRACK", "1"}})), 0u) << "case " << i;
        EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), cases[i].text) << "case " << i;
    }
    // no drive that can deliver digital audio at all
    fixtures::UseDrives(dir.path, {{'C', "dir", dir.path}});
    EXPECT_EQ(OpenStream(Descriptor({{"TRACK", "1"}})), 0u);
    EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), kNoDrive);
}

TEST_F(Stream, TrackAddressTheDriveDoesNotDeliverFailsTheOpen)
{
    // The drive reports no disc once n requests have been made, so that each
    // later request but the status fails: the requests of an open of TRACK 1
    // are status (drive choice), reset, status, disc, track 1, track 2, seek.
    const char kNoAddress[] =
        "Cannot read the track address from the cd-rom.\nPlease insert the cd-da media and "
        "retry this order.";
    struct Case {
        uint32_t after;
        const char* text;  // null: the open succeeds
    };
    // The number is how many requests still succeed. With 3, both status queries and the reset
    // pass and the disc query is the first to fail; with 5, the address of track 1 is known but
    // that of track 2, where the range ends, is not.
    const Case cases[] = {
        {3, kOutOfTrack},   // the disc query fails: no tracks
        {4, kNoAddress},    // the start track's address
        {5, kNoAddress},    // the address of the track after the range
        {6, nullptr},       // the seek's result is not examined
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({40, 40});
        // The script has two tracks, so the end of TRACK 1 comes from the address of track 2.
        plan.statusChanges = {{cases[i].after, 0x40000800u, false}};
        UseTestDrive(plan);
        SetProfile("AUDIGRAB", "ERRORSTRING", "poison");
        HMMIO h = OpenStream(Descriptor({{"TRACK", "1"}}));
        if (cases[i].text) {
            EXPECT_EQ(h, 0u) << "case " << i;
            EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), cases[i].text) << "case " << i;
        } else {
            EXPECT_NE(h, 0u) << "case " << i << ": " << ProfileText("AUDIGRAB", "ERRORSTRING");
            // Both addresses were read before the seek failed, so the header still gives the full
            // 40 sectors, 94080 bytes.
            EXPECT_EQ(HeaderOf(h).mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, 40u * 2352)
                << "case " << i;
            // The check above does not stop the test, so h may be 0 here.
            if (h)
                mmioClose(h, 0);
        }
    }
}

TEST_F(Stream, DescriptorThatCannotBeLoadedAndRedirect)
{
    UseImage(TenTracks());
    // the storage system named by the caller, so that the open gets as far
    // as loading a descriptor that is not there
    SetProfile("AUDIGRAB", "ERRORSTRING", "poison");
    MMIOINFO info;
    // The structure is input to mmioOpen here, so each field except the one set below must be zero
    // rather than whatever the stack held.
    memset(&info, 0, sizeof info);
    info.fccChildIOProc = FOURCC_DOS;
    std::string missing = dir.File("missing.CDA");
    EXPECT_EQ(mmioOpen(missing.data(), &info, MMIO_READ), 0u);
    EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), kUnknown);

    // REDIRECT refuses quietly: nothing written
    SetProfile("AUDIGRAB", "ERRORSTRING", "poison");
    // A successful open of track 2 would store "2" here, so the 7 shows that the refusal left this
    // key alone as well.
    SetProfile("AUDIGRAB", "TRACK", "7");
    EXPECT_EQ(OpenStream(Descriptor({{"REDIRECT", "elsewhere"}, {"TRACK", "2"}})), 0u);
    EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), "poison");
    EXPECT_EQ(ProfileText("AUDIGRAB", "TRACK"), "7");
}

TEST_F(Stream, SuccessWritesTrackAndEmptiesErrorSoThatNextFollows)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    SetProfile("AUDIGRAB", "ERRORSTRING", "poison");
    HMMIO h = OpenStream(Descriptor({{"TRACK", "3"}}));
    ASSERT_NE(h, 0u);
    // The flag tells an entry that exists with an empty text from one that is missing; the text
    // alone would be empty in both cases.
    bool found = false;
    EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING", &found), "");
    EXPECT_TRUE(found) << "ERRORSTRING is written as the empty text";
    EXPECT_EQ(ProfileText("AUDIGRAB", "TRACK"), "3");
    mmioClose(h, 0);
    // Each NEXT reads the track stored by the open before it: 3 is stored above, so the opens give
    // 4 and then 5. The single size list matters, as a second one would open again and move on
    // another track.
    for (int expected = 4; expected <= 5; ++expected)
        ExpectTrackAudio(this, Descriptor({{"TRACK", "NEXT"}}), image,
                         image.tracks[expected - 1].start, image.TrackEnd(expected), {{100000}},
                         "NEXT to " + std::to_string(expected));
}

TEST_F(Stream, ResumeInsideAndOutsideTheTrack)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    uint32_t start3 = image.tracks[2].start, end3 = image.TrackEnd(3);
    // RESUME takes the track and the absolute sector from the profile. Here it begins 5 sectors
    // into track 3 and still ends where that track ends.
    SetProfile("AUDIGRAB", "TRACK", "3");
    SetProfile("AUDIGRAB", "ADDRESS", std::to_string(start3 + 5));
    ExpectTrackAudio(this, Descriptor({{"TRACK", "RESUME"}}), image, start3 + 5, end3, {{2352}},
                     "inside");
    // One address well past the track, then both edges: end3 is the first sector after the track
    // and start3 - 1 the last before it. Each must fall back to the start of track 3.
    for (uint32_t address : {image.tracks[4].start, end3, start3 - 1}) {
        // Both values are set again for each address, because closing the stream before it has
        // overwritten ADDRESS.
        SetProfile("AUDIGRAB", "TRACK", "3");
        SetProfile("AUDIGRAB", "ADDRESS", std::to_string(address));
        ExpectTrackAudio(this, Descriptor({{"TRACK", "RESUME"}}), image, start3, end3, {{2352}},
                         "outside at " + std::to_string(address));
    }
}

TEST_F(Stream, SectorSize)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    // Track 2 occupies the same number of sectors whatever size is declared; the size changes just
    // the bytes delivered for each.
    uint32_t sectors = image.TrackEnd(2) - image.tracks[1].start;
    struct Case {
        const char* value;
        uint32_t size;
    };
    // Sizes from 100 to 2351 (65636 is 100 by the low 16 bits) cannot be
    // delivered: the open fails with its own text, nothing left behind.
    const Case cases[] = {{"2448", 2448}, {"50", 2352}, {"0", 2352}, {"65636", 100}, {"99", 2352},
                          {"100", 100},   {"2351", 2351}, {"2352", 2352}};
    for (const Case& c : cases) {
        SetProfile("AUDIGRAB", "ERRORSTRING", "poison");
        HMMIO h = OpenStream(Descriptor({{"TRACK", "2"}, {"SECTORSIZE", c.value}}));
        if (c.size < kSectorBytes) {
            EXPECT_EQ(h, 0u) << "SECTORSIZE " << c.value;
            EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), kShortSectors) << c.value;
            // The failed open must have closed the drive it opened to get this far; this test
            // holds no other stream open at this point.
            EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u) << c.value;
            if (h)
                mmioClose(h, 0);
            continue;
        }
        ASSERT_NE(h, 0u) << c.value;
        EXPECT_EQ(HeaderOf(h).mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, c.size * sectors)
            << "SECTORSIZE " << c.value;
        std::vector<uint8_t> got = ReadWhole(h, {100000});
        if (c.size >= kSectorBytes) {
            // each sector as the drive lays it out: the audio, then (zero)
            // sub-channel bytes
            ASSERT_EQ(got.size(), (size_t)c.size * sectors) << c.value;
            std::vector<uint8_t> want = image.Expected(image.tracks[1].start, sectors);
            for (uint32_t s = 0; s < sectors; ++s) {
                // Sector s begins at s * c.size in the delivered data but at s * 2352 in the
                // image's, which holds audio alone. With 2448, sector 2 is at 4896 in one and 4704
                // in the other.
                EXPECT_EQ(memcmp(&got[s * c.size], &want[s * kSectorBytes], kSectorBytes), 0)
                    << c.value << " sector " << s;
                for (uint32_t b = kSectorBytes; b < c.size; ++b) {
                    ASSERT_EQ(got[s * c.size + b], 0) << c.value << " sector " << s;
                }
            }
        }
        mmioClose(h, 0);
    }
}

TEST_F(Stream, DeclaredFormat)
{
    UseImage(TenTracks());
    struct Case {
        const char* channels;
        const char* frequency;
        const char* bits;
        USHORT wantChannels;
        ULONG wantRate;
        USHORT wantBits, blockAlign;
        ULONG avg, ms;
    };
    // track 1 is 7 sectors: 16464 bytes
    const Case cases[] = {
        {nullptr, nullptr, nullptr, 2, 44100, 16, 4, 176400, 93},
        {"1", "22050", "8", 1, 22050, 8, 1, 22050, 746},
        {nullptr, nullptr, "0", 2, 44100, 0, 0, 0, 0},
        {nullptr, "0", nullptr, 2, 0, 16, 0, 0, 0},
        {"0", nullptr, nullptr, 1, 44100, 16, 2, 88200, 186},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::vector<std::pair<std::string, std::string>> keys = {{"TRACK", "1"}};
        // A null value leaves the key out of the descriptor, so the default applies; that differs
        // from a key given as "0".
        if (c.channels) keys.push_back({"CHANNELS", c.channels});
        if (c.frequency) keys.push_back({"FREQUENCY", c.frequency});
        if (c.bits) keys.push_back({"BITS", c.bits});
        HMMIO h = OpenStream(Descriptor(keys));
        ASSERT_NE(h, 0u) << "case " << i;
        MMAUDIOHEADER hd = HeaderOf(h);
        const WAVE_HEADER& w = hd.mmXWAVHeader.WAVEHeader;
        EXPECT_EQ(w.usChannels, c.wantChannels) << "case " << i;
        EXPECT_EQ(w.ulSamplesPerSec, c.wantRate) << "case " << i;
        EXPECT_EQ(w.usBitsPerSample, c.wantBits) << "case " << i;
        EXPECT_EQ(w.usBlockAlign, c.blockAlign) << "case " << i;
        EXPECT_EQ(w.ulAvgBytesPerSec, c.avg) << "case " << i;
        // A block size of 0 marks the cases with nothing to derive from; the audio length and the
        // header length are then expected to be 0 too.
        bool derived = c.blockAlign != 0;
        EXPECT_EQ(hd.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, derived ? 7u * 2352 : 0u)
            << "case " << i << ": the length counts bytes as delivered";
        EXPECT_EQ(hd.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInMS, c.ms) << "case " << i;
        EXPECT_EQ(hd.ulHeaderLength, derived ? 40u : 0u) << "case " << i;
        // the stream delivers the disc's bytes whatever is declared
        EXPECT_EQ(ReadWhole(h, {100000}).size(), 7u * 2352) << "case " << i;
        mmioClose(h, 0);
    }
}

TEST_F(Stream, Seeks)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    uint32_t first = image.tracks[2].start;
    uint32_t sectors = image.TrackEnd(3) - first;
    const LONG length = (LONG)(sectors * kSectorBytes);
    std::string d = Descriptor({{"TRACK", "3"}});
    // (first read before the seek, offset, origin) -> answer, first sector read after
    struct Case {
        // A read before the seek covers whole sectors in each case, so no carried bytes blur the
        // position that SEEK_CUR starts from.
        LONG readBefore, offset, origin, answer;
        long nextSector;  // -1: the next read answers 0
    };
    // Positions are held between 0 and the length. An offset from the end counts backwards, and it
    // is the offset that is cut to whole sectors, not the resulting position: 2351 becomes 0 and
    // lands on the end, while 2352 lands one sector before it. In the last case 9415 is cut to
    // 9408, sector 4.
    const Case cases[] = {
        {0, 3000, SEEK_SET, 2352, 1},
        {0, -5000, SEEK_SET, 0, 0},
        {0, length + 10 * 2352, SEEK_SET, length, -1},
        {0, 0, SEEK_END, length, -1},
        {0, 2352, SEEK_END, length - 2352, (long)sectors - 1},
        {0, 2351, SEEK_END, length, -1},
        {2352 * 3, -2352, SEEK_CUR, 2352 * 2, 2},
        {2352 * 3, -100000, SEEK_CUR, 0, 0},
        {0, 2352 * 4 + 7, SEEK_CUR, 2352 * 4, 4},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        // A fresh stream for each case, so that the position starts at 0 and no earlier seek has
        // an influence.
        HMMIO h = OpenStream(d);
        ASSERT_NE(h, 0u);
        std::vector<char> buf(200000);
        if (c.readBefore) {
            ASSERT_EQ(mmioRead(h, buf.data(), c.readBefore), c.readBefore) << "case " << i;
        }
        EXPECT_EQ(mmioSeek(h, c.offset, c.origin), c.answer) << "case " << i;
        LONG got = mmioRead(h, buf.data(), 2352);
        if (c.nextSector < 0) {
            EXPECT_EQ(got, 0) << "case " << i;
        } else {
            ASSERT_EQ(got, 2352) << "case " << i;
            // The sector number is recovered from the audio itself, which proves where the drive
            // really read and not just what the seek answered.
            EXPECT_EQ(fixtures::PatternSectorOf((const uint8_t*)buf.data()),
                      first + (uint32_t)c.nextSector)
                << "case " << i;
        }
        mmioClose(h, 0);
    }
}

TEST_F(Stream, LongStreamsOfLargeSectorsKeepTheirLengthAndPositionsInRange)
{
    // 65535-byte sectors: a range past 2^32 bytes, and one past 2^31
    const uint32_t kSectorSize = 65535;
    // The highest whole sector position a LONG can hold: 0x7FFFFFFF / 65535 is 32768, and 32768 *
    // 65535 = 2147450880.
    const LONG kReachable = (LONG)((0x7FFFFFFFu / kSectorSize) * kSectorSize);
    struct Case {
        uint32_t sectors;
        ULONG headerLength;  // the header's ulAudioLengthInBytes
        LONG end;            // where a seek to the end lands
    };
    // The header length saturates at 0xFFFFFFFE, even for 65537 sectors whose product just fits 32
    // bits. 40000 sectors are 2621400000 bytes, which the unsigned header length holds but a LONG
    // position does not, so the seek stops at kReachable. 30000 sectors, 1966050000 bytes, fit
    // both.
    const Case cases[] = {
        {65538, 0xFFFFFFFEu, kReachable},  // 4295032830 bytes: saturated, not 65534
        {65537, 0xFFFFFFFEu, kReachable},  // exactly 0xFFFFFFFF bytes
        {40000, 40000u * kSectorSize, kReachable},
        {30000, 30000u * kSectorSize, (LONG)(30000 * kSectorSize)},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        UseTestDrive(fixtures::TestDriveScript::Audio({c.sectors}));
        HMMIO h = OpenStream(Descriptor({{"TRACK", "1"}, {"SECTORSIZE", "65535"}}));
        ASSERT_NE(h, 0u) << "case " << i << ": " << ProfileText("AUDIGRAB", "ERRORSTRING");
        MMAUDIOHEADER header = HeaderOf(h);
        EXPECT_EQ(header.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, c.headerLength)
            << "case " << i;
        EXPECT_EQ(mmioSeek(h, 0, SEEK_END), c.end) << "case " << i;
        // A relative seek by 0 must report the same place, so the limited position is the one that
        // was kept and not just the one answered.
        EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), c.end) << "case " << i;
        const LONG last = kReachable < c.end ? kReachable : c.end;
        // The largest offset is 32768 sectors and 32767 bytes; it is cut to 32768 sectors, or to
        // the end of the shorter stream.
        EXPECT_EQ(mmioSeek(h, 0x7FFFFFFF, SEEK_SET), last) << "case " << i;
        // From kReachable one more sector would be 2147516415, beyond what a LONG can hold; the
        // position must stay where it is and not turn negative.
        EXPECT_EQ(mmioSeek(h, kSectorSize, SEEK_CUR), last) << "case " << i;
        // Stepping back still works from the limit, and by exactly one sector.
        EXPECT_EQ(mmioSeek(h, -(LONG)kSectorSize, SEEK_CUR), last - (LONG)kSectorSize)
            << "case " << i;
        mmioClose(h, 0);
    }
}

TEST_F(Stream, RelativeSeekCountsFromTheBytesDelivered)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    uint32_t first = image.tracks[2].start;
    std::vector<uint8_t> want = image.Expected(first, image.TrackEnd(3) - first);
    HMMIO h = OpenStream(Descriptor({{"TRACK", "3"}}));
    ASSERT_NE(h, 0u);
    // The 8 spare bytes leave room for the read below, which begins 4 bytes in and asks for the
    // full track length.
    std::vector<uint8_t> got(want.size() + 8);
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data(), 4), 4);
    // where am I: exactly where the delivered bytes end, and nothing is lost
    EXPECT_EQ(mmioSeek(h, 0, SEEK_CUR), 4);
    // 100 is less than a sector and is cut to 0, so the position remains 4 and the carried bytes
    // stay valid.
    EXPECT_EQ(mmioSeek(h, 100, SEEK_CUR), 4);
    LONG n = mmioRead(h, (PCHAR)got.data() + 4, (LONG)want.size());
    // Just the 4 bytes read at the start are missing from the count: neither seek dropped the 2348
    // that were carried.
    ASSERT_EQ(n, (LONG)want.size() - 4);
    got.resize(want.size());
    EXPECT_EQ(FirstDifference(got, want), -1);

    // an unknown origin changes nothing: the read continues where it would have
    ASSERT_EQ(mmioSeek(h, 0, SEEK_SET), 0);
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data(), 10), 10);
    EXPECT_EQ(mmioSeek(h, 2352, 3), MMIOERR_UNSUPPORTED_MESSAGE);
    // The 2342 bytes that complete the first sector after the 10 already read; they are still
    // carried if the refused seek left the state alone.
    std::vector<uint8_t> rest(2342);
    ASSERT_EQ(mmioRead(h, (PCHAR)rest.data(), 2342), 2342);
    EXPECT_EQ(memcmp(rest.data(), want.data() + 10, 2342), 0);
    mmioClose(h, 0);
}

TEST_F(Stream, ReadWithoutAWorkingBlockStillDeliversTheCarriedBytes)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    uint32_t first = image.tracks[1].start;
    std::vector<uint8_t> want = image.Expected(first, 2);
    // Through a pass-through effect every chunk needs the working block;
    // without an effect only the chunk that runs past a request does.
    HMMIO h = OpenStream(Descriptor({{"TRACK", "2"}, {"EFFECTFOURCC", "FXPS"}}));
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> got(2 * kSectorBytes);
    // This read still has memory. It takes one sector and leaves 2348 bytes carried for the read
    // under the limit.
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data(), 4), 4);
    // no memory for a working block: only the carried bytes, which need
    // none, come back (the buffer holds just them: nothing more may be
    // written)
    std::vector<uint8_t> carried(2348);
    // With the limit at the number of objects that exist now, the stream keeps what it has but can
    // get no further block.
    PlatformLimitMemoryObjects(PlatformMemoryObjectCount());
    // An EXPECT and not an ASSERT, so that the limit is lifted below even when this check fails.
    EXPECT_EQ(mmioRead(h, (PCHAR)carried.data(), 100000), 2348);
    PlatformLimitMemoryObjects(0);
    memcpy(got.data() + 4, carried.data(), 2348);
    // Reading goes on with the second sector: the attempt that found no memory must not have
    // skipped it.
    ASSERT_EQ(mmioRead(h, (PCHAR)got.data() + 2352, 2352), 2352);
    EXPECT_EQ(FirstDifference(got, want), -1) << Where(got, (size_t)FirstDifference(got, want));
    mmioClose(h, 0);
}

TEST_F(Stream, CloseStoresTheNextSectorAsAddress)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    uint32_t first = image.tracks[1].start;
    std::string d = Descriptor({{"TRACK", "2"}});
    struct Case {
        LONG read;
        uint32_t address;
    };
    // carried bytes are not counted back
    const Case cases[] = {{0, first}, {4, first + 1}, {2352 * 2, first + 2}, {50000, first + 22}};
    for (const Case& c : cases) {
        SetProfile("AUDIGRAB", "ADDRESS", "poison");
        HMMIO h = OpenStream(d);
        ASSERT_NE(h, 0u);
        std::vector<char> buf(c.read + 1);
        if (c.read) {
            ASSERT_EQ(mmioRead(h, buf.data(), c.read), c.read);
        }
        EXPECT_EQ(mmioClose(h, 0), 0);
        EXPECT_EQ(ProfileText("AUDIGRAB", "ADDRESS"), std::to_string(c.address)) << c.read;
    }
}

TEST_F(Stream, FailingDriveRequestEndsTheReadAndTheNextResumes)
{
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({60, 10});
    // Track 1 starts at 150. The 10-byte read takes sector 150, the next chunks are 151 to 170 and
    // 171 to 190, so sector 175 fails the second of them.
    uint32_t bad = 150 + 25;  // inside the second chunk of 20 sectors
    plan.faults.push_back({fixtures::TestDriveScript::Fault::kFail, bad, bad, 1, 0});
    UseTestDrive(plan);
    HMMIO h = OpenStream(Descriptor({{"TRACK", "1"}}));
    ASSERT_NE(h, 0u);
    std::vector<uint8_t> buf(60 * kSectorBytes);
    ASSERT_EQ(mmioRead(h, (PCHAR)buf.data(), 10), 10);
    // the read stops at the failed chunk: the carried and first chunk's bytes
    EXPECT_EQ(mmioRead(h, (PCHAR)buf.data() + 10, (LONG)buf.size() - 10), 21 * 2352 - 10);
    // the next read tries the failed sectors again, now good
    EXPECT_EQ(mmioRead(h, (PCHAR)buf.data() + 21 * 2352, 39 * 2352), 39 * 2352);
    EXPECT_EQ(mmioRead(h, (PCHAR)buf.data(), 1), 0);
    // Built from the sector numbers, so a chunk that was skipped or delivered twice would differ
    // from it.
    std::vector<uint8_t> want(60 * kSectorBytes);
    for (uint32_t s = 0; s < 60; ++s)
        fixtures::PatternSector(150 + s, &want[s * kSectorBytes]);
    EXPECT_EQ(FirstDifference(buf, want), -1) << Where(buf, (size_t)FirstDifference(buf, want));
    mmioClose(h, 0);
}

TEST_F(Stream, RepeatedFailingOpensLeaveNoDriveHandleOpen)
{
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({40});
    plan.status = 0x40000800u;
    UseTestDrive(plan);
    // Both counts are compared with their values from before, so handles held elsewhere do not
    // matter. Twenty failing opens make even one lost handle per open show clearly.
    ULONG before = PlatformOpenDriveHandleCount();
    ULONG handles = PlatformOpenHandleCount();
    std::string d = Descriptor({{"TRACK", "1"}});
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(OpenStream(d), 0u);
    EXPECT_EQ(PlatformOpenDriveHandleCount(), before);
    EXPECT_EQ(PlatformOpenHandleCount(), handles);

    // and an open stream holds exactly one, released by the close
    UseTestDrive(fixtures::TestDriveScript::Audio({40}));
    HMMIO h = OpenStream(d);
    ASSERT_NE(h, 0u);
    // The open drive accounts for a single handle while the stream exists; the helper handles an
    // open needs must be gone by now.
    EXPECT_EQ(PlatformOpenDriveHandleCount(), before + 1);
    mmioClose(h, 0);
    EXPECT_EQ(PlatformOpenDriveHandleCount(), before);
    EXPECT_EQ(PlatformOpenHandleCount(), handles);
}

TEST_F(Stream, ClosedStreamLeavesNoBlockBehind)
{
    fixtures::DiscImage image = UseImage(TenTracks());
    // One plain stream, one with both filters, two with an effect, and last a track number the
    // disc of ten tracks does not have. The last must remain last, because the else branch below
    // accepts a failed open at that index alone.
    const std::vector<std::vector<std::pair<std::string, std::string>>> descriptors = {
        {{"TRACK", "6"}},
        {{"TRACK", "6"}, {"DUPLICATEFILTER", "1"}, {"NOIZEFILTER", "1"}},
        {{"TRACK", "6"}, {"EFFECTFOURCC", "FXDB"}},
        {{"TRACK", "6"}, {"EFFECTFOURCC", "FXRF"}},
        {{"TRACK", "66"}, {"EFFECTFOURCC", "FXDB"}},  // a failing open
    };
    for (size_t i = 0; i < descriptors.size(); ++i) {
        std::string d = Descriptor(descriptors[i]);
        // Counted before the open, so blocks of the stream, its filters and its effect all have to
        // be released by the close, or by the failing open itself.
        ULONG before = PlatformMemoryObjectCount();
        HMMIO h = OpenStream(d);
        if (h) {
            std::vector<char> buf(100000);
            EXPECT_EQ(mmioRead(h, buf.data(), 5), 5) << "case " << i;  // leaves bytes carried
            EXPECT_GT(mmioRead(h, buf.data(), 100000), 0) << "case " << i;
            EXPECT_EQ(mmioClose(h, 0), 0) << "case " << i;
        } else {
            EXPECT_EQ(i, descriptors.size() - 1) << ProfileText("AUDIGRAB", "ERRORSTRING");
        }
        EXPECT_EQ(PlatformMemoryObjectCount(), before) << "case " << i;
    }
}

// Streams of many drives, each read on a thread of its own at once, with and
// without an effect and the duplicate filter: every stream delivers its own
// disc's audio (each disc's track starts at another sector, so audio from the
// wrong disc or from another stream's block shows), and nothing is left
// behind.
TEST_F(Stream, StreamsOfManyDrivesReadAtOnceFromManyThreads)
{
    constexpr int kDrives = 8;
    std::vector<fixtures::DriveEntry> drives;
    std::vector<fixtures::DiscImage> images;
    for (int i = 0; i < kDrives; ++i) {
        fixtures::ImageLayout plan;
        plan.name = "disc" + std::to_string(i);
        plan.tracks.resize(1);
        // Both the start sector and the length (300, 307, up to 349 sectors) depend on the drive,
        // so a mixed-up disc shows in the data as well as in the size.
        plan.tracks[0].index0 = (uint32_t)i;
        plan.tracks[0].sectors = 300 + 7 * (uint32_t)i;
        images.push_back(fixtures::WriteCueImage(dir.path, plan));
        ASSERT_TRUE(images.back().Valid());
        drives.push_back({(char)('E' + i), "image", images.back().cuePath});
    }
    fixtures::UseDrives(dir.path, drives);
    // Taken before the first open and compared after the last close, when all threads have ended.
    const ULONG blocks = PlatformMemoryObjectCount();
    const ULONG handles = PlatformOpenHandleCount();
    // The IOProc takes the drive the profile remembers: one open at a time.
    std::vector<HMMIO> streams;
    for (int i = 0; i < kDrives; ++i) {
                // Has to be set before each open, since it decides which of the eight drives that
                // stream gets.
                SetProfile("VALMOR", "DRIVE-CDDA-DT", std::string(1, (char)('E' + i)) + ":");
        std::vector<std::pair<std::string, std::string>> keys = {{"TRACK", "1"}};
        // Odd drives get the effect, and drives 2, 3, 6 and 7 the duplicate filter, so each of the
        // four combinations runs on two drives at once.
        if (i % 2)
            keys.push_back({"EFFECTFOURCC", "FXPS"});
        if (i % 4 >= 2)
            keys.push_back({"DUPLICATEFILTER", "1"});  // re-reads every chunk by the drive's name
        HMMIO h = OpenStream(Descriptor(keys, "t" + std::to_string(i) + ".CDA"));
        ASSERT_NE(h, 0u) << "drive " << i << ": " << ProfileText("AUDIGRAB", "ERRORSTRING");
        streams.push_back(h);
    }
    // Sized before the threads start and never resized after, so each thread can append to its own
    // element without a lock.
    std::vector<std::vector<uint8_t>> got(kDrives);
    std::vector<std::thread> readers;
    for (int i = 0; i < kDrives; ++i)
        readers.emplace_back([&, i] {
            std::vector<LONG> sizes = RandomSizes(100 + (unsigned)i);
            std::vector<char> buffer;
            for (size_t r = 0;; ++r) {
                LONG want = sizes[r % sizes.size()];
                buffer.assign((size_t)want, 0);
                LONG n = mmioRead(streams[(size_t)i], buffer.data(), want);
                // Also leaves on an answer larger than the request, since copying that many bytes
                // would run past the buffer. What is then missing shows in the comparison below.
                if (n <= 0 || n > want)
                    break;
                got[(size_t)i].insert(got[(size_t)i].end(), buffer.begin(), buffer.begin() + n);
            }
            // Closed on the reading thread, so closes overlap with the reads of other streams.
            mmioClose(streams[(size_t)i], 0);
        });
    // All readers must be done before their data is compared and the counts are taken.
    for (std::thread& t : readers)
        t.join();
    for (int i = 0; i < kDrives; ++i) {
        const fixtures::DiscImage& image = images[(size_t)i];
        std::vector<uint8_t> want = image.Expected(image.tracks[0].start, image.leadOut - image.tracks[0].start);
        long at = FirstDifference(got[(size_t)i], want);
        EXPECT_EQ(at, -1) << "drive " << i << ": differs at " << Where(got[(size_t)i], (size_t)at)
                          << ", expected " << Where(want, (size_t)at);
    }
    EXPECT_EQ(PlatformMemoryObjectCount(), blocks);
    EXPECT_EQ(PlatformOpenHandleCount(), handles);
}

// The companion stand-in: a program named "infoshow" on PATH that records
// its arguments (NUL-separated) in a file of its own per start, after
// waiting for the test's "go" (so a test can tell that the open did not wait
// for it).
class Dialog : public StreamTest {
protected:
    void SetUp() override
    {
        StreamTest::SetUp();
        std::string bin = dir.File("bin");
        mkdir(bin.c_str(), 0755);
        std::string script = bin + "/infoshow";
        // The shell's process number in the file names keeps several starts apart. "started"
        // appears at once, then the script waits up to 1000 * 0.01 s, about 10 s, for "go" and
        // notes "late" if it never came. The arguments go to a temporary file that is renamed when
        // complete, so a reader never sees half a list.
        fixtures::WriteText(script,
                            "#!/bin/sh\n"
                            "d=\"" + dir.path + "\"\n"
                            ": > \"$d/started.$$\"\n"
                            "i=0\n"
                            "while [ ! -e \"$d/go\" ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
                            "[ -e \"$d/go\" ] || echo late > \"$d/late.$$\"\n"
                            "for a in \"$@\"; do printf '%s\\0' \"$a\"; done > \"$d/args.tmp.$$\"\n"
                            "mv \"$d/args.tmp.$$\" \"$d/args.$$\"\n");
        // Without the execute permission the search along PATH would not start the script.
        chmod(script.c_str(), 0755);
        const char* path = getenv("PATH");
        // Copied before setenv, which may invalidate the pointer getenv returned. The test's
        // folder goes in front, so its infoshow is found before one installed on the system.
        oldPath = path ? path : "";
        setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    void TearDown() override
    {
        // let every stand-in finish before the folder goes
        fixtures::WriteText(dir.File("go"), "");
        WaitFor("args.", Count("started."));
        setenv("PATH", oldPath.c_str(), 1);
        StreamTest::TearDown();
    }
    // Names come in the order readdir gives them, which is not sorted. Files still being written
    // (".tmp.") are left out, and a folder that cannot be opened gives an empty list.
    std::vector<std::string> Files(const std::string& prefix)
    {
        std::vector<std::string> names;
        if (DIR* d = opendir(dir.path.c_str())) {
            while (dirent* e = readdir(d))
                if (strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 &&
                    strstr(e->d_name, ".tmp.") == nullptr)
                    names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }
    size_t Count(const std::string& prefix) { return Files(prefix).size(); }
    // Waits (at most 20 s) until `n` files of the prefix exist.
    bool WaitFor(const std::string& prefix, size_t n)
    {
        for (int i = 0; i < 2000; ++i) {
            if (Count(prefix) >= n)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
    std::vector<std::string> Arguments()
    {
        std::vector<std::string> names = Files("args.");
        if (names.empty())
            return {};
        // Reads one file of possibly several, so it is meaningful when a single companion was
        // started.
        std::vector<uint8_t> bytes = fixtures::ReadBytes(dir.File(names[0]));
        std::vector<std::string> args;
        std::string cur;
        // Each argument ends with a zero byte: "a", 0, "b", 0 gives two entries. An empty argument
        // is kept as an empty string, and bytes after the last zero are dropped.
        for (uint8_t b : bytes) {
            if (b == 0) {
                args.push_back(cur);
                cur.clear();
            } else {
                cur.push_back((char)b);
            }
        }
        return args;
    }
    std::string oldPath;
};

TEST_F(Dialog, FailedOpenStartsTheCompanionOnceWithoutWaiting)
{
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({40});
    plan.status = 0x40000800u;
    UseTestDrive(plan);
    EXPECT_EQ(OpenStream(Descriptor({{"DIALOG", "1"}, {"TRACK", "1"}})), 0u);
    // the open has answered while the companion still waits for "go"
    EXPECT_EQ(Count("args."), 0u);
    EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), kNoMedia);
    fixtures::WriteText(dir.File("go"), "");
    ASSERT_TRUE(WaitFor("args.", 1));
    EXPECT_EQ(Count("late."), 0u) << "the open waited for the companion";
    std::vector<std::string> want = {"INFOSHOW.EXE", "/T:Audio Disc Direct Sector Feed",
                                     std::string("/M:") + kNoMedia, "/MBOX:ERROR"};
    EXPECT_EQ(Arguments(), want);
    // Counts starts and not finished runs, so a second companion still at work would show too.
    EXPECT_EQ(Count("started."), 1u);
}

TEST_F(Dialog, WithoutDialogNothingIsStarted)
{
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({40});
    plan.status = 0x40000001u;
    UseTestDrive(plan);
    // Written first, so that a companion started by mistake would finish at once instead of
    // waiting.
    fixtures::WriteText(dir.File("go"), "");
    EXPECT_EQ(OpenStream(Descriptor({{"TRACK", "1"}})), 0u);
    EXPECT_EQ(ProfileText("AUDIGRAB", "ERRORSTRING"), kDoorOpen);
    EXPECT_EQ(OpenStream(Descriptor({{"DIALOG", "0"}, {"TRACK", "1"}})), 0u);
    // REDIRECT shows nothing either, even with DIALOG
    EXPECT_EQ(OpenStream(Descriptor({{"REDIRECT", "x"}, {"DIALOG", "1"}})), 0u);
    // a later start that is asked for is the only one
    EXPECT_EQ(OpenStream(Descriptor({{"DIALOG", "1"}, {"TRACK", "1"}})), 0u);
    // Once the companion asked for by the fourth open has finished, the single "started" file
    // shows that the three opens before it launched none.
    ASSERT_TRUE(WaitFor("args.", 1));
    EXPECT_EQ(Count("started."), 1u);
    std::vector<std::string> args = Arguments();
    // Stops the test before args[2] is used on a shorter list.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[2], std::string("/M:") + kDoorOpen);
}

}  // namespace
}  // namespace streamtest
