// One output file of a rip: the track's PCM written as WAV, AIFF, Ogg Vorbis
// (libsndfile) or raw bytes, or its FLAC stream joined from segments encoded
// on several threads (flacsegment.h), written under a hidden temporary name
// beside the final one (the pattern `copy` uses) and renamed only by Commit.
// Without a Commit the temporary file is removed, so a failure or an
// interrupt at any point leaves nothing under the final name.
#ifndef APPS_AUDIGRAB_RIP_TRACKFILE_H
#define APPS_AUDIGRAB_RIP_TRACKFILE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "flacsegment.h"

namespace ag {

// Room left in a FLAC file (a PADDING block) for the tags written after
// encoding, so that TagLib fills it in place instead of rewriting the file.
constexpr unsigned kFlacPadding = 8192;

enum class RipFormat { kFlac, kWav, kAiff, kOgg, kRaw };

// "flac", "wav", "aiff", "ogg", "raw"; false for anything else.
bool ParseRipFormat(const std::string& name, RipFormat* format);
const char* RipFormatName(RipFormat format);
const char* RipFormatExtension(RipFormat format);  // ".flac" ...
// Whether the file's decoded audio is the PCM that was written.
bool RipFormatIsLossless(RipFormat format);

class TrackFile {
public:
    // Creates the temporary file beside `path` and starts the encoder for
    // CD audio (2 channels, 16 bits, 44 100 Hz). `frames` is the track's
    // length: what a FLAC file's segments must add up to.
    // Null with `error` ("<path>: <reason>") on failure.
    static std::unique_ptr<TrackFile> Create(const std::string& path, RipFormat format, uint64_t frames,
                                             std::string* error);
    ~TrackFile();
    TrackFile(const TrackFile&) = delete;
    TrackFile& operator=(const TrackFile&) = delete;

    // Appends PCM bytes (whole frames), for every format but FLAC. False
    // with `error` on a write error.
    bool Write(const uint8_t* pcm, size_t length, std::string* error);
    // Appends the next segment of a FLAC file (the first one brings the
    // stream's header). False with `error` on a write error or for a segment
    // out of its place.
    bool Append(const FlacSegment& segment, std::string* error);
    // Puts what is written so far on the disk, so that Finish has little
    // left to wait for (a FLAC file's last segment may come well before the
    // MD5 its header needs).
    bool Sync(std::string* error);
    // Ends the file; it is complete under its temporary name. A FLAC file
    // needs `md5`, the MD5 of the whole PCM, for its STREAMINFO.
    bool Finish(std::string* error, const uint8_t* md5 = nullptr);
    // Gives the finished file its final name.
    bool Commit(std::string* error);

    const std::string& path() const { return path_; }
    const std::string& tempPath() const { return tempPath_; }
    RipFormat format() const { return format_; }

    struct Encoder;

private:
    TrackFile() = default;
    std::string Fail(const std::string& reason) const { return path_ + ": " + reason; }
    bool WriteBytes(const uint8_t* data, size_t length, std::string* error);

    std::string path_, tempPath_;
    RipFormat format_ = RipFormat::kFlac;
    uint64_t frames_ = 0;
    int fd_ = -1;
    bool finished_ = false, committed_ = false;
    Encoder* encoder_ = nullptr;
};

// Creates the hidden temporary file for `path` in its folder, as copy does
// (CreateLockedTemporary in tempname.h: ".NAME.audigrab-XXXXXX", locked
// before any clean-up can see it). Returns the descriptor and its name, or -1
// with `error`.
int CreateTemporaryBeside(const std::string& path, std::string* tempPath, std::string* error);

// Reads a file of a rip back to its PCM bytes, chunk by chunk, handing each
// to `sink`. False with `error` when the file cannot be read or decoded.
bool DecodeTrackFile(const std::string& path, RipFormat format,
                     void (*sink)(const uint8_t* pcm, size_t length, void* user), void* user,
                     std::string* error);

}  // namespace ag

#endif
