// Paths on a drive and the file pointer: ".." never leaves a drive's root,
// and a refused seek leaves the pointer where it was. Handles: each reaches
// its own file however many come and go around it and on however many
// threads, and a closed one reaches nothing. Drive letters are A to Z in
// any locale.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os2/dos.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

using fixtures::TempDir;

using std::string;

class DrivePaths : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.File("root");
        mkdir(root.c_str(), 0755);
        mkdir((root + "/a").c_str(), 0755);
        setenv("OS2_DRIVES", dir.Write("drives", "C: dir " + root + "\n").c_str(), 1);
        PlatformReloadDrives();
    }
    void TearDown() override {
        unsetenv("OS2_DRIVES");
        PlatformReloadDrives();
    }
    TempDir dir;
    string root;
};

TEST_F(DrivePaths, DotDotStopsAtTheRoot) {
    const struct {
        const char* path;
        string posix;
    } cases[] = {
        {"C:\\a\\..\\b", root + "/b"},
        {"C:\\..", root + "/"},
        {"C:\\..\\..\\outside", root + "/outside"},
        {"C:\\a\\.\\b\\", root + "/a/b/"},
        {"C:\\a\\\\b", root + "/a/b"},
        {"C:/a/../../a/x", root + "/a/x"},
        {"C:\\", root + "/"},
        {"/plain/../posix", "/plain/../posix"},  // a POSIX path passes unchanged
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char out[CCHMAXPATH * 2];
        ASSERT_EQ(PlatformResolvePath(cases[i].path, out, sizeof out), 0u) << "case " << i;
        EXPECT_EQ(string(out), cases[i].posix) << "case " << i;
    }
    // A file beside the drive's root is out of the drive's reach.
    dir.Write("outside", "x");
    FILESTATUS3 fs;
    EXPECT_EQ(DosQueryPathInfo("C:\\..\\outside", FIL_STANDARD, &fs, sizeof fs),
              static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
    dir.Write("root/inside", "x");
    EXPECT_EQ(DosQueryPathInfo("C:\\a\\..\\..\\inside", FIL_STANDARD, &fs, sizeof fs), 0u);
}

TEST_F(DrivePaths, RefusedSeekKeepsThePointer) {
    dir.Write("root/f", "0123456789");
    HFILE h = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("C:\\f", &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
              0u);
    ULONG pos = 0;
    ASSERT_EQ(DosSetFilePtr(h, 4, FILE_BEGIN, &pos), 0u);
    const struct {
        LONG distance;
        ULONG method;
        APIRET rc;
        ULONG position;  // where the pointer is afterwards
    } cases[] = {
        {-5, FILE_CURRENT, ERROR_SEEK, 4},
        {-1, FILE_BEGIN, ERROR_SEEK, 4},
        {-11, FILE_END, ERROR_SEEK, 4},
        {0x7FFFFFFF, FILE_END, NO_ERROR, 0x80000009u},
        {0x7FFFFFFF, FILE_CURRENT, ERROR_SEEK, 0x80000009u},   // beyond 4 GiB
        {-0x7FFFFFFF, FILE_CURRENT, NO_ERROR, 10},
        {-10, FILE_END, NO_ERROR, 0},
        {3, 7, ERROR_INVALID_FUNCTION, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        pos = 0xCCCCCCCCu;
        EXPECT_EQ(DosSetFilePtr(h, cases[i].distance, cases[i].method, &pos), cases[i].rc)
            << "case " << i;
        if (cases[i].rc != NO_ERROR) {
            EXPECT_EQ(pos, 0xCCCCCCCCu) << "case " << i;
        }
        ULONG now = 0;
        ASSERT_EQ(DosSetFilePtr(h, 0, FILE_CURRENT, &now), 0u) << "case " << i;
        EXPECT_EQ(now, cases[i].position) << "case " << i;
    }
    EXPECT_EQ(DosClose(h), 0u);
    EXPECT_EQ(DosClose(h), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DosSetFilePtr(h, 0, FILE_BEGIN, &pos), static_cast<APIRET>(ERROR_INVALID_HANDLE));
}

// Opens `path` for reading; 0 when it cannot be opened.
HFILE OpenForReading(const string& path) {
    HFILE h = 0;
    ULONG action = 0;
    if (DosOpen(path.c_str(), &h, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS,
                OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr) != NO_ERROR)
        return 0;
    return h;
}

// The first byte of the file open on `h`, read from its start; -1 when the
// handle reads nothing.
int FirstByte(HFILE h) {
    ULONG pos = 0, got = 0;
    char c = 0;
    if (DosSetFilePtr(h, 0, FILE_BEGIN, &pos) != NO_ERROR || DosRead(h, &c, 1, &got) != NO_ERROR || got != 1)
        return -1;
    return c;
}

TEST_F(DrivePaths, HandlesReachTheirOwnFilesAmongThousandsOpenedAndClosed) {
    // Handles that stay open while thousands of others are opened and closed
    // around them (numbers that come round to the same place in any table),
    // some opened in the middle of the run and closed at its end.
    const string a = dir.Write("root/fa", "A"), b = dir.Write("root/fb", "B");
    const ULONG before = PlatformOpenHandleCount();
    HFILE first = OpenForReading(a);
    ASSERT_NE(first, 0u);
    std::vector<HFILE> kept;
    std::vector<HFILE> closed;
    for (int i = 0; i < 5000; ++i) {
        HFILE h = OpenForReading(b);
        ASSERT_NE(h, 0u) << "open " << i;
        EXPECT_EQ(FirstByte(h), 'B') << "open " << i;
        if (i % 777 == 0) {
            kept.push_back(h);
            continue;
        }
        ASSERT_EQ(DosClose(h), 0u) << "open " << i;
        if (i % 1000 == 1) closed.push_back(h);
        EXPECT_EQ(FirstByte(first), 'A') << "open " << i;
    }
    EXPECT_EQ(PlatformOpenHandleCount(), before + 1 + kept.size());
    for (size_t i = 0; i < kept.size(); ++i) EXPECT_EQ(FirstByte(kept[i]), 'B') << "kept " << i;
    for (size_t i = 0; i < closed.size(); ++i) {
        EXPECT_EQ(FirstByte(closed[i]), -1) << "closed " << i;
        EXPECT_EQ(DosClose(closed[i]), static_cast<APIRET>(ERROR_INVALID_HANDLE)) << "closed " << i;
    }
    for (size_t i = 0; i < kept.size(); ++i) {
        EXPECT_EQ(DosClose(kept[i]), 0u) << "kept " << i;
        EXPECT_EQ(DosClose(kept[i]), static_cast<APIRET>(ERROR_INVALID_HANDLE)) << "kept " << i;
    }
    EXPECT_EQ(FirstByte(first), 'A');
    EXPECT_EQ(DosClose(first), 0u);
    EXPECT_EQ(PlatformOpenHandleCount(), before);
}

TEST_F(DrivePaths, HandlesOfManyThreadsStayApart) {
    // Threads opening, reading and closing their own files at once: every
    // read reaches the thread's own file, every handle closes exactly once.
    constexpr int kThreads = 8, kOpens = 2000;
    const ULONG before = PlatformOpenHandleCount();
    std::vector<string> files;
    for (int t = 0; t < kThreads; ++t) files.push_back(dir.Write("root/t" + std::to_string(t), string(1, 'a' + t)));
    std::vector<int> wrong(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kOpens; ++i) {
                HFILE h = OpenForReading(files[t]);
                wrong[t] += FirstByte(h) != 'a' + t;
                wrong[t] += DosClose(h) != NO_ERROR;
                wrong[t] += DosClose(h) != ERROR_INVALID_HANDLE;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], 0) << "thread " << t;
    EXPECT_EQ(PlatformOpenHandleCount(), before);
}

// A program in a single-byte locale (a Qt program takes the user's) sees
// bytes above 0x7F as letters through the C library; none of them is a drive
// letter, in a drive table line, a path or a query.
TEST_F(DrivePaths, LettersOfASingleByteLocaleNameNoDrive) {
    fixtures::CtypeLocale latin1("de_DE.ISO-8859-1");
    if (!latin1.Made()) GTEST_SKIP() << "no localedef or de_DE source to make a Latin-1 locale";
    ASSERT_TRUE(isalpha(0xC4)) << "the locale counts \xC4 as a letter";

    setenv("OS2_DRIVES", dir.Write("drives", "\xC4: dir " + root + "\nD: dir " + root + "\n").c_str(), 1);
    PlatformReloadDrives();
    char text[512];
    ASSERT_EQ(PlatformQueryDriveTableProblem(0, text, sizeof text), NO_ERROR);
    EXPECT_NE(string(text).find("is not a drive letter"), string::npos) << text;
    EXPECT_EQ(PlatformQueryDrive('D', nullptr, 0, nullptr, 0), NO_ERROR);
    EXPECT_EQ(PlatformQueryDrive('\xE4', nullptr, 0, nullptr, 0), ERROR_INVALID_DRIVE);
    EXPECT_EQ(PlatformQueryDrive('\xC4', nullptr, 0, nullptr, 0), ERROR_INVALID_DRIVE);

    HFILE h = 0;
    ULONG action = 0;
    EXPECT_NE(DosOpen("\xC4:", &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_FLAGS_DASD | OPEN_SHARE_DENYNONE | OPEN_ACCESS_READONLY, nullptr),
              NO_ERROR);
    EXPECT_NE(DosSetCurrentDir("\xE4:\\a"), NO_ERROR);
    FILESTATUS3 status;
    EXPECT_NE(DosQueryPathInfo("\xC4:\\a", FIL_STANDARD, &status, sizeof status), NO_ERROR);
}

// A table line splits at its first blanks and loses its comment wherever
// the blanks, quotes and "#" fall, eight-byte steps of the scan included.
TEST_F(DrivePaths, TableLinesSplitAtBlanksAndCommentsWhereverTheyFall) {
    struct Case {
        string line;
        const char* kind;    // null: no E: drive
        string target;
    };
    std::vector<Case> cases = {
        {"E:\timage\t/d/a.cue", "image", "/d/a.cue"},
        {"E:  dir   /abcdefghijklmnop   # note", "dir", "/abcdefghijklmnop"},
        {"E: image \"/my discs/#1.cue\" # c", "image", "/my discs/#1.cue"},
        {"E: image /a#b", "image", "/a#b"},
        {"E: image \"/a # b\"", "image", "/a # b"},
        {"E: image /a\"x #y", "image", "/a\"x #y"},
        {"E: image /a\"x\" #y", "image", "/a\"x\""},
        {"E: image /a #\"b\" #c", "image", "/a"},
        {"E:\t\tcd\t/dev/sr0\t#", "cd", "/dev/sr0"},
        {"#E: dir /", nullptr, ""},
        {"E: #dir /", nullptr, ""},
        {"E:image /a", nullptr, ""},
    };
    for (size_t k = 0; k < 18; ++k) {
        const string sep = k % 2 ? "\t" : " ";
        const string name = "/" + string(k, 'a');
        cases.push_back({string(k, ' ') + "E:" + sep + "image" + sep + name + sep + "#c", "image", name});
        cases.push_back({"E:" + string(k + 1, '\t') + "test" + sep + "x" + name, "test", dir.File("x") + name});
    }
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        setenv("OS2_DRIVES", dir.Write("drives", "C: dir " + root + "\n" + c.line + "\n").c_str(), 1);
        PlatformReloadDrives();
        char kind[16], target[512];
        memset(kind, 0xCC, sizeof kind);
        memset(target, 0xCC, sizeof target);
        APIRET rc = PlatformQueryDrive('E', kind, sizeof kind, target, sizeof target);
        if (!c.kind) {
            EXPECT_EQ(rc, ERROR_INVALID_DRIVE) << "case " << i << ": " << c.line;
            continue;
        }
        ASSERT_EQ(rc, NO_ERROR) << "case " << i << ": " << c.line;
        EXPECT_STREQ(kind, c.kind) << "case " << i << ": " << c.line;
        EXPECT_EQ(string(target), c.target) << "case " << i << ": " << c.line;
    }
}

// A query cuts an answer to its buffer, NUL included, and writes nothing
// past it.
TEST_F(DrivePaths, QueriesCutAnswersToTheirBuffers) {
    setenv("OS2_DRIVES", dir.Write("drives", "C: dir " + root + "\nE: image /abcdefgh\n").c_str(), 1);
    PlatformReloadDrives();
    const struct {
        ULONG cb;
        const char* kind;
        const char* target;
    } cases[] = {{1, "", ""}, {2, "i", "/"}, {6, "image", "/abcd"}, {7, "image", "/abcde"}, {64, "image", "/abcdefgh"}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        char kind[80], target[80];
        memset(kind, 0xCC, sizeof kind);
        memset(target, 0xCC, sizeof target);
        ASSERT_EQ(PlatformQueryDrive('E', kind, cases[i].cb, target, cases[i].cb), NO_ERROR) << "case " << i;
        EXPECT_STREQ(kind, cases[i].kind) << "case " << i;
        EXPECT_STREQ(target, cases[i].target) << "case " << i;
        EXPECT_EQ(static_cast<unsigned char>(kind[cases[i].cb]), 0xCC) << "case " << i;
        EXPECT_EQ(static_cast<unsigned char>(target[cases[i].cb]), 0xCC) << "case " << i;
    }
}

}  // namespace
