// Copies of a database: snapshots and backups written from memory, and restoring a backup.
#include <algorithm>
#include <functional>
#include <map>

#include "corvasta/database.h"
#include "database/database_factory.h"
#include "storage/byte_io.h"
#include "storage/encoding.h"
#include "storage/file_names.h"
#include "storage/file_lock.h"
#include "storage/fs.h"
#include "storage/snapshot.h"

namespace corvasta {

namespace {

// Copies are written through a larger buffer than compaction's: the same bytes in 1/128 of
// the system calls.
constexpr std::size_t kCopyWriteBuffer = 1 << 20;

// The directory a path's file lies in, as the system takes it ("" is the current one).
std::string dir_of(const std::string& path) { return fs::parent_dir(path); }

// The file name of a path, or nothing for a path that names a directory ("", "." or "..").
std::optional<std::string> file_name_of(const std::string& path) {
    std::string name = fs::file_name(path);
    if (name.empty() || name == "." || name == "..") return std::nullopt;
    return name;
}

// Removes the log and the sidecars at `target` that describe some other database than the
// one about to be written there (stale: they would be read, or replayed, as its own).
Status remove_stale_state(const std::string& target, bool with_ann) {
    for (const std::string& stale : {wal_path(target), sparse_index_path(target), vector_arena_path(target)}) {
        CV_TRY(fs::remove_file_if_exists(stale));
    }
    if (with_ann) CV_TRY(fs::remove_file_if_exists(ann_manifest_path(target)));
    return {};
}

// Copies `names` from directory `from` into directory `to`, each a new file, handed to the
// device but not synced; returns the copies made. Names that are second names of one file
// (the graph dumps that indexes share) are copied once and linked again. Failures are passed
// over: these are caches, checked against the records when they are read.
std::vector<std::string> copy_caches(const std::string& from, const std::string& to,
                                     const std::vector<std::string>& names) {
    std::vector<std::string> copied;
    std::map<fs::FileId, std::string> copy_of;
    for (const std::string& name : names) {
        const std::string src = fs::join(from, name);
        const std::optional<fs::FileId> id = fs::file_id(src);
        if (!id) continue;
        const std::string dst = fs::join(to, name);
        if (auto earlier = copy_of.find(*id); earlier != copy_of.end() && fs::link_anew(earlier->second, dst).ok()) {
            continue;
        }
        if (fs::copy_to_new_file(src, dst).ok()) {
            copied.push_back(dst);
            copy_of.emplace(*id, dst);
        }
    }
    return copied;
}

// Forces cache copies and their directory to stable storage, passing over failures.
void sync_caches(const std::vector<std::string>& copies, const std::string& dir) {
    if (copies.empty()) return;
    for (const std::string& copy : copies) (void)fs::sync_file(copy);
    (void)fs::sync_dir(dir);
}

// Writes the records of `db` as one snapshot file at `target`: through <target>.tmp, forced
// to stable storage, then renamed over the target, so a crash leaves the old file or the new
// one whole. A database open at the target (its lock file held) is refused. `copy_caches_of`
// runs while the snapshot is on its way to the device and returns the files it wrote, which
// are synced with it.
Status write_copy(const Database& db, const std::string& target, bool remove_stale_ann,
                  const std::function<std::vector<std::string>()>& copy_caches_of = nullptr) {
    CV_TRY(fs::create_parent_dir(target));
    // Held until the copy is in place: no handle can open the target meanwhile. This handle
    // holds its own lock file, so its own path is refused here too, and below when that
    // lock file has been removed.
    CV_ASSIGN(FileLock held, lock_existing_database(target));
    if (fs::same_file(target, db.path())) {
        return CorvastaError::invalid_format("cannot write a copy of the database over its own file '" + target +
                                             "'");
    }
    const std::string tmp = temporary_path(target);
    const Status written = [&]() -> Status {
        CV_ASSIGN(auto sink, FileSink::create(tmp, kCopyWriteBuffer));
        CV_TRY(write_to(*sink, db.dimension(), db.metric(), db.records(),
                        [&db](const RecordEntry& e) { return db.vector_of(e); }));
        CV_TRY(sink->flush());
        fs::start_writeback(sink->fd());
        const std::vector<std::string> caches = copy_caches_of ? copy_caches_of() : std::vector<std::string>{};
        CV_TRY(sink->sync());
        sync_caches(caches, dir_of(target));
        // Only now that the new file is complete: removed earlier, a crash would leave the old
        // file without its log; removed later, the old log would be replayed onto the copy.
        CV_TRY(remove_stale_state(target, remove_stale_ann));
        return fs::rename(tmp, target);
    }();
    if (!written.ok()) {
        (void)fs::remove_file_if_exists(tmp);
        return written;
    }
    return fs::sync_dir(dir_of(target));
}

// The ANN files of database file `file` in a directory listing, graph dumps first and the
// manifest that names them last: a copy cut short never has a manifest without its dumps.
std::vector<std::string> ann_files(const DirectoryEntries& entries, const std::string& file) {
    std::vector<std::string> names = entries.ann_dumps_of(file);
    names.push_back(ann_manifest_path(file));
    return names;
}

// The backup's database file in `entries`: the only .vdb there, or the one named like the
// destination's file.
Result<std::string> choose_backup_file(const DirectoryEntries& entries, const std::string& source_dir,
                                       const std::string& dest_file) {
    std::vector<std::string> candidates;
    for (const std::string& entry : entries.names()) {
        if (entries.is_database_file(entry)) candidates.push_back(entry);
    }
    if (candidates.empty()) return CorvastaError::invalid_format("no .vdb file found in backup directory");
    if (candidates.size() == 1) return std::move(candidates[0]);
    if (std::find(candidates.begin(), candidates.end(), dest_file) != candidates.end()) return dest_file;
    std::sort(candidates.begin(), candidates.end());
    std::string list;
    for (const std::string& c : candidates) list += (list.empty() ? "" : ", ") + c;
    return CorvastaError::invalid_format("backup directory '" + source_dir + "' holds several .vdb files (" + list +
                                         ") and none is named '" + dest_file + "' like the destination");
}

}  // namespace

Status Database::snapshot(const std::string& dest) const {
    CV_TRY(check_open());
    CV_TRY(check_path_argument(dest, "snapshot path"));
    return write_copy(*this, dest, /*remove_stale_ann=*/true);
}

Status Database::backup(const std::string& dest_dir) const {
    CV_TRY(check_open());
    CV_TRY(check_path_argument(dest_dir, "backup directory"));
    CV_TRY(fs::create_dir_all(dest_dir));
    const std::optional<std::string> file = file_name_of(path());
    if (!file) return CorvastaError::invalid_format("database path has no file name");
    // Beside the snapshot, the sidecars that are costly to rebuild, as the last compaction (or
    // index definition) wrote them; never copied onto themselves. A crash may leave them
    // newer than the snapshot: they are checked against the records when they are read.
    const std::string from = dir_of(path());
    const bool copies = !utf8_error(*file) && !fs::same_file(from, dest_dir);
    return write_copy(*this, fs::join(dest_dir, *file), /*remove_stale_ann=*/false, [&] {
        if (!copies) return std::vector<std::string>{};
        auto entries = fs::list_dir(from);
        std::vector<std::string> names = entries.ok() ? ann_files(DirectoryEntries(from, std::move(*entries)), *file)
                                                      : std::vector<std::string>{ann_manifest_path(*file)};
        names.push_back(payload_index_path(*file));
        return copy_caches(from, dest_dir, names);
    });
}

Result<std::unique_ptr<Database>> Database::restore(const std::string& source_dir, const std::string& dest) {
    CV_TRY(check_path_argument(source_dir, "backup directory"));
    CV_TRY(check_path_argument(dest, "restore destination"));
    const std::optional<std::string> dest_file = file_name_of(dest);
    if (!dest_file) return CorvastaError::invalid_format("restore destination '" + dest + "' has no file name");
    CV_ASSIGN(std::vector<std::string> listed, fs::list_dir(source_dir));
    const DirectoryEntries entries(source_dir, std::move(listed));
    CV_ASSIGN(const std::string backup_file, choose_backup_file(entries, source_dir, *dest_file));
    const std::string source = fs::join(source_dir, backup_file);

    // Everything below happens under the destination's exclusive lock: a database open there
    // is refused before any of its files is touched.
    CV_TRY(fs::create_parent_dir(dest));
    CV_ASSIGN(FileLock lock, acquire_database_lock(dest, true, std::nullopt));
    const std::string dest_dir = dir_of(dest);
    // Restoring a backup onto its own file (or a second name of it) only opens it.
    const bool in_place = fs::same_file(source, dest);
    // Under the backup's own name its ANN files are carried over; in the backup's own
    // directory they already lie there.
    const bool same_dir = fs::same_file(source_dir, dest_dir);
    const bool carry_ann = backup_file == *dest_file && !same_dir && !utf8_error(backup_file);
    const std::string tmp = temporary_path(dest);
    CV_TRY(fs::remove_file_if_exists(tmp));
    // The copy is read back before it replaces anything: a damaged backup fails the restore
    // with the destination as it was, and the database opens from what was read.
    Result<Snapshot> snapshot = CorvastaError::io("backup not read");
    if (in_place) {
        snapshot = read_snapshot_file(dest);
    } else {
        // Read back while it is on its way to the device, then synced.
        const Status copied = fs::copy_to_new_file(source, tmp);
        snapshot = copied.ok() ? read_snapshot_file(tmp, source) : Result<Snapshot>(copied);
        if (snapshot.ok()) {
            if (Status synced = fs::sync_file(tmp); !synced.ok()) snapshot = std::move(synced).error();
        }
    }
    if (!snapshot.ok()) {
        (void)fs::remove_file_if_exists(tmp);
        return std::move(snapshot).error();
    }
    // The old database's log and caches go once the new snapshot is complete, and before it
    // replaces the old one (the log replayed onto it would mix the two).
    Status cleared = remove_stale_state(dest, /*with_ann=*/!in_place);
    if (cleared.ok() && !in_place) {
        if (auto listed = fs::list_dir(dest_dir); listed.ok()) {
            for (const std::string& dump : DirectoryEntries(dest_dir, std::move(*listed)).ann_dumps_of(*dest_file)) {
                cleared = fs::remove_file_if_exists(fs::join(dest_dir, dump));
                if (!cleared.ok()) break;
            }
        }
    }
    if (cleared.ok() && !in_place) cleared = fs::rename(tmp, dest);
    if (!cleared.ok()) {
        (void)fs::remove_file_if_exists(tmp);
        return cleared;
    }
    CV_TRY(fs::sync_dir(dest_dir));
    const std::vector<std::string> caches =
        carry_ann ? copy_caches(source_dir, dest_dir, ann_files(entries, backup_file))
                  : std::vector<std::string>{};
    auto opened = DatabaseFactory::open_locked(dest, std::move(lock), std::move(*snapshot));
    sync_caches(caches, dest_dir);
    return opened;
}

}  // namespace corvasta
