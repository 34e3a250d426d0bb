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

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "internal.h"
#include "os2/crt.h"
#include "os2/platform.h"

namespace {

constexpr ULONG kFallbackCodePage = 437;
constexpr unsigned long kLastCodePoint = 0x10FFFF;
constexpr size_t kMaxHexDigits = 6;
constexpr size_t kCharBytes = 8;
// The most bytes one byte of a POSIX name gives in the system's form: a byte
// that is no UTF-8 becomes "%{xHH}". ("%{" and "\\" give "%{25}" and
// "%{5C}", a character of n bytes at most n bytes or "%{HHHHHH}", no more
// than 3n.)
constexpr size_t kMaxGrowth = 6;
// The most bytes one byte of the system's name gives in UTF-8 through the
// memo (a character's form of up to 6 bytes); a longer one (the memo's
// kLong) makes room for itself.
constexpr size_t kMaxCharGrowth = 6;

constexpr bool IsShiftJis(ULONG cp) {
    return cp == 932 || cp == 942 || cp == 943;
}

constexpr bool IsLeadByte(unsigned char b) {
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// Which bytes start a two-byte character: in Shift-JIS (the second table)
// its lead bytes, in a single-byte code page none.
struct LeadBytes {
    bool lead[2][256] = {};
    constexpr LeadBytes() {
        for (int b = 0; b < 256; ++b) lead[1][b] = IsLeadByte(static_cast<unsigned char>(b));
    }
};
constexpr LeadBytes kLeadTables;

std::string IconvName(ULONG cp) {
    if (IsShiftJis(cp)) return "IBM943";  // the home platform's Shift-JIS: 0x5C is "\"
    if (cp == 1004) return "CP1252";
    if (cp == 819) return "ISO-8859-1";
    return "IBM" + std::to_string(cp);
}

// The text a conversion writes, through a pointer into room made ahead:
// a loop makes room once for what a stretch of its input can give at most,
// and then each byte costs a store, not a call into the string and a check
// of its capacity. Cut to what was written at the end.
class Writer {
  public:
    explicit Writer(size_t room) : text_(room, '\0'), at_(text_.data()) {}
    // Makes room for n more bytes (beyond what was written).
    void Reserve(size_t n) {
        size_t used = static_cast<size_t>(at_ - text_.data());
        if (text_.size() - used < n) {
            text_.resize(used + n);
            at_ = text_.data() + used;
        }
    }
    // The writes below go into room made by Reserve: a byte, bytes, or
    // bytes stored from Next() on up to the end given to Advance.
    void Put(char c) { *at_++ = c; }
    void Put(const void* bytes, size_t n) {
        memcpy(at_, bytes, n);
        at_ += n;
    }
    // A fixed-size slot of bytes stored whole (room for all of it made), of
    // which the first n count: a copy of known size costs no call.
    template <size_t kSlot>
    void PutSlot(const char (&slot)[kSlot], size_t n) {
        memcpy(at_, slot, kSlot);
        at_ += n;
    }
    char* Next() { return at_; }
    void Advance(char* end) { at_ = end; }
    std::string Take() {
        text_.resize(static_cast<size_t>(at_ - text_.data()));
        return std::move(text_);
    }

  private:
    std::string text_;
    char* at_;
};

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
    const bool* leads;  // kLeadTables' table for the code page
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
    Codec c{cp, IsShiftJis(cp), ConverterLocked(cp, true), ConverterLocked(cp, false), nullptr, nullptr};
    if (c.toUtf8 == reinterpret_cast<iconv_t>(-1) || c.fromUtf8 == reinterpret_cast<iconv_t>(-1)) {
        c = Codec{kFallbackCodePage, false, ConverterLocked(kFallbackCodePage, true),
                  ConverterLocked(kFallbackCodePage, false), nullptr, nullptr};
    }
    Memo*& memo = Table().memos[c.cp];
    if (!memo) {
        memo = new Memo;
        if (c.shiftJis) memo->pairs.reset(new Memo::ToUtf8[Memo::kLeadBytes * 256]);
    }
    c.memo = memo;
    c.leads = kLeadTables.lead[c.shiftJis];
    lastCp = cp;
    last = c;
    return c;
}

// One character of the code page (one byte, or a Shift-JIS lead and trail
// byte) to UTF-8, as ConvertOne answers, written into room of
// kMaxCharGrowth bytes for each byte it is; a longer form makes room for
// itself and keeps that much room for the `rest` bytes after it. Caller
// holds the lock.
bool ToUtf8Locked(const Codec& codec, const char* in, size_t width, size_t rest, Writer& out) {
    const unsigned char* b = reinterpret_cast<const unsigned char*>(in);
    Memo::ToUtf8& e = width == 2 ? codec.memo->pairs.get()[Memo::LeadIndex(b[0]) * 256 + b[1]] : codec.memo->single[b[0]];
    if (e.state == Memo::ToUtf8::kBytes) {  // the memo's answer, once asked
        static_assert(sizeof e.bytes <= kMaxCharGrowth, "a character's slot fits the room of one byte");
        out.PutSlot(e.bytes, e.length);
        return true;
    }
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
            out.Put(e.bytes, e.length);
            return true;
        case Memo::ToUtf8::kLong: {
            std::string utf8;
            if (!ConvertOne(codec.toUtf8, in, width, utf8)) return false;
            out.Reserve(utf8.size() + kMaxCharGrowth * rest);
            out.Put(utf8.data(), utf8.size());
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
bool FromUtf8Locked(const Codec& codec, unsigned long cp, const char* utf8, size_t n, Writer& out) {
    std::unique_ptr<Memo::FromUtf8[]>& block = codec.memo->blocks.get()[cp / Memo::kBlock];
    if (!block) block.reset(new Memo::FromUtf8[Memo::kBlock]);
    Memo::FromUtf8& e = block.get()[cp % Memo::kBlock];
    if (e.state == Memo::FromUtf8::kBytes) {  // the memo's answer, once asked
        out.PutSlot(e.bytes, e.length);  // within the room of the n >= 2 bytes read
        return true;
    }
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
    out.PutSlot(e.bytes, e.length);  // within the room of the n >= 2 bytes read
    return true;
}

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

// The end of the run of plain bytes from p, before end.
const unsigned char* PlainRunEnd(const unsigned char* p, const unsigned char* end, bool separators) {
    const bool* stop = kStopBytes.stop[separators];
    while (p < end && !stop[*p]) ++p;
    return p;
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

int HexValue(unsigned char c) { return kHexValues.value[c]; }

// Writes the UTF-8 form of cp (at most 4 bytes).
void WriteUtf8(Writer& out, unsigned long cp) {
    char* w = out.Next();
    if (cp < 0x80) {
        *w++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *w++ = static_cast<char>(0xC0 | (cp >> 6));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *w++ = static_cast<char>(0xE0 | (cp >> 12));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *w++ = static_cast<char>(0xF0 | (cp >> 18));
        *w++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *w++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *w++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    out.Advance(w);
}

// Reads an escape at p (a "%"; the text NUL-terminated); on success writes
// what it stands for to out and returns the end of the escape, else null
// (the "%" is plain). What it writes (at most 4 bytes) is never longer than
// the escape, so room for the text read makes room for it. Each byte is
// read only when the one before it belongs to the escape, so never past the
// NUL.
const unsigned char* ReadEscape(const unsigned char* p, Writer& out) {
    if (p[0] != '%' || p[1] != '{') return nullptr;
    const unsigned char* q = p + 2;
    if (*q == 'x') {
        // Only bytes above 0x7F are escaped this way: a NUL or a "/" from an
        // escape would cut a name or split it. A first digit below 8 (or
        // none, -1) is no such byte.
        int hi = HexValue(q[1]);
        if (hi < 8) return nullptr;
        int lo = HexValue(q[2]);
        if (lo < 0 || q[3] != '}') return nullptr;
        out.Put(static_cast<char>(hi * 16 + lo));
        return q + 4;  // "%{xHH}"
    }
    // The run of digits ends at the first byte that is none (the NUL at the
    // latest); more than kMaxHexDigits of them is no escape.
    const unsigned char* digits = q;
    unsigned long value = 0;
    for (int v; (v = HexValue(*q)) >= 0; ++q) value = value * 16 + static_cast<unsigned long>(v);
    size_t count = static_cast<size_t>(q - digits);
    if (count == 0 || count > kMaxHexDigits || *q != '}') return nullptr;
    if (value == 0 || value == '/' || value > kLastCodePoint || (value >= 0xD800 && value <= 0xDFFF)) return nullptr;
    WriteUtf8(out, value);
    return q + 1;
}

// The UTF-8 forms a lead byte starts (Unicode's table of well-formed byte
// sequences): the length, and the range the second byte must lie in; every
// later byte lies in 0x80-0xBF. So no overlong form, no surrogate and
// nothing beyond U+10FFFF is read as a character. For the bytes above
// 0x7F; length 0: no lead byte.
struct Utf8Lead {
    uint8_t length = 0;
    uint8_t secondLow = 0;
    uint8_t secondHigh = 0;
};
struct Utf8Leads {
    Utf8Lead lead[256] = {};
    constexpr Utf8Leads() {
        for (int b = 0xC2; b <= 0xF4; ++b) {
            lead[b].length = b <= 0xDF ? 2 : b <= 0xEF ? 3 : 4;
            lead[b].secondLow = b == 0xE0 ? 0xA0 : b == 0xF0 ? 0x90 : 0x80;
            lead[b].secondHigh = b == 0xED ? 0x9F : b == 0xF4 ? 0x8F : 0xBF;
        }
    }
};
constexpr Utf8Leads kUtf8Leads;

// Length of the UTF-8 character at p (a byte above 0x7F) before end, its
// code point in cp; 0 when the bytes form none.
size_t Utf8Length(const unsigned char* p, const unsigned char* end, unsigned long& cp) {
    unsigned char b = *p;
    const Utf8Lead& lead = kUtf8Leads.lead[b];
    size_t n = lead.length;
    if (n == 0 || end - p < static_cast<ptrdiff_t>(n)) return 0;
    unsigned char second = p[1];
    if (second < lead.secondLow || second > lead.secondHigh) return 0;
    cp = (static_cast<unsigned long>(b & (0x7F >> n)) << 6) | (second & 0x3F);
    if (n >= 3) {
        if ((p[2] & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (p[2] & 0x3F);
        if (n == 4) {
            if ((p[3] & 0xC0) != 0x80) return 0;
            cp = (cp << 6) | (p[3] & 0x3F);
        }
    }
    return n;
}

constexpr char kHexDigits[] = "0123456789ABCDEF";

// "%{HHHH}": upper-case hex digits, no leading zeros.
void WriteEscape(Writer& out, unsigned long cp) {
    char text[kMaxHexDigits * 2 + 3];  // written from the end back
    char* at = text + sizeof text;
    *--at = '}';
    do {
        *--at = kHexDigits[cp & 15];
        cp >>= 4;
    } while (cp);
    *--at = '{';
    *--at = '%';
    out.Put(at, static_cast<size_t>(text + sizeof text - at));
}

// "%{xHH}".
void WriteRawEscape(Writer& out, unsigned char byte) {
    char* w = out.Next();
    w[0] = '%';
    w[1] = '{';
    w[2] = 'x';
    w[3] = kHexDigits[byte >> 4];
    w[4] = kHexDigits[byte & 15];
    w[5] = '}';
    out.Advance(w + 6);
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
    if (!text) return std::string();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    const unsigned char* end = p + strlen(text);
    // Room for the text as it stands: a plain byte, a separator and an
    // escape never give more bytes than they are; the first character of
    // the code page makes room for what the rest can give.
    Writer out(static_cast<size_t>(end - p));
    // The converters are needed only from the first byte above 0x7F on:
    // most names are ASCII and convert without the lock.
    Converters& c = Table();
    std::unique_lock<std::mutex> lock(c.mutex, std::defer_lock);
    Codec codec{};
    while (p < end) {
        unsigned char b = *p;
        if (b >= 0x80) {
            if (!lock.owns_lock()) {
                lock.lock();
                codec = CodecLocked();
                // From here on a byte may give kMaxCharGrowth.
                out.Reserve(kMaxCharGrowth * static_cast<size_t>(end - p));
            }
            // A run of characters of the code page.
            do {
                const unsigned char* next = p + 1;
                if (codec.shiftJis && codec.leads[*p] && next < end) ++next;  // a lead byte and its trail byte
                size_t width = static_cast<size_t>(next - p);
                if (!ToUtf8Locked(codec, reinterpret_cast<const char*>(p), width, static_cast<size_t>(end - next), out)) {
                    out.Put(p, width);  // no character of the code page: the bytes as they are
                }
                p = next;
            } while (p < end && *p >= 0x80);
        } else if (b == '%') {
            const unsigned char* next = ReadEscape(p, out);
            if (next) {
                p = next;
            } else {
                out.Put('%');
                ++p;
            }
        } else if (path && (b == '\\' || b == '/')) {
            out.Put('/');
            ++p;
        } else {
            // A run of plain bytes goes over as it stands.
            const unsigned char* run = PlainRunEnd(p + 1, end, path);
            out.Put(p, static_cast<size_t>(run - p));
            p = run;
        }
    }
    return out.Take();
}

std::string NameFromPosix(const std::string& name, NameForm form) {
    Converters& c = Table();
    std::lock_guard<std::mutex> lock(c.mutex);
    Codec codec = CodecLocked();
    const unsigned char* p = reinterpret_cast<const unsigned char*>(name.data());
    const unsigned char* end = p + name.size();
    const bool separators = form != NameForm::kText;
    // A name of plain ASCII goes over as it stands; from the first byte that
    // is not, each byte gives at most kMaxGrowth, so room for that many
    // from there on is all the loop needs.
    const unsigned char* run = PlainRunEnd(p, end, separators);
    Writer out(static_cast<size_t>(run - p) + kMaxGrowth * static_cast<size_t>(end - run));
    out.Put(p, static_cast<size_t>(run - p));
    p = run;
    while (p < end) {
        unsigned char b = *p;
        if (b >= 0x80) {
            unsigned long cp = 0;
            size_t n = Utf8Length(p, end, cp);
            if (n == 0) {
                WriteRawEscape(out, b);
                ++p;
            } else {
                if (!FromUtf8Locked(codec, cp, reinterpret_cast<const char*>(p), n, out)) WriteEscape(out, cp);
                p += n;
            }
        } else if (b == '%') {
            if (p + 1 < end && p[1] == '{') {
                WriteEscape(out, '%');
            } else {
                out.Put('%');
            }
            ++p;
        } else if (separators && b == '\\') {
            WriteEscape(out, '\\');  // else it would separate
            ++p;
        } else if (separators && b == '/') {
            // The system's separator in a path; kept in a name (no POSIX
            // name holds one).
            out.Put(form == NameForm::kPath ? '\\' : '/');
            ++p;
        } else {
            run = PlainRunEnd(p + 1, end, separators);
            out.Put(p, static_cast<size_t>(run - p));
            p = run;
        }
    }
    return out.Take();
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
