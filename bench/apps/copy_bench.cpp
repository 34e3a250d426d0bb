// Measures `audigrab copy` (whole processes: start-up, MMIO, the IOProc, the
// writer) against the plain tools copying the same bytes from the disc
// image's BIN, all in the page cache, in one run:
//
//   pipe:  `audigrab copy X - | cat`      against `dd if=BIN bs=47040 | cat`   target >= 1.0
//   WAV:   `audigrab copy X out.wav`      against `dd if=BIN of=out bs=1M`     target >= 0.9
//   raw:   `audigrab copy X out.raw`      against the same dd                  target >= 0.9
//
// A ratio is the baseline's time over audigrab's (1.0: as fast), taken in
// each round from the two runs of that round; a target is judged on the
// median of the rounds' ratios, printed with the lowest and highest. The
// commands run in an order that turns round by round. On a shared machine a
// ratio of two bests let one lucky round of either side decide, and a pipe's
// speed moves by half with where the scheduler puts its two ends. Prints
// each ratio with its target and exits 1 when one is missed. The image and the
// outputs live in a memory file system when there is one (/dev/shm), so that
// the disk's write-back does not decide the figures.
//
// Usage: bench_apps_copy [SECTORS] [ROUNDS]
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/common/fixtures.h"

extern char** environ;

namespace {

constexpr double kPipeTarget = 1.0;

// Ctrl-C or SIGTERM ends the run between two measurements, so that the
// temporary folder (about four times the image, in memory) goes with it.
volatile sig_atomic_t g_stop = 0;
void OnStop(int) { g_stop = 1; }
constexpr double kFileTarget = 0.9;

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Runs a shell command to its end; its time, or -1 when it failed.
double Time(const std::string& command) {
    const char* argv[] = {"/bin/sh", "-c", command.c_str(), nullptr};
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int status = 0;
    waitpid(pid, &status, 0);
    double t = Seconds(t0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? t : -1;
}

off_t SizeOf(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

struct Measure {
    const char* name;
    std::string command;
    double best = 1e9;
    double last = 0;  // this round's time
};

// The median of `values` (not empty); sorts them.
double Median(std::vector<double>& values) {
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
    const uint32_t sectors = argc > 1 ? static_cast<uint32_t>(atol(argv[1])) : 100000;
    const int rounds = argc > 2 ? atoi(argv[2]) : 21;
    signal(SIGINT, OnStop);
    signal(SIGTERM, OnStop);
    struct stat shm;
    if (!getenv("TMPDIR") && stat("/dev/shm", &shm) == 0 && S_ISDIR(shm.st_mode) && access("/dev/shm", W_OK) == 0)
        setenv("TMPDIR", "/dev/shm", 1);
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
    const std::string bin = image.binPaths[0];
    const std::string ag = std::string(AUDIGRAB_BIN) + " copy --quiet " + descriptor;
    const long long bytes = static_cast<long long>(sectors) * 2352;
    if (SizeOf(bin) != bytes) {
        fprintf(stderr, "bench: the image holds %lld bytes, not %lld\n", static_cast<long long>(SizeOf(bin)), bytes);
        return 1;
    }

    Measure m[] = {
        {"dd bs=47040 | cat", "dd if=" + bin + " bs=47040 status=none | cat > /dev/null"},
        {"audigrab copy - | cat", ag + " - | cat > /dev/null"},
        {"dd bs=1M to a file", "rm -f " + tmp.File("dd.out") + " && dd if=" + bin + " of=" + tmp.File("dd.out") +
                                   " bs=1M status=none"},
        {"audigrab copy to .wav", "rm -f " + tmp.File("o.wav") + " && " + ag + " " + tmp.File("o.wav")},
        {"audigrab copy to .raw", "rm -f " + tmp.File("o.raw") + " && " + ag + " " + tmp.File("o.raw")},
    };
    // Warm the page cache, the loaders and the profile once; check what the
    // copies wrote.
    for (Measure& x : m)
        if (g_stop || Time(x.command) < 0) {
            fprintf(stderr, "bench: failed: %s\n", x.command.c_str());
            return 1;
        }
    if (SizeOf(tmp.File("o.raw")) != bytes || SizeOf(tmp.File("o.wav")) != bytes + 44 ||
        SizeOf(tmp.File("dd.out")) != bytes) {
        fprintf(stderr, "bench: an output has the wrong size\n");
        return 1;
    }
    struct Ratio {
        const char* name;
        int baseline, copy;  // indexes into m
        double target;
        std::vector<double> rounds;
    };
    Ratio ratios[] = {
        {"pipe: copy - | cat / dd bs=47040 | cat", 0, 1, kPipeTarget, {}},
        {"file: copy .wav / dd bs=1M", 2, 3, kFileTarget, {}},
        {"file: copy .raw / dd bs=1M", 2, 4, kFileTarget, {}},
    };
    constexpr int kMeasures = sizeof m / sizeof m[0];
    for (int r = 0; r < rounds; ++r) {
        for (int i = 0; i < kMeasures; ++i) {
            Measure& x = m[(r + i) % kMeasures];
            double t = g_stop ? -1 : Time(x.command);
            if (t < 0) return 1;
            x.best = std::min(x.best, t);
            x.last = t;
        }
        for (Ratio& x : ratios) x.rounds.push_back(m[x.baseline].last / m[x.copy].last);
    }
    const double mb = bytes / 1e6;
    printf("%.1f MB (%u sectors) in %s, %d rounds (throughput: the best; ratio: the median of the rounds')\n", mb,
           sectors, tmp.path.c_str(), rounds);
    for (const Measure& x : m) printf("  %-24s %8.1f MB/s  (%.3f s)\n", x.name, mb / x.best, x.best);
    int rc = 0;
    for (Ratio& x : ratios) {
        const double median = Median(x.rounds);
        const bool ok = median >= x.target;
        printf("ratio %-40s %6.2f  (rounds %.2f-%.2f) (target >= %.2f) %s\n", x.name, median, x.rounds.front(),
               x.rounds.back(), x.target, ok ? "ok" : "BELOW TARGET");
        if (!ok) rc = 1;
    }
    return rc;
}
