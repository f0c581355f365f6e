// Everything one open database owns. Internal to the engine: the records and the log are
// changed by the write path, the derived indexes only through derived_indexes.h, and the
// query layer reads through the narrow view that view() hands out.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "corvasta/database.h"
#include "corvasta/index_config.h"
#include "corvasta/metric.h"
#include "corvasta/quantization.h"
#include "corvasta/record.h"
#include "index/ann_catalog.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "index/vector_arena.h"
#include "quant/quant_rows.h"
#include "query/read_view.h"
#include "query/scan_cache.h"
#include "storage/file_lock.h"
#include "storage/wal.h"

namespace corvasta {

// Which derived indexes no longer describe the records and wait for a refresh
// (derived_indexes.h decides when each is refreshed). The sparse index follows every write
// and is never stale.
struct StaleIndexes {
    bool ann = false;
    // A build of the ANN indexes was stopped by the caller (DbState::interrupt): they are
    // empty, searches scan exactly, and the rebuild waits for the next compaction or open.
    bool ann_deferred = false;
};

// Which sidecars hold exactly what is in memory: loaded from them or saved since, and
// unchanged. Compaction writes only the others.
struct SavedSidecars {
    bool ann = false;
    bool sparse = false;
    bool arena = false;
};

struct DbState {
    std::string path;      // exactly as given by the caller
    std::string wal_path;  // wal_path(path)
    FileLock lock;
    bool read_only = false;
    std::uint64_t dimension = 0;
    DistanceMetric metric;

    // The id of the snapshot at `path` that the records started from (0: a snapshot without
    // one); a new log is started as its log, and the next snapshot written names it as the one
    // it replaces.
    std::uint64_t snapshot_id = 0;
    // Set when a snapshot write failed after its rename: the new snapshot or the old one may
    // be the one found after a crash, so the log (which the new one would drop) takes no
    // writes until a snapshot written from memory settles it.
    bool snapshot_unsettled = false;

    // Write-ahead log.
    WalSyncMode wal_sync_mode = WalSyncMode::per_op();
    std::uint64_t unsynced_ops = 0;  // saturating
    std::unique_ptr<WalWriter> wal;  // opened by the first append
    std::uint64_t replayed_wal_entries = 0;
    std::uint64_t log_operations = 0;  // in the log beside the snapshot (replayed or appended since)
    // Whether the records may differ from the snapshot file: set by every logged batch (and
    // by a replayed log at open), cleared once compaction has written the snapshot.
    bool snapshot_outdated = false;
    // A sidecar on disk does not describe the snapshot (the open rebuilt it from the records):
    // every open would rebuild it again, so the next checkpoint writes a new snapshot and
    // sidecars even with a short log.
    bool sidecars_behind_snapshot = false;

    // The records, without their default vectors: those are rows of `arena`, one per record,
    // kept by the write path with the records themselves.
    RecordMap records;
    VectorArena arena;
    // Whether the arena is reported (vector_arena_len) and saved as a sidecar: once a scan
    // asked for it (prepare_for_scan), an array ingest filled it, or its sidecar matched at open.
    bool arena_shown = false;
    std::size_t records_with_expiry = 0;  // records whose expires_at is set (expired or not)
    // The record list and filter columns of full scans; dropped as the records change.
    ScanCache scan_cache;

    // Derived indexes.
    IndexConfig index_config;
    AnnCatalog ann;
    bool ann_loaded_from_disk = false;  // the ANN indexes came from their files, unchanged since
    SparseIndex sparse;
    bool sparse_loaded_from_disk = false;  // the sparse index came from its sidecar, unchanged since
    PayloadIndexes payload;
    StaleIndexes stale;
    SavedSidecars saved;
    std::vector<SidecarReport> open_report;  // what the open did with each sidecar
    // Asked between the steps of long index builds while set (Database::set_interrupt_check).
    InterruptCheck interrupt;

    // Dense quantization: the configuration while enabled, the index (with the record entry of
    // each row) while built. Single writes drop the index until a rebuild (the pending flag).
    std::optional<QuantizationConfig> quantization;
    std::optional<quant::QuantizedRows> quantized;
    bool quantized_rebuild_pending = false;
    // Two-bit quantization of multi-vector spaces: space -> rescore multiplier while enabled,
    // and the built indexes.
    std::map<std::string, std::uint64_t, std::less<>> multi_vector_quantization;
    quant::MultiVectorRowsBySpace multi_vector_quantized;
    bool multi_vector_rebuild_pending = false;

    // Called (with the database held exclusively) after records were added or removed.
    void records_changed() noexcept { scan_cache.records_changed(); }
    // Called (with the database held exclusively) before any record or its metadata changes:
    // the filter columns of the record list no longer hold (the arena's follow each record,
    // derived_indexes.h).
    void filter_columns_changed() noexcept { scan_cache.metadata_changed(); }

    // The default vector of a stored record.
    std::span<const float> vector_of(const RecordEntry& e) const noexcept { return arena.vector_of(&e); }

    // What one read needs, borrowed from this state.
    ReadView view() const noexcept {
        return ReadView{records,    records_with_expiry, dimension,
                        metric,     index_config,        ann,
                        sparse,     payload,             arena,
                        scan_cache, quantized ? &*quantized : nullptr, &multi_vector_quantized};
    }

    bool is_open() const noexcept { return lock.held() || !records.empty() || dimension != 0; }
};

}  // namespace corvasta
