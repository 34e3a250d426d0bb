// MMIOM_SEEK: moves the stream by whole sectors.
#include <string.h>

#include "cdrom/cdrom.h"
#include "ioproc/instance.h"
#include "ioproc/stream.h"
#include "support/syscall.h"

namespace {

const int64_t SEEK_POSITION_MAX = 0x7FFFFFFF;  // the largest position a seek can answer

void DropCarry(StreamInstance* s)
{
    if (s->carry)
        FreeBlock(s->carry);
    s->carry = nullptr;
    s->carryLength = 0;
}

}  // namespace

// Positions count in bytes of the stream as delivered, offsets in whole
// sectors (the remainder of an offset is dropped).
//   origin 0: from the start; origin 2: back from the end; both drop the
//     carried bytes and land on a sector boundary.
//   origin 1: from the bytes already delivered to the caller, which trail
//     currentSector by the carried bytes. A target inside the carried bytes
//     keeps the rest of them (offset 0 changes nothing and loses no audio);
//     any other target lands on the start of the sector holding it. Either
//     way the answer is exactly where the next read continues.
//   any other origin: ulErrorRet and the result are
//     MMIOERR_UNSUPPORTED_MESSAGE; nothing else changes.
// Positions below 0 become 0, beyond the length the length (or, for a
// stream longer than a LONG can count, the last sector start it can).
LONG StreamSeek(PMMIOINFO info, LONG offset, LONG origin)
{
    StreamInstance* s = info ? (StreamInstance*)info->pExtraInfoStruct : nullptr;
    if (!s)
        return 0;
    if (origin != SEEK_SET && origin != SEEK_CUR && origin != SEEK_END) {
        info->ulErrorRet = (ULONG)MMIOERR_UNSUPPORTED_MESSAGE;
        return MMIOERR_UNSUPPORTED_MESSAGE;
    }

    const int64_t sectorSize = s->sectorSize;
    const int64_t length = (int64_t)(s->endSector - s->startSector) * sectorSize;
    // The answer is a LONG: a stream longer than that reaches no further than
    // the last sector start a LONG can hold, so every answer is where the
    // stream then stands.
    const int64_t reachable = (int64_t)(SEEK_POSITION_MAX / sectorSize) * sectorSize;
    const int64_t limit = length < reachable ? length : reachable;
    const int64_t step = sectorSize * (offset / sectorSize);
    int64_t position;
    if (origin == SEEK_CUR) {
        int64_t delivered =
            (int64_t)(s->currentSector - s->startSector) * sectorSize - s->carryLength;
        if (delivered < 0)
            delivered = 0;  // an effect may hand back more bytes than it was given
        if (step >= 0 && step < (int64_t)s->carryLength && delivered + step <= SEEK_POSITION_MAX) {
            if (step > 0) {
                memmove(s->carry, s->carry + step, s->carryLength - (ULONG)step);
                s->carryLength -= (ULONG)step;
            }
            return (LONG)(delivered + step);
        }
        position = delivered + step;
    } else if (origin == SEEK_SET) {
        position = step;
    } else {
        position = length - step;
    }
    if (position < 0)
        position = 0;
    if (position > limit)
        position = limit;
    s->currentSector = s->startSector + (ULONG)(position / sectorSize);
    position = (int64_t)(s->currentSector - s->startSector) * sectorSize;
    DropCarry(s);
    SeekSector(&s->device, SectorToMsf(s->currentSector));
    return (LONG)position;
}
