/*
 * Sizes and runs an approximate query when the scope has a large enough index, and returns nothing
 * otherwise so that the search scans exactly.
 */
#include "query/dense_candidates.h"

#include <algorithm>

#include "index/ann_catalog.h"

namespace corvasta {

std::optional<DenseCandidates> find_dense_candidates(const DbState& db, const DenseVector& query, std::uint64_t pool,
                                                     NamespaceScope ns, std::string_view vector_name) {
    const AnnIndex* index = db.ann.find(ns, vector_name);
    if (!index) return std::nullopt;
    // An index pays only from 128 live points on; below that the exact scan is as fast.
    const std::uint64_t live = index->live();
    if (live < 128) return std::nullopt;
    // Eight candidates per pool record and at least 64: with 1000 live points a pool of 20 asks
    // for 160. A product that would overflow saturates and is then capped at the live count.
    const std::uint64_t by_pool = std::max<std::uint64_t>(64, pool > UINT64_MAX / 8 ? UINT64_MAX : 8 * std::max<std::uint64_t>(pool, 1));
    const std::uint64_t want = live <= 256 ? live : std::min(live, by_pool);
    const std::uint64_t ef = std::max(db.index_config.ef_search.value_or(db.index_config.ef_construction), want);
    return DenseCandidates{ann_query(*index, query, want, ef)};
}

}  // namespace corvasta
