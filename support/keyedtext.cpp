// Keyed-text documents: loading, lookups, the number rule.
#include "support/keyedtext.h"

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
// Working buffer of one lookup: the longest value and its NUL.
constexpr ULONG kWorkSize = kKeyedValueMax + 1;

// Lead bytes of a Shift-JIS double-byte character.
bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Length of the longest prefix of text[0..length) that is at most `limit`
// bytes and does not end between the two bytes of a double-byte character.
ULONG FitLength(const char* text, ULONG length, ULONG limit) {
    if (length <= limit) return length;
    ULONG at = 0;
    while (at < limit) {
        ULONG step = IsLeadByte(static_cast<unsigned char>(text[at])) ? 2 : 1;
        if (at + step > limit) break;
        at += step;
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

// First occurrence of needle[0..needleLength) in text[0..length), or null.
// Knuth-Morris-Pratt, so no byte of the text is looked at more than twice
// whatever the text holds; between partial matches memchr skips ahead to the
// next candidate first byte. needleLength is at most kHeadingSize - 1.
const char* FindBytes(const char* text, ULONG length, const char* needle, ULONG needleLength) {
    if (needleLength == 0 || needleLength > length || needleLength >= kHeadingSize) return nullptr;
    // border[i]: length of the longest proper prefix of needle[0..i] that is
    // also its suffix.
    ULONG border[kHeadingSize];
    border[0] = 0;
    for (ULONG i = 1, k = 0; i < needleLength; ++i) {
        while (k > 0 && needle[i] != needle[k]) k = border[k - 1];
        if (needle[i] == needle[k]) ++k;
        border[i] = k;
    }
    const char* at = text;
    const char* end = text + length;
    ULONG matched = 0;
    while (at < end) {
        if (matched == 0) {
            const void* hit = memchr(at, needle[0], static_cast<size_t>(end - at));
            if (!hit) return nullptr;
            at = static_cast<const char*>(hit) + 1;
            matched = 1;
        } else {
            while (matched > 0 && *at != needle[matched]) matched = border[matched - 1];
            if (*at == needle[matched]) ++matched;
            ++at;
        }
        if (matched == needleLength) return at - needleLength;
    }
    return nullptr;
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
    PVOID text = nullptr;
    if (DosGetResource(module, type, id, &text) != NO_ERROR || !text) {
        FreeBlock(document);
        return nullptr;
    }
    document->fromResource = 1;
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
    return document;
}

KeyedText* LoadDocument(const char* name, const char* variant, bool hold) {
    if (!name) return nullptr;
    if (variant && !variant[0]) variant = nullptr;
    if (name[0] == kResourceMark) return LoadResourceDocument(name, variant);
    return LoadFileDocument(name, variant, hold);
}

// The value of `heading` in text[0..length): KEYTEXT_FOUND with the value in
// `work`, KEYTEXT_NO_VALUE, or KEYTEXT_MISSING.
int FindValue(const char* text, ULONG length, const char* heading, ULONG headingLength,
              char* work) {
    const char* at = FindBytes(text, length, heading, headingLength);
    if (!at) return KEYTEXT_MISSING;
    const char* end = text + length;
    at += headingLength;
    while (at < end && static_cast<unsigned char>(*at) < kFirstTextByte) ++at;
    if (at == end) return KEYTEXT_NO_VALUE;
    const char* stop = at;
    while (stop < end && (static_cast<unsigned char>(*stop) >= kFirstTextByte ||
                          static_cast<unsigned char>(*stop) == kTab)) {
        ++stop;
    }
    CopyFitted(work, kWorkSize, at, static_cast<ULONG>(stop - at));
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
        ULONG size = 0;
        if (DosQueryResourceSize(document->module, document->resourceType, document->resourceId,
                                 &size) != NO_ERROR) {
            return KEYTEXT_MISSING;
        }
        text = document->resourceText;
        // A resource without a NUL ends at its size.
        const void* nul = memchr(text, '\0', size);
        length = nul ? static_cast<ULONG>(static_cast<const char*>(nul) - text) : size;
    } else if (document->heldText) {
        text = document->heldText;
        length = static_cast<ULONG>(strlen(text));
    } else {
        char path[kKeyedNameSize];
        if (!BuildPath(document->name, document->variant, path)) return KEYTEXT_MISSING;
        fileText = ReadWholeFile(path);
        if (!fileText) return KEYTEXT_MISSING;
        text = fileText;
        length = static_cast<ULONG>(strlen(fileText));
    }

    char heading[kHeadingSize];
    heading[0] = '[';
    memcpy(heading + 1, key, keyLength);
    heading[keyLength + 1] = ']';
    heading[keyLength + 2] = '\0';
    char work[kWorkSize];
    int result = FindValue(text, length, heading, static_cast<ULONG>(keyLength + 2), work);
    if (result == KEYTEXT_MISSING) memcpy(work, key, keyLength + 1);
    if (fileText) FreeBlock(fileText);
    if (result == KEYTEXT_FOUND || result == KEYTEXT_MISSING) {
        CopyFitted(destination, capacity, work, static_cast<ULONG>(strlen(work)));
    }
    return result;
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
