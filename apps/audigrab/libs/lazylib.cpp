#include "libs/lazylib.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>

#include "os2/dos.h"

namespace ag {

LazyLibrary gAlsa{"libasound.so.2"};
LazyLibrary gFuse{"libfuse3.so.3"};
LazyLibrary gEbur128{"libebur128.so.1"};
LazyLibrary gFlac{"libFLAC.so.12"};
LazyLibrary gNettle{"libnettle.so.8"};
LazyLibrary gZlib{"libz.so.1"};
LazyLibrary gSndfile{"libsndfile.so.1"};
LazyLibrary gDiscid{"libdiscid.so.0"};
// By its path, beside the platform's other libraries: a name alone would be
// looked for through the RUNPATH of whoever calls dlopen, which is not this
// program when a sanitizer's runtime stands in for dlopen.
LazyLibrary gPrf{"libos2prf.so", true};

bool LoadLibrary(LazyLibrary& library) {
    std::call_once(library.once, [&library] {
        if (library.besidePlatform) {
            library.handle = LoadToolModule(library.soname, &library.problem);
            return;
        }
        library.handle = dlopen(library.soname, RTLD_NOW | RTLD_LOCAL);
        if (!library.handle) {
            const char* why = dlerror();
            library.problem = why ? why : "cannot be loaded";
        }
    });
    return library.handle != nullptr;
}

bool LibraryInProcess(LazyLibrary& library) {
    void* handle = dlopen(library.soname, RTLD_NOW | RTLD_NOLOAD);
    if (handle) dlclose(handle);
    return handle != nullptr;
}

void* LibrarySymbol(LazyLibrary& library, const char* name) {
    return LoadLibrary(library) ? dlsym(library.handle, name) : nullptr;
}

bool RequireLibrary(LazyLibrary& library, const char* what) {
    if (LoadLibrary(library)) return true;
    fprintf(stderr, "audigrab: %s needs %s, which cannot be loaded: %s\n", what, library.soname,
            library.problem.c_str());
    return false;
}

void EndWithoutFunction(LazyLibrary& library, const char* name) {
    fprintf(stderr, "audigrab: %s: %s\n", library.soname,
            library.problem.empty() ? (std::string("no function ") + name).c_str()
                                    : library.problem.c_str());
    _exit(1);
}

void* LoadToolModule(const char* fileName, std::string* problem) {
    // The platform's libraries lie where the tool's modules are installed
    // (and, in the build tree, where they are built): next to DosOpen.
    Dl_info info;
    std::string dir;
    if (dladdr(reinterpret_cast<void*>(&DosOpen), &info) && info.dli_fname) {
        dir = info.dli_fname;
        size_t slash = dir.rfind('/');
        dir = slash == std::string::npos ? std::string() : dir.substr(0, slash + 1);
    }
    void* handle = dlopen((dir + fileName).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* why = dlerror();
        *problem = why ? why : std::string(fileName) + ": cannot be loaded";
    }
    return handle;
}

}  // namespace ag
