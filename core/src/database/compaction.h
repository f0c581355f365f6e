// Compaction (expired records purged, a fresh snapshot of memory, an empty log, rewritten
// sidecars) and the checkpoint policy that decides when flush, close and large batches pay
// for one.
#pragma once

#include <cstdint>

#include "database/db_state.h"

namespace corvasta {

// The caller has checked that the database is open and writable.
Status compact_inner(DbState& db);

// The bytes of the log beside the snapshot (buffered batches included; 0: no log).
std::uint64_t log_bytes(const DbState& db);

// Whether the log has grown enough that replaying it at every open costs more than writing a
// new snapshot: it holds at least records / kCheckpointShare operations (at least one), or at
// least snapshot bytes / kCheckpointShare bytes. Both costs grow with what they write, so
// the rule needs no floor: a small database compacts often, and cheaply.
inline constexpr std::uint64_t kCheckpointShare = 10;
bool log_over_checkpoint_rule(const DbState& db);

enum class CheckpointFor : std::uint8_t {
    Flush,  // the handle stays open: what waits for a refresh is refreshed in memory too
    Close,  // the handle goes: only what must reach the files is done
};

// What flush and close do. Every acknowledged write is made durable by syncing the log; a
// new snapshot (compact_inner) is written only when the log is over the rule, when the log
// is stopped (a failed sync, now or before), when a snapshot write was left unsettled, or
// when a sidecar on disk does not describe the snapshot (the next open would rebuild it
// again). Otherwise the snapshot and the sidecars stay exactly as they are: they describe
// the snapshot, and the next open loads them and replays the log over them.
Status checkpoint(DbState& db, CheckpointFor purpose);

// After a batch write (many records, a transaction, a bulk ingest) of `operations`: a large
// batch (at least kLargeBatchOperations) that leaves the log over the rule is folded into a
// new snapshot at once, so that a crash after it never rebuilds its graphs from the log;
// smaller ones replay quickly and wait for the next checkpoint. The batch is logged and
// applied already: an error says that the compaction failed (the log still holds the batch,
// and the next checkpoint tries again).
inline constexpr std::uint64_t kLargeBatchOperations = 1000;
Status checkpoint_after_batch(DbState& db, std::uint64_t operations);

}  // namespace corvasta
