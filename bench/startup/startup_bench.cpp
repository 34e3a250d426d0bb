// Start-up and concurrency, as ratios against baselines measured in the same
// run, each with its target; exits 1 when one is missed.
//
// 1. Start-up: a whole process that opens a descriptor on an image, reads
//    64 KiB and closes (bench_startup_client) against `cd-paranoia -Z`
//    delivering the first 28 sectors of the same image, run alternately,
//    the median of each: at most 1.0.
// 2. Processes: 16 `audigrab copy` of 16 different images at once, the
//    speed-up over one copy alone, against the speed-up of 16 `dd` of the
//    same BIN files at once over one alone: at least 0.9.
// 3. Threads: 16 threads of this process, each reading its own stream of its
//    own image (a drive each) whole and closing it, at once; the speed-up
//    over one stream alone, against the same dd speed-up: at least 0.9.
// Also printed, without a target: the tool's start-up (`audigrab toc E:`)
// against cd-info printing the same image's table of contents.
//
// Usage: bench_startup [ROUNDS]
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "os2/mmio.h"
#include "os2/platform.h"
#include "os2/prf.h"
#include "tests/common/fixtures.h"

extern char** environ;

namespace {

constexpr double kStartTarget = 1.0;
constexpr double kScaleTarget = 0.9;
constexpr int kParallel = 16;
constexpr uint32_t kImageSectors = 3000;  // 7 MB an image
constexpr const char* kParanoia = "/usr/bin/cd-paranoia";
constexpr const char* kCdInfo = "/usr/bin/cd-info";

using Clock = std::chrono::steady_clock;

double Since(Clock::time_point t0) {
    return std::chrono::duration<double>(Clock::now() - t0).count();
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// Starts a program with standard output and error discarded and `extraEnv`
// (NAME=value) added to the environment; its pid, or -1.
pid_t Start(const std::vector<std::string>& args, const std::vector<std::string>& extraEnv = {}) {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        bool replaced = false;
        for (const std::string& x : extraEnv)
            replaced = replaced || kv.compare(0, x.find('=') + 1, x, 0, x.find('=') + 1) == 0;
        if (!replaced) envText.push_back(kv);
    }
    envText.insert(envText.end(), extraEnv.begin(), extraEnv.end());
    std::vector<char*> envp;
    for (std::string& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argText = args;
    std::vector<char*> argv;
    for (std::string& s : argText) argv.push_back(s.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool Wait(pid_t pid) {
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// Runs each command line at once and waits for all; the time, or -1.
double RunTogether(const std::vector<std::vector<std::string>>& commands,
                   const std::vector<std::vector<std::string>>& envs) {
    auto t0 = Clock::now();
    std::vector<pid_t> pids;
    for (size_t i = 0; i < commands.size(); ++i) pids.push_back(Start(commands[i], envs[i]));
    bool ok = true;
    for (pid_t pid : pids) ok = Wait(pid) && ok;
    double t = Since(t0);
    return ok ? t : -1;
}

// Reads a stream whole; its byte count, or -1.
long long ReadStream(const std::string& descriptor) {
    MMIOINFO info;
    memset(&info, 0, sizeof info);
    std::string name = descriptor;
    HMMIO h = mmioOpen(name.data(), &info, MMIO_READ);
    if (!h) return -1;
    std::vector<char> buf(64 * 1024);
    long long total = 0;
    LONG n;
    while ((n = mmioRead(h, buf.data(), (LONG)buf.size())) > 0) total += n;
    mmioClose(h, 0);
    return n < 0 ? -1 : total;
}

// Runs two programs one after the other `rounds` times, timing each whole
// process; false when one fails. Alternating spreads the machine's moods
// over both.
bool Alternate(const std::vector<std::string>& a, const std::vector<std::string>& b, int rounds,
               std::vector<double>* aTimes, std::vector<double>* bTimes) {
    for (int r = 0; r < rounds; ++r) {
        auto t0 = Clock::now();
        if (!Wait(Start(a))) return false;
        aTimes->push_back(Since(t0));
        t0 = Clock::now();
        if (!Wait(Start(b))) return false;
        bTimes->push_back(Since(t0));
    }
    return true;
}

// Opens the stream of `descriptor` on drive `letter`: the IOProc takes the
// drive the profile remembers, so that is written first. 0 on failure.
HMMIO OpenOn(char letter, const std::string& descriptor) {
    const char drive[3] = {letter, ':', '\0'};
    if (!PrfWriteProfileString(HINI_USERPROFILE, "VALMOR", "DRIVE-CDDA-DT", drive)) return 0;
    MMIOINFO info;
    memset(&info, 0, sizeof info);
    std::string name = descriptor;
    return mmioOpen(name.data(), &info, MMIO_READ);
}

// Reads an open stream whole into `buf`, request by request, and closes it;
// its byte count, or -1.
long long ReadAndClose(HMMIO h, std::vector<char>& buf) {
    long long total = 0;
    LONG n;
    while ((n = mmioRead(h, buf.data(), (LONG)buf.size())) > 0) total += n;
    mmioClose(h, 0);
    return n < 0 ? -1 : total;
}

// The first `threads` descriptors, stream i on drive E: + i, each read whole
// and closed by a thread of its own, all at once; the time from the start to
// the last close, or -1. The profile that names a stream's drive is one for
// all streams of the user, so the streams are opened one after another
// before the clock starts; the threads and their buffers are made before it
// too, so that the clock times the streams alone.
double ReadTogether(const std::vector<std::string>& descriptors, int threads, long long bytes) {
    std::vector<HMMIO> handles;
    for (int i = 0; i < threads; ++i) {
        HMMIO h = OpenOn(static_cast<char>('E' + i), descriptors[static_cast<size_t>(i)]);
        if (!h) break;
        handles.push_back(h);
    }
    if (handles.size() != static_cast<size_t>(threads)) {
        for (HMMIO h : handles) mmioClose(h, 0);
        return -1;
    }
    const size_t n = static_cast<size_t>(threads);
    std::vector<std::vector<char>> buffers(n, std::vector<char>(64 * 1024));
    std::vector<long long> got(n, 0);
    std::vector<Clock::time_point> ended(n);
    std::latch ready(threads), go(1);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < n; ++i)
        pool.emplace_back([&, i] {
            ready.count_down();
            go.wait();
            got[i] = ReadAndClose(handles[i], buffers[i]);
            ended[i] = Clock::now();
        });
    ready.wait();
    const auto t0 = Clock::now();
    go.count_down();
    for (std::thread& t : pool) t.join();
    for (long long g : got)
        if (g != bytes) return -1;
    return std::chrono::duration<double>(*std::max_element(ended.begin(), ended.end()) - t0).count();
}

// The backend's own work for the same streams, without the stream: `threads`
// threads each reading the BIN file of its image with pread in requests of
// 20 sectors (what the stream asks the drive for), made before the clock and
// released at once; the time to the last, or -1.
double PreadTogether(const std::vector<fixtures::DiscImage>& images, int threads, long long bytes) {
    constexpr size_t kRequest = 20 * 2352;
    const size_t n = static_cast<size_t>(threads);
    std::vector<int> fds;
    for (size_t i = 0; i < n; ++i) {
        int fd = open(images[i].binPaths[0].c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) break;
        fds.push_back(fd);
    }
    std::vector<std::vector<char>> buffers(n, std::vector<char>(kRequest));
    std::vector<long long> got(n, 0);
    std::vector<Clock::time_point> ended(n);
    double t = -1;
    if (fds.size() == n) {
        std::latch ready(threads), go(1);
        std::vector<std::thread> pool;
        for (size_t i = 0; i < n; ++i)
            pool.emplace_back([&, i] {
                ready.count_down();
                go.wait();
                ssize_t r;
                while ((r = pread(fds[i], buffers[i].data(), kRequest, got[i])) > 0) got[i] += r;
                ended[i] = Clock::now();
            });
        ready.wait();
        const auto t0 = Clock::now();
        go.count_down();
        for (std::thread& th : pool) th.join();
        t = std::chrono::duration<double>(*std::max_element(ended.begin(), ended.end()) - t0).count();
        for (long long g : got)
            if (g != bytes) t = -1;
    }
    for (int fd : fds) close(fd);
    return t;
}

void Report(const char* what, double ratio, double target, bool atMost, int* missed) {
    bool met = atMost ? ratio <= target : ratio >= target;
    *missed += !met;
    printf("%-58s %6.2f  (target %s %.2f: %s)\n", what, ratio, atMost ? "<=" : ">=", target,
           met ? "met" : "NOT met");
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? atoi(argv[1]) : 31;
    fixtures::TempDir tmp;
    setenv("USER_INI", tmp.File("profile.db").c_str(), 1);
    setenv("XDG_CONFIG_HOME", tmp.path.c_str(), 1);
    if (!getenv("MMPM2_INI")) setenv("MMPM2_INI", AUDIGRAB_BUILD_DIR "/lib/mmpm2.ini", 1);
    if (access(kParanoia, X_OK) != 0) {
        fprintf(stderr, "bench: %s is missing (scripts/setup.sh installs it)\n", kParanoia);
        return 1;
    }

    // The images: one per parallel copy, each its own drive table with E:.
    std::vector<fixtures::DiscImage> images;
    std::vector<std::string> tables, descriptors;
    for (int i = 0; i < kParallel; ++i) {
        std::string dir = tmp.File("disc" + std::to_string(i));
        if (mkdir(dir.c_str(), 0700) != 0) return 1;
        fixtures::ImageLayout plan;
        plan.tracks.resize(1);
        plan.tracks[0].sectors = kImageSectors;
        images.push_back(fixtures::WriteCueImage(dir, plan));
        tables.push_back(dir + "/drives");
        fixtures::WriteText(tables.back(), "E: image " + images.back().cuePath + "\n");
        descriptors.push_back(dir + "/TRACK01.CDA");
        fixtures::WriteText(descriptors.back(), "[TYPE]\n[TRACK]\n1\n");
    }
    setenv("OS2_DRIVES", tables[0].c_str(), 1);
    const long long bytes = (long long)kImageSectors * 2352;
    if (ReadStream(descriptors[0]) != bytes) {
        fprintf(stderr, "bench: the stream could not be read whole\n");
        return 1;
    }
    int missed = 0;

    // 1. Start-up, alternating, whole processes.
    const std::vector<std::string> client = {CLIENT_BIN, descriptors[0]};
    const std::vector<std::string> paranoia = {kParanoia, "-q", "-Z", "-r", "-d", images[0].cuePath,
                                               "1[.0]-1[.27]", tmp.File("paranoia.raw")};
    if (!Wait(Start(client)) || !Wait(Start(paranoia))) {
        fprintf(stderr, "bench: the client or cd-paranoia failed\n");
        return 1;
    }
    std::vector<double> ours, theirs;
    if (!Alternate(client, paranoia, rounds, &ours, &theirs)) return 1;
    printf("start-up, median of %d alternating runs: open + 64 KiB + close %.2f ms, "
           "cd-paranoia -Z 28 sectors %.2f ms\n",
           rounds, Median(ours) * 1e3, Median(theirs) * 1e3);
    Report("start-up: process / cd-paranoia", Median(ours) / Median(theirs), kStartTarget, true,
           &missed);

#ifdef AUDIGRAB_BIN
    // The tool's own start-up, a figure without a target: `audigrab toc E:`
    // against cd-info printing the same image's table of contents,
    // alternating, the median of each.
    if (access(kCdInfo, X_OK) == 0) {
        const std::vector<std::string> toc = {AUDIGRAB_BIN, "toc", "E:"};
        const std::vector<std::string> cdInfo = {kCdInfo, "--no-header", "--no-device-info",
                                                 "--no-cddb", "--no-disc-mode", "-q",
                                                 "--cue-file", images[0].cuePath};
        std::vector<double> tool, info;
        if (!Alternate(toc, cdInfo, rounds, &tool, &info)) return 1;
        printf("tool start-up, median of %d alternating runs: audigrab toc %.2f ms, cd-info %.2f ms "
               "(ratio %.2f)\n",
               rounds, Median(tool) * 1e3, Median(info) * 1e3, Median(tool) / Median(info));
    }

    // 2. Processes: audigrab copy against dd, alone and 16 at once.
    std::vector<std::vector<std::string>> copies, dds, copyEnv, noEnv;
    for (int i = 0; i < kParallel; ++i) {
        // Each copy writes beside its own image.
        std::string out = tmp.File("disc" + std::to_string(i) + "/copy.raw");
        copies.push_back({AUDIGRAB_BIN, "copy", "--quiet", descriptors[i], out});
        copyEnv.push_back({"OS2_DRIVES=" + tables[i]});
        dds.push_back({"/bin/dd", "if=" + images[i].binPaths[0], "of=" + tmp.File("dd" + std::to_string(i) + ".raw"),
                       "bs=1M", "status=none"});
        noEnv.push_back({});
    }
    // Best of nine: sixteen processes or threads for a few milliseconds are
    // at the mercy of whatever else the machine does at that moment.
    const int scaleRounds = 9;
    double copyOne = 1e9, copyAll = 1e9, ddOne = 1e9, ddAll = 1e9;
    for (int r = 0; r < scaleRounds; ++r) {
        double t = RunTogether({copies[0]}, {copyEnv[0]});
        double d = RunTogether({dds[0]}, {noEnv[0]});
        double ta = RunTogether(copies, copyEnv);
        double da = RunTogether(dds, noEnv);
        if (t < 0 || d < 0 || ta < 0 || da < 0) {
            fprintf(stderr, "bench: %s failed\n", t < 0 || ta < 0 ? "audigrab copy" : "dd");
            return 1;
        }
        copyOne = std::min(copyOne, t);
        ddOne = std::min(ddOne, d);
        copyAll = std::min(copyAll, ta);
        ddAll = std::min(ddAll, da);
    }
    const double ddSpeedUp = kParallel * ddOne / ddAll;
    const double copySpeedUp = kParallel * copyOne / copyAll;
    printf("16 at once, best of %d: audigrab copy %.1f ms alone, %.1f ms all (speed-up %.1f); "
           "dd %.1f ms alone, %.1f ms all (speed-up %.1f)\n",
           scaleRounds, copyOne * 1e3, copyAll * 1e3, copySpeedUp, ddOne * 1e3, ddAll * 1e3, ddSpeedUp);
    Report("16 processes: copy speed-up / dd speed-up", copySpeedUp / ddSpeedUp, kScaleTarget, false,
           &missed);

    // 3. Threads of this process, each its own stream on its own image: one
    // drive table with a drive per image, E: to T:.
    std::string threadTable;
    for (int i = 0; i < kParallel; ++i)
        threadTable += std::string(1, static_cast<char>('E' + i)) + ": image " + images[static_cast<size_t>(i)].cuePath + "\n";
    const std::string threadTablePath = tmp.File("threads-drives");
    if (!fixtures::WriteText(threadTablePath, threadTable)) return 1;
    setenv("OS2_DRIVES", threadTablePath.c_str(), 1);
    PlatformReloadDrives();
    // The streams and the backend's own reads of the same files, in turn.
    double threadOne = 1e9, threadAll = 1e9, preadOne = 1e9, preadAll = 1e9;
    for (int r = 0; r < scaleRounds; ++r) {
        double t = ReadTogether(descriptors, 1, bytes);
        double ta = ReadTogether(descriptors, kParallel, bytes);
        double p = PreadTogether(images, 1, bytes);
        double pa = PreadTogether(images, kParallel, bytes);
        if (t < 0 || ta < 0 || p < 0 || pa < 0) {
            fprintf(stderr, "bench: %s could not be read whole\n", t < 0 || ta < 0 ? "a stream" : "a BIN file");
            return 1;
        }
        threadOne = std::min(threadOne, t);
        threadAll = std::min(threadAll, ta);
        preadOne = std::min(preadOne, p);
        preadAll = std::min(preadAll, pa);
    }
    const double threadSpeedUp = kParallel * threadOne / threadAll;
    printf("16 threads, 16 images, best of %d: one stream %.1f ms, 16 at once %.1f ms (speed-up %.1f)\n",
           scaleRounds, threadOne * 1e3, threadAll * 1e3, threadSpeedUp);
    Report("16 threads: stream speed-up / dd speed-up", threadSpeedUp / ddSpeedUp, kScaleTarget,
           false, &missed);
    // What the backend itself reaches (a figure, no target): the pread calls
    // alone, on the same files, from as many threads.
    const double preadSpeedUp = kParallel * preadOne / preadAll;
    printf("16 threads of pread on the same BIN files, best of %d: one %.1f ms, 16 at once %.1f ms "
           "(speed-up %.1f); stream speed-up / pread speed-up %.2f\n",
           scaleRounds, preadOne * 1e3, preadAll * 1e3, preadSpeedUp, threadSpeedUp / preadSpeedUp);
#endif
    return missed ? 1 : 0;
}
