// Hybrid search over one view of a database.
#pragma once

#include "corvasta/error.h"
#include "corvasta/search.h"
#include "query/read_view.h"

namespace corvasta {

// Searches the namespace `ns` (absent: every namespace) with a dense query, a sparse query
// or both (either may be null, not both). Scores are exact whatever the candidates came from.
// The statistics that describe the database rather than the search (log entries replayed,
// indexes loaded from disk) are the caller's.
Result<SearchOutcome> hybrid_search(const ReadView& db, const DenseVector* dense, const SparseVector* sparse,
                                    HybridSearchOptions opt, NamespaceScope ns);

}  // namespace corvasta
