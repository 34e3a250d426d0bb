// Threads: DosCreateThread, DosSuspendThread, DosResumeThread, DosWaitThread
// and DosExit over POSIX threads.
//
// Thread ids: 1 is the process's first thread; threads from DosCreateThread
// count up from 2 and are not reused within a process. Only threads from
// DosCreateThread can be suspended, resumed or waited for; any other id
// (1 included) gives ERROR_INVALID_THREADID.
//
// Suspension is real. A thread created with CREATE_SUSPENDED is held before
// the first instruction of its routine. A running thread is stopped with a
// signal (SIGRTMIN+8) whose handler sleeps until resumed (SIGRTMIN+9); when
// DosSuspendThread returns, the thread is stopped. Suspensions count: a
// thread runs again when it has been resumed as often as suspended. As on the
// home platform, a thread stopped while it holds a lock (inside malloc, say)
// keeps it until resumed. A system call that the stopped thread was waiting
// in may return EINTR once it runs again, where the call is not restartable.
// The two signals belong to this module.
//
// Stacks: the home platform's stack sizes are for 32-bit code with a small
// runtime library. Here every thread gets twice the size asked for (64-bit
// frames), and at least kStackFloor (the C library, the toolkit and the
// sanitizers need that much), rounded up to whole pages. Stacks are
// committed lazily by the system whatever STACK_COMMITTED says.
#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>

#include "internal.h"
#include "os2/platform.h"

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr size_t kStackFloor = 1u << 20;
#else
constexpr size_t kStackFloor = 256u << 10;
#endif
constexpr size_t kStackScale = 2;
constexpr ULONG kCreateFlags = CREATE_SUSPENDED | STACK_COMMITTED;
constexpr TID kFirstThread = 1;
// Ended threads that nobody waited for are forgotten beyond this many.
constexpr size_t kEndedKept = 1024;

int SuspendSignal() { return SIGRTMIN + 8; }
int ResumeSignal() { return SIGRTMIN + 9; }

struct ThreadRecord {
    TID tid = 0;
    PFNTHREAD routine = nullptr;
    LPARAM argument = 0;
    pthread_t thread{};

    // Guards held, suspendCount and ended; serialises suspend and resume.
    std::mutex mutex;
    std::condition_variable gate;  // a held thread waits here for its release
    bool held = false;             // created suspended, not yet released
    ULONG suspendCount = 0;
    bool ended = false;

    // The stop handshake with the signal handler (lock-free on its side).
    std::atomic<bool> wantStopped{false};
    std::atomic<unsigned> stopRequest{0};
    std::atomic<unsigned> stopAck{0};
    sem_t ack;

    ThreadRecord() { sem_init(&ack, 0, 0); }
    ~ThreadRecord() { sem_destroy(&ack); }
};

struct ThreadTable {
    std::mutex mutex;
    std::condition_variable endedCv;  // signalled whenever a thread ends
    std::map<TID, std::shared_ptr<ThreadRecord>> threads;  // running or not yet waited for
    std::deque<TID> endedOrder;
    TID next = kFirstThread + 1;
};

ThreadTable& Table() {
    static ThreadTable* t = new ThreadTable;  // threads may outlive static destructors
    return *t;
}

// The record of the calling thread; set before the thread can take a signal.
thread_local ThreadRecord* tCurrent = nullptr;

sigset_t gStoppedMask;  // while stopped: everything blocked but the resume signal

void OnSuspendSignal(int) {
    int saved = errno;
    ThreadRecord* r = tCurrent;
    if (r) {
        for (;;) {
            r->stopAck.store(r->stopRequest.load());
            sem_post(&r->ack);
            if (!r->wantStopped.load()) break;
            sigsuspend(&gStoppedMask);
        }
    }
    errno = saved;
}

void OnResumeSignal(int) {}

void InstallHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        sigfillset(&gStoppedMask);
        sigdelset(&gStoppedMask, ResumeSignal());
        struct sigaction sa = {};
        sa.sa_handler = OnResumeSignal;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(ResumeSignal(), &sa, nullptr);
        sa.sa_handler = OnSuspendSignal;
        // The resume signal stays pending until the handler sleeps, so a
        // resume between its check and its sleep is not lost.
        sigaddset(&sa.sa_mask, ResumeSignal());
        sigaction(SuspendSignal(), &sa, nullptr);
    });
}

// Marks the thread ended however it ends: a return from its routine or
// DosExit(EXIT_THREAD), which unwinds through here.
struct EndGuard {
    std::shared_ptr<ThreadRecord> record;
    ~EndGuard() {
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            record->ended = true;
        }
        ThreadTable& t = Table();
        std::lock_guard<std::mutex> lock(t.mutex);
        t.endedOrder.push_back(record->tid);
        while (t.endedOrder.size() > kEndedKept) {
            t.threads.erase(t.endedOrder.front());
            t.endedOrder.pop_front();
        }
        t.endedCv.notify_all();
    }
};

void* ThreadStart(void* p) {
    std::shared_ptr<ThreadRecord>* owned = static_cast<std::shared_ptr<ThreadRecord>*>(p);
    EndGuard guard{*owned};
    delete owned;
    ThreadRecord* r = guard.record.get();
    tCurrent = r;
    {
        std::unique_lock<std::mutex> lock(r->mutex);
        r->gate.wait(lock, [r] { return !r->held; });
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SuspendSignal());
    sigaddset(&stop, ResumeSignal());
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    r->routine(r->argument);
    return nullptr;
}

std::shared_ptr<ThreadRecord> FindThread(TID tid) {
    ThreadTable& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.threads.find(tid);
    return it == t.threads.end() ? nullptr : it->second;
}

size_t StackSize(ULONG requested) {
    size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    size_t size = static_cast<size_t>(requested) * kStackScale;
    if (size < kStackFloor) size = kStackFloor;
    if (size < static_cast<size_t>(PTHREAD_STACK_MIN)) size = PTHREAD_STACK_MIN;
    return (size + page - 1) / page * page;
}

bool Before(unsigned a, unsigned b) { return static_cast<int>(a - b) < 0; }

}  // namespace

// Starts pfn(param) on a new thread. flag: CREATE_READY or CREATE_SUSPENDED
// (held before the routine's first instruction until DosResumeThread),
// optionally STACK_COMMITTED (accepted). cbStack: the stack size asked for;
// any value, 0 included, is rounded up as the top of this file says.
// *ptid receives the new thread's id. Returns 0; ERROR_INVALID_PARAMETER for
// null ptid or pfn or unknown flag bits; ERROR_NOT_ENOUGH_MEMORY when the
// system refuses a thread. *ptid is untouched on error.
OS2_API APIRET DosCreateThread(PTID ptid, PFNTHREAD pfn, LPARAM param, ULONG flag,
                               ULONG cbStack) {
    if (!ptid || !pfn || (flag & ~kCreateFlags)) return ERROR_INVALID_PARAMETER;
    InstallHandlers();
    auto record = std::make_shared<ThreadRecord>();
    record->routine = pfn;
    record->argument = param;
    record->held = flag & CREATE_SUSPENDED;
    record->suspendCount = record->held ? 1 : 0;

    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return ERROR_NOT_ENOUGH_MEMORY;
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    if (pthread_attr_setstacksize(&attr, StackSize(cbStack)) != 0) {
        pthread_attr_destroy(&attr);
        return ERROR_INVALID_PARAMETER;
    }
    ThreadTable& t = Table();
    // The table lock is held until the thread is entered, so no one can see
    // its id before its record is complete. The new thread starts with the
    // stop signals blocked and unblocks them once it knows its record.
    std::lock_guard<std::mutex> lock(t.mutex);
    record->tid = t.next;
    sigset_t stop, old;
    sigemptyset(&stop);
    sigaddset(&stop, SuspendSignal());
    sigaddset(&stop, ResumeSignal());
    pthread_sigmask(SIG_BLOCK, &stop, &old);
    auto* handOver = new std::shared_ptr<ThreadRecord>(record);
    int err = pthread_create(&record->thread, &attr, ThreadStart, handOver);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    pthread_attr_destroy(&attr);
    if (err != 0) {
        delete handOver;
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    t.threads[record->tid] = record;
    ++t.next;
    if (t.next == 0) t.next = kFirstThread + 1;
    *ptid = record->tid;
    return NO_ERROR;
}

// Suspends thread tid (a thread from DosCreateThread, the caller itself
// included, which then sleeps until another thread resumes it). On return
// the thread executes nothing more until resumed as often as suspended.
// Returns 0, or ERROR_INVALID_THREADID for an id that is not a running
// thread from DosCreateThread.
OS2_API APIRET DosSuspendThread(TID tid) {
    std::shared_ptr<ThreadRecord> r = FindThread(tid);
    if (!r) return ERROR_INVALID_THREADID;
    std::unique_lock<std::mutex> lock(r->mutex);
    if (r->ended) return ERROR_INVALID_THREADID;
    if (r->suspendCount > 0 || r->held) {
        ++r->suspendCount;
        return NO_ERROR;
    }
    r->suspendCount = 1;
    r->wantStopped.store(true);
    unsigned request = r->stopRequest.fetch_add(1) + 1;
    if (tCurrent == r.get()) {
        // Stopping oneself: the resumer needs the record's lock.
        lock.unlock();
        pthread_kill(r->thread, SuspendSignal());
        return NO_ERROR;
    }
    // Not ended under the lock: the thread is alive and takes the signal
    // before it runs anything else.
    pthread_kill(r->thread, SuspendSignal());
    while (Before(r->stopAck.load(), request)) {
        if (sem_wait(&r->ack) != 0 && errno != EINTR) break;
    }
    return NO_ERROR;
}

// Resumes thread tid once: a thread created suspended starts its routine, a
// suspended one runs on, when every suspension has been matched. Returns 0;
// ERROR_NOT_FROZEN when the thread is not suspended; ERROR_INVALID_THREADID
// for an id that is not a thread from DosCreateThread or has ended.
OS2_API APIRET DosResumeThread(TID tid) {
    std::shared_ptr<ThreadRecord> r = FindThread(tid);
    if (!r) return ERROR_INVALID_THREADID;
    std::lock_guard<std::mutex> lock(r->mutex);
    if (r->ended) return ERROR_INVALID_THREADID;
    if (r->suspendCount == 0) return ERROR_NOT_FROZEN;
    if (--r->suspendCount > 0) return NO_ERROR;
    if (r->held) {
        r->held = false;
        r->gate.notify_all();
        return NO_ERROR;
    }
    r->wantStopped.store(false);
    pthread_kill(r->thread, ResumeSignal());
    return NO_ERROR;
}

// Waits for the end of thread *ptid, or of any thread from DosCreateThread
// when *ptid is 0. option: DCWW_WAIT blocks until it ends, DCWW_NOWAIT
// answers at once. On success *ptid receives the id of the thread that ended,
// which is then forgotten (a second wait for it fails). Returns 0;
// ERROR_THREAD_NOT_TERMINATED (DCWW_NOWAIT, still running);
// ERROR_INVALID_THREADID for an id that is not a thread from DosCreateThread
// or is the caller, or 0 when there is no such thread at all;
// ERROR_INVALID_PARAMETER for a null ptid or another option.
OS2_API APIRET DosWaitThread(PTID ptid, ULONG option) {
    if (!ptid || (option != DCWW_WAIT && option != DCWW_NOWAIT)) return ERROR_INVALID_PARAMETER;
    TID wanted = *ptid;
    if (tCurrent && wanted == tCurrent->tid) return ERROR_INVALID_THREADID;
    ThreadTable& t = Table();
    std::unique_lock<std::mutex> lock(t.mutex);
    for (;;) {
        bool any = false;
        for (auto it = t.threads.begin(); it != t.threads.end(); ++it) {
            if (wanted != 0 && it->first != wanted) continue;
            if (tCurrent && it->first == tCurrent->tid) continue;
            any = true;
            bool ended;
            {
                std::lock_guard<std::mutex> threadLock(it->second->mutex);
                ended = it->second->ended;
            }
            if (!ended) continue;
            TID tid = it->first;
            t.threads.erase(it);
            for (auto o = t.endedOrder.begin(); o != t.endedOrder.end(); ++o) {
                if (*o == tid) {
                    t.endedOrder.erase(o);
                    break;
                }
            }
            *ptid = tid;
            return NO_ERROR;
        }
        if (!any) return ERROR_INVALID_THREADID;
        if (option == DCWW_NOWAIT) return ERROR_THREAD_NOT_TERMINATED;
        t.endedCv.wait(lock);
    }
}

// Ends the calling thread (EXIT_THREAD) or the process (EXIT_PROCESS) with
// result as its exit code. The process's first thread ending with
// EXIT_THREAD ends the process, as on the home platform. A thread from
// DosCreateThread ends as if its routine had returned (its stack is
// unwound). Does not return.
OS2_API void DosExit(ULONG action, ULONG result) {
    if (action == EXIT_THREAD && (tCurrent || syscall(SYS_gettid) != getpid())) {
        pthread_exit(nullptr);
    }
    exit(static_cast<int>(result));
}
