// The directory listing of the description search: its results, which
// entries it reports and how, and ending a listing early.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "companion/companion.h"
#include "fixtures.h"

using fixtures::TempDir;
using fixtures::WriteText;

namespace {

struct Reported {
    HWND user;
    ULONG msg;
    std::string path;
    bool record;  // the find record came along
};

std::vector<Reported> g_reported;
size_t g_stopAt = 0;  // answer kStopListing to this call (1-based); 0: never

MRESULT Collect(HWND user, ULONG msg, MPARAM mp1, MPARAM mp2) {
    g_reported.push_back({user, msg, static_cast<const char*>(PVOIDFROMMP(mp1)), PVOIDFROMMP(mp2) != nullptr});
    return MRFROMLONG(g_reported.size() == g_stopAt ? kStopListing : 0);
}

class Listing : public ::testing::Test {
protected:
    void SetUp() override {
        // Files and folders that are reported, and those that are passed over.
        for (const char* f : {"A.ABX", "B.ABX", "a..b.ABX", ".D.ABX", "NOTE.TXT"})
            ASSERT_TRUE(WriteText(dir_.File(f), "[TITLE]\r\nx\r\n")) << f;
        for (const char* d : {"S", "SUB.ABX", ".hidden", "x..y"})
            ASSERT_EQ(mkdir(dir_.File(d).c_str(), 0755), 0) << d;
    }
    std::string Pattern(const std::string& tail, const char* separator = "\\") const {
        return dir_.path + separator + tail;
    }
    TempDir dir_;
};

TEST_F(Listing, ResultsAndReportedEntries) {
    struct Case {
        const char* why;
        std::string pattern;
        bool nullPattern;
        PFNWP proc;
        HWND user;
        ULONG kind;
        int result;
        ULONG msg;
        std::vector<std::string> paths;  // in any order
    };
    const std::string root = dir_.path + "\\";
    const std::string slashRoot = dir_.path + "/";
    const Case cases[] = {
        {"neither procedure nor user value", Pattern("*.ABX"), false, nullptr, 0, kListFiles, 3, 0, {}},
        {"no pattern", "", true, Collect, 0, kListFiles, 4, 0, {}},
        {"no pattern and no procedure", "", true, nullptr, 7, kListFiles, 4, 0, {}},
        {"a user value but no procedure", Pattern("*.ABX"), false, nullptr, 7, kListFiles, 3, 0, {}},
        {"nothing matches", Pattern("*.XYZ"), false, Collect, 0, kListFiles, 1, 0, {}},
        {"missing folder", Pattern("NONE\\*.ABX"), false, Collect, 0, kListFiles, 1, 0, {}},
        {"files: dot names and names with \"..\" passed over, folders not listed", Pattern("*.ABX"), false, Collect,
         0, kListFiles, 0, UM_FILE_FOUND, {root + "A.ABX", root + "B.ABX"}},
        {"one file by name", Pattern("B.ABX"), false, Collect, 5, kListFiles, 0, UM_FILE_FOUND, {root + "B.ABX"}},
        {"folders only, dot folders and names with \"..\" passed over", Pattern("*"), false, Collect, 0,
         kListDirectories, 0, UM_DIRECTORY_FOUND, {root + "S", root + "SUB.ABX"}},
        {"a slash ends the directory part too", Pattern("*.ABX", "/"), false, Collect, 0, kListFiles, 0,
         UM_FILE_FOUND, {slashRoot + "A.ABX", slashRoot + "B.ABX"}},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        g_reported.clear();
        g_stopAt = 0;
        EXPECT_EQ(ScanDirectory(c.nullPattern ? nullptr : c.pattern.c_str(), c.proc, c.user, c.kind), c.result)
            << "case " << i << ": " << c.why;
        std::vector<std::string> paths;
        for (const Reported& r : g_reported) {
            paths.push_back(r.path);
            EXPECT_EQ(r.msg, c.msg) << "case " << i << ": " << r.path;
            EXPECT_EQ(r.user, c.user) << "case " << i << ": the user value is the first parameter";
            EXPECT_TRUE(r.record) << "case " << i << ": the find record is the second parameter";
        }
        std::sort(paths.begin(), paths.end());
        EXPECT_EQ(paths, c.paths) << "case " << i << ": " << c.why;
    }
}

TEST_F(Listing, AnswerOfMinusOneEndsTheListing) {
    g_reported.clear();
    g_stopAt = 1;
    EXPECT_EQ(ScanDirectory(Pattern("*.ABX").c_str(), Collect, 0, kListFiles), 0);
    EXPECT_EQ(g_reported.size(), 1u) << "no entry after the one answered with -1";
    g_stopAt = 0;
}

}  // namespace
