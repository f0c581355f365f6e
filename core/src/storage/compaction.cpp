#include "storage/compaction.h"

#include <algorithm>
#include <vector>

#include "corvasta/snapshot.h"
#include "storage/write_path.h"

namespace corvasta {

Status compact_inner(DbState& db) {
    // Expired records leave memory first; the snapshot below no longer holds them.
    const double now = now_seconds();
    std::vector<RecordMap::iterator> expired;
    for (auto it = db.records.begin(); it != db.records.end(); ++it) {
        if (it->second.is_expired(now)) expired.push_back(it);
    }
    for (auto it : expired) {
        if (!db.payload.empty()) db.payload.remove(*it);
        db.records.erase(it);
    }

    CV_TRY(write_snapshot_file(db.path, db.dimension, db.metric, db.records));
    CV_TRY(clear_wal(db));
    db.replayed_wal_entries = 0;
    const bool any_terms = std::any_of(db.records.begin(), db.records.end(),
                                       [](const auto& e) { return !e.second.sparse.empty(); });
    CV_TRY(db.sparse.persist(sparse_index_path(db.path), any_terms));
    return {};
}

}  // namespace corvasta
