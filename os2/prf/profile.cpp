// The user profile over SQLite.
//
// One table, profile(application, key, value), primary key (application,
// key). Every statement binds its input as parameters; no SQL is ever built
// from a caller's text. The database runs in WAL mode with synchronous=NORMAL:
// consistent after any crash, and after a power cut only the last commits may
// be lost, which is what a desktop settings store needs; commits do not sync.
// The last writer of a key wins.
//
// Nobody waits long for the profile. A write waits at most kWriteWaitMs for
// another process's transaction; when that process still holds the profile,
// the value goes to the pending file beside it (PROFILE-pending), in order, and
// is written from there as soon as the profile is free: by this process's
// flusher thread while it runs, else by the next process that writes. Every
// write that gets the profile first writes whatever the pending file holds, in
// the same transaction and in file order, then its own value, so that the
// order of writes (and with it the last writer of each key) is kept. Lock
// order: the database's write lock, then the pending file's flock; appending
// takes only the flock. Reads see pending values as if they were written.
// A value that cannot even be put in the pending file (the file cannot be
// written) is held in memory and retried. PlatformProfileFlush tells a tool
// what is still unwritten.
//
// Reads never need to write: when the database cannot be opened for writing
// (a full disk, where WAL's shared-memory file cannot be made; a read-only
// place), it is opened read-only with the WAL index kept in memory. A profile
// that cannot be read gives the defaults; PlatformProfileProblem says why.
//
// Connection: one per process, opened on first use and cached. Every call
// checks the profile's path (USER_INI may change between calls) and the
// file's identity (it may have been removed or replaced), and re-opens when
// either differs. A process made by fork() never uses its parent's
// connection: it opens its own. A failed open is not cached: the next call
// tries again. All calls of a process are serialised by one mutex; between
// processes SQLite's own locking and the pending file's flock take over.
//
// Group commit: writes that threads of a process make while another write of
// the process is being committed wait in a queue, and the first of them then
// commits the whole queue, in the order the writes arrived, as one
// transaction, as if it wrote them one after another: the profile holds the
// same afterwards, and each write answers only once it is written (or
// pending), with the answer of its transaction. Sixteen streams closing at
// once then cost a transaction or two, not sixteen in a row.
//
// A query never creates anything: with no profile file it answers the
// default. The first write creates the file (mode 0600) and, for the default
// location, its directory (mode 0700). A profile that cannot be used at all
// (not a database, unreadable) fails its writes and gets no pending file.
#include <fcntl.h>
#include <pthread.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "os2/platform.h"
#include "os2/prf.h"

namespace {

// How long a call waits for another process's transaction. A write that
// cannot get the profile in time is queued; a read sees the last commit (WAL
// readers do not wait for writers) and waits only while SQLite rebuilds its
// index.
constexpr int kWriteWaitMs = 30;
constexpr int kReadWaitMs = 50;
constexpr int kFlushPeriodMs = 20;  // the flusher's retry period
constexpr const char* kPendingSuffix = "-pending";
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

// One write: a value, the deletion of a key, or of an application.
struct Change {
    enum Kind : char { kPut = 'P', kDeleteKey = 'K', kDeleteApp = 'A' } kind = kPut;
    std::string app, key, value;
};

// One write waiting in the store's queue; its writer waits until `done`.
struct QueuedWrite {
    const Change* change = nullptr;
    bool done = false;
    BOOL result = FALSE;
};

struct Store {
    std::mutex mutex;
    // The queue of writes (see group commit above). Lock order: queueMutex,
    // then `mutex`; only the fork takes both, a committing writer holds
    // `mutex` alone.
    std::mutex queueMutex;
    std::condition_variable committed;  // a batch is done: its writers may go
    std::vector<QueuedWrite*> queue;     // in order of arrival
    bool committing = false;             // a writer is committing a batch
    sqlite3* db = nullptr;
    bool readOnly = false;  // db was opened read-only (reads only)
    std::string path;
    pid_t pid = 0;
    dev_t dev = 0;
    ino_t ino = 0;
    std::vector<Change> held;     // accepted, in neither the database nor the pending file
    std::string heldPath;         // the profile `held` belongs to
    bool flusherRunning = false;  // a flusher thread retries held and pending values
    bool flusherJoinable = false; // `flusher` has not been joined yet
    pthread_t flusher{};          // the flusher thread of this process
    bool stopping = false;        // the process is ending: the flusher stops
    std::condition_variable wake; // tells the flusher to stop
    std::condition_variable ended;  // the flusher has stopped
    std::string problem;          // why the profile could last not be used, or empty
    bool openBusy = false;        // the last open failed because another process held the profile
    std::string wantedPath;       // the profile the last open was for
    bool hasTable = false;        // the connection's database has the profile table
    // The statements of `db` prepared once and kept for the next call (by
    // their SQL text, one of the constants above): a lookup runs for every
    // key a stream's open reads, and preparing costs more than the lookup.
    std::vector<std::pair<const char*, sqlite3_stmt*>> statements;
};

Store* gStoreForFork = nullptr;

// fork() while another thread is inside a profile call would leave the
// child a mutex that nobody unlocks: the fork waits for the call to end.
// The child has no flusher and holds nothing: the values are its parent's.
// The writes queued at the fork are the parent's threads': the child, which
// has none of those threads, forgets them.
void LockForFork() {
    gStoreForFork->queueMutex.lock();
    gStoreForFork->mutex.lock();
}
void UnlockAfterFork() {
    gStoreForFork->mutex.unlock();
    gStoreForFork->queueMutex.unlock();
}
void ChildAfterFork() {
    gStoreForFork->held.clear();
    gStoreForFork->flusherRunning = false;
    gStoreForFork->flusherJoinable = false;  // the parent's thread, not the child's
    gStoreForFork->queue.clear();
    gStoreForFork->committing = false;
    gStoreForFork->mutex.unlock();
    gStoreForFork->queueMutex.unlock();
}

void FinishAtExit(Store& s);

// At exit: the flusher is stopped, what is unwritten gets a last chance, and
// the connection is closed when it belongs to this process.
struct StoreCloser {
    Store* store;
    ~StoreCloser() { FinishAtExit(*store); }
};

Store& TheStore() {
    static Store store;
    static StoreCloser closer{&store};
    static const int registered = [] {
        gStoreForFork = &store;
        return pthread_atfork(LockForFork, UnlockAfterFork, ChildAfterFork);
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

// Records why the profile could not be used (for PlatformProfileProblem and,
// with diagnostics on, stderr). The caller holds the store's mutex.
void NoteProblem(Store& s, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    s.problem = text;
    PlatformDiag(kModule, "%s", text);
}

// A path as an SQLite URI file name: every byte outside the unreserved set
// percent-encoded.
std::string UriOf(const std::string& path) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string uri = "file:";
    for (unsigned char c : path) {
        if (isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
            uri += static_cast<char>(c);
        } else {
            uri += '%';
            uri += kHex[c >> 4];
            uri += kHex[c & 15];
        }
    }
    return uri;
}

// How long the next statement may wait for another process, in
// milliseconds. One connection per process, used under the store's mutex:
// one value serves.
int gWaitMs = kReadWaitMs;

// Waits a millisecond at a time, so that among many processes taking turns
// the one whose turn it is gets in at once (SQLite's own waits grow to 25 ms).
int WaitBriefly(void*, int calls) {
    if (calls >= gWaitMs) return 0;
    usleep(1000);
    return 1;
}

void SetWait(sqlite3* db, int ms) {
    gWaitMs = ms;
    sqlite3_busy_handler(db, WaitBriefly, nullptr);
}

// True for the results that mean "another connection holds the profile".
bool IsBusy(int rc) {
    int primary = rc & 0xFF;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

// Opens and prepares the database at path, or gives null with the reason in
// the store. With create the file (and for the default location its
// directory) is made first. With readOnly the file is opened read-only and
// the WAL index is kept in memory, so that nothing is written at all.
sqlite3* OpenDatabase(Store& s, const std::string& path, bool isDefault, bool create,
                      bool readOnly) {
    if (create) {
        if (isDefault) {
            size_t slash = path.find_last_of('/');
            if (slash != std::string::npos && !MakeDirs(path.substr(0, slash))) {
                NoteProblem(s, "%s: cannot create its directory: %s", path.c_str(),
                            strerror(errno));
                return nullptr;
            }
        }
        // Made here rather than by SQLite so that it is born 0600; an empty
        // file is an empty database.
        int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, kFileMode);
        if (fd < 0) {
            NoteProblem(s, "%s: cannot create: %s", path.c_str(), strerror(errno));
            return nullptr;
        }
        close(fd);
    } else if (access(path.c_str(), F_OK) != 0) {
        return nullptr;
    }
    sqlite3* db = nullptr;
    bool hasTable = false;
    int rc = readOnly ? sqlite3_open_v2((UriOf(path) + "?mode=ro&readonly_shm=1").c_str(), &db,
                                        SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr)
                      : sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    if (rc == SQLITE_OK) {
        SetWait(db, kReadWaitMs);
        // The last connection of a process leaves the WAL as it is instead of
        // folding it back into the database: that fold costs two syncs per
        // process, and a process that merely opened a stream would wait for
        // them. The next process reads the WAL's index back (cheap while the
        // WAL is small, which the early checkpoint below keeps it).
        sqlite3_db_config(db, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
        sqlite3_stmt* st = nullptr;
        rc = sqlite3_prepare_v2(db, kSqlHasTable, -1, &st, nullptr);
        if (rc == SQLITE_OK) {
            rc = sqlite3_step(st);
            hasTable = rc == SQLITE_ROW;
            if (rc == SQLITE_ROW || rc == SQLITE_DONE) rc = SQLITE_OK;
        }
        sqlite3_finalize(st);
        if (!readOnly) {
            // Persistent once set; another process may hold the lock needed
            // to switch, in which case it is that process that switches.
            if (rc == SQLITE_OK) Exec(db, "PRAGMA journal_mode=WAL");
            // In WAL mode NORMAL keeps the database consistent; only the
            // last commits before a power failure may be lost.
            if (rc == SQLITE_OK) Exec(db, "PRAGMA synchronous=NORMAL");
            // Folded back once it holds this many pages: about a hundred
            // streams' values, a WAL that the next process indexes quickly.
            if (rc == SQLITE_OK) Exec(db, "PRAGMA wal_autocheckpoint=100");
            if (rc == SQLITE_OK && !hasTable) {
                SetWait(db, kWriteWaitMs);
                rc = Exec(db, kSqlCreate);
                hasTable = rc == SQLITE_OK;
                // Another process holding the profile while it is still
                // empty: the table comes with the first write that gets in.
                if (IsBusy(rc)) rc = SQLITE_OK;
            }
        }
    }
    s.hasTable = hasTable;
    if (rc != SQLITE_OK) {
        // Held by another process while this one set up its connection:
        // not a fault of the profile.
        s.openBusy = IsBusy(rc);
        if (s.openBusy)
            PlatformDiag(kModule, "%s: held by another process", path.c_str());
        else
            NoteProblem(s, "%s: %s", path.c_str(), db ? sqlite3_errmsg(db) : "cannot be opened");
        sqlite3_close_v2(db);
        return nullptr;
    }
    return db;
}

// True when rc says the file itself is unusable (not a database, damaged),
// so that opening it read-only would not help either.
bool IsUnusable(int rc) {
    int primary = rc & 0xFF;
    return primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT;
}

void Forget(Store& s) {
    // A connection inherited through fork() belongs to the parent: it is
    // forgotten, never closed here, and so are its statements.
    bool own = s.db && s.pid == getpid();
    if (own) {
        for (const auto& kept : s.statements) sqlite3_finalize(kept.second);
    }
    s.statements.clear();
    if (own) sqlite3_close_v2(s.db);
    s.db = nullptr;
    s.readOnly = false;
}

// A statement for `sql` (one of the constants above) on db: the store's kept
// one when db is its connection, else a new one. SQLITE_OK or the prepare's
// failure. Give it back with Release.
int Prepare(Store& s, sqlite3* db, const char* sql, sqlite3_stmt** st) {
    *st = nullptr;
    bool keep = db == s.db;
    if (keep) {
        for (const auto& kept : s.statements) {
            if (kept.first == sql) {
                *st = kept.second;
                return SQLITE_OK;
            }
        }
    }
    int rc = sqlite3_prepare_v3(db, sql, -1, keep ? SQLITE_PREPARE_PERSISTENT : 0, st, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(*st);
        *st = nullptr;
        return rc;
    }
    if (keep) s.statements.emplace_back(sql, *st);
    return SQLITE_OK;
}

// Ends a statement's run (its read or write lock goes with it) and unbinds
// its texts; one of another connection than the store's is finalized.
void Release(Store& s, sqlite3_stmt* st) {
    if (!st) return;
    if (sqlite3_db_handle(st) == s.db) {
        sqlite3_reset(st);
        sqlite3_clear_bindings(st);
    } else {
        sqlite3_finalize(st);
    }
}

// The process's connection, opened or re-opened as needed; null when the
// profile cannot be used. A connection for reading falls back to read-only
// when the profile cannot be opened for writing. The caller holds the
// store's mutex.
sqlite3* Connection(Store& s, bool forWrite) {
    bool isDefault = false;
    std::string path = ProfilePath(&isDefault);
    struct stat st;
    bool exists = stat(path.c_str(), &st) == 0;
    if (s.db) {
        bool same = s.pid == getpid() && s.path == path && exists && st.st_dev == s.dev &&
                    st.st_ino == s.ino && !(forWrite && s.readOnly);
        if (!same) Forget(s);
    }
    if (!s.db) {
        s.openBusy = false;
        s.wantedPath = path;
        std::string problem = s.problem;
        s.db = OpenDatabase(s, path, isDefault, forWrite, false);
        s.readOnly = false;
        if (!s.db && !forWrite && exists && S_ISREG(st.st_mode)) {
            std::string first = s.problem;
            s.db = OpenDatabase(s, path, isDefault, false, true);
            s.readOnly = s.db != nullptr;
            // Reading works: nothing to report. Else the first reason is
            // the one that says what is wrong.
            s.problem = s.db ? problem : first;
        }
        if (s.db && stat(path.c_str(), &st) == 0) {
            s.path = path;
            s.pid = getpid();
            s.dev = st.st_dev;
            s.ino = st.st_ino;
        } else if (s.db) {
            Forget(s);
        }
    }
    return s.db;
}

bool ValidHandle(HINI hini) { return hini == HINI_USERPROFILE || hini == HINI_PROFILE; }

void BindText(sqlite3_stmt* st, int index, const char* text) {
    sqlite3_bind_text(st, index, text, static_cast<int>(strlen(text)), SQLITE_STATIC);
}

// ---- the pending file ----------------------------------------------------
//
// One record per change: a header line "KIND APPLEN KEYLEN VALUELEN\n", then
// the three texts' bytes and a line feed. A record cut short (a crash in the
// middle of an append) ends the file for readers; appends cut it off first.

std::string PendingPath(const std::string& profile) { return profile + kPendingSuffix; }

std::string Encode(const Change& c) {
    char head[96];
    snprintf(head, sizeof head, "%c %zu %zu %zu\n", static_cast<char>(c.kind), c.app.size(),
             c.key.size(), c.value.size());
    return head + c.app + c.key + c.value + "\n";
}

// The whole records of `bytes`, in order; *used the bytes they take.
std::vector<Change> Decode(const std::string& bytes, size_t* used) {
    std::vector<Change> out;
    size_t pos = 0;
    *used = 0;
    while (pos < bytes.size()) {
        size_t eol = bytes.find('\n', pos);
        if (eol == std::string::npos) break;
        char kind = 0;
        size_t a = 0, k = 0, v = 0;
        std::string head = bytes.substr(pos, eol - pos);
        if (sscanf(head.c_str(), "%c %zu %zu %zu", &kind, &a, &k, &v) != 4) break;
        if (kind != Change::kPut && kind != Change::kDeleteKey && kind != Change::kDeleteApp) break;
        size_t start = eol + 1;
        if (a > bytes.size() || k > bytes.size() || v > bytes.size() ||
            bytes.size() - start < a + k + v + 1 || bytes[start + a + k + v] != '\n')
            break;
        Change c;
        c.kind = static_cast<Change::Kind>(kind);
        c.app = bytes.substr(start, a);
        c.key = bytes.substr(start + a, k);
        c.value = bytes.substr(start + a + k, v);
        out.push_back(std::move(c));
        pos = start + a + k + v + 1;
        *used = pos;
    }
    return out;
}

std::string ReadAll(int fd) {
    std::string bytes;
    char buf[4096];
    ssize_t n;
    off_t at = 0;
    while ((n = pread(fd, buf, sizeof buf, at)) > 0) {
        bytes.append(buf, static_cast<size_t>(n));
        at += n;
    }
    return bytes;
}

// The changes the pending file of `profile` holds, without locking it: an
// append is one write() and a record cut short is not read.
std::vector<Change> ReadPending(const std::string& profile) {
    int fd = open(PendingPath(profile).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {};
    std::string bytes = ReadAll(fd);
    close(fd);
    size_t used = 0;
    return Decode(bytes, &used);
}

// Appends changes to the pending file (made 0600 if need be) under its flock;
// a failed append is cut off again. True when all of them are there.
bool AppendPending(const std::string& profile, const std::vector<Change>& changes) {
    std::string bytes;
    for (const Change& c : changes) bytes += Encode(c);
    int fd = open(PendingPath(profile).c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    bool ok = flock(fd, LOCK_EX) == 0;
    struct stat st;
    ok = ok && fstat(fd, &st) == 0;
    if (ok) {
        // A record cut short by an earlier crash would swallow this one.
        size_t used = 0;
        std::string old = ReadAll(fd);
        Decode(old, &used);
        if (used != old.size() && ftruncate(fd, static_cast<off_t>(used)) != 0) ok = false;
        off_t before = static_cast<off_t>(used);
        ssize_t n = ok ? write(fd, bytes.data(), bytes.size()) : -1;
        if (n != static_cast<ssize_t>(bytes.size())) {
            if (ok && ftruncate(fd, before) != 0) PlatformDiag(kModule, "pending file left cut short");
            ok = false;
        }
    }
    close(fd);
    return ok;
}

// ---- writing ---------------------------------------------------------------

int Apply(Store& s, sqlite3* db, const Change& c) {
    const char* sql = c.kind == Change::kDeleteApp   ? kSqlDeleteApp
                      : c.kind == Change::kDeleteKey ? kSqlDeleteKey
                                                     : kSqlPut;
    sqlite3_stmt* st = nullptr;
    int rc = Prepare(s, db, sql, &st);
    if (rc == SQLITE_OK) {
        BindText(st, 1, c.app.c_str());
        if (c.kind != Change::kDeleteApp) BindText(st, 2, c.key.c_str());
        if (c.kind == Change::kPut) BindText(st, 3, c.value.c_str());
        rc = sqlite3_step(st);
        if (rc == SQLITE_DONE) rc = SQLITE_OK;
    }
    Release(s, st);
    return rc;
}

enum Outcome { kWritten, kQueued, kHeld, kFailed };

// Writes what the pending file holds and then `held`, in one transaction,
// waiting at most waitMs for the profile. When another process holds it,
// `held` moves to the pending file (or stays held when that cannot be
// written). A failure of the database itself drops nothing that was pending
// and answers kFailed; `held` is then left to the caller. The caller holds
// the store's mutex.
Outcome FlushLocked(Store& s, sqlite3* db, int waitMs) {
    SetWait(db, waitMs);
    int rc = Exec(db, "BEGIN IMMEDIATE");
    SetWait(db, kReadWaitMs);
    if (IsBusy(rc)) {
        if (s.held.empty() || AppendPending(s.path, s.held)) {
            s.held.clear();
            return kQueued;
        }
        return kHeld;
    }
    if (rc != SQLITE_OK) {
        NoteProblem(s, "%s: %s", s.path.c_str(), sqlite3_errmsg(db));
        return kFailed;
    }
    // The table of a profile made while another process held it (see
    // OpenDatabase) comes with the first write that gets in.
    if (!s.hasTable) {
        rc = Exec(db, kSqlCreate);
        s.hasTable = rc == SQLITE_OK;
    }
    int fd = open(PendingPath(s.path).c_str(), O_RDWR | O_CLOEXEC);
    if (fd >= 0 && flock(fd, LOCK_EX) != 0) {
        close(fd);
        fd = -1;
    }
    if (fd >= 0 && rc == SQLITE_OK) {
        size_t used = 0;
        for (const Change& c : Decode(ReadAll(fd), &used)) {
            rc = Apply(s, db, c);
            if (rc != SQLITE_OK) break;
        }
    }
    for (size_t i = 0; rc == SQLITE_OK && i < s.held.size(); ++i) rc = Apply(s, db, s.held[i]);
    if (rc == SQLITE_OK) rc = Exec(db, "COMMIT");
    Outcome outcome = kWritten;
    if (rc == SQLITE_OK) {
        // Emptied, not removed: a process waiting for its flock would append
        // to a file nobody reads.
        if (fd >= 0 && ftruncate(fd, 0) != 0) PlatformDiag(kModule, "pending file not emptied");
        s.held.clear();
    } else {
        NoteProblem(s, "%s: %s", s.path.c_str(), sqlite3_errmsg(db));
        Exec(db, "ROLLBACK");
        outcome = IsBusy(rc) ? kHeld : kFailed;
    }
    if (fd >= 0) close(fd);
    return outcome;
}

// True while this process has values that are not in the database: held, or
// in the pending file. The caller holds the store's mutex.
bool HasUnwrittenLocked(Store& s) {
    if (!s.held.empty()) return true;
    struct stat st;
    return !s.path.empty() && stat(PendingPath(s.path).c_str(), &st) == 0 && st.st_size > 0;
}

void StartFlusherLocked(Store& s);

// Retries, every kFlushPeriodMs, until nothing is unwritten or the process
// ends.
void FlusherLoop(Store* store) {
    Store& s = *store;
    std::unique_lock<std::mutex> lock(s.mutex);
    while (!s.stopping) {
        s.wake.wait_for(lock, std::chrono::milliseconds(kFlushPeriodMs));
        if (s.stopping) break;
        sqlite3* db = Connection(s, true);
        if (!db) {
            if (s.openBusy) continue;
            break;
        }
        if (FlushLocked(s, db, 0) == kWritten && s.held.empty()) break;
    }
    s.flusherRunning = false;
    s.ended.notify_all();
}

void* FlusherThread(void* store) {
    FlusherLoop(static_cast<Store*>(store));
    return nullptr;
}

// Joins a flusher that has ended. The caller holds the store's mutex, which
// the thread no longer needs once flusherRunning is false.
void JoinEndedFlusherLocked(Store& s) {
    if (s.flusherJoinable && !s.flusherRunning) {
        pthread_join(s.flusher, nullptr);
        s.flusherJoinable = false;
    }
}

void StartFlusherLocked(Store& s) {
    if (s.flusherRunning || s.stopping) return;
    JoinEndedFlusherLocked(s);
    s.flusherRunning = pthread_create(&s.flusher, nullptr, FlusherThread, &s) == 0;
    s.flusherJoinable = s.flusherRunning;
}

// Stores a batch of changes, in order, as one write: TRUE when all of them
// are written or pending in the file; FALSE when none is kept (the profile
// cannot be used) or when they are kept in memory only. See
// PrfWriteProfileString. The caller holds the store's mutex.
BOOL WriteLocked(Store& s, const std::vector<QueuedWrite*>& batch) {
    sqlite3* db = Connection(s, true);
    if (!db && !s.openBusy) return FALSE;
    const std::string& path = db ? s.path : s.wantedPath;
    if (s.heldPath != path) s.held.clear();  // held values of another profile stay unwritten
    s.heldPath = path;
    if (!db) {
        // Held by another process before a connection could be made: the
        // values wait with the others.
        for (const QueuedWrite* w : batch) s.held.push_back(*w->change);
        bool queued = AppendPending(path, s.held);
        if (queued) s.held.clear();
        StartFlusherLocked(s);
        return queued ? TRUE : FALSE;
    }
    // Behind values still waiting, a write does not wait itself: it cannot
    // get in before them anyway.
    int waitMs = s.held.empty() && !s.flusherRunning ? kWriteWaitMs : 0;
    for (const QueuedWrite* w : batch) s.held.push_back(*w->change);
    Outcome outcome = FlushLocked(s, db, waitMs);
    if (outcome == kFailed) {
        s.held.resize(s.held.size() - batch.size());
        return FALSE;
    }
    if (outcome != kWritten) StartFlusherLocked(s);
    return outcome == kHeld ? FALSE : TRUE;
}

// Stores one change: queued behind a commit in progress, or committed at
// once together with whatever queued meanwhile (see group commit above).
BOOL Write(const Change& change) {
    Store& s = TheStore();
    QueuedWrite mine;
    mine.change = &change;
    std::unique_lock<std::mutex> queueLock(s.queueMutex);
    s.queue.push_back(&mine);
    s.committed.wait(queueLock, [&] { return mine.done || !s.committing; });
    if (mine.done) return mine.result;
    // This writer commits every write queued so far, its own among them.
    s.committing = true;
    std::vector<QueuedWrite*> batch;
    batch.swap(s.queue);
    queueLock.unlock();
    BOOL result;
    {
        std::lock_guard<std::mutex> lock(s.mutex);
        result = WriteLocked(s, batch);
    }
    queueLock.lock();
    for (QueuedWrite* w : batch) {
        w->result = result;
        w->done = true;
    }
    s.committing = false;
    queueLock.unlock();
    s.committed.notify_all();
    return result;
}

void FinishAtExit(Store& s) {
    std::unique_lock<std::mutex> lock(s.mutex);
    s.stopping = true;
    s.wake.notify_all();
    s.ended.wait(lock, [&s] { return !s.flusherRunning; });
    // Joined, not left to end on its own: nothing of it may run while the
    // process ends.
    JoinEndedFlusherLocked(s);
    if (!s.held.empty() && s.heldPath == s.path && s.db && s.pid == getpid())
        FlushLocked(s, s.db, kWriteWaitMs);
    if (!s.held.empty() && AppendPending(s.heldPath, s.held)) s.held.clear();
    Forget(s);
}

// ---- reading ---------------------------------------------------------------

// Every value of the database, as (application, key) -> value. False when a
// statement fails.
bool ReadTable(sqlite3* db, std::map<std::pair<std::string, std::string>, std::string>* table) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT application, key, value FROM profile", -1, &st, nullptr) !=
        SQLITE_OK)
        return false;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        auto text = [st](int i) {
            const char* t = reinterpret_cast<const char*>(sqlite3_column_text(st, i));
            size_t n = t ? strnlen(t, static_cast<size_t>(sqlite3_column_bytes(st, i))) : 0;
            return std::string(t ? t : "", n);
        };
        (*table)[{text(0), text(1)}] = text(2);
    }
    sqlite3_finalize(st);
    return rc == SQLITE_DONE;
}

// One statement's answer: a value (found) or a list, NUL-separated with a
// final NUL. False when the statement failed (rc in *failed).
bool Query(Store& s, sqlite3* db, PCSZ app, PCSZ key, std::string* out, bool* found, int* failed) {
    bool list = !app || !key;
    const char* sql = !app ? kSqlListApps : !key ? kSqlListKeys : kSqlGet;
    sqlite3_stmt* st = nullptr;
    int rc = Prepare(s, db, sql, &st);
    if (rc != SQLITE_OK) {
        *failed = rc;
        return false;
    }
    if (app) BindText(st, 1, app);
    if (app && key) BindText(st, 2, key);
    out->clear();
    *found = false;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        const char* text = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
        size_t n = text ? strnlen(text, static_cast<size_t>(sqlite3_column_bytes(st, 0))) : 0;
        if (!list) {
            out->assign(text ? text : "", n);
            *found = true;
            break;
        }
        out->append(text ? text : "", n);
        out->push_back('\0');
    }
    Release(s, st);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
        *failed = rc;
        return false;
    }
    if (list) out->push_back('\0');
    return true;
}

// Looks up a value (found: true and the bytes up to any NUL in *value), or
// the list of application names (app null) or of one application's keys
// (key null), each name with its NUL and a final NUL. Values still pending
// count as written. False when the profile cannot be used or, for a value,
// when the key is missing.
bool Lookup(PCSZ app, PCSZ key, std::string* out) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    sqlite3* db = Connection(s, false);
    bool list = !app || !key;
    bool found = false;
    int failed = SQLITE_OK;
    bool ok = db && Query(s, db, app, key, out, &found, &failed);
    if (db && !ok && !IsUnusable(failed) && !s.readOnly) {
        // The read itself needed to write (WAL's index on a full disk): once
        // more, read-only.
        Forget(s);
        bool isDefault = false;
        std::string path = ProfilePath(&isDefault);
        s.db = OpenDatabase(s, path, isDefault, false, true);
        struct stat st;
        if (s.db && stat(path.c_str(), &st) == 0) {
            s.readOnly = true;
            s.path = path;
            s.pid = getpid();
            s.dev = st.st_dev;
            s.ino = st.st_ino;
            db = s.db;
            ok = Query(s, db, app, key, out, &found, &failed);
        } else {
            Forget(s);
            db = nullptr;
        }
    }
    if (db && !ok) NoteProblem(s, "%s: %s", s.path.c_str(), sqlite3_errstr(failed));
    if (!ok) {
        // No profile yet is an empty profile: lists are empty, values missing.
        if (list) out->assign(1, '\0');
        return list;
    }
    std::vector<Change> pending = ReadPending(s.path);
    if (s.heldPath == s.path) pending.insert(pending.end(), s.held.begin(), s.held.end());
    if (pending.empty()) return list || found;

    // Values not written yet: the answer is the table as it will be.
    std::map<std::pair<std::string, std::string>, std::string> table;
    if (!ReadTable(db, &table)) return list || found;
    for (const Change& c : pending) {
        if (c.kind == Change::kPut) {
            table[{c.app, c.key}] = c.value;
        } else if (c.kind == Change::kDeleteKey) {
            table.erase({c.app, c.key});
        } else {
            for (auto it = table.begin(); it != table.end();)
                it = it->first.first == c.app ? table.erase(it) : std::next(it);
        }
    }
    out->clear();
    if (!list) {
        auto it = table.find({app, key});
        if (it == table.end()) return false;
        *out = it->second;
        return true;
    }
    std::string last;
    bool any = false;
    for (const auto& [names, value] : table) {
        if (!app) {
            if (any && names.first == last) continue;
            last = names.first;
            any = true;
            *out += names.first;
            out->push_back('\0');
        } else if (names.first == app) {
            *out += names.second;
            out->push_back('\0');
        }
    }
    out->push_back('\0');
    return true;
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
// (deleting what is not there succeeds). One transaction, together with any
// values still pending before it and with the writes that other threads of
// the process make meanwhile; waits at most kWriteWaitMs for another
// process's transaction, and not at all behind values of its own still
// waiting. A write that cannot get in goes to the pending file and is written
// as soon as the profile is free (see the top of this file); queries see it
// at once. Creates the profile file (0600, and for the default location its
// directory, 0700) when there is none. Answers TRUE when the value is written
// or pending in the file; FALSE for a null pszApp, hini not the user profile,
// a profile that cannot be opened or written (nothing is kept then), or a
// value that could be kept only in this process's memory (it is still
// retried while the process runs).
OS2_API BOOL APIENTRY PrfWriteProfileString(HINI hini, PCSZ pszApp, PCSZ pszKey, PCSZ pszData) {
    if (!ValidHandle(hini) || !pszApp) return FALSE;
    Change c;
    c.kind = !pszKey ? Change::kDeleteApp : !pszData ? Change::kDeleteKey : Change::kPut;
    c.app = pszApp;
    if (pszKey) c.key = pszKey;
    if (pszKey && pszData) c.value = pszData;
    return Write(c);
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

// PlatformProfileFlush: writes this process's values that are not in the
// profile yet (held, or in the pending file), waiting at most ulWaitMs for
// another process's transaction. Answers how many values are still not
// written; *pulQueued (may be null) receives how many of them are safe in the
// pending file, to be written by the next process that writes the profile
// (the rest exist only in this process and are lost when it ends).
OS2_API ULONG PlatformProfileFlush(ULONG ulWaitMs, PULONG pulQueued) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (HasUnwrittenLocked(s)) {
        sqlite3* db = Connection(s, true);
        if (db) FlushLocked(s, db, static_cast<int>(ulWaitMs));
    }
    ULONG queued = s.path.empty() ? 0 : static_cast<ULONG>(ReadPending(s.path).size());
    if (pulQueued) *pulQueued = queued;
    return queued + static_cast<ULONG>(s.heldPath == s.path ? s.held.size() : 0);
}

// PlatformProfileProblem: why a profile call of this process last found the
// profile unusable (cannot be read, opened or written), as text with the
// profile's path, copied into text (cb bytes, cut to fit with its NUL); the
// empty text when every call could use it. Answers the length the whole text
// needs including its NUL.
OS2_API ULONG PlatformProfileProblem(char* text, ULONG cb) {
    Store& s = TheStore();
    std::lock_guard<std::mutex> lock(s.mutex);
    CopyCut(s.problem.data(), s.problem.size(), text, cb);
    return static_cast<ULONG>(s.problem.size() + 1);
}
