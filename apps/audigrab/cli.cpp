// The command framework shared by every subcommand.
#include "cli.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ag {

namespace {
// Written by the signal handlers and read by every thread of a command (the
// rip's pool polls it): lock-free atomics, which a handler may touch and
// which other threads may read without a race.
std::atomic<int> g_interrupted{0};  // the signal received, 0 before one
std::atomic<int> g_polled{0};       // the command polls Interrupted()
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler needs a lock-free flag");

// How long a polling command has to end by itself after a signal.
constexpr unsigned kWatchdogSeconds = 1;
constexpr size_t kTempSlots = 8;
constexpr size_t kTempPathMax = 4096;

// Registered temporary files. Written by the command's threads, read by the
// signal handlers: a slot's path is complete before `used` is set, and the
// handlers only read it.
struct TempSlot {
    std::atomic<int> used{0};
    char path[kTempPathMax];
};
TempSlot g_temps[kTempSlots];

long long NowNs() {
    struct timespec ts;
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}
const long long g_processStart = NowNs();

// Async-signal-safe: unlink and _exit only.
[[noreturn]] void ForceEnd(int sig) {
    for (TempSlot& t : g_temps)
        if (t.used.load() == 1) unlink(t.path);
    _exit(128 + sig);
}

void OnWatchdog(int) {
    const int sig = g_interrupted.load();
    ForceEnd(sig ? sig : SIGTERM);
}

void OnInterrupt(int sig) {
    const int savedErrno = errno;  // the interrupted code may be about to read it
    const int earlier = g_interrupted.load();
    if (!g_polled.load() || earlier) ForceEnd(earlier ? earlier : sig);
    g_interrupted.store(sig);
    alarm(kWatchdogSeconds);
    errno = savedErrno;
}

void SetHandler(int sig, void (*handler)(int)) {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = handler;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked write or read returns EINTR
    sigaction(sig, &sa, nullptr);
}

const OptionDef* FindLong(const std::vector<OptionDef>& known, const std::string& name) {
    for (const OptionDef& s : known)
        if (name == s.name) return &s;
    return nullptr;
}

const OptionDef* FindShort(const std::vector<OptionDef>& known, char c) {
    for (const OptionDef& s : known)
        if (s.shortName && s.shortName == c) return &s;
    return nullptr;
}
}  // namespace

std::string Args::Get(const std::string& name, const std::string& dflt) const {
    auto it = options.find(name);
    return it == options.end() ? dflt : it->second;
}

bool ParseArgs(const char* command, int argc, char** argv, int first,
               const std::vector<OptionDef>& known, Args* out) {
    bool optionsEnded = false;
    for (int i = first; i < argc; ++i) {
        std::string a = argv[i];
        if (optionsEnded || a.size() < 2 || a[0] != '-') {
            out->positional.push_back(a);
            continue;
        }
        if (a == "--") {
            optionsEnded = true;
            continue;
        }
        if (a == "--help" || a == "-h") {
            out->help = true;
            continue;
        }
        const OptionDef* def = nullptr;
        std::string value;
        bool hasInlineValue = false;
        if (a[1] == '-') {
            std::string name = a.substr(2);
            size_t eq = name.find('=');
            if (eq != std::string::npos) {
                value = name.substr(eq + 1);
                name = name.substr(0, eq);
                hasInlineValue = true;
            }
            def = FindLong(known, name);
            if (!def) {
                Usage(command, "unknown option '--%s'", name.c_str());
                return false;
            }
        } else {
            if (a.size() != 2 || !(def = FindShort(known, a[1]))) {
                Usage(command, "unknown option '%s'", a.c_str());
                return false;
            }
        }
        if (def->takesValue) {
            if (!hasInlineValue) {
                if (i + 1 >= argc) {
                    Usage(command, "option '--%s' needs a value", def->name);
                    return false;
                }
                value = argv[++i];
            }
        } else if (hasInlineValue) {
            Usage(command, "option '--%s' takes no value", def->name);
            return false;
        }
        out->options[def->name] = value;
    }
    return true;
}

void Error(const char* fmt, ...) {
    char text[2048];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    fprintf(stderr, "audigrab: %s\n", text);
}

int Usage(const char* command, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (command && *command) {
        fprintf(stderr, "audigrab %s: %s\nTry 'audigrab %s --help'.\n", command, text, command);
    } else {
        fprintf(stderr, "audigrab: %s\nTry 'audigrab --help'.\n", text);
    }
    return kExitUsage;
}

bool ParseInt(const std::string& text, long* value) {
    if (text.empty()) return false;
    errno = 0;
    char* end = nullptr;
    long v = strtol(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || *end != '\0') return false;
    *value = v;
    return true;
}

bool Interrupted() { return g_interrupted.load() != 0; }

int InterruptExitCode() { return g_interrupted.load() == SIGTERM ? kExitTerminated : kExitInterrupted; }

void InstallSignalHandling() {
    SetHandler(SIGALRM, OnWatchdog);
    SetHandler(SIGINT, OnInterrupt);
    SetHandler(SIGTERM, OnInterrupt);
}

void InstallInterruptHandler() {
    g_polled = 1;
    InstallSignalHandling();
}

bool RegisterTemporaryFile(const std::string& path) {
    if (path.size() >= kTempPathMax) return false;
    for (TempSlot& t : g_temps) {
        int expected = 0;
        if (!t.used.compare_exchange_strong(expected, 2)) continue;  // 2: being filled
        memcpy(t.path, path.c_str(), path.size() + 1);
        t.used.store(1);
        return true;
    }
    return false;
}

void ForgetTemporaryFile(const std::string& path) {
    for (TempSlot& t : g_temps)
        if (t.used.load() == 1 && path == t.path) t.used.store(0);
}

long long ProcessStartTime() { return g_processStart; }

void PrintHelp(const Command& command) { fputs(command.help, stdout); }

}  // namespace ag
