// Character classes and case of ASCII, the same in every locale. Keywords,
// file types, extensions, ISRCs, program and variable names that this system
// reads are ASCII by their formats' definitions, while <ctype.h> and
// strcasecmp answer by the locale of the process, which the host application
// sets: in a Turkish locale toupper('i') is 'i' and tolower('I') is 'I' (the
// dotted and dotless i have no single-byte case partner), and in a single-
// byte locale such as Latin-1 bytes above 0x7F are letters.
// Header-only: a platform module or an application uses it without linking
// anything. Like platform.h, the system's own code never includes it.
#ifndef OS2_ASCII_H
#define OS2_ASCII_H

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace ascii {

constexpr bool IsUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool IsLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool IsDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool IsAlpha(char c) { return IsUpper(c) || IsLower(c); }
constexpr bool IsAlnum(char c) { return IsAlpha(c) || IsDigit(c); }
constexpr char ToUpper(char c) { return IsLower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
constexpr char ToLower(char c) { return IsUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

inline std::string Upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ToUpper(c);
    return out;
}

inline std::string Lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ToLower(c);
    return out;
}

// Whether two texts are the same but for the case of ASCII letters.
constexpr bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (ToLower(a[i]) != ToLower(b[i])) return false;
    }
    return true;
}

// The first blank (space or tab) of s at or after `from`, or npos. Eight
// bytes a step: the lines of the drive table and the registry are mostly
// words between blanks.
inline size_t FindBlank(std::string_view s, size_t from) {
    constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;
    size_t i = from;
    for (; i + sizeof(uint64_t) <= s.size(); i += sizeof(uint64_t)) {
        uint64_t w;
        memcpy(&w, s.data() + i, sizeof w);
        uint64_t sp = w ^ (' ' * kOnes), tab = w ^ ('\t' * kOnes);
        if ((((sp - kOnes) & ~sp) | ((tab - kOnes) & ~tab)) & kHighs) break;
    }
    for (; i < s.size(); ++i) {
        if (s[i] == ' ' || s[i] == '\t') return i;
    }
    return std::string_view::npos;
}

}  // namespace ascii

#endif
