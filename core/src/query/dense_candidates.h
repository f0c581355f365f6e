// The dense candidate stage of a search: approximate indexes propose the records worth
// scoring exactly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "corvasta/database.h"
#include "storage/db_state.h"

namespace corvasta {

struct DenseCandidates {
    std::vector<const RecordEntry*> entries;  // closest first
};

// Candidates for `query` from an index of the searched scope (namespace or all namespaces)
// and vector name ("" for the default vector), `pool` being the candidate pool size. Nothing
// means no index can answer: the search scans every record exactly.
std::optional<DenseCandidates> find_dense_candidates(const DbState& db, const DenseVector& query,
                                                     std::uint64_t pool, NamespaceScope ns,
                                                     std::string_view vector_name);

}  // namespace corvasta
