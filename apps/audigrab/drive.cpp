#include "drive.h"

#include <cctype>
#include <cstdio>

#include "cdrom/cdrom.h"
#include "os2/platform.h"
#include "profile.h"

namespace ag {

namespace {
constexpr int kDriveLetters = 26;
constexpr ULONG kKindMax = 32;
constexpr ULONG kTargetMax = 4096;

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
}  // namespace

std::vector<DriveEntry> ListDrives() {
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
    CdDevice d = ByName(letter);
    ULONG word = 0;
    ULONG rc = QueryDeviceStatus(&d, &word);
    if (rc == 0) *status = word;
    return rc;
}

std::string StatusText(uint32_t status) {
    std::string s = status & CD_STATUS_DOOR_OPEN ? "door open" : "door closed";
    s += status & CD_STATUS_NO_DISC ? ", no disc" : ", disc";
    s += status & CD_STATUS_CAN_DIGITAL_AUDIO ? ", digital audio" : ", no digital audio";
    return s;
}

bool ReadToc(char letter, Toc* toc, std::string* error) {
    char name[3] = {letter, ':', '\0'};
    CdDevice dev{};
    ULONG rc = OpenDrive(name, &dev);
    if (rc != 0) {
        *error = std::string(name) + " cannot open the drive (error " + std::to_string(rc) + ")";
        return false;
    }
    bool ok = false;
    ULONG status = 0;
    USHORT first = 0, last = 0;
    ULONG leadOut = 0;
    if ((rc = QueryDeviceStatus(&dev, &status)) != 0) {
        *error = std::string(name) + " not a CD drive, or it does not answer (error " +
                 std::to_string(rc) + ")";
    } else if (status & CD_STATUS_NO_DISC) {
        *error = std::string(name) + " no disc in the drive";
    } else if (status & CD_STATUS_DOOR_OPEN) {
        *error = std::string(name) + " the drive's door is open";
    } else if ((rc = QueryAudioDisc(&dev, &first, &last, &leadOut)) != 0) {
        *error = std::string(name) + " cannot read the disc's table of contents (error " +
                 std::to_string(rc) + ")";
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
                *error = std::string(name) + " cannot read track " + std::to_string(t) +
                         " (error " + std::to_string(rc) + ")";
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
    if (!isalpha(static_cast<unsigned char>(text[0]))) return false;
    if (text.size() == 2 && text[1] != ':') return false;
    *letter = static_cast<char>(toupper(static_cast<unsigned char>(text[0])));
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
