// The one place where errno becomes a return code of the home platform.
#include <cerrno>

#include "os2/bseerr.h"
#include "os2/platform.h"

OS2_API APIRET PlatformErrnoToRc(int err) {
    switch (err) {
        case 0: return NO_ERROR;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EACCES:
        case EPERM:
        case EISDIR: return ERROR_ACCESS_DENIED;
        case EROFS: return ERROR_WRITE_PROTECT;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EEXIST: return ERROR_FILE_EXISTS;
        case ENOTEMPTY: return ERROR_DIR_NOT_EMPTY;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case EINVAL: return ERROR_INVALID_PARAMETER;
        case EBUSY: return ERROR_BUSY;
        case EIO: return ERROR_GEN_FAILURE;
        case ENXIO:
        case ENODEV:
        case ENOMEDIUM: return ERROR_NOT_READY;
        case EXDEV: return ERROR_NOT_SAME_DEVICE;
        case ESPIPE: return ERROR_SEEK;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case EINTR: return ERROR_INTERRUPT;
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case ELOOP: return ERROR_PATH_NOT_FOUND;
        case EFBIG:
        case EOVERFLOW: return ERROR_INVALID_PARAMETER;
        case ENOEXEC: return ERROR_BAD_FORMAT;
        case ECHILD: return ERROR_NO_CHILD_PROCESS;
        case ESRCH: return ERROR_INVALID_THREADID;
        default: return ERROR_GEN_FAILURE;
    }
}
