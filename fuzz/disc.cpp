#include "fuzz/disc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/scratch.h"

namespace fuzz {
namespace {

using cdromdrv::kRawSectorBytes;

constexpr uint32_t kImageSectors = 300;
constexpr size_t kSubChannelSlot = kRawSectorBytes + 96;
static_assert(kRawSectorBytes % sizeof(uint64_t) == 0 && kSubChannelSlot % sizeof(uint64_t) == 0,
              "sectors and slots are checked a word at a time");
constexpr uint8_t kFirstPoison = 0xA5;
constexpr uint8_t kSecondPoison = 0x5A;
constexpr size_t kTracksProbed = 6;
constexpr ULONG kCategoryCdrom = 0x80;
constexpr ULONG kCategoryAudio = 0x81;
constexpr ULONG kFnStatus = 0x60;
constexpr ULONG kFnReadLong = 0x72;
constexpr ULONG kFnAudioDisc = 0x61;

const char kCueSheet[] =
    "FILE \"track.bin\" BINARY\n"
    "  TRACK 01 AUDIO\n"
    "    INDEX 01 00:00:00\n"
    "  TRACK 02 AUDIO\n"
    "    INDEX 00 00:02:00\n"
    "    INDEX 01 00:02:10\n";

[[noreturn]] void Fault(const char* what, uint32_t start, uint32_t count) {
    fprintf(stderr, "disc: %s (sectors %u, %u of them)\n", what, start, count);
    abort();
}

// The buffers of one size of read (a count of sectors in a slot size): the
// two reads and the compare's. Each holds exactly one read, so that a write
// past the read's end still meets the sanitizer's red zone; they are kept
// from input to input, as a probe makes dozens of reads of the same few
// sizes.
struct ReadBuffers {
    std::vector<uint8_t> first, second, compared;
};

constexpr uint32_t kMostSectorsRead = 2;

ReadBuffers& BuffersFor(uint32_t count, size_t slot) {
    static ReadBuffers sizes[kMostSectorsRead][2];
    if (count < 1 || count > kMostSectorsRead) Fault("a read of a count the probe never makes", 0, count);
    return sizes[count - 1][slot == kRawSectorBytes ? 0 : 1];
}

// One read as the driver makes it, into a buffer of exactly its size;
// false when the source refuses it.
bool Read(cdromdrv::Backend& backend, uint32_t start, uint32_t count, size_t slot, uint8_t poison,
          std::vector<uint8_t>& out) {
    out.assign(count * slot, poison);
    if (backend.Admit(kCategoryCdrom, kFnReadLong) != NO_ERROR) return false;
    return backend.ReadAudio(start, count, out.data(), slot) == NO_ERROR;
}

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHighs = 0x8080808080808080ull;

// The word at `at` of the two reads, with a zero byte for each byte that
// still holds its poison in both (any alignment).
__attribute__((no_sanitize("coverage"))) uint64_t Untouched(const uint8_t* first, const uint8_t* second, size_t at) {
    uint64_t a, b;
    memcpy(&a, first + at, sizeof a);
    memcpy(&b, second + at, sizeof b);
    return (a ^ kFirstPoison * kOnes) | (b ^ kSecondPoison * kOnes);
}

// Compares the two reads of one run of sectors word by word: a byte still
// holds its poison in both reads only where the read never wrote it (a byte
// it wrote holds what the disc gives, the same in both or, for a sector a
// test drive scratches, at least not both poisons). Left out of coverage
// tracing: its branches run per word of every sector read and say nothing of
// the parser, whose own reads into these buffers are still checked by the
// sanitizers.
__attribute__((no_sanitize("coverage"))) void CheckReads(const std::vector<uint8_t>& first,
                                                        const std::vector<uint8_t>& second, size_t slot,
                                                        uint32_t start, uint32_t count) {
    uint64_t unwritten = 0, written = 0;
    for (size_t sector = 0; sector < first.size(); sector += slot) {
        for (size_t at = sector; at < sector + kRawSectorBytes; at += sizeof(uint64_t)) {
            uint64_t z = Untouched(first.data(), second.data(), at);
            unwritten |= (z - kOnes) & ~z & kHighs;  // a high bit where a byte of z is zero
        }
        for (size_t at = sector + kRawSectorBytes; at < sector + slot; at += sizeof(uint64_t)) {
            written |= Untouched(first.data(), second.data(), at);
        }
    }
    if (unwritten) Fault("a read left bytes of its sectors unwritten", start, count);
    if (written) Fault("a read wrote outside its sectors", start, count);
}

// Whether two reads laid out in slots hold the same sectors (the bytes of a
// slot beyond its sector are not the disc's).
__attribute__((no_sanitize("coverage"))) bool SameSectors(const std::vector<uint8_t>& a,
                                                         const std::vector<uint8_t>& b, size_t slot) {
    for (size_t sector = 0; sector < a.size(); sector += slot) {
        if (memcmp(a.data() + sector, b.data() + sector, kRawSectorBytes) != 0) return false;
    }
    return true;
}

// The duplicate filter's read and compare, straight after a read of the same
// sectors (as the filter makes it, so that a raw image compares in place): a
// compare that answers "different" must hand over sectors that differ.
void ProbeCompare(cdromdrv::Backend& backend, uint32_t start, uint32_t count, size_t slot,
                  const std::vector<uint8_t>& expected, std::vector<uint8_t>& out) {
    out.assign(expected.size(), kFirstPoison);
    bool same = false;
    if (backend.Admit(kCategoryCdrom, kFnReadLong) != NO_ERROR) return;
    if (backend.CompareAudio(start, count, expected.data(), out.data(), slot, &same) != NO_ERROR) return;
    if (!same && SameSectors(expected, out, slot)) Fault("a compare called equal sectors different", start, count);
}

void ProbeRead(cdromdrv::Backend& backend, uint32_t start, uint32_t count) {
    for (size_t slot : {size_t(kRawSectorBytes), kSubChannelSlot}) {
        ReadBuffers& buffers = BuffersFor(count, slot);
        if (!Read(backend, start, count, slot, kFirstPoison, buffers.first)) continue;
        if (!Read(backend, start, count, slot, kSecondPoison, buffers.second)) continue;
        CheckReads(buffers.first, buffers.second, slot, start, count);
        ProbeCompare(backend, start, count, slot, buffers.second, buffers.compared);
    }
}

}  // namespace

void WriteDiscFiles() {
    static const bool written = [] {
        std::vector<uint8_t> image(size_t(kImageSectors) * kRawSectorBytes);
        for (uint32_t i = 0; i < kImageSectors; ++i) {
            cdromdrv::PatternSector(cdromdrv::kLeadInSectors + i, image.data() + size_t(i) * kRawSectorBytes);
        }
        WriteScratch("track.bin", image.data(), image.size());
        WriteScratch("disc.cue", kCueSheet);
        return true;
    }();
    (void)written;
}

void ProbeDisc(cdromdrv::Backend& backend, bool reads) {
    backend.OpenCheck();
    ULONG word = 0;
    if (backend.Admit(kCategoryCdrom, kFnStatus) == NO_ERROR) backend.Status(&word);
    backend.Reason();
    std::string text;
    backend.QueryText(0, "TITLE", &text);
    backend.QueryText(1, "ISRC", &text);
    std::shared_ptr<const cdromdrv::Toc> toc;
    if (backend.Admit(kCategoryAudio, kFnAudioDisc) != NO_ERROR || backend.GetToc(&toc) != NO_ERROR) return;
    if (!toc) Fault("a table of contents of nothing", 0, 0);
    std::string why = cdromdrv::CheckToc(*toc);
    if (!why.empty()) {
        fprintf(stderr, "disc: unsound table of contents given: %s\n", why.c_str());
        abort();
    }
    for (size_t k = 0; k < toc->tracks.size() && k < kTracksProbed; ++k) {
        const cdromdrv::TrackEntry& track = toc->tracks[k];
        uint32_t end = k + 1 < toc->tracks.size() ? toc->tracks[k + 1].start : toc->leadOut;
        if (!reads || (track.control & cdromdrv::kControlData)) continue;
        ProbeRead(backend, track.start, 1);
        if (end - track.start >= 2) ProbeRead(backend, track.start, 2);
        ProbeRead(backend, end - 1, 1);
    }
}

}  // namespace fuzz
