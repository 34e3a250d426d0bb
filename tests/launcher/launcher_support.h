// What the launcher tests share: reading the helper program's report, the
// children of the test process, and a fixture that gives every test a
// scratch tree and puts the working directory, PATH and drive table back.
#ifndef TESTS_LAUNCHER_SUPPORT_H
#define TESTS_LAUNCHER_SUPPORT_H

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/common/fixtures.h"

namespace launchtest {

// What report_helper received.
struct Report {
    bool present = false;
    std::vector<std::string> args;
    std::string cwd;
    std::vector<int> fds;
    std::map<std::string, std::string> vars;  // tag, probe, home
};

// Reads a report; present is false when the file does not exist.
Report ReadReport(const std::string& path);

// Waits until the report appears (at most timeoutMs) and reads it.
Report WaitForReport(const std::string& path, int timeoutMs = 20000);

// Processes whose parent is pid, and those of them that are zombies.
std::vector<pid_t> ChildrenOf(pid_t pid);
std::vector<pid_t> ZombieChildrenOf(pid_t pid);

std::string WorkingDirectory();

// Writes an executable shell script.
bool WriteScript(const std::string& path, const std::string& body);

// Readable form of an argument list for failure messages.
std::string Show(const std::vector<std::string>& args);

// Each test gets a scratch directory and the environment variables
// LAUNCH_HELPER (the helper program) and LAUNCH_REPORT (a report path in the
// scratch directory); the working directory, PATH and the drive table are
// restored afterwards.
class LaunchTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    // A fresh report path of the scratch directory, also put in LAUNCH_REPORT.
    std::string NewReport();
    std::unique_ptr<fixtures::TempDir> tmp;
    std::string base;    // the scratch directory, symbolic links resolved
    std::string helper;
    std::string report;

private:
    std::string savedCwd;
    std::string savedPath;
    bool hadPath = false;
    int reports = 0;
};

}  // namespace launchtest

#endif
