// The OS service layer: one dispatcher, SysCall, between the system's code and
// the control program's file, speaker, timer and thread services, thin
// wrappers over it, and the memory blocks the whole system allocates.
//
// The layer keeps no state of its own. Every call works only on the request
// and buffers its caller hands over, so several threads may use it at once as
// long as each uses its own requests.
#ifndef SUPPORT_SYSCALL_H
#define SUPPORT_SYSCALL_H

#include "os2/dos.h"

// Size of the FILESTATUS3 buffer that SYS_FILEINFO, SysFileStatus and
// SysPathStatus fill.
constexpr ULONG kFileStatusSize = 24;
static_assert(sizeof(FILESTATUS3) == kFileStatusSize, "FILESTATUS3 is 24 bytes");

// Bytes every block from AllocBlock has beyond the size asked for.
constexpr ULONG kBlockExtra = 1000;

// Stack of every thread started through SYS_THREAD_START.
constexpr ULONG kSysThreadStack = 14000;

// The request record of one file or one thread. The caller owns it (usually
// on its own stack) and keeps it from SysOpen to SysClose. Numeric fields are
// 32 bits wide; the fields that carry an address (path, buffer,
// extAttributes) are pointer-sized.
//
// For a thread: `path` holds the argument handed to the thread routine,
// `buffer` the routine itself, `count` the thread id.
struct SysRequest {
    const char* path;     // file name (kept alive by the caller) / thread argument
    void* buffer;         // transfer buffer / thread routine
    ULONG count;          // bytes to read or write / thread id
    ULONG actual;         // bytes read or written
    LONG distance;        // signed distance of a seek
    ULONG position;       // file pointer after a seek
    HFILE handle;         // the open file's handle
    ULONG action;         // what the open did: FILE_EXISTED, FILE_CREATED, FILE_TRUNCATED
    ULONG attribute;      // attribute of a file the open creates
    ULONG openFlags;      // the system's open flags
    ULONG openMode;       // the system's open mode
    void* extAttributes;  // extended-attribute buffer of the open; always null
    ULONG method;         // seek origin: FILE_BEGIN, FILE_CURRENT, FILE_END
};

// Operation codes of SysCall. Any other code does nothing and returns 0.
constexpr ULONG SYS_OPEN = 0x2101;
constexpr ULONG SYS_CLOSE = 0x2102;
constexpr ULONG SYS_READ = 0x2103;
constexpr ULONG SYS_WRITE = 0x2104;
constexpr ULONG SYS_SEEK = 0x2105;
constexpr ULONG SYS_DELETE = 0x2106;
constexpr ULONG SYS_MAKEDIR = 0x2107;
constexpr ULONG SYS_REMOVEDIR = 0x2108;
constexpr ULONG SYS_FILEINFO = 0x210A;
constexpr ULONG SYS_BEEP = 0x2110;
constexpr ULONG SYS_SLEEP = 0x2111;
constexpr ULONG SYS_THREAD_START = 0x2112;
constexpr ULONG SYS_THREAD_SUSPEND = 0x2113;
constexpr ULONG SYS_THREAD_RESUME = 0x2114;
constexpr ULONG SYS_THREAD_WAIT = 0x2115;
constexpr ULONG SYS_THREAD_END = 0x2116;

// Open flags of SysOpen.
constexpr ULONG SYSOPEN_CREATE = 0x01;
constexpr ULONG SYSOPEN_REPLACE = 0x02;
constexpr ULONG SYSOPEN_EXISTING = 0x04;
constexpr ULONG SYSOPEN_READ = 0x10;
constexpr ULONG SYSOPEN_WRITE = 0x20;
constexpr ULONG SYSOPEN_DEVICE = 0x100;

// Origins of SysSeek (any other value counts as SYSSEEK_BEGIN).
constexpr ULONG SYSSEEK_BEGIN = 1;
constexpr ULONG SYSSEEK_CURRENT = 2;
constexpr ULONG SYSSEEK_END = 3;

// The routine of a thread started by SysStartThread: the control program's
// thread routine, receiving the pointer-sized argument given there.
typedef PFNTHREAD SysThreadRoutine;

// The one dispatcher. `argument` is, by operation, the address of a
// SysRequest, the address of a path text, or a number (frequency,
// milliseconds); `extra` is the FILESTATUS3 buffer's address for SYS_FILEINFO
// and the beep's duration for SYS_BEEP. Both are pointer-sized so that an
// address passes whole on a 64-bit build. Returns the system's return code
// for SYS_OPEN and SYS_FILEINFO, 0 for every other code.
ULONG SysCall(ULONG code, LPARAM argument, LPARAM extra);

// Opens `path` with the SYSOPEN_* flags into `request` (which also keeps the
// path). Returns the open's return code, 0 on success.
ULONG SysOpen(SysRequest* request, const char* path, ULONG flags);
// Closes the request's file; returns 0.
ULONG SysClose(SysRequest* request);
// Read or write `count` bytes through `buffer`; return the count transferred
// (0 on failure).
ULONG SysRead(SysRequest* request, void* buffer, ULONG count);
ULONG SysWrite(SysRequest* request, const void* buffer, ULONG count);
// Moves the file pointer by `distance` from `origin` (SYSSEEK_*); returns 0,
// the new pointer is in request->position.
ULONG SysSeek(SysRequest* request, LONG distance, ULONG origin);
// Status of a file through an open of its own: returns 0, or the open's code.
ULONG SysFileStatus(const char* path, FILESTATUS3* status);
// Status of a file or directory by path (DosQueryPathInfo); its return code.
ULONG SysPathStatus(const char* path, FILESTATUS3* status);
// Size of a file in bytes; 0 when its status cannot be had.
ULONG SysFileSize(const char* path);
// Create and remove a directory; both return 0.
ULONG SysMakeDir(const char* path);
ULONG SysRemoveDir(const char* path);
// A tone (frequency in hertz, duration in milliseconds) and a pause; return 0.
ULONG SysBeep(ULONG frequency, ULONG duration);
ULONG SysSleep(ULONG milliseconds);
// Starts `routine(argument)` on a thread of its own with a 14000-byte stack;
// its id goes to request->count (request may be null). Returns 0.
ULONG SysStartThread(SysRequest* request, SysThreadRoutine routine, LPARAM argument);
// Suspend, wait for the end of (the id of the thread that ended goes back to
// request->count) and end (the calling thread; does not return) a thread.
ULONG SysSuspendThread(SysRequest* request);
ULONG SysWaitThread(SysRequest* request);
ULONG SysEndThread(SysRequest* request);

// A zero-filled memory object of its own, committed at once, kBlockExtra
// bytes larger than `size`. Null when the system refuses.
void* AllocBlock(ULONG size);
// Releases a block from AllocBlock; the system's return code.
ULONG FreeBlock(void* block);

#endif
