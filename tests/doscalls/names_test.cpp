// Names in the process code page: every call that takes or hands out a name
// converts between the code page and the file system's UTF-8, and a name a
// listing hands out opens, describes and deletes the same file again, also
// when the code page cannot hold its characters.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "os2/crt.h"
#include "os2/dos.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace {

using fixtures::TempDir;
using std::string;

class CodePageNames : public ::testing::Test {
  protected:
    void SetUp() override {
        root = dir.File("root");
        ASSERT_EQ(mkdir(root.c_str(), 0755), 0);
        setenv("OS2_DRIVES", dir.Write("drives", "C: dir " + root + "\n").c_str(), 1);
        PlatformReloadDrives();
        char cwd[PATH_MAX];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved = cwd;
    }
    void TearDown() override {
        ASSERT_EQ(chdir(saved.c_str()), 0);
        unsetenv("OS2_CODEPAGES");
        unsetenv("OS2_DRIVES");
        PlatformReloadDrives();
    }
    // The names of C:\ as DosFindFirst/DosFindNext hand them out.
    std::vector<string> List(ULONG mask = FILE_NORMAL | FILE_DIRECTORY) {
        std::vector<string> names;
        FILEFINDBUF3 found;
        HDIR h = HDIR_CREATE;
        ULONG count = 1;
        if (DosFindFirst("C:\\*", &h, mask, &found, sizeof found, &count, FIL_STANDARD) != NO_ERROR) return names;
        do {
            if (strcmp(found.achName, ".") && strcmp(found.achName, "..")) names.push_back(found.achName);
            count = 1;
        } while (DosFindNext(h, &found, sizeof found, &count) == NO_ERROR);
        DosFindClose(h);
        return names;
    }
    TempDir dir;
    string root;
    string saved;
};

// A file the file system names in UTF-8 (or in bytes that are no UTF-8) is
// listed under its name in the code page, and that name opens, describes
// and deletes it: a round trip through the system's own form.
TEST_F(CodePageNames, ListedNamesOpenDescribeAndDeleteTheSameFile) {
    struct Case {
        const char* codePages;
        string onDisk;    // the POSIX name
        string listed;    // the name the system sees
    };
    const Case cases[] = {
        {"932,437", "\u8a9e.ABX", "\x8c\xea.ABX"},                 // 語: a Shift-JIS character
        {"932,437", "\u30bd", "\x83\x5c"},                          // ソ: its trail byte is 0x5C
        {"932,437", "Fu\u00df", "Fu%{DF}"},                         // ß: no character of 932
        {"850,437", "Fu\u00df", "Fu\xe1"},
        {"850,437", "M\u00fcsik", "M\x81sik"},
        {"850,437", "\u8a9e", "%{8A9E}"},                           // no character of 850
        {"437,850", "\U0001F600.txt", "%{1F600}.txt"},              // beyond the basic plane
        {"437,850", "a\\b", "a%{5C}b"},                             // a backslash inside a POSIX name
        {"437,850", "100%{41}", "100%{25}{41}"},                    // text that looks like an escape
        {"437,850", "100%", "100%"},                                // a plain percent stays
        {"437,850", "raw\xff.bin", "raw%{xFF}.bin"},                // bytes that are no UTF-8
        {"932,437", "\u65e5\u672c Fu\u00df \u30bd", "\x93\xfa\x96\x7b Fu%{DF} \x83\x5c"},  // mixed
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        setenv("OS2_CODEPAGES", c.codePages, 1);
        const string posix = root + "/" + c.onDisk;
        const string content = "file " + std::to_string(i);
        ASSERT_TRUE(fixtures::WriteText(posix, content)) << "case " << i;

        std::vector<string> names = List();
        ASSERT_EQ(names.size(), 1u) << "case " << i;
        EXPECT_EQ(names[0], c.listed) << "case " << i;

        const string name = "C:\\" + names[0];
        FILESTATUS3 status;
        memset(&status, 0xCC, sizeof status);
        ASSERT_EQ(DosQueryPathInfo(name.c_str(), FIL_STANDARD, &status, sizeof status), NO_ERROR) << "case " << i;
        EXPECT_EQ(status.cbFile, content.size()) << "case " << i;

        HFILE hf = 0;
        ULONG action = 0;
        ASSERT_EQ(DosOpen(name.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_OPEN_IF_EXISTS,
                          OPEN_ACCESS_READONLY | OPEN_SHARE_DENYNONE, nullptr),
                  NO_ERROR)
            << "case " << i;
        char buffer[64] = {};
        ULONG got = 0;
        EXPECT_EQ(DosRead(hf, buffer, sizeof buffer, &got), NO_ERROR);
        EXPECT_EQ(string(buffer, got), content) << "case " << i;
        DosClose(hf);

        ASSERT_EQ(DosDelete(name.c_str()), NO_ERROR) << "case " << i;
        struct stat st;
        EXPECT_NE(lstat(posix.c_str(), &st), 0) << "case " << i << ": the file is still there";
    }
}

// Names the system makes are stored in UTF-8: its own characters converted,
// escapes decoded, and a Shift-JIS trail byte 0x5C is no separator.
TEST_F(CodePageNames, NamesTheSystemMakesAreStoredInUtf8) {
    struct Case {
        const char* codePages;
        const char* name;  // below C:\, in the code page
        string onDisk;
        bool directory;
    };
    const Case cases[] = {
        {"932,437", "\x8c\xea.txt", "\u8a9e.txt", false},
        {"932,437", "\x83\x5c\x83\x5c", "\u30bd\u30bd", true},
        {"850,437", "Fu\xe1", "Fu\u00df", true},
        {"850,437", "%{8A9E}.ABX", "\u8a9e.ABX", false},
        {"437,850", "%{25}{x}", "%{x}", false},
        {"437,850", "%{zz}", "%{zz}", false},      // no escape: plain text
        {"437,850", "%{D800}", "%{D800}", false},  // no character: plain text
        {"437,850", "%{x41}", "%{x41}", false},    // raw bytes are above 0x7F only
        {"437,850", "%{xE9}", "\xe9", false},      // a byte that is no UTF-8
        {"437,850", "a%{2F}b", "a%{2F}b", false},  // no separator from an escape
        {"437,850", "a%{x00}b", "a%{x00}b", false},  // nor a NUL that would cut the name
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        setenv("OS2_CODEPAGES", c.codePages, 1);
        const string name = string("C:\\") + c.name;
        const string posix = root + "/" + c.onDisk;
        if (c.directory) {
            ASSERT_EQ(DosCreateDir(name.c_str(), nullptr), NO_ERROR) << "case " << i;
        } else {
            HFILE hf = 0;
            ULONG action = 0;
            ASSERT_EQ(DosOpen(name.c_str(), &hf, &action, 0, FILE_NORMAL, OPEN_ACTION_CREATE_IF_NEW,
                              OPEN_ACCESS_WRITEONLY | OPEN_SHARE_DENYNONE, nullptr),
                      NO_ERROR)
                << "case " << i;
            DosClose(hf);
        }
        struct stat st;
        ASSERT_EQ(stat(posix.c_str(), &st), 0) << "case " << i << ": " << posix << " was not made";
        EXPECT_EQ(S_ISDIR(st.st_mode), c.directory) << "case " << i;
        EXPECT_EQ(c.directory ? DosDeleteDir(name.c_str()) : DosDelete(name.c_str()), NO_ERROR) << "case " << i;
        EXPECT_NE(stat(posix.c_str(), &st), 0) << "case " << i;
    }
}

// Current directories come and go in the code page; the real working
// directory follows in UTF-8.
TEST_F(CodePageNames, CurrentDirectoriesInTheCodePage) {
    ASSERT_EQ(mkdir((root + "/\u30bd").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/\u30bd/Fu\u00df").c_str(), 0755), 0);
    struct Case {
        const char* codePages;
        const char* change;
        string current;  // DosQueryCurrentDir of C:
    };
    const Case cases[] = {
        {"932,437", "C:\\\x83\x5c", "\x83\x5c"},
        {"932,437", "C:\\\x83\x5c\\Fu%{DF}", "\x83\x5c\\Fu%{DF}"},
        {"850,437", "C:\\%{30BD}\\Fu\xe1", "%{30BD}\\Fu\xe1"},
        {"850,437", "..", "%{30BD}"},
    };
    ULONG disk = 0, map = 0;
    ASSERT_EQ(DosQueryCurrentDisk(&disk, &map), NO_ERROR);
    ASSERT_EQ(DosSetDefaultDisk(3), NO_ERROR);
    for (size_t i = 0; i < std::size(cases); ++i) {
        setenv("OS2_CODEPAGES", cases[i].codePages, 1);
        ASSERT_EQ(DosSetCurrentDir(cases[i].change), NO_ERROR) << "case " << i;
        BYTE buffer[CCHMAXPATH];
        memset(buffer, 0xCC, sizeof buffer);
        ULONG size = sizeof buffer;
        ASSERT_EQ(DosQueryCurrentDir(3, buffer, &size), NO_ERROR) << "case " << i;
        EXPECT_EQ(string(reinterpret_cast<char*>(buffer)), cases[i].current) << "case " << i;
    }
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    char expected[PATH_MAX];
    ASSERT_NE(realpath((root + "/\u30bd").c_str(), expected), nullptr);
    EXPECT_EQ(string(cwd), string(expected));
}

// A drive whose target folder has a name the code page cannot hold: the
// target stays the file system's, and only what lies below it travels in
// the code page.
TEST_F(CodePageNames, DriveTargetsKeepTheirOwnNames) {
    const string target = root + "/\u8a9e Fu\u00df";
    ASSERT_EQ(mkdir(target.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((target + "/M\u00fcsik").c_str(), 0755), 0);
    ASSERT_TRUE(fixtures::WriteText(target + "/M\u00fcsik/T.ABX", "x"));
    setenv("OS2_DRIVES", dir.Write("drives2", "D: dir " + target + "\n").c_str(), 1);
    PlatformReloadDrives();
    setenv("OS2_CODEPAGES", "850,437", 1);
    char kind[8], where[CCHMAXPATH * 2];
    ASSERT_EQ(PlatformQueryDrive('D', kind, sizeof kind, where, sizeof where), NO_ERROR);
    EXPECT_EQ(string(where), target) << "the tools see the target as the file system names it";
    FILESTATUS3 status;
    EXPECT_EQ(DosQueryPathInfo("D:\\M\x81sik\\T.ABX", FIL_STANDARD, &status, sizeof status), NO_ERROR);
    ASSERT_EQ(DosSetCurrentDir("D:\\M\x81sik"), NO_ERROR);
    BYTE current[CCHMAXPATH];
    ULONG size = sizeof current;
    ASSERT_EQ(DosQueryCurrentDir(4, current, &size), NO_ERROR);
    EXPECT_STREQ(reinterpret_cast<char*>(current), "M\x81sik");
    FILEFINDBUF3 found;
    HDIR h = HDIR_CREATE;
    ULONG count = 1;
    ASSERT_EQ(DosFindFirst("D:*.ABX", &h, FILE_NORMAL, &found, sizeof found, &count, FIL_STANDARD), NO_ERROR);
    EXPECT_STREQ(found.achName, "T.ABX");
    DosFindClose(h);
}

// Environment values and program arguments reach the system in the code
// page.
TEST_F(CodePageNames, EnvironmentAndArgumentsInTheCodePage) {
    struct Case {
        const char* codePages;
        string value;
        string seen;
    };
    const Case cases[] = {
        {"932,437", "/mm/\u8a9e\\x", "/mm/\x8c\xea\\x"},
        {"850,437", "/mm/Fu\u00df;/other", "/mm/Fu\xe1;/other"},
        {"850,437", "/mm/\u8a9e", "/mm/%{8A9E}"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        setenv("OS2_CODEPAGES", cases[i].codePages, 1);
        setenv("AUDIGRAB_NAMES_TEST", cases[i].value.c_str(), 1);
        PCSZ value = nullptr;
        ASSERT_EQ(DosScanEnv("AUDIGRAB_NAMES_TEST", &value), NO_ERROR) << "case " << i;
        EXPECT_EQ(string(value), cases[i].seen) << "case " << i;
        string argument = cases[i].value;
        char* argv[] = {const_cast<char*>("prog"), argument.data(), nullptr};
        char** converted = CrtArgumentsInCodePage(2, argv);
        ASSERT_NE(converted, nullptr);
        EXPECT_STREQ(converted[0], "prog");
        EXPECT_EQ(string(converted[1]), cases[i].seen) << "case " << i;
        EXPECT_EQ(converted[2], nullptr);
        EXPECT_EQ(argument, cases[i].value) << "argv itself is left as it was";
    }
    unsetenv("AUDIGRAB_NAMES_TEST");
}

// A name that does not fit the find record in the code page's form is not
// listed (it could not be opened again); the same name fits in 932.
TEST_F(CodePageNames, NamesTooLongForTheFindRecordAreLeftOut) {
    string name;
    for (int i = 0; i < 80; ++i) name += "\u8a9e";  // 240 bytes of UTF-8
    ASSERT_TRUE(fixtures::WriteText(root + "/" + name, "x"));
    ASSERT_TRUE(fixtures::WriteText(root + "/short", "x"));
    setenv("OS2_CODEPAGES", "850,437", 1);
    EXPECT_EQ(List(), std::vector<string>{"short"});  // 80 escapes of 8 bytes
    setenv("OS2_CODEPAGES", "932,437", 1);
    std::vector<string> names = List();
    ASSERT_EQ(names.size(), 2u);
    string sjis;
    for (int i = 0; i < 80; ++i) sjis += "\x8c\xea";
    EXPECT_TRUE(names[0] == sjis || names[1] == sjis);
}

// A symbolic link to a directory is listed as a system entry, so a listing
// of directories (without the system bit) never hands one out; the
// identity level tells every name of one directory apart from another.
TEST_F(CodePageNames, DirectoryLinksAreSystemEntriesAndShareTheirIdentity) {
    ASSERT_EQ(mkdir((root + "/real").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((root + "/other").c_str(), 0755), 0);
    ASSERT_EQ(symlink("real", (root + "/link").c_str()), 0);
    ASSERT_EQ(symlink("..", (root + "/real/up").c_str()), 0);
    std::vector<string> dirs = List(MUST_HAVE_DIRECTORY | FILE_DIRECTORY);
    std::sort(dirs.begin(), dirs.end());
    EXPECT_EQ(dirs, (std::vector<string>{"other", "real"}));
    std::vector<string> all = List(MUST_HAVE_DIRECTORY | FILE_DIRECTORY | FILE_SYSTEM);
    std::sort(all.begin(), all.end());
    EXPECT_EQ(all, (std::vector<string>{"link", "other", "real"}));

    FILEID real, link, up, other;
    for (FILEID* id : {&real, &link, &up, &other}) memset(id, 0xCC, sizeof *id);
    ASSERT_EQ(DosQueryPathInfo("C:\\real", FIL_QUERYFILEID, &real, sizeof real), NO_ERROR);
    ASSERT_EQ(DosQueryPathInfo("C:\\link", FIL_QUERYFILEID, &link, sizeof link), NO_ERROR);
    ASSERT_EQ(DosQueryPathInfo("C:\\real\\up\\real", FIL_QUERYFILEID, &up, sizeof up), NO_ERROR);
    ASSERT_EQ(DosQueryPathInfo("C:\\other", FIL_QUERYFILEID, &other, sizeof other), NO_ERROR);
    EXPECT_EQ(memcmp(&real, &link, sizeof real), 0);
    EXPECT_EQ(memcmp(&real, &up, sizeof real), 0);
    EXPECT_NE(memcmp(&real, &other, sizeof real), 0);
    struct stat st;
    ASSERT_EQ(stat((root + "/real").c_str(), &st), 0);
    EXPECT_EQ(real.idNode[0] | (static_cast<unsigned long long>(real.idNode[1]) << 32),
              static_cast<unsigned long long>(st.st_ino));

    FILEID small;
    EXPECT_EQ(DosQueryPathInfo("C:\\real", FIL_QUERYFILEID, &small, sizeof small - 1),
              (APIRET)ERROR_BUFFER_OVERFLOW);
    EXPECT_EQ(DosQueryPathInfo("C:\\missing", FIL_QUERYFILEID, &small, sizeof small),
              (APIRET)ERROR_FILE_NOT_FOUND);
}

}  // namespace

// The edges of what reads as UTF-8 and as an escape, each way. A POSIX
// name's bytes are a character exactly when they are well-formed UTF-8 (no
// overlong form, no surrogate, nothing past U+10FFFF, nothing cut short);
// any other byte is escaped alone. A system's name holds an escape only
// where one is complete and stands for a byte above 0x7F or a character
// other than NUL and "/"; anything else is plain text.
TEST_F(CodePageNames, TheEdgesOfUtf8AndOfEscapesConvertExactly) {
    struct Case {
        const char* codePages;
        string from;
        string to;
    };
    const Case toCodePage[] = {  // a POSIX name in UTF-8 -> its form in the code page
        {"850,437", "\xC1\xBF", "%{xC1}%{xBF}"},
        {"850,437", "\xC2\x80", "%{80}"},
        {"850,437", "\xDF\xBF", "%{7FF}"},
        {"850,437", "\xE0\x9F\xBF", "%{xE0}%{x9F}%{xBF}"},
        {"850,437", "\xE0\xA0\x80", "%{800}"},
        {"850,437", "\xED\x9F\xBF", "%{D7FF}"},
        {"850,437", "\xED\xA0\x80", "%{xED}%{xA0}%{x80}"},
        {"850,437", "\xEF\xBF\xBF", "%{FFFF}"},
        {"850,437", "\xF0\x8F\xBF\xBF", "%{xF0}%{x8F}%{xBF}%{xBF}"},
        {"850,437", "\xF0\x90\x80\x80", "%{10000}"},
        {"850,437", "\xF4\x8F\xBF\xBF", "%{10FFFF}"},
        {"850,437", "\xF4\x90\x80\x80", "%{xF4}%{x90}%{x80}%{x80}"},
        {"850,437", "\xF5\x80", "%{xF5}%{x80}"},
        {"850,437", "a\xE3\x81", "a%{xE3}%{x81}"},
        {"850,437", "\xE3\x81" "A", "%{xE3}%{x81}A"},
        {"850,437", "\xF0\x9F\x98" "A", "%{xF0}%{x9F}%{x98}A"},
        {"850,437", "%{", "%{25}{"},
        {"850,437", "%x%", "%x%"},
        {"850,437", "\\/", "\\/"},
        {"850,437", "\xC3\xA9", "\x82"},
        {"932,437", "\xE3\x81\x82", "\x82\xA0"},
        {"932,437", "\xE2\x80\x95", "%{2015}"},
        {"932,437", "\xC3\xA9", "%{E9}"},
    };
    for (size_t i = 0; i < std::size(toCodePage); ++i) {
        const Case& c = toCodePage[i];
        setenv("OS2_CODEPAGES", c.codePages, 1);
        char name[CCHMAXPATH];
        ASSERT_EQ(PlatformNameToCodePage(c.from.c_str(), name, sizeof name), NO_ERROR) << "case " << i;
        EXPECT_EQ(string(name), c.to) << "case " << i;
    }
    const Case toPosix[] = {  // a name the system makes -> the name the file system holds
        {"850,437", "%{x80}", "\x80"},
        {"850,437", "%{xff}", "\xFF"},
        {"850,437", "%{x7F}", "%{x7F}"},
        {"850,437", "%{xG0}", "%{xG0}"},
        {"850,437", "%{x8}", "%{x8}"},
        {"850,437", "%{41}", "A"},
        {"850,437", "%{000041}", "A"},
        {"850,437", "%{0000041}", "%{0000041}"},
        {"850,437", "%{0}", "%{0}"},
        {"850,437", "%{2F}", "%{2F}"},
        {"850,437", "%{D7FF}", "\xED\x9F\xBF"},
        {"850,437", "%{D800}", "%{D800}"},
        {"850,437", "%{DFFF}", "%{DFFF}"},
        {"850,437", "%{10FFFF}", "\xF4\x8F\xBF\xBF"},
        {"850,437", "%{110000}", "%{110000}"},
        {"850,437", "%{}", "%{}"},
        {"850,437", "%{41", "%{41"},
        {"850,437", "%{8a9e}", "\xE8\xAA\x9E"},
        {"850,437", "%{%{41}", "%{A"},
        {"850,437", "a%", "a%"},
        {"850,437", "\x82", "\xC3\xA9"},
        {"932,437", "\x82\xA0", "\xE3\x81\x82"},
        {"932,437", "a\x82", "a\x82"},
        {"932,437", "\xB1", "\xEF\xBD\xB1"},
        {"932,437", "\x82%{41}", "\x82%{41}"},
    };
    for (size_t i = 0; i < std::size(toPosix); ++i) {
        const Case& c = toPosix[i];
        setenv("OS2_CODEPAGES", c.codePages, 1);
        ASSERT_EQ(DosCreateDir(("C:\\" + c.from).c_str(), nullptr), NO_ERROR) << "case " << i;
        EXPECT_EQ(rmdir((root + "/" + c.to).c_str()), 0) << "case " << i;
    }
}

// A character converts the same way each time it comes, in either
// direction: read twice in one name, and in a second name after it, each
// occurrence has the form the first had, also for characters the code page
// cannot hold.
TEST_F(CodePageNames, EachCharacterConvertsTheSameEveryTime) {
    struct Case {
        const char* codePages;
        string utf8;
        string form;  // in the code page
    };
    const Case cases[] = {
        {"932,437", "\u8a9e", "\x8c\xea"},
        {"932,437", "\uff71", "\xb1"},
        {"932,437", "\U0001F600", "%{1F600}"},
        {"850,437", "\u00df", "\xe1"},
        {"850,437", "\u00e9", "\x82"},
        {"850,437", "\u8a9e", "%{8A9E}"},
        {"850,437", "\U0001F600", "%{1F600}"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        setenv("OS2_CODEPAGES", c.codePages, 1);
        for (int round = 0; round < 2; ++round) {
            string utf8 = "a" + c.utf8 + "b" + c.utf8 + std::to_string(round);
            string form = "a" + c.form + "b" + c.form + std::to_string(round);
            char name[CCHMAXPATH];
            ASSERT_EQ(PlatformNameToCodePage(utf8.c_str(), name, sizeof name), NO_ERROR) << "case " << i;
            EXPECT_EQ(string(name), form) << "case " << i << " round " << round;
            ASSERT_EQ(DosCreateDir(("C:\\" + form).c_str(), nullptr), NO_ERROR) << "case " << i;
            struct stat st;
            EXPECT_EQ(stat((root + "/" + utf8).c_str(), &st), 0) << "case " << i << " round " << round;
            ASSERT_EQ(rmdir((root + "/" + utf8).c_str()), 0) << "case " << i;
        }
    }
}
