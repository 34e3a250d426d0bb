// The test-drive script. The input is the description file of a drive of
// kind test, opened from memory with the scratch folder resolving the image
// path it gives, beside the image files the seeds name (fuzz/disc.h, for
// "source image"); the drive it gives is probed as the driver uses it, its
// fault plan included.
#include <string.h>

#include <string>
#include <string_view>

#include "fuzz/disc.h"
#include "fuzz/scratch.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::WriteDiscFiles();
    static const std::string folder = fuzz::ScratchDir() + "/";
    std::string_view script(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<cdromdrv::Backend> drive = cdromdrv::OpenTestDriveText(script, folder, "drive.txt");
    if (!drive) abort();
    // A "stall" directive makes reads never answer, as it promises: such a
    // drive is probed for everything but its sectors.
    const bool mayStall = memmem(data, size, "stall", 5) != nullptr;
    fuzz::ProbeDisc(*drive, !mayStall);
    return 0;
}
