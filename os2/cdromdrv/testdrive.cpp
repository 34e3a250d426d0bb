// The test drive (drive-table kind "test"): a scripted CD drive described by a
// small text file, so that the system's handling of discs, doors and read
// errors can be tried for real. One directive a line; "#" starts a comment;
// numbers are decimal, 0x-hex or, with a leading 0, octal, as C writes them;
// a sector is a number or MM:SS:FF (the drive's Red Book sector, 150 =
// 00:02:00); <sectors> is one sector or an inclusive range a-b.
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

#include <algorithm>
#include <cctype>
#include <climits>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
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

// XORs every 16-bit little-endian sample of a sector with `mask`, a word
// (four samples) at a time.
void Scratch(uint8_t* sector, uint16_t mask) {
    static_assert(kRawSectorBytes % sizeof(uint64_t) == 0, "a sector is whole words");
    const uint8_t maskBytes[sizeof(uint64_t)] = {
        static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask),
        static_cast<uint8_t>(mask >> 8), static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8),
        static_cast<uint8_t>(mask), static_cast<uint8_t>(mask >> 8)};
    uint64_t wordMask;
    memcpy(&wordMask, maskBytes, sizeof wordMask);
    uint64_t words[kRawSectorBytes / sizeof(uint64_t)];
    memcpy(words, sector, sizeof words);
    for (uint64_t& w : words) w ^= wordMask;
    memcpy(sector, words, sizeof words);
}

// What a script's directives other than the source and the table set: read
// into one of these first, so that a script with an error never makes a
// drive.
struct FaultPlan {
    ULONG status = kStatusDigitalAudio;
    std::vector<StatusChange> changes;
    std::vector<SectorFault> faults;
    std::vector<std::pair<Range, APIRET>> statusFails;
    APIRET openFail = NO_ERROR;
};

struct TestDrive : Backend, FaultPlan {
    std::mutex mutex;
    std::shared_ptr<Backend> image;  // null: the pattern
    uint32_t imageEnd = 0;           // the image's lead-out: sectors from there on read as silence
    std::shared_ptr<const Toc> toc;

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
            uint16_t mask = static_cast<uint16_t>(kScratchBit | (nth & 0x7FFF));
            Scratch(out + index * stride, mask);
        }
        return NO_ERROR;
    }
};

// The longest number word parsed in place; a longer one (leading zeros) is
// copied to the heap first.
constexpr size_t kNumberRoom = 64;

bool ParseNumber(std::string_view s, uint32_t* v) {
    if (s.empty()) return false;
    // strtoull wants a terminated text: the word is copied, NUL bytes and all.
    char room[kNumberRoom];
    std::string heap;
    const char* text = room;
    if (s.size() < sizeof room) {
        memcpy(room, s.data(), s.size());
        room[s.size()] = '\0';
    } else {
        heap.assign(s);
        text = heap.c_str();
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long n = strtoull(text, &end, 0);
    // The whole word, NUL bytes included, must be the number: "150\0x" is no sector.
    if (errno || end != text + s.size() || n > 0xFFFFFFFFull || !isdigit(static_cast<unsigned char>(s[0])))
        return false;
    *v = static_cast<uint32_t>(n);
    return true;
}

bool ParseSector(std::string_view s, uint32_t* v) {
    if (s.find(':') != std::string_view::npos) return ParseMsf(std::string(s), v);
    return ParseNumber(s, v);
}

bool ParseRange(std::string_view s, Range* r, bool sectors) {
    size_t dash = s.find('-');
    auto one = [&](std::string_view t, uint32_t* v) { return sectors ? ParseSector(t, v) : ParseNumber(t, v); };
    if (dash == std::string_view::npos) {
        if (!one(s, &r->first)) return false;
        r->last = r->first;
        return true;
    }
    return one(s.substr(0, dash), &r->first) && one(s.substr(dash + 1), &r->last) && r->first <= r->last;
}

// The words of a line (runs of bytes other than the white space of the C
// locale): how many there are, and the first kKept of them, which are all a
// directive reads. Views into the line.
struct Words {
    static constexpr size_t kKept = 4;
    std::string_view w[kKept];
    size_t n = 0;
};

constexpr uint64_t kByteOnes = 0x0101010101010101ull;
constexpr uint64_t kByteHighs = 0x8080808080808080ull;
constexpr uint64_t kByteLows = 0x7F7F7F7F7F7F7F7Full;

// The bytes of `x` that are white space of the C locale (' ', '\t' to '\r'),
// as the top bit of each: eight bytes at a time, with no carry from one byte
// into the next (every sum below adds to a byte's low seven bits only).
uint64_t SpaceBytes(uint64_t x) {
    const uint64_t low = x & kByteLows;
    const uint64_t blankDiff = x ^ (kByteOnes * ' ');
    const uint64_t notBlank = ((blankDiff & kByteLows) + kByteLows) | blankDiff;  // top bit: byte != ' '
    const uint64_t from9 = low + kByteOnes * (0x80 - '\t');                      // top bit: low bits >= 9
    const uint64_t from14 = low + kByteOnes * (0x80 - '\r' - 1);                 // top bit: low bits >= 14
    return (~notBlank | (from9 & ~from14 & ~x)) & kByteHighs;
}

// Splits `line` into `out`, eight bytes at a time: the places where a byte's
// being part of a word differs from the byte's before it are where words
// start and end, in turn. (Every local stays in a register: a line is
// usually shorter than the stack frame a sanitizer poisons for one.)
void SplitWords(std::string_view line, Words* out) {
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the first byte of a word is its lowest");
    const char* const data = line.data();
    const size_t size = line.size();
    size_t n = 0, start = 0;
    bool inWord = false;
    for (size_t at = 0; at < size; at += sizeof(uint64_t)) {
        uint64_t x = 0;
        uint64_t valid = ~uint64_t{0};
        if (size - at >= sizeof x) {
            memcpy(&x, data + at, sizeof x);
        } else {
            for (size_t i = 0; i < size - at; ++i) x |= uint64_t{static_cast<unsigned char>(data[at + i])} << (8 * i);
            valid = (uint64_t{1} << (8 * (size - at))) - 1;
        }
        // Past the line's end counts as white space: a word open there ends there.
        const uint64_t word = ~SpaceBytes(x) & kByteHighs & valid;
        for (uint64_t edges = word ^ (word << 8 | (inWord ? 0x80 : 0)); edges; edges &= edges - 1) {
            const size_t place = at + static_cast<size_t>(__builtin_ctzll(edges)) / 8;
            if (!inWord) {
                start = place;
            } else {
                if (n < Words::kKept) out->w[n] = std::string_view(data + start, place - start);
                ++n;
            }
            inWord = !inWord;
        }
    }
    if (inWord) {
        if (n < Words::kKept) out->w[n] = std::string_view(data + start, size - start);
        ++n;
    }
    out->n = n;
}

enum class Key {
    kOther,
    kSource,
    kFirstTrack,
    kTrack,
    kLeadOut,
    kStatus,
    kStatusAfter,
    kStatusAfterReads,
    kFail,
    kBad,
    kScratch,
    kStatusFail,
    kStall,
    kOpenFail,
};

// The directive a line's first word names, kOther for none: by its length
// first, so that a word is compared with at most two names.
Key KeyOf(std::string_view word) {
    switch (word.size()) {
        case 3: return word == "bad" ? Key::kBad : Key::kOther;
        case 4: return word == "fail" ? Key::kFail : Key::kOther;
        case 5: return word == "track" ? Key::kTrack : word == "stall" ? Key::kStall : Key::kOther;
        case 6: return word == "source" ? Key::kSource : word == "status" ? Key::kStatus : Key::kOther;
        case 7: return word == "scratch" ? Key::kScratch : Key::kOther;
        case 8: return word == "lead-out" ? Key::kLeadOut : Key::kOther;
        case 9: return word == "open-fail" ? Key::kOpenFail : Key::kOther;
        case 11:
            return word == "first-track" ? Key::kFirstTrack : word == "status-fail" ? Key::kStatusFail : Key::kOther;
        case 12: return word == "status-after" ? Key::kStatusAfter : Key::kOther;
        case 18: return word == "status-after-reads" ? Key::kStatusAfterReads : Key::kOther;
        default: return Key::kOther;
    }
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
// relative image path ("" or ending in "/"), `folder` + `name` what
// diagnostics and reasons call it (its path; made only for them).
std::shared_ptr<Backend> OpenScript(std::string_view text, const std::string& dir, const std::string& folder,
                                    const std::string& name) {
    // BaseName(folder + name), without making the path.
    auto baseName = [&] {
        if (folder.empty() || name.find('/') != std::string::npos) return BaseName(name);
        return BaseName(folder) + name;
    };
    // The path for a diagnostic, made only when diagnostics are shown.
    auto diagPath = [&] { return PlatformDiagnostics() ? folder + name : std::string(); };
    FaultPlan plan;
    Toc toc;
    uint32_t firstTrack = 1;
    bool haveLeadOut = false;
    std::string imagePath;
    Words words;
    int lineNo = 0;
    // What is wrong with line lineNo, and the line itself where it is part
    // of the text: the reason is made once, from these.
    const char* error = nullptr;
    std::string_view errorLine;
    // One directive a line feed; a last line without one counts.
    for (size_t at = 0; !error && at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string_view::npos) eol = text.size();
        std::string_view line = text.substr(at, eol - at);
        at = eol + 1;
        ++lineNo;
        size_t hash = line.find('#');
        if (hash != std::string_view::npos) line = line.substr(0, hash);
        SplitWords(line, &words);
        if (words.n == 0) continue;
        const std::string_view* w = words.w;
        const Key key = KeyOf(w[0]);
        const size_t n = words.n;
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
        if (key == Key::kSource && n == 2 && w[1] == "pattern") {
            imagePath.clear();
        } else if (key == Key::kSource && n >= 3 && w[1] == "image") {
            std::string_view rest = line.substr(line.find_first_not_of(" \t", line.find("image") + 5));
            while (!rest.empty() && isspace(static_cast<unsigned char>(rest.back()))) rest.remove_suffix(1);
            if (rest[0] != '/') {
                imagePath = dir;
                imagePath += rest;
            } else {
                imagePath.assign(rest);
            }
        } else if (key == Key::kFirstTrack && n == 2 && ParseNumber(w[1], &a) && a >= 1 && a <= kMaxTrackNumber &&
                   toc.tracks.empty()) {
            firstTrack = a;
        } else if (key == Key::kTrack && (n == 2 || n == 3) && ParseSector(w[1], &a) &&
                   (n == 2 || w[2] == "audio" || w[2] == "data")) {
            TrackEntry e;
            e.number = static_cast<uint8_t>(firstTrack + toc.tracks.size());
            e.start = a;
            e.control = n == 3 && w[2] == "data" ? kControlData : 0;
            if (firstTrack + toc.tracks.size() > kMaxTrackNumber) error = "more than 99 tracks";
            toc.tracks.push_back(e);
        } else if (key == Key::kLeadOut && n == 2 && ParseSector(w[1], &a)) {
            toc.leadOut = a;
            haveLeadOut = true;
        } else if (key == Key::kStatus && n == 2 && ParseNumber(w[1], &a)) {
            plan.status = a;
        } else if ((key == Key::kStatusAfter || key == Key::kStatusAfterReads) && n == 3 && ParseNumber(w[1], &a) &&
                   ParseNumber(w[2], &b)) {
            plan.changes.push_back({a, b, key == Key::kStatusAfterReads});
        } else if (key == Key::kFail && n >= 3 && ParseRange(w[1], &r, true) && ParseNumber(w[2], &a)) {
            SectorFault f{SectorFault::kFail, r, a, 0};
            if (!code(3, kDefaultFailCode, &f.code)) error = "bad return code";
            plan.faults.push_back(f);
        } else if (key == Key::kBad && n >= 2 && ParseRange(w[1], &r, true)) {
            SectorFault f{SectorFault::kBad, r, 0, 0};
            if (!code(2, kDefaultBadCode, &f.code)) error = "bad return code";
            plan.faults.push_back(f);
        } else if (key == Key::kScratch && n == 3 && ParseRange(w[1], &r, true) &&
                   (w[2] == "every" || (ParseNumber(w[2], &a) && a >= 1))) {
            plan.faults.push_back({SectorFault::kScratch, r, w[2] == "every" ? kScratchEvery : a, 0});
        } else if (key == Key::kStatusFail && n >= 2 && ParseRange(w[1], &r, false)) {
            APIRET c = 0;
            if (!code(2, kDefaultStatusFailCode, &c)) error = "bad return code";
            plan.statusFails.emplace_back(r, c);
        } else if (key == Key::kStall && n == 2 && ParseRange(w[1], &r, true)) {
            plan.faults.push_back({SectorFault::kStall, r, 0, 0});
        } else if (key == Key::kOpenFail && n <= 2) {
            if (!code(1, kDefaultOpenFailCode, &plan.openFail)) error = "bad return code";
        } else {
            error = "not understood: ";
            errorLine = line;
        }
    }
    if (error) {
        // A line is shown up to a NUL byte of its own, as a C string is.
        const int shown = static_cast<int>(std::min<size_t>(errorLine.size(), INT_MAX));
        PlatformDiag("cdromdrv", "%s:%d: %s%.*s; the drive reports no disc", diagPath().c_str(), lineNo, error, shown,
                     errorLine.data());
        std::string reason = baseName();
        const std::string number = std::to_string(lineNo);
        reason.reserve(reason.size() + 7 + number.size() + 2 + strlen(error) + errorLine.size());
        reason += ": line ";
        reason += number;
        reason += ": ";
        reason += error;
        reason += errorLine;
        return MakeNoDisc(true, std::move(reason));
    }
    std::shared_ptr<Backend> image;
    uint32_t imageEnd = 0;
    if (!imagePath.empty()) {
        image = OpenImage(imagePath);
        std::shared_ptr<const Toc> imageToc;
        if (image->GetToc(&imageToc) != NO_ERROR) {
            PlatformDiag("cdromdrv", "%s: its image %s gives no disc", diagPath().c_str(), imagePath.c_str());
            std::string why = image->Reason();
            return MakeNoDisc(true, baseName() + ": its image gives no disc" + (why.empty() ? "" : " (" + why + ")"));
        }
        imageEnd = imageToc->leadOut;
        if (toc.tracks.empty()) {
            toc = *imageToc;
            haveLeadOut = true;
        }
    }
    if (!toc.tracks.empty()) {
        toc.first = toc.tracks.front().number;
        toc.last = toc.tracks.back().number;
    }
    std::string why = toc.tracks.empty() ? "no tracks" : !haveLeadOut ? "no lead-out" : CheckToc(toc);
    if (!why.empty()) {
        PlatformDiag("cdromdrv", "%s: %s; the drive reports no disc", diagPath().c_str(), why.c_str());
        return MakeNoDisc(true, baseName() + ": " + why);
    }
    auto drive = std::make_shared<TestDrive>();
    static_cast<FaultPlan&>(*drive) = std::move(plan);
    drive->image = std::move(image);
    drive->imageEnd = imageEnd;
    drive->toc = std::make_shared<const Toc>(std::move(toc));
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
    return OpenScript(text, dir, std::string(), path);
}

std::shared_ptr<Backend> OpenTestDriveText(std::string_view text, const std::string& folder,
                                           const std::string& name) {
    return OpenScript(text, folder, folder, name);
}

}  // namespace cdromdrv
