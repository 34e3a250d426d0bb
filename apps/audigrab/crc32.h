// CRC-32 (the polynomial of zip and PNG), used to show that audio written,
// decoded and read back from the disc is the same, byte for byte.
#ifndef APPS_AUDIGRAB_CRC32_H
#define APPS_AUDIGRAB_CRC32_H

#include <cstddef>
#include <cstdint>

namespace ag {

class Crc32 {
public:
    Crc32() {
        for (uint32_t i = 0; i < 256; ++i) {
            uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            table_[i] = c;
        }
    }
    void Add(const void* data, size_t length) {
        const uint8_t* p = static_cast<const uint8_t*>(data);
        for (size_t i = 0; i < length; ++i) crc_ = table_[(crc_ ^ p[i]) & 0xFF] ^ (crc_ >> 8);
        bytes_ += length;
    }
    uint32_t value() const { return crc_ ^ 0xFFFFFFFFu; }
    uint64_t bytes() const { return bytes_; }

private:
    uint32_t table_[256];
    uint32_t crc_ = 0xFFFFFFFFu;
    uint64_t bytes_ = 0;
};

}  // namespace ag

#endif
