// The derived indexes (the ANN catalog, the sparse index, the quantized indexes, the arena's
// filter columns and sidecar) are caches of the records and their vectors (the vector arena,
// kept by the write path with the records). Every change of them goes through the
// transitions below, so that each always answers as a rebuild from the records would:
//  - a batch was applied (note_batch and before_applying before it, batch_applied after): the sparse index
//    follows record by record; the ANN indexes append, tombstone or are marked stale; the quantized indexes are retrained (batch writes) or dropped until a rebuild
//    (single writes); then what searches read is refreshed;
//  - consecutive batches followed at once (bulk ingest): the sparse index follows each
//    (note_sparse before, sparse_applied after), their vector sides are merged
//    (merge_batch_changes) and followed by one batch_applied;
//  - refresh everything stale (refresh_stale): eagerly for what searches read, and before
//    persisting for the rest;
//  - persist the sidecars (persist_sidecars), always after the in-memory refreshes, so a
//    failed write never leaves an index in memory out of date;
//  - load at open (load_at_open), follow the replayed log, rebuild what is stale and load the
//    quantizers' parameters (opened);
//  - quantization switched on or off (quantization_enabled and the others).
// The payload indexes follow the record map in the write path itself (write_path.h).
#pragma once

#include <future>
#include <vector>

#include "database/db_state.h"
#include "index/ann_persist.h"
#include "storage/wal.h"

namespace corvasta {

// The records whose sparse terms a batch may change: those its upserts carry terms for, and
// the existing records with terms it upserts or deletes; each once, with its terms as they
// are before the batch (none for a record the batch creates).
struct SparseChange {
    struct Touched {
        RecordKey key;
        SparseVector before;
    };
    std::vector<Touched> touched;
};

// Notes the sparse side of `batch` against the records before it is applied.
SparseChange note_sparse(const RecordMap& records, const WalBatch& batch);
// The batch noted as `change` was applied: each touched record leaves the sparse index with
// its old terms and comes back with its new ones (unless they are the same), and N follows
// the record count (records without terms count too).
void sparse_applied(DbState& db, SparseChange change);

// How a batch relates to the records as they are before it is applied; decides how the
// derived indexes follow it.
struct BatchChange {
    // The records whose sparse terms may change (see SparseChange).
    SparseChange sparse;
    // The batch has at least one upsert or delete.
    bool vector_change = false;
    // Every operation is an upsert or a delete and none of their keys exists yet.
    bool pure_insertion = false;
    // Every operation is a delete.
    bool pure_deletion = false;
    // The keys the batch upserts, in batch order.
    std::vector<RecordKey> inserted;
    // The existing entries the batch deletes or replaces, noted while they exist (the ANN
    // indexes know points by entry; once applied, they are compared, never followed).
    std::vector<const RecordEntry*> deleted;
    // The number of records before the batch.
    std::size_t records_before = 0;
    // The keys whose metadata the batch updates (update_metadata).
    std::vector<RecordKey> metadata_updated;
};

// Classifies `batch` against the records before it is applied.
BatchChange note_batch(const RecordMap& records, const WalBatch& batch);
// The batch noted as `change` is about to be applied: when it deletes or replaces records,
// the points pending in the ANN indexes go into their graphs first (they refer to the
// records as they are now), and the quantized indexes are dropped (the dense one holds the
// entries of the records).
void before_applying(DbState& db, const BatchChange& change);
// Adds the vector side of `next` (noted after `into`'s batch was applied) to `into`, so that
// consecutive batches are followed at once by one batch_applied; their sparse sides are
// followed batch by batch (sparse_applied) and are not merged.
void merge_batch_changes(BatchChange& into, BatchChange&& next);

// What the quantized indexes do after a batch that changed vectors: a single write drops them
// until the next rebuild; batch writes (many records, transactions, bulk ingest) retrain them.
enum class Quantized : std::uint8_t { Drop, Retrain };

// The batch noted as `change` was applied to the records: the sparse index follows it
// (sparse_applied); the ANN indexes tombstone the points of the records it deleted or
// replaced and append the records it wrote, and are rebuilt once an index's tombstones pass
// tombstone_rebuild_pct of its points, or when the batch writes more new records than there
// were before it (a rebuild then costs at most twice the appends and keeps one segment). The
// quantized indexes are dropped or retrained as `quantized` says (batches of metadata and
// expiry changes keep them).
void batch_applied(DbState& db, BatchChange change, Quantized quantized = Quantized::Drop);

// The graph parameters of the index configuration changed: the ANN indexes are rebuilt.
void ann_config_changed(DbState& db);

enum class Refresh : std::uint8_t {
    ForSearch,   // the ANN indexes, when stale (the sparse index never is: it follows every write)
    ForPersist,  // also takes tombstoned points out of the graphs and rebuilds the quantized
                 // indexes a single write dropped (before compaction saves them)
};
void refresh_stale(DbState& db, Refresh scope);

// The arena is asked for by a scan: from now on it is reported and saved.
void show_arena(DbState& db);

struct Sidecars {
    bool ann = false;
    bool sparse = false;
    bool arena = false;

    static Sidecars all() { return {true, true, true}; }
    static Sidecars ann_only() { return {true, false, false}; }
};
// Writes the chosen sidecars from memory (refresh_stale first), those that differ from what
// was loaded or saved last.
Status persist_sidecars(DbState& db, Sidecars which);

// Opening a database: load_at_open once its snapshot is read, then replayed_batch_applied
// for each batch replayed from the log, then opened.
//
// Loads each index from its sidecar when it still matches the records of the snapshot (the
// sidecars are saved with it), and marks it stale otherwise. Never fails: a missing, stale or
// damaged sidecar only costs a rebuild. `ann_files`, when valid, delivers the ANN files read
// ahead (preload_ann_files).
void load_at_open(DbState& db, std::future<AnnPreloadPtr> ann_files = {});
// As batch_applied, except that stale indexes are left for `opened` to rebuild once.
void replayed_batch_applied(DbState& db, BatchChange change);
// Rebuilds what is stale for searches, and loads the quantized indexes against the records
// as the log left them. False when the state's interrupt check stopped a graph build (this
// one or one of the replay's): the graphs are left stale and the quantized indexes unloaded,
// and the open is to fail.
bool opened(DbState& db);

// Quantization was switched on (the configuration stored and the index trained from the
// records) or off (configuration, index and pending rebuild dropped); likewise for the
// two-bit index of one multi-vector space.
void quantization_enabled(DbState& db, const QuantizationConfig& config);
void quantization_disabled(DbState& db);
void multi_vector_quantization_enabled(DbState& db, std::string_view space, std::uint64_t rescore_multiplier);
void multi_vector_quantization_disabled(DbState& db, std::string_view space);

// Empties every derived index (before the records their entries point at go).
void release_indexes(DbState& db);

}  // namespace corvasta
