// Tuning of the approximate (HNSW) indexes (held per open handle; every open starts from the
// defaults) and the kinds of payload index.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "corvasta/error.h"

namespace corvasta {

struct IndexConfig {
    std::uint64_t m = 16;                 // graph connections per node
    std::uint64_t ef_construction = 200;  // build-time beam width
    std::optional<std::uint64_t> ef_search;  // query-time beam width; absent: max(ef_construction, wanted)
    std::uint64_t parallel_insert_threshold = 256;  // builds and appends of this many vectors insert in parallel
    std::uint8_t tombstone_rebuild_pct = 30;        // an index past this percent of tombstoned points is rebuilt
    std::uint64_t segment_size_threshold = 50000;   // points at which appends start a new segment

    // The first invalid field, with its message; m is also bounded by what the graph supports.
    Status validate() const;

    friend bool operator==(const IndexConfig&, const IndexConfig&) = default;
};

// The kinds of payload index: exact string values, or ordered numbers.
enum class PayloadIndexType : std::uint8_t { Keyword = 1, Numeric = 2 };
// "keyword", "string", "text" or "numeric", "number", "int", "integer", "float" in any ASCII case.
Result<PayloadIndexType> payload_index_type_from_name(std::string_view name);
// "keyword" or "numeric".
std::string_view payload_index_type_name(PayloadIndexType type) noexcept;

}  // namespace corvasta
