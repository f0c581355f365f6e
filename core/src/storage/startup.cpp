#include "storage/startup.h"

#include <algorithm>
#include <optional>
#include <system_error>
#include <thread>

#include "corvasta/fs.h"
#include "index/ann_persist.h"

namespace corvasta {

namespace {

void load_sparse(DbState& db) {
    const bool any_terms = std::any_of(db.records.begin(), db.records.end(),
                                       [](const auto& e) { return !e.second.sparse.empty(); });
    if (db.replayed_wal_entries != 0 || !any_terms) {
        // Replayed writes make the sidecar describe other records; no terms need no file.
        if (any_terms) {
            db.sparse.rebuild(db.records);
        } else {
            db.sparse.reset_without_terms(db.records.size());
        }
        return;
    }
    auto loaded = SparseIndex::load(sparse_index_path(db.path));
    if (loaded.ok() && loaded->document_count() == db.records.size()) {
        db.sparse = std::move(*loaded);
    } else {
        db.sparse.rebuild(db.records);
    }
}

void load_payload_definitions(DbState& db) {
    auto defs = PayloadIndexes::load(payload_index_path(db.path));
    // A damaged definitions file is ignored as a whole: the database opens without indexes.
    db.payload.install(defs.ok() ? std::move(*defs) : PayloadDefinitions{}, db.records);
}

void load_arena(DbState& db) {
    db.arena.reset();
    if (db.replayed_wal_entries != 0) {
        // The sidecar was written before the replayed writes.
        db.arena_stale = true;
        return;
    }
    db.arena_stale = false;
    if (!fs::exists(vector_arena_path(db.path))) return;
    auto loaded = VectorArena::load(vector_arena_path(db.path), db.records, db.dimension);
    if (loaded.ok()) {
        db.arena = std::move(*loaded);
    } else {
        db.arena_stale = true;
    }
}

}  // namespace

void startup_load_indexes(DbState& db, std::future<AnnPreloadPtr> ann_files) {
    db.records_with_expiry = static_cast<std::size_t>(std::count_if(
        db.records.begin(), db.records.end(), [](const auto& e) { return e.second.expires_at.has_value(); }));
    // The loads below read the records and each fills a member of its own, so the ANN
    // indexes (their graphs mostly read ahead by the open) are matched to the records on a
    // second thread while the rest loads here. The ANN load is tried even after a log
    // replay: the key signatures decide.
    std::optional<std::thread> ann_loader;
    bool ann_loaded = false;
    const auto load_ann = [&db, &ann_loaded, &ann_files] {
        ann_loaded = try_load_ann_from_disk(db, ann_files.valid() ? ann_files.get() : nullptr);
    };
    try {
        ann_loader.emplace(load_ann);
    } catch (const std::system_error&) {
        load_ann();  // no thread to be had: load here
    }
    load_sparse(db);
    load_arena(db);
    // The quantizers are loaded here.
    load_payload_definitions(db);
    if (ann_loader) ann_loader->join();
    db.ann_loaded_from_disk = ann_loaded;
    if (!db.ann_loaded_from_disk && !db.records.empty()) {
        rebuild_ann(db.ann, db.records, db.metric, db.index_config);
    }
}

}  // namespace corvasta
