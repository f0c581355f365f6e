// The collections of a store: databases named <name>.vdb in one directory.
#include "corvasta/store.h"

#include <algorithm>
#include <cerrno>

#include "collections/sidecar_names.h"
#include "database/database_factory.h"
#include "storage/encoding.h"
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

// The files of a collection besides its snapshot that a drop removes, by suffix.
constexpr const char* kDroppedSuffixes[] = {".wal",    ".tmp",        ".ann",  ".quant", ".quant~",
                                           ".sparse", ".col.vector", ".pidx"};

}  // namespace

Result<Store> Store::open(const std::string& root) {
    CV_TRY(check_path_argument(root, "store root"));
    // Anything already there is taken as it is (a file fails the later operations).
    if (!fs::exists(root)) CV_TRY(fs::create_dir_all(root));
    return Store(root);
}

std::string Store::collection_path(std::string_view name) const {
    return fs::join(root_, std::string(name) + ".vdb");
}

Result<std::vector<std::string>> Store::collections() const {
    CV_ASSIGN(std::vector<std::string> entries, fs::list_dir(root_));
    std::vector<std::string> names;
    for (const std::string& entry : entries) {
        if (!collections::has_vdb_extension(entry)) continue;
        std::string stem = entry.substr(0, entry.size() - 4);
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
    for (const char* suffix : kDroppedSuffixes) (void)fs::remove_file_if_exists(path + suffix);
    const std::string dir = fs::parent_dir(path);
    const std::string file = fs::file_name(path);
    if (auto entries = fs::list_dir(dir); entries.ok()) {
        std::vector<std::string> doomed = collections::own_ann_dumps(*entries, file);
        for (const std::string& entry : *entries) {
            const bool quantizer = entry.compare(0, file.size() + 9, file + ".mvquant.") == 0 ||
                                   entry.compare(0, file.size() + 9, file + ".mvquant~") == 0;
            if (quantizer && collections::is_own_entry(*entries, file, entry)) doomed.push_back(entry);
        }
        for (const std::string& entry : doomed) (void)fs::remove_file_if_exists(fs::join(dir, entry));
    }
    (void)fs::sync_dir(dir);
    return true;
}

}  // namespace corvasta
