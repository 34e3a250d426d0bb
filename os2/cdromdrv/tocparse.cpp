// cdrdao .toc files, parsed by us. Fuzz entry: ParseTocText (tocparse.h),
// which takes the file's bytes and the folder that resolves its names and
// opens nothing.
//
// What is read, as cdrdao defines it:
//   header     CD_DA | CD_ROM | CD_ROM_XA | CD_I, CATALOG "13 digits",
//              CD_TEXT { LANGUAGE_MAP { ... } LANGUAGE n { KEY value ... } }
//   TRACK      AUDIO | MODE0 | MODE1 | MODE1_RAW | MODE2 | MODE2_FORM1 |
//              MODE2_FORM2 | MODE2_FORM_MIX | MODE2_RAW, then RW | RW_RAW
//              (sub-channel data stored after each sector)
//   flags      [NO] COPY, [NO] PRE_EMPHASIS, TWO_CHANNEL_AUDIO,
//              FOUR_CHANNEL_AUDIO, ISRC "CCOOOYYSSSSS", CD_TEXT { LANGUAGE n { ... } }
//   contents   FILE | AUDIOFILE "name" [SWAP] [#byte offset] start [length]
//              DATAFILE "name" [#byte offset] [length]
//              SILENCE length, ZERO [mode] [sub-channel mode] length
//              PREGAP length (leading silence, INDEX 01 after it)
//              START [position] (INDEX 01 here, or that far into the track)
//              INDEX position (INDEX 02, 03 ... that far after INDEX 01)
//   comments   // to the end of the line
// A position or an audio length is MM:SS:FF or a count of samples (stereo
// frames); a DATAFILE or ZERO length is MM:SS:FF or a count of bytes. Every
// position and length must fall on a sector boundary. Raw audio files hold
// big-endian samples (SWAP: little-endian); files whose name ends in .wav
// are WAVE files, decoded (their header says their byte order; SWAP on one
// is refused).
// Of the CD-Text, the first LANGUAGE block's TITLE, PERFORMER and
// SONGWRITER are kept; every other item is read and skipped. Keywords are
// taken in any case.
#include "tocparse.h"

#include <cctype>
#include <cstring>

#include "layout.h"

namespace cdromdrv {
namespace {

constexpr size_t kCatalogDigits = 13;
constexpr size_t kIsrcChars = 12;
constexpr size_t kMaxCdTextItems = 10000;
constexpr uint32_t kSubChannelBytes = 96;
constexpr uint64_t kMaxCount = uint64_t(1) << 40;  // far past any disc; keeps sums from wrapping

struct Token {
    enum Kind { kWord, kString, kOffset, kOpen, kClose, kComma, kEnd } kind = kEnd;
    std::string text;
    int line = 0;
};

struct Parser {
    const std::string& name;
    const std::string& folder;
    std::vector<Token> tokens;
    size_t at = 0;
    std::string why;

    Parser(const std::string& n, const std::string& f) : name(n), folder(f) {}

    bool Fail(int line, const std::string& what) {
        if (why.empty()) why = name + ": line " + std::to_string(line) + ": " + what;
        return false;
    }
    const Token& Peek() const { return tokens[at]; }
    const Token& Next() { return tokens[at < tokens.size() - 1 ? at++ : at]; }
    bool PeekWord(const char* word) const {
        const Token& t = Peek();
        if (t.kind != Token::kWord || t.text.size() != strlen(word)) return false;
        for (size_t i = 0; i < t.text.size(); ++i) {
            if (toupper(static_cast<unsigned char>(t.text[i])) != word[i]) return false;
        }
        return true;
    }
    // A position or length comes next (statements begin with a keyword, so
    // a number can only belong to the statement before it, whatever its line).
    bool PeekNumber() const {
        const Token& t = Peek();
        return t.kind == Token::kWord &&
               (t.text.find(':') != std::string::npos || isdigit(static_cast<unsigned char>(t.text[0])));
    }
    bool TakeWord(const char* word) {
        if (!PeekWord(word)) return false;
        Next();
        return true;
    }

    bool Lex(const std::string& text);
    bool Count(const Token& t, uint64_t* n);
    bool Position(uint64_t* samples, const char* what);
    bool Length(bool bytes, uint32_t blockBytes, uint64_t* sectors, const char* what);
    bool CdText(bool disc, std::string* title, std::string* performer, std::string* songwriter);
    bool SkipBraces();
    bool Track(TocTrack* track);
    bool Contents(TocTrack* track, uint32_t blockBytes, size_t* sources);
    bool Disc(TocDisc* disc);
    std::string Resolve(const std::string& file) const {
        if (!file.empty() && file[0] == '/') return file;
        if (folder.empty()) return file;
        return folder.back() == '/' ? folder + file : folder + "/" + file;
    }
};

bool IsWordChar(unsigned char c) {
    return c > ' ' && c != '"' && c != '{' && c != '}' && c != ',' && c != '#' && c != 0x7F;
}

bool Parser::Lex(const std::string& text) {
    int line = 1;
    size_t i = 0, n = text.size();
    while (i < n) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            ++line;
            ++i;
        } else if (c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v') {
            ++i;
        } else if (c == '/' && i + 1 < n && text[i + 1] == '/') {
            while (i < n && text[i] != '\n') ++i;
        } else if (c == '"') {
            Token t;
            t.kind = Token::kString;
            t.line = line;
            ++i;
            for (;;) {
                if (i >= n || text[i] == '\n') return Fail(line, "a string without its closing quote");
                char ch = text[i++];
                if (ch == '"') break;
                if (ch == '\\' && i < n && text[i] != '\n') {
                    if (text[i] >= '0' && text[i] <= '7') {
                        int v = 0;
                        for (int d = 0; d < 3 && i < n && text[i] >= '0' && text[i] <= '7'; ++d) {
                            v = v * 8 + (text[i++] - '0');
                        }
                        if (v > 0xFF || v == 0) return Fail(line, "a string with an escape out of 1..255");
                        ch = static_cast<char>(v);
                    } else {
                        ch = text[i++];
                    }
                }
                t.text += ch;
            }
            tokens.push_back(std::move(t));
        } else if (c == '#') {
            Token t;
            t.kind = Token::kOffset;
            t.line = line;
            ++i;
            size_t start = i;
            while (i < n && IsWordChar(static_cast<unsigned char>(text[i]))) ++i;
            t.text.assign(text, start, i - start);
            tokens.push_back(std::move(t));
        } else if (c == '{' || c == '}' || c == ',') {
            Token t;
            t.kind = c == '{' ? Token::kOpen : c == '}' ? Token::kClose : Token::kComma;
            t.line = line;
            ++i;
            tokens.push_back(std::move(t));
        } else if (IsWordChar(c)) {
            Token t;
            t.kind = Token::kWord;
            t.line = line;
            size_t start = i;
            while (i < n && IsWordChar(static_cast<unsigned char>(text[i])) &&
                   !(text[i] == '/' && i + 1 < n && text[i + 1] == '/')) {
                ++i;
            }
            t.text.assign(text, start, i - start);
            tokens.push_back(std::move(t));
        } else {
            return Fail(line, "a control character outside a string");
        }
    }
    Token end;
    end.line = line;
    tokens.push_back(end);
    return true;
}

// A plain decimal count.
bool Parser::Count(const Token& t, uint64_t* n) {
    if (t.kind != Token::kWord && t.kind != Token::kOffset) return false;
    if (t.text.empty()) return false;
    uint64_t v = 0;
    for (char c : t.text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint64_t>(c - '0');
        if (v > kMaxCount) return false;
    }
    *n = v;
    return true;
}

// A position in a file: MM:SS:FF, or any count of samples.
bool Parser::Position(uint64_t* samples, const char* what) {
    const Token& t = Next();
    if (t.kind == Token::kWord && t.text.find(':') != std::string::npos) {
        uint32_t msf = 0;
        if (!ParseMsf(t.text, &msf)) {
            return Fail(t.line, std::string(what) + " " + t.text + " is not MM:SS:FF (seconds below 60, frames below 75)");
        }
        *samples = uint64_t(msf) * kSamplesPerSector;
        return true;
    }
    if (!Count(t, samples)) {
        return Fail(t.line, std::string(what) + " missing or not a number" + (t.text.empty() ? "" : ": " + t.text));
    }
    return true;
}

// A length, or a position on the disc: MM:SS:FF, or a count of samples (of
// bytes when `bytes`, blockBytes a sector), on a sector boundary.
bool Parser::Length(bool bytes, uint32_t blockBytes, uint64_t* sectors, const char* what) {
    const Token& t = Peek();
    if (!bytes || t.text.find(':') != std::string::npos) {
        uint64_t samples = 0;
        if (!Position(&samples, what)) return false;
        if (samples % kSamplesPerSector) {
            return Fail(t.line, std::string(what) + " " + t.text + " is not a whole number of sectors (" +
                                    std::to_string(kSamplesPerSector) + " samples each)");
        }
        *sectors = samples / kSamplesPerSector;
        return true;
    }
    Next();
    uint64_t n = 0;
    if (!Count(t, &n)) {
        return Fail(t.line, std::string(what) + " missing or not a number" + (t.text.empty() ? "" : ": " + t.text));
    }
    uint64_t unit = blockBytes;
    if (n % unit) {
        return Fail(t.line, std::string(what) + " " + t.text + " is not a whole number of sectors (" +
                                std::to_string(unit) + " bytes each)");
    }
    *sectors = n / unit;
    return true;
}

bool Parser::SkipBraces() {
    int line = Peek().line;
    if (Next().kind != Token::kOpen) return Fail(line, "'{' expected");
    size_t depth = 1;
    while (depth) {
        const Token& t = Next();
        if (t.kind == Token::kEnd) return Fail(line, "a block without its closing '}'");
        if (t.kind == Token::kOpen) ++depth;
        if (t.kind == Token::kClose) --depth;
    }
    return true;
}

// CD_TEXT { [LANGUAGE_MAP { ... }] LANGUAGE n { KEY value ... } ... }, the
// word CD_TEXT already taken. Keeps the first language block's texts.
bool Parser::CdText(bool disc, std::string* title, std::string* performer, std::string* songwriter) {
    int line = Peek().line;
    if (Next().kind != Token::kOpen) return Fail(line, "'{' expected after CD_TEXT");
    bool first = true;
    size_t items = 0;
    for (;;) {
        const Token& t = Peek();
        if (t.kind == Token::kClose) {
            Next();
            return true;
        }
        if (TakeWord("LANGUAGE_MAP")) {
            if (!disc) return Fail(t.line, "LANGUAGE_MAP belongs to the disc's CD_TEXT");
            if (!SkipBraces()) return false;
            continue;
        }
        if (!TakeWord("LANGUAGE")) return Fail(t.line, "LANGUAGE or '}' expected in CD_TEXT");
        uint64_t lang = 0;
        const Token& num = Next();
        if (!Count(num, &lang) || lang > 7) return Fail(num.line, "LANGUAGE number out of 0..7");
        if (Next().kind != Token::kOpen) return Fail(num.line, "'{' expected after LANGUAGE " + num.text);
        for (;;) {
            const Token& key = Next();
            if (key.kind == Token::kClose) break;
            if (key.kind != Token::kWord) return Fail(key.line, "a CD_TEXT item name expected");
            if (++items > kMaxCdTextItems) return Fail(key.line, "too many CD_TEXT items");
            std::string upper;
            for (char c : key.text) upper += static_cast<char>(toupper(static_cast<unsigned char>(c)));
            const Token& value = Peek();
            if (value.kind == Token::kString) {
                Next();
                if (first) {
                    if (upper == "TITLE") *title = CdTextAsUtf8(value.text);
                    else if (upper == "PERFORMER") *performer = CdTextAsUtf8(value.text);
                    else if (upper == "SONGWRITER") *songwriter = CdTextAsUtf8(value.text);
                }
            } else if (value.kind == Token::kOpen) {
                // Binary items (SIZE_INFO, TOC_INFO1 ...): { byte, byte, ... }
                Next();
                for (;;) {
                    const Token& b = Next();
                    uint64_t v = 0;
                    if (b.kind == Token::kClose) break;
                    if (b.kind == Token::kComma) continue;
                    if (!Count(b, &v) || v > 255) return Fail(b.line, "a byte of 0..255 expected in " + key.text);
                }
            } else {
                return Fail(key.line, key.text + ": a string or { bytes } expected");
            }
        }
        first = false;
    }
}

const struct {
    const char* word;
    bool audio;
    uint32_t blockBytes;  // bytes a sector of this mode takes in a file
} kModes[] = {
    {"AUDIO", true, 2352},       {"MODE0", false, 2336},       {"MODE1", false, 2048},
    {"MODE1_RAW", false, 2352},  {"MODE2", false, 2336},       {"MODE2_FORM1", false, 2048},
    {"MODE2_FORM2", false, 2324}, {"MODE2_FORM_MIX", false, 2332}, {"MODE2_RAW", false, 2352},
};

bool EndsWithWav(const std::string& file) {
    if (file.size() < 4) return false;
    std::string ext = file.substr(file.size() - 4);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return ext == ".wav";
}

// The statements after a track's flags: sources, PREGAP, START, INDEX.
bool Parser::Contents(TocTrack* track, uint32_t blockBytes, size_t* sources) {
    uint64_t known = 0;      // sectors of the sources so far, while all have a length
    bool knownAll = true;
    for (;;) {
        const Token& t = Peek();
        int line = t.line;
        if (t.kind == Token::kEnd || PeekWord("TRACK")) return true;
        TocSource s;
        s.line = line;
        if (TakeWord("PREGAP")) {
            if (!track->sources.empty() || track->hasStart) {
                return Fail(line, "PREGAP must come before the track's contents and START");
            }
            uint64_t n = 0;
            if (!Length(false, 0, &n, "PREGAP")) return false;
            s.kind = TocSource::kSilence;
            s.sectors = n;
            track->pregapSilence = n;
            track->hasStart = true;
            track->startSector = n;
        } else if (TakeWord("START")) {
            if (track->hasStart) return Fail(line, "a second START (or START after PREGAP)");
            track->hasStart = true;
            if (PeekNumber()) {
                if (!Length(false, 0, &track->startSector, "START")) return false;
            } else if (knownAll) {
                track->startSector = known;
            } else {
                track->startAtSources = true;
                track->startSources = track->sources.size();
            }
            continue;
        } else if (TakeWord("INDEX")) {
            uint64_t n = 0;
            if (!Length(false, 0, &n, "INDEX")) return false;
            if (n == 0 || (!track->indexes.empty() && n <= track->indexes.back())) {
                return Fail(line, "INDEX positions must increase and lie after INDEX 01");
            }
            if (track->indexes.size() >= 98) return Fail(line, "more than 99 indexes");
            track->indexes.push_back(n);
            continue;
        } else if (TakeWord("SILENCE")) {
            if (!track->audio) return Fail(line, "SILENCE in a data track (ZERO is its form there)");
            if (!Length(false, 0, &s.sectors, "SILENCE")) return false;
            s.kind = TocSource::kSilence;
        } else if (TakeWord("ZERO")) {
            for (const auto& m : kModes) {
                if (TakeWord(m.word)) break;
            }
            if (!TakeWord("RW")) TakeWord("RW_RAW");
            if (!Length(true, blockBytes, &s.sectors, "ZERO")) return false;
            s.kind = TocSource::kSilence;
        } else if (PeekWord("FILE") || PeekWord("AUDIOFILE") || PeekWord("DATAFILE")) {
            bool data = PeekWord("DATAFILE");
            std::string keyword = Next().text;
            if (data == track->audio) {
                return Fail(line, keyword + (data ? " in an audio track" : " in a data track"));
            }
            const Token& file = Next();
            if (file.kind != Token::kString || file.text.empty()) {
                return Fail(line, keyword + ": a file name in double quotes expected");
            }
            s.path = Resolve(file.text);
            bool wave = !data && EndsWithWav(file.text);
            s.kind = wave ? TocSource::kWave : TocSource::kRaw;
            s.blockBytes = blockBytes;
            s.swap = !data && !wave;
            if (!data && TakeWord("SWAP")) {
                if (wave) return Fail(line, "SWAP on a WAVE file (its samples are little-endian by its own header)");
                s.swap = !s.swap;
            }
            if (Peek().kind == Token::kOffset) {
                const Token& off = Next();
                if (!Count(off, &s.offset)) return Fail(line, "#" + off.text + " is not a byte offset");
                if (wave) return Fail(line, "#byte offset on a WAVE file");
            }
            if (!data) {
                const Token& st = Peek();
                if (st.kind != Token::kWord) return Fail(line, keyword + ": start position missing");
                uint64_t start = 0;
                if (!Position(&start, "start")) return false;
                if (wave) {
                    s.offset = start;
                } else if (blockBytes == kRawSectorBytes) {
                    s.offset += start * (kRawSectorBytes / kSamplesPerSector);
                } else if (start % kSamplesPerSector) {
                    return Fail(line, "start not on a sector boundary in a file with sub-channel data");
                } else {
                    s.offset += start / kSamplesPerSector * blockBytes;
                }
            }
            if (PeekNumber()) {
                if (!Length(data, blockBytes, &s.sectors, "length")) return false;
                s.toEnd = s.sectors == 0;
            } else {
                s.toEnd = true;
            }
        } else if (PeekWord("FIFO")) {
            return Fail(line, "FIFO sources are not read");
        } else if (t.kind == Token::kWord) {
            return Fail(line, "unknown statement " + t.text);
        } else {
            return Fail(line, "a statement expected");
        }
        if (++*sources > kMaxTocSources) return Fail(line, "more than " + std::to_string(kMaxTocSources) + " sources");
        if (s.toEnd) knownAll = false;
        else known += s.sectors;
        if (known > kMaxCount) return Fail(line, "the track is too long");
        track->sources.push_back(std::move(s));
    }
}

bool ValidIsrc(const std::string& s) {
    if (s.size() != kIsrcChars) return false;
    for (size_t i = 0; i < kIsrcChars; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (i < 5 ? !(isdigit(c) || isupper(c)) : !isdigit(c)) return false;
    }
    return true;
}

bool Parser::Track(TocTrack* track) {
    const Token& t = Next();  // TRACK
    track->line = t.line;
    const Token& mode = Peek();
    uint32_t blockBytes = 0;
    for (const auto& m : kModes) {
        if (PeekWord(m.word)) {
            track->audio = m.audio;
            blockBytes = m.blockBytes;
            Next();
            break;
        }
    }
    if (!blockBytes) return Fail(t.line, "TRACK mode " + (mode.kind == Token::kWord ? mode.text : std::string("missing")) + " not known");
    if (TakeWord("RW") || TakeWord("RW_RAW")) blockBytes += kSubChannelBytes;
    track->control = track->audio ? 0 : kControlData;
    for (;;) {
        int line = Peek().line;
        bool no = TakeWord("NO");
        if (TakeWord("COPY")) {
            track->control = static_cast<uint8_t>(no ? track->control & ~kControlCopyPermitted
                                                     : track->control | kControlCopyPermitted);
        } else if (TakeWord("PRE_EMPHASIS")) {
            track->control = static_cast<uint8_t>(no ? track->control & ~kControlPreEmphasis
                                                     : track->control | kControlPreEmphasis);
        } else if (no) {
            return Fail(line, "NO must be followed by COPY or PRE_EMPHASIS");
        } else if (TakeWord("TWO_CHANNEL_AUDIO")) {
            track->control = static_cast<uint8_t>(track->control & ~kControlFourChannel);
        } else if (TakeWord("FOUR_CHANNEL_AUDIO")) {
            track->control = static_cast<uint8_t>(track->control | kControlFourChannel);
        } else if (TakeWord("ISRC")) {
            const Token& v = Next();
            if (v.kind != Token::kString || !ValidIsrc(v.text)) {
                return Fail(line, "ISRC must be \"CCOOOYYSSSSS\" (country and owner letters or digits, then 7 digits)");
            }
            track->isrc = v.text;
        } else if (TakeWord("CD_TEXT")) {
            if (!CdText(false, &track->title, &track->performer, &track->songwriter)) return false;
        } else {
            break;
        }
    }
    size_t sources = 0;
    return Contents(track, blockBytes, &sources);
}

bool Parser::Disc(TocDisc* disc) {
    bool typeSeen = false;
    for (;;) {
        const Token& t = Peek();
        int line = t.line;
        if (TakeWord("CD_DA") || TakeWord("CD_ROM") || TakeWord("CD_ROM_XA") || TakeWord("CD_I")) {
            if (typeSeen) return Fail(line, "a second disc type");
            typeSeen = true;
        } else if (TakeWord("CATALOG")) {
            const Token& v = Next();
            bool ok = v.kind == Token::kString && v.text.size() == kCatalogDigits;
            for (size_t i = 0; ok && i < v.text.size(); ++i) ok = isdigit(static_cast<unsigned char>(v.text[i])) != 0;
            if (!ok) return Fail(line, "CATALOG must be 13 digits in double quotes");
            disc->catalog = v.text;
        } else if (TakeWord("CD_TEXT")) {
            if (!CdText(true, &disc->title, &disc->performer, &disc->songwriter)) return false;
        } else {
            break;
        }
    }
    size_t sources = 0;
    while (PeekWord("TRACK")) {
        if (disc->tracks.size() >= kMaxTrackNumber) return Fail(Peek().line, "more than 99 tracks");
        TocTrack track;
        if (!Track(&track)) return false;
        sources += track.sources.size();
        if (sources > kMaxTocSources) return Fail(track.line, "more than " + std::to_string(kMaxTocSources) + " sources");
        disc->tracks.push_back(std::move(track));
    }
    const Token& rest = Peek();
    if (rest.kind != Token::kEnd) {
        return Fail(rest.line, (rest.kind == Token::kWord ? "unknown statement " + rest.text : std::string("a statement expected")) +
                                   (disc->tracks.empty() ? " before the first TRACK" : ""));
    }
    if (disc->tracks.empty()) return Fail(rest.line, "no TRACK");
    return true;
}

}  // namespace

bool ParseTocText(const std::string& text, const std::string& folder, const std::string& name,
                  TocDisc* disc, std::string* why) {
    Parser p(name, folder);
    TocDisc parsed;
    bool ok;
    if (text.size() > kMaxTocBytes) {
        ok = p.Fail(1, "larger than " + std::to_string(kMaxTocBytes >> 10) + " KiB: not a .toc file");
    } else if (text.find('\0') != std::string::npos) {
        ok = p.Fail(1, "holds NUL bytes: not a .toc file");
    } else {
        ok = p.Lex(text) && p.Disc(&parsed);
    }
    if (!ok) {
        *why = p.why;
        return false;
    }
    *disc = std::move(parsed);
    return true;
}

}  // namespace cdromdrv
