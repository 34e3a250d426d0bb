// nettle's SHA-256 (the rip log's seal) and MD5 (a FLAC file's audio
// signature), and zlib's CRC-32 (a rip's copy and test CRCs), for `rip` and
// `verify`.
#include <nettle/md5.h>
#include <nettle/sha2.h>
#include <zlib.h>

#include "libs/lazylib.h"

using ag::gNettle;
using ag::gZlib;

AG_FORWARD(gNettle, void, nettle_sha256_init, (struct sha256_ctx* ctx), (ctx),
           ::ag::EndWithoutFunction(gNettle, "nettle_sha256_init"))
AG_FORWARD(gNettle, void, nettle_sha256_update,
           (struct sha256_ctx* ctx, size_t length, const uint8_t* data), (ctx, length, data),
           ::ag::EndWithoutFunction(gNettle, "nettle_sha256_update"))
AG_FORWARD(gNettle, void, nettle_sha256_digest,
           (struct sha256_ctx* ctx, size_t length, uint8_t* digest), (ctx, length, digest),
           ::ag::EndWithoutFunction(gNettle, "nettle_sha256_digest"))
AG_FORWARD(gNettle, void, nettle_md5_init, (struct md5_ctx* ctx), (ctx),
           ::ag::EndWithoutFunction(gNettle, "nettle_md5_init"))
AG_FORWARD(gNettle, void, nettle_md5_update,
           (struct md5_ctx* ctx, size_t length, const uint8_t* data), (ctx, length, data),
           ::ag::EndWithoutFunction(gNettle, "nettle_md5_update"))
AG_FORWARD(gNettle, void, nettle_md5_digest, (struct md5_ctx* ctx, size_t length, uint8_t* digest),
           (ctx, length, digest), ::ag::EndWithoutFunction(gNettle, "nettle_md5_digest"))
AG_FORWARD(gZlib, uLong, crc32, (uLong crc, const Bytef* buf, uInt len), (crc, buf, len),
           (::ag::EndWithoutFunction(gZlib, "crc32"), 0))
