// The registry of installed IOProcs: where it is found, what a line may say,
// and that every faulty line is skipped (explained only with diagnostics on)
// while the others still work. Modules are the real ones the build makes.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "os2/mmio.h"
#include "os2/mmioreg.h"
#include "os2/platform.h"
#include "tests/common/fixtures.h"

namespace fs = std::filesystem;

namespace {

const FOURCC kCdda = mmioFOURCC('C', 'D', 'D', 'A');
const std::string kLib = std::string(AUDIGRAB_BUILD_DIR) + "/lib";
const std::string kModule = kLib + "/audigrab.so";
// A real shared library without MMIOENTRY.
const std::string kNoEntryModule = kLib + "/libos2doscalls.so";

// An environment variable as the test found it, put back afterwards.
struct SavedVar {
    std::string name;
    bool had = false;
    std::string value;
    explicit SavedVar(const char* n) : name(n) {
        const char* v = getenv(n);
        // An unset variable and one set to the empty string are kept apart: had is false for the
        // first alone, so Restore unsets the one and sets the other back to its empty value.
        had = v != nullptr;
        if (v) value = v;
    }
    void Restore() const {
        if (had) setenv(name.c_str(), value.c_str(), 1);
        else unsetenv(name.c_str());
    }
};

class Registry : public ::testing::Test {
protected:
    SavedVar ini_{"MMPM2_INI"};
    SavedVar diag_{"OS2_DIAG"};
    fs::path dir_;

    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "mmio-registry-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        unsetenv("OS2_DIAG");
    }
    void TearDown() override {
        std::error_code ec;
        // The error_code form does not throw when the removal fails, so the two variables are
        // still restored. The reload comes last because it must see the restored MMPM2_INI; done
        // earlier, it could leave the next test with the registry of this one.
        fs::remove_all(dir_, ec);
        ini_.Restore();
        diag_.Restore();
        PlatformReloadIOProcs();
    }

    // Writes a registry file, points MMPM2_INI at it and makes MMIO read it.
    std::string Use(const std::string& text) {
        std::string path = (dir_ / "mmpm2.ini").string();
        // The unnamed stream is destroyed at the end of this statement, which flushes and closes
        // the file before the reload. A named stream could still hold the text in its buffer while
        // MMIO reads.
        std::ofstream(path, std::ios::binary) << text;
        setenv("MMPM2_INI", path.c_str(), 1);
        PlatformReloadIOProcs();
        return path;
    }

    // Loads the registry in use with diagnostics on or off; returns stderr.
    std::string Load(bool diagnostics) {
        if (diagnostics) setenv("OS2_DIAG", "1", 1);
        else unsetenv("OS2_DIAG");
        // The order matters: first the variable, then the reload, then the capture around the
        // lookup. Callers expect the messages about faulty lines in this capture, so they count on
        // the registry being read by the lookup and not by the reload.
        PlatformReloadIOProcs();
        testing::internal::CaptureStderr();
        mmioInstallIOProc(kCdda, nullptr, MMIO_FINDPROC);
        std::string err = testing::internal::GetCapturedStderr();
        unsetenv("OS2_DIAG");
        return err;
    }

    static PMMIOPROC Find(FOURCC fcc) { return mmioInstallIOProc(fcc, nullptr, MMIO_FINDPROC); }

    // The built-in storage systems work whatever the registry holds.
    static void ExpectBuiltInsWork() {
        // A memory file over four bytes, of which two are written. A failed ASSERT leaves this
        // helper, not the test that called it, so the caller's next lines still run.
        char block[4] = {};
        MMIOINFO info{};
        info.pchBuffer = block;
        info.cchBuffer = sizeof block;
        HMMIO h = mmioOpen(nullptr, &info, MMIO_CREATE | MMIO_READWRITE);
        ASSERT_NE(h, 0u);
        EXPECT_EQ(mmioWrite(h, "ok", 2), 2);
        EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
        EXPECT_NE(Find(FOURCC_DOS), nullptr);
    }
};

TEST_F(Registry, TheBuildsRegistryListsTheCddaIOProc) {
    // The environment of every test points MMPM2_INI at the build's registry.
    ASSERT_NE(ini_.value, "");
    PlatformReloadIOProcs();
    PMMIOPROC proc = Find(kCdda);
    ASSERT_NE(proc, nullptr);
    MMFORMATINFO fi{};
    EXPECT_EQ(proc(nullptr, MMIOM_GETFORMATINFO, (LPARAM)&fi, 0), MMIO_SUCCESS);
    EXPECT_EQ(fi.fccIOProc, kCdda);
}

TEST_F(Registry, MissingOrEmptyRegistryMeansNoInstalledIOProcs) {
    struct Case {
        const char* what;
        bool create;
        const char* text;
        const char* diagnostic;  // expected in stderr with diagnostics on
    } cases[] = {
        {"missing", false, "", "no registry"},
        {"empty", true, "", nullptr},
        {"comments only", true, "# nothing\n\n   # here\r\n", nullptr},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        // Use creates the file and reloads even in the missing case; removing the file afterwards
        // is enough, because Load reloads again before it looks anything up.
        std::string path = Use(c.text);
        if (!c.create) fs::remove(path);
        EXPECT_EQ(Load(false), "") << "case " << i << " " << c.what << ": quiet without diagnostics";
        std::string err = Load(true);
        if (c.diagnostic) {
            EXPECT_NE(err.find(c.diagnostic), std::string::npos) << "case " << i << ": " << err;
        }
        EXPECT_EQ(Find(kCdda), nullptr) << "case " << i;
        ExpectBuiltInsWork();
    }
}

// The quotes around DOS keep the trailing blank that belongs to its four-character code. The last
// row repeats CDDA with a module that has no MMIOENTRY, yet the message wanted is about the
// earlier line, and the first line's procedure must stay in place.
TEST_F(Registry, EachFaultyLineIsSkippedAndTheOthersStillWork) {
    struct Case {
        const char* what;
        std::string line;
        const char* diagnostic;
    } cases[] = {
        {"too few fields", "ABCD x.so fileformat audio", "expected"},
        {"too many fields", "ABCD x.so fileformat audio ABC extra", "expected"},
        {"long code", "ABCDE x.so fileformat audio ABC", "four-character"},
        {"bad type", "ABCD x.so fileformats audio ABC", "type"},
        {"bad media", "ABCD x.so fileformat noise ABC", "media"},
        {"long extension", "ABCD x.so fileformat audio ABCDE", "extension"},
        {"dotted extension", "ABCD x.so fileformat audio .AB", "extension"},
        {"open quote", "\"ABCD x.so fileformat audio ABC", "quote"},
        {"missing module", "ABCD " + (fs::path(AUDIGRAB_BUILD_DIR) / "no-such.so").string() +
                               " fileformat audio ABC", "no-such.so"},
        {"module without MMIOENTRY", "ABCD " + kNoEntryModule + " fileformat audio ABC",
         "MMIOENTRY"},
        {"built-in code", "\"DOS \" " + kModule + " storagesystem unknown -", "built in"},
        {"code twice", "CDDA " + kNoEntryModule + " fileformat audio XYZ", "earlier line"},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
        const Case& c = cases[i];
        // The faulty line sits between two good ones.
        Use("CDDA \"" + kModule + "\" fileformat audio CDA\n" + c.line + "\n" +
            "\"AB\" " + kModule + " fileformat audio AB\n");
        EXPECT_EQ(Load(false), "") << "case " << i << " " << c.what;
        std::string err = Load(true);
        // The good lines are numbers 1 and 3 of the file and the case is number 2, so the number
        // in the message shows that the right line was skipped; the checks for :1: and :3: show
        // that its neighbours drew no complaint.
        EXPECT_NE(err.find(":2: skipped"), std::string::npos) << "case " << i << " " << c.what << ": " << err;
        EXPECT_NE(err.find(c.diagnostic), std::string::npos) << "case " << i << " " << c.what << ": " << err;
        EXPECT_EQ(err.find(":1:"), std::string::npos) << "case " << i << ": " << err;
        EXPECT_EQ(err.find(":3:"), std::string::npos) << "case " << i << ": " << err;
        EXPECT_NE(Find(kCdda), nullptr) << "case " << i;
        // A code shorter than four characters is filled up with blanks, so AB is looked up as 'A',
        // 'B', ' ', ' '. Both good lines name one module, hence the equal pointers.
        EXPECT_EQ(Find(mmioFOURCC('A', 'B', ' ', ' ')), Find(kCdda))
            << "case " << i << ": the code after the fault, from the same module loaded once";
        EXPECT_EQ(Find(mmioFOURCC('A', 'B', 'C', 'D')), nullptr) << "case " << i;
        ExpectBuiltInsWork();
    }
}

TEST_F(Registry, FieldsSplitAtEveryBlankWhereverItFalls) {
    // The module path grows a byte a case ("//" is "/"), so that the blanks
    // after it fall at every place of an eight-byte step.
    for (size_t k = 0; k < 18; ++k) {
        // Worked for k = 4: 4 % 3 is 1, so the separator is one blank; the module gets four extra
        // slashes, the first line no trailing tab, and in the second line five blanks follow AB
        // and the extension is a single X. At k = 3 the extension has four letters, a length that
        // must still be accepted.
        const std::string sep = k % 3 == 0 ? "\t" : k % 3 == 1 ? " " : " \t ";
        const std::string module = std::string(k, '/') + kModule;
        Use("CDDA" + sep + module + sep + "fileformat" + sep + "audio" + sep + "CDA" + std::string(k % 2, '\t') + "\n" +
            "AB" + std::string(k + 1, ' ') + module + " fileformat audio " + std::string(k % 4 + 1, 'X') + sep +
            "# a comment\n");
        // With diagnostics on, silence means that neither line was skipped, and that the comment
        // closing the second line was not taken for a sixth field.
        EXPECT_EQ(Load(true), "") << "case " << k << ": every line sound";
        EXPECT_NE(Find(kCdda), nullptr) << "case " << k;
        EXPECT_EQ(Find(mmioFOURCC('A', 'B', ' ', ' ')), Find(kCdda)) << "case " << k;
    }
}

TEST_F(Registry, RelativeModulePathsCountFromTheRegistryFile) {
    fs::create_directories(dir_ / "mods");
    fs::create_symlink(kModule, dir_ / "mods" / "cdda.so");
    // Found from the registry file's folder, not from the working directory.
    std::string cwd = fs::current_path().string();
    // From the root, the module would be sought as /mods/cdda.so if the working directory counted.
    // The checks before the second chdir are EXPECTs, since an ASSERT failing there would leave
    // the test with the directory still changed for the tests that follow.
    ASSERT_EQ(chdir("/"), 0);
    Use("# relative\r\nCDDA\tmods/cdda.so\tfileformat\taudio\tCDA\r\n");
    std::string err = Load(true);
    EXPECT_EQ(err.find("skipped"), std::string::npos) << err;
    PMMIOPROC proc = Find(kCdda);
    EXPECT_NE(proc, nullptr);
    ASSERT_EQ(chdir(cwd.c_str()), 0);

    // The same module under the build's absolute path is the same module.
    Use("CDDA " + kModule + " fileformat audio CDA\n");
    EXPECT_EQ(Find(kCdda), proc) << "a module is loaded once per process";
}

TEST_F(Registry, ExtensionsMatchWithoutRegardToCase) {
    Use("CDDA " + kModule + " fileformat audio cda\n");
    fs::path file = dir_ / "Song.Cda";
    std::ofstream(file) << "not even a descriptor";
    MMFORMATINFO fi{};
    FOURCC ss = 0;
    std::string name = file.string();
    // The text in the file is no descriptor, so the format has to come from the extension: cda in
    // the registry, .Cda on the file.
    ASSERT_EQ(mmioIdentifyFile(name.data(), nullptr, &fi, &ss, 0, MMIO_NOIDENTIFY), (ULONG)MMIO_SUCCESS);
    EXPECT_EQ(fi.fccIOProc, kCdda);
    EXPECT_EQ(ss, FOURCC_DOS);
}

// Types, media and extensions are ASCII whatever the locale of the program:
// in a Turkish one the C library folds neither "I" to "i" nor "i" to "I".
TEST_F(Registry, LinesReadTheSameInEveryLocale) {
    fixtures::CtypeLocale turkish("tr_TR.UTF-8");
    if (!turkish.Made()) GTEST_SKIP() << "no localedef or source to make tr_TR.UTF-8";
    // FILEFORMAT, AUDIO and cdi each contain the letter that Turkish folds differently, so a
    // comparison that followed the locale could refuse the line or miss one of the two names
    // below.
    Use("CDDA " + kModule + " FILEFORMAT AUDIO cdi\n");
    EXPECT_NE(Find(kCdda), nullptr) << "the line is read";
    for (const char* name : {"Song.CDI", "song.cdi"}) {
        fs::path file = dir_ / name;
        std::ofstream(file) << "not even a descriptor";
        MMFORMATINFO fi{};
        FOURCC ss = 0;
        std::string path = file.string();
        ASSERT_EQ(mmioIdentifyFile(path.data(), nullptr, &fi, &ss, 0, MMIO_NOIDENTIFY), (ULONG)MMIO_SUCCESS)
            << name;
        EXPECT_EQ(fi.fccIOProc, kCdda) << name;
    }
}

TEST_F(Registry, WithoutTheVariableTheUserFileElseTheOneBesideTheLibrary) {
    unsetenv("MMPM2_INI");
    char path[4096];
    fs::path user = fs::path(PlatformConfigDir()) / "mmpm2.ini";
    // This check also protects the file: the test later overwrites and removes this path, which
    // must not happen to a registry that was there before.
    ASSERT_FALSE(fs::exists(user)) << "the tests' configuration home holds no registry";
    ASSERT_EQ(PlatformIOProcRegistryPath(path, sizeof path), (APIRET)0);
    EXPECT_EQ(fs::path(path), fs::canonical(kLib) / "mmpm2.ini");
    PlatformReloadIOProcs();
    EXPECT_NE(Find(kCdda), nullptr) << "the IOProcs are found without any variable";

    fs::create_directories(user.parent_path());
    std::ofstream(user) << "# no IOProcs for this user\n";
    ASSERT_EQ(PlatformIOProcRegistryPath(path, sizeof path), (APIRET)0);
    EXPECT_EQ(std::string(path), user.string());
    PlatformReloadIOProcs();
    EXPECT_EQ(Find(kCdda), nullptr);
    // The user file lies outside dir_, so TearDown would not remove it. Left behind, it would take
    // the place of the registry beside the library and stop the next run of this test at its first
    // ASSERT.
    fs::remove(user);

    EXPECT_EQ(PlatformIOProcRegistryPath(path, 4), (APIRET)111) << "ERROR_BUFFER_OVERFLOW";
    EXPECT_EQ(PlatformIOProcRegistryPath(nullptr, 10), (APIRET)87) << "ERROR_INVALID_PARAMETER";
}

TEST_F(Registry, ReloadKeepsOpenFilesAndRunTimeInstalls) {
    Use("CDDA " + kModule + " fileformat audio CDA\n");
    PMMIOPROC cdda = Find(kCdda);
    ASSERT_NE(cdda, nullptr);
    const FOURCC mine = mmioFOURCC('M', 'I', 'N', 'E');
    // The run-time install files the module's own procedure under another code. Once the empty
    // registry is loaded, the two lookups therefore tell apart what came from a line and what came
    // from a call.
    ASSERT_EQ(mmioInstallIOProc(mine, cdda, MMIO_INSTALLPROC), cdda);
    char block[8] = {};
    MMIOINFO info{};
    info.pchBuffer = block;
    info.cchBuffer = sizeof block;
    HMMIO h = mmioOpen(nullptr, &info, MMIO_CREATE | MMIO_READWRITE);
    ASSERT_NE(h, 0u);

    Use("");
    EXPECT_EQ(Find(kCdda), nullptr);
    EXPECT_EQ(Find(mine), cdda);
    EXPECT_EQ(mmioWrite(h, "abc", 3), 3);
    EXPECT_EQ(mmioClose(h, 0), MMIO_SUCCESS);
    // A reload does not drop run-time installs, so the test has to take its own back; the call
    // returns the procedure it removed.
    EXPECT_EQ(mmioInstallIOProc(mine, nullptr, MMIO_REMOVEPROC), cdda);
}

}  // namespace
