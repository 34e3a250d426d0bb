#include "cuesheet.h"

#include <algorithm>
#include <cstdio>

namespace ag {

namespace {
constexpr uint32_t kLeadIn = 150;  // 00:02:00, the first sector of the program area
}  // namespace

uint32_t TrackGapSectors(const DiscTrack& d, bool firstAudio) {
    const uint32_t gapStart = d.index0 < d.start ? d.index0 : d.start - std::min(d.pregap, d.start);
    uint32_t gap = d.start - gapStart;
    if (firstAudio && gap == 0 && d.start > kLeadIn) gap = d.start - kLeadIn;
    return gap;
}

std::string FormatCueTracks(const DiscInfo& disc, const std::vector<CueTrackFile>& files, const std::string& type,
                            std::string (*quote)(const std::string&)) {
    std::string out;
    // A track's INDEX 00 lies in the file of the track before: at its place
    // counted from that file's start.
    const CueTrackFile* previous = nullptr;
    for (size_t i = 0; i < files.size(); ++i) {
        const CueTrackFile& t = files[i];
        if (t.number == 0) {
            previous = &t;
            continue;
        }
        const DiscTrack* d = disc.Track(t.number);
        bool htoaFile = previous && previous->number == 0;
        if (htoaFile && i == 1) {
            out += "FILE " + quote(previous->file) + " " + type + "\n";
        }
        bool gapInPrevious = previous && t.gapSectors > 0 && previous->endSector == t.firstSector &&
                             t.gapSectors <= previous->endSector - previous->firstSector;
        if (!gapInPrevious) out += "FILE " + quote(t.file) + " " + type + "\n";
        char line[64];
        snprintf(line, sizeof line, "  TRACK %02d AUDIO\n", t.number);
        out += line;
        if (!t.title.empty()) out += "    TITLE " + quote(t.title) + "\n";
        if (!t.performer.empty()) out += "    PERFORMER " + quote(t.performer) + "\n";
        if (!t.songwriter.empty()) out += "    SONGWRITER " + quote(t.songwriter) + "\n";
        if (!t.isrc.empty()) out += "    ISRC " + t.isrc + "\n";
        if (gapInPrevious) {
            out += "    INDEX 00 " + MsfText(t.firstSector - t.gapSectors - previous->firstSector) + "\n";
            out += "FILE " + quote(t.file) + " " + type + "\n";
        } else if (t.gapSectors > 0) {
            out += "    PREGAP " + MsfText(t.gapSectors) + "\n";
        }
        out += "    INDEX 01 00:00:00\n";
        if (d)
            for (size_t x = 0; x < d->indexes.size(); ++x) {
                if (d->indexes[x] < t.firstSector || d->indexes[x] >= t.endSector) continue;
                snprintf(line, sizeof line, "    INDEX %02zu ", x + 2);
                out += line + MsfText(d->indexes[x] - t.firstSector) + "\n";
            }
        previous = &t;
    }
    return out;
}

}  // namespace ag
