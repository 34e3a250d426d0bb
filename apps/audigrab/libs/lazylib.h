// Libraries that only some commands use (ALSA for play, FUSE for mount,
// TagLib, libFLAC and libebur128 for rip ...) are not linked into the
// program: each is loaded the first time one of its functions is called, so
// that a command pays only for the libraries it uses. Their functions are
// defined in libs/ under the libraries' own names and forward to the library
// once it is loaded; a function whose library cannot be loaded answers the
// library's own failure value. A command checks its libraries at its start
// with RequireLibrary, so that a missing one is reported once, in words.
#ifndef APPS_AUDIGRAB_LIBS_LAZYLIB_H
#define APPS_AUDIGRAB_LIBS_LAZYLIB_H

#include <mutex>
#include <string>

namespace ag {

// One library, loaded at most once per process (thread-safe).
struct LazyLibrary {
    explicit LazyLibrary(const char* name, bool platform = false)
        : soname(name), besidePlatform(platform) {}
    const char* soname;   // as the loader finds it ("libasound.so.2")
    bool besidePlatform;  // one of the platform's own, loaded from beside libos2doscalls
    std::once_flag once;
    void* handle = nullptr;
    std::string problem;  // why it could not be loaded, or empty
};

// The libraries the commands load on demand.
extern LazyLibrary gAlsa;
extern LazyLibrary gFuse;
extern LazyLibrary gEbur128;
extern LazyLibrary gFlac;
extern LazyLibrary gNettle;
extern LazyLibrary gZlib;
extern LazyLibrary gSndfile;
extern LazyLibrary gDiscid;
extern LazyLibrary gPrf;  // the platform's profile module (SQLite under it)

// Loads the library if that was not tried yet; true when it is loaded.
bool LoadLibrary(LazyLibrary& library);

// True when the library is in the process already, loaded by this tool or
// by anything else (the IOProc loads the profile module); loads nothing.
bool LibraryInProcess(LazyLibrary& library);

// The address of `name` in the library (loading it first), or null when the
// library or the symbol cannot be had.
void* LibrarySymbol(LazyLibrary& library, const char* name);

// True when the library can be loaded; otherwise prints "audigrab: <what>
// needs <soname>, which cannot be loaded: <reason>" and answers false.
bool RequireLibrary(LazyLibrary& library, const char* what);

// For a function with no failure value of its own (a checksum): reports
// that the library or its function `name` cannot be had and ends the
// process with status 1. Not reached when the command required the library.
[[noreturn]] void EndWithoutFunction(LazyLibrary& library, const char* name);

// The text libFLAC gives a stream encoder's state
// (FLAC__StreamEncoderStateString[state], a table of the library's).
const char* FlacEncoderStateText(int state);

// A loaded module of the tool's own (audigrab-*.so), looked for beside the
// platform's libraries: <prefix>/lib/audigrab once installed, lib/ in the
// build tree. Null, with the reason in *problem, when it cannot be loaded.
void* LoadToolModule(const char* fileName, std::string* problem);

}  // namespace ag

// Defines `name` with C linkage: the library's function of that name, called
// with `args`; `failure` when it cannot be had. `params` and `args` are the
// parenthesised parameter list and argument list.
#define AG_FORWARD(library, result, name, params, args, failure)                       \
    extern "C" result name params {                                                    \
        using Function = result(*) params;                                             \
        static const Function real =                                                   \
            reinterpret_cast<Function>(::ag::LibrarySymbol(library, #name));           \
        if (!real) return failure;                                                     \
        return real args;                                                              \
    }

#endif
