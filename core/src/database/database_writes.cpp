// The write operations of Database: validation, then one batch through the write path.
#include <cmath>

#include "corvasta/database.h"
#include "database/compaction.h"
#include "database/db_state.h"
#include "database/write_path.h"

namespace corvasta {

namespace {

// Looks the key up through views, without building strings. Expiry is not considered: an expired
// record still in the map counts as existing.
bool key_exists(const DbState& db, std::string_view ns, std::string_view id) {
    return db.records.find(RecordKeyView{ns, id}) != db.records.end();
}

// The operation is moved in with push_back, since an initializer list would have to copy it and
// the record it may carry.
WalBatch single(WalOp op) {
    WalBatch b;
    b.push_back(std::move(op));
    return b;
}

// Many records in one batch, each validated before anything is written.
Result<std::size_t> write_many(DbState& st, std::vector<Record> records, bool insert) {
    // This pass only checks. Records are moved into the batch in a second pass, so one bad record
    // anywhere in the list leaves the database unchanged.
    for (const Record& r : records) {
        CV_TRY(validate_record(st.dimension, r));
        // Existence is judged against the database before the call.
        if (insert && st.records.find(r.key_view()) != st.records.end()) {
            // Only stored keys are compared, not the list with itself: inserting a new id twice in
            // one call passes, and both entries count in the result.
            return CorvastaError::duplicate_id(r.ns, r.id);
        }
    }
    const std::size_t n = records.size();
    // An empty list succeeds without touching the log or asking for a checkpoint.
    if (n == 0) return std::size_t{0};
    WalBatch batch;
    batch.reserve(n);
    for (Record& r : records) batch.push_back(WalUpsert{std::move(r)});
    // Retrain has the dense quantized index trained again once the batch is in, where single
    // writes drop it and leave the rebuild pending.
    CV_TRY(apply_wal_batch(st, std::move(batch), Quantized::Retrain));
    // The batch has already been applied here, so an error from this step does not mean that the
    // records were not written.
    CV_TRY(checkpoint_after_batch(st, n));
    return n;
}

}  // namespace

Status Database::insert_record(Record record) {
    CV_TRY(check_writable());
    CV_TRY(validate_record(st_->dimension, record));
    // Checked before the record is moved into its operation, because the error needs its namespace
    // and id.
    if (key_exists(*st_, record.ns, record.id)) {
        return CorvastaError::duplicate_id(record.ns, record.id);
    }
    return apply_wal_batch(*st_, single(WalUpsert{std::move(record)}));
}

// No lookup is made, so the caller is not told whether a record was created or replaced.
Status Database::upsert_record(Record record) {
    CV_TRY(check_writable());
    CV_TRY(validate_record(st_->dimension, record));
    return apply_wal_batch(*st_, single(WalUpsert{std::move(record)}));
}

Result<bool> Database::delete_in_namespace(std::string_view ns, std::string_view id) {
    CV_TRY(check_writable());
    // An unknown id is not an error: the answer is false and nothing is logged.
    if (!key_exists(*st_, ns, id)) return false;
    // The operation owns its key, so the borrowed views are copied into strings.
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
    // Counted before the batch is moved away.
    const std::size_t n = batch.size();
    if (n == 0) return std::size_t{0};
    CV_TRY(apply_wal_batch(*st_, std::move(batch)));
    return n;
}

Result<bool> Database::update_metadata_in_namespace(std::string_view ns, std::string_view id,
                                                    MetadataMap metadata) {
    CV_TRY(check_writable());
    if (!key_exists(*st_, ns, id)) return false;
    // A metadata update is not a vector change, so the ANN and dense quantized indexes stay as
    // they are.
    CV_TRY(apply_wal_batch(*st_, single(WalUpdateMetadata{std::string(ns), std::string(id), std::move(metadata)})));
    return true;
}

Result<bool> Database::set_ttl_in_namespace(std::string_view ns, std::string_view id, double ttl_seconds) {
    CV_TRY(check_writable());
    // The finite test is what stops NaN, which is not less than 0.0. Zero is accepted and sets the
    // expiry to the present moment. The check comes before the lookup, so a bad value is an error
    // even for an unknown id.
    if (!std::isfinite(ttl_seconds) || ttl_seconds < 0.0) {
        return CorvastaError::invalid_format("ttl_secs must be a non-negative finite number");
    }
    if (!key_exists(*st_, ns, id)) return false;
    // Stored as a point in time, not a duration, so replaying the log later does not start the
    // period again: 60 seconds set at 1000 is logged as 1060.
    const double expires_at = now_seconds() + ttl_seconds;
    CV_TRY(apply_wal_batch(*st_, single(WalSetTtl{std::string(ns), std::string(id), expires_at})));
    return true;
}

Result<bool> Database::clear_ttl_in_namespace(std::string_view ns, std::string_view id) {
    CV_TRY(check_writable());
    if (!key_exists(*st_, ns, id)) return false;
    // The same operation as for setting a TTL, with no expiry in it. The result says that the
    // record exists, not that it had a TTL.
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
    // Built from scratch, so parts the caller cannot pass here, such as sparse terms, keep their
    // defaults in the record that is written.
    Record r;
    r.ns = std::string(ns);
    r.id = std::string(id);
    r.vector = std::move(vector);
    r.multi_vectors = std::move(multi_vectors);
    r.metadata = std::move(metadata);
    // Takes a whole record, so it runs after the parts have been moved in, but still before
    // anything is written.
    CV_TRY(validate_finite_values(r));
    return apply_wal_batch(*st_, single(WalUpsert{std::move(r)}));
}

Result<std::size_t> Database::delete_by_filter(NamespaceScope ns, const MetadataFilter& filter) {
    CV_TRY(check_writable());
    WalBatch batch;
    // Expired records are visited too: they still exist until compaction.
    for (const auto& [key, record] : st_->records) {
        if (ns && key.ns != *ns) continue;
        // Matches are collected with copies of their keys and deleted after the loop, because
        // erasing records while walking the map could invalidate the iteration and the keys it
        // refers to.
        if (filter.matches(record.metadata)) batch.push_back(WalDelete{key.ns, key.id});
    }
    const std::size_t n = batch.size();
    if (n == 0) return std::size_t{0};
    CV_TRY(apply_wal_batch(*st_, std::move(batch)));
    return n;
}

// Turns all the operations into one batch. An operation that fails its check returns before the
// batch is applied, so none of the earlier ones take effect either.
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
                    // A delete earlier in the same list does not free the key: with "a" stored,
                    // delete then insert of "a" is refused, while delete then upsert passes.
                    return CorvastaError::duplicate_id(op.record.ns, op.record.id);
                }
                batch.push_back(WalUpsert{std::move(op.record)});
                break;
            case WriteOperation::Kind::Upsert:
                CV_TRY(validate_record(st_->dimension, op.record));
                batch.push_back(WalUpsert{std::move(op.record)});
                break;
            case WriteOperation::Kind::Delete:
                // Added without a lookup, unlike the delete methods above, so a delete of an
                // unknown key still goes into the batch and counts in n.
                batch.push_back(WalDelete{std::move(op.ns), std::move(op.id)});
                break;
        }
    }
    const std::size_t n = batch.size();
    CV_TRY(apply_wal_batch(*st_, std::move(batch), Quantized::Retrain));
    // The number of operations is passed on for the checkpoint decision; as in write_many, the
    // batch is already applied by then.
    return checkpoint_after_batch(*st_, n);
}

Result<std::size_t> Database::insert_many(std::vector<Record> records) {
    CV_TRY(check_writable());
    return write_many(*st_, std::move(records), true);
}

Result<std::size_t> Database::upsert_many(std::vector<Record> records) {
    CV_TRY(check_writable());
    // Differs from insert_many only in the flag: existing keys are accepted, while validation and
    // the single batch stay the same.
    return write_many(*st_, std::move(records), false);
}

}  // namespace corvasta
