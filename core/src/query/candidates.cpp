#include "query/candidates.h"

#include <algorithm>
#include <chrono>
#include <functional>

#include "query/tuning.h"

namespace corvasta {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

bool key_before(const RecordEntry* a, const RecordEntry* b) { return a->first < b->first; }

// Keys to the entries they name, in key order, without repeats; keys without a record drop out.
EntryList entries_of(const ReadView& db, std::vector<RecordKey> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    EntryList out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
        auto it = db.records.find(k.view());
        if (it != db.records.end()) out.push_back(&*it);
    }
    return out;
}

}  // namespace

std::optional<EntryList> dense_candidates(const ReadView& db, const DenseVector& query, std::uint64_t pool,
                                          NamespaceScope ns, std::string_view vector_name) {
    const AnnIndex* index = db.ann.find(ns, vector_name);
    if (!index) return std::nullopt;
    const std::uint64_t live = index->live();
    if (live < tuning::kAnnMinLivePoints) return std::nullopt;
    const std::uint64_t want =
        live <= tuning::kAnnAllPointsUpTo ? live : std::min(live, tuning::candidates_for_pool(pool));
    const std::uint64_t ef = std::max(db.index_config.ef_search.value_or(db.index_config.ef_construction), want);
    return ann_query(*index, query, want, ef);
}

std::optional<EntryList> quantized_candidates(const ReadView& db, const DenseVector& query, std::uint64_t pool) {
    if (!db.quantized || db.quantized->index.count() == 0) return std::nullopt;
    const std::vector<std::uint32_t> rows = db.quantized->index.search_candidates_with_metric(query, pool, db.metric);
    EntryList out;
    out.reserve(rows.size());
    for (const std::uint32_t row : rows) {
        if (row < db.quantized->entries.size()) out.push_back(db.quantized->entries[row]);
    }
    return out;
}

std::vector<RecordKey> sparse_candidates(const ReadView& db, const SparseVector& query, std::uint64_t pool,
                                         NamespaceScope ns) {
    std::vector<std::uint32_t> docs = db.sparse.ranked_documents(query, ns);
    if (docs.size() >= tuning::kSparseCutFrom) {
        const std::uint64_t cap = tuning::candidates_for_pool(pool);
        if (docs.size() > cap) docs.resize(static_cast<std::size_t>(cap));
    }
    std::vector<RecordKey> keys;
    keys.reserve(docs.size());
    for (const std::uint32_t d : docs) keys.push_back(db.sparse.doc_key(d));
    return keys;
}

std::optional<EntryList> payload_candidates(const ReadView& db, const MetadataFilter* filter, NamespaceScope ns,
                                            bool key_order) {
    if (!filter || db.payload.empty()) return std::nullopt;
    auto found = db.payload.candidates(*filter, ns);
    if (found && key_order) std::sort(found->begin(), found->end(), key_before);
    return found;
}

Candidates gather_candidates(const ReadView& db, const DenseVector* dense, bool truncated,
                             const SparseVector* sparse, const HybridSearchOptions& opt, std::uint64_t pool,
                             NamespaceScope ns) {
    Candidates out;
    const auto dense_start = Clock::now();
    std::optional<EntryList> from_index;
    if (dense && !truncated) {
        // The quantized codes answer for the default vector, whatever the namespace and filter.
        if (!opt.vector_name) from_index = quantized_candidates(db, *dense, pool);
        if (!from_index) from_index = dense_candidates(db, *dense, pool, ns, opt.vector_name.value_or(""));
    }
    out.dense_us = micros(Clock::now() - dense_start);
    if (from_index) {
        out.used_ann = true;
        out.ann_count = from_index->size();
    }

    std::vector<RecordKey> sparse_keys;
    if (sparse && !sparse->empty()) {
        const auto sparse_start = Clock::now();
        sparse_keys = sparse_candidates(db, *sparse, pool, ns);
        out.sparse_count = sparse_keys.size();
        out.sparse_us = micros(Clock::now() - sparse_start);
    }

    // A dense search scores the union of both lists when an index answered, and every record
    // otherwise; a sparse-only search scores its own candidates.
    if (dense) {
        if (from_index && sparse_keys.empty()) {
            // The index's own list, closest first: its entries are distinct, and the exact
            // scoring that follows does not depend on the order of its input.
            if (!from_index->empty()) out.list = std::move(*from_index);
        } else if (from_index) {
            EntryList merged = entries_of(db, std::move(sparse_keys));
            merged.insert(merged.end(), from_index->begin(), from_index->end());
            std::sort(merged.begin(), merged.end(), key_before);
            merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
            if (!merged.empty()) out.list = std::move(merged);
        }
    } else {
        out.list = entries_of(db, std::move(sparse_keys));
    }

    if (auto allowed = payload_candidates(db, opt.filter ? &*opt.filter : nullptr, ns, false)) {
        if (!out.list) {
            out.list = std::move(*allowed);
        } else {
            const std::less<const RecordEntry*> by_address;
            std::sort(allowed->begin(), allowed->end(), by_address);
            std::erase_if(*out.list, [&](const RecordEntry* e) {
                return !std::binary_search(allowed->begin(), allowed->end(), e, by_address);
            });
        }
    }
    return out;
}

}  // namespace corvasta
