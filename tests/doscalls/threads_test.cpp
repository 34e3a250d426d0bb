// Threads: start (ready and suspended), suspension of a running thread,
// waits, small stacks, DosExit and bad arguments.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "os2/dos.h"

namespace {

using namespace std::chrono_literals;

// Long enough for a thread that is allowed to run to show that it ran.
constexpr auto kQuiet = 50ms;

// Sum of the arguments of the MarkStarted threads that ran. Atomic, as the test reads it while
// such a thread may be running.
std::atomic<int> gStarted{0};

void MarkStarted(LPARAM arg) { gStarted.fetch_add(static_cast<int>(arg)); }

// The suspend count goes 1 at creation, 2 after DosSuspendThread, 1 after the first resume and 0
// after the second, and only then does the routine run.
TEST(DosThread, CreatedSuspendedWaitsForResume) {
    gStarted = 0;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, MarkStarted, 1, CREATE_SUSPENDED, 8192), 0u);
    EXPECT_GT(tid, 1u);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(gStarted.load(), 0);
    // DosWaitThread takes the id through a pointer it can also write to, so the waits here get a
    // copy and tid stays as created.
    TID probe = tid;
    EXPECT_EQ(DosWaitThread(&probe, DCWW_NOWAIT), static_cast<APIRET>(ERROR_THREAD_NOT_TERMINATED));
    // Suspensions count, also before the start.
    EXPECT_EQ(DosSuspendThread(tid), 0u);
    EXPECT_EQ(DosResumeThread(tid), 0u);
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(gStarted.load(), 0);
    EXPECT_EQ(DosResumeThread(tid), 0u);
    TID waited = tid;
    EXPECT_EQ(DosWaitThread(&waited, DCWW_WAIT), 0u);
    EXPECT_EQ(waited, tid);
    EXPECT_EQ(gStarted.load(), 1);
    // Ended and waited for: the id is gone.
    EXPECT_EQ(DosResumeThread(tid), static_cast<APIRET>(ERROR_INVALID_THREADID));
    EXPECT_EQ(DosWaitThread(&waited, DCWW_WAIT), static_cast<APIRET>(ERROR_INVALID_THREADID));
}

// Shared by the tests that run Spin: clear gStop before creating the thread, and set it before
// waiting for the end, or the wait never returns.
std::atomic<bool> gStop{false};
std::atomic<long> gSpins{0};

void Spin(LPARAM) {
    while (!gStop.load()) gSpins.fetch_add(1);
}

// Returns only once the spinner has counted past value, which proves that it is running. If the
// thread stayed suspended, this would loop for good.
void WaitForProgressBeyond(long value) {
    while (gSpins.load() <= value) std::this_thread::yield();
}

TEST(DosThread, RunningThreadReallySuspends) {
    gStop = false;
    gSpins = 0;
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, Spin, 0, CREATE_READY, 14000), 0u);
    WaitForProgressBeyond(0);
    for (int round = 0; round < 20; ++round) {
        ASSERT_EQ(DosSuspendThread(tid), 0u) << "round " << round;
        // Read directly after the suspend returns: the thread must have stopped by then, not some
        // time later, or the count would move on before the comparisons below.
        long stopped = gSpins.load();
        // Only two rounds take the slow look with its pauses; the other eighteen repeat suspend
        // and resume quickly to vary where in its loop the thread is caught.
        if (round < 2) {
            std::this_thread::sleep_for(kQuiet);
            EXPECT_EQ(gSpins.load(), stopped) << "round " << round;
            // Twice suspended needs two resumes.
            ASSERT_EQ(DosSuspendThread(tid), 0u);
            ASSERT_EQ(DosResumeThread(tid), 0u);
            std::this_thread::sleep_for(kQuiet);
            EXPECT_EQ(gSpins.load(), stopped) << "round " << round;
        }
        EXPECT_EQ(gSpins.load(), stopped) << "round " << round;
        ASSERT_EQ(DosResumeThread(tid), 0u) << "round " << round;
        WaitForProgressBeyond(stopped);
    }
    // The count is back at 0, so a further resume is an error and is not saved up for a later
    // suspend.
    EXPECT_EQ(DosResumeThread(tid), static_cast<APIRET>(ERROR_NOT_FROZEN));
    gStop = true;
    TID waited = tid;
    EXPECT_EQ(DosWaitThread(&waited, DCWW_WAIT), 0u);
    EXPECT_EQ(waited, tid);
}

std::atomic<int> gDeepDone{0};

// What a routine written for a 14000-byte stack may do: a 12000-byte buffer
// and the runtime library's formatting.
void UseTheStack(LPARAM) {
    char buffer[12000];
    memset(buffer, 'x', sizeof buffer);
    char line[200];
    snprintf(line, sizeof line, "%s %d %f", "formatted", 42, 3.5);
    buffer[sizeof buffer - 1] = '\0';
    // Both strings are read back so that both buffers are really used. The first is 11999
    // characters long, so the stored value is 1.
    gDeepDone.store(static_cast<int>(strlen(buffer) + strlen(line) > 0));
}

TEST(DosThread, SmallStackRequestsWork) {
    // 0, 1 and 4096 are less than the 12000-byte buffer alone needs, so the case can only pass if
    // the thread gets more stack than it asked for.
    const ULONG stacks[] = {14000, 0, 1, 4096, 24000, 100000};
    for (size_t i = 0; i < sizeof stacks / sizeof stacks[0]; ++i) {
        // Set back each time, so that an earlier case's success cannot stand in for this one.
        gDeepDone = 0;
        TID tid = 0;
        ASSERT_EQ(DosCreateThread(&tid, UseTheStack, 0, CREATE_READY | STACK_COMMITTED, stacks[i]), 0u)
            << "case " << i;
        TID waited = tid;
        ASSERT_EQ(DosWaitThread(&waited, DCWW_WAIT), 0u) << "case " << i;
        EXPECT_EQ(waited, tid) << "case " << i;
        EXPECT_EQ(gDeepDone.load(), 1) << "case " << i;
    }
}

std::atomic<int> gBeforeExit{0};
std::atomic<int> gAfterExit{0};
std::atomic<int> gUnwound{0};

// Counts destructor runs, to show whether the stack of an ending thread is unwound.
struct CountUnwind {
    ~CountUnwind() { gUnwound.fetch_add(1); }
};

void ExitHalfway(LPARAM) {
    // The routine never gets past DosExit, so this object can only be destroyed by DosExit
    // unwinding the frame.
    CountUnwind guard;
    gBeforeExit.fetch_add(1);
    DosExit(EXIT_THREAD, 3);
    gAfterExit.fetch_add(1);
}

TEST(DosThread, ExitThreadEndsOnlyTheThread) {
    TID tid = 0;
    ASSERT_EQ(DosCreateThread(&tid, ExitHalfway, 0, CREATE_READY, 14000), 0u);
    TID waited = tid;
    ASSERT_EQ(DosWaitThread(&waited, DCWW_WAIT), 0u);
    EXPECT_EQ(waited, tid);
    EXPECT_EQ(gBeforeExit.load(), 1);
    EXPECT_EQ(gAfterExit.load(), 0);
    EXPECT_EQ(gUnwound.load(), 1);
}

// An id of 0 asks for whichever thread ends, and the call stores that thread's id. Threads an
// earlier test had not waited for could be reported here too, so each test waits for its own.
TEST(DosThread, WaitForAnyGivesTheEndedId) {
    gStop = false;
    TID spinner = 0, quick = 0;
    ASSERT_EQ(DosCreateThread(&spinner, Spin, 0, CREATE_READY, 14000), 0u);
    ASSERT_EQ(DosCreateThread(&quick, MarkStarted, 1, CREATE_READY, 14000), 0u);
    TID any = 0;
    ASSERT_EQ(DosWaitThread(&any, DCWW_WAIT), 0u);
    EXPECT_EQ(any, quick);
    any = 0;
    // Only the spinner is left and it is still running, so nothing is reported and the id stays 0.
    EXPECT_EQ(DosWaitThread(&any, DCWW_NOWAIT), static_cast<APIRET>(ERROR_THREAD_NOT_TERMINATED));
    EXPECT_EQ(any, 0u);
    gStop = true;
    ASSERT_EQ(DosWaitThread(&any, DCWW_WAIT), 0u);
    EXPECT_EQ(any, spinner);
    any = 0;
    // With no thread left to wait for, even a blocking wait returns at once with an error.
    EXPECT_EQ(DosWaitThread(&any, DCWW_WAIT), static_cast<APIRET>(ERROR_INVALID_THREADID));
}

TID gSelf = 0;
std::atomic<APIRET> gSelfWait{0};
std::atomic<int> gSelfResumed{0};

void SuspendSelf(LPARAM) {
    while (gSelf == 0) std::this_thread::yield();
    TID self = gSelf;
    // Tried without blocking and kept for the test to check after the thread has ended.
    gSelfWait = DosWaitThread(&self, DCWW_NOWAIT);
    DosSuspendThread(gSelf);
    // Reached only after another thread has resumed this one.
    gSelfResumed = 1;
}

TEST(DosThread, SuspendsItself) {
    TID tid = 0;
    // Created suspended so that its id is in gSelf before the routine starts to use it.
    ASSERT_EQ(DosCreateThread(&tid, SuspendSelf, 0, CREATE_SUSPENDED, 14000), 0u);
    gSelf = tid;
    ASSERT_EQ(DosResumeThread(tid), 0u);
    // Resume once it has stopped itself; until then the resume finds it running.
    while (DosResumeThread(tid) == ERROR_NOT_FROZEN) std::this_thread::yield();
    TID waited = tid;
    ASSERT_EQ(DosWaitThread(&waited, DCWW_WAIT), 0u);
    EXPECT_EQ(gSelfResumed.load(), 1);
    EXPECT_EQ(gSelfWait.load(), static_cast<APIRET>(ERROR_INVALID_THREADID));  // no waiting for oneself
}

TEST(DosThread, BadArguments) {
    // A marker: a refused create must not store an id.
    TID tid = 0x77;
    const struct {
        bool nullTid;
        PFNTHREAD routine;
        ULONG flags;
    } cases[] = {
        {true, MarkStarted, CREATE_READY},
        {false, nullptr, CREATE_READY},
        {false, MarkStarted, 4},
        {false, MarkStarted, 0x100},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(DosCreateThread(cases[i].nullTid ? nullptr : &tid, cases[i].routine, 0,
                                  cases[i].flags, 14000),
                  static_cast<APIRET>(ERROR_INVALID_PARAMETER))
            << "case " << i;
        EXPECT_EQ(tid, 0x77u) << "case " << i;
    }
    // 1 is refused like the unknown ids; created threads get ids above it.
    const TID ids[] = {0, 1, 0x7FFFFFFF};
    for (size_t i = 0; i < sizeof ids / sizeof ids[0]; ++i) {
        EXPECT_EQ(DosSuspendThread(ids[i]), static_cast<APIRET>(ERROR_INVALID_THREADID)) << "case " << i;
        EXPECT_EQ(DosResumeThread(ids[i]), static_cast<APIRET>(ERROR_INVALID_THREADID)) << "case " << i;
    }
    TID unknown = 0x7FFFFFFF;
    EXPECT_EQ(DosWaitThread(&unknown, DCWW_WAIT), static_cast<APIRET>(ERROR_INVALID_THREADID));
    EXPECT_EQ(DosWaitThread(nullptr, DCWW_WAIT), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
    unknown = 0;
    // The bad option is reported before any thread is looked for: id 0 with a valid option and no
    // threads gives ERROR_INVALID_THREADID instead.
    EXPECT_EQ(DosWaitThread(&unknown, 2), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

}  // namespace
