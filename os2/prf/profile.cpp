// The user profile over SQLite.
//
// One table, profile(application, key, value), primary key (application,
// key). Every statement binds its input as parameters; no SQL is ever built
// from a caller's text. The database runs in WAL mode with a busy timeout, so
// that readers never block writers and a writer waits for another process's
// transaction instead of failing; each write is a single statement and so
// its own transaction; the last writer of a key wins.
//
// Connection: one per process, opened on first use and cached. Every call
// checks the profile's path (USER_INI may change between calls) and the
// file's identity (it may have been removed or replaced), and re-opens when
// either differs. A process made by fork() never uses its parent's
// connection: it opens its own. A failed open is not cached: the next call
// tries again. All calls of a process are serialised by one mutex; between
// processes SQLite's own locking and the busy timeout take over.
//
// A query never creates anything: with no profile file it answers the
// default. The first write creates the file (mode 0600) and, for the default
// location, its directory (mode 0700).
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "os2/platform.h"
#include "os2/prf.h"

namespace {

constexpr int kBusyTimeoutMs = 20000;
constexpr mode_t kFileMode = 0600;
constexpr mode_t kDirMode = 0700;
constexpr const char* kDefaultFileName = "profile.db";
constexpr const char* kModule = "prf";

constexpr const char* kSqlHasTable =
    "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = 'profile'";
constexpr const char* kSqlCreate =
    "CREATE TABLE IF NOT EXISTS profile ("
    " application TEXT NOT NULL, key TEXT NOT NULL, value TEXT NOT NULL,"
    " PRIMARY KEY (application, key))";
constexpr const char* kSqlGet = "SELECT value FROM profile WHERE application = ?1 AND key = ?2";
constexpr const char* kSqlListApps =
    "SELECT DISTINCT application FROM profile ORDER BY application";
constexpr const char* kSqlListKeys = "SELECT key FROM profile WHERE application = ?1 ORDER BY key";
constexpr const char* kSqlPut =
    "INSERT OR REPLACE INTO profile (application, key, value) VALUES (?1, ?2, ?3)";
constexpr const char* kSqlDeleteKey = "DELETE FROM profile WHERE application = ?1 AND key = ?2";
constexpr const char* kSqlDeleteApp = "DELETE FROM profile WHERE application = ?1";

struct Store {
    std::mutex mutex;
    sqlite3* db = nullptr;
    std::string path;
    pid_t pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
};

// Closes the connection at exit (which folds the WAL back into the file) when
// it belongs to this process.
struct StoreCloser {
    Store* store;
    ~StoreCloser() {
        std::lock_guard<std::mutex> lock(store->mutex);
        if (store->db && store->pid == getpid()) sqlite3_close_v2(store->db);
        store->db = nullptr;
    }
};

Store* gStoreForFork = nullptr;

// fork() while another thread is inside a profile call would leave the
// child a mutex that nobody unlocks: the fork waits for the call to end.
void LockForFork() { gStoreForFork->mutex.lock(); }
void UnlockAfterFork() { gStoreForFork->mutex.unlock(); }

Store& TheStore() {
    static Store store;
    static StoreCloser closer{&store};
    static const int registered = [] {
        gStoreForFork = &store;
        return pthread_atfork(LockForFork, UnlockAfterFork, UnlockAfterFork);
    }();
    (void)registered;
    return store;
}

// The profile path: USER_INI (a home-platform path "X:\..." is resolved
// through the drive table), else the default file in the configuration
// directory. isDefault tells which.
std::string ProfilePath(bool* isDefault) {
    const char* env = getenv("USER_INI");
    *isDefault = !(env && *env);
    if (*isDefault) return std::string(PlatformConfigDir()) + "/" + kDefaultFileName;
    if (env[0] && env[1] == ':') {
        char resolved[CCHMAXPATH * 4];
        if (PlatformResolvePath(env, resolved, sizeof resolved) == 0) return resolved;
    }
    return env;
}

// Creates every missing directory of dir with mode 0700.
bool MakeDirs(const std::string& dir) {
    if (dir.empty()) return true;
    struct stat st;
    if (stat(dir.c_str(), &st) == 0) return S_ISDIR(st.st_mode);
    size_t slash = dir.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !MakeDirs(dir.substr(0, slash))) return false;
    return mkdir(dir.c_str(), kDirMode) == 0 || errno == EEXIST;
}

// Runs one statement that returns no rows we need. SQLITE_OK or SQLITE_DONE.
int Exec(sqlite3* db, const char* sql) {
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        do rc = sqlite3_step(st);
        while (rc == SQLITE_ROW);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

// Opens and prepares the database at path, or gives null. With create the
// file (and for the default location its directory) is made first.
sqlite3* OpenDatabase(const std::string& path, bool isDefault, bool create) {
    if (create) {
        if (isDefault) {
            size_t slash = path.find_last_of('/');
            if (slash != std::string::npos && !MakeDirs(path.substr(0, slash))) {
                PlatformDiag(kModule, "%s: cannot create its directory: %s", path.c_str(),
                             strerror(errno));
                return nullptr;
            }
        }
        // Made here rather than by SQLite so that it is born 0600; an empty
        // file is an empty database.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
        if (fd < 0) {
            PlatformDiag(kModule, "%s: cannot create: %s", path.c_str(), strerror(errno));
            return nullptr;
        }
        close(fd);
    } else if (access(path.c_str(), F_OK) != 0) {
        return nullptr;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(db, kBusyTimeoutMs);
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, kSqlHasTable, -1, &st, nullptr);
        bool hasTable = false;
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st);
            hasTable = rc == SQLITE_ROW;
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(st);
        // Persistent once set; another process may hold the lock needed to
        // switch, in which case it is that process that switches.
        if (rc == SQLITE_OK) Exec(db, "PRAGMA journal_mode=WAL");
        // In WAL mode NORMAL keeps the database consistent; only the last
        // commits before a power failure may be lost.
        if (rc == SQLITE_OK) Exec(db, "PRAGMA synchronous=NORMAL");
        if (rc == SQLITE_OK && !hasTable) rc = Exec(db, kSqlCreate);
    }
    if (rc != SQLITE_OK) {
        PlatformDiag(kModule, "%s: %s", path.c_str(), db ? sqlite3_errmsg(db) : "cannot open");
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

// The process's connection, opened or re-opened as needed; null when the
// profile cannot be used. The caller holds the store's mutex.
sqlite3* Connection(Store& s, bool forWrite) {
    bool isDefault = false;
    std::string path = ProfilePath(&isDefault);
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (s.db) {
        bool same = s.pid == getpid() && s.path == path && exists && st.st_dev == s.dev &&
                    st.st_ino == s.ino;
        if (!same) {
            // A connection inherited through fork() belongs to the parent:
            // it is forgotten, never closed here.
            if (s.pid == getpid()) sqlite3_close_v2(s.db);
            s.db = nullptr;
        }
    }
    if (!s.db) {
        s.db = OpenDatabase(path, isDefault, forWrite);
        if (s.db && stat(path.c_str(), &st) == 0) {
            s.path = path;
            s.pid = getpid();
            s.dev = st.st_dev;
            s.ino = st.st_ino;
        } else if (s.db) {
            sqlite3_close_v2(s.db);
            s.db = nullptr;
        }
    }
    return s.db;
}

bool ValidHandle(HINI hini) { return hini == HINI_USERPROFILE || hini == HINI_PROFILE; }

void BindText(sqlite3_stmt* st, int index, const char* text) {
    sqlite3_bind_text(st, index, text, static_cast<int>(strlen(text)), SQLITE_STATIC);
}

// Looks up a value (found: true and the bytes up to any NUL in *value), or
// the list of application names (app null) or of one application's keys
// (key null), each name with its NUL and a final NUL. False when the profile
// cannot be used or, for a value, when the key is missing.
bool Lookup(PCSZ app, PCSZ key, std::string* out) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    sqlite3* db = Connection(s, false);
    bool list = !app || !key;
    if (!db) {
        // No profile yet is an empty profile: lists are empty, values missing.
        if (list) out->assign(1, '\0');
        return list;
    }
    const char* sql = !app ? kSqlListApps : !key ? kSqlListKeys : kSqlGet;
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) != SQLITE_OK) {
        PlatformDiag(kModule, "%s", sqlite3_errmsg(db));
        if (list) out->assign(1, '\0');
        return list;
    }
    if (app) BindText(st, 1, app);
    if (app && key) BindText(st, 2, key);
    out->clear();
    bool found = false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        size_t n = text ? strnlen(text, static_cast<size_t>(sqlite3_column_bytes(st, 0))) : 0;
        if (!list) {
            out->assign(text ? text : "", n);
            found = true;
            break;
        }
        out->append(text ? text : "", n);
        out->push_back('\0');
    }
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) PlatformDiag(kModule, "%s", sqlite3_errmsg(db));
    sqlite3_finalize(st);
    if (list) {
        out->push_back('\0');
        return true;
    }
    return found;
}

// Copies text (with its NUL) into buffer of cb bytes, cut to fit with the
// NUL kept. Returns the bytes written.
ULONG CopyCut(const char* text, size_t length, PVOID buffer, ULONG cb) {
    if (!buffer || cb == 0) return 0;
    size_t n = length < cb - 1 ? length : cb - 1;
    memcpy(buffer, text, n);
    static_cast<char*>(buffer)[n] = '\0';
    return static_cast<ULONG>(n + 1);
}

// Copies a NUL-separated list into buffer: whole names while they fit, then
// the final NUL. Returns the bytes written.
ULONG CopyList(const std::string& list, PVOID buffer, ULONG cb) {
    if (!buffer || cb == 0) return 0;
    char* out = static_cast<char*>(buffer);
    size_t used = 0;
    size_t pos = 0;
    while (pos < list.size() && list[pos] != '\0') {
        size_t len = strlen(list.c_str() + pos) + 1;
        if (used + len + 1 > cb) break;
        memcpy(out + used, list.data() + pos, len);
        used += len;
        pos += len;
    }
    out[used++] = '\0';
    return static_cast<ULONG>(used);
}

// The number rule of the home platform's profile: blanks skipped, an
// optional sign, decimal digits up to the first non-digit, 32-bit wrap.
LONG DecimalValue(const char* text) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\v' || *p == '\f' || *p == '\r') ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    uint32_t value = 0;
    while (*p >= '0' && *p <= '9') value = value * 10u + static_cast<uint32_t>(*p++ - '0');
    if (negative) value = 0u - value;
    return static_cast<LONG>(value);
}

}  // namespace

// PrfQueryProfileInt: the number stored as key pszKey of application pszApp,
// read from its text by the decimal rule (blanks, optional sign, digits up to
// the first non-digit; no digits give 0; 32-bit wrap). Answers sDefault when
// the key or the application is missing, when either name is null, when hini
// is not the user profile, or when the profile cannot be read. No side
// effects.
OS2_API LONG APIENTRY PrfQueryProfileInt(HINI hini, PCSZ pszApp, PCSZ pszKey, LONG sDefault) {
    if (!ValidHandle(hini) || !pszApp || !pszKey) return sDefault;
    std::string value;
    if (!Lookup(pszApp, pszKey, &value)) return sDefault;
    return DecimalValue(value.c_str());
}

// PrfQueryProfileString: copies the text of key pszKey of application
// pszApp into pBuffer (cchBufferMax bytes), cut to fit and always ending in
// a NUL when cchBufferMax > 0; nothing beyond cchBufferMax is written.
// A missing key or application (or a profile that cannot be read) gives
// pszDefault the same way; with a null pszDefault an empty text is written
// and 0 answered. A null pszApp lists the application names, a null pszKey
// the key names of pszApp (see the header for the list form; names that do
// not fit whole are left out, the final NUL always written). Result: bytes
// written including every NUL; 0 when nothing was written (null buffer,
// cchBufferMax 0, hini not the user profile). No side effects.
OS2_API ULONG APIENTRY PrfQueryProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey,
                                             PCSZ pszDefault, PVOID pBuffer,
                                             ULONG cchBufferMax) {
    if (!ValidHandle(hini) || !pBuffer || cchBufferMax == 0) return 0;
    std::string value;
    bool found = Lookup(pszApp, pszKey, &value);
    if (!pszApp || !pszKey) return CopyList(value, pBuffer, cchBufferMax);
    if (found) return CopyCut(value.data(), value.size(), pBuffer, cchBufferMax);
    if (!pszDefault) {
        CopyCut("", 0, pBuffer, cchBufferMax);
        return 0;
    }
    return CopyCut(pszDefault, strlen(pszDefault), pBuffer, cchBufferMax);
}

// PrfWriteProfileString: stores pszData as key pszKey of application pszApp,
// replacing any earlier value (the empty text is a value). A null pszData
// deletes the key; a null pszKey deletes the application with all its keys
// (deleting what is not there succeeds). One transaction; waits up to the
// busy timeout for another writer. Creates the profile file (0600, and for
// the default location its directory, 0700) when there is none. Answers TRUE
// on success; FALSE for a null pszApp, hini not the user profile, or a
// profile that cannot be opened or written.
OS2_API BOOL APIENTRY PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) {
    if (!ValidHandle(hini) || !pszApp) return FALSE;
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    sqlite3* db = Connection(s, true);
    if (!db) return FALSE;
    const char* sql = !pszKey ? kSqlDeleteApp : !pszData ? kSqlDeleteKey : kSqlPut;
    sqlite3_stmt* st = nullptr;
    int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
    if (rc == SQLITE_OK) {
        BindText(st, 1, pszApp);
        if (pszKey) BindText(st, 2, pszKey);
        if (pszKey && pszData) BindText(st, 3, pszData);
        rc = sqlite3_step(st);
    }
    if (rc != SQLITE_DONE) PlatformDiag(kModule, "write %s: %s", pszApp, sqlite3_errmsg(db));
    sqlite3_finalize(st);
    return rc == SQLITE_DONE ? TRUE : FALSE;
}

// PrfQueryProfileSize: the buffer size that PrfQueryProfileString needs for
// the same names: the value's length plus its NUL, or for a null pszApp or
// pszKey the whole list's length. Writes *pulReqLen and answers TRUE; answers
// FALSE and leaves *pulReqLen alone when the key is missing, pulReqLen is
// null, hini is not the user profile, or the profile cannot be read (lists
// then count as empty: size 1). No side effects.
OS2_API BOOL APIENTRY PrfQueryProfileSize(HINI hini, PCSZ pszApp, PCSZ pszKey,
                                          PULONG pulReqLen) {
    if (!ValidHandle(hini) || !pulReqLen) return FALSE;
    std::string value;
    if (!Lookup(pszApp, pszKey, &value)) return FALSE;
    *pulReqLen = static_cast<ULONG>(!pszApp || !pszKey ? value.size() : value.size() + 1);
    return TRUE;
}

// PlatformProfilePath: writes the POSIX path of the user profile that the
// next profile call uses (USER_INI, else the default file) into path (cb
// bytes, cut to fit with its NUL). Answers the length the whole path needs
// including its NUL. Creates nothing.
OS2_API ULONG PlatformProfilePath(char* path, ULONG cb) {
    bool isDefault = false;
    std::string p = ProfilePath(&isDefault);
    CopyCut(p.data(), p.size(), path, cb);
    return static_cast<ULONG>(p.size() + 1);
}
