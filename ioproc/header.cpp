#include "ioproc/header.h"

namespace {

enum {
    HEADER_LENGTH = 40,
    HEADER_PCM = 1,
    BITS_PER_BYTE = 8,
    MS_BITS_PER_BYTE = 8000,  // milliseconds a second times bits a byte
};

}  // namespace

ULONG FillAudioHeader(PMMAUDIOHEADER header, ULONG length)
{
    if (!header)
        return 1;
    WAVE_HEADER* wave = &header->mmXWAVHeader.WAVEHeader;
    if (wave->usChannels == 0)
        wave->usChannels = 1;
    if (wave->usBitsPerSample == 0 || wave->ulSamplesPerSec == 0)
        return 1;

    ULONG channels = wave->usChannels;
    ULONG bits = wave->usBitsPerSample;
    ULONG rate = wave->ulSamplesPerSec;
    wave->usBlockAlign = (USHORT)(channels * bits / BITS_PER_BYTE);
    header->ulHeaderLength = HEADER_LENGTH;
    header->ulContentType = MMIO_CT_AUDIO;
    header->ulMediaType = MMIO_MEDIATYPE_AUDIO;
    wave->usFormatTag = HEADER_PCM;
    wave->ulAvgBytesPerSec = (ULONG)(channels * rate * bits) / BITS_PER_BYTE;

    if (length != HEADER_LENGTH_UNCHANGED) {
        XWAV_HEADERINFO* info = &header->mmXWAVHeader.XWAVHeaderInfo;
        info->ulAudioLengthInBytes = length;
        ULONG product32 = rate * channels * bits;
        if (length == 0 || product32 == 0) {
            info->ulAudioLengthInMS = 0;
        } else {
            uint64_t product = (uint64_t)rate * channels * bits;
            info->ulAudioLengthInMS = (ULONG)((uint64_t)length * MS_BITS_PER_BYTE / product);
        }
    }
    return 0;
}
