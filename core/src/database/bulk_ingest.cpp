// Writing many records at once: validate everything, log in large unsynced batches, sync
// once; the sparse index follows each batch, the other derived indexes all of them at once.
#include <span>
#include <unordered_set>

#include "corvasta/database.h"
#include "database/compaction.h"
#include "database/db_state.h"
#include "database/derived_indexes.h"
#include "database/write_path.h"

namespace corvasta {
namespace {

// Logs records as upserts in batches of `batch_size`, unsynced, applying each batch once it
// is logged; then syncs once. `make(i)` gives the i-th record when its batch is filled, so
// at most one batch of records lives outside the record map at a time. Returns the entries
// of the written records, in input order (an upsert of a key already present keeps its
// entry, so every pointer stays valid). `logged(batch)` runs on each batch once it is in the
// log and before it is applied; `applied(first, entries)` once its records are in the map
// (entries[first...] are its records); `made()` once the last record is made, before the
// indexes follow. The derived indexes have followed every batch applied, also when an
// error is returned. `progress` hears of each batch applied; when it says stop, the batches
// so far are synced and indexed, and an error is returned.
template <class Make, class Logged, class Applied, class Made>
Result<std::vector<const RecordEntry*>> log_and_apply(DbState& st, std::size_t n, std::size_t batch_size,
                                                      const IngestProgress& progress, Make&& make, Logged&& logged,
                                                      Applied&& applied, Made&& made) {
    const std::size_t size = std::min(batch_size == 0 ? std::size_t{1} : batch_size, n);
    std::vector<const RecordEntry*> entries;
    entries.reserve(n);
    std::vector<RecordKey> keys;
    keys.reserve(size);
    WalBatch batch;
    batch.reserve(size);
    std::optional<BatchChange> all;
    const auto follow = [&](Quantized quantized) {
        if (all) batch_applied(st, std::move(*all), quantized);
        all.reset();
    };
    // After a failure the quantized indexes wait for the next rebuild rather than retrain.
    const auto failed = [&] { follow(Quantized::Drop); };
    for (std::size_t i = 0; i < n; ++i) {
        Record r = make(i);
        keys.push_back(r.key());
        batch.push_back(WalUpsert{std::move(r)});
        if (batch.size() == size || i + 1 == n) {
            if (Status appended = append_wal_batch_unsynced(st, batch); !appended.ok()) {
                made();
                failed();
                return std::move(appended).error();
            }
            logged(batch);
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
            const std::size_t first = entries.size();
            for (const auto& k : keys) entries.push_back(&*st.records.find(k.view()));
            keys.clear();
            applied(first, entries);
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
               *st_, n, batch_size, progress, [&](std::size_t i) { return std::move(records[i]); },
               [](WalBatch&) {}, [](std::size_t, const std::vector<const RecordEntry*>&) {},
               // The moved-from shells go before the index build needs the memory.
               [&] { records = {}; })
               .status());
    CV_TRY(checkpoint_after_batch(*st_, n));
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
        if (auto problem = vector_values_problem(std::span<const float>(vectors_flat).subspan(i * dim, dim))) {
            return CorvastaError::invalid_format("bulk_ingest_array: row " + std::to_string(i) + " (id '" + ids[i] +
                                                 "') " + *problem);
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

    // Rows for new records come straight from the block: it becomes the arena's storage (or
    // is appended to it) before the first batch, each record's row is bound once the record
    // is in the map, and the records carry their vectors only while their batch is logged.
    // Rows that replace records (or other rows of this call) are set one by one instead.
    std::size_t first_row = 0;
    if (!replacing) {
        // Rows are bound before anything reads them: the graphs follow once all are in.
        if (st_->arena.rows() != 0) st_->arena.reserve(st_->arena.rows() + n);
        first_row = st_->arena.append_unbound(std::move(vectors_flat));
        vectors_flat = {};
    }
    st_->saved.arena = false;
    const std::vector<float>& block = vectors_flat;
    const Status ingested = log_and_apply(
                  *st_, n, batch_size, progress,
                  [&](std::size_t i) {
                      Record r;
                      r.ns = space;
                      r.id = std::move(ids[i]);
                      const float* row = replacing ? block.data() + i * dim : st_->arena.row(first_row + i);
                      r.vector.assign(row, row + dim);
                      if (metadata) r.metadata = std::move((*metadata)[i]);
                      return r;
                  },
                  [&](WalBatch& logged) {
                      // In the log now: the rows of new records are in the arena already.
                      if (replacing) return;
                      for (auto& op : logged) std::get<WalUpsert>(op).record.vector = {};
                  },
                  [&](std::size_t first, const std::vector<const RecordEntry*>& written) {
                      if (replacing) return;
                      for (std::size_t i = first; i < written.size(); ++i) st_->arena.bind(first_row + i, written[i]);
                  },
                  [&] {
                      ids = {};
                      metadata.reset();
                      vectors_flat = {};
                  }).status();
    // Rows of records a failure or a stop left unwritten go.
    st_->arena.drop_unbound();
    CV_TRY(ingested);
    st_->arena_shown = true;
    CV_TRY(checkpoint_after_batch(*st_, n));
    if (progress) (void)progress(n, n);
    return n;
}

}  // namespace corvasta
