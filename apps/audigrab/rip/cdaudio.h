// The PCM a rip reads and writes: an audio CD's 16-bit little-endian
// stereo at 44 100 Hz. Shared by the encoders so they cannot disagree.
#pragma once

#include <cstddef>

namespace ag {

constexpr unsigned kChannels = 2;
constexpr unsigned kBits = 16;
constexpr unsigned kRate = 44100;
constexpr size_t kFrameBytes = kChannels * kBits / 8;

}  // namespace ag
