#include "riplog.h"

#include <nettle/sha2.h>

#include <cstdio>
#include <cstring>
#include <string_view>

namespace ag {

namespace {

// The keys of a track section that the reader takes; the writer uses the
// same texts (cmd_rip.cpp).
constexpr const char* kTrackHead = "Track ";
constexpr size_t kDigestHex = 64;

bool ParseHex32(std::string_view text, uint32_t* value) {
    if (text.size() != 8) return false;
    uint32_t v = 0;
    for (char c : text) {
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        else return false;
        v = v << 4 | static_cast<uint32_t>(d);
    }
    *value = v;
    return true;
}

bool ParseUnsigned(std::string_view text, uint64_t max, uint64_t* value) {
    if (text.empty() || text.size() > 20) return false;
    uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (v > (max - d) / 10) return false;
        v = v * 10 + d;
    }
    *value = v;
    return true;
}

// "Key: value" (indented in a track's section) -> key and value, views into
// the line; false for any other line.
bool SplitField(std::string_view line, std::string_view* key, std::string_view* value) {
    size_t start = line.find_first_not_of(' ');
    if (start == std::string_view::npos) return false;
    size_t colon = line.find(": ", start);
    if (colon == std::string_view::npos) return false;
    *key = line.substr(start, colon - start);
    *value = line.substr(colon + 2);
    return true;
}

}  // namespace

std::string Sha256Hex(const void* data, size_t size) {
    sha256_ctx ctx;
    sha256_init(&ctx);
    sha256_update(&ctx, size, static_cast<const uint8_t*>(data));
    uint8_t digest[SHA256_DIGEST_SIZE];
    sha256_digest(&ctx, sizeof digest, digest);
    static_assert(kDigestHex == 2 * SHA256_DIGEST_SIZE, "two hex digits a byte");
    char hex[kDigestHex];
    for (size_t i = 0; i < sizeof digest; ++i) {
        hex[2 * i] = "0123456789abcdef"[digest[i] >> 4];
        hex[2 * i + 1] = "0123456789abcdef"[digest[i] & 15];
    }
    return std::string(hex, sizeof hex);
}

std::string Hex8(uint32_t v) {
    char buf[16];
    snprintf(buf, sizeof buf, "%08x", v);
    return buf;
}

std::string SealLog(const std::string& text) {
    std::string sealed;
    sealed.reserve(text.size() + strlen(kLogDigestPrefix) + kDigestHex + 1);
    sealed += text;
    sealed += kLogDigestPrefix;
    sealed += Sha256Hex(text.data(), text.size());
    sealed += '\n';
    return sealed;
}

// Reads the log through views of its bytes: only what the result keeps is
// copied.
bool ParseRipLog(const uint8_t* data, size_t size, RipLogContents* log, std::string* error) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    RipLogContents out;
    size_t titleLength = strlen(kLogTitle);
    if (text.compare(0, titleLength, kLogTitle) != 0 ||
        (text.size() > titleLength && text[titleLength] != ' ' && text[titleLength] != '\n')) {
        *error = "not a rip log (its first line is not \"" + std::string(kLogTitle) + "\")";
        return false;
    }
    // The digest line: the last line, covering every byte before it.
    size_t lastStart = text.size() >= 2 ? text.rfind('\n', text.size() - 2) : std::string_view::npos;
    lastStart = lastStart == std::string_view::npos ? 0 : lastStart + 1;
    const std::string_view lastLine = text.substr(lastStart);
    size_t prefixLength = strlen(kLogDigestPrefix);
    if (lastLine.compare(0, prefixLength, kLogDigestPrefix) == 0) {
        out.digestPresent = true;
        std::string_view hex = lastLine.substr(prefixLength);
        if (!hex.empty() && hex.back() == '\n') hex.remove_suffix(1);
        out.digestMatches = hex.size() == kDigestHex && hex == Sha256Hex(data, lastStart);
    }

    LoggedTrack* track = nullptr;
    size_t lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(at, end - at);
        at = end + 1;
        ++lineNumber;
        // Built only for a refusal: most lines are taken.
        auto where = [lineNumber] { return "line " + std::to_string(lineNumber) + ": "; };
        // Its first byte first: most lines are fields, indented.
        if (!line.empty() && line[0] == kTrackHead[0] && line.compare(0, strlen(kTrackHead), kTrackHead) == 0) {
            uint64_t n = 0;
            if (!ParseUnsigned(line.substr(strlen(kTrackHead)), 99, &n)) {
                *error = where() + "a track heading without a track number";
                return false;
            }
            for (const LoggedTrack& t : out.tracks)
                if (t.number == static_cast<int>(n)) {
                    *error = where() + "track " + std::to_string(n) + " appears twice";
                    return false;
                }
            out.tracks.push_back(LoggedTrack());
            track = &out.tracks.back();
            track->number = static_cast<int>(n);
            continue;
        }
        if (!line.empty() && line[0] != ' ') track = nullptr;  // a new section
        std::string_view key, value;
        if (!SplitField(line, &key, &value)) continue;
        if (!track) {
            if (key == "Format") out.format = value.substr(0, value.find(' '));
            if (key == "AccurateRip disc id") out.accurateRipId = value;
            continue;
        }
        bool ok = true;
        if (key == "File") {
            ok = !value.empty() && value.find('/') == std::string_view::npos && value != "." &&
                 value != "..";
            track->file = value;
        } else if (key == "Audio bytes") {
            ok = ParseUnsigned(value, UINT64_MAX, &track->bytes);
        } else if (key == "Copy CRC") {
            ok = ParseHex32(value, &track->copyCrc);
            track->hasCopyCrc = ok;
        } else if (key == "AccurateRip v1") {
            track->hasAccurateRip = ParseHex32(value, &track->arV1);
        } else if (key == "AccurateRip v2") {
            track->hasAccurateRip = track->hasAccurateRip && ParseHex32(value, &track->arV2);
        } else if (key == "Status") {
            track->status = value;
        }
        if (!ok) {
            *error = where() + "track " + std::to_string(track->number) + ": ";
            *error += key;
            *error += " \"";
            *error += value;
            *error += "\" is not a valid value";
            return false;
        }
    }
    *log = std::move(out);
    return true;
}

}  // namespace ag
