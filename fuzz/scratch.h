// The one helper the fuzz targets share: scratch files for parsers that read
// a path. Every target of a process writes into one folder of its own,
// audigrab-fuzz-<pid>, made on first use below $TMPDIR (else /dev/shm, else
// /tmp) and removed with its files when the process ends normally; the
// folders of processes that ended otherwise (a crash, a timeout, a kill) are
// removed by the next target that makes its own. XDG_CONFIG_HOME points into
// that folder from then on, so that no target reads or changes the user's
// configuration.
#ifndef FUZZ_SCRATCH_H
#define FUZZ_SCRATCH_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// The scratch folder, without a trailing "/".
const std::string& ScratchDir();

// Writes data[0..size) as the file `name` in the scratch folder, replacing
// what it held, and gives its path (valid for the process's life). Aborts
// when the file cannot be written: a parser must never be run on a stale
// file. The file is written through a descriptor kept open from its first
// write (one or two system calls an input instead of an open, a write and a
// close), so a target must not remove or rename it.
const std::string& WriteScratch(const char* name, const uint8_t* data, size_t size);
const std::string& WriteScratch(const char* name, const std::string& text);

}  // namespace fuzz

#endif
