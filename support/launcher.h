// The program launcher: starts another program as a separate process and
// returns without waiting for it. A program whose name contains ".CMD" is a
// command file and is started through the command processor "CMD.EXE" in
// its own directory.
#ifndef SUPPORT_LAUNCHER_H
#define SUPPORT_LAUNCHER_H

#include "os2/os2def.h"

// Size of the argument block handed to the system: the program's name, its
// NUL, the argument text and its NUL must all fit in it.
#define LAUNCH_BLOCK_SIZE 260
// Size of the buffer for the name of the object that made a start fail, and
// of the buffer holding the current directory saved around a command file.
#define LAUNCH_NAME_SIZE 260

// Starts `program` (a file name, with or without a directory, handed to the
// system unchanged) with `arguments` (may be null: the empty text) and the
// environment block `environment` (the system's form, NUL-separated strings
// ending in an empty one; null gives the new process a copy of the caller's
// environment). The started program is never waited for.
//
// For a command file the default drive and its current directory are
// changed to the command file's drive and directory for the moment of the
// start and restored as soon as the start has returned; a directory changed
// on another drive keeps the command file's directory.
//
// A program that cannot be started goes unnoticed. So does a start that is
// refused because the program's name and the argument text do not fit the
// argument block, or, for a command file, because the current directory does
// not fit its buffer; nothing is started then.
//
// Returns 0. When `result` is given it holds 0 afterwards.
int LaunchProgram(PCSZ program, PCSZ arguments, PCSZ environment, PULONG result);

#endif
