// Configuration paths and diagnostics of the platform.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2/platform.h"

OS2_API const char* PlatformConfigDir(void) {
    static const std::string dir = [] {
        const char* xdg = getenv("XDG_CONFIG_HOME");
        if (xdg && *xdg) return std::string(xdg) + "/audigrab";
        const char* home = getenv("HOME");
        return std::string(home && *home ? home : "/tmp") + "/.config/audigrab";
    }();
    return dir.c_str();
}

OS2_API int PlatformDiagnostics(void) {
    const char* v = getenv("OS2_DIAG");
    return v && *v && strcmp(v, "0") != 0;
}

OS2_API void PlatformDiag(const char* module, const char* fmt, ...) {
    if (!PlatformDiagnostics()) return;
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "os2: %s: %s\n", module ? module : "?", text);
}
