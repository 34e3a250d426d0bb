// Process-wide state of the mmio module shared between its files: the IOProcs
// MMIO knows (installed at run time, the registry, the built-in storage
// systems), the table of open files, and the choice of IOProc for a file.
// Not installed; only the files of this module include it.
#ifndef OS2_MMIO_INTERNAL_H
#define OS2_MMIO_INTERNAL_H

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "os2/mmio.h"

namespace os2mmio {

// One IOProc as MMIO knows it.
struct IoProc {
    FOURCC fcc = 0;
    PMMIOPROC proc = nullptr;
    ULONG type = 0;        // MMIO_IOPROC_*; 0 for one installed at run time
    ULONG media = 0;       // MMIO_MEDIATYPE_*; 0 for one installed at run time
    std::string ext;       // upper case, no dot; empty for none
    std::string module;    // path the module was loaded from; empty if none
};

// The IOProc of a four-character code: installed at run time (the latest
// first), then the registry, then the built-in storage systems.
bool FindIoProc(FOURCC fcc, IoProc& out);

// The first registry IOProc whose extension is `ext` (any case).
bool FindIoProcByExtension(const std::string& ext, IoProc& out);

// Every IOProc in the order of FindIoProc; a code shadowed by an earlier one
// appears once.
std::vector<IoProc> ListIoProcs();

// The built-in storage systems (storage.cpp).
LONG APIENTRY DosIoProc(PVOID pmmioinfo, USHORT usMsg, LPARAM lParam1, LPARAM lParam2);
LONG APIENTRY MemIoProc(PVOID pmmioinfo, USHORT usMsg, LPARAM lParam1, LPARAM lParam2);

// One open file. `info` is the MMIOINFO its IOProc receives with every
// message; it lives at a fixed address until the file is closed. `lock`
// keeps one message at a time per file; it is recursive so that an IOProc
// may reach its own file again while it answers.
struct MmioFile {
    std::recursive_mutex lock;
    MMIOINFO info{};
    PMMIOPROC proc = nullptr;
};

// A handle number that no file has had before in this process.
HMMIO NewHandle();
// Makes an opened file reachable under its handle.
void AddFile(HMMIO h, const std::shared_ptr<MmioFile>& file);
// The open file of a handle, or null.
std::shared_ptr<MmioFile> LookupFile(HMMIO h);
// Removes a handle from the table and hands its file back, or null.
std::shared_ptr<MmioFile> RemoveFile(HMMIO h);

// The IOProc mmioOpen would give a named file: by extension from the
// registry, else (unless MMIO_NOIDENTIFY) the first file-format IOProc that
// recognises the name, else (unless MMIO_CREATE or MMIO_DELETE) the first
// that recognises the contents, else the file's storage system. Returns 0
// with `out` set, or an MMIOERR_ code.
ULONG ChooseIoProcForName(PSZ name, const MMIOINFO& info, ULONG flags, IoProc& out);

}  // namespace os2mmio

#endif
