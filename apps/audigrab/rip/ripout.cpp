#include "ripout.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "cuesheet.h"
#include "drive.h"
#include "progress.h"
#include "riplog.h"
#include "trackfile.h"

namespace ag {

namespace {
std::string Quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) out += c == '"' ? '\'' : (c == '\n' || c == '\r') ? ' ' : c;
    return out + "\"";
}

// The index of a track among the disc's audio tracks (AccurateRip's
// numbering), -1 for the hidden track.
int AudioIndex(const std::vector<RipTrack>& tracks, const RipTrack& t) {
    if (t.number == 0) return -1;
    int i = 0;
    for (const RipTrack& o : tracks) {
        if (&o == &t) return i;
        if (o.number != 0) ++i;
    }
    return -1;
}

bool Written(const RipTrack& t) { return t.state == RipTrack::kDone || t.state == RipTrack::kSkipped; }
}  // namespace

bool WriteTextFile(const std::string& path, const std::string& text, std::string* error) {
    std::string temp;
    int fd = CreateTemporaryBeside(path, &temp, error);
    if (fd < 0) return false;
    bool ok = true;
    int err = 0;
    for (size_t done = 0; ok && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            err = n < 0 ? errno : ENOSPC;
        } else {
            done += static_cast<size_t>(n);
        }
    }
    if (close(fd) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        *error = path + ": cannot write: " + strerror(err);
    }
    return ok;
}

std::string AccurateRipVerdict(const RipTrack& t, const std::vector<AccurateRipEntry>& entries,
                               bool given, int audioIndex) {
    if (!t.arApplies) return "not applicable (the hidden track is not in the database)";
    if (!Written(t)) return "not compared (no file)";
    if (!given) return "not compared (no database response given; --accuraterip FILE)";
    AccurateRipMatch m = MatchAccurateRip(entries, audioIndex, t.measured.arV1, t.measured.arV2);
    if (!m.present) return "not present";
    return "accurately ripped (confidence " + std::to_string(m.confidence) + ", v" +
           std::to_string(m.version) + ")";
}

std::string FormatRipLog(const DiscInfo& disc, const std::vector<RipTrack>& tracks,
                         const RipLogSettings& s, const std::vector<AccurateRipEntry>& accurateRip,
                         bool accurateRipGiven, const std::string& albumGain,
                         const std::string& albumPeak, const std::string& stopped) {
    std::string out;
    char line[512];
    out += std::string(kLogTitle) + "\n\n";
    out += std::string("Program: audigrab ") + AUDIGRAB_VERSION + "\n";
    time_t now = time(nullptr);
    struct tm tm;
    gmtime_r(&now, &tm);
    strftime(line, sizeof line, "%Y-%m-%d %H:%M:%S UTC", &tm);
    out += std::string("Date: ") + line + "\n";
    out += std::string("Drive: ") + s.letter + ": (" + disc.kind + (disc.target.empty() ? "" : " " + disc.target) + ")\n";
    out += "Drive vendor: " + (disc.vendor.empty() ? std::string("-") : disc.vendor) + "\n";
    out += "Drive model: " + (disc.model.empty() ? std::string("-") : disc.model) + "\n";
    snprintf(line, sizeof line, "Read offset: %+ld samples\n", s.offset);
    out += line;
    out += std::string("Verify reads: ") + (s.verify ? "on (each chunk read again, a vote where reads differ)" : "off") + "\n";
    out += std::string("Test pass: ") + (s.test ? "on" : "off") + "\n";
    out += "Retries: " + std::to_string(s.retries) + "\n";
    out += "Format: " + s.format + (s.format == "flac" ? " (level " + std::to_string(s.level) + ")" : "") + "\n";
    out += "Name template: " + s.pattern + "\n\n";

    out += "Table of contents\n";
    out += "  Track  Kind   Start     Sector  Length    Sectors\n";
    for (const DiscTrack& d : disc.tracks) {
        snprintf(line, sizeof line, "  %5d  %-5s  %s  %6u  %s  %7u\n", d.number, d.data ? "data" : "audio",
                 MsfText(d.start).c_str(), d.start, MsfText(d.end - d.start).c_str(), d.end - d.start);
        out += line;
    }
    snprintf(line, sizeof line, "  Lead-out      %s  %6u\n", MsfText(disc.toc.leadOut).c_str(), disc.toc.leadOut);
    out += line;
    if (disc.htoaSectors)
        out += "  Hidden audio before track 1: " + std::to_string(disc.htoaSectors) + " sectors\n";
    out += "\n";
    out += "Catalog: " + (disc.catalog.empty() ? std::string("-") : disc.catalog) + "\n";
    out += "Album: " + (disc.title.empty() ? std::string("-") : disc.title) + "\n";
    out += "Album performer: " + (disc.performer.empty() ? std::string("-") : disc.performer) + "\n";
    out += "CDDB disc id: " + disc.ids.cddb + "\n";
    out += "MusicBrainz disc id: " + disc.ids.musicBrainz + "\n";
    out += "MusicBrainz look-up: " + disc.ids.musicBrainzUrl + "\n";
    out += "AccurateRip disc id: " + disc.ids.AccurateRipId() + "\n";
    out += "AccurateRip entry: " + disc.ids.AccurateRipPath() + "\n\n";

    for (const RipTrack& t : tracks) {
        out += "Track " + std::to_string(t.number) + "\n";
        out += "  File: " + t.file + "\n";
        out += "  Sectors: " + std::to_string(t.firstSector) + "-" + std::to_string(t.endSector - 1) +
               " (" + MsfText(t.endSector - t.firstSector) + ")\n";
        out += "  Pregap: " + MsfText(t.gapSectors) + "\n";
        if (t.state == RipTrack::kSkipped) out += "  Kept: the file from an earlier rip matches its log\n";
        if (Written(t)) {
            out += "  Audio bytes: " + std::to_string(t.measured.bytes) + "\n";
            snprintf(line, sizeof line, "  Peak level: %.1f %%\n", t.measured.peak * 100.0 / 32768.0);
            out += line;
        }
        if (t.state != RipTrack::kSkipped && t.readSeconds > 0) {
            double audioSeconds = static_cast<double>(t.Frames()) / 44100.0 * (t.hasTestCrc ? 2 : 1);
            snprintf(line, sizeof line, "  Extraction speed: %.1f x\n", audioSeconds / t.readSeconds);
            out += line;
            out += "  Reads: " + std::to_string(t.attempts) + "\n";
        }
        out += "  Test CRC: " + (t.hasTestCrc ? Hex8(t.testCrc) : std::string("-")) + "\n";
        if (Written(t)) {
            out += "  Copy CRC: " + Hex8(t.measured.crc) + "\n";
            if (t.arApplies) {
                out += "  AccurateRip v1: " + Hex8(t.measured.arV1) + "\n";
                out += "  AccurateRip v2: " + Hex8(t.measured.arV2) + "\n";
            }
            if (t.measured.hasLoudness) out += "  ReplayGain track gain: " + GainText(t.measured.loudness) + "\n";
            out += "  ReplayGain track peak: " + PeakText(t.measured.peak) + "\n";
        }
        out += "  AccurateRip: " + AccurateRipVerdict(t, accurateRip, accurateRipGiven, AudioIndex(tracks, t)) + "\n";
        if (t.state != RipTrack::kSkipped) {
            snprintf(line, sizeof line,
                     "  Vote: %u chunks disagreed, %u sectors voted, %u sectors left undecided\n",
                     t.votes.chunksDisagreed, t.votes.sectorsVoted, t.votes.sectorsUndecided);
            out += line;
        }
        out += "  Status: " + (t.status.empty() ? std::string("not read") : t.status) + "\n\n";
    }

    RipSummary sum = Summarize(tracks, accurateRip, accurateRipGiven);
    out += "Summary\n";
    if (!albumGain.empty()) out += "  ReplayGain album gain: " + albumGain + "\n";
    if (!albumPeak.empty()) out += "  ReplayGain album peak: " + albumPeak + "\n";
    int written = 0, accurate = 0;
    for (const RipTrack& t : tracks) {
        if (Written(t)) ++written;
        if (AccurateRipVerdict(t, accurateRip, accurateRipGiven, AudioIndex(tracks, t)).rfind("accurately", 0) == 0)
            ++accurate;
    }
    out += "  Files: " + std::to_string(written) + " of " + std::to_string(tracks.size()) + "\n";
    if (accurateRipGiven) out += "  Accurately ripped: " + std::to_string(accurate) + "\n";
    if (!stopped.empty()) out += "  Stopped: " + stopped + "\n";
    out += std::string("  Result: ") + (sum.allGood && stopped.empty() ? "every track copied, its reads agreeing" : "errors (see the tracks' status)") + "\n\n";
    return out;
}

std::string FormatRipCue(const DiscInfo& disc, const std::vector<RipTrack>& tracks,
                         const std::string& album, const std::string& albumArtist,
                         const std::string& format) {
    std::string out;
    out += "REM DISCID " + disc.ids.cddb + "\n";
    out += "REM MUSICBRAINZ_DISCID " + disc.ids.musicBrainz + "\n";
    out += std::string("REM COMMENT \"audigrab ") + AUDIGRAB_VERSION + "\"\n";
    if (!disc.catalog.empty()) out += "CATALOG " + disc.catalog + "\n";
    if (!albumArtist.empty()) out += "PERFORMER " + Quote(albumArtist) + "\n";
    if (!album.empty()) out += "TITLE " + Quote(album) + "\n";
    const std::string type = format == "raw" ? "BINARY" : format == "aiff" ? "AIFF" : "WAVE";
    std::vector<CueTrackFile> files;
    for (const RipTrack& t : tracks)
        files.push_back({t.number, t.file, t.firstSector, t.endSector, t.gapSectors, t.title, t.performer,
                         t.songwriter, t.isrc});
    return out + FormatCueTracks(disc, files, type, Quote);
}

std::string FormatRipPlaylist(const std::vector<RipTrack>& tracks, const std::string& albumArtist) {
    std::string out = "#EXTM3U\n";
    for (const RipTrack& t : tracks) {
        std::string artist = t.performer.empty() ? albumArtist : t.performer;
        std::string title = t.title.empty() ? t.file : t.title;
        out += "#EXTINF:" + std::to_string((t.Frames() + 22050) / 44100) + "," +
               (artist.empty() ? "" : artist + " - ") + title + "\n";
        out += t.file + "\n";
    }
    return out;
}

RipSummary Summarize(const std::vector<RipTrack>& tracks,
                     const std::vector<AccurateRipEntry>& accurateRip, bool accurateRipGiven) {
    RipSummary s;
    char line[512];
    s.text = "Track  Status                          CRC       AccurateRip\n";
    for (const RipTrack& t : tracks) {
        bool good = Written(t) && (t.status == "copy OK");
        if (!good) s.allGood = false;
        std::string verdict = AccurateRipVerdict(t, accurateRip, accurateRipGiven, AudioIndex(tracks, t));
        snprintf(line, sizeof line, "%5d  %-30.30s  %-8s  %s\n", t.number,
                 (t.status.empty() ? std::string("not read") : t.status).c_str(),
                 Written(t) ? Hex8(t.measured.crc).c_str() : "-", verdict.c_str());
        s.text += line;
    }
    return s;
}

RipDisplay::RipDisplay(uint64_t totalFrames, bool enabled)
    : total_(totalFrames), enabled_(enabled), start_(std::chrono::steady_clock::now()), last_() {}

void RipDisplay::State(int track, const char* state, const RipTrack* done) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    char line[256];
    if (done)
        snprintf(line, sizeof line, "\r\033[Ktrack %02d  %-9s CRC %08x\n", track, state, done->measured.crc);
    else
        snprintf(line, sizeof line, "\r\033[Ktrack %02d  %s\n", track, state);
    fputs(line, stderr);
    DrawBar(true);
}

void RipDisplay::Advance(uint64_t frames) {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    done_ += frames;
    DrawBar(false);
}

void RipDisplay::DrawBar(bool force) {
    auto now = std::chrono::steady_clock::now();
    if (!force && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    double seconds = std::chrono::duration<double>(now - start_).count();
    std::string text = Progress::FormatLine("reading", done_ * 4, total_ * 4, seconds, 176400, 78);
    fprintf(stderr, "\r\033[K%s", text.c_str());
    fflush(stderr);
}

void RipDisplay::Finish() {
    if (!enabled_) return;
    std::lock_guard<std::mutex> lock(mutex_);
    DrawBar(true);
    fputs("\n", stderr);
}

}  // namespace ag
