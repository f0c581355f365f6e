/*
 * Carries a database change from the public write calls to the log, the record map and the derived
 * indexes. Each write call checks its input, turns it into one batch of log operations and hands
 * that to either the immediate or the deferred path. Both decide on syncing, append the batch to
 * the log and only then change memory, so a failed append leaves the records as they were. The
 * immediate path classifies the batch first, since the choice between appending, tombstoning and
 * rebuilding depends on which keys existed beforehand. All of it works on one shared DbState,
 * whose flags record which saved or cached structures no longer match the records.
 */
#include "storage/write_path.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <unordered_set>

#include "corvasta/database.h"
#include "corvasta/fs.h"
#include "index/ann_persist.h"

namespace corvasta {

// Looks each key up in the map as it stands, so this must run before the batch is applied. Both
// pure flags can be set at once: a batch that only deletes missing keys has no existing key and
// nothing but deletes.
BatchClass classify_batch(const RecordMap& records, const WalBatch& batch) {
    BatchClass c;
    bool all_upsert_or_delete = true;
    bool any_key_exists = false;
    bool all_delete = !batch.empty();
    for (const auto& op : batch) {
        const bool is_upsert = std::holds_alternative<WalUpsert>(op);
        const bool is_delete = std::holds_alternative<WalDelete>(op);
        if (!is_delete) all_delete = false;
        // Metadata and expiry changes skip the key lookup: they rule out both pure flags by
        // themselves and touch neither vectors nor sparse terms.
        if (!is_upsert && !is_delete) {
            all_upsert_or_delete = false;
            continue;
        }
        c.vector_change = true;
        auto existing = records.find(wal_op_key(op));
        if (existing != records.end()) {
            any_key_exists = true;
            if (!existing->second.sparse.empty()) c.sparse_rebuild_needed = true;
        }
        if (is_upsert && !std::get<WalUpsert>(op).record.sparse.empty()) c.sparse_rebuild_needed = true;
    }
    c.pure_insertion = all_upsert_or_delete && !any_key_exists;
    c.pure_deletion = all_delete;
    return c;
}

void apply_ops_in_memory(DbState& db, WalBatch&& batch) {
    // Payload indexes follow every change; an entry's values leave them before the record
    // changes or goes, and come back once the new record is in place.
    const bool indexed = !db.payload.empty();
    // Any operation may change what the filter columns hold.
    db.filter_columns_changed();
    // Keeps records_with_expiry equal to the number of records that have an expiry. Replacing one
    // expiry with another adds 1 and takes 1 away; setting a first one adds 1. Adding before
    // subtracting keeps the count from dipping below zero on the way.
    const auto expiry_changes = [&db](const std::optional<double>& before, const std::optional<double>& after) {
        db.records_with_expiry += after.has_value();
        db.records_with_expiry -= before.has_value();
    };
    for (auto& op : batch) {
        std::visit(
            [&](auto& o) {
                using T = std::decay_t<decltype(o)>;
                if constexpr (std::is_same_v<T, WalUpsert>) {
                    // One search serves both outcomes: the position is either the record itself or
                    // the hint for inserting it.
                    auto it = db.records.lower_bound(o.record.key_view());
                    if (it != db.records.end() && it->first.view() == o.record.key_view()) {
                        if (indexed) db.payload.remove(*it);
                        expiry_changes(it->second.expires_at, o.record.expires_at);
                        // Assigned in place, so the entry keeps its address and the set of keys is
                        // unchanged; records_changed() is therefore called only where an entry is
                        // added or erased.
                        it->second = std::move(o.record);
                    } else {
                        expiry_changes(std::nullopt, o.record.expires_at);
                        // Taken before the record is moved from in the next statement.
                        RecordKey key = o.record.key();
                        it = db.records.emplace_hint(it, std::move(key), std::move(o.record));
                        db.records_changed();
                    }
                    if (indexed) db.payload.insert(*it);
                } else if constexpr (std::is_same_v<T, WalDelete>) {
                    auto it = db.records.find(RecordKeyView{o.ns, o.id});
                    // A missing key is skipped, not an error: an earlier operation of the same
                    // batch may have deleted it, or a transaction may name a key that never
                    // existed.
                    if (it == db.records.end()) return;
                    if (indexed) db.payload.remove(*it);
                    expiry_changes(it->second.expires_at, std::nullopt);
                    db.records.erase(it);
                    db.records_changed();
                } else if constexpr (std::is_same_v<T, WalUpdateMetadata>) {
                    auto it = db.records.find(RecordKeyView{o.ns, o.id});
                    if (it == db.records.end()) return;
                    if (indexed) db.payload.remove(*it);
                    // Given keys are inserted or overwritten; nothing is ever removed.
                    for (auto& [k, v] : o.metadata) it->second.metadata.insert_or_assign(k, std::move(v));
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

// In EveryN mode whole batches are counted, and nothing is carried over. With n = 100 and 98
// operations waiting, a batch of 3 gives 101, so the count returns to 0 and the answer is to sync.
// In OnFlush mode the count only grows here, and sync_wal resets it.
bool wal_sync_decision(DbState& db, std::uint64_t operations) {
    // Stops at the maximum instead of wrapping to a small number, which would postpone the next
    // sync: with room for 2 more, adding 5 adds 2.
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

Status append_wal_batch_inner(DbState& db, const WalBatch& batch, bool sync) {
    // The payload is encoded in full first: a value that cannot be stored fails here, before
    // a single byte reaches the log.
    std::vector<std::uint8_t> payload;
    CV_TRY(encode_wal_payload(batch, payload));
    // The writer is opened on first use, and again after clear_wal has dropped it.
    if (!db.wal) {
        CV_TRY(fs::create_parent_dir(db.wal_path));
        CV_ASSIGN(db.wal, WalWriter::open(db.wal_path));
    }
    return db.wal->append(payload, sync);
}

Status append_wal_batch_unsynced(DbState& db, const WalBatch& batch) {
    const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - db.unsynced_ops;
    db.unsynced_ops += batch.size() < room ? batch.size() : room;
    return append_wal_batch_inner(db, batch, false);
}

Status sync_wal(DbState& db) {
    if (db.wal) {
        CV_TRY(db.wal->sync());
    } else if (fs::exists(db.wal_path)) {
        const int fd = ::open(db.wal_path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (fd < 0) return CorvastaError::io_errno(errno);
        const int rc = ::fsync(fd);
        // Saved before close(), which may overwrite errno.
        const int err = errno;
        ::close(fd);
        if (rc != 0) return CorvastaError::io_errno(err);
    }
    db.unsynced_ops = 0;
    return {};
}

Status clear_wal(DbState& db) {
    // The writer has to go along with the file: one kept open would go on appending to a deleted
    // file, and those batches would be missing at the next open.
    db.wal.reset();
    return fs::remove_file_if_exists(db.wal_path);
}

// Everything that depends on the old state or on the batch's contents is gathered first, because
// applying the batch changes the map and consumes the batch.
Status apply_wal_batch(DbState& db, WalBatch&& batch) {
    // classify_batch would call an empty batch a pure insertion, and an empty batch would still be
    // logged.
    if (batch.empty()) return {};
    const BatchClass cls = classify_batch(db.records, batch);
    // The entries a pure deletion removes, noted while they exist (the ANN indexes know
    // points by entry).
    std::vector<const RecordEntry*> deleted;
    // Keys rather than entry pointers, since the new entries do not exist until the batch is
    // applied.
    std::vector<RecordKey> upserted;
    for (const auto& op : batch) {
        if (const auto* d = std::get_if<WalDelete>(&op); d && cls.pure_deletion) {
            // The entries are erased before ann_tombstone receives these pointers, so there they
            // only identify points and must not be dereferenced. An id listed twice is noted
            // twice.
            auto it = db.records.find(RecordKeyView{d->ns, d->id});
            if (it != db.records.end()) deleted.push_back(&*it);
        } else if (const auto* u = std::get_if<WalUpsert>(&op); u && cls.pure_insertion) {
            upserted.push_back(u->record.key());
        }
    }
    const bool sync = wal_sync_decision(db, batch.size());
    CV_TRY(append_wal_batch_inner(db, batch, sync));
    apply_ops_in_memory(db, std::move(batch));
    // Metadata and expiry changes end here: the vector indexes, the arena and the saved index
    // files are left as they are.
    if (!cls.vector_change) return {};
    if (cls.sparse_rebuild_needed) db.sparse.rebuild(db.records);
    if (cls.pure_insertion) {
        // Each record once, though a batch may upsert a new key twice.
        std::vector<const RecordEntry*> inserted;
        inserted.reserve(upserted.size());
        std::unordered_set<const RecordEntry*> seen;
        const bool may_repeat = upserted.size() > 1;  // a single insert needs no set
        for (const auto& k : upserted) {
            auto it = db.records.find(k.view());
            // The lookup can fail even for a key just upserted, when a later operation in the
            // batch deleted it again.
            if (it != db.records.end() && (!may_repeat || seen.insert(&*it).second)) inserted.push_back(&*it);
        }
        ann_append(db.ann, inserted, db.records, db.metric, db.index_config);
        // A stale arena is not appended to; it already lacks earlier changes, and new rows would
        // not make it match the records.
        if (db.arena && !db.arena_stale) {
            for (const RecordEntry* e : inserted) db.arena->append(e, e->second.vector);
        }
    } else if (cls.pure_deletion) {
        ann_tombstone(db.ann, deleted);
        db.arena_stale = true;
    } else {
        // Reached by batches that replace a record or mix kinds of operation, such as an upsert
        // together with a delete of an existing key.
        rebuild_ann(db.ann, db.records, db.metric, db.index_config);
        db.arena_stale = true;
    }
    db.ann_loaded_from_disk = false;
    // The index files on disk now describe an earlier state than the indexes in memory.
    db.ann_sidecar_stale = true;
    return {};
}

// Needs no classification, as every index is rebuilt whatever the batch holds. It does not check
// for an empty batch; apply_operations returns before calling it with one.
Status apply_wal_batch_deferred(DbState& db, WalBatch&& batch) {
    const bool sync = wal_sync_decision(db, batch.size());
    CV_TRY(append_wal_batch_inner(db, batch, sync));
    apply_ops_in_memory(db, std::move(batch));
    db.sparse.rebuild(db.records);
    rebuild_ann(db.ann, db.records, db.metric, db.index_config);
    db.ann_loaded_from_disk = false;
    // Set before saving, so that a failed save leaves the files marked as out of date.
    db.ann_sidecar_stale = true;
    db.arena_stale = true;
    // The batch is logged and applied; a failure to save the indexes is reported, and the
    // next open rebuilds them.
    CV_TRY(persist_ann_to_disk(db));
    db.ann_sidecar_stale = false;
    return {};
}

// --- Database write operations --------------------------------------------------------------

namespace {

// Looks only at the map, not at the expiry: an expired record that is still there counts as
// existing, so inserting over it is refused as a duplicate.
bool key_exists(const DbState& db, std::string_view ns, std::string_view id) {
    return db.records.find(RecordKeyView{ns, id}) != db.records.end();
}

WalBatch single(WalOp op) {
    // Filled with push_back because an initializer list would copy the operation, vectors
    // included.
    WalBatch b;
    b.push_back(std::move(op));
    return b;
}

}  // namespace

// The duplicate check means the batch holds one new key, so the ANN indexes are appended to and
// not rebuilt.
Status Database::insert_record(Record record) {
    CV_TRY(check_writable());
    CV_TRY(validate_record(st_->dimension, record));
    if (key_exists(*st_, record.ns, record.id)) {
        return CorvastaError::duplicate_id(record.ns, record.id);
    }
    return apply_wal_batch(*st_, single(WalUpsert{std::move(record)}));
}

Status Database::upsert_record(Record record) {
    CV_TRY(check_writable());
    CV_TRY(validate_record(st_->dimension, record));
    return apply_wal_batch(*st_, single(WalUpsert{std::move(record)}));
}

Result<bool> Database::delete_in_namespace(std::string_view ns, std::string_view id) {
    CV_TRY(check_writable());
    // A missing record returns false before anything reaches the log.
    if (!key_exists(*st_, ns, id)) return false;
    CV_TRY(apply_wal_batch(*st_, single(WalDelete{std::string(ns), std::string(id)})));
    return true;
}

Result<std::size_t> Database::delete_many_in_namespace(std::string_view ns,
                                                       const std::vector<std::string>& ids) {
    CV_TRY(check_writable());
    WalBatch batch;
    for (const auto& id : ids) {
        // Existence is judged before the batch: an id listed twice counts (and logs) twice.
        if (key_exists(*st_, ns, id)) batch.push_back(WalDelete{std::string(ns), id});
    }
    // Counted before the batch is moved away. With ids "a", "a" and "x", where only "a" exists,
    // the result is 2 although one record goes; the second delete finds nothing.
    const std::size_t n = batch.size();
    if (n == 0) return std::size_t{0};
    CV_TRY(apply_wal_batch(*st_, std::move(batch)));
    return n;
}

Result<bool> Database::update_metadata_in_namespace(std::string_view ns, std::string_view id,
                                                    MetadataMap metadata) {
    CV_TRY(check_writable());
    if (!key_exists(*st_, ns, id)) return false;
    CV_TRY(apply_wal_batch(*st_, single(WalUpdateMetadata{std::string(ns), std::string(id), std::move(metadata)})));
    return true;
}

Result<bool> Database::set_ttl_in_namespace(std::string_view ns, std::string_view id, double ttl_seconds) {
    CV_TRY(check_writable());
    // NaN and infinity are refused along with negative values. Zero is accepted and gives an
    // expiry equal to the current time.
    if (!std::isfinite(ttl_seconds) || ttl_seconds < 0.0) {
        return CorvastaError::invalid_format("ttl_secs must be a non-negative finite number");
    }
    if (!key_exists(*st_, ns, id)) return false;
    // The log stores the absolute time, so replaying it later restores the same expiry instead of
    // starting the duration again.
    const double expires_at = now_seconds() + ttl_seconds;
    CV_TRY(apply_wal_batch(*st_, single(WalSetTtl{std::string(ns), std::string(id), expires_at})));
    return true;
}

// Returns true for any existing record, even one without an expiry; the operation is logged all
// the same.
Result<bool> Database::clear_ttl_in_namespace(std::string_view ns, std::string_view id) {
    CV_TRY(check_writable());
    if (!key_exists(*st_, ns, id)) return false;
    CV_TRY(apply_wal_batch(*st_, single(WalSetTtl{std::string(ns), std::string(id), std::nullopt})));
    return true;
}

Status Database::upsert_multi_vectors_in_namespace(std::string_view ns, std::string_view id,
                                                   DenseVector vector, MultiVectors multi_vectors,
                                                   MetadataMap metadata) {
    CV_TRY(check_writable());
    if (vector.size() != st_->dimension) {
        return CorvastaError::dimension_mismatch(st_->dimension, vector.size());
    }
    CV_TRY(validate_multi_vectors(multi_vectors));
    // Starts from a new record, so an existing one is replaced whole: its expiry and sparse terms
    // are not carried over.
    Record r;
    r.ns = std::string(ns);
    r.id = std::string(id);
    r.vector = std::move(vector);
    r.multi_vectors = std::move(multi_vectors);
    r.metadata = std::move(metadata);
    return apply_wal_batch(*st_, single(WalUpsert{std::move(r)}));
}

Result<std::size_t> Database::delete_by_filter(NamespaceScope ns, const MetadataFilter& filter) {
    CV_TRY(check_writable());
    // Matches are collected first and deleted afterwards, since erasing records would disturb the
    // iteration over them. Each record is visited once, so the count returned is the number of
    // records removed.
    WalBatch batch;
    // Expired records are visited too: they still exist until compaction.
    for (const auto& [key, record] : st_->records) {
        // An empty scope covers all namespaces.
        if (ns && record.ns != *ns) continue;
        if (filter.matches(record.metadata)) batch.push_back(WalDelete{record.ns, record.id});
    }
    const std::size_t n = batch.size();
    if (n == 0) return std::size_t{0};
    CV_TRY(apply_wal_batch(*st_, std::move(batch)));
    return n;
}

// All or nothing up to the log: operations are checked while the batch is built, so one refused
// operation returns before any is logged or applied.
Status Database::apply_operations(std::vector<WriteOperation> operations) {
    CV_TRY(check_writable());
    if (operations.empty()) return {};
    WalBatch batch;
    batch.reserve(operations.size());
    for (auto& op : operations) {
        switch (op.kind) {
            case WriteOperation::Kind::Insert:
                CV_TRY(validate_record(st_->dimension, op.record));
                // Judged against the state before the transaction.
                if (key_exists(*st_, op.record.ns, op.record.id)) {
                    return CorvastaError::duplicate_id(op.record.ns, op.record.id);
                }
                batch.push_back(WalUpsert{std::move(op.record)});
                break;
            case WriteOperation::Kind::Upsert:
                CV_TRY(validate_record(st_->dimension, op.record));
                batch.push_back(WalUpsert{std::move(op.record)});
                break;
            case WriteOperation::Kind::Delete:
                // Not checked for existence: a missing key is logged and then skipped when the
                // batch is applied.
                batch.push_back(WalDelete{std::move(op.ns), std::move(op.id)});
                break;
        }
    }
    return apply_wal_batch_deferred(*st_, std::move(batch));
}

}  // namespace corvasta
