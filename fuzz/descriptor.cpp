// The .CDA descriptor and the TRACK rules. The input is a descriptor, read
// as MMIOM_OPEN reads it (every key the open asks for; held in memory as a
// resource document, since file and resource documents answer alike, which
// the keyed-text target holds them to), its TRACK value turned into a track range by SelectTracks against a
// profile whose last track is 7 and whose last address is 12345. A fault: a
// value that overruns its buffer, or a range outside SelectTracks' contract
// (a start in 1..99, an end that is given; the profile's words NEXT, PREV,
// PREVIOUS and RESUME read against the profile, RESUME alone moving the
// stream's sector).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/scratch.h"
#include "ioproc/instance.h"
#include "ioproc/select.h"
#include "os2/platform.h"
#include "os2/prf.h"
#include "support/keyedtext.h"

namespace {

constexpr ULONG kDescriptorType = 301;
constexpr ULONG kDescriptorId = 1;
constexpr USHORT kProfileTrack = 7;
constexpr ULONG kProfileAddress = 12345;

const char* const kNumberKeys[] = {"DIALOG", "SECTORSIZE", "DUPLICATEFILTER", "NOIZEFILTER",
                                   "CHANNELS", "FREQUENCY", "BITS"};
const char* const kTextKeys[] = {"TYPE", "REDIRECT", "EFFECTFOURCC"};

[[noreturn]] void Fault(const char* what, const char* track) {
    fprintf(stderr, "descriptor: %s (TRACK \"%s\")\n", what, track);
    abort();
}

bool PrepareProfile() {
    std::string profile = fuzz::ScratchDir() + "/profile.db";
    setenv("USER_INI", profile.c_str(), 1);
    return PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "TRACK", "7") &&
           PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "ADDRESS", "12345");
}

// Whether `text` is `word` once its a to z are upper-cased (no other byte),
// as the word comparison of SelectTracks takes it.
bool IsWord(const char* text, const char* word) {
    for (; *text && *word; ++text, ++word) {
        char c = *text >= 'a' && *text <= 'z' ? static_cast<char>(*text - 'a' + 'A') : *text;
        if (c != *word) return false;
    }
    return !*text && !*word;
}

void CheckRange(const StreamInstance& s, const char* track) {
    if (s.startTrack < 1 || s.startTrack > SELECT_LAST_TRACK) Fault("start track outside 1..99", track);
    if (s.endTrack == 0) Fault("no end track", track);
    bool word = static_cast<unsigned char>(track[0]) > '9';
    if (!word || strlen(track) >= SELECT_TRACK_TEXT_SIZE) {
        if (s.currentSector != 0) Fault("a number moved the stream's sector", track);
        return;
    }
    USHORT expected = kProfileTrack;
    if (IsWord(track, "NEXT")) expected = kProfileTrack + 1;
    if (IsWord(track, "PREV") || IsWord(track, "PREVIOUS")) expected = kProfileTrack - 1;
    if (s.startTrack != expected) Fault("a word not read against the profile's track", track);
    if (s.currentSector != (IsWord(track, "RESUME") ? kProfileAddress : 0)) Fault("RESUME misread", track);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = PrepareProfile();
    if (!ready) Fault("the profile cannot be written", "");
    PlatformRegisterResource(0, kDescriptorType, kDescriptorId, data, static_cast<ULONG>(size));
    KeyedText* descriptor = LoadKeyedText("#301", "#1");
    if (!descriptor) Fault("a registered descriptor does not load", "");

    for (const char* key : kTextKeys) {
        if (strnlen(GetKeyText(descriptor, key), kKeyedValueSize) >= kKeyedValueSize) Fault("a value overruns", key);
    }
    for (const char* key : kNumberKeys) GetKeyNumber(descriptor, key, 0);

    // Zero-filled, as the open's own; on the stack, where the sanitizers
    // see a write past it as they would past a block.
    StreamInstance stream = {};
    stream.startTrack = 1;
    // The descriptor's value, which no lookup changes before the check.
    const char* track = GetKeyText(descriptor, "TRACK");
    SelectTracks(&stream, track);
    CheckRange(stream, track);
    FreeKeyedText(descriptor);
    return 0;
}
