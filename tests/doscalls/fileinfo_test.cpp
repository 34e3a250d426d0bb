// File status by handle and by name, deleting files, making and removing
// directories, and handles closed twice.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <string>

#include "os2/dos.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

using fixtures::TempDir;

using std::string;

// Maps drive C: to a temporary directory, so a test can make a file through its POSIX path and
// reach the same file as "C:\\name". The tests set up files with plain system calls, call the Dos
// functions, and compare return codes and the file status filled in, mostly row by row from
// tables. SetUp loads the drive table before each test and TearDown takes it away again. Each test
// must close the handles it opens, because TearDown expects none to be left.
class DosFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        // The variable has to be set before the reload, which picks up the new table. setenv
        // copies its value, so the temporary string may go at the end of the statement.
        setenv("OS2_DRIVES", dir.Write("drives", "C: dir " + dir.path + "\n").c_str(), 1);
        PlatformReloadDrives();
    }
    void TearDown() override {
        unsetenv("OS2_DRIVES");
        // Reloading after unsetenv keeps this test's mapping from lasting into the next test; the
        // directory itself goes later, with the fixture object.
        PlatformReloadDrives();
        EXPECT_EQ(PlatformOpenHandleCount(), 0u);
    }
    HFILE Open(const string& path) {
        HFILE h = 0;
        ULONG action = 0;
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one. A failed open is therefore recorded and the test goes
        // on.
        EXPECT_EQ(DosOpen(path.c_str(), &h, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
                  0u)
            << path;
        return h;
    }
    TempDir dir;
};

// Takes the full year and a month from 1 to 12, and shifts both to what struct tm counts: years
// from 1900 and months from 0.
time_t LocalTime(int year, int month, int day, int hour, int minute, int second) {
    struct tm t = {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_sec = second;
    // -1 lets mktime work out whether daylight saving applies. With 0, a date in summer time would
    // come back one hour later than the table expects.
    t.tm_isdst = -1;
    return mktime(&t);
}

void SetTimes(const string& path, time_t access, time_t modify) {
    struct timeval tv[2] = {{access, 0}, {modify, 0}};
    // A failed ASSERT here leaves only this helper; the calling test carries on.
    ASSERT_EQ(utimes(path.c_str(), tv), 0);
}

TEST_F(DosFiles, DatesPacked) {
    string path = dir.Write("dated", "0123456789");
    const struct {
        time_t modify;
        // Years count from 1980 and seconds are halved, rounding down: 2001 gives 21, seconds 6
        // and 7 both give 3, and 59 gives 29. The year 2107 gives 127, the most that seven bits
        // hold.
        int year, month, day, hour, minute, twosecs;
    } cases[] = {
        {LocalTime(2001, 2, 3, 4, 5, 6), 21, 2, 3, 4, 5, 3},
        {LocalTime(2001, 2, 3, 4, 5, 7), 21, 2, 3, 4, 5, 3},
        {LocalTime(1980, 1, 1, 0, 0, 0), 0, 1, 1, 0, 0, 0},
        {LocalTime(2024, 12, 31, 23, 59, 59), 44, 12, 31, 23, 59, 29},
        {LocalTime(1975, 6, 1, 12, 0, 0), 0, 1, 1, 0, 0, 0},        // before 1980: clamped
        {LocalTime(2107, 12, 31, 23, 59, 58), 127, 12, 31, 23, 59, 29},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        // The access time differs from every modify time in the table, so a mix-up of the two
        // shows: 2010 must give year 30, and second 12 must give 6.
        SetTimes(path, LocalTime(2010, 7, 8, 9, 10, 12), cases[i].modify);
        FILESTATUS3 fs;
        // Filling with 0xCC keeps a field that was never written from passing as one of the
        // expected zeros.
        memset(&fs, 0xCC, sizeof fs);
        ASSERT_EQ(DosQueryPathInfo(path.c_str(), FIL_STANDARD, &fs, sizeof fs), 0u) << "case " << i;
        EXPECT_EQ(fs.fdateLastWrite.year, cases[i].year) << "case " << i;
        EXPECT_EQ(fs.fdateLastWrite.month, cases[i].month) << "case " << i;
        EXPECT_EQ(fs.fdateLastWrite.day, cases[i].day) << "case " << i;
        EXPECT_EQ(fs.ftimeLastWrite.hours, cases[i].hour) << "case " << i;
        EXPECT_EQ(fs.ftimeLastWrite.minutes, cases[i].minute) << "case " << i;
        EXPECT_EQ(fs.ftimeLastWrite.twosecs, cases[i].twosecs) << "case " << i;
        // The creation date is expected to repeat the last write date. Two bytes cover the packed
        // date alone, not the time.
        EXPECT_EQ(memcmp(&fs.fdateCreation, &fs.fdateLastWrite, 2), 0) << "case " << i;
        EXPECT_EQ(fs.fdateLastAccess.year, 30) << "case " << i;
        EXPECT_EQ(fs.fdateLastAccess.month, 7) << "case " << i;
        EXPECT_EQ(fs.ftimeLastAccess.twosecs, 6) << "case " << i;
        EXPECT_EQ(fs.cbFile, 10u) << "case " << i;
    }
    // The packed record, byte for byte: date 2001-02-03 is (21 << 9) | (2 << 5) | 3.
    SetTimes(path, LocalTime(2001, 2, 3, 4, 5, 6), LocalTime(2001, 2, 3, 4, 5, 6));
    // Reading plain bytes checks the layout apart from the struct's own bit fields. The low byte
    // comes first: the date is 0x2A43, so raw[0] is 0x43 and raw[1] is 0x2A. The size starts at
    // byte 12, after three date and time pairs of four bytes each.
    unsigned char raw[sizeof(FILESTATUS3)];
    ASSERT_EQ(DosQueryPathInfo(path.c_str(), FIL_STANDARD, raw, sizeof raw), 0u);
    const unsigned date = (21u << 9) | (2u << 5) | 3u;
    const unsigned time = (4u << 11) | (5u << 5) | 3u;
    EXPECT_EQ(raw[0] | raw[1] << 8, date);
    EXPECT_EQ(raw[2] | raw[3] << 8, time);
    EXPECT_EQ(raw[12] | raw[13] << 8 | raw[14] << 16 | raw[15] << 24, 10u);
}

TEST_F(DosFiles, Attributes) {
    string plain = dir.Write("plain", "x");
    string hidden = dir.Write(".hidden", "x");
    string readOnly = dir.Write("ro", "x");
    chmod(readOnly.c_str(), 0444);
    mkdir(dir.File("folder").c_str(), 0755);
    const struct {
        string path;
        ULONG attributes;
    } cases[] = {
        {plain, FILE_ARCHIVED},
        {hidden, FILE_ARCHIVED | FILE_HIDDEN},
        {readOnly, FILE_ARCHIVED | FILE_READONLY},
        {dir.File("folder"), FILE_DIRECTORY},
        {dir.File("folder/"), FILE_DIRECTORY},
        {"C:\\folder", FILE_DIRECTORY},
        {"C:\\plain", FILE_ARCHIVED},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        FILESTATUS3 fs;
        ASSERT_EQ(DosQueryPathInfo(cases[i].path.c_str(), FIL_STANDARD, &fs, sizeof fs), 0u)
            << "case " << i;
        // The comparison is exact, so a stray extra flag fails too; a directory, for one, must not
        // carry FILE_ARCHIVED.
        EXPECT_EQ(fs.attrFile, cases[i].attributes) << "case " << i;
    }
}

TEST_F(DosFiles, QueryErrors) {
    string path = dir.Write("f", "abc");
    HFILE h = Open(path);
    // The record takes 24 bytes: 23 is refused, while 100 is accepted but still fills only 24.
    const struct {
        ULONG level;
        bool nullBuffer;
        ULONG size;
        APIRET rc;
    } cases[] = {
        {FIL_STANDARD, false, 24, NO_ERROR},
        {FIL_STANDARD, false, 100, NO_ERROR},
        {FIL_STANDARD, false, 23, ERROR_BUFFER_OVERFLOW},
        {FIL_STANDARD, false, 0, ERROR_BUFFER_OVERFLOW},
        {FIL_STANDARD, true, 24, ERROR_INVALID_PARAMETER},
        {0, false, 24, ERROR_INVALID_LEVEL},
        {2, false, 24, ERROR_INVALID_LEVEL},
        {5, false, 24, ERROR_INVALID_LEVEL},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        unsigned char buf[100];
        memset(buf, 0xCC, sizeof buf);
        void* p = cases[i].nullBuffer ? nullptr : buf;
        // The handle and the path name the same file, so both calls must give the same code for
        // each row.
        EXPECT_EQ(DosQueryFileInfo(h, cases[i].level, p, cases[i].size), cases[i].rc) << "case " << i;
        EXPECT_EQ(DosQueryPathInfo(path.c_str(), cases[i].level, p, cases[i].size), cases[i].rc)
            << "case " << i;
        if (cases[i].rc != NO_ERROR) {
            EXPECT_EQ(buf[0], 0xCC) << "case " << i << " wrote on error";
        } else {
            // Byte 12 is the low byte of the file size, 3 for "abc".
            EXPECT_EQ(buf[12], 3) << "case " << i;
            EXPECT_EQ(buf[24], 0xCC) << "case " << i << " wrote past 24 bytes";
        }
    }
    FILESTATUS3 fs;
    EXPECT_EQ(DosClose(h), 0u);
    EXPECT_EQ(DosClose(h), static_cast<APIRET>(ERROR_INVALID_HANDLE));  // closed twice
    EXPECT_EQ(DosQueryFileInfo(h, FIL_STANDARD, &fs, sizeof fs), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(DosQueryFileInfo(0, FIL_STANDARD, &fs, sizeof fs), static_cast<APIRET>(ERROR_INVALID_HANDLE));
    // A handle on a drive as a whole has no file status.
    HFILE drive = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("C:", &drive, &action, 0, 0, OPEN_ACTION_OPEN_IF_EXISTS, 0x2042, nullptr), 0u);
    EXPECT_EQ(DosQueryFileInfo(drive, FIL_STANDARD, &fs, sizeof fs), static_cast<APIRET>(ERROR_INVALID_FUNCTION));
    // Left open, this handle would fail the count in TearDown.
    DosClose(drive);

    const struct {
        const char* path;
        APIRET rc;
    } names[] = {
        {nullptr, ERROR_INVALID_PARAMETER},
        {"", ERROR_FILE_NOT_FOUND},
        {"Q:\\x", ERROR_PATH_NOT_FOUND},
    };
    for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i) {
        EXPECT_EQ(DosQueryPathInfo(names[i].path, FIL_STANDARD, &fs, sizeof fs), names[i].rc) << "case " << i;
    }
    // A missing last name gives "file not found"; a missing parent, or a plain file used as a
    // parent, gives "path not found".
    EXPECT_EQ(DosQueryPathInfo(dir.File("none").c_str(), FIL_STANDARD, &fs, sizeof fs),
              static_cast<APIRET>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(DosQueryPathInfo(dir.File("none/x").c_str(), FIL_STANDARD, &fs, sizeof fs),
              static_cast<APIRET>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(DosQueryPathInfo(dir.File("f/x").c_str(), FIL_STANDARD, &fs, sizeof fs),
              static_cast<APIRET>(ERROR_PATH_NOT_FOUND));
}

TEST_F(DosFiles, QueryFileInfoFollowsTheOpenFile) {
    string path = dir.Write("grow", "abc");
    HFILE h = Open(path);
    FILESTATUS3 fs;
    ASSERT_EQ(DosQueryFileInfo(h, FIL_STANDARD, &fs, sizeof fs), 0u);
    EXPECT_EQ(fs.cbFile, 3u);
    EXPECT_EQ(fs.attrFile, static_cast<ULONG>(FILE_ARCHIVED));
    // The file grows from 3 to 8 bytes while the handle stays open, and the second query must show
    // it, so a size remembered from the open would fail.
    dir.Write("grow", "abcdefgh");
    ASSERT_EQ(DosQueryFileInfo(h, FIL_STANDARD, &fs, sizeof fs), 0u);
    EXPECT_EQ(fs.cbFile, 8u);
    DosClose(h);
}

TEST_F(DosFiles, Delete) {
    dir.Write("victim", "x");
    string readOnly = dir.Write("ro", "x");
    chmod(readOnly.c_str(), 0444);
    mkdir(dir.File("folder").c_str(), 0755);
    // The rows run in order and build on each other: the second expects "not found" only because
    // the first deleted the file.
    const struct {
        string path;
        APIRET rc;
    } cases[] = {
        {dir.File("victim"), NO_ERROR},
        {dir.File("victim"), ERROR_FILE_NOT_FOUND},  // deleted already
        {dir.File("none/x"), ERROR_PATH_NOT_FOUND},
        {dir.File("folder"), ERROR_ACCESS_DENIED},
        {readOnly, ERROR_ACCESS_DENIED},
        {"", ERROR_FILE_NOT_FOUND},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(DosDelete(cases[i].path.c_str()), cases[i].rc) << "case " << i;
    }
    struct stat st;
    // stat checks on the disk itself that the refused deletes left the file and the folder in
    // place.
    EXPECT_EQ(stat(readOnly.c_str(), &st), 0);
    EXPECT_EQ(stat(dir.File("folder").c_str(), &st), 0);
    dir.Write("drive.txt", "x");
    EXPECT_EQ(DosDelete("C:\\drive.txt"), 0u);
    EXPECT_NE(stat(dir.File("drive.txt").c_str(), &st), 0);
    EXPECT_EQ(DosDelete(nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

TEST_F(DosFiles, Directories) {
    dir.Write("file", "x");
    // Order matters here: "d" cannot be removed while "e" is inside it, and goes only after "e"
    // has gone. Moving a row changes the codes that later rows should expect.
    const struct {
        bool create;
        string path;
        APIRET rc;
    } cases[] = {
        {true, dir.File("d"), NO_ERROR},
        {true, dir.File("d"), ERROR_ACCESS_DENIED},  // exists
        {true, dir.File("file"), ERROR_ACCESS_DENIED},
        {true, dir.File("none/d"), ERROR_PATH_NOT_FOUND},
        {true, "C:\\d\\e", NO_ERROR},
        {false, dir.File("d"), ERROR_DIR_NOT_EMPTY},
        {false, "C:\\d\\e", NO_ERROR},
        {false, dir.File("d"), NO_ERROR},
        {false, dir.File("d"), ERROR_PATH_NOT_FOUND},  // removed already
        {false, dir.File("file"), ERROR_PATH_NOT_FOUND},
        {false, "", ERROR_PATH_NOT_FOUND},
        {true, "", ERROR_PATH_NOT_FOUND},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        APIRET rc = cases[i].create ? DosCreateDir(cases[i].path.c_str(), nullptr)
                                    : DosDeleteDir(cases[i].path.c_str());
        EXPECT_EQ(rc, cases[i].rc) << "case " << i;
    }
    struct stat st;
    // Neither the refused create nor the refused remove may have touched the plain file of that
    // name.
    EXPECT_EQ(stat(dir.File("file").c_str(), &st), 0);
    // A null path is an invalid parameter, unlike the empty string in the table, which counts as a
    // path not found.
    EXPECT_EQ(DosCreateDir(nullptr, nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(DosDeleteDir(nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

}  // namespace
