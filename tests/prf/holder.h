// Another process that holds the user profile, for the tests of whatever
// writes it while it is held (the profile itself, the tool's messages).
#ifndef TESTS_PRF_HOLDER_H
#define TESTS_PRF_HOLDER_H

#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace {

// Another process that holds the profile: it opens the database with SQLite
// itself, starts a write transaction, writes a value of its own (HOLDER
// HELD) and waits until told to commit.
class Holder {
public:
    explicit Holder(const std::string& path) {
        int ready[2], release[2];
        if (pipe(ready) != 0 || pipe(release) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ready[0]);
            close(release[1]);
            _exit(Hold(path, ready[1], release[0]));
        }
        close(ready[1]);
        close(release[0]);
        release_ = release[1];
        char byte = 0;
        holding_ = pid_ > 0 && read(ready[0], &byte, 1) == 1 && byte == 'H';
        close(ready[0]);
    }
    ~Holder() { Release(); }
    bool holding() const { return holding_; }
    // Commits the holder's transaction; true when it exited cleanly.
    bool Release() {
        if (pid_ <= 0) return false;
        close(release_);
        int status = 0;
        bool ok = waitpid(pid_, &status, 0) == pid_ && WIFEXITED(status) && WEXITSTATUS(status) == 0;
        pid_ = -1;
        return ok;
    }

private:
    static int Hold(const std::string& path, int ready, int release) {
        sqlite3* db = nullptr;
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return 1;
        sqlite3_busy_timeout(db, 5000);
        if (sqlite3_exec(db,
                         "BEGIN IMMEDIATE; INSERT OR REPLACE INTO profile VALUES "
                         "('HOLDER', 'HELD', 'yes')",
                         nullptr, nullptr, nullptr) != SQLITE_OK)
            return 2;
        char byte = 'H';
        if (write(ready, &byte, 1) != 1) return 3;
        while (read(release, &byte, 1) > 0) {
        }
        int rc = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
        return rc == SQLITE_OK ? 0 : 4;
    }
    pid_t pid_ = -1;
    int release_ = -1;
    bool holding_ = false;
};

}  // namespace

#endif
