// Texts of the home platform's code pages to Unicode and back (glibc iconv).
//
// 932 and its relatives 942 and 943 are decoded with the IBM-943 table, the
// home platform's own Shift-JIS, where 0x5C is a backslash (not a yen sign)
// and the IBM extensions are known. The other code pages map to iconv's
// IBM<n> or CP<n> tables; one that iconv does not know is read as Latin-1.
#include <iconv.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal.h"
#include "os2/dos.h"

namespace pm {
namespace {

constexpr ULONG kFallbackCodePage = 850;
constexpr size_t kOutChunk = 256;

std::string IconvName(ULONG cp) {
    switch (cp) {
        case 932:
        case 942:
        case 943:
            return "IBM943";
        case 1004:
            return "CP1252";
        case 1208:
            return "UTF-8";
        case 819:
            return "ISO-8859-1";
        default:
            return "IBM" + std::to_string(cp);
    }
}

// Converters are opened once per code page and direction; iconv_t is not
// safe for concurrent use, so every conversion holds the lock.
struct Converters {
    std::mutex mutex;
    std::map<std::pair<ULONG, bool>, iconv_t> open;
};

Converters& C() {
    static Converters* c = new Converters;
    return *c;
}

// Caller holds the lock. (iconv_t)-1 when no table is known.
iconv_t ConverterLocked(ULONG cp, bool toUnicode) {
    Converters& c = C();
    auto key = std::make_pair(cp, toUnicode);
    auto it = c.open.find(key);
    if (it != c.open.end()) return it->second;
    std::string name = IconvName(cp);
    iconv_t cd = toUnicode ? iconv_open("UTF-8", name.c_str()) : iconv_open(name.c_str(), "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        std::string alt = "CP" + std::to_string(cp);
        cd = toUnicode ? iconv_open("UTF-8", alt.c_str()) : iconv_open(alt.c_str(), "UTF-8");
    }
    c.open[key] = cd;
    return cd;
}

// Runs iconv over the whole input; a byte sequence it cannot convert is
// replaced by `bad` and skipped (one byte, or one UTF-8 character).
std::string Convert(iconv_t cd, const char* in, size_t length, const char* bad, bool inputUtf8) {
    std::string out;
    char buffer[kOutChunk];
    char* src = const_cast<char*>(in);
    size_t left = length;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (left > 0) {
        char* dst = buffer;
        size_t room = sizeof(buffer);
        size_t r = iconv(cd, &src, &left, &dst, &room);
        out.append(buffer, static_cast<size_t>(dst - buffer));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        // EILSEQ or EINVAL: skip the offending input.
        size_t skip = 1;
        if (inputUtf8) {
            unsigned char lead = static_cast<unsigned char>(*src);
            skip = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
            if (skip > left) skip = left;
        }
        out += bad;
        src += skip;
        left -= skip;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    char* dst = buffer;
    size_t room = sizeof(buffer);
    iconv(cd, nullptr, nullptr, &dst, &room);
    out.append(buffer, static_cast<size_t>(dst - buffer));
    return out;
}

}  // namespace

ULONG ProcessCodePage() {
    ULONG pages[8] = {};
    ULONG bytes = 0;
    APIRET rc = DosQueryCp(sizeof(pages), pages, &bytes);
    if ((rc != NO_ERROR && rc != ERROR_CPLIST_TOO_SMALL) || bytes < sizeof(ULONG) || !pages[0])
        return kFallbackCodePage;
    return pages[0];
}

bool IsDbcsCodePage(ULONG cp) {
    return cp == 932 || cp == 942 || cp == 943;
}

bool IsDbcsLeadByte(unsigned char byte) {
    return (byte >= 0x81 && byte <= 0x9F) || (byte >= 0xE0 && byte <= 0xFC);
}

QString ToUnicode(const char* text, size_t length, ULONG cp) {
    if (!text || !length) return QString();
    if (cp == 0) cp = ProcessCodePage();
    Converters& c = C();
    std::lock_guard<std::mutex> lock(c.mutex);
    iconv_t cd = ConverterLocked(cp, true);
    if (cd == reinterpret_cast<iconv_t>(-1)) return QString::fromLatin1(text, static_cast<qsizetype>(length));
    std::string utf8 = Convert(cd, text, length, "\xEF\xBF\xBD", false);
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

QString ToUnicode(const char* text, ULONG cp) {
    return text ? ToUnicode(text, strlen(text), cp) : QString();
}

std::string FromUnicode(const QString& text, ULONG cp) {
    if (text.isEmpty()) return std::string();
    if (cp == 0) cp = ProcessCodePage();
    QByteArray utf8 = text.toUtf8();
    Converters& c = C();
    std::lock_guard<std::mutex> lock(c.mutex);
    iconv_t cd = ConverterLocked(cp, false);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        QByteArray latin = text.toLatin1();
        return std::string(latin.constData(), static_cast<size_t>(latin.size()));
    }
    return Convert(cd, utf8.constData(), static_cast<size_t>(utf8.size()), "?", true);
}

}  // namespace pm
