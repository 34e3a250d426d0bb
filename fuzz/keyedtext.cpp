// Keyed-text documents and the number rule. The input is a document held in
// memory as a resource of the executable, looked up by a few of the keys the
// system's readers use and by the first key the document itself names, into
// destinations of several sizes; that key is also looked up in the same
// bytes as a text in memory, the lookup a file document runs on its file's
// text. A fault: a value that is not a NUL-ended text inside its
// destination, a text and a resource of the same bytes that answer
// differently, a refused lookup that wrote its destination,
// a found value the document does not hold, a missing key that does not give
// its own name, a cut inside a double-byte character or shorter than the
// room allowed, or a number read differently by GetKeyNumber and
// ReadNumber, or changed by leading blanks or a sign.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os2/platform.h"
#include "support/keyedtext.h"

namespace {

constexpr ULONG kDocumentType = 300;
constexpr ULONG kDocumentId = 1;
constexpr unsigned char kPoison = 0xCC;
constexpr size_t kLongestNamedKey = 300;
constexpr size_t kNumberTextMax = 64;
const ULONG kSmallCapacities[] = {1, 2, 3, 17};
const char kEarlierValue[] = "12 earlier";

// The descriptor's keys are the descriptor target's.
const char* const kKeys[] = {"TITLE", "DESCRIPTION_JPN", ""};

[[noreturn]] void Fault(const char* what, const std::string& key) {
    fprintf(stderr, "keyed text: %s (key \"%s\")\n", what, key.c_str());
    abort();
}

bool IsLeadByte(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// Whether text[0..length) ends on a character boundary by the double-byte rule.
bool EndsOnBoundary(const char* text, size_t length) {
    size_t at = 0;
    while (at < length) at += IsLeadByte(static_cast<unsigned char>(text[at])) ? 2 : 1;
    return at == length;
}

bool Holds(const uint8_t* data, size_t size, const char* text) {
    size_t length = strlen(text);
    return length == 0 || memmem(data, size, text, length) != nullptr;
}

struct Answer {
    int result;
    std::string text;
};

// A poisoned destination block of exactly `capacity` bytes (at most
// kKeyedValueSize), so that the sanitizers see a write past it. One is kept
// for each capacity the target uses, not allocated for every lookup.
char* Destination(ULONG capacity) {
    static std::vector<char> kept[kKeyedValueSize + 1];
    std::vector<char>& destination = kept[capacity];
    if (destination.size() != capacity) destination.resize(capacity);
    memset(destination.data(), kPoison, capacity);
    return destination.data();
}

// One lookup into a destination of exactly `capacity` bytes. `size` is the
// length of the document's text (up to its first NUL).
Answer Lookup(KeyedText* document, const std::string& key, ULONG capacity, const uint8_t* data,
              size_t size) {
    char* destination = Destination(capacity);
    int result = CopyKeyText(document, key.c_str(), destination, capacity);
    if (result == KEYTEXT_NO_VALUE) {
        for (ULONG i = 0; i < capacity; ++i) {
            if (static_cast<unsigned char>(destination[i]) != kPoison) Fault("a heading without a value wrote", key);
        }
        return {result, std::string()};
    }
    if (result != KEYTEXT_FOUND && result != KEYTEXT_MISSING) Fault("unexpected result", key);
    size_t length = strnlen(destination, capacity);
    if (length == capacity) Fault("no NUL inside the destination", key);
    std::string text(destination, length);
    if (result == KEYTEXT_MISSING) {
        if (key.compare(0, length, text) != 0) Fault("a missing key gives other than its name", key);
    } else {
        if (length > kKeyedValueMax) Fault("a value longer than the longest", key);
        for (char c : text) {
            unsigned char b = static_cast<unsigned char>(c);
            if (b < 0x20 && b != '\t') Fault("a value holds a control byte", key);
        }
        if (!Holds(data, size, text.c_str())) Fault("a value the document does not hold", key);
    }
    return {result, text};
}

// The same bytes as a text in memory (CopyKeyTextFrom, the lookup every
// document runs on its text, a file's once read; reading the file is the
// keyed-text tests') give the answer the resource document gave.
void CompareTextLookup(const std::string& key, const Answer& answer, const uint8_t* data, size_t size) {
    char value[kKeyedValueSize];
    int result = CopyKeyTextFrom(reinterpret_cast<const char*>(data), static_cast<ULONG>(size), key.c_str(),
                                 value, sizeof value);
    if (result != answer.result || (result != KEYTEXT_NO_VALUE && answer.text != value)) {
        Fault("a text and a resource of the same bytes answer differently", key);
    }
}

void CheckNumberRule(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data),
                                                                  std::min(size, kNumberTextMax)));
    LONG number = ReadNumber(text.c_str());
    if (ReadNumber((" \t\r\n" + text).c_str()) != number) Fault("leading blanks change a number", text);
    if (!text.empty() && text[0] >= '0' && text[0] <= '9') {
        LONG negative = ReadNumber(("-" + text).c_str());
        if (static_cast<ULONG>(negative) != 0u - static_cast<ULONG>(number)) Fault("a sign misread", text);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    CheckNumberRule(data, size);
    PlatformRegisterResource(0, kDocumentType, kDocumentId, data, static_cast<ULONG>(size));
    KeyedText* document = LoadKeyedText("#300", "#1");
    if (!document) Fault("a registered resource does not load", "");

    std::vector<std::string> keys(std::begin(kKeys), std::end(kKeys));
    const char* open = static_cast<const char*>(memchr(data, '[', size));
    if (open) {
        size_t rest = size - static_cast<size_t>(open + 1 - reinterpret_cast<const char*>(data));
        const char* close = static_cast<const char*>(memchr(open + 1, ']', rest));
        size_t length = close ? static_cast<size_t>(close - open - 1) : rest;
        std::string named(open + 1, std::min(length, kLongestNamedKey));
        keys.push_back(named.substr(0, named.find('\0')));
    }
    size_t textLength = strnlen(reinterpret_cast<const char*>(data), size);
    for (size_t k = 0; k < keys.size(); ++k) {
        const std::string& key = keys[k];
        Answer answer = Lookup(document, key, kKeyedValueSize, data, textLength);
        // The fixed keys give the lookup's answers for headings anywhere in
        // the text; the last key's answer is also held to GetKeyText,
        // GetKeyNumber, the text lookup and smaller destinations. Those
        // run the same code for every key, so one key an input covers them.
        if (k + 1 != keys.size()) continue;
        const std::string& full = answer.text;
        // A heading without a value leaves the previous lookup's text: the
        // record is given one, as an earlier GetKeyText would leave it.
        snprintf(document->value, sizeof document->value, "%s", kEarlierValue);
        std::string previous = document->value;
        LONG number = GetKeyNumber(document, key.c_str(), -7);
        std::string text = GetKeyText(document, key.c_str());
        if (text != (answer.result == KEYTEXT_NO_VALUE ? previous : full)) {
            Fault("GetKeyText and CopyKeyText disagree", key);
        }
        LONG expected = key.size() > kKeyedKeyMax || SameText(text.c_str(), key.c_str()) ? -7 : ReadNumber(text.c_str());
        if (number != expected) Fault("GetKeyNumber misreads", key);
        CompareTextLookup(key, answer, data, size);
        if (answer.result == KEYTEXT_NO_VALUE) continue;
        for (ULONG capacity : kSmallCapacities) {
            std::string cut = Lookup(document, key, capacity, data, textLength).text;
            if (full.compare(0, cut.size(), cut) != 0) Fault("a cut value is no prefix of the value", key);
            if (cut.size() < full.size() &&
                (!EndsOnBoundary(cut.c_str(), cut.size()) || cut.size() + 2 < capacity)) {
                Fault("a value cut at the wrong place", key);
            }
        }
    }
    if (FreeKeyedText(document) != 0) Fault("a document does not free", "");
    return 0;
}
