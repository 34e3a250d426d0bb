// The mount below its FUSE callbacks, in-process: the folder's layout and
// generated files, and MountCore over real streams (mmioOpen of the track's
// descriptor, the registry, the IOProc, the driver) on fixture images whose
// samples encode their own sector, and on test drives for faults.
#include <dirent.h>
#include <fcntl.h>
#include <sndfile.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "apps/audigrab/mount/core.h"
#include "apps/audigrab/mount/track.h"
#include "apps/audigrab/mount/view.h"
#include "apps/audigrab/profile.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

using namespace ag::mount;
using fixtures::kSectorBytes;

// Both kinds of cast matter. A char may be signed, so a byte such as 0xAC could come in as -84 and
// fill the upper bits, and the top byte must be a uint32_t before it moves 24 places, where an int
// may not hold it. The sample rate bytes 44 AC 00 00 give 0x44 + 0xAC00 = 44100.
uint32_t Le32(const std::string& s, size_t at) {
    return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 |
           static_cast<uint8_t>(s[at + 2]) << 16 | static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
uint16_t Le16(const std::string& s, size_t at) {
    return static_cast<uint16_t>(static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8);
}

// ---- the folder's layout ----------------------------------------------------

TEST(MountView, TrackFileNames) {
    // Both long titles exceed what a name may carry. This one has one byte a character and is cut
    // at exactly 200; the other shows what happens when the limit falls inside a character.
    const std::string longTitle(300, 'a');
    std::string longWide;
    for (int i = 0; i < 120; ++i) longWide += "\xE3\x81\x82";  // 360 bytes of three-byte characters
    struct Case {
        int track;
        std::string title;
        std::string name;
    } cases[] = {
        {1, "", "01 - Track 01.wav"},
        {7, "Intro", "07 - Intro.wav"},
        {12, "AC/DC", "12 - AC-DC.wav"},
        {3, "a\tb\nc", "03 - a_b_c.wav"},
        {4, "..hidden", "04 - hidden.wav"},
        {5, " . ", "05 - Track 05.wav"},
        {6, "caf\xC3\xA9", "06 - caf\xC3\xA9.wav"},
        {8, "bad\xFF" "byte", "08 - bad_byte.wav"},
        {9, "cut\xC3", "09 - cut_.wav"},
        {10, longTitle, "10 - " + std::string(200, 'a') + ".wav"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(TrackFileName(cases[i].track, cases[i].title, "wav"), cases[i].name) << "case " << i;
    // A long title of multi-byte characters is cut between characters.
    const std::string wide = TrackFileName(2, longWide, "flac");
    // Sixty-six characters of three bytes make 198; one more would reach 201 and pass the 200
    // bytes that a plain title may fill. With five bytes before and five after, the name has 208,
    // well under the usual limit of 255 for a file name.
    EXPECT_EQ(wide, "02 - " + longWide.substr(0, 198) + ".flac");
    EXPECT_LE(wide.size(), 255u);
}

TEST(MountView, WavHeaderDescribesTheAudio) {
    for (uint64_t bytes : {uint64_t{0}, uint64_t{2352}, uint64_t{2352} * 333000}) {
        const std::string h = WavHeader(bytes);
        ASSERT_EQ(h.size(), kWavHeaderBytes);
        EXPECT_EQ(h.substr(0, 4), "RIFF");
        // The RIFF size counts what follows its own field: the 44-byte header less its first 8
        // bytes, plus the audio. For one sector that is 36 + 2352 = 2388.
        EXPECT_EQ(Le32(h, 4), 36 + bytes) << bytes;
        EXPECT_EQ(h.substr(8, 8), "WAVEfmt ");
        EXPECT_EQ(Le32(h, 16), 16u);
        EXPECT_EQ(Le16(h, 20), 1u);       // PCM
        EXPECT_EQ(Le16(h, 22), 2u);       // channels
        EXPECT_EQ(Le32(h, 24), 44100u);
        // 44100 frames a second of four bytes each, two channels of 16 bits; the next field holds
        // those four bytes.
        EXPECT_EQ(Le32(h, 28), 176400u);
        EXPECT_EQ(Le16(h, 32), 4u);
        EXPECT_EQ(Le16(h, 34), 16u);
        EXPECT_EQ(h.substr(36, 4), "data");
        EXPECT_EQ(Le32(h, 40), bytes);
    }
}

// Three audio tracks and a data track; the last audio track ends before
// the data track as on a real drive's CD-Extra disc.
DiscFacts FourTrackFacts() {
    DiscFacts d;
    d.present = true;
    ag::Toc& toc = d.info.toc;
    toc.first = 1;
    toc.last = 4;
    toc.tracks = {{1, 150, false}, {2, 400, false}, {3, 1000, false}, {4, 1300, true}};
    toc.leadOut = 2000;
    for (size_t i = 0; i < toc.tracks.size(); ++i) {
        ag::DiscTrack t;
        t.number = toc.tracks[i].number;
        t.data = toc.tracks[i].data;
        t.start = toc.tracks[i].start;
        t.end = toc.EndOf(i);
        t.index0 = t.start;
        d.info.tracks.push_back(t);
    }
    // Position 2 holds track 3. Its audio stops at sector 1250 while the data track starts at
    // 1300, so the file shows 250 sectors but the stream behind it runs for 300. The entries test
    // below depends on this difference.
    d.info.tracks[2].end = 1250;
    // Sector 980 lies 580 sectors into track 2, which starts at 400. At 75 sectors a second that
    // is 7 seconds and 55 sectors, the INDEX 00 00:07:55 expected in the cue sheet.
    d.info.tracks[2].index0 = 980;  // a pregap at the end of track 2
    // One hundred sectors after the track's start at 1000, hence INDEX 02 00:01:25 in track 3's
    // own file.
    d.info.tracks[2].indexes = {1100};
    d.info.title = "Album \"Live\"";
    d.info.performer = "Band";
    d.info.tracks[1].title = "Second/Song";
    d.info.tracks[1].performer = "Guest";
    d.info.tracks[1].isrc = "USABC1234567";
    d.info.ids.cddb = "1f00c404";
    return d;
}

TEST(MountView, EntriesOfADiscWithADataTrack) {
    ViewOptions options;
    options.flac = true;
    options.duplicate = 2;
    options.effect = "SWAP";
    const std::vector<Entry> entries = BuildEntries(FourTrackFacts(), options);
    std::vector<std::string> names;
    for (const Entry& e : entries) names.push_back(e.name);
    const std::vector<std::string> want = {
        "01 - Track 01.wav", "01 - Track 01.flac", "02 - Second-Song.wav", "02 - Second-Song.flac",
        "03 - Track 03.wav", "03 - Track 03.flac", "TRACK01.CDA", "TRACK02.CDA", "TRACK03.CDA",
        "disc.cue", "disc.txt"};
    EXPECT_EQ(names, want);
    const uint64_t audio[] = {250u * kSectorBytes, 600u * kSectorBytes, 250u * kSectorBytes};
    const uint64_t stream[] = {250u * kSectorBytes, 600u * kSectorBytes, 300u * kSectorBytes};
    for (int t = 0; t < 3; ++t) {
        // WAV and FLAC entries alternate, so 2 * t is the WAV file of track t + 1 and 2 * t + 1
        // its FLAC file. The list of names checked above is what makes these fixed positions
        // valid, as it does for 7, 9 and 10 further down.
        EXPECT_EQ(entries[2 * t].audioBytes, audio[t]) << t;
        EXPECT_EQ(entries[2 * t].streamBytes, stream[t]) << "the stream runs to the next track, " << t;
        EXPECT_EQ(entries[2 * t].Size(), 44 + audio[t]) << t;
        EXPECT_EQ(entries[2 * t + 1].Size(), 0u) << "a FLAC size is not known before encoding, " << t;
    }
    EXPECT_EQ(entries[7].text, DescriptorText(2, options));
    EXPECT_NE(entries[7].text.find("[TRACK]\n2\n"), std::string::npos);
    EXPECT_NE(entries[7].text.find("[DUPLICATEFILTER]\n2\n"), std::string::npos);
    EXPECT_NE(entries[7].text.find("[EFFECTFOURCC]\nSWAP\n"), std::string::npos);
    // Nothing above asks for this key, so it must be absent rather than written with a default.
    EXPECT_EQ(entries[7].text.find("NOIZEFILTER"), std::string::npos);

    const std::string& cue = entries[9].text;
    EXPECT_EQ(entries[9].Size(), cue.size());
    // The sheet names each WAV file, in order, its track and its texts; a
    // quote in a text cannot end the value early.
    size_t at = 0;
    for (const char* file : {"FILE \"01 - Track 01.wav\" WAVE\n  TRACK 01 AUDIO\n",
                             "FILE \"02 - Second-Song.wav\" WAVE\n  TRACK 02 AUDIO\n    TITLE \"Second/Song\"\n"
                             "    PERFORMER \"Guest\"\n    ISRC USABC1234567\n    INDEX 01 00:00:00\n",
                             "FILE \"03 - Track 03.wav\" WAVE\n"}) {
        // Starting each search at the previous match makes the three finds check the order of the
        // files as well.
        size_t found = cue.find(file, at);
        ASSERT_NE(found, std::string::npos) << file << "\n" << cue;
        at = found;
    }
    // The sheet plays the files back as the disc was: track 3's pregap at
    // the end of track 2's file, its INDEX 02 in its own.
    EXPECT_NE(cue.find("  TRACK 03 AUDIO\n    INDEX 00 00:07:55\nFILE \"03 - Track 03.wav\" WAVE\n"
                       "    INDEX 01 00:00:00\n    INDEX 02 00:01:25\n"),
              std::string::npos) << cue;
    EXPECT_NE(cue.find("TITLE \"Album 'Live'\"\n"), std::string::npos) << cue;
    // A backward search from position 0 can match nowhere but at the very start, so this asks that
    // the sheet begin with the line.
    EXPECT_EQ(cue.rfind("REM DISCID 1f00c404\n", 0), 0u) << cue;
    EXPECT_EQ(cue.find(".flac"), std::string::npos);
    EXPECT_EQ(cue.find("TRACK 04"), std::string::npos);

    const std::string& text = entries[10].text;
    // Positions are plain sector numbers at 75 a second, with nothing taken off for the 150 before
    // track 1: 2000 = 26 * 75 + 50. For the data track, 700 sectors are 9 * 75 + 25, hence
    // 00:09:25, and 700 * 2352 = 1646400 bytes.
    EXPECT_NE(text.find("Tracks 1 to 4, lead-out 00:26:50 (sector 2000)"), std::string::npos) << text;
    EXPECT_NE(text.find("CDDB id: 1f00c404\n"), std::string::npos) << text;
    EXPECT_NE(text.find("    3  audio  00:13:25     1000  00:03:25  588000"), std::string::npos) << text;
    EXPECT_NE(text.find("    4  data   00:17:25     1300  00:09:25  1646400"), std::string::npos) << text;
}

TEST(MountView, NoDiscShowsOnlyWhy) {
    DiscFacts none;
    none.why = "E: no disc in the drive";
    const std::vector<Entry> entries = BuildEntries(none, ViewOptions{});
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "disc.txt");
    EXPECT_EQ(entries[0].text, "No disc: E: no disc in the drive\n");
}

// ---- the folder over a drive -------------------------------------------------

class MountCoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The profile goes to the temporary folder, so the test that stores a drive letter in it
        // leaves the user's own alone.
        setenv("USER_INI", tmp.File("profile.db").c_str(), 1);
        ASSERT_EQ(mkdir(tmp.File("work").c_str(), 0700), 0);
        config.letter = 'E';
        config.workDir = tmp.File("work");
        // Made-up ids, so that a file which reported the owner of the test process instead would
        // normally be noticed.
        config.uid = 1234;
        config.gid = 5678;
        config.timeout = std::chrono::seconds(20);
    }
    void TearDown() override { fixtures::UseDriveTableText(tmp.path, ""); }

    // A cue image of audio tracks of these lengths (and a data track last
    // when asked), served as drive E:.
    fixtures::DiscImage UseImage(const std::vector<uint32_t>& lengths, bool dataTrack, const std::string& name) {
        fixtures::ImageLayout plan;
        plan.name = name;
        for (uint32_t n : lengths) {
            fixtures::ImageTrack t;
            t.sectors = n;
            plan.tracks.push_back(t);
        }
        if (dataTrack) {
            fixtures::ImageTrack t;
            t.sectors = 20;
            t.data = true;
            plan.tracks.push_back(t);
        }
        fixtures::DiscImage image = fixtures::WriteCueImage(tmp.path, plan);
        // A second call puts another image behind the same letter. The disc change test does this
        // while a mount is running, so the table has to be rewritten in full rather than added to.
        fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}});
        return image;
    }
    void UseTestDrive(const fixtures::TestDriveScript& plan) {
        ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("drive.txt"), plan));
        fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("drive.txt")}});
    }

    // Name -> inode of the current folder.
    std::map<std::string, uint64_t> Names(MountCore& core) {
        std::vector<std::pair<std::string, uint64_t>> list;
        EXPECT_EQ(core.ReadDir(&list), 0);
        std::map<std::string, uint64_t> names;
        // The first two entries are the folder itself and its parent. Tests that compare the
        // number of names rely on their being left out.
        for (size_t i = 2; i < list.size(); ++i) names[list[i].first] = list[i].second;
        return names;
    }
    // Reads [offset, offset+length) of an open file through Read calls of
    // at most `piece` bytes; the bytes, or the first errno in `rc`.
    std::vector<uint8_t> ReadRange(MountCore& core, uint64_t handle, uint64_t offset, size_t length, size_t piece,
                                   int* rc) {
        std::vector<uint8_t> out(length);
        size_t done = 0;
        *rc = 0;
        while (done < length) {
            size_t got = 0;
            *rc = core.Read(handle, offset + done, std::min(piece, length - done), out.data() + done, &got);
            // Zero bytes without an error mean the end of the file. Without this exit a range that
            // runs past the end would loop for good, since done would stop growing.
            if (*rc != 0 || got == 0) break;
            done += got;
        }
        // The result is cut to what arrived, so its size shows where the file ended; several
        // callers ask for more than the file holds in order to check that.
        out.resize(done);
        return out;
    }
    // The WAV file of a track as it must read: header, then the drive's bytes.
    static std::vector<uint8_t> WavOf(const fixtures::DiscImage& image, int track) {
        // The position is counted from the image's first track number, which need not be 1.
        const auto& t = image.tracks[static_cast<size_t>(track - image.firstTrack)];
        const uint32_t count = image.TrackEnd(track) - t.start;
        const std::string header = WavHeader(uint64_t{count} * kSectorBytes);
        std::vector<uint8_t> wav(header.begin(), header.end());
        std::vector<uint8_t> audio = image.Expected(t.start, count);
        wav.insert(wav.end(), audio.begin(), audio.end());
        return wav;
    }
    static std::vector<uint8_t> PatternAudio(uint32_t first, uint32_t count) {
        std::vector<uint8_t> bytes(size_t{count} * kSectorBytes);
        // Each sector is placed by its distance from the first: PatternAudio(160, 2) puts sector
        // 160 at byte 0 and sector 161 at byte 2352.
        for (uint32_t i = 0; i < count; ++i) fixtures::PatternSector(first + i, bytes.data() + size_t{i} * kSectorBytes);
        return bytes;
    }

    fixtures::TempDir tmp;
    CoreConfig config;
};

TEST_F(MountCoreTest, FilesShowTheDiscWithExactSizesAndOwner) {
    fixtures::DiscImage image = UseImage({40, 75, 33}, true, "disc");
    MountCore core(config);
    ASSERT_TRUE(core.Refresh());
    EXPECT_FALSE(core.Refresh()) << "the same disc read again is no change";
    std::map<std::string, uint64_t> names = Names(core);
    // Three WAV files, three descriptors, then disc.cue and disc.txt. The data track adds nothing,
    // though the image holds it.
    ASSERT_EQ(names.size(), 3u + 3u + 2u);
    for (int t = 1; t <= 3; ++t) {
        const std::string name = TrackFileName(t, "", "wav");
        ASSERT_TRUE(names.count(name)) << name;
        struct stat st;
        uint64_t inode = 0;
        ASSERT_EQ(core.Lookup(name, &inode, &st), 0);
        EXPECT_EQ(inode, names[name]);
        EXPECT_EQ(static_cast<uint64_t>(st.st_size), WavOf(image, t).size()) << name;
        EXPECT_EQ(st.st_mode, S_IFREG | 0444u);
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
        struct stat again;
        ASSERT_EQ(core.GetAttr(inode, &again), 0);
        EXPECT_EQ(again.st_size, st.st_size);
    }
    struct stat st;
    uint64_t inode = 0;
    EXPECT_EQ(core.Lookup("04 - Track 04.wav", &inode, &st), ENOENT) << "no file for the data track";
    EXPECT_EQ(core.GetAttr(kRootInode, &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    // Writing is refused; the generated files read as their texts.
    uint64_t handle = 0;
    EXPECT_EQ(core.Open(names["disc.txt"], O_WRONLY, &handle), EROFS);
    EXPECT_EQ(core.Open(names["disc.txt"], O_RDWR, &handle), EROFS);
    ASSERT_EQ(core.Open(names["TRACK02.CDA"], O_RDONLY, &handle), 0);
    int rc = 0;
    // The request is larger than the descriptor and goes in pieces of seven, so the text is put
    // together from many reads and ends at the first empty one.
    std::vector<uint8_t> text = ReadRange(core, handle, 0, 4096, 7, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(std::string(text.begin(), text.end()), DescriptorText(2, config.view));
    core.Release(handle);
}

TEST_F(MountCoreTest, ReadsOfAnySizeAndOffsetGiveTheDiscsBytes) {
    fixtures::DiscImage image = UseImage({40, 75, 33}, false, "disc");
    MountCore core(config);
    ASSERT_TRUE(core.Refresh());
    std::map<std::string, uint64_t> names = Names(core);
    // The fixed seed brings up the same ranges in each run, so the range number in a failure
    // message can be found again.
    std::mt19937 random(7);
    for (int t = 1; t <= 3; ++t) {
        const std::vector<uint8_t> wav = WavOf(image, t);
        uint64_t handle = 0;
        ASSERT_EQ(core.Open(names[TrackFileName(t, "", "wav")], O_RDONLY, &handle), 0);
        int rc = 0;
        // Whole, in the kernel's usual read size and in odd pieces.
        for (size_t piece : {size_t{131072}, size_t{4096}, size_t{1000}, size_t{2353}}) {
            // Asking for 100 bytes more than there are checks the end as well: the result must
            // stop at the file's size. Pieces of 2353 are one byte longer than a sector, so their
            // edges drift through it.
            std::vector<uint8_t> all = ReadRange(core, handle, 0, wav.size() + 100, piece, &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(all == wav) << "track " << t << " in pieces of " << piece << ": " << all.size() << " bytes";
        }
        // Edges: inside and across the header, sector boundaries, the last byte, past the end.
        struct Range { uint64_t offset; size_t length; } edges[] = {
            {0, 1}, {10, 40}, {43, 2}, {44, 2352}, {44 + 2351, 2}, {44 + 4 * 2352 - 3, 9},
            {wav.size() - 1, 10}, {wav.size(), 10}, {wav.size() + 5000, 10}};
        std::vector<Range> ranges(std::begin(edges), std::end(edges));
        for (int i = 0; i < 200; ++i)
            ranges.push_back({random() % wav.size(), 1 + static_cast<size_t>(random() % 70000)});
        for (size_t i = 0; i < ranges.size(); ++i) {
            const Range& r = ranges[i];
            // What a read must return: nothing from the end on, otherwise the request cut at the
            // end. At wav.size() - 1 a request for 10 bytes gives 1.
            const size_t want = r.offset >= wav.size() ? 0 : std::min<size_t>(r.length, wav.size() - r.offset);
            // One byte more than requested, filled with a mark, so that got[n] exists even after a
            // full read and shows whether Read wrote beyond the count it reported. The 99 in n
            // likewise gives away a read that leaves its count unset.
            std::vector<uint8_t> got(r.length + 1, 0xCC);
            size_t n = 99;
            ASSERT_EQ(core.Read(handle, r.offset, r.length, got.data(), &n), 0) << "range " << i;
            ASSERT_EQ(n, want) << "range " << i << " at " << r.offset;
            // A range may begin past the end, where an iterator at the raw offset would be
            // invalid. The min holds it at the end; n is 0 there, so nothing is compared.
            ASSERT_TRUE(std::equal(got.begin(), got.begin() + static_cast<long>(n),
                                   wav.begin() + static_cast<long>(std::min<uint64_t>(r.offset, wav.size()))))
                << "track " << t << " range " << i << " at " << r.offset << " length " << r.length;
            EXPECT_EQ(got[n], 0xCC) << "range " << i << " wrote past its count";
        }
        core.Release(handle);
    }
    EXPECT_EQ(core.OpenFiles(), 0u);
}

TEST_F(MountCoreTest, ConcurrentReadersGetTheirOwnTracksAndOffsets) {
    fixtures::DiscImage image = UseImage({60, 45, 80, 30}, false, "disc");
    MountCore core(config);
    ASSERT_TRUE(core.Refresh());
    std::map<std::string, uint64_t> names = Names(core);
    std::vector<std::vector<uint8_t>> wavs;
    for (int t = 1; t <= 4; ++t) wavs.push_back(WavOf(image, t));
    // One handle shared by four threads, and a handle of its own for each of
    // eight others, all reading at random places at once.
    uint64_t shared = 0;
    ASSERT_EQ(core.Open(names[TrackFileName(3, "", "wav")], O_RDONLY, &shared), 0);
    std::atomic<int> wrong{0}, failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 12; ++i) {
        threads.emplace_back([&, i] {
            // Threads 0 to 3 share the handle of track 3. Threads 4 to 11 take tracks 1 to 4 twice
            // over, as 1 + 4 % 4 is 1 and 1 + 7 % 4 is 4. Positions mixed up on the shared handle
            // and streams mixed up between handles would both show as wrong bytes.
            const int track = i < 4 ? 3 : 1 + i % 4;
            const std::vector<uint8_t>& wav = wavs[static_cast<size_t>(track - 1)];
            uint64_t handle = shared;
            if (i >= 4 && core.Open(names[TrackFileName(track, "", "wav")], O_RDONLY, &handle) != 0) {
                ++failed;
                return;
            }
            // Seeded with the thread's number, so the threads follow different sequences that
            // repeat from run to run.
            std::mt19937 random(static_cast<unsigned>(i));
            std::vector<uint8_t> buf(70000);
            for (int k = 0; k < 60; ++k) {
                const uint64_t offset = random() % wav.size();
                const size_t length = 1 + random() % buf.size();
                size_t got = 0;
                if (core.Read(handle, offset, length, buf.data(), &got) != 0) {
                    ++failed;
                    continue;
                }
                // The offset lies inside the file but the length may pass its end, so the right
                // count is the shorter of the two. It is tested first because a count that is too
                // large would send the comparison beyond the end of the WAV bytes.
                if (got != std::min<size_t>(length, wav.size() - offset) ||
                    !std::equal(buf.begin(), buf.begin() + static_cast<long>(got), wav.begin() + static_cast<long>(offset)))
                    ++wrong;
            }
            if (handle != shared) core.Release(handle);
        });
    }
    for (std::thread& t : threads) t.join();
    // Released after the join; if one of the four threads did it, the handle could vanish while
    // another still reads.
    core.Release(shared);
    EXPECT_EQ(wrong.load(), 0);
    EXPECT_EQ(failed.load(), 0);
}

TEST_F(MountCoreTest, NinetyNineOpenFilesLeaveNothingBehind) {
    UseTestDrive(fixtures::TestDriveScript::Audio(std::vector<uint32_t>(99, 8)));
    MountCore core(config);
    ASSERT_TRUE(core.Refresh());
    std::map<std::string, uint64_t> names = Names(core);
    // Taken after Refresh, so that whatever the core itself keeps open is part of the baseline and
    // the differences below come from the open files.
    const ULONG handlesBefore = PlatformOpenHandleCount();
    const ULONG drivesBefore = PlatformOpenDriveHandleCount();
    const ULONG memoryBefore = PlatformMemoryObjectCount();
    std::vector<uint64_t> handles;
    for (int t = 1; t <= 99; ++t) {
        uint64_t handle = 0;
        ASSERT_EQ(core.Open(names[TrackFileName(t, "", "wav")], O_RDONLY, &handle), 0) << t;
        handles.push_back(handle);
    }
    EXPECT_EQ(PlatformOpenDriveHandleCount(), drivesBefore + 99) << "one stream, one drive handle per open file";
    for (int t = 1; t <= 99; ++t) {
        // Eight sectors a track from 150 on, so track 3 starts at 150 + 16 = 166. Bytes 1000 to
        // 1599 of the audio lie inside the track's first sector, and since the pattern depends on
        // the sector, a handle tied to another track would give other bytes.
        const uint32_t first = 150 + 8 * static_cast<uint32_t>(t - 1);
        const std::vector<uint8_t> audio = PatternAudio(first, 2);
        uint8_t buf[600];
        size_t got = 0;
        ASSERT_EQ(core.Read(handles[static_cast<size_t>(t - 1)], 44 + 1000, sizeof buf, buf, &got), 0) << t;
        ASSERT_EQ(got, sizeof buf);
        EXPECT_EQ(memcmp(buf, audio.data() + 1000, sizeof buf), 0) << "track " << t;
    }
    for (uint64_t h : handles) core.Release(h);
    EXPECT_EQ(core.OpenFiles(), 0u);
    // After the releases the three counts must be back at the baseline, so that a leak in even one
    // of the 99 files shows.
    EXPECT_EQ(PlatformOpenDriveHandleCount(), drivesBefore);
    EXPECT_EQ(PlatformOpenHandleCount(), handlesBefore);
    EXPECT_EQ(PlatformMemoryObjectCount(), memoryBefore);
}

TEST_F(MountCoreTest, ReadErrorsFailTheReadAndPassingOnesAreRetried) {
    // Track 1: sector 160 fails its first read, then reads right; track 2:
    // sector 215 never reads.
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({50, 50});
    plan.faults.push_back({fixtures::TestDriveScript::Fault::kFail, 160, 160, 1, 0});
    // With 50 sectors a track, track 2 starts at sector 200 and has 15 good ones before this
    // fault. In the cases below, 15 * 2352 bytes stop after sector 214, offset 10 * 2352 starts at
    // 210 and runs across the fault, and 16 * 2352 starts at 216, just behind it.
    plan.faults.push_back({fixtures::TestDriveScript::Fault::kBad, 215, 215, 0, 0});
    UseTestDrive(plan);
    MountCore core(config);
    ASSERT_TRUE(core.Refresh());
    std::map<std::string, uint64_t> names = Names(core);
    // Each range is read in pieces, one after the other, as a program reads
    // on; the file reads ahead of such a reader.
    struct Case { int track; uint64_t offset; size_t length; size_t piece; int rc; } cases[] = {
        {1, 44, 50 * 2352, 50 * 2352, 0},
        {1, 44, 50 * 2352, 2352, 0},
        {2, 44, 10 * 2352, 10 * 2352, 0},            // before the bad sector
        {2, 44, 15 * 2352, 2352, 0},                 // up to it: reading ahead into it fails no piece
        {2, 44 + 10 * 2352, 30 * 2352, 30 * 2352, EIO},  // across it: an error, not a short read
        {2, 44 + 16 * 2352, 100, 100, 0},            // after it: the stream seeks past
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        // A new handle for each case keeps the reading position and the error of one case out of
        // the next.
        uint64_t handle = 0;
        ASSERT_EQ(core.Open(names[TrackFileName(c.track, "", "wav")], O_RDONLY, &handle), 0);
        std::vector<uint8_t> buf(c.length);
        size_t got = 0, done = 0;
        int rc = 0;
        // The count is added in the loop's header, which a break skips, so got from a failed call
        // never enters done.
        for (; rc == 0 && done < c.length; done += got) {
            rc = core.Read(handle, c.offset + done, std::min(c.piece, c.length - done), buf.data() + done, &got);
            if (rc != 0 || got == 0) break;
        }
        EXPECT_EQ(rc, c.rc) << "case " << i;
        if (c.rc == 0) {
            const uint32_t first = 150 + 50 * static_cast<uint32_t>(c.track - 1);
            const std::vector<uint8_t> audio = PatternAudio(first, 50);
            ASSERT_EQ(done, c.length) << "case " << i;
            EXPECT_EQ(memcmp(buf.data(), audio.data() + (c.offset - 44), done), 0) << "case " << i;
        }
        core.Release(handle);
    }
}

TEST_F(MountCoreTest, StreamsReadTheMountedDriveWhateverTheProfileRemembers) {
    fixtures::DiscImage other = UseImage({30}, false, "other");
    // The same layout, but track 1 starts five sectors later: its samples,
    // which encode their sector, tell the two drives apart.
    fixtures::ImageLayout plan;
    plan.name = "shifted";
    fixtures::ImageTrack t;
    t.sectors = 30;
    t.index0 = 5;
    plan.tracks = {t};
    fixtures::DiscImage shifted = fixtures::WriteCueImage(tmp.path, plan);
    // Both letters have to exist at once. With F: alone, a stream that followed the profile would
    // fail to open instead of reading the other disc, and the comparison of samples would prove
    // nothing.
    fixtures::UseDrives(tmp.path, {{'E', "image", other.cuePath}, {'F', "image", shifted.cuePath}});
    // The profile remembers E: while the mount is given F:. The letter goes into config before the
    // core is constructed from it.
    ASSERT_TRUE(ag::ProfileSet(ag::kAppValmor, ag::kKeyDrive, "E:"));
    config.letter = 'F';
    MountCore core(config);
    ASSERT_TRUE(core.Refresh());
    std::map<std::string, uint64_t> names = Names(core);
    uint64_t handle = 0;
    ASSERT_EQ(core.Open(names["01 - Track 01.wav"], O_RDONLY, &handle), 0);
    const std::vector<uint8_t> wav = WavOf(shifted, 1);
    int rc = 0;
    std::vector<uint8_t> all = ReadRange(core, handle, 0, wav.size(), 65536, &rc);
    EXPECT_EQ(rc, 0);
    EXPECT_TRUE(all == wav) << "the stream read another drive";
    core.Release(handle);
}

TEST_F(MountCoreTest, DescriptorKeysReachEveryStream) {
    fixtures::DiscImage image = UseImage({20}, false, "disc");
    config.view.effect = "SWAP";
    MountCore core(config);
    ASSERT_TRUE(core.Refresh());
    uint64_t handle = 0;
    ASSERT_EQ(core.Open(Names(core)["01 - Track 01.wav"], O_RDONLY, &handle), 0);
    std::vector<uint8_t> wav = WavOf(image, 1);
    int rc = 0;
    std::vector<uint8_t> all = ReadRange(core, handle, 0, wav.size(), 131072, &rc);
    ASSERT_EQ(rc, 0);
    ASSERT_EQ(all.size(), wav.size());
    // SWAP exchanges left and right in every frame.
    for (size_t at = 44; at + 4 <= wav.size(); at += 4) {
        // A frame is two bytes left and two bytes right, so exchanging the pairs turns L0 L1 R0 R1
        // into R0 R1 L0 L1. Starting at 44 leaves the header alone, since the effect applies to
        // the samples.
        std::swap_ranges(wav.begin() + static_cast<long>(at), wav.begin() + static_cast<long>(at + 2),
                         wav.begin() + static_cast<long>(at + 2));
    }
    EXPECT_TRUE(all == wav);
    core.Release(handle);
}

TEST_F(MountCoreTest, DiscChangeShowsTheNewDiscAndFailsTheOldFiles) {
    enum How { kAnotherDisc, kDoorOpens };
    for (How how : {kAnotherDisc, kDoorOpens}) {
        SCOPED_TRACE(how == kAnotherDisc ? "another disc" : "door opens");
        fixtures::DiscImage first = UseImage({40, 150}, false, "first");
        // The same image is served through a test drive here, because its script can change the
        // drive's status after a number of reads, in the middle of an open file.
        if (how == kDoorOpens) {
            fixtures::TestDriveScript plan;
            plan.image = first.cuePath;
            // The door opens once the drive has served three reads.
            plan.statusChanges.push_back({3, 0x40000001u, true});
            UseTestDrive(plan);
        }
        MountCore core(config);
        ASSERT_TRUE(core.Refresh());
        std::map<std::string, uint64_t> before = Names(core);
        uint64_t oldTrack = 0, oldText = 0;
        ASSERT_EQ(core.Open(before["02 - Track 02.wav"], O_RDONLY, &oldTrack), 0);
        ASSERT_EQ(core.Open(before["disc.txt"], O_RDONLY, &oldText), 0);
        const std::vector<uint8_t> wav = WavOf(first, 2);
        uint8_t buf[4096];
        size_t got = 0;
        ASSERT_EQ(core.Read(oldTrack, 0, sizeof buf, buf, &got), 0);
        ASSERT_EQ(got, sizeof buf);
        EXPECT_EQ(memcmp(buf, wav.data(), got), 0);

        fixtures::DiscImage second;
        if (how == kAnotherDisc) {
            second = UseImage({25, 25, 25}, false, "second");
        } else {
            // Reading on makes the door open; that read's bytes are not handed out.
            std::vector<uint8_t> big(47040);
            int rc = 0;
            // Twenty sectors a read. The limit of eight ends the loop if the door never opens, and
            // the eighth read would start at 4096 + 7 * 47040 = 333376, still inside the 352844
            // bytes of the file, so none of them begins past its end.
            for (int i = 0; i < 8 && rc == 0; ++i) rc = core.Read(oldTrack, 4096 + big.size() * i, big.size(), big.data(), &got);
            EXPECT_EQ(rc, EIO);
        }
        // Before the folder has noticed, reads of the old disc's file fail already.
        EXPECT_EQ(core.Read(oldTrack, 8192, sizeof buf, buf, &got), EIO);
        std::vector<std::string> forgotten;
        ASSERT_TRUE(core.Refresh(&forgotten));
        // One entry for each file of the old folder, including those whose names the new disc uses
        // again.
        EXPECT_EQ(forgotten.size(), before.size());
        EXPECT_EQ(core.Read(oldTrack, 0, sizeof buf, buf, &got), EIO);
        // The text needs no drive to be read, yet its old handle must fail too: it describes a
        // disc that is no longer there.
        EXPECT_EQ(core.Read(oldText, 0, sizeof buf, buf, &got), EIO);
        uint64_t handle = 0;
        // The old inode must be refused and not resolved through its name, since the new disc can
        // have a file of the same name.
        EXPECT_EQ(core.Open(before["01 - Track 01.wav"], O_RDONLY, &handle), ESTALE);
        std::map<std::string, uint64_t> after = Names(core);
        if (how == kAnotherDisc) {
            EXPECT_EQ(after.size(), 3u + 3u + 2u);
            for (auto& [name, inode] : after)
                if (before.count(name)) {
                    // With a kept inode, a lookup made before the change would reach the new
                    // disc's file, and the ESTALE wanted above could not be given.
                    EXPECT_NE(before[name], inode) << name << " kept its inode";
                }
            ASSERT_EQ(core.Open(after["02 - Track 02.wav"], O_RDONLY, &handle), 0);
            const std::vector<uint8_t> now = WavOf(second, 2);
            int rc = 0;
            std::vector<uint8_t> all = ReadRange(core, handle, 0, now.size(), 131072, &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_TRUE(all == now);
            core.Release(handle);
        } else {
            ASSERT_EQ(after.size(), 1u);
            ASSERT_EQ(core.Open(after["disc.txt"], O_RDONLY, &handle), 0);
            ASSERT_EQ(core.Read(handle, 0, sizeof buf, buf, &got), 0);
            EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), 9), "No disc: ");
            core.Release(handle);
        }
        core.Release(oldTrack);
        core.Release(oldText);
    }
}

// Decodes a FLAC file's bytes to 16-bit little-endian samples.
std::vector<uint8_t> DecodeFlac(const std::string& path) {
    SF_INFO info{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    // An unreadable file gives an empty result, which differs from the bytes of a real track, so
    // the test's comparison reports it.
    if (!sf) return {};
    std::vector<int16_t> s(static_cast<size_t>(info.frames * info.channels));
    sf_count_t n = sf_read_short(sf, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(sf);
    // Sized by the samples that were read and not by the frame count in the header, so a truncated
    // file comes out short. The copy keeps the host's byte order, which agrees with the disc's
    // bytes on a little-endian machine.
    std::vector<uint8_t> bytes(static_cast<size_t>(n) * 2);
    memcpy(bytes.data(), s.data(), bytes.size());
    return bytes;
}

// Names that begin with a dot are not counted, which drops the folder's own entry and its
// parent's. A folder that cannot be opened counts as 0.
size_t FilesIn(const std::string& dir) {
    size_t n = 0;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

TEST_F(MountCoreTest, FlacFilesAreEncodedOnFirstOpenAndSizedHonestly) {
    for (bool cacheDir : {false, true}) {
        SCOPED_TRACE(cacheDir ? "cache folder" : "memory");
        fixtures::DiscImage image = UseImage({90, 40}, false, "disc");
        config.view.flac = true;
        // In the memory case this folder exists but is not given to the core, so the counts below
        // check that nothing is written there.
        const std::string cache = tmp.File(cacheDir ? "cache" : "unused");
        mkdir(cache.c_str(), 0700);
        config.cacheDir = cacheDir ? cache : "";
        {
            MountCore core(config);
            ASSERT_TRUE(core.Refresh());
            std::map<std::string, uint64_t> names = Names(core);
            const uint64_t inode = names["01 - Track 01.flac"];
            struct stat st;
            ASSERT_EQ(core.GetAttr(inode, &st), 0);
            EXPECT_EQ(st.st_size, 0) << "no size is claimed before the encoding";
            uint64_t a = 0, b = 0;
            // Taken before the open: encoding reads the track through a stream of its own, and the
            // count must be the same again when Open returns.
            const ULONG drives = PlatformOpenDriveHandleCount();
            ASSERT_EQ(core.Open(inode, O_RDONLY, &a), 0);
            EXPECT_EQ(PlatformOpenDriveHandleCount(), drives) << "the encoding's stream is closed";
            // The drive goes; a second open shares the encoding and needs no stream.
            fixtures::UseDriveTableText(tmp.path, "");
            ASSERT_EQ(core.Open(inode, O_RDONLY, &b), 0) << "a second open read the disc again";
            ASSERT_EQ(core.GetAttr(inode, &st), 0);
            ASSERT_GT(st.st_size, 0);
            int rc = 0;
            std::vector<uint8_t> flac = ReadRange(core, a, 0, static_cast<size_t>(st.st_size) + 10, 65536, &rc);
            EXPECT_EQ(rc, 0);
            EXPECT_EQ(flac.size(), static_cast<size_t>(st.st_size));
            // The second handle starts in the middle and reads in uneven pieces; the bytes must
            // come from the same encoding that the first handle gave from its beginning.
            std::vector<uint8_t> tail = ReadRange(core, b, 1000, 5000, 777, &rc);
            EXPECT_TRUE(std::equal(tail.begin(), tail.end(), flac.begin() + 1000));
            // The decoder opens a path, so the bytes go to a copy on disk. Comparing the decoded
            // samples with the image shows that nothing was lost and that the encoding covers
            // exactly the track's sectors.
            const std::string copy = tmp.Write("copy.flac", std::string(flac.begin(), flac.end()));
            const auto& t = image.tracks[0];
            EXPECT_TRUE(DecodeFlac(copy) == image.Expected(t.start, image.TrackEnd(1) - t.start));
            EXPECT_EQ(FilesIn(cache), cacheDir ? 1u : 0u);
            core.Release(a);
            core.Release(b);
        }
        // The inner block has ended, so the core is already destroyed and this count is about what
        // its destructor leaves.
        EXPECT_EQ(FilesIn(cache), 0u) << "the cache holds a mount's files only while it lasts";
    }
}

TEST_F(MountCoreTest, FlacEncodingsBeyondTheMemoryBudgetAreDroppedOnceClosed) {
    UseImage({60, 50, 40}, false, "disc");
    config.view.flac = true;
    config.flacMemory = 1;  // nothing closed stays
    MountCore core(config);
    ASSERT_TRUE(core.Refresh());
    std::map<std::string, uint64_t> names = Names(core);
    // A size above 0 means that an encoding is held, and 0 that there is none, so GetAttr lets the
    // test see what was dropped without opening the file, which would encode it again.
    auto size = [&](int t) {
        struct stat st;
        EXPECT_EQ(core.GetAttr(names[TrackFileName(t, "", "flac")], &st), 0);
        return st.st_size;
    };
    auto read = [&](uint64_t handle) {
        int rc = 0;
        // One MiB is far more than the longest track holds even unencoded, 60 * 2352 = 141120
        // bytes, so the read reaches the end of the file.
        std::vector<uint8_t> bytes = ReadRange(core, handle, 0, 1 << 20, 65536, &rc);
        EXPECT_EQ(rc, 0);
        return bytes;
    };
    uint64_t one = 0, two = 0, three = 0;
    ASSERT_EQ(core.Open(names[TrackFileName(1, "", "flac")], O_RDONLY, &one), 0);
    const std::vector<uint8_t> first = read(one);
    ASSERT_EQ(core.Open(names[TrackFileName(2, "", "flac")], O_RDONLY, &two), 0);
    EXPECT_GT(size(1), 0) << "an open file keeps its encoding whatever the budget";
    core.Release(one);
    core.Release(two);
    // The sizes are looked at after this third open, not right after the releases, so the test
    // leaves it open at which of the two moments the closed encodings go.
    ASSERT_EQ(core.Open(names[TrackFileName(3, "", "flac")], O_RDONLY, &three), 0);
    EXPECT_EQ(size(1), 0) << "closed encodings beyond the budget are dropped";
    EXPECT_EQ(size(2), 0);
    EXPECT_GT(size(3), 0);
    // Opened again, the track is encoded again, to the same bytes.
    ASSERT_EQ(core.Open(names[TrackFileName(1, "", "flac")], O_RDONLY, &one), 0);
    EXPECT_TRUE(read(one) == first);
    core.Release(one);
    core.Release(three);
}

// ---- timeouts ------------------------------------------------------------------

// A reader whose reads wait until the test lets them go: a stuck drive.
struct StuckReader : TrackReader {
    // The state that test and reader share: m guards the three fields and cv announces changes to
    // open and closed. It is held by shared_ptr because the reader can outlive the TrackFile that
    // owns it, as the timeout test demands.
    struct Gate {
        std::mutex m;
        std::condition_variable cv;
        bool open = false;
        int reads = 0;
        bool closed = false;
    };
    std::shared_ptr<Gate> gate;
    explicit StuckReader(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    ~StuckReader() override {
        // The test takes this destructor for the closing of the stream; the notify ends its wait.
        std::lock_guard<std::mutex> l(gate->m);
        gate->closed = true;
        gate->cv.notify_all();
    }
    bool Open(std::string*) override { return true; }
    long ReadAt(uint64_t offset, uint8_t* out, size_t length) override {
        std::unique_lock<std::mutex> l(gate->m);
        // Counted before the wait, so that a read which is still stuck already shows in reads.
        ++gate->reads;
        // The wait gives up the mutex while it sleeps; otherwise the test could never take it to
        // open the gate.
        gate->cv.wait(l, [&] { return gate->open; });
        memset(out, 0x5A, length);
        return static_cast<long>(length);
    }
};

TEST(MountTrackFile, AStuckDriveFailsReadsAfterTheTimeout) {
    auto gate = std::make_shared<StuckReader::Gate>();
    {
        // The gate stays shut throughout this block, so the length of the timeout decides when the
        // first read gives up but not how it ends.
        TrackFile file(std::make_unique<StuckReader>(gate), std::chrono::milliseconds(200));
        std::string error;
        ASSERT_TRUE(file.Open(&error));
        std::vector<uint8_t> buf(4096, 0xCC);
        EXPECT_EQ(file.ReadAt(0, buf.data(), buf.size()), -1);
        EXPECT_EQ(buf[0], 0xCC) << "a late answer must not reach the caller's buffer";
        // Later reads fail at once: the drive still has not answered.
        EXPECT_EQ(file.ReadAt(0, buf.data(), buf.size()), -1);
        // Declared after file, this lock is released before file is destroyed, so the destructor
        // does not run with the mutex held. The count of 1 shows that the second read was refused
        // without reaching the reader.
        std::lock_guard<std::mutex> l(gate->m);
        EXPECT_EQ(gate->reads, 1);
    }
    // The file is gone; once the drive answers, its stream is closed.
    std::unique_lock<std::mutex> l(gate->m);
    // The lock is held from this check until wait_for gives it up, so the reader cannot move in
    // between. Then the stuck read wakes, returns, and the reader is destroyed although its
    // TrackFile is gone; the 30 seconds bound the wait should that never happen.
    EXPECT_FALSE(gate->closed);
    gate->open = true;
    gate->cv.notify_all();
    EXPECT_TRUE(gate->cv.wait_for(l, std::chrono::seconds(30), [&] { return gate->closed; }));
}

TEST(MountTrackFile, AnAnsweringDriveIsWaitedFor) {
    auto gate = std::make_shared<StuckReader::Gate>();
    // Opened before the first read, so the wait in the reader passes at once. The counterpart of
    // the test above: the full count and the last byte of the buffer must arrive.
    gate->open = true;
    TrackFile file(std::make_unique<StuckReader>(gate), std::chrono::seconds(30));
    std::string error;
    ASSERT_TRUE(file.Open(&error));
    std::vector<uint8_t> buf(4096, 0xCC);
    EXPECT_EQ(file.ReadAt(0, buf.data(), buf.size()), 4096);
    EXPECT_EQ(buf[4095], 0x5A);
}

}  // namespace
