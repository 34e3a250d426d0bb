// The drive table: which letters exist, what stands behind each, each
// drive's current directory and the default drive; and path resolution.
//
// The table is a text file named by OS2_DRIVES, else "drives" in the
// platform's configuration directory, else built in (C: is "/", then D:, E:
// ... for each CD drive the CD-ROM driver finds). One drive a line:
//     E: image /home/me/discs/album.cue
// letter and colon, kind (dir, cd, image, test), target (the rest of the
// line; a relative target counts from the table file's directory). A target
// written in double quotes ("/home/me/my discs/album.cue") is the path
// between them, as users write paths with blanks. "#" at the start of a line
// or after a blank starts a comment, except inside the quotes. A malformed
// line is skipped and kept, with its file and line number, as a problem of
// the table that PlatformQueryDriveTableProblem hands to tools (and
// diagnostics print). So is a second line for a letter: the first line of a
// letter is its drive, so that adding a line at the end never changes a
// drive that is already there unnoticed.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "internal.h"
#include "os2/ascii.h"
#include "os2/platform.h"

namespace os2 {
namespace {

struct DriveTable {
    bool loaded = false;
    DriveInfo drives[kDriveCount];
    int defaultDrive = 2;  // C:
    std::vector<std::string> problems;  // what the last reading skipped, in words
};

DriveTable& Table() {
    static DriveTable table;
    return table;
}

std::mutex& DriverMutex() {
    static std::mutex m;
    return m;
}

std::vector<const DEVDRIVER*>& Drivers() {
    static std::vector<const DEVDRIVER*> drivers;
    return drivers;
}

const DEVDRIVER* FindRegistered(const std::string& kind) {
    std::lock_guard<std::mutex> lock(DriverMutex());
    for (const DEVDRIVER* d : Drivers()) {
        for (const char* const* k = d->kinds; k && *k; ++k) {
            if (kind == *k) return d;
        }
    }
    return nullptr;
}

// Loads the CD-ROM driver module from beside this module (as installed or
// in the build tree), else by name through the loader's search path. Its
// constructor registers it. Tried once per process.
void LoadCdromDriver() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::string path;
        Dl_info info;
        if (dladdr(reinterpret_cast<void*>(&LoadCdromDriver), &info) && info.dli_fname) {
            path = info.dli_fname;
            size_t slash = path.rfind('/');
            path = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
        }
        void* h = dlopen((path + "libos2cdromdrv.so").c_str(), RTLD_NOW | RTLD_GLOBAL);
        if (!h) h = dlopen("libos2cdromdrv.so", RTLD_NOW | RTLD_GLOBAL);
        if (!h) PlatformDiag("doscalls", "CD-ROM driver not loaded: %s", dlerror());
    });
}

// The line without its comment: "#" at its start or after white space,
// outside double quotes, starts one. Found through the line's "#" bytes
// only, counting the quotes before each.
std::string_view WithoutComment(std::string_view line) {
    bool quoted = false;  // after the quotes before `from`
    size_t from = 0;
    for (size_t h = line.find('#'); h != std::string_view::npos; h = line.find('#', h + 1)) {
        for (size_t q = line.find('"', from); q < h; q = line.find('"', q + 1)) quoted = !quoted;
        from = h;
        if (!quoted && (h == 0 || isspace(static_cast<unsigned char>(line[h - 1])))) return line.substr(0, h);
    }
    return line;
}

// A view of s without its leading and trailing white space; the table is
// parsed through views of the text read, and a string is made only of what
// a drive or a problem keeps.
std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return s.substr(b, e - b);
}

// A path on a drive, from its root ("/a/./b/../c"): "." and empty components
// dropped, ".." taking one back but never above the drive's root, as on the
// home platform. A final separator is kept (it names a directory).
// Built in place: each component kept is "/" and its name at the end of the
// result, and ".." cuts the last one off again.
std::string NormalizeDrivePath(const std::string& rest) {
    std::string out;
    out.reserve(rest.size() + 1);
    size_t i = 0;
    while (i < rest.size()) {
        size_t j = rest.find('/', i);
        if (j == std::string::npos) j = rest.size();
        std::string_view part(rest.data() + i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            out.resize(out.empty() ? 0 : out.rfind('/'));
            continue;
        }
        out.push_back('/');
        out.append(part);
    }
    if (out.empty() || (rest.size() > 1 && rest.back() == '/')) out += "/";
    return out;
}

bool KnownKind(std::string_view k) {
    return k == "dir" || k == "cd" || k == "image" || k == "test";
}

// What is wrong with a drive line, in words, into `what`; false, with `what`
// left as it was, when the line is sound.
bool LineProblem(std::string_view letter, std::string_view kind, std::string_view target, std::string& what) {
    if (letter.size() != 2 || letter[1] != ':' || DriveLetterIndex(letter[0]) < 0) {
        what.assign("'").append(letter).append("' is not a drive letter such as E:");
    } else if (kind.empty()) {
        what.assign("no kind after ").append(letter).append(" (dir, cd, image or test)");
    } else if (!KnownKind(kind)) {
        what.assign("unknown kind '").append(kind).append("' (dir, cd, image or test)");
    } else if (target.empty()) {
        what.assign("no target after ").append(letter).append(" ").append(kind);
    } else {
        return false;
    }
    return true;
}

// Parses the text of the table file `file` into `drives`: split at line
// feeds (a last line without one counts). Each malformed line is skipped and
// noted in `problems` as "<file>: line <n>: <what>"; a relative target counts
// from the directory of `file`.
void ParseTableText(std::string_view text, const std::string& file, DriveInfo* drives,
                    std::vector<std::string>& problems) {
    std::string base;
    size_t slash = file.rfind('/');
    if (slash != std::string::npos) base = file.substr(0, slash + 1);
    int lineNo = 0;
    std::string what;  // the problem of the line at hand, when it has one
    int lines[kDriveCount] = {};  // the line that gave each letter its drive, 0 for none
    for (size_t at = 0; at < text.size();) {
        size_t eol = text.find('\n', at);
        if (eol == std::string::npos) eol = text.size();
        std::string_view line(text.data() + at, eol - at);
        at = eol + 1;
        ++lineNo;
        line = Trim(WithoutComment(line));
        if (line.empty()) continue;
        size_t sp = ascii::FindBlank(line, 0);
        std::string_view letter = line.substr(0, sp);
        std::string_view rest = sp == std::string_view::npos ? std::string_view() : Trim(line.substr(sp));
        size_t sp2 = ascii::FindBlank(rest, 0);
        std::string_view kind = rest.substr(0, sp2);
        std::string_view target = sp2 == std::string_view::npos ? std::string_view() : Trim(rest.substr(sp2));
        if (target.size() >= 2 && target.front() == '"' && target.back() == '"')
            target = target.substr(1, target.size() - 2);
        bool bad = LineProblem(letter, kind, target, what);
        const int index = bad ? -1 : DriveLetterIndex(letter[0]);
        if (index >= 0 && lines[index]) {
            what.assign(letter).append(" given again (line ").append(std::to_string(lines[index]));
            what.append(" is that drive)");
            bad = true;
        }
        if (bad) {
            // Made in one piece: a table of many bad lines keeps one message each.
            std::string number = std::to_string(lineNo);
            std::string message;
            message.reserve(file.size() + number.size() + what.size() + sizeof ": line : ; line skipped");
            message.append(file).append(": line ").append(number).append(": ").append(what).append("; line skipped");
            problems.push_back(std::move(message));
            PlatformDiag("doscalls", "%s", problems.back().c_str());
            continue;
        }
        lines[index] = lineNo;
        DriveInfo& d = drives[index];
        d.present = true;
        d.kind = kind;
        if (target[0] != '/' && !base.empty()) {
            d.target = base;
            d.target += target;
        } else {
            d.target = target;
        }
        d.cwd.clear();
    }
}

// Reads one table file and parses it (ParseTableText); false when it cannot
// be opened. The file is read whole; a read error ends it there.
bool ReadTableFile(const std::string& file, DriveInfo* drives, std::vector<std::string>& problems) {
    int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string text;
    char chunk[4096];
    for (;;) {
        ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        text.append(chunk, static_cast<size_t>(got));
    }
    close(fd);
    ParseTableText(text, file, drives, problems);
    return true;
}

void AddEnumerated(void* ctx, const char* kind, const char* target) {
    DriveInfo* drives = static_cast<DriveInfo*>(ctx);
    if (!kind || !target) return;
    for (int i = 3; i < kDriveCount; ++i) {
        if (!drives[i].present) {
            drives[i].present = true;
            drives[i].kind = kind;
            drives[i].target = target;
            return;
        }
    }
}

void BuildDefaultTable(DriveInfo* drives) {
    drives[2].present = true;
    drives[2].kind = "dir";
    drives[2].target = "/";
    LoadCdromDriver();
    std::lock_guard<std::mutex> lock(DriverMutex());
    for (const DEVDRIVER* d : Drivers()) {
        if (d->enumerate) d->enumerate(AddEnumerated, drives);
    }
}

// The default drive is the dir drive whose target holds the working
// directory most closely; its current directory is the rest of that path,
// so that relative POSIX paths and the drive's current directory agree.
void ChooseDefaultDrive(DriveTable& t) {
    bool anyDir = false;
    for (const DriveInfo& d : t.drives) anyDir = anyDir || (d.present && d.kind == "dir");
    if (!anyDir) return;  // the default drive stays where it was
    char buf[PATH_MAX];
    std::string cwd = getcwd(buf, sizeof buf) ? buf : "/";
    size_t best = 0;
    int bestIndex = -1;
    for (int i = 0; i < kDriveCount; ++i) {
        const DriveInfo& d = t.drives[i];
        if (!d.present || d.kind != "dir") continue;
        std::string root = d.target;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        bool inside = root == "/" || cwd == root ||
                      (cwd.compare(0, root.size(), root) == 0 && cwd[root.size()] == '/');
        if (inside && (bestIndex < 0 || root.size() > best)) {
            best = root.size();
            bestIndex = i;
        }
    }
    if (bestIndex < 0) {
        for (int i = 0; i < kDriveCount; ++i) {
            if (t.drives[i].present && t.drives[i].kind == "dir") {
                bestIndex = i;
                break;
            }
        }
        if (bestIndex >= 0) t.defaultDrive = bestIndex;
        return;
    }
    t.defaultDrive = bestIndex;
    std::string root = t.drives[bestIndex].target;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    std::string rest = root == "/" ? cwd.substr(1) : cwd.substr(std::min(cwd.size(), root.size() + 1));
    t.drives[bestIndex].cwd = rest;
}

// Emptied in place: a drive's texts keep their room for the next reading.
void ClearTableLocked(DriveTable& t) {
    for (DriveInfo& d : t.drives) {
        d.present = false;
        d.kind.clear();
        d.target.clear();
        d.cwd.clear();
    }
    t.problems.clear();
}

void LoadTableLocked(DriveTable& t) {
    if (t.loaded) return;
    t.loaded = true;
    ClearTableLocked(t);
    const char* env = getenv("OS2_DRIVES");
    bool read = false;
    if (env && *env) {
        read = ReadTableFile(env, t.drives, t.problems);
        if (!read) {
            const int err = errno;
            t.problems.push_back(std::string(env) + ": the drive table (OS2_DRIVES) cannot be read: " +
                                 strerror(err) + "; the built-in drives are used");
            PlatformDiag("doscalls", "%s", t.problems.back().c_str());
        }
    } else {
        read = ReadTableFile(std::string(PlatformConfigDir()) + "/drives", t.drives, t.problems);
    }
    if (!read) BuildDefaultTable(t.drives);
    ChooseDefaultDrive(t);
}

// Copies text as a C string of it into buffer (cb > 0), cut to cb - 1
// bytes: the text up to its first NUL, as "%s" prints it.
void CopyCut(const std::string& text, char* buffer, ULONG cb) {
    size_t n = strnlen(text.c_str(), cb - 1);
    memcpy(buffer, text.data(), n);
    buffer[n] = '\0';
}

}  // namespace

std::mutex& DriveMutex() {
    static std::mutex m;
    return m;
}

std::atomic<unsigned>& DriveTableGeneration() {
    static std::atomic<unsigned> generation{0};
    return generation;
}

DriveInfo& DriveLocked(int index) {
    DriveTable& t = Table();
    LoadTableLocked(t);
    return t.drives[index];
}

int& DefaultDriveLocked() {
    DriveTable& t = Table();
    LoadTableLocked(t);
    return t.defaultDrive;
}

void LoadDriveTableText(std::string_view text, const std::string& file) {
    std::lock_guard<std::mutex> lock(DriveMutex());
    DriveTable& t = Table();
    t.loaded = true;
    ClearTableLocked(t);
    ParseTableText(text, file, t.drives, t.problems);
    ChooseDefaultDrive(t);
    DriveTableGeneration().fetch_add(1, std::memory_order_release);
}

APIRET ResolvePathLocked(const char* os2Path, std::string& posix, bool utf8) {
    if (!os2Path) return ERROR_INVALID_PARAMETER;
    std::string p;
    if (utf8) {
        p = os2Path;
        for (char& c : p) {
            if (c == '\\') c = '/';
        }
    } else {
        p = NameToPosix(os2Path);
    }
    if (p.size() >= 2 && p[1] == ':' && DriveLetterIndex(p[0]) >= 0) {
        int index = DriveLetterIndex(p[0]);
        const DriveInfo& d = DriveLocked(index);
        if (!d.present || d.kind != "dir") return ERROR_INVALID_DRIVE;
        std::string rest = p.substr(2);
        std::string root = d.target;
        while (!root.empty() && root.back() == '/') root.pop_back();
        if (rest.empty() || rest[0] != '/') {
            std::string cwd = d.cwd;
            if (!cwd.empty()) cwd = "/" + cwd;
            rest = cwd + (rest.empty() ? "" : "/" + rest);
            if (rest.empty()) rest = "/";
        }
        posix = root + NormalizeDrivePath(rest);
        if (posix.empty()) posix = "/";
    } else {
        posix = p;
    }
    return NO_ERROR;
}

APIRET ResolvePath(const char* os2Path, std::string& posix, bool utf8) {
    std::lock_guard<std::mutex> lock(DriveMutex());
    return ResolvePathLocked(os2Path, posix, utf8);
}

const DEVDRIVER* DriverForKind(const std::string& kind) {
    if (const DEVDRIVER* d = FindRegistered(kind)) return d;
    LoadCdromDriver();
    return FindRegistered(kind);
}

}  // namespace os2

OS2_API void PlatformRegisterDriver(const DEVDRIVER* driver) {
    if (!driver) return;
    std::lock_guard<std::mutex> lock(os2::DriverMutex());
    os2::Drivers().push_back(driver);
}

OS2_API void PlatformReloadDrives(void) {
    std::lock_guard<std::mutex> lock(os2::DriveMutex());
    os2::Table().loaded = false;
    os2::DriveTableGeneration().fetch_add(1, std::memory_order_release);
}

OS2_API APIRET PlatformQueryDriveTableProblem(ULONG index, char* text, ULONG cb) {
    if (!text || cb == 0) return ERROR_INVALID_PARAMETER;
    std::lock_guard<std::mutex> lock(os2::DriveMutex());
    os2::DriveLocked(0);  // reads the table when it has not been read yet
    const std::vector<std::string>& problems = os2::Table().problems;
    if (index >= problems.size()) return ERROR_NO_MORE_FILES;
    snprintf(text, cb, "%s", problems[index].c_str());
    return NO_ERROR;
}

OS2_API APIRET PlatformQueryDrive(char letter, char* kind, ULONG cbKind, char* target,
                                  ULONG cbTarget) {
    const int index = os2::DriveLetterIndex(letter);
    if (index < 0) return ERROR_INVALID_DRIVE;
    std::lock_guard<std::mutex> lock(os2::DriveMutex());
    const os2::DriveInfo& d = os2::DriveLocked(index);
    if (!d.present) return ERROR_INVALID_DRIVE;
    if (kind && cbKind) os2::CopyCut(d.kind, kind, cbKind);
    if (target && cbTarget) os2::CopyCut(d.target, target, cbTarget);
    return NO_ERROR;
}

namespace {

// Forwards a disc query to the driver of a CD drive's kind. The drive table
// lock is not held across the driver's call: a driver may open an image.
APIRET QueryDriver(char letter, ULONG track, PCSZ key, char* value, ULONG cb) {
    const int index = os2::DriveLetterIndex(letter);
    if (index < 0) return ERROR_INVALID_DRIVE;
    std::string kind, target;
    {
        std::lock_guard<std::mutex> lock(os2::DriveMutex());
        const os2::DriveInfo& d = os2::DriveLocked(index);
        if (!d.present) return ERROR_INVALID_DRIVE;
        kind = d.kind;
        target = d.target;
    }
    if (kind == "dir") return key ? ERROR_INVALID_DRIVE : NO_ERROR;
    const DEVDRIVER* driver = os2::DriverForKind(kind);
    if (!driver || !driver->query) return key ? ERROR_NO_DATA : NO_ERROR;
    return driver->query(kind.c_str(), target.c_str(), track, key, value, cb);
}

}  // namespace

OS2_API APIRET PlatformQueryDriveReason(char letter, char* text, ULONG cb) {
    if (!text || cb == 0) return ERROR_INVALID_PARAMETER;
    text[0] = '\0';
    return QueryDriver(letter, 0, nullptr, text, cb);
}

OS2_API APIRET PlatformQueryDiscText(char letter, ULONG track, PCSZ key, char* value, ULONG cb) {
    if (!key || !value || cb == 0 || track > 99) return ERROR_INVALID_PARAMETER;
    return QueryDriver(letter, track, key, value, cb);
}

OS2_API APIRET PlatformResolvePath(PCSZ os2Path, char* posixPath, ULONG cb) {
    if (!os2Path || !posixPath || cb == 0) return ERROR_INVALID_PARAMETER;
    std::string out;
    APIRET rc = os2::ResolvePath(os2Path, out, true);
    if (rc) return rc;
    if (out.size() + 1 > cb) return ERROR_FILENAME_EXCED_RANGE;
    memcpy(posixPath, out.c_str(), out.size() + 1);
    return NO_ERROR;
}
