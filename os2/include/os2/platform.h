// Services of the platform stand-in that have no counterpart on the home
// platform: configuration paths, the drive table, diagnostics and counters
// that tests read. Only platform modules, applications and tests include
// this header; the system's own code (ioproc/, cdrom/, samples/, support/,
// companion/) never does.
#ifndef OS2_PLATFORM_H
#define OS2_PLATFORM_H

#include "os2/os2def.h"

OS2_BEGIN_DECLS

// The user's configuration directory of the platform: $XDG_CONFIG_HOME/audigrab,
// else $HOME/.config/audigrab. Not created. Valid for the life of the process.
OS2_API const char* PlatformConfigDir(void);

// Non-zero when diagnostics were asked for (environment variable OS2_DIAG set
// and not "0"). Platform modules then explain skipped or refused input on stderr.
OS2_API int PlatformDiagnostics(void);

// Writes one diagnostic line "os2: <module>: <text>" to stderr when
// diagnostics are on; printf-style.
OS2_API void PlatformDiag(const char* module, const char* fmt, ...)
    __attribute__((format(printf, 2, 3)));

// Translates an errno value to the home platform's return code. The one place
// where that mapping lives.
OS2_API APIRET PlatformErrnoToRc(int err);

// Resolves a path of the home platform's form to the POSIX path it names.
// "X:\a\b" uses the drive table entry of X (kind dir) and "X:a" that drive's
// current directory; any other path has its backslashes turned into slashes
// and is otherwise unchanged. Writes at most cb bytes including the NUL.
// Returns 0, ERROR_INVALID_DRIVE for a letter without a dir drive,
// ERROR_FILENAME_EXCED_RANGE when the result does not fit, or
// ERROR_INVALID_PARAMETER for null arguments.
OS2_API APIRET PlatformResolvePath(PCSZ os2Path, char* posixPath, ULONG cb);

// Forgets the drive table so that the next use reads it again (tests change
// OS2_DRIVES between cases). Handles already open stay valid.
OS2_API void PlatformReloadDrives(void);

// Describes drive letter ('A'..'Z'): writes its kind ("dir", "cd", "image",
// "test") and target into the buffers (either may be null). Returns 0, or
// ERROR_INVALID_DRIVE when the letter has no drive.
OS2_API APIRET PlatformQueryDrive(char letter, char* kind, ULONG cbKind, char* target,
                                  ULONG cbTarget);

// Number of handles from DosOpen currently open, all kinds, and those open on
// drives (DASD handles). Tests use these to prove that nothing leaks.
OS2_API ULONG PlatformOpenHandleCount(void);
OS2_API ULONG PlatformOpenDriveHandleCount(void);

// Number of live memory objects (DosAllocMem not yet released by
// DosFreeMem). Tests use it to prove that nothing leaks a block.
OS2_API ULONG PlatformMemoryObjectCount(void);

// Registers a resource of module hmod (0: the executable). Called by the code
// that the build generates for each compiled-in resource, before main. The
// data stay owned by the caller and must live as long as the process.
OS2_API void PlatformRegisterResource(HMODULE hmod, ULONG idType, ULONG idName,
                                      const void* data, ULONG size);

OS2_END_DECLS

#endif
