// audigrab descriptors: one ".CDA" descriptor per audio track of a disc, so
// that any MMIO application can open the tracks as files.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "cli.h"
#include "writers.h"
#include "discinfo.h"
#include "disckey.h"
#include "drive.h"
#include "profile.h"

namespace ag {

namespace {

const char kHelp[] =
    "Usage: audigrab descriptors [OPTIONS] DRIVE [DIR]\n"
    "       audigrab descriptors [OPTIONS] DIR\n"
    "\n"
    "Writes TRACK01.CDA, TRACK02.CDA ... into DIR (created if missing; without\n"
    "DIR the current folder), one descriptor per audio track of the disc in\n"
    "DRIVE (without DRIVE: the remembered drive, else the first that delivers\n"
    "digital audio); data tracks are skipped. A lone E: names the drive.\n"
    "Naming DRIVE also remembers it in the profile (VALMOR DRIVE-CDDA-DT).\n"
    "Each descriptor names the disc (DISCID, its MusicBrainz disc id): audigrab\n"
    "opens it on the drive that holds that disc, and refuses when none does\n"
    "(--force there opens the remembered drive's disc). Other programs ignore\n"
    "the key and open the descriptor on the remembered drive.\n"
    "\n"
    "Options (written into every descriptor):\n"
    "  --dialog 0|1      DIALOG: 1 shows a failed open in a message box (default 1), 0 not\n"
    "  --duplicate N     DUPLICATEFILTER: non-zero re-reads and votes against read errors\n"
    "  --noise N         NOIZEFILTER: non-zero averages neighbouring samples\n"
    "  --effect FOURCC   EFFECTFOURCC: pass the samples through this effect IOProc\n"
    "  -f, --force       replace descriptors that already exist\n";

const std::vector<OptionDef> kOptions = {
    {"dialog", 0, true}, {"duplicate", 0, true}, {"noise", 0, true},
    {"effect", 0, true}, {"force", 'f', false},
};

// Writes `text` to `path` through a temporary file and a rename.
bool WriteFileAtomically(const std::string& path, const std::string& text, std::string* error) {
    std::string tmp = path + ".tmp" + std::to_string(getpid());
    RegisterTemporaryFile(tmp);  // removed when a signal ends the process
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) {
        ForgetTemporaryFile(tmp);
        *error = path + ": cannot create: " + strerror(errno);
        return false;
    }
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    int err = errno;
    if (fclose(f) != 0 && ok) {
        ok = false;
        err = errno;
    }
    if (ok && rename(tmp.c_str(), path.c_str()) != 0) {
        ok = false;
        err = errno;
    }
    if (!ok) {
        unlink(tmp.c_str());
        *error = path + ": cannot write: " + strerror(err);
    }
    ForgetTemporaryFile(tmp);
    return ok;
}

bool NumberOption(const Args& args, const char* name, long* value) {
    if (!args.Has(name)) return true;
    if (!ParseInt(args.Get(name), value)) {
        Usage("descriptors", "--%s needs a whole number, not '%s'", name, args.Get(name).c_str());
        return false;
    }
    return true;
}

int Run(int argc, char** argv) {
    Args args;
    if (!ParseArgs("descriptors", argc, argv, 1, kOptions, &args)) return kExitUsage;
    if (args.help) {
        PrintHelp(kDescriptorsCommand);
        return kExitOk;
    }
    if (args.positional.empty()) return Usage("descriptors", "name a drive (E:), a folder, or both");
    if (args.positional.size() > 2) return Usage("descriptors", "too many arguments");
    long dialog = 1, duplicate = 0, noise = 0;
    if (!NumberOption(args, "dialog", &dialog) || !NumberOption(args, "duplicate", &duplicate) ||
        !NumberOption(args, "noise", &noise))
        return kExitUsage;
    if (dialog != 0 && dialog != 1)
        return Usage("descriptors", "--dialog takes 0 or 1, not '%s'", args.Get("dialog").c_str());
    std::string effect = args.Get("effect");
    if (args.Has("effect") && (effect.empty() || effect.size() > 4 ||
                               effect.find_first_of("[]\r\n\t ") != std::string::npos))
        return Usage("descriptors", "--effect needs a four-character code of 1 to 4 characters");

    // "descriptors E:" names the drive and writes into the current folder: a
    // drive name is never taken for a folder.
    char letter = 0;
    const std::vector<std::string>& pos = args.positional;
    bool named = pos.size() == 2 ||
                 (pos.size() == 1 && pos[0].size() == 2 && pos[0][1] == ':' && ParseDriveName(pos[0], &letter));
    if (pos.size() == 2) {
        if (!ParseDriveName(args.positional[0], &letter))
            return Usage("descriptors", "'%s' is not a drive name such as E:", args.positional[0].c_str());
    } else {
        letter = DefaultDrive();
        if (!letter) {
            Error("descriptors: no CD drive in the drive table");
            return kExitFailure;
        }
    }
    const std::string dir = pos.empty() || (named && pos.size() == 1) ? std::string() : pos.back();

    Toc toc;
    std::string error;
    if (!ReadToc(letter, &toc, &error)) {
        Error("%s", error.c_str());
        return kExitFailure;
    }
    DiscIds ids;
    std::string idError;
    if (!ComputeDiscIds(toc, &ids, &idError))
        Error("warning: %c: %s; the descriptors do not name the disc", letter, idError.c_str());
    int audioTracks = 0;
    for (const TocTrack& t : toc.tracks) audioTracks += t.data ? 0 : 1;
    if (audioTracks == 0) {
        Error("%c: the disc has no audio tracks", letter);
        return kExitFailure;
    }
    if (!dir.empty() && !MakeDirs(dir, &error)) {
        Error("%s", error.c_str());
        return kExitFailure;
    }
    if (named) {
        char name[3] = {letter, ':', '\0'};
        if (!ProfileSet(kAppValmor, kKeyDrive, name))
            Error("warning: cannot remember %s in the profile %s", name, ProfilePath().c_str());
    }
    for (const TocTrack& t : toc.tracks) {
        if (t.data) continue;
        char file[32];
        snprintf(file, sizeof file, "TRACK%02d.CDA", t.number);
        std::string path = dir.empty() ? std::string(file) : dir + "/" + file;
        struct stat st;
        if (!args.Has("force") && stat(path.c_str(), &st) == 0) {
            Error("%s: exists; --force replaces it", path.c_str());
            return kExitFailure;
        }
        std::string text = "[TYPE]\nAudio Disc Direct Sector Feed\n";
        text += "[TRACK]\n" + std::to_string(t.number) + "\n";
        text += "[DIALOG]\n" + std::to_string(dialog) + "\n";
        if (duplicate) text += "[DUPLICATEFILTER]\n" + std::to_string(duplicate) + "\n";
        if (noise) text += "[NOIZEFILTER]\n" + std::to_string(noise) + "\n";
        if (!effect.empty()) text += "[EFFECTFOURCC]\n" + effect + "\n";
        if (!ids.musicBrainz.empty()) text += std::string("[") + kKeyDiscId + "]\n" + ids.musicBrainz + "\n";
        if (!WriteFileAtomically(path, text, &error)) {
            Error("%s", error.c_str());
            return kExitFailure;
        }
        printf("%s\n", path.c_str());
    }
    return kExitOk;
}

}  // namespace

const Command kDescriptorsCommand = {"descriptors", Run,
                                     "write one .CDA descriptor per audio track", kHelp};

}  // namespace ag
