#include "database/compaction.h"

#include "base/log.h"
#include "database/derived_indexes.h"
#include "database/write_path.h"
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
        if (logging::enabled(LogLevel::Info)) {
            logging::emit(LogLevel::Info, db.path + ": compacted " + std::to_string(db.records.size()) +
                                              " records (" + std::to_string(folded) +
                                              " log operations folded into the snapshot) in " + watch.text());
        }
        return {};
    }
    // Nothing changed since the snapshot was written or read: it is left as it is, so that
    // opening and closing a database can never turn a misread file into a loss.
    return persist_sidecars(db, Sidecars::all());
}

}  // namespace corvasta
