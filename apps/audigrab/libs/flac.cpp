// libFLAC, for the FLAC files of `rip` and of `mount --flac`.
#include <FLAC/metadata.h>
#include <FLAC/stream_encoder.h>

#include "libs/lazylib.h"

using ag::gFlac;

AG_FORWARD(gFlac, FLAC__StreamEncoder*, FLAC__stream_encoder_new, (void), (), nullptr)
AG_FORWARD(gFlac, void, FLAC__stream_encoder_delete, (FLAC__StreamEncoder* encoder), (encoder),
           void())
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_set_channels,
           (FLAC__StreamEncoder* encoder, uint32_t value), (encoder, value), false)
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_set_bits_per_sample,
           (FLAC__StreamEncoder* encoder, uint32_t value), (encoder, value), false)
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_set_sample_rate,
           (FLAC__StreamEncoder* encoder, uint32_t value), (encoder, value), false)
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_set_compression_level,
           (FLAC__StreamEncoder* encoder, uint32_t value), (encoder, value), false)
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_set_total_samples_estimate,
           (FLAC__StreamEncoder* encoder, FLAC__uint64 value), (encoder, value), false)
// Left out of libFLAC's public header, though the library exports it.
extern "C" FLAC__bool FLAC__stream_encoder_set_do_md5(FLAC__StreamEncoder* encoder, FLAC__bool value);
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_set_do_md5, (FLAC__StreamEncoder* encoder, FLAC__bool value),
           (encoder, value), false)
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_set_metadata,
           (FLAC__StreamEncoder* encoder, FLAC__StreamMetadata** metadata, uint32_t num_blocks),
           (encoder, metadata, num_blocks), false)
AG_FORWARD(gFlac, FLAC__StreamEncoderState, FLAC__stream_encoder_get_state,
           (const FLAC__StreamEncoder* encoder), (encoder), FLAC__STREAM_ENCODER_UNINITIALIZED)
AG_FORWARD(gFlac, FLAC__StreamEncoderInitStatus, FLAC__stream_encoder_init_FILE,
           (FLAC__StreamEncoder* encoder, FILE* file,
            FLAC__StreamEncoderProgressCallback progress_callback, void* client_data),
           (encoder, file, progress_callback, client_data),
           FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
AG_FORWARD(gFlac, FLAC__StreamEncoderInitStatus, FLAC__stream_encoder_init_stream,
           (FLAC__StreamEncoder* encoder, FLAC__StreamEncoderWriteCallback write_callback,
            FLAC__StreamEncoderSeekCallback seek_callback,
            FLAC__StreamEncoderTellCallback tell_callback,
            FLAC__StreamEncoderMetadataCallback metadata_callback, void* client_data),
           (encoder, write_callback, seek_callback, tell_callback, metadata_callback, client_data),
           FLAC__STREAM_ENCODER_INIT_STATUS_ENCODER_ERROR)
AG_FORWARD(gFlac, uint32_t, FLAC__stream_encoder_get_blocksize,
           (const FLAC__StreamEncoder* encoder), (encoder), 0)
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_finish, (FLAC__StreamEncoder* encoder),
           (encoder), false)
AG_FORWARD(gFlac, FLAC__bool, FLAC__stream_encoder_process_interleaved,
           (FLAC__StreamEncoder* encoder, const FLAC__int32 buffer[], uint32_t samples),
           (encoder, buffer, samples), false)
AG_FORWARD(gFlac, FLAC__StreamMetadata*, FLAC__metadata_object_new, (FLAC__MetadataType type),
           (type), nullptr)
AG_FORWARD(gFlac, void, FLAC__metadata_object_delete, (FLAC__StreamMetadata* object), (object),
           void())

namespace ag {

// FLAC__StreamEncoderStateString[state]: the table is the library's data.
const char* FlacEncoderStateText(int state) {
    auto names =
        static_cast<const char* const*>(LibrarySymbol(gFlac, "FLAC__StreamEncoderStateString"));
    return names ? names[state] : gFlac.problem.c_str();
}

}  // namespace ag
