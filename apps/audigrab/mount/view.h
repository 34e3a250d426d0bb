// What the mounted folder shows for one disc: the names, sizes and
// generated contents of its files, worked out from the disc's facts alone.
// Nothing here touches the drive or FUSE, so the whole layout is tested
// in-process.
#ifndef APPS_AUDIGRAB_MOUNT_VIEW_H
#define APPS_AUDIGRAB_MOUNT_VIEW_H

#include <cstdint>
#include <string>
#include <vector>

#include "../discinfo.h"

namespace ag::mount {

constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kWavHeaderBytes = 44;

// What the mount knows of the disc in its drive: read once per disc.
struct DiscFacts {
    bool present = false;   // a disc whose table of contents could be read
    std::string why;        // !present: the reason, for disc.txt
    DiscInfo info;          // present: table of contents, texts, ids
    // True when the two describe the same disc: presence and every track's
    // place. A disc change shows as a difference here.
    bool SameDisc(const DiscFacts& other) const;
};

// Descriptor keys every track file's stream is opened with.
struct ViewOptions {
    bool flac = false;
    long duplicate = 0;
    long noise = 0;
    std::string effect;   // empty: none
};

enum class EntryKind { kWav, kFlac, kDescriptor, kCueSheet, kDiscText };

// One file of the folder. Generated files (descriptors, disc.cue, disc.txt)
// carry their contents; track files carry their track and audio size.
struct Entry {
    std::string name;
    EntryKind kind;
    int track = 0;             // audio files and descriptors
    uint32_t firstSector = 0;  // audio files: the track's first sector
    uint64_t audioBytes = 0;   // audio files: the track's readable bytes
    uint64_t streamBytes = 0;  // audio files: the length of the track's stream (to the
                               // next track; more than audioBytes before a real
                               // drive's data session)
    std::string text;          // generated files
    // The size stat shows: WAV header and audio; the text's length; 0 for a
    // FLAC file (its size is known only once it has been encoded).
    uint64_t Size() const;
};

// The folder: track files in track order, then descriptors, disc.cue and
// disc.txt. Without a disc only disc.txt, saying why.
std::vector<Entry> BuildEntries(const DiscFacts& disc, const ViewOptions& options);

// "NN - Title.ext": the title made safe as one file name (no "/", no control
// characters, no leading dot, at most 200 bytes, whole UTF-8 sequences), or
// "Track NN" when there is none.
std::string TrackFileName(int track, const std::string& title, const char* ext);

// The 44-byte header of a WAV file of `audioBytes` bytes of 16-bit stereo
// audio at 44 100 Hz.
std::string WavHeader(uint64_t audioBytes);

// The descriptor of one track with the view's keys.
std::string DescriptorText(int track, const ViewOptions& options);

// disc.cue: one FILE entry per audio file of `entries` (the given kind),
// which plays them back as the disc was (the rip's sheet, cuesheet.h): a
// track's pregap at the end of the file before it, later index points, the
// hidden audio before track 1 as an unstored PREGAP.
std::string CueSheet(const DiscFacts& disc, const std::vector<Entry>& entries, EntryKind audio);

// disc.txt: the table of contents, the texts and the disc ids.
std::string DiscText(const DiscFacts& disc);

}  // namespace ag::mount

#endif
