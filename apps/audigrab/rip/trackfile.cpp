#include "trackfile.h"

#include <fcntl.h>
#include <sndfile.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "cdaudio.h"
#include "libs/lazylib.h"
#include "tempname.h"

namespace ag {

namespace {
constexpr size_t kDecodeFrames = 65536;

int16_t Sample(const uint8_t* p) { return static_cast<int16_t>(p[0] | p[1] << 8); }
}  // namespace

int CreateTemporaryBeside(const std::string& path, std::string* tempPath, std::string* error) {
    return CreateLockedTemporary(path, tempPath, error);
}

struct TrackFile::Encoder {
    SNDFILE* sf = nullptr;
    // A FLAC file: its STREAMINFO as the first segment brought it, completed
    // by Finish, and what the segments appended so far hold.
    std::vector<uint8_t> flacHead;
    uint64_t flacSamples = 0;
    uint32_t minFrame = 0, maxFrame = 0;
};

bool ParseRipFormat(const std::string& name, RipFormat* format) {
    static const struct {
        const char* name;
        RipFormat format;
    } kNames[] = {{"flac", RipFormat::kFlac}, {"wav", RipFormat::kWav}, {"aiff", RipFormat::kAiff},
                  {"ogg", RipFormat::kOgg},   {"raw", RipFormat::kRaw}};
    for (const auto& n : kNames)
        if (name == n.name) {
            *format = n.format;
            return true;
        }
    return false;
}

const char* RipFormatName(RipFormat format) {
    switch (format) {
        case RipFormat::kFlac: return "flac";
        case RipFormat::kWav: return "wav";
        case RipFormat::kAiff: return "aiff";
        case RipFormat::kOgg: return "ogg";
        case RipFormat::kRaw: return "raw";
    }
    return "?";
}

const char* RipFormatExtension(RipFormat format) {
    switch (format) {
        case RipFormat::kFlac: return ".flac";
        case RipFormat::kWav: return ".wav";
        case RipFormat::kAiff: return ".aiff";
        case RipFormat::kOgg: return ".ogg";
        case RipFormat::kRaw: return ".raw";
    }
    return "";
}

bool RipFormatIsLossless(RipFormat format) { return format != RipFormat::kOgg; }

std::unique_ptr<TrackFile> TrackFile::Create(const std::string& path, RipFormat format, uint64_t frames,
                                             std::string* error) {
    std::unique_ptr<TrackFile> f(new TrackFile);
    f->path_ = path;
    f->format_ = format;
    f->frames_ = frames;
    int fd = CreateTemporaryBeside(path, &f->tempPath_, error);
    if (fd < 0) return nullptr;
    f->fd_ = fd;
    f->encoder_ = new Encoder;
    Encoder* e = f->encoder_;

    // FLAC segments bring their stream (Append); raw is the bytes.
    if (format != RipFormat::kFlac && format != RipFormat::kRaw) {
        SF_INFO info;
        memset(&info, 0, sizeof info);
        info.samplerate = kRate;
        info.channels = kChannels;
        info.format = format == RipFormat::kWav    ? SF_FORMAT_WAV | SF_FORMAT_PCM_16
                      : format == RipFormat::kAiff ? SF_FORMAT_AIFF | SF_FORMAT_PCM_16
                                                   : SF_FORMAT_OGG | SF_FORMAT_VORBIS;
        e->sf = sf_open_fd(fd, SFM_WRITE, &info, 0);
        if (!e->sf) {
            *error = f->Fail(std::string("cannot start the ") + RipFormatName(format) +
                             " file: " + sf_strerror(nullptr));
            return nullptr;
        }
    }
    return f;
}

TrackFile::~TrackFile() {
    if (encoder_) {
        if (encoder_->sf) sf_close(encoder_->sf);
        delete encoder_;
    }
    if (fd_ >= 0) close(fd_);
    if (!committed_ && !tempPath_.empty()) unlink(tempPath_.c_str());
}

bool TrackFile::WriteBytes(const uint8_t* data, size_t length, std::string* error) {
    for (size_t done = 0; done < length;) {
        ssize_t n = write(fd_, data + done, length - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            *error = Fail(std::string("cannot write: ") + strerror(n < 0 ? errno : ENOSPC));
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return true;
}

bool TrackFile::Write(const uint8_t* pcm, size_t length, std::string* error) {
    Encoder* e = encoder_;
    size_t frames = length / kFrameBytes;
    if (format_ == RipFormat::kFlac) {
        *error = Fail("a FLAC file takes encoded segments");
        return false;
    }
    if (format_ == RipFormat::kRaw) return WriteBytes(pcm, length, error);
    std::vector<int16_t> shorts(frames * kChannels);
    for (size_t i = 0; i < shorts.size(); ++i) shorts[i] = Sample(pcm + 2 * i);
    errno = 0;
    sf_count_t n = sf_write_short(e->sf, shorts.data(), static_cast<sf_count_t>(shorts.size()));
    if (n != static_cast<sf_count_t>(shorts.size())) {
        *error = Fail(std::string("cannot write: ") + (errno ? strerror(errno) : sf_strerror(e->sf)));
        return false;
    }
    return true;
}

bool TrackFile::Append(const FlacSegment& segment, std::string* error) {
    Encoder* e = encoder_;
    const bool first = e->flacHead.empty();
    if (format_ != RipFormat::kFlac || segment.firstSample != e->flacSamples ||
        segment.header.empty() == first || (first && segment.header.size() < kFlacStreamInfoEnd)) {
        *error = Fail("a FLAC segment out of its place");
        return false;
    }
    if (first) {
        if (!WriteBytes(segment.header.data(), segment.header.size(), error)) return false;
        e->flacHead.assign(segment.header.begin(), segment.header.begin() + kFlacStreamInfoEnd);
    }
    if (!WriteBytes(segment.frames.data(), segment.frames.size(), error)) return false;
    e->flacSamples += segment.samples;
    if (segment.minFrame) e->minFrame = e->minFrame ? std::min(e->minFrame, segment.minFrame) : segment.minFrame;
    e->maxFrame = std::max(e->maxFrame, segment.maxFrame);
    return true;
}

bool TrackFile::Sync(std::string* error) {
    if (fsync(fd_) != 0 && errno != EINVAL) {
        *error = Fail(std::string("cannot finish the file: ") + strerror(errno));
        return false;
    }
    return true;
}

bool TrackFile::Finish(std::string* error, const uint8_t* md5) {
    Encoder* e = encoder_;
    bool ok = true;
    std::string why;
    errno = 0;
    if (format_ == RipFormat::kFlac) {
        // The header is rewritten in place: the STREAMINFO's length does not change.
        ok = md5 && e->flacSamples == frames_ &&
             CompleteFlacStreamInfo(e->flacHead.data(), e->flacHead.size(), e->flacSamples, e->minFrame,
                                    e->maxFrame, md5);
        if (!ok) {
            why = "the FLAC segments do not make the whole track";
        } else if (pwrite(fd_, e->flacHead.data(), e->flacHead.size(), 0) !=
                   static_cast<ssize_t>(e->flacHead.size())) {
            ok = false;
            why = errno ? strerror(errno) : "the FLAC header was not written";
        }
    } else if (e->sf) {
        sf_write_sync(e->sf);
        int rc = sf_close(e->sf);
        e->sf = nullptr;
        if (rc != 0) {
            ok = false;
            why = errno ? strerror(errno) : sf_error_number(rc);
        }
    }
    if (ok && fsync(fd_) != 0 && errno != EINVAL) {
        ok = false;
        why = strerror(errno);
    }
    if (!ok) {
        *error = Fail("cannot finish the file: " + why);
        return false;
    }
    finished_ = true;
    return true;
}

bool TrackFile::Commit(std::string* error) {
    if (!finished_) {
        *error = Fail("the file is not finished");
        return false;
    }
    if (rename(tempPath_.c_str(), path_.c_str()) != 0) {
        *error = Fail(std::string("cannot rename the finished file into place: ") + strerror(errno));
        return false;
    }
    committed_ = true;
    return true;
}

bool DecodeTrackFile(const std::string& path, RipFormat format,
                     void (*sink)(const uint8_t* pcm, size_t length, void* user), void* user,
                     std::string* error) {
    std::vector<uint8_t> bytes(kDecodeFrames * kFrameBytes);
    if (format == RipFormat::kRaw) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            *error = path + ": " + strerror(errno);
            return false;
        }
        bool ok = true;
        for (;;) {
            ssize_t n = read(fd, bytes.data(), bytes.size());
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                *error = path + ": " + strerror(errno);
                ok = false;
            }
            if (n <= 0) break;
            sink(bytes.data(), static_cast<size_t>(n), user);
        }
        close(fd);
        return ok;
    }
    SF_INFO info;
    memset(&info, 0, sizeof info);
    SNDFILE* sf = sf_open(path.c_str(), SFM_READ, &info);
    if (!sf) {
        *error = path + ": cannot decode: " + sf_strerror(nullptr);
        return false;
    }
    bool ok = info.channels == static_cast<int>(kChannels) && info.samplerate == static_cast<int>(kRate);
    if (!ok) *error = path + ": not CD audio (" + std::to_string(info.channels) + " channels, " +
                      std::to_string(info.samplerate) + " Hz)";
    std::vector<int16_t> shorts(kDecodeFrames * kChannels);
    while (ok) {
        sf_count_t n = sf_readf_short(sf, shorts.data(), static_cast<sf_count_t>(kDecodeFrames));
        if (n <= 0) break;
        size_t samples = static_cast<size_t>(n) * kChannels;
        for (size_t i = 0; i < samples; ++i) {
            bytes[2 * i] = static_cast<uint8_t>(shorts[i] & 0xFF);
            bytes[2 * i + 1] = static_cast<uint8_t>((shorts[i] >> 8) & 0xFF);
        }
        sink(bytes.data(), samples * 2, user);
    }
    if (ok && sf_error(sf) != SF_ERR_NO_ERROR) {
        *error = path + ": cannot decode: " + sf_strerror(sf);
        ok = false;
    }
    sf_close(sf);
    return ok;
}

}  // namespace ag
