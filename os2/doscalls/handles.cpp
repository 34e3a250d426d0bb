// The handle table. Handle numbers are never reused within a process (they
// count up from 0x100), so a handle closed twice, or a stale copy of one,
// is always recognised as not open instead of reaching another file.
//
// Every stream looks its drive handle up on every device request, and a
// duplicate filter opens and closes a drive by name for every chunk, from any
// thread. So a handle lives in the slot its number picks (its low bits) in a
// fixed array, and only a handle whose slot is taken by an older one still
// open goes to an overflow map under a lock. A slot is guarded by its own
// sequence word: odd while one writer (an add or a remove, which takes the
// slot by making the word odd) changes it. Lookups take no lock and write
// nothing: they read the slot between two readings of an even, unchanged
// word. An add costs the numbering's and the slot's compare-and-swap, a
// remove the slot's.
#include <atomic>
#include <thread>
#include <unordered_map>

#include "internal.h"
#include "os2/platform.h"

namespace os2 {
namespace {

constexpr HFILE kFirstHandle = 0x100;
constexpr HFILE kLastHandle = 0xFFFFFF00u;  // numbering starts again below this
constexpr HFILE kFreeSlot = 0;              // never a handle: numbering starts at kFirstHandle
constexpr size_t kSlots = 1024;             // a power of two: a handle's slot is its low bits
constexpr size_t kCacheLine = 64;

// One handle's entry, each field an atomic so that a lookup may read it while
// a writer changes it (the sequence word then tells the lookup to read again).
struct alignas(kCacheLine) Slot {
    std::atomic<uint32_t> sequence{0};  // odd while a writer holds the slot
    std::atomic<HFILE> handle{kFreeSlot};
    std::atomic<int> kind{HandleEntry::kFile};
    std::atomic<int> fd{-1};
    std::atomic<int> driveIndex{-1};
    std::atomic<const DEVDRIVER*> driver{nullptr};
    std::atomic<void*> unit{nullptr};

    void Store(HFILE h, const HandleEntry& e) {
        kind.store(e.kind, std::memory_order_relaxed);
        fd.store(e.fd, std::memory_order_relaxed);
        driveIndex.store(e.driveIndex, std::memory_order_relaxed);
        driver.store(e.driver, std::memory_order_relaxed);
        unit.store(e.unit, std::memory_order_relaxed);
        handle.store(h, std::memory_order_relaxed);
    }
    void Load(HandleEntry& e) const {
        e.kind = static_cast<HandleEntry::Kind>(kind.load(std::memory_order_relaxed));
        e.fd = fd.load(std::memory_order_relaxed);
        e.driveIndex = driveIndex.load(std::memory_order_relaxed);
        e.driver = driver.load(std::memory_order_relaxed);
        e.unit = unit.load(std::memory_order_relaxed);
    }

    // Takes the slot for a writer, waiting while another writer holds it:
    // answers the sequence word made odd, for Give.
    uint32_t Take() {
        uint32_t q = sequence.load(std::memory_order_relaxed);
        for (;;) {
            if (q & 1) {
                std::this_thread::yield();
                q = sequence.load(std::memory_order_relaxed);
                continue;
            }
            if (sequence.compare_exchange_weak(q, q + 1, std::memory_order_acquire, std::memory_order_relaxed))
                return q + 1;
        }
    }
    // Gives the slot back: the word even again, after every change.
    void Give(uint32_t taken) { sequence.store(taken + 1, std::memory_order_release); }

    // The entry as one consistent reading: its handle (kFreeSlot when free)
    // and fields.
    HFILE Read(HandleEntry& e) const {
        for (;;) {
            uint32_t before = sequence.load(std::memory_order_acquire);
            if (before & 1) {
                std::this_thread::yield();
                continue;
            }
            HFILE h = handle.load(std::memory_order_relaxed);
            Load(e);
            std::atomic_thread_fence(std::memory_order_acquire);
            if (sequence.load(std::memory_order_relaxed) == before) return h;
        }
    }
};

struct Handles {
    Slot slots[kSlots];
    std::atomic<HFILE> next{kFirstHandle};
    // Handles whose slot was taken when they were added. `overflowCount` is
    // its size, read without the lock: a lookup that finds it zero needs no
    // lock (a handle is in the map before its number is given out).
    std::mutex overflowMutex;
    std::unordered_map<HFILE, HandleEntry> overflow;
    std::atomic<size_t> overflowCount{0};
};

Handles& Table() {
    static Handles* h = new Handles;  // outlives static destructors of users
    return *h;
}

Slot& SlotOf(Handles& t, HFILE h) { return t.slots[h & (kSlots - 1)]; }

}  // namespace

HFILE HandleAdd(const HandleEntry& entry) {
    Handles& t = Table();
    HFILE h = t.next.load(std::memory_order_relaxed);
    while (!t.next.compare_exchange_weak(h, h + 1 >= kLastHandle ? kFirstHandle : h + 1,
                                         std::memory_order_relaxed)) {
    }
    Slot& s = SlotOf(t, h);
    if (s.handle.load(std::memory_order_relaxed) == kFreeSlot) {
        uint32_t taken = s.Take();
        bool free = s.handle.load(std::memory_order_relaxed) == kFreeSlot;
        if (free) s.Store(h, entry);
        s.Give(taken);
        if (free) return h;
    }
    std::lock_guard<std::mutex> lock(t.overflowMutex);
    t.overflow.insert_or_assign(h, entry);
    t.overflowCount.store(t.overflow.size(), std::memory_order_release);
    return h;
}

bool HandleLookup(HFILE h, HandleEntry& entry) {
    Handles& t = Table();
    HandleEntry found;
    if (h != kFreeSlot && SlotOf(t, h).Read(found) == h) {
        entry = found;
        return true;
    }
    if (t.overflowCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(t.overflowMutex);
    auto it = t.overflow.find(h);
    if (it == t.overflow.end()) return false;
    entry = it->second;
    return true;
}

bool HandleRemove(HFILE h, HandleEntry& entry) {
    Handles& t = Table();
    Slot& s = SlotOf(t, h);
    if (h != kFreeSlot && s.handle.load(std::memory_order_relaxed) == h) {
        uint32_t taken = s.Take();
        bool here = s.handle.load(std::memory_order_relaxed) == h;
        if (here) {
            s.Load(entry);
            s.handle.store(kFreeSlot, std::memory_order_relaxed);
        }
        s.Give(taken);
        if (here) return true;
    }
    if (t.overflowCount.load(std::memory_order_acquire) == 0) return false;
    std::lock_guard<std::mutex> lock(t.overflowMutex);
    auto it = t.overflow.find(h);
    if (it == t.overflow.end()) return false;
    entry = it->second;
    t.overflow.erase(it);
    t.overflowCount.store(t.overflow.size(), std::memory_order_release);
    return true;
}

namespace {

// Calls `visit` with every open handle's entry.
template <typename Visit>
void ForEachOpen(Visit&& visit) {
    Handles& t = Table();
    for (const Slot& s : t.slots) {
        HandleEntry e;
        if (s.Read(e) != kFreeSlot) visit(e);
    }
    std::lock_guard<std::mutex> lock(t.overflowMutex);
    for (const auto& [h, e] : t.overflow) visit(e);
}

}  // namespace

}  // namespace os2

OS2_API ULONG PlatformOpenHandleCount(void) {
    ULONG n = 0;
    os2::ForEachOpen([&n](const os2::HandleEntry&) { ++n; });
    return n;
}

OS2_API ULONG PlatformOpenDriveHandleCount(void) {
    ULONG n = 0;
    os2::ForEachOpen([&n](const os2::HandleEntry& e) {
        if (e.kind == os2::HandleEntry::kDrive) ++n;
    });
    return n;
}
