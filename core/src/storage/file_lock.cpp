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

}  // namespace

Result<FileLock> lock_existing_database(const std::string& db_path) {
    const std::string lock_file = lock_path(db_path);
    const int fd = fs::file_system().open(lock_file.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd < 0) {
        if (errno == ENOENT) return FileLock();
        return CorvastaError::io_errno(errno);
    }
    FileLock lock(fd);
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return lock;
        if (errno == EINTR) continue;
        return CorvastaError::lock_contention(contention_text(db_path, "exclusive", errno));
    }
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
    for (;;) {
        if (::flock(fd, (exclusive ? LOCK_EX : LOCK_SH) | LOCK_NB) == 0) return lock;
        const int err = errno;
        if (err == EINTR) continue;
        if (!timeout) return CorvastaError::lock_contention(contention_text(db_path, mode, err));
        const std::string why = std::strerror(err);
        if (std::chrono::steady_clock::now() - start >= *timeout) {
            char secs[64];
            std::snprintf(secs, sizeof secs, "%.1f", *timeout_seconds);
            return CorvastaError::lock_contention("could not acquire " + std::string(mode) +
                                                  " lock on '" + db_path + "' after " + secs +
                                                  "s: " + why);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

}  // namespace corvasta
