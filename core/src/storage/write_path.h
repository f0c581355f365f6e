// The write path: batches of log operations, from validation to the derived indexes.
#pragma once

#include "storage/db_state.h"
#include "storage/wal.h"

namespace corvasta {

// How a batch relates to the records as they are before it is applied; decides how the
// derived indexes follow it.
struct BatchClass {
    // Some upsert carries sparse terms, or some upsert or delete hits an existing record
    // that carries sparse terms.
    bool sparse_rebuild_needed = false;
    // The batch has at least one upsert or delete.
    bool vector_change = false;
    // Every operation is an upsert or a delete and none of their keys exists yet.
    bool pure_insertion = false;
    // Every operation is a delete.
    bool pure_deletion = false;
};

BatchClass classify_batch(const RecordMap& records, const WalBatch& batch);

// Applies a batch to the record map (and everything kept in step with it), in order.
void apply_ops_in_memory(DbState& db, WalBatch&& batch);

// Counts the batch's operations against the sync mode and says whether to sync now.
bool wal_sync_decision(DbState& db, std::uint64_t operations);

// Encodes and appends one batch to the log, opening the log writer when needed.
Status append_wal_batch_inner(DbState& db, const WalBatch& batch, bool sync);
// Appends without syncing, whatever the mode (counted as unsynced).
Status append_wal_batch_unsynced(DbState& db, const WalBatch& batch);

// Forces every appended batch to stable storage and resets the unsynced count.
Status sync_wal(DbState& db);
// Drops the log writer (its buffered batches are written out) and deletes the log file.
Status clear_wal(DbState& db);

// The immediate path of single-record writes: classify, log (per the sync mode), apply,
// then keep the derived indexes in step incrementally.
Status apply_wal_batch(DbState& db, WalBatch&& batch);
// The deferred path of transactions and multi-record writes: log, apply, then refresh every
// derived index in full.
Status apply_wal_batch_deferred(DbState& db, WalBatch&& batch);

}  // namespace corvasta
