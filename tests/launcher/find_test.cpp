// Directory listings: DosFindFirst / DosFindNext / DosFindClose over a
// scratch tree, patterns and attribute masks as the description search uses
// them, the record's fields, the search handles and the errors.
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <set>

#include "launcher_support.h"
#include "os2/dos.h"
#include "os2/platform.h"

namespace {

using launchtest::LaunchTest;
using Names = std::set<std::string>;

// FILE_DIRECTORY lets directories into a listing next to the plain files; the MUST_HAVE bit then
// shuts out what is not one. Together they give directories alone.
constexpr ULONG kDirsOnly = MUST_HAVE_DIRECTORY | FILE_DIRECTORY;
// The name is the record's last part, so an entry needs this offset plus the name's length and a
// NUL.
constexpr size_t kNameOffset = offsetof(FILEFINDBUF3, achName);

// "." and ".." are directories like any other (not hidden), as the home
// platform lists them; callers that walk a tree pass over them by name.
// The tree:
//   Alpha.ABX  beta.abx  Gamma.txt  README  ro.ABX (read-only)  .hidden.ABX
//   sub/ (Deep.ABX, inner/)   Sub2.ABX/   empty/   .dotdir/ (In.ABX)
class FindTest : public LaunchTest {
protected:
    void SetUp() override {
        LaunchTest::SetUp();
        root = base + "/tree";
        // The empty string makes the tree's root itself and must come first; likewise "/sub" comes
        // before "/sub/inner".
        for (const char* d : {"", "/sub", "/sub/inner", "/Sub2.ABX", "/empty", "/.dotdir"}) {
            ASSERT_EQ(mkdir((root + d).c_str(), 0755), 0) << d;
        }
        for (const char* f : {"/Alpha.ABX", "/beta.abx", "/Gamma.txt", "/README", "/ro.ABX",
                              "/.hidden.ABX", "/sub/Deep.ABX", "/.dotdir/In.ABX"}) {
            // Each file holds five bytes, the size that RecordFields expects.
            ASSERT_TRUE(fixtures::WriteText(root + f, "12345")) << f;
        }
        // Taking away the write permission is what makes the file read-only in a listing. The pipe
        // made next is neither file nor directory and is listed as a system entry.
        ASSERT_EQ(chmod((root + "/ro.ABX").c_str(), 0444), 0);
        ASSERT_EQ(mkfifo((root + "/pipe.ABX").c_str(), 0644), 0);
        // C: covers the whole POSIX tree and T: just the scratch one, so the same directory can be
        // named by its POSIX path and through a drive letter.
        fixtures::UseDrives(base, {{'C', "dir", "/"}, {'T', "dir", root}});
    }
    // Lists a pattern whole; rc is DosFindFirst's result.
    Names List(const std::string& pattern, ULONG mask, APIRET* rc) {
        Names names;
        // HDIR_CREATE asks for a new handle, which the call stores in its place.
        HDIR h = HDIR_CREATE;
        FILEFINDBUF3 buf;
        ULONG count = 1;
        *rc = DosFindFirst(pattern.c_str(), &h, mask, &buf, sizeof buf, &count, FIL_STANDARD);
        // A failed start opens no search, so there is nothing to close.
        if (*rc) return names;
        EXPECT_EQ(count, 1u);
        APIRET next = NO_ERROR;
        int guard = 0;
        // DosFindFirst already delivered an entry, so each round records the one at hand before
        // fetching the next. The guard stops a search that never ends; next is then still NO_ERROR
        // and fails the check after the loop.
        while (next == NO_ERROR && ++guard < 100) {
            EXPECT_EQ(buf.cchName, strlen(buf.achName)) << buf.achName;
            EXPECT_TRUE(names.insert(buf.achName).second) << "reported twice: " << buf.achName;
            // The count goes in as the number of entries wanted and comes back as the number
            // delivered, 0 at the end, so it must be set anew before each call.
            count = 1;
            next = DosFindNext(h, &buf, sizeof buf, &count);
        }
        EXPECT_EQ(next, static_cast<APIRET>(ERROR_NO_MORE_FILES));
        EXPECT_EQ(count, 0u);
        count = 1;
        EXPECT_EQ(DosFindNext(h, &buf, sizeof buf, &count), static_cast<APIRET>(ERROR_NO_MORE_FILES))
            << "the end is not sticky";
        EXPECT_EQ(DosFindClose(h), NO_ERROR);
        return names;
    }
    static std::string Show(const Names& n) {
        std::string s;
        for (const std::string& x : n) s += x + " ";
        return s;
    }
    std::string root;
};

TEST_F(FindTest, PatternsAndMasks) {
    struct Case {
        std::string pattern;  // "@" stands for the tree's POSIX path
        ULONG mask;
        APIRET rc;
        Names names;
    };
    // What a mask of 0 lists: the read-only file is included, while hidden names, the pipe and
    // directories need their own bits.
    const Names plainFiles{"Alpha.ABX", "beta.abx", "Gamma.txt", "README", "ro.ABX"};
    // "*.*" and "README.*" also match a name without a dot, but "Alpha.ABX." does not match the
    // name without the final dot. "a*a*x" fits Alpha.ABX because a star can take "lph" and the
    // next one ".AB". A directory with nothing to show gives ERROR_NO_MORE_FILES, whereas a
    // missing one, a file used as one or an unknown drive gives ERROR_PATH_NOT_FOUND. An empty
    // directory still lists "." and ".." when directories are asked for, though not for "*.ABX".
    const Case cases[] = {
        {"@/*.ABX", 0, NO_ERROR, {"Alpha.ABX", "beta.abx", "ro.ABX"}},
        {"@\\*.abx", 0, NO_ERROR, {"Alpha.ABX", "beta.abx", "ro.ABX"}},
        {"T:\\*.Abx", 0, NO_ERROR, {"Alpha.ABX", "beta.abx", "ro.ABX"}},
        {"T:*.ABX", 0, NO_ERROR, {"Alpha.ABX", "beta.abx", "ro.ABX"}},
        {"@/*", 0, NO_ERROR, plainFiles},
        {"@/*.*", 0, NO_ERROR, plainFiles},
        {"@/*", kDirsOnly, NO_ERROR, {".", "..", "sub", "Sub2.ABX", "empty"}},
        {"@/*.ABX", kDirsOnly, NO_ERROR, {"Sub2.ABX"}},
        {"@/*", FILE_DIRECTORY, NO_ERROR,
         {"Alpha.ABX", "beta.abx", "Gamma.txt", "README", "ro.ABX", ".", "..", "sub", "Sub2.ABX", "empty"}},
        {"@/*.ABX", FILE_HIDDEN, NO_ERROR, {"Alpha.ABX", "beta.abx", "ro.ABX", ".hidden.ABX"}},
        {"@/*", FILE_HIDDEN | kDirsOnly, NO_ERROR, {".", "..", ".dotdir", "sub", "Sub2.ABX", "empty"}},
        {"@/*.ABX", FILE_SYSTEM, NO_ERROR, {"Alpha.ABX", "beta.abx", "ro.ABX", "pipe.ABX"}},
        {"@/*", MUST_HAVE_READONLY, NO_ERROR, {"ro.ABX"}},
        {"@/?ETA.ABX", 0, NO_ERROR, {"beta.abx"}},
        {"@/?lpha.???", 0, NO_ERROR, {"Alpha.ABX"}},
        {"@/ALPHA.ABX", 0, NO_ERROR, {"Alpha.ABX"}},
        {"@/a*a*x", 0, NO_ERROR, {"Alpha.ABX"}},
        {"@/*e*", 0, NO_ERROR, {"beta.abx", "README"}},
        {"@/README.*", 0, NO_ERROR, {"README"}},
        {"@/sub/*.ABX", 0, NO_ERROR, {"Deep.ABX"}},
        {"T:\\sub\\*", kDirsOnly, NO_ERROR, {".", "..", "inner"}},
        {"@/.dotdir/*.ABX", 0, NO_ERROR, {"In.ABX"}},
        {"@/empty/*", 0, ERROR_NO_MORE_FILES, {}},
        {"@/empty/*", kDirsOnly, NO_ERROR, {".", ".."}},
        {"@/empty/?*", kDirsOnly, NO_ERROR, {".", ".."}},
        {"@/empty/*.ABX", kDirsOnly | FILE_HIDDEN, ERROR_NO_MORE_FILES, {}},
        {"@/nomatch*", 0, ERROR_NO_MORE_FILES, {}},
        {"@/Alpha.ABX.", 0, ERROR_NO_MORE_FILES, {}},
        {"@/", 0, ERROR_NO_MORE_FILES, {}},
        {"@/missing/*", 0, ERROR_PATH_NOT_FOUND, {}},
        {"@/Gamma.txt/*", 0, ERROR_PATH_NOT_FOUND, {}},
        {"Q:\\*", 0, ERROR_PATH_NOT_FOUND, {}},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        std::string pattern = cases[i].pattern;
        // Just a leading "@" is replaced; the patterns with a drive letter go through unchanged.
        if (pattern[0] == '@') pattern = root + pattern.substr(1);
        APIRET rc = 0;
        Names got = List(pattern, cases[i].mask, &rc);
        EXPECT_EQ(rc, cases[i].rc) << "case " << i << ": " << cases[i].pattern;
        EXPECT_EQ(got, cases[i].names) << "case " << i << ": " << cases[i].pattern << " gave " << Show(got);
    }
}

// Case is ASCII's whatever the locale of the program: in a Turkish one the
// C library folds neither "I" to "i" nor "i" to "I".
TEST_F(FindTest, PatternsMatchTheSameInEveryLocale) {
    ASSERT_TRUE(fixtures::WriteText(root + "/empty/Info.ini", "12345"));
    fixtures::CtypeLocale turkish("tr_TR.UTF-8");
    if (!turkish.Made()) GTEST_SKIP() << "no localedef or source to make tr_TR.UTF-8";
    // In the last pattern the question marks stand exactly where the i's are, so it checks the
    // wildcard itself and the folding of the other letters.
    for (const char* pattern : {"/empty/INFO.INI", "/empty/info.*", "/empty/*.INI", "/empty/?NFO.?N?"}) {
        APIRET rc = 0;
        EXPECT_EQ(List(root + pattern, 0, &rc), Names{"Info.ini"}) << pattern;
        EXPECT_EQ(rc, NO_ERROR) << pattern;
    }
}

TEST_F(FindTest, RelativePatternsCountFromTheCurrentDirectory) {
    // T:'s directory is set while another drive is still the default, and the switch then moves
    // there. 20 is T:, counted from 1 for A:.
    ASSERT_EQ(DosSetCurrentDir("T:\\"), NO_ERROR);
    ASSERT_EQ(DosSetDefaultDisk(20), NO_ERROR);
    APIRET rc = 0;
    EXPECT_EQ(List("*.ABX", 0, &rc), (Names{"Alpha.ABX", "beta.abx", "ro.ABX"}));
    EXPECT_EQ(rc, NO_ERROR);
    EXPECT_EQ(List("sub\\*.ABX", 0, &rc), (Names{"Deep.ABX"}));
    EXPECT_EQ(rc, NO_ERROR);
    // From here ".." leads back to the tree's root, where Gamma.txt lies.
    ASSERT_EQ(DosSetCurrentDir("sub"), NO_ERROR);
    EXPECT_EQ(List("..\\*.txt", 0, &rc), (Names{"Gamma.txt"}));
    EXPECT_EQ(rc, NO_ERROR);
}

TEST_F(FindTest, RecordFields) {
    // 2001-02-03 04:05:06 local time.
    struct tm t {};
    // struct tm counts years from 1900 and months from 0, so 101 and 1 mean February 2001.
    t.tm_year = 101;
    t.tm_mon = 1;
    t.tm_mday = 3;
    t.tm_hour = 4;
    t.tm_min = 5;
    t.tm_sec = 6;
    // A negative value lets mktime work out whether summer time applied, so the local hour stays 4
    // in any time zone.
    t.tm_isdst = -1;
    time_t when = mktime(&t);
    // The first entry is the access time, the second the modification time.
    struct timeval times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(utimes((root + "/Alpha.ABX").c_str(), times), 0);

    FILEFINDBUF3 buf;
    memset(&buf, 0xCC, sizeof buf);
    HDIR h = HDIR_CREATE;
    ULONG count = 1;
    // A pattern without wildcards finds its file in any case, and the record gives the name as it
    // is stored, "Alpha.ABX".
    ASSERT_EQ(DosFindFirst((root + "/alpha.abx").c_str(), &h, 0, &buf, sizeof buf, &count, FIL_STANDARD),
              NO_ERROR);
    EXPECT_NE(h, HDIR_CREATE);
    EXPECT_NE(h, static_cast<HDIR>(HDIR_SYSTEM));
    // One record was asked for, so there is no next one to point to.
    EXPECT_EQ(buf.oNextEntryOffset, 0u);
    EXPECT_EQ(buf.cbFile, 5u);
    EXPECT_GE(buf.cbFileAlloc, 0u);
    EXPECT_EQ(buf.attrFile & (FILE_DIRECTORY | FILE_HIDDEN | FILE_SYSTEM | FILE_READONLY), 0u);
    // The length leaves out the NUL, which BufferSizes has to add by itself.
    EXPECT_EQ(buf.cchName, 9);
    EXPECT_STREQ(buf.achName, "Alpha.ABX");
    // The packed date counts years from 1980, so 2001 is 21. Its months start at 1, unlike those
    // of struct tm above.
    EXPECT_EQ(buf.fdateLastWrite.year, 21);
    EXPECT_EQ(buf.fdateLastWrite.month, 2);
    EXPECT_EQ(buf.fdateLastWrite.day, 3);
    EXPECT_EQ(buf.ftimeLastWrite.hours, 4);
    EXPECT_EQ(buf.ftimeLastWrite.minutes, 5);
    // Seconds are kept in steps of two, so 6 is stored as 3.
    EXPECT_EQ(buf.ftimeLastWrite.twosecs, 3);
    EXPECT_EQ(buf.fdateLastAccess.year, 21);
    EXPECT_EQ(DosFindClose(h), NO_ERROR);

    struct Expect {
        const char* name;
        ULONG mask;
        ULONG attrs;  // of DIRECTORY, HIDDEN, READONLY, SYSTEM
        ULONG size;
    };
    // Directories and the pipe report size 0, whatever the file system says of them. Each mask
    // lets in just what its entry needs to be found.
    const Expect expects[] = {
        {"sub", kDirsOnly, FILE_DIRECTORY, 0},
        {".dotdir", kDirsOnly | FILE_HIDDEN, FILE_DIRECTORY | FILE_HIDDEN, 0},
        {".hidden.ABX", FILE_HIDDEN, FILE_HIDDEN, 5},
        {"ro.ABX", 0, FILE_READONLY, 5},
        {"pipe.ABX", FILE_SYSTEM, FILE_SYSTEM, 0},
    };
    // Four bits are compared; other attributes, such as the archive bit, are left open.
    const ULONG bits = FILE_DIRECTORY | FILE_HIDDEN | FILE_READONLY | FILE_SYSTEM;
    for (size_t i = 0; i < sizeof expects / sizeof expects[0]; ++i) {
        // Without this the handle closed in the round before would be passed in, and that is
        // refused as invalid.
        h = HDIR_CREATE;
        count = 1;
        ASSERT_EQ(DosFindFirst((root + "/" + expects[i].name).c_str(), &h, expects[i].mask, &buf,
                               sizeof buf, &count, FIL_STANDARD),
                  NO_ERROR)
            << "case " << i;
        EXPECT_EQ(buf.attrFile & bits, expects[i].attrs) << "case " << i;
        EXPECT_EQ(buf.cbFile, expects[i].size) << "case " << i;
        DosFindClose(h);
    }
}

// The name decides the room an entry needs: the buffer triplet (large,
// exact, one short); a short buffer is never written and the entry stays.
TEST_F(FindTest, BufferSizes) {
    const std::string pattern = root + "/Gamma.txt";
    // The fixed part, nine characters and the NUL: one byte less must already fail.
    const ULONG exact = static_cast<ULONG>(kNameOffset + strlen("Gamma.txt") + 1);
    for (ULONG size : {static_cast<ULONG>(sizeof(FILEFINDBUF3)), exact, exact - 1, 0u}) {
        // Sixteen bytes beyond the full record let an overrun show even when the whole record size
        // is offered.
        unsigned char raw[sizeof(FILEFINDBUF3) + 16];
        memset(raw, 0xCC, sizeof raw);
        HDIR h = HDIR_CREATE;
        ULONG count = 1;
        APIRET rc = DosFindFirst(pattern.c_str(), &h, 0, raw, size, &count, FIL_STANDARD);
        if (size >= exact) {
            ASSERT_EQ(rc, NO_ERROR) << size;
            EXPECT_STREQ(reinterpret_cast<char*>(raw + kNameOffset), "Gamma.txt");
            // Bytes from the stated size onward must be untouched, even where the record type
            // itself would go on.
            for (size_t i = size; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0xCC) << size << " at " << i;
            EXPECT_EQ(DosFindClose(h), NO_ERROR);
        } else {
            EXPECT_EQ(rc, ERROR_BUFFER_OVERFLOW) << size;
            // The handle is still HDIR_CREATE, so no search was opened and none has to be closed.
            EXPECT_EQ(h, HDIR_CREATE) << size;
            for (size_t i = 0; i < sizeof raw; ++i) ASSERT_EQ(raw[i], 0xCC) << size << " at " << i;
        }
    }
    // DosFindNext: too small keeps the entry for the next call.
    HDIR h = HDIR_CREATE;
    ULONG count = 1;
    FILEFINDBUF3 buf;
    ASSERT_EQ(DosFindFirst((root + "/*.ABX").c_str(), &h, 0, &buf, sizeof buf, &count, FIL_STANDARD),
              NO_ERROR);
    Names seen{buf.achName};
    count = 1;
    // This size ends where the name begins, so no entry can fit. Had the refused entry been
    // dropped, one of the three names would be missing from seen below.
    EXPECT_EQ(DosFindNext(h, &buf, static_cast<ULONG>(kNameOffset), &count), ERROR_BUFFER_OVERFLOW);
    // The comma expression sets the count again before each call, and the loop ends on the first
    // code other than NO_ERROR.
    for (APIRET rc; (count = 1, rc = DosFindNext(h, &buf, sizeof buf, &count)) == NO_ERROR;) {
        seen.insert(buf.achName);
    }
    EXPECT_EQ(seen, (Names{"Alpha.ABX", "beta.abx", "ro.ABX"}));
    DosFindClose(h);
}

TEST_F(FindTest, LongPatternsAndNamesAreRefused) {
    struct Case {
        std::string pattern;
        APIRET rc;
    };
    std::string longName(256, 'n');
    // The limit holds for a single name as well as for the whole path, and wildcards count like
    // other characters: 300 stars are refused. 256 characters are one too many, while 255 are
    // allowed and merely match nothing.
    const Case cases[] = {
        {std::string(300, 'p'), ERROR_FILENAME_EXCED_RANGE},
        {root + "/" + std::string(300, '*'), ERROR_FILENAME_EXCED_RANGE},
        {std::string(CCHMAXPATH, 'q'), ERROR_FILENAME_EXCED_RANGE},
        {"T:\\" + longName, ERROR_FILENAME_EXCED_RANGE},
        {"T:\\" + std::string(255, 'n'), ERROR_NO_MORE_FILES},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        unsigned char raw[sizeof(FILEFINDBUF3)];
        memset(raw, 0xCC, sizeof raw);
        HDIR h = HDIR_CREATE;
        ULONG count = 1;
        EXPECT_EQ(DosFindFirst(cases[i].pattern.c_str(), &h, 0, raw, sizeof raw, &count, FIL_STANDARD),
                  cases[i].rc)
            << "case " << i;
        // A refused pattern leaves the handle, the count and the buffer as they were.
        EXPECT_EQ(h, HDIR_CREATE) << "case " << i;
        EXPECT_EQ(count, 1u) << "case " << i;
        for (size_t b = 0; b < sizeof raw; ++b) ASSERT_EQ(raw[b], 0xCC) << "case " << i << " at " << b;
    }
    // A name of the longest length the file system allows comes back whole.
    std::string longest(255, 'L');
    ASSERT_TRUE(fixtures::WriteText(root + "/empty/" + longest, ""));
    FILEFINDBUF3 buf;
    HDIR h = HDIR_CREATE;
    ULONG count = 1;
    // With a mask of 0 the "." and ".." entries are left out, so the long name is the one entry
    // and must come first.
    ASSERT_EQ(DosFindFirst("T:\\empty\\*", &h, 0, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
    EXPECT_EQ(buf.cchName, 255);
    EXPECT_EQ(std::string(buf.achName), longest);
    DosFindClose(h);
}

TEST_F(FindTest, SearchHandles) {
    FILEFINDBUF3 buf;
    ULONG count = 1;
    // Two searches at once do not disturb each other.
    HDIR a = HDIR_CREATE, b = HDIR_CREATE;
    ASSERT_EQ(DosFindFirst((root + "/*.ABX").c_str(), &a, 0, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
    ASSERT_EQ(DosFindFirst((root + "/*.txt").c_str(), &b, 0, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
    // The second search starts while the first is still open, so it needs a handle of its own.
    EXPECT_NE(a, b);
    EXPECT_STREQ(buf.achName, "Gamma.txt");
    EXPECT_EQ(DosFindNext(b, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
    int more = 0;
    while ((count = 1, DosFindNext(a, &buf, sizeof buf, &count)) == NO_ERROR) ++more;
    // Three names match "*.ABX" and DosFindFirst already gave one of them.
    EXPECT_EQ(more, 2);
    EXPECT_EQ(DosFindClose(a), NO_ERROR);
    EXPECT_EQ(DosFindClose(b), NO_ERROR);
    // Closed handles, handles never opened.
    count = 1;
    EXPECT_EQ(DosFindNext(a, &buf, sizeof buf, &count), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosFindClose(a), ERROR_INVALID_HANDLE);
    EXPECT_EQ(DosFindClose(0x7777), ERROR_INVALID_HANDLE);
    HDIR stale = a;
    // The value of a closed handle is not taken as a request for a new search: the call fails and
    // leaves it unchanged.
    EXPECT_EQ(DosFindFirst((root + "/*").c_str(), &stale, 0, &buf, sizeof buf, &count, FIL_STANDARD),
              ERROR_INVALID_HANDLE);
    EXPECT_EQ(stale, a);
    // HDIR_SYSTEM: one handle, a new search restarts it.
    EXPECT_EQ(DosFindClose(HDIR_SYSTEM), ERROR_INVALID_HANDLE);
    HDIR sys = HDIR_SYSTEM;
    ASSERT_EQ(DosFindFirst((root + "/*.ABX").c_str(), &sys, 0, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
    EXPECT_EQ(sys, static_cast<HDIR>(HDIR_SYSTEM));
    ASSERT_EQ(DosFindFirst((root + "/*.txt").c_str(), &sys, 0, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
    // The second pattern has a single match, so the end comes at once. The names left over from
    // "*.ABX" are gone with the first search.
    EXPECT_EQ(DosFindNext(HDIR_SYSTEM, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
    EXPECT_EQ(DosFindClose(HDIR_SYSTEM), NO_ERROR);
    // An open handle given again restarts that search.
    HDIR again = HDIR_CREATE;
    count = 1;
    ASSERT_EQ(DosFindFirst((root + "/*.ABX").c_str(), &again, 0, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
    HDIR reuse = again;
    // The handle is still open, so the call keeps its value and swaps the search behind it; the
    // other variable with the same value sees the new one.
    ASSERT_EQ(DosFindFirst((root + "/*.txt").c_str(), &reuse, 0, &buf, sizeof buf, &count, FIL_STANDARD), NO_ERROR);
    EXPECT_EQ(reuse, again);
    EXPECT_STREQ(buf.achName, "Gamma.txt");
    count = 1;
    EXPECT_EQ(DosFindNext(again, &buf, sizeof buf, &count), ERROR_NO_MORE_FILES);
    // One close is enough, since both variables name the same search.
    EXPECT_EQ(DosFindClose(again), NO_ERROR);
    // Bad requests.
    HDIR h = HDIR_CREATE;
    count = 1;
    // From here each call has one thing wrong: the level, an attribute bit that is not accepted, a
    // null name, a null handle pointer and at last a count of 0.
    EXPECT_EQ(DosFindFirst((root + "/*").c_str(), &h, 0, &buf, sizeof buf, &count, 2), ERROR_INVALID_LEVEL);
    EXPECT_EQ(DosFindFirst((root + "/*").c_str(), &h, 0x8000, &buf, sizeof buf, &count, FIL_STANDARD),
              ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosFindFirst(nullptr, &h, 0, &buf, sizeof buf, &count, FIL_STANDARD), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(DosFindFirst((root + "/*").c_str(), nullptr, 0, &buf, sizeof buf, &count, FIL_STANDARD),
              ERROR_INVALID_PARAMETER);
    count = 0;
    EXPECT_EQ(DosFindFirst((root + "/*").c_str(), &h, 0, &buf, sizeof buf, &count, FIL_STANDARD),
              ERROR_INVALID_PARAMETER);
    // The same handle variable went through the refused calls, so this shows that none of them
    // opened a search.
    EXPECT_EQ(h, HDIR_CREATE);
}

}  // namespace
