// The Database methods of the indexes (HNSW and payload) and the index-configuration arguments.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>

#include "corvasta/index_config.h"
#include "py_database.h"

namespace corvasta::py {

// The six index-configuration arguments (of set_index_config and the bulk-ingest methods),
// each None (keep the current value) or a value.
struct ConfigArgs {
    std::optional<std::uint64_t> m, ef_construction, ef_search, parallel_insert_threshold, segment_size_threshold;
    std::optional<std::uint64_t> tombstone_rebuild_pct;

    bool any() const {
        return m || ef_construction || ef_search || parallel_insert_threshold || segment_size_threshold ||
               tombstone_rebuild_pct;
    }
    // The configuration `c` with every given field replaced.
    IndexConfig merged_into(IndexConfig c) const;
};

// Extracts the six arguments (tombstone_rebuild_pct: 0 to 255 at this boundary).
ConfigArgs config_args(nanobind::handle m, nanobind::handle ef_construction, nanobind::handle ef_search,
                       nanobind::handle parallel_insert_threshold, nanobind::handle tombstone_rebuild_pct,
                       nanobind::handle segment_size_threshold);

void register_indexes(nanobind::class_<PyDatabase>& cls);

}  // namespace corvasta::py
