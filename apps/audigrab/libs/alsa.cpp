// ALSA, for `play`.
#include <alsa/asoundlib.h>

#include <cerrno>

#include "libs/lazylib.h"

using ag::gAlsa;

AG_FORWARD(gAlsa, int, snd_lib_error_set_handler, (snd_lib_error_handler_t handler), (handler), 0)
AG_FORWARD(gAlsa, int, snd_pcm_open,
           (snd_pcm_t** pcm, const char* name, snd_pcm_stream_t stream, int mode),
           (pcm, name, stream, mode), -ENOENT)
AG_FORWARD(gAlsa, int, snd_pcm_set_params,
           (snd_pcm_t* pcm, snd_pcm_format_t format, snd_pcm_access_t access, unsigned int channels,
            unsigned int rate, int soft_resample, unsigned int latency),
           (pcm, format, access, channels, rate, soft_resample, latency), -ENOENT)
AG_FORWARD(gAlsa, snd_pcm_sframes_t, snd_pcm_writei,
           (snd_pcm_t* pcm, const void* buffer, snd_pcm_uframes_t size), (pcm, buffer, size),
           -EIO)
AG_FORWARD(gAlsa, int, snd_pcm_recover, (snd_pcm_t* pcm, int err, int silent), (pcm, err, silent),
           err)
AG_FORWARD(gAlsa, int, snd_pcm_delay, (snd_pcm_t* pcm, snd_pcm_sframes_t* delayp), (pcm, delayp),
           -EIO)
AG_FORWARD(gAlsa, int, snd_pcm_drain, (snd_pcm_t* pcm), (pcm), -EIO)
AG_FORWARD(gAlsa, int, snd_pcm_drop, (snd_pcm_t* pcm), (pcm), -EIO)
AG_FORWARD(gAlsa, int, snd_pcm_close, (snd_pcm_t* pcm), (pcm), 0)
AG_FORWARD(gAlsa, const char*, snd_strerror, (int errnum), (errnum), gAlsa.problem.c_str())
