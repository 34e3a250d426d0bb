// The program launcher. The whole start is decided before anything is
// changed: a start whose texts do not fit the argument block, or (for a
// command file) whose current directory does not fit its buffer, is refused
// with nothing started and drive and directory untouched.
#include "support/launcher.h"

#include <stdio.h>
#include <string.h>

#include "os2/dos.h"

namespace {

const char kCommandFileMark[] = ".CMD";
const char kCommandProcessor[] = "CMD.EXE";
const char kCommandFormat[] = "/C %s %s";
const size_t kCommandFormatFixed = 4;  // "/C", the blank after it and the one after the name
const ULONG kFirstDriveNumber = 1;      // A: is drive 1

// Number of the drive whose letter is c (either case), or 0 for no letter.
ULONG DriveNumber(char c) {
    if (c >= 'A' && c <= 'Z') return static_cast<ULONG>(c - 'A') + kFirstDriveNumber;
    if (c >= 'a' && c <= 'z') return static_cast<ULONG>(c - 'a') + kFirstDriveNumber;
    return 0;
}

// Puts first, its NUL, second and its NUL into the zero-filled block; false,
// with the block untouched, when the two texts with both NULs do not fit.
bool FillBlock(char* block, const char* first, const char* second) {
    size_t a = strlen(first);
    size_t b = strlen(second);
    if (a + 1 + b + 1 > LAUNCH_BLOCK_SIZE) return false;
    memcpy(block, first, a + 1);
    memcpy(block + a + 1, second, b + 1);
    return true;
}

// Starts a command file through the command processor in its own directory
// and restores the default drive and its directory afterwards.
void StartCommandFile(PCSZ program, PCSZ arguments, PCSZ environment, char* block) {
    const char* separator = NULL;
    for (const char* p = program; *p; ++p) {
        if (*p == ':' || *p == '\\' || *p == '/') separator = p;
    }
    const char* bare = separator ? separator + 1 : program;
    size_t processorLength = sizeof kCommandProcessor - 1;
    size_t commandLength = kCommandFormatFixed + strlen(bare) + strlen(arguments);
    if (processorLength + 1 + commandLength + 1 > LAUNCH_BLOCK_SIZE) return;

    ULONG savedDrive = 0;
    ULONG logical = 0;
    char savedDir[LAUNCH_NAME_SIZE];
    ULONG savedSize = sizeof savedDir;
    // The restore path "X:\" + directory must fit the same buffer size.
    char restorePath[LAUNCH_NAME_SIZE];
    if (DosQueryCurrentDisk(&savedDrive, &logical) != NO_ERROR) return;
    if (DosQueryCurrentDir(0, reinterpret_cast<PBYTE>(savedDir), &savedSize) != NO_ERROR) return;
    int restoreLength = snprintf(restorePath, sizeof restorePath, "%c:\\%s",
                                 static_cast<char>('A' + savedDrive - kFirstDriveNumber), savedDir);
    if (restoreLength < 0 || static_cast<size_t>(restoreLength) >= sizeof restorePath) return;

    memcpy(block, kCommandProcessor, processorLength + 1);
    snprintf(block + processorLength + 1, LAUNCH_BLOCK_SIZE - processorLength - 1, kCommandFormat,
             bare, arguments);

    if (separator) {
        if (strchr(program, ':')) DosSetDefaultDisk(DriveNumber(program[0]));
        // "X:NAME.CMD" names no directory: the drive's current one stays; so
        // does ":NAME.CMD", whose colon follows no drive letter.
        bool driveOnly = separator <= program + 1 && *separator == ':';
        size_t dirLength = static_cast<size_t>(separator - program);
        char dir[LAUNCH_NAME_SIZE];
        if (!driveOnly && dirLength + 1 < sizeof dir) {
            memcpy(dir, program, dirLength);
            dir[dirLength] = '\0';
            // The directory before "X:\NAME.CMD" or "\NAME.CMD" is a root.
            if (dirLength == 2 && program[1] == ':') strcpy(dir + 2, "\\");
            if (dirLength == 0) strcpy(dir, "\\");
            DosSetCurrentDir(dir);
        }
    }

    char failing[LAUNCH_NAME_SIZE];
    RESULTCODES codes;
    DosExecPgm(failing, sizeof failing, EXEC_ASYNCRESULT, block, environment, &codes,
               kCommandProcessor);

    DosSetDefaultDisk(savedDrive);
    DosSetCurrentDir(restorePath);
}

}  // namespace

// Starts a program without waiting for it; see launcher.h. Returns 0, with
// *result (when given) 0: neither tells whether the program was started.
int LaunchProgram(PCSZ program, PCSZ arguments, PCSZ environment, PULONG result) {
    if (result) *result = 0;
    char block[LAUNCH_BLOCK_SIZE];
    memset(block, 0, sizeof block);
    const char* text = arguments ? arguments : "";
    if (program) {
        if (strstr(program, kCommandFileMark)) {
            StartCommandFile(program, text, environment, block);
        } else if (FillBlock(block, program, text)) {
            char failing[LAUNCH_NAME_SIZE];
            RESULTCODES codes;
            DosExecPgm(failing, sizeof failing, EXEC_ASYNCRESULT, block, environment, &codes,
                       program);
        }
    }
    if (result) *result = 0;
    return 0;
}
