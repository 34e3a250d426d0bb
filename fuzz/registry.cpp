// The registry of installed IOProcs. The input is the registry file
// (MMPM2_INI), read again for each input. A fault: a built-in storage
// system that a registry line replaces or hides, or a path query that writes
// past its buffer. Module paths stay inside the scratch folder unless the
// input names an absolute one; none of the files there is a loadable module.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/scratch.h"
#include "os2/mmio.h"
#include "os2/bseerr.h"
#include "os2/mmioreg.h"

namespace {

constexpr unsigned char kPoison = 0xCC;
const char* const kCodes[] = {"CDDA", "SWAP", "WAVE", "A"};

[[noreturn]] void Fault(const char* what) {
    fprintf(stderr, "registry: %s\n", what);
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string file = fuzz::WriteScratch("mmpm2.ini", data, 0);
    static const int pointed = setenv("MMPM2_INI", file.c_str(), 1);
    (void)pointed;
    // The built-in storage systems, as an empty registry gives them.
    static const PMMIOPROC dos = mmioInstallIOProc(FOURCC_DOS, nullptr, MMIO_FINDPROC);
    static const PMMIOPROC mem = mmioInstallIOProc(FOURCC_MEM, nullptr, MMIO_FINDPROC);
    if (!dos || !mem) Fault("no built-in storage systems");
    fuzz::WriteScratch("mmpm2.ini", data, size);
    PlatformReloadIOProcs();
    if (mmioInstallIOProc(FOURCC_DOS, nullptr, MMIO_FINDPROC) != dos ||
        mmioInstallIOProc(FOURCC_MEM, nullptr, MMIO_FINDPROC) != mem) {
        Fault("a built-in storage system is replaced or gone");
    }
    for (const char* code : kCodes) mmioInstallIOProc(mmioStringToFOURCC(code, 0), nullptr, MMIO_FINDPROC);
    if (size >= 4) {
        char code[5] = {};
        memcpy(code, data, 4);
        mmioInstallIOProc(mmioStringToFOURCC(code, 0), nullptr, MMIO_FINDPROC);
    }
    char path[8];
    memset(path, kPoison, sizeof path);
    APIRET rc = PlatformIOProcRegistryPath(path, 4);
    if (rc != ERROR_BUFFER_OVERFLOW) Fault("a long registry path fits four bytes");
    for (unsigned char c : path) {
        if (c != kPoison) Fault("a refused path query wrote");
    }
    // The lines read are released within the input. Kept until the next
    // input, they would make every input that holds more lines than its
    // predecessor run a second time in the fuzzer's leak check.
    PlatformReloadIOProcs();
    return 0;
}
