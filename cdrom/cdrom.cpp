// The CD-ROM device interface on DosOpen, DosDevIOCtl and DosClose. Nothing
// here keeps state, retries or reports: every return code goes back to the
// caller as the service gave it.
#include "cdrom/cdrom.h"

#include <cstring>

namespace {

// Device request categories and functions.
enum : ULONG {
    kCategoryDisk = 0x08,
    kCategoryCdrom = 0x80,
    kCategoryCdAudio = 0x81,
    kFunctionDiskGetDeviceParams = 0x63,
    kFunctionReset = 0x40,
    kFunctionSeek = 0x50,
    kFunctionDeviceStatus = 0x60,
    kFunctionReadLong = 0x72,
    kFunctionAudioDisc = 0x61,
    kFunctionAudioTrack = 0x62,
};

// Packet sizes and offsets.
enum : ULONG {
    kSignatureSize = 4,
    kStatusDataSize = 4,
    kSeekPacketSize = 9,
    kSeekModeOffset = 4,
    kSeekAddressOffset = 5,
    kReadPacketSize = 13,
    kReadModeOffset = 4,
    kReadCountOffset = 5,
    kReadStartOffset = 7,
    kReadReservedOffset = 11,
    kReadInterleaveOffset = 12,
    kReadKindCompare = 1,  // in the reserved byte: the read-and-compare packet
    kCompareAddressOffset = kReadPacketSize,
    kCompareResultOffset = kCompareAddressOffset + sizeof(void*),
    kComparePacketSize = kCompareResultOffset + 1,
    kAudioDiscDataSize = 6,
    kAudioDiscLowestOffset = 0,
    kAudioDiscHighestOffset = 1,
    kAudioDiscLeadOutOffset = 2,
    kAudioTrackPacketSize = 5,
    kAudioTrackNumberOffset = 4,
    kAudioTrackDataSize = 5,
    kAudioTrackStartOffset = 0,
    kAudioTrackControlOffset = 4,
    kDriveParamPacketSize = 2,
    kDriveParamCommandOffset = 0,
    kDriveParamIndexOffset = 1,
};

const BYTE kSignature[kSignatureSize] = {'C', 'D', '0', '1'};

// The handle value that names the drive in the packet instead.
const HFILE kNoHandle = 0xFFFFFFFFu;

// DosOpen arguments of a drive opened for direct access.
const ULONG kOpenFlags = OPEN_ACTION_OPEN_IF_EXISTS | OPEN_ACTION_FAIL_IF_NEW;
const ULONG kOpenMode = OPEN_FLAGS_DASD | OPEN_FLAGS_FAIL_ON_ERROR | OPEN_FLAGS_NOINHERIT |
                        OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY;

// The open marker, compared as a whole text.
const CHAR kOpenMarker[] = "@@@";
const ULONG kOpenMarkerSize = sizeof kOpenMarker;  // with its terminating zero

// The longest drive name a by-name record holds: its eight bytes less the zero.
const ULONG kMaxRecordName = sizeof(CdDevice) - 1;

// Largest drive index the one-byte field of the drive-parameter packet holds.
const ULONG kMaxDriveIndex = 0xFF;

// Red Book fields.
const ULONG kFrameMask = 0xFF;
const ULONG kSecondShift = 8;
const ULONG kSecondMask = 0xFF;
const ULONG kMinuteShift = 16;
const ULONG kSecondsPerMinute = 60;

void PutLe16(BYTE* p, USHORT v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
}

void PutAddress(BYTE* p, const void* address) {
    uintptr_t v = reinterpret_cast<uintptr_t>(address);
    for (size_t i = 0; i < sizeof v; ++i) p[i] = static_cast<BYTE>(v >> (8 * i));
}

void PutLe32(BYTE* p, ULONG v) {
    p[0] = static_cast<BYTE>(v);
    p[1] = static_cast<BYTE>(v >> 8);
    p[2] = static_cast<BYTE>(v >> 16);
    p[3] = static_cast<BYTE>(v >> 24);
}

ULONG GetLe32(const BYTE* p) {
    return static_cast<ULONG>(p[0]) | (static_cast<ULONG>(p[1]) << 8) |
           (static_cast<ULONG>(p[2]) << 16) | (static_cast<ULONG>(p[3]) << 24);
}

// The name field equals "@@@" as a whole text exactly when its four bytes
// are the marker and its zero; comparing those four alone never reads past
// a by-name record whose seven characters fill the handle bytes.
bool IsOpen(const CdDevice* device) {
    return memcmp(device->name, kOpenMarker, kOpenMarkerSize) == 0;
}

// Opens a drive for direct access; the handle goes straight to *handle.
ULONG OpenHandle(PCSZ driveName, HFILE* handle) {
    ULONG action = 0;
    return DosOpen(driveName, handle, &action, 0, FILE_NORMAL, kOpenFlags, kOpenMode, nullptr);
}

}  // namespace

// Opens the drive named driveName into device. On success device's name
// becomes "@@@" and its handle the drive's; on failure the name is left as
// it was (the handle field may hold whatever DosOpen left there). Returns
// DosOpen's return code; ERROR_INVALID_PARAMETER, with nothing opened, when
// no record is given.
ULONG OpenDrive(PCSZ driveName, CdDevice* device) {
    if (!device) return ERROR_INVALID_PARAMETER;
    ULONG rc = OpenHandle(driveName, &device->handle);
    if (rc == NO_ERROR) memcpy(device->name, kOpenMarker, kOpenMarkerSize);
    return rc;
}

// Closes an open record's handle and returns DosClose's code; a record that
// is not open (or no record) closes nothing and gives 0. The name is not
// reset.
ULONG CloseDrive(CdDevice* device) {
    ULONG rc = NO_ERROR;
    if (device && IsOpen(device)) rc = DosClose(device->handle);
    return rc;
}

// One device request on a record: on its handle when open; otherwise the
// drive it names is opened for this request alone and closed again whatever
// the request gave. Returns the open's code when that fails (no request is
// issued), else the request's code. Without a record nothing is opened or
// issued and the answer is ERROR_INVALID_PARAMETER.
ULONG DeviceRequest(CdDevice* device, ULONG category, ULONG function, PVOID params,
                    ULONG paramLength, PVOID data, ULONG dataLength) {
    if (!device) return ERROR_INVALID_PARAMETER;
    ULONG paramActual = paramLength;
    ULONG dataActual = dataLength;
    ULONG rc;
    if (IsOpen(device)) {
        rc = DosDevIOCtl(device->handle, category, function, params, paramLength, &paramActual,
                         data, dataLength, &dataActual);
    } else {
        // The name may run on into the handle bytes: copy the record as text.
        CHAR name[sizeof(CdDevice)];
        memcpy(name, device, sizeof(CdDevice));
        name[kMaxRecordName] = '\0';
        HFILE handle = 0;
        rc = OpenHandle(name, &handle);
        if (rc == NO_ERROR) {
            rc = DosDevIOCtl(handle, category, function, params, paramLength, &paramActual, data,
                             dataLength, &dataActual);
            DosClose(handle);
        }
    }
    return rc;
}

// Whether drive index driveIndex (0 = A:) exists: the disk request for the
// device parameters on the handle value 0xFFFFFFFF. 0 means it exists. An
// index that does not fit the packet's byte names no drive: it gives
// ERROR_INVALID_DRIVE without a request, rather than another drive's answer.
ULONG QueryDriveParameters(ULONG driveIndex) {
    if (driveIndex > kMaxDriveIndex) return ERROR_INVALID_DRIVE;
    BYTE params[kDriveParamPacketSize];
    BYTE data[CD_DRIVE_PARAM_DATA_SIZE];
    ULONG paramActual = kDriveParamPacketSize;
    ULONG dataActual = CD_DRIVE_PARAM_DATA_SIZE;
    params[kDriveParamCommandOffset] = 0;
    params[kDriveParamIndexOffset] = static_cast<BYTE>(driveIndex);
    return DosDevIOCtl(kNoHandle, kCategoryDisk, kFunctionDiskGetDeviceParams, params,
                       kDriveParamPacketSize, &paramActual, data, CD_DRIVE_PARAM_DATA_SIZE,
                       &dataActual);
}

// The device status word into *status, which is the data packet itself: a
// failed request leaves it as it was.
ULONG QueryDeviceStatus(CdDevice* device, ULONG* status) {
    BYTE params[kSignatureSize];
    memcpy(params, kSignature, kSignatureSize);
    return DeviceRequest(device, kCategoryCdrom, kFunctionDeviceStatus, params, kSignatureSize,
                         status, kStatusDataSize);
}

// Resets the drive.
ULONG ResetDrive(CdDevice* device) {
    BYTE params[kSignatureSize];
    memcpy(params, kSignature, kSignatureSize);
    return DeviceRequest(device, kCategoryCdrom, kFunctionReset, params, kSignatureSize, nullptr, 0);
}

// Moves the drive to a packed Red Book address.
ULONG SeekSector(CdDevice* device, ULONG address) {
    BYTE params[kSeekPacketSize];
    memcpy(params, kSignature, kSignatureSize);
    params[kSeekModeOffset] = CD_ADDRESSING_REDBOOK;
    PutLe32(params + kSeekAddressOffset, address);
    return DeviceRequest(device, kCategoryCdrom, kFunctionSeek, params, kSeekPacketSize, nullptr, 0);
}

// Reads count raw sectors from start (packed address in the given mode) into
// buffer, laid end to end in length bytes.
ULONG ReadLong(CdDevice* device, BYTE mode, ULONG start, USHORT count, PVOID buffer,
               ULONG length) {
    BYTE params[kReadPacketSize];
    memcpy(params, kSignature, kSignatureSize);
    params[kReadModeOffset] = mode;
    PutLe16(params + kReadCountOffset, count);
    PutLe32(params + kReadStartOffset, start);
    params[kReadReservedOffset] = 0;
    params[kReadInterleaveOffset] = 0;
    return DeviceRequest(device, kCategoryCdrom, kFunctionReadLong, params, kReadPacketSize, buffer,
                         length);
}

// Reads the sectors ReadLong would read, but compares them with `expected`
// (length bytes, laid as ReadLong lays them) in the driver instead of
// handing them over: *same TRUE when they are those bytes, and buffer then
// holds nothing defined; FALSE when not, and buffer holds the sectors as
// ReadLong would have given them. The duplicate filter's repeated read: to
// the drive the same single read long (the platform's read-and-compare
// form of it), without a copy of sectors that agree. *same is written only
// when the request succeeded.
ULONG CompareLong(CdDevice* device, BYTE mode, ULONG start, USHORT count, const void* expected,
                  PVOID buffer, ULONG length, BOOL* same) {
    BYTE params[kComparePacketSize];
    memcpy(params, kSignature, kSignatureSize);
    params[kReadModeOffset] = mode;
    PutLe16(params + kReadCountOffset, count);
    PutLe32(params + kReadStartOffset, start);
    params[kReadReservedOffset] = kReadKindCompare;
    params[kReadInterleaveOffset] = 0;
    PutAddress(params + kCompareAddressOffset, expected);
    params[kCompareResultOffset] = 0;
    ULONG rc = DeviceRequest(device, kCategoryCdrom, kFunctionReadLong, params,
                             kComparePacketSize, buffer, length);
    if (rc == NO_ERROR && same) *same = params[kCompareResultOffset] == 0 ? TRUE : FALSE;
    return rc;
}

// The disc's lowest and highest track numbers and its lead-out address. Each
// output that is given is written only when the request succeeded.
ULONG QueryAudioDisc(CdDevice* device, USHORT* lowest, USHORT* highest, ULONG* leadOut) {
    BYTE params[kSignatureSize];
    BYTE data[kAudioDiscDataSize] = {};
    memcpy(params, kSignature, kSignatureSize);
    ULONG rc = DeviceRequest(device, kCategoryCdAudio, kFunctionAudioDisc, params, kSignatureSize,
                             data, kAudioDiscDataSize);
    if (rc == NO_ERROR) {
        if (lowest) *lowest = data[kAudioDiscLowestOffset];
        if (highest) *highest = data[kAudioDiscHighestOffset];
        if (leadOut) *leadOut = GetLe32(data + kAudioDiscLeadOutOffset);
    }
    return rc;
}

// A track's start address and control byte (0x40: data). Each output that is
// given is written only when the request succeeded.
ULONG QueryAudioTrack(CdDevice* device, BYTE track, ULONG* start, BYTE* control) {
    BYTE params[kAudioTrackPacketSize];
    BYTE data[kAudioTrackDataSize] = {};
    memcpy(params, kSignature, kSignatureSize);
    params[kAudioTrackNumberOffset] = track;
    ULONG rc = DeviceRequest(device, kCategoryCdAudio, kFunctionAudioTrack, params,
                             kAudioTrackPacketSize, data, kAudioTrackDataSize);
    if (rc == NO_ERROR) {
        if (start) *start = GetLe32(data + kAudioTrackStartOffset);
        if (control) *control = data[kAudioTrackControlOffset];
    }
    return rc;
}

// Packed Red Book address to sector number, fields taken at face value.
ULONG MsfToSector(ULONG address) {
    ULONG minute = address >> kMinuteShift;
    ULONG second = (address >> kSecondShift) & kSecondMask;
    ULONG frame = address & kFrameMask;
    return minute * CD_SECTORS_PER_MINUTE + second * CD_SECTORS_PER_SECOND + frame;
}

// Sector number to packed Red Book address.
ULONG SectorToMsf(ULONG sector) {
    ULONG frame = sector % CD_SECTORS_PER_SECOND;
    ULONG second = (sector / CD_SECTORS_PER_SECOND) % kSecondsPerMinute;
    ULONG minute = sector / CD_SECTORS_PER_MINUTE;
    return (minute << kMinuteShift) | (second << kSecondShift) | frame;
}
