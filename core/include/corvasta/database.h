// The handle of one open database: records, write-ahead log, file lock and derived indexes.
//
// A Database is not internally synchronised: one thread at a time may call a mutating
// operation, and reads may not overlap writes. Between processes, an advisory lock on
// <path>.lock admits one writer or any number of readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvasta/error.h"
#include "corvasta/filter.h"
#include "corvasta/index_config.h"
#include "corvasta/metric.h"
#include "corvasta/quantization.h"
#include "corvasta/record.h"
#include "corvasta/search.h"

namespace corvasta {

struct DbState;

// What became of one derived index's file when the database was opened.
struct SidecarReport {
    enum class State : std::uint8_t {
        Loaded,   // the file matched the records and the index was taken from it
        Rebuilt,  // the file was missing, unreadable or described other records: rebuilt from the records
        Ignored,  // the file could not be read and its settings were dropped (the database opened without them)
        Absent,   // no file, and none needed
    };
    std::string index;  // "ann", "sparse", "arena", "payload", "quantizer" or "multi_vector_quantizer"
    std::string file;   // the file it concerns (empty when there is none)
    State state = State::Absent;
    std::string reason;  // why it was not loaded (empty when it was)
};

// One file beside the database that belongs to it.
struct DatabaseFile {
    std::string name;  // the directory entry
    std::string path;
    // "snapshot", "log", "lock", "ann manifest", "graph" (either file of a graph dump),
    // "sparse index", "vector arena", "payload index definitions", "quantizer",
    // "multi-vector quantizer", "temporary" or "other".
    std::string kind;
    std::uint64_t size = 0;
    // Whether the file holds what the open database holds (with the log, for the snapshot):
    // false for a sidecar that the next flush rewrites, a leftover or a temporary file.
    bool current = false;
};

// Every file of the directory of the database at `path` that belongs to it, in name order,
// told from the names alone: the database is not opened (another process may hold it), so
// `current` is false throughout. Directories are left out.
Result<std::vector<DatabaseFile>> list_database_files(const std::string& path);

// What Database::info() reports: the handle's settings and the figures of its records.
struct DatabaseInfo {
    std::string path;
    bool read_only = false;
    std::uint64_t dimension = 0;
    DistanceMetric metric;
    std::size_t records = 0;          // records not expired
    std::size_t expired_records = 0;  // expired ones that compaction has not purged yet
    // Of the records not expired: how many each namespace holds, and the names of the
    // named vectors and multi-vector spaces that any of them carries.
    std::map<std::string, std::size_t> namespaces;
    std::set<std::string> named_vectors;
    std::set<std::string> multi_vector_spaces;
    std::vector<std::pair<std::string, PayloadIndexType>> payload_indexes;
    std::optional<QuantizationConfig> quantization;
    WalSyncMode wal_sync_mode = WalSyncMode::per_op();
    std::uint64_t pending_log_operations = 0;
    // The log beside the snapshot: its length in bytes (0: none), and the seconds since the
    // last checkpoint that wrote the snapshot (its modification time; 0 when unknown).
    std::uint64_t log_bytes = 0;
    double seconds_since_checkpoint = 0;
    std::vector<DatabaseFile> files;
    std::vector<SidecarReport> open_report;
};

// The progress report of a bulk ingest: (records written, records given); false stops it.
using IngestProgress = std::function<bool(std::size_t done, std::size_t total)>;

// The caller's "stop now" for long index builds: true when the call should stop (Ctrl-C).
using InterruptCheck = std::function<bool()>;

// Settings of one open (or restore) that last only as long as the call.
struct OpenOptions {
    // Asked on the calling thread between the steps of the open: after the snapshot is read,
    // after the sidecars are loaded, between the log's batches, and between runs of points
    // while the graphs are built. When it says stop, the open fails (InvalidFormat "open of
    // '<path>' stopped by its interrupt check ...") and lets everything go, the lock
    // included; it writes nothing after that, so the files stay a database the next open
    // loads as it would have (a finished step, such as settling a log left by a copy cut
    // short, stays done).
    InterruptCheck interrupt;
};

// One operation staged by a transaction.
struct WriteOperation {
    enum class Kind : std::uint8_t { Insert, Upsert, Delete };
    Kind kind;
    Record record;   // Insert and Upsert
    std::string ns;  // Delete
    std::string id;  // Delete

    static WriteOperation insert(Record r) { return {Kind::Insert, std::move(r), {}, {}}; }
    static WriteOperation upsert(Record r) { return {Kind::Upsert, std::move(r), {}, {}}; }
    static WriteOperation remove(std::string ns, std::string id) {
        return {Kind::Delete, {}, std::move(ns), std::move(id)};
    }
};

// What Database::repair_log kept of a log and what it dropped.
struct LogRepair {
    std::uint64_t kept_batches = 0;
    std::uint64_t kept_operations = 0;
    std::uint64_t dropped_bytes = 0;            // from the damaged batch to the end of the file
    std::optional<std::uint64_t> damaged_at;    // the offset of the first damaged batch, if any
};

// What the log beside a snapshot is to it (Database::log_tie).
enum class LogTieState {
    NoLog,     // no log, or one that holds nothing
    Untied,    // the log or the snapshot names no snapshot (files of older versions): replayed
    Follows,   // the log of this snapshot: replayed
    Replaced,  // the log of the snapshot this one replaced: dropped at the next writable open
    Foreign,   // the log of another snapshot: every open refuses it
};
struct LogTie {
    LogTieState state = LogTieState::NoLog;
    std::string log;                    // the log file looked at
    std::uint64_t log_follows = 0;      // the snapshot id the log names (0: none)
    std::uint64_t snapshot_id = 0;      // the id of the snapshot (0: none)
    std::uint64_t previous_id = 0;      // the id of the snapshot it replaced (0: none or unknown)
};

// One page of a cursor listing.
struct CursorPage {
    std::vector<Record> records;
    std::optional<std::string> next_cursor;  // namespace, NUL, id of the last record
};

class Database {
public:
    ~Database();  // releases the lock and writes out buffered log bytes, without compacting
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // --- lifecycle --------------------------------------------------------------------------
    // Every entry point refuses an empty path and a path holding a NUL byte (InvalidFormat)
    // before it touches the file system.
    //
    // Opens an existing database for reading and writing (exclusive lock, one attempt).
    static Result<std::unique_ptr<Database>> open(const std::string& path);
    // As open, retrying the lock every 50 ms until `seconds` have passed.
    static Result<std::unique_ptr<Database>> open_with_timeout(const std::string& path, double seconds);
    // Opens an existing database read-only (shared lock; one attempt without a timeout).
    static Result<std::unique_ptr<Database>> open_read_only_with_timeout(const std::string& path,
                                                                        std::optional<double> seconds,
                                                                        const OpenOptions& options = {});
    // Creates a new, empty database, writing its snapshot at once (over any existing file).
    static Result<std::unique_ptr<Database>> create_with_metric(const std::string& path,
                                                               std::uint64_t dimension,
                                                               DistanceMetric metric);
    static Result<std::unique_ptr<Database>> create(const std::string& path, std::uint64_t dimension);
    // Creates when nothing exists at `path`, else opens and checks the stored dimension.
    static Result<std::unique_ptr<Database>> open_or_create_with_metric(const std::string& path,
                                                                       std::uint64_t dimension,
                                                                       DistanceMetric metric);
    // Opens the database at `path` for reading and writing, or creates it when nothing exists
    // there and a dimension is given. The exclusive lock is taken first (one attempt without
    // a timeout) and the choice is made under it: a database another process created in the
    // meantime is opened, never overwritten. An existing database must have the given
    // dimension (DimensionMismatch otherwise); the metric applies only to a new one. Without
    // a dimension this is open: a missing database is an error.
    static Result<std::unique_ptr<Database>> open_or_create(const std::string& path,
                                                           std::optional<std::uint64_t> dimension,
                                                           DistanceMetric metric,
                                                           std::optional<double> lock_timeout,
                                                           const OpenOptions& options = {});

    bool is_open() const noexcept;
    // "database is closed" once closed.
    Status check_open() const;
    // check_open, then ReadOnly for a read-only handle.
    Status check_writable() const;
    // A checkpoint: makes every acknowledged write durable (syncs the log) and refreshes in
    // memory what waits for it (tombstoned points out of the graphs, quantizers a single write
    // dropped). A new snapshot with its sidecars is written (as compact) only when the log has
    // grown enough to pay for it: at least records / 10 operations or snapshot bytes / 10
    // bytes; or when the log is stopped, a snapshot write was
    // left unsettled, or the open had to rebuild a sidecar. Otherwise the snapshot and the
    // sidecars stay as they are and the log stays beside them, replayed by the next open.
    Status flush();
    // Always compacts: purges expired records, writes a fresh snapshot and the sidecars that
    // changed, and empties the log.
    Status compact();
    // A checkpoint as flush (without the refreshes in memory), then releases the lock and
    // empties the handle. Closing a closed database succeeds. A failed checkpoint leaves the
    // database open.
    Status close();
    // Sets the check that graph builds ask between runs of points, on the thread that
    // called into the database (empty: none). When it says stop, the build is dropped: the
    // records stay as written, searches scan them exactly, and the graphs are rebuilt by the
    // next flush, compaction or open; a compaction stopped in its build still writes
    // the snapshot and leaves the graphs to the next open. The call itself goes on to its end.
    void set_interrupt_check(InterruptCheck check);

    // --- properties -----------------------------------------------------------------------
    const std::string& path() const noexcept;
    const std::string& wal_path() const noexcept;
    std::uint64_t dimension() const noexcept;
    DistanceMetric metric() const noexcept;
    bool read_only() const noexcept;
    // Number of records held (expired but not yet compacted records included).
    std::size_t len() const noexcept;
    // Log operations replayed when the database was opened (also when the open then folded
    // them into a new snapshot; 0 after a later compaction).
    std::uint64_t wal_entries_replayed() const noexcept;
    // The stored records. Their default vectors are held apart, in one contiguous block: a
    // stored record's `vector` is empty, and vector_of gives it. Records returned by get and
    // list are copies that carry their vectors.
    const RecordMap& records() const noexcept;
    // The default vector of a stored record (an entry of records()).
    std::span<const float> vector_of(const RecordEntry& e) const noexcept;

    // --- write-ahead log -------------------------------------------------------------------
    Status set_wal_sync_mode(WalSyncMode mode);
    WalSyncMode wal_sync_mode() const noexcept;
    // Forces every appended batch to stable storage.
    Status sync_wal();
    // Drops the log writer and deletes the log file.
    Status clear_wal();

    // --- writes -----------------------------------------------------------------------------
    Status insert_record(Record record);
    Status upsert_record(Record record);
    Result<bool> delete_in_namespace(std::string_view ns, std::string_view id);
    Result<std::size_t> delete_many_in_namespace(std::string_view ns, const std::vector<std::string>& ids);
    Result<bool> update_metadata_in_namespace(std::string_view ns, std::string_view id, MetadataMap metadata);
    Result<bool> set_ttl_in_namespace(std::string_view ns, std::string_view id, double ttl_seconds);
    Result<bool> clear_ttl_in_namespace(std::string_view ns, std::string_view id);
    Status upsert_multi_vectors_in_namespace(std::string_view ns, std::string_view id, DenseVector vector,
                                             MultiVectors multi_vectors, MetadataMap metadata);
    Result<std::size_t> delete_by_filter(NamespaceScope ns, const MetadataFilter& filter);
    // All operations in one batch: validated first, then logged and applied together.
    Status apply_operations(std::vector<WriteOperation> operations);
    // Many records in one batch, each validated before anything is written. insert_many also
    // refuses keys that already exist (two new records with the same key: the later wins).
    Result<std::size_t> insert_many(std::vector<Record> records);
    Result<std::size_t> upsert_many(std::vector<Record> records);
    // Upserts records in log batches of `batch_size` (0 counts as 1), syncs the log once and
    // extends every derived index once for all batches (the graphs are built afresh when the
    // ingest more than doubles the records). A given configuration replaces the current one
    // and stays in force. Every record is validated before anything is written.
    //
    // `progress` (when given) is called with (records written, records given) after each log
    // batch, and once more when the indexes are built. When it returns false after a batch,
    // the ingest stops there: the batches written so far stay (synced, indexed) and
    // InvalidFormat "... stopped by its progress callback ..." is returned.
    Result<std::size_t> bulk_ingest_with_config(std::vector<Record> records, std::size_t batch_size,
                                                std::optional<IndexConfig> config,
                                                const IngestProgress& progress = {});
    // Upserts one record per id: the vector of ids[i] is row i of `vectors_flat` (rows of
    // `dim` floats), its metadata metadata[i] when given, all in namespace `ns` (default: the
    // empty namespace). The rows also go to the vector arena in one block.
    Result<std::size_t> bulk_ingest_array(std::vector<std::string> ids, std::vector<float> vectors_flat,
                                          std::size_t dim, std::optional<std::vector<MetadataMap>> metadata,
                                          std::optional<std::string> ns, std::size_t batch_size,
                                          std::optional<IndexConfig> config, const IngestProgress& progress = {});

    // --- reads ------------------------------------------------------------------------------
    // A copy of the record under (ns, id), with its vector; nothing when there is none or it
    // has expired.
    std::optional<Record> get_in_namespace(std::string_view ns, std::string_view id) const;
    // Unexpired records of `ns` matching `filter`, in key order; limit 0 means no limit.
    std::vector<Record> list(NamespaceScope ns, const MetadataFilter* filter, std::size_t limit,
                             std::size_t offset) const;
    // A page of at most `limit` records (0 means 100) after `cursor`.
    CursorPage list_cursor(NamespaceScope ns, const MetadataFilter* filter, std::size_t limit,
                           const std::optional<std::string>& cursor) const;
    std::size_t count_filtered(NamespaceScope ns, const MetadataFilter* filter) const;
    // Every namespace holding a record (expired ones included), in byte order.
    std::vector<std::string> namespaces() const;

    // --- search -----------------------------------------------------------------------------
    // Hybrid search within one namespace, or across all of them. `dense` and `sparse` may be
    // null (absent); at least one must be given.
    Result<SearchOutcome> hybrid_search_in_namespace_with_stats(std::string_view ns, const DenseVector* dense,
                                                                const SparseVector* sparse,
                                                                HybridSearchOptions options) const;
    Result<SearchOutcome> hybrid_search_all_namespaces_with_stats(const DenseVector* dense,
                                                                  const SparseVector* sparse,
                                                                  HybridSearchOptions options) const;
    // The BM25 corpus statistics of this database for `terms`: N (records of every namespace),
    // the exact total document length and each term's document frequency. Several databases'
    // statistics merged (merge_sparse_statistics) and given to a search of each
    // (HybridSearchOptions::sparse_statistics) score as one database holding all their records.
    Result<SparseStatistics> sparse_statistics(const std::vector<std::string>& terms) const;
    // One dense search per query with the same options, within `ns` (absent: all namespaces):
    // outcome i is what hybrid search of queries[i] gives. The queries run in parallel on the
    // shared thread pool. An option that is wrong whatever the query (truncate_dim, mmr_lambda,
    // vector_name) fails the call as such; otherwise, when any query fails, the whole call fails
    // with the error of the first failing one, its text starting "queries[<i>]: ".
    Result<std::vector<SearchOutcome>> search_batch(const std::vector<DenseVector>& queries,
                                                    const HybridSearchOptions& options, NamespaceScope ns) const;

    // Ranks the records holding multi-vector `space` by MaxSim against `query_tokens` (the sum
    // over query tokens of the best score against the record's tokens), best first. A built
    // two-bit index of the space pre-selects the records to score (k = 0 scores all).
    Result<std::vector<MultiVectorSearchResult>> search_multi_vector(std::string_view space,
                                                                     const std::vector<DenseVector>& query_tokens,
                                                                     const MultiVectorSearchOptions& options) const;

    // --- quantization -----------------------------------------------------------------------
    // Trains the configured quantizer on every record's default vector, stores the
    // configuration and writes its parameters to <path>.quant. Searches then pre-select
    // candidates from the codes and score them exactly. Refused on an empty database.
    Status enable_quantization(const QuantizationConfig& config);
    // Drops the quantizer and its parameter file.
    Status disable_quantization();
    // Whether a dense quantized index is built (single writes drop it until the next batch
    // write, compaction or reopen).
    bool is_quantized() const noexcept;
    // The configuration while quantization is enabled.
    std::optional<QuantizationConfig> quantization_config() const;
    // The divisors of the dimension: the valid product-quantization slice counts.
    std::vector<std::uint64_t> valid_num_sub_vectors() const;
    // Two-bit quantization of one multi-vector space, with its parameters in
    // <path>.mvquant.<space>. Space names holding '/' or NUL are refused.
    Status enable_multi_vector_quantization(std::string_view space, std::uint64_t rescore_multiplier);
    Status disable_multi_vector_quantization(std::string_view space);
    bool is_multi_vector_quantized(std::string_view space) const;

    // --- approximate (HNSW) indexes ---------------------------------------------------------
    const IndexConfig& index_config() const noexcept;
    // Validates and stores a configuration; a change of m or ef_construction rebuilds the
    // indexes and saves them (with the next compaction when the log holds writes).
    Status set_index_config(const IndexConfig& config);
    // The query-time beam width (absent: max(ef_construction, wanted)); 0 is refused.
    Status set_ef_search(std::optional<std::uint64_t> ef_search);
    // Segments of the index of a scope (absent: all namespaces) and vector name (absent: the
    // default vector); 0 when there is no such index.
    std::uint64_t ann_segment_count(NamespaceScope ns, std::optional<std::string_view> vector_name) const;
    // (live, tombstoned) points over every index as the graphs hold them now: tombstones are
    // taken out by compaction, or by a rebuild once an index passes tombstone_rebuild_pct.
    std::pair<std::uint64_t, std::uint64_t> tombstone_stats() const;
    // Whether the indexes were loaded from their files at open (and not changed since).
    bool ann_loaded_from_disk() const noexcept;

    // --- vector arena ------------------------------------------------------------------------
    // Makes sure the contiguous copy of the default vectors exists and matches the records.
    Status prepare_for_scan();
    // Rows of the vector arena, or nothing when there is none.
    std::optional<std::size_t> vector_arena_len() const noexcept;

    // --- payload indexes --------------------------------------------------------------------
    // Indexes a metadata field; false when the field already has an index.
    Result<bool> create_index(std::string_view field, PayloadIndexType type);
    // Drops a field's index; false when there was none.
    Result<bool> drop_index(std::string_view field);
    // (field, type) of every index, in field order.
    std::vector<std::pair<std::string, PayloadIndexType>> list_indexes() const;

    // --- what is on disk --------------------------------------------------------------------
    // Per derived index, what the open did with its file (graphs, sparse index, arena, payload
    // index definitions, quantizer parameters), in that order.
    const std::vector<SidecarReport>& open_report() const noexcept;
    // Every file of the database's directory that belongs to it, in name order.
    Result<std::vector<DatabaseFile>> files() const;
    // The settings, record figures (expiry as of now), files and open report in one; fails
    // when the directory cannot be listed.
    Result<DatabaseInfo> info() const;
    // Operations in the log that the snapshot does not hold yet (compaction folds them in).
    std::uint64_t pending_log_operations() const noexcept;

    // --- copies -----------------------------------------------------------------------------
    // Snapshots and backups are written from memory (every write so far, the log's included)
    // and work on read-only handles too. The target file T is written whole through T.tmp and
    // a rename; a database open at T (its T.lock held, this handle's own path among them) is
    // refused with LockContention, and T's stale log and sidecars are removed.
    //
    //
    // `interrupt` (when set) is asked on the calling thread every few MB while the records
    // are written, and once they are all written. When it says stop, T.tmp is removed and
    // the copy fails (InvalidFormat "... stopped by its interrupt check ...") with nothing at
    // T changed: an existing database there keeps its snapshot, log and sidecars. Once the
    // records are written the copy runs to its end.
    //
    // Writes the records as one snapshot file at `dest`.
    Status snapshot(const std::string& dest, const InterruptCheck& interrupt = {}) const;
    // Writes the snapshot into directory `dest_dir` under this database's file name, beside
    // copies of its ANN manifest and graph dumps and its payload-index definitions.
    Status backup(const std::string& dest_dir, const InterruptCheck& interrupt = {}) const;
    // Restores the backup in `source_dir` to `dest` under dest's exclusive lock and returns
    // the database opened there. The backup's .vdb is the only one in the directory, or the
    // one named like dest. It is copied beside dest and read back before it replaces dest (a
    // damaged backup leaves dest as it was); dest's old log and sidecars are removed (its
    // payload-index definitions and quantization settings stay); the ANN files are copied
    // when dest has the backup's file name.
    //
    // options.interrupt is asked between the steps of the copy and then by the open: a stop
    // before the copy replaces dest leaves dest as it was (InvalidFormat "restore ... stopped
    // by its interrupt check ..."); a stop in the open leaves the restored database at dest,
    // closed, as a failed open leaves any database.
    static Result<std::unique_ptr<Database>> restore(const std::string& source_dir, const std::string& dest,
                                                     const OpenOptions& options = {});
    // Makes a database whose log holds a damaged batch open again, keeping what is sound: under
    // the exclusive lock (waiting as open does with `lock_timeout`), cuts the log off at its
    // first batch that fails its checksum or cannot be decoded, durably, and says what it
    // kept and dropped. A sound log is left as it is; a damaged snapshot fails with its own
    // error and nothing is changed.
    // A log of another snapshot is not damage: it is refused with the open's error and left as
    // it is, to be moved aside (it may hold the only copy of another database's writes).
    static Result<LogRepair> repair_log(const std::string& path, std::optional<double> lock_timeout = std::nullopt);
    // Says what the log beside the snapshot at `path` is to it, from the two files' headers
    // (the log a read-only open would read), under a shared lock.
    static Result<LogTie> log_tie(const std::string& path, std::optional<double> lock_timeout = std::nullopt);

private:
    friend struct DatabaseTestPeer;  // the unit tests' view of the state
    friend struct DatabaseFactory;   // opening and creating under a lock already held

    explicit Database(std::unique_ptr<DbState> st);
    static Result<std::unique_ptr<Database>> open_impl(const std::string& path, bool read_only,
                                                      std::optional<double> timeout,
                                                      const OpenOptions& options = {});

    std::unique_ptr<DbState> st_;
};

}  // namespace corvasta
