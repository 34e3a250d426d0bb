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
//    over one stream alone, against the dd speed-up: at least 0.9.
// Also printed, without a target: the tool's start-up (`audigrab toc E:`)
// against cd-info printing the same image's table of contents; and 16
// threads of plain pread of the same BIN files, the backend's own ceiling.
//
// A speed-up is compared only with one taken right beside it. The scaling
// figures come in sets: one round of each workload (the best of three tries
// of one alone, then 16 at once), back to back, the order turned by one from
// set to set; each set gives its own ratio, and the target applies to the
// median over the sets, printed with the lowest and highest. A machine whose
// load changes from second to second then moves both sides of a ratio alike.
//
// The copies and dd write into a memory-backed folder (/dev/shm where it is
// a tmpfs). Rewriting an output on a disk file system brings the disk into
// the figure: ext4 starts writing back a file that is truncated and
// rewritten (dd) or renamed over (copy) as soon as it is closed, and the next
// round's truncation of that file waits until those pages have reached the
// disk. How long depends on how soon the next round comes and on whatever
// else writes to the disk, so dd's own speed-up swung from about 1.3 (rounds
// close together: 16 dd each waiting for their 7 MB of the round before) to
// 9 (a slow dd alone); in memory it moves only with the processors' load.
//
// Usage: bench_startup [ROUNDS]
#include <spawn.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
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
// Sets of scaling rounds: sixteen processes or threads for a few
// milliseconds are at the mercy of whatever else the machine does at that
// moment, so a ratio is the median of many sets.
constexpr int kSets = 21;
constexpr int kTries = 3;  // rounds of a workload in a set, the best counted
constexpr long kTmpfsMagic = 0x01021994;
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

// Runs work(i) for i < n, each on a thread of its own made before the clock
// and all released at once; the time from the release to the last end, or -1
// when a work did not give `bytes`. No thread ends before the last has
// finished: a thread's end gives back its stack's pages (and a join may unmap
// a stack), which interrupts every processor still running one of the
// others.
double ThreadsTogether(size_t n, long long bytes, const std::function<long long(size_t)>& work) {
    std::vector<long long> got(n, 0);
    std::vector<Clock::time_point> ended(n);
    const auto count = static_cast<std::ptrdiff_t>(n);
    std::latch ready(count), go(1), finished(count);
    std::vector<std::thread> pool;
    for (size_t i = 0; i < n; ++i)
        pool.emplace_back([&, i] {
            ready.count_down();
            go.wait();
            got[i] = work(i);
            ended[i] = Clock::now();
            finished.arrive_and_wait();
        });
    ready.wait();
    const auto t0 = Clock::now();
    go.count_down();
    for (std::thread& t : pool) t.join();
    for (long long g : got)
        if (g != bytes) return -1;
    return std::chrono::duration<double>(*std::max_element(ended.begin(), ended.end()) - t0).count();
}

// The first `threads` descriptors, stream i on drive E: + i, each read whole
// and closed by a thread of its own, all at once (ThreadsTogether); the time from
// the start to the last close, or -1. The profile that names a stream's drive
// is one for all streams of the user, so the streams are opened one after
// another before the clock starts; the buffers are made before it too, so
// that the clock times the streams alone.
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
    return ThreadsTogether(n, bytes, [&](size_t i) { return ReadAndClose(handles[i], buffers[i]); });
}

// The backend's own work for the same streams, without the stream: `threads`
// threads each reading the BIN file of its image with pread in requests of
// 20 sectors (what the stream asks the drive for), run as the streams' threads
// are (ThreadsTogether); the time to the last, or -1.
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
    double t = -1;
    if (fds.size() == n) {
        t = ThreadsTogether(n, bytes, [&](size_t i) {
            long long got = 0;
            ssize_t r;
            while ((r = pread(fds[i], buffers[i].data(), kRequest, got)) > 0) got += r;
            return got;
        });
    }
    for (int fd : fds) close(fd);
    return t;
}

// A workload's round: the time of one alone, then of kParallel at once.
struct Round {
    double one = 0;
    double all = 0;
};
using RoundFn = std::function<bool(Round*)>;

// The round of a workload timed by `together` (its time for that many at
// once, or -1 on a failure): one alone, then kParallel.
RoundFn RoundOf(std::function<double(int)> together) {
    return [together](Round* r) {
        r->one = together(1);
        r->all = together(kParallel);
        return r->one > 0 && r->all > 0;
    };
}

// Runs `sets` sets of rounds, one round of each workload a set, back to back;
// set k starts with workload k modulo their number, so that no workload is
// always first or always after the same one. A workload's round in a set is
// the best of kTries in a row, one alone and all at once by turns: a thread
// that lost its processor for a moment costs a try, not the set.
// (*rounds)[k][w] is workload w's round of set k. False when a round fails.
bool Interleave(const std::vector<RoundFn>& workloads, int sets, std::vector<std::vector<Round>>* rounds) {
    const size_t n = workloads.size();
    // One untimed round of each first: files into the page cache, modules
    // loaded, the first profile written.
    for (const RoundFn& w : workloads) {
        Round warm;
        if (!w(&warm)) return false;
    }
    for (int k = 0; k < sets; ++k) {
        std::vector<Round> set(n);
        for (size_t i = 0; i < n; ++i) {
            const size_t w = (static_cast<size_t>(k) + i) % n;
            for (int t = 0; t < kTries; ++t) {
                Round r;
                if (!workloads[w](&r)) return false;
                set[w].one = t ? std::min(set[w].one, r.one) : r.one;
                set[w].all = t ? std::min(set[w].all, r.all) : r.all;
            }
        }
        rounds->push_back(set);
    }
    return true;
}

// A field of workload w's round in every set.
std::vector<double> Column(const std::vector<std::vector<Round>>& rounds, size_t w, double Round::*field) {
    std::vector<double> v;
    for (const std::vector<Round>& set : rounds) v.push_back(set[w].*field);
    return v;
}

// Workload w's speed-up in every set: kParallel at once against one alone.
std::vector<double> SpeedUps(const std::vector<std::vector<Round>>& rounds, size_t w) {
    std::vector<double> v;
    for (const std::vector<Round>& set : rounds) v.push_back(kParallel * set[w].one / set[w].all);
    return v;
}

// Set by set, a over b.
std::vector<double> Ratios(const std::vector<double>& a, const std::vector<double>& b) {
    std::vector<double> v;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) v.push_back(a[i] / b[i]);
    return v;
}

// "median (lowest-highest)".
std::string Spread(const std::vector<double>& v) {
    char text[64];
    snprintf(text, sizeof text, "%.2f (%.2f-%.2f)", Median(v), *std::min_element(v.begin(), v.end()),
             *std::max_element(v.begin(), v.end()));
    return text;
}

// A folder for the copies' and dd's outputs, in memory where the machine
// has a tmpfs at /dev/shm, else inside `fallback`; removed with everything
// in it at the end.
struct OutputDir {
    explicit OutputDir(const std::string& fallback) {
        struct statfs fs;
        std::string base = statfs("/dev/shm", &fs) == 0 && fs.f_type == kTmpfsMagic ? "/dev/shm" : fallback;
        std::string tmpl = base + "/audigrab-bench-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (mkdtemp(buf.data())) path = buf.data();
        inMemory = base == "/dev/shm";
    }
    ~OutputDir() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
    OutputDir(const OutputDir&) = delete;
    OutputDir& operator=(const OutputDir&) = delete;
    std::string File(const std::string& name) const { return path + "/" + name; }
    std::string path;
    bool inMemory = false;
};

void Report(const char* what, double ratio, double target, bool atMost, int* missed) {
    bool met = atMost ? ratio <= target : ratio >= target;
    *missed += !met;
    printf("%-58s %6.2f  (target %s %.2f: %s)\n", what, ratio, atMost ? "<=" : ">=", target,
           met ? "met" : "NOT met");
}

// A ratio of at least `target`, judged by its median over the sets.
void ReportSpread(const char* what, const std::vector<double>& ratios, double target, int* missed) {
    const double median = Median(ratios);
    const bool met = median >= target;
    *missed += !met;
    printf("%-58s %6.2f  (target >= %.2f: %s; median of %zu sets, lowest %.2f, highest %.2f)\n", what,
           median, target, met ? "met" : "NOT met", ratios.size(),
           *std::min_element(ratios.begin(), ratios.end()), *std::max_element(ratios.begin(), ratios.end()));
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
    const OutputDir out(tmp.path);
    if (out.path.empty()) {
        fprintf(stderr, "bench: no folder for the copies' outputs\n");
        return 1;
    }
    if (!out.inMemory) printf("no tmpfs at /dev/shm: the outputs go to disk, and the disk is in the figures\n");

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

    // 2. Processes: audigrab copy against dd, alone and 16 at once, each
    // writing a file of the same bytes in the memory-backed folder.
    std::vector<std::vector<std::string>> copies, dds, copyEnv, noEnv;
    for (int i = 0; i < kParallel; ++i) {
        const std::string n = std::to_string(i);
        copies.push_back({AUDIGRAB_BIN, "copy", "--quiet", descriptors[i], out.File("copy" + n + ".raw")});
        copyEnv.push_back({"OS2_DRIVES=" + tables[i]});
        dds.push_back({"/bin/dd", "if=" + images[i].binPaths[0], "of=" + out.File("dd" + n + ".raw"),
                       "bs=1M", "status=none"});
        noEnv.push_back({});
    }
    auto processRound = [](const std::vector<std::vector<std::string>>& commands,
                           const std::vector<std::vector<std::string>>& envs) {
        return RoundOf([&commands, &envs](int n) {
            return n == 1 ? RunTogether({commands[0]}, {envs[0]}) : RunTogether(commands, envs);
        });
    };
    const std::vector<RoundFn> processRounds = {processRound(dds, noEnv), processRound(copies, copyEnv)};
    std::vector<std::vector<Round>> processSets;
    if (!Interleave(processRounds, kSets, &processSets)) {
        fprintf(stderr, "bench: dd or audigrab copy failed\n");
        return 1;
    }
    const std::vector<double> ddProcesses = SpeedUps(processSets, 0);
    const std::vector<double> copySpeedUps = SpeedUps(processSets, 1);
    printf("16 processes at once, %d sets: dd alone %.1f ms, speed-up %s; audigrab copy alone %.1f ms, "
           "speed-up %s\n",
           kSets, Median(Column(processSets, 0, &Round::one)) * 1e3, Spread(ddProcesses).c_str(),
           Median(Column(processSets, 1, &Round::one)) * 1e3, Spread(copySpeedUps).c_str());
    ReportSpread("16 processes: copy speed-up / dd speed-up", Ratios(copySpeedUps, ddProcesses),
                 kScaleTarget, &missed);

    // 3. Threads of this process, each its own stream on its own image: one
    // drive table with a drive per image, E: to T:.
    std::string threadTable;
    for (int i = 0; i < kParallel; ++i)
        threadTable += std::string(1, static_cast<char>('E' + i)) + ": image " + images[static_cast<size_t>(i)].cuePath + "\n";
    const std::string threadTablePath = tmp.File("threads-drives");
    if (!fixtures::WriteText(threadTablePath, threadTable)) return 1;
    setenv("OS2_DRIVES", threadTablePath.c_str(), 1);
    PlatformReloadDrives();
    // dd, the streams and the backend's own reads of the same files, one
    // round of each per set.
    const std::vector<RoundFn> threadRounds = {
        processRound(dds, noEnv),
        RoundOf([&](int n) { return ReadTogether(descriptors, n, bytes); }),
        RoundOf([&](int n) { return PreadTogether(images, n, bytes); }),
    };
    std::vector<std::vector<Round>> threadSets;
    if (!Interleave(threadRounds, kSets, &threadSets)) {
        fprintf(stderr, "bench: dd, a stream or a BIN file could not be read whole\n");
        return 1;
    }
    const std::vector<double> ddThreads = SpeedUps(threadSets, 0);
    const std::vector<double> streamSpeedUps = SpeedUps(threadSets, 1);
    const std::vector<double> preadSpeedUps = SpeedUps(threadSets, 2);
    printf("16 threads, 16 images, %d sets: one stream %.2f ms, speed-up %s; dd speed-up %s\n", kSets,
           Median(Column(threadSets, 1, &Round::one)) * 1e3, Spread(streamSpeedUps).c_str(),
           Spread(ddThreads).c_str());
    ReportSpread("16 threads: stream speed-up / dd speed-up", Ratios(streamSpeedUps, ddThreads),
                 kScaleTarget, &missed);
    // What the backend itself reaches (a figure, no target): the pread calls
    // alone, on the same files, from as many threads.
    printf("16 threads of pread on the same BIN files: one %.2f ms, speed-up %s; "
           "stream speed-up / pread speed-up %s\n",
           Median(Column(threadSets, 2, &Round::one)) * 1e3, Spread(preadSpeedUps).c_str(),
           Spread(Ratios(streamSpeedUps, preadSpeedUps)).c_str());
#endif
    return missed ? 1 : 0;
}
