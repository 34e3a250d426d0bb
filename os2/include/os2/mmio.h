// The multimedia I/O layer (MMIO): structures, constants, messages and the
// functions applications and IOProcs call. Implemented by os2/mmio.
#ifndef OS2_MMIO_H
#define OS2_MMIO_H

#include "os2/os2def.h"

typedef ULONG HMMIO;
typedef FOURCC* PFOURCC;

// An I/O procedure: every message of every file routed to it. lParam1 and
// lParam2 are pointer-sized; the result is a 32-bit MMIO result or count.
typedef LONG(APIENTRY MMIOPROC)(PVOID pmmioinfo, USHORT usMsg, LPARAM lParam1, LPARAM lParam2);
typedef MMIOPROC* PMMIOPROC;

typedef struct _MMIOINFO {
    ULONG ulFlags;
    FOURCC fccIOProc;
    PMMIOPROC pIOProc;
    ULONG ulErrorRet;
    LONG cchBuffer;
    PCHAR pchBuffer;
    PCHAR pchNext;
    PCHAR pchEndRead;
    PCHAR pchEndWrite;
    LONG lBufOffset;
    LONG lDiskOffset;
    ULONG aulInfo[4];
    LONG lLogicalFilePos;
    ULONG ulTranslate;
    FOURCC fccChildIOProc;
    PVOID pExtraInfoStruct;
    HMMIO hmmio;
} MMIOINFO, *PMMIOINFO;

// The format description an IOProc answers to MMIOM_GETFORMATINFO.
typedef struct _MMFORMATINFO {
    ULONG ulStructLen;
    FOURCC fccIOProc;
    ULONG ulIOProcType;
    ULONG ulMediaType;
    ULONG ulFlags;
    CHAR szDefaultFormatExt[sizeof(FOURCC) + 1];
    ULONG ulCodePage;
    ULONG ulLanguage;
    LONG lNameLength;
} MMFORMATINFO, *PMMFORMATINFO;

typedef struct _WAVE_HEADER {
    USHORT usFormatTag;
    USHORT usChannels;
    ULONG ulSamplesPerSec;
    ULONG ulAvgBytesPerSec;
    USHORT usBlockAlign;
    USHORT usBitsPerSample;
} WAVE_HEADER;

typedef struct _XWAV_HEADERINFO {
    ULONG ulAudioLengthInMS;
    ULONG ulAudioLengthInBytes;
    ULONG ulReserved;
} XWAV_HEADERINFO;

typedef struct _MMXWAV_HEADER {
    WAVE_HEADER WAVEHeader;
    XWAV_HEADERINFO XWAVHeaderInfo;
} MMXWAV_HEADER;

// The 40-byte audio header of MMIOM_GETHEADER / MMIOM_SETHEADER.
typedef struct _MMAUDIOHEADER {
    ULONG ulHeaderLength;
    ULONG ulContentType;
    ULONG ulMediaType;
    MMXWAV_HEADER mmXWAVHeader;
} MMAUDIOHEADER, *PMMAUDIOHEADER;

#ifdef __cplusplus
static_assert(sizeof(MMFORMATINFO) == 40, "MMFORMATINFO is 40 bytes");
static_assert(offsetof(MMFORMATINFO, ulCodePage) == 28, "MMFORMATINFO layout");
static_assert(sizeof(WAVE_HEADER) == 16, "WAVE_HEADER is 16 bytes");
static_assert(sizeof(MMAUDIOHEADER) == 40, "MMAUDIOHEADER is 40 bytes");
#endif

// Results.
#define MMIO_SUCCESS 0L
#define MMIO_ERROR (-1L)
#define MMIOERR_UNSUPPORTED_MESSAGE (-2L)

// Error codes stored in ulErrorRet.
#define MMIOERR_BASE 5000
#define MMIOERR_INVALID_HANDLE (MMIOERR_BASE + 2)
#define MMIOERR_OUTOFMEMORY (MMIOERR_BASE + 3)
#define MMIOERR_CANNOTOPEN (MMIOERR_BASE + 4)
#define MMIOERR_CANNOTREAD (MMIOERR_BASE + 5)
#define MMIOERR_CANNOTWRITE (MMIOERR_BASE + 6)
#define MMIOERR_CANNOTSEEK (MMIOERR_BASE + 7)
#define MMIOERR_CANNOTCLOSE (MMIOERR_BASE + 8)
#define MMIOERR_FILE_NOT_FOUND (MMIOERR_BASE + 9)
#define MMIOERR_ACCESS_DENIED (MMIOERR_BASE + 10)
#define MMIOERR_READ_ONLY_FILE (MMIOERR_BASE + 11)
#define MMIOERR_WRITE_ONLY_FILE (MMIOERR_BASE + 12)
#define MMIOERR_IOPROC_NOT_FOUND (MMIOERR_BASE + 13)
#define MMIOERR_INVALID_BUFFER_LENGTH 6510
#define MMIOERR_INVALID_PARAMETER 6524
#define MMIOERR_DELETE_FAILED 6533

// Open flags.
#define MMIO_CREATE 0x00000001
#define MMIO_CTOCFIRST 0x00000002
#define MMIO_READ 0x00000004
#define MMIO_WRITE 0x00000008
#define MMIO_READWRITE 0x00000010
#define MMIO_COMPAT 0x00000020
#define MMIO_EXCLUSIVE 0x00000040
#define MMIO_DENYWRITE 0x00000080
#define MMIO_DENYREAD 0x00000100
#define MMIO_DENYNONE 0x00000200
#define MMIO_ALLOCBUF 0x00000400
#define MMIO_DELETE 0x00000800
#define MMIO_NOIDENTIFY 0x00040000

// mmioStringToFOURCC flags.
#define MMIO_TOUPPER 0x0010

// mmioInstallIOProc flags.
#define MMIO_INSTALLPROC 0x00000001
#define MMIO_REMOVEPROC 0x00000002
#define MMIO_FINDPROC 0x00000004

// ulTranslate bits.
#define MMIO_TRANSLATEDATA 0x00000001
#define MMIO_TRANSLATEHEADER 0x00000002

// IOProc types and media types.
#define MMIO_IOPROC_STORAGESYSTEM 0x00000001
#define MMIO_IOPROC_FILEFORMAT 0x00000002
#define MMIO_IOPROC_DATAFORMAT 0x00000004
#define MMIO_MEDIATYPE_IMAGE 0x00000001
#define MMIO_MEDIATYPE_AUDIO 0x00000002
#define MMIO_MEDIATYPE_MIDI 0x00000004
#define MMIO_MEDIATYPE_COMPOUND 0x00000008
#define MMIO_MEDIATYPE_OTHER 0x00000010
#define MMIO_MEDIATYPE_UNKNOWN 0x00000020
#define MMIO_MEDIATYPE_DIGITALVIDEO 0x00000040

// MMFORMATINFO capability flags.
#define MMIO_CANREADTRANSLATED 0x00000001
#define MMIO_CANWRITETRANSLATED 0x00000002
#define MMIO_CANREADWRITETRANSLATED 0x00000004
#define MMIO_CANREADUNTRANSLATED 0x00000008
#define MMIO_CANWRITEUNTRANSLATED 0x00000010
#define MMIO_CANREADWRITEUNTRANSLATED 0x00000020
#define MMIO_CANSEEKTRANSLATED 0x00000040
#define MMIO_CANSEEKUNTRANSLATED 0x00000080

// Content type of an audio header.
#define MMIO_CT_AUDIO 0x00000002
#define DATATYPE_WAVEFORM 0x0001

// Messages.
#define MMIOM_START 0x0E00
#define MMIOM_CLOSE (MMIOM_START + 3)
#define MMIOM_OPEN (MMIOM_START + 4)
#define MMIOM_READ (MMIOM_START + 5)
#define MMIOM_SEEK (MMIOM_START + 6)
#define MMIOM_WRITE (MMIOM_START + 7)
#define MMIOM_IDENTIFYFILE (MMIOM_START + 8)
#define MMIOM_GETHEADER (MMIOM_START + 9)
#define MMIOM_SETHEADER (MMIOM_START + 10)
#define MMIOM_QUERYHEADERLENGTH (MMIOM_START + 11)
#define MMIOM_GETFORMATNAME (MMIOM_START + 12)
#define MMIOM_GETFORMATINFO (MMIOM_START + 13)
#define MMIOM_USER 0x0F00

// Seek origins.
#ifndef SEEK_SET
#define SEEK_SET 0
#define SEEK_CUR 1
#define SEEK_END 2
#endif

// Storage systems built into MMIO.
#define FOURCC_DOS mmioFOURCC('D', 'O', 'S', ' ')
#define FOURCC_MEM mmioFOURCC('M', 'E', 'M', ' ')

OS2_BEGIN_DECLS

HMMIO mmioOpen(PSZ pszFileName, PMMIOINFO pmmioinfo, ULONG ulOpenFlags);
USHORT mmioClose(HMMIO hmmio, USHORT usFlags);
LONG mmioRead(HMMIO hmmio, PCHAR pchBuffer, LONG cBytes);
LONG mmioWrite(HMMIO hmmio, const CHAR* pchBuffer, LONG cBytes);
LONG mmioSeek(HMMIO hmmio, LONG lOffset, LONG lOrigin);
USHORT mmioGetInfo(HMMIO hmmio, PMMIOINFO pmmioinfo, USHORT usFlags);
USHORT mmioSetInfo(HMMIO hmmio, PMMIOINFO pmmioinfo, USHORT usFlags);
LONG mmioSendMessage(HMMIO hmmio, USHORT usMsg, LPARAM lParam1, LPARAM lParam2);
ULONG mmioGetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesRead,
                    ULONG ulReserved, ULONG ulFlags);
ULONG mmioSetHeader(HMMIO hmmio, PVOID pHeader, LONG lHeaderLength, PLONG plBytesWritten,
                    ULONG ulReserved, ULONG ulFlags);
ULONG mmioQueryHeaderLength(HMMIO hmmio, PLONG plHeaderLength, ULONG ulReserved, ULONG ulFlags);
FOURCC mmioStringToFOURCC(PCSZ pszString, ULONG ulFlags);
ULONG mmioIdentifyStorageSystem(PSZ pszFileName, PMMIOINFO pmmioinfo, PFOURCC pfccStorageSystem);
ULONG mmioDetermineSSIOProc(PSZ pszFileName, PMMIOINFO pmmioinfo, PFOURCC pfccStorageSystem,
                            PSZ pszParsedRemainder);
PMMIOPROC mmioInstallIOProc(FOURCC fccIOProc, PMMIOPROC pIOProc, ULONG ulFlags);

// Format listing and identification. A template's non-zero fccIOProc,
// ulIOProcType and ulMediaType select the IOProcs that match them all; a null
// template selects every IOProc MMIO knows (installed at run time, from the
// registry, and the built-in storage systems, in that order).
ULONG mmioQueryFormatCount(PMMFORMATINFO pmmformatinfo, PLONG plNumFormats, ULONG ulReserved,
                           ULONG ulFlags);
ULONG mmioGetFormats(PMMFORMATINFO pmmformatinfo, LONG lNumFormats, PVOID pFormatInfoList,
                     PLONG plFormatsRead, ULONG ulReserved, ULONG ulFlags);
ULONG mmioGetFormatName(PMMFORMATINFO pmmformatinfo, PSZ pszFormatName, LONG cchFormatName,
                        PLONG plBytesRead, ULONG ulReserved, ULONG ulFlags);
ULONG mmioIdentifyFile(PSZ pszFileName, PMMIOINFO pmmioinfo, PMMFORMATINFO pmmformatinfo,
                       PFOURCC pfccStorageSystem, ULONG ulReserved, ULONG ulFlags);

OS2_END_DECLS

#endif
