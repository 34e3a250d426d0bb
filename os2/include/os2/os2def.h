// Base types of the platform stand-in.
//
// Every numeric type keeps the width it has on the home platform (a 32-bit
// system): ULONG is 32 bits, USHORT 16, UCHAR 8. Pointers are native. A
// message parameter that may carry a pointer (an IOProc's lParam1/lParam2, a
// window message's parameters) is pointer-sized: LPARAM and MPARAM.
#ifndef OS2_OS2DEF_H
#define OS2_OS2DEF_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
#define OS2_EXTERN_C extern "C"
#define OS2_BEGIN_DECLS extern "C" {
#define OS2_END_DECLS }
#else
#define OS2_EXTERN_C
#define OS2_BEGIN_DECLS
#define OS2_END_DECLS
#endif

// Functions the platform modules export are marked OS2_API; everything else
// in a module stays local to it.
#define OS2_API OS2_EXTERN_C __attribute__((visibility("default")))
#define APIENTRY

typedef uint32_t ULONG;
typedef int32_t LONG;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint8_t UCHAR;
typedef uint8_t BYTE;
typedef char CHAR;
typedef uint32_t BOOL;
typedef void VOID;

typedef ULONG* PULONG;
typedef LONG* PLONG;
typedef USHORT* PUSHORT;
typedef SHORT* PSHORT;
typedef UCHAR* PUCHAR;
typedef BYTE* PBYTE;
typedef CHAR* PCHAR;
typedef char* PSZ;
typedef const char* PCSZ;
typedef void* PVOID;
typedef PVOID* PPVOID;
typedef BOOL* PBOOL;

typedef ULONG APIRET;
typedef ULONG LHANDLE;
typedef LHANDLE HFILE;
typedef HFILE* PHFILE;
typedef LHANDLE HDIR;
typedef HDIR* PHDIR;
typedef ULONG HMODULE;
typedef HMODULE* PHMODULE;
typedef ULONG TID;
typedef TID* PTID;
typedef ULONG PID;
typedef PID* PPID;
typedef ULONG FOURCC;

// Pointer-sized message parameters.
typedef intptr_t LPARAM;
typedef void* MPARAM;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define CCHMAXPATH 260
#define CCHMAXPATHCOMP 256

// Builds a four-character code from its four bytes, first byte lowest.
#define mmioFOURCC(a, b, c, d)                                               \
    ((FOURCC)(BYTE)(a) | ((FOURCC)(BYTE)(b) << 8) | ((FOURCC)(BYTE)(c) << 16) | \
     ((FOURCC)(BYTE)(d) << 24))

#endif
