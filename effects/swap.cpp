// SWAP: a file-format IOProc that exchanges the left and right channels of
// 16-bit stereo PCM. Users name it in a descriptor (EFFECTFOURCC SWAP) to fix
// a disc whose channels were mastered the wrong way round; it also reads and
// writes any file of raw samples through its storage system, swapped.
//
// The file under it is whatever storage system the caller names in
// fccChildIOProc ("MEM " for the effect chain, "DOS " when none is named);
// every write is swapped and written through to it at its current position,
// every read read from it and swapped, every seek passed on.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "os2/mmio.h"

namespace {

const char kFormatName[] = "Channel Swap Effect";
const char kExtension[] = "";

enum {
    SWAP_HEADER_LENGTH = 40,
    SWAP_PIECE_BYTES = 16384,  // swapped in pieces of whole frames
    SWAP_FRAME_BYTES = 4,
    SWAP_CHANNELS = 2,
    SWAP_BITS = 16,
    SWAP_FORMAT_FLAGS = MMIO_CANREADUNTRANSLATED | MMIO_CANWRITEUNTRANSLATED |
                        MMIO_CANREADWRITEUNTRANSLATED | MMIO_CANSEEKUNTRANSLATED,
};

struct SwapFile {
    HMMIO child;           // the storage under this file
    MMAUDIOHEADER header;  // as last set; the disc's format until then
    int swap;              // non-zero while the header is 16-bit stereo
};

SwapFile* FileOf(PMMIOINFO info)
{
    return info ? (SwapFile*)info->pExtraInfoStruct : nullptr;
}

// Copies whole frames from `from` to `to` with left and right exchanged; a
// partial last frame is copied as it is. `to` may be `from` (in place), but
// the two may not overlap otherwise. Each frame, as a 32-bit word, is turned
// by 16 bits (the same on either byte order), eight frames at a time in a
// vector. Always inlined, so that each caller's instruction set carries it.
typedef uint32_t FrameVector __attribute__((vector_size(32)));

inline __attribute__((always_inline)) void CopySwappedBody(CHAR* to, const CHAR* from, LONG count)
{
    LONG frames = count / SWAP_FRAME_BYTES;
    LONG i = 0;
    enum { VECTOR_FRAMES = sizeof(FrameVector) / SWAP_FRAME_BYTES };
    for (; i + VECTOR_FRAMES <= frames; i += VECTOR_FRAMES) {
        FrameVector eight;
        memcpy(&eight, from + i * SWAP_FRAME_BYTES, sizeof eight);
        eight = (eight >> 16) | (eight << 16);
        memcpy(to + i * SWAP_FRAME_BYTES, &eight, sizeof eight);
    }
    for (; i < frames; ++i) {
        uint32_t frame;
        memcpy(&frame, from + i * SWAP_FRAME_BYTES, sizeof frame);
        frame = (frame >> 16) | (frame << 16);
        memcpy(to + i * SWAP_FRAME_BYTES, &frame, sizeof frame);
    }
    LONG done = frames * SWAP_FRAME_BYTES;
    if (done < count && to != from)
        memcpy(to + done, from + done, (size_t)(count - done));
}

void CopySwappedPlain(CHAR* to, const CHAR* from, LONG count)
{
    CopySwappedBody(to, from, count);
}

#if defined(__x86_64__) && defined(__GNUC__)
// The same compiled for AVX2, where the processor has it: a vector is one
// register instead of two.
__attribute__((target("avx2"))) void CopySwappedAvx2(CHAR* to, const CHAR* from, LONG count)
{
    CopySwappedBody(to, from, count);
}
#endif

void CopySwapped(CHAR* to, const CHAR* from, LONG count)
{
#if defined(__x86_64__) && defined(__GNUC__)
    if (__builtin_cpu_supports("avx2")) {
        CopySwappedAvx2(to, from, count);
        return;
    }
#endif
    CopySwappedPlain(to, from, count);
}

void SwapFrames(CHAR* bytes, LONG count)
{
    CopySwapped(bytes, bytes, count);
}

LONG Open(PMMIOINFO info, PSZ fileName)
{
    if (!info)
        return MMIO_ERROR;
    SwapFile* file = (SwapFile*)calloc(1, sizeof(SwapFile));
    if (!file)
        return MMIO_ERROR;
    MMIOINFO child;
    memset(&child, 0, sizeof child);
    child.fccIOProc = info->fccChildIOProc ? info->fccChildIOProc : FOURCC_DOS;
    child.pchBuffer = info->pchBuffer;
    child.cchBuffer = info->cchBuffer;
    file->child = mmioOpen(fileName, &child, info->ulFlags | MMIO_NOIDENTIFY);
    if (file->child == 0) {
        info->ulErrorRet = child.ulErrorRet;
        free(file);
        return MMIO_ERROR;
    }
    WAVE_HEADER* wave = &file->header.mmXWAVHeader.WAVEHeader;
    wave->usChannels = SWAP_CHANNELS;
    wave->usBitsPerSample = SWAP_BITS;
    file->swap = 1;
    info->pExtraInfoStruct = file;
    return MMIO_SUCCESS;
}

LONG Close(PMMIOINFO info)
{
    SwapFile* file = FileOf(info);
    if (!file)
        return MMIO_ERROR;
    mmioClose(file->child, 0);
    free(file);
    info->pExtraInfoStruct = nullptr;
    return MMIO_SUCCESS;
}

// Writes `count` bytes swapped straight into the block of a memory-file
// child at its position, then writes them through the child from where they
// already lie, so that the child's position and length move as for any
// write: one copy of the audio instead of two (into a piece, then into the
// block). Only for a child that is the "MEM " storage system, opened for
// writing, with room for the whole count, and a source outside its block:
// then true with the child's answer in *written. False, nothing written and
// nothing touched, for any other, which goes piece by piece.
bool WriteIntoMemory(SwapFile* file, const CHAR* bytes, LONG count, LONG* written)
{
    MMIOINFO child;
    if (mmioGetInfo(file->child, &child, 0) != 0 || child.fccIOProc != FOURCC_MEM ||
        !(child.ulFlags & (MMIO_WRITE | MMIO_READWRITE)) || !child.pchBuffer ||
        child.lDiskOffset < 0 || child.lDiskOffset > child.cchBuffer ||
        count > child.cchBuffer - child.lDiskOffset)
        return false;
    uintptr_t block = (uintptr_t)child.pchBuffer, end = block + (uintptr_t)child.cchBuffer;
    uintptr_t from = (uintptr_t)bytes;
    if (from < end && from + (uintptr_t)count > block)
        return false;
    CHAR* at = child.pchBuffer + child.lDiskOffset;
    CopySwapped(at, bytes, count);
    *written = mmioWrite(file->child, at, count);
    return true;
}

// Swaps and writes `count` bytes; answers the bytes the storage took, or
// MMIO_ERROR when it took none.
LONG Write(PMMIOINFO info, const CHAR* bytes, LONG count)
{
    SwapFile* file = FileOf(info);
    if (!file || !bytes || count < 0)
        return MMIO_ERROR;
    LONG direct = 0;
    if (file->swap && count > 0 && WriteIntoMemory(file, bytes, count, &direct))
        return direct < 0 ? MMIO_ERROR : direct;
    CHAR piece[SWAP_PIECE_BYTES];
    LONG total = 0;
    while (total < count) {
        LONG n = count - total < SWAP_PIECE_BYTES ? count - total : SWAP_PIECE_BYTES;
        if (file->swap)
            CopySwapped(piece, bytes + total, n);
        else
            memcpy(piece, bytes + total, (size_t)n);
        LONG written = mmioWrite(file->child, piece, n);
        if (written < 0)
            return total > 0 ? total : MMIO_ERROR;
        total += written;
        if (written < n)
            break;
    }
    return total;
}

LONG Read(PMMIOINFO info, CHAR* bytes, LONG count)
{
    SwapFile* file = FileOf(info);
    if (!file || !bytes || count < 0)
        return MMIO_ERROR;
    LONG got = mmioRead(file->child, bytes, count);
    if (got > 0 && file->swap)
        SwapFrames(bytes, got);
    return got;
}

LONG GetFormatInfo(PMMFORMATINFO format)
{
    if (!format)
        return MMIO_ERROR;
    memset(format, 0, sizeof *format);
    format->ulStructLen = sizeof *format;
    format->fccIOProc = mmioFOURCC('S', 'W', 'A', 'P');
    format->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
    format->ulMediaType = MMIO_MEDIATYPE_AUDIO;
    format->ulFlags = SWAP_FORMAT_FLAGS;
    strcpy(format->szDefaultFormatExt, kExtension);
    format->lNameLength = sizeof kFormatName;
    return MMIO_SUCCESS;
}

LONG GetFormatName(CHAR* name, LONG length)
{
    if (!name || length <= 0)
        return 0;
    LONG n = (LONG)sizeof kFormatName <= length ? (LONG)sizeof kFormatName : length;
    memcpy(name, kFormatName, (size_t)n);
    name[n - 1] = '\0';
    return n - 1;
}

// Keeps the header; samples are swapped only while it says 16-bit stereo.
LONG SetHeader(PMMIOINFO info, const MMAUDIOHEADER* header, LONG length)
{
    SwapFile* file = FileOf(info);
    if (!file || !header || length < SWAP_HEADER_LENGTH)
        return 0;
    memcpy(&file->header, header, SWAP_HEADER_LENGTH);
    const WAVE_HEADER& wave = header->mmXWAVHeader.WAVEHeader;
    file->swap = wave.usChannels == SWAP_CHANNELS && wave.usBitsPerSample == SWAP_BITS;
    return SWAP_HEADER_LENGTH;
}

LONG GetHeader(PMMIOINFO info, MMAUDIOHEADER* header, LONG length)
{
    SwapFile* file = FileOf(info);
    if (!file || !header || length < SWAP_HEADER_LENGTH)
        return 0;
    memcpy(header, &file->header, SWAP_HEADER_LENGTH);
    return SWAP_HEADER_LENGTH;
}

}  // namespace

// The entry point MMIO calls for every message of every file routed to
// "SWAP". pmmioinfo: the file's MMIOINFO (null for format queries). Results:
//   MMIOM_OPEN (file name or null)          MMIO_SUCCESS / MMIO_ERROR
//   MMIOM_CLOSE                             MMIO_SUCCESS / MMIO_ERROR
//   MMIOM_WRITE (bytes, count)              bytes written, swapped
//   MMIOM_READ (buffer, count)              bytes read, swapped
//   MMIOM_SEEK (offset, origin)             the storage's new position
//   MMIOM_SETHEADER / GETHEADER (hdr, len)  40, or 0 for a short or null header
//   MMIOM_QUERYHEADERLENGTH                 40
//   MMIOM_GETFORMATINFO (MMFORMATINFO)      MMIO_SUCCESS / MMIO_ERROR
//   MMIOM_GETFORMATNAME (buffer, length)    length of the name copied
//   MMIOM_IDENTIFYFILE                      MMIO_ERROR: it claims no file
//   anything else                           MMIOERR_UNSUPPORTED_MESSAGE
extern "C" __attribute__((visibility("default"))) LONG APIENTRY MMIOENTRY(PVOID pmmioinfo,
                                                                         USHORT usMsg,
                                                                         LPARAM lParam1,
                                                                         LPARAM lParam2)
{
    PMMIOINFO info = (PMMIOINFO)pmmioinfo;
    switch (usMsg) {
    case MMIOM_OPEN:
        return Open(info, (PSZ)lParam1);
    case MMIOM_CLOSE:
        return Close(info);
    case MMIOM_WRITE:
        return Write(info, (const CHAR*)lParam1, (LONG)lParam2);
    case MMIOM_READ:
        return Read(info, (CHAR*)lParam1, (LONG)lParam2);
    case MMIOM_SEEK: {
        SwapFile* file = FileOf(info);
        return file ? mmioSeek(file->child, (LONG)lParam1, (LONG)lParam2) : MMIO_ERROR;
    }
    case MMIOM_SETHEADER:
        return SetHeader(info, (const MMAUDIOHEADER*)lParam1, (LONG)lParam2);
    case MMIOM_GETHEADER:
        return GetHeader(info, (MMAUDIOHEADER*)lParam1, (LONG)lParam2);
    case MMIOM_QUERYHEADERLENGTH:
        return SWAP_HEADER_LENGTH;
    case MMIOM_GETFORMATINFO:
        return GetFormatInfo((PMMFORMATINFO)lParam1);
    case MMIOM_GETFORMATNAME:
        return GetFormatName((CHAR*)lParam1, (LONG)lParam2);
    case MMIOM_IDENTIFYFILE:
        return MMIO_ERROR;
    default:
        if (info)
            info->ulErrorRet = (ULONG)MMIOERR_UNSUPPORTED_MESSAGE;
        return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}
