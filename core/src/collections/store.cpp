// The collections of a store: databases named <name>.vdb in one directory.
#include "corvasta/store.h"

#include <algorithm>
#include <cerrno>

#include "database/database_factory.h"
#include "storage/encoding.h"
#include "storage/file_names.h"
#include "storage/file_lock.h"
#include "storage/file_system.h"
#include "storage/fs.h"

namespace corvasta {

namespace {

// A name is joined onto the root as it is: one holding '/' would reach into (or, absolute,
// out of) other directories, the empty name would make ".vdb", and a NUL would cut the path.
Status check_collection_name(std::string_view name) {
    if (name.empty() || name.find('/') != std::string_view::npos || name.find('\0') != std::string_view::npos) {
        return CorvastaError::invalid_format("invalid collection name '" + std::string(name) + "'");
    }
    return {};
}

CorvastaError missing(std::string_view name) {
    return CorvastaError::invalid_format("collection '" + std::string(name) + "' does not exist");
}

CorvastaError already_exists(std::string_view name) {
    return CorvastaError::invalid_format("collection '" + std::string(name) + "' already exists");
}

}  // namespace

Result<Store> Store::open(const std::string& root) {
    CV_TRY(check_path_argument(root, "store root"));
    // Anything already there is taken as it is (a file fails the later operations).
    if (!fs::exists(root)) CV_TRY(fs::create_dir_all(root));
    return Store(root);
}

std::string Store::collection_path(std::string_view name) const {
    return fs::join(root_, vdb_file_name(name));
}

Result<std::vector<std::string>> Store::collections() const {
    CV_ASSIGN(std::vector<std::string> listed, fs::list_dir(root_));
    const DirectoryEntries entries(root_, std::move(listed));
    std::vector<std::string> names;
    for (const std::string& entry : entries.names()) {
        if (!entries.is_database_file(entry)) continue;
        std::string stem(vdb_file_stem(entry));
        if (utf8_error(stem)) continue;
        names.push_back(std::move(stem));
    }
    std::sort(names.begin(), names.end());
    return names;
}

Result<std::unique_ptr<Database>> Store::open_collection(std::string_view name) const {
    CV_TRY(check_collection_name(name));
    const std::string path = collection_path(name);
    if (!fs::exists(path)) return missing(name);
    return Database::open(path);
}

Result<std::unique_ptr<Database>> Store::open_collection_read_only(std::string_view name) const {
    CV_TRY(check_collection_name(name));
    const std::string path = collection_path(name);
    if (!fs::exists(path)) return missing(name);
    return Database::open_read_only_with_timeout(path, std::nullopt);
}

Result<std::unique_ptr<Database>> Store::create_collection(std::string_view name, std::uint64_t dimension) const {
    CV_TRY(check_collection_name(name));
    const std::string path = collection_path(name);
    if (fs::exists(path)) return already_exists(name);
    CV_TRY(ensure_dimension(dimension));
    CV_ASSIGN(FileLock lock, acquire_database_lock(path, true, std::nullopt));
    // Looked at again under the lock: another process may have made the collection since.
    if (fs::exists(path)) return already_exists(name);
    return DatabaseFactory::create_locked(path, dimension, DistanceMetric(), std::move(lock));
}

Result<std::unique_ptr<Database>> Store::open_or_create_collection(std::string_view name,
                                                                   std::uint64_t dimension) const {
    CV_TRY(check_collection_name(name));
    return Database::open_or_create(collection_path(name), dimension, DistanceMetric(), std::nullopt);
}

Result<bool> Store::drop_collection(std::string_view name) const {
    CV_TRY(check_collection_name(name));
    const std::string path = collection_path(name);
    if (!fs::exists(path)) return false;
    // No handle may hold the collection while its files go.
    CV_ASSIGN(FileLock lock, acquire_database_lock(path, true, std::nullopt));
    if (fs::file_system().unlink(path.c_str()) != 0) {
        if (errno == ENOENT) return false;  // dropped by another process meanwhile
        return CorvastaError::io_errno(errno);
    }
    for (const std::string& sidecar : fixed_sidecar_paths(path)) (void)fs::remove_file_if_exists(sidecar);
    // Then every other file that is the collection's by its name: graph dumps, quantizers of
    // spaces, temporary files. The lock files stay (other handles may wait on them), and so
    // do files named after the collection that none of its code writes.
    const std::string dir = fs::parent_dir(path);
    const std::string file = fs::file_name(path);
    if (auto listed = fs::list_dir(dir); listed.ok()) {
        for (const std::string& entry : DirectoryEntries(dir, std::move(*listed)).owned_by(file)) {
            const FileKind kind = parse_file_name(file, entry)->kind;
            if (kind != FileKind::Lock && kind != FileKind::LockIntent && kind != FileKind::Other) {
                (void)fs::remove_file_if_exists(fs::join(dir, entry));
            }
        }
    }
    (void)fs::sync_dir(dir);
    return true;
}

}  // namespace corvasta
