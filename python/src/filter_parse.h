// The filter dictionary language: Python dicts such as {"year": {"$gte": 2000}} turned into
// one core MetadataFilter before any lock is taken.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "corvasta/filter.h"

namespace corvasta::py {

namespace nb = nanobind;

// Deepest nesting of filter dicts accepted; deeper filters are refused with ValueError.
inline constexpr std::size_t kMaxFilterDepth = 256;

MetadataFilter parse_filter_dict(nb::handle dict, std::size_t depth = 1);
std::vector<MetadataFilter> parse_filter_group(nb::handle value, std::size_t depth);
MetadataFilter parse_field_filter(const std::string& field, nb::handle condition, std::size_t depth);
MetadataFilter collapse_filters(std::vector<MetadataFilter> filters, const char* context);
double extract_numeric(nb::handle operand);
std::vector<MetadataValue> extract_metadata_values(nb::handle operand);

// The `filter` argument of a method: None (no filter) or a dict.
std::optional<MetadataFilter> filter_arg(nb::handle obj, const char* name = "filter");

}  // namespace corvasta::py
