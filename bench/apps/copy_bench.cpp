// Measures `audigrab copy DESCRIPTOR OUT.wav` (a process: start-up, MMIO,
// the IOProc, the WAV encoder, the write) against the stream's own
// throughput: the same descriptor read through mmioRead in the tool's read
// size, bytes discarded, by a fresh process (as the tool's process reads it:
// loaders, backend and memory pool cold) and, for reference, warm in this
// process; and the file system alone (the same number of bytes written into
// a new file beside the output). All on one disc image in one run. Exits 1
// when the copy is below 0.8 of the fresh-process stream; prints every ratio.
//
// Usage: bench_apps_copy [SECTORS] [ROUNDS]
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os2/mmio.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

extern char** environ;

namespace {

constexpr long kReadChunk = 2352 * 20 * 16;  // the tool's read size
constexpr double kTarget = 0.8;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Reads the whole stream; its byte count, or -1.
long long ReadStream(const std::string& descriptor) {
    MMIOINFO info;
    memset(&info, 0, sizeof info);
    std::string name = descriptor;
    HMMIO h = mmioOpen(name.data(), &info, MMIO_READ | MMIO_DENYNONE);
    if (!h) return -1;
    std::vector<char> buf(kReadChunk);
    long long total = 0;
    LONG n;
    while ((n = mmioRead(h, buf.data(), kReadChunk)) > 0) total += n;
    mmioClose(h, 0);
    return n < 0 ? -1 : total;
}

// Writes `bytes` bytes into a new file in `length`-byte writes and closes
// it: what the file system alone costs for the copy's output. -1 on failure.
double WriteFloor(const std::string& path, long long bytes) {
    std::vector<char> buf(kReadChunk, 0x5A);
    unlink(path.c_str());
    auto t0 = std::chrono::steady_clock::now();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return -1;
    for (long long left = bytes; left > 0;) {
        ssize_t n = write(fd, buf.data(), static_cast<size_t>(std::min<long long>(left, kReadChunk)));
        if (n <= 0) {
            close(fd);
            return -1;
        }
        left -= n;
    }
    if (close(fd) != 0) return -1;
    double t = Seconds(t0);
    unlink(path.c_str());
    return t;
}

// Runs a program to its end with standard output discarded; its exit status.
int Spawn(const char* const* argv) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, const_cast<char**>(argv), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int RunCopy(const std::string& descriptor, const std::string& out) {
    const char* argv[] = {AUDIGRAB_BIN, "copy", "--quiet", descriptor.c_str(), out.c_str(), nullptr};
    return Spawn(argv);
}

// The stream read by a fresh process, as the tool's own process reads it.
int RunStreamProcess(const char* self, const std::string& descriptor) {
    const char* argv[] = {self, "--read-stream", descriptor.c_str(), nullptr};
    return Spawn(argv);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && strcmp(argv[1], "--read-stream") == 0) return ReadStream(argv[2]) < 0 ? 1 : 0;
    const uint32_t sectors = argc > 1 ? static_cast<uint32_t>(atol(argv[1])) : 40000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 5;
    fixtures::TempDir tmp;
    setenv("USER_INI", tmp.File("profile.db").c_str(), 1);
    setenv("XDG_CONFIG_HOME", tmp.path.c_str(), 1);
    if (!getenv("MMPM2_INI")) setenv("MMPM2_INI", AUDIGRAB_BUILD_DIR "/lib/mmpm2.ini", 1);
    fixtures::ImageLayout plan;
    fixtures::ImageTrack track;
    track.sectors = sectors;
    plan.tracks = {track};
    fixtures::DiscImage image = fixtures::WriteCueImage(tmp.path, plan);
    fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}});
    const std::string descriptor = tmp.File("TRACK01.CDA");
    fixtures::WriteText(descriptor, "[TYPE]\n[TRACK]\n1\n");
    const std::string out = tmp.File("out.wav");

    // Warm the page cache and the loaders once, then take the best of each.
    long long bytes = ReadStream(descriptor);
    if (bytes != static_cast<long long>(sectors) * 2352) {
        fprintf(stderr, "bench: the stream gave %lld bytes, not %u sectors\n", bytes, sectors);
        return 1;
    }
    if (RunCopy(descriptor, out) != 0) {
        fprintf(stderr, "bench: audigrab copy failed\n");
        return 1;
    }
    char self[4096];
    ssize_t selfLen = readlink("/proc/self/exe", self, sizeof self - 1);
    if (selfLen <= 0) return 1;
    self[selfLen] = '\0';
    double bestStream = 1e9, bestProcess = 1e9, bestCopy = 1e9, bestWrite = 1e9;
    for (int i = 0; i < rounds; ++i) {
        auto t0 = std::chrono::steady_clock::now();
        if (ReadStream(descriptor) != bytes) return 1;
        bestStream = std::min(bestStream, Seconds(t0));
        t0 = std::chrono::steady_clock::now();
        if (RunStreamProcess(self, descriptor) != 0) return 1;
        bestProcess = std::min(bestProcess, Seconds(t0));
        double w = WriteFloor(tmp.File("floor.raw"), bytes);
        if (w < 0) return 1;
        bestWrite = std::min(bestWrite, w);
        unlink(out.c_str());
        t0 = std::chrono::steady_clock::now();
        if (RunCopy(descriptor, out) != 0) return 1;
        bestCopy = std::min(bestCopy, Seconds(t0));
    }
    const double mb = bytes / 1e6;
    // The target: the copy against the stream as a fresh process reads it.
    // For reading the result: a copy does both halves (the stream, and the
    // file system taking the bytes), so a perfect pipeline takes as long as
    // the slower half, a tool that does not overlap them at least their sum.
    // Against the slower half the copy can at best reach 1; when the plain
    // writes alone are slower than the stream, the stream-based target is out
    // of reach by `reachable` whatever the tool does.
    const double ratio = bestProcess / bestCopy;
    const double slower = std::max(bestProcess, bestWrite);
    const double reachable = bestProcess / slower;
    printf("stream, warm, in this process:       %8.1f MB/s  (%.1f MB in %.3f s)\n", mb / bestStream, mb, bestStream);
    printf("stream, read by a fresh process:     %8.1f MB/s  (%.3f s)\n", mb / bestProcess, bestProcess);
    printf("file system, plain writes:           %8.1f MB/s  (%.3f s)\n", mb / bestWrite, bestWrite);
    printf("audigrab copy to .wav:               %8.1f MB/s  (%.3f s)\n", mb / bestCopy, bestCopy);
    printf("ratio copy / warm stream:            %8.2f\n", bestStream / bestCopy);
    printf("ratio copy / max(stream, writes):    %8.2f  (1 = fully overlapped)\n", slower / bestCopy);
    printf("ratio copy / (stream + writes):      %8.2f  (1 = no overlap at all)\n", (bestProcess + bestWrite) / bestCopy);
    printf("best reachable copy / stream:        %8.2f  (fresh-process stream / max(stream, writes))\n", reachable);
    printf("ratio copy / fresh-process stream:   %8.2f  (target >= %.2f) %s\n", ratio, kTarget,
           ratio >= kTarget ? "ok" : reachable < kTarget ? "BELOW TARGET (the writes alone are below it)" : "BELOW TARGET");
    return ratio >= kTarget ? 0 : 1;
}
