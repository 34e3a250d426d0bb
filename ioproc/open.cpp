// MMIOM_OPEN: turns a ".CDA" descriptor into an open audio stream, or fails
// through one path that records the error text in the profile, shows it
// through the companion when the descriptor asks for it, and leaves nothing
// behind.
#include <stdio.h>
#include <string.h>

#include "cdrom/cdrom.h"
#include "ioproc/header.h"
#include "ioproc/instance.h"
#include "ioproc/select.h"
#include "ioproc/stream.h"
#include "os2/mmio.h"
#include "os2/prf.h"
#include "samples/effect.h"
#include "support/keyedtext.h"
#include "support/launcher.h"
#include "support/syscall.h"

namespace {

const char kApp[] = "AUDIGRAB";
const char kKeyTrack[] = "TRACK";
const char kKeyErrorString[] = "ERRORSTRING";

const char kFormatName[] = "Audio Disc Direct Sector Feed";
const char kCompanion[] = "INFOSHOW.EXE";
const char kCompanionArgs[] = "INFOSHOW.EXE \"/T:%s\" \"/M:%s\" /MBOX:ERROR";

// The system's own texts, byte for byte (spellings included).
const char kTextUnknown[] = "Unknown error.";
const char kTextNoDrive[] =
    "There is a cd-rom device that cannot transmit the digital audio data through the strage "
    "interface line (or there is no cd-rom device).";
const char kTextNoDigitalAudio[] =
    "There is a cd-rom devices that cannot transmit the digital audio data through the strage "
    "interface line.";
const char kTextNoMedia[] =
    "No media found in the cd-rom.\nPlease insert the cd-da media and retry this order.";
const char kTextDoorOpen[] = "Door opened.\nPlease insert the cd-da media and retry this order.";
const char kTextOutOfTrack[] = "Out of track number.";
const char kTextDataTrack[] = "Cannot transmit the data track.";
// The drive did not deliver a track address the range needs (or delivered a
// table of contents whose addresses do not make a range): a stream is never
// built on an address the drive did not deliver.
// A SECTORSIZE below a raw audio sector (100 to 2351, 65636 among them by
// the low-16-bit rule): the drive delivers whole sectors only, so such a
// stream could deliver nothing. The open fails instead of giving a stream
// whose header promises bytes that no read delivers.
const char kTextSectorSize[] =
    "Cannot transmit the sectors shorter than 2352 bytes.\nPlease correct the SECTORSIZE of this "
    "order.";
const char kTextNoTrackAddress[] =
    "Cannot read the track address from the cd-rom.\nPlease insert the cd-da media and retry "
    "this order.";

enum {
    OPEN_DELETE_FLAGS_ADD = MMIO_NOIDENTIFY,
    OPEN_SECTOR_SIZE_MIN = 100,
    OPEN_DISPLAY_TEXT_SIZE = 512,
    OPEN_NUMBER_TEXT_SIZE = 16,
    OPEN_DISC_CHANNELS = 2,
    OPEN_DISC_RATE = 44100,
    OPEN_DISC_BITS = 16,
};

// Passes a delete request to the storage system; no stream is created.
LONG DeleteThroughStorage(PMMIOINFO info, PSZ fileName)
{
    MMIOINFO copy = *info;
    copy.ulFlags |= OPEN_DELETE_FLAGS_ADD;
    copy.pIOProc = nullptr;
    copy.fccIOProc = info->fccChildIOProc;
    if (mmioOpen(fileName, &copy, copy.ulFlags) != 0)
        return MMIO_SUCCESS;
    info->ulErrorRet = MMIOERR_DELETE_FAILED;
    return MMIO_ERROR;
}

// Records the text, shows it when DIALOG asked for it, closes the drive if
// it was opened and releases the stream. Answers MMIO_ERROR.
LONG FailOpen(PMMIOINFO info, StreamInstance* stream, KeyedText* descriptor, PCSZ text)
{
    if (descriptor)
        FreeKeyedText(descriptor);
    PrfWriteProfileString(HINI_USERPROFILE, kApp, kKeyErrorString, text);
    if (stream->showErrors != 0) {
        char args[OPEN_DISPLAY_TEXT_SIZE];
        snprintf(args, sizeof args, kCompanionArgs, kFormatName, text);
        ULONG result = 0;
        LaunchProgram(kCompanion, args, nullptr, &result);
    }
    CloseDrive(&stream->device);
    FreeBlock(stream);
    info->pExtraInfoStruct = nullptr;
    return MMIO_ERROR;
}

// Works out the stream's sector range from the disc's table of contents.
// Returns the error text, or null when startSector/endSector are set.
// Contracts: every address used is one the drive delivered (a failed
// request for the start track, for a track inside the range or for the
// track after it fails the open); a range that runs into a data track ends
// at the start of the first data track inside it, so the stream and its
// header length cover audio only; a range past the disc's last track ends at
// the lead-out.
PCSZ FindRange(StreamInstance* s)
{
    ULONG startAddress = 0;
    if (QueryAudioTrack(&s->device, (BYTE)s->startTrack, &startAddress, &s->trackControl) != 0)
        return kTextNoTrackAddress;
    if (s->trackControl & CD_CONTROL_DATA_TRACK)
        return kTextDataTrack;

    // "0-" selects start 1 and end 1: an end at or below the start counts as
    // the track after it (the start track alone), never as the whole disc.
    if (s->endTrack <= s->startTrack)
        s->endTrack = (USHORT)(s->startTrack + 1);
    ULONG endAddress = s->leadOut;
    USHORT lastNeeded = s->endTrack <= s->lastTrack ? s->endTrack : s->lastTrack;
    for (USHORT track = (USHORT)(s->startTrack + 1); track <= lastNeeded; ++track) {
        ULONG address = 0;
        BYTE control = 0;
        if (QueryAudioTrack(&s->device, (BYTE)track, &address, &control) != 0)
            return kTextNoTrackAddress;
        if (track == s->endTrack || (control & CD_CONTROL_DATA_TRACK)) {
            endAddress = address;
            break;
        }
    }
    s->startSector = MsfToSector(startAddress);
    s->endSector = MsfToSector(endAddress);
    if (s->endSector <= s->startSector)
        return kTextNoTrackAddress;
    return nullptr;
}

}  // namespace

LONG StreamOpen(PMMIOINFO info, PSZ fileName)
{
    if (!info)
        return MMIO_ERROR;

    if (info->fccChildIOProc == 0) {
        FOURCC storage = 0;
        if (info->ulFlags & MMIO_CREATE) {
            if (mmioDetermineSSIOProc(fileName, info, &storage, nullptr) != 0)
                storage = FOURCC_DOS;
        } else if (mmioIdentifyStorageSystem(fileName, info, &storage) != 0) {
            return MMIO_ERROR;
        }
        if (storage == 0)
            return MMIO_ERROR;
        info->fccChildIOProc = storage;
    }

    if (info->ulFlags & MMIO_DELETE)
        return DeleteThroughStorage(info, fileName);

    StreamInstance* s = (StreamInstance*)AllocBlock(sizeof(StreamInstance));
    if (!s)
        return MMIO_ERROR;
    info->pExtraInfoStruct = s;
    s->defaultSectorSize = STREAM_DEFAULT_SECTOR_SIZE;
    s->startTrack = 1;

    // Read once: every key of this open comes from one version of the
    // descriptor, and the file is not opened again for each of them.
    KeyedText* descriptor = LoadKeyedTextHeld(fileName, nullptr);
    if (!descriptor)
        return FailOpen(info, s, nullptr, kTextUnknown);

    if (!SameText(GetKeyText(descriptor, "REDIRECT"), "REDIRECT")) {
        FreeKeyedText(descriptor);
        FreeBlock(s);
        info->pExtraInfoStruct = nullptr;
        return MMIO_ERROR;
    }

    s->showErrors = GetKeyNumber(descriptor, "DIALOG", 0);
    USHORT sectorSize = (USHORT)GetKeyNumber(descriptor, "SECTORSIZE", 0);
    s->sectorSize = sectorSize < OPEN_SECTOR_SIZE_MIN ? s->defaultSectorSize : sectorSize;
    if (s->sectorSize < STREAM_DEFAULT_SECTOR_SIZE)
        return FailOpen(info, s, descriptor, kTextSectorSize);
    SelectTracks(s, GetKeyText(descriptor, "TRACK"));
    if (!ChooseDrive(s))
        return FailOpen(info, s, descriptor, kTextNoDrive);

    OpenDrive(s->driveName.name, &s->device);
    ResetDrive(&s->device);
    QueryDeviceStatus(&s->device, &s->deviceStatus);
    if (!(s->deviceStatus & CD_STATUS_CAN_DIGITAL_AUDIO))
        return FailOpen(info, s, descriptor, kTextNoDigitalAudio);
    if (s->deviceStatus & CD_STATUS_NO_DISC)
        return FailOpen(info, s, descriptor, kTextNoMedia);
    if (s->deviceStatus & CD_STATUS_DOOR_OPEN)
        return FailOpen(info, s, descriptor, kTextDoorOpen);

    QueryAudioDisc(&s->device, &s->firstTrack, &s->lastTrack, &s->leadOut);
    if (s->startTrack < s->firstTrack || s->startTrack > s->lastTrack)
        return FailOpen(info, s, descriptor, kTextOutOfTrack);

    ULONG resume = s->currentSector;
    if (PCSZ text = FindRange(s))
        return FailOpen(info, s, descriptor, text);
    if (resume == 0) {
        s->currentSector = s->startSector;
    } else {
        if (resume < s->startSector || resume >= s->endSector)
            s->currentSector = s->startSector;
        s->startSector = s->currentSector;
    }
    SeekSector(&s->device, SectorToMsf(s->currentSector));

    s->duplicateFilter = GetKeyNumber(descriptor, "DUPLICATEFILTER", 0);
    s->noiseFilter = GetKeyNumber(descriptor, "NOIZEFILTER", 0);

    PCSZ effectName = GetKeyText(descriptor, "EFFECTFOURCC");
    if (strlen(effectName) < STREAM_EFFECT_NAME_SIZE) {
        strcpy(s->effectName, effectName);
        s->effectOn = s->effectName[0] != '\0';
    }
    s->prevLeft = -1;
    s->prevRight = -1;

    // A long range of large sectors does not fit the header's 32 bits: the
    // length saturates instead of wrapping to a small number (one below the
    // largest value, which FillAudioHeader reads as "leave unchanged").
    uint64_t fullLength = (uint64_t)s->sectorSize * (s->endSector - s->startSector);
    ULONG dataLength =
        fullLength < HEADER_LENGTH_UNCHANGED ? (ULONG)fullLength : HEADER_LENGTH_UNCHANGED - 1;
    WAVE_HEADER* wave = &s->audioHeader.mmXWAVHeader.WAVEHeader;
    if (s->effectOn) {
        // The effect always sees the disc's own format, whatever the
        // descriptor declares to the application.
        wave->usChannels = OPEN_DISC_CHANNELS;
        wave->ulSamplesPerSec = OPEN_DISC_RATE;
        wave->usBitsPerSample = OPEN_DISC_BITS;
        FillAudioHeader(&s->audioHeader, dataLength);
        FOURCC fcc = mmioStringToFOURCC(s->effectName, 0);
        if (EffectOpen(fcc, EFFECT_OPEN_FLAGS, &s->audioHeader, &s->effect) != 0)
            s->effectOn = 0;
    }
    wave->usChannels = (USHORT)GetKeyNumber(descriptor, "CHANNELS", OPEN_DISC_CHANNELS);
    wave->ulSamplesPerSec = (ULONG)GetKeyNumber(descriptor, "FREQUENCY", OPEN_DISC_RATE);
    wave->usBitsPerSample = (USHORT)GetKeyNumber(descriptor, "BITS", OPEN_DISC_BITS);
    FillAudioHeader(&s->audioHeader, dataLength);

    FreeKeyedText(descriptor);
    char number[OPEN_NUMBER_TEXT_SIZE];
    snprintf(number, sizeof number, "%d", (int)s->startTrack);
    PrfWriteProfileString(HINI_USERPROFILE, kApp, kKeyTrack, number);
    PrfWriteProfileString(HINI_USERPROFILE, kApp, kKeyErrorString, "");
    return MMIO_SUCCESS;
}
