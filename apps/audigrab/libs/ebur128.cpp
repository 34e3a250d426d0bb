// libebur128, for the ReplayGain values of `rip`.
#include <ebur128.h>

#include "libs/lazylib.h"

using ag::gEbur128;

AG_FORWARD(gEbur128, ebur128_state*, ebur128_init,
           (unsigned int channels, unsigned long samplerate, int mode),
           (channels, samplerate, mode), nullptr)
AG_FORWARD(gEbur128, void, ebur128_destroy, (ebur128_state** st), (st), void())
AG_FORWARD(gEbur128, int, ebur128_add_frames_short,
           (ebur128_state* st, const short* src, size_t frames), (st, src, frames),
           EBUR128_ERROR_NOMEM)
AG_FORWARD(gEbur128, int, ebur128_loudness_global, (ebur128_state* st, double* out), (st, out),
           EBUR128_ERROR_NOMEM)
AG_FORWARD(gEbur128, int, ebur128_loudness_global_multiple,
           (ebur128_state** sts, size_t size, double* out), (sts, size, out), EBUR128_ERROR_NOMEM)
