#include "database/write_path.h"

#include <limits>

#include "database/derived_indexes.h"
#include "storage/fs.h"

namespace corvasta {

void apply_ops_in_memory(DbState& db, WalBatch&& batch) {
    // Payload indexes follow every change; an entry's values leave them before the record
    // changes or goes, and come back once the new record is in place.
    const bool indexed = !db.payload.empty();
    // Any operation may change what the filter columns hold.
    db.filter_columns_changed();
    if (db.arena.dimension() != db.dimension && db.arena.rows() == 0) db.arena.reset(db.dimension);
    const auto expiry_changes = [&db](const std::optional<double>& before, const std::optional<double>& after) {
        db.records_with_expiry += after.has_value();
        db.records_with_expiry -= before.has_value();
    };
    for (auto& op : batch) {
        std::visit(
            [&](auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, WalUpsert>) {
                    // The vector goes to the arena; the record keeps none. A record without
                    // one (a row ingested as a block) is bound to its row by the caller.
                    DenseVector vector = std::move(o.record.vector);
                    o.record.vector = {};
                    auto it = db.records.lower_bound(o.record.key_view());
                    if (it != db.records.end() && it->first.view() == o.record.key_view()) {
                        if (indexed) db.payload.remove(*it);
                        expiry_changes(it->second.expires_at, o.record.expires_at);
                        it->second.assign(std::move(o.record));
                    } else {
                        expiry_changes(std::nullopt, o.record.expires_at);
                        RecordKey key = o.record.key();
                        it = db.records.emplace_hint(it, std::move(key), StoredRecord(std::move(o.record)));
                        db.records_changed();
                    }
                    if (!vector.empty()) {
                        db.arena.set(&*it, vector);
                    } else {
                        db.arena.metadata_changed(&*it);
                    }
                    db.saved.arena = false;
                    if (indexed) db.payload.insert(*it);
                } else if constexpr (std::is_same_v<T, WalDelete>) {
                    auto it = db.records.find(RecordKeyView{o.ns, o.id});
                    if (it == db.records.end()) return;
                    if (indexed) db.payload.remove(*it);
                    expiry_changes(it->second.expires_at, std::nullopt);
                    db.arena.remove(&*it);
                    db.saved.arena = false;
                    db.records.erase(it);
                    db.records_changed();
                } else if constexpr (std::is_same_v<T, WalUpdateMetadata>) {
                    auto it = db.records.find(RecordKeyView{o.ns, o.id});
                    if (it == db.records.end()) return;
                    if (indexed) db.payload.remove(*it);
                    // Given keys are inserted or overwritten; nothing is ever removed.
                    for (auto& [k, v] : o.metadata) it->second.metadata.insert_or_assign(k, std::move(v));
                    db.arena.metadata_changed(&*it);
                    if (indexed) db.payload.insert(*it);
                } else {
                    auto it = db.records.find(RecordKeyView{o.ns, o.id});
                    if (it == db.records.end()) return;
                    expiry_changes(it->second.expires_at, o.expires_at);
                    it->second.expires_at = o.expires_at;
                }
            },
            op);
    }
}

bool wal_sync_decision(DbState& db, std::uint64_t operations) {
    const auto add_saturating = [&] {
        const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - db.unsynced_ops;
        db.unsynced_ops += operations < room ? operations : room;
    };
    switch (db.wal_sync_mode.kind()) {
        case WalSyncMode::Kind::PerOp:
            return true;
        case WalSyncMode::Kind::EveryN:
            add_saturating();
            if (db.unsynced_ops >= db.wal_sync_mode.n()) {
                db.unsynced_ops = 0;
                return true;
            }
            return false;
        case WalSyncMode::Kind::OnFlush:
            add_saturating();
            return false;
    }
    return true;
}

Status check_wal_accepts(const DbState& db) {
    if (db.wal && db.wal->stopped()) return db.wal->stop_error();
    if (db.snapshot_unsettled) {
        return CorvastaError::io("write-ahead log " + db.wal_path +
                                 " takes no more writes after a failed snapshot write; flush or close the database to "
                                 "write a snapshot from memory and start a new log (compact does the same)");
    }
    return {};
}

Status append_wal_batch_inner(DbState& db, const WalBatch& batch, bool sync) {
    CV_TRY(check_wal_accepts(db));
    // The payload is encoded in full first: a value that cannot be stored fails here, before
    // a single byte reaches the log.
    std::vector<std::uint8_t> payload;
    CV_TRY(encode_wal_payload(batch, payload));
    if (!db.wal) {
        CV_TRY(fs::create_parent_dir(db.wal_path));
        const bool created = !fs::exists(db.wal_path);
        CV_ASSIGN(db.wal, WalWriter::open(db.wal_path, db.snapshot_id));
        // A new log is a new directory entry: without a directory sync, the synced batches
        // in it could vanish with the entry in a crash.
        if (created) CV_TRY(fs::sync_dir(fs::parent_dir(db.wal_path)));
    }
    // Set before the append: a batch that fails halfway may still have reached the file.
    db.snapshot_outdated = true;
    db.log_operations += batch.size();
    return db.wal->append(payload, sync);
}

Status append_wal_batch_unsynced(DbState& db, const WalBatch& batch) {
    CV_TRY(check_wal_accepts(db));
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - db.unsynced_ops;
    db.unsynced_ops += batch.size() < room ? batch.size() : room;
    return append_wal_batch_inner(db, batch, false);
}

Status sync_wal(DbState& db) {
    // A log not yet appended to is synced through a writer too, so that a failed sync stops
    // it as it stops a log being written.
    if (!db.wal && fs::exists(db.wal_path)) {
        CV_ASSIGN(db.wal, WalWriter::open(db.wal_path, db.snapshot_id));
    }
    if (db.wal) CV_TRY(db.wal->sync());
    db.unsynced_ops = 0;
    return {};
}

Status clear_wal(DbState& db) {
    const bool stopped = db.wal && db.wal->stopped();
    db.wal.reset();
    db.log_operations = 0;
    // A stopped log may have lost batches that the new snapshot holds: its removal is made
    // durable at once, so that a power loss cannot put it back beside that snapshot.
    if (stopped) return fs::remove_file_durably(db.wal_path);
    return fs::remove_file_if_exists(db.wal_path);
}

Status apply_wal_batch(DbState& db, WalBatch&& batch, Quantized quantized) {
    if (batch.empty()) return {};
    CV_TRY(check_wal_accepts(db));
    BatchChange change = note_batch(db.records, batch);
    const bool sync = wal_sync_decision(db, batch.size());
    CV_TRY(append_wal_batch_inner(db, batch, sync));
    before_applying(db, change);
    apply_ops_in_memory(db, std::move(batch));
    batch_applied(db, std::move(change), quantized);
    return {};
}

}  // namespace corvasta
