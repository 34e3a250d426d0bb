// Deterministic hostile variants of valid inputs for the robustness tests:
// a fixed-seed generator and the mutations every parser of outside input
// must survive (truncation, byte flips, insertions, deletions, duplicated
// lines, huge and negative numbers, NUL and 0x80-0xFF bytes, CR/LF mixes,
// very long lines).
#ifndef TESTS_ROBUSTNESS_MUTATE_H
#define TESTS_ROBUSTNESS_MUTATE_H

#include <cstdint>
#include <string>
#include <vector>

namespace robust {

// xorshift64*: the same sequence on every run for a seed.
struct Rng {
    explicit Rng(uint64_t seed) : s(seed ? seed : 0x9E3779B97F4A7C15ull) {}
    uint64_t Next() {
        s ^= s >> 12;
        s ^= s << 25;
        s ^= s >> 27;
        return s * 2685821657736338717ull;
    }
    size_t Below(size_t n) { return n ? static_cast<size_t>(Next() % n) : 0; }
    uint64_t s;
};

inline std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

inline std::string JoinLines(const std::vector<std::string>& lines, const char* eol = "\n") {
    std::string out;
    for (const std::string& l : lines) out += l + eol;
    return out;
}

// Words that break number and field parsers.
inline const std::vector<std::string>& HostileWords() {
    static const std::vector<std::string> words = {
        "-1", "-2147483648", "4294967295", "4294967296", "18446744073709551615",
        "99999999999999999999999", "0x", "0xFFFFFFFFFF", "99:59:74", "4294967295:59:74",
        "-1:00:00", "00:60:00", "00:00:75", "1-", "-", "5-3", "\"", "\"\"", "#", "[", "]",
        "[]", std::string(1, '\0'), "\xFF\xFE", "\x81", std::string(300, 'A'),
        std::string(5000, '9'), "\t", "\r", ":", "C:", "..", "/", "",
    };
    return words;
}

// One mutation of `text`, chosen by the generator. Kinds:
// 0 truncate, 1 flip a byte, 2 insert random bytes, 3 delete a span,
// 4 duplicate a line, 5 replace a word with a hostile one, 6 CR/LF mix,
// 7 very long line, 8 drop a line, 9 swap two lines.
inline std::string Mutate(const std::string& text, Rng& rng) {
    std::string t = text;
    switch (rng.Below(10)) {
        case 0:
            t.resize(rng.Below(t.size() + 1));
            break;
        case 1:
            if (!t.empty()) t[rng.Below(t.size())] ^= static_cast<char>(1u << rng.Below(8));
            break;
        case 2: {
            size_t n = 1 + rng.Below(8);
            std::string ins;
            for (size_t i = 0; i < n; ++i) ins += static_cast<char>(rng.Below(256));
            t.insert(rng.Below(t.size() + 1), ins);
            break;
        }
        case 3: {
            size_t at = rng.Below(t.size() + 1);
            t.erase(at, rng.Below(16));
            break;
        }
        case 4: {
            std::vector<std::string> lines = SplitLines(t);
            if (!lines.empty()) {
                size_t i = rng.Below(lines.size());
                lines.insert(lines.begin() + static_cast<long>(i), lines[i]);
            }
            t = JoinLines(lines);
            break;
        }
        case 5: {
            // Replace the word at a random position.
            if (t.empty()) break;
            size_t at = rng.Below(t.size());
            while (at > 0 && t[at - 1] != ' ' && t[at - 1] != '\n' && t[at - 1] != '\t') --at;
            size_t end = at;
            while (end < t.size() && t[end] != ' ' && t[end] != '\n' && t[end] != '\t') ++end;
            const auto& words = HostileWords();
            t.replace(at, end - at, words[rng.Below(words.size())]);
            break;
        }
        case 6: {
            static const char* const eols[] = {"\r\n", "\r", "\n\r", "\n\n"};
            std::string out;
            for (char c : t) {
                if (c == '\n') out += eols[rng.Below(4)];
                else out += c;
            }
            t = out;
            break;
        }
        case 7:
            t.insert(rng.Below(t.size() + 1), std::string(4096 + rng.Below(70000), "A/ 9x"[rng.Below(5)]));
            break;
        case 8: {
            std::vector<std::string> lines = SplitLines(t);
            if (!lines.empty()) lines.erase(lines.begin() + static_cast<long>(rng.Below(lines.size())));
            t = JoinLines(lines);
            break;
        }
        default: {
            std::vector<std::string> lines = SplitLines(t);
            if (lines.size() > 1) std::swap(lines[rng.Below(lines.size())], lines[rng.Below(lines.size())]);
            t = JoinLines(lines);
            break;
        }
    }
    return t;
}

// `rounds` mutations stacked on one another.
inline std::string MutateMany(const std::string& text, Rng& rng, int rounds) {
    std::string t = text;
    for (int i = 0; i < rounds; ++i) t = Mutate(t, rng);
    return t;
}

constexpr unsigned char kPoison = 0xCC;

}  // namespace robust

#endif
