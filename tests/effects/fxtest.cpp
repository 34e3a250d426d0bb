// An effect IOProc for tests, registered under several four-character codes;
// the code a file is opened under chooses what every write does:
//   "FXNT"  every byte inverted (samples changed), same length
//   "FXHF"  only the first half of the chunk (whole frames) kept: shortened
//   "FXDB"  every frame written twice: output twice as long as the chunk
//   "FXZR"  nothing written, 0 reported
//   "FXER"  nothing written, MMIO_ERROR reported
//   "FXBG"  the chunk written unchanged, far more bytes reported than exist
//   "FXHD"  the header last set written in place of the chunk (40 bytes)
//   "FXRF"  the open is refused
// Any other code passes chunks through unchanged. The storage under the file
// is opened as the caller's MMIOINFO names it (fccChildIOProc, pchBuffer,
// cchBuffer) and every write lands at its current position.
#include <stdlib.h>
#include <string.h>

#include "os2/mmio.h"

namespace {

enum {
    FX_HEADER_LENGTH = 40,
    FX_FRAME_BYTES = 4,
    FX_OVERSTATED_COUNT = 0x7FFFFFF0,
};

enum Mode { kPass, kInvert, kHalf, kDouble, kZero, kError, kOverstate, kHeader, kRefuse };

Mode ModeOf(FOURCC fcc)
{
    switch (fcc) {
    case mmioFOURCC('F', 'X', 'N', 'T'): return kInvert;
    case mmioFOURCC('F', 'X', 'H', 'F'): return kHalf;
    case mmioFOURCC('F', 'X', 'D', 'B'): return kDouble;
    case mmioFOURCC('F', 'X', 'Z', 'R'): return kZero;
    case mmioFOURCC('F', 'X', 'E', 'R'): return kError;
    case mmioFOURCC('F', 'X', 'B', 'G'): return kOverstate;
    case mmioFOURCC('F', 'X', 'H', 'D'): return kHeader;
    case mmioFOURCC('F', 'X', 'R', 'F'): return kRefuse;
    default: return kPass;
    }
}

struct FxFile {
    HMMIO child;
    Mode mode;
    FOURCC fcc;
    MMAUDIOHEADER header;
};

FxFile* FileOf(PMMIOINFO info)
{
    return info ? (FxFile*)info->pExtraInfoStruct : nullptr;
}

LONG Open(PMMIOINFO info, PSZ fileName)
{
    if (!info || ModeOf(info->fccIOProc) == kRefuse)
        return MMIO_ERROR;
    FxFile* file = (FxFile*)calloc(1, sizeof(FxFile));
    if (!file)
        return MMIO_ERROR;
    MMIOINFO child;
    memset(&child, 0, sizeof child);
    child.fccIOProc = info->fccChildIOProc ? info->fccChildIOProc : FOURCC_DOS;
    child.pchBuffer = info->pchBuffer;
    child.cchBuffer = info->cchBuffer;
    file->child = mmioOpen(fileName, &child, info->ulFlags | MMIO_NOIDENTIFY);
    if (file->child == 0) {
        free(file);
        return MMIO_ERROR;
    }
    file->fcc = info->fccIOProc;
    file->mode = ModeOf(info->fccIOProc);
    info->pExtraInfoStruct = file;
    return MMIO_SUCCESS;
}

LONG Write(PMMIOINFO info, const CHAR* bytes, LONG count)
{
    FxFile* file = FileOf(info);
    if (!file || !bytes || count < 0)
        return MMIO_ERROR;
    switch (file->mode) {
    case kInvert: {
        CHAR* out = (CHAR*)malloc((size_t)count + 1);
        if (!out)
            return MMIO_ERROR;
        for (LONG i = 0; i < count; ++i)
            out[i] = (CHAR)~bytes[i];
        LONG n = mmioWrite(file->child, out, count);
        free(out);
        return n;
    }
    case kHalf:
        return mmioWrite(file->child, bytes, count / 2 / FX_FRAME_BYTES * FX_FRAME_BYTES);
    case kDouble: {
        CHAR* out = (CHAR*)malloc((size_t)count * 2 + 1);
        if (!out)
            return MMIO_ERROR;
        LONG frames = count / FX_FRAME_BYTES;
        for (LONG f = 0; f < frames; ++f) {
            memcpy(out + f * 8, bytes + f * FX_FRAME_BYTES, FX_FRAME_BYTES);
            memcpy(out + f * 8 + FX_FRAME_BYTES, bytes + f * FX_FRAME_BYTES, FX_FRAME_BYTES);
        }
        LONG n = mmioWrite(file->child, out, frames * 8);
        free(out);
        return n;
    }
    case kZero:
        return 0;
    case kError:
        return MMIO_ERROR;
    case kOverstate:
        return mmioWrite(file->child, bytes, count) < 0 ? MMIO_ERROR : (LONG)FX_OVERSTATED_COUNT;
    case kHeader:
        return mmioWrite(file->child, (const CHAR*)&file->header, FX_HEADER_LENGTH);
    default:
        return mmioWrite(file->child, bytes, count);
    }
}

LONG GetFormatInfo(PMMIOINFO info, PMMFORMATINFO format)
{
    if (!format)
        return MMIO_ERROR;
    FOURCC fcc = format->fccIOProc;
    memset(format, 0, sizeof *format);
    format->ulStructLen = sizeof *format;
    format->fccIOProc = FileOf(info) ? FileOf(info)->fcc : fcc;
    format->ulIOProcType = MMIO_IOPROC_FILEFORMAT;
    format->ulMediaType = MMIO_MEDIATYPE_AUDIO;
    format->ulFlags = MMIO_CANWRITEUNTRANSLATED | MMIO_CANSEEKUNTRANSLATED;
    return MMIO_SUCCESS;
}

}  // namespace

// Entry point of the test effect; see the list of codes above. MMIOM_OPEN,
// MMIOM_CLOSE, MMIOM_WRITE, MMIOM_SEEK (passed to the storage),
// MMIOM_SETHEADER (kept, 40 answered), MMIOM_GETFORMATINFO; everything else
// MMIOERR_UNSUPPORTED_MESSAGE.
extern "C" __attribute__((visibility("default"))) LONG APIENTRY MMIOENTRY(PVOID pmmioinfo,
                                                                         USHORT usMsg,
                                                                         LPARAM lParam1,
                                                                         LPARAM lParam2)
{
    PMMIOINFO info = (PMMIOINFO)pmmioinfo;
    FxFile* file = FileOf(info);
    switch (usMsg) {
    case MMIOM_OPEN:
        return Open(info, (PSZ)lParam1);
    case MMIOM_CLOSE:
        if (!file)
            return MMIO_ERROR;
        mmioClose(file->child, 0);
        free(file);
        info->pExtraInfoStruct = nullptr;
        return MMIO_SUCCESS;
    case MMIOM_WRITE:
        return Write(info, (const CHAR*)lParam1, (LONG)lParam2);
    case MMIOM_SEEK:
        return file ? mmioSeek(file->child, (LONG)lParam1, (LONG)lParam2) : MMIO_ERROR;
    case MMIOM_SETHEADER:
        if (!file || !lParam1 || lParam2 < FX_HEADER_LENGTH)
            return 0;
        memcpy(&file->header, (const void*)lParam1, FX_HEADER_LENGTH);
        return FX_HEADER_LENGTH;
    case MMIOM_GETFORMATINFO:
        return GetFormatInfo(info, (PMMFORMATINFO)lParam1);
    default:
        if (info)
            info->ulErrorRet = (ULONG)MMIOERR_UNSUPPORTED_MESSAGE;
        return MMIOERR_UNSUPPORTED_MESSAGE;
    }
}
