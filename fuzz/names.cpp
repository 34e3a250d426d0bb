// The code-page conversion of names. The input's first byte picks the process
// code page by its lowest bit, Shift-JIS (932) or a single-byte code page
// (850), and by the rest which of the three forms the name takes (a path,
// one name, a text); the rest of the input is a name as the file system
// holds it (any bytes up to a NUL), converted into that code page and form
// and back. A fault: a name that does not come back byte for byte (a
// listing would hand out a name that opens another file), or a NUL inside
// the system's form. The name read as a path of the system is converted
// too, for what the sanitizers see. The fuzzer chooses code page and form
// as it chooses the name, so a run makes one round trip: the conversions
// share no state a name could carry from one into another beyond the
// memo of the code page's characters, which every run fills alike.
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
    if (size == 0) return 0;
    static const struct {
        os2::NameForm form;
        bool path;
    } kForms[] = {{os2::NameForm::kPath, true}, {os2::NameForm::kName, false}, {os2::NameForm::kText, false}};
    const char* codePages = (data[0] & 1) ? "850,437" : "932,437";
    const auto& f = kForms[(data[0] >> 1) % 3];
    const char* text = reinterpret_cast<const char*>(data + 1);
    std::string name(text, strnlen(text, size - 1));
    setenv("OS2_CODEPAGES", codePages, 1);
    std::string system = os2::NameFromPosix(name, f.form);
    if (system.find('\0') != std::string::npos) Fault("a NUL in the system's name", codePages, name);
    if (os2::NameToPosix(system.c_str(), f.path) != name) Fault("the name does not come back", codePages, name);
    os2::NameToPosix(name.c_str(), true);
    return 0;
}
