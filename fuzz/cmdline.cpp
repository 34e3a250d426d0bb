// The companion's command line. The input's first byte picks the process
// code page by its lowest bit, Shift-JIS (932) or a single-byte code page
// (850): texts are cut to their buffers by whole characters of it. The rest
// is the argument vector after the program's name, its arguments separated
// by NUL bytes, applied as INFOSHOW applies it at start-up. A fault: a text
// of the companion's record or a split option that is not NUL-ended inside
// its buffer.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "companion/companion.h"
#include "support/syscall.h"

namespace {

// Arguments taken from one input; the rest of it is not used. Each
// argument is applied on its own, in order, and can only overwrite what an
// earlier one set: 16 hold every option twice over. The parser gives up the
// processor for each argument (DosSleep(0)), so more only cost time.
constexpr size_t kMostArguments = 16;

[[noreturn]] void Fault(const char* what) {
    fprintf(stderr, "command line: %s\n", what);
    abort();
}

void CheckText(const char* text, size_t size, const char* what) {
    if (strnlen(text, size) >= size) Fault(what);
}

// Checks each split option on its way to the companion's procedure.
MRESULT CheckingProc(HWND hwnd, ULONG msg, MPARAM mp1, MPARAM mp2) {
    const char* name = static_cast<const char*>(PVOIDFROMMP(mp1));
    const char* value = static_cast<const char*>(PVOIDFROMMP(mp2));
    if (msg != UM_OPTION || !name || !value) Fault("an option without its name and value");
    if (name[0]) {
        CheckText(name, kWorkSize, "an option name overruns");
        if (name[0] != '/') Fault("an option name without its /");
        if (strchr(name, ':')) Fault("an option name holds its value");
        // a to z are upper-cased except as the second byte of a double-byte
        // character (lead bytes 0x80 to 0x9F and 0xE0 up).
        for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
            if (*p >= 'a' && *p <= 'z') Fault("an option name not upper-cased");
            if (((*p >= 0x80 && *p <= 0x9F) || *p >= 0xE0) && p[1]) ++p;
        }
    }
    return CompanionProc(hwnd, msg, mp1, mp2);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const int based = setenv("MMBASE", "C:\\MMOS2;D:\\OTHER", 1);
    (void)based;
    if (size == 0) return 0;
    setenv("OS2_CODEPAGES", (data[0] & 1) ? "850,437" : "932,437", 1);
    ++data;
    --size;
    // The arguments stand in one copy of the input, NUL-ended, each where
    // the input has it.
    static char program[] = "INFOSHOW.EXE";
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    char* argv[kMostArguments + 2] = {program};
    int argc = 1;
    for (char *at = text.data(), *end = at + size; at < end && argc <= static_cast<int>(kMostArguments);) {
        argv[argc++] = at;
        at += strlen(at) + 1;
    }

    Settings = CompanionSettings{};
    State = static_cast<CompanionState*>(AllocBlock(sizeof(CompanionState)));
    if (!State) Fault("no memory");
    if (ParseCommandLine(argc, argv, CheckingProc, NULLHANDLE) != 0) {
        Fault("a command line refused");
    }
    CheckText(State->descriptionName, kPathSize, "the description name overruns");
    CheckText(State->searchRoot, kPathSize, "the search root overruns");
    CheckText(State->messageTitle, kWorkSize, "the message title overruns");
    CheckText(State->messageText, kWorkSize, "the message text overruns");
    if (Settings.japanese > 1 || Settings.about > 1 || State->errorBox > 1) Fault("a flag that is not 0 or 1");
    FreeBlock(State);
    State = nullptr;
    return 0;
}
