// DosExecPgm on its own: waiting starts and their result codes, failures and
// the failure-name buffer, where a program named without a directory is
// found; and DosScanEnv.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "launcher_support.h"
#include "os2/dos.h"

namespace {

using launchtest::LaunchTest;
using launchtest::Report;
using launchtest::Show;

// An argument block: program name NUL text NUL NUL.
std::string Block(const std::string& name, const std::string& text) {
    // std::string keeps its own length, so the NULs inside survive. Block("first", "second third")
    // is 5 + 1 + 12 + 2 = 20 bytes. An empty text still leaves its own NUL, so the block then ends
    // in three of them.
    return name + '\0' + text + '\0' + '\0';
}

TEST_F(LaunchTest, SyncStartReportsHowTheProgramEnded) {
    struct Case {
        const char* exitVar;
        const char* killVar;
        ULONG codeTerminate;
        ULONG codeResult;
    };
    // The two variables steer the helper, which sees them because the start passes no environment
    // of its own. A normal end gives TC_EXIT with the exit code, up to 255; death by a signal
    // gives TC_KILLPROCESS with the signal's number.
    const Case cases[] = {
        {nullptr, nullptr, TC_EXIT, 0},
        {"7", nullptr, TC_EXIT, 7},
        {"255", nullptr, TC_EXIT, 255},
        {nullptr, "1", TC_KILLPROCESS, SIGKILL},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        NewReport();
        // Each variable is set or cleared in every round, since the environment outlives the
        // round: the last case would otherwise still carry "255" from the one before.
        if (cases[i].exitVar) setenv("LAUNCH_EXIT", cases[i].exitVar, 1);
        else unsetenv("LAUNCH_EXIT");
        if (cases[i].killVar) setenv("LAUNCH_KILL", cases[i].killVar, 1);
        else unsetenv("LAUNCH_KILL");
        RESULTCODES rc;
        // The fill makes sure that both result fields are really written; a code of 0 could
        // otherwise be there by chance.
        memset(&rc, 0xCC, sizeof rc);
        std::string block = Block("first", "second third");
        ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_SYNC, block.data(), nullptr, &rc, helper.c_str()),
                  NO_ERROR)
            << "case " << i;
        EXPECT_EQ(rc.codeTerminate, cases[i].codeTerminate) << "case " << i;
        EXPECT_EQ(rc.codeResult, cases[i].codeResult) << "case " << i;
        // The program had ended when the call came back.
        Report r = launchtest::ReadReport(report);
        ASSERT_TRUE(r.present) << "case " << i;
        // The program name from the block arrives as the first argument, and the text is split at
        // its space into two more.
        EXPECT_EQ(r.args, (std::vector<std::string>{"first", "second", "third"})) << Show(r.args);
    }
    // A waiting start collects its child, so not even a finished one is left behind.
    EXPECT_TRUE(launchtest::ChildrenOf(getpid()).empty());
}

TEST_F(LaunchTest, AsyncStartGivesTheProcessId) {
    // Both ways of starting without waiting must behave alike here, so the same checks run for
    // each flag.
    for (ULONG flag : {EXEC_ASYNC, EXEC_ASYNCRESULT}) {
        NewReport();
        RESULTCODES rc;
        memset(&rc, 0xCC, sizeof rc);
        std::string block = Block("p", "");
        ASSERT_EQ(DosExecPgm(nullptr, 0, flag, block.data(), nullptr, &rc, helper.c_str()),
                  NO_ERROR);
        // For these starts codeTerminate carries the child's process id instead of a reason for
        // ending. Being above 1 rules out an unset 0 and the init process.
        EXPECT_GT(rc.codeTerminate, 1u) << "flag " << flag;
        EXPECT_NE(rc.codeTerminate, static_cast<ULONG>(getpid()));
        EXPECT_EQ(rc.codeResult, 0u);
        // The child runs alongside the test, so its report has to be waited for, unlike after a
        // synchronous start.
        ASSERT_TRUE(launchtest::WaitForReport(report).present) << "flag " << flag;
    }
    // A child that has reported may still be on its way out, so the check is for uncollected dead
    // children and not for children as such.
    EXPECT_TRUE(launchtest::ZombieChildrenOf(getpid()).empty());
}

TEST_F(LaunchTest, FailedStartsNameTheFailingObject) {
    setenv("PATH", base.c_str(), 1);
    ASSERT_TRUE(fixtures::WriteText(base + "/plain.txt", "not a program\n"));
    // With the execute bit set, the content alone is left to refuse the file, which gives
    // ERROR_BAD_FORMAT. The script written next is the reverse: good content without the bit, so
    // ERROR_ACCESS_DENIED.
    ASSERT_EQ(chmod((base + "/plain.txt").c_str(), 0755), 0);
    ASSERT_TRUE(fixtures::WriteText(base + "/noexec", "#!/bin/sh\n"));
    struct Case {
        ULONG flag;
        std::string name;
        std::string text;
        APIRET rc;
        std::string failing;
    };
    // A missing directory on the way gives ERROR_PATH_NOT_FOUND, a missing last part
    // ERROR_FILE_NOT_FOUND, and a directory in place of a program ERROR_ACCESS_DENIED. For
    // "CMD.EXE" with "/C GONE.CMD x" the failing object is the command and not the shell. "/K", or
    // "/C" with nothing after it, is blamed on the shell, spelled as the caller wrote it. The last
    // case has a flag that is refused before any name matters, so its empty text means the name is
    // not checked.
    const Case cases[] = {
        {EXEC_SYNC, "NOSUCH.EXE", "", ERROR_FILE_NOT_FOUND, "NOSUCH.EXE"},
        {EXEC_ASYNCRESULT, "NOSUCH.EXE", "", ERROR_FILE_NOT_FOUND, "NOSUCH.EXE"},
        {EXEC_ASYNCRESULT, base + "/missing/prog", "", ERROR_PATH_NOT_FOUND, base + "/missing/prog"},
        {EXEC_ASYNCRESULT, base + "/gone", "", ERROR_FILE_NOT_FOUND, base + "/gone"},
        {EXEC_SYNC, base, "", ERROR_ACCESS_DENIED, base},
        {EXEC_ASYNC, base + "/plain.txt", "", ERROR_BAD_FORMAT, base + "/plain.txt"},
        {EXEC_SYNC, base + "/noexec", "", ERROR_ACCESS_DENIED, base + "/noexec"},
        {EXEC_ASYNCRESULT, "CMD.EXE", "/C GONE.CMD x", ERROR_FILE_NOT_FOUND, "GONE.CMD"},
        {EXEC_ASYNCRESULT, "cmd.exe", "/K X.CMD", ERROR_INVALID_PARAMETER, "cmd.exe"},
        {EXEC_ASYNCRESULT, "CMD.EXE", "/C", ERROR_INVALID_PARAMETER, "CMD.EXE"},
        {3, helper, "", ERROR_INVALID_FUNCTION, ""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        char failing[CCHMAXPATH * 2];
        memset(failing, 0xCC, sizeof failing);
        RESULTCODES rc;
        memset(&rc, 0xCC, sizeof rc);
        std::string block = Block(c.name, c.text);
        EXPECT_EQ(DosExecPgm(failing, CCHMAXPATH, c.flag, block.data(), nullptr, &rc, c.name.c_str()),
                  c.rc)
            << "case " << i;
        // Four bytes of the 0xCC fill read as one ULONG: a failed start must leave the results
        // alone.
        EXPECT_EQ(rc.codeTerminate, 0xCCCCCCCCu) << "case " << i << ": results written on failure";
        if (!c.failing.empty()) {
            EXPECT_STREQ(failing, c.failing.c_str()) << "case " << i;
        }
    }
    // The failure name is cut to the buffer, always terminated, never overrun.
    char small[8];
    memset(small, 0xCC, sizeof small);
    std::string block = Block("NOSUCHPROGRAM.EXE", "");
    // A size of 5 leaves room for four characters and the NUL, hence "NOSU", and bytes 5 to 7 must
    // keep the fill. The result pointer may be null.
    EXPECT_EQ(DosExecPgm(small, 5, EXEC_SYNC, block.data(), nullptr, nullptr, "NOSUCHPROGRAM.EXE"),
              ERROR_FILE_NOT_FOUND);
    EXPECT_STREQ(small, "NOSU");
    for (size_t i = 5; i < sizeof small; ++i) EXPECT_EQ(static_cast<unsigned char>(small[i]), 0xCC) << i;
    EXPECT_EQ(DosExecPgm(small, 0, EXEC_SYNC, nullptr, nullptr, nullptr, nullptr),
              ERROR_INVALID_PARAMETER);
    // The cases that do not wait must not leave a child behind either when the program cannot be
    // started.
    EXPECT_TRUE(launchtest::ChildrenOf(getpid()).empty());
}

// Where a name without a directory is found: PATH in order (empty entries
// skipped), in every directory first the name as given and then, for
// "….EXE", the lower-case name without it. Each candidate is a script that
// tags the report with where it lies.
TEST_F(LaunchTest, ProgramLookup) {
    for (const char* d : {"/p1", "/p2", "/cwd"}) ASSERT_EQ(mkdir((base + d).c_str(), 0755), 0);
    // Writes a script that passes its tag to the helper and then becomes it, so the report tells
    // which file was picked. A failed ASSERT in here leaves just the lambda: the failure is
    // recorded, but the test goes on.
    auto tagged = [&](const std::string& path, const std::string& tag, bool executable = true) {
        ASSERT_TRUE(launchtest::WriteScript(
            path, "LAUNCH_TAG=" + tag + " exec \"$LAUNCH_HELPER\" \"$@\"\n"));
        if (!executable) {
            ASSERT_EQ(chmod(path.c_str(), 0644), 0);
        }
    };
    struct Case {
        std::vector<std::pair<std::string, std::string>> files;  // path below base, tag
        std::string path;                                          // PATH, "@" for base
        std::string name;
        std::string tag;  // "" = not found
        bool nonExecutableFirst = false;
    };
    // Both spellings are tried in one directory before the next, so /p1/infoshow wins over
    // /p2/INFOSHOW.EXE. A file without the execute bit is passed over and the search goes on to
    // /p2. A POSIX shell reads an empty PATH entry as the current directory; here ":@/p2:" must
    // skip /cwd/tool, and "::" finds nothing. In the last case the fallback name is "zqtool", so a
    // file called ZQTOOL does not match.
    const Case cases[] = {
        {{{"/p1/infoshow", "lower"}}, "@/p1", "INFOSHOW.EXE", "lower"},
        {{{"/p1/infoshow", "lower"}}, "@/p1", "InfoShow.Exe", "lower"},
        {{{"/p1/INFOSHOW.EXE", "exact"}, {"/p1/infoshow", "lower"}}, "@/p1", "INFOSHOW.EXE", "exact"},
        {{{"/p1/infoshow", "lower1"}, {"/p2/INFOSHOW.EXE", "exact2"}}, "@/p1:@/p2", "INFOSHOW.EXE", "lower1"},
        {{{"/p2/tool", "p2"}}, "@/p1:@/p2", "tool", "p2"},
        {{{"/p1/tool", "p1"}, {"/p2/tool", "p2"}}, "@/p1:@/p2", "tool", "p2", true},
        {{{"/cwd/tool", "cwd"}, {"/p2/tool", "p2"}}, ":@/p2:", "tool", "p2"},
        {{{"/cwd/tool", "cwd"}}, "::", "tool", ""},
        {{{"/p1/ZQTOOL", "noext"}}, "@/p1", "ZQTOOL.EXE", ""},
    };
    // The process stands in /cwd so that a wrongly honoured empty PATH entry would find the tool
    // there.
    ASSERT_EQ(chdir((base + "/cwd").c_str()), 0);
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        for (const char* d : {"/p1", "/p2", "/cwd"}) {
            // Clears what earlier rounds left, as a leftover could win the lookup. A case that
            // uses a new file name or directory needs it added to these lists.
            for (const char* f : {"/infoshow", "/INFOSHOW.EXE", "/ZQTOOL", "/tool"}) {
                unlink((base + d + f).c_str());
            }
        }
        for (size_t f = 0; f < c.files.size(); ++f) {
            tagged(base + c.files[f].first, c.files[f].second, !(c.nonExecutableFirst && f == 0));
        }
        std::string path = c.path;
        // Puts base in place of each "@", so "@/p1:@/p2" becomes two absolute entries. The search
        // starts again from the front each time, which relies on base holding no "@" itself.
        for (size_t at; (at = path.find('@')) != std::string::npos;) path.replace(at, 1, base);
        setenv("PATH", path.c_str(), 1);
        NewReport();
        std::string block = Block(c.name, "");
        APIRET rc = DosExecPgm(nullptr, 0, EXEC_SYNC, block.data(), nullptr, nullptr, c.name.c_str());
        if (c.tag.empty()) {
            EXPECT_EQ(rc, ERROR_FILE_NOT_FOUND) << "case " << i;
            continue;
        }
        ASSERT_EQ(rc, NO_ERROR) << "case " << i;
        Report r = launchtest::ReadReport(report);
        ASSERT_TRUE(r.present) << "case " << i;
        EXPECT_EQ(r.vars["tag"], c.tag) << "case " << i;
    }
}

// Beside the running executable: the test program and the helper share a
// directory, so with a PATH that holds neither the helper is still found,
// also as "REPORT_HELPER.EXE".
TEST_F(LaunchTest, ProgramBesideTheRunningExecutableIsFound) {
    // The scratch directory holds no program of that name, so PATH cannot be what finds the
    // helper.
    setenv("PATH", base.c_str(), 1);
    std::string name = helper.substr(helper.rfind('/') + 1);
    std::string upper = name;
    // The cast is needed because toupper is undefined for negative values other than EOF, which a
    // plain char may hold.
    for (char& c : upper) c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // The second name is found by the fallback: extension dropped and the rest put in lower case
    // gives the helper's real name.
    for (const std::string& n : {name, upper + ".EXE"}) {
        NewReport();
        std::string block = Block(n, "");
        ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_SYNC, block.data(), nullptr, nullptr, n.c_str()),
                  NO_ERROR)
            << n;
        EXPECT_TRUE(launchtest::ReadReport(report).present) << n;
    }
}

// Program and variable names match without regard to ASCII case whatever
// the locale of the program: in a Turkish one the C library folds neither
// "I" to "i" nor "i" to "I". The companion is started as "INFOSHOW.EXE".
TEST_F(LaunchTest, NamesMatchTheSameInEveryLocale) {
    fixtures::CtypeLocale turkish("tr_TR.UTF-8");
    if (!turkish.Made()) GTEST_SKIP() << "no localedef or source to make tr_TR.UTF-8";
    ASSERT_TRUE(launchtest::WriteScript(base + "/infoshow", "exec \"$LAUNCH_HELPER\" \"$@\"\n"));
    setenv("PATH", base.c_str(), 1);
    for (const std::string name : {"INFOSHOW.EXE", "InfoShow.Exe"}) {
        NewReport();
        std::string block = Block(name, "");
        EXPECT_EQ(DosExecPgm(nullptr, 0, EXEC_SYNC, block.data(), nullptr, nullptr, name.c_str()), NO_ERROR)
            << name;
        EXPECT_TRUE(launchtest::ReadReport(report).present) << name;
    }
    setenv("LAUNCH_TEST_INI", "value", 1);
    for (const char* name : {"LAUNCH_TEST_INI", "launch_test_ini", "Launch_Test_Ini"}) {
        PCSZ value = nullptr;
        ASSERT_EQ(DosScanEnv(name, &value), NO_ERROR) << name;
        EXPECT_STREQ(value, "value") << name;
    }
    unsetenv("LAUNCH_TEST_INI");
}

TEST(ScanEnv, NameIsComparedWithoutRegardToCase) {
    setenv("MMBASE", "C:\\MMOS2;", 1);
    // One name is the beginning of the other, so a lookup that compared just the shorter length
    // would mix them up.
    setenv("MMBASEX", "other", 1);
    struct Case {
        const char* name;
        APIRET rc;
        const char* value;
    };
    // "MMBAS" is a mere prefix. "MMBASE=" equals the start of the raw environment entry, so it
    // would be found if the separator were taken for part of the name.
    const Case cases[] = {
        {"MMBASE", NO_ERROR, "C:\\MMOS2;"},
        {"mmbase", NO_ERROR, "C:\\MMOS2;"},
        {"MmBaseX", NO_ERROR, "other"},
        {"MMBAS", ERROR_ENVVAR_NOT_FOUND, nullptr},
        {"MMBASE=", ERROR_ENVVAR_NOT_FOUND, nullptr},
        {"", ERROR_ENVVAR_NOT_FOUND, nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // The odd pointer is a marker that is compared but not read through: after a failed lookup
        // it must still be there, so the caller's variable was not written.
        PCSZ value = reinterpret_cast<PCSZ>(0x1);
        EXPECT_EQ(DosScanEnv(cases[i].name, &value), cases[i].rc) << "case " << i;
        if (cases[i].value) EXPECT_STREQ(value, cases[i].value) << "case " << i;
        else EXPECT_EQ(value, reinterpret_cast<PCSZ>(0x1)) << "case " << i;
    }
    EXPECT_EQ(DosScanEnv(nullptr, nullptr), ERROR_INVALID_PARAMETER);
    // The environment belongs to the whole process, so the variables are removed before other
    // tests run.
    unsetenv("MMBASE");
    unsetenv("MMBASEX");
}

}  // namespace
