// Sector sources: where a disc image's audio bytes come from. Every image
// reader (cue sheets, cdrdao .toc files, .nrg) opens its files through these,
// so that every format reads the same way: raw sample files in either byte
// order, and audio files decoded by their contents through libsndfile. Every
// source answers 16-bit stereo samples, little-endian, whatever the file's
// own byte order. Not installed.
#ifndef OS2_CDROMDRV_SOURCES_H
#define OS2_CDROMDRV_SOURCES_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "backend.h"

namespace cdromdrv {

// One file's audio. Shared by every handle on the drive and used from any
// thread: implementations lock what they need.
struct SectorSource {
    virtual ~SectorSource() = default;

    // Bytes of audio the source held when it was opened (a multiple of 4).
    virtual uint64_t Bytes() const = 0;

    // Reads n bytes of audio from byte `offset` (offset and n multiples of
    // 4, offset + n at most Bytes()) into out, 16-bit little-endian stereo.
    // ERROR_READ_FAULT when the file cannot give them, for instance when it
    // shrank since it was opened: nothing else is ever delivered in their
    // place. Bytes of out past what could be read are left as they were.
    virtual APIRET Read(uint64_t offset, size_t n, uint8_t* out) = 0;

    // Whether n bytes of audio from `offset` (as Read takes them) are
    // `expected` as the file holds them now: 0 and *same, or Read's failure
    // code. `room` (n bytes) is working room and holds nothing defined
    // afterwards. This default reads into room and compares; a source that
    // can compare in place does so.
    virtual APIRET Compare(uint64_t offset, size_t n, const uint8_t* expected, uint8_t* room, bool* same);

    // The file, as it was when opened.
    virtual const FileStamp& Stamp() const = 0;
};

// Opens `path` as raw 16-bit stereo samples, little-endian or big-endian
// (bigEndian: cue MOTOROLA, cdrdao's raw audio without SWAP), from byte
// `base` of the file on; Bytes() is what follows base, rounded down to whole
// stereo frames. Only regular files are opened (never a directory, device or
// FIFO, and the open never blocks). Null, and the reason in words in *why
// ("no such file or directory", "a directory, not a file"), on failure.
std::shared_ptr<SectorSource> OpenRawSource(const std::string& path, bool bigEndian, uint64_t base,
                                            std::string* why);

// Opens `path` as an audio file decoded by its contents (WAV, AIFF, FLAC,
// Ogg, whatever libsndfile reads); only 16-bit (or lossy) stereo audio at
// 44 100 Hz is taken. Reads seek only when they do not continue the previous
// one, so sequential sector reads of a FLAC file decode it once. Null, and
// the reason in *why ("not 16-bit stereo 44 100 Hz audio: 24-bit, 1
// channel, 48 000 Hz"), on failure.
std::shared_ptr<SectorSource> OpenDecodedSource(const std::string& path, std::string* why);

// The audio of an image that stores each sector's sub-channel data after
// its 2352 bytes (`stride` bytes a sector: .toc tracks with RW or RW_RAW,
// .nrg audio with sub-channel): `sectors` sectors from byte `base` of
// `inner`, as a source of 2352-byte sectors end to end. Null, and the reason
// in *why, when inner does not hold them all.
std::shared_ptr<SectorSource> SkipSubChannel(std::shared_ptr<SectorSource> inner, uint64_t base, uint32_t stride,
                                             uint64_t sectors, std::string* why);

// The file an image names, found as people write names: `name` absolute, or
// relative to `sheetDir` (never the working directory); when that does not
// exist, the one entry of sheetDir whose name matches in another case; a
// Windows path ("C:\\Music\\a.wav", "..\\a.wav") as the same path with "/",
// else its last component beside the sheet (exactly, then in another case).
// Returns the path to open; when nothing matches, the path as written (so
// that the open's reason names it).
std::string ResolveImageFile(const std::string& sheetDir, const std::string& name);

}  // namespace cdromdrv

#endif
