// Memory objects: DosAllocMem, DosSetMem, DosFreeMem over anonymous mappings.
//
// An object is reserved whole (its pages inaccessible) and committed page by
// page; committed pages read as zero until written. Access PAG_READ and
// PAG_WRITE map to the page protections; PAG_EXECUTE grants read access only,
// so that no data object of a program is ever writable and executable at once.
//
// Reuse: a fresh mapping per call costs a system call and page faults on
// every touch, which on the read path of a stream costs more than the audio
// copy itself. So freed objects of moderate size are kept, still mapped, in a
// small cache, and an allocation of the same rounded size takes one back with
// no system call. Such an object is cleared to zero before its new owner can
// use it (when it is committed). Every live object is still an object of its
// own: no two overlap, and an address freed once is refused by a second
// DosFreeMem. A cached object's pages stay accessible in a plain build (as a
// block freed to malloc does), and so do the reserved pages of an object taken
// back from the cache; under AddressSanitizer they are poisoned from the free
// to the next commit, so that a use after free, or of a reserved page, is
// reported. Objects too large for the cache are unmapped at once: any touch
// after their release faults.
//
// Threads: every stream of a process takes and releases blocks on every read,
// so nothing here is one lock for the process. The live objects are split
// into shards by base address, each under its own lock; a request names an
// object by its base (found in one shard) or, rarely, by an address inside it
// (every shard is searched). The cache is split into shards by thread, each
// under its own lock: a thread keeps what it frees and takes back what it
// kept, and looks into the other shards only when its own has nothing of the
// size. The limits on what waits in the cache hold for all shards together,
// without a count that every thread changes on every call (that one cache
// line, passed from processor to processor, cost sixteen threads taking and
// releasing blocks more than everything else in those calls): each shard
// may hold a small share of the limits on its own, and what a shard holds
// beyond its share it borrows from a pool, the rest of the limits, counted
// only by the shards that borrow.
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <mutex>
#include <map>
#include <vector>

#include "internal.h"
#include "os2/platform.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#define OS2_POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define OS2_UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define OS2_POISON(p, n) ((void)(p), (void)(n))
#define OS2_UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr ULONG kAccessBits = PAG_READ | PAG_WRITE | PAG_EXECUTE;
constexpr ULONG kAllocFlags = kAccessBits | PAG_GUARD | PAG_COMMIT | OBJ_TILE;
constexpr ULONG kSetFlags = kAccessBits | PAG_GUARD | PAG_COMMIT | PAG_DECOMMIT | PAG_DEFAULT;
// Objects up to this size are kept for reuse; larger ones are unmapped at once.
constexpr size_t kCacheObjectMax = 4u << 20;
// At most this many objects, and this many bytes, wait in the cache.
constexpr size_t kCacheCount = 64;  // room for the blocks of many streams read at once
constexpr size_t kCacheBytes = 32u << 20;
constexpr size_t kCacheShards = 16;  // threads beyond this many share shards
// What a shard may hold without borrowing: the two blocks of a stream's read
// (a working block and a carry block of about 24 KiB together), and room to
// spare; the rest of the limits is the pool.
constexpr size_t kShareCount = 2;
constexpr size_t kShareBytes = 512u << 10;
constexpr size_t kPoolCount = kCacheCount - kCacheShards * kShareCount;
constexpr size_t kPoolBytes = kCacheBytes - kCacheShards * kShareBytes;
static_assert(kCacheCount > kCacheShards * kShareCount && kCacheBytes > kCacheShards * kShareBytes,
              "the shares leave a pool");

constexpr int kMixed = -1;  // the pages of an object differ in protection

struct MemObject {
    size_t size = 0;     // page-rounded
    ULONG access = 0;    // PAG_READ | PAG_WRITE | PAG_EXECUTE of the allocation
    int protection = PROT_NONE;  // of every page, or kMixed
    bool stale = false;  // reused: holds a previous owner's bytes until cleared
};

constexpr int kLiveShardBits = 6;
constexpr size_t kLiveShards = size_t{1} << kLiveShardBits;
constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) LiveShard {
    std::mutex mutex;
    std::map<uintptr_t, MemObject> objects;  // by base address
};

struct alignas(kCacheLine) CacheShard {
    std::mutex mutex;
    std::vector<std::pair<void*, size_t>> objects;  // freed, read-write, stale; oldest first
    size_t bytes = 0;          // of `objects`
    size_t borrowedCount = 0;  // from the pool: the objects beyond kShareCount
    size_t borrowedBytes = 0;  // the bytes beyond kShareBytes
    std::atomic<size_t> held{0};  // objects.size(), for other threads to look at unlocked
};

struct MemTable {
    LiveShard live[kLiveShards];
    CacheShard cache[kCacheShards];
    std::atomic<size_t> liveLimit{0};  // PlatformLimitMemoryObjects; 0: none
    alignas(kCacheLine) std::atomic<size_t> poolCount{0};  // lent to the shards
    std::atomic<size_t> poolBytes{0};
    std::atomic<size_t> nextCacheShard{0};
};

MemTable& Table() {
    static MemTable* t = new MemTable;  // outlives static destructors of users
    return *t;
}

LiveShard& LiveShardOf(MemTable& t, uintptr_t base) {
    constexpr uint64_t kSpread = 0x9E3779B97F4A7C15ull;  // Fibonacci hashing of the page number
    return t.live[((static_cast<uint64_t>(base) >> 12) * kSpread) >> (64 - kLiveShardBits)];
}

// The calling thread's cache shard: threads take shards in turn.
size_t OwnCacheShard(MemTable& t) {
    thread_local const size_t mine = t.nextCacheShard.fetch_add(1, std::memory_order_relaxed) % kCacheShards;
    return mine;
}

size_t CountLive(MemTable& t) {
    size_t n = 0;
    for (LiveShard& s : t.live) {
        std::lock_guard<std::mutex> lock(s.mutex);
        n += s.objects.size();
    }
    return n;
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

// The live object containing [p, p+n), with its base, and its shard's lock
// held in *lock; null when none. An object named by its base is found in
// its own shard; an address inside an object takes a search of every shard.
MemObject* FindObject(MemTable& t, uintptr_t p, size_t n, uintptr_t* base,
                      std::unique_lock<std::mutex>* lock) {
    LiveShard& home = LiveShardOf(t, p);
    {
        std::unique_lock<std::mutex> held(home.mutex);
        auto it = home.objects.find(p);
        if (it != home.objects.end()) {
            if (n > it->second.size) return nullptr;  // runs past the object based here
            *base = p;
            *lock = std::move(held);
            return &it->second;
        }
    }
    for (LiveShard& s : t.live) {
        std::unique_lock<std::mutex> held(s.mutex);
        auto it = s.objects.upper_bound(p);
        if (it == s.objects.begin()) continue;
        --it;
        uintptr_t b = it->first;
        MemObject& obj = it->second;
        if (p - b >= obj.size) continue;
        if (n > obj.size - (p - b)) return nullptr;
        *base = b;
        *lock = std::move(held);
        return &obj;
    }
    return nullptr;
}

// Takes `more` from a pool counter of limit `limit`; false, taking nothing,
// when that would pass the limit.
bool Borrow(std::atomic<size_t>& pool, size_t limit, size_t more) {
    if (pool.fetch_add(more, std::memory_order_relaxed) + more <= limit) return true;
    pool.fetch_sub(more, std::memory_order_relaxed);
    return false;
}

// Brings what shard `s` has borrowed in line with what it holds: it borrows
// what it holds beyond its share and gives back what it no longer needs.
// False, with nothing changed, when the pool cannot lend enough; a shard
// that holds less than before always succeeds. The pool is touched only by
// a shard beyond its share. The caller holds the shard's lock.
bool Settle(MemTable& t, CacheShard& s) {
    const size_t count = s.objects.size();
    const size_t wantCount = count > kShareCount ? count - kShareCount : 0;
    const size_t wantBytes = s.bytes > kShareBytes ? s.bytes - kShareBytes : 0;
    const size_t moreCount = wantCount > s.borrowedCount ? wantCount - s.borrowedCount : 0;
    const size_t moreBytes = wantBytes > s.borrowedBytes ? wantBytes - s.borrowedBytes : 0;
    if (moreCount && !Borrow(t.poolCount, kPoolCount, moreCount)) return false;
    if (moreBytes && !Borrow(t.poolBytes, kPoolBytes, moreBytes)) {
        if (moreCount) t.poolCount.fetch_sub(moreCount, std::memory_order_relaxed);
        return false;
    }
    if (wantCount < s.borrowedCount)
        t.poolCount.fetch_sub(s.borrowedCount - wantCount, std::memory_order_relaxed);
    if (wantBytes < s.borrowedBytes)
        t.poolBytes.fetch_sub(s.borrowedBytes - wantBytes, std::memory_order_relaxed);
    s.borrowedCount = wantCount;
    s.borrowedBytes = wantBytes;
    return true;
}

// Removes object i of shard `s` from it, the shard's accounts with it
// (nothing is borrowed then that it does not need). The caller holds the
// shard's lock.
std::pair<void*, size_t> Remove(MemTable& t, CacheShard& s, size_t i) {
    const std::pair<void*, size_t> object = s.objects[i];
    s.objects.erase(s.objects.begin() + static_cast<std::ptrdiff_t>(i));
    s.bytes -= object.second;
    s.held.store(s.objects.size(), std::memory_order_relaxed);
    Settle(t, s);
    return object;
}

// Takes a cached object of `size` bytes out of shard `s`, the most recently
// freed first (its pages are the likeliest in the processor's cache); null
// when it holds none. The caller holds the shard's lock.
void* TakeCached(MemTable& t, CacheShard& s, size_t size) {
    for (size_t i = s.objects.size(); i-- > 0;) {
        if (s.objects[i].second == size) return Remove(t, s, i).first;
    }
    return nullptr;
}

// A cached object of `size` bytes for the calling thread: from its own shard,
// else from any other shard that holds some and is not busy at the moment;
// null when none.
void* TakeFromCache(MemTable& t, size_t size) {
    const size_t own = OwnCacheShard(t);
    {
        std::lock_guard<std::mutex> lock(t.cache[own].mutex);
        if (void* base = TakeCached(t, t.cache[own], size)) return base;
    }
    for (size_t i = 1; i < kCacheShards; ++i) {
        CacheShard& s = t.cache[(own + i) % kCacheShards];
        if (s.held.load(std::memory_order_relaxed) == 0) continue;
        std::unique_lock<std::mutex> lock(s.mutex, std::try_to_lock);
        if (!lock.owns_lock()) continue;
        if (void* base = TakeCached(t, s, size)) return base;
    }
    return nullptr;
}

// Removes the oldest object of shard `s` into `evicted`, keeping the newest
// `keep` objects; false when it holds no more than that. The caller holds
// the shard's lock.
bool EvictOldest(MemTable& t, CacheShard& s, size_t keep, std::vector<std::pair<void*, size_t>>* evicted) {
    if (s.objects.size() <= keep) return false;
    evicted->push_back(Remove(t, s, 0));
    return true;
}

// Keeps a freed read-write object for reuse in the calling thread's shard.
// When the shard cannot hold it within its share and what the pool can
// lend, the shard's oldest objects go first, then the oldest of the shards
// that have borrowed (threads that ended may have left them), then the
// object itself; the objects that go are added to `evicted` for the caller
// to unmap.
void KeepInCache(MemTable& t, void* base, size_t size, std::vector<std::pair<void*, size_t>>* evicted) {
    CacheShard& own = t.cache[OwnCacheShard(t)];
    {
        std::lock_guard<std::mutex> lock(own.mutex);
        own.objects.emplace_back(base, size);
        own.bytes += size;
        own.held.store(own.objects.size(), std::memory_order_relaxed);
        bool fits = Settle(t, own);
        while (!fits && EvictOldest(t, own, 1, evicted)) fits = Settle(t, own);
        if (fits) return;
    }
    for (size_t i = 0; i < kCacheShards; ++i) {
        CacheShard& s = t.cache[i];
        if (&s == &own) continue;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(s.mutex);
                if (!s.borrowedCount && !s.borrowedBytes) break;
                EvictOldest(t, s, 0, evicted);
            }
            std::lock_guard<std::mutex> lock(own.mutex);
            if (Settle(t, own)) return;
        }
    }
    // Only the object just kept is left to go (or another thread took it).
    std::lock_guard<std::mutex> lock(own.mutex);
    while (!Settle(t, own) && EvictOldest(t, own, 0, evicted)) {
    }
}

// Clears a reused object whole, so that none of its previous owner's bytes
// can be seen through any later commit. A stale object is read-write.
void ClearStale(void* base, MemObject& obj) {
    if (!obj.stale) return;
    OS2_UNPOISON(base, obj.size);
    memset(base, 0, obj.size);
    OS2_POISON(base, obj.size);
    obj.stale = false;
}

// Gives [range, range+length) of obj the protection `wanted`; false when the
// system refuses. Skips the system call when nothing changes.
bool Protect(void* base, MemObject& obj, void* range, size_t length, int wanted) {
    bool whole = range == base && length == obj.size;
    if (whole && obj.protection == wanted) return true;
    if (mprotect(range, length, wanted) != 0) return false;
    obj.protection = whole ? wanted : kMixed;
    return true;
}

// Backs freshly committed pages at once, in one call instead of one fault
// per page at first touch. Where the system cannot, the pages are backed at
// first touch as usual.
void Populate(void* range, size_t length) {
#if defined(MADV_POPULATE_WRITE)
    madvise(range, length, MADV_POPULATE_WRITE);
#else
    (void)range;
    (void)length;
#endif
}

void Unmap(void* base, size_t size) {
    OS2_UNPOISON(base, size);
    munmap(base, size);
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
    MemObject obj;
    obj.size = size;
    obj.access = flag & kAccessBits;
    const size_t limit = t.liveLimit.load(std::memory_order_relaxed);
    if (limit && CountLive(t) >= limit) return ERROR_NOT_ENOUGH_MEMORY;
    void* base = TakeFromCache(t, size);
    if (base) {
        obj.protection = PROT_READ | PROT_WRITE;
        obj.stale = true;
    }
    if (!base) {
        base = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        if (base == MAP_FAILED) return ERROR_NOT_ENOUGH_MEMORY;
        obj.protection = PROT_NONE;
    }
    if (flag & PAG_COMMIT) {
        bool fresh = obj.protection == PROT_NONE;
        ClearStale(base, obj);
        if (!Protect(base, obj, base, size, Protection(obj.access))) {
            Unmap(base, size);
            return ERROR_NOT_ENOUGH_MEMORY;
        }
        if (fresh && (obj.protection & PROT_WRITE)) Populate(base, size);
        OS2_UNPOISON(base, size);
    }
    {
        LiveShard& shard = LiveShardOf(t, reinterpret_cast<uintptr_t>(base));
        std::lock_guard<std::mutex> lock(shard.mutex);
        shard.objects[reinterpret_cast<uintptr_t>(base)] = obj;
    }
    *ppb = base;
    return NO_ERROR;
}

// Changes the pages covering [pb, pb+cb) of one memory object. flag:
// PAG_COMMIT commits them (with PAG_DEFAULT the object's own access, else
// the access bits given; committing committed pages keeps their bytes),
// PAG_DECOMMIT returns them (they read as zero when committed again), or
// access bits alone change the access of the pages. Returns 0;
// ERROR_INVALID_PARAMETER for a null pb, cb 0, unknown or contradictory
// flags; ERROR_INVALID_ADDRESS when the range is not inside one object;
// ERROR_NOT_ENOUGH_MEMORY when the system refuses.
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
    std::unique_lock<std::mutex> lock;
    uintptr_t baseAddress = 0;
    MemObject* obj = FindObject(t, first, length, &baseAddress, &lock);
    if (!obj) return ERROR_INVALID_ADDRESS;
    void* base = reinterpret_cast<void*>(baseAddress);
    void* range = reinterpret_cast<void*>(first);
    if (commit && obj->stale && obj->protection == (PROT_READ | PROT_WRITE) &&
        Protection(access ? access : obj->access) == (PROT_READ | PROT_WRITE)) {
        // The common case of a reused object committed whole for writing:
        // it is cleared outside the table's lock, so that threads taking
        // blocks at once do not wait for each other's clearing. The object
        // is its caller's alone; only its record is shared.
        obj->stale = false;
        const size_t size = obj->size;
        lock.unlock();
        MemObject cleared;
        cleared.size = size;
        cleared.stale = true;
        ClearStale(base, cleared);
        OS2_UNPOISON(range, length);
        return NO_ERROR;
    }
    if (decommit) {
        ClearStale(base, *obj);
        if (!Protect(base, *obj, range, length, PROT_NONE)) return PlatformErrnoToRc(errno);
        if (madvise(range, length, MADV_DONTNEED) != 0) return PlatformErrnoToRc(errno);
        return NO_ERROR;
    }
    if (commit) {
        ClearStale(base, *obj);
        if (!access) access = obj->access;
    }
    bool fresh = commit && obj->protection == PROT_NONE;
    if (!Protect(base, *obj, range, length, Protection(access))) return ERROR_NOT_ENOUGH_MEMORY;
    if (fresh && (Protection(access) & PROT_WRITE)) Populate(range, length);
    OS2_UNPOISON(range, length);
    return NO_ERROR;
}

// Frees the memory object whose base is pb. Returns 0, or
// ERROR_INVALID_ADDRESS when pb is not the base of a live object (null,
// inside an object, or freed already). See the top of this file for what
// becomes of its pages.
OS2_API APIRET DosFreeMem(PVOID pb) {
    MemTable& t = Table();
    uintptr_t base = reinterpret_cast<uintptr_t>(pb);
    MemObject obj;
    {
        LiveShard& shard = LiveShardOf(t, base);
        std::lock_guard<std::mutex> lock(shard.mutex);
        auto it = shard.objects.find(base);
        if (it == shard.objects.end()) return ERROR_INVALID_ADDRESS;
        obj = it->second;
        shard.objects.erase(it);
    }
    // The object is no caller's any more: nothing else can reach it.
    std::vector<std::pair<void*, size_t>> evicted;
    if (obj.size <= kCacheObjectMax && Protect(pb, obj, pb, obj.size, PROT_READ | PROT_WRITE)) {
        OS2_POISON(pb, obj.size);
        KeepInCache(t, pb, obj.size, &evicted);
    } else {
        evicted.emplace_back(pb, obj.size);
    }
    for (const auto& [p, n] : evicted) Unmap(p, n);
    return NO_ERROR;
}

// Number of memory objects from DosAllocMem not yet released with DosFreeMem
// (objects kept for reuse do not count). No side effects. Tests use it to
// prove that a component leaves no block behind.
OS2_API ULONG PlatformMemoryObjectCount(void) { return static_cast<ULONG>(CountLive(Table())); }

// Makes DosAllocMem answer ERROR_NOT_ENOUGH_MEMORY while `count` objects are
// live (0: no limit), as an exhausted system would. Tests use it to try the
// paths that must lose nothing when a block cannot be had.
OS2_API void PlatformLimitMemoryObjects(ULONG count) {
    Table().liveLimit.store(count, std::memory_order_relaxed);
}
