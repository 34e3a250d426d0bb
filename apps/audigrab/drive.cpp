#include "drive.h"

#include <cctype>
#include <cstdio>
#include <mutex>

#include "cdrom/cdrom.h"
#include "os2/platform.h"
#include "profile.h"

namespace ag {

namespace {
constexpr int kDriveLetters = 26;
constexpr ULONG kKindMax = 32;
constexpr ULONG kTargetMax = 4096;
constexpr ULONG kReasonMax = 1024;

struct CodeText {
    unsigned long rc;
    const char* text;
};
// The codes the drive table, the driver and the backends answer, in words.
const CodeText kCodeTexts[] = {
    {ERROR_INVALID_FUNCTION, "the drive does not support this request"},
    {ERROR_FILE_NOT_FOUND, "file not found"},
    {ERROR_PATH_NOT_FOUND, "path not found"},
    {ERROR_TOO_MANY_OPEN_FILES, "too many open files"},
    {ERROR_ACCESS_DENIED, "permission denied"},
    {ERROR_INVALID_HANDLE, "the drive was closed"},
    {ERROR_NOT_ENOUGH_MEMORY, "out of memory"},
    {ERROR_BAD_FORMAT, "not in a format the drive understands"},
    {ERROR_INVALID_DATA, "invalid data"},
    {ERROR_INVALID_DRIVE, "no such drive in the drive table"},
    {ERROR_BAD_UNIT, "not a CD drive"},
    {ERROR_NOT_READY, "the drive is not ready"},
    {ERROR_BAD_COMMAND, "the drive does not know this request"},
    {ERROR_CRC, "data error (the sector's check failed)"},
    {ERROR_BAD_LENGTH, "the request has a wrong length"},
    {ERROR_SEEK, "the drive cannot seek there"},
    {ERROR_SECTOR_NOT_FOUND, "sector not found"},
    {ERROR_READ_FAULT, "the drive cannot read the sector"},
    {ERROR_GEN_FAILURE, "the drive failed"},
    {ERROR_SHARING_VIOLATION, "in use by another program"},
    {ERROR_NOT_SUPPORTED, "not supported"},
    {ERROR_INVALID_PARAMETER, "invalid request"},
    {ERROR_DEVICE_IN_USE, "the drive is in use by another program"},
    {ERROR_DRIVE_LOCKED, "the drive is locked"},
    {ERROR_OPEN_FAILED, "cannot be opened"},
    {ERROR_INVALID_CATEGORY, "the drive does not know this request"},
    {ERROR_FILENAME_EXCED_RANGE, "the name is too long"},
    {ERROR_NO_DATA, "no data"},
    {ERROR_TIMEOUT, "the drive did not answer in time"},
};

CdDevice ByName(char letter) {
    CdDevice d{};
    d.name[0] = letter;
    d.name[1] = ':';
    return d;
}

bool CanServe(char letter) {
    uint32_t status = 0;
    return DriveStatus(letter, &status) == 0 && (status & CD_STATUS_CAN_DIGITAL_AUDIO);
}

// Why a drive could not be opened: the platform's reason, which names the
// device's own failure when it has one ("cannot open the drive: permission
// denied"), else the return code in words.
std::string OpenFailureText(char letter, unsigned long rc) {
    std::string reason = rc == ERROR_INVALID_DRIVE ? std::string() : DriveReason(letter);
    return reason.empty() ? "cannot open the drive: " + ReturnCodeText(rc) : reason;
}

// "E: no disc in the drive" with the platform's reason after it.
std::string NoDiscText(const char* name, char letter) {
    std::string reason = DriveReason(letter);
    return std::string(name) + " no disc in the drive" + (reason.empty() ? "" : ": " + reason);
}
}  // namespace

std::string ReturnCodeText(unsigned long rc) {
    for (const CodeText& c : kCodeTexts)
        if (c.rc == rc) return c.text;
    return "unexpected failure (code " + std::to_string(rc) + ")";
}

std::string DriveReason(char letter) {
    ReportDriveTableProblems();
    char text[kReasonMax] = "";
    if (PlatformQueryDriveReason(letter, text, sizeof text) != 0) return std::string();
    return text;
}

void ReportDriveTableProblems() {
    static std::once_flag once;
    std::call_once(once, [] {
        char text[kTargetMax];
        for (ULONG i = 0; PlatformQueryDriveTableProblem(i, text, sizeof text) == 0; ++i)
            fprintf(stderr, "audigrab: warning: %s\n", text);
    });
}

char StreamDrive() {
    std::string remembered;
    char letter = 0;
    if (ProfileGet(kAppValmor, kKeyDrive, &remembered) && ParseDriveName(remembered, &letter) &&
        CanServe(letter))
        return letter;
    for (const DriveEntry& d : ListDrives())
        if (d.IsCd() && CanServe(d.letter)) return d.letter;
    return 0;
}

void PrintNoDiscReasons(const std::string& path) {
    char letter = StreamDrive();
    if (letter) {
        std::string reason = DriveReason(letter);
        if (!reason.empty()) fprintf(stderr, "audigrab: %s: %c: %s\n", path.c_str(), letter, reason.c_str());
        return;
    }
    // No drive qualified: say for each CD drive why it cannot serve.
    for (const DriveEntry& d : ListDrives()) {
        if (!d.IsCd()) continue;
        uint32_t status = 0;
        uint32_t rc = DriveStatus(d.letter, &status);
        std::string reason = DriveReason(d.letter);
        if (rc != 0)
            fprintf(stderr, "audigrab: %s: %c: %s\n", path.c_str(), d.letter, OpenFailureText(d.letter, rc).c_str());
        else if (!reason.empty())
            fprintf(stderr, "audigrab: %s: %c: %s\n", path.c_str(), d.letter, reason.c_str());
    }
}

std::vector<DriveEntry> ListDrives() {
    ReportDriveTableProblems();
    std::vector<DriveEntry> drives;
    for (int i = 0; i < kDriveLetters; ++i) {
        char letter = static_cast<char>('A' + i);
        char kind[kKindMax] = "";
        std::string target(kTargetMax, '\0');
        if (PlatformQueryDrive(letter, kind, kKindMax, target.data(), kTargetMax) != 0) continue;
        target.resize(target.find('\0') == std::string::npos ? target.size() : target.find('\0'));
        drives.push_back({letter, kind, target});
    }
    return drives;
}

uint32_t DriveStatus(char letter, uint32_t* status) {
    ReportDriveTableProblems();
    CdDevice d = ByName(letter);
    ULONG word = 0;
    ULONG rc = QueryDeviceStatus(&d, &word);
    if (rc == 0) *status = word;
    return rc;
}

uint32_t ReadOneSector(char letter, uint32_t sector) {
    CdDevice d = ByName(letter);
    std::vector<BYTE> buffer(CD_RAW_SECTOR_SIZE);
    return ReadLong(&d, CD_ADDRESSING_REDBOOK, SectorToMsf(sector), 1, buffer.data(),
                    static_cast<ULONG>(buffer.size()));
}

std::string StatusText(uint32_t status) {
    std::string s = status & CD_STATUS_DOOR_OPEN ? "door open" : "door closed";
    s += status & CD_STATUS_NO_DISC ? ", no disc" : ", disc";
    s += status & CD_STATUS_CAN_DIGITAL_AUDIO ? ", digital audio" : ", no digital audio";
    return s;
}

bool ReadToc(char letter, Toc* toc, std::string* error) {
    ReportDriveTableProblems();
    char name[3] = {letter, ':', '\0'};
    CdDevice dev{};
    ULONG rc = OpenDrive(name, &dev);
    if (rc != 0) {
        *error = std::string(name) + " " + OpenFailureText(letter, rc);
        return false;
    }
    bool ok = false;
    ULONG status = 0;
    USHORT first = 0, last = 0;
    ULONG leadOut = 0;
    if ((rc = QueryDeviceStatus(&dev, &status)) != 0) {
        *error = std::string(name) + " not a CD drive, or it does not answer: " + ReturnCodeText(rc);
    } else if (status & CD_STATUS_NO_DISC) {
        *error = NoDiscText(name, letter);
    } else if (status & CD_STATUS_DOOR_OPEN) {
        *error = std::string(name) + " the drive's door is open";
    } else if ((rc = QueryAudioDisc(&dev, &first, &last, &leadOut)) != 0) {
        *error = std::string(name) + " cannot read the disc's table of contents: " + ReturnCodeText(rc);
    } else if (first == 0 || last < first) {
        *error = std::string(name) + " the disc has no tracks";
    } else {
        toc->first = first;
        toc->last = last;
        toc->leadOut = MsfToSector(leadOut);
        toc->tracks.clear();
        ok = true;
        for (int t = first; t <= last; ++t) {
            ULONG start = 0;
            BYTE control = 0;
            if ((rc = QueryAudioTrack(&dev, static_cast<BYTE>(t), &start, &control)) != 0) {
                *error = std::string(name) + " cannot read track " + std::to_string(t) + ": " +
                         ReturnCodeText(rc);
                ok = false;
                break;
            }
            toc->tracks.push_back({t, MsfToSector(start), (control & CD_CONTROL_DATA_TRACK) != 0});
        }
    }
    CloseDrive(&dev);
    return ok;
}

bool ParseDriveName(const std::string& text, char* letter) {
    if (text.empty() || text.size() > 2) return false;
    // An ASCII letter, whatever the locale (which may count bytes above 0x7F).
    const char c = text[0];
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    if (text.size() == 2 && text[1] != ':') return false;
    *letter = static_cast<char>(c & ~0x20);
    return true;
}

char DefaultDrive() {
    std::string remembered;
    char letter = 0;
    if (ProfileGet(kAppValmor, kKeyDrive, &remembered) && ParseDriveName(remembered, &letter) &&
        CanServe(letter))
        return letter;
    std::vector<DriveEntry> drives = ListDrives();
    for (const DriveEntry& d : drives)
        if (d.IsCd() && CanServe(d.letter)) return d.letter;
    for (const DriveEntry& d : drives)
        if (d.IsCd()) return d.letter;
    return 0;
}

std::string MsfText(uint32_t sectors) {
    char buf[32];
    snprintf(buf, sizeof buf, "%02u:%02u:%02u", sectors / 4500, (sectors / 75) % 60, sectors % 75);
    return buf;
}

}  // namespace ag
