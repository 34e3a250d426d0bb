// Robustness of the platform's parsers of outside input: the drive table,
// the registry of installed IOProcs, the test drive's description file and
// cue sheets (through the drive table and the CD-ROM requests). Every
// variant must end in a clean answer, write nothing past the buffers given
// and leave no handle or memory object behind.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <set>

#include "cdrom/cdrom.h"
#include "os2/mmio.h"
#include "os2/mmioreg.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"
#include "tests/robustness/mutate.h"

namespace {

using robust::kPoison;
using robust::Rng;

// The member initialisers take the snapshot when the object is constructed, so where a test
// declares its Counts decides the baseline: whatever was open before that point is not held
// against the test. ExpectSame reads the counters again and compares.
struct Counts {
    ULONG handles = PlatformOpenHandleCount();
    ULONG drives = PlatformOpenDriveHandleCount();
    ULONG memory = PlatformMemoryObjectCount();
    void ExpectSame(const std::string& where) const {
        EXPECT_EQ(PlatformOpenHandleCount(), handles) << where;
        EXPECT_EQ(PlatformOpenDriveHandleCount(), drives) << where;
        EXPECT_EQ(PlatformMemoryObjectCount(), memory) << where;
    }
};

bool KnownKind(const char* k) {
    return !strcmp(k, "dir") || !strcmp(k, "cd") || !strcmp(k, "image") || !strcmp(k, "test");
}

// Every letter answers cleanly; kinds are known, targets non-empty; small
// buffers are never written past.
void CheckDriveTable(const std::string& where) {
    // All 26 letters are asked, not just those in the table, so a mutated line that lands on
    // another letter is seen too.
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char kind[16];
        // Targets can be longer than this, such as the 70001 bytes in HostileLines. An overflow
        // code would fail the check below, so a long target has to be cut, not refused.
        char target[8192];
        APIRET rc = PlatformQueryDrive(letter, kind, sizeof kind, target, sizeof target);
        ASSERT_TRUE(rc == NO_ERROR || rc == ERROR_INVALID_DRIVE) << where << " " << letter << " rc " << rc;
        if (rc) continue;
        EXPECT_TRUE(KnownKind(kind)) << where << " " << letter << " kind " << kind;
        EXPECT_GT(strlen(target), 0u) << where << " " << letter;
        for (ULONG cb : {1u, 2u, 3u, 5u}) {
            // One array serves both answers, kind in bytes 0 to 7 and target in 8 to 15. The
            // largest cb is 5, so each half keeps at least three guard bytes; with cb 3, bytes 3
            // to 7 and 11 to 15 must stay poison.
            char small[16];
            memset(small, kPoison, sizeof small);
            ASSERT_EQ(PlatformQueryDrive(letter, small, cb, small + 8, cb), NO_ERROR) << where;
            for (ULONG b = cb; b < 8; ++b) {
                ASSERT_EQ((unsigned char)small[b], kPoison) << where << " letter " << letter << " cb " << cb << " byte " << b;
                ASSERT_EQ((unsigned char)small[8 + b], kPoison) << where << " letter " << letter << " cb " << cb;
            }
            // A length below cb proves that a NUL was written inside the buffer, so a cut answer
            // is still a string. With cb 1 that leaves just the empty string.
            EXPECT_LT(strnlen(small, cb), cb) << where;
            EXPECT_LT(strnlen(small + 8, cb), cb) << where;
        }
    }
}

// Between them the lines hold a full-line comment, a trailing comment, absolute and relative
// targets, each of the four kinds and a lower-case letter, so mutations start from all of these
// forms.
const char kValidTable[] =
    "# drives of the robustness test\n"
    "C: dir /\n"
    "D: dir /tmp   # scratch\n"
    "E: image disc.cue\n"
    "F: test drive.txt\n"
    "g: cd /dev/sr0\n";

TEST(DriveTable, MutatedTablesGiveKnownDrivesOnly) {
    fixtures::TempDir dir;
    Counts start;
    Rng rng(0xD121E5);
    for (int i = 0; i < 700; ++i) {
        std::string text = robust::MutateMany(kValidTable, rng, 1 + static_cast<int>(rng.Below(4)));
        fixtures::UseDriveTableText(dir.path, text);
        CheckDriveTable("case " + std::to_string(i));
        // An ASSERT inside CheckDriveTable leaves only that function; without this line the loop
        // would run on and bury the first failing case.
        if (HasFatalFailure()) return;
    }
    // The last variant is replaced before the counts are compared, so what was held for it must be
    // released by then.
    fixtures::UseDriveTableText(dir.path, "");
    start.ExpectSame("after the mutated tables");
}

// Hand-picked tables and what each letter must then be.
TEST(DriveTable, HostileLines) {
    fixtures::TempDir dir;
    std::string longTarget = "/" + std::string(70000, 'x');
    // Letters in neither string are left open. In the second row a lone CR separates the lines and
    // nothing is said of D; in the third the explicit length 21 keeps the NUL, which the const
    // char* constructor would stop at, and C is left open.
    const struct {
        std::string text;
        std::string present;  // letters that must exist
        std::string absent;   // letters that must not
    } cases[] = {
        {"C: dir /\r\nD: dir /tmp\r\n", "CD", "E"},
        {"C: dir /\rD: dir /tmp\r", "C", "E"},
        {std::string("C: dir /\0\nD: dir /tmp\n", 21), "D", "E"},
        {"C:dir /\nD: dir\nE: dir   \nF: floppy /\nGG: dir /\n1: dir /\n: dir /\n", "", "CDEFG"},
        {"\xC3: dir /\n\xFF\xFE\n\x80: cd x\nH: dir /ok\n", "H", "C"},
        {"C: dir " + longTarget + "\n", "C", "D"},
        {std::string(100000, ' ') + "C: dir /\n", "C", ""},
        {"#C: dir /\nD: dir /a#b\nE: dir /x #c\n", "DE", "C"},
        {"C: dir /\nC: dir /tmp\nC: bogus /\n", "C", ""},
        {"", "", ""},
        {"\n\n\n\t\t\n", "", ""},
        {"Z: test drive.txt\nA: image ../../../etc/passwd\n", "ZA", ""},
    };
    Counts start;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        fixtures::UseDriveTableText(dir.path, cases[i].text);
        CheckDriveTable("case " + std::to_string(i));
        for (char c : cases[i].present) {
            // Null buffers of size 0 ask just whether the letter exists.
            EXPECT_EQ(PlatformQueryDrive(c, nullptr, 0, nullptr, 0), NO_ERROR) << "case " << i << " " << c;
        }
        for (char c : cases[i].absent) {
            EXPECT_EQ(PlatformQueryDrive(c, nullptr, 0, nullptr, 0), (APIRET)ERROR_INVALID_DRIVE)
                << "case " << i << " " << c;
        }
    }
    fixtures::UseDriveTableText(dir.path, "");
    start.ExpectSame("after the hostile tables");
}

// Path resolution over hostile paths: never past the buffer, ".." never
// above the drive's root, results that do not fit refused.
TEST(DriveTable, ResolvePathNeverOverrunsOrEscapes) {
    fixtures::TempDir dir;
    fixtures::UseDriveTableText(dir.path, "C: dir " + dir.path + "\nD: image x.cue\n");
    std::string root = dir.path;
    Rng rng(0x9A7B);
    // The depth below the root runs 1, 0, 1, 1, 2, 1, 0, and the last .. would then climb above
    // it, so variants that keep this tail try to leave the root.
    const std::string base = "C:\\a\\..\\b\\.\\c\\..\\..\\..\\d";
    for (int i = 0; i < 2000; ++i) {
        std::string path = robust::MutateMany(base, rng, 1 + static_cast<int>(rng.Below(3)));
        // The resolver takes a C string and stops at a NUL; cutting here keeps the checks on the
        // same text it saw.
        path = path.substr(0, path.find('\0'));
        char out[64 + 256];
        // cb runs from 1 to 256, so out keeps at least 64 guard bytes.
        ULONG cb = 1 + static_cast<ULONG>(rng.Below(256));
        memset(out, kPoison, sizeof out);
        APIRET rc = PlatformResolvePath(path.c_str(), out, cb);
        ASSERT_TRUE(rc == NO_ERROR || rc == ERROR_FILENAME_EXCED_RANGE || rc == ERROR_INVALID_DRIVE)
            << "case " << i << " rc " << rc;
        // Checked before the result code is looked at, so refused paths must respect the buffer as
        // well.
        for (size_t b = cb; b < sizeof out; ++b) ASSERT_EQ((unsigned char)out[b], kPoison) << "case " << i << " byte " << b;
        if (rc) continue;
        ASSERT_LT(strlen(out), cb) << "case " << i;
        // Mutation may change or remove the drive prefix, and only a path still on C can be
        // measured against root.
        bool onC = path.size() >= 2 && (path[0] == 'C' || path[0] == 'c') && path[1] == ':';
        if (onC) {
            EXPECT_EQ(std::string(out).compare(0, root.size(), root), 0) << "case " << i << " " << out;
            EXPECT_EQ(std::string(out).find("/../"), std::string::npos) << "case " << i << " " << out;
        }
    }
    // All eight bytes are checked, the four within cb included: a result that does not fit is not
    // delivered in part.
    char small[8];
    memset(small, kPoison, sizeof small);
    EXPECT_EQ(PlatformResolvePath("C:\\longer than four", small, 4), (APIRET)ERROR_FILENAME_EXCED_RANGE);
    for (unsigned char c : small) EXPECT_EQ(c, kPoison) << "a refused result writes nothing";
    fixtures::UseDriveTableText(dir.path, "");
}

// ---- The registry of installed IOProcs -------------------------------------

std::string RegistryText() {
    // AUDIGRAB_BUILD_DIR ties the lines to the modules of this build. The SWAP line is quoted and
    // the next two are not, so both spellings get mutated.
    std::string lib = std::string(AUDIGRAB_BUILD_DIR) + "/lib/";
    return "# fourcc module type media extension\n"
           "\"SWAP\" \"" + lib + "audiswap.so\" fileformat audio -\n"
           "CDDA " + lib + "audigrab.so fileformat audio CDA\n"
           "NONE " + lib + "missing.so dataformat other NON\n";
}

TEST(Registry, MutatedRegistriesAnswerCleanly) {
    fixtures::TempDir dir;
    std::string ini = dir.File("mmpm2.ini");
    const char* old = getenv("MMPM2_INI");
    // Copied because a later setenv may invalidate the pointer getenv returned. After that, old
    // serves only to tell whether the variable was set.
    std::string saved = old ? old : "";
    setenv("MMPM2_INI", ini.c_str(), 1);
    Counts start;
    Rng rng(0x4E61);
    const int kRegistryCases = 600;
    const FOURCC swap = mmioFOURCC('S', 'W', 'A', 'P');
    const FOURCC dos = mmioFOURCC('D', 'O', 'S', ' ');
    for (int i = 0; i < kRegistryCases; ++i) {
        std::string text = robust::MutateMany(RegistryText(), rng, 1 + static_cast<int>(rng.Below(3)));
        ASSERT_TRUE(fixtures::WriteText(ini, text));
        // The registry has to be read again after each write, or the lookups below would answer
        // from the previous text.
        PlatformReloadIOProcs();
        // The built-in storage system is never replaced by a registry line.
        ASSERT_NE(mmioInstallIOProc(dos, nullptr, MMIO_FINDPROC), nullptr) << "case " << i;
        // The first line untouched: SWAP still loads.
        if (text.compare(0, RegistryText().find("CDDA"), RegistryText(), 0, RegistryText().find("CDDA")) == 0) {
            // The compared part runs up to CDDA and so covers the comment line and the whole SWAP
            // line; damage further down must not cost SWAP its entry.
            EXPECT_NE(mmioInstallIOProc(swap, nullptr, MMIO_FINDPROC), nullptr) << "case " << i;
        }
        // The results are ignored, as a variant may have damaged these lines. The lookups are made
        // for their side effects, which the counts after the loops cover.
        mmioInstallIOProc(mmioFOURCC('C', 'D', 'D', 'A'), nullptr, MMIO_FINDPROC);
        mmioInstallIOProc(mmioFOURCC('N', 'O', 'N', 'E'), nullptr, MMIO_FINDPROC);
        char path[32];
        // Below(24) gives 0 to 23, so a size of 0 is tried too and at least nine bytes lie beyond
        // cb.
        ULONG cb = static_cast<ULONG>(rng.Below(sizeof path - 8));
        memset(path, kPoison, sizeof path);
        APIRET rc = PlatformIOProcRegistryPath(path, cb);
        ASSERT_TRUE(rc == NO_ERROR || rc == ERROR_BUFFER_OVERFLOW) << "case " << i;
        // On success the guard starts at cb; on overflow it starts at 0, so a refused call must
        // leave the whole buffer alone.
        for (size_t b = rc == NO_ERROR ? cb : 0; b < sizeof path; ++b) {
            ASSERT_EQ((unsigned char)path[b], kPoison) << "case " << i << " cb " << cb << " byte " << b;
        }
    }
    // The expectation is about SWAP only. The first row shows that a CR before the LF is harmless,
    // the second that an unclosed quote loses the line, the third that an unusable later SWAP line
    // leaves the earlier one in force.
    const struct {
        std::string text;
        bool swapFound;
    } cases[] = {
        {"SWAP \"" + std::string(AUDIGRAB_BUILD_DIR) + "/lib/audiswap.so\" fileformat audio -\r\n", true},
        {"SWAP \"" + std::string(AUDIGRAB_BUILD_DIR) + "/lib/audiswap.so fileformat audio -\n", false},
        {"SWAP " + std::string(AUDIGRAB_BUILD_DIR) + "/lib/audiswap.so fileformat audio -" + "\n" +
             "SWAP /dev/null fileformat audio -\n", true},
        {"SWAP /dev/null fileformat audio -\n", false},
        {"SWAP " + dir.path + " fileformat audio -\n", false},
        {"SWAP " + dir.File("mmpm2.ini") + " fileformat audio -\n", false},
        {"SWAP " + std::string(AUDIGRAB_BUILD_DIR) + "/lib/audiswap.so fileformat audio TOOLONG\n", false},
        {"SWAP " + std::string(AUDIGRAB_BUILD_DIR) + "/lib/audiswap.so fileformat audio \xE9t\n", false},
        {"SWAP " + std::string(AUDIGRAB_BUILD_DIR) + "/lib/audiswap.so fileformat audio - extra\n", false},
        {"\"DOS \" " + std::string(AUDIGRAB_BUILD_DIR) + "/lib/audiswap.so storagesystem other -\n", false},
        {"SWAP " + std::string(5000, '/') + "x fileformat audio -\n", false},
        {std::string("SWAP ") + AUDIGRAB_BUILD_DIR + "/lib/audiswap.so\0 fileformat audio -\n", false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ASSERT_TRUE(fixtures::WriteText(ini, cases[i].text));
        PlatformReloadIOProcs();
        EXPECT_EQ(mmioInstallIOProc(swap, nullptr, MMIO_FINDPROC) != nullptr, cases[i].swapFound) << "case " << i;
        // Holds for each row, also for the one that registers DOS with a module of its own.
        EXPECT_NE(mmioInstallIOProc(dos, nullptr, MMIO_FINDPROC), nullptr) << "case " << i;
    }
    start.ExpectSame("after the mutated registries");
    // An unset variable is not the same as an empty one, so it is removed again instead of being
    // set to saved.
    if (old) setenv("MMPM2_INI", saved.c_str(), 1);
    else unsetenv("MMPM2_INI");
    // Without this reload the last hostile table would stay in force for the tests that follow.
    PlatformReloadIOProcs();
}

// ---- The test drive and cue sheets, through the CD-ROM requests ------------

// Opens E: and asks for everything a client asks; every answer must be
// clean and the table of contents, when given, sound. Returns whether a
// disc was shown.
bool ProbeDrive(const std::string& where) {
    CdDevice dev;
    memset(&dev, 0, sizeof dev);
    ULONG rc = OpenDrive("E:", &dev);
    // A refused open leaves nothing to close and counts as no disc.
    if (rc) return false;
    bool disc = false;
    ULONG status = 0;
    // The answer is not checked, since a description may script a status failure.
    QueryDeviceStatus(&dev, &status);
    USHORT lo = 0, hi = 0;
    ULONG leadOut = 0;
    // An opened drive without a readable table of contents also gives false, but still goes
    // through CloseDrive below.
    if (QueryAudioDisc(&dev, &lo, &hi, &leadOut) == NO_ERROR) {
        disc = true;
        EXPECT_GE(lo, 1) << where;
        EXPECT_LE(hi, 99) << where;
        EXPECT_LE(lo, hi) << where;
        ULONG prev = 0;
        // The bound of 99 holds even when hi has just failed its non-fatal check: with hi at 65535
        // a USHORT would never exceed it and the loop would not end.
        for (USHORT t = lo; t <= hi && t <= 99; ++t) {
            ULONG start = 0;
            BYTE control = 0;
            ULONG trc = QueryAudioTrack(&dev, static_cast<BYTE>(t), &start, &control);
            // prev is kept, so the next track is compared with the last one that answered.
            if (trc) continue;
            ULONG sector = MsfToSector(start);
            EXPECT_GT(sector, prev) << where << " track " << t;
            prev = sector;
        }
        EXPECT_GT(MsfToSector(leadOut), prev) << where;
        // Reads at the start, the end and past the lead-out.
        const ULONG firsts[] = {150, MsfToSector(leadOut) - 1, MsfToSector(leadOut), 0xFFFFFFF0u};
        // Sector 150 is 00:02:00 at 75 sectors a second. With two sectors per read, the one from
        // the sector before the lead-out straddles the end of the disc.
        for (ULONG first : firsts) {
            const USHORT count = 2;
            std::vector<uint8_t> buf(count * CD_RAW_SECTOR_SIZE + 64, kPoison);
            // A read may be refused; what matters is that the 64 bytes after the two sectors stay
            // poison.
            ULONG r = ReadLong(&dev, CD_ADDRESSING_REDBOOK, SectorToMsf(first), count, buf.data(),
                               count * CD_RAW_SECTOR_SIZE);
            (void)r;
            for (size_t b = count * CD_RAW_SECTOR_SIZE; b < buf.size(); ++b) {
                if (buf[b] != kPoison) {
                    ADD_FAILURE() << where << " read from " << first << " wrote byte " << b;
                    break;
                }
            }
        }
    }
    EXPECT_EQ(CloseDrive(&dev), NO_ERROR) << where;
    return disc;
}

TEST(TestDriveFile, MutatedDescriptionsAnswerCleanly) {
    fixtures::TempDir dir;
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({900, 600, 300});
    plan.statusChanges.push_back({40, 0x40000000u, false});
    plan.faults.push_back({fixtures::TestDriveScript::Fault::kFail, 150, 160, 2, 0});
    plan.faults.push_back({fixtures::TestDriveScript::Fault::kScratch, 300, 310, 1, 0});
    plan.faults.push_back({fixtures::TestDriveScript::Fault::kBad, 1000, 1001, 0, 31});
    plan.faults.push_back({fixtures::TestDriveScript::Fault::kStatusFail, 3, 4, 0, 0});
    const std::string valid = plan.Text();
    Counts start;
    Rng rng(0x7E57);
    int discs = 0;
    const int kCases = 500;
    for (int i = 0; i < kCases; ++i) {
        std::string text = i == 0 ? valid : robust::MutateMany(valid, rng, 1 + static_cast<int>(rng.Below(3)));
        std::string file = dir.File("drive" + std::to_string(i) + ".txt");
        ASSERT_TRUE(fixtures::WriteText(file, text));
        fixtures::UseDrives(dir.path, {{'E', "test", file}});
        bool disc = ProbeDrive("case " + std::to_string(i));
        if (i == 0) {
            EXPECT_TRUE(disc) << "the valid description shows its disc";
        }
        discs += disc;
        unlink(file.c_str());
        if (HasFatalFailure()) return;
    }
    fixtures::UseDriveTableText(dir.path, "");
    start.ExpectSame("after the mutated test drives");
    EXPECT_GT(discs, 0);
    // If each variant showed a disc, the refusal paths would not have been run at all; the valid
    // case 0 already secures the lower bound.
    EXPECT_LT(discs, kCases) << "some variants must be refused";
}

TEST(TestDriveFile, HostileDirectives) {
    fixtures::TempDir dir;
    // Some numbers turn plausible if cut to 32 bits: 954438 minutes are 954438 * 4500 = 4294971000
    // sectors, which wraps to 3704, well after the track at 150. Two tracks from first-track 99
    // would need a number 100. 0x3E8 is 1000 and is accepted.
    const struct {
        std::string text;
        bool disc;
    } cases[] = {
        {"track 150\nlead-out 1000\n", true},
        {"track 00:02:00 audio\nlead-out 00:20:00\n", true},
        {"track -150\nlead-out 1000\n", false},
        {"track 150\nlead-out -1\n", false},
        {"track 150\nlead-out 4294967296\n", false},
        {"track 150\nlead-out 99999999999999999999\n", false},
        {"track 00:02:00\nlead-out 4294967295:59:74\n", false},
        {"track 00:02:00\nlead-out -1:00:00\n", false},
        {"track 00:02:00\nlead-out 00:60:00\n", false},
        {"track 150\n", false},
        {"lead-out 1000\n", false},
        {"track 150\ntrack 150\nlead-out 1000\n", false},
        {"first-track 99\ntrack 150\ntrack 300\nlead-out 1000\n", false},
        {"first-track 0\ntrack 150\nlead-out 1000\n", false},
        {"track 150\nlead-out 1000\nfail 0-4294967295 4294967295\n", true},
        {"track 150\nlead-out 1000\nfail 5-3 1\n", false},
        {"track 150\nlead-out 1000\nbad 150 0\n", false},
        {"track 150\nlead-out 1000\nscratch 150 0\n", false},
        {"track 150\nlead-out 1000\nsource image\n", false},
        {"track 150\nlead-out 1000\nsource image missing.cue\n", false},
        {"track 150\nlead-out 1000\nsource image " + std::string(5000, 'x') + "\n", false},
        {"track 150\r\nlead-out 1000\r\n", true},
        {std::string("track 150\0\nlead-out 1000\n", 25), false},
        {"track 150 \xFF\nlead-out 1000\n", false},
        {"\xEF\xBB\xBFtrack 150\nlead-out 1000\n", false},
        {"status 0\ntrack 150\nlead-out 1000\n", true},  // a disc without digital audio
        {"track 150\nlead-out 954438:00:00\n", false},
        {"track 150\nlead-out 00:22:00x\n", false},
        {"track 150\nlead-out 0x3E8\n", true},
    };
    Counts start;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string file = dir.File("hostile" + std::to_string(i) + ".txt");
        ASSERT_TRUE(fixtures::WriteText(file, cases[i].text));
        fixtures::UseDrives(dir.path, {{'E', "test", file}});
        // A refused open and a drive without a disc both give false, so the table does not tell
        // them apart.
        EXPECT_EQ(ProbeDrive("case " + std::to_string(i)), cases[i].disc) << "case " << i;
    }
    fixtures::UseDriveTableText(dir.path, "");
    start.ExpectSame("after the hostile test drives");
}

TEST(CueSheet, MutatedSheetsAnswerCleanly) {
    fixtures::TempDir dir;
    fixtures::ImageLayout plan;
    plan.tracks.resize(3);
    plan.tracks[0].sectors = 300;
    plan.tracks[1].sectors = 200;
    plan.tracks[2].sectors = 150;
    plan.tracks[1].index0 = 30;
    plan.tracks[2].pregap = 20;
    plan.tracks[2].flags = "DCP PRE";
    fixtures::DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    ASSERT_TRUE(image.Valid());
    std::vector<uint8_t> cueBytes = fixtures::ReadBytes(image.cuePath);
    const std::string valid(cueBytes.begin(), cueBytes.end());
    Counts start;
    Rng rng(0xC0E5);
    int discs = 0;
    const int kCases = 500;
    for (int i = 0; i < kCases; ++i) {
        std::string text = i == 0 ? valid : robust::MutateMany(valid, rng, 1 + static_cast<int>(rng.Below(3)));
        std::string cue = dir.File("sheet" + std::to_string(i) + ".cue");
        ASSERT_TRUE(fixtures::WriteText(cue, text));
        fixtures::UseDrives(dir.path, {{'E', "image", cue}});
        bool disc = ProbeDrive("case " + std::to_string(i));
        if (i == 0) {
            EXPECT_TRUE(disc) << "the valid sheet shows its disc";
        }
        discs += disc;
        // Only the sheet goes; the image data is needed by the next case.
        unlink(cue.c_str());
        if (HasFatalFailure()) return;
    }
    fixtures::UseDriveTableText(dir.path, "");
    start.ExpectSame("after the mutated cue sheets");
    EXPECT_GT(discs, 0);
    EXPECT_LT(discs, kCases);
}

TEST(CueSheet, HostileSheets) {
    fixtures::TempDir dir;
    fixtures::ImageLayout plan;
    plan.tracks.resize(1);
    plan.tracks[0].sectors = 300;
    fixtures::DiscImage image = fixtures::WriteCueImage(dir.path, plan);
    ASSERT_TRUE(image.Valid());
    std::string bin = image.binPaths[0];
    // The sheets below are written to the image's own directory, so the bare name is enough. If
    // there were no slash, rfind would give npos and npos + 1 is 0, the whole path.
    std::string bin_name = bin.substr(bin.rfind('/') + 1);
    // The track file holds 300 sectors. INDEX 01 99:59:74 is sector 99 * 4500 + 59 * 75 + 74 =
    // 449999, far past its end, while PREGAP 00:00:10 adds ten sectors and is accepted. A second
    // track also starting at 00:00:00 would leave the first with no length.
    const struct {
        std::string text;
        bool disc;
    } cases[] = {
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", true},
        {"FILE \"" + bin_name + "\" BINARY\r\n  TRACK 01 AUDIO\r\n    INDEX 01 00:00:00\r\n", true},
        {"TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 99:59:74\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 -1:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 00 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 100 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK -1 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    PREGAP 4294967295:00:00\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    PREGAP 99:59:00\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    PREGAP 954438:00:00\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    PREGAP 00:00:10\n    INDEX 01 00:00:00\n", true},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 00 00:00:10\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" WAVE\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 MODE1/2048\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"/dev/zero\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + dir.path + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + std::string(5000, 'n') + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n", false},
        {"FILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\nFILE \"x.bin\" BINARY\n", true},
        {"REM " + std::string(100000, 'r') + "\nFILE \"" + bin_name + "\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n", true},
        {"", false},
        {"\xFF\xFE\x00\x00", false},
    };
    Counts start;
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string cue = dir.File("hostile" + std::to_string(i) + ".cue");
        ASSERT_TRUE(fixtures::WriteText(cue, cases[i].text));
        fixtures::UseDrives(dir.path, {{'E', "image", cue}});
        EXPECT_EQ(ProbeDrive("case " + std::to_string(i)), cases[i].disc) << "case " << i;
    }
    fixtures::UseDriveTableText(dir.path, "");
    start.ExpectSame("after the hostile cue sheets");
}

}  // namespace
