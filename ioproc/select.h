// Track and drive selection of MMIOM_OPEN: which tracks a stream covers and
// which drive delivers them. Both read the user profile (what the previous
// stream left there) and write their results into the StreamInstance.
#ifndef IOPROC_SELECT_H
#define IOPROC_SELECT_H

#include "ioproc/instance.h"

enum {
    SELECT_TRACK_TEXT_SIZE = 260,  // working copy of a TRACK value: 259 bytes and NUL
    SELECT_NUMBER_TEXT_SIZE = 260, // a number read from the profile as text
    SELECT_LAST_TRACK = 99,        // highest track number a disc may have
    SELECT_DRIVE_COUNT = 26,       // drive letters A: to Z:
};

// Results of ChooseDrive.
enum {
    CHOOSE_DRIVE_NONE = 0,   // no drive letter qualifies
    CHOOSE_DRIVE_FOUND = 1,  // driveName and deviceStatus describe the drive
};

// Turns the descriptor's TRACK text (a track "5", a range "3-5", or a word:
// NEXT, PREV, PREVIOUS, REPLAY, RESUME, anything else) into startTrack and
// endTrack (exclusive) of `instance`; RESUME also sets currentSector from the
// profile's ADDRESS. A word is read against the profile's TRACK (default 1).
// Track numbers are 16 bits and wrap; a start of 0 or above 99 becomes 1.
// A null text counts as empty. Cannot fail; changes nothing in the profile.
void SelectTracks(StreamInstance* instance, const char* trackText);

// Finds the drive that delivers digital audio: the drive remembered in the
// profile ("DRIVE-CDDA-DT" of "VALMOR") while it qualifies, else the first of
// A: to Z: whose device status has bit 30 set, which is then remembered.
// Sets driveName (by name) and deviceStatus. CHOOSE_DRIVE_FOUND or
// CHOOSE_DRIVE_NONE.
int ChooseDrive(StreamInstance* instance);

#endif
