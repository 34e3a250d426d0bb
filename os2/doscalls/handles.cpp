// The handle table. Handle numbers are never reused within a process (they
// count up from 0x100), so a handle closed twice, or a stale copy of one,
// is always recognised as not open instead of reaching another file.
//
// Every stream looks its drive handle up on every device request, from any
// thread, so the table is split into shards by handle number, each under its
// own lock: handles given out one after another land in different shards.
#include <atomic>
#include <unordered_map>

#include "internal.h"
#include "os2/platform.h"

namespace os2 {
namespace {

constexpr HFILE kFirstHandle = 0x100;
constexpr HFILE kLastHandle = 0xFFFFFF00u;  // numbering starts again below this
constexpr size_t kShards = 32;
constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) Shard {
    std::mutex mutex;
    std::unordered_map<HFILE, HandleEntry> open;
    // The node of the handle closed last, kept for the next handle: a drive
    // opened by name for one request (a duplicate filter's re-read, one per
    // chunk) then costs the table no allocation.
    std::unordered_map<HFILE, HandleEntry>::node_type spare;
};

struct Handles {
    Shard shards[kShards];
    std::atomic<HFILE> next{kFirstHandle};
};

Handles& Table() {
    static Handles* h = new Handles;  // outlives static destructors of users
    return *h;
}

Shard& ShardOf(Handles& t, HFILE h) { return t.shards[h % kShards]; }

}  // namespace

HFILE HandleAdd(const HandleEntry& entry) {
    Handles& t = Table();
    HFILE h = t.next.load(std::memory_order_relaxed);
    while (!t.next.compare_exchange_weak(h, h + 1 >= kLastHandle ? kFirstHandle : h + 1,
                                         std::memory_order_relaxed)) {
    }
    Shard& s = ShardOf(t, h);
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.spare) {
        s.spare.key() = h;
        s.spare.mapped() = entry;
        auto placed = s.open.insert(std::move(s.spare));
        if (!placed.inserted) placed.position->second = entry;
    } else {
        s.open.insert_or_assign(h, entry);
    }
    return h;
}

bool HandleLookup(HFILE h, HandleEntry& entry) {
    Shard& s = ShardOf(Table(), h);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.open.find(h);
    if (it == s.open.end()) return false;
    entry = it->second;
    return true;
}

bool HandleRemove(HFILE h, HandleEntry& entry) {
    Shard& s = ShardOf(Table(), h);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.open.find(h);
    if (it == s.open.end()) return false;
    entry = it->second;
    s.spare = s.open.extract(it);
    return true;
}

}  // namespace os2

OS2_API ULONG PlatformOpenHandleCount(void) {
    os2::Handles& t = os2::Table();
    ULONG n = 0;
    for (os2::Shard& s : t.shards) {
        std::lock_guard<std::mutex> lock(s.mutex);
        n += static_cast<ULONG>(s.open.size());
    }
    return n;
}

OS2_API ULONG PlatformOpenDriveHandleCount(void) {
    os2::Handles& t = os2::Table();
    ULONG n = 0;
    for (os2::Shard& s : t.shards) {
        std::lock_guard<std::mutex> lock(s.mutex);
        for (const auto& [h, e] : s.open) {
            if (e.kind == os2::HandleEntry::kDrive) ++n;
        }
    }
    return n;
}
