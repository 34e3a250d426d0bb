// Internal interfaces of the CD-ROM driver module: the disc model every
// backend fills, and the backends (cue/bin images, libcdio images and
// devices, the scripted test drive). Not installed.
//
// Sector numbers throughout are the drive's linear Red Book sector numbers:
// minute*4500 + second*75 + frame, so 150 (00:02:00) is the first sector of
// the program area, libcdio's LSN 0.
#ifndef OS2_CDROMDRV_BACKEND_H
#define OS2_CDROMDRV_BACKEND_H

#include <sys/types.h>

#include <cstddef>
#include <ctime>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "os2/bseerr.h"
#include "os2/os2def.h"

namespace cdromdrv {

constexpr uint32_t kRawSectorBytes = 2352;
constexpr uint32_t kLeadInSectors = 150;
constexpr uint32_t kSectorsPerSecond = 75;
constexpr uint32_t kSectorsPerMinute = 4500;
constexpr uint32_t kMaxTrackNumber = 99;

constexpr ULONG kStatusDoorOpen = 0x00000001u;
constexpr ULONG kStatusNoDisc = 0x00000800u;
constexpr ULONG kStatusDigitalAudio = 0x40000000u;

// Track control byte bits, as the Q sub-channel's control nibble moved up.
constexpr uint8_t kControlFourChannel = 0x80;
constexpr uint8_t kControlData = 0x40;
constexpr uint8_t kControlCopyPermitted = 0x20;
constexpr uint8_t kControlPreEmphasis = 0x10;

struct TrackEntry {
    uint8_t number = 0;
    uint32_t start = 0;    // sector of INDEX 01
    uint8_t control = 0;   // kControl* bits
};

struct Toc {
    uint8_t first = 0;
    uint8_t last = 0;
    std::vector<TrackEntry> tracks;  // in track order, first..last without gaps
    uint32_t leadOut = 0;
    // Audio sectors from 150 on before the first track's INDEX 01 that the
    // disc stores and the driver reads (the hidden track one audio); 0: none,
    // and reads before the first track are refused.
    uint32_t hiddenAudio = 0;

    // The track whose span [start, next start or lead-out) holds a sector.
    const TrackEntry* TrackAt(uint32_t sector) const;
    const TrackEntry* Track(uint8_t number) const;
};

// Checks the shape of a table of contents (numbers consecutive from 1..99,
// starts increasing from the program area, lead-out after the last start).
// Returns an empty text when sound, else what is wrong.
std::string CheckToc(const Toc& toc);

// Reads an MM:SS:FF address written in a cue sheet or a test-drive file into
// its sector count. Decimal digits only: a sign, a blank, seconds past 59,
// frames past 74 or a count beyond 32 bits give false ("-1:00:00" and
// "954438:00:00" must not wrap round to small sectors).
bool ParseMsf(const std::string& text, uint32_t* sectors);

// A file as it was when an image was read: the driver compares it with the
// file as it is now before it reuses a backend (a changed file re-reads the
// image).
struct FileStamp {
    std::string path;
    bool ok = false;  // false: the file could not be looked at
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    struct timespec mtime = {};

    // The file at `path` now (stat, following links).
    static FileStamp Of(const std::string& path);
    // The file open on `fd`, recorded under `path`.
    static FileStamp OfFd(int fd, const std::string& path);
    bool SameFile(const FileStamp& o) const { return ok && o.ok && dev == o.dev && ino == o.ino; }
    bool operator==(const FileStamp& o) const;
};

// One opened disc source. Shared by every handle on its drive and used from
// any thread: implementations lock what they need.
struct Backend {
    virtual ~Backend() = default;

    // A return code for DosOpen of the drive (the test drive's open-fail), 0 to open.
    virtual APIRET OpenCheck() { return NO_ERROR; }

    // Called once per request whose packets are sound, before it is acted
    // on; a non-zero code answers the request at once. The test drive counts
    // requests and plays its fault plan here.
    virtual APIRET Admit(ULONG category, ULONG function) { return NO_ERROR; }

    // The device status word.
    virtual APIRET Status(ULONG* word) = 0;

    // The table of contents; ERROR_NOT_READY without a disc.
    virtual APIRET GetToc(std::shared_ptr<const Toc>* toc) = 0;

    // The table of contents when it is fixed for the backend's life (an
    // image's), as GetToc gives it: the driver's check of every read then
    // takes no reference on it, a line every stream's thread writes. Null:
    // it may change (a drive's disc), ask GetToc.
    virtual const Toc* FixedToc() const { return nullptr; }

    // Raw audio of sectors [start, start+count), already checked against the
    // lead-out and the data tracks: 2352 bytes of sector i at out + i*stride.
    // Nothing outside those bytes is written.
    virtual APIRET ReadAudio(uint32_t start, uint32_t count, uint8_t* out, size_t stride) = 0;

    // Reads the same sectors again and compares them with `expected`, laid as
    // ReadAudio lays them (2352 bytes of sector i at expected + i*stride).
    // *same true: a read now gives those bytes; `out` then holds nothing
    // defined (a backend may use it as working room). *same false: `out`
    // holds what the read gave, exactly as ReadAudio leaves it. A failure
    // code as ReadAudio's, *same not written. This default reads into `out`
    // and compares: one ReadAudio, so a fault plan counts the compare as the
    // read it is. A backend that can compare without the copy does so.
    // `expected` never overlaps out's slots.
    virtual APIRET CompareAudio(uint32_t start, uint32_t count, const uint8_t* expected, uint8_t* out,
                                size_t stride, bool* same);

    virtual APIRET Reset() { return NO_ERROR; }

    // What the disc says of itself beyond its table of contents, by track (0:
    // the disc) and key, as PlatformQueryDiscText documents: 0 and the value,
    // ERROR_NO_DATA for a key the disc does not hold, ERROR_NOT_READY
    // without a disc.
    virtual APIRET QueryText(uint32_t track, const std::string& key, std::string* value) {
        return ERROR_NO_DATA;
    }

    // Why this drive has no disc that can be read ("" when it has one or no
    // reason is known), in words for the user.
    virtual std::string Reason() { return std::string(); }

    // Every file the backend reads, as it was when read: the driver reuses
    // the backend only while each is unchanged. Empty: the driver looks at
    // the drive's target alone.
    virtual std::vector<FileStamp> Files() const { return {}; }
};

// A backend that has no disc: the status says no disc (with the digital
// audio bit when the drive could deliver it), every other request is not
// ready. Used for images and files that cannot be read, with a diagnostic.
// `reason` says why, in words, for PlatformQueryDriveReason.
std::shared_ptr<Backend> MakeNoDisc(bool digitalAudio, std::string reason = std::string());

// An errno value in words for a reason, lower case ("permission denied"),
// never a bare number.
std::string ErrnoText(int err);

// The last component of a path, for reasons ("album.cue: line 12: ...").
std::string BaseName(const std::string& path);

// Backends by kind. Each reports failures through PlatformDiag and then
// gives a no-disc backend whose Reason() says why, never null.
std::shared_ptr<Backend> OpenCueImage(const std::string& cuePath);
// A cue sheet from memory: `text` its bytes, `folder` what resolves its
// names ("" or ending in "/"), `name` what reasons call it. The files it
// names are opened; the sheet itself is not read. For fuzzers and tests.
std::shared_ptr<Backend> OpenCueText(const std::string& text, const std::string& folder,
                                     const std::string& name);
std::shared_ptr<Backend> OpenTocImage(const std::string& tocPath);  // cdrdao .toc
std::shared_ptr<Backend> OpenNrgImage(const std::string& nrgPath);  // Nero .nrg
// A .toc from memory: `text` its bytes, `folder` what resolves its names,
// `name` what reasons call it. The files it names are opened; the .toc
// itself is not read. For fuzzers and tests.
std::shared_ptr<Backend> OpenTocText(const std::string& text, const std::string& folder,
                                     const std::string& name);
std::shared_ptr<Backend> OpenCdioDevice(const std::string& device);
// libcdio's command timeouts (its variables mmc_read_timeout_ms and
// mmc_timeout_ms), set once libcdio is loaded (cdioload.cpp).
void SetLibcdioTimeouts(uint32_t readMs, uint32_t commandMs);
std::shared_ptr<Backend> OpenTestDrive(const std::string& path);
// A test-drive script from memory: `text` its bytes, `folder` what resolves
// a relative image path ("" or ending in "/"), `name` what reasons call it.
// For fuzzers and tests.
std::shared_ptr<Backend> OpenTestDriveText(std::string_view text, const std::string& folder,
                                           const std::string& name);
// An image of any supported type, chosen by the file's extension.
std::shared_ptr<Backend> OpenImage(const std::string& path);

// CD drives libcdio finds, in its order.
std::vector<std::string> ListCdioDevices();

// The test drive's generated samples (same pattern as the test fixtures):
// stereo frame f of sector s has left = s & 0xFFFF, right = f | (s >> 16) << 10.
void PatternSector(uint32_t sector, uint8_t* out);

}  // namespace cdromdrv

#endif
