#include "storage/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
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

FileLock::FileLock(FileLock&& other) noexcept
    : fd_(other.fd_), made_file_(other.made_file_), made_dirs_(std::move(other.made_dirs_)) {
    other.fd_ = -1;
    other.made_file_ = false;
}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release();
        fd_ = other.fd_;
        made_file_ = other.made_file_;
        made_dirs_ = std::move(other.made_dirs_);
        other.fd_ = -1;
        other.made_file_ = false;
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
    // 9.2e9 seconds is 9.2e18 ns, just under the signed 64-bit maximum of about 9.22e18, so the
    // conversion below cannot overflow. A timeout of 1.5 becomes 1500000000 ns.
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

// Whether the open file `fd` is still the file at `path`. A lock file can be removed by the
// handle holding it (a database that failed to come into being); a flock won afterwards on
// the removed file keeps out nobody who opens the path now.
bool still_at(int fd, const std::string& path) {
    struct stat held {}, named {};
    return ::fstat(fd, &held) == 0 && ::stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
           held.st_ino == named.st_ino;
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
// file, so that no reader gets in while a writer waits; 0 when the shared lock is held. An
// intent file removed meanwhile is looked up again (a waiting writer may hold the new one).
int try_shared(const std::string& db_path, int lock_fd) {
    FileLock intent;
    for (int lookups = 0; lookups < 3; ++lookups) {
        intent = open_intent(db_path, false);
        if (!intent.held()) break;
        if (const int err = try_flock(intent.fd(), LOCK_SH)) return err;
        if (still_at(intent.fd(), lock_intent_path(db_path))) break;
    }
    return try_flock(lock_fd, LOCK_SH);  // the intent lock goes on return
}

// Removes the file at `path` when `held`, which holds an exclusive flock, is still that file.
// Handles that wait on it then find the path gone and start over with a new file.
void remove_held_file(const FileLock& held, const std::string& path) {
    if (still_at(held.fd(), path)) (void)fs::remove_file_if_exists(path);
}

// The intent file of a database that does not exist goes, unless a writer waits on it.
void remove_idle_intent(const std::string& db_path) {
    const FileLock intent = open_intent(db_path, false);
    if (intent.held() && try_flock(intent.fd(), LOCK_EX) == 0) remove_held_file(intent, lock_intent_path(db_path));
}

}  // namespace

struct LockFileOpener {
    // Opens the lock file into `lock`, creating it and the directories of the path when
    // missing, and notes what it made. An open that finds a directory just removed (by a
    // handle that withdrew its lock) makes it again.
    static Status open(const std::string& db_path, FileLock& lock) {
        const std::string lock_file = lock_path(db_path);
        for (int tries = 0;; ++tries) {
            CV_TRY(fs::create_parent_dir(db_path, &lock.made_dirs_));
            const bool existed = fs::exists(lock_file);
            const int fd = fs::file_system().open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                lock.fd_ = fd;
                lock.made_file_ = !existed;
                return {};
            }
            if (errno != ENOENT || tries == 2) return CorvastaError::io_errno(errno);
        }
    }
};

Result<FileLock> lock_existing_database(const std::string& db_path, bool make_missing) {
    const std::string lock_file = lock_path(db_path);
    // Without a lock file no handle holds the database now, but one could open it while the
    // caller replaces its files.
    const bool make = make_missing && fs::exists(db_path) && !fs::exists(lock_file);
    const int fd = fs::file_system().open(lock_file.c_str(), O_RDWR | O_CLOEXEC | (make ? O_CREAT : 0), 0666);
    if (fd < 0) {
        if (errno == ENOENT) return FileLock();
        return CorvastaError::io_errno(errno);
    }
    FileLock lock(fd);
    lock.made_file_ = make;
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
    FileLock lock;
    // A refusal gives up the lock file and removes the directories this call made, as far as
    // they are empty (a lock file held by another handle keeps its directory).
    const auto refuse = [&lock](CorvastaError error) -> Result<FileLock> {
        lock.release();
        fs::remove_made_dirs(lock.made_dirs());
        return error;
    };
    if (Status opened = LockFileOpener::open(db_path, lock); !opened.ok()) return refuse(std::move(opened).error());
    const std::string lock_file = lock_path(db_path);
    const char* mode = exclusive ? "exclusive" : "shared";
    const auto start = std::chrono::steady_clock::now();
    // A writer that has to wait holds the intent lock exclusively until it has the lock file
    // (or gives up): readers arriving meanwhile wait behind it, those inside leave, and the
    // lock file comes free. Its turn taken, it lets the intent lock go at once. One that does
    // not wait (no timeout, or none left) never touches the intent lock.
    FileLock intent;
    bool intent_held = false;
    for (;;) {
        const int err = exclusive ? try_flock(lock.fd(), LOCK_EX) : try_shared(db_path, lock.fd());
        if (err == 0) {
            if (still_at(lock.fd(), lock_file)) return lock;
            // The holder removed the file before letting it go: the file now at the path (or a
            // new one) is the lock, tried at once. This is no failed attempt.
            lock.release();
            if (Status opened = LockFileOpener::open(db_path, lock); !opened.ok()) {
                return refuse(std::move(opened).error());
            }
            continue;
        }
        if (!timeout) return refuse(CorvastaError::lock_contention(contention_text(db_path, mode, err)));
        if (std::chrono::steady_clock::now() - start >= *timeout) {
            // No database came of the wait: the intent file this writer held goes with it.
            if (intent_held && !fs::exists(db_path)) remove_held_file(intent, lock_intent_path(db_path));
            char secs[64];
            std::snprintf(secs, sizeof secs, "%.1f", *timeout_seconds);
            return refuse(CorvastaError::lock_contention("could not acquire " + std::string(mode) + " lock on '" +
                                                         db_path + "' after " + secs +
                                                         "s: " + std::strerror(err)));
        }
        if (exclusive && !intent_held) {
            if (!intent.held()) intent = open_intent(db_path, true);
            intent_held = intent.held() && try_flock(intent.fd(), LOCK_EX) == 0;
            // An intent file removed before this writer got it keeps no reader out: next time
            // round the one at the path is taken.
            if (intent_held && !still_at(intent.fd(), lock_intent_path(db_path))) {
                intent.release();
                intent_held = false;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

void withdraw_database_lock(FileLock lock, const std::string& db_path) {
    if (lock.held()) {
        const bool no_database = !fs::exists(db_path);
        // A shared lock is made exclusive first: the file goes only when no other handle has it.
        if ((lock.made_lock_file() || no_database) && try_flock(lock.fd(), LOCK_EX) == 0) {
            if (no_database) remove_idle_intent(db_path);
            remove_held_file(lock, lock_path(db_path));
        }
    }
    lock.release();
    fs::remove_made_dirs(lock.made_dirs());
}

}  // namespace corvasta
