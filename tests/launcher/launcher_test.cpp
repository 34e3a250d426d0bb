// LaunchProgram through the real path: DosExecPgm starts report_helper (or a
// command file that hands over to it), and the helper's report shows what
// the started program received.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstring>
#include <thread>

#include "launcher_support.h"
#include "os2/dos.h"
#include "os2/platform.h"
#include "support/launcher.h"

namespace {

using launchtest::LaunchTest;
using launchtest::Report;
using launchtest::Show;
using launchtest::WaitForReport;
using Args = std::vector<std::string>;

constexpr ULONG kPoison = 0xCCCCCCCCu;

void ExpectNoChildren() {
    EXPECT_TRUE(launchtest::ZombieChildrenOf(getpid()).empty()) << "a zombie child remains";
    EXPECT_TRUE(launchtest::ChildrenOf(getpid()).empty()) << "a started program is our child";
    int status;
    errno = 0;
    EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD) << "the caller has a child to collect";
}

TEST_F(LaunchTest, ErrorBoxStartDeliversTitleAndMessageAsSingleArguments) {
    std::string bin = base + "/bin";
    ASSERT_EQ(mkdir(bin.c_str(), 0755), 0);
    ASSERT_EQ(symlink(helper.c_str(), (bin + "/infoshow").c_str()), 0);
    setenv("PATH", (bin + ":/usr/bin:/bin").c_str(), 1);

    const char* title = "Audio Disc Direct Sector Feed";
    const char* message = "Drive E: is not ready.\nInsert an audio disc and try again.";
    char args[LAUNCH_BLOCK_SIZE];
    snprintf(args, sizeof args, "INFOSHOW.EXE \"/T:%s\" \"/M:%s\" /MBOX:ERROR", title, message);

    // Descriptors of the caller, one of them opened without close-on-exec.
    int own = open("/dev/null", O_RDONLY);
    ASSERT_GE(own, 0);
    ASSERT_TRUE(fixtures::WriteText(base + "/open.txt", "x"));
    HFILE hf = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen((base + "/open.txt").c_str(), &hf, &action, 0, FILE_NORMAL,
                      OPEN_ACTION_OPEN_IF_EXISTS, OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE,
                      nullptr),
              NO_ERROR);

    ULONG result = kPoison;
    EXPECT_EQ(LaunchProgram("INFOSHOW.EXE", args, nullptr, &result), 0);
    EXPECT_EQ(result, 0u);
    Report r = WaitForReport(report);
    ASSERT_TRUE(r.present) << "the companion was not started";
    Args expected{"INFOSHOW.EXE", "INFOSHOW.EXE", std::string("/T:") + title,
                  std::string("/M:") + message, "/MBOX:ERROR"};
    EXPECT_EQ(r.args, expected) << Show(r.args);
    for (int fd : r.fds) EXPECT_LE(fd, 2) << "descriptor " << fd << " reached the child";
    ExpectNoChildren();
    close(own);
    DosClose(hf);
}

// Starts the helper as "PROG <text>" for each case and expects the words it
// was given: its own path, "PROG", then exactly the case's words.
class ArgumentTest : public LaunchTest {
protected:
    struct Case {
        const char* text;
        Args words;
    };
    // One case, `i` naming it in a failure.
    void ExpectWordsOf(size_t i, const char* argumentText, const Args& words) {
        NewReport();
        std::string text = std::string("PROG ") + argumentText;
        EXPECT_EQ(LaunchProgram(helper.c_str(), text.c_str(), nullptr, nullptr), 0);
        Report r = WaitForReport(report);
        ASSERT_TRUE(r.present) << "case " << i;
        Args expected{helper, "PROG"};
        expected.insert(expected.end(), words.begin(), words.end());
        EXPECT_EQ(r.args, expected) << "case " << i << ": " << Show(r.args);
    }
    template <size_t N>
    void ExpectWords(const Case (&cases)[N]) {
        for (size_t i = 0; i < N; ++i) ExpectWordsOf(i, cases[i].text, cases[i].words);
        ExpectNoChildren();
    }
};

TEST_F(ArgumentTest, ArgumentTextReachesTheProgramLiterally) {
    const Case cases[] = {
        {"a;b $(id) `id` * ~ $HOME | & > out", {"a;b", "$(id)", "`id`", "*", "~", "$HOME", "|", "&", ">", "out"}},
        {"\"quoted text\" plain", {"quoted text", "plain"}},
        {"say \\\"hi\\\"", {"say", "\"hi\""}},
        {"\"a \\\" b\"", {"a \" b"}},
        {"line1\nline2 \"in\nquotes\"", {"line1\nline2", "in\nquotes"}},
        {"\"\" x", {"", "x"}},
        {"   leading\t and  trailing   ", {"leading", "and", "trailing"}},
        {"C:\\dir\\file.txt \\\\server\\share", {"C:\\dir\\file.txt", "\\\\server\\share"}},
        {"\"C:\\dir\\\\\" next", {"C:\\dir\\", "next"}},
        {"ab\"c d\"ef", {"abc def"}},
        {"'single quotes' stay", {"'single", "quotes'", "stay"}},
    };
    ExpectWords(cases);
}

// The splitting takes a word's plain bytes a run at a time: runs that end
// at a blank inside and outside quotes, at backslashes before and away from
// a quote, and at the end of the text.
TEST_F(ArgumentTest, ArgumentRunsEndWhereTheirRulesSay) {
    const Case cases[] = {
        {"\"in  quotes\tand tabs\" out", {"in  quotes\tand tabs", "out"}},
        {"ends in backslashes\\\\", {"ends", "in", "backslashes\\\\"}},
        {"odd \\\\\\\"x\\\\\\\\\" even", {"odd", "\\\"x\\\\ even"}},
        {"\"open to the end  ", {"open to the end  "}},
        {"\"a\"b\"c\" d\"\"e", {"abc", "de"}},
        {"\t\t\\", {"\\"}},
        {"x\"\\\\\"y z\"", {"x\\y", "z"}},
        {"a\\b\\\\c \\\"\\\\\"\\", {"a\\b\\\\c", "\"\\\\"}},
    };
    ExpectWords(cases);
}

// The argument text is the system's, in the process code page; the program
// receives it as the file system spells names (UTF-8), a Shift-JIS trail
// byte 0x5C inside a character and not a backslash, escapes decoded.
TEST_F(ArgumentTest, ArgumentsReachTheProgramInTheFileSystemsEncoding) {
    struct Case {
        const char* codePages;
        const char* text;
        Args words;
    };
    const Case cases[] = {
        {"932,437", "\x93\xfa\x96\x7b\x8c\xea \x83\x5c\\x", {"\u65e5\u672c\u8a9e", "\u30bd\\x"}},
        {"850,437", "caf\x82 Fu\xe1 %{8A9E}", {"caf\u00e9", "Fu\u00df", "\u8a9e"}},
        {"437,850", "\x81" "ber %{25}{41} 100%", {"\u00fcber", "%{41}", "100%"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        setenv("OS2_CODEPAGES", cases[i].codePages, 1);
        ExpectWordsOf(i, cases[i].text, cases[i].words);
    }
    unsetenv("OS2_CODEPAGES");
    ExpectNoChildren();
}

TEST_F(LaunchTest, AbsentOrEmptyArgumentTextGivesTheProgramNameAlone) {
    const char* texts[] = {nullptr, ""};
    for (size_t i = 0; i < 2; ++i) {
        NewReport();
        ULONG result = kPoison;
        EXPECT_EQ(LaunchProgram(helper.c_str(), texts[i], nullptr, &result), 0);
        EXPECT_EQ(result, 0u);
        Report r = WaitForReport(report);
        ASSERT_TRUE(r.present) << "case " << i;
        EXPECT_EQ(r.args, Args{helper}) << "case " << i << ": " << Show(r.args);
    }
}

// A start that does not fit the argument block is refused. Whether it was
// started shows once a later start (the sentinel) has reported.
TEST_F(LaunchTest, ArgumentBlockBoundary) {
    const std::string prefix = "PROG ";
    for (int extra = 0; extra <= 1; ++extra) {
        std::string refusedReport = NewReport();
        // name NUL text NUL: exactly the block, or one byte more.
        long textLength = LAUNCH_BLOCK_SIZE - static_cast<long>(helper.size()) - 2 + extra;
        ASSERT_GT(textLength, static_cast<long>(prefix.size())) << "helper path too long";
        std::string text = prefix + std::string(textLength - prefix.size(), 'x');
        ULONG result = kPoison;
        EXPECT_EQ(LaunchProgram(helper.c_str(), text.c_str(), nullptr, &result), 0);
        EXPECT_EQ(result, 0u);
        std::string sentinel = NewReport();
        LaunchProgram(helper.c_str(), "SENTINEL", nullptr, nullptr);
        ASSERT_TRUE(WaitForReport(sentinel).present);
        Report r = launchtest::ReadReport(refusedReport);
        if (extra == 0) {
            if (!r.present) r = WaitForReport(refusedReport);
            ASSERT_TRUE(r.present) << "a start that fits exactly was refused";
            ASSERT_EQ(r.args.size(), 3u);
            EXPECT_EQ(r.args[2].size(), text.size() - prefix.size());
        } else {
            EXPECT_FALSE(r.present) << "a start one byte too long was made";
        }
    }
    ULONG result = kPoison;
    EXPECT_EQ(LaunchProgram(nullptr, "x", nullptr, &result), 0);
    EXPECT_EQ(result, 0u);
}

TEST_F(LaunchTest, EnvironmentBlockReplacesTheCallersEnvironment) {
    setenv("LAUNCH_PROBE", "from caller", 1);
    ASSERT_NE(getenv("HOME"), nullptr);
    NewReport();
    LaunchProgram(helper.c_str(), "", nullptr, nullptr);
    Report inherited = WaitForReport(report);
    ASSERT_TRUE(inherited.present);
    EXPECT_EQ(inherited.vars["probe"], "from caller");
    EXPECT_EQ(inherited.vars.count("home"), 1u);

    NewReport();
    std::string block = "LAUNCH_REPORT=" + report + '\0' + "LAUNCH_PROBE=from block" + '\0' + '\0';
    LaunchProgram(helper.c_str(), "", block.data(), nullptr);
    Report given = WaitForReport(report);
    ASSERT_TRUE(given.present);
    EXPECT_EQ(given.vars["probe"], "from block");
    EXPECT_EQ(given.vars.count("home"), 0u) << "the caller's environment leaked in";
}

// Command files: C: and D: are directories of the scratch tree, C: the
// default drive with current directory "home".
class CommandFileTest : public LaunchTest {
protected:
    void SetUp() override {
        LaunchTest::SetUp();
        for (const char* d : {"/c", "/c/home", "/c/tools", "/d", "/d/scripts"}) {
            ASSERT_EQ(mkdir((base + d).c_str(), 0755), 0) << d;
        }
        ASSERT_EQ(chdir((base + "/c/home").c_str()), 0);
        fixtures::UseDrives(base, {{'C', "dir", base + "/c"}, {'D', "dir", base + "/d"}});
        ExpectState(3, "home", "", "set-up");
    }
    // The default drive, the current directories of C: and D:, and the real
    // working directory that must match the default drive's.
    void ExpectState(ULONG disk, const std::string& cdir, const std::string& ddir,
                     const std::string& where) {
        ULONG current = 0, map = 0;
        EXPECT_EQ(DosQueryCurrentDisk(&current, &map), NO_ERROR);
        EXPECT_EQ(current, disk) << where;
        EXPECT_EQ(CurrentDir(3), cdir) << where;
        EXPECT_EQ(CurrentDir(4), ddir) << where;
        std::string cwd = (disk == 3 ? base + "/c" : base + "/d");
        std::string rel = disk == 3 ? cdir : ddir;
        for (char& ch : rel) {
            if (ch == '\\') ch = '/';
        }
        if (!rel.empty()) cwd += "/" + rel;
        EXPECT_EQ(launchtest::WorkingDirectory(), cwd) << where;
    }
    static std::string CurrentDir(ULONG disk) {
        char buf[1024];
        ULONG cb = sizeof buf;
        if (DosQueryCurrentDir(disk, reinterpret_cast<PBYTE>(buf), &cb) != NO_ERROR) return "?";
        return buf;
    }
    const std::string kHandOver = "exec \"$LAUNCH_HELPER\" \"$@\"\n";
};

TEST_F(CommandFileTest, LowerCaseCmdIsStartedAsAProgram) {
    ASSERT_EQ(symlink(helper.c_str(), (base + "/c/tools/x.cmd").c_str()), 0);
    LaunchProgram("C:\\tools\\x.cmd", "x.cmd one", nullptr, nullptr);
    Report r = WaitForReport(report);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.args, (Args{"C:\\tools\\x.cmd", "x.cmd", "one"})) << Show(r.args);
    EXPECT_EQ(r.cwd, base + "/c/home") << "a plain program must not change directory";
    ExpectState(3, "home", "", "after");
}

TEST_F(CommandFileTest, CommandFileWithoutDirectoryRunsInTheCurrentDirectory) {
    ASSERT_TRUE(launchtest::WriteScript(base + "/c/home/RUN.CMD", kHandOver));
    ULONG result = kPoison;
    EXPECT_EQ(LaunchProgram("RUN.CMD", "one \"two three\" $(echo no) `x`;y", nullptr, &result), 0);
    EXPECT_EQ(result, 0u);
    Report r = WaitForReport(report);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.args, (Args{helper, "one", "two three", "$(echo", "no)", "`x`;y"})) << Show(r.args);
    EXPECT_EQ(r.cwd, base + "/c/home");
    ExpectState(3, "home", "", "after");
    ExpectNoChildren();
}

TEST_F(CommandFileTest, CommandFileRunsInItsOwnDirectoryAndDriveIsRestored) {
    ASSERT_TRUE(launchtest::WriteScript(base + "/d/scripts/GO.CMD", kHandOver));
    ASSERT_TRUE(launchtest::WriteScript(base + "/d/GO.CMD", kHandOver));
    ASSERT_TRUE(launchtest::WriteScript(base + "/c/tools/GO.CMD", kHandOver));
    struct Case {
        const char* program;
        const char* runsIn;    // below the scratch directory
        const char* dAfter;    // D:'s current directory afterwards
    };
    const Case cases[] = {
        {"D:\\scripts\\GO.CMD", "/d/scripts", "scripts"},
        {"d:\\scripts\\GO.CMD", "/d/scripts", "scripts"},
        {"D:/scripts/GO.CMD", "/d/scripts", "scripts"},
        {"D:\\GO.CMD", "/d", ""},
        {"D:GO.CMD", "/d", ""},
        {"C:\\tools\\GO.CMD", "/c/tools", ""},
        {"..\\tools\\GO.CMD", "/c/tools", ""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ASSERT_EQ(DosSetCurrentDir("D:\\"), NO_ERROR);
        NewReport();
        EXPECT_EQ(LaunchProgram(cases[i].program, "a \"b c\"", nullptr, nullptr), 0);
        Report r = WaitForReport(report);
        ASSERT_TRUE(r.present) << "case " << i << ": " << cases[i].program;
        EXPECT_EQ(r.args, (Args{helper, "a", "b c"})) << "case " << i << ": " << Show(r.args);
        EXPECT_EQ(r.cwd, base + cases[i].runsIn) << "case " << i;
        ExpectState(3, "home", cases[i].dAfter, "case " + std::to_string(i));
    }
    ExpectNoChildren();
}

TEST_F(CommandFileTest, CommandFileNameIsMatchedWithoutRegardToCase) {
    ASSERT_TRUE(launchtest::WriteScript(base + "/d/scripts/go.cmd", kHandOver));
    LaunchProgram("D:\\scripts\\GO.CMD", "found", nullptr, nullptr);
    Report r = WaitForReport(report);
    ASSERT_TRUE(r.present);
    EXPECT_EQ(r.args, (Args{helper, "found"})) << Show(r.args);
}

// A colon that follows no drive letter names neither a drive nor a
// directory: the command file runs in the current directory. C: is the whole
// file system here, so a stray change to a root would be seen.
TEST_F(LaunchTest, ColonWithoutDriveLetterKeepsTheCurrentDirectory) {
    const std::string home = base + "/home";
    ASSERT_EQ(mkdir(home.c_str(), 0755), 0);
    ASSERT_TRUE(launchtest::WriteScript(home + "/GO.CMD", "exec \"$LAUNCH_HELPER\" \"$@\"\n"));
    fixtures::UseDrives(base, {{'C', "dir", "/"}});
    ASSERT_EQ(DosSetCurrentDir(("C:" + home).c_str()), NO_ERROR);
    LaunchProgram(":GO.CMD", "one", nullptr, nullptr);
    Report r = WaitForReport(report);
    ASSERT_TRUE(r.present) << "the command file did not run in the current directory";
    EXPECT_EQ(r.args, (Args{helper, "one"})) << Show(r.args);
    EXPECT_EQ(r.cwd, home);
    EXPECT_EQ(launchtest::WorkingDirectory(), home);
    ExpectNoChildren();
}

// Refused and failing starts change nothing and start nothing.
TEST_F(CommandFileTest, RefusedOrFailingCommandFileStartsLeaveDrivesAsTheyWere) {
    ASSERT_TRUE(launchtest::WriteScript(base + "/d/scripts/GO.CMD", kHandOver));
    // A current directory that does not fit the 260-byte buffer.
    std::string deepPosix = base + "/c", deep;
    for (int level = 0; level < 6; ++level) {
        std::string part(50, static_cast<char>('a' + level));
        deepPosix += "/" + part;
        deep += (deep.empty() ? "" : "\\") + part;
        ASSERT_EQ(mkdir(deepPosix.c_str(), 0755), 0);
    }
    ASSERT_EQ(DosSetCurrentDir(("C:\\" + deep).c_str()), NO_ERROR);

    std::string refused = NewReport();
    ULONG result = kPoison;
    EXPECT_EQ(LaunchProgram("D:\\scripts\\GO.CMD", "x", nullptr, &result), 0);
    EXPECT_EQ(result, 0u);
    ExpectState(3, deep, "", "directory too long");
    ASSERT_EQ(DosSetCurrentDir("C:\\home"), NO_ERROR);

    // A command text that does not fit the argument block.
    std::string refusedToo = NewReport();
    LaunchProgram("D:\\scripts\\GO.CMD", std::string(LAUNCH_BLOCK_SIZE, 'y').c_str(), nullptr,
                  nullptr);
    ExpectState(3, "home", "", "command too long");

    // A missing command file: the start fails unnoticed, drives restored.
    result = kPoison;
    EXPECT_EQ(LaunchProgram("D:\\nowhere\\GONE.CMD", "x", nullptr, &result), 0);
    EXPECT_EQ(result, 0u);
    ExpectState(3, "home", "", "missing command file");

    std::string sentinel = NewReport();
    LaunchProgram("D:\\scripts\\GO.CMD", "SENTINEL", nullptr, nullptr);
    ASSERT_TRUE(WaitForReport(sentinel).present);
    EXPECT_FALSE(launchtest::ReadReport(refused).present) << "start with a long directory made";
    EXPECT_FALSE(launchtest::ReadReport(refusedToo).present) << "start with a long text made";
}

// The caller's own children are its business: one that has ended before
// some starts is still there for the caller to collect afterwards.
TEST_F(LaunchTest, CallersOwnChildrenAreLeftToTheCaller) {
    pid_t own = fork();
    ASSERT_GE(own, 0);
    if (own == 0) _exit(42);
    for (int i = 0; i < 2000 && launchtest::ZombieChildrenOf(getpid()).empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(launchtest::ZombieChildrenOf(getpid()), std::vector<pid_t>{own});
    LaunchProgram(helper.c_str(), "one", nullptr, nullptr);
    ASSERT_TRUE(WaitForReport(report).present);
    NewReport();
    std::string block = std::string("x") + '\0' + '\0' + '\0';
    RESULTCODES codes;
    ASSERT_EQ(DosExecPgm(nullptr, 0, EXEC_SYNC, block.data(), nullptr, &codes, helper.c_str()), NO_ERROR);
    int status = 0;
    ASSERT_EQ(waitpid(own, &status, 0), own) << "the caller's child was collected by the platform";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 42);
    ExpectNoChildren();
}

// Starts from several threads at once (the application's threads may all
// open streams) each reach their program and leave nothing behind.
TEST_F(LaunchTest, ConcurrentStarts) {
    constexpr int kThreads = 4, kEach = 3;
    std::vector<std::string> reports;
    for (int i = 0; i < kThreads * kEach; ++i) reports.push_back(base + "/c" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int k = 0; k < kEach; ++k) {
                const std::string& r = reports[t * kEach + k];
                std::string env = "LAUNCH_REPORT=" + r + '\0' + '\0';
                LaunchProgram(helper.c_str(), ("T" + std::to_string(t * kEach + k)).c_str(),
                              env.data(), nullptr);
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (size_t i = 0; i < reports.size(); ++i) {
        Report r = WaitForReport(reports[i]);
        ASSERT_TRUE(r.present) << "start " << i;
        EXPECT_EQ(r.args, (Args{helper, "T" + std::to_string(i)})) << "start " << i;
    }
    ExpectNoChildren();
}

TEST_F(LaunchTest, MissingProgramGoesUnnoticed) {
    setenv("PATH", base.c_str(), 1);
    ULONG result = kPoison;
    EXPECT_EQ(LaunchProgram("NOSUCHPROGRAM.EXE", "NOSUCHPROGRAM.EXE x", nullptr, &result), 0);
    EXPECT_EQ(result, 0u);
    result = kPoison;
    EXPECT_EQ(LaunchProgram((base + "/none/prog").c_str(), nullptr, nullptr, &result), 0);
    EXPECT_EQ(result, 0u);
    ExpectNoChildren();
}

}  // namespace
