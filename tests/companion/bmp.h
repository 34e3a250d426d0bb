// Bitmap files written by the companion's tests.
#ifndef TESTS_COMPANION_BMP_H
#define TESTS_COMPANION_BMP_H

#include <cstdint>
#include <vector>

#include "os2/pm.h"

namespace {

struct BmpLayout {
    int header = 40;         // 40 or 12; any other size is written as the 12-byte layout
                             // with that size in front
    int32_t width = 3;
    int32_t height = 2;
    uint16_t bits = 8;
    std::vector<RGB2> colors;  // written as 4 or 3 bytes each
    std::vector<uint8_t> pixels;
    const char* magic = "BM";
};

inline void Put16(std::vector<uint8_t>& v, uint32_t x) {
    v.push_back(static_cast<uint8_t>(x));
    v.push_back(static_cast<uint8_t>(x >> 8));
}
inline void Put32(std::vector<uint8_t>& v, uint32_t x) {
    Put16(v, x & 0xFFFF);
    Put16(v, x >> 16);
}

inline std::vector<uint8_t> BuildBmp(const BmpLayout& s) {
    std::vector<uint8_t> f;
    f.push_back(static_cast<uint8_t>(s.magic[0]));
    f.push_back(static_cast<uint8_t>(s.magic[1]));
    Put32(f, 0);  // file size: not read
    Put32(f, 0);  // reserved
    Put32(f, 0);  // bits offset: not read
    if (s.header == 40) {
        Put32(f, 40);
        Put32(f, static_cast<uint32_t>(s.width));
        Put32(f, static_cast<uint32_t>(s.height));
        Put16(f, 1);
        Put16(f, s.bits);
        Put32(f, 0);
        Put32(f, static_cast<uint32_t>(s.pixels.size()));
        Put32(f, 2835);
        Put32(f, 2835);
        Put32(f, 0);
        Put32(f, 0);
    } else {
        Put32(f, static_cast<uint32_t>(s.header));
        Put16(f, static_cast<uint32_t>(s.width));
        Put16(f, static_cast<uint32_t>(s.height));
        Put16(f, 1);
        Put16(f, s.bits);
    }
    for (const RGB2& c : s.colors) {
        f.push_back(c.bBlue);
        f.push_back(c.bGreen);
        f.push_back(c.bRed);
        if (s.header == 40) f.push_back(0x5A);  // reserved byte: must not reach the table
    }
    f.insert(f.end(), s.pixels.begin(), s.pixels.end());
    return f;
}

}  // namespace

#endif
