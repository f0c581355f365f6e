// Writing many records at once: validate everything, log in large unsynced batches, sync
// once, rebuild every derived index once.
#include <unordered_set>

#include "corvasta/database.h"
#include "index/ann_persist.h"
#include "storage/db_state.h"
#include "storage/write_path.h"

namespace corvasta {
namespace {

Result<std::size_t> write_many(Database& db, std::vector<Record> records, bool insert) {
    CV_TRY(db.check_writable());
    DbState& st = db.state();
    for (const Record& r : records) {
        CV_TRY(validate_record(st.dimension, r));
        // Existence is judged against the database before the call.
        if (insert && st.records.find(r.key_view()) != st.records.end()) {
            return CorvastaError::duplicate_id(r.ns, r.id);
        }
    }
    const std::size_t n = records.size();
    if (n == 0) return std::size_t{0};
    WalBatch batch;
    batch.reserve(n);
    for (Record& r : records) batch.push_back(WalUpsert{std::move(r)});
    CV_TRY(apply_wal_batch_deferred(st, std::move(batch)));
    return n;
}

// Logs records as upserts in batches of `batch_size`, unsynced, applying each batch once it
// is logged; then syncs once. `make(i)` gives the i-th record when its batch is filled, so
// at most one batch of records lives outside the record map at a time. Returns the entries
// of the written records, in input order (an upsert of a key already present keeps its
// entry, so every pointer stays valid).
template <class Make>
Result<std::vector<const RecordEntry*>> log_and_apply(DbState& st, std::size_t n, std::size_t batch_size,
                                                      Make&& make) {
    const std::size_t size = std::min(batch_size == 0 ? std::size_t{1} : batch_size, n);
    std::vector<const RecordEntry*> entries;
    entries.reserve(n);
    std::vector<RecordKey> keys;
    keys.reserve(size);
    WalBatch batch;
    batch.reserve(size);
    for (std::size_t i = 0; i < n; ++i) {
        Record r = make(i);
        keys.push_back(r.key());
        batch.push_back(WalUpsert{std::move(r)});
        if (batch.size() == size || i + 1 == n) {
            CV_TRY(append_wal_batch_unsynced(st, batch));
            apply_ops_in_memory(st, std::move(batch));
            batch.clear();
            for (const auto& k : keys) entries.push_back(&*st.records.find(k.view()));
            keys.clear();
        }
    }
    CV_TRY(sync_wal(st));
    return entries;
}

// The full refresh after a bulk write: sparse index and ANN catalog rebuilt, ANN files saved.
Status refresh_indexes(DbState& st) {
    st.sparse.rebuild(st.records);
    rebuild_ann(st.ann, st.records, st.metric, st.index_config);
    st.ann_loaded_from_disk = false;
    st.ann_sidecar_stale = true;
    CV_TRY(persist_ann_to_disk(st));
    st.ann_sidecar_stale = false;
    return {};
}

}  // namespace

Result<std::size_t> Database::insert_many(std::vector<Record> records) {
    return write_many(*this, std::move(records), true);
}

Result<std::size_t> Database::upsert_many(std::vector<Record> records) {
    return write_many(*this, std::move(records), false);
}

Result<std::size_t> Database::bulk_ingest_with_config(std::vector<Record> records, std::size_t batch_size,
                                                      std::optional<IndexConfig> config) {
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
    CV_TRY(log_and_apply(*st_, n, batch_size, [&](std::size_t i) { return std::move(records[i]); }).status());
    records = {};  // the moved-from shells, before the index build needs the memory
    CV_TRY(refresh_indexes(*st_));
    st_->arena_stale = true;
    return n;
}

Result<std::size_t> Database::bulk_ingest_array(std::vector<std::string> ids, std::vector<float> vectors_flat,
                                                std::size_t dim, std::optional<std::vector<MetadataMap>> metadata,
                                                std::optional<std::string> ns, std::size_t batch_size,
                                                std::optional<IndexConfig> config) {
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

    // From here on, a failure leaves the arena stale (the records may be half written).
    const bool had_records = !st_->records.empty();
    const bool arena_usable = st_->fresh_arena() != nullptr;
    st_->arena_stale = true;
    // Each record is made when its log batch is filled: the ids and metadata move into it and
    // its vector is sliced out of the block.
    CV_ASSIGN(const std::vector<const RecordEntry*> entries,
              log_and_apply(*st_, n, batch_size, [&](std::size_t i) {
                  Record r;
                  r.ns = space;
                  r.id = std::move(ids[i]);
                  const float* row = vectors_flat.data() + i * dim;
                  r.vector.assign(row, row + dim);
                  if (metadata) r.metadata = std::move((*metadata)[i]);
                  return r;
              }));
    ids = {};
    metadata.reset();
    CV_TRY(refresh_indexes(*st_));

    // The arena takes the rows in one block: as its own storage when there was nothing
    // before, else appended; rewritten from the records when rows were replaced or the
    // arena was out of date.
    if (!replacing && (arena_usable || !had_records)) {
        if (!st_->arena || !had_records) st_->arena.emplace(st_->dimension);
        st_->arena->append_block(entries, std::move(vectors_flat));
    } else {
        st_->arena = VectorArena::rebuild_from(st_->records, st_->dimension);
    }
    st_->arena_stale = false;
    return n;
}

}  // namespace corvasta
