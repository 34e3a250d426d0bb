// DosFindFirst, DosFindNext and DosFindClose: directory listings at level
// FIL_STANDARD, one FILEFINDBUF3 entry per call.
//
// The pattern's last component may hold "*" (any run of bytes) and "?" (any
// one byte); a trailing ".*" also matches names without an extension, as on
// the home platform. Names match without regard to case (ASCII letters).
// The directory part is taken literally, through the drive table.
//
// Attributes and dates are those DosQueryPathInfo gives (FileAttributes:
// "." and ".." are directories, not hidden, so a directory mask lists them
// as the home platform does);
// in addition anything that is neither a regular file nor a directory
// (devices, pipes, sockets, broken links) has FILE_SYSTEM, so that ordinary
// listings never hand out an object that cannot be read like a file; and so
// has a symbolic link to a directory (FILE_DIRECTORY | FILE_SYSTEM), which
// the home platform's file systems do not know: a walk that lists
// directories without the system bit never follows one, and never loops.
//
// Names are handed out in the process code page (names.cpp) and the pattern
// is matched against that form. An entry whose name does not fit
// FILEFINDBUF3 in that form (255 bytes, escapes included) is left out, so
// that a listing never hands out a name that does not open the entry again.
//
// A search is a snapshot: DosFindFirst reads the directory whole and keeps
// the matching entries, so no descriptor stays open between calls.
#include <dirent.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal.h"
#include "os2/ascii.h"
#include "os2/platform.h"

namespace {

constexpr ULONG kMayHaveMask = FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY;
constexpr ULONG kAttributeBits =
    FILE_READONLY | FILE_HIDDEN | FILE_SYSTEM | FILE_DIRECTORY | FILE_ARCHIVED;
constexpr int kMustHaveShift = 8;
constexpr ULONG kValidAttributeMask = kAttributeBits | (kAttributeBits << kMustHaveShift);
constexpr size_t kNameOffset = offsetof(FILEFINDBUF3, achName);
constexpr size_t kMaxNameLength = CCHMAXPATHCOMP - 1;
constexpr HDIR kFirstSearchHandle = 0x1000;
constexpr ULONG kMaxUlong = 0xFFFFFFFFu;

struct Search {
    std::vector<FILEFINDBUF3> entries;
    size_t next = 0;
};

struct Searches {
    std::mutex mutex;
    std::unordered_map<HDIR, Search> open;
    HDIR next = kFirstSearchHandle;
};

Searches& Table() {
    static Searches* s = new Searches;  // outlives static destructors of users
    return *s;
}

char Fold(char c) { return ascii::ToLower(c); }

// Wildcard match without regard to ASCII case; "*" backtracks to its last
// position only, which is enough for a pattern of one component.
bool Match(const char* pat, const char* name) {
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name) {
        if (*pat == '*') {
            star = pat++;
            resume = name;
        } else if (*pat == '?' || (*pat && Fold(*pat) == Fold(*name))) {
            ++pat;
            ++name;
        } else if (star) {
            pat = star + 1;
            name = ++resume;
        } else {
            return false;
        }
    }
    while (*pat == '*') ++pat;
    return !*pat;
}

bool MatchName(const std::string& pattern, const char* name) {
    if (Match(pattern.c_str(), name)) return true;
    size_t n = pattern.size();
    if (n >= 2 && pattern[n - 2] == '.' && pattern[n - 1] == '*' && !strchr(name, '.')) {
        return Match(pattern.substr(0, n - 2).c_str(), name);
    }
    return false;
}

ULONG Clip(unsigned long long v) {
    return v > kMaxUlong ? kMaxUlong : static_cast<ULONG>(v);
}

// Describes one directory entry as DosQueryPathInfo would (same attributes
// and dates); false when it cannot be looked at at all.
bool Describe(const std::string& path, const char* name, FILEFINDBUF3& rec) {
    struct stat st, link;
    if (lstat(path.c_str(), &link) != 0) return false;
    if (stat(path.c_str(), &st) != 0) st = link;
    memset(&rec, 0, sizeof rec);
    ULONG attr = os2::FileAttributes(st.st_mode, name);
    if (S_ISREG(st.st_mode)) {
        rec.cbFile = Clip(static_cast<unsigned long long>(st.st_size));
        rec.cbFileAlloc = Clip(static_cast<unsigned long long>(st.st_blocks) * 512u);
    } else if (!S_ISDIR(st.st_mode) || S_ISLNK(link.st_mode)) {
        attr |= FILE_SYSTEM;
    }
    rec.attrFile = attr;
    os2::PackDateTime(st.st_mtime, &rec.fdateCreation, &rec.ftimeCreation);
    os2::PackDateTime(st.st_atime, &rec.fdateLastAccess, &rec.ftimeLastAccess);
    os2::PackDateTime(st.st_mtime, &rec.fdateLastWrite, &rec.ftimeLastWrite);
    size_t len = strlen(name);
    rec.cchName = static_cast<UCHAR>(len);
    memcpy(rec.achName, name, len + 1);
    return true;
}

// An entry passes the mask when it has no hidden, system or directory bit
// that the mask does not allow, and every bit the mask demands.
bool Wanted(ULONG attr, ULONG mask) {
    ULONG may = mask & kMayHaveMask;
    ULONG must = (mask >> kMustHaveShift) & kAttributeBits;
    return !(attr & kMayHaveMask & ~may) && (attr & must) == must;
}

size_t RecordSize(const FILEFINDBUF3& rec) {
    return kNameOffset + rec.cchName + 1;
}

// Reads the matching entries of a pattern's directory.
APIRET Collect(const char* fileMask, ULONG mask, std::vector<FILEFINDBUF3>& out) {
    size_t at = os2::LastSeparator(fileMask);
    const char* sep = at == std::string::npos ? nullptr : fileMask + at;
    std::string dirPart, pattern;
    if (sep) {
        dirPart.assign(fileMask, static_cast<size_t>(sep - fileMask) + 1);
        pattern = sep + 1;
    } else if (os2::DriveLetterIndex(fileMask[0]) >= 0 && fileMask[1] == ':') {
        dirPart.assign(fileMask, 2);
        pattern = fileMask + 2;
    } else {
        pattern = fileMask;
    }
    if (pattern.size() > kMaxNameLength) return ERROR_FILENAME_EXCED_RANGE;
    std::string dir = ".";
    if (!dirPart.empty()) {
        APIRET rc = os2::ResolvePath(dirPart.c_str(), dir);
        if (rc) return rc == ERROR_INVALID_DRIVE ? ERROR_PATH_NOT_FOUND : rc;
    }
    DIR* d = opendir(dir.c_str());
    if (!d) {
        return errno == ENOENT || errno == ENOTDIR ? ERROR_PATH_NOT_FOUND : PlatformErrnoToRc(errno);
    }
    if (dir.back() != '/') dir += '/';
    while (struct dirent* e = readdir(d)) {
        if (pattern.empty()) continue;
        std::string name = os2::NameFromPosix(e->d_name, os2::NameForm::kName);
        if (name.size() > kMaxNameLength) {
            PlatformDiag("doscalls", "%s%s: name too long in code page %u; not listed", dir.c_str(),
                         e->d_name, static_cast<unsigned>(os2::CurrentCodePage()));
            continue;
        }
        if (!MatchName(pattern, name.c_str())) continue;
        FILEFINDBUF3 rec;
        if (!Describe(dir + e->d_name, name.c_str(), rec) || !Wanted(rec.attrFile, mask)) continue;
        out.push_back(rec);
    }
    closedir(d);
    return out.empty() ? ERROR_NO_MORE_FILES : NO_ERROR;
}

}  // namespace

// Starts a directory listing. pszFileMask: a path whose last component may
// hold "*" and "?" (at most 259 bytes, the component at most 255).
// *phdir: HDIR_CREATE for a new search handle, HDIR_SYSTEM or an open search
// handle to restart that one; on success it holds the search's handle.
// flAttribute: hidden, system and directory entries are included only when
// their bits are set (0 gives ordinary files, read-only included); the
// MUST_HAVE_ bits (the attribute bits shifted left by 8) demand attributes,
// so MUST_HAVE_DIRECTORY | FILE_DIRECTORY gives directories only.
// pfindbuf/cbBuf: room for the first entry, one FILEFINDBUF3 (the name and
// its NUL must fit). *pcFileNames: entries wanted (at least 1); one is
// returned and it is set to 1. ulInfoLevel: FIL_STANDARD. Returns 0;
// ERROR_NO_MORE_FILES when nothing matches; ERROR_PATH_NOT_FOUND for a
// missing directory or a file in its place; ERROR_FILENAME_EXCED_RANGE for
// a pattern too long; ERROR_BUFFER_OVERFLOW when the entry does not fit;
// ERROR_INVALID_HANDLE for a handle that is not open; ERROR_INVALID_LEVEL;
// ERROR_INVALID_PARAMETER for null arguments, a count of 0 or unknown
// attribute bits. On failure no output is written and no search is changed.
OS2_API APIRET DosFindFirst(PCSZ pszFileMask, PHDIR phdir, ULONG flAttribute, PVOID pfindbuf,
                            ULONG cbBuf, PULONG pcFileNames, ULONG ulInfoLevel) {
    if (!pszFileMask || !phdir || !pfindbuf || !pcFileNames) return ERROR_INVALID_PARAMETER;
    if (ulInfoLevel != FIL_STANDARD) return ERROR_INVALID_LEVEL;
    if ((flAttribute & ~kValidAttributeMask) || *pcFileNames == 0) return ERROR_INVALID_PARAMETER;
    if (strnlen(pszFileMask, CCHMAXPATH) >= CCHMAXPATH) return ERROR_FILENAME_EXCED_RANGE;
    HDIR hdir = *phdir;
    Searches& t = Table();
    if (hdir != HDIR_CREATE && hdir != HDIR_SYSTEM) {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (!t.open.count(hdir)) return ERROR_INVALID_HANDLE;
    }
    Search search;
    APIRET rc = Collect(pszFileMask, flAttribute, search.entries);
    if (rc) return rc;
    const FILEFINDBUF3& first = search.entries[0];
    size_t size = RecordSize(first);
    if (cbBuf < size) return ERROR_BUFFER_OVERFLOW;
    memcpy(pfindbuf, &first, size);
    search.next = 1;
    {
        std::lock_guard<std::mutex> lock(t.mutex);
        if (hdir == HDIR_CREATE) {
            hdir = t.next++;
            if (t.next >= HDIR_CREATE - 1) t.next = kFirstSearchHandle;
        }
        t.open[hdir] = std::move(search);
    }
    *phdir = hdir;
    *pcFileNames = 1;
    return NO_ERROR;
}

// Returns the next entry of search hDir into pfindbuf (cbfindbuf bytes; the
// entry's name and NUL must fit). *pcFilenames: entries wanted (at least 1);
// set to 1, or to 0 at the end. Returns 0; ERROR_NO_MORE_FILES when the
// listing is exhausted (the handle stays open until DosFindClose);
// ERROR_BUFFER_OVERFLOW when the entry does not fit (it stays next);
// ERROR_INVALID_HANDLE for a handle that is not open;
// ERROR_INVALID_PARAMETER for null arguments or a count of 0.
OS2_API APIRET DosFindNext(HDIR hDir, PVOID pfindbuf, ULONG cbfindbuf, PULONG pcFilenames) {
    if (!pfindbuf || !pcFilenames || *pcFilenames == 0) return ERROR_INVALID_PARAMETER;
    Searches& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    auto it = t.open.find(hDir);
    if (it == t.open.end()) return ERROR_INVALID_HANDLE;
    Search& s = it->second;
    if (s.next >= s.entries.size()) {
        *pcFilenames = 0;
        return ERROR_NO_MORE_FILES;
    }
    const FILEFINDBUF3& rec = s.entries[s.next];
    size_t size = RecordSize(rec);
    if (cbfindbuf < size) return ERROR_BUFFER_OVERFLOW;
    memcpy(pfindbuf, &rec, size);
    ++s.next;
    *pcFilenames = 1;
    return NO_ERROR;
}

// Ends search hDir and releases what it holds. Returns 0, or
// ERROR_INVALID_HANDLE for a handle that is not open (closed already,
// never opened, or HDIR_SYSTEM without a search).
OS2_API APIRET DosFindClose(HDIR hDir) {
    Searches& t = Table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.open.erase(hDir) ? NO_ERROR : ERROR_INVALID_HANDLE;
}
