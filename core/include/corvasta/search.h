// Hybrid search: the request options and the outcome with its statistics.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvasta/filter.h"
#include "corvasta/record.h"

namespace corvasta {

// How a dense search finds the records it scores exactly. Auto lets the planner choose from
// the filter's estimated selectivity; the others force a plan where it can apply (a plan
// needing an index that the scope lacks scans exactly). Every plan gives exact scores, and
// the exact answer within the graph's recall.
enum class SearchPlan : std::uint8_t {
    Auto,
    ExactScan,        // every record in the scope
    Graph,            // the HNSW graph proposes candidates, the filter is applied to them
    FilteredGraph,    // the graph walk returns only records that pass the filter
    IndexCandidates,  // the records the payload indexes propose for the filter
};

// The corpus statistics BM25 scores with, for a set of terms: what Database::sparse_statistics
// reports of one database, and what a search may be given to score with instead of its own
// (those of several databases added up, see merge below).
struct SparseStatistics {
    std::uint64_t documents = 0;  // N: the records of every namespace
    // The total document length, exactly: non-negative doubles whose exact sum it is
    // (ExactFloatSum::parts), each a whole multiple of 2^-149 below 2^200, or +inf when some
    // document's length is infinite.
    std::vector<double> length_sum;
    std::map<std::string, std::uint64_t, std::less<>> document_frequencies;  // term -> documents holding it
};

// What is wrong with `x` as a part of a length sum, or nothing: the text that follows the
// part's name and value in a message, "is not a length sum (...)" for a negative or NaN
// part, "is not a part of a length sum (...)" for one that is no whole multiple of 2^-149
// or is 2^200 or more. +inf is a part (a document of infinite length).
std::optional<std::string> length_sum_part_problem(double x);

// What is wrong with statistics given to a search of `query` (null: no sparse query), or
// nothing: a part of length_sum that length_sum_part_problem refuses, or a query term without
// a document frequency.
std::optional<std::string> sparse_statistics_problem(const SparseStatistics& stats, const SparseVector* query);

// The statistics of several databases as one: documents and frequencies added up, the length
// sums added exactly (the result's length_sum is the parts of the exact total). Fails, naming
// the statistics by their position, for a part of a length sum that length_sum_part_problem
// refuses ("[2]['length_sum'][0] = -1 is not a length sum ...") and for a count whose total
// exceeds 64 bits (context "[2]['documents']").
Result<SparseStatistics> merge_sparse_statistics(const std::vector<SparseStatistics>& parts);

struct HybridSearchOptions {
    enum class Fusion : std::uint8_t { Linear, Rrf };

    SearchPlan plan = SearchPlan::Auto;

    Fusion fusion = Fusion::Linear;
    std::uint64_t rrf_k = 60;  // the constant of reciprocal-rank fusion (0 counts as 1)
    // Matryoshka truncation: compare only the first truncate_dim components.
    std::optional<std::uint64_t> truncate_dim;
    std::optional<MetadataFilter> filter;
    // Score against this named vector instead of the default vector.
    std::optional<std::string> vector_name;
    // Enables maximal marginal relevance (0 = most diverse, 1 = plain relevance).
    std::optional<float> mmr_lambda;
    std::uint64_t k = 10;  // 0 means every record
    std::uint64_t fetch_k = 0;
    // Several dense queries at once: name ("" = default vector) -> (query, weight).
    std::map<std::string, std::pair<DenseVector, float>, std::less<>> query_vectors;
    float dense_weight = 1.0f;
    float sparse_weight = 1.0f;
    // When given, every BM25 score of the search (sparse scores, fused scores, the per-term
    // scores) uses these statistics instead of the database's own: N, the query terms'
    // document frequencies (every query term must have one) and the average length, the
    // exact length sum rounded to a float divided by N, as the database works out its own.
    // Candidates still come from the database's own index and records.
    std::optional<SparseStatistics> sparse_statistics;
};

// One returned hit.
struct SearchResult {
    std::string ns;
    std::string id;
    float score = 0.0f;         // the fused score
    float dense_score = 0.0f;   // dense similarity
    float sparse_score = 0.0f;  // BM25 score
    std::optional<std::uint64_t> dense_rank;   // 1-based, absent when dense_score <= 0
    std::optional<std::uint64_t> sparse_rank;  // 1-based, absent when sparse_score <= 0
    std::vector<std::string> matched_terms;    // query terms present in the record
    std::optional<std::string> vector_name;
    MetadataMap metadata;
    std::map<std::string, float, std::less<>> bm25_term_scores;  // per matched term
};

struct SearchOutcome {
    std::vector<SearchResult> results;
    std::string fusion;  // "linear" or "rrf"
    std::uint64_t ann_candidate_count = 0;
    std::uint64_t considered_count = 0;
    std::uint64_t fetch_k = 0;
    std::uint64_t sparse_candidate_count = 0;
    std::uint64_t wal_entries_replayed = 0;
    std::uint64_t effective_dimension = 0;
    std::uint64_t dense_us = 0;
    std::uint64_t sparse_us = 0;
    std::uint64_t fusion_us = 0;
    std::uint64_t total_us = 0;
    // The plan that ran ("exact_scan", "graph", "filtered_graph", "index_candidates",
    // "quantized", "sparse") and why it was chosen.
    std::string plan;
    std::string plan_reason;
    // The planner's estimate of the records in scope that pass the filter (filtered searches).
    std::optional<std::uint64_t> estimated_matches;
    bool used_ann = false;
    bool exact_fallback = false;
    bool mmr_applied = false;
    bool ann_loaded_from_disk = false;
    bool matryoshka_truncated = false;
};

// A multi-vector (MaxSim) search of one space.
struct MultiVectorSearchOptions {
    std::optional<MetadataFilter> filter;
    std::optional<std::string> ns;  // absent: every namespace
    std::uint64_t k = 10;           // 0 means every record
};

struct MultiVectorSearchResult {
    std::string ns;
    std::string id;
    MetadataMap metadata;
    float score = 0.0f;  // the sum over query tokens of the best score against the record's tokens
};

}  // namespace corvasta
