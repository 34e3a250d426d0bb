// Cue sheets. The input is the sheet, opened from memory with the scratch
// folder resolving the file names it gives, beside the image files the
// seeds name (fuzz/disc.h); the disc it gives is probed as the driver uses
// it. The sheet's own file (its reading and the "FILE names the sheet
// itself" check) is left to the tests: it is the same for every input.
#include <string>

#include "fuzz/disc.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteDiscFiles();
    std::string text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<cdromdrv::Backend> disc = cdromdrv::OpenCueText(text, fuzz::ScratchDir() + "/", "fuzz.cue");
    if (!disc) abort();
    fuzz::ProbeDisc(*disc);
    return 0;
}
