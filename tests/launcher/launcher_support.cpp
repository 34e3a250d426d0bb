/*
 * Turns what a started program leaves behind into values a test can compare, and isolates each
 * test's process state. A test takes a fresh path from NewReport, starts a program, then polls
 * with WaitForReport, which parses the file through ReadReport. Child and zombie checks both scan
 * /proc through one helper, so they work only where Linux's process files exist. SetUp must run
 * before a test changes directory or PATH, because TearDown puts back what SetUp saved.
 */
#include "launcher_support.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "os2/platform.h"

namespace launchtest {

// Splits the file into NUL-ended records and each record at its first '=', so "arg=a=b" adds the
// argument "a=b" and values may hold newlines. Records without '=' are skipped, and a last record
// lacking its NUL still counts.
Report ReadReport(const std::string& path) {
    Report r;
    std::ifstream in(path, std::ios::binary);
    if (!in) return r;
    r.present = true;
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t start = 0;
    while (start < data.size()) {
        size_t end = data.find('\0', start);
        if (end == std::string::npos) end = data.size();
        std::string rec = data.substr(start, end - start);
        start = end + 1;
        size_t eq = rec.find('=');
        if (eq == std::string::npos) continue;
        std::string tag = rec.substr(0, eq), value = rec.substr(eq + 1);
        if (tag == "arg") r.args.push_back(value);
        else if (tag == "cwd") r.cwd = value;
        else if (tag == "fd") r.fds.push_back(atoi(value.c_str()));
        else r.vars[tag] = value;
    }
    return r;
}

// Existence alone ends the wait early, so the contents must be complete when the name appears. On
// timeout the read still happens and normally returns present as false.
Report WaitForReport(const std::string& path, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct stat st;
    while (stat(path.c_str(), &st) != 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return ReadReport(path);
}

static bool ReadStat(pid_t pid, pid_t& parent, char& state) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return false;
    size_t close = line.rfind(')');  // the command name may hold anything
    if (close == std::string::npos) return false;
    // For "7 (a) b) S 3 1" this leaves " S 3 1", giving state 'S' and parent 3.
    std::istringstream rest(line.substr(close + 1));
    long ppid = 0;
    rest >> state >> ppid;
    parent = static_cast<pid_t>(ppid);
    return static_cast<bool>(rest);
}

static std::vector<pid_t> Children(pid_t pid, bool zombiesOnly) {
    std::vector<pid_t> out;
    DIR* d = opendir("/proc");
    if (!d) return out;
    while (struct dirent* e = readdir(d)) {
        char* end = nullptr;
        long n = strtol(e->d_name, &end, 10);
        if (!end || *end || n <= 0) continue;
        pid_t parent = 0;
        char state = 0;
        // A process may end between the directory listing and this read; ReadStat then fails and
        // the entry is skipped.
        if (ReadStat(static_cast<pid_t>(n), parent, state) && parent == pid &&
            (!zombiesOnly || state == 'Z')) {
            out.push_back(static_cast<pid_t>(n));
        }
    }
    closedir(d);
    return out;
}

std::vector<pid_t> ChildrenOf(pid_t pid) { return Children(pid, false); }
std::vector<pid_t> ZombieChildrenOf(pid_t pid) { return Children(pid, true); }

std::string WorkingDirectory() {
    char buf[PATH_MAX * 2];
    return getcwd(buf, sizeof buf) ? buf : "";
}

bool WriteScript(const std::string& path, const std::string& body) {
    return fixtures::WriteText(path, "#!/bin/sh\n" + body) && chmod(path.c_str(), 0755) == 0;
}

std::string Show(const std::vector<std::string>& args) {
    std::string s = "[";
    for (size_t i = 0; i < args.size(); ++i) {
        if (i) s += ", ";
        s += "\"";
        // Unsigned, so that bytes from 0x80 up compare as large values: 0x82 is shown as \x82.
        for (unsigned char c : args[i]) {
            if (c == '\n') s += "\\n";
            else if (c < 0x20 || c >= 0x7f) {
                char hex[8];
                snprintf(hex, sizeof hex, "\\x%02x", c);
                s += hex;
            } else s += static_cast<char>(c);
        }
        s += "\"";
    }
    return s + "]";
}

void LaunchTest::SetUp() {
    tmp = std::make_unique<fixtures::TempDir>();
    ASSERT_FALSE(tmp->path.empty());
    char resolved[PATH_MAX];
    // getcwd reports paths without symbolic links, so base must be resolved to compare equal to
    // it.
    ASSERT_NE(realpath(tmp->path.c_str(), resolved), nullptr);
    base = resolved;
    helper = REPORT_HELPER;
    savedCwd = WorkingDirectory();
    const char* path = getenv("PATH");
    // Keeps an unset PATH distinct from an empty one for TearDown.
    hadPath = path != nullptr;
    if (path) savedPath = path;
    setenv("LAUNCH_HELPER", helper.c_str(), 1);
    unsetenv("LAUNCH_TAG");
    unsetenv("LAUNCH_PROBE");
    unsetenv("LAUNCH_EXIT");
    unsetenv("LAUNCH_KILL");
    report = NewReport();
}

std::string LaunchTest::NewReport() {
    // The rising number keeps an earlier start's report from satisfying a later wait.
    report = base + ("/report-" + std::to_string(++reports));
    setenv("LAUNCH_REPORT", report.c_str(), 1);
    return report;
}

void LaunchTest::TearDown() {
    if (chdir(savedCwd.c_str()) != 0) ADD_FAILURE() << "working directory not restored";
    if (hadPath) setenv("PATH", savedPath.c_str(), 1);
    else unsetenv("PATH");
    setenv("OS2_DRIVES", "", 1);
    PlatformReloadDrives();
    // Released last, after the process has gone back to its saved directory.
    tmp.reset();
}

}  // namespace launchtest
