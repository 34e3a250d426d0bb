// Robustness of the picture file reader: truncated and mutated bitmap files
// give either a sound picture (its header consistent, its bits as large as
// the header says) or none with the program's record untouched, and no
// handle or memory object left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "companion/companion.h"
#include "os2/platform.h"
#include "support/syscall.h"
#include "tests/common/fixtures.h"
#include "tests/robustness/mutate.h"

namespace {

void Put32(std::string& s, size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void Put16(std::string& s, size_t at, uint16_t v) {
    s[at] = static_cast<char>(v);
    s[at + 1] = static_cast<char>(v >> 8);
}

// A bitmap file: 40-byte header (wide) or 12-byte header.
std::string Bitmap(bool wide, uint32_t cx, uint32_t cy, uint16_t bits) {
    uint32_t colors = bits <= 8 ? 1u << bits : 0;
    uint32_t entry = wide ? 4 : 3;
    uint32_t header = wide ? 40 : 12;
    uint32_t row = ((cx * bits + 7) / 8 + 3) / 4 * 4;
    std::string f(14 + header + colors * entry + row * cy, '\0');
    f[0] = 'B';
    f[1] = 'M';
    Put32(f, 2, static_cast<uint32_t>(f.size()));
    Put32(f, 10, 14 + header + colors * entry);
    Put32(f, 14, header);
    if (wide) {
        Put32(f, 18, cx);
        Put32(f, 22, cy);
        Put16(f, 26, 1);
        Put16(f, 28, bits);
    } else {
        Put16(f, 18, static_cast<uint16_t>(cx));
        Put16(f, 20, static_cast<uint16_t>(cy));
        Put16(f, 22, 1);
        Put16(f, 24, bits);
    }
    for (size_t i = 14 + header; i < f.size(); ++i) f[i] = static_cast<char>(i * 7);
    return f;
}

uint64_t RowBytes(uint64_t cx, uint64_t bits) { return ((cx * bits + 7) / 8 + 3) / 4 * 4; }

TEST(Picture, MutatedFilesGiveASoundPictureOrNone) {
    fixtures::TempDir dir;
    std::string path = dir.File("p.bmp");
    const std::string valid[] = {Bitmap(true, 5, 3, 8), Bitmap(false, 7, 2, 4), Bitmap(true, 3, 3, 24),
                                 Bitmap(false, 9, 1, 1), Bitmap(true, 2, 2, 32)};
    CompanionState* state = static_cast<CompanionState*>(AllocBlock(sizeof(CompanionState)));
    ASSERT_NE(state, nullptr);
    std::vector<unsigned char> before(sizeof(CompanionState));
    ULONG memory = PlatformMemoryObjectCount();
    ULONG handles = PlatformOpenHandleCount();
    robust::Rng rng(0xB17);
    for (int i = 0; i < 800; ++i) {
        const std::string& base = valid[i % 5];
        std::string file = i < 5 ? base : robust::MutateMany(base, rng, 1 + static_cast<int>(rng.Below(3)));
        // Mutations aimed at the header half of the time.
        if (i >= 5 && rng.Below(2)) {
            file = base;
            size_t at = 14 + rng.Below(26);
            if (at < file.size()) file[at] = static_cast<char>(rng.Below(256));
        }
        ASSERT_TRUE(fixtures::WriteText(path, file));
        memcpy(before.data(), state, sizeof(CompanionState));
        BYTE* bits = LoadPicture(path.c_str(), state);
        if (i < 5) {
            EXPECT_NE(bits, nullptr) << "case " << i << ": the valid file loads";
        }
        if (!bits) {
            EXPECT_EQ(memcmp(before.data(), state, sizeof(CompanionState)), 0)
                << "case " << i << ": a refused file leaves the record as it was";
            continue;
        }
        const BITMAPINFOHEADER2& h = state->picture.header;
        ULONG b = h.cBitCount;
        EXPECT_TRUE(b == 1 || b == 4 || b == 8 || b == 16 || b == 24 || b == 32) << "case " << i;
        EXPECT_GT(h.cx, 0u) << "case " << i;
        EXPECT_GT(h.cy, 0u) << "case " << i;
        EXPECT_LE(h.cx, 0xFFFFu) << "case " << i;
        EXPECT_LE(h.cy, 0xFFFFu) << "case " << i;
        EXPECT_EQ(uint64_t(h.cbImage), RowBytes(h.cx, b) * h.cy) << "case " << i;
        // Every byte of the bits is there to be read (the sanitizer build
        // catches a block smaller than the header says).
        volatile BYTE sum = 0;
        for (ULONG k = 0; k < h.cbImage; k += 4096) sum = static_cast<BYTE>(sum + bits[k]);
        if (h.cbImage) sum = static_cast<BYTE>(sum + bits[h.cbImage - 1]);
        FreeBlock(bits);
    }
    EXPECT_EQ(LoadPicture(dir.File("missing.bmp").c_str(), state), nullptr);
    EXPECT_EQ(LoadPicture(dir.path.c_str(), state), nullptr);
    EXPECT_EQ(LoadPicture((dir.path + "/" + std::string(5000, 'p')).c_str(), state), nullptr);
    EXPECT_EQ(PlatformMemoryObjectCount(), memory);
    EXPECT_EQ(PlatformOpenHandleCount(), handles);
    FreeBlock(state);
}

}  // namespace
