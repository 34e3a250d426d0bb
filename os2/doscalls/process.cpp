// DosExecPgm and DosScanEnv: starting programs and reading the environment.
//
// A program is started with posix_spawn, never through a shell: the
// argument block's texts are split into argv here, the way the home
// platform's C start-up code splits a command line, and handed over as they
// are. The child inherits descriptors 0, 1 and 2 only, default signal
// dispositions and an empty signal mask, and the real working directory
// (which the default drive's current directory mirrors).
//
// An asynchronous start goes through a short-lived intermediate process that
// spawns the program and ends at once; the program is then no child of the
// caller, which never has to collect it, and the only process collected here
// is the intermediate one, by its id: children of the caller's own are never
// touched.
//
// "CMD.EXE", the command processor, is recognised by name: "/C name args"
// runs the command file `name` with /bin/sh, name and arguments passed as
// argv entries (no shell parses them).
//
// Names, arguments and environment values are the system's, in the process
// code page; the program receives them in the file system's encoding, and
// DosScanEnv hands values back in the code page (names.cpp).
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <dirent.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "internal.h"
#include "os2/ascii.h"
#include "os2/platform.h"

extern char** environ;

#ifndef OS2_LIB_TO_BIN
#define OS2_LIB_TO_BIN "../../bin"
#endif

namespace {

constexpr const char kCommandProcessor[] = "CMD.EXE";
constexpr const char kShell[] = "/bin/sh";
constexpr const char kDefaultPath[] = "/usr/local/bin:/usr/bin:/bin";
constexpr const char kExeSuffix[] = ".EXE";
constexpr size_t kExeSuffixLen = sizeof kExeSuffix - 1;
constexpr int kFirstInheritedFd = 3;  // descriptors from here on stay with the caller

bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}

// What ends a run of a word's plain bytes in the command line splitting
// below, outside and inside double quotes (the text's NUL ends both).
constexpr const char kBlanks[] = " \t";
constexpr const char kWordStops[] = " \t\\\"";
constexpr const char kQuotedStops[] = "\\\"";

}  // namespace

namespace os2 {

// Splits a command line into words: blanks (space, tab) separate words
// outside double quotes; a double quote opens or closes a quoted part and is
// removed; backslashes are literal except before a double quote, where 2n
// backslashes give n and leave the quote to open or close, and 2n+1 give n
// and a literal quote. Every other byte, line feeds and bytes above 127
// included, is kept as it is. A word consisting only of "" is an empty word.
std::vector<std::string> SplitCommandLine(const char* text) {
    std::vector<std::string> words;
    const char* p = text ? text : "";
    for (;;) {
        p += strspn(p, kBlanks);
        if (!*p) break;
        std::string word;
        bool quoted = false;
        for (;;) {
            // The bytes up to the next one that means something are the
            // word's as they stand, taken a run at a time: inside quotes a
            // blank is one of them.
            size_t run = strcspn(p, quoted ? kQuotedStops : kWordStops);
            word.append(p, run);
            p += run;
            if (!*p || IsBlank(*p)) break;
            if (*p == '\\') {
                size_t n = strspn(p, "\\");
                if (p[n] == '"') {
                    word.append(n / 2, '\\');
                    if (n % 2) {
                        word += '"';
                        p += n + 1;
                    } else {
                        p += n;  // the quote opens or closes below
                    }
                } else {
                    word.append(n, '\\');
                    p += n;
                }
                continue;
            }
            quoted = !quoted;  // a double quote
            ++p;
        }
        words.push_back(std::move(word));
    }
    return words;
}

}  // namespace os2

namespace {

bool HasDirectory(const char* name) {
    return strchr(name, '/') || strchr(name, '\\') ||
           (os2::DriveLetterIndex(name[0]) >= 0 && name[1] == ':');
}

bool IsExecutableFile(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string DirectoryOf(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return std::string();
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// The names tried in every directory: the name as given, then, for a name
// ending in ".EXE" in any case, the name without it in lower case.
std::vector<std::string> NameVariants(const std::string& name) {
    std::vector<std::string> names{name};
    if (name.size() > kExeSuffixLen &&
        ascii::EqualNoCase(std::string_view(name).substr(name.size() - kExeSuffixLen), kExeSuffix)) {
        std::string bare = ascii::Lower(std::string_view(name).substr(0, name.size() - kExeSuffixLen));
        if (bare != name) names.push_back(bare);
    }
    return names;
}

// Where a program named without a directory is looked for, in order: the
// entries of PATH (empty entries skipped: the current directory is never
// searched implicitly), the running executable's directory, and the
// installation's program directory, found from this module's own place
// (installed in <prefix>/<libdir>/audigrab, the programs in <prefix>/bin).
std::vector<std::string> SearchDirectories() {
    std::vector<std::string> dirs;
    const char* path = getenv("PATH");
    std::string list = path ? path : kDefaultPath;
    size_t start = 0;
    while (start <= list.size()) {
        size_t colon = list.find(':', start);
        if (colon == std::string::npos) colon = list.size();
        if (colon > start) dirs.push_back(list.substr(start, colon - start));
        start = colon + 1;
    }
    char exe[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n > 0) {
        exe[n] = '\0';
        dirs.push_back(DirectoryOf(exe));
    }
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&DosExecPgm), &info) && info.dli_fname &&
        strchr(info.dli_fname, '/')) {
        dirs.push_back(DirectoryOf(info.dli_fname) + "/" + OS2_LIB_TO_BIN);
    }
    return dirs;
}

// The code for a file that stat could not find: a missing directory on the
// way is a path error, a missing file not.
APIRET MissingRc(const std::string& path, int err) {
    if (err == ENOTDIR) return ERROR_PATH_NOT_FOUND;
    if (err != ENOENT) return PlatformErrnoToRc(err);
    std::string dir = DirectoryOf(path);
    struct stat st;
    if (!dir.empty() && (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))) {
        return ERROR_PATH_NOT_FOUND;
    }
    return ERROR_FILE_NOT_FOUND;
}

// Finds the program file a start names. A name with a directory (or a
// drive) is taken as given, through the drive table; any other is searched.
APIRET FindProgram(const char* name, std::string& file) {
    if (HasDirectory(name)) {
        APIRET rc = os2::ResolvePath(name, file);
        if (rc) return rc == ERROR_INVALID_DRIVE ? ERROR_PATH_NOT_FOUND : rc;
        struct stat st;
        if (stat(file.c_str(), &st) != 0) return MissingRc(file, errno);
        if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
        return NO_ERROR;
    }
    std::vector<std::string> names = NameVariants(os2::NameToPosix(name, false));
    for (const std::string& dir : SearchDirectories()) {
        for (const std::string& n : names) {
            std::string candidate = dir + "/" + n;
            if (IsExecutableFile(candidate)) {
                file = candidate;
                return NO_ERROR;
            }
        }
    }
    return ERROR_FILE_NOT_FOUND;
}

// Finds a command file: the name through the drive table, relative names
// against the current directory; when no file has exactly that name, the
// first entry of its directory whose name matches without regard to case
// (the home platform's file systems ignore case).
APIRET FindCommandFile(const std::string& name, std::string& file) {
    APIRET rc = os2::ResolvePath(name.c_str(), file);
    if (rc) return rc == ERROR_INVALID_DRIVE ? ERROR_PATH_NOT_FOUND : rc;
    struct stat st;
    if (stat(file.c_str(), &st) != 0) {
        if (errno != ENOENT) return MissingRc(file, errno);
        size_t slash = file.rfind('/');
        std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : file.substr(0, slash));
        std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
        DIR* d = opendir(dir.c_str());
        if (!d) return MissingRc(file, ENOENT);
        std::string found;
        while (struct dirent* e = readdir(d)) {
            if (ascii::EqualNoCase(e->d_name, base)) {
                found = e->d_name;
                break;
            }
        }
        closedir(d);
        if (found.empty()) return ERROR_FILE_NOT_FOUND;
        file = (slash == std::string::npos ? std::string() : file.substr(0, slash + 1)) + found;
        if (stat(file.c_str(), &st) != 0) return PlatformErrnoToRc(errno);
    }
    if (S_ISDIR(st.st_mode)) return ERROR_ACCESS_DENIED;
    // A path that cannot be mistaken for an option of the shell.
    if (file.find('/') == std::string::npos) file = "./" + file;
    return NO_ERROR;
}

// Everything a start needs, prepared before any process is created.
struct Start {
    std::string file;                   // the file handed to posix_spawn
    std::vector<std::string> args;      // argv
    std::vector<std::string> env;       // envp
    std::vector<char*> argv;
    std::vector<char*> envp;
};

void Seal(Start& s) {
    for (std::string& a : s.args) s.argv.push_back(a.data());
    s.argv.push_back(nullptr);
    for (std::string& e : s.env) s.envp.push_back(e.data());
    s.envp.push_back(nullptr);
}

void CopyEnvironment(const char* block, std::vector<std::string>& env) {
    if (!block) {
        for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
        return;
    }
    for (const char* p = block; *p; p += strlen(p) + 1) env.push_back(os2::NameToPosix(p, false));
}

// Program arguments of the system as the program receives them.
void AddArguments(std::vector<std::string>& args, std::vector<std::string>::const_iterator from,
                  std::vector<std::string>::const_iterator to) {
    for (auto it = from; it != to; ++it) args.push_back(os2::NameToPosix(it->c_str(), false));
}

// Spawn attributes and file actions: default signal handling, an empty
// signal mask, and every descriptor from 3 on closed in the child.
struct SpawnSetup {
    posix_spawnattr_t attr;
    posix_spawn_file_actions_t actions;
    bool ok = false;
    SpawnSetup() {
        if (posix_spawnattr_init(&attr) != 0) return;
        if (posix_spawn_file_actions_init(&actions) != 0) {
            posix_spawnattr_destroy(&attr);
            return;
        }
        sigset_t all, none;
        sigfillset(&all);
        sigemptyset(&none);
        ok = posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
             posix_spawnattr_setsigmask(&attr, &none) == 0 &&
             posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK) == 0 &&
             posix_spawn_file_actions_addclosefrom_np(&actions, kFirstInheritedFd) == 0;
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

// What the intermediate process of an asynchronous start reports back.
struct AsyncReport {
    int error;  // posix_spawn's result in the intermediate process
    pid_t pid;  // the program's process id when error is 0
};

ssize_t ReadFully(int fd, void* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        ssize_t r = read(fd, static_cast<char*>(buf) + got, n - got);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        got += static_cast<size_t>(r);
    }
    return static_cast<ssize_t>(got);
}

// Waits for one process of ours by its id. False with errno when it cannot
// be collected (collected elsewhere, or children are not kept).
bool WaitFor(pid_t pid, int& status) {
    for (;;) {
        if (waitpid(pid, &status, 0) == pid) return true;
        if (errno != EINTR) return false;
    }
}

APIRET SpawnSync(const Start& s, const SpawnSetup& setup, PRESULTCODES pRes) {
    pid_t pid;
    int err = posix_spawn(&pid, s.file.c_str(), &setup.actions, &setup.attr, s.argv.data(),
                          s.envp.data());
    if (err) return PlatformErrnoToRc(err);
    int status = 0;
    if (!WaitFor(pid, status)) return PlatformErrnoToRc(errno);
    if (pRes) {
        if (WIFEXITED(status)) {
            pRes->codeTerminate = TC_EXIT;
            pRes->codeResult = static_cast<ULONG>(WEXITSTATUS(status));
        } else {
            int sig = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
            bool trap = sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE;
            pRes->codeTerminate = trap ? TC_TRAP : TC_KILLPROCESS;
            pRes->codeResult = static_cast<ULONG>(sig);
        }
    }
    return NO_ERROR;
}

APIRET SpawnAsync(const Start& s, const SpawnSetup& setup, PRESULTCODES pRes) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return PlatformErrnoToRc(errno);
    pid_t middle = fork();
    if (middle == 0) {
        // The intermediate process: spawn, report, end. Nothing here takes a
        // lock or allocates; everything was prepared before the fork.
        AsyncReport report{0, 0};
        report.error = posix_spawn(&report.pid, s.file.c_str(), &setup.actions, &setup.attr,
                                   s.argv.data(), s.envp.data());
        ssize_t w;
        do {
            w = write(fds[1], &report, sizeof report);
        } while (w < 0 && errno == EINTR);
        _exit(0);
    }
    int forkErr = errno;
    close(fds[1]);
    if (middle < 0) {
        close(fds[0]);
        return PlatformErrnoToRc(forkErr);
    }
    AsyncReport report{0, 0};
    bool reported = ReadFully(fds[0], &report, sizeof report) == static_cast<ssize_t>(sizeof report);
    close(fds[0]);
    int status = 0;
    WaitFor(middle, status);  // collected elsewhere or not kept: nothing is left behind either way
    if (!reported) return ERROR_GEN_FAILURE;
    if (report.error) return PlatformErrnoToRc(report.error);
    if (pRes) {
        pRes->codeTerminate = static_cast<ULONG>(report.pid);
        pRes->codeResult = 0;
    }
    return NO_ERROR;
}

void ReportFailure(PCHAR pObjname, LONG cbObjname, const std::string& name) {
    if (!pObjname || cbObjname <= 0) return;
    size_t n = std::min(name.size(), static_cast<size_t>(cbObjname) - 1);
    memcpy(pObjname, name.data(), n);
    pObjname[n] = '\0';
}

}  // namespace

// Starts a program. pName: the program file; a name with a directory or
// drive is used as given, any other is looked for on PATH, then in the
// running executable's directory, then in the installation's program
// directory (<prefix>/bin, seen from this module in <prefix>/<libdir>/audigrab),
// in each first as given and then, for a name ending in ".EXE" in any case,
// without that extension in lower case. The name "CMD.EXE" (any case, no
// directory) is the command processor: its argument text must be
// "/C name args", and the command file `name` (through the drive table,
// relative to the current directory; matched without regard to case when no
// file has exactly that name) is run with /bin/sh, `args` becoming its
// arguments. pArg: the argument block, the program's name (argv[0]), NUL,
// the argument text (split into argv[1...]: blanks separate, double quotes
// group and are removed, \" is a literal quote), NUL, NUL; null gives argv
// of pName alone, and an empty first text argv[0] = pName. pEnv: null for
// the caller's environment, else strings "NAME=value" each ending in NUL and
// the block in an empty one.
// execFlag: EXEC_SYNC waits for the program and fills pRes with the
// termination (TC_EXIT and the exit status; TC_TRAP or TC_KILLPROCESS and
// the signal); EXEC_ASYNC and EXEC_ASYNCRESULT return at once with the
// program's process id in pRes->codeTerminate and leave no process for the
// caller to collect. pRes may be null. Only descriptors 0..2 reach the
// program. Returns 0; ERROR_FILE_NOT_FOUND / ERROR_PATH_NOT_FOUND when the
// program (or command file) is not found, ERROR_ACCESS_DENIED for a
// directory or a file that may not be run, ERROR_BAD_FORMAT for a file that
// is no program, ERROR_INVALID_FUNCTION for another execFlag,
// ERROR_INVALID_PARAMETER for a missing name or a CMD.EXE call without
// "/C name". On failure the failing program's or command file's name is
// written to pObjname as far as it fits in cbObjname bytes (always
// NUL-terminated) and pRes is not written.
OS2_API APIRET DosExecPgm(PCHAR pObjname, LONG cbObjname, ULONG execFlag, PCSZ pArg, PCSZ pEnv,
                          PRESULTCODES pRes, PCSZ pName) {
    if (!pName) return ERROR_INVALID_PARAMETER;
    if (execFlag != EXEC_SYNC && execFlag != EXEC_ASYNC && execFlag != EXEC_ASYNCRESULT) {
        return ERROR_INVALID_FUNCTION;
    }
    const char* first = pArg && *pArg ? pArg : pName;
    const char* text = pArg ? pArg + strlen(pArg) + 1 : "";
    std::vector<std::string> words = os2::SplitCommandLine(text);

    Start s;
    APIRET rc = NO_ERROR;
    std::string failing = pName;
    if (!*pName) {
        rc = ERROR_FILE_NOT_FOUND;
    } else if (ascii::EqualNoCase(pName, kCommandProcessor)) {
        if (words.size() < 2 || !ascii::EqualNoCase(words[0], "/C")) {
            rc = ERROR_INVALID_PARAMETER;
        } else {
            std::string script;
            rc = FindCommandFile(words[1], script);
            if (rc) {
                failing = words[1];
            } else {
                s.file = kShell;
                s.args.push_back("sh");
                s.args.push_back(script);
                AddArguments(s.args, words.begin() + 2, words.end());
            }
        }
    } else {
        rc = FindProgram(pName, s.file);
        if (!rc) {
            s.args.push_back(os2::NameToPosix(first, false));
            AddArguments(s.args, words.begin(), words.end());
        }
    }
    if (rc) {
        ReportFailure(pObjname, cbObjname, failing);
        return rc;
    }
    CopyEnvironment(pEnv, s.env);
    Seal(s);
    SpawnSetup setup;
    if (!setup.ok) {
        ReportFailure(pObjname, cbObjname, failing);
        return ERROR_NOT_ENOUGH_MEMORY;
    }
    rc = execFlag == EXEC_SYNC ? SpawnSync(s, setup, pRes) : SpawnAsync(s, setup, pRes);
    if (rc) ReportFailure(pObjname, cbObjname, failing);
    return rc;
}

// The installation's multimedia folder (<datadir>/audigrab/MMOS2 as seen from
// this installed module), or empty when there is none: in the build tree, or
// when the product was not installed with its description files.
const std::string& InstalledMultimediaBase() {
    static const std::string base = [] {
        Dl_info info;
        if (!dladdr(reinterpret_cast<void*>(&DosExecPgm), &info) || !info.dli_fname ||
            !strchr(info.dli_fname, '/')) {
            return std::string();
        }
        std::string dir = DirectoryOf(info.dli_fname) + "/" + OS2_LIB_TO_MMBASE;
        struct stat st;
        return stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? dir : std::string();
    }();
    return base;
}

namespace {

// A value as the system reads it, in the process code page. Converted values
// are kept for the life of the process (one copy of each distinct value),
// so that a pointer handed out stays valid however the environment changes.
const char* ValueInCodePage(const char* value) {
    static std::mutex* mutex = new std::mutex;
    static std::set<std::string>* kept = new std::set<std::string>;
    std::string converted = os2::NameFromPosix(value, os2::NameForm::kText);
    std::lock_guard<std::mutex> lock(*mutex);
    return kept->insert(converted).first->c_str();
}

}  // namespace

// Looks up environment variable pszName, the name compared without regard to
// case. On success *ppszValue points at the value in the process code page
// (names.cpp), valid for the life of the process. MMBASE, when
// the environment lacks it, is the installation's multimedia folder, as the
// multimedia installation sets it for every process on the home platform
// (the value then stays valid for the life of the process). Returns 0,
// ERROR_ENVVAR_NOT_FOUND when there is no such variable (an empty name or
// one holding "=" never matches), or ERROR_INVALID_PARAMETER for null
// arguments; *ppszValue is written only on success.
OS2_API APIRET DosScanEnv(PCSZ pszName, PCSZ* ppszValue) {
    if (!pszName || !ppszValue) return ERROR_INVALID_PARAMETER;
    size_t n = strlen(pszName);
    if (n == 0 || strchr(pszName, '=')) return ERROR_ENVVAR_NOT_FOUND;
    for (char** e = environ; e && *e; ++e) {
        if (strnlen(*e, n) == n && ascii::EqualNoCase(std::string_view(*e, n), pszName) && (*e)[n] == '=') {
            *ppszValue = ValueInCodePage(*e + n + 1);
            return NO_ERROR;
        }
    }
    if (ascii::EqualNoCase(pszName, "MMBASE") && !InstalledMultimediaBase().empty()) {
        *ppszValue = ValueInCodePage(InstalledMultimediaBase().c_str());
        return NO_ERROR;
    }
    return ERROR_ENVVAR_NOT_FOUND;
}
