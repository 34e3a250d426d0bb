// The picture reader. The input is a picture file (.BMP), read as the About
// box reads the picture beside a description file. A fault: a picture taken
// whose header does not describe what was read (sizes, bit count, image
// size of rows padded to four bytes) or whose bits the file falls more than
// 64 KiB short of (memory had for bits a few bytes only declare), or a
// refused picture that changed the companion's record.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "companion/companion.h"
#include "fuzz/scratch.h"
#include "support/syscall.h"

namespace {

constexpr unsigned char kPoison = 0xCC;
constexpr uint64_t kMostMissingBits = 64 << 10;

[[noreturn]] void Fault(const char* what) {
    fprintf(stderr, "picture: %s\n", what);
    abort();
}

// The companion's record, had once for the process: the reader changes
// nothing of it but the picture, which is poisoned afresh for each input.
CompanionState* SharedState() {
    static CompanionState* state = static_cast<CompanionState*>(AllocBlock(sizeof(CompanionState)));
    if (!state) Fault("no memory");
    return state;
}

// The picture record as it stands before the reader runs.
const CompanionPicture& Poisoned() {
    static const CompanionPicture* poisoned = [] {
        static CompanionPicture record;
        memset(&record, kPoison, sizeof record);
        return &record;
    }();
    return *poisoned;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string& path = fuzz::WriteScratch("PICTURE.BMP", data, size);
    CompanionState* state = SharedState();
    memset(&state->picture, kPoison, sizeof state->picture);
    BYTE* bits = LoadPicture(path.c_str(), state);
    const BITMAPINFOHEADER2& h = state->picture.header;
    if (bits) {
        if (h.cbFix != sizeof(BITMAPINFOHEADER2) || h.cPlanes != 1 || h.cx == 0 || h.cy == 0) {
            Fault("a header that does not describe the picture");
        }
        uint64_t row = (uint64_t(h.cx) * h.cBitCount + 31) / 32 * 4;
        if (h.cbImage != row * h.cy) Fault("an image size that is not the rows'");
        if (h.cbImage > size + kMostMissingBits) Fault("bits taken that the file does not hold");
        // Every byte of the bits belongs to the block.
        volatile BYTE last = bits[h.cbImage - 1];
        (void)last;
        FreeBlock(bits);
    } else {
        if (memcmp(&state->picture, &Poisoned(), sizeof state->picture) != 0) {
            Fault("a refused picture changed the record");
        }
    }
    return 0;
}
