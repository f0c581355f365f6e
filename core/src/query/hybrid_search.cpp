// A hybrid search from request to results: validate, gather candidates (candidates.cpp),
// score them exactly (exact_scan.cpp), then rank, fuse and select (fusion.cpp).
#include "query/hybrid_search.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "query/candidates.h"
#include "query/exact_scan.h"
#include "query/scored.h"
#include "query/tuning.h"

namespace corvasta {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down to whole microseconds: 1999 ns becomes 1.
std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

// Without a dense query both fields keep their defaults, so an effective_dimension of 0 means "no
// dense part", not an empty vector.
struct Validated {
    std::uint64_t effective_dimension = 0;
    bool truncated = false;
};


// Returns the first problem found and changes nothing. The length checks come before the scans
// over values, and the zero-norm test runs only on values already checked.
Result<Validated> validate(const ReadView& db, const DenseVector* dense, const SparseVector* sparse,
                           const HybridSearchOptions& opt) {
    Validated v;
    if (dense) {
        const std::uint64_t len = dense->size();
        if (len == 0) return CorvastaError::invalid_format("query vector must not be empty");
        // Only a longer query is refused here, because a shorter one is allowed together with
        // truncate_dim. For a database of dimension 768 and a query of 256 values, truncate_dim
        // 128 passes with an effective dimension of 128, truncate_dim 300 is refused as longer
        // than the query, and no truncate_dim at all is a mismatch.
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
        if (auto problem = vector_values_problem(*dense)) {
            return CorvastaError::invalid_format("query vector " + *problem);
        }
        const auto kind = db.metric.kind();
        if (kind == DistanceMetric::Kind::Cosine || kind == DistanceMetric::Kind::DotProduct) {
            // The other metrics accept an all-zero query; these two divide by or depend on its
            // direction, so it is refused for them.
            float sum = 0.0f;
            for (const float x : *dense) sum += x * x;
            if (sum == 0.0f) {
                return CorvastaError::invalid_format(
                    "query vector has zero norm; cosine/dot-product similarity is undefined");
            }
        }
        // A truncate_dim equal to the database dimension is accepted but does not count as
        // truncation.
        v.truncated = v.effective_dimension < db.dimension;
    } else if (!sparse) {
        // Named query_vectors alone do not satisfy this check; a dense or sparse query must come
        // with them.
        return CorvastaError::invalid_format("search requires a dense query, a sparse query, or both");
    }
    // Values and weights are checked, while lengths are not compared: Scorer::pair scores over the
    // shorter of the two vectors.
    for (const auto& [name, query] : opt.query_vectors) {
        if (auto problem = vector_values_problem(query.first)) {
            return CorvastaError::invalid_format("query vector '" + name + "' " + *problem);
        }
        if (!std::isfinite(query.second)) {
            return CorvastaError::invalid_format("query vector '" + name + "' has a weight that is not a finite float32");
        }
    }
    if (!std::isfinite(opt.dense_weight)) return CorvastaError::invalid_format("dense_weight must be a finite number");
    if (!std::isfinite(opt.sparse_weight)) return CorvastaError::invalid_format("sparse_weight must be a finite number");
    if (sparse) {
        for (const auto& [term, weight] : *sparse) {
            if (!std::isfinite(weight)) {
                return CorvastaError::invalid_format("sparse query term '" + term +
                                                     "' has a weight that is not a finite float32");
            }
        }
    }
    // The range test is written as a negation so that NaN, which fails both comparisons, is
    // refused too.
    if (opt.mmr_lambda && !(*opt.mmr_lambda >= 0.0f && *opt.mmr_lambda <= 1.0f)) {
        return CorvastaError::invalid_format("mmr_lambda must be between 0.0 and 1.0");
    }
    // An empty name means the default vector in Scorer::vector_named, so it may not arrive as an
    // explicit choice.
    if (opt.vector_name && opt.vector_name->empty()) {
        return CorvastaError::invalid_format("vector_name must not be empty");
    }
    if (opt.sparse_statistics) {
        if (auto problem = sparse_statistics_problem(*opt.sparse_statistics, sparse)) {
            return CorvastaError::invalid_format(std::move(*problem));
        }
    }
    return v;
}

}  // namespace

// Validation comes first because the later steps rely on it for finite weights and a usable
// effective_dimension. Candidates are then gathered and scored on one of two paths, and either
// path is repeated over all records when the index delivered too few.
Result<SearchOutcome> hybrid_search(const ReadView& db, const DenseVector* dense, const SparseVector* sparse,
                                    HybridSearchOptions opt, NamespaceScope ns) {
    CV_ASSIGN(const Validated v, validate(db, dense, sparse, opt));
    SearchOutcome out;
    out.fusion = opt.fusion == HybridSearchOptions::Fusion::Rrf ? "rrf" : "linear";
    out.effective_dimension = v.effective_dimension;
    out.matryoshka_truncated = v.truncated;

    // Sizes.
    const std::uint64_t n = db.records.size();
    // A k of 0 asks for every record. The pool is the largest of k, fetch_k and the MMR pool,
    // capped at the record count: with 1000 records, k 10, fetch_k 50 and no MMR it is 50.
    const std::uint64_t k = opt.k == 0 ? n : opt.k;
    const std::uint64_t m = opt.mmr_lambda ? tuning::sat_mul(k, tuning::kMmrPoolPerResult) : k;
    const std::uint64_t pool = n == 0 ? 0 : std::min(n, std::max({k, opt.fetch_k, m}));
    out.fetch_k = pool;
    // Started after validation, so total_us does not include it.
    const auto total_start = Clock::now();

    // This local must live until the results are built: the candidate search, the sparse scorer
    // and the fusion input all get a pointer into it.
    std::optional<GivenBm25> given;
    if (opt.sparse_statistics && sparse) given.emplace(*opt.sparse_statistics);
    const GivenBm25* given_bm25 = given ? &*given : nullptr;

    Candidates candidates = gather_candidates(db, dense, v.truncated, sparse, opt, pool, ns, given_bm25);
    out.plan = std::move(candidates.plan);
    out.plan_reason = std::move(candidates.plan_reason);
    out.estimated_matches = candidates.estimated_matches;
    out.used_ann = candidates.used_ann;
    out.ann_candidate_count = candidates.ann_count;
    out.sparse_candidate_count = candidates.sparse_count;
    out.dense_us = candidates.dense_us;
    out.sparse_us = candidates.sparse_us;
    const bool index_answered = candidates.used_ann;
    // Points into candidates, which therefore has to outlive the scans. A null list makes them
    // visit every record.
    const std::vector<const RecordEntry*>* list = candidates.list ? &*candidates.list : nullptr;

    // Exact scoring.
    std::optional<SparseScorer> sparse_scorer;
    // The scorer keeps pointers to the terms inside the caller's sparse query instead of copying
    // them, so the query must stay unchanged while it is in use.
    if (sparse) sparse_scorer.emplace(db.sparse, *sparse, given_bm25);
    const Scorer scorer{opt, db.metric, dense, v.effective_dimension, sparse_scorer ? &*sparse_scorer : nullptr,
                        db.arena};
    const FusionInput in{&opt, sparse, &db.sparse, given_bm25, db.metric, k, v.effective_dimension, dense != nullptr,
                         &db.arena};
    if (top_dense_applies(opt, dense, sparse, k, n)) {
        TopResults top = top_dense_results(db, opt, ns, list, scorer, static_cast<std::size_t>(k));
        // A shortfall looks the same whether the index missed records or the filters admit fewer
        // than pool in total, so both cause the full scan. With a pool of 50 and 42 admitted,
        // everything is scanned again and the second outcome replaces the first.
        if (index_answered && top.considered < pool) {
            // The index missed records the filters let through: scan everything.
            top = top_dense_results(db, opt, ns, nullptr, scorer, static_cast<std::size_t>(k));
            out.exact_fallback = true;
        }
        out.considered_count = top.considered;
        out.fusion_us = micros(top.select_time);
        emit_results(top.best, in, out);
    } else {
        std::vector<ScoredRecord> scored = collect_results(db, opt, ns, list, scorer, dense != nullptr);
        // Only lists that came from the vector index are repeated; other candidate lists are taken
        // as they are, however short. used_ann stays set after a repeat, and exact_fallback tells
        // the two cases apart.
        if (index_answered && scored.size() < pool) {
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

}  // namespace corvasta
