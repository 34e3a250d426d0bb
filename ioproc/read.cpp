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

// Reads the disc for a stream without an effect. Every chunk that fits the
// request whole is read straight into the caller's buffer, which then serves
// as readBuffer for the filters; only the chunk that runs past the request
// goes through a working block, whose bytes beyond the request become the
// carry. The drive sees the same requests as through one working block, the
// bytes delivered are the same, and the audio is copied once instead of
// three times (read, zero-filled block, copy out).
ULONG ReadDirect(StreamInstance* s, BYTE* destination, ULONG count, ULONG got)
{
    const ULONG sectorSize = s->sectorSize;
    ULONG total = (count - got + sectorSize - 1) / sectorSize;
    if (s->currentSector + total >= s->endSector)
        total = s->endSector - s->currentSector;
    ULONG done = 0;
    while (got < count && done < total) {
        ULONG n = total - done;
        if (n > CD_MAX_SECTORS_PER_READ)
            n = CD_MAX_SECTORS_PER_READ;
        const ULONG bytes = n * sectorSize;
        if (bytes <= count - got) {
            s->readBuffer = destination;
            if (ReadLong(&s->device, CD_ADDRESSING_REDBOOK, SectorToMsf(s->currentSector),
                         (USHORT)n, destination + got, bytes) != 0)
                break;  // currentSector stays at the failed chunk: the next read retries it
            FilterSamples(s, got, bytes, n);
            s->currentSector += n;
            got += bytes;
            done += n;
            continue;
        }
        // The last chunk: it runs past the request by less than one sector.
        // Both blocks are had before the drive is asked, so that a chunk is
        // never read (and filtered) and then given back for want of memory.
        const ULONG fit = count - got;
        const ULONG tail = bytes - fit;
        BYTE* block = (BYTE*)AllocBlock(bytes);
        BYTE* carry = block ? (BYTE*)AllocBlock(tail) : nullptr;
        if (!carry) {
            if (block)
                FreeBlock(block);
            break;  // nothing read, nothing lost: the next read asks again
        }
        s->readBuffer = block;
        if (ReadLong(&s->device, CD_ADDRESSING_REDBOOK, SectorToMsf(s->currentSector), (USHORT)n,
                     block, bytes) == 0) {
            FilterSamples(s, 0, bytes, n);
            memcpy(destination + got, block, fit);
            memcpy(carry, block + fit, tail);
            s->carry = carry;
            s->carryLength = tail;
            s->currentSector += n;
            got = count;
        } else {
            FreeBlock(carry);
        }
        FreeBlock(block);
        break;
    }
    s->readBuffer = nullptr;
    return got;
}

// Keeps `tail` bytes at `from` as the carry. False when no block can be had.
bool KeepCarry(StreamInstance* s, const BYTE* from, ULONG tail)
{
    BYTE* carry = (BYTE*)AllocBlock(tail);
    if (!carry)
        return false;
    memcpy(carry, from, tail);
    s->carry = carry;
    s->carryLength = tail;
    return true;
}

}  // namespace

LONG StreamRead(PMMIOINFO info, PCHAR destination, LONG wanted)
{
    StreamInstance* s = info ? (StreamInstance*)info->pExtraInfoStruct : nullptr;
    if (!s || !destination || wanted <= 0)
        return 0;
    if (s->carryLength == 0 && s->currentSector >= s->endSector)
        return 0;

    ULONG count = (ULONG)wanted;
    if (!s->effectOn) {
        ULONG got = TakeCarry(s, (BYTE*)destination, count);
        if (got < count && s->currentSector < s->endSector)
            got = ReadDirect(s, (BYTE*)destination, count, got);
        return (LONG)got;
    }
    const ULONG sectorSize = s->sectorSize;
    // With an effect a read holds a working block of the request and one
    // more chunk: a chunk the effect shortened makes another round of up to
    // CD_MAX_SECTORS_PER_READ sectors follow, and the chunk that runs past the
    // request, with what the effect makes of it, must fit; an output that
    // outgrows even that stays in the effect's block until it is delivered
    // and carried, so that no output is cut.
    const uint64_t chunkRoom = (uint64_t)CD_MAX_SECTORS_PER_READ * sectorSize;
    uint64_t room64 = (uint64_t)count + chunkRoom;
    if (room64 > READ_ROOM_MAX) {
        // A request beyond the largest working block gathers what the stream
        // still holds (at most what that block leaves room for); the rest is
        // the next read's, as a short read is for any MMIO client.
        uint64_t left = s->carryLength + (uint64_t)(s->endSector - s->currentSector) * sectorSize;
        uint64_t most = READ_ROOM_MAX - chunkRoom;
        count = (ULONG)(left < most ? left : most);
        room64 = (uint64_t)count + chunkRoom;
    }
    // The working block stays with the stream from read to read (released
    // by MMIOM_CLOSE) and is obtained again only when a read needs more
    // room: a fresh zero-filled block per read would be filled and then
    // overwritten at once.
    if (!s->effectBuffer || s->effectRoom < room64) {
        BYTE* bigger = (BYTE*)AllocBlock((ULONG)room64);
        if (!bigger) {
            // No working block: the carried bytes can still be delivered.
            return (LONG)TakeCarry(s, (BYTE*)destination, count);
        }
        if (s->effectBuffer)
            FreeBlock(s->effectBuffer);
        s->effectBuffer = bigger;
        s->effectRoom = (ULONG)room64;
    }
    BYTE* buffer = s->effectBuffer;
    ULONG room = s->effectRoom;

    // A chunk whose sectors fit the request is read straight into the
    // caller's buffer and filtered there; the effect's output is copied once
    // from the effect's block to the chunk's place. Only a chunk whose
    // sectors run past the request goes through the working block, which
    // keeps the bytes beyond the request itself when no carry block can be
    // had, so that no chunk is ever filtered and processed twice.
    BYTE* out = (BYTE*)destination;
    ULONG got = TakeCarry(s, out, count);
    ULONG keptTail = 0;  // bytes beyond the request kept at the start of the working block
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
            const ULONG bytes = n * sectorSize;
            const ULONG left = count - got;
            done += n;
            ULONG tail = 0;
            if (bytes <= left) {
                BYTE* chunk = out + got;
                s->readBuffer = out;
                if (ReadLong(&s->device, CD_ADDRESSING_REDBOOK, SectorToMsf(s->currentSector),
                             (USHORT)n, chunk, bytes) != 0)
                    break;  // currentSector stays at the failed chunk: the next read retries it
                FilterSamples(s, got, bytes, n);
                const BYTE* output = chunk;
                LONG produced = EffectWriteChunk(s->effect, chunk, (LONG)bytes, &output);
                ULONG length = produced < 0 ? bytes : (ULONG)produced;
                ULONG fit = length < left ? length : left;
                if (output != chunk)
                    memcpy(chunk, output, fit);
                tail = length - fit;
                if (tail && !KeepCarry(s, output + fit, tail)) {
                    // No carry block: the working block keeps what it can hold.
                    if (tail > room)
                        tail = room;
                    memcpy(buffer, output + fit, tail);
                    keptTail = tail;
                }
                EffectRewind(s->effect);
                s->currentSector += n;
                got += fit;
            } else {
                // Read into the working block; the effect's output goes from
                // the effect's block straight to the request and the carry,
                // as for a chunk that fits: two copies of the audio, the
                // effect's and this one.
                s->readBuffer = buffer;
                if (ReadLong(&s->device, CD_ADDRESSING_REDBOOK, SectorToMsf(s->currentSector),
                             (USHORT)n, buffer, bytes) != 0)
                    break;
                FilterSamples(s, 0, bytes, n);
                const BYTE* output = buffer;
                LONG produced = EffectWriteChunk(s->effect, buffer, (LONG)bytes, &output);
                ULONG length = produced < 0 ? bytes : (ULONG)produced;
                ULONG fit = length < left ? length : left;
                memcpy(out + got, output, fit);
                tail = length - fit;
                if (tail && !KeepCarry(s, output + fit, tail)) {
                    // No carry block (and so no larger block either: it would
                    // be as large): the working block keeps what it can hold.
                    if (tail > room)
                        tail = room;
                    memmove(buffer, output + fit, tail);
                    keptTail = tail;
                }
                EffectRewind(s->effect);
                s->currentSector += n;
                got += fit;
            }
            if (tail || s->currentSector >= s->endSector)
                break;
            if (done == total)
                done = 0;  // an effect may have shortened the data: another round
        }
    }

    s->readBuffer = nullptr;
    if (keptTail) {
        // The working block becomes the carry; the next read takes another.
        s->carry = buffer;
        s->carryLength = keptTail;
        buffer = nullptr;
        room = 0;
    }
    // EffectProcessInBlock may have replaced the block by a larger one.
    s->effectBuffer = buffer;
    s->effectRoom = room;
    return (LONG)got;
}
