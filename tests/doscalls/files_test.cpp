// Paths on a drive and the file pointer: ".." never leaves a drive's root,
// and a refused seek leaves the pointer where it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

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

}  // namespace
