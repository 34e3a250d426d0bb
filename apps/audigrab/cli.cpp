// The command framework shared by every subcommand.
#include "cli.h"

#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace ag {

namespace {
volatile sig_atomic_t g_interrupted = 0;

void OnInterrupt(int) { g_interrupted = 1; }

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

bool Interrupted() { return g_interrupted != 0; }

void InstallInterruptHandler() {
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;  // no SA_RESTART: a blocked write or read returns EINTR
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

void PrintHelp(const Command& command) { fputs(command.help, stdout); }

}  // namespace ag
