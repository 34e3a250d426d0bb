// The built-in storage systems and the two questions a file-format IOProc
// asks about storage (mmioIdentifyStorageSystem, mmioDetermineSSIOProc).
//
// "DOS ": files through the control program (DosOpen, DosRead, DosWrite,
//   DosSetFilePtr, DosClose, DosDelete). Its MMIOINFO keeps the file handle
//   in aulInfo[0] and the position in lDiskOffset and lLogicalFilePos.
//
// "MEM ": a memory file over the block pchBuffer of cchBuffer bytes. A file
//   opened with MMIO_CREATE starts empty; one opened without it holds the
//   whole block. Reads come from the file position up to the file's length;
//   writes land at the file position and extend the length; a seek to 0
//   rewinds. The file never grows past cchBuffer: a write that does not fit
//   is cut at the end of the block and answers the bytes it stored; a write
//   with no room at all answers MMIO_ERROR (ulErrorRet MMIOERR_CANNOTWRITE).
//   A seek may go anywhere from 0 to cchBuffer. With a null pchBuffer and a
//   positive cchBuffer, the file gets a zero-filled block of its own,
//   released at close. Its MMIOINFO keeps the length in aulInfo[0], 1 in
//   aulInfo[1] when the block is its own, and the position in lDiskOffset
//   and lLogicalFilePos.
//
// Both honour the access of the open flags: MMIO_WRITE alone is write-only,
// MMIO_READWRITE (or MMIO_READ with MMIO_WRITE) both, anything else
// read-only. MMIO_DELETE reaching "DOS " deletes the file and keeps nothing
// open; "MEM " refuses it (there is no file to delete).
#include <climits>
#include <cstdlib>
#include <cstring>

#include "internal.h"
#include "os2/dos.h"

namespace os2mmio {
namespace {

const char kDosName[] = "DOS File System";
const char kMemName[] = "Memory File";
constexpr ULONG kStorageFlags = MMIO_CANREADUNTRANSLATED | MMIO_CANWRITEUNTRANSLATED |
                                MMIO_CANREADWRITEUNTRANSLATED | MMIO_CANSEEKUNTRANSLATED;
constexpr ULONG kIdentifyOpenMode = OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE;

bool CanRead(ULONG flags) {
    return (flags & (MMIO_READ | MMIO_READWRITE)) || !(flags & MMIO_WRITE);
}

bool CanWrite(ULONG flags) {
    return flags & (MMIO_WRITE | MMIO_READWRITE);
}

LONG Fail(PMMIOINFO info, ULONG error) {
    info->ulErrorRet = error;
    return MMIO_ERROR;
}

// Format information and name of a storage system; shared by both.
LONG FormatInfo(FOURCC fcc, const char* name, LPARAM lParam1) {
    PMMFORMATINFO fi = reinterpret_cast<PMMFORMATINFO>(lParam1);
    if (!fi) return MMIO_ERROR;
    memset(fi, 0, sizeof *fi);
    fi->ulStructLen = sizeof *fi;
    fi->fccIOProc = fcc;
    fi->ulIOProcType = MMIO_IOPROC_STORAGESYSTEM;
    fi->ulMediaType = MMIO_MEDIATYPE_UNKNOWN;
    fi->ulFlags = kStorageFlags;
    fi->lNameLength = static_cast<LONG>(strlen(name) + 1);
    return MMIO_SUCCESS;
}

LONG FormatName(const char* name, LPARAM lParam1, LPARAM lParam2) {
    PSZ buffer = reinterpret_cast<PSZ>(lParam1);
    if (!buffer || lParam2 <= 0) return 0;
    size_t n = strlen(name);
    if (n > static_cast<size_t>(lParam2) - 1) n = static_cast<size_t>(lParam2) - 1;
    memcpy(buffer, name, n);
    buffer[n] = '\0';
    return static_cast<LONG>(n);
}

ULONG DosErrorToMmio(APIRET rc, ULONG fallback) {
    switch (rc) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND:
        case ERROR_OPEN_FAILED:
        case ERROR_INVALID_DRIVE:
            return MMIOERR_FILE_NOT_FOUND;
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_WRITE_PROTECT:
            return MMIOERR_ACCESS_DENIED;
        default:
            return fallback;
    }
}

LONG DosOpenFile(PMMIOINFO info, PSZ name) {
    if (!name || !*name) return Fail(info, MMIOERR_INVALID_PARAMETER);
    ULONG flags = info->ulFlags;
    if (flags & MMIO_DELETE) {
        return DosDelete(name) == NO_ERROR ? MMIO_SUCCESS : Fail(info, MMIOERR_DELETE_FAILED);
    }
    ULONG openFlags = (flags & MMIO_CREATE)
                          ? OPEN_ACTION_REPLACE_IF_EXISTS | OPEN_ACTION_CREATE_IF_NEW
                          : OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
    bool read = CanRead(flags), write = CanWrite(flags);
    ULONG mode = read && write ? OPEN_ACCESS_READWRITE
                 : write       ? OPEN_ACCESS_WRITEONLY
                               : OPEN_ACCESS_READONLY;
    mode |= (flags & MMIO_EXCLUSIVE)   ? OPEN_SHARE_DENYREADWRITE
            : (flags & MMIO_DENYWRITE) ? OPEN_SHARE_DENYWRITE
            : (flags & MMIO_DENYREAD)  ? OPEN_SHARE_DENYREAD
                                       : OPEN_SHARE_DENYNONE;
    mode |= OPEN_FLAGS_NOINHERIT;
    if ((flags & MMIO_CREATE) && !write) {
        // A new file that nobody may write would stay empty for ever.
        return Fail(info, MMIOERR_INVALID_PARAMETER);
    }
    HFILE hf = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(name, &hf, &action, 0, FILE_NORMAL, openFlags, mode, nullptr);
    if (rc != NO_ERROR) return Fail(info, DosErrorToMmio(rc, MMIOERR_CANNOTOPEN));
    info->aulInfo[0] = hf;
    info->lDiskOffset = 0;
    info->lLogicalFilePos = 0;
    return MMIO_SUCCESS;
}

LONG DosReadFile(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2) {
    PCHAR buffer = reinterpret_cast<PCHAR>(lParam1);
    if (lParam2 < 0 || lParam2 > LONG_MAX || (!buffer && lParam2)) {
        return Fail(info, MMIOERR_INVALID_PARAMETER);
    }
    if (!CanRead(info->ulFlags)) return Fail(info, MMIOERR_WRITE_ONLY_FILE);
    ULONG got = 0;
    APIRET rc = DosRead(info->aulInfo[0], buffer, static_cast<ULONG>(lParam2), &got);
    if (rc != NO_ERROR) return Fail(info, MMIOERR_CANNOTREAD);
    info->lDiskOffset += static_cast<LONG>(got);
    info->lLogicalFilePos = info->lDiskOffset;
    return static_cast<LONG>(got);
}

LONG DosWriteFile(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2) {
    const CHAR* buffer = reinterpret_cast<const CHAR*>(lParam1);
    if (lParam2 < 0 || lParam2 > LONG_MAX || (!buffer && lParam2)) {
        return Fail(info, MMIOERR_INVALID_PARAMETER);
    }
    if (!CanWrite(info->ulFlags)) return Fail(info, MMIOERR_READ_ONLY_FILE);
    ULONG done = 0;
    APIRET rc = DosWrite(info->aulInfo[0], buffer, static_cast<ULONG>(lParam2), &done);
    info->lDiskOffset += static_cast<LONG>(done);
    info->lLogicalFilePos = info->lDiskOffset;
    if (rc != NO_ERROR && done == 0) return Fail(info, MMIOERR_CANNOTWRITE);
    return static_cast<LONG>(done);
}

LONG DosSeekFile(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2) {
    if (lParam2 < SEEK_SET || lParam2 > SEEK_END || lParam1 < LONG_MIN || lParam1 > LONG_MAX) {
        return Fail(info, MMIOERR_INVALID_PARAMETER);
    }
    ULONG method = lParam2 == SEEK_SET ? FILE_BEGIN : lParam2 == SEEK_CUR ? FILE_CURRENT : FILE_END;
    ULONG before = 0;
    ULONG pos = 0;
    // A position MMIO cannot express (beyond 2 GiB) puts the pointer back.
    if (DosSetFilePtr(info->aulInfo[0], 0, FILE_CURRENT, &before) != NO_ERROR) {
        return Fail(info, MMIOERR_CANNOTSEEK);
    }
    APIRET rc = DosSetFilePtr(info->aulInfo[0], static_cast<LONG>(lParam1), method, &pos);
    if (rc != NO_ERROR) return Fail(info, MMIOERR_CANNOTSEEK);
    if (pos > static_cast<ULONG>(LONG_MAX)) {
        DosSetFilePtr(info->aulInfo[0], static_cast<LONG>(before), FILE_BEGIN, &pos);
        return Fail(info, MMIOERR_CANNOTSEEK);
    }
    info->lDiskOffset = static_cast<LONG>(pos);
    info->lLogicalFilePos = info->lDiskOffset;
    return static_cast<LONG>(pos);
}

LONG MemOpenFile(PMMIOINFO info) {
    ULONG flags = info->ulFlags;
    if (flags & MMIO_DELETE) return Fail(info, MMIOERR_DELETE_FAILED);
    if (info->cchBuffer <= 0) return Fail(info, MMIOERR_INVALID_BUFFER_LENGTH);
    info->aulInfo[1] = 0;
    if (!info->pchBuffer) {
        info->pchBuffer = static_cast<PCHAR>(calloc(1, static_cast<size_t>(info->cchBuffer)));
        if (!info->pchBuffer) return Fail(info, MMIOERR_OUTOFMEMORY);
        info->aulInfo[1] = 1;
    }
    info->aulInfo[0] = (flags & MMIO_CREATE) ? 0 : static_cast<ULONG>(info->cchBuffer);
    info->lDiskOffset = 0;
    info->lLogicalFilePos = 0;
    return MMIO_SUCCESS;
}

LONG MemReadFile(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2) {
    PCHAR buffer = reinterpret_cast<PCHAR>(lParam1);
    if (lParam2 < 0 || lParam2 > LONG_MAX || (!buffer && lParam2)) {
        return Fail(info, MMIOERR_INVALID_PARAMETER);
    }
    if (!CanRead(info->ulFlags)) return Fail(info, MMIOERR_WRITE_ONLY_FILE);
    LONG length = static_cast<LONG>(info->aulInfo[0]);
    LONG pos = info->lDiskOffset;
    LONG n = pos < length ? length - pos : 0;
    if (n > lParam2) n = static_cast<LONG>(lParam2);
    if (n > 0) memcpy(buffer, info->pchBuffer + pos, static_cast<size_t>(n));
    info->lDiskOffset = pos + n;
    info->lLogicalFilePos = info->lDiskOffset;
    return n;
}

LONG MemWriteFile(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2) {
    const CHAR* buffer = reinterpret_cast<const CHAR*>(lParam1);
    if (lParam2 < 0 || lParam2 > LONG_MAX || (!buffer && lParam2)) {
        return Fail(info, MMIOERR_INVALID_PARAMETER);
    }
    if (!CanWrite(info->ulFlags)) return Fail(info, MMIOERR_READ_ONLY_FILE);
    if (lParam2 == 0) return 0;
    LONG pos = info->lDiskOffset;
    LONG room = info->cchBuffer - pos;
    if (room <= 0) return Fail(info, MMIOERR_CANNOTWRITE);
    LONG n = lParam2 < room ? static_cast<LONG>(lParam2) : room;
    memmove(info->pchBuffer + pos, buffer, static_cast<size_t>(n));
    info->lDiskOffset = pos + n;
    info->lLogicalFilePos = info->lDiskOffset;
    if (static_cast<ULONG>(info->lDiskOffset) > info->aulInfo[0]) {
        info->aulInfo[0] = static_cast<ULONG>(info->lDiskOffset);
    }
    return n;
}

LONG MemSeekFile(PMMIOINFO info, LPARAM lParam1, LPARAM lParam2) {
    long long base;
    switch (lParam2) {
        case SEEK_SET: base = 0; break;
        case SEEK_CUR: base = info->lDiskOffset; break;
        case SEEK_END: base = info->aulInfo[0]; break;
        default: return Fail(info, MMIOERR_INVALID_PARAMETER);
    }
    if (lParam1 < LONG_MIN || lParam1 > LONG_MAX) return Fail(info, MMIOERR_CANNOTSEEK);
    long long pos = base + lParam1;
    if (pos < 0 || pos > info->cchBuffer) return Fail(info, MMIOERR_CANNOTSEEK);
    info->lDiskOffset = static_cast<LONG>(pos);
    info->lLogicalFilePos = info->lDiskOffset;
    return info->lDiskOffset;
}

}  // namespace

// The "DOS " storage system: every message of a file on disk.
LONG APIENTRY DosIoProc(PVOID pmmioinfo, USHORT usMsg, LPARAM lParam1, LPARAM lParam2) {
    PMMIOINFO info = static_cast<PMMIOINFO>(pmmioinfo);
    switch (usMsg) {
        case MMIOM_GETFORMATINFO: return FormatInfo(FOURCC_DOS, kDosName, lParam1);
        case MMIOM_GETFORMATNAME: return FormatName(kDosName, lParam1, lParam2);
        default: break;
    }
    if (!info) return MMIO_ERROR;
    switch (usMsg) {
        case MMIOM_OPEN: return DosOpenFile(info, reinterpret_cast<PSZ>(lParam1));
        case MMIOM_READ: return DosReadFile(info, lParam1, lParam2);
        case MMIOM_WRITE: return DosWriteFile(info, lParam1, lParam2);
        case MMIOM_SEEK: return DosSeekFile(info, lParam1, lParam2);
        case MMIOM_CLOSE:
            return DosClose(info->aulInfo[0]) == NO_ERROR ? MMIO_SUCCESS
                                                          : Fail(info, MMIOERR_CANNOTCLOSE);
        default:
            info->ulErrorRet = static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE);
            return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

// The "MEM " storage system: every message of a memory file.
LONG APIENTRY MemIoProc(PVOID pmmioinfo, USHORT usMsg, LPARAM lParam1, LPARAM lParam2) {
    PMMIOINFO info = static_cast<PMMIOINFO>(pmmioinfo);
    switch (usMsg) {
        case MMIOM_GETFORMATINFO: return FormatInfo(FOURCC_MEM, kMemName, lParam1);
        case MMIOM_GETFORMATNAME: return FormatName(kMemName, lParam1, lParam2);
        default: break;
    }
    if (!info) return MMIO_ERROR;
    switch (usMsg) {
        case MMIOM_OPEN: return MemOpenFile(info);
        case MMIOM_READ: return MemReadFile(info, lParam1, lParam2);
        case MMIOM_WRITE: return MemWriteFile(info, lParam1, lParam2);
        case MMIOM_SEEK: return MemSeekFile(info, lParam1, lParam2);
        case MMIOM_CLOSE:
            if (info->aulInfo[1]) {
                free(info->pchBuffer);
                info->pchBuffer = nullptr;
                info->aulInfo[1] = 0;
            }
            return MMIO_SUCCESS;
        default:
            info->ulErrorRet = static_cast<ULONG>(MMIOERR_UNSUPPORTED_MESSAGE);
            return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}

}  // namespace os2mmio

namespace {

bool HasMemoryBlock(PMMIOINFO info) {
    return info && (info->pchBuffer || info->cchBuffer > 0);
}

}  // namespace

// The storage system that holds an existing file. pszFileName: the file, or
// null for a memory file; pmmioinfo (may be null): the MMIOINFO of the open
// in progress, whose pchBuffer/cchBuffer make a nameless file a memory file.
// On success writes "DOS " (a file that exists) or "MEM " (no name and a
// memory block) to *pfccStorageSystem and returns MMIO_SUCCESS. Otherwise
// returns MMIOERR_FILE_NOT_FOUND (the file does not exist),
// MMIOERR_INVALID_PARAMETER (null output, or no name and no block) and
// writes nothing.
OS2_API ULONG mmioIdentifyStorageSystem(PSZ pszFileName, PMMIOINFO pmmioinfo,
                                        PFOURCC pfccStorageSystem) {
    if (!pfccStorageSystem) return MMIOERR_INVALID_PARAMETER;
    if (!pszFileName) {
        if (!HasMemoryBlock(pmmioinfo)) return MMIOERR_INVALID_PARAMETER;
        *pfccStorageSystem = FOURCC_MEM;
        return MMIO_SUCCESS;
    }
    if (!*pszFileName) return MMIOERR_FILE_NOT_FOUND;
    HFILE hf = 0;
    ULONG action = 0;
    APIRET rc = DosOpen(pszFileName, &hf, &action, 0, FILE_NORMAL,
                        OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW,
                        os2mmio::kIdentifyOpenMode, nullptr);
    if (rc == NO_ERROR) DosClose(hf);
    // A file that exists but may not be read is still a file of "DOS ".
    if (rc != NO_ERROR && rc != ERROR_ACCESS_DENIED && rc != ERROR_SHARING_VIOLATION) {
        return MMIOERR_FILE_NOT_FOUND;
    }
    *pfccStorageSystem = FOURCC_DOS;
    return MMIO_SUCCESS;
}

// The storage system a file is to be created in, from its name alone (the
// file need not exist). pszFileName: the name, or null for a memory file;
// pmmioinfo (may be null) as for mmioIdentifyStorageSystem. Writes "DOS " or
// "MEM " to *pfccStorageSystem and, when pszParsedRemainder is not null, the
// name within that storage system (the whole name: these storage systems
// have no compound names; the buffer must hold CCHMAXPATH bytes). Returns
// MMIO_SUCCESS; MMIOERR_INVALID_PARAMETER for a null output or a nameless
// file without a block; MMIOERR_INVALID_BUFFER_LENGTH when the name does not
// fit in CCHMAXPATH bytes. Nothing is written on failure.
OS2_API ULONG mmioDetermineSSIOProc(PSZ pszFileName, PMMIOINFO pmmioinfo,
                                    PFOURCC pfccStorageSystem, PSZ pszParsedRemainder) {
    if (!pfccStorageSystem) return MMIOERR_INVALID_PARAMETER;
    if (!pszFileName) {
        if (!HasMemoryBlock(pmmioinfo)) return MMIOERR_INVALID_PARAMETER;
        *pfccStorageSystem = FOURCC_MEM;
        if (pszParsedRemainder) pszParsedRemainder[0] = '\0';
        return MMIO_SUCCESS;
    }
    size_t n = strlen(pszFileName);
    if (pszParsedRemainder && n + 1 > CCHMAXPATH) return MMIOERR_INVALID_BUFFER_LENGTH;
    *pfccStorageSystem = FOURCC_DOS;
    if (pszParsedRemainder) memcpy(pszParsedRemainder, pszFileName, n + 1);
    return MMIO_SUCCESS;
}
