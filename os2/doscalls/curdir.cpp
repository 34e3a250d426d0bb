// The default drive and each drive's current directory, over the drive
// table (only drives of kind dir have directories). They belong to the
// process. The default drive's current directory is kept equal to the real
// working directory: every change of either is mirrored with chdir, so
// relative POSIX paths and relative home-platform paths name the same files.
//
// A chdir of the application's own is noticed: the default drive's directory
// is brought up to date from the real working directory whenever these calls
// read or change directories (when it lies within that drive's tree).
//
// Current directories are kept as the file system names them: POSIX
// components joined by "/", no leading "/" ("" is the drive's root); they
// reach the system and come from it in the process code page (names.cpp).
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "internal.h"
#include "os2/platform.h"

namespace {

// Serialises changes of the default drive and of current directories with
// the chdir that mirrors them, so that the drive table and the real working
// directory never disagree after a change. Taken before DriveMutex(), which
// is never held across chdir or stat.
std::mutex& ChangeMutex() {
    static std::mutex m;
    return m;
}

bool IsSeparator(char c) {
    return c == '/';
}

// Appends the components of a POSIX path to parts, applying "." and ".."
// (which stops at the root).
void AddComponents(std::vector<std::string>& parts, const std::string& path) {
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) ++i;
        size_t j = i;
        while (j < path.size() && !IsSeparator(path[j])) ++j;
        std::string part = path.substr(i, j - i);
        i = j;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
}

std::string Join(const std::vector<std::string>& parts, char separator) {
    std::string out;
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i) out += separator;
        out += parts[i];
    }
    return out;
}

std::string DriveRoot(const os2::DriveInfo& d) {
    std::string root = d.target;
    while (!root.empty() && root.back() == '/') root.pop_back();
    return root;
}

// The POSIX directory of a drive's directory given as components.
std::string PosixDirectory(const os2::DriveInfo& d, const std::vector<std::string>& parts) {
    std::string p = DriveRoot(d) + "/" + Join(parts, '/');
    return p;
}

bool IsDirDrive(const os2::DriveInfo& d) {
    return d.present && d.kind == "dir";
}

// The real working directory, read before DriveMutex() is taken.
std::string RealWorkingDirectory() {
    std::vector<char> buf(PATH_MAX);
    while (!getcwd(buf.data(), buf.size())) {
        if (errno != ERANGE) return std::string();
        buf.resize(buf.size() * 2);
    }
    return buf.data();
}

// Brings the default drive's current directory up to date with the real
// working directory, which the application may have changed with chdir of
// its own. A working directory outside the default drive's tree leaves the
// drive's directory as it was. Caller holds DriveMutex().
void SyncDefaultLocked(const std::string& real) {
    if (real.empty() || real[0] != '/') return;
    os2::DriveInfo& d = os2::DriveLocked(os2::DefaultDriveLocked());
    if (!IsDirDrive(d)) return;
    std::vector<std::string> wanted, root;
    AddComponents(wanted, real);
    AddComponents(root, DriveRoot(d));
    if (wanted.size() < root.size() || !std::equal(root.begin(), root.end(), wanted.begin())) return;
    d.cwd = Join(std::vector<std::string>(wanted.begin() + static_cast<long>(root.size()), wanted.end()), '/');
}

APIRET DirectoryRc(int err) {
    return err == ENOENT || err == ENOTDIR ? ERROR_PATH_NOT_FOUND : PlatformErrnoToRc(err);
}

}  // namespace

// Reports the default drive and the drives that exist. pdisknum receives the
// default drive's number (1 = A:), plogical a bit map of the drives in the
// drive table, all kinds (bit 0 = A:). Either may be null and is then not
// written. Returns 0.
OS2_API APIRET DosQueryCurrentDisk(PULONG pdisknum, PULONG plogical) {
    std::lock_guard<std::mutex> lock(os2::DriveMutex());
    ULONG map = 0;
    for (int i = 0; i < os2::kDriveCount; ++i) {
        if (os2::DriveLocked(i).present) map |= 1u << i;
    }
    if (pdisknum) *pdisknum = static_cast<ULONG>(os2::DefaultDriveLocked() + 1);
    if (plogical) *plogical = map;
    return NO_ERROR;
}

// Copies the current directory of drive disknum (0 = the default drive,
// 1 = A: ...) into pBuf: components separated by "\", without drive and
// leading "\", NUL-terminated ("" for the root). *pcbBuf is the buffer's
// size on entry and is left unchanged on success. Returns 0;
// ERROR_BUFFER_OVERFLOW with the size needed (NUL included) in *pcbBuf when
// the buffer is missing or too small, nothing written to pBuf;
// ERROR_INVALID_DRIVE for a drive that does not exist or has no
// directories; ERROR_INVALID_PARAMETER when pcbBuf is null.
OS2_API APIRET DosQueryCurrentDir(ULONG disknum, PBYTE pBuf, PULONG pcbBuf) {
    if (!pcbBuf) return ERROR_INVALID_PARAMETER;
    if (disknum > static_cast<ULONG>(os2::kDriveCount)) return ERROR_INVALID_DRIVE;
    std::string cwd;
    std::string real = RealWorkingDirectory();
    {
        std::lock_guard<std::mutex> lock(os2::DriveMutex());
        SyncDefaultLocked(real);
        int index = disknum == 0 ? os2::DefaultDriveLocked() : static_cast<int>(disknum) - 1;
        const os2::DriveInfo& d = os2::DriveLocked(index);
        if (!IsDirDrive(d)) return ERROR_INVALID_DRIVE;
        cwd = d.cwd;
    }
    cwd = os2::NameFromPosix(cwd, os2::NameForm::kPath);
    ULONG need = static_cast<ULONG>(cwd.size() + 1);
    if (!pBuf || *pcbBuf < need) {
        *pcbBuf = need;
        return ERROR_BUFFER_OVERFLOW;
    }
    memcpy(pBuf, cwd.c_str(), need);
    return NO_ERROR;
}

// Makes drive disknum (1 = A:) the default drive and changes the real
// working directory to that drive's current directory. Returns 0;
// ERROR_INVALID_DRIVE for a number outside 1..26 or a drive that does not
// exist or has no directories; ERROR_PATH_NOT_FOUND (or the mapped error)
// when the drive's current directory can no longer be entered, in which
// case nothing changes.
OS2_API APIRET DosSetDefaultDisk(ULONG disknum) {
    if (disknum < 1 || disknum > static_cast<ULONG>(os2::kDriveCount)) return ERROR_INVALID_DRIVE;
    int index = static_cast<int>(disknum) - 1;
    std::lock_guard<std::mutex> change(ChangeMutex());
    std::string posix;
    std::string real = RealWorkingDirectory();
    {
        std::lock_guard<std::mutex> lock(os2::DriveMutex());
        SyncDefaultLocked(real);
        const os2::DriveInfo& d = os2::DriveLocked(index);
        if (!IsDirDrive(d)) return ERROR_INVALID_DRIVE;
        std::vector<std::string> parts;
        AddComponents(parts, d.cwd);
        posix = PosixDirectory(d, parts);
    }
    if (chdir(posix.c_str()) != 0) return DirectoryRc(errno);
    std::lock_guard<std::mutex> lock(os2::DriveMutex());
    os2::DefaultDriveLocked() = index;
    return NO_ERROR;
}

// Changes a drive's current directory. pszDir: "X:\dir" (from the root of
// drive X), "X:dir" (from X's current directory), "dir" (from the default
// drive's current directory), or an absolute POSIX path, which must lie
// within the default drive's directory tree. "." and ".." are applied
// ("X:\.." stays at the root). The default drive does not change; when the
// directory changed is the default drive's, the real working directory
// follows. Returns 0; ERROR_PATH_NOT_FOUND when the directory does not exist,
// is no directory, or lies outside the drive; ERROR_INVALID_DRIVE for a drive
// that does not exist or has no directories; ERROR_INVALID_PARAMETER for a
// null path; another mapped error when the directory may not be entered.
// Nothing changes on failure.
OS2_API APIRET DosSetCurrentDir(PCSZ pszDir) {
    if (!pszDir) return ERROR_INVALID_PARAMETER;
    if (!*pszDir) return ERROR_PATH_NOT_FOUND;
    std::lock_guard<std::mutex> change(ChangeMutex());
    bool hasDrive = os2::DriveLetterIndex(pszDir[0]) >= 0 && pszDir[1] == ':';
    std::string rest = os2::NameToPosix(hasDrive ? pszDir + 2 : pszDir);
    int index;
    bool isDefault;
    std::vector<std::string> parts;
    std::string posix;
    std::string real = RealWorkingDirectory();
    {
        std::lock_guard<std::mutex> lock(os2::DriveMutex());
        SyncDefaultLocked(real);
        index = hasDrive ? os2::DriveLetterIndex(pszDir[0]) : os2::DefaultDriveLocked();
        const os2::DriveInfo& d = os2::DriveLocked(index);
        if (!IsDirDrive(d)) return ERROR_INVALID_DRIVE;
        if (!hasDrive && IsSeparator(rest[0])) {
            // A POSIX path: find it inside the drive's tree.
            std::vector<std::string> wanted, root;
            AddComponents(wanted, rest);
            AddComponents(root, DriveRoot(d));
            if (wanted.size() < root.size() ||
                !std::equal(root.begin(), root.end(), wanted.begin())) {
                return ERROR_PATH_NOT_FOUND;
            }
            parts.assign(wanted.begin() + static_cast<long>(root.size()), wanted.end());
        } else {
            if (!IsSeparator(rest.empty() ? '\0' : rest[0])) AddComponents(parts, d.cwd);
            AddComponents(parts, rest);
        }
        posix = PosixDirectory(d, parts);
        isDefault = index == os2::DefaultDriveLocked();
    }
    struct stat st;
    if (stat(posix.c_str(), &st) != 0) return DirectoryRc(errno);
    if (!S_ISDIR(st.st_mode)) return ERROR_PATH_NOT_FOUND;
    if (isDefault && chdir(posix.c_str()) != 0) return DirectoryRc(errno);
    std::lock_guard<std::mutex> lock(os2::DriveMutex());
    os2::DriveLocked(index).cwd = Join(parts, '/');
    return NO_ERROR;
}
