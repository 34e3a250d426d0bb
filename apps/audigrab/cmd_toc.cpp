// audigrab toc: the disc's table of contents, read through the CD-ROM requests.
#include <cstdio>

#include "cli.h"
#include "drive.h"

namespace ag {

namespace {

const char kHelp[] =
    "Usage: audigrab toc [DRIVE]\n"
    "\n"
    "Prints the table of contents of the disc in DRIVE (\"E:\" or \"E\"): for\n"
    "each track its number, audio or data, start (minute:second:frame and\n"
    "sector number), length, and the lead-out. Without DRIVE: the drive\n"
    "remembered in the profile, else the first drive that delivers digital audio.\n";

int Run(int argc, char** argv) {
    Args args;
    if (!ParseArgs("toc", argc, argv, 1, {}, &args)) return kExitUsage;
    if (args.help) {
        PrintHelp(kTocCommand);
        return kExitOk;
    }
    if (args.positional.size() > 1) return Usage("toc", "too many arguments");
    char letter = 0;
    if (args.positional.empty()) {
        letter = DefaultDrive();
        if (!letter) {
            Error("toc: no CD drive in the drive table");
            return kExitFailure;
        }
    } else if (!ParseDriveName(args.positional[0], &letter)) {
        return Usage("toc", "'%s' is not a drive name such as E:", args.positional[0].c_str());
    }
    Toc toc;
    std::string error;
    if (!ReadToc(letter, &toc, &error)) {
        Error("%s", error.c_str());
        return kExitFailure;
    }
    printf("Drive %c:, tracks %d to %d\n", letter, toc.first, toc.last);
    printf("%5s  %-5s  %-8s  %7s  %-8s  %7s\n", "Track", "Type", "Start", "Sector", "Length", "Sectors");
    for (size_t i = 0; i < toc.tracks.size(); ++i) {
        const TocTrack& t = toc.tracks[i];
        uint32_t end = toc.EndOf(i);
        uint32_t length = end > t.start ? end - t.start : 0;
        printf("%5d  %-5s  %-8s  %7u  %-8s  %7u\n", t.number, t.data ? "data" : "audio",
               MsfText(t.start).c_str(), t.start, MsfText(length).c_str(), length);
    }
    printf("Lead-out  %-8s  %7u\n", MsfText(toc.leadOut).c_str(), toc.leadOut);
    return kExitOk;
}

}  // namespace

const Command kTocCommand = {"toc", Run, "print the disc's table of contents", kHelp};

}  // namespace ag
