// DosSleep, DosBeep and DosQueryCp.
//
// Code pages: the process code pages come from the environment variable
// OS2_CODEPAGES when it is set and valid, written as the home platform's
// CODEPAGE= setting: a comma-separated list of up to eight code page numbers,
// the first of which is current, e.g. OS2_CODEPAGES="932,437". Otherwise they
// follow the locale (LC_ALL, else LC_CTYPE, else LANG): a Japanese locale
// ("ja", "ja_JP.UTF-8", ...) gives 932 with 437 prepared, any other 437 with
// 850 prepared. DosQueryCp answers the current code page followed by every
// prepared one: [932, 932, 437] for "932,437".
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "internal.h"
#include "os2/platform.h"

namespace {

constexpr ULONG kMaxPrepared = 8;
constexpr ULONG kLowestFrequency = 37;
constexpr ULONG kHighestFrequency = 32767;
constexpr char kBell = '\a';

struct CodePages {
    ULONG count = 0;
    ULONG pages[kMaxPrepared] = {};
};

// Parses "932,437"; false for an empty or malformed list.
bool ParseCodePages(const char* text, CodePages& out) {
    CodePages cp;
    const char* at = text;
    while (*at) {
        char* end = nullptr;
        errno = 0;
        unsigned long n = strtoul(at, &end, 10);
        if (end == at || errno || n == 0 || n > 0xFFFF || cp.count == kMaxPrepared) return false;
        cp.pages[cp.count++] = static_cast<ULONG>(n);
        at = end;
        while (*at == ' ') ++at;
        if (*at == ',') {
            ++at;
            if (!*at) return false;
        } else if (*at) {
            return false;
        }
    }
    if (cp.count == 0) return false;
    out = cp;
    return true;
}

const char* LocaleName() {
    const char* names[] = {"LC_ALL", "LC_CTYPE", "LANG"};
    for (const char* n : names) {
        const char* v = getenv(n);
        if (v && *v) return v;
    }
    return "C";
}

// The last valid OS2_CODEPAGES value read by this thread (when it is short
// enough to keep) and its list: every name a call converts asks for the
// current code page, so a value is parsed once and then only compared.
// Plain data, so that it needs no construction and is never destroyed
// under a caller at the thread's end.
struct ReadCodePages {
    char text[64];  // "" while none is kept
    CodePages pages;
};

CodePages ProcessCodePages() {
    CodePages cp;
    const char* env = getenv("OS2_CODEPAGES");
    if (env && *env) {
        thread_local ReadCodePages last;
        if (strcmp(last.text, env) == 0) return last.pages;
        if (ParseCodePages(env, cp)) {
            size_t length = strlen(env);
            if (length < sizeof last.text) {
                memcpy(last.text, env, length + 1);
                last.pages = cp;
            }
            return cp;
        }
        PlatformDiag("doscalls", "OS2_CODEPAGES=\"%s\" is not a list of code pages; ignored", env);
    }
    const char* locale = LocaleName();
    bool japanese = strncmp(locale, "ja", 2) == 0 && (locale[2] == '\0' || locale[2] == '_' ||
                                                      locale[2] == '.' || locale[2] == '@');
    cp.count = 2;
    cp.pages[0] = japanese ? 932 : 437;
    cp.pages[1] = japanese ? 437 : 850;
    return cp;
}

}  // namespace

// Waits msec milliseconds; 0 gives up the rest of the time slice. Signals
// do not shorten the wait. Returns 0.
OS2_API APIRET DosSleep(ULONG msec) {
    if (msec == 0) {
        sched_yield();
        return NO_ERROR;
    }
    struct timespec left;
    left.tv_sec = msec / 1000;
    left.tv_nsec = static_cast<long>(msec % 1000) * 1000000L;
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
    return NO_ERROR;
}

// Sounds a tone of freq hertz (37 to 32767) for dur milliseconds. There is no
// speaker to drive: when standard error is a terminal the terminal's bell is
// rung (BEL), otherwise nothing sounds; either way the call lasts dur
// milliseconds, as the tone would. Returns 0, or ERROR_INVALID_FREQUENCY for
// a frequency outside the range.
OS2_API APIRET DosBeep(ULONG freq, ULONG dur) {
    if (freq < kLowestFrequency || freq > kHighestFrequency) return ERROR_INVALID_FREQUENCY;
    if (isatty(STDERR_FILENO)) {
        ssize_t written = write(STDERR_FILENO, &kBell, 1);
        (void)written;  // a bell that cannot be rung is no error
    }
    return DosSleep(dur);
}

// The process code pages (see the top of this file): writes the current code
// page and then each prepared one into arCP, as many as cb bytes hold, and
// their length in bytes into *pcCP. Returns 0; ERROR_INVALID_PARAMETER for
// null pointers; ERROR_CPLIST_TOO_SMALL when cb holds fewer than all of them
// (those that fit are written, at least none when cb is below 4).
OS2_API APIRET DosQueryCp(ULONG cb, PULONG arCP, PULONG pcCP) {
    if (!arCP || !pcCP) return ERROR_INVALID_PARAMETER;
    CodePages cp = ProcessCodePages();
    ULONG list[kMaxPrepared + 1];
    ULONG n = 0;
    list[n++] = cp.pages[0];
    for (ULONG i = 0; i < cp.count; ++i) list[n++] = cp.pages[i];
    ULONG room = cb / sizeof(ULONG);
    ULONG written = room < n ? room : n;
    memcpy(arCP, list, written * sizeof(ULONG));
    *pcCP = written * static_cast<ULONG>(sizeof(ULONG));
    return written < n ? ERROR_CPLIST_TOO_SMALL : NO_ERROR;
}
