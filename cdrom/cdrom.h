// The CD-ROM device interface: the drive record, every request the system
// makes of the CD-ROM device driver, and the Red Book address conversions.
// Written on DosOpen, DosDevIOCtl and DosClose only. Every operation but the
// conversions returns the return code of the service it called, unchanged.
#ifndef CDROM_CDROM_H
#define CDROM_CDROM_H

#include "os2/dos.h"

// Sizes and codes of the device interface.
enum {
    CD_RAW_SECTOR_SIZE = 2352,       // bytes of audio in one raw sector
    CD_SECTORS_PER_SECOND = 75,      // Red Book frames a second
    CD_SECTORS_PER_MINUTE = 4500,    // 75 * 60
    CD_MAX_SECTORS_PER_READ = 20,    // the core's largest ReadLong
    CD_DRIVE_PARAM_DATA_SIZE = 129,  // data packet of DSK_GETDEVICEPARAMS
};

// Device status bits the system tests.
#define CD_STATUS_DOOR_OPEN 0x00000001u
#define CD_STATUS_NO_DISC 0x00000800u
#define CD_STATUS_CAN_DIGITAL_AUDIO 0x40000000u

// Track control byte: the track holds data, not audio.
#define CD_CONTROL_DATA_TRACK 0x40

// Addressing mode of seek and read packets.
#define CD_ADDRESSING_REDBOOK 1

// An eight-byte drive record. By name: `name` holds a drive name such as
// "E:" (a longer name runs on into the handle bytes, seven characters at
// most); every request opens the drive for itself. Open: `name` is "@@@" and
// `handle` an open direct-access handle. Only OpenDrive opens a record.
typedef struct _CdDevice {
    CHAR name[4];
    HFILE handle;
} CdDevice;

#ifdef __cplusplus
static_assert(sizeof(CdDevice) == 8, "CdDevice is an eight-byte record");
#endif

ULONG OpenDrive(PCSZ driveName, CdDevice* device);
ULONG CloseDrive(CdDevice* device);
ULONG DeviceRequest(CdDevice* device, ULONG category, ULONG function, PVOID params,
                    ULONG paramLength, PVOID data, ULONG dataLength);
ULONG QueryDriveParameters(ULONG driveIndex);
ULONG QueryDeviceStatus(CdDevice* device, ULONG* status);
ULONG ResetDrive(CdDevice* device);
ULONG SeekSector(CdDevice* device, ULONG address);
ULONG ReadLong(CdDevice* device, BYTE mode, ULONG start, USHORT count, PVOID buffer,
               ULONG length);
ULONG CompareLong(CdDevice* device, BYTE mode, ULONG start, USHORT count, const void* expected,
                  PVOID buffer, ULONG length, BOOL* same);
ULONG QueryAudioDisc(CdDevice* device, USHORT* lowest, USHORT* highest, ULONG* leadOut);
ULONG QueryAudioTrack(CdDevice* device, BYTE track, ULONG* start, BYTE* control);
ULONG MsfToSector(ULONG address);
ULONG SectorToMsf(ULONG sector);

#endif
