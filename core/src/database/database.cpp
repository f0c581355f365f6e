// Opening, creating and closing a database; its properties and log settings.
#include "corvasta/database.h"

#include <algorithm>
#include <future>
#include <system_error>
#include <vector>

#include "base/log.h"
#include "base/stop_check.h"
#include "database/compaction.h"
#include "database/database_factory.h"
#include "database/db_state.h"
#include "database/derived_indexes.h"
#include "database/quantization.h"
#include "database/write_path.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "storage/snapshot.h"

namespace corvasta {

Database::Database(std::unique_ptr<DbState> st) : st_(std::move(st)) {}

Database::~Database() = default;

namespace {

std::unique_ptr<DbState> new_state(const std::string& path) {
    auto st = std::make_unique<DbState>();
    st->path = path;
    st->wal_path = wal_path(path);
    return st;
}

Status check_path(const std::string& path) { return check_path_argument(path, "database path"); }

// After a crash the log may end in a torn batch. Appending after it would bury the new
// batches behind bytes that no replay can get past, so a writable open cuts them off first.
Status cut_torn_tail(const DbState& db, const WalReplay& replay) {
    if (replay.file_size == 0 || replay.valid_end >= replay.file_size) return {};
    logging::emit(LogLevel::Info, db.wal_path + ": cut " + std::to_string(replay.file_size - replay.valid_end) +
                                      " bytes of an unfinished batch off the end of the log");
    return fs::truncate_and_sync(db.wal_path, replay.valid_end);
}

// What a stopped open fails with; nothing was written since the check said stop.
CorvastaError open_stopped(const std::string& path, const char* where) {
    return CorvastaError::invalid_format("open of '" + path + "' stopped by its interrupt check " + where);
}

// Whether the open replays the log at `log` beside the snapshot `ids`: the log of this
// snapshot (or a file without ids) is replayed; the log of the snapshot this one replaced
// holds nothing the snapshot lacks (a compaction or copy cut short after its rename): a
// writable open removes it, a read-only one passes it over; any other log is refused.
Result<bool> log_to_replay(const std::string& log, SnapshotIds ids, bool read_only) {
    CV_ASSIGN(const LogTie tie, tie_of_log(log, ids));
    switch (tie.state) {
        case LogTieState::NoLog:
        case LogTieState::Untied:
        case LogTieState::Follows:
            return true;
        case LogTieState::Foreign:
            return foreign_log_error(log, tie.log_follows, ids.id);
        case LogTieState::Replaced:
            break;
    }
    if (!read_only) {
        logging::emit(LogLevel::Info, log + ": removed the log of the snapshot this one replaced");
        CV_TRY(fs::remove_file_durably(log));
    }
    return false;
}

// Loads the database at `path` into a state that takes over `lock` once loaded (a failure
// leaves it with the caller); its snapshot is `read` when the caller has read it already.
Result<std::unique_ptr<DbState>> load_holding(const std::string& path, bool read_only, FileLock& lock,
                                              std::optional<Snapshot> read, const OpenOptions& options) {
    const logging::Stopwatch watch;
    // One check for the whole open: the graph builds ask it through the state's check (held
    // for the open only), the steps between them here.
    StopCheck stop(options.interrupt);
    // The saved graphs need no records: a second thread reads them while the snapshot and
    // the log load.
    std::future<AnnPreloadPtr> ann_files;
    try {
        ann_files = std::async(std::launch::async, preload_ann_files, path);
    } catch (const std::system_error&) {
        // No thread to be had: the index loading reads the files itself.
    }
    if (!read_only) CV_TRY(settle_replaced_log(path));
    if (!read) {
        CV_ASSIGN(read, read_snapshot_file(path));
    }
    Snapshot snap = std::move(*read);
    const std::string log = read_only ? log_of_snapshot(path) : wal_path(path);
    // Decided before anything is loaded: a foreign log fails the open with every file as it was.
    CV_ASSIGN(const bool replays, log_to_replay(log, snap.ids, read_only));
    auto st = new_state(path);
    st->read_only = read_only;
    st->snapshot_id = snap.ids.id;
    st->dimension = snap.dimension;
    st->metric = snap.metric;
    st->records = std::move(snap.records);
    // The map's nodes moved with it: the rows still name their records.
    st->arena.reset(static_cast<std::size_t>(snap.dimension));
    st->arena.append_block(std::move(snap.rows), std::move(snap.vectors));
    DbState& db = *st;
    if (stop.stop_requested()) return open_stopped(path, "after the snapshot was read");
    if (options.interrupt) db.interrupt = [&stop] { return stop.stop_requested(); };
    // The sidecars are saved with the snapshot: the indexes load against its records, then
    // follow the log's batches as they are replayed, as they followed them when written.
    load_at_open(db, std::move(ann_files));
    if (stop.stop_requested()) return open_stopped(path, "after the indexes were loaded");
    WalReplay replay;
    if (replays) {
        CV_ASSIGN(replay, replay_wal_file(log, db.dimension, [&](WalBatch&& batch) {
                      // Once stopped, the rest of the log is only read through.
                      if (stop.stop_requested()) return;
                      BatchChange change = note_batch(db.records, batch);
                      before_applying(db, change);
                      apply_ops_in_memory(db, std::move(batch));
                      replayed_batch_applied(db, std::move(change));
                  }));
    }
    db.replayed_wal_entries = replay.operations;
    db.log_operations = replay.operations;
    db.snapshot_outdated = replay.operations != 0;
    if (stop.stopped()) return open_stopped(path, "while the log was replayed");
    if (!read_only) CV_TRY(cut_torn_tail(db, replay));
    if (!opened(db)) return open_stopped(path, "while the HNSW graphs were built");
    db.interrupt = {};
    db.sidecars_behind_snapshot = std::any_of(db.open_report.begin(), db.open_report.end(), [](const SidecarReport& r) {
        return (r.index == "ann" || r.index == "sparse") && r.state == SidecarReport::State::Rebuilt;
    });
    db.lock = std::move(lock);
    // A log over the checkpoint rule is folded into a new snapshot now, so that a database
    // killed again and again does not replay a longer log at each open. The open stands if
    // that fails: the snapshot and the log still hold every record.
    if (!read_only && log_over_checkpoint_rule(db)) {
        if (Status compacted = compact_inner(db); !compacted.ok()) {
            logging::emit(LogLevel::Info, path + ": the replayed log was not folded into a new snapshot (" +
                                              compacted.error().to_string() + ")");
        }
        db.replayed_wal_entries = replay.operations;  // what this open replayed, folded in or not
    }
    if (logging::enabled(LogLevel::Info)) {
        logging::emit(LogLevel::Info, path + ": opened" + (read_only ? " read-only" : "") + ", " +
                                          std::to_string(db.records.size()) + " records, " +
                                          std::to_string(replay.operations) + " log operations replayed, in " +
                                          watch.text());
    }
    return st;
}

// Loads the database at `path` into a state that keeps `lock`. A refused open gives the lock
// up with what taking it made (a missing database leaves no lock file or directory).
Result<std::unique_ptr<DbState>> load_locked(const std::string& path, bool read_only, FileLock lock,
                                             std::optional<Snapshot> read = std::nullopt,
                                             const OpenOptions& options = {}) {
    auto loaded = load_holding(path, read_only, lock, std::move(read), options);
    if (!loaded.ok()) withdraw_database_lock(std::move(lock), path);
    return loaded;
}

// The files of a database besides its lock file: the snapshot, the log and the sidecars.
std::vector<std::string> database_files(const std::string& path) {
    return {path,
            wal_path(path),
            ann_manifest_path(path),
            sparse_index_path(path),
            vector_arena_path(path),
            payload_index_path(path)};
}

// Writes a new, empty database at `path` into a state that keeps `lock`. When a write
// fails, the files this create made are removed while the lock is still held; files that
// were there before stay (among them a snapshot this create has already replaced). Then the
// lock goes with what taking it made: with no database left at the path, the lock file and
// the directories made for it are removed too (handles waiting on the lock file start over
// with a new one).
Result<std::unique_ptr<DbState>> create_locked(const std::string& path, std::uint64_t dimension,
                                               DistanceMetric metric, FileLock lock) {
    // A log set aside by a copy cut short would otherwise be put back over this database.
    if (Status settled = settle_replaced_log(path); !settled.ok()) {
        withdraw_database_lock(std::move(lock), path);
        return std::move(settled).error();
    }
    auto st = new_state(path);
    st->lock = std::move(lock);
    // The new snapshot replaces the one at the path, if any: a crash before the old log is
    // removed leaves a log the next open knows for that snapshot's.
    st->snapshot_id = read_snapshot_ids(path).id;
    st->dimension = dimension;
    st->arena.reset(static_cast<std::size_t>(dimension));
    st->metric = metric;
    st->snapshot_outdated = true;
    std::vector<std::string> absent;
    for (std::string& file : database_files(path)) {
        if (!fs::exists(file)) absent.push_back(std::move(file));
    }
    // Writes the empty snapshot (replacing any file at the path) and removes any old log and
    // the index definitions of a database that was there before.
    Status written = compact_inner(*st);
    if (written.ok()) written = st->payload.persist(payload_index_path(path));
    if (!written.ok()) {
        // The snapshot writer's temporary file is only ever written under the exclusive lock:
        // one found here is this create's, or an older one that a crash left behind.
        (void)fs::remove_file_if_exists(temporary_path(path));
        for (const std::string& file : absent) (void)fs::remove_file_if_exists(file);
        withdraw_database_lock(std::move(st->lock), path);
        return std::move(written).error();
    }
    // Quantizer parameters of an old database at this path would be read as this one's.
    remove_quantization_files(path);
    return st;
}

}  // namespace

// Refuses a path the file system would not take as the caller meant it: the empty path
// names no file, and the system calls end a path at its first NUL byte ("a\0b" is "a").
Status check_path_argument(const std::string& path, const char* what) {
    if (path.empty()) return CorvastaError::invalid_format(std::string(what) + " is empty");
    if (path.find('\0') != std::string::npos) {
        return CorvastaError::invalid_format(std::string(what) + " contains a NUL byte");
    }
    return {};
}

Result<std::unique_ptr<Database>> DatabaseFactory::open_locked(const std::string& path, FileLock lock,
                                                               std::optional<Snapshot> snapshot,
                                                               const OpenOptions& options) {
    CV_TRY(check_path(path));
    CV_ASSIGN(auto st, load_locked(path, false, std::move(lock), std::move(snapshot), options));
    return std::unique_ptr<Database>(new Database(std::move(st)));
}

Result<std::unique_ptr<Database>> DatabaseFactory::create_locked(const std::string& path, std::uint64_t dimension,
                                                                 DistanceMetric metric, FileLock lock) {
    CV_TRY(check_path(path));
    CV_TRY(ensure_dimension(dimension));
    CV_ASSIGN(auto st, corvasta::create_locked(path, dimension, metric, std::move(lock)));
    return std::unique_ptr<Database>(new Database(std::move(st)));
}

Result<std::unique_ptr<Database>> Database::open_impl(const std::string& path, bool read_only,
                                                      std::optional<double> timeout, const OpenOptions& options) {
    CV_TRY(check_path(path));
    CV_ASSIGN(FileLock lock, acquire_database_lock(path, !read_only, timeout));
    CV_ASSIGN(auto st, load_locked(path, read_only, std::move(lock), std::nullopt, options));
    return std::unique_ptr<Database>(new Database(std::move(st)));
}

Result<std::unique_ptr<Database>> Database::open(const std::string& path) {
    return open_impl(path, false, std::nullopt);
}

Result<std::unique_ptr<Database>> Database::open_with_timeout(const std::string& path, double seconds) {
    return open_impl(path, false, seconds);
}

Result<std::unique_ptr<Database>> Database::open_read_only_with_timeout(const std::string& path,
                                                                       std::optional<double> seconds,
                                                                       const OpenOptions& options) {
    return open_impl(path, true, seconds, options);
}

Result<std::unique_ptr<Database>> Database::create_with_metric(const std::string& path,
                                                               std::uint64_t dimension,
                                                               DistanceMetric metric) {
    CV_TRY(check_path(path));
    CV_TRY(ensure_dimension(dimension));
    CV_ASSIGN(FileLock lock, acquire_database_lock(path, true, std::nullopt));
    CV_ASSIGN(auto st, create_locked(path, dimension, metric, std::move(lock)));
    return std::unique_ptr<Database>(new Database(std::move(st)));
}

Result<std::unique_ptr<Database>> Database::create(const std::string& path, std::uint64_t dimension) {
    return create_with_metric(path, dimension, DistanceMetric());
}

Result<std::unique_ptr<Database>> Database::open_or_create_with_metric(const std::string& path,
                                                                       std::uint64_t dimension,
                                                                       DistanceMetric metric) {
    return open_or_create(path, dimension, metric, std::nullopt);
}

Result<std::unique_ptr<Database>> Database::open_or_create(const std::string& path,
                                                           std::optional<std::uint64_t> dimension,
                                                           DistanceMetric metric,
                                                           std::optional<double> lock_timeout,
                                                           const OpenOptions& options) {
    CV_TRY(check_path(path));
    // A dimension no database can have is refused before the lock file is made, unless a
    // database exists: then its stored dimension decides, as below.
    if (dimension && !fs::exists(path)) CV_TRY(ensure_dimension(*dimension));
    CV_ASSIGN(FileLock lock, acquire_database_lock(path, true, lock_timeout));
    // Looked at again under the lock: another process may have created the database, or
    // removed it, since.
    if (dimension && !fs::exists(path)) {
        CV_TRY(ensure_dimension(*dimension));
        CV_ASSIGN(auto st, create_locked(path, *dimension, metric, std::move(lock)));
        return std::unique_ptr<Database>(new Database(std::move(st)));
    }
    CV_ASSIGN(auto st, load_locked(path, false, std::move(lock), std::nullopt, options));
    if (dimension && st->dimension != *dimension) {
        const std::uint64_t stored = st->dimension;
        st.reset();  // releases the lock
        return CorvastaError::dimension_mismatch(stored, *dimension);
    }
    return std::unique_ptr<Database>(new Database(std::move(st)));
}

bool Database::is_open() const noexcept { return st_->is_open(); }

Status Database::check_open() const {
    if (!st_->is_open()) return CorvastaError::closed();
    return {};
}

Status Database::check_writable() const {
    CV_TRY(check_open());
    if (st_->read_only) return CorvastaError::read_only();
    return {};
}

Status Database::flush() {
    CV_TRY(check_writable());
    return checkpoint(*st_, CheckpointFor::Flush);
}

Status Database::compact() {
    CV_TRY(check_writable());
    return compact_inner(*st_);
}

void Database::set_interrupt_check(InterruptCheck check) { st_->interrupt = std::move(check); }

Status Database::close() {
    if (!st_->is_open()) return {};
    if (!st_->read_only) CV_TRY(checkpoint(*st_, CheckpointFor::Close));
    st_->wal.reset();
    st_->lock.release();
    release_indexes(*st_);  // before the records their entries point at
    st_->records_with_expiry = 0;
    st_->records.clear();
    st_->records_changed();
    st_->dimension = 0;
    return {};
}

const std::string& Database::path() const noexcept { return st_->path; }
const std::string& Database::wal_path() const noexcept { return st_->wal_path; }
std::uint64_t Database::dimension() const noexcept { return st_->dimension; }
DistanceMetric Database::metric() const noexcept { return st_->metric; }
bool Database::read_only() const noexcept { return st_->read_only; }
std::size_t Database::len() const noexcept { return st_->records.size(); }
std::uint64_t Database::wal_entries_replayed() const noexcept { return st_->replayed_wal_entries; }
std::uint64_t Database::pending_log_operations() const noexcept { return st_->log_operations; }
const std::vector<SidecarReport>& Database::open_report() const noexcept { return st_->open_report; }
const RecordMap& Database::records() const noexcept { return st_->records; }

WalSyncMode Database::wal_sync_mode() const noexcept { return st_->wal_sync_mode; }

Status Database::set_wal_sync_mode(WalSyncMode mode) {
    CV_TRY(check_writable());
    CV_TRY(mode.validate());
    const WalSyncMode old = st_->wal_sync_mode;
    st_->wal_sync_mode = mode;
    const bool leaving_every_n = old.kind() == WalSyncMode::Kind::EveryN &&
                                 mode.kind() == WalSyncMode::Kind::PerOp;
    const bool leaving_on_flush = old.kind() == WalSyncMode::Kind::OnFlush &&
                                  mode.kind() != WalSyncMode::Kind::OnFlush;
    if ((leaving_every_n || leaving_on_flush) && st_->unsynced_ops != 0) return sync_wal();
    return {};
}

Status Database::sync_wal() { return corvasta::sync_wal(*st_); }

Status Database::clear_wal() { return corvasta::clear_wal(*st_); }

}  // namespace corvasta
