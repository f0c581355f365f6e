// The front half of a hybrid search: validation and candidate gathering; exact scoring is in
// exact_scan.cpp, ranks, fusion and results in fusion.cpp.
#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>

#include "corvasta/database.h"
#include "query/dense_candidates.h"
#include "query/exact_scan.h"
#include "query/scored.h"
#include "storage/db_state.h"

namespace corvasta {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

struct Validated {
    std::uint64_t effective_dimension = 0;
    bool truncated = false;
};

Result<Validated> validate(const DbState& db, const DenseVector* dense, const SparseVector* sparse,
                           const HybridSearchOptions& opt) {
    if (!db.is_open()) return CorvastaError::closed();
    Validated v;
    if (dense) {
        const std::uint64_t len = dense->size();
        if (len == 0) return CorvastaError::invalid_format("query vector must not be empty");
        if (len > db.dimension) return CorvastaError::dimension_mismatch(db.dimension, len);
        if (opt.truncate_dim) {
            const std::uint64_t t = *opt.truncate_dim;
            if (t == 0) return CorvastaError::invalid_format("truncate_dim must be greater than zero");
            if (t > db.dimension) return CorvastaError::dimension_mismatch(db.dimension, t);
            if (t > len) {
                return CorvastaError::invalid_format("truncate_dim (" + std::to_string(t) +
                                                     ") cannot exceed query vector length (" +
                                                     std::to_string(len) + ")");
            }
            v.effective_dimension = t;
        } else {
            if (len != db.dimension) return CorvastaError::dimension_mismatch(db.dimension, len);
            v.effective_dimension = db.dimension;
        }
        const auto kind = db.metric.kind();
        if (kind == DistanceMetric::Kind::Cosine || kind == DistanceMetric::Kind::DotProduct) {
            float sum = 0.0f;
            for (const float x : *dense) sum += x * x;
            if (sum == 0.0f) {
                return CorvastaError::invalid_format(
                    "query vector has zero norm; cosine/dot-product similarity is undefined");
            }
        }
        v.truncated = v.effective_dimension < db.dimension;
    } else if (!sparse) {
        return CorvastaError::invalid_format("search requires a dense query, a sparse query, or both");
    }
    if (opt.mmr_lambda && !(*opt.mmr_lambda >= 0.0f && *opt.mmr_lambda <= 1.0f)) {
        return CorvastaError::invalid_format("mmr_lambda must be between 0.0 and 1.0");
    }
    if (opt.vector_name && opt.vector_name->empty()) {
        return CorvastaError::invalid_format("vector_name must not be empty");
    }
    return v;
}

// Keys to the entries they name, in key order, without repeats; keys without a record drop out.
std::vector<const RecordEntry*> entries_of(const DbState& db, std::vector<RecordKey> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<const RecordEntry*> out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
        auto it = db.records.find(k.view());
        if (it != db.records.end()) out.push_back(&*it);
    }
    return out;
}

Result<SearchOutcome> hybrid_search_internal(const DbState& db, const DenseVector* dense, const SparseVector* sparse,
                                             HybridSearchOptions opt, NamespaceScope ns) {
    CV_ASSIGN(const Validated v, validate(db, dense, sparse, opt));
    SearchOutcome out;
    out.fusion = opt.fusion == HybridSearchOptions::Fusion::Rrf ? "rrf" : "linear";
    out.effective_dimension = v.effective_dimension;
    out.matryoshka_truncated = v.truncated;
    out.wal_entries_replayed = db.replayed_wal_entries;
    out.ann_loaded_from_disk = db.ann_loaded_from_disk;

    // Sizes.
    const std::uint64_t n = db.records.size();
    const std::uint64_t k = opt.k == 0 ? n : opt.k;
    const std::uint64_t m = opt.mmr_lambda ? sat_mul(k, 4) : k;
    const std::uint64_t pool = n == 0 ? 0 : std::min(n, std::max({k, opt.fetch_k, m}));
    out.fetch_k = pool;
    const auto total_start = Clock::now();

    // Dense candidates from an approximate index, or nothing (exact scan). Truncated
    // requests always scan: an index answers for the full dimension only.
    const auto dense_start = Clock::now();
    std::optional<DenseCandidates> index_candidates;
    if (dense && !v.truncated) {
        index_candidates = find_dense_candidates(db, *dense, pool, ns, opt.vector_name.value_or(""));
    }
    out.dense_us = micros(Clock::now() - dense_start);
    if (index_candidates) {
        out.used_ann = true;
        out.ann_candidate_count = index_candidates->entries.size();
    }

    // Sparse candidates: BM25 accumulated over the postings of the query's terms.
    std::vector<RecordKey> sparse_keys;
    if (sparse && !sparse->empty()) {
        const auto sparse_start = Clock::now();
        const SparseIndex& idx = db.sparse;
        std::vector<float> acc(idx.doc_count(), 0.0f);
        std::vector<std::uint8_t> seen(idx.doc_count(), 0);
        std::vector<std::uint32_t> touched;
        for (const auto& [term, w] : *sparse) {
            const auto* postings = idx.postings(term);
            if (!postings) continue;
            for (const auto& p : *postings) {
                const RecordKey& key = idx.doc_key(p.doc);
                if (ns && key.ns != *ns) continue;
                if (!seen[p.doc]) {
                    seen[p.doc] = 1;
                    touched.push_back(p.doc);
                }
                acc[p.doc] += w * idx.accumulated_term_score(postings->size(), idx.doc_length(p.doc), p.weight);
            }
        }
        std::sort(touched.begin(), touched.end(), [&](std::uint32_t a, std::uint32_t b) {
            const std::int32_t ka = total_order(acc[a]), kb = total_order(acc[b]);
            if (ka != kb) return ka > kb;
            return idx.doc_key(a) < idx.doc_key(b);
        });
        if (touched.size() >= 257) {
            const std::uint64_t cap = std::max<std::uint64_t>(64, sat_mul(8, std::max<std::uint64_t>(pool, 1)));
            if (touched.size() > cap) touched.resize(static_cast<std::size_t>(cap));
        }
        sparse_keys.reserve(touched.size());
        for (const std::uint32_t d : touched) sparse_keys.push_back(idx.doc_key(d));
        out.sparse_candidate_count = sparse_keys.size();
        out.sparse_us = micros(Clock::now() - sparse_start);
    }

    // The candidate set: every record, or a list of entries.
    std::optional<std::vector<const RecordEntry*>> list;
    if (dense) {
        if (index_candidates) {
            // The union of both candidate lists, in key order.
            std::vector<const RecordEntry*> merged = entries_of(db, sparse_keys);
            merged.insert(merged.end(), index_candidates->entries.begin(), index_candidates->entries.end());
            std::sort(merged.begin(), merged.end(), [](auto a, auto b) { return a->first < b->first; });
            merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
            if (!merged.empty()) list = std::move(merged);
        }
    } else {
        list = entries_of(db, sparse_keys);
    }
    if (opt.filter && !db.payload.empty()) {
        if (auto allowed = db.payload.candidates(*opt.filter, ns)) {
            if (!list) {
                list = std::move(*allowed);
            } else {
                const std::less<const RecordEntry*> by_address;
                std::sort(allowed->begin(), allowed->end(), by_address);
                std::erase_if(*list, [&](const RecordEntry* e) {
                    return !std::binary_search(allowed->begin(), allowed->end(), e, by_address);
                });
            }
        }
    }

    // Exact scoring.
    std::optional<SparseScorer> sparse_scorer;
    if (sparse) sparse_scorer.emplace(db.sparse, *sparse);
    const Scorer scorer{opt, db.metric, dense, v.effective_dimension, sparse_scorer ? &*sparse_scorer : nullptr};
    const FusionInput in{&opt, sparse, &db.sparse, db.metric, k, v.effective_dimension, dense != nullptr};
    const auto* candidates = list ? &*list : nullptr;
    if (top_dense_applies(opt, dense, sparse, k, n)) {
        TopResults top = top_dense_results(db, opt, ns, candidates, scorer, static_cast<std::size_t>(k));
        if (index_candidates && top.considered < pool) {
            // The index missed records the filters let through: scan everything.
            top = top_dense_results(db, opt, ns, nullptr, scorer, static_cast<std::size_t>(k));
            out.exact_fallback = true;
        }
        out.considered_count = top.considered;
        out.fusion_us = micros(top.select_time);
        emit_results(top.best, in, out);
    } else {
        std::vector<ScoredRecord> scored = collect_results(db, opt, ns, candidates, scorer, dense != nullptr);
        if (index_candidates && scored.size() < pool) {
            // The index missed records the filters let through: score everything.
            scored = collect_results(db, opt, ns, nullptr, scorer, dense != nullptr);
            out.exact_fallback = true;
        }
        out.considered_count = scored.size();
        fuse_and_select(scored, in, out);
    }
    out.total_us = micros(Clock::now() - total_start);
    return out;
}

}  // namespace

Result<SearchOutcome> Database::hybrid_search_in_namespace_with_stats(std::string_view ns, const DenseVector* dense,
                                                                      const SparseVector* sparse,
                                                                      HybridSearchOptions options) const {
    return hybrid_search_internal(*st_, dense, sparse, std::move(options), ns);
}

Result<SearchOutcome> Database::hybrid_search_all_namespaces_with_stats(const DenseVector* dense,
                                                                        const SparseVector* sparse,
                                                                        HybridSearchOptions options) const {
    return hybrid_search_internal(*st_, dense, sparse, std::move(options), std::nullopt);
}

}  // namespace corvasta
