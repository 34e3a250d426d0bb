// The stream messages of the CDDA IOProc: MMIOM_OPEN, MMIOM_READ, MMIOM_SEEK
// and MMIOM_CLOSE, as the dispatcher hands them on. `info` is the caller's
// MMIOINFO and may be null; its pExtraInfoStruct holds the stream's
// StreamInstance (ioproc/instance.h) from a successful open to the close,
// and is null while no stream is open. Without an MMIOINFO or without an
// open stream: StreamRead answers 0, StreamSeek 0, StreamClose MMIO_ERROR.
#ifndef IOPROC_STREAM_H
#define IOPROC_STREAM_H

#include "os2/mmio.h"

// MMIOM_OPEN (lParam1: the file name). MMIO_SUCCESS with a StreamInstance
// hung on pExtraInfoStruct, or MMIO_ERROR with nothing left behind.
LONG StreamOpen(PMMIOINFO info, PSZ fileName);

// MMIOM_READ (lParam1: destination, lParam2: bytes wanted). The bytes
// delivered; 0 at the end of the stream.
LONG StreamRead(PMMIOINFO info, PCHAR destination, LONG wanted);

// MMIOM_SEEK (lParam1: offset in bytes, lParam2: origin 0, 1 or 2). The new
// position in bytes, or MMIOERR_UNSUPPORTED_MESSAGE for another origin.
LONG StreamSeek(PMMIOINFO info, LONG offset, LONG origin);

// MMIOM_CLOSE. MMIO_SUCCESS with everything of the stream released.
LONG StreamClose(PMMIOINFO info);

#endif
