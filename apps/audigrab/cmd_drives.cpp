// audigrab drives: the drive letters, their kind and target, and for CD
// drives door, disc and digital-audio capability.
#include <cstdio>

#include "cli.h"
#include "cdrom/cdrom.h"
#include "drive.h"

namespace ag {

namespace {

const char kHelp[] =
    "Usage: audigrab drives\n"
    "\n"
    "Lists the drive letters of the drive table (OS2_DRIVES): the letter, the\n"
    "kind (dir, cd, image, test), and for CD drives the status: door, disc and\n"
    "whether the drive delivers digital audio; then the target. A drive without\n"
    "a disc it can read shows why after the target (an image that cannot be\n"
    "read); a device that cannot be opened shows why in place of its status.\n";

int Run(int argc, char** argv) {
    Args args;
    if (!ParseArgs("drives", argc, argv, 1, {}, &args)) return kExitUsage;
    if (args.help) {
        PrintHelp(kDrivesCommand);
        return kExitOk;
    }
    if (!args.positional.empty()) return Usage("drives", "unexpected argument '%s'", args.positional[0].c_str());
    std::vector<DriveEntry> drives = ListDrives();
    if (drives.empty()) {
        Error("drives: the drive table has no drives");
        return kExitFailure;
    }
    printf("%-6s %-6s %-38s %s\n", "Drive", "Kind", "Status", "Target");
    for (const DriveEntry& d : drives) {
        std::string status, reason;
        if (d.IsCd()) {
            uint32_t word = 0;
            uint32_t rc = DriveStatus(d.letter, &word);
            if (rc != 0 || (word & (CD_STATUS_NO_DISC | CD_STATUS_DOOR_OPEN))) reason = DriveReason(d.letter);
            // A drive that cannot be opened has no door or disc to show: the
            // platform's reason is its status when it gives one.
            status = rc == 0 ? StatusText(word) : reason.empty() ? "cannot open: " + ReturnCodeText(rc) : reason;
            if (rc != 0) reason.clear();
        }
        printf("%c:     %-6s %-38s %s%s\n", d.letter, d.kind.c_str(), status.c_str(), d.target.c_str(),
               reason.empty() ? "" : ("  (" + reason + ")").c_str());
    }
    return kExitOk;
}

}  // namespace

const Command kDrivesCommand = {"drives", Run, "list drive letters, their kind and CD status", kHelp};

}  // namespace ag
