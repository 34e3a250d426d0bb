#include "view.h"

#include <cstdio>

#include "../cuesheet.h"

namespace ag::mount {

namespace {

constexpr size_t kTitleBytesMax = 200;  // leaves room for "NN - " and ".flac" in 255
constexpr uint32_t kRate = 44100;
constexpr uint16_t kChannels = 2;
constexpr uint16_t kBits = 16;

void PutLe(std::string* out, uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out->push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

// Length of the UTF-8 sequence starting with `lead`, 0 for a byte that
// cannot start one.
size_t SequenceLength(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) return 2;
    if (lead >= 0xE0 && lead <= 0xEF) return 3;
    if (lead >= 0xF0 && lead <= 0xF4) return 4;
    return 0;
}

// The title as one safe file-name part: whole, valid UTF-8 sequences only,
// control characters and "/" replaced, blanks and dots trimmed at the start.
std::string SafeTitle(const std::string& title) {
    std::string out;
    for (size_t i = 0; i < title.size();) {
        const unsigned char c = static_cast<unsigned char>(title[i]);
        size_t n = SequenceLength(c);
        bool valid = n != 0 && i + n <= title.size();
        for (size_t k = 1; valid && k < n; ++k)
            valid = (static_cast<unsigned char>(title[i + k]) & 0xC0) == 0x80;
        if (!valid) {
            out += '_';
            ++i;
            continue;
        }
        if (out.size() + n > kTitleBytesMax) break;
        if (n == 1 && (c < 0x20 || c == 0x7F || c == '/'))
            out += c == '/' ? '-' : '_';
        else if (n == 1 && out.empty() && (c == ' ' || c == '.'))
            ;  // no hidden names, no leading blank
        else
            out.append(title, i, n);
        i += n;
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out;
}

// A text as a cue-sheet value: quotes would end the value early.
std::string CueValue(const std::string& text) {
    std::string out;
    for (char c : text) out += c == '"' ? '\'' : (static_cast<unsigned char>(c) < 0x20 ? ' ' : c);
    return "\"" + out + "\"";
}

}  // namespace

bool DiscFacts::SameDisc(const DiscFacts& other) const {
    if (present != other.present) return false;
    if (!present) return true;
    const Toc& a = info.toc;
    const Toc& b = other.info.toc;
    if (a.first != b.first || a.last != b.last || a.leadOut != b.leadOut || a.tracks.size() != b.tracks.size())
        return false;
    for (size_t i = 0; i < a.tracks.size(); ++i)
        if (a.tracks[i].start != b.tracks[i].start || a.tracks[i].data != b.tracks[i].data) return false;
    return true;
}

uint64_t Entry::Size() const {
    switch (kind) {
        case EntryKind::kWav: return kWavHeaderBytes + audioBytes;
        case EntryKind::kFlac: return 0;
        default: return text.size();
    }
}

std::string TrackFileName(int track, const std::string& title, const char* ext) {
    char number[16];
    snprintf(number, sizeof number, "%02d", track);
    std::string safe = SafeTitle(title);
    if (safe.empty()) safe = std::string("Track ") + number;
    return std::string(number) + " - " + safe + "." + ext;
}

std::string WavHeader(uint64_t audioBytes) {
    std::string h = "RIFF";
    PutLe(&h, 36 + audioBytes, 4);
    h += "WAVEfmt ";
    PutLe(&h, 16, 4);
    PutLe(&h, 1, 2);  // PCM
    PutLe(&h, kChannels, 2);
    PutLe(&h, kRate, 4);
    PutLe(&h, kRate * kChannels * kBits / 8, 4);
    PutLe(&h, kChannels * kBits / 8, 2);
    PutLe(&h, kBits, 2);
    h += "data";
    PutLe(&h, audioBytes, 4);
    return h;
}

std::string DescriptorText(int track, const ViewOptions& options) {
    std::string text = "[TYPE]\nAudio Disc Direct Sector Feed\n";
    text += "[TRACK]\n" + std::to_string(track) + "\n";
    text += "[DIALOG]\n0\n";
    if (options.duplicate) text += "[DUPLICATEFILTER]\n" + std::to_string(options.duplicate) + "\n";
    if (options.noise) text += "[NOIZEFILTER]\n" + std::to_string(options.noise) + "\n";
    if (!options.effect.empty()) text += "[EFFECTFOURCC]\n" + options.effect + "\n";
    return text;
}

std::vector<Entry> BuildEntries(const DiscFacts& disc, const ViewOptions& options) {
    std::vector<Entry> entries;
    if (disc.present) {
        std::vector<Entry> descriptors;
        const Toc& toc = disc.info.toc;
        for (size_t i = 0; i < toc.tracks.size(); ++i) {
            const TocTrack& t = toc.tracks[i];
            const DiscTrack* track = disc.info.Track(t.number);
            if (t.data || !track) continue;
            const std::string title = track->title;
            Entry wav{TrackFileName(t.number, title, "wav"), EntryKind::kWav, t.number, t.start,
                      uint64_t{track->Sectors()} * kSectorBytes, uint64_t{toc.EndOf(i) - t.start} * kSectorBytes,
                      ""};
            entries.push_back(wav);
            if (options.flac) {
                Entry flac = wav;
                flac.kind = EntryKind::kFlac;
                flac.name = TrackFileName(t.number, title, "flac");
                entries.push_back(flac);
            }
            char name[16];
            snprintf(name, sizeof name, "TRACK%02d.CDA", t.number);
            descriptors.push_back({name, EntryKind::kDescriptor, t.number, t.start, 0, 0,
                                   DescriptorText(t.number, options)});
        }
        entries.insert(entries.end(), descriptors.begin(), descriptors.end());
        entries.push_back({"disc.cue", EntryKind::kCueSheet, 0, 0, 0, 0, CueSheet(disc, entries, EntryKind::kWav)});
    }
    entries.push_back({"disc.txt", EntryKind::kDiscText, 0, 0, 0, 0, DiscText(disc)});
    return entries;
}

std::string CueSheet(const DiscFacts& disc, const std::vector<Entry>& entries, EntryKind audio) {
    const DiscInfo& info = disc.info;
    std::string cue;
    if (!info.ids.cddb.empty()) cue += "REM DISCID " + info.ids.cddb + "\n";
    if (!info.ids.musicBrainz.empty()) cue += "REM MUSICBRAINZ_DISCID " + info.ids.musicBrainz + "\n";
    if (!info.catalog.empty()) cue += "CATALOG " + info.catalog + "\n";
    if (!info.performer.empty()) cue += "PERFORMER " + CueValue(info.performer) + "\n";
    if (!info.title.empty()) cue += "TITLE " + CueValue(info.title) + "\n";
    std::vector<CueTrackFile> files;
    const std::vector<const DiscTrack*> audioTracks = info.AudioTracks();
    for (const Entry& e : entries) {
        const DiscTrack* t = e.kind == audio ? info.Track(e.track) : nullptr;
        if (!t) continue;
        files.push_back({t->number, e.name, t->start, t->end, TrackGapSectors(*t, t == audioTracks.front()), t->title,
                         t->performer, t->songwriter, t->isrc});
    }
    return cue + FormatCueTracks(info, files, "WAVE", CueValue);
}

std::string DiscText(const DiscFacts& disc) {
    if (!disc.present) return "No disc: " + (disc.why.empty() ? std::string("the drive reports none") : disc.why) + "\n";
    const DiscInfo& info = disc.info;
    std::string text;
    char line[160];
    snprintf(line, sizeof line, "Tracks %d to %d, lead-out %s (sector %u)\n", info.toc.first, info.toc.last,
             MsfText(info.toc.leadOut).c_str(), info.toc.leadOut);
    text += line;
    if (!info.title.empty()) text += "Title: " + info.title + "\n";
    if (!info.performer.empty()) text += "Performer: " + info.performer + "\n";
    if (!info.catalog.empty()) text += "Catalogue: " + info.catalog + "\n";
    if (!info.ids.cddb.empty()) text += "CDDB id: " + info.ids.cddb + "\n";
    if (!info.ids.musicBrainz.empty()) text += "MusicBrainz id: " + info.ids.musicBrainz + "\n";
    if (!info.ids.musicBrainzUrl.empty()) text += "MusicBrainz: " + info.ids.musicBrainzUrl + "\n";
    if (info.ids.audioTracks) text += "AccurateRip id: " + info.ids.AccurateRipId() + "\n";
    text += "\nTrack  Type   Start     Sector   Length    Bytes\n";
    for (const DiscTrack& t : info.tracks) {
        const uint32_t length = t.Sectors();
        snprintf(line, sizeof line, "%5d  %-5s  %s  %7u  %s  %llu", t.number, t.data ? "data" : "audio",
                 MsfText(t.start).c_str(), t.start, MsfText(length).c_str(),
                 static_cast<unsigned long long>(length) * kSectorBytes);
        text += line;
        if (!t.title.empty()) text += "  " + t.title;
        if (!t.performer.empty()) text += " / " + t.performer;
        if (!t.isrc.empty()) text += "  ISRC " + t.isrc;
        text += "\n";
    }
    return text;
}

}  // namespace ag::mount
