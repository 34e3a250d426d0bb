// Resources compiled into a module: the registry that the build's generated
// code fills before main (PlatformRegisterResource, see
// cmake/Os2Resources.cmake), and DosGetResource, DosQueryResourceSize,
// DosFreeResource over it.
//
// DosGetResource hands out the address of the registered bytes themselves
// (read only, exactly as long as the embedded file); every get of the same
// resource gives the same address. Each get must be matched by one
// DosFreeResource; a free beyond the gets is refused.
#include <map>
#include <mutex>
#include <tuple>

#include "internal.h"
#include "os2/platform.h"

namespace {

struct Resource {
    const void* data = nullptr;
    ULONG size = 0;
    ULONG gets = 0;  // DosGetResource calls not yet matched by DosFreeResource
};

using ResourceKey = std::tuple<HMODULE, ULONG, ULONG>;

struct ResourceTable {
    std::mutex mutex;
    std::map<ResourceKey, Resource> resources;
};

ResourceTable& Table() {
    static ResourceTable* t = new ResourceTable;  // filled before main, used until exit
    return *t;
}

}  // namespace

// Registers resource idName of type idType of module hmod (0: the
// executable): size bytes at data, which the caller keeps alive for the life
// of the process. Called before main by the sources os2_add_resource
// generates; tests also call it. A null data registers nothing; registering
// the same resource again replaces it (reported under diagnostics).
OS2_API void PlatformRegisterResource(HMODULE hmod, ULONG idType, ULONG idName,
                                      const void* data, ULONG size) {
    if (!data) return;
    ResourceTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    Resource& r = t.resources[ResourceKey(hmod, idType, idName)];
    if (r.data) {
        PlatformDiag("doscalls", "resource %u/%u of module %u registered twice; the later kept",
                     idType, idName, hmod);
    }
    r.data = data;
    r.size = size;
}

// Gets resource idName of type idType from module hmod (0: the executable):
// *ppb receives the address of its bytes, valid until the matching
// DosFreeResource (in fact for the life of the process). Returns 0;
// ERROR_INVALID_PARAMETER for a null ppb; ERROR_FILE_NOT_FOUND when the
// module has no such resource. *ppb is untouched on error.
OS2_API APIRET DosGetResource(HMODULE hmod, ULONG idType, ULONG idName, PPVOID ppb) {
    if (!ppb) return ERROR_INVALID_PARAMETER;
    ResourceTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.resources.find(ResourceKey(hmod, idType, idName));
    if (it == t.resources.end()) return ERROR_FILE_NOT_FOUND;
    ++it->second.gets;
    *ppb = const_cast<void*>(it->second.data);
    return NO_ERROR;
}

// Size in bytes of resource idName of type idType in module hmod (0: the
// executable), exactly as embedded. Returns 0 with *pulsize set;
// ERROR_INVALID_PARAMETER for a null pulsize; ERROR_FILE_NOT_FOUND for a
// missing resource.
OS2_API APIRET DosQueryResourceSize(HMODULE hmod, ULONG idType, ULONG idName, PULONG pulsize) {
    if (!pulsize) return ERROR_INVALID_PARAMETER;
    ResourceTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.resources.find(ResourceKey(hmod, idType, idName));
    if (it == t.resources.end()) return ERROR_FILE_NOT_FOUND;
    *pulsize = it->second.size;
    return NO_ERROR;
}

// Releases a resource got with DosGetResource. Returns 0, or
// ERROR_INVALID_ADDRESS when pb is not the address of a resource that has an
// unmatched get (null, another address, or freed as often as got already).
OS2_API APIRET DosFreeResource(PVOID pb) {
    if (!pb) return ERROR_INVALID_ADDRESS;
    ResourceTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    for (auto& [key, r] : t.resources) {
        if (r.data == pb && r.gets > 0) {
            --r.gets;
            return NO_ERROR;
        }
    }
    return ERROR_INVALID_ADDRESS;
}
