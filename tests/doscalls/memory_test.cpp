// Memory objects: reservation, commitment, access, release and reuse.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include <cstring>
#include <latch>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os2/dos.h"
#include "os2/platform.h"

namespace {

constexpr ULONG kRW = PAG_READ | PAG_WRITE;
constexpr ULONG kPage = 4096;

bool AllZero(const void* p, size_t n) {
    const unsigned char* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i]) return false;
    }
    return true;
}

TEST(DosMem, AllocArguments) {
    void* p = reinterpret_cast<void*>(0x1234);
    const struct {
        bool nullOut;
        ULONG size;
        ULONG flags;
        APIRET rc;
    } cases[] = {
        {false, 100, kRW | PAG_COMMIT, NO_ERROR},
        {false, 100, PAG_READ, NO_ERROR},
        {false, 100, PAG_EXECUTE | PAG_COMMIT, NO_ERROR},
        {false, 100, kRW | PAG_EXECUTE | OBJ_TILE, NO_ERROR},
        {true, 100, kRW, ERROR_INVALID_PARAMETER},
        {false, 0, kRW, ERROR_INVALID_PARAMETER},
        {false, 100, 0, ERROR_INVALID_PARAMETER},
        {false, 100, PAG_COMMIT, ERROR_INVALID_PARAMETER},  // no access
        {false, 100, kRW | PAG_DECOMMIT, ERROR_INVALID_PARAMETER},
        {false, 100, kRW | 0x10000, ERROR_INVALID_PARAMETER},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        p = reinterpret_cast<void*>(0x1234);
        APIRET rc = DosAllocMem(cases[i].nullOut ? nullptr : &p, cases[i].size, cases[i].flags);
        EXPECT_EQ(rc, cases[i].rc) << "case " << i;
        if (rc == NO_ERROR) {
            EXPECT_NE(p, reinterpret_cast<void*>(0x1234)) << "case " << i;
            EXPECT_EQ(DosFreeMem(p), 0u) << "case " << i;
        } else {
            EXPECT_EQ(p, reinterpret_cast<void*>(0x1234)) << "case " << i << " wrote on error";
        }
    }
}

TEST(DosMem, CommitDecommitAndZero) {
    void* p = nullptr;
    ASSERT_EQ(DosAllocMem(&p, 4 * kPage, kRW), 0u);
    char* b = static_cast<char*>(p);
    // Commit the second page only, through an address inside it.
    ASSERT_EQ(DosSetMem(b + kPage + 10, 1, PAG_COMMIT | PAG_DEFAULT), 0u);
    EXPECT_TRUE(AllZero(b + kPage, kPage));
    memset(b + kPage, 7, kPage);
    ASSERT_EQ(DosSetMem(b, 4 * kPage, PAG_COMMIT | PAG_DEFAULT), 0u);
    EXPECT_EQ(b[kPage], 7);  // committing again keeps what is there
    memset(b, 9, 4 * kPage);
    ASSERT_EQ(DosSetMem(b, 2 * kPage, PAG_DECOMMIT), 0u);
    ASSERT_EQ(DosSetMem(b, 2 * kPage, PAG_COMMIT | PAG_DEFAULT), 0u);
    EXPECT_TRUE(AllZero(b, 2 * kPage));  // decommitted pages come back zero
    EXPECT_EQ(b[2 * kPage], 9);
    // Read-only access, then write access again.
    ASSERT_EQ(DosSetMem(b, kPage, PAG_READ), 0u);
    EXPECT_EQ(b[0], 0);
    ASSERT_EQ(DosSetMem(b, kPage, kRW), 0u);
    b[0] = 1;
    EXPECT_EQ(DosFreeMem(p), 0u);
}

TEST(DosMem, SetMemErrors) {
    void* p = nullptr;
    ASSERT_EQ(DosAllocMem(&p, 2 * kPage, kRW), 0u);
    char* b = static_cast<char*>(p);
    const struct {
        void* address;
        ULONG size;
        ULONG flags;
        APIRET rc;
    } cases[] = {
        {b, 2 * kPage, PAG_COMMIT | PAG_DEFAULT, NO_ERROR},
        {b, 2 * kPage + 1, PAG_COMMIT | PAG_DEFAULT, ERROR_INVALID_ADDRESS},  // beyond the object
        {b + 2 * kPage, 1, PAG_COMMIT | PAG_DEFAULT, ERROR_INVALID_ADDRESS},
        {b - 1, 2, PAG_COMMIT | PAG_DEFAULT, ERROR_INVALID_ADDRESS},
        {nullptr, 1, PAG_COMMIT | PAG_DEFAULT, ERROR_INVALID_PARAMETER},
        {b, 0, PAG_COMMIT | PAG_DEFAULT, ERROR_INVALID_PARAMETER},
        {b, 1, PAG_COMMIT | PAG_DECOMMIT, ERROR_INVALID_PARAMETER},
        {b, 1, PAG_COMMIT | PAG_DEFAULT | PAG_READ, ERROR_INVALID_PARAMETER},
        {b, 1, 0, ERROR_INVALID_PARAMETER},
        {b, 1, 0x10000, ERROR_INVALID_PARAMETER},
        {b, 1, PAG_COMMIT | PAG_READ, NO_ERROR},
        {b, 1, PAG_COMMIT | kRW, NO_ERROR},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(DosSetMem(cases[i].address, cases[i].size, cases[i].flags), cases[i].rc)
            << "case " << i;
    }
    EXPECT_EQ(DosFreeMem(b + 1), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(DosFreeMem(b + kPage), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(DosFreeMem(nullptr), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
    EXPECT_EQ(DosFreeMem(p), 0u);
    EXPECT_EQ(DosFreeMem(p), static_cast<APIRET>(ERROR_INVALID_ADDRESS));  // freed twice
    EXPECT_EQ(DosSetMem(b, 1, PAG_COMMIT | PAG_DEFAULT), static_cast<APIRET>(ERROR_INVALID_ADDRESS));
}

// Freed objects are reused, and reach their new owner zeroed, by either way
// of committing.
TEST(DosMem, ReusedObjectsAreZero) {
    const ULONG sizes[] = {100, kPage, 3 * kPage + 5, 49040, 66536, 1u << 20};
    for (size_t i = 0; i < sizeof sizes / sizeof sizes[0]; ++i) {
        std::set<void*> seen;
        for (int round = 0; round < 6; ++round) {
            void* p = nullptr;
            bool atOnce = round % 2 == 0;
            ASSERT_EQ(DosAllocMem(&p, sizes[i], kRW | (atOnce ? PAG_COMMIT : 0)), 0u) << "case " << i;
            if (!atOnce) {
                ASSERT_EQ(DosSetMem(p, sizes[i], PAG_COMMIT | PAG_DEFAULT), 0u) << "case " << i;
            }
            seen.insert(p);
            EXPECT_TRUE(AllZero(p, sizes[i])) << "case " << i << " round " << round;
            memset(p, 0x5A, sizes[i]);
            ASSERT_EQ(DosFreeMem(p), 0u) << "case " << i;
        }
        // The same object came back: reuse works (and was zeroed above).
        EXPECT_LT(seen.size(), 6u) << "case " << i;
    }
}

// A reused object committed in part is zero in every part committed later.
TEST(DosMem, ReusedObjectCommittedInParts) {
    void* p = nullptr;
    ASSERT_EQ(DosAllocMem(&p, 4 * kPage, kRW | PAG_COMMIT), 0u);
    memset(p, 0x77, 4 * kPage);
    ASSERT_EQ(DosFreeMem(p), 0u);
    void* q = nullptr;
    ASSERT_EQ(DosAllocMem(&q, 4 * kPage, kRW), 0u);
    char* b = static_cast<char*>(q);
    ASSERT_EQ(DosSetMem(b + 3 * kPage, kPage, PAG_COMMIT | PAG_DEFAULT), 0u);
    EXPECT_TRUE(AllZero(b + 3 * kPage, kPage));
    b[3 * kPage] = 1;
    ASSERT_EQ(DosSetMem(b, 3 * kPage, PAG_COMMIT | PAG_DEFAULT), 0u);
    EXPECT_TRUE(AllZero(b, 3 * kPage));
    EXPECT_EQ(b[3 * kPage], 1);
    EXPECT_EQ(DosFreeMem(q), 0u);
}

// Live objects never share bytes, reused or not.
TEST(DosMem, LiveObjectsAreDistinct) {
    std::vector<char*> objects;
    for (int round = 0; round < 3; ++round) {
        for (int i = 0; i < 20; ++i) {
            void* p = nullptr;
            ASSERT_EQ(DosAllocMem(&p, 8192, kRW | PAG_COMMIT), 0u);
            objects.push_back(static_cast<char*>(p));
            memset(p, static_cast<int>(objects.size()), 8192);
        }
        for (size_t i = 0; i < objects.size(); ++i) {
            ASSERT_EQ(objects[i][0], static_cast<char>(i + 1)) << i;
            ASSERT_EQ(objects[i][8191], static_cast<char>(i + 1)) << i;
        }
        // Free every other one, so that the next round reuses them beside live ones.
        std::vector<char*> kept;
        for (size_t i = 0; i < objects.size(); ++i) {
            if (i % 2) {
                ASSERT_EQ(DosFreeMem(objects[i]), 0u);
            } else {
                kept.push_back(objects[i]);
            }
        }
        objects = kept;
        for (size_t i = 0; i < objects.size(); ++i) memset(objects[i], static_cast<int>(i + 1), 8192);
    }
    for (char* p : objects) EXPECT_EQ(DosFreeMem(p), 0u);
}

// Many threads taking, committing (by the base and by an address inside)
// and releasing objects at once, some released by another thread than the
// one that took them: every object reaches its owner zeroed, keeps its
// owner's bytes while it lives, and the count of live objects comes back.
TEST(DosMem, ObjectsOfManyThreadsAtOnce) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 300;
    const ULONG sizes[] = {100, kPage, 3 * kPage + 5, 49040};
    const ULONG before = PlatformMemoryObjectCount();
    std::vector<std::string> errors(kThreads);
    // Objects handed from thread t to thread t + 1, which releases them.
    std::vector<std::mutex> handLocks(kThreads);
    std::vector<std::vector<void*>> handed(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const char mark = static_cast<char>(t + 1);
            for (int r = 0; r < kRounds && errors[t].empty(); ++r) {
                const ULONG size = sizes[(t + r) % 4];
                const bool atOnce = r % 3 != 0;
                void* p = nullptr;
                if (DosAllocMem(&p, size, kRW | (atOnce ? PAG_COMMIT : 0)) != 0) {
                    errors[t] = "alloc";
                    break;
                }
                char* b = static_cast<char*>(p);
                if (!atOnce && (DosSetMem(b + size - 1, 1, PAG_COMMIT | PAG_DEFAULT) != 0 ||
                                DosSetMem(b, size, PAG_COMMIT | PAG_DEFAULT) != 0)) {
                    errors[t] = "commit";
                    break;
                }
                if (!AllZero(b, size)) errors[t] = "not zero, round " + std::to_string(r);
                memset(b, mark, size);
                std::this_thread::yield();
                if (b[0] != mark || b[size - 1] != mark) errors[t] = "changed, round " + std::to_string(r);
                if (r % 4 == 0) {
                    std::lock_guard<std::mutex> lock(handLocks[(t + 1) % kThreads]);
                    handed[(t + 1) % kThreads].push_back(p);
                } else if (DosFreeMem(p) != 0) {
                    errors[t] = "free";
                }
                std::vector<void*> mine;
                {
                    std::lock_guard<std::mutex> lock(handLocks[t]);
                    mine.swap(handed[t]);
                }
                for (void* q : mine) {
                    if (DosFreeMem(q) != 0) errors[t] = "free of a handed object";
                }
            }
        });
    }
    for (std::thread& th : threads) th.join();
    for (std::vector<void*>& left : handed) {
        for (void* q : left) EXPECT_EQ(DosFreeMem(q), 0u);
    }
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(errors[t], "") << "thread " << t;
    EXPECT_EQ(PlatformMemoryObjectCount(), before);
}

// Objects that many threads free at once wait for reuse within the limits
// of the whole process (at most 32 MiB), whichever threads freed them; the
// rest are unmapped. And one that waits is taken back by another thread.
TEST(DosMem, ObjectsKeptForReuseStayWithinTheLimits) {
    constexpr int kThreads = 8;
    constexpr int kEach = 16;
    constexpr ULONG kSize = 1u << 20;
    constexpr size_t kMostKept = (32u << 20) / kSize;
    std::vector<std::vector<void*>> objects(kThreads, std::vector<void*>(kEach, nullptr));
    std::vector<int> failed(kThreads, 0);
    std::latch allTaken(kThreads), allFreed(kThreads + 1), checked(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (void*& p : objects[t]) failed[t] += DosAllocMem(&p, kSize, kRW) != 0;
            allTaken.arrive_and_wait();
            for (void* p : objects[t]) failed[t] += DosFreeMem(p) != 0;
            allFreed.count_down();
            checked.wait();  // nothing of this thread goes before the count
        });
    allFreed.arrive_and_wait();
    size_t kept = 0;
    std::set<void*> keptObjects;
    for (int t = 0; t < kThreads; ++t) {
        for (void* p : objects[t]) {
            unsigned char resident[1];
            if (p && mincore(p, kPage, resident) == 0) {
                ++kept;
                keptObjects.insert(p);
            }
        }
    }
    checked.count_down();
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) ASSERT_EQ(failed[t], 0) << "thread " << t;
    EXPECT_LE(kept, kMostKept) << "objects still mapped after their release";
    ASSERT_GT(kept, 0u) << "nothing was kept for reuse";
    void* again = nullptr;
    std::thread([&] {
        ASSERT_EQ(DosAllocMem(&again, kSize, kRW | PAG_COMMIT), 0u);
        EXPECT_TRUE(AllZero(again, kSize));
        EXPECT_EQ(DosFreeMem(again), 0u);
    }).join();
    EXPECT_TRUE(keptObjects.count(again)) << "a kept object was not taken back";
}

// A freed object cannot be touched any more, nor a reserved page before its
// commit. Objects this large are never kept for reuse, so the pages fault in
// every build; smaller ones are checked by the sanitizer build.
TEST(DosMemDeathTest, FreedObjectIsInaccessible) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr ULONG kLarge = 8u << 20;
    EXPECT_DEATH(
        {
            void* p = nullptr;
            DosAllocMem(&p, kLarge, kRW | PAG_COMMIT);
            DosFreeMem(p);
            static_cast<volatile char*>(p)[0] = 1;
        },
        "");
    EXPECT_DEATH(
        {
            void* p = nullptr;
            DosAllocMem(&p, kLarge, kRW);
            DosSetMem(p, kPage, PAG_COMMIT | PAG_DEFAULT);
            static_cast<volatile char*>(p)[0] = 1;      // committed: fine
            static_cast<volatile char*>(p)[kPage] = 1;  // reserved only
        },
        "");
#if defined(__SANITIZE_ADDRESS__)
    EXPECT_DEATH(
        {
            void* p = nullptr;
            DosAllocMem(&p, 8192, kRW | PAG_COMMIT);
            DosFreeMem(p);
            static_cast<volatile char*>(p)[0] = 1;
        },
        "");
#endif
}

}  // namespace
