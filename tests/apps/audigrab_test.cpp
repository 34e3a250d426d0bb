// The audigrab tool run as a process: what it prints, what it writes, and
// its exit codes, against the demo disc, fixture images and test drives.
#include <dirent.h>
#include <fcntl.h>
#include <pty.h>
#include <signal.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "os2/dos.h"
#include "os2/platform.h"
#include "run.h"
#include "tests/common/fixtures.h"
#include "tests/prf/holder.h"

namespace {

using apps::AudigrabBin;
using apps::Result;

constexpr uint32_t kSector = 2352;

Result Ag(const std::vector<std::string>& args, const apps::RunOptions& o = {}) {
    return apps::Run(AudigrabBin(), args, o);
}

using apps::Exists;
using apps::ListDir;

// Decodes a sound file to its 16-bit little-endian bytes; empty on failure.
std::vector<uint8_t> Decode(const std::string& path, SF_INFO* info) {
    *info = SF_INFO{};
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, info);
    if (!sf) return {};
    std::vector<int16_t> s(static_cast<size_t>(info->frames * info->channels));
    sf_count_t n = sf_read_short(sf, s.data(), static_cast<sf_count_t>(s.size()));
    sf_close(sf);
    std::vector<uint8_t> bytes(static_cast<size_t>(n) * 2);
    for (sf_count_t i = 0; i < n; ++i) {
        bytes[2 * i] = static_cast<uint8_t>(s[i] & 0xFF);
        bytes[2 * i + 1] = static_cast<uint8_t>((s[i] >> 8) & 0xFF);
    }
    return bytes;
}

std::string Descriptor(const std::string& track) {
    return "[TYPE]\nAudio Disc Direct Sector Feed\n[TRACK]\n" + track + "\n[DIALOG]\n0\n";
}

// Every test gets its own directory, user profile and drive table.
class AudigrabTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        setenv("USER_INI", tmp.File("profile.db").c_str(), 1);
    }
    std::string Profile(const std::string& key) {
        Result r = Ag({"profile", "get", key});
        if (r.status != 0) return "<unset>";
        return r.out.substr(0, r.out.size() - 1);
    }
    fixtures::TempDir tmp;
};

// The demo disc, written once by the generator; its tracks' places are read
// back from the cue sheet it wrote.
struct DemoDisc {
    std::string dir;
    std::vector<uint8_t> bin;
    struct Track { int number; uint32_t first, count; bool data; };
    std::vector<Track> tracks;  // sectors from the start of the BIN file
};

class DemoTest : public AudigrabTest {
protected:
    static void SetUpTestSuite() {
        demoDir = new fixtures::TempDir;
        disc = new DemoDisc;
        disc->dir = demoDir->path;
        Result r = apps::Run(apps::MkdemoBin(), {disc->dir});
        ASSERT_EQ(r.status, 0) << r.err;
        disc->bin = fixtures::ReadBytes(disc->dir + "/demo.bin");
        std::ifstream cue(disc->dir + "/demo.cue");
        std::string word, line;
        while (std::getline(cue, line)) {
            std::istringstream in(line);
            in >> word;
            if (word == "TRACK") {
                int n;
                std::string mode;
                in >> n >> mode;
                disc->tracks.push_back({n, 0, 0, mode != "AUDIO"});
            } else if (word == "INDEX") {
                std::string idx, msf;
                in >> idx >> msf;
                unsigned m, s, f;
                sscanf(msf.c_str(), "%u:%u:%u", &m, &s, &f);
                disc->tracks.back().first = m * 4500 + s * 75 + f;
            }
        }
        const uint32_t total = static_cast<uint32_t>(disc->bin.size() / kSector);
        for (size_t i = 0; i < disc->tracks.size(); ++i)
            disc->tracks[i].count =
                (i + 1 < disc->tracks.size() ? disc->tracks[i + 1].first : total) - disc->tracks[i].first;
    }
    static void TearDownTestSuite() {
        delete disc;
        delete demoDir;
    }
    void SetUp() override {
        AudigrabTest::SetUp();
        ASSERT_GE(disc->tracks.size(), 3u);
        fixtures::UseDrives(tmp.path, {{'E', "image", disc->dir + "/demo.cue"}});
    }
    std::vector<uint8_t> TrackBytes(const DemoDisc::Track& t) {
        return std::vector<uint8_t>(disc->bin.begin() + size_t(t.first) * kSector,
                                    disc->bin.begin() + size_t(t.first + t.count) * kSector);
    }
    static fixtures::TempDir* demoDir;
    static DemoDisc* disc;
};
fixtures::TempDir* DemoTest::demoDir = nullptr;
DemoDisc* DemoTest::disc = nullptr;

TEST_F(DemoTest, GeneratorIsDeterministicAndEndsWithADataTrack) {
    fixtures::TempDir again;
    Result r = apps::Run(apps::MkdemoBin(), {again.path});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fixtures::ReadBytes(again.path + "/demo.bin") == disc->bin);
    EXPECT_TRUE(disc->tracks.back().data);
    for (size_t i = 0; i + 1 < disc->tracks.size(); ++i) EXPECT_FALSE(disc->tracks[i].data) << i;
    // Music, not silence: every audio track has a loud sample.
    for (const auto& t : disc->tracks) {
        if (t.data) continue;
        std::vector<uint8_t> b = TrackBytes(t);
        int peak = 0;
        for (size_t i = 0; i + 1 < b.size(); i += 2) peak = std::max(peak, std::abs(int16_t(b[i] | b[i + 1] << 8)));
        EXPECT_GT(peak, 8000) << "track " << t.number;
    }
}

TEST_F(DemoTest, EveryTrackCopiedToWavAndFlacDecodesToTheDiscBytes) {
    std::string dir = tmp.File("cda");
    Result d = Ag({"descriptors", "E:", dir});
    ASSERT_EQ(d.status, 0) << d.err;
    std::set<std::string> expectNames;
    for (const auto& t : disc->tracks) {
        if (t.data) continue;
        char name[32];
        snprintf(name, sizeof name, "TRACK%02d.CDA", t.number);
        expectNames.insert(name);
        std::vector<uint8_t> bytes = fixtures::ReadBytes(dir + "/" + name);
        std::string text(bytes.begin(), bytes.end());
        EXPECT_NE(text.find("[TYPE]"), std::string::npos) << name;
        EXPECT_NE(text.find("[TRACK]\n" + std::to_string(t.number) + "\n"), std::string::npos) << name;
        EXPECT_NE(text.find("[DIALOG]"), std::string::npos) << name;
    }
    EXPECT_EQ(ListDir(dir), expectNames) << "one descriptor per audio track, none for the data track";
    EXPECT_EQ(Profile("DRIVE-CDDA-DT"), "E:");

    std::string out = tmp.File("out");
    mkdir(out.c_str(), 0755);
    std::set<std::string> written;
    for (const auto& t : disc->tracks) {
        if (t.data) continue;
        char base[32];
        snprintf(base, sizeof base, "TRACK%02d", t.number);
        for (const char* ext : {".wav", ".flac"}) {
            std::string target = out + "/" + base + ext;
            Result r = Ag({"copy", dir + "/" + base + ".CDA", target});
            ASSERT_EQ(r.status, 0) << base << ext << ": " << r.err;
            EXPECT_EQ(r.err, "") << "no progress and no noise when stderr is a pipe";
            SF_INFO info;
            std::vector<uint8_t> audio = Decode(target, &info);
            EXPECT_EQ(info.channels, 2) << base << ext;
            EXPECT_EQ(info.samplerate, 44100) << base << ext;
            std::vector<uint8_t> want = TrackBytes(t);
            ASSERT_EQ(audio.size(), want.size()) << base << ext;
            EXPECT_TRUE(audio == want) << base << ext << ": decoded audio differs from the disc";
            written.insert(std::string(base) + ext);
        }
        EXPECT_EQ(Profile("TRACK"), std::to_string(t.number));
    }
    EXPECT_EQ(ListDir(out), written) << "no temporary files left behind";
}

TEST_F(DemoTest, RawToStandardOutputIsTheStreamAndSumsAgree) {
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("2")));
    Result r = Ag({"copy", tmp.File("T.CDA"), "-"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::vector<uint8_t> want = TrackBytes(disc->tracks[1]);
    ASSERT_EQ(r.out.size(), want.size());
    EXPECT_TRUE(std::equal(want.begin(), want.end(), reinterpret_cast<const uint8_t*>(r.out.data())));

    // A raw file holds the same bytes; `sum` of source and copy agree, and
    // differ from another track's.
    ASSERT_EQ(Ag({"copy", tmp.File("T.CDA"), tmp.File("t.flac")}).status, 0);
    Result a = Ag({"sum", tmp.File("T.CDA")}), b = Ag({"sum", tmp.File("t.flac")});
    ASSERT_EQ(a.status, 0) << a.err;
    ASSERT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(a.out.substr(0, 19), b.out.substr(0, 19));
    EXPECT_NE(a.out.find(" " + std::to_string(want.size()) + " "), std::string::npos) << a.out;
    ASSERT_TRUE(fixtures::WriteText(tmp.File("U.CDA"), Descriptor("1")));
    EXPECT_NE(Ag({"sum", tmp.File("U.CDA")}).out.substr(0, 8), a.out.substr(0, 8));
}

// The libraries of play (ALSA), mount (FUSE) and rip (libebur128, TagLib),
// of sound files (libsndfile) and of real drives (libcdio) are loaded by the
// commands and drives that use them only: where they cannot be loaded
// (here: files of their names that are no libraries, found first through
// LD_LIBRARY_PATH) every other command works on an image drive, and play,
// mount and rip name the library they need. drives and toc do not even use
// the profile's SQLite.
TEST_F(DemoTest, CommandsNeedOnlyTheLibrariesTheyUse) {
    const std::string broken = tmp.File("broken-libs");
    ASSERT_EQ(mkdir(broken.c_str(), 0700), 0);
    for (const char* name : {"libasound.so.2", "libfuse3.so.3", "libebur128.so.1", "libtag.so.1",
                             "libsndfile.so.1", "libcdio.so.19"})
        ASSERT_TRUE(fixtures::WriteText(broken + "/" + name, "not a library\n"));
    apps::RunOptions o;
    o.env = {"LD_LIBRARY_PATH=" + broken};
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("2")));
    ASSERT_EQ(mkdir(tmp.File("cd").c_str(), 0700), 0);
    ASSERT_EQ(mkdir(tmp.File("mnt").c_str(), 0700), 0);

    const std::vector<std::vector<std::string>> working = {
        {"drives"}, {"toc", "E:"}, {"descriptors", "--dialog", "0", "E:", tmp.File("cd")},
        {"info", tmp.File("T.CDA")}, {"copy", tmp.File("T.CDA"), tmp.File("t.raw")},
    };
    for (size_t i = 0; i < working.size(); ++i) {
        Result r = Ag(working[i], o);
        EXPECT_EQ(r.status, 0) << i << ": " << r.err;
    }
    EXPECT_TRUE(fixtures::ReadBytes(tmp.File("t.raw")) == TrackBytes(disc->tracks[1]));
    EXPECT_TRUE(Exists(tmp.File("cd/TRACK01.CDA")));

    struct Needing {
        std::vector<std::string> args;
        std::string library;
    };
    const Needing needing[] = {
        {{"play", tmp.File("T.CDA")}, "libasound.so.2"},
        {{"mount", "E:", tmp.File("mnt")}, "libfuse3.so.3"},
        {{"rip", "E:", tmp.File("rip")}, "libebur128.so.1"},
    };
    for (size_t i = 0; i < sizeof needing / sizeof needing[0]; ++i) {
        Result r = Ag(needing[i].args, o);
        EXPECT_EQ(r.status, 1) << i << ": " << r.err;
        EXPECT_NE(r.err.find(broken + "/" + needing[i].library), std::string::npos) << i << ": " << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << i << ": " << r.err;
    }
    EXPECT_FALSE(Exists(tmp.File("rip")));

    ASSERT_TRUE(fixtures::WriteText(broken + "/libsqlite3.so.0", "not a library\n"));
    const std::vector<std::vector<std::string>> withoutSqlite = {{"drives"}, {"toc", "E:"}};
    for (size_t i = 0; i < withoutSqlite.size(); ++i) {
        Result r = Ag(withoutSqlite[i], o);
        EXPECT_EQ(r.status, 0) << i << ": " << r.err;
        EXPECT_NE(r.out.find("E:"), std::string::npos) << i << ": " << r.out;
    }
}

// Descriptors in folders whose names the process code page can and cannot
// hold open and copy like any other: the tool hands its UTF-8 paths to MMIO
// in the code page.
TEST_F(DemoTest, DescriptorsInFoldersWithNamesOfAnyCodePage) {
    struct Case {
        const char* codePages;
        std::string folder;
    };
    const Case cases[] = {
        {"850,437", "M\u00fcsik"},             // a character of 850
        {"850,437", "\u8a9e"},                 // none of 850: escaped
        {"932,437", "\u30bd\u30d5\u30c8"},   // Shift-JIS with a trail byte 0x5C
        {"932,437", "Fu\u00df %{25}"},         // none of 932, and text like an escape
    };
    std::vector<uint8_t> want = TrackBytes(disc->tracks[1]);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string dir = tmp.File(cases[i].folder + std::to_string(i));
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        ASSERT_TRUE(fixtures::WriteText(dir + "/T.CDA", Descriptor("2")));
        apps::RunOptions o;
        o.env = {std::string("OS2_CODEPAGES=") + cases[i].codePages};
        Result r = Ag({"copy", dir + "/T.CDA", dir + "/t.raw"}, o);
        ASSERT_EQ(r.status, 0) << "case " << i << ": " << r.err;
        EXPECT_TRUE(fixtures::ReadBytes(dir + "/t.raw") == want) << "case " << i;
    }
}

TEST_F(DemoTest, InfoReportsTheIoprocAndTheHeader) {
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("3")));
    Result r = Ag({"info", tmp.File("T.CDA")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("CDDA (Audio Disc Direct Sector Feed)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("PCM, 2 channels, 44100 Hz, 16 bits"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Block align:   4 bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Bytes/second:  176400"), std::string::npos) << r.out;
    std::string len = "Length:        " + std::to_string(disc->tracks[2].count * kSector) + " bytes";
    EXPECT_NE(r.out.find(len), std::string::npos) << r.out;
}

TEST_F(DemoTest, OtherFormatsWriteTheirKind) {
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("1")));
    struct Case { const char* name; int major; bool exact; };
    const Case cases[] = {{"a.aiff", SF_FORMAT_AIFF, true}, {"b.AIF", SF_FORMAT_AIFF, true},
                          {"c.ogg", SF_FORMAT_OGG, false}, {"d.WAV", SF_FORMAT_WAV, true}};
    std::vector<uint8_t> want = TrackBytes(disc->tracks[0]);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Result r = Ag({"copy", tmp.File("T.CDA"), tmp.File(cases[i].name)});
        ASSERT_EQ(r.status, 0) << i << ": " << r.err;
        SF_INFO info;
        std::vector<uint8_t> audio = Decode(tmp.File(cases[i].name), &info);
        EXPECT_EQ(info.format & SF_FORMAT_TYPEMASK, cases[i].major) << i;
        if (cases[i].exact) EXPECT_TRUE(audio == want) << i;
        else EXPECT_NEAR(double(audio.size()), double(want.size()), 4096.0 * 4) << i;
    }
    Result raw = Ag({"copy", tmp.File("T.CDA"), tmp.File("e.raw")});
    ASSERT_EQ(raw.status, 0) << raw.err;
    EXPECT_TRUE(fixtures::ReadBytes(tmp.File("e.raw")) == want);
}

TEST_F(DemoTest, TocOfTheDemoDisc) {
    Result r = Ag({"toc"});  // no drive named: the only capable drive
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("    5  data   00:20:38     1538"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("    1  audio  00:02:00      150  00:04:00      300"), std::string::npos) << r.out;
}

// A fixture image and a test drive: every row of the table of contents and
// the drive list, against what the fixture says the drive must show.
TEST_F(AudigrabTest, TocAndDrivesOfAnImageAndATestDrive) {
    fixtures::ImageLayout plan;
    fixtures::ImageTrack a, b, c;
    a.sectors = 300;
    b.sectors = 451;
    c.sectors = 200;
    c.data = true;
    plan.tracks = {a, b, c};
    fixtures::DiscImage image = fixtures::WriteCueImage(tmp.path, plan);
    ASSERT_TRUE(image.Valid());
    fixtures::TestDriveScript td = fixtures::TestDriveScript::Audio({75, 150, 1000}, 2);
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("drive.test"), td));
    fixtures::TestDriveScript empty = fixtures::TestDriveScript::Audio({75});
    empty.status = 0x40000801u;  // door open, no disc
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("empty.test"), empty));
    fixtures::UseDrives(tmp.path, {{'C', "dir", tmp.path},
                                   {'E', "image", image.cuePath},
                                   {'F', "test", tmp.File("drive.test")},
                                   {'G', "test", tmp.File("empty.test")}});

    Result e = Ag({"toc", "e"});
    ASSERT_EQ(e.status, 0) << e.err;
    for (size_t i = 0; i < image.tracks.size(); ++i) {
        const auto& t = image.tracks[i];
        uint32_t len = image.TrackEnd(t.number) - t.start;
        char row[128];
        snprintf(row, sizeof row, "%5d  %-5s  %02u:%02u:%02u  %7u  %02u:%02u:%02u  %7u", t.number,
                 t.data ? "data" : "audio", t.start / 4500, t.start / 75 % 60, t.start % 75, t.start,
                 len / 4500, len / 75 % 60, len % 75, len);
        EXPECT_NE(e.out.find(row), std::string::npos) << i << ": " << row << "\n" << e.out;
    }
    EXPECT_NE(e.out.find("Lead-out  " + fixtures::Msf(image.leadOut)), std::string::npos) << e.out;

    Result f = Ag({"toc", "F:"});
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.out.find("tracks 2 to 4"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("    2  audio  00:02:00      150  00:01:00       75"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("    4  audio  00:05:00      375  00:13:25     1000"), std::string::npos) << f.out;
    EXPECT_NE(f.out.find("Lead-out  00:18:25     1375"), std::string::npos) << f.out;

    Result g = Ag({"toc", "G:"});
    EXPECT_EQ(g.status, 1);
    EXPECT_NE(g.err.find("G: no disc in the drive"), std::string::npos) << g.err;

    Result d = Ag({"drives"});
    ASSERT_EQ(d.status, 0) << d.err;
    const std::string rows[] = {
        "C:     dir    ",
        "E:     image  door closed, disc, digital audio",
        "F:     test   door closed, disc, digital audio",
        "G:     test   door open, no disc, digital audio",
    };
    for (size_t i = 0; i < 4; ++i) EXPECT_NE(d.out.find(rows[i]), std::string::npos) << i << "\n" << d.out;
    EXPECT_NE(d.out.find(image.cuePath), std::string::npos);
    EXPECT_EQ(d.out.find("D:"), std::string::npos) << "only the table's letters";
}

// A failed open shows the IOProc's own reason (its ERRORSTRING), exits 1 and
// leaves no output.
TEST_F(AudigrabTest, FailedOpenPrintsTheErrorString) {
    fixtures::TestDriveScript nodisc = fixtures::TestDriveScript::Audio({75});
    nodisc.status = 0x40000800u;
    fixtures::TestDriveScript open = fixtures::TestDriveScript::Audio({75});
    open.status = 0x40000001u;
    fixtures::TestDriveScript data = fixtures::TestDriveScript::Audio({75, 75});
    data.tracks[1].data = true;
    struct Case {
        fixtures::TestDriveScript drive;
        const char* track;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {nodisc, "1", {"No media found in the cd-rom.", "Please insert the cd-da media and retry this order."}},
        {open, "1", {"Door opened.", "Please insert the cd-da media and retry this order."}},
        {data, "7", {"Out of track number."}},
        {data, "2", {"Cannot transmit the data track."}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("d.test"), cases[i].drive));
        fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("d.test")}});
        ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), Descriptor(cases[i].track)));
        for (const char* cmd : {"copy", "info", "play"}) {
            std::vector<std::string> args = {cmd, tmp.File("X.CDA")};
            if (!strcmp(cmd, "copy")) args.push_back(tmp.File("x.wav"));
            if (!strcmp(cmd, "play")) args.insert(args.begin() + 1, {"--device", "null"});
            Result r = Ag(args);
            EXPECT_EQ(r.status, 1) << i << " " << cmd << ": " << r.err;
            for (const std::string& line : cases[i].lines)
                EXPECT_NE(r.err.find("audigrab: " + tmp.File("X.CDA") + ": " + line + "\n"), std::string::npos)
                    << i << " " << cmd << ": " << r.err;
        }
        EXPECT_FALSE(Exists(tmp.File("x.wav"))) << i;
        EXPECT_EQ(ListDir(tmp.path).count("x.wav"), 0u) << i;
    }
    // No drive at all that can deliver digital audio.
    fixtures::UseDrives(tmp.path, {{'C', "dir", tmp.path}});
    Result r = Ag({"copy", tmp.File("X.CDA"), tmp.File("x.wav")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("(or there is no cd-rom device)."), std::string::npos) << r.err;
}

TEST_F(AudigrabTest, UsageErrorsExitTwoAndHelpExitsZero) {
    const std::vector<std::vector<std::string>> usage = {
        {},
        {"frobnicate"},
        {"copy"},
        {"copy", "a.CDA"},
        {"copy", "a.CDA", "b.wav", "c"},
        {"copy", "--nope", "a.CDA", "b.wav"},
        {"copy", "--quiet=yes", "a.CDA", "b.wav"},
        {"toc", "E:", "F:"},
        {"toc", "EE:"},
        {"drives", "extra"},
        {"info"},
        {"info", "a", "b"},
        {"play"},
        {"play", "a.CDA", "--device"},
        {"descriptors"},
        {"descriptors", "--dialog", "x", "dir"},
        {"descriptors", "--dialog", "5", "dir"},
        {"descriptors", "--dialog", "-1", "dir"},
        {"descriptors", "--effect", "TOOLONG", "dir"},
        {"descriptors", "1:", "dir"},
        {"profile", "frob"},
        {"profile", "get"},
        {"profile", "get", "NOTAKNOWNKEY"},
        {"profile", "set", "TRACK"},
        {"sum"},
    };
    for (size_t i = 0; i < usage.size(); ++i) {
        Result r = Ag(usage[i]);
        EXPECT_EQ(r.status, 2) << i << ": " << r.err;
        EXPECT_NE(r.err.find("--help"), std::string::npos) << i << ": " << r.err;
        EXPECT_EQ(r.out, "") << i;
    }
    for (const char* cmd : {"drives", "toc", "descriptors", "info", "copy", "play", "profile", "sum"}) {
        Result r = Ag({cmd, "--help"});
        EXPECT_EQ(r.status, 0) << cmd;
        EXPECT_EQ(r.out.rfind(std::string("Usage: audigrab ") + cmd, 0), 0u) << cmd << ": " << r.out;
        EXPECT_EQ(Ag({"help", cmd}).out, r.out) << cmd;
        EXPECT_NE(Ag({"--help"}).out.find(std::string("  ") + cmd + " "), std::string::npos) << cmd;
    }
}

// Bad input of every kind: a clear message naming the file, exit 1, and
// nothing under the output's name (nor a temporary file beside it).
TEST_F(DemoTest, BadInputFailsCleanlyWithoutPartialOutput) {
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("4")));
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA.wav"), Descriptor("4")));  // text, not a WAV
    fixtures::TestDriveScript nodisc = fixtures::TestDriveScript::Audio({75});
    nodisc.status = 0x40000800u;
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("nodisc.test"), nodisc));
    std::string outDir = tmp.File("out");
    mkdir(outDir.c_str(), 0755);
    struct Case {
        std::vector<std::string> args;
        std::string message;  // expected in stderr
        long fileSizeLimit;
    };
    const Case cases[] = {
        {{"copy", tmp.File("missing.CDA"), outDir + "/a.wav"}, tmp.File("missing.CDA") + ": No such file or directory", -1},
        {{"info", tmp.File("missing.wav")}, tmp.File("missing.wav") + ": No such file or directory", -1},
        {{"sum", tmp.File("missing.flac")}, tmp.File("missing.flac") + ": No such file or directory", -1},
        {{"sum", tmp.File("T.CDA"), tmp.File("T.CDA") + ".wav"}, tmp.File("T.CDA.wav") + ": not a sound file libsndfile reads", -1},
        {{"copy", tmp.File("T.CDA"), outDir + "/a.mp3"}, outDir + "/a.mp3: unknown output extension", -1},
        {{"copy", tmp.File("T.CDA"), outDir + "/noext"}, outDir + "/noext: unknown output extension", -1},
        {{"copy", tmp.File("T.CDA"), tmp.File("no/such/dir/a.wav")}, tmp.File("no/such/dir/a.wav") + ": cannot create: No such file or directory", -1},
        {{"copy", tmp.File("T.CDA"), outDir}, outDir + ": is a directory", -1},
        {{"copy", tmp.File("T.CDA"), outDir + "/big.wav"}, outDir + "/big.wav: write failed: File too large", 100000},
        {{"copy", tmp.File("T.CDA"), outDir + "/big.flac"}, outDir + "/big.flac: write failed: File too large", 50000},
        {{"copy", tmp.File("T.CDA"), outDir + "/big.raw"}, outDir + "/big.raw: write failed: File too large", 100000},
        {{"descriptors", "F:", outDir + "/cda"}, "F: no disc in the drive", -1},
        {{"toc", "Q:"}, "Q: cannot open the drive", -1},
    };
    fixtures::UseDrives(tmp.path, {{'E', "image", disc->dir + "/demo.cue"}, {'F', "test", tmp.File("nodisc.test")}});
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        apps::RunOptions o;
        o.fileSizeLimit = cases[i].fileSizeLimit;
        Result r = Ag(cases[i].args, o);
        EXPECT_EQ(r.status, 1) << i << ": " << r.err;
        EXPECT_NE(r.err.find("audigrab: " + cases[i].message), std::string::npos) << i << ": " << r.err;
        EXPECT_EQ(ListDir(outDir), std::set<std::string>{}) << i << ": no partial output";
    }
    // A full disk under standard output.
    apps::RunOptions full;
    full.stdoutPath = "/dev/full";
    Result r = Ag({"copy", tmp.File("T.CDA"), "-"}, full);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("-: write failed: No space left on device"), std::string::npos) << r.err;
    // An existing output survives a failed copy untouched.
    ASSERT_TRUE(fixtures::WriteText(outDir + "/keep.wav", "old"));
    apps::RunOptions small;
    small.fileSizeLimit = 100000;
    EXPECT_EQ(Ag({"copy", tmp.File("T.CDA"), outDir + "/keep.wav"}, small).status, 1);
    EXPECT_EQ(ListDir(outDir), std::set<std::string>{"keep.wav"});
    std::vector<uint8_t> old = fixtures::ReadBytes(outDir + "/keep.wav");
    EXPECT_EQ(std::string(old.begin(), old.end()), "old");
}

TEST_F(AudigrabTest, ProfileValuesRoundTrip) {
    struct Case { std::vector<std::string> set; std::string app, key, value; };
    const Case cases[] = {
        {{"TRACK", "7"}, "AUDIGRAB", "TRACK", "7"},
        {{"ADDRESS", "12345"}, "AUDIGRAB", "ADDRESS", "12345"},
        {{"ERRORSTRING", "Door opened.\nPlease\tinsert"}, "AUDIGRAB", "ERRORSTRING", "Door opened.\nPlease\tinsert"},
        {{"DRIVE-CDDA-DT", "E:"}, "VALMOR", "DRIVE-CDDA-DT", "E:"},
        {{"OTHERAPP", "Some Key", "a\\b"}, "OTHERAPP", "Some Key", "a\\b"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::vector<std::string> args = {"profile", "set"};
        args.insert(args.end(), cases[i].set.begin(), cases[i].set.end());
        ASSERT_EQ(Ag(args).status, 0) << i;
        Result g = Ag({"profile", "get", cases[i].app, cases[i].key});
        EXPECT_EQ(g.status, 0) << i;
        EXPECT_EQ(g.out, cases[i].value + "\n") << i;
    }
    Result l = Ag({"profile", "list"});
    ASSERT_EQ(l.status, 0);
    EXPECT_NE(l.out.find("AUDIGRAB\tERRORSTRING\tDoor opened.\\nPlease\\tinsert\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("OTHERAPP\tSome Key\ta\\\\b\n"), std::string::npos) << l.out;
    EXPECT_NE(l.out.find("VALMOR\tDRIVE-CDDA-DT\tE:\n"), std::string::npos) << l.out;
    EXPECT_EQ(Ag({"profile", "list", "VALMOR"}).out, "VALMOR\tDRIVE-CDDA-DT\tE:\n");

    EXPECT_EQ(Ag({"profile", "delete", "TRACK"}).status, 0);
    Result gone = Ag({"profile", "get", "TRACK"});
    EXPECT_EQ(gone.status, 1);
    EXPECT_NE(gone.err.find("AUDIGRAB TRACK is not set"), std::string::npos) << gone.err;
    EXPECT_EQ(Ag({"profile", "delete", "TRACK"}).status, 1) << "deleting what is not there";
    EXPECT_EQ(Ag({"profile", "get", "ADDRESS"}).out, "12345\n") << "other keys stay";
    EXPECT_EQ(Ag({"profile", "path"}).out, tmp.File("profile.db") + "\n");
}

// A profile that cannot be read is not an empty one: `profile list` fails
// with the reason, and a command that reads it says the defaults were used.
TEST_F(AudigrabTest, UnreadableProfileIsReportedNotListedAsEmpty) {
    const struct {
        const char* what;
        std::string bytes;
        const char* reason;
    } cases[] = {
        {"not a database", std::string(8192, 'G'), "file is not a database"},
        {"damaged pages", std::string("SQLite format 3\0", 16) + std::string(8176, '\xA5'),
         "not a database"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::string file = tmp.File("bad" + std::to_string(i) + ".db");
        ASSERT_TRUE(fixtures::WriteText(file, cases[i].bytes));
        apps::RunOptions opt;
        opt.env = {"USER_INI=" + file};
        Result l = Ag({"profile", "list"}, opt);
        EXPECT_EQ(l.status, 1) << cases[i].what;
        EXPECT_EQ(l.out, "") << cases[i].what;
        EXPECT_NE(l.err.find(file), std::string::npos) << cases[i].what << ": " << l.err;
        EXPECT_NE(l.err.find(cases[i].reason), std::string::npos) << cases[i].what << ": " << l.err;
        Result g = Ag({"profile", "get", "TRACK"}, opt);
        EXPECT_EQ(g.status, 1) << cases[i].what;
        EXPECT_NE(g.err.find("defaults were used"), std::string::npos) << cases[i].what << ": " << g.err;
        EXPECT_EQ(fixtures::ReadBytes(file).size(), cases[i].bytes.size()) << "the file was left alone";
    }
}

// The IOProc's profile values steer the next stream: a copy of TRACK NEXT
// after a copy of track 1 gets track 2.
TEST_F(DemoTest, ProfileSetByOneStreamSteersTheNext) {
    ASSERT_TRUE(fixtures::WriteText(tmp.File("ONE.CDA"), Descriptor("1")));
    ASSERT_TRUE(fixtures::WriteText(tmp.File("NEXT.CDA"), Descriptor("NEXT")));
    ASSERT_EQ(Ag({"copy", tmp.File("ONE.CDA"), tmp.File("one.raw")}).status, 0);
    EXPECT_EQ(Profile("TRACK"), "1");
    EXPECT_EQ(Profile("ERRORSTRING"), "");
    ASSERT_EQ(Ag({"copy", tmp.File("NEXT.CDA"), tmp.File("next.raw")}).status, 0);
    EXPECT_TRUE(fixtures::ReadBytes(tmp.File("next.raw")) == TrackBytes(disc->tracks[1]));
    EXPECT_EQ(Profile("TRACK"), "2");
    EXPECT_EQ(Profile("ADDRESS"), std::to_string(disc->tracks[2].first + fixtures::kLeadIn));
}

TEST_F(DemoTest, PlayToTheNullDeviceRecordsWhereItStopped) {
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("1")));
    Result r = Ag({"play", "--device", "null", tmp.File("T.CDA")});
    if (r.status == 1 && r.err.find("ALSA device null") != std::string::npos)
        GTEST_SKIP() << "no ALSA null device here: " << r.err;
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Profile("ADDRESS"), std::to_string(disc->tracks[1].first + fixtures::kLeadIn));
    Result bad = Ag({"play", "--device", "no-such-alsa-device", tmp.File("T.CDA")});
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.err.find("ALSA device no-such-alsa-device"), std::string::npos) << bad.err;
}

// An installed audigrab finds the IOProc registry and the modules beside its
// own libraries, with no MMPM2_INI in its environment.
TEST_F(DemoTest, InstalledToolFindsItsIoprocsWithoutEnvironment) {
    const char* cmake = getenv("AUDIGRAB_CMAKE");
    if (!cmake || !*cmake) GTEST_SKIP() << "AUDIGRAB_CMAKE not set";
    std::string prefix = tmp.File("prefix");
    Result inst = apps::Run(cmake, {"--install", AUDIGRAB_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("3")));
    apps::RunOptions o;
    o.env = {"MMPM2_INI=", "XDG_CONFIG_HOME=" + tmp.File("home")};
    Result r = apps::Run(prefix + "/bin/audigrab", {"copy", tmp.File("T.CDA"), tmp.File("t.flac")}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    SF_INFO info;
    EXPECT_TRUE(Decode(tmp.File("t.flac"), &info) == TrackBytes(disc->tracks[2]));
    EXPECT_TRUE(Exists(prefix + "/share/doc/audigrab/README.md"));
}

}  // namespace

// ---------------------------------------------------------------------------
// Honest answers: drive-table problems, reasons, return codes in words.

// The pattern's bytes of sectors [first, first + count), as the drive gives them.
std::vector<uint8_t> PatternBytes(uint32_t first, uint32_t count) {
    std::vector<uint8_t> bytes(size_t(count) * kSector);
    for (uint32_t i = 0; i < count; ++i) fixtures::PatternSector(first + i, bytes.data() + size_t(i) * kSector);
    return bytes;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// "error 21" and the like: a bare return code instead of words.
bool HasBareCode(const std::string& text) {
    for (size_t at = text.find("error "); at != std::string::npos; at = text.find("error ", at + 1))
        if (at + 6 < text.size() && isdigit(static_cast<unsigned char>(text[at + 6]))) return true;
    return false;
}

// Lines of a drive table that cannot be read are named with file and line by
// every command, once each, and the table's other drives work all the same.
// A letter given twice keeps its first line's drive. A target in double
// quotes is the path between them, "#" and blanks included.
TEST_F(AudigrabTest, DriveTableProblemsAreReportedOnceAndTheRestWorks) {
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("f.test"), fixtures::TestDriveScript::Audio({100})));
    const std::string table = "C: dir " + tmp.path + "\n"
                              "E: floppy /dev/fd0\n"
                              "bogus\n"
                              "F: test " + tmp.File("f.test") + "\n"
                              "G: image\n"
                              "f: dir /   # the letter again\n"
                              "D: dir \"my folder #1\"  # relative, quoted\n";
    fixtures::UseDriveTableText(tmp.path, table);
    const std::string file = getenv("OS2_DRIVES");
    const std::string problems[] = {
        file + ": line 2: unknown kind 'floppy' (dir, cd, image or test); line skipped",
        file + ": line 3: 'bogus' is not a drive letter such as E:; line skipped",
        file + ": line 5: no target after G: image; line skipped",
        file + ": line 6: f: given again (line 4 is that drive); line skipped",
    };
    // The platform's own query gives them in order, and nothing after them.
    char text[1024];
    for (ULONG i = 0; i < std::size(problems); ++i) {
        ASSERT_EQ(PlatformQueryDriveTableProblem(i, text, sizeof text), 0u) << i;
        EXPECT_EQ(text, problems[i]) << i;
    }
    EXPECT_EQ(PlatformQueryDriveTableProblem(std::size(problems), text, sizeof text), ULONG(ERROR_NO_MORE_FILES));
    ASSERT_EQ(PlatformQueryDrive('D', nullptr, 0, text, sizeof text), 0u);
    EXPECT_EQ(std::string(text), file.substr(0, file.rfind('/') + 1) + "my folder #1");
    EXPECT_EQ(PlatformQueryDriveTableProblem(0, nullptr, 10), ULONG(ERROR_INVALID_PARAMETER));

    ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), Descriptor("1")));
    const std::vector<std::vector<std::string>> commands = {
        {"drives"}, {"toc", "F:"}, {"copy", tmp.File("X.CDA"), tmp.File("x.raw")},
        {"info", tmp.File("X.CDA")}, {"sum", tmp.File("X.CDA")}, {"descriptors", "F:", tmp.File("cda")},
    };
    for (size_t i = 0; i < commands.size(); ++i) {
        Result r = Ag(commands[i]);
        EXPECT_EQ(r.status, 0) << i << ": " << r.err;
        for (const std::string& p : problems)
            EXPECT_EQ(Count(r.err, "audigrab: warning: " + p + "\n"), 1u) << i << ": " << r.err;
    }
    Result d = Ag({"drives"});
    EXPECT_NE(d.out.find("C:     dir"), std::string::npos) << d.out;
    EXPECT_NE(d.out.find("F:     test   door closed, disc, digital audio"), std::string::npos) << d.out;
    EXPECT_EQ(d.out.find("E:"), std::string::npos) << d.out;
    EXPECT_EQ(fixtures::ReadBytes(tmp.File("x.raw")), PatternBytes(150, 100));

    // A table file that is not there: said once, and the built-in drives used.
    setenv("OS2_DRIVES", tmp.File("missing-table").c_str(), 1);
    Result m = Ag({"drives"});
    EXPECT_EQ(Count(m.err, tmp.File("missing-table") + ": the drive table (OS2_DRIVES) cannot be read: "
                               "No such file or directory; the built-in drives are used\n"), 1u) << m.err;
}

// While another program holds the profile, a copy's values wait beside it
// and the next program writes them: nothing is lost, so nothing is said,
// unless diagnostics were asked for.
TEST_F(AudigrabTest, ValuesWaitingForAHeldProfileAreSaidOnlyWithDiagnostics) {
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("f.test"), fixtures::TestDriveScript::Audio({100, 50})));
    fixtures::UseDrives(tmp.path, {{'F', "test", tmp.File("f.test")}});
    ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), Descriptor("2")));
    ASSERT_EQ(Ag({"profile", "set", "TRACK", "1"}).status, 0);  // the profile exists
    for (bool diagnostics : {false, true}) {
        SCOPED_TRACE(diagnostics);
        ASSERT_EQ(Ag({"profile", "set", "ADDRESS", "0"}).status, 0);
        Holder holder(tmp.File("profile.db"));
        ASSERT_TRUE(holder.holding());
        apps::RunOptions o;
        if (diagnostics) o.env = {"OS2_DIAG=1"};
        Result r = Ag({"copy", tmp.File("X.CDA"), tmp.File("x.raw")}, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err.find("profile.db-pending") != std::string::npos, diagnostics) << r.err;
        if (!diagnostics) {
            EXPECT_EQ(r.err, "");
        }
        ASSERT_TRUE(holder.Release());
        // The stream's close recorded where it stopped; the next program sees it.
        EXPECT_EQ(Profile("ADDRESS"), std::to_string(100 + 150 + 50));
        EXPECT_EQ(Profile("TRACK"), "2");
    }
}

// Return codes reach the user as words, never as bare numbers.
TEST_F(AudigrabTest, ReturnCodesAreNamedInWords) {
    fixtures::TestDriveScript failing = fixtures::TestDriveScript::Audio({100});
    failing.openFail = ERROR_NOT_READY;
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("f.test"), failing));
    failing.openFail = ERROR_ACCESS_DENIED;
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("g.test"), failing));
    fixtures::UseDrives(tmp.path, {{'F', "test", tmp.File("f.test")}, {'G', "test", tmp.File("g.test")}});
    ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), Descriptor("1")));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> lines;  // in stderr, or stdout for drives
    };
    const Case cases[] = {
        {{"toc", "F:"}, {"audigrab: F: cannot open the drive: the drive is not ready\n"}},
        {{"toc", "G:"}, {"audigrab: G: cannot open the drive: permission denied\n"}},
        {{"toc", "Q:"}, {"audigrab: Q: cannot open the drive: no such drive in the drive table\n"}},
        {{"descriptors", "G:", tmp.File("cda")}, {"audigrab: G: cannot open the drive: permission denied\n"}},
        {{"drives"}, {"cannot open: the drive is not ready", "cannot open: permission denied"}},
        {{"copy", tmp.File("X.CDA"), tmp.File("x.wav")},
         {"(or there is no cd-rom device).\n",
          "audigrab: " + tmp.File("X.CDA") + ": F: cannot open the drive: the drive is not ready\n",
          "audigrab: " + tmp.File("X.CDA") + ": G: cannot open the drive: permission denied\n"}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Result r = Ag(cases[i].args);
        const std::string& said = cases[i].args[0] == "drives" ? r.out : r.err;
        EXPECT_EQ(r.status, cases[i].args[0] == "drives" ? 0 : 1) << i << ": " << r.err;
        for (const std::string& line : cases[i].lines) EXPECT_NE(said.find(line), std::string::npos) << i << ": " << said;
        EXPECT_FALSE(HasBareCode(r.out + r.err)) << i << ": " << r.out << r.err;
    }
    EXPECT_FALSE(Exists(tmp.File("x.wav")));
}

// A real drive (kind cd) whose device cannot be opened is no drive with a
// closed door: `drives` shows why in its status, and toc says the same.
TEST_F(AudigrabTest, CdDrivesWhoseDeviceCannotBeOpenedSayWhy) {
    ASSERT_TRUE(fixtures::WriteText(tmp.File("plain-file"), "not a device\n"));
    ASSERT_TRUE(fixtures::WriteText(tmp.File("locked"), "x"));
    ASSERT_EQ(chmod(tmp.File("locked").c_str(), 0), 0);
    const bool root = geteuid() == 0;  // opens whatever the mode says
    const struct {
        char letter;
        std::string device;
        const char* reason;
    } cases[] = {
        {'E', tmp.File("no-such-node"), "cannot open the drive: no such file or directory"},
        {'F', "/dev/null", "cannot open the drive: not a CD device"},
        {'G', tmp.File("plain-file"), "cannot open the drive: not a CD device"},
        {'H', tmp.path, "cannot open the drive: not a CD device"},
        {'I', tmp.File("locked"), root ? "cannot open the drive: not a CD device" : "cannot open the drive: permission denied"},
    };
    std::vector<fixtures::DriveEntry> table;
    for (const auto& c : cases) table.push_back({c.letter, "cd", c.device});
    fixtures::UseDrives(tmp.path, table);
    Result d = Ag({"drives"});
    EXPECT_EQ(d.status, 0) << d.err;
    std::istringstream lines(d.out);
    std::map<char, std::string> byLetter;
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 2 && line[1] == ':') byLetter[line[0]] = line;
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string& line = byLetter[cases[i].letter];
        EXPECT_NE(line.find(std::string("cd     ") + cases[i].reason), std::string::npos) << i << ": " << line;
        EXPECT_EQ(line.find("door"), std::string::npos) << i << ": " << line;
        Result t = Ag({"toc", std::string(1, cases[i].letter) + ":"});
        EXPECT_EQ(t.status, 1) << i;
        EXPECT_EQ(t.err, std::string("audigrab: ") + cases[i].letter + ": " + cases[i].reason + "\n") << i;
    }
}

// A drive without a readable disc says why: on its line in `drives`, after
// "no disc" in toc and descriptors, and after the IOProc's own text in copy,
// info and play. The reason is the driver's; the tool passes it on.
TEST_F(AudigrabTest, DrivesWithoutADiscSayWhy) {
    fixtures::ImageLayout plan;
    plan.tracks = {fixtures::ImageTrack{}};
    fixtures::DiscImage image = fixtures::WriteCueImage(tmp.path, plan);
    ASSERT_TRUE(image.Valid());
    ASSERT_EQ(unlink(image.binPaths[0].c_str()), 0);  // a cue sheet whose BIN is missing
    ASSERT_TRUE(fixtures::WriteText(tmp.File("garbage.cue"), "FILE\n\x01\x02 TRACK ??\n"));
    ASSERT_TRUE(fixtures::WriteText(tmp.File("disc.xyz"), "not an image\n"));
    const std::string images[] = {image.cuePath, tmp.File("garbage.cue"), tmp.File("disc.xyz")};
    ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), Descriptor("1")));
    int checked = 0;
    for (size_t i = 0; i < sizeof images / sizeof images[0]; ++i) {
        fixtures::UseDrives(tmp.path, {{'E', "image", images[i]}});
        char reason[1024] = "";
        ASSERT_EQ(PlatformQueryDriveReason('E', reason, sizeof reason), 0u) << i;
        if (!*reason) continue;  // this driver gives no reason for it
        ++checked;
        Result d = Ag({"drives"});
        EXPECT_NE(d.out.find("no disc"), std::string::npos) << i << ": " << d.out;
        EXPECT_NE(d.out.find(std::string("(") + reason + ")\n"), std::string::npos) << i << ": " << d.out;
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"toc", "E:"}, {"descriptors", "E:", tmp.File("cda")}}) {
            Result r = Ag(args);
            EXPECT_EQ(r.status, 1) << i;
            EXPECT_NE(r.err.find(std::string("audigrab: E: no disc in the drive: ") + reason + "\n"), std::string::npos)
                << i << " " << args[0] << ": " << r.err;
        }
        for (const char* cmd : {"copy", "info", "play"}) {
            std::vector<std::string> args = {cmd, tmp.File("X.CDA")};
            if (!strcmp(cmd, "copy")) args.push_back(tmp.File("x.wav"));
            if (!strcmp(cmd, "play")) args.insert(args.begin() + 1, {"--device", "null"});
            Result r = Ag(args);
            EXPECT_EQ(r.status, 1) << i << " " << cmd;
            const std::string ioproc = "audigrab: " + tmp.File("X.CDA") + ": No media found in the cd-rom.\n";
            const std::string why = "audigrab: " + tmp.File("X.CDA") + ": E: " + reason + "\n";
            ASSERT_NE(r.err.find(ioproc), std::string::npos) << i << " " << cmd << ": " << r.err;
            EXPECT_GT(r.err.find(why), r.err.find(ioproc)) << i << " " << cmd << ": " << r.err;
            EXPECT_NE(r.err.find(why), std::string::npos) << i << " " << cmd << ": " << r.err;
        }
    }
    if (checked == 0) GTEST_SKIP() << "the image driver gives no reasons for these images yet";
}

// ---------------------------------------------------------------------------
// Command-line habits.

// `descriptors E:` writes into the current folder; a drive name is never
// taken for a folder.
TEST_F(DemoTest, DescriptorsOfADriveAloneGoIntoTheCurrentFolder) {
    const std::string work = tmp.File("work");
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    apps::RunOptions o;
    o.cwd = work;
    for (const char* drive : {"E:", "e:"}) {
        Result r = Ag({"descriptors", "--force", drive}, o);
        ASSERT_EQ(r.status, 0) << drive << ": " << r.err;
        EXPECT_EQ(r.out, "TRACK01.CDA\nTRACK02.CDA\nTRACK03.CDA\nTRACK04.CDA\n") << drive;
        EXPECT_EQ(ListDir(work), (std::set<std::string>{"TRACK01.CDA", "TRACK02.CDA", "TRACK03.CDA", "TRACK04.CDA"}))
            << drive << ": no folder named after the drive";
    }
    // A folder named as well still gets them.
    Result r = Ag({"descriptors", "E:", "sub"}, o);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(ListDir(work + "/sub").size(), 4u);
    Result copy = Ag({"copy", work + "/TRACK02.CDA", tmp.File("t2.raw")});
    ASSERT_EQ(copy.status, 0) << copy.err;
    EXPECT_TRUE(fixtures::ReadBytes(tmp.File("t2.raw")) == TrackBytes(disc->tracks[1]));
}

// `copy X - | head`: the tool ends as a pipe's writer does (SIGPIPE, as cat
// and dd), silently, with what it wrote before exactly the stream's start.
// The track is longer than any pipe holds.
TEST_F(AudigrabTest, CopyIntoAPipeWhoseReaderLeavesEndsQuietly) {
    constexpr uint32_t kTrack = 4000;  // 9.4 MB
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("d.test"), fixtures::TestDriveScript::Audio({kTrack})));
    fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("d.test")}});
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("1")));
    const std::vector<uint8_t> want = PatternBytes(fixtures::kLeadIn, kTrack);
    for (long keep : {1L, 100000L, 4000000L}) {
        apps::RunOptions o;
        o.stdoutKeep = keep;
        Result r = Ag({"copy", tmp.File("T.CDA"), "-"}, o);
        EXPECT_EQ(r.status, 128 + SIGPIPE) << keep << ": " << r.err;
        EXPECT_EQ(r.err, "") << keep;
        ASSERT_EQ(r.out.size(), size_t(keep));
        EXPECT_TRUE(std::equal(r.out.begin(), r.out.end(), want.begin(),
                               [](char a, uint8_t b) { return uint8_t(a) == b; })) << keep;
    }
}

// Without sound the tool says so in one line; ALSA's own messages stay away.
TEST_F(DemoTest, PlayWithoutSoundSaysSoInOneLine) {
    ASSERT_TRUE(fixtures::WriteText(tmp.File("T.CDA"), Descriptor("1")));
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> env;
    };
    const Case cases[] = {
        {{"play", "--device", "no-such-alsa-device", tmp.File("T.CDA")}, {}},
        {{"play", tmp.File("T.CDA")}, {"ALSA_CONFIG_PATH=" + tmp.File("no-alsa.conf")}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        apps::RunOptions o;
        o.env = cases[i].env;
        Result r = Ag(cases[i].args, o);
        EXPECT_EQ(r.status, 1) << i << ": " << r.err;
        EXPECT_EQ(Count(r.err, "\n"), 1u) << i << ": " << r.err;
        EXPECT_EQ(r.err.rfind("audigrab: " + tmp.File("T.CDA") + ": cannot play, no sound output: ALSA device ", 0), 0u)
            << i << ": " << r.err;
    }
}

// ---------------------------------------------------------------------------
// Read errors: a read that answers 0 before the stream's end is a read
// error, retried, then named.

TEST_F(AudigrabTest, ReadErrorsAreRetriedThenNamedWithTheSector) {
    constexpr uint32_t kTrack = 800;  // sectors: more than two of the tool's reads (320 each)
    struct Case {
        uint32_t offset;  // from the track's start: 0 first of all, 10 inside the drive's first
                          // request, 330 inside a request inside the second read, 340 the first of a request
        uint32_t fails;   // failing reads; 0: the sector never reads
        bool duplicateFilter;
    };
    const Case cases[] = {
        {0, 1, false},   {0, 3, false},   {0, 0, false},  {10, 1, false}, {10, 3, false},
        {10, 0, false},  {330, 3, false}, {340, 1, false}, {340, 0, false}, {0, 3, true},
        {330, 3, true},  {330, 0, true},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        const uint32_t sector = fixtures::kLeadIn + c.offset;
        fixtures::TestDriveScript drive = fixtures::TestDriveScript::Audio({kTrack});
        using Fault = fixtures::TestDriveScript::Fault;
        drive.faults.push_back(c.fails ? Fault{Fault::kFail, sector, sector, c.fails, 0}
                                       : Fault{Fault::kBad, sector, sector, 0, 0});
        ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("d.test"), drive));
        fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("d.test")}});
        std::string text = Descriptor("1");
        if (c.duplicateFilter) text += "[DUPLICATEFILTER]\n1\n";
        ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), text));
        const std::string out = tmp.File("out/x.wav");
        mkdir(tmp.File("out").c_str(), 0755);
        unlink(out.c_str());
        Result r = Ag({"copy", tmp.File("X.CDA"), out});
        if (c.fails) {
            ASSERT_EQ(r.status, 0) << i << ": " << r.err;
            SF_INFO info;
            EXPECT_TRUE(Decode(out, &info) == PatternBytes(fixtures::kLeadIn, kTrack)) << i;
            EXPECT_EQ(r.err, "") << i;
        } else {
            EXPECT_EQ(r.status, 1) << i;
            char where[160];
            snprintf(where, sizeof where, ": cannot read sector %u of the stream", c.offset);
            EXPECT_NE(r.err.find(where), std::string::npos) << i << ": " << r.err;
            const std::string disc = ", sector " + std::to_string(sector) + " (" + fixtures::Msf(sector) +
                                     ") of the disc in E:, after 5 attempts: the drive cannot read the sector; " +
                                     out + " not written\n";
            EXPECT_NE(r.err.find(disc), std::string::npos) << i << ": " << r.err;
            EXPECT_EQ(ListDir(tmp.File("out")), std::set<std::string>{}) << i << ": no partial output";
        }
        // sum reads the same way.
        Result s = Ag({"sum", tmp.File("X.CDA")});
        EXPECT_EQ(s.status, c.fails ? 0 : 1) << i << ": " << s.err;
        if (c.fails) {
            EXPECT_NE(s.out.find(" " + std::to_string(kTrack * kSector) + " "), std::string::npos) << i;
        }
    }
    // A raw copy to standard output stops at the sector too.
    fixtures::TestDriveScript drive = fixtures::TestDriveScript::Audio({kTrack});
    drive.faults.push_back({fixtures::TestDriveScript::Fault::kFail, 500, 500, 100, ERROR_CRC});
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("d.test"), drive));
    ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), Descriptor("1")));
    Result r = Ag({"copy", tmp.File("X.CDA"), "-"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sector 500 (" + fixtures::Msf(500) + ") of the disc in E:, after 5 attempts: data error"),
              std::string::npos) << r.err;
    EXPECT_TRUE(r.out.size() == size_t(500 - fixtures::kLeadIn) * kSector) << r.out.size();
}

// ---------------------------------------------------------------------------
// Temporary files and signals.

// The hidden temporary files beside `dir`'s outputs.
std::set<std::string> Temporaries(const std::string& dir) {
    std::set<std::string> names;
    for (const std::string& n : ListDir(dir))
        if (n.find(".audigrab-") != std::string::npos || n.find(".audigrab~") != std::string::npos) names.insert(n);
    return names;
}

// Waits (bounded) until a temporary file of a copy appears in `dir`.
bool AwaitTemporary(const std::string& dir) {
    for (int i = 0; i < 20000; ++i) {
        if (!Temporaries(dir).empty()) return true;
        usleep(500);
    }
    return false;
}

// A long FLAC copy from a test drive: long enough to be caught in the middle.
class LongCopyTest : public AudigrabTest {
protected:
    void SetUp() override {
        AudigrabTest::SetUp();
        ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("d.test"), fixtures::TestDriveScript::Audio({40000})));
        fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("d.test")}});
        ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), Descriptor("1")));
        out = tmp.File("out");
        ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    }
    std::string out;
};

// A copy killed outright leaves its temporary file; the next copy beside it
// removes that and every other stale one of ours, names each, and leaves
// alone what is in use, newer than itself, or not of our pattern.
TEST_F(LongCopyTest, StaleTemporaryFilesAreRemovedWithAWarning) {
    apps::RunOptions killer;
    bool caught = false;
    killer.whileRunning = [&](pid_t pid) {
        caught = AwaitTemporary(out);
        kill(pid, SIGKILL);
    };
    Result killed = Ag({"copy", tmp.File("X.CDA"), out + "/a.flac"}, killer);
    ASSERT_TRUE(caught);
    ASSERT_EQ(killed.status, 128 + SIGKILL);
    const std::set<std::string> left = Temporaries(out);
    ASSERT_EQ(left.size(), 1u);
    const std::string leftover = *left.begin();

    // Made by hand: one stale of another output, one stale but locked by a
    // live writer, one written after the next copy starts, two look-alikes.
    // A file under the new-file name (the moment between creation and lock)
    // is taken only when far older than that moment can last.
    const std::string stale = ".b.wav.audigrab-Xy12Zq", locked = ".c.wav.audigrab-Lk34Mn",
                      fresh = ".d.wav.audigrab-Fr56Sh", notOurs1 = "e.wav.audigrab-Ab12Cd",
                      notOurs2 = ".f.wav.audigrab-Ab12", notOurs3 = ".g.wav.backup",
                      staleNew = ".h.wav.audigrab~Qw78Er", justMade = ".i.wav.audigrab~Ty90Ui";
    for (const std::string& n : {stale, locked, fresh, notOurs1, notOurs2, notOurs3, staleNew, justMade})
        ASSERT_TRUE(fixtures::WriteText(out + "/" + n, "partial"));
    const time_t past = time(nullptr) - 3600;
    for (const std::string& n : {leftover, stale, locked, notOurs1, notOurs2, notOurs3, staleNew}) {
        struct timespec times[2] = {{past, 0}, {past, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (out + "/" + n).c_str(), times, 0), 0) << n;
    }
    struct timespec future[2] = {{time(nullptr) + 3600, 0}, {time(nullptr) + 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, (out + "/" + fresh).c_str(), future, 0), 0);
    int lockFd = open((out + "/" + locked).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lockFd, 0);
    ASSERT_EQ(flock(lockFd, LOCK_EX), 0);

    Result r = Ag({"copy", tmp.File("X.CDA"), out + "/a.wav"});
    close(lockFd);
    ASSERT_EQ(r.status, 0) << r.err;
    for (const std::string& n : {leftover, stale, staleNew})
        EXPECT_NE(r.err.find("audigrab: warning: removed " + out + "/" + n + " ("), std::string::npos) << n << ": " << r.err;
    EXPECT_EQ(Count(r.err, "warning: removed"), 3u) << r.err;
    EXPECT_EQ(ListDir(out), (std::set<std::string>{"a.wav", locked, fresh, notOurs1, notOurs2, notOurs3, justMade}));
    SF_INFO info;
    EXPECT_TRUE(Decode(out + "/a.wav", &info) == PatternBytes(fixtures::kLeadIn, 40000));
}

// Copies started together into one folder each clean it of leftovers as they
// start: none may take another's file being written for one (that copy
// would lose its output at the rename).
TEST_F(AudigrabTest, CopiesStartedTogetherIntoOneFolderAllFinish) {
    constexpr int kCopies = 16, kRounds = 3;
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("d.test"), fixtures::TestDriveScript::Audio({300})));
    fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("d.test")}});
    ASSERT_TRUE(fixtures::WriteText(tmp.File("X.CDA"), Descriptor("1")));
    const std::string out = tmp.File("out");
    ASSERT_EQ(mkdir(out.c_str(), 0755), 0);
    for (int round = 0; round < kRounds; ++round) {
        std::vector<pid_t> pids;
        for (int i = 0; i < kCopies; ++i) {
            const std::string target = out + "/" + std::to_string(round) + "-" + std::to_string(i) + ".raw";
            const std::string bin = AudigrabBin(), in = tmp.File("X.CDA");
            pid_t pid = fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                int null = open("/dev/null", O_WRONLY);
                dup2(null, 2);
                execl(bin.c_str(), bin.c_str(), "copy", "-q", in.c_str(), target.c_str(), static_cast<char*>(nullptr));
                _exit(127);
            }
            pids.push_back(pid);
        }
        for (size_t i = 0; i < pids.size(); ++i) {
            int status = -1;
            ASSERT_EQ(waitpid(pids[i], &status, 0), pids[i]);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "round " << round << " copy " << i;
        }
    }
    EXPECT_EQ(ListDir(out).size(), static_cast<size_t>(kCopies * kRounds));
    EXPECT_TRUE(Temporaries(out).empty());
}

// SIGTERM and Ctrl-C end a copy with 143 and 130, and remove its temporary
// file: in the middle of the copy, and while the tool is stuck inside the
// IOProc's open (its descriptor a FIFO that no one writes).
TEST_F(LongCopyTest, SignalsEndTheCopyAndRemoveItsTemporaryFile) {
    ASSERT_EQ(mkfifo(tmp.File("STUCK.CDA").c_str(), 0600), 0);
    struct Case {
        const char* descriptor;
        int signal;
        int status;
    };
    const Case cases[] = {
        {"X.CDA", SIGTERM, 143}, {"X.CDA", SIGINT, 130}, {"STUCK.CDA", SIGTERM, 143}, {"STUCK.CDA", SIGINT, 130},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        apps::RunOptions o;
        bool caught = false;
        o.whileRunning = [&](pid_t pid) {
            caught = AwaitTemporary(out);
            kill(pid, cases[i].signal);
        };
        Result r = Ag({"copy", tmp.File(cases[i].descriptor), out + "/a.flac"}, o);
        ASSERT_TRUE(caught) << i;
        EXPECT_EQ(r.status, cases[i].status) << i << ": " << r.err;
        EXPECT_EQ(ListDir(out), std::set<std::string>{}) << i << ": no output and no temporary file";
    }
}

// ---------------------------------------------------------------------------
// Descriptors open on the disc they were written for.

TEST_F(AudigrabTest, DescriptorsOpenOnTheDiscTheyWereWrittenFor) {
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("e.test"), fixtures::TestDriveScript::Audio({300, 200})));
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("f.test"), fixtures::TestDriveScript::Audio({500})));
    fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("e.test")}, {'F', "test", tmp.File("f.test")}});
    ASSERT_EQ(Ag({"descriptors", "E:", tmp.File("e")}).status, 0);
    ASSERT_EQ(Ag({"descriptors", "F:", tmp.File("f")}).status, 0);
    EXPECT_EQ(Profile("DRIVE-CDDA-DT"), "F:");
    // Each descriptor names its disc, and the two discs differ.
    auto discOf = [&](const std::string& path) {
        std::vector<uint8_t> b = fixtures::ReadBytes(path);
        std::string text(b.begin(), b.end());
        size_t at = text.find("[DISCID]\n");
        return at == std::string::npos ? std::string() : text.substr(at + 9, text.find('\n', at + 9) - at - 9);
    };
    const std::string e = discOf(tmp.File("e/TRACK01.CDA")), f = discOf(tmp.File("f/TRACK01.CDA"));
    EXPECT_EQ(e.size(), 28u) << e;
    EXPECT_EQ(f.size(), 28u) << f;
    EXPECT_NE(e, f);
    EXPECT_EQ(discOf(tmp.File("e/TRACK02.CDA")), e);

    struct Case {
        std::string descriptor;
        uint32_t first, count;  // the sectors the copy must hold
        const char* drive;      // remembered afterwards
    };
    const Case cases[] = {
        {tmp.File("e/TRACK01.CDA"), 150, 300, "E:"},
        {tmp.File("f/TRACK01.CDA"), 150, 500, "F:"},
        {tmp.File("e/TRACK02.CDA"), 450, 200, "E:"},
        {tmp.File("e/TRACK02.CDA"), 450, 200, "E:"},  // already remembered
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        Result r = Ag({"copy", cases[i].descriptor, tmp.File("x.raw")});
        ASSERT_EQ(r.status, 0) << i << ": " << r.err;
        EXPECT_TRUE(fixtures::ReadBytes(tmp.File("x.raw")) == PatternBytes(cases[i].first, cases[i].count)) << i;
        EXPECT_EQ(Profile("DRIVE-CDDA-DT"), cases[i].drive) << i;
    }

    // E's disc gone: every command refuses E's descriptors, naming the disc,
    // and --force opens what the remembered drive holds. The IOProc itself
    // takes no notice of the key.
    fixtures::UseDrives(tmp.path, {{'F', "test", tmp.File("f.test")}});
    unlink(tmp.File("x.raw").c_str());
    const std::vector<std::vector<std::string>> refused = {
        {"copy", tmp.File("e/TRACK01.CDA"), tmp.File("x.raw")},
        {"info", tmp.File("e/TRACK01.CDA")},
        {"sum", tmp.File("e/TRACK01.CDA")},
        {"play", "--device", "null", tmp.File("e/TRACK01.CDA")},
    };
    for (size_t i = 0; i < refused.size(); ++i) {
        Result r = Ag(refused[i]);
        EXPECT_EQ(r.status, 1) << i;
        EXPECT_NE(r.err.find("audigrab: " + tmp.File("e/TRACK01.CDA") + ": written for the disc " + e +
                             ", which no drive holds"), std::string::npos) << i << ": " << r.err;
    }
    EXPECT_FALSE(Exists(tmp.File("x.raw")));
    Result forced = Ag({"copy", "--force", tmp.File("e/TRACK01.CDA"), tmp.File("x.raw")});
    ASSERT_EQ(forced.status, 0) << forced.err;
    EXPECT_TRUE(fixtures::ReadBytes(tmp.File("x.raw")) == PatternBytes(150, 500));
    EXPECT_EQ(Ag({"info", "-f", tmp.File("e/TRACK01.CDA")}).status, 0);
}

// ---------------------------------------------------------------------------
// The manual page and the bash completion, as installed.

class InstalledTest : public AudigrabTest {
protected:
    void SetUp() override {
        AudigrabTest::SetUp();
        const char* cmake = getenv("AUDIGRAB_CMAKE");
        if (!cmake || !*cmake) GTEST_SKIP() << "AUDIGRAB_CMAKE not set";
        prefix = tmp.File("prefix");
        Result inst = apps::Run(cmake, {"--install", AUDIGRAB_BUILD_DIR, "--prefix", prefix});
        ASSERT_EQ(inst.status, 0) << inst.out << inst.err;
    }

    // The installed manual as plain text (overstrike of bold and underline dropped).
    std::string ManualText() {
        apps::RunOptions o;
        o.env = {"MANWIDTH=100", "LC_ALL=C.UTF-8"};
        Result man = apps::Run("/usr/bin/man", {"--warnings", "-E", "ascii", "-l", prefix + "/share/man/man1/audigrab.1"}, o);
        EXPECT_EQ(man.status, 0) << man.err;
        EXPECT_EQ(man.err, "") << "troff warnings";
        std::string text;
        for (size_t i = 0; i < man.out.size(); ++i) {
            if (i + 1 < man.out.size() && man.out[i + 1] == '\b') { ++i; continue; }
            text += man.out[i];
        }
        return text;
    }

    // The commands `audigrab --help` lists under "Commands:", in its order.
    static std::vector<std::string> HelpCommands(const std::string& help) {
        std::vector<std::string> commands;
        std::istringstream lines(help.substr(help.find("Commands:")));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line) && line.rfind("  ", 0) == 0) {
            std::istringstream words(line);
            std::string name;
            words >> name;
            commands.push_back(name);
        }
        return commands;
    }

    // What the installed completion offers at the end of LINE, as a user's shell runs it.
    std::set<std::string> Complete(const std::string& line) {
        const std::string program =
            "source /usr/share/bash-completion/bash_completion; source '" + prefix +
            "/share/bash-completion/completions/audigrab'; "
            "line=\"$1\"; read -ra COMP_WORDS <<< \"$line\"; [[ $line == *' ' ]] && COMP_WORDS+=(''); "
            "COMP_CWORD=$(( ${#COMP_WORDS[@]} - 1 )); COMP_LINE=$line; COMP_POINT=${#line}; "
            "_audigrab; printf '%s\\n' \"${COMPREPLY[@]}\"";
        apps::RunOptions o;
        o.env = {"PATH=" + prefix + "/bin:" + getenv("PATH")};
        o.cwd = tmp.path;
        Result r = apps::Run("/bin/bash", {"-c", program, "bash", line}, o);
        EXPECT_EQ(r.status, 0) << line << ": " << r.err;
        std::set<std::string> got;
        std::istringstream in(r.out);
        for (std::string w; std::getline(in, w);)
            if (!w.empty()) got.insert(w);
        return got;
    }
    std::string prefix;
};

// The manual renders without a warning and covers every command of the
// tool's own list, its exit codes and its environment.
TEST_F(InstalledTest, ManualPageCoversEveryCommand) {
    const std::string page = prefix + "/share/man/man1/audigrab.1";
    ASSERT_TRUE(Exists(page));
    const std::string text = ManualText();
    std::string help = Ag({"--help"}).out;
    std::vector<std::string> commands = {"rip", "verify", "mount", "umount"};
    for (const std::string& c : HelpCommands(help)) commands.push_back(c);
    ASSERT_GE(commands.size(), 12u) << help;
    for (const std::string& c : commands)
        EXPECT_NE(text.find("audigrab " + c), std::string::npos) << c;
    for (const char* s : {"EXIT STATUS", "130", "143", "OS2_DRIVES", "MMPM2_INI", "USER_INI", "DISCID", "--force"})
        EXPECT_NE(text.find(s), std::string::npos) << s;
}

// Completion of subcommands, options, drive letters (CD drives of the table
// only) and profile keys, through bash-completion as a user's shell runs it.
TEST_F(InstalledTest, BashCompletesCommandsOptionsAndDrives) {
    const std::string script = prefix + "/share/bash-completion/completions/audigrab";
    ASSERT_TRUE(Exists(script));
    if (!Exists("/usr/share/bash-completion/bash_completion")) GTEST_SKIP() << "bash-completion is not installed";
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("e.test"), fixtures::TestDriveScript::Audio({100})));
    fixtures::UseDrives(tmp.path, {{'C', "dir", tmp.path}, {'E', "test", tmp.File("e.test")},
                                   {'G', "test", tmp.File("e.test")}});
    struct Case {
        std::string line;  // what the user typed; completion at its end
        std::set<std::string> want;
    };
    const Case cases[] = {
        {"audigrab to", {"toc"}},
        {"audigrab d", {"drives", "descriptors"}},
        {"audigrab u", {"umount"}},
        {"audigrab copy --", {"--quiet", "--verbose", "--force", "--help"}},
        {"audigrab descriptors --d", {"--dialog", "--duplicate"}},
        {"audigrab toc ", {"E:", "G:"}},
        {"audigrab toc e", {"E:"}},
        {"audigrab profile ", {"list", "get", "set", "delete", "path", "--help"}},
        {"audigrab profile get DR", {"DRIVE-CDDA-DT"}},
        {"audigrab play --device n", {"null"}},
        {"audigrab rip --format f", {"flac"}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i)
        EXPECT_EQ(Complete(cases[i].line), cases[i].want) << i << ": " << cases[i].line;
}

// Every option a command's own --help lists (the lines of its option table,
// "  -q, --quiet ...", "  --uid N, --gid N ...") is described in the manual
// and offered by the completion after "audigrab COMMAND --"; an option added
// to a command and forgotten in either shows here.
TEST_F(InstalledTest, ManualAndCompletionKnowEveryOptionOfEveryCommand) {
    if (!Exists("/usr/share/bash-completion/bash_completion")) GTEST_SKIP() << "bash-completion is not installed";
    const std::string manual = ManualText();
    std::string help = Ag({"--help"}).out;
    std::vector<std::string> commands = HelpCommands(help);
    ASSERT_GE(commands.size(), 12u) << help;
    size_t checked = 0;
    for (const std::string& c : commands) {
        Result h = Ag({c, "--help"});
        ASSERT_EQ(h.status, 0) << c << ": " << h.err;
        // The manual's section of this command: from its heading to the next one.
        const std::string heading = "\n   audigrab ";
        auto commandAt = [&](size_t p) {  // the command word of the heading at p
            const size_t from = p + heading.size();
            return manual.substr(from, manual.find_first_of(" \n", from) - from);
        };
        size_t at = manual.find(heading);
        while (at != std::string::npos && commandAt(at) != c) at = manual.find(heading, at + 1);
        ASSERT_NE(at, std::string::npos) << c << ": no section in the manual";
        size_t end = manual.find(heading, at + 1);
        while (end != std::string::npos && commandAt(end) == c) end = manual.find(heading, end + 1);
        const std::string section = manual.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const std::set<std::string> offered = Complete("audigrab " + c + " --");
        std::istringstream in(h.out);
        std::string line;
        while (std::getline(in, line)) {
            if (line.rfind("  -", 0) != 0) continue;  // not a line of the option table
            const std::string columns = line.substr(0, line.find("   ", 2) == std::string::npos
                                                           ? line.size() : line.find("   ", 2));
            for (size_t p = columns.find("--"); p != std::string::npos; p = columns.find("--", p + 2)) {
                size_t q = p + 2;
                while (q < columns.size() && (isalnum(static_cast<unsigned char>(columns[q])) || columns[q] == '-')) ++q;
                const std::string option = columns.substr(p, q - p);
                EXPECT_NE(section.find(option), std::string::npos) << c << " " << option << " not in the manual";
                EXPECT_EQ(offered.count(option), 1u) << c << " " << option << " not completed";
                ++checked;
            }
        }
    }
    EXPECT_GE(checked, 30u) << "the option tables of the commands' --help were not found";
}

// ---------------------------------------------------------------------------
// The progress bar on a real terminal (a pseudo-terminal): every frame is
// redrawn in place ("\r", the line, "erase to its end") within the
// terminal's width, and follows the width when the terminal is resized.
TEST_F(LongCopyTest, ProgressBarFitsTheTerminalAndFollowsItsWidth) {
    constexpr uint32_t kTrack = 15000;  // a FLAC copy of a few tenths of a second
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("d.test"), fixtures::TestDriveScript::Audio({kTrack})));
    struct winsize ws = {};
    ws.ws_row = 24;
    ws.ws_col = 50;
    int master = -1;
    const std::string bin = AudigrabBin();
    const std::string in = tmp.File("X.CDA"), target = out + "/a.flac";
    pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(bin.c_str(), bin.c_str(), "copy", in.c_str(), target.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string screen;
    size_t resizedAt = std::string::npos;  // where the output stood when the width changed
    char buf[4096];
    for (;;) {
        ssize_t n = read(master, buf, sizeof buf);
        if (n <= 0) break;  // EIO once the child has closed the terminal
        screen.append(buf, static_cast<size_t>(n));
        if (resizedAt == std::string::npos && screen.find("\033[K") != std::string::npos) {
            resizedAt = screen.size();
            ws.ws_col = 100;
            ASSERT_EQ(ioctl(master, TIOCSWINSZ, &ws), 0);
        }
    }
    close(master);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << screen;
    ASSERT_NE(resizedAt, std::string::npos) << "no progress frame drawn: " << screen;

    // Frames: "\r" + line + "\033[K"; the last ends its line.
    size_t frames = 0, wideFrames = 0;
    for (size_t at = screen.find('\r'); at != std::string::npos; at = screen.find('\r', at + 1)) {
        size_t end = screen.find("\033[K", at);
        if (end == std::string::npos) continue;  // the line end the terminal added
        const std::string line = screen.substr(at + 1, end - at - 1);
        ++frames;
        const size_t width = at < resizedAt ? 50 : 100;
        EXPECT_LE(line.size(), width - 1) << frames << ": " << line;
        EXPECT_EQ(line.find('\n'), std::string::npos) << line;
        EXPECT_NE(line.find('%'), std::string::npos) << line;
        if (line.size() > 49) ++wideFrames;
    }
    EXPECT_GE(frames, 2u) << screen;
    EXPECT_GE(wideFrames, 1u) << "the bar did not follow the wider terminal: " << screen;
    SF_INFO info;
    EXPECT_TRUE(Decode(target, &info) == PatternBytes(fixtures::kLeadIn, kTrack));
}
