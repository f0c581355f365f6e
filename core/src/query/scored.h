// The records that survive a search's filters, on their way from exact scoring to results.
#pragma once

#include <cstdint>
#include <vector>

#include "base/float_order.h"
#include "corvasta/metric.h"
#include "corvasta/search.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "index/vector_arena.h"

namespace corvasta {

struct ScoredRecord {
    const RecordEntry* entry;
    float score;
    float dense_score;
    float sparse_score;
    std::uint64_t dense_rank = 0;  // 0: no rank
    std::uint64_t sparse_rank = 0;
};

// Result order: descending score (a NaN below every number, see score_order), then
// namespace and id ascending.
inline bool ranks_before(float sa, const RecordEntry* a, float sb, const RecordEntry* b) noexcept {
    const std::int32_t ka = score_order(sa), kb = score_order(sb);
    if (ka != kb) return ka > kb;
    return a->first < b->first;
}

// What the back half of a search needs besides the scored list.
struct FusionInput {
    const HybridSearchOptions* options;
    const SparseVector* sparse;  // the sparse query, or null
    const SparseIndex* sparse_index;
    const GivenBm25* given_bm25;  // statistics to score with instead of the index's own, or null
    DistanceMetric metric;
    std::uint64_t k;                    // effective k
    std::uint64_t effective_dimension;  // 0 without a dense query
    bool has_dense;
    const VectorArena* vectors;  // the records' default vectors
};

// Ranks, fusion, ordering, MMR and the conversion into results (the statistics fields of
// `out` other than results, fusion and mmr_applied are the caller's).
void fuse_and_select(std::vector<ScoredRecord>& scored, const FusionInput& in, SearchOutcome& out);

// Results from records already ranked, selected and ordered.
void emit_results(const std::vector<ScoredRecord>& ordered, const FusionInput& in, SearchOutcome& out);

}  // namespace corvasta
