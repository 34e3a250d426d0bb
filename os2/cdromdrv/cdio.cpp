// Real drives (kind cd) through libcdio. Disc images never come here: every
// image format has a reader of our own (cueimage, tocimage, nrgimage).
// libcdio gives the table of contents (its LSN 0 is sector 150 here) and raw
// audio sectors; the driver keeps its own limits, since libcdio returns a
// data sector's raw bytes as audio and lets a read run one sector past the
// end.
//
// A drive is opened when first used and opened again after a reset or when
// libcdio reports a media change, so that a new disc's table is read. Its
// status word: door open from the tray status, no disc when no table of
// contents can be read, digital audio when the drive says it reads CD-DA.
// A device that cannot be opened at all (no such node, no permission, not a
// CD device) is no drive: DosOpen of its letter fails, as it would where the
// device is missing, and the reason says why; each later DosOpen tries again.
// libcdio's messages go to the diagnostics. A drive that stops answering
// holds a request no longer than libcdio's command timeouts, which are
// bounded here (where libcdio sends the drive MMC commands itself).
#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <cdio/mmc.h>
#include <cdio/mmc_util.h>

#include <fcntl.h>
#include <linux/cdrom.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "backend.h"
#include "os2/platform.h"

namespace cdromdrv {
namespace {

void LogToDiag(cdio_log_level_t level, const char* message) {
    if (level >= CDIO_LOG_INFO) PlatformDiag("cdromdrv", "libcdio: %s", message);
}

// A read of at most 20 sectors that takes longer than this is given up (the
// default is three minutes); other commands keep libcdio's 6 seconds.
constexpr uint32_t kReadTimeoutMs = 20000;
constexpr uint32_t kCommandTimeoutMs = 6000;

// Once per process, before libcdio is first used: its messages to the
// diagnostics, its timeouts bounded.
void SetUpLibcdio() {
    static std::once_flag once;
    std::call_once(once, [] {
        cdio_log_set_handler(LogToDiag);
        SetLibcdioTimeouts(kReadTimeoutMs, kCommandTimeoutMs);
    });
}

struct CdioDisc : Backend {
    std::mutex mutex;
    std::string source;
    CdIo_t* cdio = nullptr;
    std::shared_ptr<const Toc> toc;
    bool digitalAudio = false;
    std::string why;  // without a table of contents: the reason, in words
    APIRET openRc = NO_ERROR;  // why the device itself cannot be opened, else 0

    explicit CdioDisc(std::string src) : source(std::move(src)) {}
    ~CdioDisc() override {
        if (cdio) cdio_destroy(cdio);
    }

    // (Re)opens the source and reads its table. Caller holds mutex.
    void LoadLocked() {
        if (cdio) cdio_destroy(cdio);
        cdio = nullptr;
        toc.reset();
        // libcdio says only that an open failed, and opens what is no CD
        // device (/dev/null) as a drive without a disc: the system's own open
        // and the CD-ROM layer's capability request say why.
        int fd = open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        int err = errno;
        const bool isCd = fd >= 0 && ioctl(fd, CDROM_GET_CAPABILITY, 0) >= 0;
        if (fd >= 0) close(fd);
        if (fd < 0) {
            why = "cannot open the drive: " + ErrnoText(err);
            openRc = PlatformErrnoToRc(err);
        } else if (!isCd) {
            why = "cannot open the drive: not a CD device";
            openRc = ERROR_BAD_UNIT;
        } else {
            cdio = cdio_open(source.c_str(), DRIVER_DEVICE);
            if (!cdio) why = "cannot open the drive: not a CD drive libcdio can use";
            openRc = cdio ? NO_ERROR : ERROR_BAD_UNIT;
        }
        if (!cdio) {
            PlatformDiag("cdromdrv", "%s: %s; the drive reports no disc", source.c_str(), why.c_str());
            digitalAudio = false;
            return;
        }
        why = "no disc in the drive";
        cdio_drive_read_cap_t read = 0;
        cdio_drive_write_cap_t write = 0;
        cdio_drive_misc_cap_t misc = 0;
        cdio_get_drive_cap(cdio, &read, &write, &misc);
        digitalAudio = (read & CDIO_DRIVE_CAP_READ_CD_DA) && !(read & CDIO_DRIVE_CAP_ERROR);
        track_t first = cdio_get_first_track_num(cdio);
        track_t count = cdio_get_num_tracks(cdio);
        if (first == CDIO_INVALID_TRACK || count == CDIO_INVALID_TRACK || count == 0) {
            PlatformDiag("cdromdrv", "%s: no table of contents", source.c_str());
            return;
        }
        auto t = std::make_shared<Toc>();
        for (unsigned n = first; n < unsigned(first) + count; ++n) {
            lsn_t lsn = cdio_get_track_lsn(cdio, static_cast<track_t>(n));
            if (lsn == CDIO_INVALID_LSN || lsn < 0) {
                PlatformDiag("cdromdrv", "%s: track %u has no start", source.c_str(), n);
                return;
            }
            TrackEntry e;
            e.number = static_cast<uint8_t>(n);
            e.start = static_cast<uint32_t>(lsn) + kLeadInSectors;
            track_format_t fmt = cdio_get_track_format(cdio, static_cast<track_t>(n));
            e.control = static_cast<uint8_t>(
                (fmt != TRACK_FORMAT_AUDIO ? kControlData : 0) |
                (cdio_get_track_copy_permit(cdio, static_cast<track_t>(n)) == CDIO_TRACK_FLAG_TRUE
                     ? kControlCopyPermitted : 0) |
                (fmt == TRACK_FORMAT_AUDIO && cdio_get_track_channels(cdio, static_cast<track_t>(n)) == 4
                     ? kControlFourChannel : 0));
            t->tracks.push_back(e);
        }
        lsn_t leadOut = cdio_get_track_lsn(cdio, CDIO_CDROM_LEADOUT_TRACK);
        if (leadOut == CDIO_INVALID_LSN || leadOut < 0) {
            PlatformDiag("cdromdrv", "%s: no lead-out", source.c_str());
            return;
        }
        t->leadOut = static_cast<uint32_t>(leadOut) + kLeadInSectors;
        t->first = t->tracks.front().number;
        t->last = t->tracks.back().number;
        std::string why = CheckToc(*t);
        if (!why.empty()) {
            PlatformDiag("cdromdrv", "%s: %s; the drive reports no disc", source.c_str(), why.c_str());
            this->why = why;
            return;
        }
        toc = t;
        this->why.clear();
    }

    // The disc may have changed since the table was read.
    void RefreshLocked() {
        if (!cdio || cdio_get_media_changed(cdio) == 1) LoadLocked();
    }

    APIRET OpenCheck() override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cdio) LoadLocked();
        return openRc;
    }
    APIRET Status(ULONG* word) override {
        std::lock_guard<std::mutex> lock(mutex);
        RefreshLocked();
        ULONG w = digitalAudio ? kStatusDigitalAudio : 0;
        if (!toc) w |= kStatusNoDisc;
        if (cdio && mmc_get_tray_status(cdio) == 1) w |= kStatusDoorOpen;
        *word = w;
        return NO_ERROR;
    }
    APIRET GetToc(std::shared_ptr<const Toc>* out) override {
        std::lock_guard<std::mutex> lock(mutex);
        RefreshLocked();
        if (!toc) return ERROR_NOT_READY;
        *out = toc;
        return NO_ERROR;
    }
    APIRET ReadAudio(uint32_t start, uint32_t count, uint8_t* out, size_t stride) override {
        std::lock_guard<std::mutex> lock(mutex);
        if (!cdio || !toc) return ERROR_NOT_READY;
        if (stride == kRawSectorBytes) {
            driver_return_code_t rc = cdio_read_audio_sectors(
                cdio, out, static_cast<lsn_t>(start - kLeadInSectors), count);
            return rc == DRIVER_OP_SUCCESS ? NO_ERROR : ERROR_READ_FAULT;
        }
        for (uint32_t i = 0; i < count; ++i) {
            driver_return_code_t rc = cdio_read_audio_sector(
                cdio, out + i * stride, static_cast<lsn_t>(start + i - kLeadInSectors));
            if (rc != DRIVER_OP_SUCCESS) return ERROR_READ_FAULT;
        }
        return NO_ERROR;
    }
    std::string Reason() override {
        std::lock_guard<std::mutex> lock(mutex);
        RefreshLocked();
        return toc ? std::string() : why;
    }
    APIRET Reset() override {
        std::lock_guard<std::mutex> lock(mutex);
        LoadLocked();
        return toc ? NO_ERROR : ERROR_NOT_READY;
    }
};

}  // namespace

std::shared_ptr<Backend> OpenCdioDevice(const std::string& device) {
    SetUpLibcdio();
    auto disc = std::make_shared<CdioDisc>(device);
    std::lock_guard<std::mutex> lock(disc->mutex);
    disc->LoadLocked();
    return disc;
}

std::vector<std::string> ListCdioDevices() {
    SetUpLibcdio();
    std::vector<std::string> out;
    char** list = cdio_get_devices(DRIVER_DEVICE);
    if (list) {
        for (char** p = list; *p; ++p) out.push_back(*p);
        cdio_free_device_list(list);
    }
    return out;
}

}  // namespace cdromdrv
