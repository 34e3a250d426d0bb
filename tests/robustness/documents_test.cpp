// Robustness of keyed-text documents and of .CDA descriptors opened end to
// end through mmioOpen on a test drive: hostile variants give the documented
// answer (checked against a small reference reader of the format), never a
// byte past the capacity given, and leave no handle or memory object behind.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>

#include "os2/mmio.h"
#include "os2/platform.h"
#include "support/keyedtext.h"
#include "tests/common/fixtures.h"
#include "tests/robustness/mutate.h"

namespace {

using robust::kPoison;
using robust::Rng;

// These ranges are the lead bytes of Shift-JIS. Bytes 0xA0 to 0xDF count as single, so in \x82\xA0
// only 0x82 opens a pair.
bool Lead(unsigned char c) { return (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC); }

// The reference reader: the text up to its first NUL; the value after the
// first "[key]" skips bytes below 0x20 and runs while bytes are text or tab;
// cut to capacity-1 (and 511) bytes, never inside a double-byte character.
struct Expected {
    int result;
    std::string value;
};
Expected Reference(const std::string& file, const std::string& key, size_t capacity) {
    std::string text = file.substr(0, file.find('\0'));
    std::string heading = "[" + key + "]";
    size_t at = text.find(heading);
    std::string value;
    int result;
    if (at == std::string::npos) {
        // A missing key is answered with its own name: looking up T searches for [T], which [TYPE]
        // and [TITLE] do not contain, so the value is T.
        value = key;
        result = KEYTEXT_MISSING;
    } else {
        // A space is 0x20 and is kept, so [TRACK] 3 gives a value of a space and 3. The cast
        // matters where char is signed: 0x82 would otherwise be negative and be skipped as a
        // control byte.
        at += heading.size();
        while (at < text.size() && (unsigned char)text[at] < 0x20) ++at;
        // Only the end of the text means no value. A heading that follows at once is ordinary text
        // and would be taken as the value.
        if (at == text.size()) return {KEYTEXT_NO_VALUE, ""};
        size_t stop = at;
        while (stop < text.size() && ((unsigned char)text[stop] >= 0x20 || text[stop] == '\t')) ++stop;
        value = text.substr(at, stop - at);
        result = KEYTEXT_FOUND;
    }
    // Walks whole characters from the start, since a byte alone does not tell whether it is a lead
    // or a trail byte. With limit 3, 82 A0 82 A2 is cut after two bytes, as the second pair would
    // end at 4.
    auto fit = [](const std::string& v, size_t limit) {
        if (v.size() <= limit) return v;
        size_t n = 0;
        while (n < limit) {
            size_t step = Lead((unsigned char)v[n]) ? 2 : 1;
            if (n + step > limit) break;
            n += step;
        }
        return v.substr(0, n);
    };
    value = fit(value, kKeyedValueMax);
    // Capacity must be at least 1, as 0 would wrap round to a huge limit. Capacity 1 leaves an
    // empty string, and the result code is the same however much is cut.
    return {result, fit(value, capacity - 1)};
}

// Each heading is laid out differently: a CR/LF value line, a value on the heading's own line,
// blank lines and a tab before double-byte text, a number one below the smallest 32-bit value, and
// a heading that ends the text.
const char kDocument[] =
    "[TYPE]\r\nCDDA\r\n"
    "[TRACK] 3\r\n"
    "[TITLE]\n\n\t  \x82\xA0\x82\xA2 Japanese \x82\xA4\n"
    "[NUMBER]\n-2147483649\n"
    "[EMPTY]";

TEST(KeyedText, MutatedDocumentsMatchTheReference) {
    fixtures::TempDir dir;
    std::string path = dir.File("doc.txt");
    const char* keys[] = {"TYPE", "TRACK", "TITLE", "NUMBER", "EMPTY", "", "T", "[TYPE]", "NONE"};
    // Capacity 1 has room for the NUL alone; the odd and even small sizes let the cut fall both
    // between and inside double-byte pairs.
    const ULONG capacities[] = {1, 2, 3, 4, 5, 7, 8, 300};
    ULONG memory = PlatformMemoryObjectCount();
    ULONG handles = PlatformOpenHandleCount();
    Rng rng(0x4B7E);
    for (int i = 0; i < 1200; ++i) {
        std::string text = i == 0 ? std::string(kDocument)
                                  : robust::MutateMany(kDocument, rng, 1 + static_cast<int>(rng.Below(4)));
        ASSERT_TRUE(fixtures::WriteText(path, text));
        KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
        ASSERT_NE(doc, nullptr) << "case " << i;
        std::string last;  // the document's value: empty when loaded
        for (const char* key : keys) {
            ULONG cap = capacities[rng.Below(sizeof capacities / sizeof capacities[0])];
            std::vector<char> out(cap + 16, (char)kPoison);
            int rc = CopyKeyText(doc, key, out.data(), cap);
            Expected want = Reference(text, key, cap);
            ASSERT_EQ(rc, want.result) << "case " << i << " key " << key;
            for (size_t b = cap; b < out.size(); ++b) {
                ASSERT_EQ((unsigned char)out[b], kPoison) << "case " << i << " key " << key << " cap " << cap;
            }
            if (rc == KEYTEXT_NO_VALUE) {
                EXPECT_EQ((unsigned char)out[0], kPoison) << "case " << i << ": untouched";
            } else {
                EXPECT_EQ(std::string(out.data()), want.value) << "case " << i << " key " << key << " cap " << cap;
            }
            // A lookup without a value leaves the document's value as the
            // previous lookup gave it, and the number is read from that.
            LONG n = GetKeyNumber(doc, key, -77);
            // The number is read from the document's own value, so the reference is asked again
            // with that buffer's size instead of cap.
            Expected full = Reference(text, key, kKeyedValueSize);
            if (full.result != KEYTEXT_NO_VALUE) last = full.value;
            // A value equal to the key is what a missing key gives, hence the default. For NONE
            // the value is NONE and -77 is expected; for EMPTY in the unmutated document the
            // -2147483649 left by NUMBER is read instead.
            LONG wantNumber = last == key ? -77 : ReadNumber(last.c_str());
            EXPECT_EQ(n, wantNumber) << "case " << i << " key " << key;
        }
        EXPECT_EQ(FreeKeyedText(doc), 0);
    }
    EXPECT_EQ(PlatformMemoryObjectCount(), memory);
    EXPECT_EQ(PlatformOpenHandleCount(), handles);
}

TEST(KeyedText, HostileNamesAndKeys) {
    fixtures::TempDir dir;
    ULONG memory = PlatformMemoryObjectCount();
    const struct {
        std::string name, variant;
        bool loads;
    } names[] = {
        {dir.File(std::string(300, 'n')), "", false},
        {dir.File("x"), std::string(300, 'v'), false},
        {"#" + std::string(40, '9'), "#1", false},
        {"#-1@-1", "#-1", false},
        {"#4294967296", "#99999999999999", false},
        {"", "", false},
        {dir.path, "", false},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        KeyedText* doc = LoadKeyedText(names[i].name.c_str(), names[i].variant.c_str());
        EXPECT_EQ(doc != nullptr, names[i].loads) << "case " << i;
        // No row is expected to load, so this call gets null each time.
        FreeKeyedText(doc);
    }
    std::string path = dir.File("k.txt");
    std::string longKey(kKeyedKeyMax, 'K');
    ASSERT_TRUE(fixtures::WriteText(path, "[" + longKey + "]" + std::string(2000, 'v') + "\n"));
    KeyedText* doc = LoadKeyedText(path.c_str(), nullptr);
    ASSERT_NE(doc, nullptr);
    // Larger than the longest value, so the 2000-byte value is cut by the lookup's own limit and
    // not by the buffer.
    char out[kKeyedValueMax + 40];
    memset(out, kPoison, sizeof out);
    EXPECT_EQ(CopyKeyText(doc, longKey.c_str(), out, sizeof out), KEYTEXT_FOUND);
    EXPECT_EQ(strlen(out), kKeyedValueMax) << "a value is cut at the longest a lookup gives";
    EXPECT_EQ(strlen(GetKeyText(doc, longKey.c_str())), kKeyedValueSize - 1);
    std::string tooLong(kKeyedKeyMax + 1, 'K');
    memset(out, kPoison, sizeof out);
    // With four bytes, the key given back for a missing heading is cut to three and the NUL.
    EXPECT_EQ(CopyKeyText(doc, tooLong.c_str(), out, 4), KEYTEXT_MISSING);
    EXPECT_STREQ(out, "KKK");
    EXPECT_EQ((unsigned char)out[4], kPoison);
    EXPECT_EQ(GetKeyNumber(doc, tooLong.c_str(), 5), 5);
    FreeKeyedText(doc);
    EXPECT_EQ(PlatformMemoryObjectCount(), memory);
}

// .CDA descriptors through mmioOpen, the registry's IOProc and a test drive.
TEST(Descriptor, MutatedDescriptorsOpenOrFailCleanly) {
    fixtures::TempDir dir;
    std::string drive = dir.File("drive.txt");
    ASSERT_TRUE(fixtures::WriteTestDrive(drive, fixtures::TestDriveScript::Audio({300, 200, 150})));
    fixtures::UseDrives(dir.path, {{'C', "dir", dir.path}, {'E', "test", drive}});
    setenv("USER_INI", dir.File("user.ini").c_str(), 1);
    const std::string valid =
        "[TYPE]\nCDDA\n[TRACK]\n2\n[SECTORSIZE]\n4\n[CHANNELS]\n2\n[FREQUENCY]\n44100\n[BITS]\n16\n"
        "[DUPLICATEFILTER]\n0\n[NOIZEFILTER]\n0\n";
    ULONG handles = PlatformOpenHandleCount();
    ULONG drives = PlatformOpenDriveHandleCount();
    ULONG memory = PlatformMemoryObjectCount();
    Rng rng(0xCDA);
    int opened = 0;
    const int kCases = 400;
    for (int i = 0; i < kCases; ++i) {
        std::string text = i == 0 ? valid : robust::MutateMany(valid, rng, 1 + static_cast<int>(rng.Below(3)));
        std::string path = dir.File("T.CDA");
        ASSERT_TRUE(fixtures::WriteText(path, text));
        MMIOINFO info;
        memset(&info, 0, sizeof info);
        std::string name = path;
        HMMIO h = mmioOpen(name.data(), &info, MMIO_READ);
        if (i == 0) {
            EXPECT_NE(h, 0u) << "the valid descriptor opens";
        }
        // A mutated descriptor may be refused; the counts after the loop then show whether the
        // failed open left something behind.
        if (!h) continue;
        ++opened;
        // Room for three raw CD sectors of 2352 bytes, 7056 in all, and 64 guard bytes.
        std::vector<char> buf(2352 * 3 + 64, (char)kPoison);
        LONG got = mmioRead(h, buf.data(), 2352 * 3);
        EXPECT_LE(got, 2352 * 3) << "case " << i;
        for (size_t b = 2352 * 3; b < buf.size(); ++b) {
            ASSERT_EQ((unsigned char)buf[b], kPoison) << "case " << i << " byte " << b;
        }
        EXPECT_EQ(mmioClose(h, 0), (USHORT)MMIO_SUCCESS) << "case " << i;
    }
    EXPECT_GT(opened, 0);
    EXPECT_EQ(PlatformOpenHandleCount(), handles);
    EXPECT_EQ(PlatformOpenDriveHandleCount(), drives);
    EXPECT_EQ(PlatformMemoryObjectCount(), memory);
    fixtures::UseDriveTableText(dir.path, "");
}

}  // namespace
