// MMIOM_READ: delivers the raw audio sectors of the stream's range in any
// byte count. Carried bytes first, then whole sectors from the disc in
// requests of at most CD_MAX_SECTORS_PER_READ, each chunk through the sample
// filters and the effect chain; bytes beyond the request are carried to the
// next read.
#include <string.h>

#include "cdrom/cdrom.h"
#include "ioproc/instance.h"
#include "ioproc/stream.h"
#include "samples/effect.h"
#include "samples/filter.h"
#include "support/syscall.h"

namespace {

enum : uint64_t {
    READ_ROOM_MAX = 0x7FFFFFFF,  // largest working block a read asks for
};

// Moves up to `count` carried bytes to `to`; returns how many. Bytes that
// stay carried are moved to the front of the carry block in place, so that
// taking from the carry never needs a block and never loses a byte.
ULONG TakeCarry(StreamInstance* s, BYTE* to, ULONG count)
{
    if (!s->carry || s->carryLength == 0)
        return 0;
    if (count < s->carryLength) {
        memcpy(to, s->carry, count);
        memmove(s->carry, s->carry + count, s->carryLength - count);
        s->carryLength -= count;
        return count;
    }
    ULONG got = s->carryLength;
    memcpy(to, s->carry, got);
    FreeBlock(s->carry);
    s->carry = nullptr;
    s->carryLength = 0;
    return got;
}

}  // namespace

LONG StreamRead(PMMIOINFO info, PCHAR destination, LONG wanted)
{
    StreamInstance* s = info ? (StreamInstance*)info->pExtraInfoStruct : nullptr;
    if (!s || !destination || wanted <= 0)
        return 0;
    if (s->carryLength == 0 && s->currentSector >= s->endSector)
        return 0;

    const ULONG count = (ULONG)wanted;
    const ULONG sectorSize = s->sectorSize;
    // Room behind the request. Without an effect the sectors read never run
    // more than one sector past it (they are read for what the request still
    // needs, in whole sectors). With an effect a shortened chunk makes
    // another round of up to CD_MAX_SECTORS_PER_READ sectors follow, so one
    // full chunk must fit behind any count below the request; an output that
    // outgrows even that is given a larger block (EffectProcessInBlock), so
    // that no output is cut. The block is zero-filled on every read: a
    // smaller one costs less.
    const uint64_t behind = s->effectOn ? CD_MAX_SECTORS_PER_READ : 1;
    uint64_t room64 = (uint64_t)count + behind * sectorSize;
    BYTE* buffer = room64 <= READ_ROOM_MAX ? (BYTE*)AllocBlock((ULONG)room64) : nullptr;
    if (!buffer) {
        // No working block: the carried bytes can still be delivered.
        return (LONG)TakeCarry(s, (BYTE*)destination, count);
    }
    ULONG room = (ULONG)room64;
    s->readBuffer = buffer;

    ULONG got = TakeCarry(s, buffer, count);
    if (got < count && s->currentSector < s->endSector) {
        ULONG total = (count - got + sectorSize - 1) / sectorSize;
        if (s->currentSector + total >= s->endSector)
            total = s->endSector - s->currentSector;
        ULONG done = 0;
        while (got < count) {
            ULONG n = total - done;
            if (n > CD_MAX_SECTORS_PER_READ)
                n = CD_MAX_SECTORS_PER_READ;
            if (s->currentSector + n > s->endSector)
                n = s->endSector - s->currentSector;
            ULONG bytes = n * sectorSize;
            done += n;
            if (ReadLong(&s->device, CD_ADDRESSING_REDBOOK, SectorToMsf(s->currentSector),
                         (USHORT)n, buffer + got, bytes) != 0)
                break;  // currentSector stays at the failed chunk: the next read retries it
            FilterSamples(s, got, bytes, n);
            if (s->effectOn) {
                bytes = (ULONG)EffectProcessInBlock(s->effect, &buffer, &room, got, (LONG)bytes);
                s->readBuffer = buffer;
            }
            const ULONG before = got;
            s->currentSector += n;
            got += bytes;
            if (got > count) {
                ULONG tail = got - count;
                BYTE* carry = (BYTE*)AllocBlock(tail);
                if (carry) {
                    memcpy(carry, buffer + count, tail);
                    s->carry = carry;
                    s->carryLength = tail;
                    got = count;
                } else {
                    // Nothing may be lost: the chunk is given back to the disc
                    // and read again by the next read.
                    s->currentSector -= n;
                    got = before;
                }
                break;
            }
            if (s->currentSector >= s->endSector)
                break;
            if (done == total)
                done = 0;  // an effect may have shortened the data: another round
        }
    }

    memcpy(destination, buffer, got);
    s->readBuffer = nullptr;
    FreeBlock(buffer);
    return (LONG)got;
}
