// The error message box INFOSHOW shows for /MBOX:ERROR, in-process and as
// the program, and the program's exit codes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "companion/companion.h"
#include "fixtures.h"

extern char** environ;

namespace {

struct Shown {
    bool seen = false;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    int buttons = 0;
};

// The toolkit of this test program, adopted by the window services, so that
// a timer can look for the box the program shows.
int g_argc = 1;
char g_name[] = "companion_test";
char* g_argv[] = {g_name, nullptr};

class ToolkitEnvironment : public ::testing::Environment {
public:
    void SetUp() override { app_ = new QApplication(g_argc, g_argv); }
    void TearDown() override { delete app_; }

private:
    QApplication* app_ = nullptr;
};

const auto* g_env = ::testing::AddGlobalTestEnvironment(new ToolkitEnvironment);

// Runs CompanionMain in this process; a timer looks for the message box,
// notes what it shows and presses its OK button.
int RunInProcess(std::vector<std::string> args, Shown& shown) {
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (!box || shown.seen) return;
        shown.seen = true;
        shown.title = box->windowTitle();
        shown.text = box->text();
        shown.icon = box->icon();
        shown.buttons = static_cast<int>(box->buttons().size());
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(5);
    return CompanionMain(static_cast<int>(argv.size()), argv.data());
}

TEST(CompanionMessageBox, ShowsTitleAndMessageAsAnErrorAndEndsWithZero) {
    Shown shown;
    int code = RunInProcess({"INFOSHOW", "INFOSHOW.EXE", "/T:Audio Disc Direct Sector Feed",
                             "/M:The drive E: holds no audio disc.\nInsert one and try again.", "/MBOX:ERROR"},
                            shown);
    EXPECT_EQ(code, kExitOk);
    ASSERT_TRUE(shown.seen);
    EXPECT_EQ(shown.title, QString("Audio Disc Direct Sector Feed"));
    EXPECT_EQ(shown.text, QString("The drive E: holds no audio disc.\nInsert one and try again."));
    EXPECT_EQ(shown.icon, QMessageBox::Critical);
    EXPECT_EQ(shown.buttons, 1);
    EXPECT_EQ(State, nullptr) << "the state is released at the end";
}

TEST(CompanionMessageBox, MissingTitleGetsTheLanguagesDefault) {
    struct Case {
        const char* language;
        QString title;
    };
    const Case cases[] = {{"/L:E", QString("Error")}, {"/L:JPN", QString::fromUtf8("\xE3\x82\xA8\xE3\x83\xA9\xE3\x83\xBC")}};
    setenv("OS2_CODEPAGES", "932,437", 1);
    for (const Case& c : cases) {
        Shown shown;
        EXPECT_EQ(RunInProcess({"INFOSHOW", c.language, "/M:text", "/MBOX:ERROR"}, shown), kExitOk);
        ASSERT_TRUE(shown.seen) << c.language;
        EXPECT_EQ(shown.title, c.title) << c.language;
        EXPECT_EQ(shown.text, QString("text")) << c.language;
    }
    unsetenv("OS2_CODEPAGES");
}

struct Outcome {
    int code = -1;
    std::string err;
    bool timedOut = false;
};

// Runs the program with `args`; `env` entries replace (or, with a null
// value, remove) variables of this process's environment.
Outcome RunProgram(const std::vector<std::string>& args, const std::map<std::string, const char*>& env,
                   const std::string& cwd = "") {
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name)) envText.push_back(entry);
    }
    for (const auto& [name, value] : env)
        if (value) envText.push_back(name + "=" + value);
    std::vector<char*> envp, argv;
    for (std::string& e : envText) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string program = std::string(AUDIGRAB_BUILD_DIR) + "/bin/infoshow";
    std::vector<std::string> all = {program};
    all.insert(all.end(), args.begin(), args.end());
    for (std::string& a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    int pipeFd[2];
    Outcome out;
    if (pipe(pipeFd) != 0) return out;
    pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFd[1], 2);
        close(pipeFd[0]);
        close(pipeFd[1]);
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(pipeFd[1]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buffer[4096];
    for (;;) {
        pollfd p = {pipeFd[0], POLLIN, 0};
        int left = static_cast<int>(
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count());
        if (left <= 0) {
            out.timedOut = true;
            kill(pid, SIGKILL);
            break;
        }
        if (poll(&p, 1, left) <= 0) continue;
        ssize_t n = read(pipeFd[0], buffer, sizeof(buffer));
        if (n <= 0) break;
        out.err.append(buffer, static_cast<size_t>(n));
    }
    close(pipeFd[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    out.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return out;
}

TEST(CompanionProgram, ShowsTheErrorBoxAndEndsWithZeroWhenItCloses) {
    Outcome o = RunProgram({"INFOSHOW.EXE", "/T:Audio Disc Direct Sector Feed", "/M:No drive can deliver digital audio.",
                            "/MBOX:ERROR"},
                           {{"QT_QPA_PLATFORM", "offscreen"}, {"OS2_PM_AUTOCLOSE", "50"}, {"OS2_DIAG", "1"}});
    ASSERT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.code, kExitOk) << o.err;
    EXPECT_NE(o.err.find("icon error, title \"Audio Disc Direct Sector Feed\", text \"No drive can deliver digital "
                         "audio.\""),
              std::string::npos)
        << o.err;
}

TEST(CompanionProgram, EndsWithOneWhenNoDisplayCanBeReached) {
    struct Case {
        const char* platform;
        const char* display;
    };
    const Case cases[] = {{"xcb", nullptr}, {nullptr, nullptr}, {"xcb", ":987"}};
    for (const Case& c : cases) {
        Outcome o = RunProgram({"INFOSHOW.EXE", "/M:x", "/MBOX:ERROR"},
                               {{"QT_QPA_PLATFORM", c.platform}, {"DISPLAY", c.display},
                                {"WAYLAND_DISPLAY", nullptr}, {"XDG_SESSION_TYPE", nullptr}});
        ASSERT_FALSE(o.timedOut);
        EXPECT_EQ(o.code, kExitNoWindows) << (c.platform ? c.platform : "(no platform)") << ": " << o.err;
        EXPECT_EQ(o.err, "") << "nothing is printed";
    }
}

TEST(CompanionProgram, AboutBoxWithATimerEndsByItself) {
    fixtures::TempDir tree;
    ASSERT_EQ(mkdir(tree.File("sub").c_str(), 0755), 0);
    ASSERT_TRUE(fixtures::WriteText(tree.File("sub/NAME.ABX"), "[TITLE]\r\nA product\r\n"));
    auto start = std::chrono::steady_clock::now();
    Outcome o = RunProgram({"NAME", "/ABOUT", "/TIMER:300"}, {{"QT_QPA_PLATFORM", "offscreen"}}, tree.path);
    auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    ASSERT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.code, kExitOk) << o.err;
    EXPECT_GE(took.count(), 300) << "the box stayed for its delay";
}

TEST(CompanionProgram, ProductDescriptionIsFoundThroughMmbase) {
    // The product's own description file, where the build puts it.
    Outcome o = RunProgram({"AUDIGRAB", "/ABOUT", "/PATH:MMOS2", "/TIMER:50"},
                           {{"QT_QPA_PLATFORM", "offscreen"}, {"MMBASE", INFOSHOW_MMBASE}});
    ASSERT_FALSE(o.timedOut) << o.err;
    EXPECT_EQ(o.code, kExitOk) << o.err;
}

}  // namespace
