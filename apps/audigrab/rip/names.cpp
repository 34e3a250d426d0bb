#include "names.h"

#include <cstdio>

namespace ag {

namespace {
// Room for the extension and the temporary name's prefix and suffix within
// the usual 255-byte limit of a name.
constexpr size_t kMaxBaseName = 200;

bool Refused(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '/' || c == '\\' || c == ':' || c == '*' || c == '?' ||
           c == '"' || c == '<' || c == '>' || c == '|';
}
// True when a field gives a name something: a character that is neither
// refused, nor a blank, nor a dot ("..", "?" or " . " give nothing, as an
// empty field does).
bool Usable(const std::string& field) {
    for (char c : field) {
        const unsigned char u = static_cast<unsigned char>(c);
        if (!Refused(u) && u != ' ' && u != '.') return true;
    }
    return false;
}
}  // namespace

bool CheckNameTemplate(const std::string& pattern, std::string* error) {
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 == pattern.size()) {
            *error = "the name template ends in a lone %";
            return false;
        }
        char f = pattern[++i];
        if (f != 'n' && f != 't' && f != 'p' && f != 'a' && f != 'A' && f != '%') {
            *error = std::string("the name template has an unknown field %") + f +
                     " (fields: %n %t %p %a %A %%)";
            return false;
        }
    }
    return true;
}

std::string SafeNameComponent(const std::string& text) {
    std::string out;
    for (char c : text) out += Refused(static_cast<unsigned char>(c)) ? '_' : c;
    if (out.size() > kMaxBaseName) {
        size_t cut = kMaxBaseName;
        while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;
        out.resize(cut);
    }
    while (!out.empty() && (out.back() == ' ' || out.back() == '.')) out.pop_back();
    size_t lead = out.find_first_not_of(' ');
    out = lead == std::string::npos ? std::string() : out.substr(lead);
    if (!out.empty() && out[0] == '.') out[0] = '_';
    return out;
}

std::string TrackFileName(const std::string& pattern, const NameFields& fields) {
    char number[8];
    snprintf(number, sizeof number, "%02d", fields.number);
    std::string name;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%' || i + 1 == pattern.size()) {
            name += pattern[i];
            continue;
        }
        switch (pattern[++i]) {
            case 'n': name += number; break;
            case 't': name += Usable(fields.title) ? fields.title : ""; break;
            case 'p': name += Usable(fields.performer) ? fields.performer : ""; break;
            case 'a': name += Usable(fields.album) ? fields.album : ""; break;
            case 'A': name += Usable(fields.albumPerformer) ? fields.albumPerformer : ""; break;
            case '%': name += '%'; break;
            default: name += '%'; name += pattern[i]; break;
        }
    }
    // Fields the disc does not fill ("%n - %t" without CD-Text) leave their
    // separators behind at the ends; a name never ends in a dot either, and
    // what a dot leaves before it ("%n - %t." ) goes with it.
    const char* kSeparators = " -_";
    size_t end = name.find_last_not_of(" -_.");
    size_t begin = name.find_first_not_of(kSeparators);
    name = end == std::string::npos ? std::string() : name.substr(begin, end - begin + 1);
    name = SafeNameComponent(name);
    if (name.empty()) name = std::string("Track ") + number;
    return name;
}

}  // namespace ag
