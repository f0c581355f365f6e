// Everything one open database owns. Internal to the core: each subsystem works on it
// through the functions declared beside it.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvasta/index_config.h"
#include "corvasta/metric.h"
#include "corvasta/record.h"
#include "index/ann_catalog.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "index/vector_arena.h"
#include "storage/file_lock.h"
#include "storage/wal.h"

namespace corvasta {

struct DbState {
    std::string path;      // exactly as given by the caller
    std::string wal_path;  // path + ".wal"
    FileLock lock;
    bool read_only = false;
    std::uint64_t dimension = 0;
    DistanceMetric metric;

    // Write-ahead log.
    WalSyncMode wal_sync_mode = WalSyncMode::per_op();
    std::uint64_t unsynced_ops = 0;  // saturating
    std::unique_ptr<WalWriter> wal;  // opened by the first append
    std::uint64_t replayed_wal_entries = 0;

    RecordMap records;
    std::size_t records_with_expiry = 0;  // records whose expires_at is set (expired or not)

    // Every entry of `records` in key order, for scans: made on demand and dropped whenever a
    // record is added or removed (records_changed). Readers may share a database, so the
    // list is made under its own mutex and handed out as a shared snapshot.
    using EntryList = std::vector<const RecordEntry*>;
    std::shared_ptr<const EntryList> record_entries() const {
        std::lock_guard<std::mutex> lk(entries_mu_);
        if (!entries_ || entries_->size() != records.size()) {
            auto list = std::make_shared<EntryList>();
            list->reserve(records.size());
            for (const auto& e : records) list->push_back(&e);
            entries_ = std::move(list);
        }
        return entries_;
    }
    // Called (with the database held exclusively) after records were added or removed.
    void records_changed() noexcept {
        entries_.reset();
        entry_columns_.forget();
    }
    // A filter answered from columns over `list` (made by record_entries()), or nothing.
    std::optional<RowFilter> entry_row_filter(const MetadataFilter& filter, const EntryList& list) const {
        return entry_columns_.compile(filter, list);
    }
    // Called (with the database held exclusively) before any record or its metadata changes:
    // the filter columns no longer hold.
    void filter_columns_changed() noexcept {
        entry_columns_.forget();
        if (arena) arena->forget_columns();
    }

    // Derived indexes.
    IndexConfig index_config;
    AnnCatalog ann;
    bool ann_loaded_from_disk = false;  // the ANN indexes came from their files, unchanged since
    bool ann_sidecar_stale = false;     // the ANN files no longer describe memory
    SparseIndex sparse;
    PayloadIndexes payload;
    std::optional<VectorArena> arena;
    bool arena_stale = false;

    // An arena that exactly mirrors the records' default vectors.
    const VectorArena* fresh_arena() const noexcept {
        return arena && !arena_stale && arena->dimension() == dimension && arena->rows() == records.size()
                   ? &*arena
                   : nullptr;
    }

    bool is_open() const noexcept { return lock.held() || !records.empty() || dimension != 0; }

private:
    mutable std::mutex entries_mu_;
    mutable std::shared_ptr<const EntryList> entries_;
    mutable FilterColumns entry_columns_;
};

}  // namespace corvasta
