// FillAudioHeader: the derived fields of the audio header.
#include <gtest/gtest.h>

#include <cstring>

#include "ioproc/header.h"

namespace {

TEST(FillAudioHeader, DerivesFieldsFromTheFormat)
{
    struct Case {
        USHORT channels;
        ULONG rate;
        USHORT bits;
        ULONG length;
        ULONG result;
        USHORT channelsAfter, blockAlign;
        ULONG avgBytes, lengthBytes, lengthMs, headerLength;
    };
    const ULONG kPoison = 0xCCCCCCCCu;
    const Case cases[] = {
        // the disc's own format: one sector is 1/75 second
        {2, 44100, 16, 2352 * 75, 0, 2, 4, 176400, 2352 * 75, 1000, 40},
        {2, 44100, 16, 2352, 0, 2, 4, 176400, 2352, 13, 40},
        // a track of 74 minutes does not overflow the millisecond count
        {2, 44100, 16, 2352u * 75 * 60 * 74, 0, 2, 4, 176400, 2352u * 75 * 60 * 74, 4440000, 40},
        // length 0
        {2, 44100, 16, 0, 0, 2, 4, 176400, 0, 0, 40},
        // CHANNELS 0 becomes 1
        {0, 44100, 16, 88200, 0, 1, 2, 88200, 88200, 1000, 40},
        // 8-bit mono: block align 1; 12 bits stereo drops the remainder
        {1, 8000, 8, 8000, 0, 1, 1, 8000, 8000, 1000, 40},
        {2, 44100, 12, 132300, 0, 2, 3, 132300, 132300, 1000, 40},
        // the length left alone
        {2, 44100, 16, HEADER_LENGTH_UNCHANGED, 0, 2, 4, 176400, kPoison, kPoison, 40},
        // BITS 0 / FREQUENCY 0: only channels change, the rest stays as it was
        {2, 44100, 0, 2352, 1, 2, 0xCCCC, kPoison, kPoison, kPoison, kPoison},
        {0, 0, 16, 2352, 1, 1, 0xCCCC, kPoison, kPoison, kPoison, kPoison},
        // the product rate*channels*bits wraps to 0 in 32 bits: length in ms 0
        {256, 1u << 20, 16, 1000, 0, 256, 512, 0, 1000, 0, 40},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        MMAUDIOHEADER h;
        memset(&h, 0xCC, sizeof h);
        h.mmXWAVHeader.WAVEHeader.usChannels = c.channels;
        h.mmXWAVHeader.WAVEHeader.ulSamplesPerSec = c.rate;
        h.mmXWAVHeader.WAVEHeader.usBitsPerSample = c.bits;
        EXPECT_EQ(FillAudioHeader(&h, c.length), c.result) << "case " << i;
        const WAVE_HEADER& w = h.mmXWAVHeader.WAVEHeader;
        EXPECT_EQ(w.usChannels, c.channelsAfter) << "case " << i;
        EXPECT_EQ(w.usBlockAlign, c.blockAlign) << "case " << i;
        EXPECT_EQ(w.ulAvgBytesPerSec, c.avgBytes) << "case " << i;
        EXPECT_EQ(h.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInBytes, c.lengthBytes) << "case " << i;
        EXPECT_EQ(h.mmXWAVHeader.XWAVHeaderInfo.ulAudioLengthInMS, c.lengthMs) << "case " << i;
        EXPECT_EQ(h.ulHeaderLength, c.headerLength) << "case " << i;
        if (c.result == 0) {
            EXPECT_EQ(h.ulContentType, 2u) << "case " << i;
            EXPECT_EQ(h.ulMediaType, 2u) << "case " << i;
            EXPECT_EQ(w.usFormatTag, 1) << "case " << i;
        } else {
            EXPECT_EQ(h.ulContentType, kPoison) << "case " << i;
            EXPECT_EQ(w.usFormatTag, 0xCCCC) << "case " << i;
        }
        EXPECT_EQ(w.ulSamplesPerSec, c.rate) << "case " << i;
        EXPECT_EQ(w.usBitsPerSample, c.bits) << "case " << i;
    }
}

}  // namespace
