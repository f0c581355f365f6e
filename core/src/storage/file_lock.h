// The advisory locks that keep processes apart: the lock on <database path>.lock, and on
// <database path>.lock.intent the turn of a writer waiting for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "corvasta/error.h"

namespace corvasta {

// An open lock file holding a flock; closing it releases the lock. A lock taken by
// acquire_database_lock also knows what taking it made: the directories of the database path
// it created (shallowest first) and whether it created the lock file.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& other) noexcept;
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    bool held() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    // Closes the file (releasing the lock); what was made stays noted.
    void release() noexcept;

    bool made_lock_file() const noexcept { return made_file_; }
    const std::vector<std::string>& made_dirs() const noexcept { return made_dirs_; }

private:
    friend struct LockFileOpener;
    friend Result<FileLock> lock_existing_database(const std::string& db_path, bool make_missing);

    int fd_ = -1;
    bool made_file_ = false;
    std::vector<std::string> made_dirs_;
};

// Turns a number of seconds into a duration; NaN, infinities, negative numbers and values
// too large to represent fail with "<name> must be a finite, non-negative number of seconds".
Result<std::chrono::nanoseconds> timeout_duration(const char* name, double seconds);

// Takes the lock of the database at `db_path`: exclusive for writers, shared for readers.
// Without a timeout a single attempt is made; with one, attempts repeat every 50 ms until
// the timeout has passed. The parent directory and the lock file are created when missing.
// Writers are not starved by readers: a writer that waits (a timeout not yet passed) holds
// the intent lock exclusively meanwhile, creating its file when missing, and a reader takes the intent
// lock shared around each attempt, so readers arriving after a waiting writer fail their
// attempts (and wait, within their own timeout) until the writer has had the lock.
// A lock file can be removed by the handle that holds it (withdraw_database_lock): a lock
// won on a file no longer at its path is given up and the file now there tried instead, so
// two handles never hold locks on two files of one database. A failed acquisition removes
// the directories it made (when still empty), and a writer that waited in vain removes the
// intent file of a database that does not exist.
Result<FileLock> acquire_database_lock(const std::string& db_path, bool exclusive,
                                       std::optional<double> timeout_seconds);

// Gives up the lock of a database that failed to open or to be created, with what taking it
// made: the lock file, while still held exclusively, when this lock created it or no database
// is at `db_path` (the lock file of a database that exists stays otherwise); the intent file
// too when no database is there and no writer waits on it; then the directories the lock
// made, deepest first, as far as they are empty.
void withdraw_database_lock(FileLock lock, const std::string& db_path);

// Takes the exclusive lock of the database at `db_path` in one attempt when its lock file
// exists: nothing when there is no lock file (no handle can hold the database then),
// LockContention when a handle holds it, shared or exclusive. With `make_missing`, the lock
// file of a file at `db_path` that has lost it is made and locked (a caller about to replace
// the database's files keeps writers out that way).
Result<FileLock> lock_existing_database(const std::string& db_path, bool make_missing = false);

}  // namespace corvasta
