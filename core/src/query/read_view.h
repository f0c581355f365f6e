// What one read borrows from an open database: the records and the derived indexes that
// answer for them. The view is made under the database's shared lock and lives no longer.
#pragma once

#include <cstddef>
#include <cstdint>

#include "corvasta/index_config.h"
#include "corvasta/metric.h"
#include "corvasta/record.h"
#include "index/ann_catalog.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "index/vector_arena.h"
#include "quant/quant_rows.h"
#include "query/scan_cache.h"

namespace corvasta {

struct ReadView {
    const RecordMap& records;
    std::size_t records_with_expiry;  // records whose expires_at is set (expired or not)
    std::uint64_t dimension;
    DistanceMetric metric;
    const IndexConfig& index_config;
    const AnnCatalog& ann;
    const SparseIndex& sparse;
    const PayloadIndexes& payload;
    const VectorArena& arena;  // the default vectors of the records, one row each
    const ScanCache& scan_cache;
    const quant::QuantizedRows* quantized = nullptr;  // the dense quantized index, when built
    const quant::MultiVectorRowsBySpace* multi_vector_quantized = nullptr;  // built two-bit indexes
};

}  // namespace corvasta
