// The About and splash box: its dialog procedure and the window helpers it
// uses.
#include <cstring>

#include "companion/companion.h"
#include "companion/dialog.h"

namespace {

// Shift-JIS texts of the Japanese mode.
const char kJapaneseBoxTitle[] =  // "このソフトウェアについて"
    "\x82\xb1\x82\xcc\x83\x5c\x83\x74\x83\x67\x83\x45\x83\x46\x83\x41\x82\xc9\x82\xc2\x82\xa2\x82\xc4";
const char kJapaneseButton[] = "\x82\xbb\x82\xa4\x82\xc5\x82\xb7\x82\xa9";  // "そうですか"

constexpr ULONG kFrameStyleBits = WS_ANIMATE | WS_TOPMOST;

MRESULT InitDialog(HWND hwnd) {
    WinSetWindowBits(hwnd, QWL_STYLE, kFrameStyleBits, kFrameStyleBits);
    CenterWindow(HWND_DESKTOP, hwnd);
    if (Settings.japanese) {
        WinSetDlgItemText(hwnd, IDB_OK, kJapaneseButton);
        WinSetWindowText(hwnd, kJapaneseBoxTitle);
    }
    return MRFROMLONG(FALSE);
}

}  // namespace

void CenterWindow(HWND reference, HWND window) {
    LONG cx, cy;
    if (reference == HWND_DESKTOP) {
        cx = WinQuerySysValue(HWND_DESKTOP, SV_CXSCREEN);
        cy = WinQuerySysValue(HWND_DESKTOP, SV_CYSCREEN);
    } else {
        SWP ref;
        if (!WinQueryWindowPos(reference, &ref)) return;
        cx = ref.cx;
        cy = ref.cy;
    }
    SWP swp;
    if (!WinQueryWindowPos(window, &swp)) return;
    WinSetWindowPos(window, HWND_TOP, cx / 2 - swp.cx / 2, cy / 2 - swp.cy / 2, 0, 0, SWP_MOVE);
}

MRESULT AboutDlgProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    switch (msg) {
        case WM_INITDLG:
            return InitDialog(hwnd);
        case WM_COMMAND:
            if (SHORT1FROMMP(mp1) == IDB_OK) WinPostMsg(hwnd, WM_CLOSE, MPVOID, MPVOID);
            return MRFROMLONG(0);
        case WM_CLOSE:
            WinDestroyWindow(hwnd);
            return MRFROMLONG(0);
        default:
            return WinDefDlgProc(hwnd, msg, mp1, mp2);
    }
}

void ShowAboutBox() {
    WinDlgBox(HWND_DESKTOP, HWND_DESKTOP, AboutDlgProc, 0, DLG_ABOUT, nullptr);
}
