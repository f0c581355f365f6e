// Small POSIX file-system helpers. Paths are byte strings used exactly as given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvasta/error.h"

namespace corvasta {
class ByteSink;
}  // namespace corvasta

namespace corvasta::fs {

// The directory part of `path` ("" when it has none), as the text before the last '/'.
std::string parent_dir(const std::string& path);
// The last component of `path` ("" when the path ends in '/').
std::string file_name(const std::string& path);
// `dir` joined with `name` (just `name` when dir is empty).
std::string join(const std::string& dir, const std::string& name);

bool exists(const std::string& path) noexcept;
// Whether both paths name one file (the same device and inode; "" is the current directory).
// False when either cannot be looked up.
bool same_file(const std::string& a, const std::string& b) noexcept;
// The device and inode of a file, which its second names (hard links) share ("" is the
// current directory).
struct FileId {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    friend auto operator<=>(const FileId&, const FileId&) = default;
};
std::optional<FileId> file_id(const std::string& path) noexcept;
Result<std::uint64_t> file_size(const std::string& path);

// Creates `dir` and its missing ancestors (mode 0777 before the umask). "" is a no-op. Each
// directory created is appended to `made` (when given), shallowest first; on a failure those
// made so far are noted too.
Status create_dir_all(const std::string& dir, std::vector<std::string>* made = nullptr);
// Creates the parent directory of `path` when it has one and it is missing.
Status create_parent_dir(const std::string& path, std::vector<std::string>* made = nullptr);
// Removes the directories of `made` (as noted by create_dir_all) from the last to the first,
// stopping at the first that cannot go (one that is not empty stays, with its ancestors).
void remove_made_dirs(const std::vector<std::string>& made) noexcept;

// Removes a file; a missing file is not an error.
Status remove_file_if_exists(const std::string& path);
// Atomically replaces `to` with `from`.
Status rename(const std::string& from, const std::string& to);
// Forces a directory's entries to stable storage ("" means the current directory).
Status sync_dir(const std::string& dir);
// Forces a file's bytes to stable storage.
Status sync_file(const std::string& path);
// Cuts (or extends) a file to `length` bytes and forces it to stable storage.
Status truncate_and_sync(const std::string& path, std::uint64_t length);
// Names of the entries of a directory ("" means the current directory), without . and ..
Result<std::vector<std::string>> list_dir(const std::string& dir);
// Writes the file at `path` whole, never in place: `fill` writes the bytes into `<path>.tmp`
// (through a buffer of `buffer_size` bytes), which is forced to stable storage and renamed
// over `path`, and the directory entry is forced too. A crash at any moment leaves the old
// file or the new one. The parent directory is created when missing.
Status write_file_atomically(const std::string& path, std::size_t buffer_size,
                             const std::function<Status(ByteSink&)>& fill);
// As write_file_atomically, through the temporary file `tmp` (in the same directory).
Status write_file_atomically_via(const std::string& path, const std::string& tmp, std::size_t buffer_size,
                                 const std::function<Status(ByteSink&)>& fill);
// Removes a file, if present, and forces the directory entry to stable storage.
Status remove_file_durably(const std::string& path);
// Copies a file's bytes into a new file at `to`: an old file there is unlinked first, so a
// second name (hard link) of it, or of `from`, is never written through. The copy is handed
// to the device as it is written but not waited for: sync_file makes it durable, once the
// caller has started everything else it will wait for.
Status copy_to_new_file(const std::string& from, const std::string& to);
// Makes `to` a second name of the file at `existing` (an old file at `to` is unlinked first).
Status link_anew(const std::string& existing, const std::string& to);
// Asks the system to start writing a file's dirty pages to the device without waiting, so a
// later sync waits for less. Only a hint: nothing is durable until a sync returns.
void start_writeback(int fd) noexcept;

}  // namespace corvasta::fs
