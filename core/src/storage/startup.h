// Bringing the derived indexes in line with the records after an open.
#pragma once

#include <future>

#include "index/ann_persist.h"
#include "storage/db_state.h"

namespace corvasta {

// Loads each index from its sidecar when it still matches the records, and rebuilds it
// otherwise. Never fails: a missing, stale or damaged sidecar only costs a rebuild.
// `ann_files`, when valid, delivers the ANN files read ahead (preload_ann_files).
void startup_load_indexes(DbState& db, std::future<AnnPreloadPtr> ann_files = {});

}  // namespace corvasta
