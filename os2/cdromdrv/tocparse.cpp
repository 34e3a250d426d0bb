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

#include <array>
#include <bit>
#include <cctype>
#include <cstring>
#include <string_view>

#include "layout.h"
#include "os2/ascii.h"

namespace cdromdrv {
namespace {

constexpr size_t kCatalogDigits = 13;
constexpr size_t kIsrcChars = 12;
constexpr size_t kMaxCdTextItems = 10000;
constexpr uint32_t kSubChannelBytes = 96;
constexpr uint64_t kMaxCount = uint64_t(1) << 40;  // far past any disc; keeps sums from wrapping

// The words the grammar knows, each token of a word found once as it is
// read: a statement is told by a comparison of two numbers, not of its
// text with each keyword in turn.
enum class Word : uint8_t {
    kOther, kCdDa, kCdRom, kCdRomXa, kCdI, kCatalog, kCdText, kLanguageMap, kLanguage, kTitle, kPerformer,
    kSongwriter, kTrack, kAudio, kMode0, kMode1, kMode1Raw, kMode2, kMode2Form1, kMode2Form2, kMode2FormMix,
    kMode2Raw, kRw, kRwRaw, kNo, kCopy, kPreEmphasis, kTwoChannelAudio, kFourChannelAudio, kIsrc, kPregap,
    kStart, kIndex, kSilence, kZero, kFile, kAudioFile, kDataFile, kFifo, kSwap,
};

constexpr struct {
    const char* text;
    Word word;
} kWords[] = {
    {"CD_DA", Word::kCdDa}, {"CD_ROM", Word::kCdRom}, {"CD_ROM_XA", Word::kCdRomXa}, {"CD_I", Word::kCdI},
    {"CATALOG", Word::kCatalog}, {"CD_TEXT", Word::kCdText}, {"LANGUAGE_MAP", Word::kLanguageMap},
    {"LANGUAGE", Word::kLanguage}, {"TITLE", Word::kTitle}, {"PERFORMER", Word::kPerformer},
    {"SONGWRITER", Word::kSongwriter}, {"TRACK", Word::kTrack}, {"AUDIO", Word::kAudio}, {"MODE0", Word::kMode0},
    {"MODE1", Word::kMode1}, {"MODE1_RAW", Word::kMode1Raw}, {"MODE2", Word::kMode2},
    {"MODE2_FORM1", Word::kMode2Form1}, {"MODE2_FORM2", Word::kMode2Form2}, {"MODE2_FORM_MIX", Word::kMode2FormMix},
    {"MODE2_RAW", Word::kMode2Raw}, {"RW", Word::kRw}, {"RW_RAW", Word::kRwRaw}, {"NO", Word::kNo},
    {"COPY", Word::kCopy}, {"PRE_EMPHASIS", Word::kPreEmphasis}, {"TWO_CHANNEL_AUDIO", Word::kTwoChannelAudio},
    {"FOUR_CHANNEL_AUDIO", Word::kFourChannelAudio}, {"ISRC", Word::kIsrc}, {"PREGAP", Word::kPregap},
    {"START", Word::kStart}, {"INDEX", Word::kIndex}, {"SILENCE", Word::kSilence}, {"ZERO", Word::kZero},
    {"FILE", Word::kFile}, {"AUDIOFILE", Word::kAudioFile}, {"DATAFILE", Word::kDataFile}, {"FIFO", Word::kFifo},
    {"SWAP", Word::kSwap},
};

// A word of up to kFoldedBytes bytes as three 64-bit numbers, its ASCII
// letters in upper case, zero bytes after it.
constexpr size_t kFoldedWords = 3;
constexpr size_t kFoldedBytes = kFoldedWords * sizeof(uint64_t);
struct Folded {
    uint64_t w[kFoldedWords] = {};
    constexpr bool operator==(const Folded&) const = default;
};

constexpr uint64_t kOnes = 0x0101010101010101ull, kHighs = 0x8080808080808080ull;

// Eight bytes with their ASCII lower-case letters made upper case: a letter
// is a byte whose low seven bits lie in 'a'..'z' and whose high bit is clear.
constexpr uint64_t AsciiUpper(uint64_t v) {
    uint64_t low7 = v & ~kHighs;
    uint64_t atLeastA = low7 + (0x80 - 'a') * kOnes;   // high bit: byte >= 'a'
    uint64_t pastZ = low7 + (0x80 - 'z' - 1) * kOnes;  // high bit: byte > 'z'
    return v - ((atLeastA & ~pastZ & ~v & kHighs) >> 2);  // 0x80 >> 2: 'a' - 'A'
}

// The table's form of a keyword (constant evaluation: byte by byte, first
// byte lowest, as memcpy loads them on this little-endian machine).
constexpr Folded FoldedOf(std::string_view s) {
    Folded f;
    for (size_t i = 0; i < s.size() && i < kFoldedBytes; ++i) {
        f.w[i / 8] |= uint64_t(static_cast<uint8_t>(s[i])) << (8 * (i % 8));
    }
    for (uint64_t& w : f.w) w = AsciiUpper(w);
    return f;
}

constexpr size_t kWordSlots = 128;  // a power of two, three times the keywords

constexpr size_t SlotOf(const Folded& f) {
    uint64_t h = f.w[0] * 0x9E3779B97F4A7C15ull ^ f.w[1] * 0xC2B2AE3D27D4EB4Full ^ f.w[2] * 0x165667B19E3779F9ull;
    return static_cast<size_t>(h >> 57) & (kWordSlots - 1);
}

// The keywords by their folded form, in open addressing: a word is found
// at its slot or in the next few.
struct WordSlot {
    Folded folded;
    Word word = Word::kOther;
};
constexpr std::array<WordSlot, kWordSlots> kWordTable = [] {
    std::array<WordSlot, kWordSlots> table{};
    for (const auto& k : kWords) {
        Folded f = FoldedOf(k.text);
        size_t slot = SlotOf(f);
        while (table[slot].word != Word::kOther) slot = (slot + 1) & (kWordSlots - 1);
        table[slot] = {f, k.word};
    }
    return table;
}();

// The keyword a word names in any case of its ASCII letters, else kOther.
// The text holds no NUL (refused before), so zero bytes end the word.
Word WordOf(std::string_view text) {
    static_assert(std::endian::native == std::endian::little, "FoldedOf lays the first byte lowest");
    if (text.size() > kFoldedBytes) return Word::kOther;
    char bytes[kFoldedBytes] = {};
    memcpy(bytes, text.data(), text.size());
    Folded f;
    for (size_t k = 0; k < kFoldedWords; ++k) {
        memcpy(&f.w[k], bytes + k * sizeof(uint64_t), sizeof(uint64_t));
        f.w[k] = AsciiUpper(f.w[k]);
    }
    for (size_t slot = SlotOf(f);; slot = (slot + 1) & (kWordSlots - 1)) {
        const WordSlot& s = kWordTable[slot];
        if (s.word == Word::kOther || s.folded == f) return s.word;
    }
}

// A token: a view into the .toc's text, or for a string with escapes into
// the parser's room for the strings as decoded.
struct Token {
    enum Kind : uint8_t { kWord, kString, kOffset, kOpen, kClose, kComma, kEnd } kind = kEnd;
    Word word = Word::kOther;  // kWord: the keyword it is
    int line = 0;
    std::string_view text;
};

struct Parser {
    const std::string& name;
    const std::string& folder;
    std::vector<Token> tokens;
    // The strings with escapes, decoded, end to end: reserved to the text's
    // size at the first (a string never decodes longer than it is written),
    // so that the tokens' views into it stay where they are.
    std::string decoded;
    size_t at = 0;
    std::string why;

    Parser(const std::string& n, const std::string& f) : name(n), folder(f) {}

    bool Fail(int line, const std::string& what) {
        if (why.empty()) why = name + ": line " + std::to_string(line) + ": " + what;
        return false;
    }
    const Token& Peek() const { return tokens[at]; }
    const Token& Next() { return tokens[at < tokens.size() - 1 ? at++ : at]; }
    bool PeekWord(Word word) const {
        const Token& t = Peek();
        return t.kind == Token::kWord && t.word == word;
    }
    // A position or length comes next (statements begin with a keyword, so
    // a number can only belong to the statement before it, whatever its line).
    bool PeekNumber() const {
        const Token& t = Peek();
        return t.kind == Token::kWord &&
               (t.text.find(':') != std::string::npos || isdigit(static_cast<unsigned char>(t.text[0])));
    }
    bool TakeWord(Word word) {
        if (!PeekWord(word)) return false;
        Next();
        return true;
    }

    bool Lex(std::string_view text);
    bool String(std::string_view text, size_t* i, int line);
    bool Count(const Token& t, uint64_t* n);
    bool Position(uint64_t* samples, const char* what);
    bool Length(bool bytes, uint32_t blockBytes, uint64_t* sectors, const char* what);
    bool CdText(bool disc, std::string* title, std::string* performer, std::string* songwriter);
    bool SkipBraces();
    bool Track(TocTrack* track);
    bool Contents(TocTrack* track, uint32_t blockBytes, size_t* sources);
    bool Disc(TocDisc* disc);
    std::string Resolve(std::string_view file) const {
        if (!file.empty() && file[0] == '/') return std::string(file);
        if (folder.empty()) return std::string(file);
        return folder + (folder.back() == '/' ? "" : "/") + std::string(file);
    }
};

// What a byte is to the lexer, one look-up a byte. A word is a run of
// bytes above the blank but '"', '{', '}', ',', '#' and DEL; "//" in it
// begins a comment.
enum CharClass : uint8_t { kWordByte, kSlash, kNewline, kSpace, kQuote, kHash, kPunct, kControl };
constexpr std::array<CharClass, 256> kCharClass = [] {
    std::array<CharClass, 256> table{};
    for (size_t c = 0; c < table.size(); ++c) {
        table[c] = c > ' ' && c != 0x7F ? kWordByte : kControl;
    }
    table['/'] = kSlash;
    table['\n'] = kNewline;
    for (unsigned char c : {' ', '\t', '\r', '\f', '\v'}) table[c] = kSpace;
    table['"'] = kQuote;
    table['#'] = kHash;
    for (unsigned char c : {'{', '}', ','}) table[c] = kPunct;
    return table;
}();

CharClass ClassOf(char c) { return kCharClass[static_cast<unsigned char>(c)]; }

// The end of the word from `i` on: a '/' ends it only where "//" begins.
size_t WordEnd(std::string_view text, size_t i) {
    for (size_t n = text.size(); i < n; ++i) {
        CharClass c = ClassOf(text[i]);
        if (c == kWordByte) continue;
        if (c != kSlash || (i + 1 < n && text[i + 1] == '/')) break;
    }
    return i;
}

// A string's text from just after its opening quote at text[*i]; *i ends
// after the closing quote. A string without escapes is a view into the
// text; one with escapes is decoded into `decoded`.
bool Parser::String(std::string_view text, size_t* i, int line) {
    size_t n = text.size(), start = *i;
    size_t end = start;
    while (end < n && text[end] != '"' && text[end] != '\\' && text[end] != '\n') ++end;
    Token t;
    t.kind = Token::kString;
    t.line = line;
    if (end < n && text[end] == '"') {
        t.text = text.substr(start, end - start);
        tokens.push_back(t);
        *i = end + 1;
        return true;
    }
    if (decoded.capacity() < text.size()) decoded.reserve(text.size());
    size_t from = decoded.size();
    decoded.append(text, start, end - start);
    size_t k = end;
    for (;;) {
        if (k >= n || text[k] == '\n') return Fail(line, "a string without its closing quote");
        char ch = text[k++];
        if (ch == '"') break;
        if (ch == '\\' && k < n && text[k] != '\n') {
            if (text[k] >= '0' && text[k] <= '7') {
                int v = 0;
                for (int d = 0; d < 3 && k < n && text[k] >= '0' && text[k] <= '7'; ++d) v = v * 8 + (text[k++] - '0');
                if (v > 0xFF || v == 0) return Fail(line, "a string with an escape out of 1..255");
                ch = static_cast<char>(v);
            } else {
                ch = text[k++];
            }
        }
        decoded += ch;
    }
    t.text = std::string_view(decoded).substr(from);
    tokens.push_back(t);
    *i = k;
    return true;
}

bool Parser::Lex(std::string_view text) {
    int line = 1;
    size_t i = 0, n = text.size();
    while (i < n) {
        switch (ClassOf(text[i])) {
        case kNewline:
            ++line;
            ++i;
            break;
        case kSpace:
            ++i;
            break;
        case kQuote:
            ++i;
            if (!String(text, &i, line)) return false;
            break;
        case kHash: {
            size_t start = ++i;
            while (i < n && ClassOf(text[i]) <= kSlash) ++i;  // a word byte or '/'
            tokens.push_back({Token::kOffset, Word::kOther, line, text.substr(start, i - start)});
            break;
        }
        case kPunct: {
            char c = text[i++];
            tokens.push_back({c == '{' ? Token::kOpen : c == '}' ? Token::kClose : Token::kComma, Word::kOther, line, {}});
            break;
        }
        case kSlash:
            if (i + 1 < n && text[i + 1] == '/') {
                while (i < n && text[i] != '\n') ++i;
                break;
            }
            [[fallthrough]];
        case kWordByte: {
            size_t start = i;
            i = WordEnd(text, i + 1);
            std::string_view word = text.substr(start, i - start);
            tokens.push_back({Token::kWord, WordOf(word), line, word});
            break;
        }
        case kControl:
            return Fail(line, "a control character outside a string");
        }
    }
    tokens.push_back({Token::kEnd, Word::kOther, line, {}});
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
        if (!ParseMsf(std::string(t.text), &msf)) {
            return Fail(t.line, std::string(what) + " " + std::string(t.text) + " is not MM:SS:FF (seconds below 60, frames below 75)");
        }
        *samples = uint64_t(msf) * kSamplesPerSector;
        return true;
    }
    if (!Count(t, samples)) {
        return Fail(t.line, std::string(what) + " missing or not a number" + (t.text.empty() ? "" : ": " + std::string(t.text)));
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
            return Fail(t.line, std::string(what) + " " + std::string(t.text) + " is not a whole number of sectors (" +
                                    std::to_string(kSamplesPerSector) + " samples each)");
        }
        *sectors = samples / kSamplesPerSector;
        return true;
    }
    Next();
    uint64_t n = 0;
    if (!Count(t, &n)) {
        return Fail(t.line, std::string(what) + " missing or not a number" + (t.text.empty() ? "" : ": " + std::string(t.text)));
    }
    uint64_t unit = blockBytes;
    if (n % unit) {
        return Fail(t.line, std::string(what) + " " + std::string(t.text) + " is not a whole number of sectors (" +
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
        if (TakeWord(Word::kLanguageMap)) {
            if (!disc) return Fail(t.line, "LANGUAGE_MAP belongs to the disc's CD_TEXT");
            if (!SkipBraces()) return false;
            continue;
        }
        if (!TakeWord(Word::kLanguage)) return Fail(t.line, "LANGUAGE or '}' expected in CD_TEXT");
        uint64_t lang = 0;
        const Token& num = Next();
        if (!Count(num, &lang) || lang > 7) return Fail(num.line, "LANGUAGE number out of 0..7");
        if (Next().kind != Token::kOpen) return Fail(num.line, "'{' expected after LANGUAGE " + std::string(num.text));
        for (;;) {
            const Token& key = Next();
            if (key.kind == Token::kClose) break;
            if (key.kind != Token::kWord) return Fail(key.line, "a CD_TEXT item name expected");
            if (++items > kMaxCdTextItems) return Fail(key.line, "too many CD_TEXT items");
            const Token& value = Peek();
            if (value.kind == Token::kString) {
                Next();
                if (first) {
                    if (key.word == Word::kTitle) *title = CdTextAsUtf8(std::string(value.text));
                    else if (key.word == Word::kPerformer) *performer = CdTextAsUtf8(std::string(value.text));
                    else if (key.word == Word::kSongwriter) *songwriter = CdTextAsUtf8(std::string(value.text));
                }
            } else if (value.kind == Token::kOpen) {
                // Binary items (SIZE_INFO, TOC_INFO1 ...): { byte, byte, ... }
                Next();
                for (;;) {
                    const Token& b = Next();
                    uint64_t v = 0;
                    if (b.kind == Token::kClose) break;
                    if (b.kind == Token::kComma) continue;
                    if (!Count(b, &v) || v > 255) return Fail(b.line, "a byte of 0..255 expected in " + std::string(key.text));
                }
            } else {
                return Fail(key.line, std::string(key.text) + ": a string or { bytes } expected");
            }
        }
        first = false;
    }
}

const struct {
    Word word;
    bool audio;
    uint32_t blockBytes;  // bytes a sector of this mode takes in a file
} kModes[] = {
    {Word::kAudio, true, 2352},        {Word::kMode0, false, 2336},       {Word::kMode1, false, 2048},
    {Word::kMode1Raw, false, 2352},    {Word::kMode2, false, 2336},       {Word::kMode2Form1, false, 2048},
    {Word::kMode2Form2, false, 2324},  {Word::kMode2FormMix, false, 2332}, {Word::kMode2Raw, false, 2352},
};

bool EndsWithWav(std::string_view file) {
    if (file.size() < 4) return false;
    return ascii::EqualNoCase(file.substr(file.size() - 4), ".wav");
}

// The statements after a track's flags: sources, PREGAP, START, INDEX.
bool Parser::Contents(TocTrack* track, uint32_t blockBytes, size_t* sources) {
    uint64_t known = 0;      // sectors of the sources so far, while all have a length
    bool knownAll = true;
    for (;;) {
        const Token& t = Peek();
        int line = t.line;
        if (t.kind == Token::kEnd || PeekWord(Word::kTrack)) return true;
        TocSource s;
        s.line = line;
        if (TakeWord(Word::kPregap)) {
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
        } else if (TakeWord(Word::kStart)) {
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
        } else if (TakeWord(Word::kIndex)) {
            uint64_t n = 0;
            if (!Length(false, 0, &n, "INDEX")) return false;
            if (n == 0 || (!track->indexes.empty() && n <= track->indexes.back())) {
                return Fail(line, "INDEX positions must increase and lie after INDEX 01");
            }
            if (track->indexes.size() >= 98) return Fail(line, "more than 99 indexes");
            track->indexes.push_back(n);
            continue;
        } else if (TakeWord(Word::kSilence)) {
            if (!track->audio) return Fail(line, "SILENCE in a data track (ZERO is its form there)");
            if (!Length(false, 0, &s.sectors, "SILENCE")) return false;
            s.kind = TocSource::kSilence;
        } else if (TakeWord(Word::kZero)) {
            for (const auto& m : kModes) {
                if (TakeWord(m.word)) break;
            }
            if (!TakeWord(Word::kRw)) TakeWord(Word::kRwRaw);
            if (!Length(true, blockBytes, &s.sectors, "ZERO")) return false;
            s.kind = TocSource::kSilence;
        } else if (PeekWord(Word::kFile) || PeekWord(Word::kAudioFile) || PeekWord(Word::kDataFile)) {
            bool data = PeekWord(Word::kDataFile);
            std::string keyword(Next().text);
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
            if (!data && TakeWord(Word::kSwap)) {
                if (wave) return Fail(line, "SWAP on a WAVE file (its samples are little-endian by its own header)");
                s.swap = !s.swap;
            }
            if (Peek().kind == Token::kOffset) {
                const Token& off = Next();
                if (!Count(off, &s.offset)) return Fail(line, "#" + std::string(off.text) + " is not a byte offset");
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
        } else if (PeekWord(Word::kFifo)) {
            return Fail(line, "FIFO sources are not read");
        } else if (t.kind == Token::kWord) {
            return Fail(line, "unknown statement " + std::string(t.text));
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

bool ValidIsrc(std::string_view s) {
    if (s.size() != kIsrcChars) return false;
    for (size_t i = 0; i < kIsrcChars; ++i) {
        char c = s[i];
        if (i < 5 ? !(ascii::IsDigit(c) || ascii::IsUpper(c)) : !ascii::IsDigit(c)) return false;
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
    if (!blockBytes) return Fail(t.line, "TRACK mode " + (mode.kind == Token::kWord ? std::string(mode.text) : std::string("missing")) + " not known");
    if (TakeWord(Word::kRw) || TakeWord(Word::kRwRaw)) blockBytes += kSubChannelBytes;
    track->control = track->audio ? 0 : kControlData;
    for (;;) {
        int line = Peek().line;
        bool no = TakeWord(Word::kNo);
        if (TakeWord(Word::kCopy)) {
            track->control = static_cast<uint8_t>(no ? track->control & ~kControlCopyPermitted
                                                     : track->control | kControlCopyPermitted);
        } else if (TakeWord(Word::kPreEmphasis)) {
            track->control = static_cast<uint8_t>(no ? track->control & ~kControlPreEmphasis
                                                     : track->control | kControlPreEmphasis);
        } else if (no) {
            return Fail(line, "NO must be followed by COPY or PRE_EMPHASIS");
        } else if (TakeWord(Word::kTwoChannelAudio)) {
            track->control = static_cast<uint8_t>(track->control & ~kControlFourChannel);
        } else if (TakeWord(Word::kFourChannelAudio)) {
            track->control = static_cast<uint8_t>(track->control | kControlFourChannel);
        } else if (TakeWord(Word::kIsrc)) {
            const Token& v = Next();
            if (v.kind != Token::kString || !ValidIsrc(v.text)) {
                return Fail(line, "ISRC must be \"CCOOOYYSSSSS\" (country and owner letters or digits, then 7 digits)");
            }
            track->isrc = v.text;
        } else if (TakeWord(Word::kCdText)) {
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
        if (TakeWord(Word::kCdDa) || TakeWord(Word::kCdRom) || TakeWord(Word::kCdRomXa) || TakeWord(Word::kCdI)) {
            if (typeSeen) return Fail(line, "a second disc type");
            typeSeen = true;
        } else if (TakeWord(Word::kCatalog)) {
            const Token& v = Next();
            bool ok = v.kind == Token::kString && v.text.size() == kCatalogDigits;
            for (size_t i = 0; ok && i < v.text.size(); ++i) ok = isdigit(static_cast<unsigned char>(v.text[i])) != 0;
            if (!ok) return Fail(line, "CATALOG must be 13 digits in double quotes");
            disc->catalog = v.text;
        } else if (TakeWord(Word::kCdText)) {
            if (!CdText(true, &disc->title, &disc->performer, &disc->songwriter)) return false;
        } else {
            break;
        }
    }
    size_t sources = 0;
    while (PeekWord(Word::kTrack)) {
        if (disc->tracks.size() >= kMaxTrackNumber) return Fail(Peek().line, "more than 99 tracks");
        TocTrack track;
        if (!Track(&track)) return false;
        sources += track.sources.size();
        if (sources > kMaxTocSources) return Fail(track.line, "more than " + std::to_string(kMaxTocSources) + " sources");
        disc->tracks.push_back(std::move(track));
    }
    const Token& rest = Peek();
    if (rest.kind != Token::kEnd) {
        return Fail(rest.line, (rest.kind == Token::kWord ? "unknown statement " + std::string(rest.text) : std::string("a statement expected")) +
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
