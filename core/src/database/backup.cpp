// Copies of a database: snapshots and backups written from memory, and restoring a backup.
#include <algorithm>
#include <climits>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "base/stop_check.h"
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

// Removes the caches at `target` that describe some other database than the one about to be
// written there (they would be read as its own). They are checked against the records when
// read, and rebuilt when missing: gone before the new snapshot is in place, the old one
// rebuilds them.
Status remove_stale_caches(const std::string& target, bool with_ann) {
    for (const std::string& stale : {sparse_index_path(target), vector_arena_path(target)}) {
        CV_TRY(fs::remove_file_if_exists(stale));
    }
    if (with_ann) CV_TRY(fs::remove_file_if_exists(ann_manifest_path(target)));
    return {};
}

// Puts the complete, synced snapshot at `tmp` (<target>.tmp) in place of the database at
// `target`, whose exclusive lock the caller holds, as database_factory.h describes: at every
// instant the old snapshot with its log, or the new one without it. On failure the old
// database is put back as far as the failure allows; `tmp` stays only while a log is set
// aside beside the old snapshot, which is how the next writer knows to put it back.
Status replace_database(const std::string& target, const std::string& tmp) {
    const std::string dir = dir_of(target);
    const std::string log = wal_path(target);
    const std::string aside = replaced_log_path(target);
    bool set_aside = false;
    Status placed = [&]() -> Status {
        if (!fs::exists(log)) return {};
        // A log without a snapshot belongs to no database: it only has to go.
        if (!fs::exists(target)) return fs::remove_file_durably(log);
        CV_TRY(fs::rename(log, aside));
        set_aside = true;
        // Durable before the snapshot is replaced: a log left beside the new snapshot would be
        // replayed onto it.
        return fs::sync_dir(dir);
    }();
    if (placed.ok()) {
        placed = fs::rename(tmp, target);
        if (placed.ok()) {
            CV_TRY(fs::sync_dir(dir));
            if (!set_aside) return {};
            return fs::remove_file_durably(aside);
        }
    }
    // The new snapshot is not in place: the old log goes back beside the old one.
    if (set_aside && !fs::rename(aside, log).ok()) return placed;
    (void)fs::remove_file_if_exists(tmp);
    return placed;
}

// --- targets that belong to a database ---------------------------------------------------------

// The real path of a directory ("" is the current one), or nothing when it cannot be resolved.
std::optional<std::string> real_dir(const std::string& dir) {
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(dir.empty() ? "." : dir.c_str(), nullptr),
                                                           &std::free);
    if (!real) return std::nullopt;
    return std::string(real.get());
}

// A directory entry as the file system finds it: its directory's real path and its name.
struct Entry {
    std::string dir;
    std::string name;
    bool operator==(const Entry&) const = default;
};

std::optional<Entry> entry_of(const std::string& path) {
    std::optional<std::string> dir = real_dir(dir_of(path));
    const std::optional<std::string> name = file_name_of(path);
    if (!dir || !name) return std::nullopt;
    return Entry{std::move(*dir), *name};
}

// The spellings of `path` to look at: its directory entry and, for a symbolic link, the file
// it leads to.
std::vector<Entry> spellings_of(const std::string& path) {
    std::vector<Entry> out;
    if (auto e = entry_of(path)) out.push_back(std::move(*e));
    const std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (real) {
        if (auto e = entry_of(real.get()); e && (out.empty() || !(*e == out[0]))) out.push_back(std::move(*e));
    }
    return out;
}

// Whether `name` is one of the files of the database whose file name is `db`: a name ending
// in ".tmp" only when it is on its way to replacing one of them (a copy at <db>.bak goes
// through <db>.bak.tmp, which is none of db's).
bool is_file_of(std::string_view db, std::string_view name) {
    const std::optional<ParsedFileName> parsed = parse_file_name(db, name);
    if (!parsed || parsed->kind == FileKind::Other) return false;
    constexpr std::string_view kTmp = ".tmp";
    if (parsed->kind != FileKind::Temporary || !name.ends_with(kTmp)) return true;
    const std::string_view replaced = name.substr(0, name.size() - kTmp.size());
    return replaced == db || is_file_of(db, replaced);
}

// What a file about to be written, replaced or removed is to some database other than the
// target's: nothing when it belongs to none, or when that database is neither `own` (the
// database being copied) nor a database file nor open by some handle.
struct Owner {
    std::string db;        // the database's path, as found
    std::string_view kind;  // what the file is to it
    bool own = false;
};

std::optional<Owner> owner_of(const Entry& file, const Entry& target, const std::optional<Entry>& own) {
    const std::string& name = file.name;
    // The file itself as a database, then every database name it extends with a dot.
    for (std::size_t end = name.size();; end = name.rfind('.', end - 1)) {
        if (end == 0 || end == std::string::npos) break;
        const Entry db{file.dir, name.substr(0, end)};
        if (!(db == target) && is_file_of(db.name, name)) {
            const std::optional<ParsedFileName> parsed = parse_file_name(db.name, name);
            const std::string path = fs::join(db.dir, db.name);
            const std::string_view kind = file_kind_name(parsed->kind);
            if (own && db == *own) return Owner{path, kind, true};
            if (begins_with_snapshot_magic(path)) return Owner{path, kind, false};
            if (auto held = lock_existing_database(path); !held.ok()) return Owner{path, kind, false};
        }
    }
    return std::nullopt;
}

// Refuses a copy whose target `target`, or any file written, replaced or removed with it, is
// a file of another database (the database copied, `db`, among them): its own snapshot, its
// log, its lock file, a sidecar, a graph dump. Each name is looked at as the file system
// finds it ("./", "..", a symbolic link to a directory or a file), and, for `db`, a second
// name of one of its files is its file too. The target itself is its own database's file:
// a handle that holds it is refused when its lock is taken.
Status check_copy_target(const std::string& target, const Database* db, const char* what) {
    const std::optional<Entry> target_entry = entry_of(target);
    if (!target_entry) return {};  // in a directory still to be made: no database is there
    std::optional<Entry> own;
    std::set<fs::FileId> own_files;
    if (db) {
        own = entry_of(db->path());
        // Its own file: refused when its lock is taken, as the file of any open database.
        if (own && *own == *target_entry) return {};
        const std::string dir = dir_of(db->path());
        if (auto listed = fs::list_dir(dir); listed.ok() && own) {
            for (const std::string& name : DirectoryEntries(dir, std::move(*listed)).owned_by(own->name)) {
                if (auto id = fs::file_id(fs::join(dir, name))) own_files.insert(*id);
            }
        }
    }
    std::vector<std::string> files = fixed_sidecar_paths(target);
    files.insert(files.begin(), target);
    files.push_back(replaced_log_path(target));
    for (const std::string& file : files) {
        const auto refuse = [&](const std::string& kind, const std::string& of) {
            return CorvastaError::invalid_format(std::string(what) + " '" + target + "' would replace '" + file +
                                                 "', the " + kind + " of " + of);
        };
        for (const Entry& spelling : spellings_of(file)) {
            if (auto owner = owner_of(spelling, *target_entry, own)) {
                return refuse(std::string(owner->kind),
                              (owner->own ? "this database '" : "the database '") + owner->db + "'");
            }
        }
        if (db && file != target) {
            if (auto id = fs::file_id(file); id && own_files.count(*id)) {
                return refuse("file", "this database '" + db->path() + "'");
            }
        }
    }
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

// What a copy stopped by its interrupt check fails with (`what` names the target, as in
// the refusals of check_copy_target), before anything at the target was changed.
CorvastaError copy_stopped(const char* what, const std::string& target, const char* where) {
    return CorvastaError::invalid_format(std::string(what) + " '" + target +
                                         "': the copy was stopped by its interrupt check " + where +
                                         "; nothing there was changed");
}

// Writes the records of `db` as one snapshot file at `target`: through <target>.tmp, forced
// to stable storage, then renamed over the target, so a crash leaves the old file or the new
// one whole. A database open at the target (its lock file held) is refused. `copy_caches_of`
// runs while the snapshot is on its way to the device and returns the files it wrote, which
// are synced with it. `stop` is asked while the records are written and once after: until
// then nothing at the target has changed, and a stop only removes <target>.tmp.
Status write_copy_locked(const Database& db, const std::string& target, const char* what, bool remove_stale_ann,
                         StopCheck& stop, const std::function<std::vector<std::string>()>& copy_caches_of,
                         const FileLock& held);

Status write_copy(const Database& db, const std::string& target, const char* what, bool remove_stale_ann,
                  StopCheck& stop, const std::function<std::vector<std::string>()>& copy_caches_of = nullptr) {
    CV_TRY(check_copy_target(target, &db, what));
    CV_TRY(fs::create_parent_dir(target));
    // Held until the copy is in place: no handle can open the target meanwhile. This handle
    // holds its own lock file, so its own path is refused here too, and below when that
    // lock file has been removed.
    // A database without its lock file gets one for the copy, given back after it.
    CV_ASSIGN(FileLock held, lock_existing_database(target, /*make_missing=*/true));
    const Status copied = write_copy_locked(db, target, what, remove_stale_ann, stop, copy_caches_of, held);
    if (held.made_lock_file()) withdraw_database_lock(std::move(held), target);
    return copied;
}

Status write_copy_locked(const Database& db, const std::string& target, const char* what, bool remove_stale_ann,
                         StopCheck& stop, const std::function<std::vector<std::string>()>& copy_caches_of,
                         const FileLock& held) {
    if (fs::same_file(target, db.path())) {
        return CorvastaError::invalid_format("cannot write a copy of the database over its own file '" + target +
                                             "'");
    }
    // A copy cut short over the target before: its old log goes back, or away, first.
    if (held.held()) CV_TRY(settle_replaced_log(target));
    const std::string tmp = temporary_path(target);
    // A copy of its own, never taken for the database it was made from or for the one it
    // replaces at the target, whose log then follows the replaced snapshot.
    const SnapshotIds ids{new_snapshot_id(), read_snapshot_ids(target).id};
    const Status written = [&]() -> Status {
        CV_ASSIGN(auto sink, FileSink::create(tmp, kCopyWriteBuffer));
        const Status records_written = write_to(*sink, db.dimension(), db.metric(), db.records(),
                                                [&db](const RecordEntry& e) { return db.vector_of(e); }, ids, &stop);
        if (stop.stopped()) return copy_stopped(what, target, "while its records were written");
        CV_TRY(records_written);
        if (stop.stop_requested()) return copy_stopped(what, target, "once its records were written");
        CV_TRY(sink->flush());
        fs::start_writeback(sink->fd());
        const std::vector<std::string> caches = copy_caches_of ? copy_caches_of() : std::vector<std::string>{};
        CV_TRY(sink->sync());
        sink.reset();
        sync_caches(caches, dir_of(target));
        return remove_stale_caches(target, remove_stale_ann);
    }();
    if (!written.ok()) {
        (void)fs::remove_file_if_exists(tmp);
        return written;
    }
    return replace_database(target, tmp);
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

Status Database::snapshot(const std::string& dest, const InterruptCheck& interrupt) const {
    CV_TRY(check_open());
    CV_TRY(check_path_argument(dest, "snapshot path"));
    StopCheck stop(interrupt);
    return write_copy(*this, dest, "snapshot path", /*remove_stale_ann=*/true, stop);
}

Status Database::backup(const std::string& dest_dir, const InterruptCheck& interrupt) const {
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
    StopCheck stop(interrupt);
    return write_copy(*this, fs::join(dest_dir, *file), "backup", /*remove_stale_ann=*/false, stop, [&] {
        if (!copies) return std::vector<std::string>{};
        auto entries = fs::list_dir(from);
        std::vector<std::string> names = entries.ok() ? ann_files(DirectoryEntries(from, std::move(*entries)), *file)
                                                      : std::vector<std::string>{ann_manifest_path(*file)};
        names.push_back(payload_index_path(*file));
        return copy_caches(from, dest_dir, names);
    });
}

// The restore of `backup_file` of `source_dir` onto `dest`, whose lock `lock` is; the lock
// goes to the opened database (and stays with the caller when the restore fails first).
// `stop` is asked between the steps before the copy replaces dest, and by the open.
static Result<std::unique_ptr<Database>> restore_locked(const std::string& source_dir,
                                                        const DirectoryEntries& entries,
                                                        const std::string& backup_file, const std::string& dest,
                                                        const std::string& dest_file_name, FileLock& lock,
                                                        StopCheck& stop, bool interruptible) {
    const std::string source = fs::join(source_dir, backup_file);
    // A copy cut short over the destination before: its old log goes back, or away, first.
    CV_TRY(settle_replaced_log(dest));
    const std::string dest_dir = dir_of(dest);
    // Restoring a backup onto its own file (or a second name of it) only opens it.
    const bool in_place = fs::same_file(source, dest);
    // Under the backup's own name its ANN files are carried over; in the backup's own
    // directory they already lie there.
    const bool same_dir = fs::same_file(source_dir, dest_dir);
    const bool carry_ann = backup_file == dest_file_name && !same_dir && !utf8_error(backup_file);
    const std::string tmp = temporary_path(dest);
    CV_TRY(fs::remove_file_if_exists(tmp));
    // The copy is read back before it replaces anything: a damaged backup fails the restore
    // with the destination as it was, and the database opens from what was read.
    const auto stopped = [&](const char* where) -> Result<Snapshot> {
        return copy_stopped("restore destination", dest, where);
    };
    Result<Snapshot> snapshot = CorvastaError::io("backup not read");
    if (in_place) {
        snapshot = read_snapshot_file(dest);
    } else {
        // Read back while it is on its way to the device, then synced.
        const Status copied = fs::copy_to_new_file(source, tmp);
        if (!copied.ok()) {
            snapshot = Result<Snapshot>(copied);
        } else if (stop.stop_requested()) {
            snapshot = stopped("once the backup was copied");
        } else {
            snapshot = read_snapshot_file(tmp, source);
        }
        // The copy gets ids of its own (a backup restored twice makes two databases), naming
        // the destination's snapshot it replaces; a backup older than snapshot ids stays
        // without them until its first compaction.
        if (snapshot.ok() && snapshot->ids.id != 0) {
            const SnapshotIds ids{new_snapshot_id(), read_snapshot_ids(dest).id};
            if (Status retied = rewrite_snapshot_ids(tmp, ids); !retied.ok()) {
                snapshot = std::move(retied).error();
            } else {
                snapshot->ids = ids;
            }
        }
        if (snapshot.ok() && !stop.stop_requested()) {
            if (Status synced = fs::sync_file(tmp); !synced.ok()) snapshot = std::move(synced).error();
        }
    }
    if (snapshot.ok() && stop.stop_requested()) snapshot = stopped("once the backup was read back");
    if (!snapshot.ok()) {
        (void)fs::remove_file_if_exists(tmp);
        return std::move(snapshot).error();
    }
    // The old database's caches go once the new snapshot is complete; its log goes with the
    // old snapshot (replayed onto the new one, it would mix the two).
    Status cleared = remove_stale_caches(dest, /*with_ann=*/!in_place);
    if (cleared.ok() && !in_place) {
        if (auto listed = fs::list_dir(dest_dir); listed.ok()) {
            for (const std::string& dump : DirectoryEntries(dest_dir, std::move(*listed)).ann_dumps_of(dest_file_name)) {
                cleared = fs::remove_file_if_exists(fs::join(dest_dir, dump));
                if (!cleared.ok()) break;
            }
        }
    }
    if (!cleared.ok()) {
        (void)fs::remove_file_if_exists(tmp);
        return cleared;
    }
    if (in_place) {
        // The backup's own file, opened where it lies: a log beside it is not the backup's.
        CV_TRY(fs::remove_file_if_exists(corvasta::wal_path(dest)));
        CV_TRY(fs::sync_dir(dest_dir));
    } else {
        CV_TRY(replace_database(dest, tmp));
    }
    const std::vector<std::string> caches =
        carry_ann ? copy_caches(source_dir, dest_dir, ann_files(entries, backup_file))
                  : std::vector<std::string>{};
    OpenOptions options;
    if (interruptible) options.interrupt = [&stop] { return stop.stop_requested(); };
    auto opened = DatabaseFactory::open_locked(dest, std::move(lock), std::move(*snapshot), options);
    sync_caches(caches, dest_dir);
    return opened;
}

Result<std::unique_ptr<Database>> Database::restore(const std::string& source_dir, const std::string& dest,
                                                    const OpenOptions& options) {
    CV_TRY(check_path_argument(source_dir, "backup directory"));
    CV_TRY(check_path_argument(dest, "restore destination"));
    const std::optional<std::string> dest_file = file_name_of(dest);
    if (!dest_file) return CorvastaError::invalid_format("restore destination '" + dest + "' has no file name");
    CV_ASSIGN(std::vector<std::string> listed, fs::list_dir(source_dir));
    const DirectoryEntries entries(source_dir, std::move(listed));
    CV_ASSIGN(const std::string backup_file, choose_backup_file(entries, source_dir, *dest_file));

    CV_TRY(check_copy_target(dest, nullptr, "restore destination"));
    // Everything below happens under the destination's exclusive lock: a database open there
    // is refused before any of its files is touched. Taking it makes the destination's
    // directories and lock file when missing; a restore that fails gives back what it made.
    CV_ASSIGN(FileLock lock, acquire_database_lock(dest, true, std::nullopt));
    StopCheck stop(options.interrupt);
    auto restored = restore_locked(source_dir, entries, backup_file, dest, *dest_file, lock, stop,
                                   static_cast<bool>(options.interrupt));
    if (!restored.ok() && lock.held()) withdraw_database_lock(std::move(lock), dest);
    return restored;
}


Status settle_replaced_log(const std::string& path) {
    const std::string aside = replaced_log_path(path);
    const std::string tmp = temporary_path(path);
    if (!fs::exists(aside)) {
        // A snapshot or copy cut short before its rename left an unfinished file that nothing
        // reads: it goes, rather than take the space of a whole database until the next one
        // (tidying only: what cannot be removed stays, as it did).
        (void)fs::remove_file_if_exists(tmp);
        return {};
    }
    const std::string dir = dir_of(path);
    if (!fs::exists(tmp)) return fs::remove_file_durably(aside);
    // The new snapshot never replaced the old one: the old database as it was, its log back.
    CV_TRY(fs::rename(aside, wal_path(path)));
    CV_TRY(fs::sync_dir(dir));
    return fs::remove_file_durably(tmp);
}

std::string log_of_snapshot(const std::string& path) {
    const std::string aside = replaced_log_path(path);
    if (fs::exists(aside) && fs::exists(temporary_path(path))) return aside;
    return wal_path(path);
}

}  // namespace corvasta
