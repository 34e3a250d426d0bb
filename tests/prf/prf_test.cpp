// The user profile: values, defaults, deletion, listing, buffer limits,
// concurrent writers (threads and processes) and profiles that cannot be
// used.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "os2/prf.h"

// Tests the user profile functions by writing values, reading them back and comparing exact texts,
// byte counts and file modes. A test picks its profile file through the USER_INI environment
// variable, which the fixture points into a fresh directory before the test body runs. The binary
// has a second role: started with the writer flag, it turns into a writer process during static
// initialization and exits before the test framework runs. The concurrency tests run such writers
// as threads, as processes or as both, release the processes together by closing a pipe, wait for
// them, and then read the results back through one shared check.
extern char** environ;

namespace {

// With five writer processes and the test process itself, this makes 3 + 5 * 3 = 18 writers at
// once, each doing 120 * 3 = 360 writes.
constexpr int kWriterThreads = 3;
constexpr int kWritesPerThread = 120;
constexpr int kWriterProcesses = 5;
// SpawnWriters appends a number to this prefix and WriterEntry cuts it off again, so both must use
// the same text.
constexpr const char* kWriterFlag = "--prf-writer=";
constexpr int kStartFd = 3;  // a writer process waits on this pipe for the start

// Reads to the end of the stream instead of asking for a size, which also works for files under
// /proc that report size 0. A file that cannot be opened gives an empty string.
std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// The stream is closed when the function returns, so the caller can use the complete file straight
// away. Earlier contents are dropped.
void WriteFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Writes of one writer thread: its own keys, one key every writer shares,
// and one key it overwrites again and again. Answers the number of writes
// that failed.
int RunWriter(const std::string& who) {
    int failed = 0;
    // For who "T.0" and i = 5 the three writes are RACE/KT.0-5 = "vT.0-5", RACE/SHARED = "T.0:5"
    // and RACE-T.0/LAST = "5". CheckWriterResults rebuilds these same texts, so a change here
    // needs the same change there.
    for (int i = 0; i < kWritesPerThread; ++i) {
        std::string n = std::to_string(i);
        std::string own = "K" + who + "-" + n;
        if (!PrfWriteProfileString(HINI_USERPROFILE, "RACE", own.c_str(), ("v" + who + "-" + n).c_str()))
            ++failed;
        // Each writer counts upwards, so its final value here ends in ":119". That lets the check
        // accept any writer as the last one but reject an older value.
        if (!PrfWriteProfileString(HINI_USERPROFILE, "RACE", "SHARED", (who + ":" + n).c_str()))
            ++failed;
        // LAST sits in an application of its own, which keeps the key list of RACE down to the
        // numbered keys and SHARED.
        if (!PrfWriteProfileString(HINI_USERPROFILE, ("RACE-" + who).c_str(), "LAST", n.c_str()))
            ++failed;
    }
    return failed;
}

// Names each thread prefix, dot, number, so prefix "M" gives "M.0" to "M.2". The names must differ
// between all writers of a test, or their own keys would collide.
int RunWriterThreads(const std::string& prefix) {
    std::vector<std::thread> threads;
    // One slot per thread, sized before the threads start, so no lock is needed and no slot moves
    // while a thread holds a reference to the vector.
    std::vector<int> failed(kWriterThreads, 0);
    for (int t = 0; t < kWriterThreads; ++t)
        threads.emplace_back([&, t] { failed[t] = RunWriter(prefix + "." + std::to_string(t)); });
    int total = 0;
    for (int t = 0; t < kWriterThreads; ++t) {
        // The join must come before the slot is read: it makes the thread's result visible here.
        threads[t].join();
        total += failed[t];
    }
    return total;
}

// The writer process: this test binary started again with --prf-writer=<id>.
// It runs before the test framework starts, waits until the parent closes the
// start pipe, writes, and exits with the number of failed writes.
int WriterEntry() {
    // No argv is at hand before main, so the arguments come from /proc, where each one ends with a
    // NUL byte.
    std::string cmdline = ReadFileBytes("/proc/self/cmdline");
    // Steps from one argument to the next. For "prf_test" and "--prf-writer=2" pos goes 0, 9, 24,
    // and 24 is the size, which ends the loop.
    for (size_t pos = 0; pos < cmdline.size(); pos += strlen(cmdline.c_str() + pos) + 1) {
        const char* arg = cmdline.c_str() + pos;
        if (strncmp(arg, kWriterFlag, strlen(kWriterFlag)) != 0) continue;
        std::string id = arg + strlen(kWriterFlag);
        char byte;
        // Blocks until the pipe reports end of file, which happens once no process has the write
        // end open any more. Nothing is ever sent through it.
        while (read(kStartFd, &byte, 1) > 0) {
        }
        int failed = RunWriterThreads("P" + id);
        // An exit status keeps 8 bits, so 256 failures would look like 0; three threads can fail
        // up to 1080 writes, hence the cap. _exit also skips static destructors and exit handlers,
        // as main never ran.
        _exit(failed > 255 ? 255 : failed);
    }
    return 0;
}
// Initializing this variable is what calls WriterEntry. The constants it uses are constexpr and so
// are ready this early; in an ordinary run the flag is absent and the start goes on.
const int gWriterRole = WriterEntry();

// Every test gets a profile of its own in a fresh directory.
class Profile : public ::testing::Test {
protected:
    std::string dir;
    // The value USER_INI has during a test. The file does not exist until something writes to it.
    std::string path;

    void SetUp() override {
        std::string base = std::string(AUDIGRAB_BUILD_DIR) + "/test-home/prfXXXXXX";
        // mkdtemp replaces the XXXXXX in place, so it needs a writable copy that ends with a NUL.
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back('\0');
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir = tmpl.data();
        path = dir + "/user.ini";
        setenv("USER_INI", path.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("USER_INI");
        // The chmod comes first because the broken-profile test leaves a directory without write
        // permission, from which rm could not delete the file.
        std::string cmd = "chmod -R u+rwx '" + dir + "' && rm -rf '" + dir + "'";
        if (system(cmd.c_str()) != 0) ADD_FAILURE() << "cannot remove " << dir;
    }

    // Null pointers are passed on as they are: a null value deletes the key, and a null key with a
    // null value deletes the application.
    static bool Write(const char* app, const char* key, const char* value) {
        return PrfWriteProfileString(HINI_USERPROFILE, app, key, value) == TRUE;
    }
    static std::string Query(const char* app, const char* key, const char* def = "<default>") {
        char buf[1024];
        ULONG n = PrfQueryProfileString(HINI_USERPROFILE, app, key, def, buf, sizeof buf);
        // The count includes the closing NUL, so "E:" answers 3 and gives 2 characters. An empty
        // text answers 1 and stays distinct from the count 0, which shows as "<nothing>".
        return n ? std::string(buf, n - 1) : std::string("<nothing>");
    }
    // A list as its names.
    static std::vector<std::string> List(const char* app) {
        char buf[4096];
        // The fill makes sure that a NUL found at the end was written by the call and was not
        // there by chance.
        memset(buf, 0xCC, sizeof buf);
        ULONG n = PrfQueryProfileString(HINI_USERPROFILE, app, nullptr, nullptr, buf, sizeof buf);
        std::vector<std::string> names;
        // A list is its names, each with a NUL, and one more NUL as end mark. Even an empty list
        // is therefore 1 byte long, and a count of 0 is an error.
        if (n == 0 || buf[n - 1] != '\0') {
            names.push_back("<bad list>");
            return names;
        }
        // Stops at the end mark. "AUDIGRAB" and "VALMOR" take 9 + 7 + 1 = 17 bytes: pos goes 0, 9,
        // 16, and 16 + 1 is no longer below 17.
        for (ULONG pos = 0; pos + 1 < n; pos += strlen(buf + pos) + 1) names.emplace_back(buf + pos);
        return names;
    }
};

TEST_F(Profile, ValuesComeBackByteForByte) {
    const std::string longText(259, 'x');
    const struct {
        const char* key;
        std::string value;
    } cases[] = {
        {"EMPTY", ""},
        {"DRIVE", "E:"},
        {"ERRORSTRING", "Door opened.\nPlease insert the cd-da media and retry this order."},
        {"SJIS", "\x83\x65\x83\x58\x83\x67\x81\x40\x5b\x5d"},
        {"BLANKS", "  \t lead and trail \t "},
        {"QUOTES", "it's \"quoted\"; DROP TABLE profile; --"},
        {"LONG", longText},
    };
    // All values are written before the first is read, so a write that disturbs another key is
    // noticed.
    for (size_t i = 0; i < std::size(cases); ++i)
        ASSERT_TRUE(Write("AUDIGRAB", cases[i].key, cases[i].value.c_str())) << "case " << i;
    for (size_t i = 0; i < std::size(cases); ++i) {
        char buf[512];
        memset(buf, 0xCC, sizeof buf);
        ULONG n = PrfQueryProfileString(HINI_USERPROFILE, "AUDIGRAB", cases[i].key, "dflt", buf,
                                        sizeof buf);
        EXPECT_EQ(n, cases[i].value.size() + 1) << "case " << i;
        EXPECT_EQ(std::string(buf), cases[i].value) << "case " << i;
        ULONG size = 0;
        EXPECT_TRUE(PrfQueryProfileSize(HINI_USERPROFILE, "AUDIGRAB", cases[i].key, &size));
        // Both calls must count the closing NUL alike, so the answered size is enough for a buffer
        // that takes the whole value.
        EXPECT_EQ(size, cases[i].value.size() + 1) << "case " << i;
    }
    // Overwriting replaces; the empty text is a value, not a deletion.
    ASSERT_TRUE(Write("AUDIGRAB", "DRIVE", "F:"));
    EXPECT_EQ(Query("AUDIGRAB", "DRIVE"), "F:");
    EXPECT_EQ(Query("AUDIGRAB", "EMPTY"), "");
}

TEST_F(Profile, MissingKeysAndApplicationsGiveDefaults) {
    ASSERT_TRUE(Write("AUDIGRAB", "TRACK", "7"));
    // Names match byte for byte: case counts.
    EXPECT_EQ(Query("AUDIGRAB", "ADDRESS", "0"), "0");
    // An empty default is still a text and answers 1, for the NUL alone; with a count of 0 Query
    // would give "<nothing>".
    EXPECT_EQ(Query("VALMOR", "TRACK", ""), "");
    EXPECT_EQ(Query("audigrab", "TRACK"), "<default>");
    EXPECT_EQ(Query("AUDIGRAB", "track"), "<default>");
    EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "AUDIGRAB", "ADDRESS", -5), -5);
    EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "NOAPP", "TRACK", 1), 1);
    EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "AUDIGRAB", "TRACK", 1), 7);
    // A recognizable value, to show that a failed size query leaves the caller's variable
    // untouched.
    ULONG size = 0xCCCCCCCC;
    EXPECT_FALSE(PrfQueryProfileSize(HINI_USERPROFILE, "AUDIGRAB", "ADDRESS", &size));
    EXPECT_EQ(size, 0xCCCCCCCCu);

    // A null default writes an empty text and answers 0.
    char buf[8];
    memset(buf, 0xCC, sizeof buf);
    EXPECT_EQ(PrfQueryProfileString(HINI_USERPROFILE, "AUDIGRAB", "NONE", nullptr, buf, sizeof buf),
              0u);
    EXPECT_EQ(buf[0], '\0');

    // The system profile does not exist here; HINI_PROFILE reaches the user's.
    EXPECT_EQ(PrfQueryProfileInt(HINI_SYSTEMPROFILE, "AUDIGRAB", "TRACK", 1), 1);
    EXPECT_FALSE(PrfWriteProfileString(HINI_SYSTEMPROFILE, "AUDIGRAB", "TRACK", "2"));
    EXPECT_EQ(PrfQueryProfileInt(HINI_PROFILE, "AUDIGRAB", "TRACK", 1), 7);
    // A value needs an application to belong to, so this write is refused; the two queries below,
    // each with a null name, fall back to their default.
    EXPECT_FALSE(PrfWriteProfileString(HINI_USERPROFILE, nullptr, "TRACK", "2"));
    EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, nullptr, "TRACK", 3), 3);
    EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "AUDIGRAB", nullptr, 3), 3);
}

TEST_F(Profile, IntReadsTheDecimalRule) {
    // Blanks and one sign may come first, then digits count up to the first other character, so
    // "3-5" is 3 and "- 4" is 0. Leading zeros do not mean octal. Large numbers wrap at 32 bits:
    // 4294967297 is 2^32 + 1 and gives 1, 2147483648 is 2^31 and gives INT32_MIN.
    const struct {
        const char* text;
        LONG value;
    } cases[] = {
        {"5", 5},          {"  -12abc", -12}, {"+7", 7},          {"\t\n\v\f\r 42", 42},
        {"abc", 0},        {"", 0},           {"-", 0},           {"3-5", 3},
        {"4294967297", 1}, {"2147483648", INT32_MIN},              {"- 4", 0},
        {"0099", 99},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(Write("NUM", "V", cases[i].text)) << "case " << i;
        // The default 12345 is none of the expected values, so a text without digits must really
        // be read as 0 and not be treated as missing.
        EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "NUM", "V", 12345), cases[i].value)
            << "case " << i << " \"" << cases[i].text << "\"";
    }
}

TEST_F(Profile, LongValuesAreCutToTheBuffer) {
    const std::string value = "0123456789ABCDEF";  // 16 bytes, 17 with the NUL
    ASSERT_TRUE(Write("APP", "KEY", value.c_str()));
    // Extra bytes behind the size passed to the call; they must keep their fill, or the call wrote
    // past the buffer.
    constexpr ULONG kGuard = 16;
    const struct {
        ULONG cb;
        // Counts the bytes stored, NUL included: a buffer of 16 takes 15 characters and the NUL, a
        // buffer of 1 just the NUL, and a buffer of 0 nothing.
        ULONG result;
        std::string text;
    } cases[] = {
        {64, 17, value}, {17, 17, value}, {16, 16, value.substr(0, 15)}, {2, 2, "0"}, {1, 1, ""},
        {0, 0, ""},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // The same text is once the stored value and once the default, since both must be cut in
        // the same way.
        for (int fromDefault = 0; fromDefault < 2; ++fromDefault) {
            std::vector<char> buf(cases[i].cb + kGuard, static_cast<char>(0xCC));
            ULONG n = PrfQueryProfileString(HINI_USERPROFILE, "APP", fromDefault ? "MISSING" : "KEY",
                                            value.c_str(), buf.data(), cases[i].cb);
            EXPECT_EQ(n, cases[i].result) << "case " << i << " default " << fromDefault;
            // With size 0 nothing is written, so the buffer has no NUL and must not be read as a
            // string.
            if (cases[i].cb > 0) {
                EXPECT_EQ(std::string(buf.data()), cases[i].text) << "case " << i;
            }
            for (ULONG g = cases[i].cb; g < buf.size(); ++g)
                ASSERT_EQ(buf[g], static_cast<char>(0xCC)) << "case " << i << " overrun at " << g;
        }
    }
}

TEST_F(Profile, NullValueDeletesKeyAndNullKeyDeletesApplication) {
    // Two keys in one application and one in another show that each deletion takes no more than it
    // was asked to.
    ASSERT_TRUE(Write("AUDIGRAB", "TRACK", "3"));
    ASSERT_TRUE(Write("AUDIGRAB", "ADDRESS", "1200"));
    ASSERT_TRUE(Write("VALMOR", "DRIVE-CDDA-DT", "E:"));

    ASSERT_TRUE(Write("AUDIGRAB", "TRACK", nullptr));
    EXPECT_EQ(Query("AUDIGRAB", "TRACK"), "<default>");
    EXPECT_EQ(Query("AUDIGRAB", "ADDRESS"), "1200");
    EXPECT_TRUE(Write("AUDIGRAB", "TRACK", nullptr)) << "deleting a missing key";

    ASSERT_TRUE(Write("AUDIGRAB", nullptr, nullptr));
    EXPECT_EQ(Query("AUDIGRAB", "ADDRESS"), "<default>");
    EXPECT_EQ(Query("VALMOR", "DRIVE-CDDA-DT"), "E:");
    EXPECT_EQ(List(nullptr), std::vector<std::string>{"VALMOR"});
    EXPECT_TRUE(Write("NOAPP", nullptr, nullptr)) << "deleting a missing application";
}

TEST_F(Profile, ListsApplicationsAndKeys) {
    // A missing file gives a proper empty list, the end mark alone, and not "<bad list>".
    EXPECT_EQ(List(nullptr), std::vector<std::string>{}) << "no profile file yet";
    // Written out of alphabetical order, while the lists below are expected sorted.
    ASSERT_TRUE(Write("VALMOR", "DRIVE-CDDA-DT", "E:"));
    ASSERT_TRUE(Write("AUDIGRAB", "TRACK", "3"));
    ASSERT_TRUE(Write("AUDIGRAB", "ADDRESS", "10"));
    ASSERT_TRUE(Write("AUDIGRAB", "ERRORSTRING", ""));
    EXPECT_EQ(List(nullptr), (std::vector<std::string>{"AUDIGRAB", "VALMOR"}));
    EXPECT_EQ(List("AUDIGRAB"), (std::vector<std::string>{"ADDRESS", "ERRORSTRING", "TRACK"}));
    EXPECT_EQ(List("NOAPP"), std::vector<std::string>{});

    ULONG size = 0;
    ASSERT_TRUE(PrfQueryProfileSize(HINI_USERPROFILE, "AUDIGRAB", nullptr, &size));
    // sizeof a literal counts its NUL, so this is 8 + 12 + 6 and 1 for the end mark, 27 bytes.
    EXPECT_EQ(size, sizeof "ADDRESS" + sizeof "ERRORSTRING" + sizeof "TRACK" + 1);
    ASSERT_TRUE(PrfQueryProfileSize(HINI_USERPROFILE, nullptr, nullptr, &size));
    EXPECT_EQ(size, sizeof "AUDIGRAB" + sizeof "VALMOR" + 1);

    // A buffer too small for the whole list keeps whole names and the end mark.
    const struct {
        // Nine bytes hold "ADDRESS" with its NUL and the end mark. Eight would hold the name but
        // leave no room for the end mark, so the name is dropped. Two names need 8 + 12 + 1 = 21.
        ULONG cb;
        std::string bytes;
    } cases[] = {
        {9, std::string("ADDRESS\0", 9)},
        {8, std::string("\0", 1)},
        {21, std::string("ADDRESS\0ERRORSTRING\0", 21)},
        {1, std::string("", 1)},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        std::vector<char> buf(cases[i].cb + 8, static_cast<char>(0xCC));
        ULONG n = PrfQueryProfileString(HINI_USERPROFILE, "AUDIGRAB", nullptr, nullptr, buf.data(),
                                        cases[i].cb);
        // Built from the answered count, so this checks the length as well as the bytes, inner
        // NULs included.
        EXPECT_EQ(std::string(buf.data(), n), cases[i].bytes) << "case " << i;
        for (size_t g = cases[i].cb; g < buf.size(); ++g)
            ASSERT_EQ(buf[g], static_cast<char>(0xCC)) << "case " << i << " overrun at " << g;
    }
}

TEST_F(Profile, NamesAreDataNotSql) {
    // Pasted into a statement, this name would close the literal and drop the table, and the key
    // below would match any row; both must come back as plain names.
    const char* app = "A'); DROP TABLE profile; --";
    const char* key = "K\" OR 1=1 --";
    ASSERT_TRUE(Write(app, key, "v"));
    ASSERT_TRUE(Write("OTHER", "K", "w"));
    EXPECT_EQ(Query(app, key), "v");
    EXPECT_EQ(Query(app, "K"), "<default>");
    EXPECT_EQ(Query("OTHER", "K"), "w");
    EXPECT_EQ(List(app), std::vector<std::string>{key});
}

TEST_F(Profile, FollowsUserIniBetweenCalls) {
    ASSERT_TRUE(Write("AUDIGRAB", "TRACK", "4"));
    std::string second = dir + "/second.ini";
    setenv("USER_INI", second.c_str(), 1);
    // The second file does not exist yet, so a value here could only come from the first profile.
    EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "AUDIGRAB", "TRACK", 1), 1);
    ASSERT_TRUE(Write("AUDIGRAB", "TRACK", "9"));
    setenv("USER_INI", path.c_str(), 1);
    EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "AUDIGRAB", "TRACK", 1), 4);

    // A profile removed while the process runs is a new, empty profile.
    ASSERT_EQ(unlink(path.c_str()), 0);
    // These side files may be absent, so the results are not checked.
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    // An unlinked file stays readable through a descriptor that is still open; getting the default
    // shows that the path was looked at again.
    EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "AUDIGRAB", "TRACK", 1), 1);
    ASSERT_TRUE(Write("AUDIGRAB", "ADDRESS", "5"));
    EXPECT_EQ(Query("AUDIGRAB", "ADDRESS"), "5");

    char buf[CCHMAXPATH * 4];
    EXPECT_EQ(PlatformProfilePath(buf, sizeof buf), path.size() + 1);
    EXPECT_EQ(std::string(buf), path);
}

TEST_F(Profile, QueriesCreateNothingAndWritesCreatePrivateFile) {
    EXPECT_EQ(Query("AUDIGRAB", "TRACK"), "<default>");
    struct stat st;
    EXPECT_NE(stat(path.c_str(), &st), 0) << "a query created the profile";
    // With no mask the mode checked below must come from the profile code itself. The old mask is
    // put back before the assertion, which could leave the test early.
    mode_t old = umask(0);
    bool written = Write("AUDIGRAB", "TRACK", "2");
    umask(old);
    ASSERT_TRUE(written);
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The file is an SQLite database in WAL mode.
    std::string head = ReadFileBytes(path).substr(0, 20);
    // The length is given because the 16-byte SQLite header text ends with a NUL that belongs to
    // it.
    EXPECT_EQ(head.substr(0, 16), std::string("SQLite format 3\0", 16));
    EXPECT_EQ(head[18], 2) << "write version: WAL";
}

// Starts this binary again as writer processes and answers their pids. They
// wait on the start pipe until writeEnd is closed.
std::vector<pid_t> SpawnWriters(int count, int readEnd, const std::map<std::string, std::string>& env) {
    // Builds the writers' environment: inherited variables not named in env, then those in env. An
    // empty value there removes the variable, as {"USER_INI", ""} does for the default location
    // test.
    std::vector<std::string> envText;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        std::string name = kv.substr(0, kv.find('='));
        if (!env.count(name)) envText.push_back(kv);
    }
    for (auto& [name, value] : env)
        if (!value.empty()) envText.push_back(name + "=" + value);
    std::vector<char*> envp;
    // Pointers are taken after envText is complete, because adding to the vector could move its
    // strings. It must also outlive the posix_spawn calls below.
    for (auto& s : envText) envp.push_back(s.data());
    envp.push_back(nullptr);

    std::vector<pid_t> pids;
    for (int c = 0; c < count; ++c) {
        std::string self = "prf_test";
        std::string flag = kWriterFlag + std::to_string(c);
        char* argv[] = {self.data(), flag.data(), nullptr};
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        // The duplicate does not carry the close-on-exec flag, so the read end survives into the
        // new program as descriptor 3 while the pipe's original descriptors are closed there.
        posix_spawn_file_actions_adddup2(&fa, readEnd, kStartFd);
        pid_t pid = 0;
        // /proc/self/exe names the running binary wherever it lies. A writer that fails to start
        // adds no pid, so a caller can tell from the size of the result.
        int rc = posix_spawn(&pid, "/proc/self/exe", &fa, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc == 0) pids.push_back(pid);
    }
    return pids;
}

// Waits for every writer; answers how many did not exit with 0.
int WaitWriters(const std::vector<pid_t>& pids) {
    int bad = 0;
    for (pid_t pid : pids) {
        int status = 0;
        // Counts a writer as bad if it cannot be waited for, was ended by a signal, or reports
        // failed writes in its status.
        if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) ++bad;
    }
    return bad;
}

// Checks the profile after writers with the given prefixes ran: every own
// key, every LAST key, and SHARED holding some writer's last value.
void CheckWriterResults(const std::vector<std::string>& writers) {
    char buf[64];
    std::set<std::string> expectedKeys = {"SHARED"};
    std::set<std::string> lastValues;
    // Writes are numbered from 0, so the last of 120 is "119".
    std::string last = std::to_string(kWritesPerThread - 1);
    for (const std::string& w : writers) {
        lastValues.insert(w + ":" + last);
        for (int i = 0; i < kWritesPerThread; ++i) {
            std::string key = "K" + w + "-" + std::to_string(i);
            expectedKeys.insert(key);
            PrfQueryProfileString(HINI_USERPROFILE, "RACE", key.c_str(), "<lost>", buf, sizeof buf);
            // A fatal failure leaves this function, not the test that called it.
            ASSERT_EQ(std::string(buf), "v" + w + "-" + std::to_string(i)) << key;
        }
        EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, ("RACE-" + w).c_str(), "LAST", -1),
                  kWritesPerThread - 1)
            << w;
    }
    PrfQueryProfileString(HINI_USERPROFILE, "RACE", "SHARED", "<lost>", buf, sizeof buf);
    // Which writer finishes last is open, so any final value will do, such as "T.1:119". A lower
    // number would mean that an older write replaced a newer one.
    EXPECT_TRUE(lastValues.count(buf)) << "SHARED holds " << buf << ", no writer's last value";
    ULONG size = 0;
    // The size is asked first because the list can be long: 18 writers leave 18 * 120 + 1 = 2161
    // keys.
    ASSERT_TRUE(PrfQueryProfileSize(HINI_USERPROFILE, "RACE", nullptr, &size));
    std::vector<char> list(size);
    ULONG n = PrfQueryProfileString(HINI_USERPROFILE, "RACE", nullptr, nullptr, list.data(), size);
    std::set<std::string> keys;
    for (ULONG pos = 0; pos + 1 < n; pos += strlen(list.data() + pos) + 1) keys.insert(list.data() + pos);
    // Compares whole sets, so a key too many fails as well as a lost one.
    EXPECT_EQ(keys, expectedKeys);
}

TEST_F(Profile, ThreadsWritingAtOnceLoseNothing) {
    ASSERT_EQ(RunWriterThreads("T"), 0) << "writes failed";
    std::vector<std::string> writers;
    // Must match the names that RunWriterThreads makes from the prefix "T".
    for (int t = 0; t < kWriterThreads; ++t) writers.push_back("T." + std::to_string(t));
    CheckWriterResults(writers);
}

TEST_F(Profile, ProcessesWritingAtOnceLoseNothing) {
    int fds[2];
    // Close-on-exec keeps the write end out of the writer processes. If one inherited it, the pipe
    // would never reach end of file and they would all wait forever.
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    std::vector<pid_t> pids = SpawnWriters(kWriterProcesses, fds[0], {{"USER_INI", path}});
    close(fds[0]);
    // This process writes too, while the others run.
    close(fds[1]);
    int mine = RunWriterThreads("M");
    ASSERT_EQ(pids.size(), static_cast<size_t>(kWriterProcesses));
    // All writers must have ended before the results are checked, or keys still to come would
    // count as lost.
    EXPECT_EQ(WaitWriters(pids), 0) << "a writer process failed a write or crashed";
    EXPECT_EQ(mine, 0);
    std::vector<std::string> writers;
    for (int t = 0; t < kWriterThreads; ++t) {
        writers.push_back("M." + std::to_string(t));
        for (int c = 0; c < kWriterProcesses; ++c)
            writers.push_back("P" + std::to_string(c) + "." + std::to_string(t));
    }
    CheckWriterResults(writers);
}

// A child made by fork() alone (no exec) opens a connection of its own
// instead of using its parent's, and the parent's stays usable.
TEST_F(Profile, ForkedChildUsesItsOwnConnection) {
    // This write and the fork come in this order so that the child starts with whatever the
    // parent's profile code already has open.
    ASSERT_TRUE(Write("FORK", "PARENT", "1"));
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = PrfQueryProfileInt(HINI_USERPROFILE, "FORK", "PARENT", 0) == 1 &&
                  PrfWriteProfileString(HINI_USERPROFILE, "FORK", "CHILD", "2");
        // The child reports through its exit status, because a test failure recorded in its copy
        // of the framework would not reach the parent.
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(Query("FORK", "CHILD"), "2");
    ASSERT_TRUE(Write("FORK", "PARENT", "3"));
    EXPECT_EQ(Query("FORK", "PARENT"), "3");
}

// The default location: a directory of its own (0700) in the configuration
// directory, holding the profile (0600). The configuration directory is
// fixed per process, so a writer process with USER_INI unset does the work.
TEST_F(Profile, DefaultLocationIsPrivate) {
    std::string home = dir + "/xdg";
    int fds[2];
    ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
    // A single writer gets the number 0, so its threads are called P0.0 to P0.2.
    std::vector<pid_t> pids = SpawnWriters(1, fds[0], {{"USER_INI", ""}, {"XDG_CONFIG_HOME", home}});
    close(fds[0]);
    close(fds[1]);
    ASSERT_EQ(WaitWriters(pids), 0);
    struct stat st;
    ASSERT_EQ(stat((home + "/audigrab").c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    std::string file = home + "/audigrab/profile.db";
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // From here on this process reads the file the writer made, so the check also proves that the
    // values went to this place.
    setenv("USER_INI", file.c_str(), 1);
    CheckWriterResults({"P0.0", "P0.1", "P0.2"});
}

// Writes of many threads at once to a profile that cannot be used: writes
// that wait for each other are committed together, and every one of them is
// refused, not only the one that made the attempt; none is seen afterwards.
TEST_F(Profile, ThreadsWritingAtOnceToABrokenProfileAreAllRefused) {
    const std::string before = std::string(4096, 'G') + "this is not a database\n";
    WriteFileBytes(path, before);
    constexpr int kThreads = 8;
    // One counter per thread, read after the joins; each accepted write adds 1, so the expected
    // sum is 0.
    std::vector<int> accepted(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kWritesPerThread; ++i) {
                std::string key = "K" + std::to_string(t) + "-" + std::to_string(i);
                accepted[t] += Write("BROKEN", key.c_str(), "v");
            }
        });
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(accepted[t], 0) << "thread " << t;
    EXPECT_EQ(Query("BROKEN", "K0-0"), "<default>");
    // Byte for byte the same: refused writes must neither repair nor replace a file that is not a
    // database.
    EXPECT_EQ(ReadFileBytes(path), before);
    struct stat st;
    EXPECT_NE(stat((path + "-pending").c_str(), &st), 0) << "a refused write left a pending file";
}

// Profiles that cannot be used: every query answers its default, every write
// FALSE, and the file found there is left as it was.
TEST_F(Profile, BrokenProfilesGiveDefaultsAndFailWrites) {
    enum Kind { kGarbage, kDirectory, kParentIsFile, kUnreadable, kReadOnlyDir };
    const struct {
        Kind kind;
        const char* what;
    } cases[] = {
        {kGarbage, "not a database"},
        {kDirectory, "a directory"},
        {kParentIsFile, "parent is a file"},
        {kUnreadable, "unreadable"},
        {kReadOnlyDir, "read-only directory"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        // Each case has its own directory, so changed permissions and leftover files do not reach
        // the next one.
        std::string caseDir = dir + "/case" + std::to_string(i);
        ASSERT_EQ(mkdir(caseDir.c_str(), 0700), 0);
        std::string file = caseDir + "/user.ini";
        std::string before;
        // Set where the old profile stays readable, so that its stored TRACK is not checked
        // against a default.
        bool hasOldValue = false;
        switch (cases[i].kind) {
        case kGarbage:
            before = std::string(4096, 'G') + "this is not a database\n";
            WriteFileBytes(file, before);
            break;
        case kDirectory:
            ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
            break;
        case kParentIsFile:
            WriteFileBytes(caseDir + "/plain", "x");
            // A path below a regular file can be neither opened nor created.
            file = caseDir + "/plain/user.ini";
            break;
        case kUnreadable:
            setenv("USER_INI", file.c_str(), 1);
            ASSERT_TRUE(Write("AUDIGRAB", "TRACK", "8"));
            setenv("USER_INI", path.c_str(), 1);
            Query("AUDIGRAB", "TRACK");  // leaves the case's file, so that it is opened again
            ASSERT_EQ(chmod(file.c_str(), 0), 0);
            // Permission bits do not bind a user such as root, for whom the file would stay
            // readable and the case would prove nothing. USER_INI already points back to the
            // test's own profile, so the loop can go on.
            if (access(file.c_str(), R_OK) == 0) {
                std::printf("case %zu (%s) skipped: permissions do not apply to this user\n", i,
                            cases[i].what);
                continue;
            }
            break;
        case kReadOnlyDir:
            setenv("USER_INI", file.c_str(), 1);
            ASSERT_TRUE(Write("AUDIGRAB", "TRACK", "8"));
            setenv("USER_INI", path.c_str(), 1);
            Query("AUDIGRAB", "TRACK");
            // Mode 0500 allows reading and entering the directory, but no new file can be created
            // next to the profile.
            ASSERT_EQ(chmod(caseDir.c_str(), 0500), 0);
            if (access(caseDir.c_str(), W_OK) == 0) {
                std::printf("case %zu (%s) skipped: permissions do not apply to this user\n", i,
                            cases[i].what);
                continue;
            }
            hasOldValue = true;
            break;
        }
        setenv("USER_INI", file.c_str(), 1);
        if (!hasOldValue) {
            EXPECT_EQ(PrfQueryProfileInt(HINI_USERPROFILE, "AUDIGRAB", "TRACK", 1), 1) << "case " << i;
            EXPECT_EQ(Query("AUDIGRAB", "TRACK"), "<default>") << "case " << i;
            ULONG size = 77;
            EXPECT_FALSE(PrfQueryProfileSize(HINI_USERPROFILE, "AUDIGRAB", "TRACK", &size)) << "case " << i;
            EXPECT_EQ(List(nullptr), std::vector<std::string>{}) << "case " << i;
        }
        // Setting a value, deleting a key and deleting an application are tried in turn, as each
        // must report the failure.
        EXPECT_FALSE(Write("AUDIGRAB", "ERRORSTRING", "x")) << "case " << i << " " << cases[i].what;
        EXPECT_FALSE(Write("AUDIGRAB", "TRACK", nullptr)) << "case " << i;
        EXPECT_FALSE(Write("AUDIGRAB", nullptr, nullptr)) << "case " << i;
        // A failed write left nothing behind.
        EXPECT_EQ(Query("AUDIGRAB", "ERRORSTRING"), "<default>") << "case " << i;
        if (cases[i].kind == kGarbage) {
            EXPECT_EQ(ReadFileBytes(file), before) << "case " << i;
        }
        setenv("USER_INI", path.c_str(), 1);
    }
}

}  // namespace
