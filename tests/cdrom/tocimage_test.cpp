// cdrdao .toc images through the real path: the drive table, DosOpen and
// DosDevIOCtl through the cdrom library, the driver, the .toc reader and its
// files. The raw files hold the pattern (every frame names its sector) under
// numbers of their own (a.raw from 1000, b.raw from 5000 ...), big-endian as
// cdrdao defines raw audio, so that a sector taken from the wrong file, the
// wrong place or in the wrong byte order shows at once.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "os2/bseerr.h"
#include "os2/platform.h"
#include "tests/cdrom/imagedisc.h"
#include "tests/common/fixtures.h"
#include "tests/robustness/mutate.h"

namespace {

using fixtures::TempDir;
using imagedisc::Disc;
using imagedisc::kSector;
using imagedisc::Pattern;
using imagedisc::Swapped;

// Track flags as Disc::Track takes them, one bit each in the upper half of the byte, so that
// several are joined with |.
constexpr BYTE kData = 0x40, kCopy = 0x20, kPreEmphasis = 0x10, kFourChannel = 0x80;
constexpr uint32_t kDataBlock = 2048;

// Puts the 44-byte header of a 16-bit, 44 100 Hz PCM file before the samples. The numbers are
// built byte by byte, low byte first, so the result does not depend on the machine's own order.
// The samples go in as given, little-endian as WAVE wants them.
std::string WaveFile(const std::vector<uint8_t>& le, uint16_t channels = 2) {
    auto u32 = [](uint32_t v) {
        return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)};
    };
    auto u16 = [](uint16_t v) { return std::string{char(v), char(v >> 8)}; };
    uint32_t rate = 44100, align = 2u * channels;
    // The RIFF size leaves out its own first 8 bytes: 4 for WAVE, 24 for the fmt chunk and 8 for
    // the data header make 36, plus the samples. For stereo align is 4 and the byte rate 176400.
    std::string h = "RIFF" + u32(36 + static_cast<uint32_t>(le.size())) + "WAVEfmt " + u32(16) + u16(1) +
                    u16(channels) + u32(rate) + u32(rate * align) + u16(static_cast<uint16_t>(align)) + u16(16) +
                    "data" + u32(static_cast<uint32_t>(le.size()));
    return h + imagedisc::AsText(le);
}

// The files every case may name, and the audio each holds (little-endian).
struct Files {
    // Pattern takes the first sector number and a count of sectors. The ranges do not overlap
    // (1000 to 1399, 5000 to 5199 and so on), so a sector number belongs to one file. These
    // vectors stay little-endian, as the expected discs need them; only what goes to disk is
    // swapped.
    std::vector<uint8_t> a = Pattern(1000, 400), b = Pattern(5000, 200), le = Pattern(9000, 100),
                         off = Pattern(7000, 100), wav = Pattern(3000, 150), sub = Pattern(11000, 50);
    // Not a multiple of the 4 bytes of a stereo sample (1234 = 308 * 4 + 2), so a reader that
    // drops the offset or rounds it to whole samples gets wrong audio.
    static constexpr size_t kLead = 1234;  // bytes before off.raw's audio
    explicit Files(const TempDir& dir) {
        dir.Write("a.raw", imagedisc::AsText(Swapped(a)));
        dir.Write("b.raw", imagedisc::AsText(Swapped(b)));
        // Stored without Swapped, so it reads right only with SWAP in its statement.
        dir.Write("le.raw", imagedisc::AsText(le));
        dir.Write("off.raw", std::string(kLead, '\xEE') + imagedisc::AsText(Swapped(off)));
        dir.Write("w.wav", WaveFile(wav));
        std::string withSub;  // 96 bytes of sub-channel data after each sector
        std::vector<uint8_t> be = Swapped(sub);
        for (uint32_t i = 0; i < 50; ++i) {
            // Each step adds 2352 + 96 = 2448 bytes. A reader that counts in 2352 drifts 96 bytes
            // further with each sector.
            withSub += std::string(be.begin() + i * kSector, be.begin() + (i + 1) * kSector) + std::string(96, 'S');
        }
        dir.Write("sub.raw", withSub);
        dir.Write("mono.wav", WaveFile(Pattern(1, 10), 1));
        dir.Write("data.bin", std::string(200 * kDataBlock, 'Z'));
        mkdir(dir.File("sub").c_str(), 0755);
    }
};

class TocImage : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u); }
    // Writes disc.toc and points E: at it.
    void Use(const std::string& toc) {
        // Each call overwrites the former disc.toc and sets the drive table again, so one test can
        // go through many discs.
        dir.Write("disc.toc", toc);
        fixtures::UseDrives(dir.path, {{'E', "image", dir.File("disc.toc")}});
    }
    // Must stay before files: members are made in the order they are declared, and the constructor
    // of Files already writes into this folder.
    TempDir dir;
    Files files{dir};
};

struct Case {
    const char* name;
    std::string toc;
    std::function<Disc(const Files&)> want;
};

// The positions in this list are used as numbers: tocCase in TextsAndIndexPointsAnswerTheQueries
// means cases 2, 4, 7 and 8, counted from 0. A new layout belongs at the end, or those rows ask
// about the wrong disc.
std::vector<Case> Cases() {
    // A sector holds 588 stereo samples of 4 bytes, 2352 bytes in all, so half of one is 1176
    // bytes.
    const size_t half = kSector / 2;  // 294 samples
    return {
        {"FILE and AUDIOFILE with MM:SS:FF start and length, the last to the file's end",
         "CD_DA\nTRACK AUDIO\nFILE \"a.raw\" 0 00:01:00\n"
         "TRACK AUDIO\nAUDIOFILE \"a.raw\" 00:01:00 00:02:00\n"
         "TRACK AUDIO\nFILE \"a.raw\" 00:03:00\n",
         [](const Files& f) {
             // Bytes takes a byte offset into the audio and a count of sectors, at 75 sectors to
             // the second. 00:01:00 is sector 75 and 00:03:00 sector 225; the last FILE has no
             // length, so it runs for the remaining 400 - 225 = 175.
             Disc d;
             d.Track(); d.Bytes(f.a, 0, 75);
             d.Track(); d.Bytes(f.a, 75 * kSector, 150);
             d.Track(); d.Bytes(f.a, 225 * kSector, 175);
             d.End();
             return d;
         }},
        {"sample counts, a start inside a sector, #byte offset, SWAP on little-endian samples",
         "TRACK AUDIO\nFILE \"off.raw\" #1234 0 58800\n"
         "TRACK AUDIO\nFILE \"a.raw\" 294 00:00:10\n"
         "TRACK AUDIO\nAUDIOFILE \"le.raw\" SWAP 29400 29400 // from sector 50, 50 sectors\n",
         [half](const Files& f) {
             // Bare numbers are samples: 58800 / 588 = 100 sectors and 29400 / 588 = 50. The start
             // of 294 samples begins half a sector into a.raw, so each sector of that track is put
             // together from two sectors of the file.
             Disc d;
             d.Track(); d.Bytes(f.off, 0, 100);
             d.Track(); d.Bytes(f.a, half, 10);
             d.Track(); d.Bytes(f.le, 50 * kSector, 50);
             d.End();
             return d;
         }},
        {"PREGAP, SILENCE, ZERO, START with and without a position, INDEX",
         "TRACK AUDIO\nPREGAP 00:00:30\nFILE \"b.raw\" 0 00:01:00\nINDEX 00:00:40\n"
         "TRACK AUDIO\nFILE \"b.raw\" 00:01:00 00:00:20\nSTART\nSILENCE 00:00:10\nZERO AUDIO 47040\n"
         "FILE \"b.raw\" 00:01:20 00:00:50\nINDEX 00:00:10\nINDEX 00:00:30\n"
         "TRACK AUDIO\nSTART 00:00:05\nFILE \"b.raw\" 00:02:20\n",
         [](const Files& f) {
             // Whatever is added before Track() lies in the gap before that track. The 30 silent
             // sectors of PREGAP are such a gap for track 1; START without a position ends the gap
             // after what came so far, here the 20 sectors from sector 75.
             Disc d;
             d.Silence(30);
             d.Track(); d.Bytes(f.b, 0, 75);
             d.Bytes(f.b, 75 * kSector, 20);
             // ZERO counts bytes here, not samples: 47040 / 2352 = 20 sectors, which with the 10
             // of SILENCE make 30. The INDEX marks leave the audio unchanged.
             d.Track(); d.Silence(30); d.Bytes(f.b, 95 * kSector, 50);
             d.Bytes(f.b, 170 * kSector, 5);
             d.Track(); d.Bytes(f.b, 175 * kSector, 25);
             d.End();
             return d;
         }},
        {"audio with sub-channel data after each sector (RW_RAW)",
         "TRACK AUDIO RW_RAW\nFILE \"sub.raw\" 00:00:10 00:00:30\nTRACK AUDIO RW\nFILE \"sub.raw\" 00:00:40\n",
         [](const Files& f) {
             // Offsets here are in the audio alone, without the 96 bytes. The second track has no
             // length: 50 sectors less the 40 skipped leave 10. Measured in steps of 2352 instead
             // of 2448 bytes, the file would seem to hold 52 sectors.
             Disc d;
             d.Track(); d.Bytes(f.sub, 10 * kSector, 30);
             d.Track(); d.Bytes(f.sub, 40 * kSector, 10);
             d.End();
             return d;
         }},
        {"hidden track one audio before START",
         "TRACK AUDIO\nFILE \"a.raw\" 0 00:00:50\nSTART 00:00:20\nTRACK AUDIO\nFILE \"b.raw\" 0 00:00:30\n",
         [](const Files& f) {
             Disc d;
             d.Bytes(f.a, 0, 20);
             // Audio stands before track 1 here, so the 20 sectors before START are expected as
             // the hidden part too; the silent PREGAP of the third layout sets no such number.
             d.hidden = 20;
             d.Track(); d.Bytes(f.a, 20 * kSector, 30);
             d.Track(); d.Bytes(f.b, 0, 30);
             d.End();
             return d;
         }},
        {"a statement over several lines, tabs and CR LF",
         "TRACK AUDIO\r\nFILE\t\"b.raw\"\r\n  00:00:10\r\n  00:00:20\r\nSTART\r\n\t00:00:05\r\n",
         [](const Files& f) {
             Disc d;
             d.Bytes(f.b, 10 * kSector, 5);
             d.hidden = 5;
             d.Track(); d.Bytes(f.b, 15 * kSector, 15);
             d.End();
             return d;
         }},
        {"WAVE files decoded, a data track from a DATAFILE with #offset",
         "CD_ROM\nTRACK MODE1\nDATAFILE \"data.bin\" #4096 00:00:50\n"
         "TRACK AUDIO\nPREGAP 00:02:00\nAUDIOFILE \"w.wav\" 0\n"
         "TRACK AUDIO\nFILE \"w.wav\" 00:01:00 00:00:30\n",
         [](const Files& f) {
             Disc d;
             // The expected disc has silence for a data track, and its 50 sectors still count
             // towards where the next track begins. The silence after it is the PREGAP of
             // 00:02:00, 150 sectors.
             d.Track(kData); d.Silence(50);
             d.Silence(150);
             d.Track(); d.Bytes(f.wav, 0, 150);
             d.Track(); d.Bytes(f.wav, 75 * kSector, 30);
             d.End();
             return d;
         }},
        {"flags, ISRC, CATALOG, CD_TEXT, comments, keywords in lower case",
         "// a disc with everything said of it\nCD_DA\nCATALOG \"0123456789012\"\n"
         "CD_TEXT {\n  LANGUAGE_MAP { 0 : EN 1 : 9 }\n  LANGUAGE 0 {\n    TITLE \"Disc \\\"One\\\"\"\n"
         "    PERFORMER \"Band\"\n    SIZE_INFO { 1, 2, 3 }\n  }\n  LANGUAGE 1 { TITLE \"Other\" }\n}\n"
         "TRACK AUDIO\nCOPY\nPRE_EMPHASIS\nISRC \"USABC9912345\"\n"
         "CD_TEXT { LANGUAGE 0 { TITLE \"First\" PERFORMER \"Singer\" SONGWRITER \"Writer\" } }\n"
         "FILE \"b.raw\" 0 00:00:40 // the first forty\n"
         "track audio\nno copy\nfour_channel_audio\nfile \"b.raw\" 00:00:40 00:00:40\n"
         "TRACK AUDIO\nNO PRE_EMPHASIS\nTWO_CHANNEL_AUDIO\nCOPY\n"
         "CD_TEXT { LANGUAGE 0 { TITLE \"\\351t\\351\" PERFORMER \"Bj\303\266rk\" } }\n"
         "FILE \"b.raw\" 00:01:05 00:00:05\n",
         [](const Files& f) {
             Disc d;
             // A flag that is not named, or named after NO, stays clear: track 2 says no copy and
             // has only the four-channel bit. 00:01:05 is sector 80, where the 40 + 40 sectors
             // before it end.
             d.Track(kCopy | kPreEmphasis); d.Bytes(f.b, 0, 40);
             d.Track(kFourChannel); d.Bytes(f.b, 40 * kSector, 40);
             d.Track(kCopy); d.Bytes(f.b, 80 * kSector, 5);
             d.End();
             return d;
         }},
        {"as cdrdao read-cd writes a disc: one big-endian file, CD-Text with empty items, START after FILE",
         "CD_DA\n\nCD_TEXT {\n  LANGUAGE_MAP {\n    0 : EN\n  }\n\n  LANGUAGE 0 {\n    TITLE \"Album\"\n"
         "    PERFORMER \"Artist\"\n    DISC_ID \"\"\n    UPC_EAN \"\"\n  }\n}\n\n"
         "// Track 1\nTRACK AUDIO\nNO COPY\nNO PRE_EMPHASIS\nTWO_CHANNEL_AUDIO\n"
         "CD_TEXT {\n  LANGUAGE 0 {\n    TITLE \"Song\"\n    PERFORMER \"Artist\"\n    ISRC \"\"\n  }\n}\n"
         "FILE \"a.raw\" 0 00:02:00\n\n\n"
         "// Track 2\nTRACK AUDIO\nNO COPY\nNO PRE_EMPHASIS\nTWO_CHANNEL_AUDIO\n"
         "FILE \"a.raw\" 00:02:00 00:02:50\nSTART 00:00:20\n\n\n"
         "// Track 3\nTRACK AUDIO\nNO COPY\nNO PRE_EMPHASIS\nTWO_CHANNEL_AUDIO\n"
         "FILE \"a.raw\" 00:04:50\n",
         [](const Files& f) {
             Disc d;
             d.Track(); d.Bytes(f.a, 0, 150);
             // START 00:00:20 counts from the beginning of the track's own FILE at sector 150, so
             // 20 of its 200 sectors form the gap and 180 the track.
             d.Bytes(f.a, 150 * kSector, 20);
             d.Track(); d.Bytes(f.a, 170 * kSector, 180);
             d.Track(); d.Bytes(f.a, 350 * kSector, 50);
             d.End();
             return d;
         }},
    };
}

TEST_F(TocImage, LayoutsReadAsTheirFilesSay) {
    std::vector<Case> cases = Cases();
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].name);
        Use(cases[i].toc);
        EXPECT_EQ(imagedisc::Reason('E'), "");
        EXPECT_EQ(imagedisc::Compare(imagedisc::ReadDisc('E'), cases[i].want(files)), "");
    }
}

// What the .toc says of the disc and its tracks, through PlatformQueryDiscText.
TEST_F(TocImage, TextsAndIndexPointsAnswerTheQueries) {
    std::vector<Case> cases = Cases();
    const struct {
        // Index points are disc sectors, the first 150 included. In case 2, track 1 starts at 150
        // + 30 = 180, so INDEX02 is 180 + 40 = 220. Track 2's gap opens at 180 + 75 = 255, the
        // track at 275, and its INDEX 00:00:10 and 00:00:30 fall on 285 and 305. PREGAP answers
        // only for a gap written with that statement; one made by START has INDEX00 alone.
        size_t tocCase;
        ULONG track;
        const char* key;
        std::string value;  // "(rc 232)": the disc does not hold it
    } rows[] = {
        {7, 0, "CATALOG", "0123456789012"},
        {7, 0, "TITLE", "Disc \"One\""},
        {7, 0, "PERFORMER", "Band"},
        {7, 0, "SONGWRITER", "(rc 232)"},
        {7, 1, "TITLE", "First"},
        {7, 1, "PERFORMER", "Singer"},
        {7, 1, "SONGWRITER", "Writer"},
        {7, 1, "ISRC", "USABC9912345"},
        {7, 2, "TITLE", "(rc 232)"},
        {7, 2, "ISRC", "(rc 232)"},
        {7, 3, "TITLE", "\xC3\xA9t\xC3\xA9"},  // ISO 8859-1 in the file
        {7, 3, "PERFORMER", "Bj\xC3\xB6rk"},    // UTF-8 in the file
        {7, 0, "HTOA", "(rc 232)"},
        {2, 1, "PREGAP", "30"},
        {2, 1, "INDEX00", "150"},
        {2, 1, "INDEX02", "220"},
        {2, 2, "INDEX00", "255"},
        {2, 2, "PREGAP", "(rc 232)"},
        {2, 2, "INDEX02", "285"},
        {2, 2, "INDEX03", "305"},
        {2, 2, "INDEX04", "(rc 232)"},
        {2, 3, "INDEX00", "355"},
        {8, 0, "TITLE", "Album"},
        {8, 1, "TITLE", "Song"},
        {8, 1, "ISRC", "(rc 232)"},   // CD-Text's own empty ISRC item is not the track's ISRC
        {8, 2, "INDEX00", "300"},
        {8, 2, "TITLE", "(rc 232)"},
        {4, 0, "HTOA", "20"},
        {4, 1, "INDEX00", "150"},
        {4, 1, "PREGAP", "(rc 232)"},
    };
    // Matches no row, so the first one loads its disc. After that the file is written again only
    // where tocCase changes, so rows of one case are best kept together.
    size_t used = SIZE_MAX;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + rows[i].key);
        if (rows[i].tocCase != used) {
            used = rows[i].tocCase;
            Use(cases[used].toc);
        }
        EXPECT_EQ(imagedisc::Text('E', rows[i].track, rows[i].key), rows[i].value);
    }
}

// The same disc twice: a cue sheet over a little-endian BIN, and a .toc over
// the big-endian copy of that BIN (its data track from the BIN itself), both
// with names relative to their own folder while the process works in another.
TEST_F(TocImage, SameAudioAsTheCueOverTheLittleEndianBin) {
    fixtures::ImageLayout plan;
    plan.tracks.resize(4);
    // The four tracks take up 300, 75 + 250, 10 + 120 and 100 sectors of the BIN. index0 is a gap
    // stored in the file, pregap one that is not, so the 40 of the third track appear only on the
    // disc.
    plan.tracks[0].sectors = 300;
    plan.tracks[1].sectors = 250;
    plan.tracks[1].index0 = 75;
    plan.tracks[2].sectors = 120;
    plan.tracks[2].pregap = 40;
    plan.tracks[2].index0 = 10;
    plan.tracks[2].flags = "DCP PRE";
    plan.tracks[3].sectors = 100;
    plan.tracks[3].data = true;
    fixtures::DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    ASSERT_TRUE(image.Valid());
    std::vector<uint8_t> bin = fixtures::ReadBytes(image.binPaths[0]);
    dir.Write("disc.be", imagedisc::AsText(Swapped(bin)));
    std::string toc = "CD_ROM\n";
    uint32_t cursor = 0;  // sectors of the BIN used so far
    for (const fixtures::ImageTrack& t : plan.tracks) {
        // pregap stays out of this sum because it has no bytes in the BIN. The cursor thus goes 0,
        // 300, 625, 755.
        uint32_t stored = t.index0 + t.sectors;
        if (t.data) {
            toc += "TRACK MODE1_RAW\nDATAFILE \"disc.bin\" #" + std::to_string(cursor * kSector) + " " +
                   fixtures::Msf(stored) + "\n";
        } else {
            toc += "TRACK AUDIO\n";
            if (t.flags.find("DCP") != std::string::npos) toc += "COPY\n";
            if (t.flags.find("PRE") != std::string::npos) toc += "PRE_EMPHASIS\n";
            // The silence that no file holds comes first, then the gap that is stored, then START,
            // then the track itself: in the third track 40 + 10 sectors lie before START.
            if (t.pregap) toc += "SILENCE " + fixtures::Msf(t.pregap) + "\n";
            if (t.index0) toc += "FILE \"disc.be\" " + fixtures::Msf(cursor) + " " + fixtures::Msf(t.index0) + "\n";
            if (t.pregap || t.index0) toc += "START\n";
            toc += "FILE \"disc.be\" " + fixtures::Msf(cursor + t.index0) + " " + fixtures::Msf(t.sectors) + "\n";
        }
        cursor += stored;
    }
    dir.Write("disc.toc", toc);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    // An empty folder: a name looked up here, and not beside the sheet that gives it, is not
    // found.
    TempDir elsewhere;
    ASSERT_EQ(chdir(elsewhere.path.c_str()), 0);
    fixtures::UseDrives(dir.path, {{'E', "image", image.cuePath}, {'F', "image", dir.File("disc.toc")}});
    imagedisc::Seen cue = imagedisc::ReadDisc('E');
    imagedisc::Seen fromToc = imagedisc::ReadDisc('F');
    // Goes back before the next ASSERT, which could otherwise end the test with the process still
    // in the folder of elsewhere.
    ASSERT_EQ(chdir(cwd), 0);
    ASSERT_EQ(cue.rc, 0u) << cue.failed;
    EXPECT_EQ(cue.disc.starts.size(), 4u);
    EXPECT_EQ(imagedisc::Reason('F'), "");
    EXPECT_EQ(imagedisc::Compare(fromToc, cue.disc), "");
    // Both equal the fixture's own account of the disc, sector by sector.
    for (const fixtures::DiscImage::Track& t : image.tracks) {
        if (t.data) continue;
        std::vector<uint8_t> want = image.Expected(t.start, image.TrackEnd(t.number) - t.start);
        // Disc sectors begin at kLeadIn but the audio read begins at byte 0, so the lead-in is
        // taken off before scaling.
        size_t at = size_t(t.start - fixtures::kLeadIn) * kSector;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), fromToc.disc.audio.begin() + static_cast<long>(at)))
            << "track " << t.number;
    }
}

// A broken or hostile .toc: a drive without a disc, and the reason naming
// the file, the line and what is wrong.
TEST_F(TocImage, RefusalsSayWhereAndWhy) {
    // Nothing writes to this pipe, so a reader that simply opened it would wait without end. The
    // row for it expects an answer, so the kind of file has to be known first.
    ASSERT_EQ(mkfifo(dir.File("fifo.raw").c_str(), 0600), 0);
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "TRACK AUDIO\nFILE \"b.raw\" 0 00:00:01\n";
    // Two MiB on a single line; the size limit refuses it, so the reason names no line.
    std::string longLine = "TRACK AUDIO\nFILE \"" + std::string(2 << 20, 'x') + "\" 0\n";
    // Where a single statement is at fault, its line is named. What can be judged only once the
    // track is complete, such as an INDEX past its end or a track with no sectors, names the line
    // of its TRACK. b.raw holds 200 sectors, 00:02:50, so a start at 00:03:00 lies outside it.
    const struct {
        std::string toc;
        // Only the beginning of the reason is given; the text after it may change without touching
        // the row.
        std::string reason;
    } rows[] = {
        {"TRACK AUDIO\nFILE \"missing.raw\" 0\n", "disc.toc: line 2: cannot open missing.raw: no such file"},
        {"TRACK AUDIO\nFILE \"sub\" 0\n", "disc.toc: line 2: cannot open sub: a directory"},
        {"TRACK AUDIO\nFILE \"fifo.raw\" 0\n", "disc.toc: line 2: cannot open fifo.raw: a device or pipe"},
        {"TRACK AUDIO\nFILE \"/dev/zero\" 0\n", "disc.toc: line 2: cannot open zero: a device or pipe"},
        {"TRACK AUDIO\nFILE \"disc.toc\" 0\n", "disc.toc: line 2: disc.toc is the .toc file itself"},
        {"TRACK AUDIO\nFILE \"b.raw\" 0 10:00:00\n", "disc.toc: line 2: length runs past the end of b.raw"},
        {"TRACK AUDIO\nFILE \"b.raw\" 00:03:00\n", "disc.toc: line 2: start lies past the end of b.raw"},
        {"TRACK AUDIO\n\nFILE \"b.raw\" 0 00:00:75\n", "disc.toc: line 3: length 00:00:75 is not MM:SS:FF"},
        {"TRACK AUDIO\nFILE \"b.raw\" 0 100\n", "disc.toc: line 2: length 100 is not a whole number of sectors"},
        {"TRACK AUDIO\nFILE \"b.raw\" 0\nSTART 300\n", "disc.toc: line 3: START 300 is not a whole number of sectors"},
        {"TRACK AUDIO\nFILE \"b.raw\" -1\n", "disc.toc: line 2: start missing or not a number: -1"},
        {"TRACK AUDIO\nFILE b.raw 0\n", "disc.toc: line 2: FILE: a file name in double quotes expected"},
        {"TRACK AUDIO\nFILE \"b.raw 0\n", "disc.toc: line 2: a string without its closing quote"},
        {"TRACK AUDIO\nFILE \"w.wav\" SWAP 0\n", "disc.toc: line 2: SWAP on a WAVE file"},
        {"TRACK AUDIO\nFILE \"mono.wav\" 0\n", "disc.toc: line 2: cannot open mono.wav: not 16-bit stereo 44 100 Hz audio"},
        {"TRACK AUDIO\nFILE \"w.wav\" #44 0\n", "disc.toc: line 2: #byte offset on a WAVE file"},
        {"TRACK AUDIO\nDATAFILE \"data.bin\"\n", "disc.toc: line 2: DATAFILE in an audio track"},
        {"TRACK MODE1\nFILE \"b.raw\" 0\n", "disc.toc: line 2: FILE in a data track"},
        {"TRACK MODE1\nDATAFILE \"data.bin\" 100\n", "disc.toc: line 2: length 100 is not a whole number of sectors (2048 bytes each)"},
        {"TRACK AUDIO\nFIFO \"x\" 00:01:00\n", "disc.toc: line 2: FIFO sources are not read"},
        {"TRACK AUDIO\nFILE \"b.raw\" 0\nPREGAP 00:00:10\n", "disc.toc: line 3: PREGAP must come before"},
        {"TRACK AUDIO\nSTART\nFILE \"b.raw\" 0\nSTART\n", "disc.toc: line 4: a second START"},
        {"TRACK AUDIO\nFILE \"b.raw\" 0\nINDEX 00:00:20\nINDEX 00:00:10\n", "disc.toc: line 4: INDEX positions must increase"},
        {"TRACK AUDIO\nFILE \"b.raw\" 0 00:00:10\nINDEX 00:00:20\n", "disc.toc: line 1: track 1: INDEX past the track's end"},
        {"TRACK AUDIO\nFILE \"b.raw\" 0 00:00:10\nSTART 00:00:10\n", "disc.toc: line 1: track 1: START or PREGAP leaves nothing"},
        {"TRACK AUDIO\nTRACK AUDIO\nFILE \"b.raw\" 0\n", "disc.toc: line 1: track 1 holds no sectors"},
        {"TRACK AUDIO\nNO FOUR_CHANNEL_AUDIO\n", "disc.toc: line 2: NO must be followed by COPY or PRE_EMPHASIS"},
        {"TRACK AUDIO\nISRC \"US-AB-99-12345\"\n", "disc.toc: line 2: ISRC must be"},
        {"CATALOG \"12345\"\nTRACK AUDIO\n", "disc.toc: line 1: CATALOG must be 13 digits"},
        {"TRACK DSD\n", "disc.toc: line 1: TRACK mode DSD not known"},
        {"CD_DA\nWOBBLE 3\nTRACK AUDIO\n", "disc.toc: line 2: unknown statement WOBBLE before the first TRACK"},
        {"TRACK AUDIO\nFILE \"b.raw\" 0\nWOBBLE\n", "disc.toc: line 3: unknown statement WOBBLE"},
        {"CD_TEXT { LANGUAGE 0 { TITLE \"x\" }\nTRACK AUDIO\n", "disc.toc: line 2: LANGUAGE or '}' expected in CD_TEXT"},
        {"CD_TEXT { LANGUAGE 9 { } }\n", "disc.toc: line 1: LANGUAGE number out of 0..7"},
        {"CD_TEXT { LANGUAGE 0 { SIZE_INFO { 1, 300 } } }\n", "disc.toc: line 1: a byte of 0..255 expected"},
        {"CD_DA\n", "disc.toc: line 2: no TRACK"},
        {"", "disc.toc: line 1: no TRACK"},
        {std::string("TRACK AUDIO\0", 12), "disc.toc: line 1: holds NUL bytes"},
        {"TRACK AUDIO\nSILENCE 100:00:00\n", "disc.toc: line 2: image longer than 99 minutes"},
        {hundred, "disc.toc: line 199: more than 99 tracks"},
        {longLine, "disc.toc: larger than 1024 KiB"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        // Cut to 60 characters, as one row is more than two million long.
        SCOPED_TRACE(std::to_string(i) + " " + rows[i].toc.substr(0, 60));
        Use(rows[i].toc);
        imagedisc::Seen seen = imagedisc::ReadDisc('E');
        EXPECT_EQ(seen.rc, static_cast<APIRET>(ERROR_NOT_READY)) << seen.failed;
        EXPECT_EQ(seen.failed, "disc");
        std::string reason = imagedisc::Reason('E');
        EXPECT_EQ(reason.substr(0, rows[i].reason.size()), rows[i].reason) << reason;
        // 21 is ERROR_NOT_READY: without a disc the query says so, and not the 232 that a readable
        // disc gives for a text it does not hold.
        EXPECT_EQ(imagedisc::Text('E', 1, "TITLE"), "(rc 21)");
    }
}

// A keyword counts in any case and only as itself (a word one letter longer
// or shorter, or with its last letter changed, is not it, however long), and
// a word ends where a comment begins.
TEST_F(TocImage, KeywordsInAnyCaseAndNothingLikeThem) {
    const std::string file = "FILE \"b.raw\" 0\n";
    // The rows with a disc show what is let through: TITLES and TITL are passed over, so no TITLE
    // is found, and in 0//00:00:01 the comment begins right after the 0, so the time is not taken
    // as a length. The mode names are tried one letter short and one letter long.
    const struct {
        std::string toc;
        std::string result;  // the disc's TITLE ("(rc 232)": none), else the reason's start
        bool disc;
    } rows[] = {
        {"cd_da\nCd_Text { language 0 { title \"x\" } }\ntrack audio\n" + file, "x", true},
        {"CD_TEXT { LANGUAGE 0 { TITLES \"x\" TITL \"y\" } }\nTRACK AUDIO\n" + file, "(rc 232)", true},
        {"TRACK AUDIO\nFILE \"b.raw\" 0//00:00:01\n", "(rc 232)", true},
        {"CD_TEXT { language_map { 0 : 9 } LANGUAGE 0 { Title \"t\" } }\nTRACK AUDIO\nFour_Channel_Audio\n"
         "no pre_emphasis\n" + file + "TRACK mode2_form_mix\nZERO 2332\n",
         "t", true},
        {"TRACK AUDIO\nFILE \"b.raw\" 0 00:00:01", "(rc 232)", true},
        {"CD_DA\ncd_da\nTRACK AUDIO\n", "disc.toc: line 2: a second disc type", false},
        {"CD_DAX", "disc.toc: line 1: unknown statement CD_DAX before the first TRACK", false},
        {"TRACK AUDIO\n" + file + "AB/CDEFGH/IJKLMNOP/Q\n", "disc.toc: line 3: unknown statement AB/CDEFGH/IJKLMNOP/Q", false},
        {"CD_DAX\nTRACK AUDIO\n", "disc.toc: line 1: unknown statement CD_DAX before the first TRACK", false},
        {"TRACKS AUDIO\n", "disc.toc: line 1: unknown statement TRACKS before the first TRACK", false},
        {"TRACK AUDIOS\n", "disc.toc: line 1: TRACK mode AUDIOS not known", false},
        {"TRACK MODE2_FORM_MI\n", "disc.toc: line 1: TRACK mode MODE2_FORM_MI not known", false},
        {"TRACK MODE2_FORM_MIXX\n", "disc.toc: line 1: TRACK mode MODE2_FORM_MIXX not known", false},
        {"TRACK MODE2_FORM3\n", "disc.toc: line 1: TRACK mode MODE2_FORM3 not known", false},
        {"TRACK AUDIO\nno four_channel_audio\n", "disc.toc: line 2: NO must be followed by COPY", false},
        {"TRACK AUDIO\nFOUR_CHANNEL_AUDIOS\n", "disc.toc: line 2: unknown statement FOUR_CHANNEL_AUDIOS", false},
        {"TRACK AUDIO\n" + file + "SILENCE_AND_THEN_MORE_THAN_24 588\n",
         "disc.toc: line 3: unknown statement SILENCE_AND_THEN_MORE_THAN_24", false},
        {"TRACK AUDIO\nFILE \"b.raw\" 0 00:00:01/\n", "disc.toc: line 2: length 00:00:01/ is not MM:SS:FF", false},
        {"TRACK AUDIO\nFILE \"b.raw\" #4/2 0\n", "disc.toc: line 2: #4/2 is not a byte offset", false},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + rows[i].toc);
        Use(rows[i].toc);
        imagedisc::Seen seen = imagedisc::ReadDisc('E');
        if (rows[i].disc) {
            EXPECT_EQ(seen.rc, 0u) << imagedisc::Reason('E');
            EXPECT_EQ(imagedisc::Text('E', 0, "TITLE"), rows[i].result);
            continue;
        }
        EXPECT_EQ(seen.rc, static_cast<APIRET>(ERROR_NOT_READY)) << seen.failed;
        std::string reason = imagedisc::Reason('E');
        EXPECT_EQ(reason.substr(0, rows[i].result.size()), rows[i].result) << reason;
    }
}

// An ISRC is ASCII letters and digits whatever the locale of the program
// reading the file: in a single-byte locale the C library counts "\xC4" as
// an upper-case letter.
TEST_F(TocImage, IsrcsReadTheSameInEveryLocale) {
    const std::string file = "FILE \"b.raw\" 0\n";
    for (const char* locale : {"tr_TR.ISO-8859-9", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(locale);
        fixtures::CtypeLocale in(locale);
        // GTEST_SKIP leaves the whole test, so when the first locale cannot be made the second is
        // not tried.
        if (!in.Made()) GTEST_SKIP() << "no localedef or source to make " << locale;
        Use("TRACK AUDIO\nISRC \"DEMUA0000001\"\n" + file);
        EXPECT_EQ(imagedisc::ReadDisc('E').rc, 0u) << imagedisc::Reason('E');
        EXPECT_EQ(imagedisc::Text('E', 1, "ISRC"), "DEMUA0000001");
        // The literal is split because a hex escape takes in every hex digit that follows, so an E
        // right after \xC4 would become part of it. The code keeps its 12 characters, which leaves
        // the first one as the only fault.
        Use("TRACK AUDIO\nISRC \"\xC4" "EMUA0000001\"\n" + file);
        EXPECT_EQ(imagedisc::ReadDisc('E').rc, static_cast<APIRET>(ERROR_NOT_READY));
        EXPECT_EQ(imagedisc::Reason('E').substr(0, 30), "disc.toc: line 2: ISRC must be");
    }
}

// The drive's target itself missing, a folder or a pipe, for both formats.
TEST_F(TocImage, TargetsThatCannotBeReadSayWhy) {
    ASSERT_EQ(mkdir(dir.File("folder.toc").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(dir.File("folder.nrg").c_str(), 0755), 0);
    ASSERT_EQ(mkfifo(dir.File("pipe.toc").c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(dir.File("pipe.nrg").c_str(), 0600), 0);
    // These reasons are compared as a whole, not by their beginning. The two formats word the same
    // fault differently, so each has its own three rows.
    const struct {
        const char* target;
        const char* reason;
    } rows[] = {
        {"missing.toc", "missing.toc: cannot read the .toc file: no such file or directory"},
        {"folder.toc", "folder.toc: not a file"},
        {"pipe.toc", "pipe.toc: not a file"},
        {"missing.nrg", "missing.nrg: cannot open the image: no such file or directory"},
        {"folder.nrg", "folder.nrg: cannot open the image: a directory, not a file"},
        {"pipe.nrg", "pipe.nrg: cannot open the image: a device or pipe, not a file"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.target);
        fixtures::UseDrives(dir.path, {{'E', "image", dir.File(row.target)}});
        imagedisc::Seen seen = imagedisc::ReadDisc('E');
        EXPECT_EQ(seen.rc, static_cast<APIRET>(ERROR_NOT_READY));
        EXPECT_EQ(imagedisc::Reason('E'), row.reason);
    }
}

// Mutated .toc files: each shows a disc whose every audio sector reads, or
// no disc and a reason naming the file.
TEST_F(TocImage, MutatedFilesShowADiscOrSayWhy) {
    // Valid as it stands: #4 skips one sample of b.raw, and the start at 58800 samples, sector
    // 100, plus 75 sectors still fits in its 200. b.raw is big-endian, so SWAP reads it in the
    // wrong order, which does not matter, as no audio is compared here.
    const std::string valid =
        "CD_DA\nCATALOG \"0123456789012\"\nCD_TEXT { LANGUAGE_MAP { 0 : EN } LANGUAGE 0 { TITLE \"t\" } }\n"
        "TRACK AUDIO\nISRC \"USABC9912345\"\nFILE \"a.raw\" 0 00:01:00\n"
        "TRACK AUDIO\nPREGAP 00:00:10\nAUDIOFILE \"b.raw\" SWAP #4 58800 00:01:00\nINDEX 00:00:30\n"
        "TRACK AUDIO\nFILE \"a.raw\" 00:02:00 00:00:20\nSTART\nSILENCE 00:00:05\nFILE \"w.wav\" 0 00:00:40\n";
    // The seed is fixed, so the case number in a failure message leads to the same text on the
    // next run.
    robust::Rng rng(0x70C);
    int discs = 0;
    const int kCases = 400;
    for (int i = 0; i < kCases; ++i) {
        SCOPED_TRACE("case " + std::to_string(i));
        Use(i == 0 ? valid : robust::MutateMany(valid, rng, 1 + static_cast<int>(rng.Below(3))));
        imagedisc::Seen seen = imagedisc::ReadDisc('E');
        // Case 0 is the unmutated text. If it were refused, the mutants would start from something
        // broken and prove little.
        if (i == 0) {
            EXPECT_EQ(seen.rc, 0u) << imagedisc::Reason('E');
        }
        if (seen.rc == 0) {
            ++discs;
        } else {
            EXPECT_EQ(seen.failed, "disc");
            EXPECT_EQ(imagedisc::Reason('E').rfind("disc.toc: ", 0), 0u) << imagedisc::Reason('E');
        }
        if (HasFailure()) return;
    }
    // Case 0 accounts for one disc, so at least one mutant must show a disc and at least one must
    // be refused; otherwise one of the outcomes above went untested.
    EXPECT_GT(discs, 1);
    EXPECT_LT(discs, kCases);
}

}  // namespace
