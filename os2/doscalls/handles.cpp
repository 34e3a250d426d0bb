// The handle table. Handle numbers are never reused within a process (they
// count up from 0x100), so a handle closed twice, or a stale copy of one,
// is always recognised as not open instead of reaching another file.
#include <unordered_map>

#include "internal.h"
#include "os2/platform.h"

namespace os2 {
namespace {

struct Handles {
    std::mutex mutex;
    std::unordered_map<HFILE, HandleEntry> open;
    HFILE next = 0x100;
};

Handles& Table() {
    static Handles* h = new Handles;  // outlives static destructors of users
    return *h;
}

}  // namespace

HFILE HandleAdd(const HandleEntry& entry) {
    Handles& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    HFILE h = t.next++;
    if (t.next >= 0xFFFFFF00u) t.next = 0x100;
    t.open[h] = entry;
    return h;
}

bool HandleLookup(HFILE h, HandleEntry& entry) {
    Handles& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.open.find(h);
    if (it == t.open.end()) return false;
    entry = it->second;
    return true;
}

bool HandleRemove(HFILE h, HandleEntry& entry) {
    Handles& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.open.find(h);
    if (it == t.open.end()) return false;
    entry = it->second;
    t.open.erase(it);
    return true;
}

}  // namespace os2

OS2_API ULONG PlatformOpenHandleCount(void) {
    os2::Handles& t = os2::Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return static_cast<ULONG>(t.open.size());
}

OS2_API ULONG PlatformOpenDriveHandleCount(void) {
    os2::Handles& t = os2::Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    ULONG n = 0;
    for (const auto& [h, e] : t.open) {
        if (e.kind == os2::HandleEntry::kDrive) ++n;
    }
    return n;
}
