// Keyed-text documents: the format's rules, file and resource documents,
// the number rule, buffer capacities and bad input.
#include "support/keyedtext.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "os2/dos.h"
#include "os2/platform.h"
#include "support/syscall.h"
#include "tests/common/fixtures.h"

namespace {

using fixtures::TempDir;

constexpr LONG kDefault = -777;

using std::string;

string Bytes(const char* text, size_t n) { return string(text, n); }

// One document, one key: the text and code of CopyKeyText, the number of
// GetKeyNumber, on a freshly loaded document.
struct LookupCase {
    string document;
    string key;
    int code;
    string text;   // expected destination after the lookup ("" untouched for 2 and 3)
    LONG number;   // GetKeyNumber with kDefault, on a fresh load
};

class KeyedFile : public ::testing::Test {
  protected:
    TempDir dir;
};

const std::vector<LookupCase>& LookupCases() {
    static const string ex1 = "[TYPE]\r\n[TRACK]\r\n3-5\r\n[DIALOG] 1\r\n";
    static const std::vector<LookupCase> cases = {
        // The worked examples.
        {ex1, "TRACK", KEYTEXT_FOUND, "3-5", 3},
        {ex1, "DIALOG", KEYTEXT_FOUND, " 1", 1},
        {ex1, "CHANNELS", KEYTEXT_MISSING, "CHANNELS", kDefault},
        {ex1, "TYPE", KEYTEXT_FOUND, "[TRACK]", 0},
        {"[TRACK]\n\n\nNEXT\n", "TRACK", KEYTEXT_FOUND, "NEXT", 0},
        {"[A][B]x\n", "A", KEYTEXT_FOUND, "[B]x", 0},
        {"[A][B]x\n", "B", KEYTEXT_FOUND, "x", 0},
        {"[TYPE]\n[BITS]\n", "BITS", KEYTEXT_NO_VALUE, "", 0},
        // Edge cases of the format.
        {"[T]\r\n\r\n   \r\n", "T", KEYTEXT_FOUND, "   ", 0},
        {"[T]\t5\tx\n", "T", KEYTEXT_FOUND, "5\tx", 5},
        {"[track]\n3\n", "TRACK", KEYTEXT_MISSING, "TRACK", kDefault},
        {"[T]\n1\n[T]\n2\n", "T", KEYTEXT_FOUND, "1", 1},
        {"[A] see [B]1\n[B]2\n", "B", KEYTEXT_FOUND, "1", 1},
        {"[REDIRECT]\nREDIRECT\n", "REDIRECT", KEYTEXT_FOUND, "REDIRECT", kDefault},
        {Bytes("[A]\n1\n\0[B]\n2\n", 13), "B", KEYTEXT_MISSING, "B", kDefault},
        {Bytes("[A]\n1\n\0[B]\n2\n", 13), "A", KEYTEXT_FOUND, "1", 1},
        {"[A]\r1\r[B]\r2\r", "B", KEYTEXT_FOUND, "2", 2},
        {"[A]\n1\n[B]\n2", "B", KEYTEXT_FOUND, "2", 2},
        {"[T]\x01\x02\x1F" "abc\x03" "def", "T", KEYTEXT_FOUND, "abc", 0},
        {"[T] \x82\xA0\xFF\x80 \n", "T", KEYTEXT_FOUND, " \x82\xA0\xFF\x80 ", 0},
        {"\x81[T]v\n", "T", KEYTEXT_FOUND, "v", 0},                 // a trail byte 0x5B opens a heading
        {"[T]\x93\xFA\x96\x7B\n", "T", KEYTEXT_FOUND, "\x93\xFA\x96\x7B", 0},
        {"[T ]x\n[T]y\n", "T", KEYTEXT_FOUND, "y", 0},
        {"[]x\n", "", KEYTEXT_FOUND, "x", 0},
        {"", "T", KEYTEXT_MISSING, "T", kDefault},
        {"[T]", "T", KEYTEXT_NO_VALUE, "", 0},
        {"[FREQUENCY]44100Hz", "FREQUENCY", KEYTEXT_FOUND, "44100Hz", 44100},
        {"[N]\n-12\n", "N", KEYTEXT_FOUND, "-12", -12},
        // Partial headings overlapping the real one.
        {"[[[T]x", "T", KEYTEXT_FOUND, "x", 0},
        {"[TT[T]y", "T", KEYTEXT_FOUND, "y", 0},
        {"[AA[AAB]z", "AAB", KEYTEXT_FOUND, "z", 0},
        {"[A[A[A]v", "A[A", KEYTEXT_FOUND, "v", 0},
        {"[ABAB[ABABC]w [ABABC]", "ABABC", KEYTEXT_FOUND, "w [ABABC]", 0},
        {"[ABA[ABAB]", "ABABC", KEYTEXT_MISSING, "ABABC", kDefault},
    };
    return cases;
}

TEST_F(KeyedFile, LookupTable) {
    const std::vector<LookupCase>& cases = LookupCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const LookupCase& c = cases[i];
        string path = dir.Write("doc" + std::to_string(i), c.document);
        KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
        ASSERT_NE(doc, nullptr) << "case " << i;
        char out[kKeyedValueSize];
        memset(out, 0xCC, sizeof out);
        int code = CopyKeyText(doc, c.key.c_str(), out, sizeof out);
        EXPECT_EQ(code, c.code) << "case " << i;
        if (c.code == KEYTEXT_FOUND || c.code == KEYTEXT_MISSING) {
            EXPECT_EQ(string(out), c.text) << "case " << i;
        } else {
            EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCC) << "case " << i << " wrote";
        }
        // A fresh document for the number: a heading without a value must
        // give the empty value's number, 0, not the default.
        KeyedText* fresh = LoadKeyedText(path.c_str(), nullptr);
        ASSERT_NE(fresh, nullptr) << "case " << i;
        EXPECT_EQ(GetKeyNumber(fresh, c.key.c_str(), kDefault), c.number) << "case " << i;
        EXPECT_EQ(FreeKeyedText(fresh), 0) << "case " << i;
        EXPECT_EQ(FreeKeyedText(doc), 0) << "case " << i;
    }
    EXPECT_EQ(PlatformOpenHandleCount(), 0u);
}

// A held document answers every case as a file document does, and has
// closed its file once loaded.
TEST_F(KeyedFile, HeldDocumentFollowsTheSameRules) {
    const std::vector<LookupCase>& cases = LookupCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const LookupCase& c = cases[i];
        string path = dir.Write("held" + std::to_string(i), c.document);
        KeyedText* doc = LoadKeyedTextHeld(path.c_str(), nullptr);
        ASSERT_NE(doc, nullptr) << "case " << i;
        EXPECT_EQ(PlatformOpenHandleCount(), 0u) << "case " << i;
        char out[kKeyedValueSize];
        memset(out, 0xCC, sizeof out);
        EXPECT_EQ(CopyKeyText(doc, c.key.c_str(), out, sizeof out), c.code) << "case " << i;
        if (c.code == KEYTEXT_FOUND || c.code == KEYTEXT_MISSING) {
            EXPECT_EQ(string(out), c.text) << "case " << i;
        } else {
            EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCC) << "case " << i << " wrote";
        }
        KeyedText* fresh = LoadKeyedTextHeld(path.c_str(), nullptr);
        ASSERT_NE(fresh, nullptr) << "case " << i;
        EXPECT_EQ(GetKeyNumber(fresh, c.key.c_str(), kDefault), c.number) << "case " << i;
        EXPECT_EQ(FreeKeyedText(fresh), 0) << "case " << i;
        EXPECT_EQ(FreeKeyedText(doc), 0) << "case " << i;
    }
}

// A text in memory answers every case as a file document of its bytes does:
// the text ends at its first NUL, or at its length when it holds none.
TEST(KeyedTextInMemory, FollowsTheSameRules) {
    const std::vector<LookupCase>& cases = LookupCases();
    for (size_t i = 0; i < cases.size(); ++i) {
        const LookupCase& c = cases[i];
        // The bytes in a block of exactly their size, so that a read past
        // the length is seen by the sanitizers.
        std::vector<char> text(c.document.begin(), c.document.end());
        char out[kKeyedValueSize];
        memset(out, 0xCC, sizeof out);
        EXPECT_EQ(CopyKeyTextFrom(text.data(), static_cast<ULONG>(text.size()), c.key.c_str(), out, sizeof out),
                  c.code)
            << "case " << i;
        if (c.code == KEYTEXT_FOUND || c.code == KEYTEXT_MISSING) {
            EXPECT_EQ(string(out), c.text) << "case " << i;
        } else {
            EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCC) << "case " << i << " wrote";
        }
    }
    const char bytes[] = "[K]abcXYZ[L]1";
    char out[16];
    EXPECT_EQ(CopyKeyTextFrom(bytes, 6, "K", out, sizeof out), KEYTEXT_FOUND);
    EXPECT_STREQ(out, "abc");
    EXPECT_EQ(CopyKeyTextFrom(bytes, 6, "L", out, sizeof out), KEYTEXT_MISSING);
    EXPECT_STREQ(out, "L");
    EXPECT_EQ(CopyKeyTextFrom(bytes, 3, "K", out, sizeof out), KEYTEXT_NO_VALUE);
    EXPECT_EQ(CopyKeyTextFrom(nullptr, 0, "K", out, sizeof out), KEYTEXT_MISSING);
    EXPECT_STREQ(out, "K");
    memset(out, 0xCC, sizeof out);
    EXPECT_EQ(CopyKeyTextFrom(bytes, 6, nullptr, out, sizeof out), KEYTEXT_NO_KEY);
    EXPECT_EQ(CopyKeyTextFrom(bytes, 6, "K", nullptr, 16), KEYTEXT_NO_KEY);
    EXPECT_EQ(CopyKeyTextFrom(bytes, 6, "K", out, 0), KEYTEXT_NO_KEY);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCC);
    const string key258(kKeyedKeyMax + 1, 'K');
    const string long258 = "[" + key258 + "]v";
    EXPECT_EQ(CopyKeyTextFrom(long258.data(), static_cast<ULONG>(long258.size()), key258.c_str(), out, sizeof out),
              KEYTEXT_MISSING);
    EXPECT_EQ(string(out), key258.substr(0, sizeof out - 1));
}

// The lookup as the format states it, one byte at a time: the first heading,
// control bytes skipped, the value up to a control byte other than the tab,
// cut to 511 bytes and then to the capacity by walking its characters from
// the first. The lookup scans and cuts by other ways; it must answer alike.
int LookUpByTheRules(const string& document, const string& key, ULONG capacity, string* out) {
    string text = document.substr(0, document.find('\0'));
    size_t at = text.find("[" + key + "]");
    string value;
    if (at == string::npos) {
        value = key;
    } else {
        at += key.size() + 2;
        while (at < text.size() && static_cast<unsigned char>(text[at]) < 0x20) ++at;
        if (at == text.size()) return KEYTEXT_NO_VALUE;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) >= 0x20 || text[at] == '\t')) {
            value += text[at++];
        }
    }
    for (size_t limit : {static_cast<size_t>(kKeyedValueMax), static_cast<size_t>(capacity - 1)}) {
        if (value.size() <= limit) continue;
        size_t cut = 0;
        while (cut < limit) {
            unsigned char c = static_cast<unsigned char>(value[cut]);
            size_t step = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC) ? 2 : 1;
            if (cut + step > limit) break;
            cut += step;
        }
        value.resize(cut);
    }
    *out = value;
    return at == string::npos ? KEYTEXT_MISSING : KEYTEXT_FOUND;
}

// Values and the runs before them of every length around a word of eight
// bytes, each byte value at each place in them, and runs of lead bytes cut
// at every capacity: the lookup answers as the rules do.
TEST(KeyedTextInMemory, ScansAndCutsAsTheRules) {
    std::vector<string> documents;
    for (int b = 0; b < 256; ++b) {
        for (size_t place = 0; place < 19; ++place) {
            string value(19, 'v');
            value[place] = static_cast<char>(b);
            documents.push_back("[K]" + value + "\n[L]l");
            string run(19, '\x01');
            run[place] = static_cast<char>(b);
            documents.push_back("[K]" + run + "x\t y\r");
        }
    }
    const char kinds[] = {'a', '\x82', '\xE0', '\xFC', '\x9F', '\x80', '\xA0', '\xFD', '\x40', '\t'};
    ULONG seed = 1;
    for (size_t length = 1; length < 700; length += 1 + length / 16) {
        string value;
        for (size_t i = 0; i < length; ++i) {
            seed = seed * 1103515245u + 12345u;
            value += kinds[(seed >> 16) % sizeof kinds];
        }
        documents.push_back("[K]" + value);
        documents.push_back("[K]\r\n" + value + "\n");
        documents.push_back("[K]" + string(length, '\x82') + "a");
    }
    const ULONG capacities[] = {1, 2, 3, 4, 5, 8, 9, 17, 128, 259, 260, 509, 510, 511, 512, 513, 600, 1000};
    for (size_t i = 0; i < documents.size(); ++i) {
        std::vector<char> text(documents[i].begin(), documents[i].end());
        for (ULONG capacity : capacities) {
            string expected;
            int code = LookUpByTheRules(documents[i], "K", capacity, &expected);
            std::vector<char> out(capacity + 1, '\xCC');
            ASSERT_EQ(CopyKeyTextFrom(text.data(), static_cast<ULONG>(text.size()), "K", out.data(), capacity), code)
                << "document " << i << ", capacity " << capacity;
            if (code == KEYTEXT_NO_VALUE) continue;
            ASSERT_EQ(string(out.data()), expected) << "document " << i << ", capacity " << capacity;
            ASSERT_EQ(out[capacity], '\xCC') << "document " << i << ", capacity " << capacity;
        }
    }
}

// A held document keeps the text of its load: a rewrite or removal of the
// file afterwards changes none of its answers. A file that cannot be read
// loads no document, as for LoadKeyedText.
TEST_F(KeyedFile, HeldDocumentKeepsItsReading) {
    string path = dir.Write("doc", "[A]\n1\n[B]\nbee\n");
    KeyedText* doc = LoadKeyedTextHeld(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "A"), "1");
    dir.Write("doc", "[A]\n2\n[C]\nsee\n");
    EXPECT_STREQ(GetKeyText(doc, "A"), "1");
    EXPECT_STREQ(GetKeyText(doc, "C"), "C");
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_STREQ(GetKeyText(doc, "B"), "bee");
    EXPECT_EQ(GetKeyNumber(doc, "A", kDefault), 1);
    EXPECT_EQ(FreeKeyedText(doc), 0);
    EXPECT_EQ(LoadKeyedTextHeld(path.c_str(), nullptr), nullptr);
    EXPECT_EQ(LoadKeyedTextHeld(nullptr, nullptr), nullptr);
}

// A heading at the very end works on the previous lookup's text.
TEST_F(KeyedFile, HeadingAtEndKeepsPreviousValue) {
    string path = dir.Write("doc", "[A]\n42\n[BITS]\r\n");
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "BITS"), "");
    EXPECT_EQ(GetKeyNumber(doc, "BITS", kDefault), 0);
    EXPECT_STREQ(GetKeyText(doc, "A"), "42");
    EXPECT_STREQ(GetKeyText(doc, "BITS"), "42");
    EXPECT_EQ(GetKeyNumber(doc, "BITS", kDefault), 42);
    // A missing key overwrites the value with the key itself.
    EXPECT_STREQ(GetKeyText(doc, "NONE"), "NONE");
    EXPECT_STREQ(GetKeyText(doc, "BITS"), "NONE");
    FreeKeyedText(doc);
}

TEST(NumberRule, Table) {
    const struct {
        const char* text;
        LONG number;
    } cases[] = {
        {"44100Hz", 44100}, {"+7", 7}, {"-1", -1}, {"x1", 0}, {"0x10", 0},
        {" \t\n\v\f\r12", 12}, {"", 0}, {"-", 0}, {"+", 0}, {"+-5", 0}, {"--5", 0},
        {"12 34", 12}, {"007", 7}, {"2147483647", 2147483647},
        {"2147483648", INT32_MIN}, {"-2147483648", INT32_MIN}, {"4294967297", 1},
        {"99999999999", 1215752191}, {"\x82\x50", 0}, {"- 5", 0}, {"1\x00" "2", 1},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(ReadNumber(cases[i].text), cases[i].number) << "case " << i;
    }
    EXPECT_EQ(ReadNumber(nullptr), 0);
}

TEST(SameTextTest, Table) {
    const struct {
        const char* a;
        const char* b;
        int same;
    } cases[] = {
        {"ABOUT", "ABOUT", 1}, {"ABOUT", "about", 0}, {"ABOUT", "ABOUTX", 0}, {"ABOUTX", "ABOUT", 0},
        {"", "", 1}, {"", "A", 0}, {nullptr, "A", 0}, {"A", nullptr, 0}, {nullptr, nullptr, 0},
        {"\x93\xFA", "\x93\xFA", 1}, {"\x93\xFA", "\x93\xFB", 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(SameText(cases[i].a, cases[i].b), cases[i].same) << "case " << i;
    }
}

// Capacities: large, exact, too small; a cut never splits a double-byte
// character and never writes past the capacity.
TEST_F(KeyedFile, ValueCutToCapacity) {
    const string dbcs = "ab\x82\xA0\x82\xA0" "c";  // a, b, one character of two bytes twice, c
    const struct {
        string value;
        ULONG capacity;
        string expected;
    } cases[] = {
        {"abc", 100, "abc"},
        {"abc", 4, "abc"},
        {"abc", 3, "ab"},
        {"abc", 1, ""},
        {dbcs, 8, dbcs},
        {dbcs, 7, "ab\x82\xA0\x82\xA0"},
        {dbcs, 6, "ab\x82\xA0"},   // the second character would be cut: left out
        {dbcs, 5, "ab\x82\xA0"},
        {dbcs, 4, "ab"},
        {dbcs, 3, "ab"},
        {"\x82", 2, "\x82"},        // a lone lead byte at the end is a byte of its own
        {string(600, 'v'), 512, string(511, 'v')},
        {string(600, 'v'), 128, string(127, 'v')},
        {string(600, 'v'), 1000, string(511, 'v')},  // a value is at most 511 bytes
        {string(300, 'v'), 260, string(259, 'v')},
        {"a" + string(300, '\x82'), 260, "a" + string(258, '\x82')},  // pairs from the start
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        string path = dir.Write("doc", "[K]" + cases[i].value + "\r\n[Z]z");
        KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
        ASSERT_NE(doc, nullptr) << "case " << i;
        std::vector<char> out(cases[i].capacity + 16, '\xCC');
        EXPECT_EQ(CopyKeyText(doc, "K", out.data(), cases[i].capacity), KEYTEXT_FOUND)
            << "case " << i;
        EXPECT_EQ(string(out.data()), cases[i].expected) << "case " << i;
        for (size_t b = cases[i].capacity; b < out.size(); ++b) {
            ASSERT_EQ(out[b], '\xCC') << "case " << i << " wrote byte " << b;
        }
        FreeKeyedText(doc);
    }
    // GetKeyText cuts to its 260-byte value.
    string path = dir.Write("long", "[K]" + string(400, 'w'));
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(string(GetKeyText(doc, "K")), string(kKeyedValueSize - 1, 'w'));
    FreeKeyedText(doc);
}

// A missing key is copied as the key, cut like a value.
TEST_F(KeyedFile, MissingKeyCutToCapacity) {
    string path = dir.Write("doc", "[A]1");
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    char out[8];
    memset(out, 0xCC, sizeof out);
    EXPECT_EQ(CopyKeyText(doc, "CHANNELS", out, 4), KEYTEXT_MISSING);
    EXPECT_STREQ(out, "CHA");
    EXPECT_EQ(static_cast<unsigned char>(out[4]), 0xCC);
    FreeKeyedText(doc);
}

TEST_F(KeyedFile, KeyLengthLimit) {
    const string key257(kKeyedKeyMax, 'K');
    const string key258(kKeyedKeyMax + 1, 'K');
    string path = dir.Write("doc", "[" + key257 + "]ok257\n[" + key258 + "]ok258\n");
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, key257.c_str()), "ok257");
    char out[kKeyedValueSize];
    memset(out, 0xCC, sizeof out);
    // Refused rather than looked up cut: missing, even though the heading exists.
    EXPECT_EQ(CopyKeyText(doc, key258.c_str(), out, sizeof out), KEYTEXT_MISSING);
    EXPECT_EQ(string(out), key258.substr(0, sizeof out - 1));
    EXPECT_EQ(GetKeyNumber(doc, key258.c_str(), kDefault), kDefault);
    const string digits(300, '7');
    EXPECT_EQ(GetKeyNumber(doc, digits.c_str(), kDefault), kDefault);
    FreeKeyedText(doc);
}

TEST_F(KeyedFile, BadArguments) {
    string path = dir.Write("doc", "[A]1\n");
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    char out[16];
    memset(out, 0xCC, sizeof out);
    EXPECT_EQ(CopyKeyText(doc, nullptr, out, sizeof out), KEYTEXT_NO_KEY);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCC);
    EXPECT_EQ(CopyKeyText(doc, "A", nullptr, 16), KEYTEXT_NO_KEY);
    EXPECT_EQ(CopyKeyText(doc, "A", out, 0), KEYTEXT_NO_KEY);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCC);
    // No document: the key is written, the result is "missing".
    EXPECT_EQ(CopyKeyText(nullptr, "TRACK", out, sizeof out), KEYTEXT_MISSING);
    EXPECT_STREQ(out, "TRACK");
    EXPECT_STREQ(GetKeyText(nullptr, "TRACK"), "");
    EXPECT_EQ(GetKeyNumber(nullptr, "A", kDefault), kDefault);
    EXPECT_EQ(GetKeyNumber(doc, nullptr, kDefault), kDefault);
    EXPECT_STREQ(GetKeyText(doc, "A"), "1");
    EXPECT_STREQ(GetKeyText(doc, nullptr), "1");  // result 2 leaves the value as it was
    EXPECT_EQ(FreeKeyedText(nullptr), 1);
    EXPECT_EQ(LoadKeyedText(nullptr, nullptr), nullptr);
    EXPECT_EQ(LoadKeyedText(nullptr, "JPN"), nullptr);
    EXPECT_EQ(FreeKeyedText(doc), 0);
}

TEST_F(KeyedFile, VariantNamesTheFile) {
    string base = dir.File("HELP");
    dir.Write("HELPJPN.TXT", "[T]jpn\n");
    dir.Write("HELP", "[T]plain\n");
    KeyedText* jpn = LoadKeyedText(base.c_str(), "JPN");
    ASSERT_NE(jpn, nullptr);
    EXPECT_STREQ(jpn->name, base.c_str());
    EXPECT_STREQ(jpn->variant, "JPN");
    EXPECT_EQ(jpn->fromResource, 0u);
    EXPECT_STREQ(jpn->value, "");
    EXPECT_STREQ(GetKeyText(jpn, "T"), "jpn");
    KeyedText* plain = LoadKeyedText(base.c_str(), nullptr);
    ASSERT_NE(plain, nullptr);
    EXPECT_STREQ(plain->variant, "");
    EXPECT_STREQ(GetKeyText(plain, "T"), "plain");
    KeyedText* empty = LoadKeyedText(base.c_str(), "");  // an empty variant is none
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(GetKeyText(empty, "T"), "plain");
    EXPECT_EQ(LoadKeyedText(base.c_str(), "ENG"), nullptr);
    FreeKeyedText(jpn);
    FreeKeyedText(plain);
    FreeKeyedText(empty);
}

// Home-platform paths: drive letter and backslashes, through the drive table.
TEST_F(KeyedFile, DrivePath) {
    dir.Write("drives", "Q: dir " + dir.path + "\n");
    mkdir(dir.File("MMOS2").c_str(), 0755);
    dir.Write("MMOS2/HELPJPN.TXT", "[T]q\n");
    setenv("OS2_DRIVES", dir.File("drives").c_str(), 1);
    PlatformReloadDrives();
    KeyedText* doc = LoadKeyedText("Q:\\MMOS2\\HELP", "JPN");
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "T"), "q");
    FreeKeyedText(doc);
    unsetenv("OS2_DRIVES");
    PlatformReloadDrives();
}

TEST_F(KeyedFile, FileChangedBetweenLookups) {
    string path = dir.Write("doc", "[A]\n1\n");
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "A"), "1");
    dir.Write("doc", "[B]\nfirst\n[A]\nsecond value\n");
    EXPECT_STREQ(GetKeyText(doc, "A"), "second value");
    dir.Write("doc", "[A]");
    char out[16];
    memset(out, 0xCC, sizeof out);
    EXPECT_EQ(CopyKeyText(doc, "A", out, sizeof out), KEYTEXT_NO_VALUE);
    dir.Write("doc", "");
    EXPECT_STREQ(GetKeyText(doc, "A"), "A");
    FreeKeyedText(doc);
}

// A file deleted, or made unreadable, after the load: the lookup reports it
// missing and leaves the value as it was.
TEST_F(KeyedFile, FileGoneAfterLoad) {
    string path = dir.Write("doc", "[A]\n1\n");
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "A"), "1");
    ASSERT_EQ(unlink(path.c_str()), 0);
    char out[16];
    memset(out, 0xCC, sizeof out);
    EXPECT_EQ(CopyKeyText(doc, "A", out, sizeof out), KEYTEXT_MISSING);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCC);
    EXPECT_STREQ(GetKeyText(doc, "B"), "1");
    EXPECT_EQ(GetKeyNumber(doc, "B", kDefault), 1);  // the previous lookup's text, as documented
    FreeKeyedText(doc);
    EXPECT_EQ(PlatformOpenHandleCount(), 0u);

    if (geteuid() == 0) return;  // root reads anything
    string locked = dir.Write("locked", "[A]\n2\n");
    doc = LoadKeyedText(locked.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "A"), "2");
    ASSERT_EQ(chmod(locked.c_str(), 0), 0);
    memset(out, 0xCC, sizeof out);
    EXPECT_EQ(CopyKeyText(doc, "A", out, sizeof out), KEYTEXT_MISSING);
    EXPECT_EQ(static_cast<unsigned char>(out[0]), 0xCC);
    EXPECT_STREQ(GetKeyText(doc, "B"), "2");
    ASSERT_EQ(chmod(locked.c_str(), 0644), 0);
    EXPECT_STREQ(GetKeyText(doc, "B"), "B");  // readable again: looked up again
    FreeKeyedText(doc);
    EXPECT_EQ(PlatformOpenHandleCount(), 0u);
}

TEST_F(KeyedFile, UnloadableFiles) {
    mkdir(dir.File("folder").c_str(), 0755);
    string unreadable = dir.Write("secret", "[A]1");
    chmod(unreadable.c_str(), 0);
    const struct {
        string name;
        const char* variant;
    } cases[] = {
        {dir.File("missing"), nullptr},
        {dir.File("folder"), nullptr},
        {dir.File("missing/doc"), nullptr},
        {"", nullptr},
        {unreadable, nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        if (i == 4 && geteuid() == 0) continue;  // root reads anything
        EXPECT_EQ(LoadKeyedText(cases[i].name.c_str(), cases[i].variant), nullptr) << "case " << i;
    }
    EXPECT_EQ(PlatformOpenHandleCount(), 0u);
}

// Names and paths up to 259 bytes load; longer ones are refused, not cut.
TEST_F(KeyedFile, NameAndPathLimits) {
    // Build a directory chain so that a file's full path has an exact length.
    string base = dir.path + "/";
    while (base.size() < 200) {
        base += string(40, 'd') + "/";
        mkdir(base.c_str(), 0755);
    }
    auto fileOfLength = [&](size_t total) {
        string p = base + string(total - base.size(), 'f');
        std::ofstream(p) << "[A]ok";
        return p;
    };
    string p259 = fileOfLength(kKeyedNameSize - 1);
    string p260 = fileOfLength(kKeyedNameSize);
    KeyedText* doc = LoadKeyedText(p259.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "A"), "ok");
    FreeKeyedText(doc);
    EXPECT_EQ(LoadKeyedText(p260.c_str(), nullptr), nullptr);
    // With a variant the whole path counts: name + variant + ".TXT".
    string stem = base + string(kKeyedNameSize - 1 - base.size() - 7, 'g');
    std::ofstream(stem + "JPN.TXT") << "[A]jp";
    doc = LoadKeyedText(stem.c_str(), "JPN");
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "A"), "jp");
    FreeKeyedText(doc);
    string stem2 = stem + "h";
    std::ofstream(stem2 + "JPN.TXT") << "[A]jp";
    EXPECT_EQ(LoadKeyedText(stem2.c_str(), "JPN"), nullptr);
    string longVariant(kKeyedNameSize, 'V');
    EXPECT_EQ(LoadKeyedText("x", longVariant.c_str()), nullptr);
}

// A file of 100 MB, its heading at the end, with bytes of every value but
// NUL before it.
TEST_F(KeyedFile, HundredMegabytes) {
    constexpr size_t kSize = 100u << 20;
    string filler(1 << 20, '\0');
    for (size_t i = 0; i < filler.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(1 + i % 255);
        filler[i] = c == '[' ? '(' : static_cast<char>(c);
    }
    string path = dir.File("big");
    {
        std::ofstream out(path, std::ios::binary);
        for (size_t written = 0; written < kSize; written += filler.size()) out << filler;
        out << "\r\n[END]\r\nlast value\r\n";
    }
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "END"), "last value");
    EXPECT_STREQ(GetKeyText(doc, "NOWHERE"), "NOWHERE");
    FreeKeyedText(doc);
    EXPECT_EQ(PlatformOpenHandleCount(), 0u);
}

// --- Resource documents -------------------------------------------------

constexpr ULONG kDocType = 300;

TEST(KeyedResource, CompiledIntoTheProgram) {
    KeyedText* doc = LoadKeyedText("#300", "#1");
    ASSERT_NE(doc, nullptr);
    EXPECT_EQ(doc->fromResource, 1u);
    EXPECT_EQ(doc->module, 0u);
    EXPECT_EQ(doc->resourceType, kDocType);
    EXPECT_EQ(doc->resourceId, 1u);
    EXPECT_STREQ(GetKeyText(doc, "TRACK"), "3-5");
    EXPECT_EQ(GetKeyNumber(doc, "DIALOG", kDefault), 1);
    EXPECT_STREQ(GetKeyText(doc, "TITLE"), "\x93\xFA\x96\x7B\x8C\xEA");
    // The file has no NUL: the text ends at the resource's size.
    EXPECT_STREQ(GetKeyText(doc, "LAST"), "end of resource");
    EXPECT_STREQ(GetKeyText(doc, "CHANNELS"), "CHANNELS");
    const char* text = doc->resourceText;
    EXPECT_EQ(FreeKeyedText(doc), 0);
    // The document gave its resource back exactly once.
    EXPECT_EQ(DosFreeResource(const_cast<char*>(text)), static_cast<APIRET>(ERROR_INVALID_ADDRESS));

    KeyedText* nul = LoadKeyedText("#300", "#2");
    ASSERT_NE(nul, nullptr);
    EXPECT_STREQ(GetKeyText(nul, "A"), "1");
    EXPECT_STREQ(GetKeyText(nul, "B"), "B");
    FreeKeyedText(nul);
}

// A resource whose bytes go on past its size: the text ends at the size.
TEST(KeyedResource, EndsAtResourceSize) {
    static const char data[] = "[K]abcXYZ[L]1";
    PlatformRegisterResource(0, 301, 5, data, 6);  // "[K]abc"
    KeyedText* doc = LoadKeyedText("#301", "#5");
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(GetKeyText(doc, "K"), "abc");
    EXPECT_STREQ(GetKeyText(doc, "L"), "L");
    FreeKeyedText(doc);
    static const char heading[] = "[K]";
    PlatformRegisterResource(0, 301, 6, heading, 3);
    doc = LoadKeyedText("#301", "#6");
    ASSERT_NE(doc, nullptr);
    char out[8];
    EXPECT_EQ(CopyKeyText(doc, "K", out, sizeof out), KEYTEXT_NO_VALUE);
    FreeKeyedText(doc);
}

TEST(KeyedResource, Names) {
    const string name30 = "#" + string(26, '0') + "300";  // 30 bytes, type 300
    const string name31 = "#" + string(27, '0') + "300";
    ASSERT_EQ(name30.size(), kKeyedResourceNameMax);
    const struct {
        string name;
        const char* variant;
        bool loads;
        const char* track;  // TRACK of the loaded document
    } cases[] = {
        {"#300", "#1", true, "3-5"},
        {name30, "#1", true, "3-5"},
        {name31, "#1", false, nullptr},
        {"#300@0", "#1", true, "3-5"},
        {"#300@1", "#1", false, nullptr},  // no module 1
        {"#300", "X1", true, "3-5"},       // the variant's first character is not examined
        {"#300", "#01", true, "3-5"},
        {"#300", "#2x", true, "TRACK"},    // id 2: the document without TRACK
        {"#300", nullptr, false, nullptr}, // a resource needs a variant
        {"#300", "", false, nullptr},
        {"#300", "#", false, nullptr},     // id 0: none
        {"#300", "#9", false, nullptr},
        {"#299", "#1", false, nullptr},
        {"#", "#1", false, nullptr},
        {"# 300", "# 1", true, "3-5"},     // the number rule skips blanks
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        KeyedText* doc = LoadKeyedText(cases[i].name.c_str(), cases[i].variant);
        EXPECT_EQ(doc != nullptr, cases[i].loads) << "case " << i;
        if (doc) {
            EXPECT_STREQ(GetKeyText(doc, "TRACK"), cases[i].track) << "case " << i;
            EXPECT_EQ(FreeKeyedText(doc), 0) << "case " << i;
        }
    }
}

}  // namespace
