// The CDDA IOProc's entry: the dispatcher behind the exported MMIOENTRY, and
// the format's fixed identity.
#ifndef IOPROC_ENTRY_H
#define IOPROC_ENTRY_H

#include "os2/mmio.h"

#define IOPROC_FOURCC mmioFOURCC('C', 'D', 'D', 'A')
#define IOPROC_FORMAT_NAME "Audio Disc Direct Sector Feed"
#define IOPROC_FORMAT_EXTENSION "CDA"

enum {
    IOPROC_FORMAT_NAME_SIZE = 30,    // the format name with its NUL
    IOPROC_SHORT_NAME_SIZE = 4,      // the short name "CDA" with its NUL
    IOPROC_HEADER_LENGTH = 40,       // sizeof(MMAUDIOHEADER)
    IOPROC_FORMAT_FLAGS = 0xED,      // read, read-write and seek, translated or not
    IOPROC_CODE_PAGE = 437,
    IOPROC_LANGUAGE = 9,
    IOPROC_SHORTEST_NAME = 6,        // names of 5 characters or fewer are never ours
    IOPROC_IDENTIFY_READ_SIZE = 10,  // bytes read to look for "[TYPE]"
};

// Answers one MMIO message, as MMIOENTRY does: pmmioinfo is the caller's
// MMIOINFO (may be null), lParam1/lParam2 the message's parameters. The
// result follows MMIO's convention (MMIO_SUCCESS, MMIO_ERROR,
// MMIOERR_UNSUPPORTED_MESSAGE or a byte count); each message's handler in
// dispatch.cpp says what it answers and writes.
LONG DispatchIOProcMessage(PVOID pmmioinfo, USHORT usMsg, LPARAM lParam1, LPARAM lParam2);

#endif
