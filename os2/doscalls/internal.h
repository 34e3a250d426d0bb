// Process-wide state of the doscalls module shared between its files: the
// drive table with each drive's current directory, the default drive, the
// registered device drivers, and the handle table. Not installed; only the
// files of this module include it.
#ifndef OS2_DOSCALLS_INTERNAL_H
#define OS2_DOSCALLS_INTERNAL_H

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os2/devdrv.h"
#include "os2/dos.h"

namespace os2 {

constexpr int kDriveCount = 26;

struct DriveInfo {
    bool present = false;
    std::string kind;    // "dir", "cd", "image", "test"
    std::string target;  // POSIX path of the directory, device or image
    std::string cwd;     // current directory below the target: POSIX names (UTF-8)
                         // joined by "/", no leading "/" ("" is the root)
};

// Guards the drive table and the default drive. Held briefly; never while a
// driver or the file system is called.
std::mutex& DriveMutex();

// The drive a letter names: index 0..25 for A..Z or a..z, -1 for any other
// byte. ASCII whatever the C library's locale: a single-byte locale such as
// Latin-1 counts bytes above 0x7F as letters, which no drive is.
inline int DriveLetterIndex(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a';
    return -1;
}

// The entry of drive index 0..25 (A..Z); the table is read on first use.
// Caller holds DriveMutex().
DriveInfo& DriveLocked(int index);

// Counts the times the drive table was set to be read again: a drive's
// presence, kind and target change only then. Changed under DriveMutex();
// read without it by those who keep what they took from the table.
std::atomic<unsigned>& DriveTableGeneration();

// Sets the drive table to the one the table file `file` would give if it
// held `text`, as a reading of that file does (its lines, problems and
// default drive); the file itself is not read. Takes DriveMutex(). The table
// stays until the next PlatformReloadDrives or call here.
void LoadDriveTableText(std::string_view text, const std::string& file);

// Index of the default drive (0 = A). Caller holds DriveMutex().
int& DefaultDriveLocked();

// Resolves a home-platform path to a POSIX path. The path is in the process
// code page (names.cpp) unless `utf8` says it is in the tools' encoding.
// Caller holds DriveMutex().
APIRET ResolvePathLocked(const char* os2Path, std::string& posix, bool utf8 = false);

// Resolves under the lock; the convenience form for the module's files.
APIRET ResolvePath(const char* os2Path, std::string& posix, bool utf8 = false);

// The current process code page (DosQueryCp's first answer; 437 when none).
ULONG CurrentCodePage();

// A name or path of the system (process code page) as the file system
// spells it, escapes decoded (names.cpp). With `path`, "\\" and "/" both
// become "/"; without (program arguments, environment values), both stay.
std::string NameToPosix(const char* text, bool path = true);

// Offset of the last "\\" or "/" of a text in the process code page (never
// the second byte of a double-byte character), npos when there is none.
size_t LastSeparator(const char* text);

// How NameFromPosix treats separators: kPath turns "/" into "\\" (a path
// for the system), kName is one name ("\\" in it is escaped), kText keeps
// both as they are (program arguments, environment values).
enum class NameForm { kPath, kName, kText };

// A POSIX name (UTF-8, or any bytes) in the process code page, escaped where
// the code page lacks a character (names.cpp).
std::string NameFromPosix(const std::string& name, NameForm form);

// The driver for a drive kind, loading the CD-ROM driver module when no
// driver of that kind is registered yet; null when there is none.
const DEVDRIVER* DriverForKind(const std::string& kind);

// The handle table. A handle is a file descriptor or a unit of a drive.
struct HandleEntry {
    enum Kind { kFile, kDrive } kind = kFile;
    int fd = -1;                         // kFile
    int driveIndex = -1;                 // kDrive
    const DEVDRIVER* driver = nullptr;   // kDrive, null for a dir drive
    void* unit = nullptr;                // kDrive
};

HFILE HandleAdd(const HandleEntry& entry);
// Copies the entry of an open handle; false for a handle that is not open.
bool HandleLookup(HFILE h, HandleEntry& entry);
// Removes an open handle and hands its entry back; false when not open.
bool HandleRemove(HFILE h, HandleEntry& entry);

// Converts a POSIX modification time to the packed date and time.
void PackDateTime(long long seconds, FDATE* date, FTIME* time);

// The home platform's attribute bits of a file system entry: FILE_DIRECTORY,
// FILE_READONLY (no write permission for its owner), FILE_HIDDEN (name
// beginning with "."; baseName may be null) and FILE_ARCHIVED (regular files).
ULONG FileAttributes(unsigned int mode, const char* baseName);

// Fills the FIL_STANDARD record of an entry from its POSIX status: dates
// packed in local time (creation is the last modification, which POSIX file
// systems do not always keep apart), sizes saturated at 4 GiB - 1, attributes
// as FileAttributes gives them.
void FillFileStatus(const struct stat& st, const char* baseName, FILESTATUS3* status);

// Splits the argument text of DosExecPgm into the words the program
// receives (the rules at the definition, in process.cpp).
std::vector<std::string> SplitCommandLine(const char* text);

}  // namespace os2

#endif
