/*
 * Simulates crashes and I/O errors for one directory: changing calls pass through to the real
 * files, while a side model records what would survive a power cut. Inodes map to file ids; an
 * fsync of a file stores its bytes under its id, and an fsync of the directory stores its
 * name-to-id table. Mutating calls first go through refuse(), which numbers and logs them and
 * decides whether they fail. power_loss() then rebuilds the directory from the model, once the
 * files opened through this object are closed.
 */
#include "fault_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace corvasta::testing {

namespace {

// Purely lexical, so the path need not exist and symlinks are not resolved: "/t/x/../y/" becomes
// "/t/y". The trailing slash must go because parent_of() and name_of() split at the last one; a
// bare "/" is kept.
std::string normalised(const std::string& path) {
    std::filesystem::path p(path);
    if (p.is_relative()) p = std::filesystem::current_path() / p;
    std::string s = p.lexically_normal().string();
    while (s.size() > 1 && s.back() == '/') s.pop_back();
    return s;
}

std::string parent_of(const std::string& normal) {
    const auto slash = normal.rfind('/');
    return slash == 0 ? "/" : normal.substr(0, slash);
}

std::string name_of(const std::string& normal) { return normal.substr(normal.rfind('/') + 1); }

// pread with its own offset leaves the descriptor's file position alone.
std::string read_whole(int fd) {
    std::string out;
    char buf[65536];
    off_t at = 0;
    for (;;) {
        const ssize_t got = ::pread(fd, buf, sizeof buf, at);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error("fault fs: cannot read a synced file");
        }
        if (got == 0) return out;
        out.append(buf, static_cast<std::size_t>(got));
        at += got;
    }
}

// The regular files of `dir`: name -> inode.
std::map<std::string, std::uint64_t> regular_files(const std::string& dir) {
    std::map<std::string, std::uint64_t> out;
    DIR* d = ::opendir(dir.c_str());
    if (!d) throw std::runtime_error("fault fs: cannot list " + dir);
    while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        struct stat st {};
        // lstat rather than stat, so symlinks are skipped along with directories, as is an entry
        // that vanished since readdir.
        if (::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
            out[name] = static_cast<std::uint64_t>(st.st_ino);
        }
    }
    ::closedir(d);
    return out;
}

}  // namespace

FaultFs::FaultFs(std::string dir) : dir_(normalised(dir)) { track_everything(); }

FaultFs::~FaultFs() { uninstall(); }

void FaultFs::install() {
    // A second install must not overwrite previous_, which would then point at this object itself.
    if (installed_) return;
    previous_ = fs::install_file_system(this);
    installed_ = true;
}

void FaultFs::uninstall() {
    if (!installed_) return;
    fs::install_file_system(previous_);
    installed_ = false;
}

std::string FaultFs::describe(std::uint64_t n) const {
    return n < call_log_.size() ? call_log_[n] : "call " + std::to_string(n) + " (not made)";
}

// Takes the directory as it is on disk now as fully durable: names and contents count as synced,
// and failed syncs are forgotten. Ids continue from next_file_, so an old id is not reused.
void FaultFs::track_everything() {
    inode_file_.clear();
    synced_bytes_.clear();
    synced_entries_.clear();
    lost_.clear();
    for (const auto& [name, inode] : regular_files(dir_)) {
        const std::uint64_t id = next_file_++;
        inode_file_[inode] = id;
        const int fd = ::open((dir_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) throw std::runtime_error("fault fs: cannot open " + name);
        synced_bytes_[id] = read_whole(fd);
        ::close(fd);
        synced_entries_[name] = id;
    }
}

bool FaultFs::tracked(const std::string& normal) const { return parent_of(normal) == dir_; }

// Returns the id behind a path, or 0 if it is not an existing regular file. Ids follow the inode
// rather than the name, so a renamed file keeps its synced bytes.
std::uint64_t FaultFs::file_of(const std::string& normal, bool fresh) {
    struct stat st {};
    if (::stat(normal.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    const auto inode = static_cast<std::uint64_t>(st.st_ino);
    auto it = inode_file_.find(inode);
    // A file created now is new even when its inode number belonged to a removed file.
    if (fresh || it == inode_file_.end()) it = inode_file_.insert_or_assign(inode, next_file_++).first;
    return it->second;
}

// Returns true with errno set when the call must fail. Numbers start at 0. From crash_at_ on
// everything fails with EIO; fail_at_ hits a single call; fail_next_ matches a log entry such as
// "fsync a.log" and is cleared once used.
bool FaultFs::refuse(const char* what, const std::string& path) {
    const std::uint64_t n = calls_++;
    call_log_.push_back(std::string(what) + " " + name_of(normalised(path)));
    if (n >= crash_at_) {
        fired_ = true;
        errno = EIO;
        return true;
    }
    if (n == fail_at_) {
        fired_ = true;
        errno = fail_errno_;
        return true;
    }
    if (!fail_next_.empty() && call_log_.back() == fail_next_) {
        fail_next_.clear();
        fired_ = true;
        errno = fail_next_errno_;
        return true;
    }
    return false;
}

// Makes the current names durable, not the contents: a file created and never fsynced itself
// returns after power loss with its name and no bytes.
void FaultFs::snapshot_dir() {
    std::map<std::string, std::uint64_t> entries;
    for (const auto& [name, inode] : regular_files(dir_)) {
        auto it = inode_file_.find(inode);
        // A file made behind the model's back has no synced bytes: it comes back empty.
        if (it == inode_file_.end()) it = inode_file_.emplace(inode, next_file_++).first;
        entries[name] = it->second;
    }
    synced_entries_ = std::move(entries);
}

int FaultFs::open(const char* path, int flags, unsigned mode) {
    const std::string normal = normalised(path);
    // Plain read-only opens are neither counted nor refused.
    const bool changes = (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0;
    if (changes && refuse("open", normal)) return -1;
    struct stat before {};
    // Must be checked before the real open, which may create the file and hide that it is new.
    const bool existed = ::stat(normal.c_str(), &before) == 0;
    const int fd = fs::FileSystem::open(path, flags, mode);
    if (fd < 0) return fd;
    OpenFile of;
    of.path = normal;
    of.is_dir = (flags & O_DIRECTORY) != 0;
    if (!of.is_dir && tracked(normal)) of.file = file_of(normal, !existed);
    open_[fd] = of;
    return fd;
}

long FaultFs::write(int fd, const void* data, std::size_t size) {
    const auto it = open_.find(fd);
    const std::string path = it == open_.end() ? "?" : it->second.path;
    if (refuse("write", path)) {
        // A device that fills up mid-write keeps what it took.
        if (crash_at_ == UINT64_MAX && size > 1) {
            // The partial write may change errno, and the caller has to see the injected one.
            const int err = errno;
            (void)fs::FileSystem::write(fd, data, size / 2);
            errno = err;
        }
        return -1;
    }
    return fs::FileSystem::write(fd, data, size);
}

// Copies at most 1 MiB per call, so callers loop on the result. Going through write() makes the
// copy count, and fail, as an ordinary write.
long FaultFs::copy_range(int in_fd, int out_fd, std::size_t size) {
    std::string buf(std::min<std::size_t>(size, 1 << 20), '\0');
    const ssize_t got = ::read(in_fd, buf.data(), buf.size());
    if (got <= 0) return static_cast<long>(got);
    const long put = write(out_fd, buf.data(), static_cast<std::size_t>(got));
    if (put < 0) return -1;
    // What was read but not written goes back to the input.
    if (put < got) (void)::lseek(in_fd, put - got, SEEK_CUR);
    return put;
}

// No real fsync is issued; success means the model is updated. data_only changes just the logged
// name.
int FaultFs::sync(int fd, bool data_only) {
    const auto it = open_.find(fd);
    const std::string path = it == open_.end() ? "?" : it->second.path;
    if (refuse(data_only ? "fdatasync" : "fsync", path)) {
        const int err = errno;
        struct stat st {};
        if (it != open_.end() && !it->second.is_dir && it->second.file != 0 && ::fstat(fd, &st) == 0) {
            // Bytes appended since the last good sync are marked lost, and a later successful sync
            // does not bring them back. With 100 bytes synced and 160 in the file, a failure
            // records [100, 160); a next sync at 200 bytes stores 100 real bytes, 60 zeros and 40
            // real bytes.
            const std::uint64_t from = synced_bytes_[it->second.file].size();
            const auto to = static_cast<std::uint64_t>(st.st_size);
            if (to > from) lost_[it->second.file].emplace_back(from, to);
        }
        errno = err;
        return -1;
    }
    const int rc = 0;
    if (it == open_.end()) return rc;
    if (it->second.is_dir) {
        // Syncing some other directory leaves the model unchanged.
        if (it->second.path == dir_) snapshot_dir();
    } else if (it->second.file != 0) {
        // Reopened through /proc: the descriptor itself may be write-only.
        const std::string self = "/proc/self/fd/" + std::to_string(fd);
        const int rfd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd < 0) throw std::runtime_error("fault fs: cannot reopen a synced file");
        std::string& bytes = synced_bytes_[it->second.file] = read_whole(rfd);
        ::close(rfd);
        for (const auto& [from, to] : lost_[it->second.file]) {
            if (from < bytes.size()) std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                               bytes.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(to, bytes.size())), '\0');
        }
    }
    return rc;
}

int FaultFs::truncate(int fd, std::uint64_t length) {
    const auto it = open_.find(fd);
    if (refuse("truncate", it == open_.end() ? "?" : it->second.path)) return -1;
    const int rc = fs::FileSystem::truncate(fd, length);
    if (rc == 0 && it != open_.end() && it->second.file != 0) {
        // What is cut off is no longer lost: bytes written there later are new pages.
        auto& ranges = lost_[it->second.file];
        // Cutting to 120 turns [100, 160) into [100, 120); cutting to 80 gives [100, 80), which is
        // empty and erased below. The synced bytes stay as they were until the next sync.
        for (auto& [from, to] : ranges) to = std::min(to, length);
        std::erase_if(ranges, [](const auto& r) { return r.first >= r.second; });
    }
    return rc;
}

int FaultFs::close(int fd) {
    // Forgotten before the real close, since the kernel may hand the same number to the next open.
    open_.erase(fd);
    return fs::FileSystem::close(fd);
}

// Takes effect on disk at once, but the durable names change only with the next directory sync, so
// power loss before that brings the old name back. The same holds for unlink.
int FaultFs::rename(const char* from, const char* to) {
    if (refuse("rename", from)) return -1;
    return fs::FileSystem::rename(from, to);
}

int FaultFs::unlink(const char* path) {
    if (refuse("unlink", path)) return -1;
    return fs::FileSystem::unlink(path);
}

int FaultFs::mkdir(const char* path, unsigned mode) {
    if (refuse("mkdir", path)) return -1;
    return fs::FileSystem::mkdir(path, mode);
}

int FaultFs::rmdir(const char* path) {
    if (refuse("rmdir", path)) return -1;
    return fs::FileSystem::rmdir(path);
}

// Replaces the directory's regular files with their durable state; subdirectories are untouched.
// With torn set, part of an unsynced append survives too.
void FaultFs::power_loss(bool torn) {
    if (!open_.empty()) throw std::runtime_error("fault fs: power loss with files still open");
    const auto current = regular_files(dir_);
    if (torn) {
        for (const auto& [name, inode] : current) {
            const auto live = inode_file_.find(inode);
            const auto entry = synced_entries_.find(name);
            // Tearing applies just where the durable name still refers to the same file, not to
            // one that was since replaced or never had its name synced.
            if (live == inode_file_.end() || entry == synced_entries_.end() || entry->second != live->second) continue;
            const int fd = ::open((dir_ + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) continue;
            const std::string now = read_whole(fd);
            ::close(fd);
            std::string& synced = synced_bytes_[live->second];
            // The synced bytes must be an unchanged prefix, so a file rewritten in place falls
            // back to its synced content. With 100 bytes synced and 160 present, 130 survive.
            if (now.size() > synced.size() && now.compare(0, synced.size(), synced) == 0) {
                synced = now.substr(0, synced.size() + (now.size() - synced.size()) / 2);
            }
        }
    }
    for (const auto& [name, inode] : current) ::unlink((dir_ + "/" + name).c_str());
    for (const auto& [name, id] : synced_entries_) {
        const std::string path = dir_ + "/" + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) throw std::runtime_error("fault fs: cannot restore " + name);
        // An id with no synced bytes yields an empty string here, hence an empty file.
        const std::string& bytes = synced_bytes_[id];
        std::size_t done = 0;
        while (done < bytes.size()) {
            const ssize_t put = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (put <= 0) throw std::runtime_error("fault fs: cannot restore " + name);
            done += static_cast<std::size_t>(put);
        }
        ::close(fd);
    }
    // The restored files have new inodes, so the model is rebuilt from disk and a further power
    // loss starts from this state.
    track_everything();
}

}  // namespace corvasta::testing
