// The calls through which the storage layer changes files.
//
// Every open, write, sync, truncation, rename, removal, directory creation and directory
// removal of the storage layer goes through the installed FileSystem; reads and metadata
// queries go straight to the operating system. The default instance passes each call on
// unchanged. Tests install one that counts calls, fails a chosen one, or forgets what was
// never synced, to check that the database survives every failure and power loss along its
// write paths.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvasta::fs {

// POSIX calling conventions: a negative return (or -1) sets errno.
class FileSystem {
public:
    virtual ~FileSystem() = default;
    virtual int open(const char* path, int flags, unsigned mode);
    virtual long write(int fd, const void* data, std::size_t size);
    // Copies up to `size` bytes from the file offset of `in_fd` to that of `out_fd` inside the
    // kernel (copy_file_range), advancing both; returns the bytes copied (0 at the end of the
    // input). Fails with EXDEV, EINVAL, ENOSYS or EOPNOTSUPP where the system cannot.
    virtual long copy_range(int in_fd, int out_fd, std::size_t size);
    // fdatasync when `data_only`, else fsync. A directory opened read-only may be synced.
    virtual int sync(int fd, bool data_only);
    virtual int truncate(int fd, std::uint64_t length);
    virtual int close(int fd);
    virtual int rename(const char* from, const char* to);
    virtual int unlink(const char* path);
    virtual int mkdir(const char* path, unsigned mode);
    virtual int rmdir(const char* path);
};

// The installed instance.
FileSystem& file_system() noexcept;
// Installs `replacement` (nullptr: the operating system's) and returns the previous one. Not
// synchronised with calls in flight: install it while no database is open.
FileSystem* install_file_system(FileSystem* replacement) noexcept;

}  // namespace corvasta::fs
