// One FLAC stream encoded in pieces on several threads and joined, so that a
// long track is not encoded on one core. The track's samples are cut into
// segments of a whole number of the encoder's blocks (only the last segment
// may end in a short block); each segment is encoded into memory by an
// encoder of its own, with the same settings, and its frames renumbered for
// their place in the track as they are written (a frame's number is coded
// as in UTF-8, so its header may grow; both CRCs are computed again). The
// file is then the first segment's header blocks, the frames of every segment
// in order, and a STREAMINFO completed for the whole stream once it is known
// (CompleteFlacStreamInfo). Every frame of a level encodes its block alone,
// so the joined stream decodes to exactly the samples given, and at the
// levels without loose mid-side stereo (all but 1 and 4) it is byte for byte
// the stream one encoder writes.
#ifndef APPS_AUDIGRAB_RIP_FLACSEGMENT_H
#define APPS_AUDIGRAB_RIP_FLACSEGMENT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ag {

// Bytes from the start of a FLAC stream to the end of its STREAMINFO
// ("fLaC", the block's header, the 34 bytes of the block), which
// CompleteFlacStreamInfo rewrites.
constexpr size_t kFlacStreamInfoEnd = 4 + 4 + 34;
constexpr size_t kMd5Bytes = 16;

// What one segment's encoder wrote.
struct FlacSegment {
    uint64_t firstSample = 0;     // its place in the stream
    std::vector<uint8_t> header;  // the first segment's only: "fLaC" and the metadata blocks
    std::vector<uint8_t> frames;  // its frames, numbered for their place in the stream
    uint64_t samples = 0;         // per channel
    uint32_t minFrame = 0, maxFrame = 0;  // the sizes of its smallest and largest frame (0: none)
};

// The encoder's block size (samples per channel of a frame) at FLAC level
// `level` (0..8).
uint32_t FlacBlockSize(int level);

// The length of every segment but the last of a rip's tracks at `level`: a
// whole number of blocks near 2^17 samples (three seconds), short enough
// that the encoders of a track's last segments keep every core busy to the
// end and that a segment's encoding stays small in memory (a third of a
// megabyte), long enough that starting an encoder costs nothing beside it.
uint64_t FlacSegmentSamples(int level);

// Encodes one segment of a stream of CD audio (2 channels, 16 bits,
// 44 100 Hz) into memory.
class FlacSegmentEncoder {
public:
    FlacSegmentEncoder() = default;
    ~FlacSegmentEncoder();
    FlacSegmentEncoder(const FlacSegmentEncoder&) = delete;
    FlacSegmentEncoder& operator=(const FlacSegmentEncoder&) = delete;

    // Starts segment `index` of a stream of `totalSamples` whose segments
    // are `segmentSamples` long (a multiple of FlacBlockSize(level)): it
    // begins at sample index * segmentSamples. The first segment writes the
    // stream's header too, with a PADDING block of `padding` bytes. False
    // with `error` for a length that is not whole blocks, or when libFLAC
    // refuses.
    bool Start(int level, uint64_t segmentSamples, uint32_t index, uint64_t totalSamples, unsigned padding,
               std::string* error);
    // The segment's PCM (little-endian interleaved frames, in order, any
    // split into whole frames).
    bool Add(const uint8_t* pcm, size_t length, std::string* error);
    // Ends the segment; its bytes go to `out`.
    bool Finish(FlacSegment* out, std::string* error);

    struct Impl;

private:
    Impl* impl_ = nullptr;
};

// Completes the STREAMINFO at the start of `header` (the first segment's,
// at least kFlacStreamInfoEnd bytes) for the joined stream: its length in
// samples, its smallest and largest frame, and the MD5 of its PCM (the
// little-endian interleaved samples, as FLAC defines it). The block sizes
// stay those the encoder wrote. False when `header` holds no STREAMINFO.
bool CompleteFlacStreamInfo(uint8_t* header, size_t length, uint64_t samples, uint32_t minFrame,
                            uint32_t maxFrame, const uint8_t md5[kMd5Bytes]);

}  // namespace ag

#endif
