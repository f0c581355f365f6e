// Multi-vector (late-interaction) search: records of one space ranked by MaxSim against a
// list of query tokens. For each query token the best score against the record's tokens
// counts, and the maxima are summed. A two-bit quantized index of the space, when built,
// pre-selects the records to score; scoring is always exact.
#pragma once

#include <span>
#include <string_view>
#include <vector>

#include "corvasta/search.h"
#include "query/read_view.h"

namespace corvasta {

// Validation ("multi-vector space name must not be empty", "query_tokens must not be
// empty"; the open check is the caller's), candidates, exact MaxSim, best first.
Result<std::vector<MultiVectorSearchResult>> search_multi_vector(const ReadView& db, std::string_view space,
                                                                 const std::vector<DenseVector>& query_tokens,
                                                                 const MultiVectorSearchOptions& options);

// The exact MaxSim of `query` against `doc` under `metric`: for each query token the maximum
// of metric.score over the document's tokens (from -inf; a NaN never raises it), summed in
// query order in f32; 0 for a document without tokens. Tokens of unequal lengths compare
// their common prefix.
float maxsim(DistanceMetric metric, std::span<const DenseVector> query, const TokenVectors& doc);

}  // namespace corvasta
