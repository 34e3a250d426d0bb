// The OS service layer: SysCall's table, SysOpen's forms, seeks, status,
// directories, threads and the memory blocks.
#include "support/syscall.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

using fixtures::TempDir;

using std::string;

// A zeroed request would hide a field that SysOpen fails to set, since some expected values are
// themselves 0. With 0xCC in every byte, an untouched field stands out.
SysRequest Poisoned() {
    SysRequest r;
    memset(&r, 0xCC, sizeof r);
    return r;
}

// The code passed to SysCall decides what the pointer means: SYS_OPEN takes a request, SYS_DELETE
// and SYS_REMOVEDIR a bare path string, and SYS_FILEINFO a request plus a status buffer.
LPARAM Arg(const void* p) { return reinterpret_cast<LPARAM>(p); }

TEST(SysCallTable, CodesOutsideTheTableDoNothing) {
    TempDir dir;
    string path = dir.Write("keep", "data");
    const ULONG codes[] = {0,      1,      0x2100, 0x2109, 0x210B, 0x210C, 0x210D,
                           0x210E, 0x210F, 0x2117, 0x2201, 0x3101, 0xFFFF, 0xFFFFFFFFu};
    for (size_t i = 0; i < sizeof codes / sizeof codes[0]; ++i) {
        SysRequest r = Poisoned();
        r.path = path.c_str();
        // Copied after path is set, so that memcmp reports only what SysCall changed.
        SysRequest before = r;
        EXPECT_EQ(SysCall(codes[i], Arg(&r), 0), 0u) << "case " << i;
        EXPECT_EQ(memcmp(&r, &before, sizeof r), 0) << "case " << i << " touched the request";
        // A path argument is not acted on either (0x2106 would delete it).
        EXPECT_EQ(SysCall(codes[i], Arg(path.c_str()), 0), 0u) << "case " << i;
        EXPECT_EQ(access(path.c_str(), F_OK), 0) << "case " << i;
    }
    // The count covers the whole process, so this also fails if an earlier test left a handle
    // open.
    EXPECT_EQ(PlatformOpenHandleCount(), 0u);
}

// Only the open and the status query pass the system's code on.
TEST(SysCallTable, ReturnCodes) {
    SysRequest r = {};
    r.path = "/nonexistent-dir/file";
    r.openFlags = OPEN_ACTION_OPEN_IF_EXISTS;
    r.openMode = OPEN_ACCESS_READONLY;
    EXPECT_EQ(SysCall(SYS_OPEN, Arg(&r), 0), static_cast<ULONG>(ERROR_PATH_NOT_FOUND));
    // The open above failed, so an unopened handle value is planted for the calls that follow. The
    // status query reports it, while close, read and seek hide the same failure behind 0.
    r.handle = 0xFFFFFFF0u;
    FILESTATUS3 fs;
    EXPECT_EQ(SysCall(SYS_FILEINFO, Arg(&r), Arg(&fs)), static_cast<ULONG>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(SysCall(SYS_CLOSE, Arg(&r), 0), 0u);
    EXPECT_EQ(SysCall(SYS_READ, Arg(&r), 0), 0u);
    EXPECT_EQ(SysCall(SYS_SEEK, Arg(&r), 0), 0u);
    EXPECT_EQ(SysCall(SYS_DELETE, Arg("/nonexistent-dir/file"), 0), 0u);
    EXPECT_EQ(SysCall(SYS_REMOVEDIR, Arg("/nonexistent-dir"), 0), 0u);
    EXPECT_EQ(SysCall(SYS_BEEP, 1, 1), 0u);  // a frequency the system refuses
    EXPECT_EQ(SysCall(SYS_THREAD_SUSPEND, Arg(&r), 0), 0u);
    // A null request is refused with a code of its own instead of the 0 that most failures give.
    EXPECT_EQ(SysCall(SYS_OPEN, 0, 0), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

// Maps drive C: onto the temporary directory, so that "C:\\sized" and dir.File("sized") name the
// same file. Each test must close what it opens, because TearDown requires the handle count to be
// back at 0.
class SysFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        drives = dir.Write("drives", "C: dir " + dir.path + "\n");
        setenv("OS2_DRIVES", drives.c_str(), 1);
        // Must follow setenv, or the reload would not see this test's drive file.
        PlatformReloadDrives();
    }
    void TearDown() override {
        unsetenv("OS2_DRIVES");
        // The variable is cleared first, so the reload drops the mapping before the directory
        // behind it is removed with the fixture.
        PlatformReloadDrives();
        EXPECT_EQ(PlatformOpenHandleCount(), 0u);
    }
    TempDir dir;
    string drives;
};

// What SysOpen puts into the request: the device form for drives, device
// driver names and SYSOPEN_DEVICE; the file form otherwise.
TEST_F(SysFiles, OpenForms) {
    constexpr ULONG kDevFlags = OPEN_ACTION_OPEN_IF_EXISTS;
    constexpr ULONG kDevMode = 0x2042;
    // In the file form, flag 0x01 becomes 0x10 in openFlags, 0x02 stays 0x02 and 0x04 becomes
    // 0x01; flag 0x20 turns openMode 0x20C0 into 0x20C1. So 0x23 gives 0x12 with 0x20C1, and 0x05
    // gives 0x11 with 0x20C0. The device form ignores these bits: "C:" with 0x23 gets the same
    // values as with 0x14. Adding 0x100 to 0x14 switches an ordinary path to the device form.
    const struct {
        string path;
        ULONG flags;
        ULONG attribute, openFlags, openMode;
    } cases[] = {
        {"C:", 0x14, 0, kDevFlags, kDevMode},
        {"c:", 0x14, 0, kDevFlags, kDevMode},
        {"C:", 0x23, 0, kDevFlags, kDevMode},
        {"CD-ROM2$", 0x14, 0, kDevFlags, kDevMode},
        {"$", 0x14, 0, kDevFlags, kDevMode},
        {dir.File("plain"), 0x114, 0, kDevFlags, kDevMode},
        {dir.File("plain"), 0x14, 0x20, 0x01, 0x20C0},
        {dir.File("plain"), 0x1C, 0x20, 0x01, 0x20C0},
        {dir.File("plain"), 0x23, 0x20, 0x12, 0x20C1},
        {dir.File("plain"), 0x21, 0x20, 0x10, 0x20C1},
        {dir.File("plain"), 0x05, 0x20, 0x11, 0x20C0},
        {dir.File("plain"), 0x00, 0x20, 0x00, 0x20C0},
        {"", 0x14, 0x20, 0x01, 0x20C0},        // an empty path is no device
        {"C:x", 0x14, 0x20, 0x01, 0x20C0},     // three characters: a file on C:
        {"ab", 0x14, 0x20, 0x01, 0x20C0},
        {"$x", 0x14, 0x20, 0x01, 0x20C0},
    };
    dir.Write("plain", "12345");
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SysRequest r = Poisoned();
        ULONG rc = SysOpen(&r, cases[i].path.c_str(), cases[i].flags);
        // This compares pointers, not text: the request keeps the caller's own pointer, so the
        // string has to outlive the request's use of it.
        EXPECT_TRUE(r.path == cases[i].path.c_str()) << "case " << i;
        EXPECT_EQ(r.attribute, cases[i].attribute) << "case " << i;
        EXPECT_EQ(r.openFlags, cases[i].openFlags) << "case " << i;
        EXPECT_EQ(r.openMode, cases[i].openMode) << "case " << i;
        EXPECT_EQ(r.extAttributes, nullptr) << "case " << i;
        // The table is about the request, not about which rows can be opened here, so either
        // result is accepted. The action field must agree with it: nonzero after success, 0 after
        // failure, even though it started out poisoned.
        if (rc == NO_ERROR) {
            EXPECT_NE(r.action, 0u) << "case " << i;
            SysClose(&r);
        } else {
            EXPECT_EQ(r.action, 0u) << "case " << i;
        }
        // Row 0x23 empties the file, so it is restored to five bytes before the next row.
        dir.Write("plain", "12345");
    }
}

TEST_F(SysFiles, OpenResults) {
    string missing = dir.File("missing");
    SysRequest r = {};
    // 0x14 has no create flag, so a missing file is an error and is not made.
    EXPECT_EQ(SysOpen(&r, missing.c_str(), 0x14), static_cast<ULONG>(ERROR_OPEN_FAILED));
    // Create, replace, write: a new file, then an emptied one.
    ASSERT_EQ(SysOpen(&r, missing.c_str(), 0x23), 0u);
    EXPECT_EQ(r.action, static_cast<ULONG>(FILE_CREATED));
    EXPECT_EQ(SysWrite(&r, "hello", 5), 5u);
    char buf[8];
    // The read fails because of the access mode, yet the caller sees only a count of 0.
    EXPECT_EQ(SysRead(&r, buf, sizeof buf), 0u);  // write only
    SysClose(&r);
    EXPECT_EQ(SysFileSize(missing.c_str()), 5u);
    // The same flags now meet an existing file, so the action changes from created to truncated.
    // The size is 0 afterwards although nothing was written.
    ASSERT_EQ(SysOpen(&r, missing.c_str(), 0x23), 0u);
    EXPECT_EQ(r.action, static_cast<ULONG>(FILE_TRUNCATED));
    SysClose(&r);
    EXPECT_EQ(SysFileSize(missing.c_str()), 0u);
    // The drive as a whole: a drive handle.
    ULONG drivesBefore = PlatformOpenDriveHandleCount();
    ASSERT_EQ(SysOpen(&r, "C:", 0x14), 0u);
    // Opening the bare drive raises a separate drive handle count; comparing with the earlier
    // value shows that the close gives it back.
    EXPECT_EQ(PlatformOpenDriveHandleCount(), drivesBefore + 1);
    SysClose(&r);
    EXPECT_EQ(PlatformOpenDriveHandleCount(), drivesBefore);
    // The drive file maps C: only, so Q: is unknown.
    EXPECT_EQ(SysOpen(&r, "Q:", 0x14), static_cast<ULONG>(ERROR_INVALID_DRIVE));
    // A home-platform path through the drive.
    dir.Write("sub.txt", "abc");
    ASSERT_EQ(SysOpen(&r, "C:\\sub.txt", 0x14), 0u);
    EXPECT_EQ(SysRead(&r, buf, sizeof buf), 3u);
    SysClose(&r);
    EXPECT_EQ(SysOpen(nullptr, "C:", 0x14), static_cast<ULONG>(ERROR_INVALID_PARAMETER));
}

TEST_F(SysFiles, ReadWriteAndClosedHandle) {
    string path = dir.File("rw");
    SysRequest w = {};
    ASSERT_EQ(SysOpen(&w, path.c_str(), SYSOPEN_CREATE | SYSOPEN_WRITE), 0u);
    std::vector<char> data(10000);
    // Neighbouring bytes differ, so shifted or repeated data shows up in the comparison. Byte 40,
    // for example, holds 280 mod 256 = 24.
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    EXPECT_EQ(SysWrite(&w, data.data(), static_cast<ULONG>(data.size())), data.size());
    EXPECT_EQ(w.actual, data.size());
    SysClose(&w);
    SysRequest r = {};
    ASSERT_EQ(SysOpen(&r, path.c_str(), 0x14), 0u);
    std::vector<char> back(12000, '\xCC');
    // 12000 bytes are asked for and 10000 exist: a short read returns the count it got.
    EXPECT_EQ(SysRead(&r, back.data(), static_cast<ULONG>(back.size())), data.size());
    EXPECT_EQ(memcmp(back.data(), data.data(), data.size()), 0);
    // End of file gives 0, the same as the closed handle below, so the return value alone cannot
    // tell the two apart.
    EXPECT_EQ(SysRead(&r, back.data(), 10), 0u);  // at the end
    SysClose(&r);
    // Closed: reads and writes report 0 through `actual`; a second close is harmless.
    r.actual = 99;
    EXPECT_EQ(SysRead(&r, back.data(), 10), 0u);
    EXPECT_EQ(r.actual, 0u);
    EXPECT_EQ(SysWrite(&r, "x", 1), 0u);
    EXPECT_EQ(SysClose(&r), 0u);
    EXPECT_EQ(SysRead(nullptr, back.data(), 10), 0u);
}

TEST_F(SysFiles, SeekOrigins) {
    string content(100, '\0');
    // Each byte holds its own offset, so reading one byte after a seek reveals where the file
    // pointer really is.
    for (int i = 0; i < 100; ++i) content[i] = static_cast<char>(i);
    string path = dir.Write("seek", content);
    SysRequest r = {};
    ASSERT_EQ(SysOpen(&r, path.c_str(), 0x14), 0u);
    // Every case starts at position 50: current plus 10 gives 60, current minus 50 gives 0, and
    // end minus 10 gives 90. Origins outside the known set count from the beginning, so 99 with
    // distance 5 lands on 5, not 55.
    const struct {
        ULONG origin;
        LONG distance;
        ULONG position;
    } cases[] = {
        {SYSSEEK_BEGIN, 10, 10},  {SYSSEEK_CURRENT, 10, 60}, {SYSSEEK_CURRENT, -50, 0},
        {SYSSEEK_END, -10, 90},   {SYSSEEK_END, 0, 100},     {0, 10, 10},
        {4, 10, 10},              {99, 5, 5},                {0xFFFFFFFFu, 7, 7},
        {SYSSEEK_CURRENT, 0, 50},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SysSeek(&r, 50, SYSSEEK_BEGIN);
        ASSERT_EQ(r.position, 50u) << "case " << i;
        // SysSeek returns 0 and delivers the new offset in position. Poisoning it first proves
        // that the value was written by this seek and is not left from the previous one.
        r.position = 0xCCCCCCCCu;
        EXPECT_EQ(SysSeek(&r, cases[i].distance, cases[i].origin), 0u) << "case " << i;
        EXPECT_EQ(r.position, cases[i].position) << "case " << i;
        char c = 0;
        // Position 100 is the end of the file, where there is no byte to read.
        if (cases[i].position < 100) {
            EXPECT_EQ(SysRead(&r, &c, 1), 1u) << "case " << i;
            EXPECT_EQ(c, static_cast<char>(cases[i].position)) << "case " << i;
        }
    }
    SysClose(&r);
}

TEST_F(SysFiles, StatusAndSize) {
    string path = dir.Write("sized", string(1234, 'z'));
    mkdir(dir.File("folder").c_str(), 0755);
    FILESTATUS3 fs;
    memset(&fs, 0xCC, sizeof fs);
    EXPECT_EQ(SysFileStatus(path.c_str(), &fs), 0u);
    EXPECT_EQ(fs.cbFile, 1234u);
    EXPECT_EQ(fs.attrFile & FILE_DIRECTORY, 0u);
    EXPECT_EQ(SysFileSize(path.c_str()), 1234u);
    EXPECT_EQ(SysFileSize(dir.File("missing").c_str()), 0u);
    // A directory, a missing file and an empty file all give size 0; callers who need to tell them
    // apart must ask for the status.
    EXPECT_EQ(SysFileSize(dir.File("folder").c_str()), 0u);
    EXPECT_EQ(SysFileSize(dir.Write("empty", "").c_str()), 0u);
    memset(&fs, 0xCC, sizeof fs);
    EXPECT_EQ(SysFileStatus(dir.File("missing").c_str(), &fs), static_cast<ULONG>(ERROR_OPEN_FAILED));
    // A failed query leaves the caller's buffer as it was, so its contents mean nothing unless the
    // return value is 0.
    EXPECT_EQ(fs.cbFile, 0xCCCCCCCCu);
    memset(&fs, 0xCC, sizeof fs);
    EXPECT_EQ(SysPathStatus(dir.File("folder").c_str(), &fs), 0u);
    EXPECT_NE(fs.attrFile & FILE_DIRECTORY, 0u);
    // SysPathStatus separates a missing name from a missing parent directory, whereas
    // SysFileStatus above answers a missing file with ERROR_OPEN_FAILED.
    EXPECT_EQ(SysPathStatus(dir.File("missing").c_str(), &fs), static_cast<ULONG>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(SysPathStatus(dir.File("missing/x").c_str(), &fs), static_cast<ULONG>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(SysPathStatus("C:\\sized", &fs), 0u);
    EXPECT_EQ(fs.cbFile, 1234u);
}

TEST_F(SysFiles, DirectoriesAndDelete) {
    string sub = dir.File("made");
    struct stat st;
    EXPECT_EQ(SysMakeDir(sub.c_str()), 0u);
    // The directory calls return 0 whether or not they worked, so stat has to show the effect.
    ASSERT_EQ(stat(sub.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(SysMakeDir(sub.c_str()), 0u);  // exists already: still 0
    EXPECT_EQ(SysMakeDir("C:\\made\\inner"), 0u);
    EXPECT_EQ(stat((sub + "/inner").c_str(), &st), 0);
    EXPECT_EQ(SysRemoveDir(sub.c_str()), 0u);  // not empty: nothing happens
    EXPECT_EQ(stat(sub.c_str(), &st), 0);
    // The inner directory has to go first; only then can the outer one be removed.
    EXPECT_EQ(SysRemoveDir("C:\\made\\inner"), 0u);
    EXPECT_EQ(SysRemoveDir(sub.c_str()), 0u);
    EXPECT_NE(stat(sub.c_str(), &st), 0);
    string file = dir.Write("gone", "x");
    EXPECT_EQ(SysCall(SYS_DELETE, Arg(file.c_str()), 0), 0u);
    EXPECT_NE(stat(file.c_str(), &st), 0);
    EXPECT_EQ(SysCall(SYS_DELETE, Arg(file.c_str()), 0), 0u);
    EXPECT_EQ(SysMakeDir(nullptr), 0u);
    EXPECT_EQ(SysRemoveDir(nullptr), 0u);
}

TEST(SysTime, SleepAndBeep) {
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(SysSleep(30), 0u);
    // Only a lower bound is checked, since a loaded machine may take longer; the steady clock is
    // immune to changes of the system time.
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(SysBeep(440, 20), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(20));
    EXPECT_EQ(SysBeep(0, 1000), 0u);  // refused by the system, reported as nothing
    EXPECT_EQ(SysSleep(0), 0u);
}

// --- Threads ------------------------------------------------------------

std::atomic<int> gRuns{0};
// Stays 0 unless SysEndThread returns to its caller.
std::atomic<int> gAfterEnd{0};

// Adding the argument, not 1, lets the total prove that the parameter arrived as well.
void CountRun(LPARAM arg) {
    gRuns.fetch_add(static_cast<int>(arg));
}

void EndHalfway(LPARAM arg) {
    gRuns.fetch_add(1);
    SysRequest* unused = reinterpret_cast<SysRequest*>(arg);
    SysEndThread(unused);
    gAfterEnd.fetch_add(1);
}

// Polls about once a millisecond, up to 5000 times, so a thread that never runs fails the test
// instead of hanging it. The match is exact: a counter that jumps past the wanted value gives
// false.
bool WaitFor(const std::atomic<int>& value, int wanted) {
    for (int i = 0; i < 5000 && value.load() != wanted; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return value.load() == wanted;
}

TEST(SysThreads, StartAndWait) {
    gRuns = 0;
    SysRequest r = Poisoned();
    EXPECT_EQ(SysStartThread(&r, CountRun, 5), 0u);
    // The request carries the start data: the argument in path, the function in buffer, and the
    // new thread's id in count, which SysWaitThread then reads.
    EXPECT_EQ(reinterpret_cast<LPARAM>(r.path), 5);
    EXPECT_EQ(r.buffer, reinterpret_cast<void*>(&CountRun));
    TID tid = r.count;
    // Id 1 belongs to the main thread on OS/2, so a new thread must have a higher one.
    EXPECT_GT(tid, 1u);
    EXPECT_EQ(SysWaitThread(&r), 0u);
    EXPECT_EQ(r.count, tid);
    // Needs no polling, because the wait returned only after the thread had ended.
    EXPECT_EQ(gRuns.load(), 5);
    // Without a request the thread still runs.
    EXPECT_EQ(SysStartThread(nullptr, CountRun, 1), 0u);
    // Without a request there is no id to wait for, so the counter is polled: 5 from the first
    // thread plus 1 makes 6.
    EXPECT_TRUE(WaitFor(gRuns, 6));
    // Waiting for any thread (id 0) collects the one just started.
    SysRequest any = {};
    any.count = 0;
    EXPECT_EQ(SysWaitThread(&any), 0u);
    // The wait replaces the 0 in count with the id of the thread it collected. The first thread
    // was collected earlier, so this must be the later one.
    EXPECT_GT(any.count, tid);
}

TEST(SysThreads, EndThreadDoesNotReturn) {
    gRuns = 0;
    gAfterEnd = 0;
    SysRequest r = {};
    SysStartThread(&r, EndHalfway, 0);
    EXPECT_EQ(SysWaitThread(&r), 0u);
    EXPECT_EQ(gRuns.load(), 1);
    // Checked after the wait, so 0 means the line was never reached and not merely that it had not
    // run yet.
    EXPECT_EQ(gAfterEnd.load(), 0);
}

std::atomic<bool> gStop{false};
std::atomic<long> gSpins{0};

void Spin(LPARAM) {
    while (!gStop.load()) gSpins.fetch_add(1);
}

TEST(SysThreads, SuspendAndResume) {
    gStop = false;
    gSpins = 0;
    SysRequest r = {};
    SysStartThread(&r, Spin, 0);
    while (gSpins.load() == 0) std::this_thread::yield();
    // The loop above has seen the counter move, so the suspend hits a thread that is already
    // spinning.
    EXPECT_EQ(SysSuspendThread(&r), 0u);
    long stopped = gSpins.load();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The counter was sampled after the suspend; even one more pass during the 50 ms would change
    // it.
    EXPECT_EQ(gSpins.load(), stopped);
    EXPECT_EQ(SysCall(SYS_THREAD_RESUME, Arg(&r), 0), 0u);
    while (gSpins.load() == stopped) std::this_thread::yield();
    // Set only after the resume has been seen to work, because a suspended thread could not notice
    // the flag and the wait would not end.
    gStop = true;
    EXPECT_EQ(SysWaitThread(&r), 0u);
}

// --- Memory blocks --------------------------------------------------------

bool AllZero(const unsigned char* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i]) return false;
    }
    return true;
}

TEST(Blocks, ZeroFilledIncludingTheExtra) {
    // Size 0 is valid too: such a block still has its kBlockExtra bytes. The others lie around
    // 4096 and reach up to 5 MiB.
    const ULONG sizes[] = {0, 1, 100, 3096, 4095, 4096, 20 * 2352, 65536 + 20 * 2352,
                           1u << 20, 5u << 20};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        size_t whole = sizes[i] + kBlockExtra;
        for (int round = 0; round < 3; ++round) {  // later rounds reuse freed objects
            unsigned char* b = static_cast<unsigned char*>(AllocBlock(sizes[i]));
            ASSERT_NE(b, nullptr) << "case " << i;
            EXPECT_TRUE(AllZero(b, whole)) << "case " << i << " round " << round;
            // It also dirties the memory, so a block reused in the next round without clearing
            // would show 0xA5 instead of zero.
            memset(b, 0xA5, whole);  // every byte, the extra ones too, is writable
            EXPECT_EQ(FreeBlock(b), 0u) << "case " << i;
        }
    }
}

TEST(Blocks, ObjectsOfTheirOwn) {
    constexpr ULONG kSize = 64 * 1024;
    std::vector<unsigned char*> blocks;
    for (int i = 0; i < 8; ++i) {
        blocks.push_back(static_cast<unsigned char*>(AllocBlock(kSize)));
        ASSERT_NE(blocks.back(), nullptr);
        // Every block gets its own value, 1 to 8, and all are filled before any is checked, so an
        // overlap leaves a later block's number in an earlier one.
        memset(blocks.back(), i + 1, kSize + kBlockExtra);
    }
    for (int i = 0; i < 8; ++i) {
        // A sample every 997 bytes keeps this quick while touching varying offsets within the
        // pages.
        for (ULONG b = 0; b < kSize + kBlockExtra; b += 997) {
            ASSERT_EQ(blocks[i][b], i + 1) << "block " << i << " overlapped at " << b;
        }
    }
    for (unsigned char* b : blocks) EXPECT_EQ(FreeBlock(b), 0u);
    // Freed once: a second release is the system's error, not a crash.
    EXPECT_EQ(FreeBlock(blocks[0]), static_cast<ULONG>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(FreeBlock(nullptr), static_cast<ULONG>(ERROR_INVALID_ADDRESS));
    unsigned char* b = static_cast<unsigned char*>(AllocBlock(kSize));
    ASSERT_NE(b, nullptr);
    // Only the address AllocBlock returned can be freed. The release below then succeeds, so the
    // refused call left the block intact.
    EXPECT_EQ(FreeBlock(b + 16), static_cast<ULONG>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(FreeBlock(b), 0u);
    EXPECT_EQ(AllocBlock(0xFFFFFFFFu), nullptr);
    // The smallest size whose sum with kBlockExtra no longer fits in 32 bits: it would wrap to 0
    // and yield a block far too small, so the request must fail.
    EXPECT_EQ(AllocBlock(0xFFFFFFFFu - kBlockExtra + 1), nullptr);
}

TEST(Blocks, ReleasedByAnotherThread) {
    void* b = AllocBlock(1000);
    ASSERT_NE(b, nullptr);
    // Starts nonzero, so the test cannot pass unless the thread stored a result; the join makes
    // that store visible here.
    ULONG rc = 1;
    std::thread t([&] { rc = FreeBlock(b); });
    t.join();
    EXPECT_EQ(rc, 0u);
}

}  // namespace
