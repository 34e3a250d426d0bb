// Dialog templates: the text form kept as a resource (type RT_DIALOG) and
// what the window layer builds from it. The format is described at
// ParseDialogTemplate in dlgtemplate.cpp.
#ifndef OS2_PM_DLGTEMPLATE_H
#define OS2_PM_DLGTEMPLATE_H

#include <string>
#include <vector>

#include "os2/pm.h"

namespace pm {

// Window classes of template items (the low word of WC_*).
constexpr ULONG kClassFrame = 1;
constexpr ULONG kClassButton = 3;
constexpr ULONG kClassStatic = 5;

struct DialogItem {
    std::string text;  // in the template's code page
    ULONG id = 0;
    LONG x = 0, y = 0, cx = 0, cy = 0;  // dialog units, origin lower left
    ULONG windowClass = kClassStatic;
    ULONG style = 0;
    ULONG frameFlags = 0;  // the dialog only: FCF_*
};

struct DialogTemplate {
    ULONG templateId = 0;
    ULONG codePage = 0;  // 0: the process code page
    DialogItem dialog;
    std::vector<DialogItem> controls;
};

// Parses a template text of `length` bytes. On failure returns false and
// describes the first fault, with its line, in `error`.
bool ParseDialogTemplate(const char* text, size_t length, DialogTemplate& out, std::string& error);

}  // namespace pm

#endif
