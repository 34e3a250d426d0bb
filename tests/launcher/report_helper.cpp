// A program for the launcher tests: it reports what it received when it was
// started, then ends. The report goes to the file named by LAUNCH_REPORT,
// written under a temporary name and renamed, so that a reader never sees a
// partial report. Records are "tag=value" strings, each ending in a NUL:
//   arg=<argv[i]>      one per argument, in order, argv[0] first
//   cwd=<directory>    the working directory
//   fd=<number>        one per open descriptor
//   tag=<LAUNCH_TAG>   when that variable is set
//   probe=<LAUNCH_PROBE> when that variable is set
//   home=<HOME>        when that variable is set
// LAUNCH_EXIT=<n> makes it end with exit status n after reporting;
// LAUNCH_KILL=1 makes it end by SIGKILL.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    std::vector<std::string> records;
    for (int i = 0; i < argc; ++i) records.push_back(std::string("arg=") + argv[i]);
    char cwd[PATH_MAX];
    if (getcwd(cwd, sizeof cwd)) records.push_back(std::string("cwd=") + cwd);
    if (DIR* d = opendir("/proc/self/fd")) {
        int own = dirfd(d);
        while (struct dirent* e = readdir(d)) {
            if (e->d_name[0] == '.' || atoi(e->d_name) == own) continue;
            records.push_back(std::string("fd=") + e->d_name);
        }
        closedir(d);
    }
    const char* vars[][2] = {{"LAUNCH_TAG", "tag="}, {"LAUNCH_PROBE", "probe="}, {"HOME", "home="}};
    for (const auto& v : vars) {
        if (const char* value = getenv(v[0])) records.push_back(std::string(v[1]) + value);
    }
    const char* report = getenv("LAUNCH_REPORT");
    if (!report) return 2;
    std::string tmp = std::string(report) + ".part";
    FILE* f = fopen(tmp.c_str(), "wb");
    if (!f) return 3;
    for (const std::string& r : records) fwrite(r.c_str(), 1, r.size() + 1, f);
    if (fclose(f) != 0 || rename(tmp.c_str(), report) != 0) return 4;
    if (getenv("LAUNCH_KILL")) raise(SIGKILL);
    const char* code = getenv("LAUNCH_EXIT");
    return code ? atoi(code) : 0;
}
