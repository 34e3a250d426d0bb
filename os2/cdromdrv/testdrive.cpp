// The test drive (drive-table kind "test"): a scripted CD drive described by a
// small text file, so that the system's handling of discs, doors and read
// errors can be tried for real. One directive a line; "#" starts a comment;
// numbers are decimal or 0x-hex; a sector is a number or MM:SS:FF (the
// drive's Red Book sector, 150 = 00:02:00); <sectors> is one sector or an
// inclusive range a-b.
//
//   source pattern           sectors are generated: stereo frame f of sector s
//                            holds left = s & 0xFFFF, right = f | (s >> 16) << 10
//                            (16-bit little-endian); the default
//   source image <path>      sectors (and, without track lines, the table of
//                            contents) from a disc image (.cue, .toc, .nrg);
//                            a relative path counts from this file's folder;
//                            sectors at or past the image's lead-out read as
//                            silence
//   first-track <n>          number of the first track line (default 1)
//   track <start> [audio|data]  one line per track, in order
//   lead-out <sector>        needed with track lines
//   status <word>            the device status word (default 0x40000000)
//   status-after <n> <word>  once n requests have been made, the status is <word>
//   status-after-reads <n> <word>  the same, counting read-long requests only
//   fail <sectors> <n> [code]    the first n reads of each sector fail (default
//                                23, ERROR_CRC)
//   bad <sectors> [code]         every read of the sectors fails (default 30,
//                                ERROR_READ_FAULT)
//   scratch <sectors> <k>        the k-th read (from 1) of each sector returns
//                                altered samples; the others are right
//   scratch <sectors> every      every read returns samples altered differently
//   status-fail <requests> [code]  the device status requests with these numbers
//                                (from 1) fail (default 31, ERROR_GEN_FAILURE)
//   open-fail [code]         every DosOpen of the drive fails (default 21,
//                            ERROR_NOT_READY)
//   stall <sectors>          a read of the sectors never answers, as a drive
//                            that stopped: its caller's own timeout is all
//                            that ends the wait (the process ends with the
//                            read still waiting)
//
// Rules. Everything is counted per process: the drive's state is shared by
// every handle and every by-name request on it, and is kept until the file
// changes. A request counts once its packets are sound. While the status word
// has the door-open (bit 0) or no-disc (bit 11) bit, every request but device
// status answers ERROR_NOT_READY; while it lacks bit 30, read long answers
// ERROR_INVALID_FUNCTION. A read of a sector is a read-long request covering
// it: every covered sector counts, whether or not the request succeeds, and
// one failing sector fails the whole request. A stalled read holds no lock:
// other requests, on that drive too, are answered while it waits. An
// altered sample is the right
// one XOR (0x8000 | n), n being that read's number for the sector. A file
// with an error (line reported in the diagnostics) gives a drive without a
// disc; the driver's limits (lead-out, data tracks) hold here too.
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "backend.h"
#include "os2/platform.h"

namespace cdromdrv {
namespace {

constexpr ULONG kCategoryCdrom = 0x80;
constexpr ULONG kFnStatus = 0x60;
constexpr ULONG kFnReadLong = 0x72;
constexpr APIRET kDefaultFailCode = ERROR_CRC;
constexpr APIRET kDefaultBadCode = ERROR_READ_FAULT;
constexpr APIRET kDefaultStatusFailCode = ERROR_GEN_FAILURE;
constexpr APIRET kDefaultOpenFailCode = ERROR_NOT_READY;
constexpr uint16_t kScratchBit = 0x8000;
constexpr uint32_t kScratchEvery = 0;

struct Range {
    uint32_t first, last;
    bool Has(uint32_t v) const { return v >= first && v <= last; }
};

struct SectorFault {
    enum Kind { kFail, kBad, kScratch, kStall } kind;
    Range sectors;
    uint32_t n;  // kFail: failing reads; kScratch: the read altered (kScratchEvery: all)
    APIRET code;
};

// A read that the fault plan stalls: it never ends.
[[noreturn]] void Stall() {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
}

struct StatusChange {
    uint32_t after;
    ULONG word;
    bool readsOnly;
};

struct TestDrive : Backend {
    std::mutex mutex;
    std::shared_ptr<Backend> image;  // null: the pattern
    uint32_t imageEnd = 0;           // the image's lead-out: sectors from there on read as silence
    std::shared_ptr<const Toc> toc;
    ULONG status = kStatusDigitalAudio;
    std::vector<StatusChange> changes;
    std::vector<SectorFault> faults;
    std::vector<std::pair<Range, APIRET>> statusFails;
    APIRET openFail = NO_ERROR;

    uint64_t requests = 0;
    uint64_t reads = 0;
    uint64_t statusRequests = 0;
    std::map<uint32_t, uint32_t> sectorReads;  // for sectors with faults only

    ULONG WordLocked(uint64_t requestsBefore, uint64_t readsBefore) const {
        ULONG w = status;
        for (const StatusChange& c : changes) {
            if ((c.readsOnly ? readsBefore : requestsBefore) >= c.after) w = c.word;
        }
        return w;
    }

    // Initial-exec: the word lives in the static TLS that the loader keeps
    // for modules opened later (this one is dlopen'ed), so that reaching it
    // never calls __tls_get_addr, whose dynamic blocks LeakSanitizer sizes
    // by guessing at the C library's headers and, guessing wrong, ends a
    // sanitized process that used a test drive with a fatal error.
    static ULONG& RequestWord() {
        static thread_local ULONG word __attribute__((tls_model("initial-exec"))) = 0;
        return word;
    }

    APIRET OpenCheck() override { return openFail; }

    // The image's files: a changed image re-reads the drive too.
    std::vector<FileStamp> Files() const override { return image ? image->Files() : std::vector<FileStamp>(); }

    APIRET Admit(ULONG category, ULONG function) override {
        std::lock_guard<std::mutex> lock(mutex);
        bool isRead = category == kCategoryCdrom && function == kFnReadLong;
        bool isStatus = category == kCategoryCdrom && function == kFnStatus;
        ULONG w = WordLocked(requests, reads);
        ++requests;
        if (isRead) ++reads;
        RequestWord() = w;
        if (isStatus) {
            ++statusRequests;
            for (const auto& [range, code] : statusFails) {
                if (range.Has(static_cast<uint32_t>(statusRequests))) return code;
            }
            return NO_ERROR;
        }
        if (w & (kStatusDoorOpen | kStatusNoDisc)) return ERROR_NOT_READY;
        if (isRead && !(w & kStatusDigitalAudio)) return ERROR_INVALID_FUNCTION;
        return NO_ERROR;
    }

    APIRET Status(ULONG* word) override {
        *word = RequestWord();
        return NO_ERROR;
    }

    APIRET GetToc(std::shared_ptr<const Toc>* out) override {
        *out = toc;
        return NO_ERROR;
    }

    APIRET Reset() override { return NO_ERROR; }

    APIRET ReadAudio(uint32_t start, uint32_t count, uint8_t* out, size_t stride) override {
        // The fault plan first: every covered sector's read is counted.
        APIRET failure = NO_ERROR;
        std::vector<std::pair<uint32_t, uint32_t>> scratches;  // sector index, read number
        bool stalls = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t s = start + i;
                bool counted = false;
                uint32_t nth = 0;
                for (const SectorFault& f : faults) {
                    if (!f.sectors.Has(s)) continue;
                    if (!counted) {
                        nth = ++sectorReads[s];
                        counted = true;
                    }
                    if (f.kind == SectorFault::kBad && !failure) failure = f.code;
                    if (f.kind == SectorFault::kFail && nth <= f.n && !failure) failure = f.code;
                    if (f.kind == SectorFault::kScratch && (f.n == kScratchEvery || f.n == nth)) {
                        scratches.emplace_back(i, nth);
                    }
                    if (f.kind == SectorFault::kStall) stalls = true;
                }
            }
        }
        if (stalls) {
            PlatformDiag("cdromdrv", "test drive: read of %u sectors from %u stalls by its fault plan", count, start);
            Stall();
        }
        if (failure) {
            PlatformDiag("cdromdrv", "test drive: read of %u sectors from %u fails (%u) by its fault plan",
                         count, start, failure);
            return failure;
        }
        if (image) {
            // The script's table may run past the image: those sectors are
            // silence, never whatever the buffer held.
            uint32_t stored = start >= imageEnd ? 0 : std::min(count, imageEnd - start);
            if (stored) {
                APIRET rc = image->ReadAudio(start, stored, out, stride);
                if (rc) return rc;
            }
            for (uint32_t i = stored; i < count; ++i) memset(out + i * stride, 0, kRawSectorBytes);
        } else {
            for (uint32_t i = 0; i < count; ++i) PatternSector(start + i, out + i * stride);
        }
        uint32_t lastScratched = UINT32_MAX;
        for (const auto& [index, nth] : scratches) {
            if (index == lastScratched) continue;  // one alteration a read
            lastScratched = index;
            uint8_t* p = out + index * stride;
            uint16_t mask = static_cast<uint16_t>(kScratchBit | (nth & 0x7FFF));
            for (uint32_t b = 0; b < kRawSectorBytes; b += 2) {
                p[b] ^= static_cast<uint8_t>(mask);
                p[b + 1] ^= static_cast<uint8_t>(mask >> 8);
            }
        }
        return NO_ERROR;
    }
};

bool ParseNumber(const std::string& s, uint32_t* v) {
    if (s.empty()) return false;
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(s.c_str(), &end, 0);
    // The whole word, NUL bytes included, must be the number: "150\0x" is no sector.
    if (errno || end != s.c_str() + s.size() || n > 0xFFFFFFFFull || !isdigit(static_cast<unsigned char>(s[0])))
        return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

bool ParseSector(const std::string& s, uint32_t* v) {
    if (s.find(':') != std::string::npos) return ParseMsf(s, v);
    return ParseNumber(s, v);
}

bool ParseRange(const std::string& s, Range* r, bool sectors) {
    size_t dash = s.find('-');
    auto one = [&](const std::string& t, uint32_t* v) { return sectors ? ParseSector(t, v) : ParseNumber(t, v); };
    if (dash == std::string::npos) {
        if (!one(s, &r->first)) return false;
        r->last = r->first;
        return true;
    }
    return one(s.substr(0, dash), &r->first) && one(s.substr(dash + 1), &r->last) && r->first <= r->last;
}

// The white space of the C locale: " \t\n\v\f\r".
bool Space(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The words of a line: runs of bytes other than blanks, tabs and the other
// white space of the C locale. (Scanned here: find_first_of would search
// its set once for every byte of the line.)
std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    for (;;) {
        while (at < line.size() && Space(line[at])) ++at;
        if (at == line.size()) break;
        size_t end = at;
        while (end < line.size() && !Space(line[end])) ++end;
        words.push_back(line.substr(at, end - at));
        at = end;
    }
    return words;
}

// The whole file; false (errno set) when it cannot be opened. A read error
// ends the text there.
bool ReadText(const std::string& path, std::string* text) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text->append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    return true;
}

// The drive a script describes: `text` the script, `dir` what resolves a
// relative image path ("" or ending in "/"), `path` what diagnostics call it.
std::shared_ptr<Backend> OpenScript(const std::string& text, const std::string& dir, const std::string& path) {
    std::string name = BaseName(path);
    auto drive = std::make_shared<TestDrive>();
    auto toc = std::make_shared<Toc>();
    uint32_t firstTrack = 1;
    bool haveLeadOut = false;
    std::string imagePath;
    std::string line;
    int lineNo = 0;
    std::string error;
    // One directive a line feed; a last line without one counts.
    for (size_t at = 0; error.empty() && at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        line.assign(text, at, eol - at);
        at = eol + 1;
        ++lineNo;
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        std::vector<std::string> w = Words(line);
        if (w.empty()) continue;
        const std::string& key = w[0];
        size_t n = w.size();
        uint32_t a = 0, b = 0;
        Range r{};
        auto code = [&](size_t i, APIRET dflt, APIRET* out) {
            if (n <= i) {
                *out = dflt;
                return true;
            }
            uint32_t c;
            if (n != i + 1 || !ParseNumber(w[i], &c) || c == 0) return false;
            *out = c;
            return true;
        };
        if (key == "source" && n == 2 && w[1] == "pattern") {
            imagePath.clear();
        } else if (key == "source" && n >= 3 && w[1] == "image") {
            size_t at = line.find("image");
            imagePath = line.substr(line.find_first_not_of(" \t", at + 5));
            while (!imagePath.empty() && isspace(static_cast<unsigned char>(imagePath.back()))) imagePath.pop_back();
            if (imagePath[0] != '/') imagePath = dir + imagePath;
        } else if (key == "first-track" && n == 2 && ParseNumber(w[1], &a) && a >= 1 && a <= kMaxTrackNumber &&
                   toc->tracks.empty()) {
            firstTrack = a;
        } else if (key == "track" && (n == 2 || n == 3) && ParseSector(w[1], &a) &&
                   (n == 2 || w[2] == "audio" || w[2] == "data")) {
            TrackEntry e;
            e.number = static_cast<uint8_t>(firstTrack + toc->tracks.size());
            e.start = a;
            e.control = n == 3 && w[2] == "data" ? kControlData : 0;
            if (firstTrack + toc->tracks.size() > kMaxTrackNumber) error = "more than 99 tracks";
            toc->tracks.push_back(e);
        } else if (key == "lead-out" && n == 2 && ParseSector(w[1], &a)) {
            toc->leadOut = a;
            haveLeadOut = true;
        } else if (key == "status" && n == 2 && ParseNumber(w[1], &a)) {
            drive->status = a;
        } else if ((key == "status-after" || key == "status-after-reads") && n == 3 && ParseNumber(w[1], &a) &&
                   ParseNumber(w[2], &b)) {
            drive->changes.push_back({a, b, key == "status-after-reads"});
        } else if (key == "fail" && n >= 3 && ParseRange(w[1], &r, true) && ParseNumber(w[2], &a)) {
            SectorFault f{SectorFault::kFail, r, a, 0};
            if (!code(3, kDefaultFailCode, &f.code)) error = "bad return code";
            drive->faults.push_back(f);
        } else if (key == "bad" && n >= 2 && ParseRange(w[1], &r, true)) {
            SectorFault f{SectorFault::kBad, r, 0, 0};
            if (!code(2, kDefaultBadCode, &f.code)) error = "bad return code";
            drive->faults.push_back(f);
        } else if (key == "scratch" && n == 3 && ParseRange(w[1], &r, true) &&
                   (w[2] == "every" || (ParseNumber(w[2], &a) && a >= 1))) {
            drive->faults.push_back({SectorFault::kScratch, r, w[2] == "every" ? kScratchEvery : a, 0});
        } else if (key == "status-fail" && n >= 2 && ParseRange(w[1], &r, false)) {
            APIRET c = 0;
            if (!code(2, kDefaultStatusFailCode, &c)) error = "bad return code";
            drive->statusFails.emplace_back(r, c);
        } else if (key == "stall" && n == 2 && ParseRange(w[1], &r, true)) {
            drive->faults.push_back({SectorFault::kStall, r, 0, 0});
        } else if (key == "open-fail" && n <= 2) {
            if (!code(1, kDefaultOpenFailCode, &drive->openFail)) error = "bad return code";
        } else {
            error = "not understood: " + line;
        }
    }
    if (!error.empty()) {
        PlatformDiag("cdromdrv", "%s:%d: %s; the drive reports no disc", path.c_str(), lineNo, error.c_str());
        return MakeNoDisc(true, name + ": line " + std::to_string(lineNo) + ": " + error);
    }
    if (!imagePath.empty()) {
        drive->image = OpenImage(imagePath);
        std::shared_ptr<const Toc> imageToc;
        if (drive->image->GetToc(&imageToc) != NO_ERROR) {
            PlatformDiag("cdromdrv", "%s: its image %s gives no disc", path.c_str(), imagePath.c_str());
            std::string why = drive->image->Reason();
            return MakeNoDisc(true, name + ": its image gives no disc" + (why.empty() ? "" : " (" + why + ")"));
        }
        drive->imageEnd = imageToc->leadOut;
        if (toc->tracks.empty()) {
            *toc = *imageToc;
            haveLeadOut = true;
        }
    }
    if (!toc->tracks.empty()) {
        toc->first = toc->tracks.front().number;
        toc->last = toc->tracks.back().number;
    }
    std::string why = toc->tracks.empty() ? "no tracks" : !haveLeadOut ? "no lead-out" : CheckToc(*toc);
    if (!why.empty()) {
        PlatformDiag("cdromdrv", "%s: %s; the drive reports no disc", path.c_str(), why.c_str());
        return MakeNoDisc(true, name + ": " + why);
    }
    drive->toc = toc;
    return drive;
}

}  // namespace

std::shared_ptr<Backend> OpenTestDrive(const std::string& path) {
    std::string text;
    if (!ReadText(path, &text)) {
        int err = errno;
        PlatformDiag("cdromdrv", "%s: test-drive file cannot be read; the drive reports no disc", path.c_str());
        return MakeNoDisc(true, BaseName(path) + ": cannot read the test-drive file: " + ErrnoText(err));
    }
    std::string dir;
    size_t slash = path.rfind('/');
    if (slash != std::string::npos) dir = path.substr(0, slash + 1);
    return OpenScript(text, dir, path);
}

std::shared_ptr<Backend> OpenTestDriveText(const std::string& text, const std::string& folder,
                                           const std::string& name) {
    return OpenScript(text, folder, folder + name);
}

}  // namespace cdromdrv
