// Disc images as a cue sheet and the files it names, read into the disc
// layout (layout.h) over sector sources (sources.h).
//
// The sheet is read as people write them: a UTF-8 byte-order mark (or UTF-16
// with its mark, converted; a sheet that is not UTF-8 is Windows-1252), CR
// LF, CR or LF line ends, tabs, keywords in any case, REM lines, names
// quoted or not. Our own scan validates every line completely, with its
// line number for the reason, and finds the structure:
// each FILE and its type, each TRACK with its number and mode, every INDEX
// with the FILE it stands in, PREGAP, POSTGAP, CATALOG. libcue then parses a
// normalised sheet built from the scan - upper-case keywords, one line per
// CD-Text item, ISRC and FLAGS as validated, a skeleton of FILE, TRACK and
// INDEX lines it cannot misread - and gives the CD-Text (TITLE, PERFORMER,
// SONGWRITER of the disc and of each track), ISRC and FLAGS. libcue cannot be
// handed the sheet itself: it takes upper-case keywords only, folds PREGAP
// into INDEX 00, loses a track's number and FILE type, and misplaces an INDEX
// 00 that stands in the previous FILE. It writes its parser's messages to
// standard error; they are caught (under the driver's open mutex) and become
// the reason, never the user's terminal.
//
// FILE types: BINARY (raw little-endian samples), MOTOROLA (big-endian),
// WAVE, AIFF and MP3 (decoded by the file's contents through libsndfile:
// WAV, AIFF, FLAC, Ogg ...; 16-bit stereo 44 100 Hz only). A name is looked
// up relative to the sheet's folder, never the working directory (see
// ResolveImageFile for the other forms).
//
// Layout: file sector 0 of the first FILE is sector 150 (00:02:00). A
// track's stored part runs from its first index point (INDEX 00, else INDEX
// 01) to the next track's first index point when that stands in the same
// FILE as the track's last point, else to that FILE's end; a track whose
// INDEX 00 stands at the end of the previous FILE and INDEX 01 at the start
// of its own (or whose INDEX 01 follows a FILE line inside the track) thus
// runs on across the files. Sectors of a FILE before its first track's first
// index point are not on the disc. A track's PREGAP is silence before its
// stored part, its POSTGAP silence after it, neither stored in any file,
// both inside the track's span, so later tracks move. Audio tracks are AUDIO;
// data tracks MODE1/2352 or MODE2/2352, their stored sectors read as silence
// (the driver refuses the data tracks themselves). The audio stored before
// track 1's INDEX 01 (INDEX 00 of an audio track 1) is the hidden track one
// audio, readable by sector.
//
// Refused, with the reason: a sheet that is not a regular file or larger
// than 1 MiB, binary bytes, an unknown FILE type or track mode, a line that
// does not parse, MM:SS:FF with seconds past 59 or frames past 74, index
// points out of order or past their file's end, a FILE named again after
// another (or naming the sheet itself), more than 99 FILE or TRACK entries,
// track numbers not consecutive, a file that is a directory or device or
// cannot be decoded, a gap or a disc past 99 minutes. What a sheet says
// beyond its audio (ISRC, CATALOG, FLAGS) is dropped when not sound, never
// the disc; unknown keywords are skipped, as players do.
#include <dlfcn.h>
#include <fcntl.h>
#include <libcue.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <array>
#include <bit>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string_view>

#include "layout.h"
#include "os2/ascii.h"
#include "os2/platform.h"

namespace cdromdrv {
namespace {

constexpr size_t kMaxCueBytes = 1 << 20;
constexpr size_t kMaxFiles = kMaxTrackNumber;
constexpr size_t kIsrcChars = 12;
constexpr size_t kCatalogDigits = 13;
constexpr size_t kMaxCapturedBytes = 4096;

// One index point as the sheet has it.
struct Point {
    int index = 0;
    int file = 0;         // into Sheet::files
    uint32_t sector = 0;  // sector within the file
    uint32_t disc = 0;    // the disc's sector, once laid out
};

struct SheetTrack {
    int number = 0;
    int line = 0;
    bool data = false;
    uint32_t pregap = 0, postgap = 0;
    bool havePregap = false, havePostgap = false;
    std::vector<Point> points;  // INDEX 00 (if any), 01, 02 ... in order
    std::string isrc, flags;
    std::string title, performer, songwriter;
};

struct SheetFile {
    std::string name;  // as written
    int line = 0;
    std::shared_ptr<SectorSource> source;
    uint32_t sectors = 0;
    bool raw = false;
};

struct Sheet {
    std::string catalog, title, performer, songwriter;
    std::vector<SheetFile> files;
    std::vector<SheetTrack> tracks;
};

// Writes c as UTF-8 at `at` (room for four bytes); gives the end.
constexpr char* PutUtf8(char* at, uint32_t c) {
    if (c < 0x80) {
        *at++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *at++ = static_cast<char>(0xC0 | c >> 6);
        *at++ = static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        *at++ = static_cast<char>(0xE0 | c >> 12);
        *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (c & 0x3F));
    } else {
        *at++ = static_cast<char>(0xF0 | c >> 18);
        *at++ = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        *at++ = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        *at++ = static_cast<char>(0x80 | (c & 0x3F));
    }
    return at;
}

constexpr size_t kWordBytes = sizeof(uint64_t);
constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
static_assert(std::endian::native == std::endian::little, "words of bytes are loaded first byte lowest");

// A high bit at each zero byte of v, and perhaps at bytes above one: the
// lowest is exact.
constexpr uint64_t ZeroBytes(uint64_t v) { return (v - kOnes) & ~v & kHighs; }

// The eight bytes of t from `at` on, or the n < 8 left of it in the low
// bytes of a word above zero bytes.
uint64_t LoadWord(std::string_view t, size_t at, size_t n) {
    uint64_t v = 0;
    if (n == kWordBytes) {
        memcpy(&v, t.data() + at, kWordBytes);
    } else if (t.size() >= kWordBytes) {
        memcpy(&v, t.data() + t.size() - kWordBytes, kWordBytes);  // the last eight, shifted down
        v >>= 8 * (kWordBytes - n);
    } else {
        for (size_t k = 0; k < n; ++k) v |= uint64_t(static_cast<uint8_t>(t[at + k])) << (8 * k);
    }
    return v;
}

// The end of the run of ASCII bytes (below 0x80; without `nul`, NUL
// ends the run too) from `at` in t. Eight bytes are looked at a time.
size_t AsciiRunEnd(std::string_view t, size_t at, bool nul) {
    while (at < t.size()) {
        size_t n = std::min(kWordBytes, t.size() - at);
        uint64_t v = LoadWord(t, at, n);
        uint64_t ends = (v & kHighs) | (nul ? 0 : ZeroBytes(v));
        // The zero bytes above the n loaded stand past the text's end.
        if (ends) return std::min(at + static_cast<size_t>(std::countr_zero(ends)) / 8, t.size());
        at += n;
    }
    return at;
}

// Whether a text is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view t) {
    for (size_t i = 0; i < t.size();) {
        uint8_t c = static_cast<uint8_t>(t[i]);
        if (c < 0x80) {
            i = AsciiRunEnd(t, i, true);
            continue;
        }
        size_t n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : 4;
        if (n == 4 || i + n >= t.size() + (n ? 0 : 1)) return false;
        uint32_t v = n == 0 ? c : c & (0x3F >> n);
        for (size_t k = 1; k <= n; ++k) {
            uint8_t d = static_cast<uint8_t>(t[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            v = v << 6 | (d & 0x3F);
        }
        static const uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
        if (v < kLeast[n] || v > 0x10FFFF || (v >= 0xD800 && v < 0xE000)) return false;
        i += n + 1;
    }
    return true;
}

// Windows-1252 bytes 0x80..0x9F (0: undefined there, kept as U+FFFD).
constexpr uint16_t kCp1252High[32] = {0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                  0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
                                  0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                  0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

// A Windows-1252 byte as UTF-8 (NUL and the bytes undefined there as
// U+FFFD), so that a sheet of many high bytes costs a look-up for each.
struct Cp1252Char {
    char bytes[3];
    uint8_t size;
};
constexpr std::array<Cp1252Char, 256> kCp1252AsUtf8 = [] {
    std::array<Cp1252Char, 256> table{};
    for (uint32_t c = 0; c < table.size(); ++c) {
        uint32_t u = c >= 0x80 && c < 0xA0 ? kCp1252High[c - 0x80] : c;
        char bytes[4] = {};
        size_t size = static_cast<size_t>(PutUtf8(bytes, u ? u : 0xFFFD) - bytes);
        for (size_t k = 0; k < size; ++k) table[c].bytes[k] = bytes[k];
        table[c].size = static_cast<uint8_t>(size);
    }
    return table;
}();

// The sheet's text as UTF-8: a UTF-8 mark dropped, UTF-16 with its mark
// converted (unpaired surrogates become U+FFFD), and a sheet that is not
// UTF-8 taken as Windows-1252, the code page rippers on Windows write by
// default, so that names and CD-Text come out as UTF-8. A sheet in UTF-8
// is answered in place; a converted one is kept in *converted.
std::string_view AsUtf8(std::string_view raw, std::string* converted) {
    if (raw.substr(0, 3) == "\xEF\xBB\xBF") return raw.substr(3);
    bool le = raw.substr(0, 2) == "\xFF\xFE", be = raw.substr(0, 2) == "\xFE\xFF";
    // The text is written in place into room for the longest it can become,
    // then cut to what was written.
    std::string& out = *converted;
    char* at;
    if (!le && !be) {
        if (IsUtf8(raw)) return raw;
        out.resize(raw.size() * 3);  // a byte becomes at most three (U+0800 and above)
        at = out.data();
        for (size_t i = 0; i < raw.size();) {
            // A run of ASCII but NUL goes over as it stands.
            size_t run = AsciiRunEnd(raw, i, false);
            memcpy(at, raw.data() + i, run - i);
            at += run - i;
            if (run == raw.size()) break;
            const Cp1252Char& c = kCp1252AsUtf8[static_cast<uint8_t>(raw[run])];
            memcpy(at, c.bytes, sizeof c.bytes);  // within the three bytes of room this byte has
            at += c.size;
            i = run + 1;
        }
        out.resize(static_cast<size_t>(at - out.data()));
        return out;
    }
    auto unit = [&](size_t i) {
        uint8_t a = static_cast<uint8_t>(raw[i]), b = static_cast<uint8_t>(raw[i + 1]);
        return static_cast<uint32_t>(le ? (b << 8 | a) : (a << 8 | b));
    };
    out.resize(raw.size() / 2 * 3);  // a unit becomes at most three bytes, a pair of units four
    at = out.data();
    for (size_t i = 2; i + 1 < raw.size(); i += 2) {
        uint32_t c = unit(i);
        if (c >= 0xD800 && c < 0xDC00 && i + 3 < raw.size() && unit(i + 2) >= 0xDC00 && unit(i + 2) < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
            i += 2;
        } else if (c >= 0xD800 && c < 0xE000) {
            c = 0xFFFD;
        }
        at = PutUtf8(at, c);
    }
    out.resize(static_cast<size_t>(at - out.data()));
    return out;
}

// The lines of a text, as views into it, one at a time; CR LF, LF and CR
// all end a line. The next CR and the next LF are each looked for once
// (find_first_of would search its set for every byte of the text).
struct LineCursor {
    std::string_view text;
    size_t at = 0;
    size_t cr = text.find('\r'), lf = text.find('\n');

    // The next line into *line; false after the last.
    bool Next(std::string_view* line) {
        if (at >= text.size()) return false;
        if (cr < at) cr = text.find('\r', at);
        if (lf < at) lf = text.find('\n', at);
        size_t end = std::min(cr, lf);
        if (end == std::string::npos) {
            *line = text.substr(at);
            at = text.size();
            return true;
        }
        *line = text.substr(at, end - at);
        at = end + (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n' ? 2 : 1);
        return true;
    }
};

bool Blank(char c) { return c == ' ' || c == '\t'; }

// The first byte of line from `at` on that is not a blank, else line.size().
size_t SkipBlanks(std::string_view line, size_t at) {
    while (at < line.size() && Blank(line[at])) ++at;
    return at;
}

// The first blank of line from `at` on, else line.size(). Eight bytes are
// looked at a time: the words of a sheet (names, CD-Text) are most of its
// bytes.
size_t WordEnd(std::string_view line, size_t at) {
    while (at < line.size()) {
        size_t n = std::min(kWordBytes, line.size() - at);
        uint64_t v = LoadWord(line, at, n);  // zero bytes past the line: no blanks
        uint64_t blanks = ZeroBytes(v ^ (' ' * kOnes)) | ZeroBytes(v ^ ('\t' * kOnes));
        if (blanks) return at + static_cast<size_t>(std::countr_zero(blanks)) / 8;
        at += n;
    }
    return at;
}

// The last byte of line that is not a blank, else npos.
size_t LastNonBlank(std::string_view line) {
    size_t at = line.size();
    while (at > 0 && Blank(line[at - 1])) --at;
    return at ? at - 1 : std::string::npos;
}

// The last blank of line at or before `at`, else npos.
size_t LastBlankAtOrBefore(std::string_view line, size_t at) {
    if (line.empty()) return std::string::npos;
    for (size_t i = std::min(at, line.size() - 1) + 1; i > 0; --i) {
        if (Blank(line[i - 1])) return i - 1;
    }
    return std::string::npos;
}

// Splits a cue line into words, as views into it; a double-quoted word may
// hold blanks. Fills *words, whose room the caller keeps from line to line.
void Words(std::string_view line, std::vector<std::string_view>* words) {
    words->clear();
    for (size_t i = SkipBlanks(line, 0); i < line.size(); i = SkipBlanks(line, i)) {
        if (line[i] == '"') {
            size_t close = line.find('"', i + 1);
            if (close == std::string::npos) close = line.size();
            words->push_back(line.substr(i + 1, close - i - 1));
            i = close + 1;
        } else {
            size_t end = WordEnd(line, i);
            words->push_back(line.substr(i, end - i));
            i = end;
        }
    }
}

// The keywords the scan acts on; every other first word is skipped.
enum class Keyword { kOther, kRem, kCdTextFile, kFile, kTrack, kIndex, kPregap, kPostgap, kFlags, kIsrc,
                     kCatalog, kTitle, kPerformer, kSongwriter };

// Up to eight characters as the word they fill, first character lowest,
// zero bytes after them (what a word of the sheet loads as, below).
constexpr uint64_t Packed(std::string_view s) {
    uint64_t v = 0;
    for (size_t i = 0; i < s.size() && i < kWordBytes; ++i) v |= uint64_t(static_cast<uint8_t>(s[i])) << (8 * i);
    return v;
}

// Eight bytes with the ASCII lower-case letters among them made upper case,
// every other byte kept: a letter is a byte whose low seven bits lie in
// 'a'..'z' and whose high bit is clear.
constexpr uint64_t AsciiUpper(uint64_t v) {
    uint64_t low7 = v & ~kHighs;
    uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;   // high bit: byte >= 'a'
    uint64_t pastZ = low7 + (0x80 - 'z' - 1) * kOnes;  // high bit: byte > 'z'
    return v - ((atLeastA & ~pastZ & ~v & kHighs) >> 2);  // 0x80 >> 2: 'a' - 'A'
}
static_assert(AsciiUpper(Packed("aZz{`@\x80\xE1")) == Packed("AZZ{`@\x80\xE1"));

// The keyword a word names, in any case of its ASCII letters. The word's
// bytes are loaded and folded eight at a time and looked up by one switch:
// a line's first word is looked at on every line of every sheet.
Keyword KeywordOf(std::string_view word) {
    constexpr size_t kLongest = 10;  // CDTEXTFILE, SONGWRITER
    if (word.empty() || word.size() > kLongest) return Keyword::kOther;
    char bytes[2 * kWordBytes] = {};
    memcpy(bytes, word.data(), word.size());
    uint64_t head, tail;
    memcpy(&head, bytes, kWordBytes);
    memcpy(&tail, bytes + kWordBytes, kWordBytes);
    head = AsciiUpper(head);
    tail = AsciiUpper(tail);
    // A word holds no zero byte (the sheet holds none), so a head with zero
    // bytes is the whole of a shorter word, and `tail` is zero for it.
    switch (head) {
    case Packed("REM"): return tail ? Keyword::kOther : Keyword::kRem;
    case Packed("FILE"): return tail ? Keyword::kOther : Keyword::kFile;
    case Packed("TRACK"): return tail ? Keyword::kOther : Keyword::kTrack;
    case Packed("INDEX"): return tail ? Keyword::kOther : Keyword::kIndex;
    case Packed("PREGAP"): return tail ? Keyword::kOther : Keyword::kPregap;
    case Packed("POSTGAP"): return tail ? Keyword::kOther : Keyword::kPostgap;
    case Packed("FLAGS"): return tail ? Keyword::kOther : Keyword::kFlags;
    case Packed("ISRC"): return tail ? Keyword::kOther : Keyword::kIsrc;
    case Packed("CATALOG"): return tail ? Keyword::kOther : Keyword::kCatalog;
    case Packed("TITLE"): return tail ? Keyword::kOther : Keyword::kTitle;
    case Packed("PERFORME"): return tail == Packed("R") ? Keyword::kPerformer : Keyword::kOther;
    case Packed("SONGWRIT"): return tail == Packed("ER") ? Keyword::kSongwriter : Keyword::kOther;
    case Packed("CDTEXTFI"): return tail == Packed("LE") ? Keyword::kCdTextFile : Keyword::kOther;
    }
    return Keyword::kOther;
}

// What follows the keyword: the quoted text, else the rest of the line
// without its outer blanks.
std::string Rest(std::string_view line, size_t keywordEnd) {
    size_t b = SkipBlanks(line, keywordEnd);
    if (b >= line.size()) return std::string();
    if (line[b] == '"') {
        size_t close = line.find('"', b + 1);
        return std::string(line.substr(b + 1, (close == std::string::npos ? line.size() : close) - b - 1));
    }
    size_t e = LastNonBlank(line);
    return std::string(line.substr(b, e + 1 - b));
}

bool AllDigits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

bool Alnum(const std::string& s) {
    for (char c : s) {
        if (!ascii::IsAlnum(c)) return false;
    }
    return true;
}

// A word's length for printf's "%.*s".
int Printed(std::string_view word) { return static_cast<int>(std::min<size_t>(word.size(), INT_MAX)); }

// The value of a word AllDigits accepts, of at most three digits.
int SmallNumber(std::string_view digits) {
    int v = 0;
    for (char c : digits) v = v * 10 + (c - '0');
    return v;
}

// Reads the sheet: a regular file (never blocking on a FIFO) of at most
// kMaxCueBytes.
bool ReadSheet(const std::string& path, std::string* text, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *why = "cannot read the cue sheet: " + ErrnoText(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0;
    if (!ok || !S_ISREG(st.st_mode)) {
        *why = ok ? "not a file" : "cannot read the cue sheet: " + ErrnoText(errno);
        close(fd);
        return false;
    }
    if (static_cast<uint64_t>(st.st_size) > kMaxCueBytes) {
        *why = "larger than 1 MiB: not a cue sheet";
        close(fd);
        return false;
    }
    std::string buf(static_cast<size_t>(st.st_size) + 1, '\0');
    size_t have = 0;
    while (have < buf.size()) {
        ssize_t got = read(fd, &buf[have], buf.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            if (got < 0) *why = "cannot read the cue sheet: " + ErrnoText(errno);
            break;
        }
        have += static_cast<size_t>(got);
    }
    close(fd);
    if (!why->empty()) return false;
    if (have > kMaxCueBytes) {
        *why = "larger than 1 MiB: not a cue sheet";
        return false;
    }
    buf.resize(have);
    *text = buf;
    return true;
}

// The scan: every line validated, the structure found and the files opened.
// Returns "" or the reason, "line N: ...".
struct Scanner {
    std::string dir;          // the sheet's folder, "" or ending in "/"
    FileStamp sheetStamp;
    Sheet sheet;
    int current = -1;         // into sheet.files: the file of the last INDEX

    std::string Line(int n, const std::string& what) const { return "line " + std::to_string(n) + ": " + what; }

    // The FILE line in effect, opened when its first INDEX needs it: a FILE
    // entry that holds no index point is never opened (writers leave them).
    struct Pending {
        std::string name, type;
        int line = 0;
        bool open = false;
    } pending;
    int fileLines = 0;

    std::string OpenPending() {
        pending.open = true;
        const std::string& name = pending.name;
        const std::string& type = pending.type;
        bool raw = type == "BINARY" || type == "MOTOROLA";
        int lineNo = pending.line;
        std::string path = ResolveImageFile(dir, name);
        std::string why;
        std::shared_ptr<SectorSource> source =
            raw ? OpenRawSource(path, type == "MOTOROLA", 0, &why) : OpenDecodedSource(path, &why);
        if (!source) return Line(lineNo, "FILE \"" + name + "\": " + why);
        if (source->Stamp().SameFile(sheetStamp)) return Line(lineNo, "FILE \"" + name + "\" is the sheet itself");
        for (size_t f = 0; f < sheet.files.size(); ++f) {
            if (!source->Stamp().SameFile(sheet.files[f].source->Stamp())) continue;
            if (f + 1 == sheet.files.size() && raw == sheet.files[f].raw) {  // the same FILE again
                current = static_cast<int>(f);
                return std::string();
            }
            return Line(lineNo, "FILE \"" + name + "\" named again after another file");
        }
        SheetFile file;
        file.name = name;
        file.line = lineNo;
        file.raw = raw;
        uint64_t sectors = source->Bytes() / kRawSectorBytes;
        if (source->Bytes() % kRawSectorBytes) {
            PlatformDiag("cdromdrv", "%s: %llu bytes past the last whole sector ignored", path.c_str(),
                         static_cast<unsigned long long>(source->Bytes() % kRawSectorBytes));
        }
        file.sectors = static_cast<uint32_t>(std::min<uint64_t>(sectors, UINT32_MAX));
        file.source = std::move(source);
        sheet.files.push_back(std::move(file));
        current = static_cast<int>(sheet.files.size()) - 1;
        return std::string();
    }

    std::string Scan(std::string_view text) {
        std::vector<std::string_view> w;
        LineCursor lines{text};
        std::string_view line;
        for (int n = 1; lines.Next(&line); ++n) {
            Words(line, &w);
            if (w.empty()) continue;
            Keyword key = KeywordOf(w[0]);
            size_t keyEnd = WordEnd(line, SkipBlanks(line, 0));
            SheetTrack* track = sheet.tracks.empty() ? nullptr : &sheet.tracks.back();
            std::string why;
            switch (key) {
            case Keyword::kRem:
            case Keyword::kCdTextFile:
                continue;
            case Keyword::kFile: {
                if (w.size() < 3) return Line(n, "FILE needs a name and a type");
                // An unquoted name may hold blanks: all between FILE and the type.
                std::string type = ascii::Upper(w.back());
                size_t typeAt = LastBlankAtOrBefore(line, LastNonBlank(line));
                std::string name = Rest(line.substr(0, typeAt), keyEnd);
                if (name.empty()) return Line(n, "FILE needs a name");
                if (type != "BINARY" && type != "MOTOROLA" && type != "WAVE" && type != "AIFF" && type != "MP3") {
                    return Line(n, "FILE type " + std::string(w.back()) +
                                       " not supported (BINARY, MOTOROLA, WAVE, AIFF)");
                }
                if (++fileLines > static_cast<int>(kMaxFiles)) return Line(n, "more than 99 FILE entries");
                pending = Pending{name, type, n, false};
                break;
            }
            case Keyword::kTrack: {
                if (w.size() != 3 || !AllDigits(w[1]) || w[1].size() > 3) return Line(n, "malformed TRACK");
                if (!fileLines) return Line(n, "TRACK before any FILE");
                if (sheet.tracks.size() == kMaxTrackNumber) return Line(n, "more than 99 TRACK entries");
                SheetTrack t;
                t.number = SmallNumber(w[1]);
                t.line = n;
                std::string mode = ascii::Upper(w[2]);
                if (mode != "AUDIO" && mode != "MODE1/2352" && mode != "MODE2/2352") {
                    return Line(n, "track mode " + std::string(w[2]) + " not read (AUDIO, MODE1/2352, MODE2/2352)");
                }
                t.data = mode != "AUDIO";
                if (t.number < 1 || t.number > static_cast<int>(kMaxTrackNumber)) {
                    return Line(n, "track number out of 1..99");
                }
                if (track && t.number != track->number + 1) return Line(n, "track numbers not consecutive");
                if (track && track->points.empty()) return Line(track->line, "TRACK without INDEX");
                sheet.tracks.push_back(t);
                break;
            }
            case Keyword::kIndex: {
                uint32_t at = 0;
                if (!track) return Line(n, "INDEX before any TRACK");
                if (w.size() != 3 || !AllDigits(w[1]) || w[1].size() > 3 || SmallNumber(w[1]) > 99) {
                    return Line(n, "malformed INDEX");
                }
                std::string number(w[1]), time(w[2]);
                if (!ParseMsf(time, &at)) return Line(n, "malformed time " + time + " (MM:SS:FF, FF below 75)");
                if (!pending.open) why = OpenPending();
                if (!why.empty()) return why;
                int index = SmallNumber(number);
                int expect = track->points.empty() ? -1 : track->points.back().index + 1;
                if (expect < 0 ? index > 1 : index != expect) return Line(n, "INDEX " + number + " out of order");
                Point p;
                p.index = index;
                p.file = current;
                p.sector = at;
                SheetFile& file = sheet.files[static_cast<size_t>(current)];
                if (at > file.sectors) {
                    return Line(n, "INDEX " + number + " " + time + " lies past the end of \"" + file.name + "\"");
                }
                // Within a file the points of all tracks increase.
                for (auto t = sheet.tracks.rbegin(); t != sheet.tracks.rend(); ++t) {
                    if (t->points.empty()) continue;
                    const Point& last = t->points.back();
                    if (last.file == current && (last.sector > at || (last.sector == at && index != 1))) {
                        return Line(n, "INDEX " + number + " " + time + " before the index point above it");
                    }
                    break;
                }
                track->points.push_back(p);
                break;
            }
            case Keyword::kPregap:
            case Keyword::kPostgap: {
                uint32_t gap = 0;
                bool pre = key == Keyword::kPregap;
                std::string name = pre ? "PREGAP" : "POSTGAP";
                if (!track) return Line(n, name + " before any TRACK");
                if (w.size() != 2 || !ParseMsf(std::string(w[1]), &gap)) return Line(n, "malformed " + name);
                if (gap >= 100u * kSectorsPerMinute) {
                    return Line(n, name + " " + std::string(w[1]) + " longer than a disc");
                }
                if (pre ? track->havePregap : track->havePostgap) return Line(n, name + " given twice");
                (pre ? track->havePregap : track->havePostgap) = true;
                (pre ? track->pregap : track->postgap) = gap;
                break;
            }
            case Keyword::kFlags: {
                if (!track) return Line(n, "FLAGS before any TRACK");
                // What a sheet says of a track beyond its audio never costs
                // the disc: a value that is not sound is dropped.
                std::string flags;
                for (size_t k = 1; k < w.size(); ++k) {
                    std::string f = ascii::Upper(w[k]);
                    if (f == "DCP" || f == "4CH" || f == "PRE" || f == "SCMS") flags += " " + f;
                    else PlatformDiag("cdromdrv", "line %d: unknown flag %.*s dropped", n, Printed(w[k]), w[k].data());
                }
                track->flags = flags;
                break;
            }
            case Keyword::kIsrc: {
                if (!track) return Line(n, "ISRC before any TRACK");
                std::string isrc;  // hyphens, as ISRCs are printed, are not part of it
                for (size_t k = 1; k < w.size(); ++k) {
                    for (char c : w[k]) {
                        if (c != '-') isrc += c;
                    }
                }
                if (isrc.size() == kIsrcChars && Alnum(isrc)) track->isrc = ascii::Upper(isrc);
                else PlatformDiag("cdromdrv", "line %d: malformed ISRC dropped", n);
                break;
            }
            case Keyword::kCatalog:
                if (w.size() == 2 && w[1].size() == kCatalogDigits && AllDigits(w[1])) sheet.catalog = w[1];
                else PlatformDiag("cdromdrv", "line %d: malformed CATALOG dropped", n);
                break;
            case Keyword::kTitle:
                (track ? track->title : sheet.title) = Rest(line, keyEnd);
                break;
            case Keyword::kPerformer:
                (track ? track->performer : sheet.performer) = Rest(line, keyEnd);
                break;
            case Keyword::kSongwriter:
                (track ? track->songwriter : sheet.songwriter) = Rest(line, keyEnd);
                break;
            case Keyword::kOther:
                // CD-Text this driver does not keep (COMPOSER, ARRANGER, MESSAGE ...) and
                // other writers' additions: skipped, as players do.
                PlatformDiag("cdromdrv", "line %d: %.*s skipped", n, Printed(w[0]), w[0].data());
                break;
            }
        }
        if (sheet.tracks.empty()) return "no TRACK entries";
        if (sheet.tracks.back().points.empty()) return Line(sheet.tracks.back().line, "TRACK without INDEX");
        for (const SheetTrack& t : sheet.tracks) {
            bool has1 = false;
            for (const Point& p : t.points) has1 |= p.index == 1;
            if (!has1) return Line(t.line, "track " + std::to_string(t.number) + " has no INDEX 01");
        }
        return std::string();
    }
};

// A value as a quoted cue word libcue reads back unchanged; "" when the value
// holds both quote characters or ends in a backslash (libcue's lexer takes
// a backslash before the closing quote for an escaped quote and would run
// on into the lines below): the scan's own value is kept then.
std::string Quoted(const std::string& v) {
    if (!v.empty() && v.back() == '\\') return std::string();
    if (v.find('"') == std::string::npos) return '"' + v + '"';
    if (v.find('\'') == std::string::npos) return '\'' + v + '\'';
    return std::string();
}

// The sheet libcue reads: disc CD-Text, then per track its mode, CD-Text,
// ISRC, FLAGS and one INDEX 01 in a single FILE.
std::string Normalised(const Sheet& sheet) {
    std::string out;
    auto text = [&](const char* key, const std::string& v, const char* indent) {
        std::string q = Quoted(v);
        if (!v.empty() && !q.empty()) out += std::string(indent) + key + " " + q + "\n";
    };
    text("TITLE", sheet.title, "");
    text("PERFORMER", sheet.performer, "");
    text("SONGWRITER", sheet.songwriter, "");
    out += "FILE \"image\" BINARY\n";
    for (size_t k = 0; k < sheet.tracks.size(); ++k) {
        const SheetTrack& t = sheet.tracks[k];
        char head[48];
        snprintf(head, sizeof head, "  TRACK %02zu %s\n", k + 1, t.data ? "MODE1/2352" : "AUDIO");
        out += head;
        text("TITLE", t.title, "    ");
        text("PERFORMER", t.performer, "    ");
        text("SONGWRITER", t.songwriter, "    ");
        if (!t.isrc.empty()) out += "    ISRC " + t.isrc + "\n";
        if (!t.flags.empty()) out += "    FLAGS" + t.flags + "\n";
        char index[48];
        snprintf(index, sizeof index, "    INDEX 01 00:%02zu:%02zu\n", k / kSectorsPerSecond, k % kSectorsPerSecond);
        out += index;
    }
    return out;
}

// Runs libcue's parser with its messages to standard error caught: they
// come back in *messages instead of reaching the user's terminal. The caller
// holds the driver's open mutex, so no other libcue parse runs meanwhile.
Cd* ParseCaught(const std::string& text, std::string* messages) {
    fflush(stderr);
    int saved = dup(STDERR_FILENO);
    int sink = memfd_create("cue-messages", MFD_CLOEXEC);
    bool redirected = saved >= 0 && sink >= 0 && dup2(sink, STDERR_FILENO) >= 0;
    Cd* cd = cue_parse_string(text.c_str());
    fflush(stderr);
    if (redirected) {
        dup2(saved, STDERR_FILENO);
        char buf[kMaxCapturedBytes];
        ssize_t got = pread(sink, buf, sizeof buf - 1, 0);
        if (got > 0) messages->assign(buf, static_cast<size_t>(got));
    }
    if (saved >= 0) close(saved);
    if (sink >= 0) close(sink);
    while (!messages->empty() && isspace(static_cast<unsigned char>(messages->back()))) messages->pop_back();
    return cd;
}

// libcue's cdtext_get. libcdio exports a function of the same name (with
// another record behind it), and whichever library the process loaded first
// wins the plain call: the one libcue holds is asked for by its handle.
using CdtextGet = const char* (*)(enum Pti, const Cdtext*);
CdtextGet CueCdtextGet() {
    static CdtextGet get = [] {
        Dl_info info = {};
        void* self = nullptr;
        if (dladdr(reinterpret_cast<void*>(&cue_parse_string), &info) && info.dli_fname) {
            self = dlopen(info.dli_fname, RTLD_LAZY | RTLD_NOLOAD);
        }
        void* sym = self ? dlsym(self, "cdtext_get") : nullptr;
        if (self) dlclose(self);  // still loaded: the driver links libcue
        return reinterpret_cast<CdtextGet>(sym);
    }();
    return get;
}

// libcue's value, else the scan's.
std::string FromCue(const Cdtext* text, Pti pti, const std::string& scanned) {
    CdtextGet get = CueCdtextGet();
    const char* v = text && get ? get(pti, text) : nullptr;
    return v ? std::string(v) : scanned;
}

// Lays the scanned tracks out on the disc; "" or the reason.
std::string LayOut(Sheet& sheet, DiscLayout* layout) {
    for (const SheetFile& f : sheet.files) layout->AddSource(f.source);
    for (size_t k = 0; k < sheet.tracks.size(); ++k) {
        SheetTrack& t = sheet.tracks[k];
        const Point& first = t.points.front();
        int lastFile = t.points.back().file;
        const Point* next = k + 1 < sheet.tracks.size() ? &sheet.tracks[k + 1].points.front() : nullptr;
        uint32_t pregapStart = layout->AddSilence(t.pregap);
        // The stored segments: first point's file from its sector, each later
        // file from its start, up to the end point.
        int endFile = lastFile;
        uint32_t endSector = next && next->file == lastFile ? next->sector
                                                            : sheet.files[static_cast<size_t>(lastFile)].sectors;
        for (int f = first.file; f <= endFile; ++f) {
            uint32_t from = f == first.file ? first.sector : 0;
            uint32_t to = f == endFile ? endSector : sheet.files[static_cast<size_t>(f)].sectors;
            if (to < from) return "line " + std::to_string(t.line) + ": track " + std::to_string(t.number) +
                                  " ends before it begins";
            if (layout->End() + uint64_t(to - from) >= 100u * kSectorsPerMinute) return "image longer than 99 minutes";
            uint32_t at = t.data ? layout->AddSilence(to - from)
                                 : layout->AddStored(f, uint64_t(from) * kRawSectorBytes, to - from);
            for (Point& p : t.points) {
                if (p.file == f) p.disc = at + (p.sector - from);
            }
        }
        layout->AddSilence(t.postgap);
        TrackEntry e;
        e.number = static_cast<uint8_t>(t.number);
        TrackText x;
        x.pregap = t.pregap;
        x.postgap = t.postgap;
        x.isrc = t.isrc;
        x.title = t.title;
        x.performer = t.performer;
        x.songwriter = t.songwriter;
        for (const Point& p : t.points) {
            if (p.index == 1) e.start = p.disc;
            if (p.index >= 2) x.indexes.push_back(p.disc);
        }
        // Two INDEX 01 at one place (a track without audio) pass the scan,
        // whose points only may not go back: named here, with the line.
        if (!layout->toc.tracks.empty() && e.start <= layout->toc.tracks.back().start)
            return "line " + std::to_string(t.line) + ": track " + std::to_string(t.number) +
                   " does not start after track " + std::to_string(layout->toc.tracks.back().number);
        bool stored0 = t.points.front().index == 0 && t.points.front().disc < e.start;
        if (t.pregap || stored0) x.index0 = t.pregap ? pregapStart : t.points.front().disc;
        if (k == 0 && !t.data && stored0) layout->toc.hiddenAudio = e.start - kLeadInSectors;
        layout->toc.tracks.push_back(e);
        layout->text.push_back(x);
    }
    layout->toc.leadOut = layout->End();
    layout->toc.first = layout->toc.tracks.front().number;
    layout->toc.last = layout->toc.tracks.back().number;
    return std::string();
}

// The disc of a sheet's bytes: `raw` the sheet as read, `dir` the folder
// its names count from ("" or ending in "/"), `cuePath` what diagnostics
// call it, `sheetStamp` the sheet's file (with no path for a sheet from
// memory, which the driver never re-checks).
std::shared_ptr<Backend> OpenSheet(const std::string& raw, const std::string& dir, const std::string& cuePath,
                                   const FileStamp& sheetStamp) {
    std::string name = BaseName(cuePath);
    auto refuse = [&](const std::string& why) {
        PlatformDiag("cdromdrv", "%s: %s; the drive reports no disc", cuePath.c_str(), why.c_str());
        return MakeNoDisc(true, name + ": " + why);
    };
    std::string converted;
    std::string_view text = AsUtf8(raw, &converted);
    if (text.find('\0') != std::string::npos) return refuse("not a cue sheet (binary bytes)");

    Scanner scan;
    scan.dir = dir;
    scan.sheetStamp = sheetStamp;
    std::string why = scan.Scan(text);
    if (!why.empty()) return refuse(why);
    Sheet& sheet = scan.sheet;

    std::string messages;
    Cd* cd = ParseCaught(Normalised(sheet), &messages);
    if (!cd) return refuse("the cue sheet does not parse" + (messages.empty() ? "" : " (" + messages + ")"));
    std::unique_ptr<Cd, void (*)(Cd*)> cdOwner(cd, cd_delete);
    if (!messages.empty()) PlatformDiag("cdromdrv", "%s: libcue: %s", cuePath.c_str(), messages.c_str());
    if (cd_get_ntrack(cd) != static_cast<int>(sheet.tracks.size())) return refuse("the cue sheet does not parse");

    DiscLayout layout;
    if (!scan.sheetStamp.path.empty()) layout.files.push_back(scan.sheetStamp);
    Cdtext* discText = cd_get_cdtext(cd);
    sheet.title = FromCue(discText, PTI_TITLE, sheet.title);
    sheet.performer = FromCue(discText, PTI_PERFORMER, sheet.performer);
    sheet.songwriter = FromCue(discText, PTI_SONGWRITER, sheet.songwriter);
    layout.catalog = sheet.catalog;
    layout.title = sheet.title;
    layout.performer = sheet.performer;
    layout.songwriter = sheet.songwriter;
    std::vector<uint8_t> controls;
    for (size_t k = 0; k < sheet.tracks.size(); ++k) {
        SheetTrack& t = sheet.tracks[k];
        Track* ct = cd_get_track(cd, static_cast<int>(k) + 1);
        if (!ct) return refuse("the cue sheet does not parse");
        Cdtext* tt = track_get_cdtext(ct);
        t.title = FromCue(tt, PTI_TITLE, t.title);
        t.performer = FromCue(tt, PTI_PERFORMER, t.performer);
        t.songwriter = FromCue(tt, PTI_SONGWRITER, t.songwriter);
        if (const char* isrc = track_get_isrc(ct)) t.isrc = isrc;
        controls.push_back(static_cast<uint8_t>(
            (t.data ? kControlData : 0) | (track_is_set_flag(ct, FLAG_COPY_PERMITTED) ? kControlCopyPermitted : 0) |
            (track_is_set_flag(ct, FLAG_PRE_EMPHASIS) ? kControlPreEmphasis : 0) |
            (track_is_set_flag(ct, FLAG_FOUR_CHANNEL) ? kControlFourChannel : 0)));
    }
    why = LayOut(sheet, &layout);
    if (!why.empty()) return refuse(why);
    for (size_t k = 0; k < controls.size(); ++k) layout.toc.tracks[k].control = controls[k];
    why = CheckLayout(layout);
    if (!why.empty()) return refuse(why);
    return MakeLayoutBackend(std::move(layout));
}

}  // namespace

std::shared_ptr<Backend> OpenCueImage(const std::string& cuePath) {
    std::string raw, why;
    if (!ReadSheet(cuePath, &raw, &why)) {
        PlatformDiag("cdromdrv", "%s: %s; the drive reports no disc", cuePath.c_str(), why.c_str());
        return MakeNoDisc(true, BaseName(cuePath) + ": " + why);
    }
    std::string dir;
    size_t slash = cuePath.rfind('/');
    if (slash != std::string::npos) dir = cuePath.substr(0, slash + 1);
    // The backend outlives any change of working directory: names count from
    // the sheet's folder as it was found now.
    if (cuePath[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd)) dir = std::string(cwd) + "/" + dir;
    }
    return OpenSheet(raw, dir, cuePath, FileStamp::Of(cuePath));
}

std::shared_ptr<Backend> OpenCueText(const std::string& text, const std::string& folder, const std::string& name) {
    std::string cuePath = folder + name;
    if (text.size() > kMaxCueBytes) {
        PlatformDiag("cdromdrv", "%s: larger than 1 MiB: not a cue sheet; the drive reports no disc", cuePath.c_str());
        return MakeNoDisc(true, name + ": larger than 1 MiB: not a cue sheet");
    }
    return OpenSheet(text, folder, cuePath, FileStamp());
}

}  // namespace cdromdrv
