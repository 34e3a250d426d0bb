// Nero .nrg images, read by us. Fuzz entry: ParseNrgImage (nrgparse.h), the
// bytes of a whole .nrg file from memory.
//
// The format: the file ends in a footer, "NERO" and a 32-bit offset (first
// version) or "NER5" and a 64-bit offset (second), of a list of chunks, each
// a four-letter name, a 32-bit length and that many bytes, ending with
// "END!". Every number is big-endian. Of the chunks, these are read:
//   CUES / CUEX  cue points, 8 bytes each: control and ADR, track and index
//                (BCD), 0, then the position (CUES: 0, minute, second, frame
//                from 00:00:00; CUEX: a signed LBA, 0 = 00:02:00)
//   DAOI / DAOX  disc-at-once: a 22-byte head (length, 14-byte catalogue
//                number, TOC type, first and last track), then per track 30
//                (DAOI) or 42 (DAOX) bytes: 12-byte ISRC, sector size, mode,
//                3 bytes, then the file offsets of INDEX 00, INDEX 01 and the
//                track's end (32 or 64 bits)
//   ETNF / ETN2  track-at-once, per track 20 or 32 bytes: file offset, length
//                in bytes (32 or 64 bits), mode, start LBA, the rest unused
//   CDTX         CD-Text packs of 18 bytes as on the disc: of the first
//                block, in single-byte characters, TITLE, PERFORMER and
//                SONGWRITER of the disc (track 0) and of each track
//   SINF, MTYP and any other chunk: skipped.
// Each session brings its own chunks; their tracks are numbered on from 1 in
// file order. Disc-at-once tracks lie where the cue points put INDEX 01,
// their stored pregap before it (the first track's part before 00:02:00 is
// dropped); track-at-once tracks lie at their start LBA. Sectors between
// tracks that the file does not hold are silence. Audio is 2352 bytes a
// sector, little-endian, or 2448 with the sub-channel data after each
// sector's audio (skipped); data tracks are laid out but never read.
//
// Every offset and length is checked against the file, before any sector is
// laid out: the list is walked forward only and is bounded by the file's
// size, so no image can make the reader loop or read outside the file.
#include "nrgparse.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "layout.h"
#include "os2/ascii.h"
#include "os2/platform.h"

namespace cdromdrv {
namespace {

constexpr size_t kFooterV1 = 8;
constexpr size_t kFooterV2 = 12;
constexpr size_t kChunkHead = 8;
constexpr size_t kCueEntry = 8;
constexpr size_t kDaoHead = 22;
constexpr size_t kDaoEntryV1 = 30;
constexpr size_t kDaoEntryV2 = 42;
constexpr size_t kTaoEntryV1 = 20;
constexpr size_t kTaoEntryV2 = 32;
constexpr size_t kIsrcBytes = 12;
constexpr size_t kCatalogDigits = 13;
constexpr size_t kMaxChunks = 4096;
constexpr uint8_t kLeadOutTrack = 0xAA;
constexpr uint8_t kModeAudio = 0x07;
constexpr uint8_t kModeAudioSub = 0x10;
constexpr uint32_t kMaxDiscSectors = 100 * kSectorsPerMinute;
constexpr size_t kCdTextPack = 18;
constexpr size_t kCdTextPayload = 12;
constexpr uint8_t kPackTitle = 0x80, kPackPerformer = 0x81, kPackSongwriter = 0x82;

uint32_t Be32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}
uint64_t Be64(const uint8_t* p) { return uint64_t(Be32(p)) << 32 | Be32(p + 4); }
uint16_t Be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

bool Bcd(uint8_t v, uint8_t* out) {
    if ((v >> 4) > 9 || (v & 15) > 9) return false;
    *out = static_cast<uint8_t>((v >> 4) * 10 + (v & 15));
    return true;
}

// Bytes a sector of an .nrg mode takes in the file; 0 for a mode not known.
uint32_t ModeBytes(uint32_t mode) {
    switch (mode) {
    case 0x00: case 0x02: return 2048;
    case 0x03: return 2336;
    case 0x05: case 0x06: case kModeAudio: return 2352;
    case 0x0F: case kModeAudioSub: case 0x11: return 2448;
    }
    return 0;
}

struct CuePoint {
    bool has0 = false, has1 = false;
    int64_t lba0 = 0, lba1 = 0;
    uint8_t control = 0;
};

struct DaoTrack {
    std::string isrc;
    uint32_t sectorBytes = 0;
    uint8_t mode = 0;
    uint64_t index0 = 0, index1 = 0, end = 0;
};

struct TaoTrack {
    uint64_t offset = 0, length = 0;
    uint32_t mode = 0;
    int64_t lba = 0;
};

struct Reader {
    const std::string& name;
    uint64_t dataEnd = 0;  // where the chunk list begins: track data lies before it
    std::string why;
    std::vector<CuePoint> cues = std::vector<CuePoint>(kMaxTrackNumber + 1);
    int cueTracks = 0;     // highest track number with a cue point
    std::vector<DaoTrack> dao;
    std::vector<TaoTrack> tao;
    std::string catalog;
    // CD-Text of the first block: the bytes of TITLE, PERFORMER and
    // SONGWRITER packs in order, and the track of the first string of each.
    std::string text[3];
    int textTrack[3] = {-1, -1, -1};

    explicit Reader(const std::string& n) : name(n) {}
    bool Fail(const std::string& what) {
        why = name + ": " + what;
        return false;
    }
    bool Cues(const uint8_t* p, uint32_t size, bool v2);
    bool Dao(const uint8_t* p, uint32_t size, bool v2);
    bool Tao(const uint8_t* p, uint32_t size, bool v2);
    bool CdText(const uint8_t* p, uint32_t size);
    void Texts(NrgDisc* disc) const;
    bool Lay(NrgDisc* disc);
};

bool Reader::Cues(const uint8_t* p, uint32_t size, bool v2) {
    if (size % kCueEntry) return Fail("a cue point chunk of " + std::to_string(size) + " bytes (not 8 a point)");
    for (uint32_t i = 0; i < size; i += kCueEntry) {
        const uint8_t* e = p + i;
        uint8_t track = 0, index = 0;
        if (e[1] == kLeadOutTrack || e[1] == 0) continue;  // lead-out, lead-in
        if (!Bcd(e[1], &track) || !Bcd(e[2], &index) || track > kMaxTrackNumber) {
            return Fail("a cue point with track or index out of range");
        }
        int64_t lba;
        if (v2) {
            lba = static_cast<int32_t>(Be32(e + 4));
        } else {
            if (e[5] >= 100 || e[6] >= 60 || e[7] >= kSectorsPerSecond) return Fail("a cue point with a bad MM:SS:FF");
            lba = int64_t(e[5]) * kSectorsPerMinute + e[6] * kSectorsPerSecond + e[7] - kLeadInSectors;
        }
        if (lba < -int64_t(kLeadInSectors) || lba >= kMaxDiscSectors) return Fail("a cue point off the disc");
        CuePoint& c = cues[track];
        c.control = static_cast<uint8_t>(e[0] & 0xF0);
        if (index == 0) {
            c.has0 = true;
            c.lba0 = lba;
        } else if (index == 1) {
            c.has1 = true;
            c.lba1 = lba;
        }
        if (track > cueTracks) cueTracks = track;
    }
    return true;
}

bool Reader::Dao(const uint8_t* p, uint32_t size, bool v2) {
    size_t entry = v2 ? kDaoEntryV2 : kDaoEntryV1;
    if (size < kDaoHead || (size - kDaoHead) % entry) {
        return Fail("a disc-at-once chunk of " + std::to_string(size) + " bytes fits no whole track list");
    }
    size_t count = (size - kDaoHead) / entry;
    if (count == 0 || p[20] == 0 || p[21] < p[20] || size_t(p[21] - p[20]) + 1 != count) {
        return Fail("a disc-at-once chunk whose track count does not match its first and last track");
    }
    if (dao.size() + count > kMaxTrackNumber) return Fail("more than 99 tracks");
    bool digits = true;
    for (size_t i = 0; i < kCatalogDigits; ++i) digits = digits && p[4 + i] >= '0' && p[4 + i] <= '9';
    if (digits && catalog.empty()) catalog.assign(reinterpret_cast<const char*>(p + 4), kCatalogDigits);
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* e = p + kDaoHead + k * entry;
        DaoTrack t;
        bool isrc = true;
        for (size_t i = 0; i < kIsrcBytes; ++i) isrc = isrc && ascii::IsAlnum(static_cast<char>(e[i]));
        if (isrc) t.isrc.assign(reinterpret_cast<const char*>(e), kIsrcBytes);
        t.sectorBytes = Be16(e + 12);
        t.mode = e[14];
        const uint8_t* o = e + 18;
        t.index0 = v2 ? Be64(o) : Be32(o);
        t.index1 = v2 ? Be64(o + 8) : Be32(o + 4);
        t.end = v2 ? Be64(o + 16) : Be32(o + 8);
        std::string n = "track " + std::to_string(dao.size() + 1);
        if (!ModeBytes(t.mode)) return Fail(n + ": sector mode " + std::to_string(t.mode) + " not known");
        if (t.sectorBytes < 2048 || t.sectorBytes > 2448) {
            return Fail(n + ": " + std::to_string(t.sectorBytes) + "-byte sectors");
        }
        if (t.index0 > t.index1 || t.index1 >= t.end || t.end > dataEnd) {
            return Fail(n + ": its sectors lie outside the file or out of order (truncated image?)");
        }
        if ((t.index1 - t.index0) % t.sectorBytes || (t.end - t.index1) % t.sectorBytes) {
            return Fail(n + ": not a whole number of " + std::to_string(t.sectorBytes) + "-byte sectors");
        }
        dao.push_back(t);
    }
    return true;
}

bool Reader::Tao(const uint8_t* p, uint32_t size, bool v2) {
    size_t entry = v2 ? kTaoEntryV2 : kTaoEntryV1;
    if (size % entry || size == 0) {
        return Fail("a track-at-once chunk of " + std::to_string(size) + " bytes fits no whole track list");
    }
    size_t count = size / entry;
    if (tao.size() + count > kMaxTrackNumber) return Fail("more than 99 tracks");
    for (size_t k = 0; k < count; ++k) {
        const uint8_t* e = p + k * entry;
        TaoTrack t;
        t.offset = v2 ? Be64(e) : Be32(e);
        t.length = v2 ? Be64(e + 8) : Be32(e + 4);
        const uint8_t* r = e + (v2 ? 16 : 8);
        t.mode = Be32(r);
        t.lba = Be32(r + 4);
        std::string n = "track " + std::to_string(tao.size() + 1);
        uint32_t bytes = ModeBytes(t.mode);
        if (!bytes) return Fail(n + ": sector mode " + std::to_string(t.mode) + " not known");
        if (t.length == 0 || t.length % bytes) return Fail(n + ": not a whole number of " + std::to_string(bytes) + "-byte sectors");
        if (t.offset > dataEnd || t.length > dataEnd - t.offset) {
            return Fail(n + ": its sectors lie outside the file (truncated image?)");
        }
        if (t.lba >= kMaxDiscSectors) return Fail(n + ": starts off the disc");
        tao.push_back(t);
    }
    return true;
}

bool Reader::CdText(const uint8_t* p, uint32_t size) {
    if (size % kCdTextPack) return Fail("a CD-Text chunk of " + std::to_string(size) + " bytes (not 18 a pack)");
    for (uint32_t i = 0; i < size; i += kCdTextPack) {
        const uint8_t* pack = p + i;
        bool doubleByte = pack[3] & 0x80;
        int block = (pack[3] >> 4) & 7;
        if (pack[0] < kPackTitle || pack[0] > kPackSongwriter || doubleByte || block != 0) continue;
        int kind = pack[0] - kPackTitle;
        if (textTrack[kind] < 0) textTrack[kind] = pack[1] & 0x7F;
        text[kind].append(reinterpret_cast<const char*>(pack + 4), kCdTextPayload);
    }
    return true;
}

// Each kind's strings, NUL-separated from its first track on; a lone TAB
// repeats the string before.
void Reader::Texts(NrgDisc* disc) const {
    for (int kind = 0; kind < 3; ++kind) {
        if (textTrack[kind] < 0) continue;
        size_t track = static_cast<size_t>(textTrack[kind]);
        std::string previous;
        for (size_t at = 0; at < text[kind].size() && track <= disc->tracks.size(); ++track) {
            size_t end = text[kind].find('\0', at);
            if (end == std::string::npos) end = text[kind].size();
            std::string s = text[kind].substr(at, end - at);
            at = end + 1;
            if (s == "\t") s = previous;
            previous = s;
            std::string utf8 = CdTextAsUtf8(s);
            std::string* slot[3];
            if (track == 0) {
                slot[0] = &disc->title, slot[1] = &disc->performer, slot[2] = &disc->songwriter;
            } else {
                NrgDisc::Track& t = disc->tracks[track - 1];
                slot[0] = &t.title, slot[1] = &t.performer, slot[2] = &t.songwriter;
            }
            *slot[kind] = utf8;
        }
    }
}

// The tracks on the disc, from the disc-at-once list (placed by the cue
// points) or else the track-at-once list.
bool Reader::Lay(NrgDisc* disc) {
    NrgDisc out;
    uint64_t at = kLeadInSectors;
    auto silence = [&](uint64_t n) {
        if (n) out.extents.push_back({static_cast<uint32_t>(n), false, 0});
        at += n;
    };
    auto stored = [&](uint64_t n, bool audio, uint64_t offset, uint32_t stride) {
        if (n) out.extents.push_back({static_cast<uint32_t>(n), audio, audio ? offset : 0, stride});
        at += n;
    };
    if (!dao.empty()) {
        for (size_t k = 0; k < dao.size(); ++k) {
            const DaoTrack& t = dao[k];
            std::string n = "track " + std::to_string(k + 1);
            if (int(k) + 1 > cueTracks || !cues[k + 1].has1) return Fail(n + " has no cue point for INDEX 01");
            const CuePoint& c = cues[k + 1];
            bool audio = t.mode == kModeAudio || t.mode == kModeAudioSub;
            if (audio && t.sectorBytes != ModeBytes(t.mode)) {
                return Fail(n + ": audio of " + std::to_string(t.sectorBytes) + "-byte sectors (" +
                            std::to_string(ModeBytes(t.mode)) + " for its mode)");
            }
            uint64_t pregap = (t.index1 - t.index0) / t.sectorBytes;
            uint64_t body = (t.end - t.index1) / t.sectorBytes;
            int64_t start = c.lba1 + kLeadInSectors;
            int64_t gapStart = start - static_cast<int64_t>(pregap);
            uint64_t skip = 0;
            if (start < int64_t(at)) return Fail(n + ": its INDEX 01 lies inside the track before it");
            if (gapStart < int64_t(at)) {
                if (k) return Fail(n + ": its stored pregap overlaps the track before it");
                skip = at - static_cast<uint64_t>(gapStart);  // the first track's part in the lead-in
            }
            uint64_t gap = gapStart > int64_t(at) ? static_cast<uint64_t>(gapStart) - at : 0;
            if (start + body > kMaxDiscSectors) return Fail(n + ": runs past 99 minutes");
            NrgDisc::Track track;
            track.number = static_cast<uint8_t>(k + 1);
            track.control = static_cast<uint8_t>((c.control & ~kControlData) | (audio ? 0 : kControlData));
            track.isrc = t.isrc;
            track.pregap = static_cast<uint32_t>(gap);
            uint64_t trackBegins = at;  // the sector after the track before
            silence(gap);
            stored(pregap - skip, audio, t.index0 + skip * t.sectorBytes, t.sectorBytes);
            track.start = static_cast<uint32_t>(start);
            // INDEX 00: its cue point, else where the silence or the stored
            // pregap before INDEX 01 begins; never inside the track before.
            uint64_t index0 = gap ? trackBegins : static_cast<uint64_t>(gapStart) + skip;
            if (c.has0 && c.lba0 + int64_t(kLeadInSectors) < start) index0 = c.lba0 + kLeadInSectors;
            if (index0 < trackBegins) index0 = trackBegins;
            if (index0 < static_cast<uint64_t>(start)) track.index0 = static_cast<uint32_t>(index0);
            stored(body, audio, t.index1, t.sectorBytes);
            out.tracks.push_back(track);
        }
    } else if (!tao.empty()) {
        for (size_t k = 0; k < tao.size(); ++k) {
            const TaoTrack& t = tao[k];
            std::string n = "track " + std::to_string(k + 1);
            bool audio = t.mode == kModeAudio || t.mode == kModeAudioSub;
            uint32_t bytes = ModeBytes(t.mode);
            uint64_t start = static_cast<uint64_t>(t.lba) + kLeadInSectors;
            uint64_t count = t.length / bytes;
            if (start < at) return Fail(n + ": starts inside the track before it");
            if (start + count > kMaxDiscSectors) return Fail(n + ": runs past 99 minutes");
            NrgDisc::Track track;
            track.number = static_cast<uint8_t>(k + 1);
            track.control = audio ? 0 : kControlData;
            if (int(k) + 1 <= cueTracks) {
                track.control = static_cast<uint8_t>((cues[k + 1].control & ~kControlData) | track.control);
            }
            track.pregap = static_cast<uint32_t>(start - at);
            if (start > at) track.index0 = static_cast<uint32_t>(at);
            silence(start - at);
            track.start = static_cast<uint32_t>(start);
            stored(count, audio, t.offset, bytes);
            out.tracks.push_back(track);
        }
    } else {
        return Fail("no track list (no DAOI, DAOX, ETNF or ETN2 chunk)");
    }
    out.leadOut = static_cast<uint32_t>(at);
    out.catalog = catalog;
    Texts(&out);
    *disc = std::move(out);
    return true;
}

}  // namespace

bool ParseNrgTail(const uint8_t* tail, size_t tailBytes, uint64_t fileBytes, const std::string& name,
                  NrgDisc* disc, std::string* why) {
    Reader r(name);
    auto fail = [&](const std::string& what) {
        *why = name + ": " + what;
        return false;
    };
    if (tailBytes > fileBytes) return fail("more bytes than the file holds");
    if (tailBytes < kFooterV1) return fail("too short for an .nrg image (no NERO or NER5 footer)");
    const uint8_t* end = tail + tailBytes;
    uint64_t first = 0;
    size_t footer = 0;
    if (tailBytes >= kFooterV2 && memcmp(end - kFooterV2, "NER5", 4) == 0) {
        first = Be64(end - kFooterV2 + 4);
        footer = kFooterV2;
    } else if (memcmp(end - kFooterV1, "NERO", 4) == 0) {
        first = Be32(end - kFooterV1 + 4);
        footer = kFooterV1;
    } else {
        return fail("not an .nrg image (no NERO or NER5 footer)");
    }
    uint64_t listEnd = fileBytes - footer;  // offset in the file
    uint64_t tailStart = fileBytes - tailBytes;
    if (first >= listEnd) return fail("the chunk list's offset lies past the end of the file");
    if (first < tailStart) return fail("the chunk list is larger than any .nrg image's");
    r.dataEnd = first;
    uint64_t at = first;
    bool ended = false;
    for (size_t chunks = 0; !ended; ++chunks) {
        if (chunks >= kMaxChunks) return fail("more than " + std::to_string(kMaxChunks) + " chunks");
        if (listEnd - at < kChunkHead) return fail("the chunk list runs past the end of the file (no END!)");
        const uint8_t* head = tail + (at - tailStart);
        uint32_t size = Be32(head + 4);
        if (size > listEnd - at - kChunkHead) {
            std::string id(reinterpret_cast<const char*>(head), 4);
            for (char& c : id) c = isprint(static_cast<unsigned char>(c)) ? c : '?';
            return fail("chunk " + id + " runs past the end of the file");
        }
        const uint8_t* body = head + kChunkHead;
        bool ok = true;
        if (!memcmp(head, "CUES", 4) || !memcmp(head, "CUEX", 4)) ok = r.Cues(body, size, head[3] == 'X');
        else if (!memcmp(head, "DAOI", 4) || !memcmp(head, "DAOX", 4)) ok = r.Dao(body, size, head[3] == 'X');
        else if (!memcmp(head, "ETNF", 4) || !memcmp(head, "ETN2", 4)) ok = r.Tao(body, size, head[3] == '2');
        else if (!memcmp(head, "CDTX", 4)) ok = r.CdText(body, size);
        else if (!memcmp(head, "END!", 4)) ended = true;
        if (!ok) {
            *why = r.why;
            return false;
        }
        at += kChunkHead + size;
    }
    if (!r.Lay(disc)) {
        *why = r.why;
        return false;
    }
    return true;
}

namespace {

std::shared_ptr<Backend> Refuse(const std::string& why) {
    PlatformDiag("cdromdrv", "%s; the drive reports no disc", why.c_str());
    return MakeNoDisc(true, why);
}

}  // namespace

std::shared_ptr<Backend> OpenNrgImage(const std::string& path) {
    std::string name = BaseName(path);
    std::string err;
    std::shared_ptr<SectorSource> source = OpenRawSource(path, false, 0, &err);
    if (!source) return Refuse(name + ": cannot open the image: " + err);
    uint64_t size = static_cast<uint64_t>(source->Stamp().size);
    // The chunk list is read from the file's end: at most what an .nrg's
    // list can take, and never more than the file holds.
    uint64_t tailBytes = size < kMaxNrgChunkListBytes + kFooterV2 ? size : kMaxNrgChunkListBytes + kFooterV2;
    std::vector<uint8_t> tail(static_cast<size_t>(tailBytes));
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    std::string why;
    if (fd < 0) {
        why = name + ": cannot open the image: " + ErrnoText(errno);
    } else {
        size_t got = 0;
        while (got < tail.size()) {
            ssize_t n = pread(fd, tail.data() + got, tail.size() - got, static_cast<off_t>(size - tailBytes + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        close(fd);
        if (got != tail.size()) why = name + ": cannot read the image's end";
    }
    NrgDisc disc;
    if (!why.empty() || !ParseNrgTail(tail.data(), tail.size(), size, name, &disc, &why)) return Refuse(why);

    DiscLayout layout;
    int src = layout.AddSource(source);
    for (const NrgDisc::Extent& e : disc.extents) {
        if (!e.stored) {
            layout.AddSilence(e.count);
        } else if (e.stride == kRawSectorBytes) {
            layout.AddStored(src, e.offset, e.count);
        } else {
            std::shared_ptr<SectorSource> audioOnly = SkipSubChannel(source, e.offset, e.stride, e.count, &why);
            if (!audioOnly) return Refuse(name + ": " + why);
            layout.AddStored(layout.AddSource(std::move(audioOnly)), 0, e.count);
        }
    }
    for (const NrgDisc::Track& t : disc.tracks) {
        TrackEntry e;
        e.number = t.number;
        e.start = t.start;
        e.control = t.control;
        layout.toc.tracks.push_back(e);
        TrackText x;
        x.index0 = t.index0;
        x.pregap = t.pregap;
        x.isrc = t.isrc;
        x.title = t.title;
        x.performer = t.performer;
        x.songwriter = t.songwriter;
        layout.text.push_back(x);
    }
    Toc& toc = layout.toc;
    toc.first = toc.tracks.front().number;
    toc.last = toc.tracks.back().number;
    toc.leadOut = disc.leadOut;
    layout.catalog = disc.catalog;
    layout.title = disc.title;
    layout.performer = disc.performer;
    layout.songwriter = disc.songwriter;
    toc.hiddenAudio = StoredAudioBeforeFirstTrack(layout);
    why = CheckLayout(layout);
    if (!why.empty()) return Refuse(name + ": " + why);
    return MakeLayoutBackend(std::move(layout));
}

}  // namespace cdromdrv
