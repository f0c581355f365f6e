// Bringing the derived indexes in line with the records after an open.
#pragma once

#include "storage/db_state.h"

namespace corvasta {

// Loads each index from its sidecar when it still matches the records, and rebuilds it
// otherwise. Never fails: a missing, stale or damaged sidecar only costs a rebuild.
void startup_load_indexes(DbState& db);

}  // namespace corvasta
