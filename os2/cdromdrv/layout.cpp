// The disc layout (layout.h) and the one backend that serves every image
// reader's layout.
#include "layout.h"

#include <cstdio>
#include <cstring>

namespace cdromdrv {
namespace {

// CheckLayout compares with >=, so the largest lead-out it lets through is 449999, which is
// 99:59:74, and the minute always fits two digits.
constexpr uint32_t kMaxDiscSectors = 100 * kSectorsPerMinute;  // the lead-out stays below 100:00:00
constexpr size_t kIndexKeyDigits = 2;

// Reads rely on the rules CheckLayout keeps: extents end to end from sector 150 to the lead-out,
// with sources that hold their sectors. The toc is held apart from the layout so that GetToc can
// hand out shared ownership without a copy.
struct LayoutBackend : Backend {
    DiscLayout layout;
    std::shared_ptr<const Toc> toc;

    APIRET Status(ULONG* word) override {
        *word = kStatusDigitalAudio;
        return NO_ERROR;
    }
    APIRET GetToc(std::shared_ptr<const Toc>* out) override {
        *out = toc;
        return NO_ERROR;
    }
    // Lets CheckRead look at the tracks without taking a reference; the pointer lives only as long
    // as this backend.
    const Toc* FixedToc() const override { return toc.get(); }
    APIRET ReadAudio(uint32_t start, uint32_t count, uint8_t* out, size_t stride) override;
    APIRET CompareAudio(uint32_t start, uint32_t count, const uint8_t* expected, uint8_t* out, size_t stride,
                        bool* same) override;
    APIRET QueryText(uint32_t track, const std::string& key, std::string* value) override;
    // Unchanged compares these stamps with the files on disk before a cached backend is used
    // again, so a file left out here could change unnoticed.
    std::vector<FileStamp> Files() const override {
        std::vector<FileStamp> files = layout.files;
        for (const auto& s : layout.sources) files.push_back(s->Stamp());
        return files;
    }
};

APIRET LayoutBackend::ReadAudio(uint32_t start, uint32_t count, uint8_t* out, size_t stride) {
    // The extents cover exactly [150, lead-out): nothing outside is answered.
    if (start < kLeadInSectors || start > toc->leadOut || count > toc->leadOut - start) return ERROR_SECTOR_NOT_FOUND;
    // Cannot wrap: the check above keeps count within leadOut - start.
    uint32_t end = start + count;
    for (const DiscLayout::Extent& e : layout.extents) {
        uint32_t eEnd = e.start + e.count;
        // Extents that miss the request are skipped, and the others are cut to it: a read of
        // 200..299 takes 200..249 from an extent covering 150..249, and the rest from the next
        // one.
        if (eEnd <= start || e.start >= end) continue;
        uint32_t from = std::max(start, e.start), to = std::min(end, eEnd);
        uint8_t* dest = out + size_t(from - start) * stride;
        if (e.source < 0) {
            // Only the 2352 sector bytes are cleared; the rest of a wider slot is left to the
            // driver's ClearSlotTails.
            for (uint32_t s = from; s < to; ++s, dest += stride) memset(dest, 0, kRawSectorBytes);
            continue;
        }
        SectorSource& src = *layout.sources[static_cast<size_t>(e.source)];
        // Sector 200 in an extent that starts at 150 lies 50 * 2352 = 117600 bytes past the
        // extent's own offset.
        uint64_t offset = e.offset + uint64_t(from - e.start) * kRawSectorBytes;
        // Without gaps between the slots the whole run is one read; wider slots need one read per
        // sector, each to its own place.
        if (stride == kRawSectorBytes) {
            APIRET rc = src.Read(offset, size_t(to - from) * kRawSectorBytes, dest);
            if (rc) return rc;
            continue;
        }
        for (uint32_t s = from; s < to; ++s, dest += stride, offset += kRawSectorBytes) {
            APIRET rc = src.Read(offset, kRawSectorBytes, dest);
            if (rc) return rc;
        }
    }
    return NO_ERROR;
}

bool AllZero(const uint8_t* p, size_t n) {
    // When the first byte is 0 and every byte equals its neighbour, all are 0. The n == 0 test
    // comes first because p[0] would otherwise be read from an empty range.
    return n == 0 || (p[0] == 0 && memcmp(p, p + 1, n - 1) == 0);
}

// Sectors end to end are compared extent by extent, each source as it can
// (a raw file in place, without a copy); gaps are silence. Only a chunk
// found different is read, whole, for the caller. Sectors in slots wider
// than 2352 bytes compare through a read.
APIRET LayoutBackend::CompareAudio(uint32_t start, uint32_t count, const uint8_t* expected, uint8_t* out,
                                   size_t stride, bool* same) {
    if (start < kLeadInSectors || start > toc->leadOut || count > toc->leadOut - start) return ERROR_SECTOR_NOT_FOUND;
    // The base class reads through ReadAudio above and compares 2352 bytes a slot, leaving the
    // slot tails out.
    if (stride != kRawSectorBytes) return Backend::CompareAudio(start, count, expected, out, stride, same);
    uint32_t end = start + count;
    bool equal = true;
    for (const DiscLayout::Extent& e : layout.extents) {
        uint32_t eEnd = e.start + e.count;
        if (eEnd <= start || e.start >= end) continue;
        uint32_t from = std::max(start, e.start), to = std::min(end, eEnd);
        size_t at = size_t(from - start) * kRawSectorBytes, n = size_t(to - from) * kRawSectorBytes;
        if (e.source < 0) {
            equal = AllZero(expected + at, n);
        } else {
            SectorSource& src = *layout.sources[static_cast<size_t>(e.source)];
            uint64_t offset = e.offset + uint64_t(from - e.start) * kRawSectorBytes;
            APIRET rc = src.Compare(offset, n, expected + at, out + at, &equal);
            if (rc) return rc;
        }
        // The next extent would overwrite equal, so the loop must stop at the first difference or
        // the result could turn back to true.
        if (!equal) break;
    }
    // Extents already found equal need not have been put in out, so the read starts again at the
    // first sector. *same is set only once that read has succeeded.
    if (!equal) {
        APIRET rc = ReadAudio(start, count, out, stride);
        if (rc) return rc;
    }
    *same = equal;
    return NO_ERROR;
}

std::string Decimal(uint32_t v) { return std::to_string(v); }

// Track 0 asks for the disc's own texts. An empty text, a zero number and an unknown key all end
// as ERROR_NO_DATA, with *value untouched.
APIRET LayoutBackend::QueryText(uint32_t track, const std::string& key, std::string* value) {
    std::string v;
    if (track == 0) {
        if (key == "CATALOG") v = layout.catalog;
        else if (key == "TITLE") v = layout.title;
        else if (key == "PERFORMER") v = layout.performer;
        else if (key == "SONGWRITER") v = layout.songwriter;
        else if (key == "HTOA" && toc->hiddenAudio) v = Decimal(toc->hiddenAudio);
    } else {
        // Numbers above 99 become 0, which no checked table holds; cast directly, 257 would become
        // 1 and answer for track 1.
        const TrackEntry* t = toc->Track(static_cast<uint8_t>(track <= kMaxTrackNumber ? track : 0));
        if (!t) return ERROR_NO_DATA;
        // The texts run parallel to the tracks, so a track's position in the table is also the
        // position of its text.
        const TrackText& x = layout.text[static_cast<size_t>(t - toc->tracks.data())];
        if (key == "TITLE") v = x.title;
        else if (key == "PERFORMER") v = x.performer;
        else if (key == "SONGWRITER") v = x.songwriter;
        else if (key == "ISRC") v = x.isrc;
        else if (key == "INDEX00" && x.index0) v = Decimal(x.index0);
        else if (key == "PREGAP" && x.pregap) v = Decimal(x.pregap);
        else if (key == "POSTGAP" && x.postgap) v = Decimal(x.postgap);
        else if (key.size() == 5 + kIndexKeyDigits && key.compare(0, 5, "INDEX") == 0 && isdigit(key[5]) &&
                 isdigit(key[6])) {
            // The list begins with INDEX 02: INDEX05 reads indexes[3]. INDEX01, and INDEX00 when
            // none is stored, find nothing here.
            size_t n = static_cast<size_t>((key[5] - '0') * 10 + (key[6] - '0'));
            if (n >= 2 && n - 2 < x.indexes.size()) v = Decimal(x.indexes[n - 2]);
        }
    }
    if (v.empty()) return ERROR_NO_DATA;
    *value = v;
    return NO_ERROR;
}

bool ValidUtf8(const std::string& s) {
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // n is how many continuation bytes the lead byte calls for: 0xC3 gives 1, 0xE2 gives 2,
        // 0xF0 gives 3. The value 4 marks a byte that cannot begin a character.
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        if (n == 4 || c == 0xC0 || c == 0xC1 || i + n >= s.size()) return false;
        for (size_t k = 1; k <= n; ++k) {
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
        }
        i += n + 1;
    }
    return true;
}

}  // namespace

// Text that is not UTF-8 is taken as ISO 8859-1, where each byte is its own code point: 0xE9
// becomes 0xC3 0xA9. Testing first keeps text already in UTF-8 from being encoded twice.
std::string CdTextAsUtf8(const std::string& s) {
    if (ValidUtf8(s)) return s;
    std::string out;
    for (char ch : s) {
        unsigned char c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}


// The sector where the next extent goes; an empty layout begins at 00:02:00.
uint32_t DiscLayout::End() const {
    return extents.empty() ? kLeadInSectors : extents.back().start + extents.back().count;
}

// Returns the sector where the silence begins, also for a count of 0, which adds no extent because
// CheckLayout refuses empty ones. In an empty layout, 150 sectors return 150 and move End to 300.
uint32_t DiscLayout::AddSilence(uint32_t count) {
    uint32_t at = End();
    if (count) extents.push_back({at, count, -1, 0});
    return at;
}

// The offset is in bytes within the source. Whether the source holds that much is tested only
// later, in CheckLayout.
uint32_t DiscLayout::AddStored(int source, uint64_t offset, uint32_t count) {
    uint32_t at = End();
    if (count) extents.push_back({at, count, source, offset});
    return at;
}

// The returned index is what AddStored takes as source, so the order of sources must not change
// afterwards.
int DiscLayout::AddSource(std::shared_ptr<SectorSource> source) {
    sources.push_back(std::move(source));
    return static_cast<int>(sources.size()) - 1;
}

// Counts the sectors from 00:02:00 to the first track, or gives 0 if any extent that begins before
// the track is silence: a first track at 225 gives 75.
uint32_t StoredAudioBeforeFirstTrack(const DiscLayout& layout) {
    if (layout.toc.tracks.empty()) return 0;
    const TrackEntry& first = layout.toc.tracks.front();
    if (first.control & kControlData || first.start <= kLeadInSectors) return 0;
    for (const DiscLayout::Extent& e : layout.extents) {
        if (e.start >= first.start) break;
        if (e.source < 0) return 0;
    }
    return first.start - kLeadInSectors;
}

// Returns an empty string for a sound layout, otherwise the reason. CheckToc comes first because
// the code below needs at least one track.
std::string CheckLayout(const DiscLayout& layout) {
    std::string why = CheckToc(layout.toc);
    if (!why.empty()) return why;
    if (layout.text.size() != layout.toc.tracks.size()) return "track texts do not match the tracks";
    // 64 bits wide, so that a huge count cannot wrap round and pass the length test.
    uint64_t at = kLeadInSectors;
    for (const DiscLayout::Extent& e : layout.extents) {
        if (e.start != at || e.count == 0) return "the image's sectors are not laid end to end";
        at += e.count;
        if (at >= kMaxDiscSectors) return "image longer than 99 minutes";
        if (e.source >= 0) {
            if (static_cast<size_t>(e.source) >= layout.sources.size()) return "an extent names no file";
            const SectorSource& s = *layout.sources[static_cast<size_t>(e.source)];
            uint64_t bytes = uint64_t(e.count) * kRawSectorBytes;
            // Written as a subtraction so that offset plus bytes cannot overflow.
            if (e.offset > s.Bytes() || bytes > s.Bytes() - e.offset) {
                return s.Stamp().path + ": the image needs more sectors than the file holds";
            }
        } else if (e.source != -1) {
            return "an extent names no file";
        }
    }
    if (at != layout.toc.leadOut) return "the lead-out does not end the image's sectors";
    const Toc& toc = layout.toc;
    uint32_t first = toc.tracks.front().start;
    if (toc.hiddenAudio) {
        if (toc.tracks.front().control & kControlData) return "hidden audio before a data track";
        if (kLeadInSectors + uint64_t(toc.hiddenAudio) > first) return "hidden audio runs into track 1";
    }
    for (size_t i = 0; i < toc.tracks.size(); ++i) {
        const TrackText& x = layout.text[i];
        uint32_t start = toc.tracks[i].start;
        uint32_t end = i + 1 < toc.tracks.size() ? toc.tracks[i + 1].start : toc.leadOut;
        std::string name = "track " + std::to_string(toc.tracks[i].number);
        if (x.index0 && (x.index0 >= start || x.index0 < kLeadInSectors)) return name + ": INDEX 00 misplaced";
        // Starting from the track's own start, which is INDEX 01, makes each further index lie
        // strictly later.
        uint32_t last = start;
        for (uint32_t s : x.indexes) {
            if (s <= last || s >= end) return name + ": index points out of order or past the track";
            last = s;
        }
        // 98 entries are INDEX 02 to 99, the last that a two-digit key can name.
        if (x.indexes.size() > 98) return name + ": more than 99 index points";
    }
    return std::string();
}

std::shared_ptr<Backend> MakeLayoutBackend(DiscLayout layout) {
    auto b = std::make_shared<LayoutBackend>();
    // The copy must be made before the layout is moved from on the next line. Nothing is checked
    // here.
    b->toc = std::make_shared<const Toc>(layout.toc);
    b->layout = std::move(layout);
    return b;
}

}  // namespace cdromdrv
