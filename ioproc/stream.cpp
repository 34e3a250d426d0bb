// Placeholder of the stream messages until the stream is built (open.cpp,
// read.cpp, seek.cpp, close.cpp replace this file in CMakeLists.txt). Its
// whole contract: every call answers as for no open stream, whatever it is
// given; it opens nothing, reads nothing and writes nothing.
#include "ioproc/stream.h"

LONG StreamOpen(PMMIOINFO info, PSZ fileName)
{
    return MMIO_ERROR;
}

LONG StreamRead(PMMIOINFO info, PCHAR destination, LONG wanted)
{
    return 0;
}

LONG StreamSeek(PMMIOINFO info, LONG offset, LONG origin)
{
    return 0;
}

LONG StreamClose(PMMIOINFO info)
{
    return MMIO_ERROR;
}
