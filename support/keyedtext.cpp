// Keyed-text documents: loading, lookups, the number rule.
#include "support/keyedtext.h"

#include <stdint.h>
#include <string.h>

#include "os2/dos.h"
#include "support/syscall.h"

namespace {

constexpr char kResourceMark = '#';
constexpr char kModuleMark = '@';
constexpr char kVariantSuffix[] = ".TXT";
constexpr unsigned char kTab = 9;
constexpr unsigned char kFirstTextByte = 0x20;
// Room for the heading "[key]" and its NUL.
constexpr ULONG kHeadingSize = kKeyedKeyMax + 3;

// Lead bytes of a Shift-JIS double-byte character.
bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Length of the longest prefix of text[0..length) that is at most `limit`
// bytes and does not end between the two bytes of a double-byte character.
// A byte that is no lead byte ends a character wherever it stands (alone, or
// as a trail byte), so where the characters lie at the limit follows from
// the run of lead bytes that ends there: from its first byte on they pair up,
// and an odd run leaves a lead byte whose trail byte lies past the limit.
// Only that run is looked at, not the text before it.
ULONG FitLength(const char* text, ULONG length, ULONG limit) {
    if (length <= limit) return length;
    ULONG run = 0;
    while (run < limit && IsLeadByte(static_cast<unsigned char>(text[limit - 1 - run]))) ++run;
    return run % 2 == 0 ? limit : limit - 1;
}

// The scans of a lookup take the text eight bytes at a time. ZeroBytes marks
// (0x80) exactly the bytes of a word that are zero: the sum stays inside each
// byte, so no carry marks a neighbour.
constexpr uint64_t kEveryByte = 0x0101010101010101ull;
constexpr uint64_t kLowSeven = 0x7F * kEveryByte;
constexpr ULONG kWordBytes = sizeof(uint64_t);

uint64_t ZeroBytes(uint64_t word) { return ~(((word & kLowSeven) + kLowSeven) | word | kLowSeven); }

// Control bytes, below 0x20: the top three bits clear.
uint64_t ControlBytes(uint64_t word) { return ZeroBytes(word & (0xE0 * kEveryByte)); }

// Index in its word of the first byte a mark (non-zero) of ZeroBytes is in.
ULONG FirstMarked(uint64_t marks) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    return static_cast<ULONG>(__builtin_ctzll(marks)) / 8;
#else
    return static_cast<ULONG>(__builtin_clzll(marks)) / 8;
#endif
}

uint64_t WordAt(const char* text) {
    uint64_t word;
    memcpy(&word, text, sizeof word);
    return word;
}

// Length of the run of control bytes that text[0..length) starts with.
ULONG ControlRun(const char* text, ULONG length) {
    ULONG at = 0;
    for (; length - at >= kWordBytes; at += kWordBytes) {
        uint64_t others = ~ControlBytes(WordAt(text + at)) & (0x80 * kEveryByte);
        if (others) return at + FirstMarked(others);
    }
    while (at < length && static_cast<unsigned char>(text[at]) < kFirstTextByte) ++at;
    return at;
}

// Length of the run of value bytes (0x20 and above, and the tab) that
// text[0..length) starts with.
ULONG ValueRun(const char* text, ULONG length) {
    ULONG at = 0;
    for (; length - at >= kWordBytes; at += kWordBytes) {
        uint64_t word = WordAt(text + at);
        uint64_t ends = ControlBytes(word) & ~ZeroBytes(word ^ (kTab * kEveryByte));
        if (ends) return at + FirstMarked(ends);
    }
    while (at < length && (static_cast<unsigned char>(text[at]) >= kFirstTextByte ||
                           static_cast<unsigned char>(text[at]) == kTab)) {
        ++at;
    }
    return at;
}

// Copies text[0..length) with its NUL into destination of `capacity` bytes
// (capacity >= 1), cut as FitLength says.
void CopyFitted(char* destination, ULONG capacity, const char* text, ULONG length) {
    ULONG n = FitLength(text, length, capacity - 1);
    memmove(destination, text, n);
    destination[n] = '\0';
}

bool IsSpace(unsigned char c) { return c == ' ' || (c >= 9 && c <= 13); }

// Length of the text in text[0..length): up to its first NUL, if any.
ULONG TextLength(const char* text, ULONG length) {
    const void* nul = memchr(text, '\0', length);
    return nul ? static_cast<ULONG>(static_cast<const char*>(nul) - text) : length;
}

// Builds the path of a file document into `path` (kKeyedNameSize bytes);
// false when it does not fit.
bool BuildPath(const char* name, const char* variant, char* path) {
    size_t nameLength = strlen(name);
    size_t variantLength = variant ? strlen(variant) : 0;
    size_t suffixLength = variantLength ? sizeof kVariantSuffix - 1 : 0;
    if (nameLength + variantLength + suffixLength >= kKeyedNameSize) return false;
    memcpy(path, name, nameLength);
    if (variantLength) memcpy(path + nameLength, variant, variantLength);
    memcpy(path + nameLength + variantLength, kVariantSuffix, suffixLength);
    path[nameLength + variantLength + suffixLength] = '\0';
    return true;
}

KeyedText* LoadResourceDocument(const char* name, const char* variant) {
    if (strlen(name) > kKeyedResourceNameMax) return nullptr;
    if (!variant || !variant[0]) return nullptr;
    const char* moduleText = strchr(name + 1, kModuleMark);
    ULONG module = moduleText ? static_cast<ULONG>(ReadNumber(moduleText + 1)) : 0;
    // The number rule stops at the "@", which ends the type text.
    ULONG type = static_cast<ULONG>(ReadNumber(name + 1));
    ULONG id = static_cast<ULONG>(ReadNumber(variant + 1));

    KeyedText* document = static_cast<KeyedText*>(AllocBlock(sizeof(KeyedText)));
    if (!document) return nullptr;
    // The resource's bytes are read-only and registered for the life of the
    // process, so where its text ends is found once, here, for every lookup.
    PVOID text = nullptr;
    ULONG size = 0;
    if (DosGetResource(module, type, id, &text) != NO_ERROR || !text) {
        FreeBlock(document);
        return nullptr;
    }
    if (DosQueryResourceSize(module, type, id, &size) != NO_ERROR) {
        DosFreeResource(text);
        FreeBlock(document);
        return nullptr;
    }
    document->fromResource = 1;
    document->textLength = TextLength(static_cast<const char*>(text), size);
    document->module = module;
    document->resourceType = type;
    document->resourceId = id;
    document->resourceText = static_cast<const char*>(text);
    return document;
}

// A file document; with `hold` the text read here stays with the document
// (heldText), otherwise the load only proves that the file can be read.
KeyedText* LoadFileDocument(const char* name, const char* variant, bool hold) {
    char path[kKeyedNameSize];
    if (strlen(name) >= kKeyedNameSize) return nullptr;
    if (variant && strlen(variant) >= kKeyedNameSize) return nullptr;
    if (!BuildPath(name, variant, path)) return nullptr;
    char* text = ReadWholeFile(path);
    if (!text) return nullptr;
    if (!hold) {
        FreeBlock(text);
        text = nullptr;
    }

    KeyedText* document = static_cast<KeyedText*>(AllocBlock(sizeof(KeyedText)));
    if (!document) {
        if (text) FreeBlock(text);
        return nullptr;
    }
    memcpy(document->name, name, strlen(name) + 1);
    if (variant) memcpy(document->variant, variant, strlen(variant) + 1);
    document->heldText = text;
    if (text) document->textLength = static_cast<ULONG>(strlen(text));
    return document;
}

KeyedText* LoadDocument(const char* name, const char* variant, bool hold) {
    if (!name) return nullptr;
    if (variant && !variant[0]) variant = nullptr;
    if (name[0] == kResourceMark) return LoadResourceDocument(name, variant);
    return LoadFileDocument(name, variant, hold);
}

// The lookup proper, the same for every kind of document: `key` (keyLength
// bytes, at most kKeyedKeyMax) in the text text[0..length), which holds no
// NUL (the caller has ended it at its first). The value, or for a missing
// key the key itself, goes with its NUL into destination of `capacity` bytes
// (capacity >= 1); KEYTEXT_NO_VALUE leaves it untouched. The key may lie inside the destination (GetKeyText of a key
// that is the document's own `value`): it is read before the destination is
// written, and a missing key's copy moves it.
int LookUpKey(const char* text, ULONG length, const char* key, size_t keyLength, char* destination,
              ULONG capacity) {
    char heading[kHeadingSize];
    heading[0] = '[';
    memcpy(heading + 1, key, keyLength);
    heading[keyLength + 1] = ']';
    size_t headingLength = keyLength + 2;
    // glibc's memmem runs in time linear in the text whatever text and heading
    // hold (Two-Way where its shift tables would go quadratic), and gives the
    // first occurrence.
    const char* at = static_cast<const char*>(memmem(text, length, heading, headingLength));
    if (!at) {
        CopyFitted(destination, capacity, key, static_cast<ULONG>(keyLength));
        return KEYTEXT_MISSING;
    }
    const char* end = text + length;
    at += headingLength;
    at += ControlRun(at, static_cast<ULONG>(end - at));
    if (at == end) return KEYTEXT_NO_VALUE;
    // A value is cut to the longest, and to the destination: one cut to the
    // smaller, since a cut depends only on the bytes before it. Whether the
    // value goes on past the cut is all that is needed of the bytes beyond.
    ULONG limit = capacity - 1 < kKeyedValueMax ? capacity - 1 : kKeyedValueMax;
    ULONG available = static_cast<ULONG>(end - at);
    ULONG valueLength = ValueRun(at, available <= limit ? available : limit + 1);
    CopyFitted(destination, capacity, at, FitLength(at, valueLength, limit));
    return KEYTEXT_FOUND;
}

}  // namespace

LONG ReadNumber(const char* text) {
    if (!text) return 0;
    const unsigned char* at = reinterpret_cast<const unsigned char*>(text);
    while (IsSpace(*at)) ++at;
    bool negative = false;
    if (*at == '+' || *at == '-') {
        negative = *at == '-';
        ++at;
    }
    // Unsigned arithmetic gives the wrap of signed 32-bit overflow without
    // undefined behaviour.
    ULONG number = 0;
    while (*at >= '0' && *at <= '9') {
        number = number * 10u + static_cast<ULONG>(*at - '0');
        ++at;
    }
    if (negative) number = 0u - number;
    return static_cast<LONG>(number);
}

int SameText(const char* first, const char* second) {
    if (!first || !second) return 0;
    return strcmp(first, second) == 0 ? 1 : 0;
}

char* ReadWholeFile(const char* path) {
    if (!path) return nullptr;
    ULONG size = SysFileSize(path);
    SysRequest request = {};
    if (SysOpen(&request, path, SYSOPEN_EXISTING | SYSOPEN_READ) != NO_ERROR) return nullptr;
    char* block = nullptr;
    if (size <= 0xFFFFFFFFu - kBlockExtra - kWholeFileSlack) {
        block = static_cast<char*>(AllocBlock(size + kWholeFileSlack));
    }
    if (block) SysRead(&request, block, size);
    SysClose(&request);
    return block;
}

KeyedText* LoadKeyedText(const char* name, const char* variant) {
    return LoadDocument(name, variant, false);
}

KeyedText* LoadKeyedTextHeld(const char* name, const char* variant) {
    return LoadDocument(name, variant, true);
}

int FreeKeyedText(KeyedText* document) {
    if (!document) return 1;
    if (document->fromResource && document->resourceText) {
        DosFreeResource(const_cast<char*>(document->resourceText));
    }
    if (document->heldText) FreeBlock(document->heldText);
    FreeBlock(document);
    return 0;
}

int CopyKeyText(KeyedText* document, const char* key, char* destination, ULONG capacity) {
    if (!destination || capacity == 0) return KEYTEXT_NO_KEY;
    if (!document) {
        if (key) CopyFitted(destination, capacity, key, static_cast<ULONG>(strlen(key)));
        return KEYTEXT_MISSING;
    }
    if (!key) return KEYTEXT_NO_KEY;
    size_t keyLength = strlen(key);
    if (keyLength > kKeyedKeyMax) {
        CopyFitted(destination, capacity, key, static_cast<ULONG>(keyLength));
        return KEYTEXT_MISSING;
    }

    const char* text = nullptr;
    char* fileText = nullptr;
    ULONG length = 0;
    if (document->fromResource) {
        text = document->resourceText;
        length = document->textLength;
    } else if (document->heldText) {
        text = document->heldText;
        length = document->textLength;
    } else {
        char path[kKeyedNameSize];
        if (!BuildPath(document->name, document->variant, path)) return KEYTEXT_MISSING;
        fileText = ReadWholeFile(path);
        if (!fileText) return KEYTEXT_MISSING;
        text = fileText;
        length = static_cast<ULONG>(strlen(fileText));
    }
    int result = LookUpKey(text, length, key, keyLength, destination, capacity);
    if (fileText) FreeBlock(fileText);
    return result;
}

int CopyKeyTextFrom(const char* text, ULONG length, const char* key, char* destination,
                    ULONG capacity) {
    if (!destination || capacity == 0 || !key) return KEYTEXT_NO_KEY;
    size_t keyLength = strlen(key);
    if (keyLength > kKeyedKeyMax || !text) {
        CopyFitted(destination, capacity, key, static_cast<ULONG>(keyLength));
        return KEYTEXT_MISSING;
    }
    return LookUpKey(text, TextLength(text, length), key, keyLength, destination, capacity);
}

const char* GetKeyText(KeyedText* document, const char* key) {
    if (!document) return "";
    CopyKeyText(document, key, document->value, kKeyedValueSize);
    return document->value;
}

LONG GetKeyNumber(KeyedText* document, const char* key, LONG fallback) {
    if (!document || !key || strlen(key) > kKeyedKeyMax) return fallback;
    const char* text = GetKeyText(document, key);
    if (SameText(text, key)) return fallback;
    return ReadNumber(text);
}
