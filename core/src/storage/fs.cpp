/*
 * Builds the storage layer's path handling, directory upkeep, durable replacement and file copying
 * on POSIX calls, turning a failed call's errno into a Status or Result. Changes mostly go through
 * file_system(), while lookups and reads call the system directly. Durability takes two steps: a
 * file's bytes are synced through its own descriptor, and a changed name is synced through its
 * parent directory. The atomic write follows that order, filling and syncing a temporary file,
 * renaming it, then syncing the directory.
 */
#include "storage/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "storage/byte_io.h"
#include "storage/file_names.h"
#include "storage/file_system.h"

namespace corvasta::fs {

// The root keeps its slash: "/a.vdb" gives "/", "x/a.vdb" gives "x" and "a.vdb" gives "".
std::string parent_dir(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return "";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string file_name(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string join(const std::string& dir, const std::string& name) {
    if (dir.empty()) return name;
    if (dir.back() == '/') return dir + name;
    return dir + "/" + name;
}

// Any failed lookup counts as absent, including a dangling symbolic link or a directory that may
// not be searched.
bool exists(const std::string& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

std::optional<FileId> file_id(const std::string& path) noexcept {
    struct stat st {};
    if (::stat(path.empty() ? "." : path.c_str(), &st) != 0) return std::nullopt;
    return FileId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

bool same_file(const std::string& a, const std::string& b) noexcept {
    const std::optional<FileId> ia = file_id(a);
    // Two failed lookups would compare equal as empty optionals, so the first must hold a value
    // before the comparison means anything.
    return ia && ia == file_id(b);
}

Result<std::uint64_t> file_size(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return CorvastaError::io_errno(errno);
    return static_cast<std::uint64_t>(st.st_size);
}

// Recurses towards the root until it meets an existing directory or an empty parent, then creates
// on the way back, which gives `made` its shallowest-first order. For "a/b/c" with only "a"
// present, it records "a/b" and then "a/b/c".
Status create_dir_all(const std::string& dir, std::vector<std::string>* made) {
    if (dir.empty()) return {};
    struct stat st {};
    if (::stat(dir.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return CorvastaError::io_errno(ENOTDIR);
    }
    const std::string parent = parent_dir(dir);
    if (!parent.empty() && parent != dir) CV_TRY(create_dir_all(parent, made));
    if (file_system().mkdir(dir.c_str(), 0777) == 0) {
        if (made) made->push_back(dir);
    } else if (errno != EEXIST) {
        // EEXIST means the name appeared after the stat above, or was made by the recursion under
        // a spelling without the trailing slash. It is not added to `made`, so remove_made_dirs
        // won't take it for this call's work.
        return CorvastaError::io_errno(errno);
    }
    return {};
}

Status create_parent_dir(const std::string& path, std::vector<std::string>* made) {
    return create_dir_all(parent_dir(path), made);
}

void remove_made_dirs(const std::vector<std::string>& made) noexcept {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
        // A directory that is already gone doesn't stop the walk, since its parents may still be
        // removable.
        if (file_system().rmdir(it->c_str()) != 0 && errno != ENOENT) return;
    }
}

Status remove_file_if_exists(const std::string& path) {
    if (file_system().unlink(path.c_str()) != 0 && errno != ENOENT) return CorvastaError::io_errno(errno);
    return {};
}

Status rename(const std::string& from, const std::string& to) {
    if (file_system().rename(from.c_str(), to.c_str()) != 0) return CorvastaError::io_errno(errno);
    return {};
}

Status sync_dir(const std::string& dir) {
    const std::string target = dir.empty() ? "." : dir;
    FileSystem& files = file_system();
    const int fd = files.open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
    if (fd < 0) return CorvastaError::io_errno(errno);
    Status st;
    // The error is captured before close, which could overwrite errno.
    if (files.sync(fd, false) != 0) st = CorvastaError::io_errno(errno);
    files.close(fd);
    return st;
}

namespace {

// Opens `path` for writing, runs `fn(files, fd)` (returning 0 or -1 with errno set), then fsyncs and
// closes the file.
template <typename Fn>
Status with_synced_fd(const std::string& path, int flags, Fn&& fn) {
    FileSystem& files = file_system();
    const int fd = files.open(path.c_str(), O_WRONLY | O_CLOEXEC | flags, 0);
    if (fd < 0) return CorvastaError::io_errno(errno);
    Status st;
    // A failure in `fn` skips the sync, so errno still describes the first call that failed. There
    // is no O_CREAT in the flags passed here, so a missing file is an error and is not created.
    if (fn(files, fd) != 0 || files.sync(fd, false) != 0) st = CorvastaError::io_errno(errno);
    files.close(fd);
    return st;
}

}  // namespace

Status sync_file(const std::string& path) {
    return with_synced_fd(path, O_APPEND, [](FileSystem&, int) { return 0; });
}

Status truncate_and_sync(const std::string& path, std::uint64_t length) {
    return with_synced_fd(path, 0, [length](FileSystem& files, int fd) { return files.truncate(fd, length); });
}

Result<std::vector<std::string>> list_dir(const std::string& dir) {
    DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
    if (!d) return CorvastaError::io_errno(errno);
    std::vector<std::string> names;
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        names.push_back(name);
    }
    ::closedir(d);
    return names;
}

Status write_file_atomically(const std::string& path, std::size_t buffer_size,
                             const std::function<Status(ByteSink&)>& fill) {
    return write_file_atomically_via(path, temporary_path(path), buffer_size, fill);
}

Status write_file_atomically_via(const std::string& path, const std::string& tmp, std::size_t buffer_size,
                                 const std::function<Status(ByteSink&)>& fill) {
    CV_TRY(create_parent_dir(path));
    // Running these steps in a lambda gathers a failure to create, fill or sync into one Status,
    // so the cleanup below covers all three. It also ends the sink's lifetime before the rename.
    const auto written = [&]() -> Status {
        CV_ASSIGN(auto sink, FileSink::create(tmp, buffer_size));
        CV_TRY(fill(*sink));
        return sink->sync();
    }();
    // rename() replaces the old file atomically: at every instant either the old or the new
    // file is at `path`. The directory is synced so the new entry survives a crash.
    const Status replaced = written.ok() ? rename(tmp, path) : written;
    if (!replaced.ok()) {
        (void)remove_file_if_exists(tmp);  // a failed write leaves nothing of its own behind
        return replaced;
    }
    // An error from here is returned even though `path` already names the new file; only the
    // durability of that name is in doubt.
    return sync_dir(parent_dir(path));
}

Status remove_file_durably(const std::string& path) {
    // With nothing to remove, the directory is not synced either.
    if (!exists(path)) return {};
    CV_TRY(remove_file_if_exists(path));
    return sync_dir(parent_dir(path));
}

namespace {

// Copies `from` into the sink, in the kernel where it can, starting the write-back of every
// 64 MiB as they are written.
Status copy_into(const std::string& from, FileSink& dst) {
    // An empty `chunk` doubles as the mode flag: while it is empty the kernel copies, and once it
    // is sized the loop stays with read and write to the end.
    constexpr std::size_t kChunk = 1 << 20, kWriteback = 64 << 20;
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) return CorvastaError::io_errno(errno);
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    // The kernel writes at the descriptor's position and knows nothing of the sink's buffer, so
    // bytes still held there must reach the file first.
    CV_TRY(dst.flush());
    FileSystem& files = file_system();
    std::vector<std::uint8_t> chunk;  // only when the kernel cannot copy
    std::size_t since_writeback = 0;
    for (;;) {
        long got = chunk.empty() ? files.copy_range(in, dst.fd(), kWriteback) : -1;
        if (got < 0 && chunk.empty()) {
            if (errno == EINTR) continue;
            // These four errors mean the kernel cannot copy between these files, so the loop falls
            // back to a buffer. Both descriptors' offsets already stand after the bytes copied so
            // far, so the fallback resumes there without starting over.
            if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
                return CorvastaError::io_errno(errno);
            }
            chunk.resize(kChunk);
        }
        if (!chunk.empty()) {
            got = static_cast<long>(::read(in, chunk.data(), chunk.size()));
            if (got < 0) {
                if (errno == EINTR) continue;
                return CorvastaError::io_errno(errno);
            }
            if (got > 0) CV_TRY(dst.write(chunk.data(), static_cast<std::size_t>(got)));
            // Flushing each chunk puts its bytes in the file, where start_writeback can find them.
            CV_TRY(dst.flush());
        }
        if (got == 0) break;
        since_writeback += static_cast<std::size_t>(got);
        // A full kernel copy of 64 MiB reaches this at once, while the fallback needs 64 full
        // reads of 1 MiB. Shorter results add up until the threshold is met.
        if (since_writeback >= kWriteback) {
            start_writeback(dst.fd());
            since_writeback = 0;
        }
    }
    // Covers the tail left since the last threshold, which for a file under 64 MiB is the whole
    // copy.
    start_writeback(dst.fd());
    return {};
}

}  // namespace

Status link_anew(const std::string& existing, const std::string& to) {
    // link() refuses an existing target with EEXIST, so the old name has to go first.
    CV_TRY(remove_file_if_exists(to));
    if (::link(existing.c_str(), to.c_str()) != 0) return CorvastaError::io_errno(errno);
    return {};
}

// Offset 0 with length 0 covers the file from its start to its end. The result is dropped because
// a later sync does not depend on this call.
void start_writeback(int fd) noexcept { (void)::sync_file_range(fd, 0, 0, SYNC_FILE_RANGE_WRITE); }

Status copy_to_new_file(const std::string& from, const std::string& to) {
    // This must precede the unlink: if both paths were the same name, removing `to` would remove
    // the source before it was read. Hard links to one file are refused as well.
    if (same_file(from, to)) return CorvastaError::io("refusing to copy '" + from + "' onto itself");
    CV_TRY(remove_file_if_exists(to));
    CV_ASSIGN(auto dst, FileSink::create(to, 1 << 20));
    return copy_into(from, *dst);
}

}  // namespace corvasta::fs
