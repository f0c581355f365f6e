/*
 * Forwards each file-changing call to the operating system, narrowing or widening only the
 * argument and result types, and leaves errno as the system call set it. Callers reach these
 * methods through file_system(), which picks the replacement held in one atomic pointer or, when
 * that is null, a built-in instance.
 */
#include "storage/file_system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

namespace corvasta::fs {

int FileSystem::open(const char* path, int flags, unsigned mode) {
    return ::open(path, flags, static_cast<mode_t>(mode));
}

long FileSystem::write(int fd, const void* data, std::size_t size) {
    return static_cast<long>(::write(fd, data, size));
}

// Null offsets make the kernel use and advance both descriptors' own positions, so repeated calls
// continue where the last one stopped.
long FileSystem::copy_range(int in_fd, int out_fd, std::size_t size) {
    return static_cast<long>(::copy_file_range(in_fd, nullptr, out_fd, nullptr, size, 0));
}

int FileSystem::sync(int fd, bool data_only) { return data_only ? ::fdatasync(fd) : ::fsync(fd); }

int FileSystem::truncate(int fd, std::uint64_t length) {
    return ::ftruncate(fd, static_cast<off_t>(length));
}

int FileSystem::close(int fd) { return ::close(fd); }

int FileSystem::rename(const char* from, const char* to) { return ::rename(from, to); }

int FileSystem::unlink(const char* path) { return ::unlink(path); }

int FileSystem::mkdir(const char* path, unsigned mode) {
    return ::mkdir(path, static_cast<mode_t>(mode));
}

int FileSystem::rmdir(const char* path) { return ::rmdir(path); }

namespace {

FileSystem& system_instance() {
    static FileSystem instance;
    return instance;
}

std::atomic<FileSystem*> installed{nullptr};

}  // namespace

// The acquire load pairs with the exchange in install_file_system, so a thread that sees a
// replacement also sees it fully constructed.
FileSystem& file_system() noexcept {
    FileSystem* fs = installed.load(std::memory_order_acquire);
    return fs ? *fs : system_instance();
}

// The pointer is borrowed and must stay valid while installed. A null result means the default was
// active, and passing it back restores that.
FileSystem* install_file_system(FileSystem* replacement) noexcept {
    return installed.exchange(replacement, std::memory_order_acq_rel);
}

}  // namespace corvasta::fs
