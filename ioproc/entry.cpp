// The IOProc module's one export.
#include "ioproc/entry.h"

// The entry point MMIO calls for every message of every file routed to the
// CDDA IOProc: pmmioinfo is the file's MMIOINFO (may be null), usMsg the
// message, lParam1/lParam2 its parameters. Answers as DispatchIOProcMessage.
OS2_API LONG APIENTRY MMIOENTRY(PVOID pmmioinfo, USHORT usMsg, LPARAM lParam1, LPARAM lParam2)
{
    return DispatchIOProcMessage(pmmioinfo, usMsg, lParam1, lParam2);
}
