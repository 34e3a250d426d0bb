// `audigrab rip` and `verify` run as processes against disc images and test
// drives written by the fixtures, whose samples encode their own sector and
// offset: every file, tag, cue sheet and log value is checked against what
// the test computes itself from the same bytes.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>
#include <iostream>
#include <map>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "accuraterip.h"
#include "cdrom/cdrom.h"
#include "crc32.h"
#include "discinfo.h"
#include "os2/platform.h"
#include "run.h"
#include "tags.h"
#include "tests/common/fixtures.h"
#include "trackfile.h"

namespace {

using apps::Result;
using fixtures::kSectorBytes;

Result Ag(const std::vector<std::string>& args, const apps::RunOptions& o = {}) {
    return apps::Run(apps::AudigrabBin(), args, o);
}

using apps::Exists;
using apps::ListDir;

std::string ReadText(const std::string& path) {
    std::vector<uint8_t> b = fixtures::ReadBytes(path);
    return std::string(b.begin(), b.end());
}

void Collect(const uint8_t* pcm, size_t length, void* user) {
    auto* out = static_cast<std::vector<uint8_t>*>(user);
    out->insert(out->end(), pcm, pcm + length);
}

std::vector<uint8_t> Decode(const std::string& path, ag::RipFormat format) {
    std::vector<uint8_t> pcm;
    std::string error;
    if (!ag::DecodeTrackFile(path, format, Collect, &pcm, &error)) ADD_FAILURE() << error;
    return pcm;
}

std::string Hex8(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

uint32_t Crc(const std::vector<uint8_t>& b) {
    ag::Crc32 c;
    c.Add(b.data(), b.size());
    return c.value();
}

// The log's track sections: track number -> key -> value.
std::map<int, std::map<std::string, std::string>> LogTracks(const std::string& log) {
    std::map<int, std::map<std::string, std::string>> out;
    std::istringstream in(log);
    std::string line;
    int track = -1;
    while (std::getline(in, line)) {
        if (line.rfind("Track ", 0) == 0 && line.find(' ', 6) == std::string::npos) {
            track = atoi(line.c_str() + 6);
            continue;
        }
        if (line.empty() || line[0] != ' ') {
            track = -1;
            continue;
        }
        size_t colon = line.find(": ");
        if (track >= 0 && colon != std::string::npos) out[track][line.substr(2, colon - 2)] = line.substr(colon + 2);
    }
    return out;
}

std::string LogValue(const std::string& log, const std::string& key) {
    size_t at = log.find("\n" + key + ": ");
    if (at == std::string::npos) return "";
    at += key.size() + 3;
    return log.substr(at, log.find('\n', at) - at);
}

class RipTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(tmp.path.empty());
        setenv("USER_INI", tmp.File("profile.db").c_str(), 1);
    }
    // A disc image served as E:.
    fixtures::DiscImage UseImage(const fixtures::ImageLayout& layout) {
        fixtures::DiscImage image = fixtures::WriteCueImage(tmp.path, layout);
        EXPECT_TRUE(image.Valid());
        fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}});
        return image;
    }
    // A test drive of the pattern with audio tracks of `lengths` and faults.
    void UseTestDrive(fixtures::TestDriveScript plan) {
        ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("drive.test"), plan));
        fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("drive.test")}});
    }
    std::string Out(const std::string& name = "") const { return tmp.File("out") + (name.empty() ? "" : "/" + name); }
    // The pattern of sectors [first, end) as the drive delivers them.
    static std::vector<uint8_t> Pattern(uint32_t first, uint32_t end) {
        std::vector<uint8_t> b(size_t(end - first) * kSectorBytes);
        for (uint32_t s = first; s < end; ++s) fixtures::PatternSector(s, &b[size_t(s - first) * kSectorBytes]);
        return b;
    }
    std::set<std::string> Hidden() const {
        std::set<std::string> hidden;
        for (const std::string& n : ListDir(Out()))
            if (n[0] == '.') hidden.insert(n);
        return hidden;
    }
    fixtures::TempDir tmp;
};

// Three audio tracks (the second with an INDEX 00 stored before it, the
// third with a PREGAP of silence too), hidden audio before track 1, then a
// data track: every file decodes to exactly the disc's bytes, and the log,
// tags and cue sheet hold the values the test computes from those bytes.
TEST_F(RipTest, KnownAudioToFlac) {
    fixtures::ImageLayout layout;
    layout.tracks.resize(4);
    layout.tracks[0].sectors = 300;
    layout.tracks[0].index0 = 40;
    layout.tracks[1].sectors = 200;
    layout.tracks[1].index0 = 30;
    layout.tracks[2].sectors = 150;
    layout.tracks[2].index0 = 10;
    layout.tracks[2].pregap = 20;
    layout.tracks[3].sectors = 100;
    layout.tracks[3].data = true;
    fixtures::DiscImage image = UseImage(layout);
    // The disc's own texts, as the sheet gives them.
    {
        std::string sheet = ReadText(image.cuePath), texts;
        std::istringstream in(sheet);
        std::string line;
        texts = "CATALOG 0123456789012\nTITLE \"The Album\"\nPERFORMER \"The Band\"\n";
        while (std::getline(in, line)) {
            texts += line + "\n";
            if (line.find("TRACK 02 AUDIO") != std::string::npos)
                texts += "    TITLE \"Second\"\n    PERFORMER \"Guest\"\n    ISRC GBAYE0000002\n";
        }
        ASSERT_TRUE(fixtures::WriteText(image.cuePath, texts));
        fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}});
    }
    Result r = Ag({"rip", "--name", "%n", "E:", Out()});
    ASSERT_EQ(r.status, 0) << r.err << r.out;
    ASSERT_TRUE(r.out.find("musicbrainz.org/cdtoc/") != std::string::npos) << r.out;
    // Standard error is a pipe here: no progress, only the summary.
    EXPECT_EQ(r.err.find('\r'), std::string::npos);
    EXPECT_EQ(r.err.find("reading"), std::string::npos);

    // The expected files: track 00 the hidden audio from 00:02:00 to track
    // 1's INDEX 01, each track from its INDEX 01 to the next.
    struct Expect {
        int number;
        uint32_t first, end;
    };
    // The hidden audio is track 00 (the image reader reports it as the
    // drive's HTOA text).
    ag::DiscInfo info;
    std::string error;
    ASSERT_TRUE(ag::ReadDiscInfo('E', &info, &error)) << error;
    ASSERT_EQ(info.htoaSectors, 40u);
    // The gaps as the image reader reports them: INDEX 00 where the gap
    // begins (an unstored PREGAP included), PREGAP its silence.
    ASSERT_EQ(info.tracks[1].index0, image.tracks[1].index0);
    ASSERT_EQ(info.tracks[2].index0, image.tracks[2].pregapStart);
    ASSERT_EQ(info.tracks[2].pregap, 20u);
    std::vector<Expect> expect = {{0, 150, image.tracks[0].start}};
    for (int i = 0; i < 3; ++i) expect.push_back({i + 1, image.tracks[i].start, image.tracks[i + 1].start});

    ag::Toc toc;
    for (const auto& t : image.tracks) toc.tracks.push_back({t.number, t.start, t.data});
    toc.first = 1;
    toc.last = 4;
    toc.leadOut = image.leadOut;
    ag::DiscIds ids;
    ASSERT_TRUE(ag::ComputeDiscIds(toc, &ids, &error)) << error;

    std::string log = ReadText(Out("rip.log"));
    auto tracks = LogTracks(log);
    EXPECT_EQ(LogValue(log, "AccurateRip disc id"), ids.AccurateRipId());
    EXPECT_EQ(LogValue(log, "MusicBrainz disc id"), ids.musicBrainz);
    EXPECT_EQ(LogValue(log, "CDDB disc id"), ids.cddb);
    for (const Expect& e : expect) {
        SCOPED_TRACE(e.number);
        char name[16];
        snprintf(name, sizeof name, "%02d.flac", e.number);
        std::vector<uint8_t> want = image.Expected(e.first, e.end - e.first);
        std::vector<uint8_t> got = Decode(Out(name), ag::RipFormat::kFlac);
        ASSERT_EQ(got.size(), want.size());
        EXPECT_TRUE(got == want) << "first differing sector "
                                 << fixtures::PatternSectorOf(&got[0]);
        auto& t = tracks[e.number];
        EXPECT_EQ(t["File"], name);
        EXPECT_EQ(t["Copy CRC"], Hex8(Crc(want)));
        EXPECT_EQ(t["Status"], "copy OK");
        EXPECT_EQ(t["Vote"], "0 chunks disagreed, 0 sectors voted, 0 sectors left undecided");
        uint16_t peak = 0;
        for (size_t i = 0; i + 1 < want.size(); i += 2) {
            int v = static_cast<int16_t>(want[i] | want[i + 1] << 8);
            peak = std::max<uint16_t>(peak, static_cast<uint16_t>(v < 0 ? -v : v));
        }
        ag::TagMap tags;
        ASSERT_TRUE(ag::ReadTags(Out(name), ag::RipFormat::kFlac, &tags, &error)) << error;
        EXPECT_EQ(tags["TRACKNUMBER"], std::to_string(e.number));
        EXPECT_EQ(tags["TRACKTOTAL"], "3");
        EXPECT_EQ(tags["MUSICBRAINZ_DISCID"], ids.musicBrainz);
        EXPECT_EQ(tags["CDDB_DISCID"], ids.cddb);
        char peakText[32];
        snprintf(peakText, sizeof peakText, "%.6f", peak / 32768.0);
        EXPECT_EQ(tags["REPLAYGAIN_TRACK_PEAK"], peakText);
        EXPECT_NE(tags["REPLAYGAIN_TRACK_GAIN"].find(" dB"), std::string::npos);
        EXPECT_NE(tags["REPLAYGAIN_ALBUM_GAIN"].find(" dB"), std::string::npos);
        EXPECT_EQ(tags["ALBUM"], "The Album");
        EXPECT_EQ(tags["ALBUMARTIST"], "The Band");
        EXPECT_EQ(tags["CATALOGNUMBER"], "0123456789012");
        EXPECT_EQ(tags["TITLE"], e.number == 2 ? "Second" : e.number == 0 ? "Hidden track" : "");
        EXPECT_EQ(tags["ARTIST"], e.number == 2 ? "Guest" : "The Band");
        EXPECT_EQ(tags["ISRC"], e.number == 2 ? "GBAYE0000002" : "");
        if (e.number == 0) {
            EXPECT_EQ(t.count("AccurateRip v1"), 0u);
            continue;
        }
        ag::AccurateRipSum ar(want.size() / 4, e.number == 1, e.number == 3);
        ar.Add(want.data(), want.size());
        EXPECT_EQ(t["AccurateRip v1"], Hex8(ar.v1()));
        EXPECT_EQ(t["AccurateRip v2"], Hex8(ar.v2()));
        EXPECT_EQ(t["AccurateRip"], "not compared (no database response given; --accuraterip FILE)");
    }
    EXPECT_EQ(tracks.count(4), 0u);  // the data track is not ripped
    EXPECT_TRUE(Hidden().empty());

    // The cue sheet: each gap (from the first sector of a PREGAP) at the
    // end of the file before, the hidden audio as track 1's gap in file 00.
    std::string cue = ReadText(Out("rip.cue"));
    EXPECT_NE(cue.find("CATALOG 0123456789012\nPERFORMER \"The Band\"\nTITLE \"The Album\"\n"), std::string::npos) << cue;
    EXPECT_NE(cue.find("  TRACK 02 AUDIO\n    TITLE \"Second\"\n    PERFORMER \"Guest\"\n    ISRC GBAYE0000002\n"),
              std::string::npos) << cue;
    std::string cueWant = "FILE \"00.flac\" WAVE\n  TRACK 01 AUDIO\n    INDEX 00 00:00:00\nFILE \"01.flac\" WAVE\n";
    cueWant += "    INDEX 01 00:00:00\n";
    for (int t = 2; t <= 3; ++t) {
        uint32_t gapStart = image.tracks[size_t(t - 1)].pregapStart;
        char number[64];
        snprintf(number, sizeof number, "  TRACK %02d AUDIO\n", t);
        std::string head = number;
        if (t == 2) head += "    TITLE \"Second\"\n    PERFORMER \"Guest\"\n    ISRC GBAYE0000002\n";
        std::string file = "FILE \"0" + std::to_string(t) + ".flac\" WAVE\n";
        if (gapStart < image.tracks[size_t(t - 1)].start)
            cueWant += head + ("    INDEX 00 " + fixtures::Msf(gapStart - image.tracks[size_t(t - 2)].start) + "\n") + file;
        else
            cueWant += file + head;
        cueWant += "    INDEX 01 00:00:00\n";
    }
    EXPECT_NE(cue.find(cueWant), std::string::npos) << cue << "\nwanted:\n" << cueWant;
    std::string m3u = ReadText(Out("rip.m3u"));
    EXPECT_EQ(m3u.rfind("#EXTM3U\n", 0), 0u);
    for (const Expect& e : expect) {
        char f[32];
        snprintf(f, sizeof f, "\n%02d.flac\n", e.number);
        EXPECT_NE(m3u.find(f), std::string::npos) << f;
    }

    // Served back through the image reader as a drive, the rip's cue sheet
    // gives the original disc's table and audio.
    fixtures::UseDrives(tmp.path, {{'F', "image", Out("rip.cue")}});
    CdDevice dev{};
    ASSERT_EQ(OpenDrive("F:", &dev), 0u);
    USHORT first = 0, last = 0;
    ULONG leadOut = 0;
    {
        char reason[512] = "";
        PlatformQueryDriveReason('F', reason, sizeof reason);
        ASSERT_EQ(QueryAudioDisc(&dev, &first, &last, &leadOut), 0u) << reason;
    EXPECT_EQ(first, 1);
    EXPECT_EQ(last, 3);
    EXPECT_EQ(MsfToSector(leadOut), image.tracks[3].start);
    for (int t = 1; t <= 3; ++t) {
        ULONG start = 0;
        BYTE control = 0;
        ASSERT_EQ(QueryAudioTrack(&dev, static_cast<BYTE>(t), &start, &control), 0u);
        EXPECT_EQ(MsfToSector(start), image.tracks[t - 1].start) << t;
    }
    const uint32_t begin = expect.front().first, end = image.tracks[3].start;
    std::vector<uint8_t> back(size_t(end - begin) * kSectorBytes);
    for (uint32_t s = begin; s < end; s += 20) {
        USHORT n = static_cast<USHORT>(std::min<uint32_t>(20, end - s));
        ASSERT_EQ(ReadLong(&dev, 1, SectorToMsf(s), n, &back[size_t(s - begin) * kSectorBytes], n * kSectorBytes), 0u) << s;
    }
    CloseDrive(&dev);
    EXPECT_TRUE(back == image.Expected(begin, end - begin));
    }

    Result v = Ag({"verify", Out()});
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("Everything matches."), std::string::npos) << v.out;

    // Without the hidden audio: no track 00, track 1's gap a PREGAP.
    fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}});
    Result n = Ag({"rip", "--no-htoa", "--name", "%n", "E:", tmp.File("nohtoa")});
    ASSERT_EQ(n.status, 0) << n.err;
    EXPECT_FALSE(Exists(tmp.File("nohtoa/00.flac")));
    EXPECT_TRUE(Decode(tmp.File("nohtoa/01.flac"), ag::RipFormat::kFlac) ==
                image.Expected(image.tracks[0].start, image.tracks[1].start - image.tracks[0].start));
    EXPECT_NE(ReadText(tmp.File("nohtoa/rip.cue")).find("FILE \"01.flac\" WAVE\n  TRACK 01 AUDIO\n    PREGAP 00:00:40\n"),
              std::string::npos);
}

// The flac tool's own test of a file: every frame's CRCs and the MD5 of the
// whole stream against its STREAMINFO.
bool FlacToolAccepts(const std::string& path, std::string* why) {
    Result r = apps::Run("/usr/bin/flac", {"-t", "-s", path});
    *why = r.err;
    return r.status == 0 && r.err.empty();
}

// FLAC files encoded in segments on the threads of the pool and joined: a
// track shorter than one segment, one of whole blocks (602 112 samples) that
// ends inside a segment, and one of many segments whose frame numbers take
// two bytes from frame 128 on. Each decodes to exactly the disc's audio and
// passes the flac tool's test with its MD5; the log's CRCs and AccurateRip
// sums are those of the audio. With a sector of the long track that no vote
// settles, its three reads each leave segments in flight: none of them
// leaves a file behind, and the other tracks are whole.
TEST_F(RipTest, FlacJoinedFromSegments) {
    using Fault = fixtures::TestDriveScript::Fault;
    const std::vector<uint32_t> lengths = {100, 1024, 2500};
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio(lengths);
    UseTestDrive(plan);
    Result r = Ag({"rip", "--name", "%n", "E:", Out()});
    ASSERT_EQ(r.status, 0) << r.err;
    auto tracks = LogTracks(ReadText(Out("rip.log")));
    for (size_t i = 0; i < lengths.size(); ++i) {
        SCOPED_TRACE(i);
        const int number = static_cast<int>(i + 1);
        const uint32_t first = plan.tracks[i].start;
        std::vector<uint8_t> want = Pattern(first, first + lengths[i]);
        std::string path = Out("0" + std::to_string(number) + ".flac");
        EXPECT_TRUE(Decode(path, ag::RipFormat::kFlac) == want);
        std::string why;
        EXPECT_TRUE(FlacToolAccepts(path, &why)) << why;
        EXPECT_EQ(tracks[number]["Copy CRC"], Hex8(Crc(want)));
        ag::AccurateRipSum ar(want.size() / 4, number == 1, number == 3);
        ar.Add(want.data(), want.size());
        EXPECT_EQ(tracks[number]["AccurateRip v1"], Hex8(ar.v1()));
        EXPECT_EQ(tracks[number]["AccurateRip v2"], Hex8(ar.v2()));
    }
    EXPECT_EQ(Ag({"verify", Out()}).status, 0);

    const uint32_t scratched = plan.tracks[2].start + 2400;
    plan.faults = {{Fault::kScratchEvery, scratched, scratched, 0, 0}};
    UseTestDrive(plan);
    std::string dir = tmp.File("scratched");
    Result s = Ag({"rip", "--name", "%n", "E:", dir});
    EXPECT_EQ(s.status, 1);
    auto scratchedLog = LogTracks(ReadText(dir + "/rip.log"));
    EXPECT_EQ(scratchedLog[3]["Reads"], "3");
    EXPECT_EQ(scratchedLog[3]["Status"].rfind("not written: read errors the vote could not settle", 0), 0u);
    EXPECT_FALSE(Exists(dir + "/03.flac"));
    EXPECT_TRUE(Decode(dir + "/02.flac", ag::RipFormat::kFlac) == Pattern(plan.tracks[1].start, plan.tracks[2].start));
    for (const std::string& n : ListDir(dir)) EXPECT_NE(n[0], '.') << n;
}

// The stream opens the drive the profile remembers; a rip of another drive
// reads that other drive's disc all the same, and leaves it remembered.
// Unverified reads take the stream's audio as it comes, so a stream on the
// remembered drive's disc would end up in the files.
TEST_F(RipTest, ReadsTheDriveItIsGiven) {
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("e.test"), fixtures::TestDriveScript::Audio({100, 100})));
    ASSERT_TRUE(fixtures::WriteTestDrive(tmp.File("f.test"), fixtures::TestDriveScript::Audio({60, 140})));
    fixtures::UseDrives(tmp.path, {{'E', "test", tmp.File("e.test")}, {'F', "test", tmp.File("f.test")}});
    ASSERT_EQ(Ag({"profile", "set", "DRIVE-CDDA-DT", "E:"}).status, 0);
    Result r = Ag({"rip", "--no-verify-reads", "--name", "%n", "F:", Out()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Decode(Out("01.flac"), ag::RipFormat::kFlac) == Pattern(150, 210));
    EXPECT_TRUE(Decode(Out("02.flac"), ag::RipFormat::kFlac) == Pattern(210, 350));
    EXPECT_EQ(Ag({"profile", "get", "DRIVE-CDDA-DT"}).out, "F:\n");
}

// Test and copy reads that never agree: the track is read 1 + --retries
// times, keeps its last copy and is marked "copy differs"; the rip fails.
TEST_F(RipTest, CopyDiffers) {
    using Fault = fixtures::TestDriveScript::Fault;
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({60, 60});
    plan.faults = {{Fault::kScratchEvery, 230, 230, 0, 0}};
    UseTestDrive(plan);
    for (const char* retries : {"0", "3"}) {
        SCOPED_TRACE(retries);
        std::string dir = tmp.File(std::string("r") + retries);
        Result r = Ag({"rip", "--no-verify-reads", "--test", "--retries", retries, "--name", "%n", "E:", dir});
        EXPECT_EQ(r.status, 1);
        auto tracks = LogTracks(ReadText(dir + "/rip.log"));
        EXPECT_EQ(tracks[2]["Status"], "copy differs");
        EXPECT_EQ(tracks[2]["Reads"], std::to_string(1 + atoi(retries)));
        EXPECT_NE(tracks[2]["Test CRC"], tracks[2]["Copy CRC"]);
        EXPECT_EQ(tracks[1]["Status"], "copy OK");
        EXPECT_EQ(tracks[1]["Test CRC"], tracks[1]["Copy CRC"]);
        EXPECT_TRUE(Exists(dir + "/02.flac"));
        EXPECT_EQ(Hex8(Crc(Decode(dir + "/02.flac", ag::RipFormat::kFlac))), tracks[2]["Copy CRC"]);
    }
}

// Every format: lossless ones decode to the disc's bytes exactly, Ogg to
// as many frames.
TEST_F(RipTest, Formats) {
    fixtures::ImageLayout layout;
    layout.tracks.resize(2);
    layout.tracks[0].sectors = 120;
    layout.tracks[1].sectors = 90;
    fixtures::DiscImage image = UseImage(layout);
    const struct {
        const char* name;
        ag::RipFormat format;
        const char* extension;
    } cases[] = {{"wav", ag::RipFormat::kWav, ".wav"},
                 {"aiff", ag::RipFormat::kAiff, ".aiff"},
                 {"raw", ag::RipFormat::kRaw, ".raw"},
                 {"ogg", ag::RipFormat::kOgg, ".ogg"},
                 {"flac", ag::RipFormat::kFlac, ".flac"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = tmp.File(c.name);
        std::vector<std::string> args = {"rip", "--format", c.name, "--name", "t%n", "E:", dir};
        if (c.format == ag::RipFormat::kFlac) args.insert(args.begin() + 1, {"--compression", "0"});
        Result r = Ag(args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(ReadText(dir + "/rip.log").find(std::string("\nFormat: ") + c.name), std::string::npos);
        for (int t = 1; t <= 2; ++t) {
            std::vector<uint8_t> want = image.Expected(image.tracks[t - 1].start, layout.tracks[t - 1].sectors);
            std::vector<uint8_t> got = Decode(dir + "/t0" + std::to_string(t) + c.extension, c.format);
            EXPECT_EQ(got.size(), want.size()) << t;
            if (ag::RipFormatIsLossless(c.format)) {
                EXPECT_TRUE(got == want) << t;
            }
            ag::TagMap tags;
            std::string error;
            ASSERT_TRUE(ag::ReadTags(dir + "/t0" + std::to_string(t) + c.extension, c.format, &tags, &error)) << error;
            if (c.format != ag::RipFormat::kRaw) {
                EXPECT_EQ(tags["TRACKNUMBER"], std::to_string(t));
            }
        }
        Result v = Ag({"verify", dir});
        EXPECT_EQ(v.status, 0) << v.out;
    }
}

TEST_F(RipTest, UsageErrors) {
    UseTestDrive(fixtures::TestDriveScript::Audio({100}));
    const std::vector<std::vector<std::string>> cases = {
        {"--format", "mp3"},       {"--compression", "9"},   {"--compression", "-1"},
        {"--format", "wav", "--compression", "3"}, {"--name", "%x"}, {"--name", ""},
        {"--offset", "999999999"}, {"--retries", "many"},    {"E:", "a", "b"},
        {"Q9", "dir"},             {"--bogus"},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(i);
        std::vector<std::string> args = {"rip"};
        args.insert(args.end(), cases[i].begin(), cases[i].end());
        if (cases[i].size() < 2 || cases[i][0][0] == '-') args.push_back(Out());
        Result r = Ag(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_FALSE(Exists(Out()));
    }
}

// The read offset moves every track by N samples; beyond the disc's audio
// there is silence.
TEST_F(RipTest, ReadOffset) {
    UseTestDrive(fixtures::TestDriveScript::Audio({60, 45}));
    const uint32_t first = 150, end = 150 + 105;
    std::vector<uint8_t> disc = Pattern(first, end);
    for (long offset : {0L, 7L, -7L, 600L, -1200L}) {
        SCOPED_TRACE(offset);
        std::string dir = tmp.File("off" + std::to_string(offset));
        Result r = Ag({"rip", "--format", "raw", "--name", "%n", "--offset", std::to_string(offset), "E:", dir});
        ASSERT_EQ(r.status, 0) << r.err;
        const uint32_t bounds[3] = {first, first + 60, end};
        for (int t = 0; t < 2; ++t) {
            std::vector<uint8_t> want;
            for (int64_t f = int64_t(bounds[t] - first) * 588 + offset; f < int64_t(bounds[t + 1] - first) * 588 + offset; ++f) {
                if (f < 0 || f >= int64_t(disc.size() / 4)) want.insert(want.end(), 4, 0);
                else want.insert(want.end(), disc.begin() + f * 4, disc.begin() + f * 4 + 4);
            }
            std::vector<uint8_t> got = fixtures::ReadBytes(dir + "/0" + std::to_string(t + 1) + ".raw");
            EXPECT_TRUE(got == want) << t;
        }
        char text[64];
        snprintf(text, sizeof text, "Read offset: %+ld samples", offset);
        EXPECT_NE(ReadText(dir + "/rip.log").find(text), std::string::npos);
    }
}

// Running again into the same folder keeps what matches the log, refuses
// to overwrite what does not, and redoes it with --overwrite.
TEST_F(RipTest, RerunKeepsRefusesAndOverwrites) {
    UseTestDrive(fixtures::TestDriveScript::Audio({80, 60}));
    ASSERT_EQ(Ag({"rip", "--name", "%n", "E:", Out()}).status, 0);
    std::vector<uint8_t> first = fixtures::ReadBytes(Out("01.flac"));
    Result again = Ag({"rip", "--name", "%n", "E:", Out()});
    ASSERT_EQ(again.status, 0) << again.err;
    auto tracks = LogTracks(ReadText(Out("rip.log")));
    EXPECT_EQ(tracks[1]["Kept"], "the file from an earlier rip matches its log");
    EXPECT_EQ(tracks[2]["Kept"], "the file from an earlier rip matches its log");
    EXPECT_EQ(tracks[1]["Copy CRC"], Hex8(Crc(Pattern(150, 230))));
    EXPECT_TRUE(fixtures::ReadBytes(Out("01.flac")) == first);
    EXPECT_EQ(Ag({"verify", Out()}).status, 0);

    // A file changed since: refused, left as it is.
    ASSERT_TRUE(fixtures::WriteText(Out("02.flac"), "mine"));
    Result refused = Ag({"rip", "--name", "%n", "E:", Out()});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("02.flac: exists"), std::string::npos) << refused.err;
    EXPECT_NE(refused.err.find("--overwrite"), std::string::npos) << refused.err;
    EXPECT_EQ(ReadText(Out("02.flac")), "mine");
    EXPECT_EQ(Ag({"verify", Out()}).status, 1);
    Result redo = Ag({"rip", "--overwrite", "--name", "%n", "E:", Out()});
    EXPECT_EQ(redo.status, 0) << redo.err;
    EXPECT_TRUE(Decode(Out("02.flac"), ag::RipFormat::kFlac) == Pattern(230, 290));
    EXPECT_EQ(Ag({"verify", Out()}).status, 0);

    // A folder with a user's own files of the same names and no rip log.
    fixtures::TempDir other;
    ASSERT_TRUE(fixtures::WriteText(other.File("01.flac"), "keep me"));
    Result mine = Ag({"rip", "--name", "%n", "E:", other.path});
    EXPECT_EQ(mine.status, 1);
    EXPECT_EQ(ReadText(other.File("01.flac")), "keep me");
    EXPECT_FALSE(Exists(other.File("rip.log")));
    ASSERT_TRUE(fixtures::WriteText(other.File("rip.log"), "my notes"));
    ::unlink(other.File("01.flac").c_str());
    EXPECT_EQ(Ag({"rip", "--name", "%n", "E:", other.path}).status, 1);
    EXPECT_EQ(ReadText(other.File("rip.log")), "my notes");
}

// The test drive's faults, each on the second of three tracks.
TEST_F(RipTest, Faults) {
    using Fault = fixtures::TestDriveScript::Fault;
    const uint32_t t2 = 150 + 100, t3 = 150 + 200;  // first sectors of tracks 2 and 3
    const struct {
        const char* what;
        std::vector<Fault> faults;
        std::vector<std::string> options;
        int status;
        const char* status2;   // the log's status of track 2 (prefix)
        const char* vote2;     // the log's vote counts of track 2 ("" not checked)
        const char* reads2;    // reads of track 2
        bool file2;
    } cases[] = {
        {"a scratch the vote fixes", {{Fault::kScratch, t2 + 25, t2 + 26, 1, 0}}, {}, 0, "copy OK",
         "1 chunks disagreed, 20 sectors voted, 0 sectors left undecided", "1", true},
        {"a scratch at a chunk's first sector", {{Fault::kScratch, t2 + 40, t2 + 40, 1, 0}}, {}, 0, "copy OK",
         "1 chunks disagreed, 20 sectors voted, 0 sectors left undecided", "1", true},
        {"a scratch no vote settles", {{Fault::kScratchEvery, t2 + 50, t2 + 50, 0, 0}}, {}, 1,
         "not written: read errors the vote could not settle (1 sectors)",
         "1 chunks disagreed, 20 sectors voted, 1 sectors left undecided", "3", false},
        {"a scratch the test pass finds", {{Fault::kScratch, t2 + 5, t2 + 5, 1, 0}}, {"--no-verify-reads", "--test"}, 0,
         "copy OK", "0 chunks disagreed, 0 sectors voted, 0 sectors left undecided", "2", true},
        {"a sector failing once at a chunk's start", {{Fault::kFail, t2 + 20, t2 + 20, 1, 0}}, {}, 0, "copy OK", "", "1", true},
        {"a sector failing three times mid-chunk", {{Fault::kFail, t2 + 33, t2 + 33, 3, 0}}, {}, 0, "copy OK", "", "1", true},
        {"a sector never read", {{Fault::kBad, t2 + 61, t2 + 61, 0, 0}}, {}, 1, "not written: read error: ", "", "1", false},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SCOPED_TRACE(cases[i].what);
        fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({100, 100, 100});
        plan.faults = cases[i].faults;
        UseTestDrive(plan);
        std::string dir = tmp.File("fault" + std::to_string(i));
        std::vector<std::string> args = {"rip", "--name", "%n"};
        args.insert(args.end(), cases[i].options.begin(), cases[i].options.end());
        args.push_back("E:");
        args.push_back(dir);
        Result r = Ag(args);
        EXPECT_EQ(r.status, cases[i].status) << r.err;
        auto tracks = LogTracks(ReadText(dir + "/rip.log"));
        EXPECT_EQ(tracks[2]["Status"].rfind(cases[i].status2, 0), 0u) << tracks[2]["Status"];
        if (cases[i].faults[0].kind == Fault::kBad) {  // the message names the sector
            EXPECT_NE(tracks[2]["Status"].find("sector " + std::to_string(cases[i].faults[0].first)),
                      std::string::npos) << tracks[2]["Status"];
        }
        if (*cases[i].vote2) {
            EXPECT_EQ(tracks[2]["Vote"], cases[i].vote2);
        }
        EXPECT_EQ(tracks[2]["Reads"], cases[i].reads2);
        EXPECT_EQ(Exists(dir + "/02.flac"), cases[i].file2);
        if (cases[i].file2) {
            EXPECT_TRUE(Decode(dir + "/02.flac", ag::RipFormat::kFlac) == Pattern(t2, t3));
        }
        // The other tracks are whole whatever happened to track 2.
        EXPECT_TRUE(Decode(dir + "/01.flac", ag::RipFormat::kFlac) == Pattern(150, t2));
        EXPECT_TRUE(Decode(dir + "/03.flac", ag::RipFormat::kFlac) == Pattern(t3, t3 + 100));
        EXPECT_EQ(tracks[2]["Copy CRC"], cases[i].file2 ? Hex8(Crc(Pattern(t2, t3))) : "");
        for (const std::string& n : ListDir(dir)) EXPECT_NE(n[0], '.') << n;
        EXPECT_EQ(Exists(dir + "/rip.cue"), cases[i].status == 0);
    }
}

// The door opens during track 2: track 1 stays, nothing of track 2 or 3
// remains, the log says what happened.
TEST_F(RipTest, DoorOpensMidRip) {
    fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({100, 100, 100});
    // A track of 100 sectors costs five reads of the stream and five of the
    // vote.
    plan.statusChanges.push_back({15, 0x40000001u, true});
    UseTestDrive(plan);
    Result r = Ag({"rip", "--name", "%n", "E:", Out()});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("taken out"), std::string::npos) << r.err;
    EXPECT_TRUE(Decode(Out("01.flac"), ag::RipFormat::kFlac) == Pattern(150, 250));
    EXPECT_FALSE(Exists(Out("02.flac")));
    EXPECT_FALSE(Exists(Out("03.flac")));
    EXPECT_FALSE(Exists(Out("rip.cue")));
    std::string log = ReadText(Out("rip.log"));
    auto tracks = LogTracks(log);
    EXPECT_EQ(tracks[1]["Status"], "copy OK");
    EXPECT_EQ(tracks[2]["Status"].rfind("not written: the disc was taken out", 0), 0u) << tracks[2]["Status"];
    EXPECT_EQ(tracks[3]["Status"], "not read");
    EXPECT_NE(log.find("  Stopped: the disc was taken out during track 2"), std::string::npos);
    EXPECT_TRUE(Hidden().empty());
    EXPECT_EQ(Ag({"verify", Out()}).status, 1);
}

// Ctrl-C once track 1 is done: it stays, nothing of the track being read or
// encoded remains, the log says so, the exit status is 130.
TEST_F(RipTest, InterruptKeepsFinishedTracks) {
    UseTestDrive(fixtures::TestDriveScript::Audio({300, 40000, 40000}));
    pid_t pid = fork();
    if (pid == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::string bin = apps::AudigrabBin(), out = Out();
        execl(bin.c_str(), bin.c_str(), "rip", "--name", "%n", "E:", out.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    ASSERT_GT(pid, 0);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!Exists(Out("01.flac")) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    ASSERT_TRUE(Exists(Out("01.flac")));
    kill(pid, SIGINT);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
    EXPECT_TRUE(Decode(Out("01.flac"), ag::RipFormat::kFlac) == Pattern(150, 450));
    EXPECT_FALSE(Exists(Out("02.flac")));
    EXPECT_FALSE(Exists(Out("03.flac")));
    EXPECT_FALSE(Exists(Out("rip.cue")));
    EXPECT_TRUE(Hidden().empty()) << *Hidden().begin();
    std::string log = ReadText(Out("rip.log"));
    auto tracks = LogTracks(log);
    EXPECT_EQ(tracks[1]["Status"], "copy OK");
    EXPECT_NE(log.find("  Stopped: interrupted"), std::string::npos) << log;
}

// A disk that fills (a file size limit here) during track 2.
TEST_F(RipTest, DiskFull) {
    UseTestDrive(fixtures::TestDriveScript::Audio({100, 1000, 100}));
    apps::RunOptions o;
    o.fileSizeLimit = 1000000;  // above track 1 (235 200 bytes), below track 2
    Result r = Ag({"rip", "--format", "wav", "--name", "%n", "E:", Out()}, o);
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(Decode(Out("01.wav"), ag::RipFormat::kWav) == Pattern(150, 250));
    EXPECT_FALSE(Exists(Out("02.wav")));
    EXPECT_FALSE(Exists(Out("03.wav")));
    auto tracks = LogTracks(ReadText(Out("rip.log")));
    EXPECT_EQ(tracks[1]["Status"], "copy OK");
    EXPECT_EQ(tracks[2]["Status"].rfind("not written: ", 0), 0u);
    EXPECT_NE(tracks[2]["Status"].find("File too large"), std::string::npos) << tracks[2]["Status"];
    EXPECT_TRUE(Hidden().empty());
}

// A database response built by hand: matching checksums are reported with
// their confidence, others as not present; a response of another disc, or
// bytes that are no response, are refused before anything is read.
TEST_F(RipTest, AccurateRipResponse) {
    UseTestDrive(fixtures::TestDriveScript::Audio({100, 100, 100}));
    ASSERT_EQ(Ag({"rip", "--name", "%n", "E:", tmp.File("first")}).status, 0);
    std::string log = ReadText(tmp.File("first/rip.log"));
    auto tracks = LogTracks(log);
    unsigned n = 0, id1 = 0, id2 = 0, cddb = 0;
    ASSERT_EQ(sscanf(LogValue(log, "AccurateRip disc id").c_str(), "%u-%x-%x-%x", &n, &id1, &id2, &cddb), 4);
    auto put32 = [](std::vector<uint8_t>* b, uint32_t v) {
        for (int i = 0; i < 4; ++i) b->push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    auto response = [&](uint32_t forId1, const std::vector<std::pair<int, uint32_t>>& t) {
        std::vector<uint8_t> b;
        b.push_back(static_cast<uint8_t>(t.size()));
        put32(&b, forId1);
        put32(&b, id2);
        put32(&b, cddb);
        for (auto [conf, crc] : t) {
            b.push_back(static_cast<uint8_t>(conf));
            put32(&b, crc);
            put32(&b, 0);
        }
        return std::string(b.begin(), b.end());
    };
    uint32_t v1a = strtoul(tracks[1]["AccurateRip v1"].c_str(), nullptr, 16);
    uint32_t v2c = strtoul(tracks[3]["AccurateRip v2"].c_str(), nullptr, 16);
    std::string good = tmp.Write("good.bin", response(id1, {{7, v1a}, {4, v1a}, {2, v2c}}));
    Result r = Ag({"rip", "--name", "%n", "--accuraterip", good, "E:", tmp.File("second")});
    ASSERT_EQ(r.status, 0) << r.err;
    auto second = LogTracks(ReadText(tmp.File("second/rip.log")));
    EXPECT_EQ(second[1]["AccurateRip"], "accurately ripped (confidence 7, v1)");
    EXPECT_EQ(second[2]["AccurateRip"], "not present");
    EXPECT_EQ(second[3]["AccurateRip"], "accurately ripped (confidence 2, v2)");
    Result v = Ag({"verify", "--accuraterip", good, tmp.File("second")});
    EXPECT_EQ(v.status, 1) << v.out;  // track 2 is not in the database
    EXPECT_NE(v.out.find("conf 7"), std::string::npos) << v.out;
    EXPECT_NE(v.out.find("not present"), std::string::npos) << v.out;

    const struct {
        const char* what;
        std::string bytes;
        const char* message;
    } refused[] = {
        {"another disc", response(id1 + 1, {{7, v1a}, {4, v1a}, {2, v2c}}), "another disc"},
        {"cut short", response(id1, {{7, v1a}, {4, v1a}, {2, v2c}}).substr(0, 30), "ends inside"},
        {"empty", "", "empty"},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.what);
        std::string path = tmp.Write("bad.bin", c.bytes);
        Result b = Ag({"rip", "--accuraterip", path, "E:", tmp.File("third")});
        EXPECT_EQ(b.status, 1);
        EXPECT_NE(b.err.find(c.message), std::string::npos) << b.err;
        EXPECT_FALSE(Exists(tmp.File("third")));
        EXPECT_EQ(Ag({"verify", "--accuraterip", path, tmp.File("second")}).status, 1);
    }
}

// verify: an edited log or a changed file shows.
TEST_F(RipTest, VerifyFindsChanges) {
    UseTestDrive(fixtures::TestDriveScript::Audio({60, 60}));
    ASSERT_EQ(Ag({"rip", "--format", "wav", "--name", "%n", "E:", Out()}).status, 0);
    EXPECT_EQ(Ag({"verify", Out()}).status, 0);
    std::string log = ReadText(Out("rip.log"));

    std::string edited = log;
    edited.replace(edited.find("Status: copy OK"), 15, "Status: copy ok");
    ASSERT_TRUE(fixtures::WriteText(Out("rip.log"), edited));
    Result v = Ag({"verify", Out()});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("SHA-256 does not match"), std::string::npos) << v.out;
    ASSERT_TRUE(fixtures::WriteText(Out("rip.log"), log));

    // One sample changed in the file.
    std::vector<uint8_t> wav = fixtures::ReadBytes(Out("02.wav"));
    wav[wav.size() / 2] ^= 1;
    ASSERT_TRUE(fixtures::WriteText(Out("02.wav"), std::string(wav.begin(), wav.end())));
    v = Ag({"verify", Out()});
    EXPECT_EQ(v.status, 1);
    EXPECT_NE(v.out.find("CRC differs"), std::string::npos) << v.out;
    EXPECT_EQ(Ag({"verify", tmp.File("nothing")}).status, 1);
    EXPECT_EQ(Ag({"verify"}).status, 2);
}

// Texts from a tags file and the options, over the disc's own.
TEST_F(RipTest, TagsFromFileAndOptions) {
    UseTestDrive(fixtures::TestDriveScript::Audio({40, 40}));
    std::string tags = tmp.Write("tags.txt",
                                 "# the album\nALBUM=From the file\nGENRE=Test\ntitle[1]=First Song\n"
                                 "TITLE[2]=Second/Song\nARTIST[2]=Guest\n");
    Result r = Ag({"rip", "--tags", tags, "--artist", "The Band", "E:", Out()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(Exists(Out("01 - First Song.flac")));
    EXPECT_TRUE(Exists(Out("02 - Second_Song.flac")));
    ag::TagMap t1, t2;
    std::string error;
    ASSERT_TRUE(ag::ReadTags(Out("01 - First Song.flac"), ag::RipFormat::kFlac, &t1, &error)) << error;
    ASSERT_TRUE(ag::ReadTags(Out("02 - Second_Song.flac"), ag::RipFormat::kFlac, &t2, &error)) << error;
    EXPECT_EQ(t1["ALBUM"], "From the file");
    EXPECT_EQ(t1["GENRE"], "Test");
    EXPECT_EQ(t1["ALBUMARTIST"], "The Band");
    EXPECT_EQ(t1["ARTIST"], "The Band");
    EXPECT_EQ(t1["TITLE"], "First Song");
    EXPECT_EQ(t2["TITLE"], "Second/Song");
    EXPECT_EQ(t2["ARTIST"], "Guest");
    for (const char* bad : {"no equals sign\n", "BAD KEY=x\n", "TITLE[100]=x\n", "TITLE[x]=y\n"}) {
        SCOPED_TRACE(bad);
        Result b = Ag({"rip", "--tags", tmp.Write("bad.txt", bad), "E:", tmp.File("bad")});
        EXPECT_EQ(b.status, 1);
        EXPECT_NE(b.err.find("line 1"), std::string::npos) << b.err;
        EXPECT_FALSE(Exists(tmp.File("bad")));
    }
}

}  // namespace
