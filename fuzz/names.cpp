// The code-page conversion of names. The input is a name as the file system
// holds it (any bytes up to a NUL), converted into the process code page
// and back, in Shift-JIS (932) and in a single-byte code page (850), in
// each of the three forms (a path, one name, a text). A fault: a name that
// does not come back byte for byte (a listing would hand out a name that
// opens another file), or a NUL inside the system's form. The input read as
// a name of the system is converted too, for what the sanitizers see.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "os2/doscalls/internal.h"

namespace {

[[noreturn]] void Fault(const char* what, const char* codePages, const std::string& name) {
    fprintf(stderr, "names (code pages %s): %s: \"%s\"\n", codePages, what, name.c_str());
    abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string name(reinterpret_cast<const char*>(data), strnlen(reinterpret_cast<const char*>(data), size));
    for (const char* codePages : {"932,437", "850,437"}) {
        setenv("OS2_CODEPAGES", codePages, 1);
        const struct {
            os2::NameForm form;
            bool path;
        } forms[] = {{os2::NameForm::kPath, true}, {os2::NameForm::kName, false}, {os2::NameForm::kText, false}};
        for (const auto& f : forms) {
            std::string system = os2::NameFromPosix(name, f.form);
            if (system.find('\0') != std::string::npos) Fault("a NUL in the system's name", codePages, name);
            if (os2::NameToPosix(system.c_str(), f.path) != name) Fault("the name does not come back", codePages, name);
        }
        os2::NameToPosix(name.c_str(), true);
    }
    return 0;
}
