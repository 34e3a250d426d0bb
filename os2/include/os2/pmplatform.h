// Services of the window stand-in that have no counterpart on the home
// platform. Tests and tools include this header; the system's own code never
// does.
#ifndef OS2_PMPLATFORM_H
#define OS2_PMPLATFORM_H

#include "os2/pm.h"

OS2_BEGIN_DECLS

// The toolkit widget that shows a window (a QWidget*), or null for an
// unknown handle. Call on the window thread only, and touch the widget only
// there. Every widget of a window also carries the dynamic property "hwnd"
// (its handle) and the object name of its id in decimal.
OS2_API void* PmWidgetOfWindow(HWND hwnd);

// Non-zero when a window toolkit can be started in this process: the
// platform named by QT_QPA_PLATFORM (each of a ";"-separated list is tried),
// or an X or Wayland display that answers. WinCreateMsgQueue fails exactly
// when this gives 0 and no toolkit is running yet.
OS2_API int PmDisplayAvailable(void);

// Environment variables of the window services:
// - OS2_PM_AUTOCLOSE=<ms>: every message box closes itself after ms
//   milliseconds as if Esc had been pressed (unattended runs, tests).
// - OS2_DIAG (see os2/platform.h): each message box shown is described on
//   stderr (icon, title, text), and the toolkit's own warnings are shown;
//   without it they are not.

OS2_END_DECLS

#endif
