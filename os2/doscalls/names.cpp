// Names between the process code page and the file system.
//
// The system sees every name in the process code page (DosQueryCp's first
// answer): the paths it passes in, the names listings and current
// directories hand out, program arguments, environment values. The file
// system holds UTF-8. Every call that takes or returns a name converts here,
// so that system code never sees raw UTF-8 and splits names as its code page
// demands (a Shift-JIS trail byte may be 0x5C).
//
// The escape. A character the code page cannot hold, and a byte of a POSIX
// name that is no UTF-8, still reach the system, as ASCII text:
//     %{HHHH}   the Unicode character U+HHHH (1 to 6 hex digits, upper case
//               when written; either case read), e.g. "語" in 850 is %{8A9E}
//     %{xHH}    the raw byte 0xHH of a name that is not UTF-8
// A "%" that a "{" follows is itself written %{25}, and a "\" inside a POSIX
// name (a separator to the system) %{5C}, so that every name a listing
// hands out opens the same file again and a name without "%{" reads as it
// stands. Written by the system, "%{" followed by anything else is plain
// text, and so is an escape that would stand for a NUL or a "/" (which
// would cut or split a name). A character is written in the code page only when it converts back
// to itself; any other (one that the code page maps many-to-one, say) is
// escaped too. Bytes of the system's names that are no character of its
// code page go to the file system unchanged.
#include <iconv.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal.h"
#include "os2/crt.h"
#include "os2/platform.h"

namespace {

constexpr ULONG kFallbackCodePage = 437;
constexpr unsigned long kLastCodePoint = 0x10FFFF;
constexpr size_t kMaxHexDigits = 6;
constexpr size_t kCharBytes = 8;

bool IsShiftJis(ULONG cp) {
    return cp == 932 || cp == 942 || cp == 943;
}

bool IsLeadByte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

std::string IconvName(ULONG cp) {
    if (IsShiftJis(cp)) return "IBM943";  // the home platform's Shift-JIS: 0x5C is "\"
    if (cp == 1004) return "CP1252";
    if (cp == 819) return "ISO-8859-1";
    return "IBM" + std::to_string(cp);
}

// What each character of a code page converts to, memoised: iconv, reset
// before each character, answers a pure function of the character, so the
// memo answers exactly what iconv would. One memo per code page, made with
// its converters and kept for the life of the process; read and filled under
// the converters' lock. Bounded: 256 single bytes, the 60 x 256 two-byte
// characters of Shift-JIS, and the code points in blocks of 256 filled as
// they are first asked (at most 0x1100 blocks of 1 KB).
struct Memo {
    // A character of the code page to UTF-8.
    struct ToUtf8 {
        enum : uint8_t { kUnasked, kNone, kBytes, kLong } state = kUnasked;  // kLong: too long to keep, ask iconv
        uint8_t length = 0;
        char bytes[6] = {};
    };
    // A code point above 0x7F to the code page: its form, or an escape.
    struct FromUtf8 {
        enum : uint8_t { kUnasked, kEscape, kBytes } state = kUnasked;
        uint8_t length = 0;
        char bytes[2] = {};
    };
    static constexpr size_t kLeadBytes = 60;  // 0x81-0x9F and 0xE0-0xFC
    static constexpr size_t kBlock = 256;

    ToUtf8 single[256];
    std::unique_ptr<ToUtf8[]> pairs;  // Shift-JIS only: [lead index * 256 + trail]
    std::unique_ptr<std::unique_ptr<FromUtf8[]>[]> blocks{new std::unique_ptr<FromUtf8[]>[(kLastCodePoint + 1) / kBlock]};

    static size_t LeadIndex(unsigned char lead) { return lead <= 0x9F ? lead - 0x81u : lead - 0xE0u + 31u; }
};

struct Codec {
    ULONG cp;
    bool shiftJis;
    iconv_t toUtf8;
    iconv_t fromUtf8;
    Memo* memo;
};

// One converter per code page and direction, opened on first use; iconv_t
// is not safe for concurrent use, so each conversion holds the lock.
struct Converters {
    std::mutex mutex;
    std::map<std::pair<ULONG, bool>, iconv_t> open;
    std::map<ULONG, Memo*> memos;  // never freed: codecs keep pointers into them
};

Converters& Table() {
    static Converters* c = new Converters;  // outlives static destructors of users
    return *c;
}

// Caller holds the lock; (iconv_t)-1 when iconv knows no table for cp.
iconv_t ConverterLocked(ULONG cp, bool toUtf8) {
    Converters& c = Table();
    auto key = std::make_pair(cp, toUtf8);
    auto it = c.open.find(key);
    if (it != c.open.end()) return it->second;
    std::string name = IconvName(cp);
    iconv_t cd = toUtf8 ? iconv_open("UTF-8", name.c_str()) : iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::string alt = "CP" + std::to_string(cp);
        cd = toUtf8 ? iconv_open("UTF-8", alt.c_str()) : iconv_open(alt.c_str(), "UTF-8");
    }
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        PlatformDiag("doscalls", "code page %u has no conversion table; names read as code page %u",
                     static_cast<unsigned>(cp), static_cast<unsigned>(kFallbackCodePage));
    }
    c.open[key] = cd;
    return cd;
}

// Converts one whole character; false when iconv cannot.
bool ConvertOne(iconv_t cd, const char* in, size_t length, std::string& out) {
    if (cd == reinterpret_cast<iconv_t>(-1)) return false;
    char buffer[kCharBytes * 2];
    char* src = const_cast<char*>(in);
    size_t left = length;
    char* dst = buffer;
    size_t room = sizeof buffer;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    if (iconv(cd, &src, &left, &dst, &room) == static_cast<size_t>(-1) || left != 0) return false;
    if (iconv(cd, nullptr, nullptr, &dst, &room) == static_cast<size_t>(-1)) return false;
    out.assign(buffer, static_cast<size_t>(dst - buffer));
    return !out.empty();
}

// The current code page's converters; a code page without a table falls
// back to 437. Caller holds the lock. The answer for the last code page asked
// is kept: a converter, once opened (or found missing), stays what it is.
Codec CodecLocked() {
    static ULONG lastCp = 0;
    static Codec last{};
    ULONG cp = os2::CurrentCodePage();
    if (cp == lastCp) return last;
    Codec c{cp, IsShiftJis(cp), ConverterLocked(cp, true), ConverterLocked(cp, false), nullptr};
    if (c.toUtf8 == reinterpret_cast<iconv_t>(-1) || c.fromUtf8 == reinterpret_cast<iconv_t>(-1)) {
        c = Codec{kFallbackCodePage, false, ConverterLocked(kFallbackCodePage, true),
                  ConverterLocked(kFallbackCodePage, false), nullptr};
    }
    Memo*& memo = Table().memos[c.cp];
    if (!memo) {
        memo = new Memo;
        if (c.shiftJis) memo->pairs.reset(new Memo::ToUtf8[Memo::kLeadBytes * 256]);
    }
    c.memo = memo;
    lastCp = cp;
    last = c;
    return c;
}

// One character of the code page (one byte, or a Shift-JIS lead and trail
// byte) to UTF-8, as ConvertOne answers. Caller holds the lock.
bool ToUtf8Locked(const Codec& codec, const char* in, size_t width, std::string& out) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(in);
    Memo::ToUtf8& e = width == 2 ? codec.memo->pairs[Memo::LeadIndex(b[0]) * 256 + b[1]] : codec.memo->single[b[0]];
    if (e.state == Memo::ToUtf8::kUnasked) {
        std::string utf8;
        if (!ConvertOne(codec.toUtf8, in, width, utf8)) {
            e.state = Memo::ToUtf8::kNone;
        } else if (utf8.size() > sizeof e.bytes) {
            e.state = Memo::ToUtf8::kLong;
        } else {
            memcpy(e.bytes, utf8.data(), utf8.size());
            e.length = static_cast<uint8_t>(utf8.size());
            e.state = Memo::ToUtf8::kBytes;
        }
    }
    switch (e.state) {
        case Memo::ToUtf8::kBytes:
            out.append(e.bytes, e.length);
            return true;
        case Memo::ToUtf8::kLong: {
            std::string utf8;
            if (!ConvertOne(codec.toUtf8, in, width, utf8)) return false;
            out += utf8;
            return true;
        }
        default:
            return false;
    }
}

// The form of code point cp (above 0x7F; its UTF-8 is utf8[0..n)) in the
// code page: appended to out, or false when it must be escaped. A character
// is written in the code page only when it converts back to itself, and
// only as a form that reads back as one character: a first byte below 0x80
// would read as a separator or an escape, and in Shift-JIS a lead byte
// starts exactly the two-byte forms. Caller holds the lock.
bool FromUtf8Locked(const Codec& codec, unsigned long cp, const char* utf8, size_t n, std::string& out) {
    std::unique_ptr<Memo::FromUtf8[]>& block = codec.memo->blocks[cp / Memo::kBlock];
    if (!block) block.reset(new Memo::FromUtf8[Memo::kBlock]);
    Memo::FromUtf8& e = block[cp % Memo::kBlock];
    if (e.state == Memo::FromUtf8::kUnasked) {
        std::string bytes, back;
        bool kept = ConvertOne(codec.fromUtf8, utf8, n, bytes) &&
                    ConvertOne(codec.toUtf8, bytes.data(), bytes.size(), back) &&
                    back.compare(0, std::string::npos, utf8, n) == 0;
        if (kept) {
            unsigned char first = static_cast<unsigned char>(bytes[0]);
            bool lead = codec.shiftJis && IsLeadByte(first);
            kept = first >= 0x80 && bytes.size() == (lead ? 2u : 1u);
        }
        if (kept) {
            memcpy(e.bytes, bytes.data(), bytes.size());
            e.length = static_cast<uint8_t>(bytes.size());
            e.state = Memo::FromUtf8::kBytes;
        } else {
            e.state = Memo::FromUtf8::kEscape;
        }
    }
    if (e.state != Memo::FromUtf8::kBytes) return false;
    out.append(e.bytes, e.length);
    return true;
}

// The value of each byte as a hex digit, -1 for a byte that is none.
struct HexDigits {
    int8_t value[256] = {};
    constexpr HexDigits() {
        for (int b = 0; b < 256; ++b) {
            value[b] = b >= '0' && b <= '9' ? b - '0' : b >= 'A' && b <= 'F' ? b - 'A' + 10
                       : b >= 'a' && b <= 'f' ? b - 'a' + 10 : -1;
        }
    }
};
constexpr HexDigits kHexValues;

int HexValue(char c) { return kHexValues.value[static_cast<unsigned char>(c)]; }

void AppendUtf8(std::string& out, unsigned long cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Reads an escape at text[0] ("%{"...); on success appends what it stands
// for to out and returns its length, else 0 (the text is plain).
size_t ReadEscape(const char* text, std::string& out) {
    if (text[0] != '%' || text[1] != '{') return 0;
    const char* p = text + 2;
    if (*p == 'x') {
        int hi = HexValue(p[1]);
        int lo = hi < 0 ? -1 : HexValue(p[2]);
        // Only bytes above 0x7F are escaped this way: a NUL or a "/" from an
        // escape would cut a name or split it.
        if (lo < 0 || p[3] != '}' || hi < 8) return 0;
        out += static_cast<char>(hi * 16 + lo);
        return 6;  // "%{xHH}"
    }
    unsigned long value = 0;
    size_t digits = 0;
    for (int v; digits < kMaxHexDigits && (v = HexValue(p[digits])) >= 0; ++digits) {
        value = value * 16 + static_cast<unsigned long>(v);
    }
    if (digits == 0 || p[digits] != '}') return 0;
    if (value == 0 || value == '/' || value > kLastCodePoint || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    AppendUtf8(out, value);
    return 2 + digits + 1;
}

// Length of the UTF-8 character at text (validated: no overlong forms, no
// surrogates, nothing beyond U+10FFFF), 0 when the byte starts none.
size_t Utf8Length(const unsigned char* t, size_t left, unsigned long& cp) {
    unsigned char b = t[0];
    size_t n;
    unsigned long min;
    if (b < 0x80) {
        cp = b;
        return 1;
    } else if (b >= 0xC2 && b <= 0xDF) {
        n = 2;
        cp = b & 0x1F;
        min = 0x80;
    } else if (b >= 0xE0 && b <= 0xEF) {
        n = 3;
        cp = b & 0x0F;
        min = 0x800;
    } else if (b >= 0xF0 && b <= 0xF4) {
        n = 4;
        cp = b & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n > left) return 0;
    for (size_t i = 1; i < n; ++i) {
        if ((t[i] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (t[i] & 0x3F);
    }
    if (cp < min || cp > kLastCodePoint || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// The bytes that end a run of plain ASCII in a name: every byte above 0x7F,
// "%", and with separators (the second table) "\\" and "/".
struct StopBytes {
    bool stop[2][256] = {};
    constexpr StopBytes() {
        for (int separators = 0; separators < 2; ++separators) {
            for (int b = 0x80; b <= 0xFF; ++b) stop[separators][b] = true;
            stop[separators][static_cast<unsigned char>('%')] = true;
        }
        stop[1][static_cast<unsigned char>('\\')] = stop[1][static_cast<unsigned char>('/')] = true;
    }
};
constexpr StopBytes kStopBytes;

// The end of the run of plain bytes from `at` in t[0..length).
size_t PlainRunEnd(const unsigned char* t, size_t at, size_t length, bool separators) {
    const bool* stop = kStopBytes.stop[separators];
    while (at < length && !stop[t[at]]) ++at;
    return at;
}

// "%{HHHH}": upper-case hex digits, no leading zeros.
void AppendEscape(std::string& out, unsigned long cp) {
    char text[kMaxHexDigits * 2 + 3];  // written from the end back
    size_t at = sizeof text;
    text[--at] = '}';
    do {
        text[--at] = kHexDigits[cp & 15];
        cp >>= 4;
    } while (cp);
    text[--at] = '{';
    text[--at] = '%';
    out.append(text + at, sizeof text - at);
}

// "%{xHH}".
void AppendRawEscape(std::string& out, unsigned char byte) {
    const char text[] = {'%', '{', 'x', kHexDigits[byte >> 4], kHexDigits[byte & 15], '}'};
    out.append(text, sizeof text);
}

}  // namespace

namespace os2 {

ULONG CurrentCodePage() {
    ULONG pages[1] = {};
    ULONG bytes = 0;
    APIRET rc = DosQueryCp(sizeof pages, pages, &bytes);
    if ((rc != NO_ERROR && rc != ERROR_CPLIST_TOO_SMALL) || bytes < sizeof(ULONG) || !pages[0]) {
        return kFallbackCodePage;
    }
    return pages[0];
}

size_t LastSeparator(const char* text) {
    bool shiftJis = IsShiftJis(CurrentCodePage());
    size_t found = std::string::npos;
    for (size_t i = 0; text[i]; ++i) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (b == '\\' || b == '/') {
            found = i;
        } else if (shiftJis && IsLeadByte(b) && text[i + 1]) {
            ++i;
        }
    }
    return found;
}

std::string NameToPosix(const char* text, bool path) {
    std::string out;
    if (!text) return out;
    size_t length = strlen(text);
    out.reserve(length);
    // The converters are needed only from the first byte above 0x7F on:
    // most names are ASCII and convert without the lock.
    Converters& c = Table();
    std::unique_lock<std::mutex> lock(c.mutex, std::defer_lock);
    Codec codec{};
    size_t i = 0;
    while (i < length) {
        unsigned char b = static_cast<unsigned char>(text[i]);
        if (path && (b == '\\' || b == '/')) {
            out += '/';
            ++i;
            continue;
        }
        if (b < 0x80 && b != '%') {
            // A run of plain bytes goes over as it stands.
            size_t end = PlainRunEnd(reinterpret_cast<const unsigned char*>(text), i + 1, length, path);
            out.append(text + i, end - i);
            i = end;
            continue;
        }
        if (b < 0x80) {
            size_t used = ReadEscape(text + i, out);
            if (used) {
                i += used;
            } else {
                out += static_cast<char>(b);
                ++i;
            }
            continue;
        }
        if (!lock.owns_lock()) {
            lock.lock();
            codec = CodecLocked();
        }
        size_t width = 1;
        if (codec.shiftJis && IsLeadByte(b) && i + 1 < length) {
            width = 2;
        }
        if (!ToUtf8Locked(codec, text + i, width, out)) {
            out.append(text + i, width);  // no character of the code page: the bytes as they are
        }
        i += width;
    }
    return out;
}

std::string NameFromPosix(const std::string& name, NameForm form) {
    std::string out;
    out.reserve(name.size());
    Converters& c = Table();
    std::lock_guard<std::mutex> lock(c.mutex);
    Codec codec = CodecLocked();
    const unsigned char* t = reinterpret_cast<const unsigned char*>(name.data());
    size_t left = name.size();
    size_t i = 0;
    while (i < left) {
        // A run of plain ASCII goes over as it stands.
        size_t end = PlainRunEnd(t, i, left, form != NameForm::kText);
        if (end > i) {
            out.append(name, i, end - i);
            i = end;
            continue;
        }
        unsigned long cp = 0;
        size_t n = Utf8Length(t + i, left - i, cp);
        if (n == 0) {
            AppendRawEscape(out, t[i]);
            ++i;
            continue;
        }
        if (cp == '/' && form == NameForm::kPath) {
            out += '\\';
        } else if ((cp == '\\' && form != NameForm::kText) || (cp == '%' && i + 1 < left && t[i + 1] == '{')) {
            AppendEscape(out, cp);
        } else if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else {
            if (!FromUtf8Locked(codec, cp, name.data() + i, n, out)) AppendEscape(out, cp);
        }
        i += n;
    }
    return out;
}

}  // namespace os2

OS2_API char** CrtArgumentsInCodePage(int argc, char** argv) {
    if (!argv || argc < 0) return nullptr;
    // Kept for the life of the process, as main's own arguments are.
    struct Arguments {
        std::vector<std::string> texts;
        std::vector<char*> vector;
    };
    static std::mutex* mutex = new std::mutex;
    static std::vector<Arguments*>* kept = new std::vector<Arguments*>;
    auto* a = new Arguments;
    for (int i = 0; i < argc; ++i) {
        a->texts.push_back(argv[i] ? os2::NameFromPosix(argv[i], os2::NameForm::kText) : std::string());
    }
    for (std::string& t : a->texts) a->vector.push_back(t.data());
    a->vector.push_back(nullptr);
    std::lock_guard<std::mutex> lock(*mutex);
    kept->push_back(a);
    return a->vector.data();
}

OS2_API APIRET PlatformNameToCodePage(PCSZ utf8, char* name, ULONG cb) {
    if (!utf8 || !name || cb == 0) return ERROR_INVALID_PARAMETER;
    std::string out = os2::NameFromPosix(utf8, os2::NameForm::kText);
    if (out.size() + 1 > cb) return ERROR_FILENAME_EXCED_RANGE;
    memcpy(name, out.c_str(), out.size() + 1);
    return NO_ERROR;
}
