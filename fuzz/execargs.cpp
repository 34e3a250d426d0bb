// DosExecPgm's argument splitting. The input is the argument text after the
// program's name (up to its first NUL, as the argument block holds it). A
// fault: words that, each written back in double quotes by the splitting
// rules (2n+1 backslashes before a quote that belongs to the word, 2n before
// the closing quote), do not split again into the same words; or a word
// holding a blank that was not quoted, or a quote of the text's syntax.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os2/doscalls/internal.h"

namespace {

[[noreturn]] void Fault(const char* what, const std::string& text) {
    fprintf(stderr, "argument splitting: %s in \"%s\"\n", what, text.c_str());
    abort();
}

// Appends the word to `out` in double quotes, so that it splits back into
// itself.
void AppendQuoted(std::string& out, const std::string& word) {
    out += '"';
    size_t backslashes = 0;
    for (char c : word) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(2 * backslashes + 1, '\\');
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out += c;
    }
    out.append(2 * backslashes, '\\');
    out += '"';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Fresh blocks each input, so that a read past the text's NUL shows.
    std::string text(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    std::vector<std::string> words = os2::SplitCommandLine(text.c_str());
    bool quoting = text.find('"') != std::string::npos;
    std::string joined;
    joined.reserve(2 * text.size() + 4 * words.size());  // the most the quoted words take
    for (const std::string& word : words) {
        if (!quoting && (word.empty() || word.find_first_of(" \t") != std::string::npos)) {
            Fault("a word empty or with a blank from a text without quotes", text);
        }
        if (!quoting && word.find('"') != std::string::npos) Fault("a quote made up", text);
        if (!joined.empty()) joined += " \t";
        AppendQuoted(joined, word);
    }
    if (os2::SplitCommandLine(joined.c_str()) != words) Fault("the words do not split again into themselves", text);
    return 0;
}
