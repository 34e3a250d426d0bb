// The profile while another process holds it, fills its disk or damages it:
// values written while a real SQLite writer holds a transaction are seen at
// once, kept in order, and land in the database once it lets go; a process
// that ends first leaves them for the next; streams through mmioOpen keep
// their audio and every value they record; a disk that is full still lets the
// profile be read; a damaged profile gives defaults and a reason.
#include <fcntl.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "os2/mmio.h"
#include "os2/prf.h"
#include "tests/common/fixtures.h"
#include "tests/prf/holder.h"

namespace {

// What the database file itself holds (pending values not counted), read
// with SQLite directly: (application, key) -> value.
std::map<std::pair<std::string, std::string>, std::string> InDatabase(const std::string& path) {
    std::map<std::pair<std::string, std::string>, std::string> table;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT application, key, value FROM profile", -1, &st, nullptr) ==
            SQLITE_OK) {
            while (sqlite3_step(st) == SQLITE_ROW) {
                auto text = [st](int i) {
                    const unsigned char* t = sqlite3_column_text(st, i);
                    return std::string(t ? reinterpret_cast<const char*>(t) : "");
                };
                table[{text(0), text(1)}] = text(2);
            }
        }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return table;
}

std::string Query(const char* app, const char* key) {
    char buf[512];
    memset(buf, 0xCC, sizeof buf);
    ULONG n = PrfQueryProfileString(HINI_USERPROFILE, app, key, "<default>", buf, sizeof buf);
    return n ? std::string(buf) : "<nothing>";
}

std::vector<std::string> Names(const char* app) {
    char buf[1024];
    ULONG n = PrfQueryProfileString(HINI_USERPROFILE, app, nullptr, nullptr, buf, sizeof buf);
    std::vector<std::string> names;
    for (ULONG pos = 0; pos + 1 < n; pos += strlen(buf + pos) + 1) names.emplace_back(buf + pos);
    return names;
}

// Waits (bounded, not timed) until the database file holds `value` for
// app/key: the flusher writes on its own once the holder lets go.
bool LandsInDatabase(const std::string& path, const std::string& app, const std::string& key,
                     const std::string& value) {
    for (int i = 0; i < 1000; ++i) {
        auto table = InDatabase(path);
        auto it = table.find({app, key});
        if (it != table.end() && it->second == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

class HeldProfile : public ::testing::Test {
protected:
    void SetUp() override {
        path = tmp.File("profile.db");
        setenv("USER_INI", path.c_str(), 1);
        // The profile exists before anyone holds it.
        ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "TRACK", "1"));
    }
    void TearDown() override { unsetenv("USER_INI"); }
    fixtures::TempDir tmp;
    std::string path;
};

// Writes in order while the profile is held: each is seen at once, the last
// writer of a key wins, deletions count, and after the holder lets go the
// database holds exactly that, the holder's own value included.
TEST_F(HeldProfile, WritesWhileHeldAreSeenAtOnceAndLandInOrder) {
    Holder holder(path);
    ASSERT_TRUE(holder.holding());
    const struct {
        const char* app;
        const char* key;
        const char* value;  // null: delete the key (or with a null key, the application)
    } writes[] = {
        {"AUDIGRAB", "TRACK", "2"},      {"AUDIGRAB", "ADDRESS", "1000"},
        {"AUDIGRAB", "TRACK", "3"},      {"AUDIGRAB", "ERRORSTRING", ""},
        {"GONE", "A", "1"},              {"GONE", "B", "2"},
        {"GONE", nullptr, nullptr},      {"AUDIGRAB", "ADDRESS", nullptr},
        {"VALMOR", "DRIVE-CDDA-DT", "E:"},
    };
    for (size_t i = 0; i < std::size(writes); ++i) {
        EXPECT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, writes[i].app, writes[i].key, writes[i].value))
            << "write " << i;
    }
    EXPECT_EQ(Query("AUDIGRAB", "TRACK"), "3");
    EXPECT_EQ(Query("AUDIGRAB", "ADDRESS"), "<default>");
    EXPECT_EQ(Query("AUDIGRAB", "ERRORSTRING"), "");
    EXPECT_EQ(Query("GONE", "A"), "<default>");
    EXPECT_EQ(Names(nullptr), (std::vector<std::string>{"AUDIGRAB", "VALMOR"}));
    EXPECT_EQ(Names("AUDIGRAB"), (std::vector<std::string>{"ERRORSTRING", "TRACK"}));
    EXPECT_EQ(InDatabase(path)[std::make_pair(std::string("AUDIGRAB"), std::string("TRACK"))], "1")
        << "the database itself cannot have changed while held";
    ULONG queued = 0;
    EXPECT_EQ(PlatformProfileFlush(0, &queued), std::size(writes));
    EXPECT_EQ(queued, std::size(writes)) << "every value is safe in the pending file";

    ASSERT_TRUE(holder.Release());
    ASSERT_TRUE(LandsInDatabase(path, "VALMOR", "DRIVE-CDDA-DT", "E:"));
    auto table = InDatabase(path);
    std::map<std::pair<std::string, std::string>, std::string> want = {
        {{"AUDIGRAB", "TRACK"}, "3"},
        {{"AUDIGRAB", "ERRORSTRING"}, ""},
        {{"VALMOR", "DRIVE-CDDA-DT"}, "E:"},
        {{"HOLDER", "HELD"}, "yes"},
    };
    EXPECT_EQ(table, want);
    EXPECT_EQ(PlatformProfileFlush(0, &queued), 0u);
    EXPECT_EQ(queued, 0u);
}

// A process that ends while the profile is held leaves its values in the
// pending file; the next process sees them and writes them before its own,
// so that its own later value of the same key wins.
TEST_F(HeldProfile, ValuesOfAnEndedProcessAreWrittenByTheNext) {
    Holder holder(path);
    ASSERT_TRUE(holder.holding());
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        bool ok = PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "ADDRESS", "4242") &&
                  PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "TRACK", "7");
        ULONG queued = 0;
        ok = ok && PlatformProfileFlush(10, &queued) == 2 && queued == 2;
        _exit(ok ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(Query("AUDIGRAB", "ADDRESS"), "4242") << "a pending value of another process";
    EXPECT_EQ(Query("AUDIGRAB", "TRACK"), "7");
    ASSERT_TRUE(holder.Release());
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "TRACK", "8"));
    auto table = InDatabase(path);
    EXPECT_EQ((table[{"AUDIGRAB", "ADDRESS"}]), "4242");
    EXPECT_EQ((table[{"AUDIGRAB", "TRACK"}]), "8") << "the later writer wins";
    ULONG queued = 0;
    EXPECT_EQ(PlatformProfileFlush(0, &queued), 0u);
}

// Streams opened, read whole and closed while the profile is held deliver the
// image's audio exactly; TRACK, ERRORSTRING and ADDRESS of the last stream are
// seen at once and are in the database once the holder lets go.
TEST_F(HeldProfile, StreamsKeepTheirAudioAndEveryValue) {
    fixtures::ImageLayout plan;
    plan.tracks.resize(3);
    plan.tracks[0].sectors = 300;
    plan.tracks[1].sectors = 420;
    plan.tracks[2].sectors = 250;
    fixtures::DiscImage image = fixtures::WriteCueImage(tmp.path, plan);
    fixtures::UseDrives(tmp.path, {{'E', "image", image.cuePath}});
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "ERRORSTRING", "old error"));
    Holder holder(path);
    ASSERT_TRUE(holder.holding());
    for (int track = 1; track <= 3; ++track) {
        std::string descriptor = tmp.File("TRACK0" + std::to_string(track) + ".CDA");
        fixtures::WriteText(descriptor, "[TYPE]\n[TRACK]\n" + std::to_string(track) + "\n");
        MMIOINFO info{};
        HMMIO h = mmioOpen(descriptor.data(), &info, MMIO_READ);
        ASSERT_NE(h, 0u) << "track " << track << ": " << Query("AUDIGRAB", "ERRORSTRING");
        const fixtures::DiscImage::Track& t = image.tracks[track - 1];
        uint32_t end = image.TrackEnd(track);
        std::vector<uint8_t> want = image.Expected(t.start, end - t.start);
        std::vector<uint8_t> got;
        std::vector<char> buf(30000);
        LONG n;
        while ((n = mmioRead(h, buf.data(), (LONG)buf.size())) > 0) got.insert(got.end(), buf.data(), buf.data() + n);
        EXPECT_EQ(n, 0) << "track " << track;
        EXPECT_TRUE(got == want) << "track " << track << ": the audio differs";
        EXPECT_EQ(mmioClose(h, 0), 0);
        EXPECT_EQ(Query("AUDIGRAB", "TRACK"), std::to_string(track));
        EXPECT_EQ(Query("AUDIGRAB", "ERRORSTRING"), "");
        EXPECT_EQ(Query("AUDIGRAB", "ADDRESS"), std::to_string(end)) << "track " << track;
    }
    const std::string lastAddress = std::to_string(image.TrackEnd(3));
    ASSERT_TRUE(holder.Release());
    ASSERT_TRUE(LandsInDatabase(path, "AUDIGRAB", "ADDRESS", lastAddress));
    auto table = InDatabase(path);
    EXPECT_EQ((table[{"AUDIGRAB", "TRACK"}]), "3");
    EXPECT_EQ((table[{"AUDIGRAB", "ERRORSTRING"}]), "");
    EXPECT_EQ((table[{"HOLDER", "HELD"}]), "yes");
}

// Profiles that cannot be used normally. A disk that takes no more bytes
// (RLIMIT_FSIZE 0, in a child) still lets the profile be read, without its
// WAL index file, and refuses writes without leaving anything behind; a
// damaged file gives defaults and says why.
TEST_F(HeldProfile, FullDiskStillReadsAndDamageIsExplained) {
    ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "ADDRESS", "777"));
    ULONG queued = 0;
    ASSERT_EQ(PlatformProfileFlush(0, &queued), 0u);
    // The profile as a process finds it when nobody has it open: in WAL
    // mode, without its WAL index file, which a reader has to make.
    std::string copy = tmp.File("copy.db");
    {
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, ("VACUUM INTO '" + copy + "'").c_str(), nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
        ASSERT_EQ(sqlite3_open_v2(copy.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
        struct stat st;
        ASSERT_NE(stat((copy + "-shm").c_str(), &st), 0);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("USER_INI", copy.c_str(), 1);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit none = {0, 0};
        setrlimit(RLIMIT_FSIZE, &none);
        int bad = 0;
        if (Query("AUDIGRAB", "ADDRESS") != "777") bad |= 1;
        if (PrfQueryProfileInt(HINI_USERPROFILE, "AUDIGRAB", "TRACK", 0) != 1) bad |= 2;
        if (PrfWriteProfileString(HINI_USERPROFILE, "AUDIGRAB", "TRACK", "9")) bad |= 4;
        if (Query("AUDIGRAB", "TRACK") != "1") bad |= 8;
        char why[512] = "";
        PlatformProfileProblem(why, sizeof why);
        if (!strstr(why, copy.c_str())) bad |= 16;
        _exit(bad);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "bits: 1 value, 2 number, 4 write accepted, 8 write seen, 16 reason";
    struct stat st;
    EXPECT_NE(stat((copy + "-pending").c_str(), &st), 0) << "a refused write left a pending file";

    // Damaged: the header survives, the pages after it do not.
    std::string damaged = tmp.File("damaged.db");
    {
        std::ifstream in(copy, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        ASSERT_GT(bytes.size(), 4096u);
        for (size_t i = 100; i < bytes.size(); ++i) bytes[i] = static_cast<char>(0xA5 ^ i);
        std::ofstream(damaged, std::ios::binary) << bytes;
    }
    setenv("USER_INI", damaged.c_str(), 1);
    EXPECT_EQ(Query("AUDIGRAB", "ADDRESS"), "<default>");
    EXPECT_EQ(Names(nullptr), std::vector<std::string>{});
    char why[512] = "";
    PlatformProfileProblem(why, sizeof why);
    EXPECT_NE(strstr(why, damaged.c_str()), nullptr) << why;
    EXPECT_NE(strstr(why, "malformed"), nullptr) << why;
    setenv("USER_INI", path.c_str(), 1);
}

}  // namespace
