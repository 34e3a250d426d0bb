// The OS service layer: SysCall, its wrappers, and the memory blocks.
#include "support/syscall.h"

#include <string.h>

namespace {

// The sharing and access bits are fixed here, because a device open in SysOpen ignores the
// caller's create, replace and write flags.
constexpr ULONG kDeviceOpenMode =
    OPEN_FLAGS_FAIL_ON_ERROR | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READWRITE;  // 0x2042
// OPEN_ACCESS_READONLY is zero, so SysOpen can OR OPEN_ACCESS_WRITEONLY into this value: 0x20C0
// becomes 0x20C1.
constexpr ULONG kFileOpenMode = OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_NOINHERIT |
                                OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;  // 0x20C0
// Of these bits SysOpen acts only on SYSOPEN_EXISTING, so asking for a status opens a file that is
// there and never creates one.
constexpr ULONG kStatusOpenFlags = SYSOPEN_EXISTING | 0x08 | SYSOPEN_READ;     // 0x1C
constexpr ULONG kBlockAccess = PAG_READ | PAG_WRITE | PAG_EXECUTE;
// Largest size to which kBlockExtra can be added without wrapping: 4294966295 + 1000 is exactly
// 0xFFFFFFFF.
constexpr ULONG kLargestBlock = 0xFFFFFFFFu - kBlockExtra;

// A device driver's name ends in "$"; a drive is exactly "X:".
bool IsDeviceName(const char* path) {
    // A null path counts as empty and gives false, which also keeps the length - 1 index below in
    // range.
    size_t length = path ? strlen(path) : 0;
    if (length == 0) return false;
    if (path[length - 1] == '$') return true;
    // The length test keeps paths on a drive out: "C:" is a drive, while "C:\" and "C:A" are
    // opened as files.
    return length == 2 && path[1] == ':';
}

SysRequest* AsRequest(LPARAM argument) { return reinterpret_cast<SysRequest*>(argument); }
const char* AsPath(LPARAM argument) { return reinterpret_cast<const char*>(argument); }

// Thread operations: the request names the thread in `count`.
ULONG ThreadCall(ULONG code, SysRequest* request) {
    if (!request) return 0;
    switch (code) {
        case SYS_THREAD_START: {
            TID tid = 0;
            PFNTHREAD routine = reinterpret_cast<PFNTHREAD>(request->buffer);
            LPARAM argument = reinterpret_cast<LPARAM>(request->path);
            // CREATE_READY lets the thread run at once, possibly before its id is stored below, so
            // the routine must not count on finding its own id in the request.
            if (DosCreateThread(&tid, routine, argument, CREATE_READY | STACK_COMMITTED,
                                kSysThreadStack) == NO_ERROR) {
                request->count = tid;
            }
            break;
        }
        case SYS_THREAD_SUSPEND:
            DosSuspendThread(request->count);
            break;
        case SYS_THREAD_RESUME:
            DosResumeThread(request->count);
            break;
        case SYS_THREAD_WAIT: {
            // DosWaitThread takes the id by address and writes back the thread that ended; an id
            // of 0 waits for whichever thread ends next.
            TID tid = request->count;
            if (DosWaitThread(&tid, DCWW_WAIT) == NO_ERROR) request->count = tid;
            break;
        }
        default:
            break;
    }
    return 0;
}

}  // namespace

ULONG SysCall(ULONG code, LPARAM argument, LPARAM extra) {
    SysRequest* request = AsRequest(argument);
    ULONG result = 0;
    switch (code) {
        case SYS_OPEN:
            if (!request) {
                result = ERROR_INVALID_PARAMETER;
                break;
            }
            result = DosOpen(request->path, &request->handle, &request->action, 0,
                             request->attribute, request->openFlags, request->openMode,
                             request->extAttributes);
            break;
        case SYS_CLOSE:
            if (request) DosClose(request->handle);
            break;
        case SYS_READ:
            if (request) {
                // Cleared first because the system's return code is dropped here: after a failed
                // read SysRead then returns 0, not the count of an earlier transfer.
                request->actual = 0;
                DosRead(request->handle, request->buffer, request->count, &request->actual);
            }
            break;
        case SYS_WRITE:
            if (request) {
                request->actual = 0;
                DosWrite(request->handle, request->buffer, request->count, &request->actual);
            }
            break;
        case SYS_SEEK:
            if (request) {
                DosSetFilePtr(request->handle, request->distance, request->method,
                              &request->position);
            }
            break;
        case SYS_DELETE:
            DosDelete(AsPath(argument));
            break;
        case SYS_MAKEDIR:
            DosCreateDir(AsPath(argument), nullptr);
            break;
        case SYS_REMOVEDIR:
            DosDeleteDir(AsPath(argument));
            break;
        case SYS_FILEINFO:
            if (!request) {
                result = ERROR_INVALID_PARAMETER;
                break;
            }
            result = DosQueryFileInfo(request->handle, FIL_STANDARD,
                                      reinterpret_cast<void*>(extra), kFileStatusSize);
            break;
        case SYS_BEEP:
            DosBeep(static_cast<ULONG>(argument), static_cast<ULONG>(extra));
            break;
        case SYS_SLEEP:
            DosSleep(static_cast<ULONG>(argument));
            break;
        case SYS_THREAD_START:
        case SYS_THREAD_SUSPEND:
        case SYS_THREAD_RESUME:
        case SYS_THREAD_WAIT:
            result = ThreadCall(code, request);
            break;
        case SYS_THREAD_END:
            // The argument is not looked at, so a null request ends the calling thread just the
            // same.
            DosExit(EXIT_THREAD, 0);
            break;
        default:
            break;
    }
    return result;
}

ULONG SysOpen(SysRequest* request, const char* path, ULONG flags) {
    if (!request) return ERROR_INVALID_PARAMETER;
    // Cleared so that a failed open does not leave the action of an earlier one in a reused
    // request.
    request->action = 0;
    // Only the pointer is stored, so the text must outlive any later use of request->path.
    request->path = path;
    if ((flags & SYSOPEN_DEVICE) || IsDeviceName(path)) {
        request->attribute = 0;
        request->openFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
        request->openMode = kDeviceOpenMode;
    } else {
        // Both outcomes start as failure and each flag lifts one. EXISTING with CREATE opens a
        // file or makes it; CREATE alone fails when the file exists; with none of the three flags
        // the open fails either way.
        ULONG openFlags = OPEN_ACTION_FAIL_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
        if (flags & SYSOPEN_EXISTING) openFlags |= OPEN_ACTION_OPEN_IF_EXISTS;
        if (flags & SYSOPEN_CREATE) openFlags |= OPEN_ACTION_CREATE_IF_NEW;
        if (flags & SYSOPEN_REPLACE) openFlags |= OPEN_ACTION_REPLACE_IF_EXISTS;
        ULONG openMode = kFileOpenMode;
        if (flags & SYSOPEN_WRITE) openMode |= OPEN_ACCESS_WRITEONLY;
        request->attribute = FILE_ARCHIVED;
        request->openFlags = openFlags;
        request->openMode = openMode;
    }
    request->extAttributes = nullptr;
    return SysCall(SYS_OPEN, reinterpret_cast<LPARAM>(request), 0);
}

ULONG SysClose(SysRequest* request) {
    return SysCall(SYS_CLOSE, reinterpret_cast<LPARAM>(request), 0);
}

// A result of 0 can mean a null request, a failed read or the end of the file; the system's error
// code is not kept.
ULONG SysRead(SysRequest* request, void* buffer, ULONG count) {
    if (!request) return 0;
    request->buffer = buffer;
    request->count = count;
    SysCall(SYS_READ, reinterpret_cast<LPARAM>(request), 0);
    return request->actual;
}

ULONG SysWrite(SysRequest* request, const void* buffer, ULONG count) {
    if (!request) return 0;
    // The request's buffer serves both directions; a write only reads it.
    request->buffer = const_cast<void*>(buffer);
    request->count = count;
    SysCall(SYS_WRITE, reinterpret_cast<LPARAM>(request), 0);
    return request->actual;
}

ULONG SysSeek(SysRequest* request, LONG distance, ULONG origin) {
    if (!request) return 0;
    // The SYSSEEK_* values start at 1 and the system's methods at 0, so they are mapped one by
    // one, with FILE_BEGIN as the default.
    ULONG method = FILE_BEGIN;
    if (origin == SYSSEEK_CURRENT) method = FILE_CURRENT;
    if (origin == SYSSEEK_END) method = FILE_END;
    request->distance = distance;
    request->method = method;
    SysCall(SYS_SEEK, reinterpret_cast<LPARAM>(request), 0);
    return 0;
}

ULONG SysFileStatus(const char* path, FILESTATUS3* status) {
    SysRequest request = {};
    ULONG rc = SysOpen(&request, path, kStatusOpenFlags);
    if (rc != NO_ERROR) return rc;
    // The query's code is not passed on: once the open has succeeded the result is 0, and a caller
    // that must notice a failed query has to prepare the buffer beforehand.
    SysCall(SYS_FILEINFO, reinterpret_cast<LPARAM>(&request), reinterpret_cast<LPARAM>(status));
    SysClose(&request);
    return 0;
}

ULONG SysPathStatus(const char* path, FILESTATUS3* status) {
    return DosQueryPathInfo(path, FIL_STANDARD, status, kFileStatusSize);
}

ULONG SysFileSize(const char* path) {
    FILESTATUS3 status;
    // Zeroed because SysFileStatus can return 0 without the buffer having been filled; the size is
    // then 0 instead of whatever the stack held. An empty file gives 0 too.
    memset(&status, 0, sizeof status);
    if (SysFileStatus(path, &status) != 0) return 0;
    return status.cbFile;
}

ULONG SysMakeDir(const char* path) {
    SysCall(SYS_MAKEDIR, reinterpret_cast<LPARAM>(path), 0);
    return 0;
}

ULONG SysRemoveDir(const char* path) {
    SysCall(SYS_REMOVEDIR, reinterpret_cast<LPARAM>(path), 0);
    return 0;
}

ULONG SysBeep(ULONG frequency, ULONG duration) {
    SysCall(SYS_BEEP, static_cast<LPARAM>(frequency), static_cast<LPARAM>(duration));
    return 0;
}

ULONG SysSleep(ULONG milliseconds) {
    SysCall(SYS_SLEEP, static_cast<LPARAM>(milliseconds), 0);
    return 0;
}

ULONG SysStartThread(SysRequest* request, SysThreadRoutine routine, LPARAM argument) {
    SysRequest own = {};
    // ThreadCall does nothing without a request, so a local one stands in for null. It may vanish
    // on return, since the new thread receives the routine and argument themselves, not the
    // request.
    SysRequest* used = request ? request : &own;
    // Overwrites the path and buffer fields, so a request that still serves an open file should
    // not be passed here.
    used->path = reinterpret_cast<const char*>(argument);
    used->buffer = reinterpret_cast<void*>(routine);
    SysCall(SYS_THREAD_START, reinterpret_cast<LPARAM>(used), 0);
    return 0;
}

ULONG SysSuspendThread(SysRequest* request) {
    return SysCall(SYS_THREAD_SUSPEND, reinterpret_cast<LPARAM>(request), 0);
}

ULONG SysWaitThread(SysRequest* request) {
    return SysCall(SYS_THREAD_WAIT, reinterpret_cast<LPARAM>(request), 0);
}

ULONG SysEndThread(SysRequest* request) {
    return SysCall(SYS_THREAD_END, reinterpret_cast<LPARAM>(request), 0);
}

// Reserves the address range first and commits it in a second step. A size of 0 still gives a
// block of 1000 bytes.
void* AllocBlock(ULONG size) {
    if (size > kLargestBlock) return nullptr;
    ULONG total = size + kBlockExtra;
    void* block = nullptr;
    if (DosAllocMem(&block, total, kBlockAccess) != NO_ERROR) return nullptr;
    // Until this commit the range has no memory behind it and touching it would fault. PAG_DEFAULT
    // keeps the access given at the allocation, and newly committed pages read as zero.
    if (DosSetMem(block, total, PAG_COMMIT | PAG_DEFAULT) != NO_ERROR) {
        // Gives the reserved range back, as the caller only sees null and could not free it.
        DosFreeMem(block);
        return nullptr;
    }
    return block;
}

// Needs the very address AllocBlock returned, not one inside the block, because the whole memory
// object is released.
ULONG FreeBlock(void* block) { return DosFreeMem(block); }
