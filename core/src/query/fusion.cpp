// The back half of a hybrid search: ranks, fusion, ordering, MMR and results.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <numeric>

#include "query/scored.h"

namespace corvasta {
namespace {

using Clock = std::chrono::steady_clock;

using ScoreField = float ScoredRecord::*;
using RankField = std::uint64_t ScoredRecord::*;

// 1-based positions in the order by `score`, given to every element whose score is > 0.
void assign_all_ranks(std::vector<ScoredRecord>& list, ScoreField score, RankField rank) {
    // Positions are sorted instead of the records, so the list keeps its order and only the rank
    // field changes. Scores {0.2, 0.9, 0.0} give the order 1, 0, 2 and the ranks 2, 1, 0.
    std::vector<std::uint32_t> order(list.size());
    std::iota(order.begin(), order.end(), 0u);
    std::sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) {
        return ranks_before(list[a].*score, list[a].entry, list[b].*score, list[b].entry);
    });
    for (std::size_t p = 0; p < order.size(); ++p) {
        ScoredRecord& r = list[order[p]];
        // Rank 0 stands for "not ranked". Zero, negative and NaN scores all fail the comparison
        // and get it, which is how fusion and the results later tell a match from a miss.
        r.*rank = r.*score > 0.0f ? p + 1 : 0;
    }
}

// The same rank for a few elements, counted instead of sorted.
void assign_ranks_of(std::vector<ScoredRecord>& list, const std::vector<std::size_t>& which, ScoreField score,
                     RankField rank) {
    // Ranks are cleared first, so elements without a positive score end at 0. When none of the
    // chosen has one, as for the sparse side of a search without a sparse query, the passes over
    // the whole list are skipped.
    bool any_positive = false;
    for (const std::size_t i : which) {
        list[i].*rank = 0;
        any_positive = any_positive || list[i].*score > 0.0f;
    }
    if (!any_positive) return;
    std::vector<std::int32_t> keys(list.size());
    for (std::size_t i = 0; i < list.size(); ++i) keys[i] = score_order(list[i].*score);
    for (const std::size_t i : which) {
        ScoredRecord& r = list[i];
        if (!(r.*score > 0.0f)) continue;
        const std::int32_t key = keys[i];
        std::uint64_t better = 0, equal = 0;
        // Each chosen element costs a full pass over the list, which is why the caller takes this
        // way only for small selections. For scores {0.5, 0.9, 0.5} and element 2, better is 1 and
        // equal is 2; if element 0 has the smaller key, better becomes 2 and the rank 3.
        for (std::size_t j = 0; j < keys.size(); ++j) {
            better += keys[j] > key;
            equal += keys[j] == key;
        }
        // The element counts itself as equal, so only a count above 1 is a real tie. The slower
        // key comparisons are left to that case.
        if (equal > 1) {
            // Ties are broken by key: count the equal scores that come first.
            for (std::size_t j = 0; j < keys.size(); ++j) {
                if (keys[j] == key && j != i && list[j].entry->first < r.entry->first) ++better;
            }
        }
        r.*rank = better + 1;
    }
}

// Picks the vector that MMR compares: the record's default one from the arena, or the one the
// search names. A record without it yields nullopt, and mmr_similarity then counts its dense part
// as 0.
std::optional<std::span<const float>> mmr_vector(const RecordEntry* e, const FusionInput& in) {
    const HybridSearchOptions& opt = *in.options;
    if (!opt.vector_name) return in.vectors->vector_of(e);
    const NamedVectors& named = e->second.vectors();
    auto it = named.find(*opt.vector_name);
    if (it == named.end()) return std::nullopt;
    return std::span<const float>(it->second);
}

// Similarity of two results for MMR: weighted dense similarity plus the dot product of
// their sparse weights over shared terms.
float mmr_similarity(const RecordEntry* ea, const RecordEntry* eb, const FusionInput& in) {
    const SparseVector& a = ea->second.sparse();
    const SparseVector& b = eb->second.sparse();
    float dense = 0.0f;
    const auto va = mmr_vector(ea, in);
    const auto vb = mmr_vector(eb, in);
    if (va && vb) {
        std::size_t n = std::min(va->size(), vb->size());
        // A truncated query compares only the leading dimensions here as well, as Scorer::pair
        // does. Without a dense query effective_dimension is 0, so applying the limit then would
        // leave nothing to compare.
        if (in.has_dense) n = std::min<std::size_t>(n, in.effective_dimension);
        dense = in.metric.score(va->data(), n, vb->data(), n);
    }
    float overlap = 0.0f;
    auto i = a.begin();
    auto j = b.begin();
    // The merge walk needs both sparse vectors to iterate in ascending term order. For {cat: 2,
    // dog: 1} and {dog: 3, eel: 1} it skips cat, adds 1 * 3 for dog and stops when the first side
    // ends.
    while (i != a.end() && j != b.end()) {
        const int c = i->first.compare(j->first);
        if (c < 0) {
            ++i;
        } else if (c > 0) {
            ++j;
        } else {
            overlap += i->second * j->second;
            ++i;
            ++j;
        }
    }
    return in.options->dense_weight * dense + in.options->sparse_weight * overlap;
}

// Greedy maximal-marginal-relevance selection of `s` elements from the whole ordered list.
std::vector<std::size_t> mmr_select(const std::vector<ScoredRecord>& list, std::size_t s, float lambda,
                                    const FusionInput& in) {
    // Needs s <= list.size(): with every element chosen, best would stay n and index past the end
    // of chosen. max_sim keeps each element's largest similarity to the picks so far, so a step
    // compares against the newest pick only. With lambda 0.5, scores 1.0, 0.9, 0.6 and
    // similarities 0.9 and 0.1 to the first pick, the second element gets 0.45 - 0.45 = 0 and the
    // third 0.3 - 0.05 = 0.25, so the third is picked next.
    const std::size_t n = list.size();
    std::vector<std::size_t> selected;
    selected.reserve(s);
    std::vector<std::uint8_t> chosen(n, 0);
    std::vector<float> max_sim(n, -std::numeric_limits<float>::infinity());
    for (std::size_t step = 0; step < s; ++step) {
        std::size_t best = n;
        float best_mmr = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            if (chosen[i]) continue;
            // The floor at 0 keeps a negative similarity from becoming a bonus. It also replaces
            // the starting -infinity, which would turn into NaN when multiplied by 1 - lambda = 0.
            const float penalty = std::max(0.0f, max_sim[i]);
            const float mmr = step == 0 ? list[i].score : lambda * list[i].score - (1.0f - lambda) * penalty;
            if (best == n || (std::isnan(best_mmr) && !std::isnan(mmr))) {
                // A NaN (a stored NaN, or an infinite similarity times a zero weight) is
                // kept only while nothing else is there.
                best = i;
                best_mmr = mmr;
            } else if (mmr > best_mmr ||
                       (mmr == best_mmr && ranks_before(list[i].score, list[i].entry, list[best].score,
                                                        list[best].entry))) {
                // Ties go to the higher score, then the smaller namespace and id; a NaN
                // never wins over an earlier choice.
                best = i;
                best_mmr = mmr;
            }
        }
        chosen[best] = 1;
        selected.push_back(best);
        // No later step would read the similarities after the last pick, so that pass is skipped.
        if (step + 1 == s) break;
        const RecordEntry* picked = list[best].entry;
        for (std::size_t i = 0; i < n; ++i) {
            if (chosen[i]) continue;
            const float sim = mmr_similarity(list[i].entry, picked, in);
            if (sim > max_sim[i]) max_sim[i] = sim;
        }
    }
    return selected;
}

// Copies one scored record into its public form. A rank of 0 leaves the result's rank field unset.
SearchResult into_search_result(const ScoredRecord& s, const FusionInput& in) {
    const StoredRecord& r = s.entry->second;
    SearchResult out;
    out.ns = s.entry->first.ns;
    out.id = s.entry->first.id;
    out.score = s.score;
    out.dense_score = s.dense_score;
    out.sparse_score = s.sparse_score;
    if (s.dense_rank) out.dense_rank = s.dense_rank;
    if (s.sparse_rank) out.sparse_rank = s.sparse_rank;
    out.vector_name = in.options->vector_name;
    out.metadata = r.metadata;
    if (in.sparse) {
        for (const auto& [term, qw] : *in.sparse) {
            auto it = r.sparse().find(term);
            if (it == r.sparse().end()) continue;
            out.matched_terms.push_back(term);
            // The entry leaves out the query weight that SparseScorer::score multiplies in: a term
            // score of 1.5 under a query weight of 2 is listed as 1.5 but adds 3 to the sparse
            // sum.
            const float score =
                in.given_bm25 ? in.given_bm25->corpus.term_score(in.given_bm25->frequency(term),
                                                                 in.sparse_index->length_of(s.entry->first.view()),
                                                                 it->second)
                              : in.sparse_index->bm25_term_score(s.entry->first.view(), term, it->second);
            out.bm25_term_scores.emplace(term, score);
        }
    }
    return out;
}

}  // namespace

// Orders the list in place and appends the chosen records to out.results. Under linear fusion each
// score must already be filled in, because only the reciprocal-rank branch writes it here.
void fuse_and_select(std::vector<ScoredRecord>& list, const FusionInput& in, SearchOutcome& out) {
    const HybridSearchOptions& opt = *in.options;
    const auto start = Clock::now();
    const bool rrf = opt.fusion == HybridSearchOptions::Fusion::Rrf;
    const std::size_t n = list.size();
    const std::size_t s = static_cast<std::size_t>(std::min<std::uint64_t>(in.k, n));

    // Reciprocal-rank fusion needs every rank; linear fusion only those of the results.
    if (rrf) {
        assign_all_ranks(list, &ScoredRecord::dense_score, &ScoredRecord::dense_rank);
        assign_all_ranks(list, &ScoredRecord::sparse_score, &ScoredRecord::sparse_rank);
        // An rrf_k of 0 counts as 1. With rrf_k 60, both weights 1, dense rank 1 and sparse rank
        // 3, the score is 1/61 + 1/63, about 0.0323; a side with rank 0 adds nothing.
        const float kk = static_cast<float>(std::max<std::uint64_t>(opt.rrf_k, 1));
        for (auto& r : list) {
            float score = 0.0f;
            if (r.dense_rank) score += opt.dense_weight / (static_cast<float>(r.dense_rank) + kk);
            if (r.sparse_rank) score += opt.sparse_weight / (static_cast<float>(r.sparse_rank) + kk);
            r.score = score;
        }
    }
    const auto order = [](const ScoredRecord& a, const ScoredRecord& b) {
        return ranks_before(a.score, a.entry, b.score, b.entry);
    };
    // MMR may pick from anywhere in the list, so it gets a full order. Otherwise only the first s
    // places are read and the unspecified order behind them does no harm.
    if (opt.mmr_lambda || s == n) {
        std::sort(list.begin(), list.end(), order);
    } else {
        std::partial_sort(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(s), list.end(), order);
    }

    std::vector<std::size_t> picked;
    if (opt.mmr_lambda) {
        out.mmr_applied = in.k >= 2 && n >= 2;
        if (s <= 1) {
            // With at most one result there is nothing to diversify: this gives an empty selection
            // for s = 0 and the top element for s = 1.
            picked.assign(s, 0);
        } else {
            picked = mmr_select(list, s, *opt.mmr_lambda, in);
        }
    } else {
        picked.resize(s);
        std::iota(picked.begin(), picked.end(), std::size_t{0});
    }
    // This has to follow the sort, since picked holds positions in the sorted list. The ranks
    // still count against the whole list, so a result's dense rank can be far larger than k.
    if (!rrf) {
        if (picked.size() <= 64) {
            assign_ranks_of(list, picked, &ScoredRecord::dense_score, &ScoredRecord::dense_rank);
            assign_ranks_of(list, picked, &ScoredRecord::sparse_score, &ScoredRecord::sparse_rank);
        } else {
            assign_all_ranks(list, &ScoredRecord::dense_score, &ScoredRecord::dense_rank);
            assign_all_ranks(list, &ScoredRecord::sparse_score, &ScoredRecord::sparse_rank);
        }
    }
    // The clock stops before the results are built, so copying metadata and term scores is not
    // part of fusion_us.
    out.fusion_us = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());

    out.results.reserve(picked.size());
    for (const std::size_t i : picked) out.results.push_back(into_search_result(list[i], in));
}

// Used when the records arrive already ordered and ranked, as from top_dense_results. It appends
// them as they stand, without fusing or sorting.
void emit_results(const std::vector<ScoredRecord>& ordered, const FusionInput& in, SearchOutcome& out) {
    out.results.reserve(out.results.size() + ordered.size());
    for (const auto& s : ordered) out.results.push_back(into_search_result(s, in));
}

}  // namespace corvasta
