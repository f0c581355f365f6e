// Writing many records at once: validate everything, log in large unsynced batches, sync
// once; the sparse index follows each batch, the other derived indexes all of them at once.
#include <span>
#include <unordered_set>

#include "corvasta/database.h"
#include "database/db_state.h"
#include "database/derived_indexes.h"
#include "database/write_path.h"

namespace corvasta {
namespace {

// Logs records as upserts in batches of `batch_size`, unsynced, applying each batch once it
// is logged; then syncs once. `make(i)` gives the i-th record when its batch is filled, so
// at most one batch of records lives outside the record map at a time. Returns the entries
// of the written records, in input order (an upsert of a key already present keeps its
// entry, so every pointer stays valid). `made()` runs once the last record is made, before
// the indexes follow. The derived indexes have followed every batch applied, also when an
// error is returned; the arena only when `arena` says so, and is stale after an error
// otherwise. `progress` hears of each batch applied; when it says stop, the batches so far
// are synced and indexed, and an error is returned.
template <class Make, class Made>
Result<std::vector<const RecordEntry*>> log_and_apply(DbState& st, std::size_t n, std::size_t batch_size,
                                                      ArenaFollows arena, const IngestProgress& progress, Make&& make,
                                                      Made&& made) {
    const std::size_t size = std::min(batch_size == 0 ? std::size_t{1} : batch_size, n);
    std::vector<const RecordEntry*> entries;
    entries.reserve(n);
    std::vector<RecordKey> keys;
    keys.reserve(size);
    WalBatch batch;
    batch.reserve(size);
    std::optional<BatchChange> all;
    const auto follow = [&](Quantized quantized) {
        if (all) batch_applied(st, std::move(*all), arena, quantized);
        all.reset();
    };
    // After a failure the quantized indexes wait for the next rebuild rather than retrain.
    const auto failed = [&] {
        follow(Quantized::Drop);
        if (arena == ArenaFollows::No) st.stale.arena = true;
    };
    for (std::size_t i = 0; i < n; ++i) {
        Record r = make(i);
        keys.push_back(r.key());
        batch.push_back(WalUpsert{std::move(r)});
        if (batch.size() == size || i + 1 == n) {
            if (Status logged = append_wal_batch_unsynced(st, batch); !logged.ok()) {
                made();
                failed();
                return std::move(logged).error();
            }
            BatchChange change = note_batch(st.records, batch);
            before_applying(st, change);
            apply_ops_in_memory(st, std::move(batch));
            sparse_applied(st, std::move(change.sparse));
            if (all) {
                merge_batch_changes(*all, std::move(change));
            } else {
                all = std::move(change);
            }
            batch.clear();
            for (const auto& k : keys) entries.push_back(&*st.records.find(k.view()));
            keys.clear();
            if (progress && i + 1 < n && !progress(entries.size(), n)) {
                made();
                failed();
                CV_TRY(sync_wal(st));
                return CorvastaError::invalid_format("bulk ingest stopped by its progress callback after " +
                                                     std::to_string(entries.size()) + " of " + std::to_string(n) +
                                                     " records");
            }
        }
    }
    made();
    if (progress) (void)progress(n, n);
    follow(Quantized::Retrain);
    if (Status synced = sync_wal(st); !synced.ok()) {
        failed();
        return std::move(synced).error();
    }
    return entries;
}

}  // namespace

Result<std::size_t> Database::bulk_ingest_with_config(std::vector<Record> records, std::size_t batch_size,
                                                      std::optional<IndexConfig> config,
                                                      const IngestProgress& progress) {
    CV_TRY(check_writable());
    if (config) {
        CV_TRY(config->validate());
        st_->index_config = *config;
    }
    // Every record is checked before the first batch is written: a bad record never leaves
    // earlier batches logged and applied behind indexes that do not know them.
    for (const Record& r : records) CV_TRY(validate_record(st_->dimension, r));
    const std::size_t n = records.size();
    if (n == 0) return std::size_t{0};
    CV_TRY(log_and_apply(
               *st_, n, batch_size, ArenaFollows::Yes, progress, [&](std::size_t i) { return std::move(records[i]); },
               // The moved-from shells go before the index build needs the memory.
               [&] { records = {}; })
               .status());
    if (progress) (void)progress(n, n);
    return n;
}

Result<std::size_t> Database::bulk_ingest_array(std::vector<std::string> ids, std::vector<float> vectors_flat,
                                                std::size_t dim, std::optional<std::vector<MetadataMap>> metadata,
                                                std::optional<std::string> ns, std::size_t batch_size,
                                                std::optional<IndexConfig> config, const IngestProgress& progress) {
    CV_TRY(check_writable());
    const std::size_t n = ids.size();
    if (dim < 1) return CorvastaError::invalid_format("bulk_ingest_array: dim must be >= 1");
    if (vectors_flat.size() / dim != n || vectors_flat.size() % dim != 0) {
        const std::string product = n > SIZE_MAX / dim ? "overflow" : std::to_string(n * dim);
        return CorvastaError::invalid_format("bulk_ingest_array: vectors_flat has " + std::to_string(vectors_flat.size()) +
                                             " floats but ids has " + std::to_string(n) + " entries × dim " +
                                             std::to_string(dim) + " = " + product);
    }
    if (metadata && metadata->size() != n) {
        return CorvastaError::invalid_format("bulk_ingest_array: metadata len " + std::to_string(metadata->size()) +
                                             " != ids len " + std::to_string(n));
    }
    if (dim != st_->dimension) return CorvastaError::dimension_mismatch(st_->dimension, dim);
    if (config) CV_TRY(config->validate());
    for (std::size_t i = 0; i < n; ++i) {
        if (const auto at = first_non_finite(std::span<const float>(vectors_flat).subspan(i * dim, dim))) {
            return CorvastaError::invalid_format("bulk_ingest_array: row " + std::to_string(i) + " (id '" + ids[i] +
                                                 "') has a value at [" + std::to_string(*at) +
                                                 "] that is not a finite float32");
        }
    }
    if (n == 0) {
        if (config) st_->index_config = *config;
        return std::size_t{0};
    }

    // Whether any row replaces a record (or another row of this call).
    const std::string space = ns.value_or("");
    bool replacing = false;
    {
        std::unordered_set<std::string_view> seen;
        seen.reserve(n);
        for (const std::string& id : ids) {
            if (!seen.insert(id).second || st_->records.count(RecordKeyView{space, id})) {
                replacing = true;
                break;
            }
        }
    }
    if (config) st_->index_config = *config;

    const bool had_records = !st_->records.empty();
    const bool arena_usable = st_->fresh_arena() != nullptr;
    // Each record is made when its log batch is filled: the ids and metadata move into it and
    // its vector is sliced out of the block.
    CV_ASSIGN(const std::vector<const RecordEntry*> entries,
              log_and_apply(*st_, n, batch_size, ArenaFollows::No, progress, [&](std::size_t i) {
                  Record r;
                  r.ns = space;
                  r.id = std::move(ids[i]);
                  const float* row = vectors_flat.data() + i * dim;
                  r.vector.assign(row, row + dim);
                  if (metadata) r.metadata = std::move((*metadata)[i]);
                  return r;
              }, [&] {
                  ids = {};
                  metadata.reset();
              }));
    arena_ingested(*st_, entries, std::move(vectors_flat), arena_usable, had_records, replacing);
    if (progress) (void)progress(n, n);
    return n;
}

}  // namespace corvasta
