#include "flacsegment.h"

#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "cdaudio.h"
#include "libs/lazylib.h"

// Exported by libFLAC (its own tests turn the MD5 off with it) though its
// public header leaves it out (libs/flac.cpp forwards it). A segment's MD5 is
// of no use to the joined stream, whose MD5 the rip computes in read order,
// and libFLAC's costs a sixth of an encoder's time.
extern "C" FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);

namespace ag {

namespace {

constexpr int kMaxLevel = 8;
constexpr uint64_t kSegmentTarget = uint64_t(1) << 17;
// PCM handed to libFLAC per call: its 32-bit copy stays small.
constexpr size_t kConvertFrames = 16384;
// A fixed-block-size stream numbers its frames with at most 31 bits, coded
// as in UTF-8 in one to six bytes.
constexpr uint64_t kMaxFrameNumber = 0x7FFFFFFF;
constexpr size_t kMaxNumberBytes = 6;
constexpr uint64_t kMaxStreamSamples = (uint64_t(1) << 36) - 1;
constexpr uint8_t kSyncFixed[2] = {0xFF, 0xF8};
constexpr size_t kFrameFooter = 2;  // CRC-16
constexpr size_t kStreamInfoLength = 34;

// The frame header's CRC-8 (x^8 + x^2 + x + 1) and the frame's CRC-16
// (x^16 + x^15 + x^2 + 1), both from 0, most significant bit first.
struct CrcTables {
    uint8_t crc8[256];
    uint16_t crc16[8][256];  // [k][b]: b followed by k zero bytes, for eight bytes a step
    CrcTables() {
        for (unsigned i = 0; i < 256; ++i) {
            unsigned c = i;
            for (int k = 0; k < 8; ++k) c = (c & 0x80) ? (c << 1) ^ 0x07 : c << 1;
            crc8[i] = static_cast<uint8_t>(c);
            unsigned d = i << 8;
            for (int k = 0; k < 8; ++k) d = (d & 0x8000) ? (d << 1) ^ 0x8005 : d << 1;
            crc16[0][i] = static_cast<uint16_t>(d);
        }
        for (int k = 1; k < 8; ++k)
            for (unsigned i = 0; i < 256; ++i)
                crc16[k][i] = static_cast<uint16_t>((crc16[k - 1][i] << 8) ^ crc16[0][crc16[k - 1][i] >> 8]);
    }
};

const CrcTables& Crcs() {
    static const CrcTables tables;
    return tables;
}

uint8_t Crc8(const uint8_t* p, size_t n) {
    const CrcTables& t = Crcs();
    uint8_t c = 0;
    for (size_t i = 0; i < n; ++i) c = t.crc8[c ^ p[i]];
    return c;
}

uint16_t Crc16(const uint8_t* p, size_t n) {
    const CrcTables& t = Crcs();
    uint16_t c = 0;
    for (; n >= 8; p += 8, n -= 8)
        c = t.crc16[7][(c >> 8) ^ p[0]] ^ t.crc16[6][(c & 0xFF) ^ p[1]] ^ t.crc16[5][p[2]] ^
            t.crc16[4][p[3]] ^ t.crc16[3][p[4]] ^ t.crc16[2][p[5]] ^ t.crc16[1][p[6]] ^ t.crc16[0][p[7]];
    for (; n; ++p, --n) c = static_cast<uint16_t>((c << 8) ^ t.crc16[0][(c >> 8) ^ *p]);
    return c;
}

// The length of a number coded as in UTF-8 from its first byte; 0 when that
// byte cannot start one of at most kMaxNumberBytes.
size_t CodedLength(uint8_t lead) {
    if (!(lead & 0x80)) return 1;
    for (size_t n = 2; n <= kMaxNumberBytes; ++n) {
        uint8_t mask = static_cast<uint8_t>(0xFF << (7 - n));      // n ones and a zero
        uint8_t prefix = static_cast<uint8_t>(0xFF << (8 - n));
        if ((lead & mask) == prefix) return n;
    }
    return 0;
}

uint64_t DecodeNumber(const uint8_t* p, size_t n) {
    uint64_t v = n == 1 ? p[0] : p[0] & (0x7F >> n);
    for (size_t i = 1; i < n; ++i) v = v << 6 | (p[i] & 0x3F);
    return v;
}

size_t EncodeNumber(uint64_t v, uint8_t* out) {
    if (v < 0x80) {
        out[0] = static_cast<uint8_t>(v);
        return 1;
    }
    size_t n = 2;
    while (n < kMaxNumberBytes && v >= (uint64_t(1) << (5 * n + 1))) ++n;
    out[0] = static_cast<uint8_t>((0xFF << (8 - n)) | (v >> (6 * (n - 1))));
    for (size_t i = 1; i < n; ++i) out[i] = static_cast<uint8_t>(0x80 | ((v >> (6 * (n - 1 - i))) & 0x3F));
    return n;
}

// Bytes after the frame number: an explicit block size (codes 6 and 7) and
// sample rate (codes 12 to 14).
size_t HeaderExtra(uint8_t codes) {
    unsigned block = codes >> 4, rate = codes & 0x0F;
    return (block == 6 ? 1 : block == 7 ? 2 : 0) + (rate == 12 ? 1 : (rate == 13 || rate == 14) ? 2 : 0);
}

void Put(uint8_t* p, uint64_t v, size_t bytes) {
    for (size_t i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

FLAC__StreamEncoderWriteStatus Discard(const FLAC__StreamEncoder*, const FLAC__byte[], size_t, uint32_t, uint32_t,
                                       void*) {
    return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
}

// The block size libFLAC chooses for each level, which it settles only when
// an encoder starts.
std::array<uint32_t, kMaxLevel + 1> BlockSizes() {
    std::array<uint32_t, kMaxLevel + 1> sizes{};
    for (int level = 0; level <= kMaxLevel; ++level) {
        FLAC__StreamEncoder* e = FLAC__stream_encoder_new();
        if (!e) continue;
        FLAC__stream_encoder_set_channels(e, kChannels);
        FLAC__stream_encoder_set_bits_per_sample(e, kBits);
        FLAC__stream_encoder_set_sample_rate(e, kRate);
        FLAC__stream_encoder_set_compression_level(e, static_cast<unsigned>(level));
        if (FLAC__stream_encoder_init_stream(e, Discard, nullptr, nullptr, nullptr, nullptr) ==
            FLAC__STREAM_ENCODER_INIT_STATUS_OK) {
            sizes[static_cast<size_t>(level)] = FLAC__stream_encoder_get_blocksize(e);
            FLAC__stream_encoder_finish(e);
        }
        FLAC__stream_encoder_delete(e);
    }
    return sizes;
}

}  // namespace

uint32_t FlacBlockSize(int level) {
    static const std::array<uint32_t, kMaxLevel + 1> sizes = BlockSizes();
    return level >= 0 && level <= kMaxLevel ? sizes[static_cast<size_t>(level)] : 0;
}

uint64_t FlacSegmentSamples(int level) {
    uint64_t block = FlacBlockSize(level);
    return block ? (kSegmentTarget + block - 1) / block * block : 0;
}

struct FlacSegmentEncoder::Impl {
    FLAC__StreamEncoder* encoder = nullptr;
    FLAC__StreamMetadata* padding = nullptr;
    bool first = false;
    uint64_t firstFrame = 0;    // the number of the segment's first frame in the stream
    FlacSegment out;
    std::vector<FLAC__int32> ints;
    std::string failure;        // why a write was refused

    ~Impl() {
        if (encoder) FLAC__stream_encoder_delete(encoder);
        if (padding) FLAC__metadata_object_delete(padding);
    }

    // Appends the frame libFLAC numbered `number` within the segment,
    // renumbered for its place in the stream.
    bool AddFrame(const uint8_t* p, size_t bytes, uint64_t number) {
        size_t numberLength = bytes > 4 ? CodedLength(p[4]) : 0;
        size_t extra = bytes > 4 ? HeaderExtra(p[2]) : 0;
        size_t headerLength = 4 + numberLength + extra;  // without the CRC-8
        if (bytes < 4 || memcmp(p, kSyncFixed, sizeof kSyncFixed) != 0 || numberLength == 0 ||
            bytes < headerLength + 1 + kFrameFooter || DecodeNumber(p + 4, numberLength) != number ||
            Crc8(p, headerLength) != p[headerLength]) {
            failure = "libFLAC wrote a frame this join cannot read";
            return false;
        }
        const uint64_t wanted = firstFrame + number;
        if (wanted > kMaxFrameNumber) {
            failure = "the stream has more frames than FLAC can number";
            return false;
        }
        std::vector<uint8_t>& f = out.frames;
        const size_t at = f.size();
        if (wanted == number) {
            f.insert(f.end(), p, p + bytes);
        } else {
            uint8_t coded[kMaxNumberBytes];
            size_t codedLength = EncodeNumber(wanted, coded);
            const size_t body = bytes - headerLength - 1 - kFrameFooter;
            f.resize(at + 4 + codedLength + extra + 1 + body + kFrameFooter);
            uint8_t* q = f.data() + at;
            memcpy(q, p, 4);
            memcpy(q + 4, coded, codedLength);
            memcpy(q + 4 + codedLength, p + 4 + numberLength, extra);
            const size_t newHeader = 4 + codedLength + extra;
            q[newHeader] = Crc8(q, newHeader);
            memcpy(q + newHeader + 1, p + headerLength + 1, body);
            const size_t crcAt = newHeader + 1 + body;
            Put(q + crcAt, Crc16(q, crcAt), kFrameFooter);
        }
        uint32_t size = static_cast<uint32_t>(f.size() - at);
        out.minFrame = out.minFrame ? std::min(out.minFrame, size) : size;
        out.maxFrame = std::max(out.maxFrame, size);
        return true;
    }

    static FLAC__StreamEncoderWriteStatus OnWrite(const FLAC__StreamEncoder*, const FLAC__byte buffer[],
                                                  size_t bytes, uint32_t samples, uint32_t currentFrame,
                                                  void* user) {
        Impl* impl = static_cast<Impl*>(user);
        if (samples == 0) {
            // Metadata: the stream's header, which only the first segment keeps.
            if (impl->first) impl->out.header.insert(impl->out.header.end(), buffer, buffer + bytes);
            return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
        }
        return impl->AddFrame(buffer, bytes, currentFrame) ? FLAC__STREAM_ENCODER_WRITE_STATUS_OK
                                                           : FLAC__STREAM_ENCODER_WRITE_STATUS_FATAL_ERROR;
    }

    std::string Why(const char* what) const {
        if (!failure.empty()) return failure;
        return std::string(what) + ": " + FlacEncoderStateText(FLAC__stream_encoder_get_state(encoder));
    }
};

FlacSegmentEncoder::~FlacSegmentEncoder() { delete impl_; }

bool FlacSegmentEncoder::Start(int level, uint64_t segmentSamples, uint32_t index, uint64_t totalSamples,
                               unsigned padding, std::string* error) {
    delete impl_;
    impl_ = nullptr;
    const uint32_t block = FlacBlockSize(level);
    if (block == 0 || segmentSamples == 0 || segmentSamples % block != 0) {
        *error = "a FLAC segment of " + std::to_string(segmentSamples) + " samples is not whole blocks of level " +
                 std::to_string(level);
        return false;
    }
    const uint64_t firstSample = index * segmentSamples;
    if (totalSamples > kMaxStreamSamples || firstSample / block > kMaxFrameNumber) {
        *error = "the track is too long for one FLAC stream";
        return false;
    }
    Impl* impl = impl_ = new Impl;
    impl->first = index == 0;
    impl->firstFrame = firstSample / block;
    impl->out.firstSample = firstSample;
    impl->encoder = FLAC__stream_encoder_new();
    bool ok = impl->encoder != nullptr;
    if (ok) {
        FLAC__StreamEncoder* e = impl->encoder;
        FLAC__stream_encoder_set_channels(e, kChannels);
        FLAC__stream_encoder_set_bits_per_sample(e, kBits);
        FLAC__stream_encoder_set_sample_rate(e, kRate);
        FLAC__stream_encoder_set_compression_level(e, static_cast<unsigned>(level));
        FLAC__stream_encoder_set_total_samples_estimate(e, totalSamples);
        FLAC__stream_encoder_set_do_md5(e, false);
        if (impl->first) {
            impl->padding = FLAC__metadata_object_new(FLAC__METADATA_TYPE_PADDING);
            ok = impl->padding != nullptr;
            if (ok) {
                impl->padding->length = padding;
                FLAC__stream_encoder_set_metadata(e, &impl->padding, 1);
            }
        }
        ok = ok && FLAC__stream_encoder_init_stream(e, Impl::OnWrite, nullptr, nullptr, nullptr, impl) ==
                       FLAC__STREAM_ENCODER_INIT_STATUS_OK;
    }
    if (!ok) {
        *error = "cannot start the FLAC encoder";
        delete impl_;
        impl_ = nullptr;
    }
    return ok;
}

bool FlacSegmentEncoder::Add(const uint8_t* pcm, size_t length, std::string* error) {
    if (!impl_) {
        *error = "the FLAC segment was not started";
        return false;
    }
    Impl* impl = impl_;
    for (size_t frames = length / kFrameBytes; frames;) {
        const size_t n = std::min(frames, kConvertFrames);
        impl->ints.resize(n * kChannels);
        for (size_t i = 0; i < n * kChannels; ++i)
            impl->ints[i] = static_cast<int16_t>(pcm[2 * i] | pcm[2 * i + 1] << 8);
        if (!FLAC__stream_encoder_process_interleaved(impl->encoder, impl->ints.data(), static_cast<unsigned>(n))) {
            *error = impl->Why("the FLAC encoder failed");
            return false;
        }
        impl->out.samples += n;
        pcm += n * kFrameBytes;
        frames -= n;
    }
    return true;
}

bool FlacSegmentEncoder::Finish(FlacSegment* out, std::string* error) {
    if (!impl_) {
        *error = "the FLAC segment was not started";
        return false;
    }
    bool ok = FLAC__stream_encoder_finish(impl_->encoder);
    if (!ok) *error = impl_->Why("the FLAC encoder could not finish");
    if (ok && impl_->first && impl_->out.header.size() < kFlacStreamInfoEnd) {
        ok = false;
        *error = "the FLAC encoder wrote no STREAMINFO";
    }
    if (ok) *out = std::move(impl_->out);
    delete impl_;
    impl_ = nullptr;
    return ok;
}

bool CompleteFlacStreamInfo(uint8_t* header, size_t length, uint64_t samples, uint32_t minFrame,
                            uint32_t maxFrame, const uint8_t md5[kMd5Bytes]) {
    // "fLaC", then a block header: last-block flag and type 0 (STREAMINFO), a 24-bit length.
    if (length < kFlacStreamInfoEnd || memcmp(header, "fLaC", 4) != 0 || (header[4] & 0x7F) != 0 ||
        (uint32_t(header[5]) << 16 | uint32_t(header[6]) << 8 | header[7]) != kStreamInfoLength ||
        samples > kMaxStreamSamples || minFrame > 0xFFFFFF || maxFrame > 0xFFFFFF)
        return false;
    uint8_t* info = header + 8;
    Put(info + 4, minFrame, 3);
    Put(info + 7, maxFrame, 3);
    info[13] = static_cast<uint8_t>((info[13] & 0xF0) | ((samples >> 32) & 0x0F));
    Put(info + 14, samples & 0xFFFFFFFF, 4);
    memcpy(info + 18, md5, kMd5Bytes);
    return true;
}

}  // namespace ag
