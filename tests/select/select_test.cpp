// Track and drive selection: SelectTracks against TRACK texts and profile
// states, ChooseDrive over drive tables of test drives.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "ioproc/select.h"
#include "os2/platform.h"
#include "os2/prf.h"
#include "tests/common/fixtures.h"

namespace {

constexpr const char* kNone = nullptr;  // profile value absent
constexpr ULONG kCapable = 0x40000000u;
constexpr ULONG kPoison = 0xCCCCCCCCu;

// A fresh stream record as MMIOM_OPEN makes it.
StreamInstance FreshInstance() {
    StreamInstance s;
    memset(&s, 0, sizeof s);
    s.defaultSectorSize = STREAM_DEFAULT_SECTOR_SIZE;
    s.startTrack = 1;
    return s;
}

class Selection : public ::testing::Test {
protected:
    fixtures::TempDir tmp;
    std::string profile;

    void SetUp() override {
        profile = tmp.File("user.ini");
        setenv("USER_INI", profile.c_str(), 1);
    }
    void TearDown() override {
        unsetenv("USER_INI");
        unsetenv("OS2_DRIVES");
        PlatformReloadDrives();
    }

    // Sets (or with null deletes) a profile value.
    static void Put(const char* app, const char* key, const char* value) {
        ASSERT_TRUE(PrfWriteProfileString(HINI_USERPROFILE, app, key, value)) << app << " " << key;
    }
    static std::string Get(const char* app, const char* key) {
        char buf[64];
        PrfQueryProfileString(HINI_USERPROFILE, app, key, "<none>", buf, sizeof buf);
        return buf;
    }
};

// ---------------------------------------------------------------- tracks

struct TrackCase {
    std::string text;
    const char* profileTrack;
    const char* profileAddress;
    USHORT start;
    USHORT end;
    ULONG current;
};

TEST_F(Selection, TrackTextsAndProfileStates) {
    const std::string sjis = "\x82\x60";  // a double-byte letter: above "9", a word
    const TrackCase cases[] = {
        // numbers and ranges
        {"5", kNone, kNone, 5, 6, 0},
        {"3-5", kNone, kNone, 3, 6, 0},
        {"5-3", kNone, kNone, 5, 6, 0},
        {"5-4", kNone, kNone, 5, 6, 0},
        {"7-", kNone, kNone, 7, 8, 0},
        {"0", kNone, kNone, 1, 2, 0},
        {"100", kNone, kNone, 1, 2, 0},
        {"99", kNone, kNone, 99, 100, 0},
        {"", "7", kNone, 1, 2, 0},
        {" abc", "7", kNone, 1, 2, 0},
        {"  7", kNone, kNone, 7, 8, 0},
        {"+5", kNone, kNone, 5, 6, 0},
        {"3 - 5", kNone, kNone, 3, 6, 0},
        {"3-20", kNone, kNone, 3, 21, 0},
        // a leading "-" is the start's sign: -3 is 65533 in 16 bits, above 99
        {"-3", kNone, kNone, 1, 65534, 0},
        // values wrap in 16 bits
        {"65541", kNone, kNone, 5, 6, 0},
        {"65539-65541", kNone, kNone, 3, 6, 0},
        {"3-65535", kNone, kNone, 3, 4, 0},
        {"65535", kNone, kNone, 1, 2, 0},
        // an end at the largest number wraps too, never overflowing
        {"3-2147483646", kNone, kNone, 3, 65535, 0},
        {"3-2147483647", kNone, kNone, 3, 4, 0},
        // words, read against the profile's TRACK
        {"next", "4", kNone, 5, 6, 0},
        {"Next", "4", kNone, 5, 6, 0},
        {"NEXT", "4", kNone, 5, 6, 0},
        {"NEXT ", "4", kNone, 4, 5, 0},
        {"NEXT", kNone, kNone, 2, 3, 0},
        {"NEXT", "99", kNone, 1, 2, 0},
        {"PREV", "1", kNone, 1, 2, 0},
        {"PREV", "6", kNone, 5, 6, 0},
        {"previous", "6", kNone, 5, 6, 0},
        {"PREVIOUSLY", "6", kNone, 6, 7, 0},
        {"REPLAY", "8", kNone, 8, 9, 0},
        {"TRACK", kNone, kNone, 1, 2, 0},
        {"TRACK", "12", kNone, 12, 13, 0},
        {"RESUME", "3", "12345", 3, 4, 12345},
        {"resume", "3", "  777 sectors", 3, 4, 777},
        {"RESUME", "3", kNone, 3, 4, 0},
        {"REPLAY", "3", "12345", 3, 4, 0},
        {"@5", "9", kNone, 9, 10, 0},
        {sjis, "9", kNone, 9, 10, 0},
        // the profile's TRACK wraps in 16 bits too
        {"NEXT", "65542", kNone, 7, 8, 0},
        {"REPLAY", "-1", kNone, 1, 2, 0},
        {"NEXT", "-1", kNone, 1, 2, 0},
        {"REPLAY", "junk", kNone, 1, 2, 0},
        // long texts: 259 bytes are read, the rest is not
        {"4" + std::string(256, 'y') + "-7", kNone, kNone, 4, 8, 0},
        {"3" + std::string(258, 'y') + "-9", kNone, kNone, 3, 4, 0},
        {"NEXT" + std::string(255, 'x'), "4", kNone, 4, 5, 0},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TrackCase& c = cases[i];
        Put("AUDIGRAB", "TRACK", c.profileTrack);
        Put("AUDIGRAB", "ADDRESS", c.profileAddress);
        StreamInstance s = FreshInstance();
        StreamInstance before = s;
        SelectTracks(&s, c.text.c_str());
        EXPECT_EQ(s.startTrack, c.start) << "case " << i << " \"" << c.text << "\"";
        EXPECT_EQ(s.endTrack, c.end) << "case " << i << " \"" << c.text << "\"";
        EXPECT_EQ(s.currentSector, c.current) << "case " << i << " \"" << c.text << "\"";
        // Nothing else of the record changes, and the profile stays as it was.
        s.startTrack = before.startTrack;
        s.endTrack = before.endTrack;
        s.currentSector = before.currentSector;
        EXPECT_EQ(memcmp(&s, &before, sizeof s), 0) << "case " << i;
        EXPECT_EQ(Get("AUDIGRAB", "TRACK"), c.profileTrack ? c.profileTrack : "<none>")
            << "case " << i;
    }
}

TEST_F(Selection, TrackTextIsNotChanged) {
    Put("AUDIGRAB", "TRACK", "4");
    char text[] = "next";
    StreamInstance s = FreshInstance();
    SelectTracks(&s, text);
    EXPECT_EQ(s.startTrack, 5);
    EXPECT_STREQ(text, "next") << "the caller's text was upper-cased";
    char range[] = "3-5";
    SelectTracks(&s, range);
    EXPECT_STREQ(range, "3-5") << "the caller's text was cut";
}

TEST_F(Selection, UnusableProfileGivesDefaults) {
    // The profile is a directory: TRACK reads as 1, ADDRESS as "0".
    setenv("USER_INI", tmp.path.c_str(), 1);
    const struct {
        const char* text;
        USHORT start;
        ULONG current;
    } cases[] = {{"NEXT", 2, 0}, {"PREV", 1, 0}, {"RESUME", 1, 0}, {"REPLAY", 1, 0}};
    for (size_t i = 0; i < std::size(cases); ++i) {
        StreamInstance s = FreshInstance();
        SelectTracks(&s, cases[i].text);
        EXPECT_EQ(s.startTrack, cases[i].start) << "case " << i;
        EXPECT_EQ(s.endTrack, cases[i].start + 1) << "case " << i;
        EXPECT_EQ(s.currentSector, cases[i].current) << "case " << i;
    }
}

// ---------------------------------------------------------------- drives

// A drive of the table: a dir drive, or a test drive with a status word,
// optionally failing every status request or every open.
struct Drive {
    char letter;
    enum { kDir, kTest, kStatusFails, kOpenFails } kind;
    ULONG status;
};

struct DriveCase {
    const char* what;
    std::vector<Drive> drives;
    const char* remembered;  // profile value before, null: none
    int result;
    const char* chosen;      // driveName after a success
    ULONG status;            // deviceStatus after a success
    const char* after;       // profile value after
};

class Drives : public Selection {
protected:
    int tables = 0;

    // Every table gets test-drive files of its own, so that no backend
    // opened for an earlier table is taken for a later one.
    void UseTable(const std::vector<Drive>& drives) {
        ++tables;
        std::vector<fixtures::DriveEntry> entries;
        for (const Drive& d : drives) {
            if (d.kind == Drive::kDir) {
                entries.push_back({d.letter, "dir", tmp.path});
                continue;
            }
            fixtures::TestDriveScript plan = fixtures::TestDriveScript::Audio({750, 750});
            plan.status = d.status;
            if (d.kind == Drive::kStatusFails)
                plan.faults.push_back({fixtures::TestDriveScript::Fault::kStatusFail, 1, 1000000, 0, 0});
            if (d.kind == Drive::kOpenFails) plan.openFail = 21;
            std::string file =
                tmp.File("drive-" + std::to_string(tables) + "-" + d.letter + ".txt");
            ASSERT_TRUE(fixtures::WriteTestDrive(file, plan));
            entries.push_back({d.letter, "test", file});
        }
        fixtures::UseDrives(tmp.path, entries);
    }
};

TEST_F(Drives, RememberedDriveOrScan) {
    const Drive dirC{'C', Drive::kDir, 0};
    const DriveCase cases[] = {
        {"scan finds the capable drive and remembers it",
         {dirC, {'D', Drive::kTest, 0}, {'E', Drive::kTest, kCapable}}, kNone,
         CHOOSE_DRIVE_FOUND, "E:", kCapable, "E:"},
        {"two capable drives: the lower letter",
         {dirC, {'G', Drive::kTest, kCapable | 0x800}, {'E', Drive::kTest, kCapable}}, kNone,
         CHOOSE_DRIVE_FOUND, "E:", kCapable, "E:"},
        {"remembered drive kept while it qualifies, a lower capable drive added",
         {dirC, {'E', Drive::kTest, kCapable}, {'F', Drive::kTest, kCapable | 1}}, "F:",
         CHOOSE_DRIVE_FOUND, "F:", kCapable | 1, "F:"},
        {"lower-case remembered drive: scanned, the new drive written back",
         {dirC, {'E', Drive::kTest, kCapable}}, "e:", CHOOSE_DRIVE_FOUND, "E:", kCapable, "E:"},
        {"lower-case remembered drive that the scan would not take first",
         {dirC, {'E', Drive::kTest, kCapable}, {'F', Drive::kTest, kCapable}}, "f:",
         CHOOSE_DRIVE_FOUND, "E:", kCapable, "E:"},
        {"remembered drive lost its digital audio",
         {dirC, {'E', Drive::kTest, kCapable}, {'F', Drive::kTest, 0x800}}, "F:",
         CHOOSE_DRIVE_FOUND, "E:", kCapable, "E:"},
        {"remembered drive gone from the table",
         {dirC, {'E', Drive::kTest, kCapable}}, "Q:", CHOOSE_DRIVE_FOUND, "E:", kCapable, "E:"},
        {"remembered drive is a dir drive",
         {dirC, {'E', Drive::kTest, kCapable}}, "C:", CHOOSE_DRIVE_FOUND, "E:", kCapable, "E:"},
        {"status request fails: never qualifies",
         {dirC, {'D', Drive::kStatusFails, kCapable}, {'F', Drive::kTest, kCapable}}, kNone,
         CHOOSE_DRIVE_FOUND, "F:", kCapable, "F:"},
        {"open fails: never qualifies",
         {{'D', Drive::kOpenFails, kCapable}, {'F', Drive::kTest, kCapable}}, "D:",
         CHOOSE_DRIVE_FOUND, "F:", kCapable, "F:"},
        {"remembered name longer than seven characters",
         {dirC, {'E', Drive::kTest, kCapable}}, "E:ABCDEFGHIJ", CHOOSE_DRIVE_FOUND, "E:",
         kCapable, "E:"},
        {"no capable drive", {dirC, {'D', Drive::kTest, 0}, {'E', Drive::kTest, 0x800}}, "E:",
         CHOOSE_DRIVE_NONE, nullptr, 0, "E:"},
        {"only drives whose status cannot be read",
         {dirC, {'D', Drive::kStatusFails, kCapable}, {'E', Drive::kOpenFails, kCapable}}, kNone,
         CHOOSE_DRIVE_NONE, nullptr, 0, "<none>"},
        {"no drives at all", {}, kNone, CHOOSE_DRIVE_NONE, nullptr, 0, "<none>"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const DriveCase& c = cases[i];
        UseTable(c.drives);
        Put("VALMOR", "DRIVE-CDDA-DT", c.remembered);
        // The record around driveName is poisoned: it must not be written.
        StreamInstance s = FreshInstance();
        memset(&s.device, 0xCC, sizeof s.device);
        memset(&s.showErrors, 0xCC, sizeof s.showErrors);
        int result = ChooseDrive(&s);
        EXPECT_EQ(result, c.result) << "case " << i << ": " << c.what;
        if (c.result == CHOOSE_DRIVE_FOUND) {
            EXPECT_STREQ(reinterpret_cast<const char*>(&s.driveName), c.chosen)
                << "case " << i << ": " << c.what;
            EXPECT_EQ(s.deviceStatus, c.status) << "case " << i << ": " << c.what;
        } else {
            EXPECT_EQ(s.deviceStatus & kCapable, 0u) << "case " << i << ": " << c.what;
        }
        EXPECT_EQ(Get("VALMOR", "DRIVE-CDDA-DT"), c.after) << "case " << i << ": " << c.what;
        CdDevice poisoned;
        memset(&poisoned, 0xCC, sizeof poisoned);
        EXPECT_EQ(memcmp(&s.device, &poisoned, sizeof poisoned), 0) << "case " << i << ": overrun";
        EXPECT_EQ(s.showErrors, static_cast<LONG>(kPoison)) << "case " << i << ": overrun";
        EXPECT_EQ(PlatformOpenDriveHandleCount(), 0u) << "case " << i << ": drive left open";
    }
}

// A status word left from an earlier probe (here a record that was not
// fresh) never makes a drive whose request fails qualify.
TEST_F(Drives, StaleStatusDoesNotQualify) {
    UseTable({{'D', Drive::kStatusFails, kCapable}, {'E', Drive::kOpenFails, kCapable}});
    for (const char* remembered : {kNone, "D:", "E:"}) {
        Put("VALMOR", "DRIVE-CDDA-DT", remembered);
        StreamInstance s = FreshInstance();
        s.deviceStatus = kPoison;  // has bit 30
        EXPECT_EQ(ChooseDrive(&s), CHOOSE_DRIVE_NONE) << (remembered ? remembered : "none");
        EXPECT_EQ(s.deviceStatus, kPoison) << "failed requests leave the word as it was";
    }
}

// Once the scan has remembered a drive, it is kept when another capable
// drive with a lower letter appears.
TEST_F(Drives, RememberedDriveSurvivesANewDrive) {
    UseTable({{'F', Drive::kTest, kCapable}});
    StreamInstance s = FreshInstance();
    ASSERT_EQ(ChooseDrive(&s), CHOOSE_DRIVE_FOUND);
    EXPECT_EQ(Get("VALMOR", "DRIVE-CDDA-DT"), "F:");
    UseTable({{'D', Drive::kTest, kCapable}, {'F', Drive::kTest, kCapable}});
    s = FreshInstance();
    ASSERT_EQ(ChooseDrive(&s), CHOOSE_DRIVE_FOUND);
    EXPECT_STREQ(reinterpret_cast<const char*>(&s.driveName), "F:");
    // Without the remembered drive the scan takes the lower letter.
    Put("VALMOR", "DRIVE-CDDA-DT", nullptr);
    s = FreshInstance();
    ASSERT_EQ(ChooseDrive(&s), CHOOSE_DRIVE_FOUND);
    EXPECT_STREQ(reinterpret_cast<const char*>(&s.driveName), "D:");
    EXPECT_EQ(Get("VALMOR", "DRIVE-CDDA-DT"), "D:");
}

// A profile that cannot be written does not stop the choice.
TEST_F(Drives, UnwritableProfileStillChooses) {
    UseTable({{'E', Drive::kTest, kCapable}});
    setenv("USER_INI", tmp.path.c_str(), 1);  // a directory
    StreamInstance s = FreshInstance();
    EXPECT_EQ(ChooseDrive(&s), CHOOSE_DRIVE_FOUND);
    EXPECT_STREQ(reinterpret_cast<const char*>(&s.driveName), "E:");
    EXPECT_EQ(s.deviceStatus, kCapable);
}

}  // namespace
