#include "storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <thread>

#include "storage/file_names.h"
#include "storage/file_system.h"
#include "storage/fs.h"

namespace corvasta {

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        other.fd_ = -1;
    }
    return *this;
}

void FileLock::release() noexcept {
    if (fd_ >= 0) {
        fs::file_system().close(fd_);  // closing the only descriptor of the open file releases the flock
        fd_ = -1;
    }
}

Result<std::chrono::nanoseconds> timeout_duration(const char* name, double seconds) {
    // 2^64 seconds and more are refused; below that, durations beyond what a nanosecond
    // count can hold (about 292 years) wait as long as one can.
    if (!std::isfinite(seconds) || seconds < 0.0 || seconds >= 18446744073709551616.0) {
        return CorvastaError::invalid_format(std::string(name) +
                                             " must be a finite, non-negative number of seconds");
    }
    if (seconds >= 9.2e9) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(static_cast<std::int64_t>(std::llround(seconds * 1e9)));
}

namespace {

std::string contention_text(const std::string& db_path, const char* mode, int err) {
    return "could not acquire " + std::string(mode) + " lock on '" + db_path + "': " + std::strerror(err);
}

// One attempt at a flock, repeated only when a signal interrupted it: 0 on success, else the
// errno of the refusal.
int try_flock(int fd, int operation) {
    for (;;) {
        if (::flock(fd, operation | LOCK_NB) == 0) return 0;
        if (errno != EINTR) return errno;
    }
}

// The intent lock file of the database at `db_path`, open, or no handle when it is missing or
// cannot be opened. Only a waiting writer creates it. The lock file alone keeps writers and
// readers apart (processes that know nothing of the intent lock are as safe as ever), so a
// handle that cannot use this file goes on without it: it loses the writer's turn, not safety.
FileLock open_intent(const std::string& db_path, bool create) {
    const std::string path = lock_intent_path(db_path);
    const int fd = create ? fs::file_system().open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666)
                          : fs::file_system().open(path.c_str(), O_RDONLY | O_CLOEXEC, 0);
    return fd < 0 ? FileLock() : FileLock(fd);
}

// One attempt of a reader: the intent lock shared for as long as it takes to try the lock
// file, so that no reader gets in while a writer waits; 0 when the shared lock is held.
int try_shared(const std::string& db_path, int lock_fd) {
    const FileLock intent = open_intent(db_path, false);
    if (intent.held()) {
        if (const int err = try_flock(intent.fd(), LOCK_SH)) return err;
    }
    return try_flock(lock_fd, LOCK_SH);  // the intent lock goes on return
}

}  // namespace

Result<FileLock> lock_existing_database(const std::string& db_path) {
    const std::string lock_file = lock_path(db_path);
    const int fd = fs::file_system().open(lock_file.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT) return FileLock();
        return CorvastaError::io_errno(errno);
    }
    FileLock lock(fd);
    if (const int err = try_flock(fd, LOCK_EX)) {
        return CorvastaError::lock_contention(contention_text(db_path, "exclusive", err));
    }
    return lock;
}

Result<FileLock> acquire_database_lock(const std::string& db_path, bool exclusive,
                                       std::optional<double> timeout_seconds) {
    std::optional<std::chrono::nanoseconds> timeout;
    if (timeout_seconds) {
        CV_ASSIGN(timeout, timeout_duration("lock_timeout", *timeout_seconds));
    }
    CV_TRY(fs::create_parent_dir(db_path));
    const std::string lock_file = lock_path(db_path);
    const int fd = fs::file_system().open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return CorvastaError::io_errno(errno);
    FileLock lock(fd);
    const char* mode = exclusive ? "exclusive" : "shared";
    const auto start = std::chrono::steady_clock::now();
    // A writer that has to wait holds the intent lock exclusively until it has the lock file
    // (or gives up): readers arriving meanwhile wait behind it, those inside leave, and the
    // lock file comes free. Its turn taken, it lets the intent lock go at once. One that does
    // not wait (no timeout, or none left) never touches the intent lock.
    FileLock intent;
    bool intent_held = false;
    for (;;) {
        const int err = exclusive ? try_flock(fd, LOCK_EX) : try_shared(db_path, fd);
        if (err == 0) return lock;
        if (!timeout) return CorvastaError::lock_contention(contention_text(db_path, mode, err));
        if (std::chrono::steady_clock::now() - start >= *timeout) {
            char secs[64];
            std::snprintf(secs, sizeof secs, "%.1f", *timeout_seconds);
            return CorvastaError::lock_contention("could not acquire " + std::string(mode) +
                                                  " lock on '" + db_path + "' after " + secs +
                                                  "s: " + std::strerror(err));
        }
        if (exclusive && !intent_held) {
            if (!intent.held()) intent = open_intent(db_path, true);
            intent_held = intent.held() && try_flock(intent.fd(), LOCK_EX) == 0;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace corvasta
