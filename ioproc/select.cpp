// Track and drive selection. The profile is shared by every stream of every
// process and nothing is locked: the last writer wins. Results of profile
// writes are not examined (a profile that cannot be written only means that
// the next stream scans again).
#include "ioproc/select.h"

#include <string.h>

#include "cdrom/cdrom.h"
#include "os2/prf.h"
#include "support/keyedtext.h"

namespace {

const char kAppAudigrab[] = "AUDIGRAB";
const char kKeyTrack[] = "TRACK";
const char kKeyAddress[] = "ADDRESS";
const char kAppValmor[] = "VALMOR";
const char kKeyDrive[] = "DRIVE-CDDA-DT";

const char kWordNext[] = "NEXT";
const char kWordPrev[] = "PREV";
const char kWordPrevious[] = "PREVIOUS";
const char kWordResume[] = "RESUME";

const LONG kDefaultTrack = 1;
const char kDefaultAddress[] = "0";

// A TRACK text whose first byte lies above this one is a word.
const unsigned char kLastNumberByte = '9';
const char kRangeMark = '-';

// The drive record read as the text it holds in the by-name state: seven
// characters at most and a zero, running on from the name into the handle
// bytes.
const ULONG kDriveTextSize = sizeof(CdDevice);
static_assert(kDriveTextSize == STREAM_DRIVE_NAME_SIZE, "driveName holds seven characters");

// Upper-cases the ASCII letters of text in place; no other byte changes.
void UpperAscii(char* text) {
    for (; *text; ++text)
        if (*text >= 'a' && *text <= 'z')
            *text = (char)(*text - 'a' + 'A');
}

// Asks for the device status of the drive named in driveName and answers
// whether it can deliver digital audio. deviceStatus keeps its value when
// the request fails, and such a drive never qualifies: the word then holds
// an earlier probe's (or an earlier stream's) status, not this drive's.
bool DeliversDigitalAudio(StreamInstance* instance) {
    if (QueryDeviceStatus(&instance->driveName, &instance->deviceStatus) != 0)
        return false;
    return (instance->deviceStatus & CD_STATUS_CAN_DIGITAL_AUDIO) != 0;
}

}  // namespace

void SelectTracks(StreamInstance* instance, const char* trackText) {
    char text[SELECT_TRACK_TEXT_SIZE];
    size_t length = trackText ? strlen(trackText) : 0;
    if (length > SELECT_TRACK_TEXT_SIZE - 1)
        length = SELECT_TRACK_TEXT_SIZE - 1;
    if (length)
        memcpy(text, trackText, length);
    text[length] = '\0';

    USHORT start;
    USHORT end = instance->endTrack;
    if ((unsigned char)text[0] > kLastNumberByte) {
        UpperAscii(text);
        start = (USHORT)PrfQueryProfileInt(HINI_USERPROFILE, kAppAudigrab, kKeyTrack, kDefaultTrack);
        if (SameText(text, kWordNext)) {
            start = (USHORT)(start + 1);
        } else if (SameText(text, kWordPrev) || SameText(text, kWordPrevious)) {
            start = (USHORT)(start - 1);
        } else if (SameText(text, kWordResume)) {
            char address[SELECT_NUMBER_TEXT_SIZE];
            PrfQueryProfileString(HINI_USERPROFILE, kAppAudigrab, kKeyAddress, kDefaultAddress,
                                  address, sizeof address);
            instance->currentSector = (ULONG)ReadNumber(address);
        }
    } else {
        char* mark = strchr(text, kRangeMark);
        // The start is read from the whole text, so a leading "-" is its sign.
        start = (USHORT)ReadNumber(text);
        if (mark) {
            *mark = '\0';
            // In unsigned arithmetic: the end of "3-2147483647" wraps, as
            // the number rule's own arithmetic does, instead of overflowing.
            end = (USHORT)(1u + (ULONG)ReadNumber(mark + 1));
            if (start >= end)
                end = (USHORT)(start + 1);
        }
    }
    if (start == 0 || start > SELECT_LAST_TRACK)
        start = 1;
    if (end == 0)
        end = (USHORT)(start + 1);

    instance->startTrack = start;
    instance->endTrack = end;
}

int ChooseDrive(StreamInstance* instance) {
    char* name = (char*)&instance->driveName;
    PrfQueryProfileString(HINI_USERPROFILE, kAppValmor, kKeyDrive, "", name, kDriveTextSize);

    // A remembered name whose first byte is no upper-case letter names no
    // drive index below 26 and so never passes the drive test.
    if (name[0] && QueryDriveParameters((BYTE)(name[0] - 'A')) == 0 &&
        DeliversDigitalAudio(instance))
        return CHOOSE_DRIVE_FOUND;

    for (ULONG index = 0; index < SELECT_DRIVE_COUNT; ++index) {
        name[0] = (char)('A' + index);
        name[1] = ':';
        name[2] = '\0';
        if (QueryDriveParameters(index) != 0)
            continue;
        if (DeliversDigitalAudio(instance)) {
            PrfWriteProfileString(HINI_USERPROFILE, kAppValmor, kKeyDrive, name);
            return CHOOSE_DRIVE_FOUND;
        }
    }
    return CHOOSE_DRIVE_NONE;
}
