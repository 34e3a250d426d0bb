// Fixtures shared by the tests of every area: temporary directories, cue/bin
// disc images whose samples encode their own position, test-drive files and
// the drive table.
//
// The sample pattern. Sector numbers here are the drive's linear sector
// numbers (Red Book address minute*4500 + second*75 + frame; 150 is 00:02:00,
// the first sector of the program area). Stereo frame f (0..587) of sector s
// holds
//     left  = s & 0xFFFF
//     right = f | ((s >> 16) << 10)
// both 16-bit little-endian, so that every frame tells which sector and which
// offset it came from: a sector read one off, or without the 150-sector
// lead-in, shows in its first four bytes. The test drive's generated source
// (os2/cdromdrv) uses the same pattern.
#ifndef TESTS_COMMON_FIXTURES_H
#define TESTS_COMMON_FIXTURES_H

#include <cstdint>
#include <string>
#include <vector>

namespace fixtures {

constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kFramesPerSector = 588;
constexpr uint32_t kLeadIn = 150;  // sector of 00:02:00

// The pattern: the frame f of sector s as (left, right), and a whole sector.
uint16_t PatternLeft(uint32_t sector, uint32_t frame);
uint16_t PatternRight(uint32_t sector, uint32_t frame);
void PatternSector(uint32_t sector, uint8_t* out /* kSectorBytes */);
// Decodes the first frame of a 2352-byte sector back to its sector number
// (for readable failure messages); frame offset into *frame when given.
uint32_t PatternSectorOf(const uint8_t* sector, uint32_t* frame = nullptr);

// A temporary directory, removed with everything in it when the object goes.
struct TempDir {
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string path;
    std::string File(const std::string& name) const { return path + "/" + name; }
    // Writes `bytes` (NUL bytes included) as file `name`; returns its path.
    // Throws when the file cannot be written (the test then fails).
    std::string Write(const std::string& name, const std::string& bytes) const;
};

// The character classes and case of the C library (LC_CTYPE) in the locale
// `name` ("tr_TR.UTF-8": language and territory, then the character set),
// for the object's life: the locale is made from the system's locale sources
// with localedef, in a folder of its own that LOCPATH points at, and LOCPATH
// and the locale before come back when the object goes. Made() is false
// when it cannot be made (no localedef, or no source for it); a test then
// skips. Programs run in the user's locale (a Qt program sets it), and what
// the platform reads must not change with it.
class CtypeLocale {
public:
    explicit CtypeLocale(const std::string& name);
    ~CtypeLocale();
    CtypeLocale(const CtypeLocale&) = delete;
    CtypeLocale& operator=(const CtypeLocale&) = delete;
    bool Made() const { return made_; }

private:
    TempDir dir_;
    std::string savedLocale_;
    std::string savedLocpath_;
    bool hadLocpath_ = false;
    bool made_ = false;
};

// Writes a text file whole; false on failure.
bool WriteText(const std::string& path, const std::string& text);
// Reads a file whole (empty when it cannot be read).
std::vector<uint8_t> ReadBytes(const std::string& path);

// One track of a cue/bin image.
struct ImageTrack {
    uint32_t sectors = 750;  // sectors stored from INDEX 01 to the track's end
    bool data = false;       // a data track (mode below), else AUDIO
    std::string mode = "MODE1/2352";  // data tracks: MODE1/2352 or MODE2/2352
    uint32_t index0 = 0;     // sectors stored before INDEX 01 (INDEX 00 .. INDEX 01)
    uint32_t pregap = 0;     // PREGAP sectors: silence the file does not hold
    int file = 0;            // FILE entry (0, 1, ...) that holds the track; never decreasing
    std::string flags;       // FLAGS line ("DCP PRE"), empty: none
};

struct ImageLayout {
    std::string name = "disc";     // base name of the cue sheet and the BIN files
    int firstTrack = 1;
    std::vector<ImageTrack> tracks;
    std::vector<bool> motorola;    // per FILE entry: samples stored big-endian; missing: BINARY
};

// What the drive must show for an image: the table of contents and the bytes
// of every sector.
struct DiscImage {
    struct Track {
        int number;
        uint32_t start;      // sector of INDEX 01
        uint32_t index0;     // sector of INDEX 00 (== start without one)
        uint32_t pregapStart;  // first sector of the PREGAP silence (== index0 without one)
        bool data;
        int file;
    };
    std::string cuePath;
    std::vector<std::string> binPaths;
    std::vector<Track> tracks;
    int firstTrack = 1;
    int lastTrack = 0;
    uint32_t leadOut = 0;    // sector after the last track
    bool Valid() const { return !tracks.empty(); }

    // The 2352 bytes the drive delivers for a sector of the program area:
    // the pattern for audio, zeros for PREGAP silence and for a data track's
    // gap before its INDEX 01, the stored raw bytes for data sectors (sync,
    // header, then the pattern).
    void ExpectedSector(uint32_t sector, uint8_t* out) const;
    std::vector<uint8_t> Expected(uint32_t firstSector, uint32_t count) const;
    // The track holding a sector (by the table of contents), or null.
    const Track* TrackAt(uint32_t sector) const;
    // End of a track: the next track's INDEX 01, or the lead-out.
    uint32_t TrackEnd(int number) const;
};

// Writes <dir>/<name>.cue and its BIN files (<name>.bin, <name>-2.bin, ...).
DiscImage WriteCueImage(const std::string& dir, const ImageLayout& plan);

// Red Book address "MM:SS:FF" of a sector count (cue sheets count from 0).
std::string Msf(uint32_t frames);

// The test drive: a text file read by the CD-ROM driver (format documented in
// os2/cdromdrv/testdrive.cpp). This writer covers every directive.
struct TestDriveScript {
    int firstTrack = 1;
    struct Track { uint32_t start; bool data; };
    std::vector<Track> tracks;      // empty with an image source: the image's own
    uint32_t leadOut = 0;           // 0 with an image source: the image's own
    uint32_t status = 0x40000000u;  // status word
    std::string image;              // sector source: an image file; empty: the pattern
    struct StatusChange { uint32_t after; uint32_t word; bool readsOnly; };
    std::vector<StatusChange> statusChanges;
    struct Fault {
        enum Kind { kFail, kScratch, kScratchEvery, kBad, kStatusFail } kind;
        uint32_t first, last;  // sectors (or status request numbers, from 1)
        uint32_t n;            // kFail: failing reads; kScratch: the read that differs
        uint32_t code;         // 0: the driver's default code
    };
    std::vector<Fault> faults;
    uint32_t openFail = 0;          // non-zero: every open of the drive fails with it
    std::vector<std::string> extraLines;  // appended as they stand (malformed-file tests)

    // Convenience: a disc of audio tracks of the given lengths from sector 150.
    static TestDriveScript Audio(const std::vector<uint32_t>& lengths, int firstTrack = 1);
    std::string Text() const;
};
bool WriteTestDrive(const std::string& path, const TestDriveScript& plan);

// The altered samples of a scratched read: the n-th read (from 1) of a
// scratched sector XORs every 16-bit sample with ScratchMask(n).
uint16_t ScratchMask(uint32_t n);

// The drive table. Writes <dir>/drives with the entries, points OS2_DRIVES at
// it and makes the platform read it again.
struct DriveEntry {
    char letter;
    std::string kind;    // dir, cd, image, test
    std::string target;
};
void UseDrives(const std::string& dir, const std::vector<DriveEntry>& drives);
// Points OS2_DRIVES at a table with the given text as it stands.
void UseDriveTableText(const std::string& dir, const std::string& text);

}  // namespace fixtures

#endif
