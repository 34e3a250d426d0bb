// The text form of dialog templates, close to the home platform's dialog
// scripts (.DLG). A resource of type RT_DIALOG holds one template:
//
//   CODEPAGE 932
//   DLGTEMPLATE 200 LOADONCALL MOVEABLE DISCARDABLE
//   BEGIN
//       DIALOG "About this software", 200, 28, 15, 254, 180,
//               WS_CLIPSIBLINGS | WS_SAVEBITS | FS_DLGBORDER, FCF_TITLEBAR | FCF_TASKLIST
//       BEGIN
//           CONTROL "Title", 201, 10, 75, 235, 12, WC_STATIC,
//                   SS_TEXT | DT_CENTER | DT_BOTTOM | WS_GROUP | WS_VISIBLE
//           PUSHBUTTON "O.K.", 206, 93, 10, 68, 14
//       END
//   END
//
// - CODEPAGE n (optional, before the texts): the code page of the texts;
//   without it they are in the process code page.
// - DLGTEMPLATE id [LOADONCALL | PRELOAD | MOVEABLE | FIXED | DISCARDABLE ...]
//   BEGIN ... END: the template; its id must be the resource's.
// - DIALOG text, id, x, y, cx, cy [, style [, frame flags]] BEGIN ... END:
//   the dialog window. cx, cy is the size of the area that holds the
//   controls (inside the border, below the title bar); x, y its lower-left
//   corner on the parent. Positions and sizes, here and for controls, are
//   dialog units from 0 to 32767; a larger one makes the template malformed.
// - CONTROL text, id, x, y, cx, cy, class, style: one control; class is
//   WC_STATIC or WC_BUTTON; the style is taken as written.
// - Short forms, "text, id, x, y, cx, cy [, style]", whose style adds to the
//   default one: LTEXT, CTEXT, RTEXT (WC_STATIC, SS_TEXT | DT_LEFT/DT_CENTER/
//   DT_RIGHT | WS_GROUP | WS_VISIBLE), GROUPBOX (SS_GROUPBOX | WS_GROUP |
//   WS_VISIBLE), PUSHBUTTON and DEFPUSHBUTTON (WC_BUTTON, BS_PUSHBUTTON
//   [| BS_DEFAULT] | WS_TABSTOP | WS_VISIBLE).
// - Numbers are decimal or 0x hexadecimal (an L or U suffix is allowed);
//   styles are numbers and the names of pm.h's WS_, FS_, FCF_, SS_, DT_ and
//   BS_ constants joined by "|"; "NOT name" removes a bit from the default.
// - Texts are in double quotes; "" stands for one quote, and \n \t \\ \" are
//   understood. In code page 932 a double-byte character is taken whole, so a
//   second byte 0x5C is no escape.
// - BEGIN/END may be written { }. Comments are /* ... */ and // to the end of
//   the line; the build may also run the C preprocessor over the file first
//   (for #include and #define of ids).
#include "dlgtemplate.h"

#include <cctype>
#include <cstring>
#include <map>

#include "internal.h"

namespace pm {
namespace {

constexpr ULONG kMaxDialogUnits = 0x7FFF;

struct Symbol {
    const char* name;
    ULONG value;
};

const Symbol kSymbols[] = {
    {"WS_VISIBLE", WS_VISIBLE},
    {"WS_DISABLED", WS_DISABLED},
    {"WS_CLIPCHILDREN", WS_CLIPCHILDREN},
    {"WS_CLIPSIBLINGS", WS_CLIPSIBLINGS},
    {"WS_PARENTCLIP", WS_PARENTCLIP},
    {"WS_SAVEBITS", WS_SAVEBITS},
    {"WS_SYNCPAINT", WS_SYNCPAINT},
    {"WS_ANIMATE", WS_ANIMATE},
    {"WS_TOPMOST", WS_TOPMOST},
    {"WS_GROUP", WS_GROUP},
    {"WS_TABSTOP", WS_TABSTOP},
    {"FS_BORDER", FS_BORDER},
    {"FS_DLGBORDER", FS_DLGBORDER},
    {"FS_SIZEBORDER", FS_SIZEBORDER},
    {"FCF_TITLEBAR", FCF_TITLEBAR},
    {"FCF_SYSMENU", FCF_SYSMENU},
    {"FCF_MINBUTTON", FCF_MINBUTTON},
    {"FCF_MAXBUTTON", FCF_MAXBUTTON},
    {"FCF_TASKLIST", FCF_TASKLIST},
    {"SS_TEXT", SS_TEXT},
    {"SS_GROUPBOX", SS_GROUPBOX},
    {"DT_LEFT", DT_LEFT},
    {"DT_CENTER", DT_CENTER},
    {"DT_RIGHT", DT_RIGHT},
    {"DT_TOP", DT_TOP},
    {"DT_VCENTER", DT_VCENTER},
    {"DT_BOTTOM", DT_BOTTOM},
    {"DT_MNEMONIC", DT_MNEMONIC},
    {"DT_WORDBREAK", DT_WORDBREAK},
    {"BS_PUSHBUTTON", BS_PUSHBUTTON},
    {"BS_DEFAULT", BS_DEFAULT},
};

enum class Tok { End, Word, Number, String, Comma, Bar, Open, Close };

struct Token {
    Tok kind = Tok::End;
    std::string text;
    ULONG number = 0;
    int line = 0;
};

class Lexer {
public:
    Lexer(const char* text, size_t length) : p_(text), end_(text + length) {}

    void SetCodePage(ULONG cp) { dbcs_ = IsDbcsCodePage(cp); }

    // False with `error` set for a malformed token.
    bool Next(Token& t, std::string& error) {
        SkipBlanks();
        t = Token();
        t.line = line_;
        if (p_ >= end_) return true;
        unsigned char c = static_cast<unsigned char>(*p_);
        if (c == ',') return Single(t, Tok::Comma);
        if (c == '|') return Single(t, Tok::Bar);
        if (c == '{') return Single(t, Tok::Open);
        if (c == '}') return Single(t, Tok::Close);
        if (c == '"') return String(t, error);
        if (isdigit(c)) return Number(t, error);
        if (isalpha(c) || c == '_') {
            while (p_ < end_ && (isalnum(static_cast<unsigned char>(*p_)) || *p_ == '_')) t.text += *p_++;
            t.kind = Tok::Word;
            if (t.text == "BEGIN") t.kind = Tok::Open;
            if (t.text == "END") t.kind = Tok::Close;
            return true;
        }
        error = "unexpected character '" + std::string(1, static_cast<char>(c)) + "'";
        return false;
    }

private:
    bool Single(Token& t, Tok kind) {
        t.kind = kind;
        t.text = std::string(1, *p_++);
        return true;
    }

    void SkipBlanks() {
        while (p_ < end_) {
            if (*p_ == '\n') {
                ++line_;
                ++p_;
            } else if (isspace(static_cast<unsigned char>(*p_))) {
                ++p_;
            } else if (*p_ == '/' && p_ + 1 < end_ && p_[1] == '/') {
                while (p_ < end_ && *p_ != '\n') ++p_;
            } else if (*p_ == '/' && p_ + 1 < end_ && p_[1] == '*') {
                p_ += 2;
                while (p_ < end_ && !(*p_ == '*' && p_ + 1 < end_ && p_[1] == '/')) {
                    if (*p_ == '\n') ++line_;
                    ++p_;
                }
                p_ = p_ < end_ ? p_ + 2 : end_;
            } else if (*p_ == '#') {
                // Left over from the preprocessor (line markers, pragmas).
                while (p_ < end_ && *p_ != '\n') ++p_;
            } else {
                break;
            }
        }
    }

    bool Number(Token& t, std::string& error) {
        uint64_t value = 0;
        int base = 10;
        if (*p_ == '0' && p_ + 1 < end_ && (p_[1] == 'x' || p_[1] == 'X')) {
            base = 16;
            p_ += 2;
        }
        int digits = 0;
        while (p_ < end_ && isxdigit(static_cast<unsigned char>(*p_))) {
            int d = isdigit(static_cast<unsigned char>(*p_)) ? *p_ - '0' : (tolower(*p_) - 'a' + 10);
            if (d >= base) break;
            value = value * base + static_cast<uint64_t>(d);
            if (value > 0xFFFFFFFFull) {
                error = "number too large";
                return false;
            }
            ++digits;
            ++p_;
        }
        while (p_ < end_ && (*p_ == 'L' || *p_ == 'l' || *p_ == 'U' || *p_ == 'u')) ++p_;
        if (!digits || (p_ < end_ && (isalnum(static_cast<unsigned char>(*p_)) || *p_ == '_'))) {
            error = "malformed number";
            return false;
        }
        t.kind = Tok::Number;
        t.number = static_cast<ULONG>(value);
        return true;
    }

    bool String(Token& t, std::string& error) {
        ++p_;
        for (;;) {
            if (p_ >= end_ || *p_ == '\n') {
                error = "text without its closing quote";
                return false;
            }
            unsigned char c = static_cast<unsigned char>(*p_);
            if (dbcs_ && IsDbcsLeadByte(c) && p_ + 1 < end_) {
                t.text += *p_++;
                t.text += *p_++;
                continue;
            }
            if (c == '"') {
                if (p_ + 1 < end_ && p_[1] == '"') {
                    t.text += '"';
                    p_ += 2;
                    continue;
                }
                ++p_;
                break;
            }
            if (c == '\\' && p_ + 1 < end_) {
                char e = p_[1];
                p_ += 2;
                switch (e) {
                    case 'n': t.text += '\n'; break;
                    case 't': t.text += '\t'; break;
                    case '\\': t.text += '\\'; break;
                    case '"': t.text += '"'; break;
                    default:
                        t.text += '\\';
                        t.text += e;
                        break;
                }
                continue;
            }
            t.text += *p_++;
        }
        t.kind = Tok::String;
        return true;
    }

    const char* p_;
    const char* end_;
    int line_ = 1;
    bool dbcs_ = false;
};

class Parser {
public:
    Parser(const char* text, size_t length) : lex_(text, length) {}

    bool Run(DialogTemplate& out, std::string& error) {
        if (!Advance()) return Fail(error);
        bool haveTemplate = false;
        while (tok_.kind != Tok::End) {
            if (IsWord("CODEPAGE")) {
                ULONG cp;
                if (!Advance() || !TakeNumber(cp)) return Fail(error);
                out.codePage = cp;
                lex_.SetCodePage(cp);
            } else if (IsWord("DLGTEMPLATE")) {
                if (haveTemplate) return Fail(error, "a second DLGTEMPLATE");
                if (!Advance() || !TakeNumber(out.templateId)) return Fail(error);
                while (tok_.kind == Tok::Word && IsLoadOption(tok_.text))
                    if (!Advance()) return Fail(error);
                if (!Expect(Tok::Open) || !ParseDialog(out) || !Expect(Tok::Close)) return Fail(error);
                haveTemplate = true;
            } else {
                return Fail(error, "CODEPAGE or DLGTEMPLATE expected");
            }
        }
        if (!haveTemplate) return Fail(error, "no DLGTEMPLATE");
        return true;
    }

private:
    static bool IsLoadOption(const std::string& w) {
        return w == "LOADONCALL" || w == "PRELOAD" || w == "MOVEABLE" || w == "FIXED" ||
               w == "DISCARDABLE";
    }

    bool IsWord(const char* w) const { return tok_.kind == Tok::Word && tok_.text == w; }

    bool Advance() {
        if (!lex_.Next(tok_, message_)) {
            line_ = tok_.line;
            return false;
        }
        return true;
    }

    bool Fail(std::string& error, const char* what = nullptr) {
        if (what) message_ = what;
        if (message_.empty()) message_ = "malformed template";
        error = "line " + std::to_string(line_ ? line_ : tok_.line) + ": " + message_;
        return false;
    }

    bool Error(const std::string& what) {
        if (message_.empty()) {
            message_ = what;
            line_ = tok_.line;
        }
        return false;
    }

    bool Expect(Tok kind) {
        if (tok_.kind != kind) {
            const char* names[] = {"end of text", "word", "number", "text", "','", "'|'", "BEGIN", "END"};
            return Error(std::string(names[static_cast<int>(kind)]) + " expected");
        }
        return Advance();
    }

    bool TakeNumber(ULONG& n) {
        if (tok_.kind != Tok::Number) return Error("number expected");
        n = tok_.number;
        return Advance();
    }

    // Positions and sizes are 0..kMaxDialogUnits, the range of the home
    // platform's 16-bit template fields: anything larger could not be
    // written there, and its conversion to pels and placement on the
    // screen would overflow.
    bool TakeCoordinate(LONG& n) {
        ULONG v;
        if (tok_.kind == Tok::Number && tok_.number > kMaxDialogUnits)
            return Error("position or size above " + std::to_string(kMaxDialogUnits));
        if (!TakeNumber(v)) return false;
        n = static_cast<LONG>(v);
        return true;
    }

    bool TakeString(std::string& s) {
        if (tok_.kind != Tok::String) return Error("text in quotes expected");
        s = tok_.text;
        return Advance();
    }

    // expr := term { "|" term }, term := number | NAME | NOT term
    bool TakeStyle(ULONG& value) {
        for (;;) {
            bool negate = false;
            if (IsWord("NOT")) {
                negate = true;
                if (!Advance()) return false;
            }
            ULONG term;
            if (tok_.kind == Tok::Number) {
                term = tok_.number;
            } else if (tok_.kind == Tok::Word) {
                bool known = false;
                for (const Symbol& s : kSymbols) {
                    if (tok_.text == s.name) {
                        term = s.value;
                        known = true;
                        break;
                    }
                }
                if (!known) return Error("unknown style name " + tok_.text);
            } else {
                return Error("style expected");
            }
            value = negate ? (value & ~term) : (value | term);
            if (!Advance()) return false;
            if (tok_.kind != Tok::Bar) return true;
            if (!Advance()) return false;
        }
    }

    bool TakeFrame(DialogItem& item) {
        return TakeString(item.text) && Expect(Tok::Comma) && TakeNumber(item.id) &&
               Expect(Tok::Comma) && TakeCoordinate(item.x) && Expect(Tok::Comma) &&
               TakeCoordinate(item.y) && Expect(Tok::Comma) && TakeCoordinate(item.cx) &&
               Expect(Tok::Comma) && TakeCoordinate(item.cy);
    }

    bool ParseDialog(DialogTemplate& out) {
        if (!IsWord("DIALOG")) return Error("DIALOG expected");
        DialogItem& d = out.dialog;
        d.windowClass = kClassFrame;
        if (!Advance() || !TakeFrame(d)) return false;
        if (tok_.kind == Tok::Comma) {
            if (!Advance() || !TakeStyle(d.style)) return false;
            if (tok_.kind == Tok::Comma) {
                if (!Advance() || !TakeStyle(d.frameFlags)) return false;
            }
        }
        if (!Expect(Tok::Open)) return false;
        while (tok_.kind != Tok::Close) {
            if (tok_.kind == Tok::End) return Error("END expected");
            DialogItem item;
            if (!ParseControl(item)) return false;
            out.controls.push_back(item);
        }
        return Advance();
    }

    bool ParseControl(DialogItem& item) {
        if (tok_.kind != Tok::Word) return Error("control statement expected");
        std::string kind = tok_.text;
        bool generic = kind == "CONTROL";
        ULONG defaults = 0;
        if (kind == "LTEXT" || kind == "CTEXT" || kind == "RTEXT") {
            item.windowClass = kClassStatic;
            defaults = SS_TEXT | WS_GROUP | WS_VISIBLE |
                       (kind == "CTEXT" ? DT_CENTER : kind == "RTEXT" ? DT_RIGHT : DT_LEFT);
        } else if (kind == "GROUPBOX") {
            item.windowClass = kClassStatic;
            defaults = SS_GROUPBOX | WS_GROUP | WS_VISIBLE;
        } else if (kind == "PUSHBUTTON" || kind == "DEFPUSHBUTTON") {
            item.windowClass = kClassButton;
            defaults = BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE | (kind == "DEFPUSHBUTTON" ? BS_DEFAULT : 0);
        } else if (!generic) {
            return Error("unknown control statement " + kind);
        }
        if (!Advance() || !TakeFrame(item)) return false;
        if (generic) {
            if (!Expect(Tok::Comma)) return false;
            if (IsWord("WC_STATIC")) {
                item.windowClass = kClassStatic;
            } else if (IsWord("WC_BUTTON")) {
                item.windowClass = kClassButton;
            } else {
                return Error("window class WC_STATIC or WC_BUTTON expected");
            }
            if (!Advance() || !Expect(Tok::Comma) || !TakeStyle(item.style)) return false;
            return true;
        }
        item.style = defaults;
        if (tok_.kind == Tok::Comma) {
            if (!Advance() || !TakeStyle(item.style)) return false;
        }
        return true;
    }

    Lexer lex_;
    Token tok_;
    std::string message_;
    int line_ = 0;
};

}  // namespace

bool ParseDialogTemplate(const char* text, size_t length, DialogTemplate& out, std::string& error) {
    DialogTemplate parsed;
    Parser parser(text, length);
    if (!parser.Run(parsed, error)) return false;
    out = parsed;
    return true;
}

}  // namespace pm
