// The default drive and the current directories: per drive, in the home
// platform's form, and the default drive's always equal to the real working
// directory.
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "launcher_support.h"
#include "os2/dos.h"
#include "os2/platform.h"

namespace {

using launchtest::LaunchTest;

// C: and D: are directories of the scratch tree, E: a test drive (no
// directories); the process starts in C:\home.
class CurrentDirTest : public LaunchTest {
protected:
    // The base class runs first because everything below builds paths from base. The process is
    // moved into C:'s tree by a plain chdir, so the starting directory the tests expect comes from
    // the real working directory and not from an earlier Dos call.
    void SetUp() override {
        LaunchTest::SetUp();
        // Parents stand before their children, because mkdir makes one level at a time: "/c" must
        // exist before "/c/home".
        for (const char* d : {"/c", "/c/home", "/c/home/sub", "/c/other", "/d", "/d/x", "/d/x/y"}) {
            ASSERT_EQ(mkdir((base + d).c_str(), 0755), 0) << d;
        }
        ASSERT_TRUE(fixtures::WriteText(base + "/c/file.txt", "f"));
        ASSERT_TRUE(fixtures::WriteText(base + "/e.drive", "# empty test drive\n"));
        ASSERT_EQ(chdir((base + "/c/home").c_str()), 0);
        fixtures::UseDrives(base, {{'C', "dir", base + "/c"},
                                   {'D', "dir", base + "/d"},
                                   {'E', "test", base + "/e.drive"}});
    }
    // Turns a failure into the text "error N", so a comparison with an expected directory fails
    // and shows the code. Disk 0 asks for the default drive; otherwise drives count from 1 for A:,
    // so 3 is C: and 4 is D:.
    static std::string Dir(ULONG disk) {
        char buf[1024];
        ULONG cb = sizeof buf;
        APIRET rc = DosQueryCurrentDir(disk, reinterpret_cast<PBYTE>(buf), &cb);
        return rc ? "error " + std::to_string(rc) : std::string(buf);
    }
    // The return code is dropped: if the call failed and wrote nothing, the result would be 0,
    // which is no drive's number.
    static ULONG Disk() {
        ULONG disk = 0, map = 0;
        DosQueryCurrentDisk(&disk, &map);
        return disk;
    }
};

TEST_F(CurrentDirTest, StartsFromTheRealWorkingDirectory) {
    ULONG disk = 0, map = 0;
    EXPECT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
    EXPECT_EQ(disk, 3u);
    // Bit 0 of the map stands for A:, so C:, D: and E: set bits 2, 3 and 4. E: counts as present
    // although it has no directories.
    EXPECT_EQ(map, (1u << 2) | (1u << 3) | (1u << 4));
    // The directory comes without drive letter or leading backslash, so a drive at its root, as D:
    // here, gives an empty string.
    EXPECT_EQ(Dir(0), "home");
    EXPECT_EQ(Dir(3), "home");
    EXPECT_EQ(Dir(4), "");
}

TEST_F(CurrentDirTest, SetCurrentDirForms) {
    struct Case {
        const char* path;
        APIRET rc;
        const char* c;  // C:'s directory afterwards
        const char* d;  // D:'s directory afterwards
    };
    // The cases build on each other, each starting where the one before left both drives, so their
    // order matters. The third starts in home and walks home\sub, home, the root and then other.
    // "D:\..\.." shows that going above the root stops there, and from the failures on both
    // directories must stay as they were.
    const Case cases[] = {
        {"sub", NO_ERROR, "home\\sub", ""},
        {"..", NO_ERROR, "home", ""},
        {".\\sub\\..\\..\\other", NO_ERROR, "other", ""},
        {"C:\\home", NO_ERROR, "home", ""},
        {"c:/home/sub/", NO_ERROR, "home\\sub", ""},
        {"C:..", NO_ERROR, "home", ""},
        {"D:\\x\\y", NO_ERROR, "home", "x\\y"},
        {"D:..", NO_ERROR, "home", "x"},
        {"D:\\..\\..", NO_ERROR, "home", ""},
        {"C:\\", NO_ERROR, "", ""},
        {"home", NO_ERROR, "home", ""},
        {"missing", ERROR_PATH_NOT_FOUND, "home", ""},
        {"C:\\file.txt", ERROR_PATH_NOT_FOUND, "home", ""},
        {"C:\\file.txt\\deeper", ERROR_PATH_NOT_FOUND, "home", ""},
        {"D:\\missing", ERROR_PATH_NOT_FOUND, "home", ""},
        {"E:\\", ERROR_INVALID_DRIVE, "home", ""},
        {"Q:\\", ERROR_INVALID_DRIVE, "home", ""},
        {"", ERROR_PATH_NOT_FOUND, "home", ""},
        {"/", ERROR_PATH_NOT_FOUND, "home", ""},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        EXPECT_EQ(DosSetCurrentDir(cases[i].path), cases[i].rc) << "case " << i << ": " << cases[i].path;
        EXPECT_EQ(Dir(3), cases[i].c) << "case " << i;
        EXPECT_EQ(Dir(4), cases[i].d) << "case " << i;
        // Rebuilds the POSIX path from C:'s expected directory: "home\sub" becomes base +
        // "/c/home/sub". The root adds nothing, since a trailing slash would spoil the comparison.
        // C: stays the default drive throughout, so the D: cases must leave the process where it
        // is.
        std::string real = base + "/c";
        std::string rel = cases[i].c;
        for (char& ch : rel) {
            if (ch == '\\') ch = '/';
        }
        if (!rel.empty()) real += "/" + rel;
        EXPECT_EQ(launchtest::WorkingDirectory(), real) << "case " << i;
    }
    // An absolute POSIX path inside the default drive.
    EXPECT_EQ(DosSetCurrentDir((base + "/c/other").c_str()), NO_ERROR);
    EXPECT_EQ(Dir(0), "other");
    EXPECT_EQ(launchtest::WorkingDirectory(), base + "/c/other");
    // The directory exists, but it lies in D:'s tree, and a path without a drive letter is looked
    // for inside the default drive.
    EXPECT_EQ(DosSetCurrentDir((base + "/d/x").c_str()), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(DosSetCurrentDir(nullptr), ERROR_INVALID_PARAMETER);
}

TEST_F(CurrentDirTest, DefaultDiskFollowsTheDrivesOwnDirectory) {
    ASSERT_EQ(DosSetCurrentDir("D:\\x"), NO_ERROR);
    EXPECT_EQ(launchtest::WorkingDirectory(), base + "/c/home") << "another drive moved the process";
    ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    EXPECT_EQ(Disk(), 4u);
    EXPECT_EQ(Dir(0), "x");
    EXPECT_EQ(launchtest::WorkingDirectory(), base + "/d/x");
    // Relative paths now count from D:\x, for the system and for POSIX alike.
    ASSERT_EQ(DosSetCurrentDir("y"), NO_ERROR);
    EXPECT_EQ(launchtest::WorkingDirectory(), base + "/d/x/y");
    // C: still remembers home while D: is the default, which is what the switch back relies on.
    EXPECT_EQ(Dir(3), "home");
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    EXPECT_EQ(launchtest::WorkingDirectory(), base + "/c/home");
    EXPECT_EQ(Dir(4), "x\\y");

    // Here 0 does not mean the default drive. 5 is E:, present but without directories, 17 is Q:,
    // which is not set up, and 27 lies past Z:.
    for (ULONG bad : {0u, 5u, 17u, 27u, 0xFFFFFFFFu}) {
        EXPECT_EQ(DosSetDefaultDisk(bad), ERROR_INVALID_DRIVE) << bad;
        EXPECT_EQ(Disk(), 3u) << bad;
    }
    // A drive whose directory has gone away stays out of reach, nothing moves.
    ASSERT_EQ(rmdir((base + "/d/x/y").c_str()), 0);
    // D: still remembers x\y from the steps above, and that directory has just been removed.
    EXPECT_EQ(DosSetDefaultDisk(4), ERROR_PATH_NOT_FOUND);
    EXPECT_EQ(Disk(), 3u);
    EXPECT_EQ(launchtest::WorkingDirectory(), base + "/c/home");
}

TEST_F(CurrentDirTest, QueryCurrentDirBuffer) {
    ASSERT_EQ(DosSetCurrentDir("sub"), NO_ERROR);  // "home\sub": 8 bytes and the NUL
    const ULONG need = 9;
    struct Case {
        ULONG size;
        APIRET rc;
    };
    // The sizes are 19, 9, 8 and 0: ample, exact, one short and nothing.
    const Case cases[] = {{need + 10, NO_ERROR}, {need, NO_ERROR}, {need - 1, ERROR_BUFFER_OVERFLOW}, {0, ERROR_BUFFER_OVERFLOW}};
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        unsigned char buf[32];
        memset(buf, 0xCC, sizeof buf);
        ULONG cb = cases[i].size;
        EXPECT_EQ(DosQueryCurrentDir(3, buf, &cb), cases[i].rc) << "case " << i;
        if (cases[i].rc == NO_ERROR) {
            EXPECT_STREQ(reinterpret_cast<char*>(buf), "home\\sub") << "case " << i;
            // On success the size comes back as it went in, not as the length used.
            EXPECT_EQ(cb, cases[i].size) << "case " << i;
            // The byte after the NUL stays untouched even when the caller offered 19 bytes.
            EXPECT_EQ(buf[need], 0xCC) << "case " << i;
        } else {
            // On overflow the size becomes the room needed, NUL included, so 9 for both 8 and 0.
            EXPECT_EQ(cb, need) << "case " << i;
            EXPECT_EQ(buf[0], 0xCC) << "case " << i << ": written on overflow";
        }
    }
    ULONG cb = 32;
    unsigned char buf[32];
    EXPECT_EQ(DosQueryCurrentDir(5, buf, &cb), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosQueryCurrentDir(20, buf, &cb), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosQueryCurrentDir(27, buf, &cb), ERROR_INVALID_DRIVE);
    EXPECT_EQ(DosQueryCurrentDir(0, buf, nullptr), ERROR_INVALID_PARAMETER);
    cb = 0;
    // With size 0 the buffer may be null, so a caller can ask for the length first.
    EXPECT_EQ(DosQueryCurrentDir(0, nullptr, &cb), ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(cb, need);
}

// The application may move the process with chdir of its own; the default
// drive's directory follows, and leaving the drive keeps it.
TEST_F(CurrentDirTest, ApplicationsOwnChdirIsNoticed) {
    ASSERT_EQ(chdir((base + "/c/other").c_str()), 0);
    EXPECT_EQ(Dir(0), "other");
    ASSERT_EQ(chdir((base + "/c/home/sub").c_str()), 0);
    ASSERT_EQ(DosSetCurrentDir("..\\..\\other"), NO_ERROR);
    EXPECT_EQ(launchtest::WorkingDirectory(), base + "/c/other");
    ASSERT_EQ(chdir((base + "/c/home").c_str()), 0);
    // The switch has to take up the chdir just made before it leaves C:. Otherwise C: would keep
    // "other" from the call before.
    ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    EXPECT_EQ(Dir(3), "home");
    // Outside every drive's tree: the drive keeps what it had.
    ASSERT_EQ(DosSetCurrentDir("x"), NO_ERROR);
    ASSERT_EQ(chdir("/"), 0);
    EXPECT_EQ(Dir(0), "x");
    EXPECT_EQ(Dir(3), "home");
}

// Files opened by relative name after a change land in the new directory.
TEST_F(CurrentDirTest, RelativeNamesFollowTheCurrentDirectory) {
    // The file is written into D:\x alone, and the opens below do not ask for creation, so they
    // succeed just when the name is resolved there.
    ASSERT_TRUE(fixtures::WriteText(base + "/d/x/here.txt", "D"));
    ASSERT_EQ(DosSetCurrentDir("D:\\x"), NO_ERROR);
    ASSERT_EQ(DosSetDefaultDisk(4), NO_ERROR);
    HFILE hf = 0;
    ULONG action = 0;
    ASSERT_EQ(DosOpen("here.txt", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    DosClose(hf);
    // A drive letter without a backslash counts from that drive's own directory, so this is the
    // same file as before.
    ASSERT_EQ(DosOpen("D:here.txt", &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                      OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
              NO_ERROR);
    DosClose(hf);
}

}  // namespace
