// Rips a generated 74-minute disc image (twelve tracks of synthetic music,
// served as a drive through the drive table) with `audigrab rip` to FLAC at
// level 5, and times against it, on the same image in the same run:
//   loop: for each track, `cd-paranoia -Z -r T - | flac -5 -` (one after the
//         other, as a shell loop does);
//   flac: `flac -5` of the whole BIN file (one process, one core).
// Each is run ROUNDS times (default 3); the ranges and the ratios of the
// medians are printed, with the rip's peak memory (the largest resident set
// of the process). Then the rip again on two cores only, against the loop;
// and the same 74 minutes as a disc of one track (a second sheet over the
// same BIN), ripped and looped, which has no target of its own: it shows
// whether one track's encoding is spread over the cores.
// Exits 1 when the rip takes more than 1/6 of the loop's time, or on two
// cores more than the loop.
//
// Usage: bench_rip [ROUNDS] [WORKDIR]
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr double kTargetLoop = 1.0 / 6.0;
constexpr uint32_t kSectorBytes = 2352;
constexpr uint32_t kFrames = 588;
constexpr uint32_t kDiscSectors = 74 * 60 * 75;
constexpr int kTracks = 12;
const char kFlacRaw[] =
    "--force-raw-format --endian=little --sign=signed --channels=2 --bps=16 --sample-rate=44100";

struct Run {
    double seconds = 0;
    long maxRssKb = 0;
    int status = -1;
};

// Runs `argv`, its output discarded, optionally pinned to the first `cpus`
// processors; its time, exit status and peak memory.
Run Execute(const std::vector<std::string>& argv, int cpus = 0) {
    Run r;
    auto start = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
        // The figures are this program's; what the tools print is not.
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        if (cpus > 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            for (int i = 0; i < cpus; ++i) CPU_SET(i, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru;
    wait4(pid, &status, 0, &ru);
    r.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    r.maxRssKb = ru.ru_maxrss;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return r;
}

// Synthetic music: per track a chord of three partials with a slow vibrato
// and a little noise, so that FLAC has real work (neither silence nor a
// pattern it predicts exactly).
bool WriteImage(const std::string& dir, std::vector<uint32_t>* starts) {
    std::string bin = dir + "/disc.bin", cue = dir + "/disc.cue";
    FILE* f = fopen(bin.c_str(), "wb");
    FILE* c = fopen(cue.c_str(), "w");
    if (!f || !c) return false;
    fprintf(c, "FILE \"disc.bin\" BINARY\n");
    // cd-paranoia takes a sheet's audio from the BIN of the sheet's own name.
    FILE* one = fopen((dir + "/long.cue").c_str(), "w");
    if (!one || symlink("disc.bin", (dir + "/long.bin").c_str()) != 0) return false;
    fprintf(one, "FILE \"long.bin\" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n");
    if (fclose(one) != 0) return false;
    const uint32_t per = kDiscSectors / kTracks;
    std::vector<int16_t> sector(kFrames * 2);
    uint32_t lcg = 12345;
    double phase[3] = {0, 0, 0};
    for (int t = 0; t < kTracks; ++t) {
        uint32_t first = t * per, count = t + 1 == kTracks ? kDiscSectors - first : per;
        starts->push_back(first);
        fprintf(c, "  TRACK %02d AUDIO\n    INDEX 01 %02u:%02u:%02u\n", t + 1, first / 4500, first / 75 % 60, first % 75);
        const double base = 110.0 * std::pow(2.0, t / 12.0);
        const double ratios[3] = {1.0, 1.25, 1.5};
        for (uint32_t s = 0; s < count; ++s) {
            double time = (first + s) / 75.0;
            double vibrato = 1.0 + 0.003 * std::sin(time * 5.0);
            for (uint32_t i = 0; i < kFrames; ++i) {
                double v = 0;
                for (int k = 0; k < 3; ++k) {
                    phase[k] += 2 * M_PI * base * ratios[k] * vibrato / 44100.0;
                    if (phase[k] > 2 * M_PI) phase[k] -= 2 * M_PI;
                    v += std::sin(phase[k]) / (k + 1);
                }
                lcg = lcg * 1664525u + 1013904223u;
                int noise = static_cast<int>(lcg >> 24) - 128;
                int left = static_cast<int>(v * 6000) + noise;
                int right = static_cast<int>(v * 5500) - noise;
                sector[2 * i] = static_cast<int16_t>(left);
                sector[2 * i + 1] = static_cast<int16_t>(right);
            }
            if (fwrite(sector.data(), 1, kSectorBytes, f) != kSectorBytes) return false;
        }
    }
    return fclose(f) == 0 && fclose(c) == 0;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void Range(const char* what, const std::vector<double>& v) {
    printf("%-34s %7.2f s  (runs %.2f .. %.2f s)\n", what, Median(v), *std::min_element(v.begin(), v.end()),
           *std::max_element(v.begin(), v.end()));
}

// Runs one timed step of a round: its seconds go to `times` and its largest
// resident set into `peakKb`; false, with `what` named, when it fails.
bool Step(const std::vector<std::string>& argv, const char* what, std::vector<double>* times,
          long* peakKb = nullptr, int cpus = 0) {
    Run r = Execute(argv, cpus);
    if (r.status != 0) {
        fprintf(stderr, "bench_rip: %s failed (exit %d)\n", what, r.status);
        return false;
    }
    times->push_back(r.seconds);
    if (peakKb) *peakKb = std::max(*peakKb, r.maxRssKb);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = argc > 1 ? atoi(argv[1]) : 3;
    if (rounds < 1) rounds = 1;
    std::string work = argc > 2 ? argv[2] : std::string(AUDIGRAB_BUILD_DIR) + "/bench-rip";
    std::string cmd = "rm -rf '" + work + "' && mkdir -p '" + work + "/config'";
    if (system(cmd.c_str()) != 0) return 1;
    std::vector<uint32_t> starts;
    printf("writing a 74-minute image of %d tracks in %s ...\n", kTracks, work.c_str());
    fflush(stdout);
    if (!WriteImage(work, &starts)) {
        fprintf(stderr, "bench_rip: cannot write the image\n");
        return 1;
    }
    std::string drives = work + "/drives";
    FILE* d = fopen(drives.c_str(), "w");
    fprintf(d, "E: image %s/disc.cue\nF: image %s/long.cue\n", work.c_str(), work.c_str());
    fclose(d);
    setenv("OS2_DRIVES", drives.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work + "/config").c_str(), 1);
    setenv("USER_INI", (work + "/config/profile.db").c_str(), 1);
    setenv("MMPM2_INI", AUDIGRAB_BUILD_DIR "/lib/mmpm2.ini", 1);

    std::string loop = "cd '" + work + "' && for t in $(seq 1 " + std::to_string(kTracks) +
                       "); do cd-paranoia -q -d disc.cue -Z -r $t - | flac -s -f -5 " + kFlacRaw +
                       " -o loop-$t.flac - || exit 1; done";
    std::string loopLong = "cd '" + work + "' && cd-paranoia -q -d long.cue -Z -r 1 - | flac -s -f -5 " + kFlacRaw +
                           " -o loop-long.flac -";
    std::string whole = "cd '" + work + "' && flac -s -f -5 " + kFlacRaw + " -o whole.flac disc.bin";
    std::vector<double> tRip, tLoop, tFlac, tRip2, tRipLong, tLoopLong;
    long peakKb = 0;
    for (int i = 0; i < rounds; ++i) {
        std::string out = work + "/rip" + std::to_string(i);
        if (!Step({AUDIGRAB_BIN, "rip", "-q", "E:", out}, "the rip", &tRip, &peakKb) ||
            !Step({"/bin/sh", "-c", loop}, "the cd-paranoia | flac loop", &tLoop) ||
            !Step({"/bin/sh", "-c", whole}, "flac of the BIN", &tFlac) ||
            !Step({AUDIGRAB_BIN, "rip", "-q", "E:", out + "-2cpu"}, "the rip on two cores", &tRip2, nullptr, 2) ||
            !Step({AUDIGRAB_BIN, "rip", "-q", "F:", out + "-long"}, "the rip of one long track", &tRipLong,
                  &peakKb) ||
            !Step({"/bin/sh", "-c", loopLong}, "the loop over one long track", &tLoopLong))
            return 1;
        std::string clean = "rm -rf '" + out + "' '" + out + "-2cpu' '" + out + "-long'";
        if (system(clean.c_str()) != 0) return 1;
    }
    Range("audigrab rip (all cores)", tRip);
    Range("audigrab rip (two cores)", tRip2);
    Range("cd-paranoia | flac -5 per track", tLoop);
    Range("flac -5 of the whole BIN", tFlac);
    Range("audigrab rip, one 74-minute track", tRipLong);
    Range("cd-paranoia | flac -5, that track", tLoopLong);
    double loopRatio = Median(tRip) / Median(tLoop);
    double flacRatio = Median(tRip) / Median(tFlac);
    double twoRatio = Median(tRip2) / Median(tLoop);
    printf("rip / loop:          %.3f  (target <= %.3f)\n", loopRatio, kTargetLoop);
    printf("rip / flac whole:    %.3f\n", flacRatio);
    printf("rip on 2 cores / loop: %.3f  (target <= 1)\n", twoRatio);
    printf("one long track, rip / loop: %.3f\n", Median(tRipLong) / Median(tLoopLong));
    printf("rip peak memory:     %.1f MB (largest resident set of either disc)\n", peakKb / 1024.0);
    bool ok = loopRatio <= kTargetLoop && twoRatio <= 1.0;
    printf("%s\n", ok ? "targets met" : "TARGET MISSED");
    return ok ? 0 : 1;
}
