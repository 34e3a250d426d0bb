// Code pages from the locale and the override, sleep and beep.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "os2/dos.h"

namespace {

// Sets the variables of one case and clears the others that would win.
void SetEnvironment(const char* codepages, const char* lcAll, const char* lang) {
    auto set = [](const char* name, const char* value) {
        if (value) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    };
    set("OS2_CODEPAGES", codepages);
    set("LC_ALL", lcAll);
    // LC_CTYPE ranks between LC_ALL and LANG in POSIX and has no column in the table, so a value
    // inherited from the shell would decide the rows that set only LANG.
    unsetenv("LC_CTYPE");
    set("LANG", lang);
}

// The current code page comes first and then again as the head of the prepared list: "932,437"
// gives {932, 932, 437} and "850" gives {850, 850}. An override that is malformed, zero, empty or
// longer than eight entries is dropped whole, and the locale decides.
TEST(DosCodePages, LocaleAndOverride) {
    const struct {
        const char* codepages;
        const char* lcAll;
        const char* lang;
        std::vector<ULONG> expected;
    } cases[] = {
        {nullptr, nullptr, "ja_JP.UTF-8", {932, 932, 437}},
        {nullptr, nullptr, "ja_JP.SJIS", {932, 932, 437}},
        {nullptr, nullptr, "ja", {932, 932, 437}},
        {nullptr, "ja_JP.eucJP", "en_US.UTF-8", {932, 932, 437}},  // LC_ALL wins
        {nullptr, "en_US.UTF-8", "ja_JP.UTF-8", {437, 437, 850}},
        {nullptr, nullptr, "en_US.UTF-8", {437, 437, 850}},
        {nullptr, nullptr, "jam_XX", {437, 437, 850}},             // not Japanese
        {nullptr, nullptr, nullptr, {437, 437, 850}},
        {nullptr, nullptr, "C", {437, 437, 850}},
        {"932,437", nullptr, "en_US.UTF-8", {932, 932, 437}},
        {"437, 932", nullptr, "ja_JP.UTF-8", {437, 437, 932}},
        {"850", nullptr, "ja_JP.UTF-8", {850, 850}},
        {"1,2,3,4,5,6,7,8", nullptr, "C", {1, 1, 2, 3, 4, 5, 6, 7, 8}},
        {"1,2,3,4,5,6,7,8,9", nullptr, "ja_JP", {932, 932, 437}},  // too many: ignored
        {"abc", nullptr, "ja_JP.UTF-8", {932, 932, 437}},          // malformed: ignored
        {"932,", nullptr, "C", {437, 437, 850}},
        {"0", nullptr, "C", {437, 437, 850}},
        {"", nullptr, "ja_JP.UTF-8", {932, 932, 437}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        SetEnvironment(cases[i].codepages, cases[i].lcAll, cases[i].lang);
        ULONG list[8 + 4];
        std::fill(std::begin(list), std::end(list), 0xCCCCCCCCu);
        ULONG length = 0;
        ASSERT_EQ(DosQueryCp(sizeof list, list, &length), 0u) << "case " << i;
        ASSERT_EQ(length, cases[i].expected.size() * sizeof(ULONG)) << "case " << i;
        for (size_t k = 0; k < cases[i].expected.size(); ++k) {
            EXPECT_EQ(list[k], cases[i].expected[k]) << "case " << i << " entry " << k;
        }
        EXPECT_EQ(list[cases[i].expected.size()], 0xCCCCCCCCu) << "case " << i;
    }
}

// The full list 932, 932, 437 takes 12 bytes. A shorter buffer gets the whole entries that fit,
// and the length tells the bytes written, not the bytes needed: 11 / 4 is two entries, so 8.
TEST(DosCodePages, SmallBuffers) {
    SetEnvironment("932,437", nullptr, nullptr);
    const struct {
        ULONG bytes;
        APIRET rc;
        ULONG length;
    } cases[] = {
        {32, NO_ERROR, 12}, {12, NO_ERROR, 12}, {11, ERROR_CPLIST_TOO_SMALL, 8},
        {4, ERROR_CPLIST_TOO_SMALL, 4}, {3, ERROR_CPLIST_TOO_SMALL, 0}, {0, ERROR_CPLIST_TOO_SMALL, 0},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        ULONG list[8];
        std::fill(std::begin(list), std::end(list), 0xCCCCCCCCu);
        // Starts non-zero so that the rows expecting 0 show the call stored it even while failing.
        ULONG length = 0xCC;
        EXPECT_EQ(DosQueryCp(cases[i].bytes, list, &length), cases[i].rc) << "case " << i;
        EXPECT_EQ(length, cases[i].length) << "case " << i;
        // Checks the first slot after the reported bytes; for length 0 that is list[0], so a
        // 3-byte buffer must stay untouched.
        EXPECT_EQ(list[cases[i].length / 4], 0xCCCCCCCCu) << "case " << i << " wrote too much";
        if (cases[i].length) {
            EXPECT_EQ(list[0], 932u) << "case " << i;
        }
    }
    ULONG list[8];
    ULONG length;
    EXPECT_EQ(DosQueryCp(sizeof list, nullptr, &length), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
    EXPECT_EQ(DosQueryCp(sizeof list, list, nullptr), static_cast<APIRET>(ERROR_INVALID_PARAMETER));
}

// The list follows the variable whenever it changes, also when its text is
// changed in place (a putenv buffer) or is too long to keep between reads.
TEST(DosCodePages, FollowEveryChangeOfTheVariable) {
    SetEnvironment(nullptr, nullptr, "C");
    auto current = [] {
        ULONG list[9] = {};
        ULONG length = 0;
        EXPECT_EQ(DosQueryCp(sizeof list, list, &length), 0u);
        return std::vector<ULONG>(list, list + length / sizeof(ULONG));
    };
    // putenv puts this very buffer into the environment instead of a copy, so it must outlive the
    // call and may not be a plain local.
    static char held[] = "OS2_CODEPAGES=850,437";
    ASSERT_EQ(putenv(held), 0);
    EXPECT_EQ(current(), (std::vector<ULONG>{850, 850, 437}));
    EXPECT_EQ(current(), (std::vector<ULONG>{850, 850, 437}));
    // Overwrites seven characters with seven and keeps the terminating NUL. The variable's address
    // stays the same, so a reader that compared pointers alone would still answer {850, 850, 437}.
    memcpy(held + strlen("OS2_CODEPAGES="), "437,850", 7);
    EXPECT_EQ(current(), (std::vector<ULONG>{437, 437, 850}));
    const std::string spaced = "932," + std::string(80, ' ') + "437";
    // The long value comes twice to cover a repeated read, then a short one to show that nothing
    // of it lingers; "x" is malformed and falls back to the C locale's list.
    for (const std::string& value : {std::string("850"), spaced, spaced, std::string("850"), std::string("x")}) {
        setenv("OS2_CODEPAGES", value.c_str(), 1);
        std::vector<ULONG> expected = value == "850" ? std::vector<ULONG>{850, 850}
                                      : value == "x" ? std::vector<ULONG>{437, 437, 850}
                                                     : std::vector<ULONG>{932, 932, 437};
        EXPECT_EQ(current(), expected) << "\"" << value << "\"";
    }
    unsetenv("OS2_CODEPAGES");
}

TEST(DosTime, SleepAndBeep) {
    // Both neighbours of the accepted range 37 to 32767, plus the extremes.
    const ULONG frequencies[] = {0, 36, 32768, 0xFFFFFFFFu};
    for (size_t i = 0; i < sizeof frequencies / sizeof frequencies[0]; ++i) {
        EXPECT_EQ(DosBeep(frequencies[i], 1000), static_cast<APIRET>(ERROR_INVALID_FREQUENCY)) << "case " << i;
    }
    // The two valid beeps must block for 15 ms each, 30 ms together. Only lower bounds are
    // checked, as a busy machine may take longer, and the steady clock is not moved by time
    // adjustments.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(DosBeep(37, 15), 0u);
    EXPECT_EQ(DosBeep(32767, 15), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(30));
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(DosSleep(25), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(25));
    EXPECT_EQ(DosSleep(0), 0u);
}

}  // namespace
