// BM25 corpus statistics as Python dicts ({"documents", "length_sum", "document_frequencies"}),
// both ways, and the module function that adds up those of several databases.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>

#include "corvasta/search.h"

namespace corvasta::py {

namespace nb = nanobind;

// The sparse_statistics argument of a search: None, or a dict as sparse_statistics() or
// merge_sparse_statistics() returns it. Types are checked here; what the values mean is
// checked with the sparse query (sparse_statistics_problem).
std::optional<SparseStatistics> parse_sparse_statistics_arg(nb::handle obj);

nb::dict statistics_to_pydict(const SparseStatistics& s);

// Registers _merge_sparse_statistics(stats), which corvasta.merge_sparse_statistics calls.
void register_sparse_statistics(nb::module_& m);

}  // namespace corvasta::py
