// libcdio, loaded when a real drive (kind cd) is first opened or the
// default drive table looks for CD drives, not when the driver module is
// loaded: a process that reads disc images never needs it (every image
// format has a reader of its own). The calls cdio.cpp makes are defined here
// under libcdio's own names and forwarded to the library once it is loaded;
// they stay inside this module (hidden, as everything the module does not
// export). Without the library a drive cannot be opened (cdio_open gives
// null) and the default table finds no CD drives; the diagnostics say why.
#include <cdio/cdio.h>
#include <cdio/logging.h>
#include <cdio/mmc.h>
#include <cdio/mmc_util.h>
#include <dlfcn.h>

#include <mutex>

#include "backend.h"
#include "os2/platform.h"

namespace cdromdrv {
namespace {

constexpr const char* kLibrary = "libcdio.so.19";

// Loaded once per process, on first use; thread-safe. Null when it cannot be.
void* Library() {
    static void* library = [] {
        void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
        if (!handle) PlatformDiag("cdromdrv", "%s cannot be loaded: %s", kLibrary, dlerror());
        return handle;
    }();
    return library;
}

void* Symbol(const char* name) {
    void* library = Library();
    return library ? dlsym(library, name) : nullptr;
}

}  // namespace

void SetLibcdioTimeouts(uint32_t readMs, uint32_t commandMs) {
    if (auto* read = static_cast<uint32_t*>(Symbol("mmc_read_timeout_ms"))) *read = readMs;
    if (auto* command = static_cast<uint32_t*>(Symbol("mmc_timeout_ms"))) *command = commandMs;
}

}  // namespace cdromdrv

// Defines `name`: libcdio's function, called with `args`; `failure` when
// the library or the function cannot be had.
#define CDIO_FORWARD(result, name, params, args, failure)                                      \
    extern "C" result name params {                                                            \
        using Function = result(*) params;                                                     \
        static const Function real = reinterpret_cast<Function>(cdromdrv::Symbol(#name));      \
        if (!real) return failure;                                                             \
        return real args;                                                                      \
    }

CDIO_FORWARD(cdio_log_handler_t, cdio_log_set_handler, (cdio_log_handler_t new_handler),
             (new_handler), nullptr)
CDIO_FORWARD(CdIo_t*, cdio_open, (const char* psz_source, driver_id_t driver_id),
             (psz_source, driver_id), nullptr)
CDIO_FORWARD(void, cdio_destroy, (CdIo_t* p_cdio), (p_cdio), void())
CDIO_FORWARD(void, cdio_get_drive_cap,
             (const CdIo_t* p_cdio, cdio_drive_read_cap_t* p_read_cap,
              cdio_drive_write_cap_t* p_write_cap, cdio_drive_misc_cap_t* p_misc_cap),
             (p_cdio, p_read_cap, p_write_cap, p_misc_cap), void())
CDIO_FORWARD(track_t, cdio_get_first_track_num, (const CdIo_t* p_cdio), (p_cdio),
             CDIO_INVALID_TRACK)
CDIO_FORWARD(track_t, cdio_get_num_tracks, (const CdIo_t* p_cdio), (p_cdio), CDIO_INVALID_TRACK)
CDIO_FORWARD(lsn_t, cdio_get_track_lsn, (const CdIo_t* p_cdio, track_t i_track),
             (p_cdio, i_track), CDIO_INVALID_LSN)
CDIO_FORWARD(track_format_t, cdio_get_track_format, (const CdIo_t* p_cdio, track_t i_track),
             (p_cdio, i_track), TRACK_FORMAT_ERROR)
CDIO_FORWARD(track_flag_t, cdio_get_track_copy_permit, (const CdIo_t* p_cdio, track_t i_track),
             (p_cdio, i_track), CDIO_TRACK_FLAG_ERROR)
CDIO_FORWARD(int, cdio_get_track_channels, (const CdIo_t* p_cdio, track_t i_track),
             (p_cdio, i_track), -1)
CDIO_FORWARD(int, cdio_get_media_changed, (CdIo_t* p_cdio), (p_cdio), -1)
CDIO_FORWARD(int, mmc_get_tray_status, (const CdIo_t* p_cdio), (p_cdio), -1)
CDIO_FORWARD(driver_return_code_t, cdio_read_audio_sectors,
             (const CdIo_t* p_cdio, void* p_buf, lsn_t i_lsn, uint32_t i_blocks),
             (p_cdio, p_buf, i_lsn, i_blocks), DRIVER_OP_ERROR)
CDIO_FORWARD(driver_return_code_t, cdio_read_audio_sector,
             (const CdIo_t* p_cdio, void* p_buf, lsn_t i_lsn), (p_cdio, p_buf, i_lsn),
             DRIVER_OP_ERROR)
CDIO_FORWARD(char**, cdio_get_devices, (driver_id_t driver_id), (driver_id), nullptr)
CDIO_FORWARD(void, cdio_free_device_list, (char* device_list[]), (device_list), void())
