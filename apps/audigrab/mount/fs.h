// The FUSE side of `audigrab mount`: the mount itself, the callbacks over
// MountCore, the watch for a disc change and for the mount going away, and
// the finding and unmounting of a mount by its folder.
#ifndef APPS_AUDIGRAB_MOUNT_FS_H
#define APPS_AUDIGRAB_MOUNT_FS_H

#include <chrono>
#include <string>

#include "core.h"

namespace ag::mount {

struct ServeConfig {
    CoreConfig core;
    std::string mountpoint;   // absolute
    bool background = false;  // detach once the mount is ready
    bool allowOther = false;
    std::chrono::milliseconds poll{500};  // how often the drive is asked for a disc change
};

// Mounts and serves until the mount goes (fusermount3 -u, `audigrab umount`,
// SIGINT, SIGTERM, SIGHUP). The exit code; errors on stderr.
int Serve(const ServeConfig& config);

// The mount id (first field of /proc/self/mountinfo) of the topmost
// audigrab file system mounted on `dir` (absolute), or -1.
long FindMount(const std::string& dir);

// The file-system type ("fuse.audigrab", "tmpfs" ...) of the topmost mount
// whose mount point is `dir` (absolute), or "" when `dir` is no mount point.
std::string MountTypeAt(const std::string& dir);

// Detaches the audigrab mount on `dir` (open files no longer hold it; the
// serving process sees it go and ends). False with `error`.
bool Unmount(const std::string& dir, std::string* error);

}  // namespace ag::mount

#endif
