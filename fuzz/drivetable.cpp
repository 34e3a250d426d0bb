// The drive table. The input is the text of a table file, parsed as a
// reading of that file parses it (the file's opening and reading are the
// drive table tests'). A fault: a letter that answers other than as a drive of a
// known kind with a target or as no drive, a query that writes past a small
// buffer or leaves it without a NUL, or a path on a dir drive that resolves
// outside that drive's root.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/scratch.h"
#include "os2/bseerr.h"
#include "os2/doscalls/internal.h"
#include "os2/platform.h"

namespace {

constexpr ULONG kKindSize = 16;
constexpr ULONG kTargetSize = 8192;
constexpr ULONG kSmallSize = 3;
constexpr unsigned char kPoison = 0xCC;
const char* const kPaths[] = {"\\a\\..\\..\\..\\b", "..\\..\\x", "", "\\", ".\\c\\.\\d\\"};

[[noreturn]] void Fault(const char* what, char letter) {
    fprintf(stderr, "drive table: %s (drive %c:)\n", what, letter);
    abort();
}

bool KnownKind(const char* kind) {
    return !strcmp(kind, "dir") || !strcmp(kind, "cd") || !strcmp(kind, "image") || !strcmp(kind, "test");
}

void CheckSmallBuffers(char letter) {
    char small[2 * kSmallSize + 2];
    memset(small, kPoison, sizeof small);
    if (PlatformQueryDrive(letter, small, kSmallSize, small + kSmallSize + 1, kSmallSize) != NO_ERROR) {
        Fault("a drive disappeared between two queries", letter);
    }
    if (static_cast<unsigned char>(small[kSmallSize]) != kPoison ||
        static_cast<unsigned char>(small[2 * kSmallSize + 1]) != kPoison) {
        Fault("a query wrote past its buffer", letter);
    }
    if (strnlen(small, kSmallSize) == kSmallSize || strnlen(small + kSmallSize + 1, kSmallSize) == kSmallSize) {
        Fault("a cut answer without its NUL", letter);
    }
}

// Paths on a dir drive stay below its root, whatever "..", "." and
// separators they hold.
void CheckPaths(char letter, std::string root) {
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    static char resolved[kTargetSize + 512];
    for (const char* rest : kPaths) {
        std::string path = std::string(1, letter) + ":" + rest;
        APIRET rc = PlatformResolvePath(path.c_str(), resolved, sizeof resolved);
        if (rc == ERROR_FILENAME_EXCED_RANGE) continue;
        if (rc != NO_ERROR) Fault("a path on a dir drive does not resolve", letter);
        std::string out = resolved;
        if (root != "/" && out.compare(0, root.size(), root) != 0) Fault("a path left its drive", letter);
        std::string below = root == "/" ? out : out.substr(root.size());
        if (below.find("/../") != std::string::npos || below.find("/./") != std::string::npos) {
            Fault("a resolved path keeps . or ..", letter);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The file the text stands for: relative targets count from its folder.
    static const std::string table = fuzz::ScratchDir() + "/drives";
    os2::LoadDriveTableText(std::string_view(reinterpret_cast<const char*>(data), size), table);
    static char target[kTargetSize];
    // The buffer and path checks once an input: their code is the same for
    // every drive.
    bool buffersChecked = false, pathsChecked = false;
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
        char kind[kKindSize];
        APIRET rc = PlatformQueryDrive(letter, kind, sizeof kind, target, sizeof target);
        if (rc == ERROR_INVALID_DRIVE) continue;
        if (rc != NO_ERROR) Fault("unexpected answer", letter);
        if (!KnownKind(kind)) Fault("a drive of an unknown kind", letter);
        if (!target[0]) Fault("a drive without a target", letter);
        if (!buffersChecked) CheckSmallBuffers(letter);
        buffersChecked = true;
        if (!pathsChecked && !strcmp(kind, "dir") && strlen(target) + 1 < sizeof target) {
            CheckPaths(letter, target);
            pathsChecked = true;
        }
    }
    // An empty table set last releases this input's drives and problems
    // within the input. The process's table otherwise holds them until the
    // next input, and an input that allocates more than its predecessor
    // freed is run a second time by the fuzzer's leak check.
    os2::LoadDriveTableText(std::string_view(), table);
    if (PlatformQueryDrive('A', nullptr, 0, nullptr, 0) != ERROR_INVALID_DRIVE) Fault("an empty table has drives", 'A');
    return 0;
}
