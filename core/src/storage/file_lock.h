// The advisory locks that keep processes apart: the lock on <database path>.lock, and on
// <database path>.lock.intent the turn of a writer waiting for it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "corvasta/error.h"

namespace corvasta {

// An open lock file holding a flock; closing it releases the lock.
class FileLock {
public:
    FileLock() = default;
    explicit FileLock(int fd) : fd_(fd) {}
    FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    FileLock& operator=(FileLock&& other) noexcept;
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    ~FileLock() { release(); }

    bool held() const noexcept { return fd_ >= 0; }
    int fd() const noexcept { return fd_; }
    void release() noexcept;

private:
    int fd_ = -1;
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
Result<FileLock> acquire_database_lock(const std::string& db_path, bool exclusive,
                                       std::optional<double> timeout_seconds);

// Takes the exclusive lock of the database at `db_path` in one attempt when its lock file
// exists, without creating it: nothing when there is no lock file (no handle can hold the
// database then), LockContention when a handle holds it, shared or exclusive.
Result<FileLock> lock_existing_database(const std::string& db_path);

}  // namespace corvasta
