#define FUSE_USE_VERSION FUSE_MAKE_VERSION(3, 12)
#include "fs.h"

#include <fcntl.h>
#include <fuse_lowlevel.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "../cli.h"

extern char** environ;

namespace ag::mount {

namespace {

constexpr double kEntrySeconds = 1.0;
constexpr size_t kReadMax = 1024 * 1024;  // larger than any read the kernel sends
constexpr const char* kFsType = "fuse.audigrab";

struct Session {
    MountCore* core;
    fuse_session* se = nullptr;
};

MountCore& CoreOf(fuse_req_t req) { return *static_cast<Session*>(fuse_req_userdata(req))->core; }

// FLAC sizes are known only after encoding: the kernel asks every time.
double AttrSeconds(const struct stat& st) { return st.st_size == 0 ? 0.0 : kEntrySeconds; }

void OnLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
    fuse_entry_param e;
    memset(&e, 0, sizeof e);
    uint64_t inode = 0;
    int rc = parent == kRootInode ? CoreOf(req).Lookup(name, &inode, &e.attr) : ENOENT;
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    e.ino = inode;
    e.attr_timeout = AttrSeconds(e.attr);
    e.entry_timeout = kEntrySeconds;
    fuse_reply_entry(req, &e);
}

void OnGetAttr(fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    struct stat st;
    int rc = CoreOf(req).GetAttr(ino, &st);
    if (rc != 0)
        fuse_reply_err(req, rc);
    else
        fuse_reply_attr(req, &st, ino == kRootInode ? kEntrySeconds : AttrSeconds(st));
}

using Listing = std::vector<std::pair<std::string, uint64_t>>;

void OnOpenDir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    if (ino != kRootInode) {
        fuse_reply_err(req, ENOTDIR);
        return;
    }
    auto* listing = new Listing;  // one snapshot per open, so pages of it agree
    CoreOf(req).ReadDir(listing);
    fi->fh = reinterpret_cast<uint64_t>(listing);
    if (fuse_reply_open(req, fi) != 0) delete listing;
}

void OnReadDir(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    const Listing& listing = *reinterpret_cast<Listing*>(fi->fh);
    std::vector<char> buf(size);
    size_t used = 0;
    for (size_t i = static_cast<size_t>(off); i < listing.size(); ++i) {
        struct stat st;
        memset(&st, 0, sizeof st);
        st.st_ino = listing[i].second;
        st.st_mode = i < 2 ? S_IFDIR : S_IFREG;
        size_t n = fuse_add_direntry(req, buf.data() + used, size - used, listing[i].first.c_str(), &st,
                                     static_cast<off_t>(i + 1));
        if (n > size - used) break;
        used += n;
    }
    fuse_reply_buf(req, buf.data(), used);
}

void OnReleaseDir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    delete reinterpret_cast<Listing*>(fi->fh);
    fuse_reply_err(req, 0);
}

void OnOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    uint64_t handle = 0;
    int rc = CoreOf(req).Open(ino, fi->flags, &handle);
    if (rc != 0) {
        fuse_reply_err(req, rc);
        return;
    }
    // Every read comes here, past the page cache: a FLAC file's size was
    // unknown when the kernel last asked and its reads must not stop there;
    // a disc change must reach the open files of the old disc at once; and
    // a WAV file reads faster so (one copy less in the kernel per read).
    fi->direct_io = 1;
    fi->keep_cache = 0;
    fi->fh = handle;
    if (fuse_reply_open(req, fi) != 0) CoreOf(req).Release(handle);
}

void OnRead(fuse_req_t req, fuse_ino_t, size_t size, off_t off, fuse_file_info* fi) {
    thread_local std::vector<uint8_t> buf;
    if (size > kReadMax) size = kReadMax;
    if (buf.size() < size) buf.resize(size);
    size_t got = 0;
    int rc = off < 0 ? EINVAL : CoreOf(req).Read(fi->fh, static_cast<uint64_t>(off), size, buf.data(), &got);
    if (rc != 0)
        fuse_reply_err(req, rc);
    else
        fuse_reply_buf(req, reinterpret_cast<const char*>(buf.data()), got);
}

void OnRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    CoreOf(req).Release(fi->fh);
    fuse_reply_err(req, 0);
}

void OnStatFs(fuse_req_t req, fuse_ino_t) {
    struct statvfs sv;
    memset(&sv, 0, sizeof sv);
    sv.f_bsize = sv.f_frsize = 2352;
    sv.f_namemax = 255;
    sv.f_flag = ST_RDONLY;
    fuse_reply_statfs(req, &sv);
}

// "/a/b c" as mountinfo writes it: blanks, tabs, newlines and backslashes
// as octal escapes.
std::string Unescape(const std::string& field) {
    std::string out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size() && isdigit(static_cast<unsigned char>(field[i + 1]))) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

bool MountPresent(long id) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    while (std::getline(in, line))
        if (atol(line.c_str()) == id) return true;
    return false;
}

// How the mount ends: 0 while it serves; the number of the first of SIGINT,
// SIGTERM and SIGHUP to arrive; or kGone once the mount went from outside
// (fusermount3 -u, `audigrab umount`). The first to come decides the exit
// code, whatever comes after it. Set by the signal handler, the watcher and
// the loop's own thread; one Serve per process.
constexpr int kGone = -1;
std::atomic<int> g_end{0};
static_assert(std::atomic<int>::is_always_lock_free, "set from a signal handler");
// The handler's word to the watcher (a byte written), which ends the loop.
int g_endPipe[2] = {-1, -1};
// Sent by the watcher to the loop's thread, whose wait for its workers only
// a signal interrupts; its handler does nothing.
constexpr int kWakeSignal = SIGUSR1;
constexpr int kEndSignals[] = {SIGINT, SIGTERM, SIGHUP};

bool EndWith(int how) {
    int running = 0;
    return g_end.compare_exchange_strong(running, how);
}

// Async-signal-safe: an atomic and write only. Whichever thread the kernel
// picks for a signal sent to the process, the watcher hears of it.
void OnEndSignal(int sig) {
    const int saved = errno;
    EndWith(sig);
    if (g_endPipe[1] >= 0) {
        ssize_t n = write(g_endPipe[1], "", 1);  // a full pipe has a byte already
        (void)n;
    }
    errno = saved;
}

void OnWake(int) {}

// The end signals and the wake-up handled by the mount, from before the
// mount exists until after it is unmounted, so that no signal can end the
// process with the mount still there; the caller's handlers come back after.
class SignalScope {
public:
    SignalScope() {
        struct sigaction sa;
        memset(&sa, 0, sizeof sa);
        sigemptyset(&sa.sa_mask);
        for (int sig : kEndSignals) sigaddset(&sa.sa_mask, sig);
        sa.sa_handler = OnEndSignal;
        for (size_t i = 0; i < kCount - 1; ++i) sigaction(kEndSignals[i], &sa, &old_[i]);
        sa.sa_handler = OnWake;
        sigaction(kWakeSignal, &sa, &old_[kCount - 1]);
    }
    ~SignalScope() {
        // A wake-up sent before the watcher ended and not yet delivered is
        // taken here, not by the default action (which would end the process).
        sigset_t wake, before;
        sigemptyset(&wake);
        sigaddset(&wake, kWakeSignal);
        pthread_sigmask(SIG_BLOCK, &wake, &before);
        const timespec none{0, 0};
        while (sigtimedwait(&wake, nullptr, &none) > 0) {
        }
        for (size_t i = 0; i < kCount - 1; ++i) sigaction(kEndSignals[i], &old_[i], nullptr);
        sigaction(kWakeSignal, &old_[kCount - 1], nullptr);
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
    }
    SignalScope(const SignalScope&) = delete;
    SignalScope& operator=(const SignalScope&) = delete;

private:
    static constexpr size_t kCount = std::size(kEndSignals) + 1;
    struct sigaction old_[kCount];
};

// Serves disc changes and ends the loop when the mount is to end: a signal,
// or the mount gone (a lazy unmount leaves the loop running while files are
// open). The loop's thread checks the session's flag only when woken, and a
// wake-up that comes just before it waits is lost: it is woken again until
// the loop has ended.
void Watch(Session* s, const ServeConfig& config, long mountId, pthread_t loop, std::atomic<bool>* stop) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    int mounts = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
    while (!stop->load()) {
        if (g_end.load() == 0 && mountId >= 0 && !MountPresent(mountId)) EndWith(kGone);
        if (g_end.load() != 0) {
            fuse_session_exit(s->se);
            pthread_kill(loop, kWakeSignal);
            poll(nullptr, 0, 20);
            continue;
        }
        pollfd p[2] = {{g_endPipe[0], POLLIN, 0}, {mounts, POLLPRI, 0}};
        poll(p, mounts >= 0 ? 2 : 1, static_cast<int>(config.poll.count()));
        if (stop->load() || g_end.load() != 0 || (mountId >= 0 && !MountPresent(mountId))) continue;
        std::vector<std::pair<std::string, uint64_t>> old;
        s->core->ReadDir(&old);
        if (!s->core->Refresh()) continue;
        // The kernel forgets the old disc's names and cached pages, so that
        // its open files come back here (and fail) and the names find the
        // new disc's files.
        for (size_t i = 2; i < old.size(); ++i) {
            fuse_lowlevel_notify_inval_entry(s->se, kRootInode, old[i].first.c_str(), old[i].first.size());
            fuse_lowlevel_notify_inval_inode(s->se, old[i].second, 0, 0);
        }
        fuse_lowlevel_notify_inval_inode(s->se, kRootInode, 0, 0);
    }
    if (mounts >= 0) close(mounts);
}

}  // namespace

namespace {

// Every mount whose mount point is `dir`, as (id, type), bottom first.
std::vector<std::pair<long, std::string>> MountsAt(const std::string& dir) {
    std::ifstream in("/proc/self/mountinfo");
    std::string line;
    std::vector<std::pair<long, std::string>> found;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string id, parent, dev, root, point, word;
        fields >> id >> parent >> dev >> root >> point;
        while (fields >> word && word != "-") {
        }
        std::string type;
        fields >> type;
        if (Unescape(point) == dir) found.emplace_back(atol(id.c_str()), type);
    }
    return found;
}

}  // namespace

long FindMount(const std::string& dir) {
    long found = -1;
    for (const auto& [id, type] : MountsAt(dir))
        if (type == kFsType) found = id;  // the last is on top
    return found;
}

std::string MountTypeAt(const std::string& dir) {
    std::vector<std::pair<long, std::string>> mounts = MountsAt(dir);
    return mounts.empty() ? std::string() : mounts.back().second;
}

bool Unmount(const std::string& dir, std::string* error) {
    if (FindMount(dir) < 0) {
        *error = dir + ": no audigrab mount there";
        return false;
    }
    if (geteuid() == 0) {
        if (umount2(dir.c_str(), MNT_DETACH) != 0) {
            *error = dir + ": cannot unmount: " + strerror(errno);
            return false;
        }
        return true;
    }
    const char* argv[] = {"fusermount3", "-u", "-z", "--", dir.c_str(), nullptr};
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
        *error = dir + ": cannot run fusermount3: " + strerror(errno);
        return false;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        *error = dir + ": fusermount3 could not unmount it";
        return false;
    }
    return true;
}

int Serve(const ServeConfig& config) {
    MountCore core(config.core);
    core.Refresh();
    Session session{&core};

    fuse_lowlevel_ops ops;
    memset(&ops, 0, sizeof ops);
    ops.lookup = OnLookup;
    ops.getattr = OnGetAttr;
    ops.opendir = OnOpenDir;
    ops.readdir = OnReadDir;
    ops.releasedir = OnReleaseDir;
    ops.open = OnOpen;
    ops.read = OnRead;
    ops.release = OnRelease;
    ops.statfs = OnStatFs;

    std::string options = "ro,default_permissions,fsname=audigrab,subtype=audigrab";
    if (config.allowOther) options += ",allow_other";
    const char* argv[] = {"audigrab", "-o", options.c_str(), nullptr};
    fuse_args args = FUSE_ARGS_INIT(3, const_cast<char**>(argv));
    session.se = fuse_session_new(&args, &ops, sizeof ops, &session);
    fuse_opt_free_args(&args);
    if (!session.se) {
        Error("mount: cannot start the file system");
        return kExitFailure;
    }
    // SIGINT, SIGTERM and SIGHUP end the mount cleanly (unmounted, with the
    // tool's exit codes for them): handled here in place of the tool's
    // end-at-once handlers, from before the mount exists until it is gone.
    g_end = 0;
    if (pipe2(g_endPipe, O_CLOEXEC | O_NONBLOCK) != 0) {
        Error("mount: cannot start the file system: %s", strerror(errno));
        fuse_session_destroy(session.se);
        return kExitFailure;
    }
    int status = kExitFailure;
    {
        SignalScope signals;
        if (fuse_session_mount(session.se, config.mountpoint.c_str()) != 0) {
            Error("mount: %s: cannot mount (is /dev/fuse usable, and the folder empty?)",
                  config.mountpoint.c_str());
        } else {
            const long mountId = FindMount(config.mountpoint);
            if (config.background) fuse_daemonize(0);
            std::atomic<bool> stop{false};
            std::thread watcher(Watch, &session, std::cref(config), mountId, pthread_self(), &stop);
            fuse_loop_config* loop = fuse_loop_cfg_create();
            int rc = fuse_session_loop_mt(session.se, loop);
            fuse_loop_cfg_destroy(loop);
            // The loop ends by itself (0) only when the kernel ends the
            // connection: unmounted from outside, unless a signal came first.
            if (rc == 0) EndWith(kGone);
            stop = true;
            watcher.join();
            const int end = g_end.load();
            status = end > 0 ? 128 + end : end == kGone ? kExitOk : kExitFailure;
            if (rc < 0) Error("mount: the file system ended with an error: %s", strerror(-rc));
            // Unmounted already (fusermount3, `audigrab umount`): the call
            // still releases the session's record of the mount, but its
            // complaint that there is nothing to unmount is no news to the user.
            const bool gone = mountId >= 0 && !MountPresent(mountId);
            const int saved = gone ? dup(STDERR_FILENO) : -1;
            const int null = saved >= 0 ? open("/dev/null", O_WRONLY | O_CLOEXEC) : -1;
            if (null >= 0) dup2(null, STDERR_FILENO);
            fuse_session_unmount(session.se);
            if (null >= 0) {
                dup2(saved, STDERR_FILENO);
                close(null);
            }
            if (saved >= 0) close(saved);
        }
    }
    for (int& fd : g_endPipe) {
        close(fd);
        fd = -1;
    }
    fuse_session_destroy(session.se);
    return status;
}

}  // namespace ag::mount
