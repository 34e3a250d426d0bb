// Open files: the handle table, mmioOpen and mmioClose, and the calls that
// route one message to a file's IOProc.
//
// Every file keeps its own MMIOINFO (a copy of the caller's, taken at the
// open); its IOProc receives that copy with every message and keeps its
// state there. MMIO does no buffering of its own: reads, writes and seeks
// reach the IOProc as they are made. Handles are never reused within a
// process, so a closed handle, or a stale copy of one, is always answered as
// not open. Many files may be open from many threads; each file takes one
// message at a time.
#include <atomic>
#include <climits>
#include <cstring>
#include <unordered_map>

#include "internal.h"

namespace os2mmio {
namespace {

constexpr HMMIO kFirstHandle = 1;
constexpr HMMIO kLastHandle = 0xFFFFFFF0u;
// Every read, write and seek of every file looks its handle up, from any
// thread: the table is split into shards by handle number, each under its
// own lock, and handles given out one after another land in different shards.
constexpr size_t kShards = 32;
constexpr size_t kCacheLine = 64;

struct alignas(kCacheLine) Shard {
    std::mutex mutex;
    std::unordered_map<HMMIO, std::shared_ptr<MmioFile>> open;
};

struct Files {
    Shard shards[kShards];
    std::atomic<HMMIO> next{kFirstHandle};
};

Files& Table() {
    static Files* f = new Files;  // outlives static destructors of users
    return *f;
}

Shard& ShardOf(HMMIO h) { return Table().shards[h % kShards]; }

}  // namespace

HMMIO NewHandle() {
    Files& t = Table();
    HMMIO h = t.next.load(std::memory_order_relaxed);
    while (!t.next.compare_exchange_weak(h, h + 1 >= kLastHandle ? kFirstHandle : h + 1,
                                         std::memory_order_relaxed)) {
    }
    return h;
}

void AddFile(HMMIO h, const std::shared_ptr<MmioFile>& file) {
    Shard& s = ShardOf(h);
    std::lock_guard<std::mutex> lock(s.mutex);
    s.open[h] = file;
}

std::shared_ptr<MmioFile> LookupFile(HMMIO h) {
    Shard& s = ShardOf(h);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.open.find(h);
    return it == s.open.end() ? nullptr : it->second;
}

std::shared_ptr<MmioFile> RemoveFile(HMMIO h) {
    Shard& s = ShardOf(h);
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.open.find(h);
    if (it == s.open.end()) return nullptr;
    std::shared_ptr<MmioFile> file = it->second;
    s.open.erase(it);
    return file;
}

}  // namespace os2mmio

using os2mmio::IoProc;
using os2mmio::MmioFile;

namespace {

// Sends one message to an open file's IOProc with ulErrorRet cleared first,
// so that afterwards it holds the error of this message only.
LONG Send(MmioFile& f, USHORT msg, LPARAM p1, LPARAM p2) {
    f.info.ulErrorRet = 0;
    return f.proc(&f.info, msg, p1, p2);
}

// The error a failed message leaves: what the IOProc stored, else `fallback`.
ULONG ErrorOf(const MmioFile& f, ULONG fallback) {
    return f.info.ulErrorRet ? f.info.ulErrorRet : fallback;
}

}  // namespace

// Opens a file through an IOProc.
//   pszFileName: the file's name, or null for a file without one (a memory
//     file, or an IOProc named in pmmioinfo that needs no name).
//   pmmioinfo (may be null): fccIOProc or pIOProc name the IOProc;
//     fccChildIOProc the storage system a file-format IOProc is to use;
//     pchBuffer/cchBuffer the block of a memory file; ulTranslate, aulInfo
//     and pExtraInfoStruct pass to the IOProc as they are.
//   ulOpenFlags: MMIO_READ, MMIO_WRITE, MMIO_READWRITE, MMIO_CREATE,
//     MMIO_DELETE, MMIO_NOIDENTIFY, share flags; they become ulFlags.
// The IOProc: pIOProc when given; else the one of fccIOProc (installed,
// registry, built in); else for a name: by extension from the registry,
// then (unless MMIO_NOIDENTIFY) the first file-format IOProc that recognises
// the name (MMIOM_IDENTIFYFILE with the name only), then (unless MMIO_CREATE
// or MMIO_DELETE) the first that recognises the contents (MMIOM_IDENTIFYFILE
// with the file opened read-only through its storage system, from its
// start, and no name), else the storage system; without a name, "MEM " when
// a block is given. The IOProc then receives MMIOM_OPEN with the name.
// Returns the new handle, or 0 with the reason in pmmioinfo->ulErrorRet
// (MMIOERR_IOPROC_NOT_FOUND, MMIOERR_INVALID_PARAMETER, or what the IOProc
// stored, else MMIOERR_CANNOTOPEN); nothing else of *pmmioinfo is written.
// With MMIO_DELETE the IOProc deletes the file and nothing stays open: the
// result is non-zero on success but names no open file, and the IOProc
// receives no MMIOM_CLOSE.
OS2_API HMMIO mmioOpen(PSZ pszFileName, PMMIOINFO pmmioinfo, ULONG ulOpenFlags) {
    auto file = std::make_shared<MmioFile>();
    if (pmmioinfo) file->info = *pmmioinfo;
    MMIOINFO& info = file->info;
    info.ulFlags = ulOpenFlags;
    info.ulErrorRet = 0;
    info.hmmio = 0;

    ULONG error = 0;
    IoProc chosen;
    if (info.cchBuffer < 0) {
        error = MMIOERR_INVALID_BUFFER_LENGTH;
    } else if (info.pIOProc) {
        chosen.fcc = info.fccIOProc;
        chosen.proc = info.pIOProc;
    } else if (info.fccIOProc) {
        if (!os2mmio::FindIoProc(info.fccIOProc, chosen)) error = MMIOERR_IOPROC_NOT_FOUND;
    } else if (pszFileName) {
        error = os2mmio::ChooseIoProcForName(pszFileName, info, ulOpenFlags, chosen);
    } else if (info.pchBuffer || info.cchBuffer > 0) {
        os2mmio::FindIoProc(FOURCC_MEM, chosen);
    } else {
        error = MMIOERR_INVALID_PARAMETER;
    }

    HMMIO h = 0;
    if (!error) {
        info.fccIOProc = chosen.fcc;
        info.pIOProc = chosen.proc;
        file->proc = chosen.proc;
        h = os2mmio::NewHandle();
        info.hmmio = h;
        std::lock_guard<std::recursive_mutex> lock(file->lock);
        LONG rc = file->proc(&info, MMIOM_OPEN, reinterpret_cast<LPARAM>(pszFileName), 0);
        if (rc != MMIO_SUCCESS) {
            error = ErrorOf(*file, MMIOERR_CANNOTOPEN);
            h = 0;
        }
    }
    if (error) {
        if (pmmioinfo) pmmioinfo->ulErrorRet = error;
        return 0;
    }
    if (!(ulOpenFlags & MMIO_DELETE)) os2mmio::AddFile(h, file);
    return h;
}

// Closes a file: its IOProc receives MMIOM_CLOSE with usFlags as lParam1
// and the handle is no longer open, whatever the IOProc answers. Returns
// MMIO_SUCCESS; MMIOERR_INVALID_HANDLE for a handle that is not open; the
// error the IOProc stored (else MMIOERR_CANNOTCLOSE) when it answered an
// error.
OS2_API USHORT mmioClose(HMMIO hmmio, USHORT usFlags) {
    std::shared_ptr<MmioFile> f = os2mmio::RemoveFile(hmmio);
    if (!f) return MMIOERR_INVALID_HANDLE;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    LONG rc = Send(*f, MMIOM_CLOSE, usFlags, 0);
    return rc < 0 ? static_cast<USHORT>(ErrorOf(*f, MMIOERR_CANNOTCLOSE)) : MMIO_SUCCESS;
}

// Reads up to cBytes bytes into pchBuffer through MMIOM_READ. Returns what
// the IOProc answers: the bytes read (0 at the end), or MMIO_ERROR. A handle
// that is not open, a negative count or a null buffer with a positive count
// answer MMIO_ERROR without reaching the IOProc.
OS2_API LONG mmioRead(HMMIO hmmio, PCHAR pchBuffer, LONG cBytes) {
    std::shared_ptr<MmioFile> f = os2mmio::LookupFile(hmmio);
    if (!f) return MMIO_ERROR;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    if (cBytes < 0 || (!pchBuffer && cBytes > 0)) {
        f->info.ulErrorRet = MMIOERR_INVALID_PARAMETER;
        return MMIO_ERROR;
    }
    return Send(*f, MMIOM_READ, reinterpret_cast<LPARAM>(pchBuffer), cBytes);
}

// Writes cBytes bytes from pchBuffer through MMIOM_WRITE. Returns what the
// IOProc answers: the bytes it took, or a negative result (MMIO_ERROR,
// MMIOERR_UNSUPPORTED_MESSAGE). A handle that is not open, a negative count
// or a null buffer with a positive count answer MMIO_ERROR without reaching
// the IOProc.
OS2_API LONG mmioWrite(HMMIO hmmio, const CHAR* pchBuffer, LONG cBytes) {
    std::shared_ptr<MmioFile> f = os2mmio::LookupFile(hmmio);
    if (!f) return MMIO_ERROR;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    if (cBytes < 0 || (!pchBuffer && cBytes > 0)) {
        f->info.ulErrorRet = MMIOERR_INVALID_PARAMETER;
        return MMIO_ERROR;
    }
    return Send(*f, MMIOM_WRITE, reinterpret_cast<LPARAM>(pchBuffer), cBytes);
}

// Moves the file position through MMIOM_SEEK: lOffset from lOrigin
// (SEEK_SET, SEEK_CUR, SEEK_END; other origins reach the IOProc, which
// answers them). Returns what the IOProc answers: the new position, or a
// negative result. A handle that is not open answers MMIO_ERROR.
OS2_API LONG mmioSeek(HMMIO hmmio, LONG lOffset, LONG lOrigin) {
    std::shared_ptr<MmioFile> f = os2mmio::LookupFile(hmmio);
    if (!f) return MMIO_ERROR;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    return Send(*f, MMIOM_SEEK, lOffset, lOrigin);
}

// Copies the file's MMIOINFO (the one its IOProc works on) to *pmmioinfo.
// Returns MMIO_SUCCESS, MMIOERR_INVALID_HANDLE, or MMIOERR_INVALID_PARAMETER
// for a null pmmioinfo. usFlags is not used.
OS2_API USHORT mmioGetInfo(HMMIO hmmio, PMMIOINFO pmmioinfo, USHORT usFlags) {
    std::shared_ptr<MmioFile> f = os2mmio::LookupFile(hmmio);
    if (!f) return MMIOERR_INVALID_HANDLE;
    if (!pmmioinfo) return MMIOERR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    *pmmioinfo = f->info;
    return MMIO_SUCCESS;
}

// Takes back what a client may change in the file's MMIOINFO: ulTranslate.
// Everything else (the IOProc's state, the position, the block of a memory
// file) stays as the IOProc keeps it, so that setting an unchanged copy from
// mmioGetInfo changes nothing. Returns MMIO_SUCCESS, MMIOERR_INVALID_HANDLE,
// or MMIOERR_INVALID_PARAMETER for a null pmmioinfo. usFlags is not used.
OS2_API USHORT mmioSetInfo(HMMIO hmmio, PMMIOINFO pmmioinfo, USHORT usFlags) {
    std::shared_ptr<MmioFile> f = os2mmio::LookupFile(hmmio);
    if (!f) return MMIOERR_INVALID_HANDLE;
    if (!pmmioinfo) return MMIOERR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    f->info.ulTranslate = pmmioinfo->ulTranslate;
    return MMIO_SUCCESS;
}

// Sends any message but MMIOM_OPEN and MMIOM_CLOSE (which belong to mmioOpen
// and mmioClose) to the file's IOProc, the parameters as they are. Returns
// the IOProc's answer; MMIO_ERROR for a handle that is not open or for
// MMIOM_OPEN/MMIOM_CLOSE (ulErrorRet MMIOERR_INVALID_PARAMETER).
OS2_API LONG mmioSendMessage(HMMIO hmmio, USHORT usMsg, LPARAM lParam1, LPARAM lParam2) {
    std::shared_ptr<MmioFile> f = os2mmio::LookupFile(hmmio);
    if (!f) return MMIO_ERROR;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    if (usMsg == MMIOM_OPEN || usMsg == MMIOM_CLOSE) {
        f->info.ulErrorRet = MMIOERR_INVALID_PARAMETER;
        return MMIO_ERROR;
    }
    return Send(*f, usMsg, lParam1, lParam2);
}

namespace {

// One header message (MMIOM_GETHEADER or MMIOM_SETHEADER) with the checks and
// results both calls share; *plBytes (may be null) receives the IOProc's count.
ULONG ExchangeHeader(HMMIO hmmio, USHORT msg, PVOID pHeader, LONG lHeaderLength, PLONG plBytes) {
    std::shared_ptr<MmioFile> f = os2mmio::LookupFile(hmmio);
    if (!f) return MMIOERR_INVALID_HANDLE;
    if (lHeaderLength < 0) return MMIOERR_INVALID_BUFFER_LENGTH;
    if (!pHeader) return MMIOERR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    LONG n = Send(*f, msg, reinterpret_cast<LPARAM>(pHeader), lHeaderLength);
    if (n <= 0 || n > lHeaderLength) return ErrorOf(*f, static_cast<ULONG>(MMIO_ERROR));
    if (plBytes) *plBytes = n;
    return MMIO_SUCCESS;
}

}  // namespace

// Reads the file's header into pHeader (lHeaderLength bytes of room) through
// MMIOM_GETHEADER; *plBytesRead (may be null) receives the bytes copied.
// Returns MMIO_SUCCESS when the IOProc copied a header; otherwise the error
// it stored (MMIOERR_INVALID_BUFFER_LENGTH for too small a buffer, say),
// else MMIO_ERROR, with *plBytesRead untouched. A handle that is not open
// gives MMIOERR_INVALID_HANDLE, a null pHeader MMIOERR_INVALID_PARAMETER, a
// negative length MMIOERR_INVALID_BUFFER_LENGTH, without reaching the IOProc.
// ulReserved and ulFlags are not used.
OS2_API ULONG mmioGetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesRead,
                            ULONG ulReserved, ULONG ulFlags) {
    return ExchangeHeader(hmmio, MMIOM_GETHEADER, pHeader, lHeaderLength, plBytesRead);
}

// Gives the file a header through MMIOM_SETHEADER; *plBytesWritten (may be
// null) receives the bytes the IOProc took. Results and argument checks as
// for mmioGetHeader (an IOProc that refuses headers gives its error,
// MMIOERR_UNSUPPORTED_MESSAGE say).
OS2_API ULONG mmioSetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesWritten,
                            ULONG ulReserved, ULONG ulFlags) {
    return ExchangeHeader(hmmio, MMIOM_SETHEADER, pHeader, lHeaderLength, plBytesWritten);
}

// The length of the file's header, from MMIOM_QUERYHEADERLENGTH, into
// *plHeaderLength. Returns MMIO_SUCCESS; MMIOERR_INVALID_HANDLE;
// MMIOERR_INVALID_PARAMETER for a null output; the IOProc's error (else
// MMIO_ERROR) when it answers a negative length, output untouched.
OS2_API ULONG mmioQueryHeaderLength(HMMIO hmmio, PLONG plHeaderLength, ULONG ulReserved,
                                    ULONG ulFlags) {
    std::shared_ptr<MmioFile> f = os2mmio::LookupFile(hmmio);
    if (!f) return MMIOERR_INVALID_HANDLE;
    if (!plHeaderLength) return MMIOERR_INVALID_PARAMETER;
    std::lock_guard<std::recursive_mutex> lock(f->lock);
    LONG n = Send(*f, MMIOM_QUERYHEADERLENGTH, 0, 0);
    if (n < 0) return ErrorOf(*f, static_cast<ULONG>(MMIO_ERROR));
    *plHeaderLength = n;
    return MMIO_SUCCESS;
}

// The four-character code of a text: its first four characters, padded with
// blanks when it is shorter; upper-cased with MMIO_TOUPPER in ulFlags, kept
// as they are otherwise. A null or empty text gives 0 (no code).
OS2_API FOURCC mmioStringToFOURCC(PCSZ pszString, ULONG ulFlags) {
    if (!pszString || !*pszString) return 0;
    BYTE c[4] = {' ', ' ', ' ', ' '};
    for (int i = 0; i < 4 && pszString[i]; ++i) {
        BYTE b = static_cast<BYTE>(pszString[i]);
        if ((ulFlags & MMIO_TOUPPER) && b >= 'a' && b <= 'z') b = static_cast<BYTE>(b - 'a' + 'A');
        c[i] = b;
    }
    return mmioFOURCC(c[0], c[1], c[2], c[3]);
}
