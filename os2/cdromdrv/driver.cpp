// The CD-ROM device driver behind drive letters of kind cd, image and test.
// DosOpen of such a letter gets a unit here; DosDevIOCtl on it arrives in
// Ioctl, which checks the packets completely, then acts:
//
//   category 0x80 (CD-ROM drive and disc)
//     0x40 reset              params "CD01" (4)                 data none
//     0x50 seek               params "CD01", mode 1, address (9) data none
//     0x60 device status      params "CD01" (4)                 data status word (4)
//     0x72 read long          params "CD01", mode 1, count (16 bit), start address,
//                             reserved 0, interleave 0 (13)     data count * slot bytes
//          read and compare   params as read long with reserved 1, then the
//                             address of the caller's bytes (pointer-sized),
//                             then the result byte, out (13 + pointer + 1)
//                                                               data count * slot bytes
//
// Read and compare is this driver's own form of read long, without a
// counterpart on the home platform: the sectors are compared with the
// caller's bytes (as long as the data packet, laid as read long lays them,
// and not overlapping it) instead of being handed over when they are the
// same. The result byte says 0 the same (the data packet then holds nothing
// defined) or 1 different (the data packet holds the sectors exactly as read
// long would have given them). It is a read long to everything that counts
// requests (the test drive's fault plan too): a raw image compares in place,
// without copying the sectors out; every other backend reads into the data
// packet and compares.
//   category 0x81 (audio)
//     0x61 audio disc info    params "CD01" (4)                 data lowest, highest, lead-out (6)
//     0x62 audio track info   params "CD01", track (5)          data start address, control (5)
//
// Multi-byte fields are little-endian; addresses are Red Book, four bytes
// frame, second, minute, 0 (00:02:00 is the first sector of the program
// area). A packet buffer may be longer than its packet; the lengths reported
// back are the packet's own.
//
// Return codes:
//   ERROR_INVALID_CATEGORY (117)  a category other than 0x80 and 0x81
//   ERROR_INVALID_FUNCTION (1)    an unknown function; a read from a drive whose
//                                 status lacks the digital-audio bit (test drive)
//   ERROR_INVALID_PARAMETER (87)  a packet missing or too short, a wrong signature,
//                                 a read and compare without the caller's bytes or
//                                 with bytes overlapping its data packet,
//                                 an addressing mode other than 1 (Red Book), an
//                                 address with second >= 60, frame >= 75 or a
//                                 non-zero fourth byte, a read of 0 sectors, reserved
//                                 byte other than 0 (1 with a read and compare packet),
//                                 a non-zero interleave byte, a data buffer below
//                                 count * 2352 bytes or not a whole multiple of count,
//                                 a track the disc does not have
//   ERROR_NOT_READY (21)          no disc (or an image that cannot be read), door open
//   ERROR_SECTOR_NOT_FOUND (27)   a seek or read before 00:02:00 or at/past the
//                                 lead-out; a read touching a data track, or
//                                 sectors before the first track that the disc
//                                 does not store as hidden audio
//   ERROR_READ_FAULT (30)         the backend could not read (I/O error)
//   ERROR_CRC (23)                a read the test drive's fault plan fails
//
// Backends are opened once per process and kept for the drive's (kind,
// target): every handle, and every by-name request, shares them. A new
// handle checks whether the image or test-drive file, or any file the
// backend reads (an image's BIN, WAV, FLAC ... files), changed (size, time,
// inode) since it was opened, and if so opens it afresh; handles open
// before keep the old one. The driver's own limits hold whatever the
// backend: nothing at or past the lead-out, no sector of a data track.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string_view>

#include "backend.h"
#include "os2/devdrv.h"
#include "os2/platform.h"

namespace cdromdrv {
namespace {

constexpr ULONG kCategoryCdrom = 0x80;
constexpr ULONG kCategoryAudio = 0x81;
constexpr ULONG kFnReset = 0x40;
constexpr ULONG kFnSeek = 0x50;
constexpr ULONG kFnStatus = 0x60;
constexpr ULONG kFnReadLong = 0x72;
constexpr ULONG kFnAudioDisc = 0x61;
constexpr ULONG kFnAudioTrack = 0x62;

constexpr ULONG kSignatureBytes = 4;
constexpr ULONG kSeekParamBytes = 9;
constexpr ULONG kReadParamBytes = 13;
constexpr ULONG kReadKindOffset = 11;  // the reserved byte: 0 read long, 1 read and compare
constexpr BYTE kReadKindCompare = 1;
constexpr ULONG kCompareAddressOffset = kReadParamBytes;
constexpr ULONG kCompareResultOffset = kCompareAddressOffset + sizeof(void*);
constexpr ULONG kCompareParamBytes = kCompareResultOffset + 1;
constexpr BYTE kCompareSame = 0;
constexpr BYTE kCompareDifferent = 1;
constexpr ULONG kTrackParamBytes = 5;
constexpr ULONG kStatusDataBytes = 4;
constexpr ULONG kDiscDataBytes = 6;
constexpr ULONG kTrackDataBytes = 5;
constexpr BYTE kRedBook = 1;

const char* const kKinds[] = {"cd", "image", "test", nullptr};

void PutAddress(BYTE* p, uint32_t sector) {
    p[0] = static_cast<BYTE>(sector % kSectorsPerSecond);
    p[1] = static_cast<BYTE>((sector / kSectorsPerSecond) % 60);
    p[2] = static_cast<BYTE>(sector / kSectorsPerMinute);
    p[3] = 0;
}

// A packed Red Book address from a packet to a sector number; false when a
// field is out of range.
bool AddressToSector(const BYTE* p, uint32_t* sector) {
    if (p[0] >= kSectorsPerSecond || p[1] >= 60 || p[3] != 0) return false;
    *sector = p[2] * kSectorsPerMinute + p[1] * kSectorsPerSecond + p[0];
    return true;
}

bool HasSignature(const BYTE* p) { return memcmp(p, "CD01", kSignatureBytes) == 0; }

struct CacheEntry {
    std::shared_ptr<Backend> backend;
    FileStamp stamp;  // the drive's target
};

// Whether every file a backend reads is as it was when read.
bool Unchanged(const Backend& b) {
    for (const FileStamp& f : b.Files()) {
        if (!(FileStamp::Of(f.path) == f)) return false;
    }
    return true;
}

// Serialises the opening of backends and every change of the cache (libcue's
// parser and libcdio's driver set-up are not reentrant).
std::mutex& OpenMutex() {
    static std::mutex m;
    return m;
}

// Guards the cache's map. Every by-name request of every stream looks its
// backend up here (a duplicate filter's re-read is one per chunk), from any
// thread: lookups share the lock; only a change, made under OpenMutex too,
// takes it alone.
std::shared_mutex& CacheLock() {
    static std::shared_mutex m;
    return m;
}

// A drive's (kind, target), owned in the cache and looked up as views of the
// caller's texts: a by-name open copies no text to find its backend.
struct CacheKey {
    std::string kind, target;
};
struct KeyView {
    std::string_view kind, target;
};

struct KeyLess {
    using is_transparent = void;
    static KeyView View(const CacheKey& k) { return {k.kind, k.target}; }
    static KeyView View(const KeyView& k) { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        KeyView x = View(a), y = View(b);
        int c = x.kind.compare(y.kind);
        return c < 0 || (c == 0 && x.target < y.target);
    }
};

// Entries are replaced, never erased: a key, once in the map, lives as long
// as the process.
std::map<CacheKey, CacheEntry, KeyLess>& Cache() {
    static auto* cache = new std::map<CacheKey, CacheEntry, KeyLess>;  // lives past static destructors
    return *cache;
}

// Counts the changes of the cache, each made under CacheLock() alone.
std::atomic<uint64_t>& CacheGeneration() {
    static std::atomic<uint64_t> generation{0};
    return generation;
}

// The cache entry this thread found last, for the next open of the same
// drive: a stream's duplicate filter opens its drive by name once a chunk,
// and from here that costs neither the shared lock (two atomic
// read-modify-writes on a line every stream's thread writes) nor the map's
// string comparisons. Valid while the cache has not changed since. The
// backend is held weakly, so that it counts as no holder; the key is the
// map's own. Initial-exec, as the read records: this module is dlopen'ed.
struct LastFound {
    const CacheKey* key = nullptr;
    uint64_t generation = 0;
    std::weak_ptr<Backend> backend;
};

LastFound& ThreadLastFound() {
    static thread_local LastFound last __attribute__((tls_model("initial-exec")));
    return last;
}

std::shared_ptr<Backend> BackendFor(const char* kindText, const char* targetText) {
    const bool isFile = strcmp(kindText, "cd") != 0;
    // While a handle still holds the backend, a new handle shares it without
    // looking at the file again: the by-name requests of an open stream (one
    // open per chunk re-read) cost no stat. A changed file is noticed by the
    // first open after every handle on the old one has been closed.
    auto held = [isFile](const CacheEntry& e) { return !isFile || e.backend.use_count() > 1; };
    LastFound& last = ThreadLastFound();
    if (last.key && last.generation == CacheGeneration().load(std::memory_order_acquire) &&
        strcmp(last.key->target.c_str(), targetText) == 0 && strcmp(last.key->kind.c_str(), kindText) == 0) {
        // Held by the cache and by this copy; by a handle besides when more.
        std::shared_ptr<Backend> b = last.backend.lock();
        if (b && (!isFile || b.use_count() > 2)) return b;
    }
    const std::string_view kind(kindText), target(targetText);
    const KeyView key{kind, target};
    {
        std::shared_lock<std::shared_mutex> lock(CacheLock());
        auto it = Cache().find(key);
        if (it != Cache().end() && held(it->second)) {
            last.key = &it->first;
            last.generation = CacheGeneration().load(std::memory_order_relaxed);
            last.backend = it->second.backend;
            return it->second.backend;
        }
    }
    std::lock_guard<std::mutex> open(OpenMutex());
    // Only this thread changes the cache now (OpenMutex), so the cached
    // backend lives on while its files are looked at. It is not copied: a
    // copy would count as a holder, and another thread's lookup would take
    // the backend before its files were found unchanged.
    const Backend* cached = nullptr;
    FileStamp cachedStamp;
    {
        std::shared_lock<std::shared_mutex> lock(CacheLock());
        auto it = Cache().find(key);
        if (it != Cache().end()) {
            if (held(it->second)) return it->second.backend;
            cached = it->second.backend.get();
            cachedStamp = it->second.stamp;
        }
    }
    const std::string path(target);
    FileStamp stamp = isFile ? FileStamp::Of(path) : FileStamp();
    if (cached && cachedStamp == stamp && Unchanged(*cached)) {
        std::shared_lock<std::shared_mutex> lock(CacheLock());
        return Cache().find(key)->second.backend;
    }
    std::shared_ptr<Backend> b;
    if (kind == "cd") b = OpenCdioDevice(path);
    else if (kind == "image") b = OpenImage(path);
    else b = OpenTestDrive(path);
    std::unique_lock<std::shared_mutex> lock(CacheLock());
    Cache().insert_or_assign(CacheKey{std::string(kind), path}, CacheEntry{b, stamp});
    CacheGeneration().fetch_add(1, std::memory_order_release);
    return b;
}

struct Unit {
    char letter = 0;
    std::shared_ptr<Backend> backend;
};

// The unit this thread closed last, without its backend, for its next open:
// a drive opened by name for one request (a duplicate filter's re-read, once
// a chunk) then costs no allocation. Initial-exec, as the read records.
std::unique_ptr<Unit>& ThreadSpareUnit() {
    static thread_local std::unique_ptr<Unit> spare __attribute__((tls_model("initial-exec")));
    return spare;
}

APIRET Open(char letter, const char* kind, const char* target, void** unit) {
    if (!kind || !target || !unit) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Backend> b = BackendFor(kind, target);
    APIRET rc = b->OpenCheck();
    if (rc) {
        PlatformDiag("cdromdrv", "%c: open refused (%u)", letter, rc);
        return rc;
    }
    std::unique_ptr<Unit>& spare = ThreadSpareUnit();
    Unit* u = spare ? spare.release() : new Unit;
    u->letter = letter;
    u->backend = std::move(b);
    *unit = u;
    return NO_ERROR;
}

void Close(void* unitPtr) {
    Unit* u = static_cast<Unit*>(unitPtr);
    u->backend.reset();
    std::unique_ptr<Unit>& spare = ThreadSpareUnit();
    if (spare) delete u;
    else spare.reset(u);
}

// The lengths a request's packets need; false for an unknown request.
bool PacketSizes(ULONG category, ULONG function, ULONG* params, ULONG* data) {
    switch (category << 8 | function) {
    case kCategoryCdrom << 8 | kFnReset: *params = kSignatureBytes; *data = 0; return true;
    case kCategoryCdrom << 8 | kFnSeek: *params = kSeekParamBytes; *data = 0; return true;
    case kCategoryCdrom << 8 | kFnStatus: *params = kSignatureBytes; *data = kStatusDataBytes; return true;
    case kCategoryCdrom << 8 | kFnReadLong: *params = kReadParamBytes; *data = 0; return true;
    case kCategoryAudio << 8 | kFnAudioDisc: *params = kSignatureBytes; *data = kDiscDataBytes; return true;
    case kCategoryAudio << 8 | kFnAudioTrack: *params = kTrackParamBytes; *data = kTrackDataBytes; return true;
    }
    return false;
}

// Whether a raw read of [start, start + count) keeps to the driver's limits:
// inside the program area and the audio tracks.
APIRET CheckRead(Backend& b, uint32_t start, uint32_t count) {
    std::shared_ptr<const Toc> held;
    const Toc* toc = b.FixedToc();
    if (!toc) {
        APIRET rc = b.GetToc(&held);
        if (rc) return rc;
        toc = held.get();
    }
    if (start < kLeadInSectors || uint64_t(start) + count > toc->leadOut) {
        PlatformDiag("cdromdrv", "read of sectors %u..%u outside the program area (lead-out %u)",
                     start, start + count - 1, toc->leadOut);
        return ERROR_SECTOR_NOT_FOUND;
    }
    for (uint32_t s = start; s < start + count;) {
        if (s < kLeadInSectors + toc->hiddenAudio && s < toc->tracks.front().start) {
            s = std::min(kLeadInSectors + toc->hiddenAudio, toc->tracks.front().start);
            continue;
        }
        const TrackEntry* t = toc->TrackAt(s);
        if (!t) return ERROR_SECTOR_NOT_FOUND;
        if (t->control & kControlData) {
            PlatformDiag("cdromdrv", "read of sector %u refused: track %u holds data", s, t->number);
            return ERROR_SECTOR_NOT_FOUND;
        }
        const TrackEntry* next = t + 1 < toc->tracks.data() + toc->tracks.size() ? t + 1 : nullptr;
        s = next ? next->start : toc->leadOut;
    }
    return NO_ERROR;
}

// The bytes of each slot after its sector's 2352, which a read gives as zeros.
void ClearSlotTails(BYTE* data, uint32_t count, size_t slot) {
    if (slot == kRawSectorBytes) return;
    for (uint32_t i = 0; i < count; ++i) memset(data + i * slot + kRawSectorBytes, 0, slot - kRawSectorBytes);
}

bool SlotTailsClear(const BYTE* data, uint32_t count, size_t slot) {
    for (uint32_t i = 0; i < count && slot > kRawSectorBytes; ++i) {
        const BYTE* tail = data + i * slot + kRawSectorBytes;
        for (size_t j = 0; j < slot - kRawSectorBytes; ++j) {
            if (tail[j]) return false;
        }
    }
    return true;
}

// A raw read, checked: start and count from the packet, slot bytes a sector.
APIRET ReadLong(Backend& b, uint32_t start, uint32_t count, BYTE* data, size_t slot) {
    APIRET rc = CheckRead(b, start, count);
    if (rc) return rc;
    rc = b.ReadAudio(start, count, data, slot);
    if (rc == NO_ERROR) ClearSlotTails(data, count, slot);
    return rc;
}

// A read and compare, checked as a read: *same whether a read long now would
// give `expected` (count slots of `slot` bytes); when not, data holds what it
// gives. Caller's bytes whose slot tails are not zeros differ from any read:
// the sectors are read for the caller as they are.
APIRET CompareLong(Backend& b, uint32_t start, uint32_t count, const BYTE* expected, BYTE* data, size_t slot,
                   bool* same) {
    APIRET rc = CheckRead(b, start, count);
    if (rc) return rc;
    bool equal = false;
    if (SlotTailsClear(expected, count, slot)) {
        rc = b.CompareAudio(start, count, expected, data, slot, &equal);
    } else {
        rc = b.ReadAudio(start, count, data, slot);
    }
    if (rc) return rc;
    if (!equal) ClearSlotTails(data, count, slot);
    *same = equal;
    return NO_ERROR;
}

const BYTE* GetAddress(const BYTE* p) {
    uintptr_t v = 0;
    for (size_t i = 0; i < sizeof v; ++i) v |= static_cast<uintptr_t>(p[i]) << (8 * i);
    return reinterpret_cast<const BYTE*>(v);
}

APIRET Ioctl(void* unitPtr, ULONG category, ULONG function, void* params, ULONG paramLenMax,
             ULONG* paramLen, void* data, ULONG dataLenMax, ULONG* dataLen) {
    Unit* unit = static_cast<Unit*>(unitPtr);
    if (category != kCategoryCdrom && category != kCategoryAudio) return ERROR_INVALID_CATEGORY;
    ULONG needParams = 0, needData = 0;
    if (!PacketSizes(category, function, &needParams, &needData)) return ERROR_INVALID_FUNCTION;
    const BYTE* p = static_cast<const BYTE*>(params);
    BYTE* d = static_cast<BYTE*>(data);
    if (!p || paramLenMax < needParams || !HasSignature(p)) return ERROR_INVALID_PARAMETER;
    if (needData && (!d || dataLenMax < needData)) return ERROR_INVALID_PARAMETER;

    // Packet fields, all checked before anything is done.
    uint32_t sector = 0, count = 0;
    size_t slot = 0;
    const BYTE* expected = nullptr;
    const bool isCompare = category == kCategoryCdrom && function == kFnReadLong &&
                           p[kReadKindOffset] == kReadKindCompare;
    if (isCompare) needParams = kCompareParamBytes;
    if (paramLenMax < needParams) return ERROR_INVALID_PARAMETER;
    if (category == kCategoryCdrom && function == kFnSeek) {
        if (p[4] != kRedBook || !AddressToSector(p + 5, &sector)) return ERROR_INVALID_PARAMETER;
    }
    if (category == kCategoryCdrom && function == kFnReadLong) {
        count = p[5] | p[6] << 8;
        if (p[4] != kRedBook || !AddressToSector(p + 7, &sector) || (p[11] != 0 && !isCompare) || p[12] != 0 ||
            count == 0 || !d || uint64_t(dataLenMax) < uint64_t(count) * kRawSectorBytes ||
            dataLenMax % count != 0) {
            return ERROR_INVALID_PARAMETER;
        }
        slot = dataLenMax / count;
        needData = dataLenMax;
    }
    if (isCompare) {
        expected = GetAddress(p + kCompareAddressOffset);
        uintptr_t e = reinterpret_cast<uintptr_t>(expected), o = reinterpret_cast<uintptr_t>(d);
        if (!expected || e > UINTPTR_MAX - dataLenMax || (e < o + dataLenMax && o < e + dataLenMax)) {
            return ERROR_INVALID_PARAMETER;
        }
    }

    Backend& b = *unit->backend;
    APIRET rc = b.Admit(category, function);
    if (rc) return rc;
    std::shared_ptr<const Toc> toc;
    switch (category << 8 | function) {
    case kCategoryCdrom << 8 | kFnReset:
        rc = b.Reset();
        break;
    case kCategoryCdrom << 8 | kFnSeek:
        rc = b.GetToc(&toc);
        if (rc == NO_ERROR && (sector < kLeadInSectors || sector >= toc->leadOut)) {
            rc = ERROR_SECTOR_NOT_FOUND;
        }
        break;
    case kCategoryCdrom << 8 | kFnStatus: {
        ULONG word = 0;
        rc = b.Status(&word);
        if (rc == NO_ERROR) {
            d[0] = static_cast<BYTE>(word);
            d[1] = static_cast<BYTE>(word >> 8);
            d[2] = static_cast<BYTE>(word >> 16);
            d[3] = static_cast<BYTE>(word >> 24);
        }
        break;
    }
    case kCategoryCdrom << 8 | kFnReadLong:
        if (isCompare) {
            bool same = false;
            rc = CompareLong(b, sector, count, expected, d, slot, &same);
            if (rc == NO_ERROR) static_cast<BYTE*>(params)[kCompareResultOffset] = same ? kCompareSame : kCompareDifferent;
        } else {
            rc = ReadLong(b, sector, count, d, slot);
        }
        break;
    case kCategoryAudio << 8 | kFnAudioDisc:
        rc = b.GetToc(&toc);
        if (rc == NO_ERROR) {
            d[0] = toc->first;
            d[1] = toc->last;
            PutAddress(d + 2, toc->leadOut);
        }
        break;
    case kCategoryAudio << 8 | kFnAudioTrack:
        rc = b.GetToc(&toc);
        if (rc == NO_ERROR) {
            const TrackEntry* t = toc->Track(p[4]);
            if (!t) {
                rc = ERROR_INVALID_PARAMETER;
            } else {
                PutAddress(d, t->start);
                d[4] = t->control;
            }
        }
        break;
    }
    if (rc == NO_ERROR) {
        if (paramLen) *paramLen = needParams;
        if (dataLen) *dataLen = needData;
    }
    return rc;
}

void Enumerate(DEVDRV_ADDFN add, void* ctx) {
    std::vector<std::string> devices;
    {
        std::lock_guard<std::mutex> lock(OpenMutex());
        devices = ListCdioDevices();
    }
    for (const std::string& dev : devices) add(ctx, "cd", dev.c_str());
}

// PlatformQueryDriveReason (key null) and PlatformQueryDiscText for the
// backend of a drive's (kind, target), opened here when no handle has yet.
APIRET Query(const char* kind, const char* target, ULONG track, const char* key, char* value,
             ULONG cb) {
    if (!kind || !target || !value || cb == 0) return ERROR_INVALID_PARAMETER;
    std::shared_ptr<Backend> b = BackendFor(kind, target);
    std::string text;
    if (!key) {
        text = b->Reason();
        snprintf(value, cb, "%s", text.c_str());
        return NO_ERROR;
    }
    APIRET rc = b->QueryText(track, key, &text);
    if (rc) return rc;
    if (text.size() + 1 > cb) return ERROR_BUFFER_OVERFLOW;
    memcpy(value, text.c_str(), text.size() + 1);
    return NO_ERROR;
}

const DEVDRIVER kDriver = {kKinds, Open, Ioctl, Close, Enumerate, Query};

__attribute__((constructor)) void RegisterDriver() { PlatformRegisterDriver(&kDriver); }

}  // namespace

const TrackEntry* Toc::TrackAt(uint32_t sector) const {
    if (tracks.empty() || sector < tracks.front().start || sector >= leadOut) return nullptr;
    const TrackEntry* found = nullptr;
    for (const TrackEntry& t : tracks) {
        if (t.start > sector) break;
        found = &t;
    }
    return found;
}

const TrackEntry* Toc::Track(uint8_t number) const {
    for (const TrackEntry& t : tracks) {
        if (t.number == number) return &t;
    }
    return nullptr;
}

bool ParseMsf(const std::string& text, uint32_t* sectors) {
    uint64_t parts[3] = {0, 0, 0};
    size_t part = 0, digits = 0;
    for (char c : text) {
        if (c == ':') {
            if (!digits || ++part > 2) return false;
            digits = 0;
        } else if (c >= '0' && c <= '9') {
            parts[part] = parts[part] * 10 + static_cast<uint64_t>(c - '0');
            if (parts[part] > 0xFFFFFFFFull) return false;
            ++digits;
        } else {
            return false;
        }
    }
    if (part != 2 || !digits || parts[1] >= 60 || parts[2] >= 75) return false;
    uint64_t total = parts[0] * kSectorsPerMinute + parts[1] * kSectorsPerSecond + parts[2];
    if (total > 0xFFFFFFFFull) return false;
    *sectors = static_cast<uint32_t>(total);
    return true;
}

std::string CheckToc(const Toc& toc) {
    if (toc.tracks.empty()) return "no tracks";
    if (toc.tracks.size() > kMaxTrackNumber) return "more than 99 tracks";
    for (size_t i = 0; i < toc.tracks.size(); ++i) {
        const TrackEntry& t = toc.tracks[i];
        if (t.number < 1 || t.number > kMaxTrackNumber) return "track number out of 1..99";
        if (i && t.number != toc.tracks[i - 1].number + 1) return "track numbers not consecutive";
        if (t.start < kLeadInSectors) return "track " + std::to_string(t.number) + " starts before 00:02:00";
        if (i && t.start <= toc.tracks[i - 1].start) return "track starts not increasing";
    }
    if (toc.leadOut <= toc.tracks.back().start) return "lead-out not after the last track";
    if (toc.first != toc.tracks.front().number || toc.last != toc.tracks.back().number) {
        return "first/last track numbers do not match the tracks";
    }
    return std::string();
}

APIRET Backend::CompareAudio(uint32_t start, uint32_t count, const uint8_t* expected, uint8_t* out, size_t stride,
                             bool* same) {
    APIRET rc = ReadAudio(start, count, out, stride);
    if (rc) return rc;
    bool equal = true;
    for (uint32_t i = 0; i < count && equal; ++i) {
        equal = memcmp(expected + i * stride, out + i * stride, kRawSectorBytes) == 0;
    }
    *same = equal;
    return NO_ERROR;
}

namespace {

struct NoDisc : Backend {
    NoDisc(bool audio, std::string why) : digitalAudio(audio), reason(std::move(why)) {}
    bool digitalAudio;
    std::string reason;
    std::string Reason() override { return reason; }
    APIRET QueryText(uint32_t, const std::string&, std::string*) override { return ERROR_NOT_READY; }
    APIRET Status(ULONG* word) override {
        *word = kStatusNoDisc | (digitalAudio ? kStatusDigitalAudio : 0);
        return NO_ERROR;
    }
    APIRET GetToc(std::shared_ptr<const Toc>*) override { return ERROR_NOT_READY; }
    APIRET ReadAudio(uint32_t, uint32_t, uint8_t*, size_t) override { return ERROR_NOT_READY; }
    APIRET Reset() override { return ERROR_NOT_READY; }
};

}  // namespace

std::string ErrnoText(int err) {
    std::string text = strerror(err);
    if (!text.empty()) text[0] = static_cast<char>(tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string BaseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::shared_ptr<Backend> MakeNoDisc(bool digitalAudio, std::string reason) {
    return std::make_shared<NoDisc>(digitalAudio, std::move(reason));
}

std::shared_ptr<Backend> OpenImage(const std::string& path) {
    std::string ext;
    size_t dot = path.rfind('.');
    if (dot != std::string::npos && path.find('/', dot) == std::string::npos) ext = path.substr(dot + 1);
    for (char& c : ext) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    if (ext == "cue") return OpenCueImage(path);
    if (ext == "toc") return OpenTocImage(path);
    if (ext == "nrg") return OpenNrgImage(path);
    PlatformDiag("cdromdrv", "%s: not a disc image this driver reads (.cue, .toc, .nrg)", path.c_str());
    return MakeNoDisc(true, BaseName(path) + ": not a disc image this driver reads (.cue, .toc, .nrg)");
}

// Built two frames at a time in a word: frame f's 32-bit little-endian value
// is left | right << 16, and right's frame bits (f below 1024) never meet its
// sector bits (from bit 10), so the next pair is this one plus 2 in each
// right channel.
void PatternSector(uint32_t sector, uint8_t* out) {
    static_assert(kRawSectorBytes % sizeof(uint64_t) == 0 && kRawSectorBytes / 4 <= 1024,
                  "a sector is whole pairs of frames, numbered in 10 bits");
    static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the words are laid out as the host stores them");
    constexpr uint64_t kRightOne = uint64_t{1} << 16;
    const uint64_t frame = (sector & 0xFFFF) | (((sector >> 16) << 10) & 0xFFFF) * kRightOne;
    uint64_t pair = frame | (frame + kRightOne) << 32;  // frames 0 and 1
    uint64_t pairs[kRawSectorBytes / sizeof(uint64_t)];
    for (uint64_t& p : pairs) {
        p = pair;
        pair += 2 * kRightOne | (2 * kRightOne) << 32;
    }
    memcpy(out, pairs, sizeof pairs);
}

}  // namespace cdromdrv
