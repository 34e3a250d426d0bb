// audigrab mount / umount: the disc's tracks as ordinary files, for every
// program on the machine.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>

#include "../cli.h"
#include "../libs/lazylib.h"
#include "../drive.h"
#include "fs.h"

namespace ag {

namespace {

const char kMountHelp[] =
    "Usage: audigrab mount [OPTIONS] [DRIVE] DIR\n"
    "\n"
    "Mounts the disc in DRIVE read-only on the folder DIR: every audio track\n"
    "is a WAV file \"NN - Title.wav\" (title from CD-Text or the image's sheet,\n"
    "else \"Track NN\") of its exact size, beside TRACKNN.CDA descriptors, a cue\n"
    "sheet disc.cue naming the WAV files and disc.txt (table of contents and\n"
    "disc ids). Each open track file reads its own stream through the CDDA\n"
    "IOProc; nothing is read from the disc before a program asks for it.\n"
    "A new disc shows as the folder's new content; reads of files still open\n"
    "from the old disc fail (EIO).\n"
    "\n"
    "Stays in the foreground until unmounted: audigrab umount DIR,\n"
    "fusermount3 -u DIR, Ctrl-C, SIGTERM or SIGHUP.\n"
    "\n"
    "Options:\n"
    "  --background      detach once the mount is ready\n"
    "  --flac            also \"NN - Title.flac\", encoded when first opened; its\n"
    "                    size shows as 0 until then\n"
    "  --cache DIR       keep encoded FLAC files in DIR instead of memory\n"
    "  --duplicate N     DUPLICATEFILTER of every track's stream\n"
    "  --noise N         NOIZEFILTER of every track's stream\n"
    "  --effect FOURCC   EFFECTFOURCC of every track's stream\n"
    "  --uid N, --gid N  owner and group the files show (default: yours)\n"
    "  --allow-other     let other users read the mount (FUSE allow_other)\n"
    "  --timeout SECONDS how long a read waits for the drive (default 30)\n"
    "\n"
    "Exit status: 0 once unmounted by audigrab umount or fusermount3 -u; 130\n"
    "after Ctrl-C, 143 after SIGTERM and 129 after SIGHUP (unmounted all the\n"
    "same); when several of these come, the first decides; 1 when the folder\n"
    "cannot be mounted (not a folder, a mount point already); 2 usage error.\n";

const char kUmountHelp[] =
    "Usage: audigrab umount DIR\n"
    "\n"
    "Unmounts the audigrab mount on DIR, also while files in it are open\n"
    "(their next reads fail); the mount's process then ends.\n";

const std::vector<OptionDef> kMountOptions = {
    {"background", 0, false}, {"flac", 0, false},    {"cache", 0, true},  {"duplicate", 0, true},
    {"noise", 0, true},       {"effect", 0, true},   {"uid", 0, true},    {"gid", 0, true},
    {"allow-other", 0, false}, {"timeout", 0, true},
};

bool Number(const Args& args, const char* name, long low, long high, long* value) {
    if (!args.Has(name)) return true;
    if (!ParseInt(args.Get(name), value) || *value < low || *value > high) {
        Usage("mount", "--%s needs a whole number from %ld to %ld, not '%s'", name, low, high,
              args.Get(name).c_str());
        return false;
    }
    return true;
}

// An existing folder's absolute path; empty with a message when it is not one.
std::string Folder(const std::string& path, const char* what) {
    char real[PATH_MAX];
    struct stat st;
    if (!realpath(path.c_str(), real) || stat(real, &st) != 0) {
        Error("%s: %s", path.c_str(), strerror(errno));
        return "";
    }
    if (!S_ISDIR(st.st_mode)) {
        Error("%s: not a folder (%s)", path.c_str(), what);
        return "";
    }
    return real;
}

// A private folder for the descriptors the streams open and the encoder's
// files; removed with everything in it when the mount ends.
struct WorkDir {
    std::string path;
    WorkDir() {
        const char* tmp = getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/audigrab-mount-XXXXXX";
        if (mkdtemp(pattern.data())) path = pattern;
    }
    ~WorkDir() { Remove(); }
    void Remove() {
        if (path.empty()) return;
        const std::string dir = path;
        path.clear();  // removed once, also when the process ends early
        if (DIR* d = opendir(dir.c_str())) {  // flat: descriptors and encoder files only
            while (dirent* e = readdir(d))
                if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((dir + "/" + e->d_name).c_str());
            closedir(d);
        }
        if (rmdir(dir.c_str()) != 0) Error("mount: %s could not be removed: %s", dir.c_str(), strerror(errno));
    }
};

int RunMount(int argc, char** argv) {
    Args args;
    if (!ParseArgs("mount", argc, argv, 1, kMountOptions, &args)) return kExitUsage;
    if (args.help) {
        PrintHelp(kMountCommand);
        return kExitOk;
    }
    if (args.positional.empty()) return Usage("mount", "no folder given");
    if (args.positional.size() > 2) return Usage("mount", "too many arguments");
    mount::ServeConfig config;
    long duplicate = 0, noise = 0, uid = getuid(), gid = getgid(), timeout = 30;
    if (!Number(args, "duplicate", LONG_MIN / 2, LONG_MAX / 2, &duplicate) ||
        !Number(args, "noise", LONG_MIN / 2, LONG_MAX / 2, &noise) || !Number(args, "uid", 0, UINT32_MAX - 1, &uid) ||
        !Number(args, "gid", 0, UINT32_MAX - 1, &gid) || !Number(args, "timeout", 1, 3600, &timeout))
        return kExitUsage;
    const std::string effect = args.Get("effect");
    if (args.Has("effect") &&
        (effect.empty() || effect.size() > 4 || effect.find_first_of("[]\r\n\t ") != std::string::npos))
        return Usage("mount", "--effect needs a four-character code of 1 to 4 characters");
    if (args.Has("cache") && !args.Has("flac")) return Usage("mount", "--cache holds FLAC files; it needs --flac");
    char letter = 0;
    if (args.positional.size() == 2) {
        if (!ParseDriveName(args.positional[0], &letter))
            return Usage("mount", "'%s' is not a drive name such as E:", args.positional[0].c_str());
    } else if (!(letter = DefaultDrive())) {
        Error("mount: no CD drive in the drive table");
        return kExitFailure;
    }
    bool isCd = false;
    for (const DriveEntry& d : ListDrives()) isCd = isCd || (d.letter == letter && d.IsCd());
    if (!isCd) {
        Error("mount: %c: is not a CD drive of the drive table (audigrab drives lists them)", letter);
        return kExitFailure;
    }
    config.mountpoint = Folder(args.positional.back(), "the mount point");
    if (config.mountpoint.empty()) return kExitFailure;
    // A second mount on a mount point would hide the first, and unmounting
    // one would leave the other: refused, whoever owns the first.
    const std::string mounted = mount::MountTypeAt(config.mountpoint);
    if (mounted == "fuse.audigrab") {
        Error("mount: %s: an audigrab mount is there already (audigrab umount %s ends it)",
              config.mountpoint.c_str(), config.mountpoint.c_str());
        return kExitFailure;
    }
    if (!mounted.empty()) {
        Error("mount: %s: already a mount point (%s); mount on a folder that is none", config.mountpoint.c_str(),
              mounted.c_str());
        return kExitFailure;
    }
    if (args.Has("cache")) {
        config.core.cacheDir = Folder(args.Get("cache"), "the FLAC cache");
        if (config.core.cacheDir.empty()) return kExitFailure;
    }
    if (!RequireLibrary(gFuse, "mount") || (args.Has("flac") && !RequireLibrary(gFlac, "mount --flac")))
        return kExitFailure;
    WorkDir work;
    if (work.path.empty()) {
        Error("mount: cannot create a private folder: %s", strerror(errno));
        return kExitFailure;
    }
    config.core.letter = letter;
    config.core.view.flac = args.Has("flac");
    config.core.view.duplicate = duplicate;
    config.core.view.noise = noise;
    config.core.view.effect = effect;
    config.core.workDir = work.path;
    config.core.uid = static_cast<uid_t>(uid);
    config.core.gid = static_cast<gid_t>(gid);
    config.core.timeout = std::chrono::seconds(timeout);
    config.background = args.Has("background");
    config.allowOther = args.Has("allow-other");
    if (!config.background)
        fprintf(stderr, "audigrab: %c: mounted on %s; audigrab umount %s (or Ctrl-C) ends it\n", letter,
                config.mountpoint.c_str(), config.mountpoint.c_str());
    const int status = mount::Serve(config);
    if (mount::StuckWorkers() > 0) {
        // A drive that never answered still holds a thread inside the
        // IOProc; the process ends without running the libraries' clean-up
        // under it.
        Error("mount: %d read(s) still waiting for the drive; ending without them", mount::StuckWorkers());
        work.Remove();
        fflush(nullptr);
        _exit(status);
    }
    return status;
}

int RunUmount(int argc, char** argv) {
    Args args;
    if (!ParseArgs("umount", argc, argv, 1, {}, &args)) return kExitUsage;
    if (args.help) {
        PrintHelp(kUmountCommand);
        return kExitOk;
    }
    if (args.positional.size() != 1) return Usage("umount", "needs the mount's folder");
    char real[PATH_MAX];
    // realpath of a mount whose process is gone fails (ENOTCONN); the
    // folder's own name, made absolute, is then the one mountinfo shows.
    std::string dir = args.positional[0];
    if (realpath(dir.c_str(), real)) {
        dir = real;
    } else if (dir[0] != '/' && getcwd(real, sizeof real)) {
        dir = std::string(real) + "/" + dir;
    }
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    std::string error;
    if (!mount::Unmount(dir, &error)) {
        Error("umount: %s", error.c_str());
        return kExitFailure;
    }
    return kExitOk;
}

}  // namespace

const Command kMountCommand = {"mount", RunMount, "show a disc's tracks as WAV files in a folder (FUSE)",
                               kMountHelp};
const Command kUmountCommand = {"umount", RunUmount, "unmount a folder that audigrab mount serves", kUmountHelp};

}  // namespace ag
