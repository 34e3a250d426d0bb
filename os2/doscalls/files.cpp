// DosOpen, DosClose, DosRead, DosWrite, DosSetFilePtr and DosDevIOCtl: files
// through POSIX descriptors, drives through the drive table and its device
// drivers. Every descriptor is close-on-exec: no handle of a caller reaches
// a child process. Share modes are accepted and not enforced (the system
// opens everything OPEN_SHARE_DENYNONE).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>

#include "internal.h"
#include "os2/platform.h"

using os2::HandleEntry;

namespace {

constexpr ULONG kAccessMask = 0x0007;
constexpr ULONG kValidOpenFlags = 0x0013;   // action if exists (0..2) | create if new
constexpr HFILE kNoHandle = 0xFFFFFFFFu;

constexpr ULONG kCategoryDisk = 0x08;
constexpr ULONG kDiskGetDeviceParams = 0x63;
constexpr ULONG kDeviceParamsSize = 129;

bool IsDriveName(const char* name) {
    return os2::DriveLetterIndex(name[0]) >= 0 && name[1] == ':' && !name[2];
}

// What opening a drive by its letter needs of the drive table: kept per
// drive for as long as the table is not read again, so that the by-name
// requests of every stream (a duplicate filter's re-read is one per chunk),
// from any thread, do not queue for the table's lock, which the whole module
// shares.
struct DeviceDrive {
    unsigned generation = 0;  // DriveTableGeneration() when taken
    bool present = false;
    std::string kind, target;
    const DEVDRIVER* driver = nullptr;  // null for a dir drive
};

std::atomic<std::shared_ptr<const DeviceDrive>>& DeviceDriveSlot(int index) {
    static auto* slots = new std::atomic<std::shared_ptr<const DeviceDrive>>[os2::kDriveCount];  // outlives users
    return slots[index];
}

// The drive entry this thread used last. A by-name request opens the drive
// for itself, so a stream's duplicate filter opens the same drive once a
// chunk: from here that costs no atomic read-modify-write (the shared slot's
// load takes a lock and a reference) and no cache line another thread
// writes. Initial-exec: this module is loaded with the program (or with the
// IOProc, into the static TLS room left for such modules), and the access
// then costs no call.
struct LastDrive {
    int index = -1;
    std::shared_ptr<const DeviceDrive> drive;
};

LastDrive& ThreadLastDrive() {
    static thread_local LastDrive last __attribute__((tls_model("initial-exec")));
    return last;
}

// The drive's entry as the table now has it; null when a drive of a device
// kind has no driver (said in a diagnostic). The entry stays valid until
// this thread's next call.
const DeviceDrive* DeviceDriveOf(const char* name, int index) {
    const unsigned generation = os2::DriveTableGeneration().load(std::memory_order_acquire);
    LastDrive& last = ThreadLastDrive();
    if (last.index == index && last.drive->generation == generation) return last.drive.get();
    std::shared_ptr<const DeviceDrive> d = DeviceDriveSlot(index).load(std::memory_order_acquire);
    if (d && d->generation == generation) {
        last.index = index;
        last.drive = std::move(d);
        return last.drive.get();
    }
    auto fresh = std::make_shared<DeviceDrive>();
    {
        std::lock_guard<std::mutex> lock(os2::DriveMutex());
        fresh->generation = os2::DriveTableGeneration().load(std::memory_order_relaxed);
        const os2::DriveInfo& info = os2::DriveLocked(index);
        fresh->present = info.present;
        fresh->kind = info.kind;
        fresh->target = info.target;
    }
    if (fresh->present && fresh->kind != "dir") {
        fresh->driver = os2::DriverForKind(fresh->kind);
        if (!fresh->driver) {
            PlatformDiag("doscalls", "%s: no driver for kind %s", name, fresh->kind.c_str());
            return nullptr;
        }
    }
    DeviceDriveSlot(index).store(fresh, std::memory_order_release);
    last.index = index;
    last.drive = std::move(fresh);
    return last.drive.get();
}

// A drive letter as a whole: a handle on the drive, through its driver
// (none for a dir drive, whose handle answers no device request).
APIRET OpenDrive(const char* name, PHFILE phf, PULONG pulAction) {
    const int index = os2::DriveLetterIndex(name[0]);
    const DeviceDrive* drive = DeviceDriveOf(name, index);
    if (!drive) return ERROR_NOT_READY;
    if (!drive->present) return ERROR_INVALID_DRIVE;
    HandleEntry e;
    e.kind = HandleEntry::kDrive;
    e.driveIndex = index;
    if (drive->driver) {
        e.driver = drive->driver;
        APIRET rc = e.driver->open(static_cast<char>('A' + index), drive->kind.c_str(),
                                   drive->target.c_str(), &e.unit);
        if (rc) return rc;
    }
    *phf = os2::HandleAdd(e);
    *pulAction = FILE_EXISTED;
    return NO_ERROR;
}

}  // namespace

// Opens a file or a drive. pszFileName: a path or a drive name "X:";
// fsOpenFlags: action when the file exists (fail/open/replace) and when it
// does not (fail/create); fsOpenMode: access in its low bits, share and
// flags above. On success *phf is a new handle and *pulAction tells whether
// the file existed, was created or truncated. Missing files with
// OPEN_ACTION_FAIL_IF_NEW give ERROR_OPEN_FAILED, as do existing files with
// OPEN_ACTION_FAIL_IF_EXISTS; a directory gives ERROR_ACCESS_DENIED.
OS2_API APIRET DosOpen(PCSZ pszFileName, PHFILE phf, PULONG pulAction, ULONG cbFile,
                       ULONG ulAttribute, ULONG fsOpenFlags, ULONG fsOpenMode, PVOID peaop2) {
    if (!pszFileName || !phf || !pulAction) return ERROR_INVALID_PARAMETER;
    if ((fsOpenFlags & ~kValidOpenFlags) || (fsOpenFlags & 0x03) == 0x03) {
        return ERROR_INVALID_PARAMETER;
    }
    ULONG access = fsOpenMode & kAccessMask;
    if (access > OPEN_ACCESS_READWRITE) return ERROR_INVALID_ACCESS;
    if (!*pszFileName) return ERROR_FILE_NOT_FOUND;
    if (IsDriveName(pszFileName)) return OpenDrive(pszFileName, phf, pulAction);
    if (fsOpenMode & OPEN_FLAGS_DASD) return ERROR_INVALID_DRIVE;

    std::string path;
    APIRET rc = os2::ResolvePath(pszFileName, path);
    if (rc) return rc == ERROR_INVALID_DRIVE ? ERROR_PATH_NOT_FOUND : rc;

    ULONG ifExists = fsOpenFlags & 0x03;
    bool createIfNew = fsOpenFlags & OPEN_ACTION_CREATE_IF_NEW;
    int flags = O_CLOEXEC | O_NOCTTY;
    flags |= access == OPEN_ACCESS_READONLY ? O_RDONLY
             : access == OPEN_ACCESS_WRITEONLY ? O_WRONLY
                                               : O_RDWR;

    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (exists && S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    if (!exists && errno != ENOENT) return PlatformErrnoToRc(errno);
    if (exists && ifExists == OPEN_ACTION_FAIL_IF_EXISTS) return ERROR_OPEN_FAILED;
    if (!exists && !createIfNew) {
        // A missing directory on the way is a path error, a missing file not.
        std::string dir = path.substr(0, path.rfind('/') == std::string::npos ? 0 : path.rfind('/'));
        struct stat ds;
        if (!dir.empty() && stat(dir.c_str(), &ds) != 0) return ERROR_PATH_NOT_FOUND;
        return ERROR_OPEN_FAILED;
    }
    if (ifExists == OPEN_ACTION_REPLACE_IF_EXISTS && access == OPEN_ACCESS_READONLY) {
        return ERROR_INVALID_ACCESS;
    }

    ULONG action;
    int fd;
    if (!exists) {
        mode_t mode = (ulAttribute & FILE_READONLY) ? 0444 : 0666;
        fd = open(path.c_str(), flags | O_CREAT | O_EXCL, mode);
        action = FILE_CREATED;
    } else {
        fd = open(path.c_str(), flags | (ifExists == OPEN_ACTION_REPLACE_IF_EXISTS ? O_TRUNC : 0));
        action = ifExists == OPEN_ACTION_REPLACE_IF_EXISTS ? FILE_TRUNCATED : FILE_EXISTED;
    }
    if (fd < 0) return PlatformErrnoToRc(errno);
    if (action != FILE_EXISTED && cbFile && ftruncate(fd, cbFile) != 0) {
        int err = errno;
        close(fd);
        return PlatformErrnoToRc(err);
    }
    HandleEntry e;
    e.kind = HandleEntry::kFile;
    e.fd = fd;
    *phf = os2::HandleAdd(e);
    *pulAction = action;
    return NO_ERROR;
}

// Closes a handle from DosOpen. A handle that is not open (closed already)
// gives ERROR_INVALID_HANDLE.
OS2_API APIRET DosClose(HFILE hFile) {
    HandleEntry e;
    if (!os2::HandleRemove(hFile, e)) return ERROR_INVALID_HANDLE;
    if (e.kind == HandleEntry::kFile) {
        return close(e.fd) == 0 ? NO_ERROR : PlatformErrnoToRc(errno);
    }
    if (e.driver) e.driver->close(e.unit);
    return NO_ERROR;
}

// Reads up to cbRead bytes; *pcbActual receives the count read (0 at the
// end of the file). Drive handles answer ERROR_INVALID_FUNCTION.
OS2_API APIRET DosRead(HFILE hFile, PVOID pBuffer, ULONG cbRead, PULONG pcbActual) {
    if (!pcbActual || (!pBuffer && cbRead)) return ERROR_INVALID_PARAMETER;
    HandleEntry e;
    if (!os2::HandleLookup(hFile, e)) return ERROR_INVALID_HANDLE;
    if (e.kind != HandleEntry::kFile) return ERROR_INVALID_FUNCTION;
    ULONG total = 0;
    while (total < cbRead) {
        ssize_t n = read(e.fd, static_cast<char*>(pBuffer) + total, cbRead - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (total) break;
            *pcbActual = 0;
            return PlatformErrnoToRc(errno);
        }
        if (n == 0) break;
        total += static_cast<ULONG>(n);
    }
    *pcbActual = total;
    return NO_ERROR;
}

// Writes cbWrite bytes; *pcbActual receives the count written. A full disk
// gives ERROR_DISK_FULL with the count written before it.
OS2_API APIRET DosWrite(HFILE hFile, const void* pBuffer, ULONG cbWrite, PULONG pcbActual) {
    if (!pcbActual || (!pBuffer && cbWrite)) return ERROR_INVALID_PARAMETER;
    HandleEntry e;
    if (!os2::HandleLookup(hFile, e)) return ERROR_INVALID_HANDLE;
    if (e.kind != HandleEntry::kFile) return ERROR_INVALID_FUNCTION;
    ULONG total = 0;
    while (total < cbWrite) {
        ssize_t n = write(e.fd, static_cast<const char*>(pBuffer) + total, cbWrite - total);
        if (n < 0) {
            if (errno == EINTR) continue;
            *pcbActual = total;
            return PlatformErrnoToRc(errno);
        }
        total += static_cast<ULONG>(n);
    }
    *pcbActual = total;
    return NO_ERROR;
}

// Moves the file pointer by ib from method (FILE_BEGIN, FILE_CURRENT,
// FILE_END); *ibActual receives the new position. A position below 0, or
// one beyond 4 GiB, gives ERROR_SEEK.
OS2_API APIRET DosSetFilePtr(HFILE hFile, LONG ib, ULONG method, PULONG ibActual) {
    if (method > FILE_END) return ERROR_INVALID_FUNCTION;
    HandleEntry e;
    if (!os2::HandleLookup(hFile, e)) return ERROR_INVALID_HANDLE;
    if (e.kind != HandleEntry::kFile) return ERROR_INVALID_FUNCTION;
    // The target is checked before the pointer moves: a refused seek leaves
    // the pointer where it was.
    off_t from = 0;
    if (method == FILE_CURRENT) {
        from = lseek(e.fd, 0, SEEK_CUR);
    } else if (method == FILE_END) {
        struct stat st;
        from = fstat(e.fd, &st) == 0 ? st.st_size : -1;
    }
    if (from < 0) return errno == EINVAL ? ERROR_SEEK : PlatformErrnoToRc(errno);
    long long target = static_cast<long long>(from) + ib;
    if (target < 0 || target > 0xFFFFFFFFLL) return ERROR_SEEK;
    off_t pos = lseek(e.fd, static_cast<off_t>(target), SEEK_SET);
    if (pos < 0) return errno == EINVAL ? ERROR_SEEK : PlatformErrnoToRc(errno);
    if (ibActual) *ibActual = static_cast<ULONG>(pos);
    return NO_ERROR;
}

// A device request. On handle 0xFFFFFFFF only category 0x08 function 0x63
// (does drive index params[1] exist) is understood; on a drive handle the
// request goes to the drive's device driver; a file or a dir drive answers
// ERROR_INVALID_CATEGORY.
OS2_API APIRET DosDevIOCtl(HFILE hDevice, ULONG category, ULONG function, PVOID pParams,
                           ULONG cbParmLenMax, PULONG pcbParmLen, PVOID pData,
                           ULONG cbDataLenMax, PULONG pcbDataLen) {
    if (hDevice == kNoHandle) {
        if (category != kCategoryDisk || function != kDiskGetDeviceParams) {
            return ERROR_INVALID_HANDLE;
        }
        if (!pParams || cbParmLenMax < 2) return ERROR_INVALID_PARAMETER;
        if (!pData || cbDataLenMax < kDeviceParamsSize) return ERROR_INVALID_PARAMETER;
        const BYTE* p = static_cast<const BYTE*>(pParams);
        if (p[1] >= os2::kDriveCount) return ERROR_INVALID_DRIVE;
        bool present;
        {
            std::lock_guard<std::mutex> lock(os2::DriveMutex());
            present = os2::DriveLocked(p[1]).present;
        }
        if (!present) return ERROR_INVALID_DRIVE;
        memset(pData, 0, kDeviceParamsSize);
        if (pcbParmLen) *pcbParmLen = 2;
        if (pcbDataLen) *pcbDataLen = kDeviceParamsSize;
        return NO_ERROR;
    }
    HandleEntry e;
    if (!os2::HandleLookup(hDevice, e)) return ERROR_INVALID_HANDLE;
    if (e.kind != HandleEntry::kDrive || !e.driver) return ERROR_INVALID_CATEGORY;
    return e.driver->ioctl(e.unit, category, function, pParams, cbParmLenMax, pcbParmLen, pData,
                           cbDataLenMax, pcbDataLen);
}
