// The user profile's functions (libos2prf, and SQLite under it), for the
// commands that read or write the profile: drives and toc, which do not,
// never load them. A stream's IOProc loads the library as it always does;
// these calls then reach the same library, and so the same profile state.
#include <cstring>

#include "libs/lazylib.h"
#include "os2/prf.h"

using ag::gPrf;

namespace {

// Copies the reason the library cannot be loaded, cut to fit; its length with
// the NUL, as PlatformProfileProblem answers.
ULONG CopyProblem(char* text, ULONG cb) {
    const std::string& why = gPrf.problem;
    if (text && cb > 0) {
        size_t n = why.size() < cb - 1 ? why.size() : cb - 1;
        memcpy(text, why.data(), n);
        text[n] = '\0';
    }
    return static_cast<ULONG>(why.size() + 1);
}

ULONG NoFlush(PULONG pulQueued) {
    if (pulQueued) *pulQueued = 0;
    return 0;
}

}  // namespace

AG_FORWARD(gPrf, ULONG, PrfQueryProfileString,
           (HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszDefault, PVOID pBuffer, ULONG cchBufferMax),
           (hini, pszApp, pszKey, pszDefault, pBuffer, cchBufferMax), 0)
AG_FORWARD(gPrf, BOOL, PrfQueryProfileSize,
           (HINI hini, PCSZ pszApp, PCSZ pszKey, PULONG pulReqLen), (hini, pszApp, pszKey, pulReqLen),
           FALSE)
AG_FORWARD(gPrf, BOOL, PrfWriteProfileString, (HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData),
           (hini, pszApp, pszKey, pszData), FALSE)
AG_FORWARD(gPrf, ULONG, PlatformProfilePath, (char* path, ULONG cb), (path, cb),
           ((path && cb ? path[0] = '\0' : 0), 0u))
AG_FORWARD(gPrf, ULONG, PlatformProfileFlush, (ULONG ulWaitMs, PULONG pulQueued),
           (ulWaitMs, pulQueued), NoFlush(pulQueued))
AG_FORWARD(gPrf, ULONG, PlatformProfileProblem, (char* text, ULONG cb), (text, cb),
           CopyProblem(text, cb))
