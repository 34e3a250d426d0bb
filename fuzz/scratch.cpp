#include "fuzz/scratch.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <deque>

namespace fuzz {
namespace {

constexpr char kPrefix[] = "audigrab-fuzz-";

// The pid a scratch folder's name gives, or 0 for a name that is not one.
pid_t FolderPid(const char* name) {
    size_t prefix = sizeof kPrefix - 1;
    if (strncmp(name, kPrefix, prefix) != 0 || !name[prefix]) return 0;
    char* end = nullptr;
    errno = 0;
    long pid = strtol(name + prefix, &end, 10);
    if (*end || errno || pid <= 0) return 0;
    return static_cast<pid_t>(pid);
}

// Removes the scratch folders below base whose process is gone: a target
// that crashed, timed out or was killed never ran its exit handler. A
// process that lives (or that belongs to another user: EPERM) keeps its own.
void RemoveStaleFolders(const std::string& base) {
    DIR* dir = opendir(base.c_str());
    if (!dir) return;
    while (dirent* entry = readdir(dir)) {
        pid_t pid = FolderPid(entry->d_name);
        if (pid == 0 || pid == getpid()) continue;
        if (kill(pid, 0) == 0 || errno != ESRCH) continue;
        std::error_code ignored;
        std::filesystem::remove_all(base + "/" + entry->d_name, ignored);
    }
    closedir(dir);
}

// Below $TMPDIR when set; else in memory (/dev/shm) where the machine has
// it, since a parser reads its file once or more for every input; else /tmp.
// Named by the process's pid, so that a later process can tell a folder
// whose owner is gone; one left by an earlier process of the same pid is
// that process's and is replaced.
std::string MakeScratchDir() {
    const char* tmpdir = getenv("TMPDIR");
    for (std::string base : {std::string(tmpdir ? tmpdir : ""), std::string("/dev/shm"), std::string("/tmp")}) {
        if (base.empty()) continue;
        struct stat st;
        if (stat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        RemoveStaleFolders(base);
        std::string dir = base + "/" + kPrefix + std::to_string(getpid());
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
        if (mkdir(dir.c_str(), 0700) != 0) continue;
        std::string config = dir + "/config";
        if (mkdir(config.c_str(), 0700) != 0) continue;
        setenv("XDG_CONFIG_HOME", config.c_str(), 1);
        return dir;
    }
    perror("fuzz: scratch folder");
    abort();
}

// A scratch file and the descriptor it is written through.
struct ScratchFile {
    std::string name;
    std::string path;
    int fd;
    size_t size;  // bytes it holds
};

// The scratch file `name`, made empty and opened on first use. A target
// writes one to three files; a list is all the lookup needs.
ScratchFile& OpenScratch(const char* name) {
    static std::deque<ScratchFile> files;  // a deque: paths handed out stay where they are
    for (ScratchFile& file : files) {
        if (file.name == name) return file;
    }
    std::string path = ScratchDir() + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        perror(path.c_str());
        abort();
    }
    files.push_back({name, path, fd, 0});
    return files.back();
}

void RemoveScratchDir() {
    std::error_code ignored;
    std::filesystem::remove_all(ScratchDir(), ignored);
}

}  // namespace

const std::string& ScratchDir() {
    static const std::string dir = MakeScratchDir();
    static const int removed = atexit(RemoveScratchDir);
    (void)removed;
    return dir;
}

const std::string& WriteScratch(const char* name, const uint8_t* data, size_t size) {
    ScratchFile& file = OpenScratch(name);
    bool ok = true;
    for (size_t done = 0; ok && done < size;) {
        ssize_t n = pwrite(file.fd, data + done, size - done, static_cast<off_t>(done));
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    // A longer text than the last one overwrote all of it; a shorter one
    // leaves the last one's tail, cut here.
    if (ok && size < file.size) ok = ftruncate(file.fd, static_cast<off_t>(size)) == 0;
    if (!ok) {
        perror(file.path.c_str());
        abort();
    }
    file.size = size;
    return file.path;
}

const std::string& WriteScratch(const char* name, const std::string& text) {
    return WriteScratch(name, reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

}  // namespace fuzz
