// Compaction: expired records purged, a fresh snapshot of memory, an empty log, rewritten
// sidecars.
#pragma once

#include "database/db_state.h"

namespace corvasta {

// The caller has checked that the database is open and writable.
Status compact_inner(DbState& db);

}  // namespace corvasta
