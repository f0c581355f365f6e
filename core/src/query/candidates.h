// The candidates step of a search: the records worth scoring exactly, proposed by the
// indexes. Dense candidates come from an approximate index of the searched scope, sparse
// ones from the BM25 postings, and a payload index narrows a filtered search; the exact scan
// then scores the union (or every record when no index can answer).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvasta/filter.h"
#include "corvasta/search.h"
#include "query/read_view.h"

namespace corvasta {

using EntryList = std::vector<const RecordEntry*>;

// Dense candidates for `query` from an index of the scope (namespace or all namespaces) and
// vector name ("" for the default vector), closest first, for a pool of `pool` records.
// Nothing means no index can answer: the search scans every record exactly.
std::optional<EntryList> dense_candidates(const ReadView& db, const DenseVector& query, std::uint64_t pool,
                                          NamespaceScope ns, std::string_view vector_name);

// Dense candidates for `query` from the quantized codes of the default vectors (every
// namespace), best first, for a pool of `pool` records; nothing without a built index.
std::optional<EntryList> quantized_candidates(const ReadView& db, const DenseVector& query, std::uint64_t pool);

// The best documents of a sparse query as record keys, best first (ranked with the `given`
// statistics when there are some), cut for a pool of `pool` records.
std::vector<RecordKey> sparse_candidates(const ReadView& db, const SparseVector& query, std::uint64_t pool,
                                         NamespaceScope ns, const GivenBm25* given = nullptr);

// The records a payload index proposes for `filter` (a superset of the matches; each is
// still checked against the whole filter), or nothing when no index can answer it. In key
// order when `key_order`, else in no particular order.
std::optional<EntryList> payload_candidates(const ReadView& db, const MetadataFilter* filter, NamespaceScope ns,
                                            bool key_order);

struct Candidates {
    // The entries to score, without repeats; absent: every record.
    std::optional<EntryList> list;
    std::string plan;
    std::string plan_reason;
    std::optional<std::uint64_t> estimated_matches;
    bool used_ann = false;
    std::uint64_t ann_count = 0;
    std::uint64_t sparse_count = 0;
    std::uint64_t dense_us = 0;
    std::uint64_t sparse_us = 0;
};

// Every stage for one search. `dense` is the dense query when one is given; an index answers
// only for the full dimension (`truncated` searches scan). `given`: the statistics the sparse
// candidates are ranked with instead of the index's own, or null.
Candidates gather_candidates(const ReadView& db, const DenseVector* dense, bool truncated,
                             const SparseVector* sparse, const HybridSearchOptions& opt, std::uint64_t pool,
                             NamespaceScope ns, const GivenBm25* given);

}  // namespace corvasta
