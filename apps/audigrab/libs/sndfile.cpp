// libsndfile, for the sound files of copy, sum, rip, verify and mount: it
// brings the libraries of its codecs (FLAC, Vorbis, Opus, MPEG), which the
// other commands, and a copy to raw PCM, never load.
#include <sndfile.h>
#include <unistd.h>

#include "libs/lazylib.h"

using ag::gSndfile;

AG_FORWARD(gSndfile, SNDFILE*, sf_open, (const char* path, int mode, SF_INFO* sfinfo),
           (path, mode, sfinfo), nullptr)
AG_FORWARD(gSndfile, SNDFILE*, sf_open_virtual,
           (SF_VIRTUAL_IO* sfvirtual, int mode, SF_INFO* sfinfo, void* user_data),
           (sfvirtual, mode, sfinfo, user_data), nullptr)
// As the library does with a descriptor it cannot open: one it was to own is
// closed.
AG_FORWARD(gSndfile, SNDFILE*, sf_open_fd, (int fd, int mode, SF_INFO* sfinfo, int close_desc),
           (fd, mode, sfinfo, close_desc), ((close_desc ? ::close(fd) : 0), nullptr))
AG_FORWARD(gSndfile, int, sf_error, (SNDFILE* sndfile), (sndfile), SF_ERR_SYSTEM)
AG_FORWARD(gSndfile, const char*, sf_strerror, (SNDFILE* sndfile), (sndfile),
           gSndfile.problem.c_str())
AG_FORWARD(gSndfile, const char*, sf_error_number, (int errnum), (errnum),
           gSndfile.problem.c_str())
AG_FORWARD(gSndfile, int, sf_format_check, (const SF_INFO* info), (info), 0)
AG_FORWARD(gSndfile, sf_count_t, sf_write_raw, (SNDFILE* sndfile, const void* ptr, sf_count_t bytes),
           (sndfile, ptr, bytes), 0)
AG_FORWARD(gSndfile, sf_count_t, sf_readf_short, (SNDFILE* sndfile, short* ptr, sf_count_t frames),
           (sndfile, ptr, frames), 0)
AG_FORWARD(gSndfile, sf_count_t, sf_read_short, (SNDFILE* sndfile, short* ptr, sf_count_t items),
           (sndfile, ptr, items), 0)
AG_FORWARD(gSndfile, sf_count_t, sf_write_short,
           (SNDFILE* sndfile, const short* ptr, sf_count_t items), (sndfile, ptr, items), 0)
AG_FORWARD(gSndfile, sf_count_t, sf_write_int, (SNDFILE* sndfile, const int* ptr, sf_count_t items),
           (sndfile, ptr, items), 0)
AG_FORWARD(gSndfile, int, sf_close, (SNDFILE* sndfile), (sndfile), 0)
AG_FORWARD(gSndfile, void, sf_write_sync, (SNDFILE* sndfile), (sndfile), void())
