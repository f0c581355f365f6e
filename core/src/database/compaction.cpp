#include "database/compaction.h"

#include <algorithm>

#include "base/log.h"
#include "database/derived_indexes.h"
#include "database/quantization.h"
#include "database/write_path.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "storage/snapshot.h"

namespace corvasta {
namespace {

// Removes the expired records from memory as one batch of deletions (never logged: the
// snapshot written next no longer holds them), so the indexes follow as after any delete.
void purge_expired(DbState& db) {
    if (db.records_with_expiry == 0) return;
    const double now = now_seconds();
    WalBatch expired;
    for (const auto& [key, record] : db.records) {
        if (record.is_expired(now)) expired.push_back(WalDelete{key.ns, key.id});
    }
    if (expired.empty()) return;
    db.snapshot_outdated = true;
    BatchChange change = note_batch(db.records, expired);
    before_applying(db, change);
    apply_ops_in_memory(db, std::move(expired));
    batch_applied(db, std::move(change));
}

}  // namespace

Status compact_inner(DbState& db) {
    const logging::Stopwatch watch;
    const std::uint64_t folded = db.log_operations;
    purge_expired(db);
    // Everything in memory is brought up to date before anything is written.
    refresh_stale(db, Refresh::ForPersist);
    // A stopped log is replaced even when the snapshot holds everything already.
    if (db.snapshot_outdated || db.snapshot_unsettled || (db.wal && db.wal->stopped())) {
        // The whole log reaches stable storage before the new snapshot replaces the old one:
        // a crash in between then replays every acknowledged batch over the new snapshot
        // (which changes nothing), never an older part of the log that later batches undid.
        // A log whose sync fails (now or before) is stopped and holds only what was on stable
        // storage: the snapshot is then written from memory, which holds every acknowledged
        // batch, and replaces the log.
        if (db.wal && !db.wal->stopped()) (void)db.wal->sync();
        // The new snapshot names the one it replaces: a crash after the rename and before the
        // log is removed leaves the old log beside it, which the next open then knows to drop
        // rather than replay over newer records.
        const SnapshotIds ids{new_snapshot_id(), db.snapshot_id};
        if (Status written = write_snapshot_file(db.path, db.dimension, db.metric, db.records,
                                                 [&db](const RecordEntry& e) { return db.vector_of(e); }, ids);
            !written.ok()) {
            // Renamed into place but not made durable: either snapshot may be found after a
            // crash, and the new one would drop any batch logged from now on.
            if (read_snapshot_ids(db.path).id == ids.id) db.snapshot_unsettled = true;
            return written;
        }
        db.snapshot_id = ids.id;
        db.snapshot_unsettled = false;
        CV_TRY(clear_wal(db));
        db.replayed_wal_entries = 0;
        db.snapshot_outdated = false;
        CV_TRY(persist_sidecars(db, Sidecars::all()));
        db.sidecars_behind_snapshot = false;
        if (logging::enabled(LogLevel::Info)) {
            logging::emit(LogLevel::Info, db.path + ": compacted " + std::to_string(db.records.size()) +
                                              " records (" + std::to_string(folded) +
                                              " log operations folded into the snapshot) in " + watch.text());
        }
        return {};
    }
    // Nothing changed since the snapshot was written or read: it is left as it is, so that
    // opening and closing a database can never turn a misread file into a loss.
    CV_TRY(persist_sidecars(db, Sidecars::all()));
    db.sidecars_behind_snapshot = false;
    return {};
}

std::uint64_t log_bytes(const DbState& db) {
    if (db.wal) return db.wal->size();
    auto size = fs::file_size(db.wal_path);
    return size.ok() ? *size : 0;
}

bool log_over_checkpoint_rule(const DbState& db) {
    if (db.log_operations == 0) return false;
    if (db.log_operations >= db.records.size() / kCheckpointShare) return true;
    auto snapshot = fs::file_size(db.path);
    return log_bytes(db) >= (snapshot.ok() ? *snapshot : 0) / kCheckpointShare;
}

namespace {

// Whether the next checkpoint must write a new snapshot whatever the log's length.
bool compaction_forced(const DbState& db) {
    // Nothing logged: compaction writes no snapshot, only the sidecars that changed.
    if (!db.snapshot_outdated) return true;
    return (db.wal && db.wal->stopped()) || db.snapshot_unsettled || db.sidecars_behind_snapshot;
}

// A multi-vector space whose quantizer waits for a rebuild and has no parameter file yet:
// without the rebuild (which writes the file) its setting would not survive a reopen.
bool quantizer_file_missing(const DbState& db) {
    if (!db.multi_vector_rebuild_pending) return false;
    return std::any_of(db.multi_vector_quantization.begin(), db.multi_vector_quantization.end(), [&db](const auto& s) {
        return !fs::exists(multi_vector_quantization_params_path(db.path, s.first));
    });
}

}  // namespace

Status checkpoint(DbState& db, CheckpointFor purpose) {
    if (compaction_forced(db) || log_over_checkpoint_rule(db)) return compact_inner(db);
    const logging::Stopwatch watch;
    // Nothing here writes a sidecar: each must keep describing the snapshot, as the next open
    // loads it against the snapshot's records before it replays the log.
    if (purpose == CheckpointFor::Flush) {
        refresh_stale(db, Refresh::ForPersist);
    } else if (quantizer_file_missing(db)) {
        rebuild_pending_quantized(db);
    }
    // A failed sync stops the log, which then holds only what reached stable storage: the
    // snapshot is written from memory instead, as after any stopped log.
    if (!sync_wal(db).ok()) return compact_inner(db);
    if (logging::enabled(LogLevel::Debug)) {
        logging::emit(LogLevel::Debug, db.path + ": synced the log (" + std::to_string(db.log_operations) +
                                           " operations, " + std::to_string(log_bytes(db)) +
                                           " bytes, beside the snapshot) in " + watch.text());
    }
    return {};
}

Status checkpoint_after_batch(DbState& db, std::uint64_t operations) {
    if (operations < kLargeBatchOperations || !log_over_checkpoint_rule(db)) return {};
    return compact_inner(db);
}

}  // namespace corvasta
