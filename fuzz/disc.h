// What the disc-image and test-drive targets share: the image files their
// seeds name, and a probe that asks an opened disc source everything the
// CD-ROM driver asks of it.
#ifndef FUZZ_DISC_H
#define FUZZ_DISC_H

#include "os2/cdromdrv/backend.h"

namespace fuzz {

// Writes, once per process, into the scratch folder: "track.bin" (300 raw
// sectors; sector i holds the test drive's pattern of sector 150 + i, so
// every sector tells its place) and "disc.cue", a cue sheet of two audio
// tracks over it.
void WriteDiscFiles();

// Asks for the status, the table of contents, the texts and the reason, and
// reads sectors at the start, inside and at the end of every audio track
// (at most a few tracks), in the plain and the sub-channel slot size, each
// read twice into buffers poisoned differently. Aborts when a table of
// contents given is unsound, when a successful read leaves a byte of its
// sectors unwritten, or when it writes outside them. Without `reads` the
// sectors are left alone (a test drive whose script stalls reads: they
// never answer, by its contract).
void ProbeDisc(cdromdrv::Backend& backend, bool reads = true);

}  // namespace fuzz

#endif
