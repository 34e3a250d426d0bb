// The cue sheet that plays a disc's tracks back from one audio file per
// track as the disc was: each track's pregap (INDEX 00) at the end of the
// file before it, the hidden track one audio as the pregap of track 1 in a
// file of its own (else an unstored PREGAP), later index points, ISRC and
// the tracks' texts. Written by `rip` (rip.cue) and `mount` (disc.cue); the
// image reader serves such a sheet back with the disc's own table and audio.
#ifndef APPS_AUDIGRAB_CUESHEET_H
#define APPS_AUDIGRAB_CUESHEET_H

#include <cstdint>
#include <string>
#include <vector>

#include "discinfo.h"

namespace ag {

// One audio file of the sheet: a track's sectors [firstSector, endSector)
// on the disc, or with number 0 the hidden track one audio.
struct CueTrackFile {
    int number = 0;
    std::string file;
    uint32_t firstSector = 0, endSector = 0;
    uint32_t gapSectors = 0;  // the pregap, INDEX 00 to INDEX 01
    std::string title, performer, songwriter, isrc;
};

// A track's pregap: from INDEX 00, which covers an image's unstored PREGAP
// too; a PREGAP alone begins that much before INDEX 01; the first audio
// track's gap reaches back to 00:02:00 (where the hidden audio lies).
uint32_t TrackGapSectors(const DiscTrack& track, bool firstAudio);

// The FILE, TRACK and INDEX lines for `files` in disc order, each file of
// the given type (WAVE, AIFF, BINARY), texts through `quote`.
std::string FormatCueTracks(const DiscInfo& disc, const std::vector<CueTrackFile>& files, const std::string& type,
                            std::string (*quote)(const std::string&));

}  // namespace ag

#endif
