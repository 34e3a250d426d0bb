// The IOProcs MMIO knows: those installed at run time with mmioInstallIOProc,
// those listed in the registry file (format and search order in
// os2/mmioreg.h), and the built-in storage systems "DOS " and "MEM ".
//
// The registry file is read on first use; a module is loaded only when its
// code is first asked for (by code, by extension, or because a file must be
// identified and every file-format IOProc is asked), so that a process pays
// for the modules it uses and not for every one installed. A module that
// cannot serve is reported once and never reached; a later line with the
// same code then stands in for it. With diagnostics on (OS2_DIAG) every
// module is loaded when the file is read, so that each line that cannot
// serve is explained at once. Modules are never unloaded: an open file, or a
// PMMIOPROC a client holds, stays valid for the life of the process.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

#include "internal.h"
#include "os2/ascii.h"
#include "os2/bseerr.h"
#include "os2/mmioreg.h"
#include "os2/platform.h"

namespace os2mmio {
namespace {

constexpr size_t kFourccLength = 4;
constexpr size_t kExtensionLength = 4;
constexpr size_t kFieldsPerLine = 5;
const char kRegistryName[] = "mmpm2.ini";
const char kEntrySymbol[] = "MMIOENTRY";

// One line of the registry file. `proc` of `entry` is set once the module
// has been loaded; a line whose module failed, or whose code an earlier
// line serves, is skipped.
struct Line {
    IoProc entry;
    int number = 0;
    enum State { kUnloaded, kLoaded, kSkipped } state = kUnloaded;
};

struct Registry {
    std::mutex mutex;
    bool loaded = false;
    std::string path;                            // the registry file read
    std::vector<Line> entries;                   // the registry file, in file order
    std::vector<IoProc> installed;               // mmioInstallIOProc, oldest first
    std::map<std::string, PMMIOPROC> modules;    // real path -> entry point, loaded once
};

Registry& State() {
    static Registry* r = new Registry;  // outlives static destructors of users
    return *r;
}

bool FileExists(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// The folder libos2mmio.so was loaded from.
std::string LibraryDirectory() {
    Dl_info dl;
    if (!dladdr(reinterpret_cast<void*>(&LibraryDirectory), &dl) || !dl.dli_fname) return ".";
    char real[PATH_MAX];
    if (realpath(dl.dli_fname, real)) return DirectoryOf(real);
    return DirectoryOf(dl.dli_fname);
}

std::string RegistryPath() {
    const char* env = getenv("MMPM2_INI");
    if (env && *env) return env;
    std::string user = std::string(PlatformConfigDir()) + "/" + kRegistryName;
    if (FileExists(user)) return user;
    return LibraryDirectory() + "/" + kRegistryName;
}

// The first blank (space or tab) of s at or after `from`, else s.size().
size_t FieldEnd(std::string_view s, size_t from) {
    size_t blank = ascii::FindBlank(s, from);
    return blank == std::string_view::npos ? s.size() : blank;
}

// Splits a registry line into fields: blanks and tabs separate, double
// quotes enclose a field with blanks, "#" at the start of a field ends the
// line. The first kFieldsPerLine fields are kept in `fields` (views into
// the line); `count` is the number of fields the line holds. False for an
// unterminated quote.
bool SplitFields(std::string_view line, std::string_view* fields, size_t& count) {
    count = 0;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        if (i >= line.size() || line[i] == '#') break;
        std::string_view field;
        if (line[i] == '"') {
            size_t end = line.find('"', i + 1);
            if (end == std::string_view::npos) return false;
            field = line.substr(i + 1, end - i - 1);
            i = end + 1;
            if (i < line.size() && line[i] != ' ' && line[i] != '\t') return false;
        } else {
            size_t end = FieldEnd(line, i);
            field = line.substr(i, end - i);
            i = end;
        }
        if (count < kFieldsPerLine) fields[count] = field;
        ++count;
    }
    return true;
}

// Whether a word names `name`, case aside. The word counts up to its first
// NUL, as a C string of it would.
bool SameWord(std::string_view word, const char* name) {
    word = word.substr(0, word.find('\0'));
    return ascii::EqualNoCase(word, name);
}

bool ParseType(std::string_view word, ULONG& type) {
    static const struct { const char* name; ULONG value; } kTypes[] = {
        {"fileformat", MMIO_IOPROC_FILEFORMAT},
        {"storagesystem", MMIO_IOPROC_STORAGESYSTEM},
        {"dataformat", MMIO_IOPROC_DATAFORMAT},
    };
    for (const auto& t : kTypes) {
        if (SameWord(word, t.name)) {
            type = t.value;
            return true;
        }
    }
    return false;
}

bool ParseMedia(std::string_view word, ULONG& media) {
    static const struct { const char* name; ULONG value; } kMedia[] = {
        {"audio", MMIO_MEDIATYPE_AUDIO},     {"image", MMIO_MEDIATYPE_IMAGE},
        {"midi", MMIO_MEDIATYPE_MIDI},       {"compound", MMIO_MEDIATYPE_COMPOUND},
        {"other", MMIO_MEDIATYPE_OTHER},     {"unknown", MMIO_MEDIATYPE_UNKNOWN},
        {"digitalvideo", MMIO_MEDIATYPE_DIGITALVIDEO},
    };
    for (const auto& m : kMedia) {
        if (SameWord(word, m.name)) {
            media = m.value;
            return true;
        }
    }
    return false;
}

// Parses one line into `entry` (module path still as written). Returns a
// reason for a malformed line, or null. The line is read through views: a
// string is made only of what the entry keeps.
const char* ParseLine(std::string_view line, bool& empty, IoProc& entry, std::string& module) {
    std::string_view f[kFieldsPerLine];
    size_t count = 0;
    empty = false;
    if (!SplitFields(line, f, count)) return "unterminated quote";
    if (count == 0) {
        empty = true;
        return nullptr;
    }
    if (count != kFieldsPerLine) return "expected: fourcc module type media extension";
    if (f[0].empty() || f[0].size() > kFourccLength) return "four-character code of 1 to 4 characters";
    if (f[1].empty()) return "empty module path";
    if (!ParseType(f[2], entry.type)) return "type is not fileformat, storagesystem or dataformat";
    if (!ParseMedia(f[3], entry.media)) return "unknown media type";
    if (f[4] != "-") {
        if (f[4].empty() || f[4].size() > kExtensionLength) return "extension of 1 to 4 characters or -";
        for (char c : f[4]) {
            if (!ascii::IsAlnum(c)) return "extension of letters and digits";
        }
        entry.ext = ascii::Upper(f[4]);
    }
    char code[kFourccLength + 1] = {};
    memcpy(code, f[0].data(), f[0].size());
    entry.fcc = mmioStringToFOURCC(code, 0);
    module = f[1];
    return nullptr;
}

// Loads a module once per process and gives its entry point, or null (with
// the reason in `why`). Caller holds the registry mutex.
PMMIOPROC LoadModuleLocked(Registry& r, const std::string& path, std::string& why) {
    char real[PATH_MAX];
    if (!realpath(path.c_str(), real)) {
        why = "module not found";
        return nullptr;
    }
    auto it = r.modules.find(real);
    if (it != r.modules.end()) return it->second;
    void* handle = dlopen(real, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* err = dlerror();
        why = err ? err : "cannot be loaded";
        return nullptr;
    }
    void* sym = dlsym(handle, kEntrySymbol);
    if (!sym) {
        why = "module has no MMIOENTRY";
        dlclose(handle);
        return nullptr;
    }
    PMMIOPROC proc = reinterpret_cast<PMMIOPROC>(sym);
    r.modules[real] = proc;
    return proc;
}

void LoadLocked(Registry& r) {
    r.loaded = true;
    r.entries.clear();
    r.path = RegistryPath();
    const std::string& path = r.path;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        PlatformDiag("mmio", "%s: no registry of installed IOProcs", path.c_str());
        return;
    }
    // Read whole, then split. A read error ends the file there.
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    std::string base = DirectoryOf(path);
    int lineNumber = 0;
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string_view line(text.data() + at, eol - at);
        at = eol + 1;
        ++lineNumber;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        IoProc entry;
        std::string module;
        bool empty;
        const char* bad = ParseLine(line, empty, entry, module);
        if (empty) continue;
        if (bad) {
            PlatformDiag("mmio", "%s:%d: skipped: %s", path.c_str(), lineNumber, bad);
            continue;
        }
        if (entry.fcc == FOURCC_DOS || entry.fcc == FOURCC_MEM) {
            PlatformDiag("mmio", "%s:%d: skipped: \"DOS \" and \"MEM \" are built in",
                         path.c_str(), lineNumber);
            continue;
        }
        Line parsed;
        parsed.entry = std::move(entry);
        parsed.entry.module = module[0] == '/' ? std::move(module) : base + "/" + module;
        parsed.number = lineNumber;
        r.entries.push_back(std::move(parsed));
    }
}

// True when an earlier line than `index` serves the same code (loading the
// earlier lines' modules as needed). Caller holds the registry mutex.
bool ShadowedLocked(Registry& r, size_t index);

// Loads the module of line `index` unless that was done; true when the line
// serves its code. Caller holds the registry mutex.
bool ResolveLocked(Registry& r, size_t index) {
    Line& line = r.entries[index];
    if (line.state != Line::kUnloaded) return line.state == Line::kLoaded;
    if (ShadowedLocked(r, index)) {
        line.state = Line::kSkipped;
        PlatformDiag("mmio", "%s:%d: skipped: code registered on an earlier line",
                     r.path.c_str(), line.number);
        return false;
    }
    std::string why;
    line.entry.proc = LoadModuleLocked(r, line.entry.module, why);
    if (!line.entry.proc) {
        line.state = Line::kSkipped;
        PlatformDiag("mmio", "%s:%d: skipped: %s: %s", r.path.c_str(), line.number,
                     line.entry.module.c_str(), why.c_str());
        return false;
    }
    line.state = Line::kLoaded;
    return true;
}

bool ShadowedLocked(Registry& r, size_t index) {
    for (size_t i = 0; i < index; ++i) {
        if (r.entries[i].entry.fcc == r.entries[index].entry.fcc && ResolveLocked(r, i)) return true;
    }
    return false;
}

// The registry, read on first use. Caller holds the registry mutex.
std::vector<Line>& EntriesLocked(Registry& r) {
    if (!r.loaded) {
        LoadLocked(r);
        if (PlatformDiagnostics()) {
            for (size_t i = 0; i < r.entries.size(); ++i) ResolveLocked(r, i);
        }
    }
    return r.entries;
}

const IoProc kBuiltIn[] = {
    {FOURCC_DOS, DosIoProc, MMIO_IOPROC_STORAGESYSTEM, MMIO_MEDIATYPE_UNKNOWN, "", ""},
    {FOURCC_MEM, MemIoProc, MMIO_IOPROC_STORAGESYSTEM, MMIO_MEDIATYPE_UNKNOWN, "", ""},
};

}  // namespace

bool FindIoProc(FOURCC fcc, IoProc& out) {
    if (fcc == 0) return false;
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    for (auto it = r.installed.rbegin(); it != r.installed.rend(); ++it) {
        if (it->fcc == fcc) {
            out = *it;
            return true;
        }
    }
    std::vector<Line>& lines = EntriesLocked(r);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].entry.fcc == fcc && ResolveLocked(r, i)) {
            out = lines[i].entry;
            return true;
        }
    }
    for (const IoProc& b : kBuiltIn) {
        if (b.fcc == fcc) {
            out = b;
            return true;
        }
    }
    return false;
}

bool FindIoProcByExtension(const std::string& ext, IoProc& out) {
    if (ext.empty()) return false;
    std::string upper = ascii::Upper(ext);
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<Line>& lines = EntriesLocked(r);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i].entry.ext == upper && ResolveLocked(r, i)) {
            out = lines[i].entry;
            return true;
        }
    }
    return false;
}

std::vector<IoProc> ListIoProcs() {
    Registry& r = State();
    std::lock_guard<std::mutex> lock(r.mutex);
    std::vector<IoProc> all;
    auto add = [&all](const IoProc& p) {
        for (const IoProc& a : all) {
            if (a.fcc == p.fcc) return;
        }
        all.push_back(p);
    };
    for (auto it = r.installed.rbegin(); it != r.installed.rend(); ++it) add(*it);
    std::vector<Line>& lines = EntriesLocked(r);
    for (size_t i = 0; i < lines.size(); ++i) {
        if (ResolveLocked(r, i)) add(lines[i].entry);
    }
    for (const IoProc& b : kBuiltIn) add(b);
    return all;
}

}  // namespace os2mmio

using os2mmio::IoProc;

// Installs, removes or finds an IOProc at run time; ulFlags is exactly one of
// MMIO_INSTALLPROC, MMIO_REMOVEPROC, MMIO_FINDPROC.
//   MMIO_INSTALLPROC: pIOProc serves fccIOProc from now on in this process,
//     ahead of the registry and of earlier installs of the code. Returns
//     pIOProc, or null for a zero code or a null pIOProc.
//   MMIO_REMOVEPROC: removes the latest install of fccIOProc (the one of
//     pIOProc when pIOProc is not null); the registry and the built-in
//     storage systems are not removable. Returns the removed IOProc, or null.
//   MMIO_FINDPROC: returns the IOProc that serves fccIOProc (installed,
//     registry, built in), or null. May read the registry.
// Any other ulFlags returns null.
OS2_API PMMIOPROC mmioInstallIOProc(FOURCC fccIOProc, PMMIOPROC pIOProc, ULONG ulFlags) {
    if (fccIOProc == 0) return nullptr;
    os2mmio::Registry& r = os2mmio::State();
    switch (ulFlags) {
        case MMIO_INSTALLPROC: {
            if (!pIOProc) return nullptr;
            IoProc p;
            p.fcc = fccIOProc;
            p.proc = pIOProc;
            std::lock_guard<std::mutex> lock(r.mutex);
            r.installed.push_back(p);
            return pIOProc;
        }
        case MMIO_REMOVEPROC: {
            std::lock_guard<std::mutex> lock(r.mutex);
            for (auto it = r.installed.rbegin(); it != r.installed.rend(); ++it) {
                if (it->fcc == fccIOProc && (!pIOProc || it->proc == pIOProc)) {
                    PMMIOPROC removed = it->proc;
                    r.installed.erase(std::next(it).base());
                    return removed;
                }
            }
            return nullptr;
        }
        case MMIO_FINDPROC: {
            IoProc p;
            return os2mmio::FindIoProc(fccIOProc, p) ? p.proc : nullptr;
        }
        default:
            return nullptr;
    }
}

// Writes the registry file's path into buffer (cb bytes with the NUL); see
// os2/mmioreg.h for how it is found. Returns 0, ERROR_BUFFER_OVERFLOW
// (nothing written) or ERROR_INVALID_PARAMETER for a null buffer.
OS2_API APIRET PlatformIOProcRegistryPath(char* buffer, ULONG cb) {
    if (!buffer) return ERROR_INVALID_PARAMETER;
    std::string path = os2mmio::RegistryPath();
    if (path.size() + 1 > cb) return ERROR_BUFFER_OVERFLOW;
    memcpy(buffer, path.c_str(), path.size() + 1);
    return NO_ERROR;
}

// Forgets the registry; the next use reads it again. Loaded modules, open
// files and run-time installs are kept.
OS2_API void PlatformReloadIOProcs(void) {
    os2mmio::Registry& r = os2mmio::State();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.loaded = false;
    r.entries.clear();
}
