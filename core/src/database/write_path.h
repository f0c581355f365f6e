// The write path: batches of log operations, from the log to the records and on to the
// derived indexes.
#pragma once

#include "database/db_state.h"
#include "database/derived_indexes.h"
#include "storage/wal.h"

namespace corvasta {

// Applies a batch to the record map and the vector arena (and everything kept in step with
// them: the payload indexes, the expiry count, the scan cache), in order. The upserts' vectors
// move into the arena; an upsert without a vector leaves its record's row to the caller.
void apply_ops_in_memory(DbState& db, WalBatch&& batch);

// Counts the batch's operations against the sync mode and says whether to sync now.
bool wal_sync_decision(DbState& db, std::uint64_t operations);

// Fails while the log is stopped (after a failed sync, until a snapshot restarts it).
Status check_wal_accepts(const DbState& db);
// Encodes and appends one batch to the log, opening the log writer when needed.
Status append_wal_batch_inner(DbState& db, const WalBatch& batch, bool sync);
// Appends without syncing, whatever the mode (counted as unsynced).
Status append_wal_batch_unsynced(DbState& db, const WalBatch& batch);

// Forces every appended batch to stable storage and resets the unsynced count.
Status sync_wal(DbState& db);
// Drops the log writer (its buffered batches are written out, unless it is stopped) and
// deletes the log file; a new log starts with the next write.
Status clear_wal(DbState& db);

// The path of every logged write, from a single record to a transaction: log (per the sync
// mode), apply, then keep the derived indexes in step incrementally. Their sidecars are saved
// by compaction, with the snapshot they describe. `quantized` says whether the quantized
// indexes are dropped until a rebuild (single writes) or retrained (batch writes).
Status apply_wal_batch(DbState& db, WalBatch&& batch, Quantized quantized = Quantized::Drop);

}  // namespace corvasta
