// Services of the multimedia I/O layer that have no counterpart on the home
// platform: which registry file of installed IOProcs is in use, and reading
// it again. Only platform modules, applications and tests include this
// header; the system's own code never does.
//
// The registry file is found in this order:
//   1. the file named by the environment variable MMPM2_INI, when it is set
//      and not empty (a missing file then means "no installed IOProcs": an
//      explicit choice is never replaced by another file);
//   2. mmpm2.ini in the platform's configuration directory
//      (PlatformConfigDir()), when that file exists;
//   3. mmpm2.ini beside libos2mmio.so itself, where the build and
//      `cmake --install` put the registry of the IOProcs they built, so
//      that an installed system finds its IOProcs without any variable.
//
// Its format, one IOProc a line, fields separated by blanks or tabs, a field
// with blanks in double quotes, "#" starting a comment:
//
//   # fourcc  module        type        media  extension
//   CDDA      audigrab.so   fileformat  audio  CDA
//
//   fourcc     1 to 4 characters, padded with blanks as mmioStringToFOURCC
//              pads them; case kept. "DOS " and "MEM " are built in and may
//              not be registered.
//   module     path of the module; a relative path counts from the folder
//              of the registry file. Loaded once per process with dlopen
//              (RTLD_NOW | RTLD_LOCAL); its entry point is the symbol
//              MMIOENTRY.
//   type       fileformat, storagesystem or dataformat.
//   media      audio, image, midi, compound, other, unknown or digitalvideo.
//   extension  1 to 4 characters without the dot, matched without regard to
//              case by mmioOpen; "-" for none.
//
// A line that does not parse, a code registered twice (the first line
// wins), a module that cannot be loaded or lacks MMIOENTRY: that line is
// skipped (explained on stderr when PlatformDiagnostics() is on) and every
// other line still counts.
#ifndef OS2_MMIOREG_H
#define OS2_MMIOREG_H

#include "os2/os2def.h"

OS2_BEGIN_DECLS

// Writes the path of the registry file in use (found as above, whether or
// not it exists) into buffer, at most cb bytes with the NUL. Returns 0,
// ERROR_BUFFER_OVERFLOW when it does not fit (nothing written), or
// ERROR_INVALID_PARAMETER for a null buffer.
OS2_API APIRET PlatformIOProcRegistryPath(char* buffer, ULONG cb);

// Forgets the registry so that the next use finds and reads it again (tests
// change MMPM2_INI between cases). Modules already loaded stay loaded, files
// already open stay valid, IOProcs installed with mmioInstallIOProc stay
// installed.
OS2_API void PlatformReloadIOProcs(void);

OS2_END_DECLS

#endif
