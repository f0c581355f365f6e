#include "storage/compaction.h"

#include <algorithm>
#include <vector>

#include "corvasta/fs.h"
#include "corvasta/snapshot.h"
#include "index/ann_persist.h"
#include "storage/write_path.h"

namespace corvasta {

Status compact_inner(DbState& db) {
    // Expired records leave memory first; the snapshot below no longer holds them.
    const double now = now_seconds();
    std::vector<RecordMap::iterator> expired;
    for (auto it = db.records.begin(); it != db.records.end(); ++it) {
        if (it->second.is_expired(now)) expired.push_back(it);
    }
    if (!expired.empty()) {
        // The purged records' points are tombstoned (their entries are about to go), so the
        // indexes are rebuilt below and never saved with points of records that are gone.
        std::vector<const RecordEntry*> gone;
        for (auto it : expired) gone.push_back(&*it);
        ann_tombstone(db.ann, gone);
    }
    for (auto it : expired) {
        if (!db.payload.empty()) db.payload.remove(*it);
        db.records.erase(it);
    }
    db.records_with_expiry -= expired.size();
    if (!expired.empty()) {
        db.records_changed();
        db.arena_stale = true;
    }
    if (ann_has_tombstones(db.ann)) rebuild_ann(db.ann, db.records, db.metric, db.index_config);

    CV_TRY(write_snapshot_file(db.path, db.dimension, db.metric, db.records));
    CV_TRY(clear_wal(db));
    db.replayed_wal_entries = 0;
    CV_TRY(persist_ann_to_disk(db));
    db.ann_sidecar_stale = false;
    const bool any_terms = std::any_of(db.records.begin(), db.records.end(),
                                       [](const auto& e) { return !e.second.sparse.empty(); });
    CV_TRY(db.sparse.persist(sparse_index_path(db.path), any_terms));
    // A stale arena is brought up to date rather than saved stale (or dropped).
    if (db.arena && !db.fresh_arena()) {
        db.arena = VectorArena::rebuild_from(db.records, db.dimension);
        db.arena_stale = false;
    }
    if (db.arena) {
        CV_TRY(db.arena->persist(vector_arena_path(db.path)));
    } else {
        (void)fs::remove_file_if_exists(vector_arena_path(db.path));
    }
    return {};
}

}  // namespace corvasta
