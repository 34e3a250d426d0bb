// Robustness of dialog templates: mutated versions of the companion's About
// box template and of a template using every statement either make
// WinDlgBox refuse the dialog (DID_ERROR, the procedure never called) or
// build a box that closes when its procedure ends it, with no window or
// widget left behind.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include <deque>
#include <string>

#include "os2/dos.h"
#include "os2/platform.h"
#include "os2/pm.h"
#include "tests/robustness/mutate.h"

namespace {

constexpr ULONG kAboutTemplate = 200;  // compiled in from the companion's about.dlg
constexpr ULONG kFirstFreshId = 1000;
constexpr ULONG kDismissResult = 77;
constexpr ULONG kNoHandle = 0;
// Handles past the last dialog swept for leftovers: more than any mutated
// template here has controls.
constexpr ULONG kHandleSweep = 4096;

// Every statement and lexical form of the format, in the process code page.
const char kAllForms[] =
    "// every statement\n"
    "DLGTEMPLATE 7 PRELOAD FIXED\n"
    "{\n"
    "  DIALOG \"All \"\"forms\"\"\\n\\t\\\\\", 7, 0x10, 5L, 120, 90U, WS_VISIBLE | NOT WS_VISIBLE | "
    "FS_DLGBORDER, FCF_TITLEBAR | FCF_SYSMENU\n"
    "  {\n"
    "    LTEXT \"left\", 1, 2, 70, 40, 8\n"
    "    CTEXT \"centre\", 2, 44, 70, 40, 8, DT_VCENTER\n"
    "    RTEXT \"right\", 3, 86, 70, 30, 8, NOT WS_VISIBLE | DT_WORDBREAK\n"
    "    GROUPBOX \"group\", 4, 1, 20, 118, 45\n"
    "    PUSHBUTTON \"~Push\", 5, 10, 4, 40, 12, WS_DISABLED\n"
    "    DEFPUSHBUTTON \"Default\", 6, 60, 4, 40, 12\n"
    "    CONTROL \"generic\", 8, 5, 30, 60, 10, WC_STATIC, SS_TEXT | DT_RIGHT | DT_BOTTOM | WS_GROUP | "
    "WS_VISIBLE\n"
    "    /* a comment */ CONTROL \"b\", 9, 70, 30, 30, 10, WC_BUTTON, BS_PUSHBUTTON | WS_TABSTOP | WS_VISIBLE\n"
    "  }\n"
    "}\n";

// Inputs that once broke the window layer or sit at the edge of what it
// takes, kept as rows: whether a box is built or the template refused.
struct Row {
    const char* text;  // %d: the template id
    bool builds;
};
const Row kRegressions[] = {
    // Positions and sizes beyond the 16-bit range of template fields once
    // overflowed the conversion to pels and the placement on the screen.
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0, 0, 4294967295, 4294967295 BEGIN END END\n", false},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF BEGIN END END\n", false},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 2147483647, 2147483647, 10, 10 BEGIN END END\n", false},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0x80000000, 0x80000000, 10, 10 BEGIN END END\n", false},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0, 0, 100, 100 BEGIN "
     "LTEXT \"x\", 2, 2147483647, 2147483647, 2147483647, 2147483647 END END\n", false},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0, 0, 100, 100 BEGIN "
     "LTEXT \"x\", 2, 0x80000000, 0x80000000, 0x80000000, 0x80000000 END END\n", false},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0, 0, 32768, 10 BEGIN END END\n", false},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 32767, 32767, 32767, 32767 BEGIN "
     "LTEXT \"x\", 2, 32767, 32767, 32767, 32767 END END\n", true},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0, 0, 0, 0 BEGIN LTEXT \"x\", 2, 0, 0, 0, 0 END END\n", true},
    // A double-byte lead byte as the last byte of the text, or before a quote.
    {"CODEPAGE 932 DLGTEMPLATE %d BEGIN DIALOG \"\x81", false},
    {"CODEPAGE 932 DLGTEMPLATE %d BEGIN DIALOG \"\x81\"\"\", 1, 0, 0, 10, 10 BEGIN END END\n", false},
    // A comment that never closes ends the text; a lone slash is no token.
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0, 0, 10, 10 BEGIN END END /*", true},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\", 1, 0, 0, 10, 10 BEGIN END END /", false},
    {"DLGTEMPLATE %d BEGIN DIALOG \"a\\", false},
    {"", false},
};

HAB g_hab = 0;
HMQ g_hmq = 0;
HWND g_dialog = kNoHandle;
bool g_postClose = false;

// Ends the box at once: by WinDismissDlg inside WM_INITDLG, or by a posted
// WM_CLOSE that the default procedure turns into DID_CANCEL once shown.
MRESULT EXPENTRY CloseAtOnce(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    if (msg == WM_INITDLG) {
        g_dialog = hwnd;
        if (g_postClose) {
            WinPostMsg(hwnd, WM_CLOSE, MPVOID, MPVOID);
        } else {
            WinDismissDlg(hwnd, kDismissResult);
        }
        return MRFROMLONG(FALSE);
    }
    return WinDefDlgProc(hwnd, msg, mp1, mp2);
}

class PmEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        g_hab = WinInitialize(0);
        ASSERT_NE(g_hab, 0u);
        g_hmq = WinCreateMsgQueue(g_hab, 0);
        ASSERT_NE(g_hmq, 0u);
    }
    void TearDown() override {
        EXPECT_TRUE(WinDestroyMsgQueue(g_hmq));
        EXPECT_TRUE(WinTerminate(g_hab));
    }
};

const auto* g_env = ::testing::AddGlobalTestEnvironment(new PmEnvironment);

std::string WithId(std::string text, const std::string& from, ULONG id) {
    size_t at = text.find(from);
    if (at != std::string::npos) text.replace(at, from.size(), "DLGTEMPLATE " + std::to_string(id));
    return text;
}

int LiveWidgets() {
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return static_cast<int>(QApplication::allWidgets().size());
}

class DialogRobustness : public ::testing::Test {
protected:
    // Registers `text` under a fresh id, runs it and checks the outcome.
    void RunCase(const std::string& label, const std::string& text) {
        ULONG id = nextId_++;
        kept_.push_back(text);
        const std::string& data = kept_.back();
        PlatformRegisterResource(0, RT_DIALOG, id, data.data(), static_cast<ULONG>(data.size()));
        g_dialog = kNoHandle;
        g_postClose = (id & 1) != 0;
        int widgets = LiveWidgets();
        ULONG result = WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, CloseAtOnce, 0, id, nullptr);
        if (g_dialog == kNoHandle) {
            EXPECT_EQ(result, ULONG(DID_ERROR)) << label << ": refused without the procedure";
        } else {
            EXPECT_EQ(result, g_postClose ? ULONG(DID_CANCEL) : kDismissResult) << label;
            if (firstDialog_ == kNoHandle) firstDialog_ = g_dialog;
            lastDialog_ = g_dialog;
            for (ULONG h = g_dialog; h < g_dialog + kHandleSweep; ++h)
                ASSERT_FALSE(WinIsWindow(g_hab, h)) << label << ": window " << h << " left behind";
            ++built_;
        }
        EXPECT_EQ(LiveWidgets(), widgets) << label << ": widgets left behind";
    }

    void TearDown() override {
        if (firstDialog_ == kNoHandle) return;
        for (ULONG h = firstDialog_; h < lastDialog_; ++h) ASSERT_FALSE(WinIsWindow(g_hab, h)) << "window " << h;
    }

    static std::deque<std::string> kept_;  // registered resources live for the process
    static ULONG nextId_;
    ULONG firstDialog_ = kNoHandle;
    ULONG lastDialog_ = kNoHandle;
    int built_ = 0;
};

std::deque<std::string> DialogRobustness::kept_;
ULONG DialogRobustness::nextId_ = kFirstFreshId;

TEST_F(DialogRobustness, ValidTemplatesBuildAndClose) {
    ULONG size = 0;
    PVOID data = nullptr;
    ASSERT_EQ(DosQueryResourceSize(0, RT_DIALOG, kAboutTemplate, &size), NO_ERROR);
    ASSERT_EQ(DosGetResource(0, RT_DIALOG, kAboutTemplate, &data), NO_ERROR);
    std::string about(static_cast<const char*>(data), size);
    DosFreeResource(data);
    for (int i = 0; i < 2; ++i) {
        RunCase("about " + std::to_string(i), WithId(about, "DLGTEMPLATE 200", nextId_));
        RunCase("all forms " + std::to_string(i), WithId(kAllForms, "DLGTEMPLATE 7", nextId_));
    }
    EXPECT_EQ(built_, 4) << "every valid template builds a box";
}

TEST_F(DialogRobustness, RegressionRowsFailCleanlyOrClose) {
    for (size_t i = 0; i < sizeof(kRegressions) / sizeof(kRegressions[0]); ++i) {
        std::string text = kRegressions[i].text;
        size_t at = text.find("%d");
        if (at != std::string::npos) text.replace(at, 2, std::to_string(nextId_));
        int before = built_;
        RunCase("regression " + std::to_string(i), text);
        EXPECT_EQ(built_ > before, kRegressions[i].builds) << "regression " << i;
    }
}

TEST_F(DialogRobustness, MutatedTemplatesFailCleanlyOrClose) {
    ULONG size = 0;
    PVOID data = nullptr;
    ASSERT_EQ(DosQueryResourceSize(0, RT_DIALOG, kAboutTemplate, &size), NO_ERROR);
    ASSERT_EQ(DosGetResource(0, RT_DIALOG, kAboutTemplate, &data), NO_ERROR);
    const std::string about(static_cast<const char*>(data), size);
    DosFreeResource(data);
    constexpr int kCases = 2000;
    robust::Rng rng(0xD1A1065EEDull);
    for (int i = 0; i < kCases; ++i) {
        bool useAbout = (i % 2) == 0;
        std::string valid = useAbout ? WithId(about, "DLGTEMPLATE 200", nextId_)
                                     : WithId(kAllForms, "DLGTEMPLATE 7", nextId_);
        std::string text = robust::MutateMany(valid, rng, 1 + static_cast<int>(rng.Below(3)));
        RunCase("mutation " + std::to_string(i) + (useAbout ? " of about" : " of all forms"), text);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(built_, 0) << "some mutations still build a box";
    EXPECT_LT(built_, kCases) << "some mutations are refused";
}

}  // namespace
