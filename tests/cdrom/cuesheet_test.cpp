// Cue sheets as people keep them, through the real path: DosOpen and
// DosDevIOCtl of the cdrom library, the driver module, its cue reader and
// its sector sources, over small files (raw either byte order, WAV, FLAC,
// AIFF) whose samples encode the disc sector they must land on, so that any
// misplaced sector, byte order or gap shows at once.
#include <gtest/gtest.h>
#include <sndfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cdrom/cdrom.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

using fixtures::TempDir;

// One sector is 588 stereo frames of two 16-bit samples, 4 bytes a frame: 588 * 4 = 2352. The two
// constants must change together, since file sizes are computed from the first and the length of
// the Ogg material from the second.
constexpr ULONG kSector = 2352;
constexpr ULONG kFrames = 588;

// kWavChunks: a WAV written by hand, an odd-sized chunk (with its pad byte)
// and an extensible format chunk before the samples.
enum class Kind { kBinary, kMotorola, kWav, kWavChunks, kFlac, kAiff, kWav24, kMono, kRate48k };

// Appends the low `bytes` bytes of v, least significant first: PutLe(&s, 0xFFFE, 2) adds FE, then
// FF. `bytes` must not exceed 4, because shifting a 32-bit value by 32 or more is undefined.
void PutLe(std::string* out, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) *out += static_cast<char>(v >> (8 * i));
}

// Writes `count` sectors of the pattern of disc sectors first.. into `path`
// as `kind`; `extraFrames` stereo frames of the next sector follow (a file
// that does not end on a sector).
void WritePatternFile(const std::string& path, Kind kind, uint32_t first, uint32_t count,
                      uint32_t extraFrames = 0) {
    // The samples are built in memory once, little-endian as the pattern gives them, and each kind
    // below only wraps or converts these bytes. An extra frame takes 4 bytes, so 200 sectors and
    // 100 frames make 470,400 + 400 bytes.
    std::vector<uint8_t> bytes(size_t(count) * kSector + size_t(extraFrames) * 4);
    for (uint32_t i = 0; i < count; ++i) fixtures::PatternSector(first + i, &bytes[size_t(i) * kSector]);
    if (extraFrames) {
        // The tail is the start of the sector that would come next, so a reader that counted the
        // partial sector would find plausible samples there and not an obvious hole. It is copied
        // out of a single sector, hence extraFrames must stay at or below 588.
        std::vector<uint8_t> last(kSector);
        fixtures::PatternSector(first + count, last.data());
        memcpy(&bytes[size_t(count) * kSector], last.data(), size_t(extraFrames) * 4);
    }
    // Built by hand because the chunk layout is the point here. Each chunk is a four-letter name,
    // a 32-bit little-endian length and that many bytes; the chunks are put together in `body` so
    // that the RIFF length can be taken from its final size.
    if (kind == Kind::kWavChunks) {
        std::string fmt, file;
        PutLe(&fmt, 0xFFFE, 2);
        PutLe(&fmt, 2, 2);
        PutLe(&fmt, 44100, 4);
        PutLe(&fmt, 44100 * 4, 4);
        PutLe(&fmt, 4, 2);
        PutLe(&fmt, 16, 2);
        // The extension that follows is 22 bytes long: 2 for the valid bits, 4 for the channel
        // mask and 16 for the sub-format. With the 18 bytes up to and including this field the
        // whole chunk comes to 40.
        PutLe(&fmt, 22, 2);
        PutLe(&fmt, 16, 2);
        PutLe(&fmt, 3, 4);
        // The length is passed explicitly because the bytes include NULs, and a plain literal
        // would end at the first one.
        fmt += std::string("\x01\x00\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 16);
        std::string list = "INFOISFT";
        PutLe(&list, 5, 4);
        list += "test";
        list += '\0';  // 5 bytes of text: an odd chunk, then its pad byte
        std::string body = "WAVE";
        body += "fmt ";
        PutLe(&body, static_cast<uint32_t>(fmt.size()), 4);
        body += fmt + "LIST";
        // The length written is 17 (8 + 4 + 5), without the pad byte. The pad is added after the
        // chunk so that "data" starts on an even offset; a reader that trusts the length alone
        // looks for the next chunk one byte too early.
        PutLe(&body, static_cast<uint32_t>(list.size()), 4);
        body += list + '\0' + "data";
        PutLe(&body, static_cast<uint32_t>(bytes.size()), 4);
        body.append(bytes.begin(), bytes.end());
        file = "RIFF";
        // The RIFF length covers "WAVE" and all the chunks but not the 8 bytes of "RIFF" and the
        // length itself, so it is exactly the size of `body`.
        PutLe(&file, static_cast<uint32_t>(body.size()), 4);
        // A failed ASSERT leaves only this helper, which is why it must return void. The calling
        // test goes on and fails again on the file that is not there.
        ASSERT_TRUE(fixtures::WriteText(path, file + body));
        return;
    }
    if (kind == Kind::kBinary || kind == Kind::kMotorola) {
        if (kind == Kind::kMotorola) {
            // Swapping the two bytes of each sample gives the big-endian form. The sheet then has
            // to say MOTOROLA to get the same pattern back; read as BINARY, each sector would
            // differ.
            for (size_t i = 0; i + 1 < bytes.size(); i += 2) std::swap(bytes[i], bytes[i + 1]);
        }
        ASSERT_TRUE(fixtures::WriteText(path, std::string(bytes.begin(), bytes.end())));
        return;
    }
    SF_INFO info = {};
    info.channels = kind == Kind::kMono ? 1 : 2;
    info.samplerate = kind == Kind::kRate48k ? 48000 : 44100;
    int sub = kind == Kind::kWav24 ? SF_FORMAT_PCM_24 : SF_FORMAT_PCM_16;
    // The kind picks the container, not the ending of the path: apart from kFlac and kAiff, what
    // reaches this line is written as WAV. Each refused kind departs from 16-bit stereo at 44,100
    // Hz in just one property, so the reason the drive gives can be tied to that property.
    info.format = (kind == Kind::kFlac ? SF_FORMAT_FLAC : kind == Kind::kAiff ? SF_FORMAT_AIFF : SF_FORMAT_WAV) | sub;
    SNDFILE* f = sf_open(path.c_str(), SFM_WRITE, &info);
    ASSERT_NE(f, nullptr) << sf_strerror(nullptr);
    std::vector<short> samples(bytes.size() / 2);
    // Low byte first, whatever the machine's own order. libsndfile takes native shorts and
    // converts them to the byte order of the container, so the AIFF file ends up big-endian
    // without a swap here.
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<short>(bytes[2 * i] | bytes[2 * i + 1] << 8);
    sf_count_t frames = static_cast<sf_count_t>(samples.size() / 2);
    // sf_write_short counts single samples and sf_writef_short counts frames. For mono the same
    // number therefore writes only the first half of the samples, which is enough because the mono
    // file is there to be refused and its contents are never compared.
    if (info.channels == 1) {
        EXPECT_EQ(sf_write_short(f, samples.data(), frames), frames);
    } else {
        EXPECT_EQ(sf_writef_short(f, samples.data(), frames), frames);
    }
    sf_close(f);
}

// `first` does not place the file on the disc; the sheet does that. It only chooses which sector
// numbers are encoded in the samples, so it has to be worked out by hand from the sheet. If the
// two disagree, Check reports the sector and the pattern it found there.
struct File {
    std::string name;  // relative to the case's folder (sub-folders made)
    Kind kind;
    uint32_t first;    // the disc sector its first stored sector lands on
    uint32_t count;
    uint32_t extraFrames = 0;  // frames past the last whole sector
};

// Sector numbers are absolute and the first file begins at 150, so 00:00:00 in it is sector 150.
// The constructor is not explicit, which lets cases be written as nested braces: {{150, 300}, 550}
// is two tracks and a lead-out. leadOut is one past the last readable sector.
struct Expect {
    using Ranges = std::vector<std::pair<uint32_t, uint32_t>>;
    Expect(std::vector<uint32_t> s, uint32_t end, Ranges quiet = {}, int first = 1, uint32_t from = 0)
        : starts(std::move(s)), leadOut(end), silence(std::move(quiet)), firstTrack(first), readFrom(from) {}
    std::vector<uint32_t> starts;  // INDEX 01 of tracks firstTrack, firstTrack+1 ...
    uint32_t leadOut;
    Ranges silence;                // [from, to) read as zeros
    int firstTrack;
    uint32_t readFrom;             // first readable sector; 0: the first track's start
};

// One disc from both sides: the files and sheet that go in, and the table and sectors that must
// come out. Tests fill it in and pass it to Write, then hand `want` to ExpectDisc.
struct SheetCase {
    const char* name;
    std::vector<File> files;
    std::string sheetName;  // relative to the folder
    std::string sheet;      // "@" stands for the folder's absolute path
    Expect want;
};

class CueSheet : public ::testing::Test {
protected:
    // Runs after each test, so a drive left open is reported in the test that left it. A stray
    // handle would also matter to later sheets, because changed files are read again only once
    // every handle is closed.
    void TearDown() override { EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u); }
    // Writes a drive table in which E is an image drive over the given sheet. Tests call it again
    // for each case, since one fixture serves the whole table of cases.
    void UseSheet(const std::string& path) { fixtures::UseDrives(tables.path, {{'E', "image", path}}); }
    // Writes the files and the sheet of a case into a folder of its own;
    // returns the sheet's path.
    std::string Write(const SheetCase& c, const TempDir& folder) {
        for (const File& f : c.files) {
            std::string p = folder.File(f.name);
            // Names such as "audio/disc one.bin" need their sub-folder first; for a plain name the
            // parent is the case's folder, which exists already, and the call does nothing.
            std::filesystem::create_directories(std::filesystem::path(p).parent_path());
            WritePatternFile(p, f.kind, f.first, f.count, f.extraFrames);
        }
        std::string text = c.sheet;
        // Every '@' is replaced, wherever it stands, so a case cannot use the character for
        // anything else in its sheet.
        for (size_t at; (at = text.find('@')) != std::string::npos;) text.replace(at, 1, folder.path);
        // With no name given the sheet is disc.cue, the name that the expected refusal texts start
        // with.
        std::string sheet = folder.File(c.sheetName.empty() ? "disc.cue" : c.sheetName);
        EXPECT_TRUE(fixtures::WriteText(sheet, text));
        return sheet;
    }
    // Why drive E cannot be read, or an empty string when there is nothing to complain of. The
    // buffer is filled with 0xCC first, so the text can only end where the call put a NUL. The
    // drive is named by its letter alone here, while OpenDrive takes "E:".
    static std::string Reason() {
        char text[512];
        memset(text, 0xCC, sizeof text);
        EXPECT_EQ(PlatformQueryDriveReason('E', text, sizeof text), 0u);
        return text;
    }
    // A fixture member and not a local, so that the drive table stays on disk for as long as any
    // drive of the test is in use.
    TempDir tables;
};

// Reads [first, end) in requests of up to 20 sectors; rc of the first failure.
std::vector<uint8_t> ReadRange(CdDevice* dev, ULONG first, ULONG end, APIRET* rc) {
    // Only whole successful requests are appended, so after a failure the result ends where the
    // last good request did. Reading 150 to 460, for example, is 310 sectors: fifteen requests of
    // 20 and one of 10. When first equals end, nothing is read and rc is 0.
    std::vector<uint8_t> out;
    *rc = 0;
    for (ULONG s = first; s < end;) {
        USHORT n = static_cast<USHORT>(std::min<ULONG>(20, end - s));
        // A fresh 0xCC fill for each request, so bytes that a call claims to have read but never
        // wrote cannot pass as silence or as the previous chunk.
        std::vector<uint8_t> chunk(n * kSector, 0xCC);
        *rc = ReadLong(dev, 1, SectorToMsf(s), n, chunk.data(), n * kSector);
        if (*rc) break;
        out.insert(out.end(), chunk.begin(), chunk.end());
        s += n;
    }
    return out;
}

// The first sector that differs from the case's expectation, in words.
std::string Check(const Expect& want, uint32_t from, const std::vector<uint8_t>& got) {
    // `from` is the disc sector of the first byte of `got`. An empty result means that everything
    // given matches, which is also true of an empty buffer; the caller must check the length
    // itself, as ExpectDisc does.
    std::vector<uint8_t> sector(kSector);
    for (size_t i = 0; i < got.size() / kSector; ++i) {
        uint32_t s = from + static_cast<uint32_t>(i);
        bool silent = false;
        // The ranges are half open: {250, 330} makes 250 to 329 silent, and 330 must carry its
        // pattern again.
        for (const auto& [a, b] : want.silence) silent |= s >= a && s < b;
        if (silent) std::fill(sector.begin(), sector.end(), 0);
        else fixtures::PatternSector(s, sector.data());
        if (memcmp(sector.data(), &got[i * kSector], kSector) != 0) {
            // Naming the pattern actually found turns a failure into a distance. "sector 300: got
            // the pattern of 280" would mean that the audio landed 20 sectors late.
            return "sector " + std::to_string(s) + (silent ? " (silence)" : "") + ": got the pattern of " +
                   std::to_string(fixtures::PatternSectorOf(&got[i * kSector]));
        }
    }
    return "";
}

// The table of contents and every readable sector of the drive against a case.
void ExpectDisc(const Expect& want) {
    // Goes from the outside in: device status, first and last track and lead-out, the start of
    // each track, then every sector up to the lead-out. The table is asserted because the later
    // steps rely on it; the sector checks only expect, so that one run shows both a short read and
    // wrong contents.
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    ULONG status = 0;
    EXPECT_EQ(QueryDeviceStatus(&dev, &status), 0u);
    // A sheet that is accepted gives this exact value. RefusalsSayWhy expects the same number with
    // bit 0x800 added for a sheet that is not.
    EXPECT_EQ(status, 0x40000000u);
    USHORT lo = 0, hi = 0;
    ULONG leadOut = 0;
    ASSERT_EQ(QueryAudioDisc(&dev, &lo, &hi, &leadOut), 0u);
    EXPECT_EQ(lo, want.firstTrack);
    // The last track number is inclusive: two tracks starting from track 3 give 3 + 2 - 1 = 4.
    EXPECT_EQ(hi, want.firstTrack + want.starts.size() - 1);
    EXPECT_EQ(MsfToSector(leadOut), want.leadOut);
    for (size_t k = 0; k < want.starts.size(); ++k) {
        ULONG start = 0;
        BYTE control = 0xCC;
        ASSERT_EQ(QueryAudioTrack(&dev, static_cast<BYTE>(want.firstTrack + k), &start, &control), 0u);
        EXPECT_EQ(MsfToSector(start), want.starts[k]) << "track " << want.firstTrack + k;
    }
    // Audio may begin before INDEX 01 of the first track. With readFrom 150 and track 1 at 225,
    // the 75 hidden sectors are read and compared as well.
    uint32_t from = want.readFrom ? want.readFrom : want.starts.front();
    APIRET rc;
    std::vector<uint8_t> got = ReadRange(&dev, from, want.leadOut, &rc);
    EXPECT_EQ(rc, 0u);
    EXPECT_EQ(got.size(), size_t(want.leadOut - from) * kSector);
    EXPECT_EQ(Check(want, from, got), "");
    if (from > 150) {
        std::vector<uint8_t> buf(kSector);
        EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(from - 1), 1, buf.data(), kSector),
                  static_cast<ULONG>(ERROR_SECTOR_NOT_FOUND));
    }
    EXPECT_EQ(CloseDrive(&dev), 0u);
}

// Times are minutes, seconds and frames, with 75 frames to the second. 00:02:00 is 150 sectors
// into the file, so track 2 starts at 150 + 150 = 300, and a file of 400 sectors puts the lead-out
// at 550.
const char* const kTwoTracks = "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:02:00\n";

// The first cases store the same 400 sectors in different containers and expect one identical
// disc, so a difference can only come from the reader of that container. The later ones vary the
// layout: several files, gaps, hidden audio and a first track other than 1.
TEST_F(CueSheet, EveryFileTypeReadsAsItsSamples) {
    // The gap case, traced: disc.wav fills 150 to 249, POSTGAP adds 30 silent sectors up to 279,
    // PREGAP another 50 up to 329, so track 2 starts at 330 and its 50 sectors end at 380. In the
    // last case the file holds 200 sectors and 100 frames; the lead-out is 350, since the
    // incomplete sector is not counted.
    const SheetCase cases[] = {
        {"BINARY", {{"disc.bin", Kind::kBinary, 150, 400}}, "", std::string("FILE \"disc.bin\" BINARY\n") + kTwoTracks,
         {{150, 300}, 550}},
        {"MOTOROLA", {{"disc.bin", Kind::kMotorola, 150, 400}}, "",
         std::string("FILE \"disc.bin\" MOTOROLA\n") + kTwoTracks, {{150, 300}, 550}},
        {"WAVE over a WAV file", {{"disc.wav", Kind::kWav, 150, 400}}, "",
         std::string("FILE \"disc.wav\" WAVE\n") + kTwoTracks, {{150, 300}, 550}},
        {"WAVE over a WAV file with more chunks", {{"disc.wav", Kind::kWavChunks, 150, 400}}, "",
         std::string("FILE \"disc.wav\" WAVE\n") + kTwoTracks, {{150, 300}, 550}},
        {"WAVE over a FLAC file", {{"disc.flac", Kind::kFlac, 150, 400}}, "",
         std::string("FILE \"disc.flac\" WAVE\n") + kTwoTracks, {{150, 300}, 550}},
        {"AIFF (big-endian inside)", {{"disc.aiff", Kind::kAiff, 150, 400}}, "",
         std::string("FILE \"disc.aiff\" AIFF\n") + kTwoTracks, {{150, 300}, 550}},
        {"one FILE per track, each type",
         {{"1.flac", Kind::kFlac, 150, 100}, {"2.bin", Kind::kMotorola, 250, 120}, {"3.wav", Kind::kWav, 370, 90}},
         "",
         "FILE \"1.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
         "FILE \"2.bin\" MOTOROLA\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:00:20\n"
         "FILE \"3.wav\" WAVE\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n",
         {{150, 270, 370}, 460}},
        {"INDEX 00 at the end of the previous FILE",
         {{"1.flac", Kind::kFlac, 150, 100}, {"2.flac", Kind::kFlac, 250, 120}, {"3.flac", Kind::kFlac, 370, 90}},
         "",
         "FILE \"1.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 00 00:01:05\n"
         "FILE \"2.flac\" WAVE\n    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n    INDEX 00 00:01:35\n"
         "FILE \"3.flac\" WAVE\n    INDEX 01 00:00:00\n",
         {{150, 250, 370}, 460}},
        {"PREGAP and POSTGAP are silence that moves later tracks",
         {{"disc.wav", Kind::kWav, 150, 100}, {"2.bin", Kind::kBinary, 330, 50}}, "",
         "FILE \"disc.wav\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n    POSTGAP 00:00:30\n"
         "FILE \"2.bin\" BINARY\n  TRACK 02 AUDIO\n    PREGAP 00:00:50\n    INDEX 01 00:00:00\n",
         {{150, 330}, 380, {{250, 330}}}},
        {"hidden track one audio and INDEX 02", {{"disc.flac", Kind::kFlac, 150, 400}}, "",
         "FILE \"disc.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:01:00\n"
         "    INDEX 02 00:02:00\n  TRACK 02 AUDIO\n    INDEX 01 00:04:00\n",
         {{225, 450}, 550, {}, 1, 150}},
        {"a disc from track 3, FLAC not ending on a sector", {{"disc.flac", Kind::kFlac, 150, 200, 100}}, "",
         "FILE \"disc.flac\" WAVE\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n  TRACK 04 AUDIO\n    INDEX 01 00:01:00\n",
         {{150, 225}, 350, {}, 3}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].name);
        // A new folder for each case, because the cases reuse names such as disc.bin and disc.wav.
        // It has to outlive ExpectDisc, which reads the files through the drive.
        TempDir folder;
        UseSheet(Write(cases[i], folder));
        ExpectDisc(cases[i].want);
    }
}

// Every case puts the same 120 sectors under some name and varies only how the sheet spells it.
// Reading the pattern back from 150 to 269 proves that the right file was found, not merely that
// the sheet was accepted.
TEST_F(CueSheet, NamesAsPeopleWriteThem) {
    const std::string body = "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    // The byte-order mark stands in a literal of its own, since the F of FILE straight after \xBF
    // would be taken as another hex digit. The Windows path names a folder that does not exist
    // here, so the file can only be found by its last part, beside the sheet.
    const struct {
        const char* name;
        std::string onDisk;
        std::string sheet;
    } cases[] = {
        {"quoted, in a sub-folder", "audio/disc one.bin", "FILE \"audio/disc one.bin\" BINARY\n" + body},
        {"unquoted with a blank", "disc one.bin", "FILE disc one.bin BINARY\n" + body},
        {"absolute", "disc.bin", "FILE \"@/disc.bin\" BINARY\n" + body},
        {"another case than on disk", "Disc.BIN", "FILE \"disc.bin\" BINARY\n" + body},
        {"a Windows path elsewhere", "disc.bin", "FILE \"C:\\Rips\\Album\\disc.bin\" BINARY\n" + body},
        {"a Windows relative path", "audio/disc.bin", "FILE \"audio\\disc.bin\" BINARY\n" + body},
        {"UTF-8 with a byte-order mark", "Ünïcødé ✓.bin", "\xEF\xBB\xBF" "FILE \"Ünïcødé ✓.bin\" BINARY\n" + body},
        {"keywords in any case, CR LF, tabs, REM", "disc.bin",
         "rem COMMENT \"x\"\r\nRem DATE 1999\r\nfile\t\"disc.bin\"\tbinary\r\n\ttrack 01 audio\r\n\t\tindex 01 00:00:00\r\n"},
        {"CR line ends", "disc.bin", "FILE \"disc.bin\" BINARY\r  TRACK 01 AUDIO\r    INDEX 01 00:00:00\r"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].name);
        TempDir folder;
        SheetCase c{cases[i].name, {{cases[i].onDisk, Kind::kBinary, 150, 120}}, "", cases[i].sheet, {{150}, 270}};
        UseSheet(Write(c, folder));
        ExpectDisc(c.want);
    }
    {
        SCOPED_TRACE("Windows-1252, as rippers on Windows write");
        TempDir folder;
        WritePatternFile(folder.File("Café – live.bin"), Kind::kBinary, 150, 120);
        // The sheet's bytes E9 and 96 are é and an en dash in Windows-1252, while the name on disk
        // is UTF-8. The file is found only if the sheet is converted before the lookup.
        ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), "TITLE \"Caf\xE9 \x80\"\nFILE \"Caf\xE9 \x96 live.bin\" BINARY\n" + body));
        UseSheet(folder.File("disc.cue"));
        ExpectDisc({{150}, 270});
        char title[32];
        EXPECT_EQ(PlatformQueryDiscText('E', 0, "TITLE", title, sizeof title), 0u);
        // Texts are answered in UTF-8 whatever the sheet was written in: the single bytes E9 and
        // 80 come back as the multi-byte é and €.
        EXPECT_STREQ(title, "Café €");
    }
    {
        SCOPED_TRACE("UTF-16 with its mark");
        TempDir folder;
        WritePatternFile(folder.File("Ü.bin"), Kind::kBinary, 150, 120);
        std::string utf8 = "FILE \"Ü.bin\" BINARY\n" + body, utf16 = "\xFF\xFE";
        // The path class serves only as a converter from UTF-8 to UTF-16; the string is a whole
        // sheet and no file of that name is touched.
        std::u16string wide = std::filesystem::path(utf8).u16string();
        // Low byte first, to agree with the FF FE mark put at the front. The other order would
        // need the mark FE FF.
        for (char16_t c : wide) utf16 += {static_cast<char>(c & 0xFF), static_cast<char>(c >> 8)};
        ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), utf16));
        UseSheet(folder.File("disc.cue"));
        ExpectDisc({{150}, 270});
    }
}

// Relative names in a sheet belong to the sheet's folder, not to the process. The decoy a.bin in
// the working directory carries patterns from 9000 on, so taking it would show up at sector 150 as
// the pattern of 9000.
TEST_F(CueSheet, SameTableFromAnotherWorkingDirectory) {
    TempDir folder, elsewhere;
    SheetCase c{"relative names", {{"a.bin", Kind::kBinary, 150, 100}, {"b.flac", Kind::kFlac, 250, 80}}, "",
                "FILE a.bin BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                "FILE \"b.flac\" WAVE\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
                {{150, 250}, 330}};
    std::string sheet = Write(c, folder);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(elsewhere.path.c_str()), 0);
    // A file of the same name in the working directory must not be taken.
    WritePatternFile(elsewhere.File("a.bin"), Kind::kBinary, 9000, 100);
    UseSheet(sheet);
    ExpectDisc(c.want);
    // The working directory belongs to the whole process, so it is put back before the folder
    // `elsewhere` goes away and before other tests run.
    ASSERT_EQ(chdir(cwd), 0);
}

// The disc, traced: disc.bin fills 150 to 299 and INDEX 01 at 00:00:30 puts track 1 at 180.
// POSTGAP 15 and PREGAP 75 make 300 to 389 silent, so track 2 starts at 390 and its 250 sectors
// end at 640.
TEST_F(CueSheet, WhatTheSheetSaysIsAnswered) {
    TempDir folder;
    SheetCase c{"texts",
                {{"disc.bin", Kind::kBinary, 150, 150}, {"2.bin", Kind::kBinary, 390, 250}},
                "",
                "catalog 0724384960650\nTITLE \"Album 'one'\"\nPERFORMER Some Band\nSONGWRITER \"Ann\"\n"
                "FILE \"disc.bin\" BINARY\n"
                "  TRACK 01 AUDIO\n    TITLE \"Intro\"\n    PERFORMER \"Ann & Bob\"\n    isrc GBAYE0000351\n"
                "    FLAGS DCP PRE\n    INDEX 00 00:00:00\n    INDEX 01 00:00:30\n    INDEX 02 00:01:00\n"
                "    INDEX 03 00:01:30\n    POSTGAP 00:00:15\n"
                "FILE \"2.bin\" BINARY\n"
                "  TRACK 02 AUDIO\n    TITLE \"Say \"hi\"\"\n    SONGWRITER Cy\n    PREGAP 00:01:00\n"
                "    INDEX 01 00:00:00\n",
                {{180, 390}, 640, {{300, 390}}, 1, 150}};
    UseSheet(Write(c, folder));
    ExpectDisc(c.want);
    // Track 0 asks about the disc as a whole. Index answers are disc sectors (INDEX03 at 00:01:30
    // is 150 + 105 = 255), while HTOA, PREGAP and POSTGAP are lengths. INDEX00 of track 2 is 315
    // although the sheet has no such line: it is where the PREGAP begins. A quoted value ends at
    // the next quote, hence "Say ".
    const struct {
        ULONG track;
        const char* key;
        const char* value;  // null: ERROR_NO_DATA
    } cases[] = {
        {0, "CATALOG", "0724384960650"}, {0, "TITLE", "Album 'one'"}, {0, "PERFORMER", "Some Band"},
        {0, "SONGWRITER", "Ann"},        {0, "HTOA", "30"},           {0, "VENDOR", nullptr},
        {1, "TITLE", "Intro"},           {1, "PERFORMER", "Ann & Bob"}, {1, "SONGWRITER", nullptr},
        {1, "ISRC", "GBAYE0000351"},     {1, "INDEX00", "150"},      {1, "INDEX02", "225"},
        {1, "INDEX03", "255"},           {1, "INDEX04", nullptr},    {1, "POSTGAP", "15"},
        {1, "PREGAP", nullptr},          {2, "TITLE", "Say "},       {2, "SONGWRITER", "Cy"},
        {2, "PREGAP", "75"},             {2, "INDEX00", "315"},      {2, "ISRC", nullptr},
        {3, "TITLE", nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].key);
        char value[64];
        memset(value, 0xCC, sizeof value);
        APIRET rc = PlatformQueryDiscText('E', cases[i].track, cases[i].key, value, sizeof value);
        if (!cases[i].value) {
            EXPECT_EQ(rc, static_cast<APIRET>(ERROR_NO_DATA));
            // With no data to give, the call must leave the caller's buffer alone; the fill byte
            // in first place shows that not even a NUL was written.
            EXPECT_EQ(static_cast<uint8_t>(value[0]), 0xCC);
            continue;
        }
        ASSERT_EQ(rc, 0u);
        EXPECT_STREQ(value, cases[i].value);
        // Exactly the room for the value and its NUL, then one byte too few.
        size_t need = strlen(cases[i].value) + 1;
        EXPECT_EQ(PlatformQueryDiscText('E', cases[i].track, cases[i].key, value, static_cast<ULONG>(need)), 0u);
        EXPECT_EQ(PlatformQueryDiscText('E', cases[i].track, cases[i].key, value, static_cast<ULONG>(need - 1)),
                  static_cast<APIRET>(ERROR_BUFFER_OVERFLOW));
    }
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    ULONG start = 0;
    BYTE control = 0;
    ASSERT_EQ(QueryAudioTrack(&dev, 1, &start, &control), 0u);
    EXPECT_EQ(control, 0x20 | 0x10);  // DCP, PRE
    ASSERT_EQ(QueryAudioTrack(&dev, 2, &start, &control), 0u);
    // `control` still holds track 1's flags from the call before, so reading 0 also proves that a
    // track without a FLAGS line has its value written and does not just leave the old one.
    EXPECT_EQ(control, 0);
    EXPECT_EQ(CloseDrive(&dev), 0u);
    // An accepted sheet leaves no reason behind, so a non-empty text can be taken as a refusal.
    EXPECT_EQ(Reason(), "");
}

// Lossy files decode to samples of their own, so only their place on the
// disc is checked: Ogg Vorbis at 44 100 Hz is taken; Ogg Opus, which
// libsndfile decodes at 48 000 Hz, is refused with that rate.
TEST_F(CueSheet, OggFilesByTheirRate) {
    const struct {
        const char* what;
        int format;
        int rate;
        const char* reason;  // null: a disc
    } cases[] = {
        {"Vorbis", SF_FORMAT_OGG | SF_FORMAT_VORBIS, 44100, nullptr},
        {"Opus", SF_FORMAT_OGG | SF_FORMAT_OPUS, 48000, "line 1: FILE \"a.ogg\": not 16-bit stereo 44 100 Hz audio"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].what);
        TempDir folder;
        SF_INFO info = {};
        info.channels = 2;
        info.samplerate = cases[i].rate;
        info.format = cases[i].format;
        SNDFILE* f = sf_open(folder.File("a.ogg").c_str(), SFM_WRITE, &info);
        if (!f) {
            ADD_FAILURE() << "libsndfile writes no " << cases[i].what << ": " << sf_strerror(nullptr);
            continue;
        }
        // Both files last as long as 100 sectors. At 44,100 Hz that is 117,600 samples; at 48,000
        // Hz it is 117,600 * 48000 / 44100 = 128,000. The product is formed before the division so
        // that nothing is rounded away, and starting from size_t gives it room on a 64-bit build.
        std::vector<short> silence(size_t(100) * kFrames * 2 * cases[i].rate / 44100);
        sf_writef_short(f, silence.data(), static_cast<sf_count_t>(silence.size() / 2));
        sf_close(f);
        ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"),
                                        "FILE \"a.ogg\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
        UseSheet(folder.File("disc.cue"));
        CdDevice dev = {};
        // Opening succeeds even for a sheet that will be refused. The refusal appears only in the
        // calls that need a disc, here as ERROR_NOT_READY from the query for the table of
        // contents.
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        USHORT lo = 0, hi = 0;
        ULONG leadOut = 0;
        APIRET rc = QueryAudioDisc(&dev, &lo, &hi, &leadOut);
        if (!cases[i].reason) {
            ASSERT_EQ(rc, 0u) << Reason();
            // 150 + 100 sectors. The exact length must survive the lossy codec even though the
            // samples do not, because later files would be placed from it.
            EXPECT_EQ(MsfToSector(leadOut), 250u);
            std::vector<uint8_t> got = ReadRange(&dev, 150, 250, &rc);
            EXPECT_EQ(rc, 0u);
        } else {
            EXPECT_EQ(rc, static_cast<APIRET>(ERROR_NOT_READY));
            // Searching backwards from position 0 is a "starts with" test. The reason goes on with
            // the details of the file, which are left out of the expectation here.
            EXPECT_EQ(Reason().rfind(std::string("disc.cue: ") + cases[i].reason, 0), 0u) << Reason();
        }
        EXPECT_EQ(CloseDrive(&dev), 0u);
    }
}

TEST_F(CueSheet, WritersOddsAndEndsCostNoDisc) {
    // Values other writers leave that are not sound are dropped, the disc
    // kept: hyphens in an ISRC, a 12-digit UPC as CATALOG, unknown FLAGS, a
    // three-digit TRACK number, PREGAP written after the INDEX lines.
    TempDir folder;
    // a.bin fills 150 to 249. The PREGAP written after INDEX 01 still goes before the track, so
    // 250 to 299 are silent and b.bin starts at 300. The lead-out of 400 shows that the gap was
    // counted once.
    SheetCase c{"odds and ends",
                {{"a.bin", Kind::kBinary, 150, 100}, {"b.bin", Kind::kBinary, 300, 100}},
                "",
                "CATALOG 724384960650\nFILE \"a.bin\" BINARY\n  TRACK 001 AUDIO\n    ISRC GB-AYE-00-00351\n"
                "    FLAGS DCP XYZ\n    INDEX 01 00:00:00\n"
                "FILE \"b.bin\" BINARY\n  TRACK 002 AUDIO\n    ISRC not-an-isrc\n    INDEX 01 00:00:00\n"
                "    PREGAP 00:00:50\n",
                {{150, 300}, 400, {{250, 300}}}};
    UseSheet(Write(c, folder));
    ExpectDisc(c.want);
    char value[32];
    EXPECT_EQ(PlatformQueryDiscText('E', 1, "ISRC", value, sizeof value), 0u);
    // Hyphens are taken out before the length is judged: GB-AYE-00-00351 leaves the twelve
    // characters of a sound ISRC, while not-an-isrc leaves nine and is dropped.
    EXPECT_STREQ(value, "GBAYE0000351");
    EXPECT_EQ(PlatformQueryDiscText('E', 2, "ISRC", value, sizeof value), static_cast<APIRET>(ERROR_NO_DATA));
    EXPECT_EQ(PlatformQueryDiscText('E', 0, "CATALOG", value, sizeof value), static_cast<APIRET>(ERROR_NO_DATA));
    CdDevice dev = {};
    ASSERT_EQ(OpenDrive("E:", &dev), 0u);
    ULONG start = 0;
    BYTE control = 0;
    ASSERT_EQ(QueryAudioTrack(&dev, 1, &start, &control), 0u);
    // The unknown word XYZ costs only itself; DCP on the same line still counts.
    EXPECT_EQ(control, 0x20);
    EXPECT_EQ(CloseDrive(&dev), 0u);
}

// A keyword counts in any case and only as itself: a word one letter longer
// or shorter, or with its last letter changed, is an unknown keyword and
// skipped. The keywords of more than eight letters are the ones most easily
// taken for their first eight.
TEST_F(CueSheet, KeywordsInAnyCaseAndNothingLikeThem) {
    TempDir folder;
    WritePatternFile(folder.File("ok.bin"), Kind::kBinary, 150, 100);
    // Each word is tried with a letter too many, too few or changed, against a key that must then
    // stay without data. Two cases concern values: blanks inside an unquoted text are kept and
    // those at its end dropped ("p  q"), and a CATALOG followed by another word is not accepted.
    const struct {
        bool disc;          // the line stands before FILE, else in track 1
        const char* line;
        const char* key;
        const char* value;  // null: ERROR_NO_DATA
    } cases[] = {
        {false, "title \"t\"", "TITLE", "t"},
        {false, "tItLe \"t\"", "TITLE", "t"},
        {false, "\"TITLE\" \"q\"", "TITLE", "q"},
        {false, "TITLEX \"t\"", "TITLE", nullptr},
        {false, "TITL \"t\"", "TITLE", nullptr},
        {false, "TITLE_OF_THE_TRACK_HERE \"t\"", "TITLE", nullptr},
        {false, "performer p  q\t ", "PERFORMER", "p  q"},
        {false, "PERFORMERS \"p\"", "PERFORMER", nullptr},
        {false, "PERFORME \"p\"", "PERFORMER", nullptr},
        {false, "PERFORMEX \"p\"", "PERFORMER", nullptr},
        {false, "SongWriter\t\"s\"", "SONGWRITER", "s"},
        {false, "SONGWRITERS \"s\"", "SONGWRITER", nullptr},
        {false, "SONGWRITE \"s\"", "SONGWRITER", nullptr},
        {false, "SONGWRITEX \"s\"", "SONGWRITER", nullptr},
        {false, "isrc gbaye0000351", "ISRC", "GBAYE0000351"},
        {false, "ISRCS GBAYE0000351", "ISRC", nullptr},
        {false, "rem TITLE \"r\"", "TITLE", nullptr},
        {true, "catalog 0724384960650", "CATALOG", "0724384960650"},
        {true, "CATALOG\t0724384960650\t", "CATALOG", "0724384960650"},
        {true, "CATALOGUE 0724384960650", "CATALOG", nullptr},
        {true, "CATALOG 0724384960650 x", "CATALOG", nullptr},
        {true, "cdtextfile \"a.cdt\"", "TITLE", nullptr},
        {true, "CDTEXTFILES \"a.cdt\"", "TITLE", nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].line);
        std::string line = std::string(cases[i].line) + "\n";
        // Only the place of a line decides whom it belongs to: before FILE it describes the disc
        // (track 0), between TRACK and INDEX it describes track 1. The query below picks its track
        // number by the same flag.
        std::string sheet = (cases[i].disc ? line : "") + "FILE \"ok.bin\" BINARY\n  TRACK 01 AUDIO\n" +
                            (cases[i].disc ? "" : line) + "    INDEX 01 00:00:00\n";
        ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), sheet));
        UseSheet(folder.File("disc.cue"));
        // Checked for the unknown words too: a line that is skipped must not cost the disc or
        // shift its tracks.
        ExpectDisc({{150}, 250});
        char value[32];
        memset(value, 0xCC, sizeof value);
        APIRET rc = PlatformQueryDiscText('E', cases[i].disc ? 0 : 1, cases[i].key, value, sizeof value);
        if (!cases[i].value) {
            EXPECT_EQ(rc, static_cast<APIRET>(ERROR_NO_DATA)) << value;
            continue;
        }
        ASSERT_EQ(rc, 0u);
        EXPECT_STREQ(value, cases[i].value);
    }
}

// File types, track modes and ISRCs are ASCII whatever the locale of
// the program reading the sheet: in a Turkish one the C library's toupper
// leaves "i" alone, and in a single-byte one it counts bytes above 0x7F as
// letters.
TEST_F(CueSheet, ValuesReadTheSameInEveryLocale) {
    TempDir folder;
    WritePatternFile(folder.File("ok.bin"), Kind::kBinary, 150, 100);
    for (const char* locale : {"tr_TR.UTF-8", "tr_TR.ISO-8859-9"}) {
        SCOPED_TRACE(locale);
        fixtures::CtypeLocale in(locale);
        // The skip leaves the whole test and not just this round, so when the first locale cannot
        // be made the second is not tried either.
        if (!in.Made()) GTEST_SKIP() << "no localedef or source to make " << locale;
        const struct {
            const char* isrc;
            const char* value;  // null: ERROR_NO_DATA
        } cases[] = {
            {"itabc1234567", "ITABC1234567"},
            {"\xC2\xB5TABC123456", nullptr},  // twelve bytes, of which "\xC2" and "\xB5" are letters in Latin-5
        };
        for (const auto& c : cases) {
            // "binary" and "audio" are written in small letters on purpose. Both contain an i, so
            // a conversion that follows the Turkish locale would not turn them into BINARY and
            // AUDIO, and the sheet would be refused before its ISRC was looked at.
            std::string sheet = std::string("FILE \"ok.bin\" binary\n  TRACK 01 audio\n    ISRC ") +
                                std::string(c.isrc) + "\n    INDEX 01 00:00:00\n";
            ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), sheet));
            UseSheet(folder.File("disc.cue"));
            ExpectDisc({{150}, 250});
            char value[32];
            memset(value, 0xCC, sizeof value);
            APIRET rc = PlatformQueryDiscText('E', 1, "ISRC", value, sizeof value);
            if (!c.value) {
                EXPECT_EQ(rc, static_cast<APIRET>(ERROR_NO_DATA)) << c.isrc;
                continue;
            }
            ASSERT_EQ(rc, 0u);
            EXPECT_STREQ(value, c.value);
        }
    }
}

// Words end at a blank wherever it falls: every line of a sheet indented by
// 0 to 9 blanks and tabs, and its words parted by runs of them, reads the
// same.
TEST_F(CueSheet, WordsPartedAnywhere) {
    TempDir folder;
    WritePatternFile(folder.File("a b.bin"), Kind::kBinary, 150, 100);
    for (size_t indent = 0; indent < 10; ++indent) {
        SCOPED_TRACE("indent " + std::to_string(indent));
        std::string in;
        // Gives a tab, two blanks, a tab and so on, so growing the indent by one moves every later
        // word by at least one byte and mixes both kinds of blank.
        for (size_t k = 0; k < indent; ++k) in += k % 3 ? ' ' : '\t';
        // Never shorter than two characters, so words stay apart even at indent 0; at indent 9 a
        // gap is 11 characters long.
        std::string gap = " \t" + in;
        // The file name and the title are left unquoted although they contain blanks. The name has
        // to be split from BINARY by the type at the end of its line, and the title must lose its
        // trailing blanks but keep the two in the middle.
        std::string sheet = in + "CATALOG" + gap + "0724384960650\n" + in + "FILE" + gap + "a b.bin" + gap +
                            "BINARY" + in + "\n" + in + "TRACK" + gap + "01" + gap + "AUDIO\n" + in + "FLAGS" +
                            gap + "SCMSSCMS" + gap + "DCP" + gap + "PRE\n" + in + "TITLE" + gap + "one  two" +
                            in + "\n" + in + "INDEX" + gap + "00" + gap + "00:00:00\n" + in + "INDEX" + gap + "01" +
                            gap + "00:00:20\n";
        ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), sheet));
        UseSheet(folder.File("disc.cue"));
        // INDEX 00 is the start of the file at 150 and INDEX 01 lies 20 frames in, at 170. The 20
        // sectors before the track are read as well.
        ExpectDisc({{170}, 250, {}, 1, 150});
        char value[32];
        ASSERT_EQ(PlatformQueryDiscText('E', 0, "CATALOG", value, sizeof value), 0u);
        EXPECT_STREQ(value, "0724384960650");
        ASSERT_EQ(PlatformQueryDiscText('E', 1, "TITLE", value, sizeof value), 0u);
        EXPECT_STREQ(value, "one  two");
        CdDevice dev = {};
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        ULONG start = 0;
        BYTE control = 0;
        ASSERT_EQ(QueryAudioTrack(&dev, 1, &start, &control), 0u);
        EXPECT_EQ(control, 0x20 | 0x10);  // DCP, PRE; SCMSSCMS is no flag
        EXPECT_EQ(CloseDrive(&dev), 0u);
    }
}

// A sheet's bytes are taken eight at a time where they can be: a byte
// beyond ASCII, or a NUL, at any place of a sheet, up to its very last, is
// read as one. A Windows-1252 sheet turns NUL (as its undefined bytes) into
// U+FFFD; a UTF-8 sheet with a NUL is no cue sheet.
TEST_F(CueSheet, HighBytesAndNulAnywhere) {
    TempDir folder;
    WritePatternFile(folder.File("ok.bin"), Kind::kBinary, 150, 100);
    // TITLE comes last and without a line end, so whatever a case appends finishes the sheet. It
    // follows TRACK 01, which makes it the title of track 1 and not of the disc.
    const std::string head = "FILE \"ok.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\nTITLE ";
    // Strings that contain a NUL are given their length, or they would end before it. One E9 at
    // the end is not valid UTF-8, and that alone makes the whole sheet Windows-1252; C3 A9 is
    // valid and is kept as it stands.
    const struct {
        const char* what;
        std::string bytes;  // ends the title, and the sheet
        const char* title;  // after the run of 'a'; null: refused as binary
    } cases[] = {
        {"Windows-1252", "\xE9", "\xC3\xA9"},
        {"Windows-1252 before ASCII", "\x80z", "\xE2\x82\xACz"},
        {"UTF-8", "\xC3\xA9", "\xC3\xA9"},
        {"NUL in Windows-1252", std::string("\0\xE9", 2), "\xEF\xBF\xBD\xC3\xA9"},
        {"NUL in UTF-8", std::string("\0", 1), nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // 17 lengths move the special byte through every position of a group of eight twice over,
        // including the places just before and just after a group ends.
        for (size_t run = 0; run < 17; ++run) {
            SCOPED_TRACE(std::string(cases[i].what) + ", after " + std::to_string(run));
            std::string as(run, 'a');
            ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), head + as + cases[i].bytes));
            UseSheet(folder.File("disc.cue"));
            char value[64];
            // Asked without opening the drive first: the query by letter reads the sheet itself. A
            // refused sheet answers ERROR_NOT_READY, which keeps it apart from a good sheet
            // without a title, where ERROR_NO_DATA is returned.
            APIRET rc = PlatformQueryDiscText('E', 1, "TITLE", value, sizeof value);
            if (!cases[i].title) {
                EXPECT_EQ(rc, static_cast<APIRET>(ERROR_NOT_READY));
                EXPECT_EQ(Reason(), "disc.cue: not a cue sheet (binary bytes)");
                continue;
            }
            ASSERT_EQ(rc, 0u) << Reason();
            EXPECT_EQ(std::string(value), as + cases[i].title);
        }
    }
}

// All the files are made once and stay sound; each case changes only the sheet. Line numbers in
// the reasons count from 1, so an extra line in a case's sheet means changing its expected text.
TEST_F(CueSheet, RefusalsSayWhy) {
    TempDir folder;
    WritePatternFile(folder.File("ok.bin"), Kind::kBinary, 150, 100);
    WritePatternFile(folder.File("ok2.bin"), Kind::kBinary, 250, 100);
    WritePatternFile(folder.File("24.wav"), Kind::kWav24, 150, 10);
    WritePatternFile(folder.File("mono.wav"), Kind::kMono, 150, 10);
    WritePatternFile(folder.File("48k.flac"), Kind::kRate48k, 150, 10);
    // Two names that differ only in case, so a sheet that says twin.bin matches both equally well
    // and must get neither. This needs a file system that tells the two apart.
    WritePatternFile(folder.File("Twin.bin"), Kind::kBinary, 150, 100);
    WritePatternFile(folder.File("TWIN.bin"), Kind::kBinary, 150, 100);
    // Nobody ever writes to this FIFO. A plain blocking open for reading would wait for a writer
    // for ever, so a reader that opens before it checks the type hangs the test.
    ASSERT_EQ(mkfifo(folder.File("pipe.bin").c_str(), 0600), 0);
    mkdir(folder.File("dir.bin").c_str(), 0700);
    const std::string track = "  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n";
    std::string hundred;
    for (int i = 0; i < 100; ++i) hundred += "FILE \"ok.bin\" BINARY\n";
    // ok.bin holds 100 sectors, which is 00:01:25. An index at 00:01:26 lies past the end, while
    // one at exactly 00:01:25 is accepted, and the error then falls on the next track, which would
    // start at the same sector 250. Gaps of 60 and 40 minutes are each allowed but together pass
    // 99, so that reason names no line.
    const struct {
        const char* what;
        std::string sheet;
        std::string reason;  // after "<sheet>: "
    } cases[] = {
        {"unknown FILE type", "REM x\nFILE \"ok.bin\" DSD\n" + track,
         "line 2: FILE type DSD not supported (BINARY, MOTOROLA, WAVE, AIFF)"},
        {"24-bit WAV", "FILE \"24.wav\" WAVE\n" + track,
         "line 1: FILE \"24.wav\": not 16-bit stereo 44 100 Hz audio: 24-bit, 2 channels, 44100 Hz"},
        {"mono WAV", "FILE \"mono.wav\" WAVE\n" + track,
         "line 1: FILE \"mono.wav\": not 16-bit stereo 44 100 Hz audio: 16-bit, 1 channel, 44100 Hz"},
        {"48 kHz FLAC", "FILE \"48k.flac\" WAVE\n" + track,
         "line 1: FILE \"48k.flac\": not 16-bit stereo 44 100 Hz audio: 16-bit, 2 channels, 48000 Hz"},
        {"raw bytes as WAVE", "FILE \"ok.bin\" WAVE\n" + track, "line 1: FILE \"ok.bin\": not an audio file"},
        {"missing file", "FILE \"gone.flac\" WAVE\n" + track, "line 1: FILE \"gone.flac\": no such file or directory"},
        {"two files match in another case", "FILE \"twin.bin\" BINARY\n" + track,
         "line 1: FILE \"twin.bin\": no such file or directory"},
        {"a directory", "FILE \"dir.bin\" BINARY\n" + track, "line 1: FILE \"dir.bin\": a directory, not a file"},
        {"a device", "FILE \"/dev/zero\" BINARY\n" + track, "line 1: FILE \"/dev/zero\": a device or pipe, not a file"},
        {"a FIFO (never blocks)", "FILE \"pipe.bin\" BINARY\n" + track,
         "line 1: FILE \"pipe.bin\": a device or pipe, not a file"},
        {"frame 75", "FILE \"ok.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:75\n",
         "line 3: malformed time 00:00:75 (MM:SS:FF, FF below 75)"},
        {"index past the file", "FILE \"ok.bin\" BINARY\n" + track + "  TRACK 02 AUDIO\n    INDEX 01 00:01:26\n",
         "line 5: INDEX 01 00:01:26 lies past the end of \"ok.bin\""},
        {"truncated sheet", "FILE \"ok.bin\" BINARY\n  TRACK 01 AUDIO\n    IND", "line 2: TRACK without INDEX"},
        {"sheet cut in a FILE line", "FILE \"ok.bin\" BIN", "line 1: FILE type BIN not supported"},
        {"the sheet names itself", "FILE \"disc.cue\" BINARY\n" + track, "line 1: FILE \"disc.cue\" is the sheet itself"},
        {"a FILE again after another",
         "FILE \"ok.bin\" BINARY\n" + track + "FILE \"ok2.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
         "FILE \"ok.bin\" BINARY\n  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n",
         "line 7: FILE \"ok.bin\" named again after another file"},
        {"100 FILE entries", hundred + track, "line 100: more than 99 FILE entries"},
        {"track numbers with a hole", "FILE \"ok.bin\" BINARY\n" + track + "  TRACK 03 AUDIO\n    INDEX 01 00:00:10\n",
         "line 4: track numbers not consecutive"},
        {"two tracks at one place", "FILE \"ok.bin\" BINARY\n" + track + "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n",
         "line 4: track 2 does not start after track 1"},
        {"a track without audio at the end of its file",
         "FILE \"ok.bin\" BINARY\n" + track + "  TRACK 02 AUDIO\n    INDEX 01 00:01:25\nFILE \"ok2.bin\" BINARY\n"
         "  TRACK 03 AUDIO\n    INDEX 01 00:00:00\n",
         "line 7: track 3 does not start after track 2"},
        {"indexes out of order",
         "FILE \"ok.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n    INDEX 03 00:00:10\n",
         "line 4: INDEX 03 out of order"},
        {"a gap longer than a disc", "FILE \"ok.bin\" BINARY\n  TRACK 01 AUDIO\n    PREGAP 954000:00:00\n"
         "    INDEX 01 00:00:00\n", "line 3: PREGAP 954000:00:00 longer than a disc"},
        {"gaps together past 99 minutes", "FILE \"ok.bin\" BINARY\n  TRACK 01 AUDIO\n    PREGAP 60:00:00\n"
         "    INDEX 01 00:00:00\n    POSTGAP 40:00:00\n", "image longer than 99 minutes"},
        {"unknown track mode", "FILE \"ok.bin\" BINARY\n  TRACK 01 CDG\n    INDEX 01 00:00:00\n",
         "line 2: track mode CDG not read (AUDIO, MODE1/2352, MODE2/2352)"},
        {"binary bytes", std::string("FILE \0", 6), "not a cue sheet (binary bytes)"},
        {"no tracks", "REM nothing here\n", "no TRACK entries"},
        {"a 2 MiB line", "REM " + std::string(2 << 20, 'x') + "\n", "larger than 1 MiB: not a cue sheet"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].what);
        ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), cases[i].sheet));
        UseSheet(folder.File("disc.cue"));
        testing::internal::CaptureStderr();
        CdDevice dev = {};
        // Opening works with a sheet that cannot be used, as with a real drive that holds no
        // readable disc. What is wrong shows in the status and in the reason text.
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        ULONG status = 0;
        EXPECT_EQ(QueryDeviceStatus(&dev, &status), 0u);
        EXPECT_EQ(status, 0x40000800u);
        EXPECT_EQ(CloseDrive(&dev), 0u);
        std::string reason = Reason();
        // Only the start of the reason is compared, so an expected text may stop before its
        // details, as the one for BIN does.
        EXPECT_EQ(reason.rfind("disc.cue: " + cases[i].reason, 0), 0u) << reason;
        char value[16];
        EXPECT_EQ(PlatformQueryDiscText('E', 0, "TITLE", value, sizeof value), static_cast<APIRET>(ERROR_NOT_READY));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");  // nothing reaches the terminal
    }
}

TEST_F(CueSheet, OddTextsReachNoTerminal) {
    // Bytes the sheet's author may leave in a title: the disc still opens and
    // no library message reaches standard error.
    TempDir folder;
    WritePatternFile(folder.File("ok.bin"), Kind::kBinary, 150, 100);
    // The title of track 2 ends in a backslash before its closing quote. A reader that treats the
    // backslash as an escape would run past the quote and swallow what follows.
    std::string sheet = "TITLE \"a\x01{}\\'\"\nPERFORMER 'x' \"y\"\nFILE \"ok.bin\" BINARY\n"
                        "  TRACK 01 AUDIO\n    TITLE \"\t\x7f ~\"\n    INDEX 01 00:00:00\n"
                        "  TRACK 02 AUDIO\n    TITLE \"ends in \\\"\n    PERFORMER \"P\"\n    INDEX 01 00:00:50\n";
    ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), sheet));
    UseSheet(folder.File("disc.cue"));
    testing::internal::CaptureStderr();
    ExpectDisc({{150, 200}, 250});
    char value[32];
    EXPECT_EQ(PlatformQueryDiscText('E', 0, "TITLE", value, sizeof value), 0u);
    EXPECT_STREQ(value, "a\x01{}\\'");
    EXPECT_EQ(PlatformQueryDiscText('E', 2, "TITLE", value, sizeof value), 0u);
    EXPECT_STREQ(value, "ends in \\");
    EXPECT_EQ(PlatformQueryDiscText('E', 2, "PERFORMER", value, sizeof value), 0u);
    // The line straight after the backslash title is still read as its own, which shows that the
    // quote closed the title.
    EXPECT_STREQ(value, "P");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

// The first sector's pattern number as the drive reads it; 0 and rc on failure.
uint32_t FirstSectorOf(CdDevice* dev, ULONG sector, APIRET* rc) {
    // One sector is enough to tell both which file was read and from where in it, because the
    // pattern encodes its own number. The tests below use this to tell an old file from its
    // replacement at the same place on the disc.
    std::vector<uint8_t> buf(kSector, 0xCC);
    *rc = ReadLong(dev, 1, SectorToMsf(sector), 1, buf.data(), kSector);
    return *rc ? 0 : fixtures::PatternSectorOf(buf.data());
}

TEST_F(CueSheet, ChangedFilesAreReadAgainOnceEveryHandleIsClosed) {
    // Each kind of file the backend reads, changed in each way: a later open
    // (after every handle closed) sees the new file; a handle open before
    // keeps reading what it opened.
    const struct {
        const char* what;
        Kind kind;
        const char* type;
        bool rename;  // replaced by a new file; else rewritten in place
    } cases[] = {
        {"BIN replaced", Kind::kBinary, "BINARY", true},
        {"BIN rewritten in place", Kind::kBinary, "BINARY", false},
        {"FLAC replaced", Kind::kFlac, "WAVE", true},
        {"WAV rewritten in place", Kind::kWav, "WAVE", false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + cases[i].what);
        TempDir folder;
        std::string audio = folder.File("a.audio"), sheet = folder.File("disc.cue");
        WritePatternFile(audio, cases[i].kind, 150, 100);
        ASSERT_TRUE(fixtures::WriteText(sheet, std::string("FILE \"a.audio\" ") + cases[i].type +
                                                   "\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
        UseSheet(sheet);
        CdDevice before = {};
        ASSERT_EQ(OpenDrive("E:", &before), 0u);
        APIRET rc;
        EXPECT_EQ(FirstSectorOf(&before, 150, &rc), 150u);
        // The new file: another length and samples from another place.
        std::string next = cases[i].rename ? folder.File("new.audio") : audio;
        // 60 sectors from pattern 7000, against 100 from 150 before. Both length and contents
        // differ, so neither a stale table of contents nor stale samples can go unnoticed.
        WritePatternFile(next, cases[i].kind, 7000, 60);
        // Only a replaced file can be checked through the old handle: the rename gives the path to
        // a new file while the opened one lives on. When rewritten in place, the bytes under the
        // handle are the new ones, so nothing is promised about them.
        if (cases[i].rename) {
            ASSERT_EQ(rename(next.c_str(), audio.c_str()), 0);
            EXPECT_EQ(FirstSectorOf(&before, 150, &rc), 150u) << "the open handle keeps its file";
            EXPECT_EQ(FirstSectorOf(&before, 249, &rc), 249u);
        }
        // This has to come before the next open. While a handle is held, a later request shares
        // what that handle opened and would still see the old disc.
        EXPECT_EQ(CloseDrive(&before), 0u);
        CdDevice after = {};
        ASSERT_EQ(OpenDrive("E:", &after), 0u);
        USHORT lo = 0, hi = 0;
        ULONG leadOut = 0;
        ASSERT_EQ(QueryAudioDisc(&after, &lo, &hi, &leadOut), 0u);
        // 150 + 60 sectors. The last one, 209, must then carry the pattern 7000 + 59 = 7059.
        EXPECT_EQ(MsfToSector(leadOut), 210u);
        EXPECT_EQ(FirstSectorOf(&after, 150, &rc), 7000u);
        EXPECT_EQ(FirstSectorOf(&after, 209, &rc), 7059u);
        EXPECT_EQ(CloseDrive(&after), 0u);
    }
}

TEST_F(CueSheet, ByNameRequestsSeeAChangedFileOnceEveryHandleIsClosed) {
    // By-name requests made while a handle holds the drive share its backend
    // (a stream's duplicate filter makes one a chunk); once the handle is
    // closed, the next by-name request sees the changed file.
    TempDir folder;
    std::string bin = folder.File("a.bin"), sheet = folder.File("disc.cue");
    WritePatternFile(bin, Kind::kBinary, 150, 100);
    ASSERT_TRUE(fixtures::WriteText(sheet, "FILE a.bin BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
    UseSheet(sheet);
    CdDevice held = {}, byName = {};
    // Only the name is filled in and OpenDrive is never called for it, which is what makes a
    // request go by name. The 3 bytes are "E:" and its NUL.
    memcpy(byName.name, "E:", 3);
    ASSERT_EQ(OpenDrive("E:", &held), 0u);
    APIRET rc;
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(FirstSectorOf(&byName, 150 + i, &rc), 150u + i) << "request " << i;
    WritePatternFile(folder.File("new.bin"), Kind::kBinary, 7000, 60);
    ASSERT_EQ(rename(folder.File("new.bin").c_str(), bin.c_str()), 0);
    // Sector 249 exists only in the old file, since the new one ends at 210. Reading it proves
    // that the by-name request uses the held handle's view and did not open the changed file.
    EXPECT_EQ(FirstSectorOf(&byName, 249, &rc), 249u) << "while the handle is open, its backend";
    EXPECT_EQ(CloseDrive(&held), 0u);
    EXPECT_EQ(FirstSectorOf(&byName, 150, &rc), 7000u);
    EXPECT_EQ(rc, 0u);
    // The same sector as before, now beyond the lead-out of 210. The helper gives 0 because the
    // read failed, and rc tells that apart from a pattern.
    EXPECT_EQ(FirstSectorOf(&byName, 249, &rc), 0u) << "past the new lead-out";
    EXPECT_EQ(rc, static_cast<APIRET>(ERROR_SECTOR_NOT_FOUND));
}

TEST_F(CueSheet, ATestDriveOverAChangedImageReadsItAgain) {
    TempDir folder;
    std::string bin = folder.File("a.bin"), script = folder.File("drive.txt");
    WritePatternFile(bin, Kind::kBinary, 150, 100);
    ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"), "FILE a.bin BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
    // The test drive takes its sectors from an image, here the sheet next to the script. A change
    // to the audio file therefore has to be noticed through two layers, although neither the
    // script nor the sheet has changed.
    ASSERT_TRUE(fixtures::WriteText(script, "source image disc.cue\n"));
    fixtures::UseDrives(tables.path, {{'E', "test", script}});
    for (uint32_t first : {150u, 4000u}) {
        SCOPED_TRACE(first);
        if (first != 150) {
            // The replacement is just as long as the old file, so the table of contents stays the
            // same and only the samples can show whether the file was read again.
            WritePatternFile(folder.File("new.bin"), Kind::kBinary, first, 100);
            ASSERT_EQ(rename(folder.File("new.bin").c_str(), bin.c_str()), 0);
        }
        CdDevice dev = {};
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        APIRET rc;
        EXPECT_EQ(FirstSectorOf(&dev, 150, &rc), first);
        EXPECT_EQ(CloseDrive(&dev), 0u);
    }
}

TEST_F(CueSheet, AFileThatShrinksUnderAnOpenHandleGivesReadErrors) {
    for (Kind kind : {Kind::kBinary, Kind::kWav, Kind::kAiff}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir folder;
        std::string audio = folder.File("a.audio");
        WritePatternFile(audio, kind, 150, 100);
        // A second file right after it on the disc, whose bytes must never stand in.
        WritePatternFile(folder.File("b.bin"), Kind::kBinary, 250, 100);
        // Track 2 starts at 250, straight after the 100 sectors of the first file. If a shortened
        // file were simply followed by the next one, sector 190 would return b.bin's samples and
        // not an error.
        ASSERT_TRUE(fixtures::WriteText(
            folder.File("disc.cue"), std::string("FILE \"a.audio\" ") + (kind == Kind::kBinary ? "BINARY" : "WAVE") +
                                         "\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"
                                         "FILE \"b.bin\" BINARY\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"));
        UseSheet(folder.File("disc.cue"));
        CdDevice dev = {};
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        APIRET rc;
        EXPECT_EQ(FirstSectorOf(&dev, 200, &rc), 200u);
        struct stat st;
        ASSERT_EQ(stat(audio.c_str(), &st), 0);
        // Cut from the end, so the size of a WAV or AIFF header need not be known. Sectors 150 to
        // 189 remain and 190 is the first one gone; the checks below sit on both sides of that
        // edge.
        ASSERT_EQ(truncate(audio.c_str(), st.st_size - 60 * kSector), 0);  // 40 sectors left
        EXPECT_EQ(FirstSectorOf(&dev, 150, &rc), 150u);
        EXPECT_EQ(FirstSectorOf(&dev, 189, &rc), 189u);
        for (ULONG s : {190u, 220u, 249u}) {
            SCOPED_TRACE(s);
            // The pattern number is ignored on purpose; only the error code matters for a sector
            // the file no longer holds.
            FirstSectorOf(&dev, s, &rc);
            EXPECT_EQ(rc, static_cast<APIRET>(ERROR_READ_FAULT));
        }
        // A read across the cut fails whole; the next file still reads.
        std::vector<uint8_t> buf(20 * kSector, 0xCC);
        // The request covers 180 to 199, ten sectors still there and ten gone. It must fail as a
        // whole and not report success with a half-filled buffer.
        EXPECT_EQ(ReadLong(&dev, 1, SectorToMsf(180), 20, buf.data(), 20 * kSector),
                  static_cast<ULONG>(ERROR_READ_FAULT));
        EXPECT_EQ(FirstSectorOf(&dev, 250, &rc), 250u);
        EXPECT_EQ(CloseDrive(&dev), 0u);
    }
}

// The same for compares, which look at a raw file's pages in place: a file
// compared up to its end, then cut short under the open drive. What it no
// longer holds compares as a read error (never a crash), with or without a
// read of those bytes before the cut; what it still holds compares as before.
TEST_F(CueSheet, AFileThatShrinksUnderAnOpenHandleFailsItsCompares) {
    // Only the two kinds whose samples lie in the file as raw little-endian bytes are tried here;
    // the AIFF of the test above needs its bytes swapped.
    for (Kind kind : {Kind::kBinary, Kind::kWav}) {
        SCOPED_TRACE(static_cast<int>(kind));
        TempDir folder;
        std::string audio = folder.File("a.audio");
        WritePatternFile(audio, kind, 150, 100);
        ASSERT_TRUE(fixtures::WriteText(folder.File("disc.cue"),
                                        std::string("FILE \"a.audio\" ") + (kind == Kind::kBinary ? "BINARY" : "WAVE") +
                                            "\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n"));
        UseSheet(folder.File("disc.cue"));
        CdDevice dev = {};
        ASSERT_EQ(OpenDrive("E:", &dev), 0u);
        // rc and answer of a compare of the pattern of [first, first + n)
        auto compare = [&dev](ULONG first, USHORT n, BOOL* same) {
            // `same` is set to 7 first, which is neither TRUE nor FALSE, so the checks can tell an
            // answer from no answer. After a failed compare it must still be 7.
            std::vector<uint8_t> pattern(n * kSector), again(n * kSector, 0xCC);
            for (USHORT i = 0; i < n; ++i) fixtures::PatternSector(first + i, &pattern[i * kSector]);
            *same = 7;
            return CompareLong(&dev, 1, SectorToMsf(first), n, pattern.data(), again.data(), n * kSector, same);
        };
        // Each chunk up to the file's end read, then compared: in place.
        BOOL same;
        std::vector<uint8_t> buf(20 * kSector);
        // Five chunks of 20 cover 150 to 249, up to the last byte of the file, so the whole of it
        // has been read and compared before the cut.
        for (ULONG s = 150; s < 250; s += 20) {
            ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(s), 20, buf.data(), 20 * kSector), 0u) << s;
            EXPECT_EQ(compare(s, 20, &same), 0u) << s;
            EXPECT_EQ(same, TRUE) << s;
        }
        // The last chunk is read once more, this time with no compare after it. The first case
        // below then asks for exactly these sectors, which tests that an earlier successful read
        // is not taken as proof that the bytes are still there.
        ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(230), 20, buf.data(), 20 * kSector), 0u);
        struct stat st;
        ASSERT_EQ(stat(audio.c_str(), &st), 0);
        ASSERT_EQ(truncate(audio.c_str(), st.st_size - 60 * kSector), 0);  // 40 sectors left
        // A compare trusts a read of its bytes only straight after it; this
        // one ended before the cut (cutting takes longer than that trust
        // lasts; the pause makes sure of it).
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The file now ends after sector 189. 230, 190 and 249 lie wholly beyond that, 180 to 199
        // straddles it, and 150 to 169 and 189 alone lie within and must still compare equal.
        const struct {
            ULONG first;
            USHORT n;
            APIRET rc;
        } cases[] = {{230, 20, ERROR_READ_FAULT}, {190, 1, ERROR_READ_FAULT}, {249, 1, ERROR_READ_FAULT},
                     {180, 20, ERROR_READ_FAULT}, {150, 20, 0},                {189, 1, 0}};
        for (const auto& c : cases) {
            SCOPED_TRACE(std::to_string(c.n) + " from " + std::to_string(c.first));
            EXPECT_EQ(compare(c.first, c.n, &same), c.rc);
            EXPECT_EQ(same, c.rc ? 7u : TRUE);
        }
        // Straight after a read of what the file still holds.
        ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(170), 20, buf.data(), 20 * kSector), 0u);
        // The range 170 to 189 ends exactly at the cut. Errors on the sectors beyond it must not
        // have spoilt compares of what is left.
        EXPECT_EQ(compare(170, 20, &same), 0u);
        EXPECT_EQ(same, TRUE);
        EXPECT_EQ(CloseDrive(&dev), 0u);
    }
}

}  // namespace
