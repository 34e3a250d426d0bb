// Nero .nrg images through the real path: the drive table, DosOpen and
// DosDevIOCtl through the cdrom library, the driver and the .nrg reader.
// The images are written here, chunk by chunk: every stored audio sector
// holds the pattern of the disc sector it must land on, so a wrong offset, a
// lost pregap or a misplaced track shows as a wrong sector number.
#include <gtest/gtest.h>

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

constexpr BYTE kData = 0x40;
constexpr uint8_t kModeAudio = 0x07, kModeData = 0x00, kModeAudioSub = 0x10;

std::string Be(uint64_t v, int bytes) {
    std::string s;
    for (int i = bytes - 1; i >= 0; --i) s += static_cast<char>(v >> (8 * i));
    return s;
}

struct NrgTrack {
    uint32_t sectors = 100;   // from INDEX 01 to the track's end
    uint32_t stored = 0;      // stored pregap before INDEX 01 (DAO)
    uint32_t gap = 0;         // sectors before the track the file does not hold
    uint8_t mode = kModeAudio;
    uint32_t sectorBytes = 2352;
    std::string isrc;         // 12 characters, or none
    bool newSession = false;  // the first track of a further session (its own chunks)
};

struct NrgPlan {
    int version = 2;          // 1: NERO footer, CUES, DAOI, ETNF; 2: NER5, CUEX, DAOX, ETN2
    bool dao = true;
    uint32_t leadIn = 0;      // DAO: sectors of track 1's pregap stored before 00:02:00
    std::string upc;
    std::string cdText;       // the CDTX chunk's packs; empty: none
    std::vector<NrgTrack> tracks;
};

// CD-Text packs of one kind (0x80 TITLE, 0x81 PERFORMER ...) carrying
// `text` (its strings NUL-separated, the disc's first) in block `block`.
std::string Packs(uint8_t kind, const std::string& text, int block = 0, bool doubleByte = false) {
    std::string out;
    std::string padded = text + std::string((12 - text.size() % 12) % 12, '\0');
    for (size_t i = 0, seq = 0; i < padded.size(); i += 12, ++seq) {
        // The pack's track: that of the first string beginning in it.
        uint8_t track = static_cast<uint8_t>(std::count(text.begin(), text.begin() + static_cast<long>(std::min(i, text.size())), '\0'));
        out += std::string{static_cast<char>(kind), static_cast<char>(track), static_cast<char>(seq),
                           static_cast<char>((doubleByte ? 0x80 : 0) | block << 4)};
        out += padded.substr(i, 12) + std::string(2, '\0');
    }
    return out;
}

// An image as its parts, so that tests can damage any of them.
struct NrgParts {
    std::string data;                                      // the track data
    std::vector<std::pair<std::string, std::string>> chunks;  // name, body
    int version = 2;
    std::string Bytes(int64_t firstChunk = -1) const {
        std::string list;
        for (const auto& c : chunks) list += c.first + Be(c.second.size(), 4) + c.second;
        uint64_t at = firstChunk < 0 ? data.size() : static_cast<uint64_t>(firstChunk);
        return data + list + (version == 2 ? "NER5" + Be(at, 8) : "NERO" + Be(at, 4));
    }
};

// Writes the plan's image parts and the disc a drive must show for it.
NrgParts Build(const NrgPlan& plan, Disc* want) {
    NrgParts p;
    p.version = plan.version;
    bool v2 = plan.version == 2;
    std::string cues, dao, tao;
    auto cue = [&](uint8_t control, uint8_t track, uint8_t index, int64_t lba) {
        auto bcd = [](uint8_t v) { return static_cast<char>((v / 10) << 4 | v % 10); };
        cues += std::string{static_cast<char>(control | 1), track == 0xAA ? '\xAA' : bcd(track), bcd(index), 0};
        if (v2) {
            cues += Be(static_cast<uint32_t>(static_cast<int32_t>(lba)), 4);
        } else {
            uint64_t a = static_cast<uint64_t>(lba + 150);
            cues += std::string{0, static_cast<char>(a / 4500), static_cast<char>(a / 75 % 60), static_cast<char>(a % 75)};
        }
    };
    Disc& d = *want;
    std::string upc = plan.upc + std::string(14 - plan.upc.size(), '\0');
    size_t sessionFirst = 0;
    // A session's chunks: its cue points (lead-in and lead-out around its
    // tracks' points) and its track list.
    auto flush = [&](size_t end) {
        std::string points;
        points.swap(cues);
        cue(0, 0, 0, int64_t(d.starts[sessionFirst]) - 150 - 150);
        cues += points;
        cue(0, 0xAA, 1, int64_t(d.At()) - 150);
        std::string head = Be(22 + dao.size(), 4) + upc + Be(0, 2) +
                           std::string{static_cast<char>(sessionFirst + 1), static_cast<char>(end)};
        if (plan.dao) {
            p.chunks.push_back({v2 ? "CUEX" : "CUES", cues});
            p.chunks.push_back({v2 ? "DAOX" : "DAOI", head + dao});
        } else {
            p.chunks.push_back({v2 ? "ETN2" : "ETNF", tao});
        }
        p.chunks.push_back({"SINF", Be(end - sessionFirst, 4)});
        cues.clear();
        dao.clear();
        tao.clear();
        sessionFirst = end;
    };
    for (size_t k = 0; k < plan.tracks.size(); ++k) {
        const NrgTrack& t = plan.tracks[k];
        if (t.newSession && k) flush(k);
        bool audio = t.mode == kModeAudio || t.mode == kModeAudioSub;
        BYTE control = audio ? 0 : kData;
        d.Silence(t.gap);
        uint32_t lead = k == 0 ? plan.leadIn : 0;
        uint64_t index0 = p.data.size();
        // Stored sectors hold the pattern of the disc sector they land on
        // (those in the lead-in, of the sectors before 150).
        auto store = [&](uint32_t first, uint32_t n) {
            if (audio) {
                std::vector<uint8_t> pat = Pattern(first, n);
                std::string bytes = imagedisc::AsText(pat);
                if (t.sectorBytes > kSector) {
                    std::string wide;
                    for (uint32_t i = 0; i < n; ++i) {
                        wide += bytes.substr(size_t(i) * kSector, kSector) + std::string(t.sectorBytes - kSector, 'S');
                    }
                    bytes = wide;
                }
                p.data += bytes;
            } else {
                p.data += std::string(size_t(n) * t.sectorBytes, 'D');
            }
        };
        store(d.At() - lead, lead);
        uint32_t pregapStart = d.At();
        store(d.At(), t.stored);
        if (audio) d.Bytes(Pattern(d.At(), t.stored), 0, t.stored);
        else d.Silence(t.stored);
        uint64_t index1 = p.data.size();
        if (k == 0 && t.stored) d.hidden = t.stored;
        d.Track(control);
        int64_t lba = d.At() - 150;
        store(d.At(), t.sectors);
        if (audio) d.Bytes(Pattern(d.At(), t.sectors), 0, t.sectors);
        else d.Silence(t.sectors);
        uint64_t end = p.data.size();
        uint32_t gapStart = pregapStart - t.gap - lead;
        if (gapStart < d.starts.back()) cue(control, static_cast<uint8_t>(k + 1), 0, int64_t(gapStart) - 150);
        cue(control, static_cast<uint8_t>(k + 1), 1, lba);
        std::string isrc = t.isrc.empty() ? std::string(12, '\0') : t.isrc;
        dao += isrc + Be(t.sectorBytes, 2) + std::string{static_cast<char>(t.mode), 0, 0, 1};
        for (uint64_t o : {index0, index1, end}) dao += Be(o, v2 ? 8 : 4);
        tao += Be(index1, v2 ? 8 : 4) + Be(end - index1, v2 ? 8 : 4) + Be(t.mode, 4) + Be(static_cast<uint64_t>(lba), 4) +
               Be(0, v2 ? 8 : 4);
    }
    d.End();
    flush(plan.tracks.size());
    if (!plan.cdText.empty()) p.chunks.insert(p.chunks.begin() + 2, {"CDTX", plan.cdText});
    p.chunks.push_back({"MTYP", Be(1, 4)});
    p.chunks.push_back({"END!", ""});
    return p;
}

class NrgImage : public ::testing::Test {
protected:
    void TearDown() override { EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u); }
    void Use(const std::string& bytes) {
        dir.Write("disc.nrg", bytes);
        fixtures::UseDrives(dir.path, {{'E', "image", dir.File("disc.nrg")}});
    }
    TempDir dir;
};

struct Case {
    const char* name;
    NrgPlan plan;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    {
        NrgPlan p;
        p.leadIn = 150;
        p.upc = "0123456789012";
        p.cdText = Packs(0x80, std::string("Album\0One\0Two and a long title\0Caf\xE9\0", 36)) +
                   Packs(0x81, std::string("Band\0\t\0Solo\0\t\0", 15)) +
                   Packs(0x80, std::string("Other\0Eins\0", 11), 1) + Packs(0x82, std::string("AB\0", 3), 0, true);
        p.tracks.resize(3);
        p.tracks[0].sectors = 200;
        p.tracks[1].stored = 30;
        p.tracks[1].sectors = 150;
        p.tracks[1].isrc = "USABC9912345";
        p.tracks[2].gap = 20;
        cases.push_back({"second version, disc-at-once: lead-in pregap, stored pregap, unstored gap", p});
    }
    {
        NrgPlan p;
        p.version = 1;
        p.leadIn = 150;
        p.tracks.resize(2);
        p.tracks[0].stored = 20;
        p.tracks[1].mode = kModeData;
        p.tracks[1].sectorBytes = 2048;
        p.tracks[1].sectors = 60;
        p.tracks[1].gap = 150;
        cases.push_back({"first version, disc-at-once: hidden track one audio, a data track", p});
    }
    {
        NrgPlan p;
        p.dao = false;
        p.tracks.resize(2);
        p.tracks[0].sectors = 120;
        p.tracks[1].gap = 150;
        p.tracks[1].sectors = 80;
        cases.push_back({"second version, track-at-once with a gap", p});
    }
    {
        NrgPlan p;
        p.version = 1;
        p.dao = false;
        p.tracks.resize(1);
        p.tracks[0].sectors = 75;
        p.tracks[0].gap = 33;  // silence before the first track that the file does not hold
        cases.push_back({"first version, track-at-once, the first track after a gap", p});
    }
    {
        NrgPlan p;
        p.leadIn = 150;
        p.tracks.resize(2);
        for (NrgTrack& t : p.tracks) {
            t.mode = kModeAudioSub;
            t.sectorBytes = 2448;
        }
        p.tracks[1].stored = 25;
        cases.push_back({"disc-at-once audio with sub-channel data after each sector", p});
    }
    {
        NrgPlan p;
        p.version = 1;
        p.dao = false;
        p.tracks.resize(1);
        p.tracks[0].mode = kModeAudioSub;
        p.tracks[0].sectorBytes = 2448;
        cases.push_back({"track-at-once audio with sub-channel data", p});
    }
    {
        NrgPlan p;
        p.tracks.resize(3);
        p.tracks[0].sectors = 90;
        p.tracks[1].stored = 15;
        p.tracks[2].newSession = true;  // an audio session and a data session, as on an enhanced CD
        p.tracks[2].gap = 11400;
        p.tracks[2].mode = kModeData;
        p.tracks[2].sectorBytes = 2048;
        cases.push_back({"two sessions, each with its own cue points and track list", p});
    }
    return cases;
}

TEST_F(NrgImage, LayoutsReadAsWritten) {
    for (const Case& c : Cases()) {
        SCOPED_TRACE(c.name);
        Disc want;
        Use(Build(c.plan, &want).Bytes());
        EXPECT_EQ(imagedisc::Reason('E'), "");
        EXPECT_EQ(imagedisc::Compare(imagedisc::ReadDisc('E'), want), "");
    }
}

TEST_F(NrgImage, CatalogueIsrcAndGapsAnswerTheQueries) {
    std::vector<Case> cases = Cases();
    const struct {
        size_t plan;
        ULONG track;
        const char* key;
        std::string value;
    } rows[] = {
        {0, 0, "CATALOG", "0123456789012"},
        {0, 0, "TITLE", "Album"},
        {0, 1, "TITLE", "One"},
        {0, 2, "TITLE", "Two and a long title"},
        {0, 3, "TITLE", "Caf\xC3\xA9"},
        {0, 0, "PERFORMER", "Band"},
        {0, 1, "PERFORMER", "Band"},
        {0, 2, "PERFORMER", "Solo"},
        {0, 3, "PERFORMER", "Solo"},
        {0, 0, "SONGWRITER", "(rc 232)"},
        {1, 1, "TITLE", "(rc 232)"},
        {0, 2, "ISRC", "USABC9912345"},
        {0, 1, "ISRC", "(rc 232)"},
        {0, 2, "INDEX00", "350"},   // 150 + 200, its stored pregap of 30 before 380
        {0, 3, "INDEX00", "530"},   // 380 + 150, 20 unstored before 550
        {0, 3, "PREGAP", "20"},
        {0, 0, "HTOA", "(rc 232)"},
        {1, 0, "HTOA", "20"},
        {1, 0, "CATALOG", "(rc 232)"},
        {1, 2, "PREGAP", "150"},
        {2, 2, "PREGAP", "150"},
        {2, 2, "INDEX00", "270"},
        {2, 1, "PREGAP", "(rc 232)"},
        {3, 1, "PREGAP", "33"},
        {3, 1, "INDEX00", "150"},
        {3, 0, "HTOA", "(rc 232)"},
        {6, 2, "INDEX00", "240"},
        {6, 3, "INDEX00", "355"},   // the second session's gap after the first's end
        {6, 3, "PREGAP", "11400"},
    };
    size_t used = SIZE_MAX;
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + rows[i].key);
        if (rows[i].plan != used) {
            used = rows[i].plan;
            Disc want;
            Use(Build(cases[used].plan, &want).Bytes());
        }
        EXPECT_EQ(imagedisc::Text('E', rows[i].track, rows[i].key), rows[i].value);
    }
}

// An ISRC is ASCII letters and digits whatever the locale of the program
// reading the image: in a single-byte locale the C library counts "\xC4" as
// a letter.
TEST_F(NrgImage, IsrcsReadTheSameInEveryLocale) {
    std::vector<Case> cases = Cases();
    for (const char* locale : {"tr_TR.ISO-8859-9", "tr_TR.UTF-8"}) {
        SCOPED_TRACE(locale);
        fixtures::CtypeLocale in(locale);
        if (!in.Made()) GTEST_SKIP() << "no localedef or source to make " << locale;
        for (const std::string& isrc : {std::string("USABC9912345"), std::string("\xC4SABC9912345")}) {
            NrgPlan plan = cases[0].plan;
            plan.tracks[1].isrc = isrc;
            Disc want;
            Use(Build(plan, &want).Bytes());
            EXPECT_EQ(imagedisc::Text('E', 2, "ISRC"), isrc[0] == 'U' ? isrc : "(rc 232)");
        }
    }
}

// Damaged images: a drive without a disc and the reason, never a crash, a
// hang or a read outside the file.
TEST_F(NrgImage, DamagedImagesSayWhy) {
    Disc unused;
    NrgParts good = Build(Cases()[0].plan, &unused);
    NrgParts tao = Build(Cases()[2].plan, &unused);
    std::string whole = good.Bytes();
    auto with = [](NrgParts p, const std::function<void(NrgParts&)>& change) {
        change(p);
        return p.Bytes();
    };
    auto chunk = [](NrgParts& p, const char* name) -> std::pair<std::string, std::string>& {
        for (auto& c : p.chunks) {
            if (c.first == name) return c;
        }
        throw std::runtime_error(name);
    };
    std::string endRenamed = with(good, [](NrgParts& p) { p.chunks.back().first = "XXXX"; });
    std::string sizePastEnd = whole;
    sizePastEnd.replace(good.data.size() + 4, 4, Be(0xFFFFFFF8u, 4));  // -8 if taken as signed: a loop back
    std::vector<std::pair<std::string, std::string>> many(5000, {"ZZZZ", ""});
    const struct {
        const char* what;
        std::string bytes;
        std::string reason;
    } rows[] = {
        {"empty", "", "disc.nrg: too short for an .nrg image"},
        {"no footer", std::string(5000, 'x'), "disc.nrg: not an .nrg image (no NERO or NER5 footer)"},
        {"cut short", whole.substr(0, whole.size() - 100), "disc.nrg: not an .nrg image"},
        {"cut in half", whole.substr(0, whole.size() / 2), "disc.nrg: not an .nrg image"},
        {"footer offset past the end", good.Bytes(static_cast<int64_t>(whole.size())),
         "disc.nrg: the chunk list's offset lies past the end of the file"},
        {"footer offset into the footer", good.Bytes(static_cast<int64_t>(whole.size()) - 10),
         "disc.nrg: the chunk list's offset lies past the end of the file"},
        {"chunk length past the end", sizePastEnd, "disc.nrg: chunk CUEX runs past the end of the file"},
        {"no END!", endRenamed, "disc.nrg: the chunk list runs past the end of the file (no END!)"},
        {"chunks without end", with(good, [&](NrgParts& p) { p.chunks.insert(p.chunks.begin(), many.begin(), many.end()); }),
         "disc.nrg: more than 4096 chunks"},
        {"cue points of a bad size", with(good, [&](NrgParts& p) { chunk(p, "CUEX").second += "123"; }),
         "disc.nrg: a cue point chunk of"},
        {"track count beyond the list", with(good, [&](NrgParts& p) { chunk(p, "DAOX").second[21] = '\xC8'; }),
         "disc.nrg: a disc-at-once chunk whose track count does not match"},
        {"a track past the data", with(good, [&](NrgParts& p) { chunk(p, "DAOX").second.replace(22 + 42 + 26, 8, Be(1ull << 40, 8)); }),
         "disc.nrg: track 2: its sectors lie outside the file or out of order"},
        {"data cut off", with(good, [](NrgParts& p) { p.data.resize(p.data.size() - 50 * kSector); }),
         "disc.nrg: track 3: its sectors lie outside the file or out of order"},
        {"no cue points", with(good, [&](NrgParts& p) { chunk(p, "CUEX").first = "CUEZ"; }),
         "disc.nrg: track 1 has no cue point for INDEX 01"},
        {"no track list", with(good, [&](NrgParts& p) { chunk(p, "DAOX").first = "DAOZ"; }),
         "disc.nrg: no track list"},
        {"a hundred track-at-once tracks", with(tao, [&](NrgParts& p) {
             std::string& list = chunk(p, "ETN2").second;
             std::string one = list.substr(0, 32);
             while (list.size() < 100 * 32) list += one;
         }),
         "disc.nrg: more than 99 tracks"},
        {"track-at-once tracks overlapping", with(tao, [&](NrgParts& p) {
             chunk(p, "ETN2").second.replace(32 + 20, 4, Be(10, 4));
         }),
         "disc.nrg: track 2: starts inside the track before it"},
        {"CD-Text of a bad size", with(good, [&](NrgParts& p) { chunk(p, "CDTX").second += "x"; }),
         "disc.nrg: a CD-Text chunk of"},
        {"unknown sector mode", with(good, [&](NrgParts& p) { chunk(p, "DAOX").second[22 + 14] = '\x33'; }),
         "disc.nrg: track 1: sector mode 51 not known"},
    };
    for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
        SCOPED_TRACE(std::to_string(i) + " " + rows[i].what);
        Use(rows[i].bytes);
        imagedisc::Seen seen = imagedisc::ReadDisc('E');
        EXPECT_EQ(seen.rc, static_cast<APIRET>(ERROR_NOT_READY)) << seen.failed;
        std::string reason = imagedisc::Reason('E');
        EXPECT_EQ(reason.substr(0, rows[i].reason.size()), rows[i].reason) << reason;
    }
}

// Mutated chunk lists and footers (the track data left as it is): every
// image either shows a disc whose every audio sector reads, or no disc and
// a reason.
TEST_F(NrgImage, MutatedChunkListsShowADiscOrSayWhy) {
    for (size_t c : {size_t(0), size_t(1), size_t(2)}) {
        // The plan's tracks shortened: the chunk list is what is mutated.
        NrgPlan plan = Cases()[c].plan;
        for (NrgTrack& t : plan.tracks) t.sectors = 10;
        plan.leadIn = std::min<uint32_t>(plan.leadIn, 2);
        Disc unused;
        NrgParts parts = Build(plan, &unused);
        std::string whole = parts.Bytes();
        const std::string data = whole.substr(0, parts.data.size()), list = whole.substr(parts.data.size());
        robust::Rng rng(0x4E52 + c);
        int discs = 0;
        const int kCases = 150;
        for (int i = 0; i < kCases; ++i) {
            SCOPED_TRACE("image " + std::to_string(c) + " case " + std::to_string(i));
            Use(data + robust::MutateMany(list, rng, 1 + static_cast<int>(rng.Below(3))));
            imagedisc::Seen seen = imagedisc::ReadDisc('E');
            if (seen.rc == 0) {
                ++discs;
            } else {
                EXPECT_EQ(seen.failed, "disc");
                EXPECT_EQ(imagedisc::Reason('E').rfind("disc.nrg: ", 0), 0u) << imagedisc::Reason('E');
            }
            if (HasFailure()) return;
        }
        EXPECT_LT(discs, kCases);
    }
}

}  // namespace
