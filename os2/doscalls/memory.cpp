// Memory objects: DosAllocMem, DosSetMem, DosFreeMem over anonymous mappings.
//
// An object is reserved whole (its pages inaccessible) and committed page by
// page; committed pages read as zero until written. Access PAG_READ and
// PAG_WRITE map to the page protections; PAG_EXECUTE grants read access only,
// so that no data object of a program is ever writable and executable at once.
//
// Reuse: a fresh mapping per call costs page faults on every touch, which on
// the read path of a stream costs more than the audio copy itself. So freed
// objects of moderate size are kept, inaccessible, in a small cache, and an
// allocation of the same rounded size takes one back. Such an object is
// cleared to zero when its pages are next made accessible, before its new
// owner can see them. Every live object is still an object of its own: no two
// overlap, and an address freed once is refused by a second DosFreeMem.
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <map>
#include <vector>

#include "internal.h"
#include "os2/platform.h"

namespace {

constexpr ULONG kAccessBits = PAG_READ | PAG_WRITE | PAG_EXECUTE;
constexpr ULONG kAllocFlags = kAccessBits | PAG_GUARD | PAG_COMMIT | OBJ_TILE;
constexpr ULONG kSetFlags = kAccessBits | PAG_GUARD | PAG_COMMIT | PAG_DECOMMIT | PAG_DEFAULT;
// Objects up to this size are kept for reuse; larger ones are unmapped at once.
constexpr size_t kCacheObjectMax = 4u << 20;
// At most this many objects, and this many bytes, wait in the cache.
constexpr size_t kCacheCount = 16;
constexpr size_t kCacheBytes = 32u << 20;

struct MemObject {
    size_t size = 0;        // page-rounded
    ULONG access = 0;       // PAG_READ | PAG_WRITE | PAG_EXECUTE of the allocation
    bool stale = false;     // pages hold a previous owner's bytes; cleared before access
};

struct MemTable {
    std::mutex mutex;
    std::map<uintptr_t, MemObject> live;  // by base address
    std::vector<std::pair<void*, size_t>> cache;  // inaccessible, stale
    size_t cachedBytes = 0;
};

MemTable& Table() {
    static MemTable* t = new MemTable;  // outlives static destructors of users
    return *t;
}

size_t PageSize() {
    static const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    return page;
}

size_t RoundUp(size_t n) { return (n + PageSize() - 1) / PageSize() * PageSize(); }

int Protection(ULONG access) {
    if (access & PAG_WRITE) return PROT_READ | PROT_WRITE;
    if (access & (PAG_READ | PAG_EXECUTE)) return PROT_READ;
    return PROT_NONE;
}

// The live object containing [p, p+n), with its base; null when none.
MemObject* FindObject(MemTable& t, uintptr_t p, size_t n, uintptr_t* base) {
    auto it = t.live.upper_bound(p);
    if (it == t.live.begin()) return nullptr;
    --it;
    uintptr_t b = it->first;
    MemObject& obj = it->second;
    if (p - b >= obj.size || n > obj.size - (p - b)) return nullptr;
    *base = b;
    return &obj;
}

// Clears a stale object: its previous owner's bytes must never be seen.
// Leaves every page inaccessible, as a fresh reservation is.
bool ClearStale(void* base, MemObject& obj) {
    if (!obj.stale) return true;
    if (mprotect(base, obj.size, PROT_READ | PROT_WRITE) != 0) return false;
    memset(base, 0, obj.size);
    if (mprotect(base, obj.size, PROT_NONE) != 0) return false;
    obj.stale = false;
    return true;
}

}  // namespace

// Allocates a memory object of cb bytes (rounded up to whole pages).
// flag: the access PAG_READ / PAG_WRITE / PAG_EXECUTE (at least one),
// optionally PAG_COMMIT to commit every page at once, PAG_GUARD and OBJ_TILE
// (accepted, no effect). Without PAG_COMMIT the pages are reserved only and
// must be committed with DosSetMem before use. *ppb receives the base.
// Returns 0, ERROR_INVALID_PARAMETER (null ppb, cb 0, no access, unknown
// flag bits) or ERROR_NOT_ENOUGH_MEMORY; on failure *ppb is not written.
OS2_API APIRET DosAllocMem(PPVOID ppb, ULONG cb, ULONG flag) {
    if (!ppb || cb == 0) return ERROR_INVALID_PARAMETER;
    if ((flag & ~kAllocFlags) || !(flag & kAccessBits)) return ERROR_INVALID_PARAMETER;
    size_t size = RoundUp(cb);
    MemTable& t = Table();
    void* base = nullptr;
    bool stale = false;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        // The most recently freed first: its pages are the likeliest in cache.
        for (size_t i = t.cache.size(); i-- > 0;) {
            if (t.cache[i].second == size) {
                base = t.cache[i].first;
                t.cachedBytes -= size;
                t.cache.erase(t.cache.begin() + static_cast<std::ptrdiff_t>(i));
                stale = true;
                break;
            }
        }
    }
    if (!base) {
        base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
    }
    MemObject obj;
    obj.size = size;
    obj.access = flag & kAccessBits;
    obj.stale = stale;
    if (flag & PAG_COMMIT) {
        // The object is accessible at once: clear a reused one now, in one pass.
        if (mprotect(base, size, Protection(obj.access)) != 0) {
            munmap(base, size);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (stale) {
            if (!(Protection(obj.access) & PROT_WRITE)) mprotect(base, size, PROT_READ | PROT_WRITE);
            memset(base, 0, size);
            mprotect(base, size, Protection(obj.access));
            obj.stale = false;
        }
    }
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        t.live[reinterpret_cast<uintptr_t>(base)] = obj;
    }
    *ppb = base;
    return NO_ERROR;
}

// Changes the pages covering [pb, pb+cb) of one memory object. flag:
// PAG_COMMIT commits them (with PAG_DEFAULT the object's own access, else
// the access bits given), PAG_DECOMMIT returns them (they read as zero when
// committed again), or access bits alone change the access of committed
// pages. Returns 0; ERROR_INVALID_PARAMETER for cb 0, unknown or
// contradictory flags; ERROR_INVALID_ADDRESS when the range is not inside one
// object; ERROR_NOT_ENOUGH_MEMORY when the system refuses.
OS2_API APIRET DosSetMem(PVOID pb, ULONG cb, ULONG flag) {
    if (!pb || cb == 0) return ERROR_INVALID_PARAMETER;
    if (flag & ~kSetFlags) return ERROR_INVALID_PARAMETER;
    bool commit = flag & PAG_COMMIT;
    bool decommit = flag & PAG_DECOMMIT;
    if (commit && decommit) return ERROR_INVALID_PARAMETER;
    ULONG access = flag & kAccessBits;
    if ((flag & PAG_DEFAULT) && access) return ERROR_INVALID_PARAMETER;
    if (!commit && !decommit && !access) return ERROR_INVALID_PARAMETER;

    uintptr_t p = reinterpret_cast<uintptr_t>(pb);
    uintptr_t first = p / PageSize() * PageSize();
    size_t length = RoundUp(p + cb - first);
    MemTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    uintptr_t base = 0;
    MemObject* obj = FindObject(t, first, length, &base);
    if (!obj) return ERROR_INVALID_ADDRESS;
    void* range = reinterpret_cast<void*>(first);
    if (decommit) {
        if (madvise(range, length, MADV_DONTNEED) != 0) return PlatformErrnoToRc(errno);
        if (mprotect(range, length, PROT_NONE) != 0) return PlatformErrnoToRc(errno);
        return NO_ERROR;
    }
    if (commit) {
        if (!ClearStale(reinterpret_cast<void*>(base), *obj)) return ERROR_NOT_ENOUGH_MEMORY;
        if (!access) access = obj->access;
    }
    if (mprotect(range, length, Protection(access)) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    return NO_ERROR;
}

// Frees the memory object whose base is pb. Returns 0, or
// ERROR_INVALID_ADDRESS when pb is not the base of a live object (null,
// inside an object, or freed already). The object's pages become
// inaccessible at once.
OS2_API APIRET DosFreeMem(PVOID pb) {
    MemTable& t = Table();
    uintptr_t base = reinterpret_cast<uintptr_t>(pb);
    MemObject obj;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        auto it = t.live.find(base);
        if (it == t.live.end()) return ERROR_INVALID_ADDRESS;
        obj = it->second;
        t.live.erase(it);
        if (obj.size <= kCacheObjectMax && mprotect(pb, obj.size, PROT_NONE) == 0) {
            // Evict the oldest until there is room.
            while (!t.cache.empty() &&
                   (t.cache.size() >= kCacheCount || t.cachedBytes + obj.size > kCacheBytes)) {
                munmap(t.cache.front().first, t.cache.front().second);
                t.cachedBytes -= t.cache.front().second;
                t.cache.erase(t.cache.begin());
            }
            t.cache.emplace_back(pb, obj.size);
            t.cachedBytes += obj.size;
            return NO_ERROR;
        }
    }
    munmap(pb, obj.size);
    return NO_ERROR;
}

// Number of memory objects from DosAllocMem not yet released with DosFreeMem
// (objects kept in the reuse cache do not count). No side effects. Tests use
// it to prove that a component leaves no block behind.
OS2_API ULONG PlatformMemoryObjectCount(void) {
    MemTable& t = Table();
    std::lock_guard<std::mutex> g(t.mutex);
    return static_cast<ULONG>(t.live.size());
}
