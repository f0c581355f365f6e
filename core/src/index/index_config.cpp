#include "corvasta/index_config.h"

namespace corvasta {

Status IndexConfig::validate() const {
    if (m == 0) return CorvastaError::invalid_format("IndexConfig.m must be >= 1");
    if (ef_construction == 0) return CorvastaError::invalid_format("IndexConfig.ef_construction must be >= 1");
    if (ef_search && *ef_search == 0) {
        return CorvastaError::invalid_format("IndexConfig.ef_search must be >= 1 when set");
    }
    if (tombstone_rebuild_pct > 100) {
        return CorvastaError::invalid_format("IndexConfig.tombstone_rebuild_pct must be in 0..=100");
    }
    if (segment_size_threshold == 0) {
        return CorvastaError::invalid_format("IndexConfig.segment_size_threshold must be >= 1");
    }
    // The graph keeps at most 256 links per node: a larger m is refused here, before any
    // build could fail on it.
    if (m > 256) return CorvastaError::invalid_format("IndexConfig.m must be <= 256");
    return {};
}

}  // namespace corvasta
