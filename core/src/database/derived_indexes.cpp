#include "database/derived_indexes.h"

#include <algorithm>
#include <bit>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>

#include "base/log.h"
#include "base/stop_check.h"
#include "database/quantization.h"
#include "storage/fs.h"

namespace corvasta {
namespace {

// A step reported at INFO when it took long enough to be noticed (or `always`), at DEBUG
// otherwise; `what()` is formatted only when the message is wanted.
constexpr double kSlowStepSeconds = 0.1;

template <class What>
void report_step(const logging::Stopwatch& watch, What&& what, bool always = false) {
    const LogLevel level = always || watch.seconds() >= kSlowStepSeconds ? LogLevel::Info : LogLevel::Debug;
    if (logging::enabled(level)) logging::emit(level, what() + " in " + watch.text());
}

std::string ann_points_text(const AnnCatalog& catalog) {
    const auto [live, dead] = ann_tombstone_stats(catalog);
    return std::to_string(catalog.distinct().size()) + " graphs, " + std::to_string(live) + " points";
}

// The same terms with bit-identical weights: the record's place in the sparse index stays.
bool same_terms(const SparseVector& a, const SparseVector& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x.first == y.first && std::bit_cast<std::uint32_t>(x.second) == std::bit_cast<std::uint32_t>(y.second);
    });
}

// The caller stopped a build of the ANN indexes: what was built is dropped (a graph stopped
// midway holds points that were never linked), searches scan exactly, and the rebuild waits
// for the next compaction or open.
void ann_build_stopped(DbState& db) {
    db.ann.clear();
    db.stale.ann = true;
    db.stale.ann_deferred = true;
    db.ann_loaded_from_disk = false;
    db.saved.ann = false;
    logging::emit(LogLevel::Info, db.path + ": the HNSW graphs were not built (interrupted); searches scan every "
                                            "record until the next compaction or open builds them");
}

}  // namespace

SparseChange note_sparse(const RecordMap& records, const WalBatch& batch) {
    SparseChange c;
    // Views into the batch, which outlives this call.
    std::unordered_set<RecordKeyView, RecordKeyHash, RecordKeyEq> seen;
    for (const auto& op : batch) {
        const auto* upsert = std::get_if<WalUpsert>(&op);
        if (!upsert && !std::holds_alternative<WalDelete>(op)) continue;  // metadata and TTLs keep the terms
        const RecordKeyView key = wal_op_key(op);
        auto existing = records.find(key);
        const bool had_terms = existing != records.end() && !existing->second.sparse().empty();
        if (!had_terms && !(upsert && !upsert->record.sparse.empty())) continue;
        if (batch.size() > 1 && !seen.insert(key).second) continue;  // noted as it was before the batch
        c.touched.push_back({RecordKey{std::string(key.ns), std::string(key.id)},
                             had_terms ? existing->second.sparse() : SparseVector{}});
    }
    return c;
}

void sparse_applied(DbState& db, SparseChange change) {
    const std::uint64_t count_before = db.sparse.document_count();
    bool changed = false;
    for (auto& t : change.touched) {
        auto now = db.records.find(t.key.view());
        if (now != db.records.end() && same_terms(now->second.sparse(), t.before)) continue;
        // remove() and add() count the record in N; records that were not there before, or
        // are not there now, are counted by the record count below. Without terms before, the
        // record was no document.
        if (!t.before.empty()) db.sparse.remove(t.key.view(), t.before);
        db.sparse.add(t.key, now != db.records.end() ? now->second.sparse() : SparseVector{});
        changed = true;
    }
    db.sparse.count_records(db.records.size());
    if (changed || db.sparse.document_count() != count_before) {
        db.sparse_loaded_from_disk = false;
        db.saved.sparse = false;
    }
}

BatchChange note_batch(const RecordMap& records, const WalBatch& batch) {
    BatchChange c;
    c.records_before = records.size();
    c.sparse = note_sparse(records, batch);
    bool all_upsert_or_delete = true;
    bool any_key_exists = false;
    bool all_delete = !batch.empty();
    for (const auto& op : batch) {
        const bool is_upsert = std::holds_alternative<WalUpsert>(op);
        const bool is_delete = std::holds_alternative<WalDelete>(op);
        if (!is_delete) all_delete = false;
        if (!is_upsert && !is_delete) {
            all_upsert_or_delete = false;
            continue;
        }
        c.vector_change = true;
        if (records.find(wal_op_key(op)) != records.end()) any_key_exists = true;
    }
    c.pure_insertion = all_upsert_or_delete && !any_key_exists;
    c.pure_deletion = all_delete;
    for (const auto& op : batch) {
        if (const auto* m = std::get_if<WalUpdateMetadata>(&op)) {
            c.metadata_updated.push_back(RecordKey{m->ns, m->id});
            continue;
        }
        const auto* u = std::get_if<WalUpsert>(&op);
        if (!u && !std::holds_alternative<WalDelete>(op)) continue;
        if (!c.pure_insertion) {
            auto it = records.find(wal_op_key(op));
            if (it != records.end()) c.deleted.push_back(&*it);
        }
        if (u) c.inserted.push_back(u->record.key());
    }
    return c;
}

void before_applying(DbState& db, const BatchChange& change) {
    if (change.vector_change && !change.pure_insertion && !db.stale.ann) {
        ann_drain_pending(db.ann, db.metric, db.index_config);
    }
    // The dense quantized index holds record entries: it goes before a batch that may erase
    // one (batch_applied then rebuilds it, or leaves the rebuild pending).
    if (change.vector_change && !change.pure_insertion) drop_quantized_for_rebuild(db);
}

void merge_batch_changes(BatchChange& into, BatchChange&& next) {
    into.vector_change = into.vector_change || next.vector_change;
    into.pure_insertion = into.pure_insertion && next.pure_insertion;
    into.pure_deletion = into.pure_deletion && next.pure_deletion;
    // A key written by an earlier batch and replaced by a later one is noted as deleted by the
    // later one while the indexes do not hold it yet: tombstoning finds nothing, and the
    // append takes its last vector.
    into.inserted.insert(into.inserted.end(), std::make_move_iterator(next.inserted.begin()),
                         std::make_move_iterator(next.inserted.end()));
    into.deleted.insert(into.deleted.end(), next.deleted.begin(), next.deleted.end());
    into.metadata_updated.insert(into.metadata_updated.end(), std::make_move_iterator(next.metadata_updated.begin()),
                                 std::make_move_iterator(next.metadata_updated.end()));
}

namespace {

void follow_batch(DbState& db, BatchChange change) {
    // The records the batch wrote, each once (a batch may upsert a key twice), in batch order;
    // a key it wrote and then deleted is gone.
    std::vector<const RecordEntry*> written;
    if (change.vector_change) {
        sparse_applied(db, std::move(change.sparse));
        written.reserve(change.inserted.size());
        std::unordered_set<const RecordEntry*> seen;
        const bool may_repeat = change.inserted.size() > 1;  // a single write needs no set
        for (const auto& k : change.inserted) {
            auto it = db.records.find(k.view());
            if (it != db.records.end() && (!may_repeat || seen.insert(&*it).second)) written.push_back(&*it);
        }
        const std::size_t created =
            db.records.size() > change.records_before ? db.records.size() - change.records_before : 0;
        if (created > change.records_before) {
            // More new records than there were: rebuilt in parallel, as one segment.
            db.stale.ann = true;
        } else if (!db.stale.ann) {
            // Old points first: an entry freed by a delete may hold a record the batch wrote.
            if (!change.deleted.empty()) ann_tombstone(db.ann, change.deleted);
            if (!written.empty()) {
                const logging::Stopwatch watch;
                StopCheck stop(db.interrupt);
                ann_append(db.ann, written, db.records, db.arena, db.metric, db.index_config, &stop);
                if (stop.stopped()) {
                    ann_build_stopped(db);
                } else if (written.size() >= 1000 || watch.seconds() >= kSlowStepSeconds) {
                    report_step(watch, [&] {
                        return db.path + ": added " + std::to_string(written.size()) + " vectors to the HNSW graphs (" +
                               ann_points_text(db.ann) + ")";
                    });
                }
            }
            if (!change.deleted.empty() && ann_tombstones_exceed(db.ann, db.index_config.tombstone_rebuild_pct)) {
                db.stale.ann = true;
            }
        }
        db.ann_loaded_from_disk = false;
        db.saved.ann = false;
    }
}

}  // namespace

void batch_applied(DbState& db, BatchChange change, Quantized quantized) {
    const bool vector_change = change.vector_change;
    follow_batch(db, std::move(change));
    if (!vector_change) return;
    if (quantized == Quantized::Retrain) {
        retrain_quantized(db);
    } else {
        drop_quantized_for_rebuild(db);
    }
    refresh_stale(db, Refresh::ForSearch);
}

void replayed_batch_applied(DbState& db, BatchChange change) { follow_batch(db, std::move(change)); }

void ann_config_changed(DbState& db) {
    db.stale.ann = true;
    refresh_stale(db, Refresh::ForSearch);
}

void refresh_stale(DbState& db, Refresh scope) {
    // Indexes with tombstones refer to records that are gone: never saved as they are. Their
    // tombstoned points are taken out (a repair of the lists that name them); an index whose
    // repair fails is rebuilt.
    if (scope == Refresh::ForPersist && !db.stale.ann) ann_drain_pending(db.ann, db.metric, db.index_config);
    if (scope == Refresh::ForPersist && !db.stale.ann && ann_has_tombstones(db.ann)) {
        const logging::Stopwatch watch;
        const std::uint64_t dead = ann_tombstone_stats(db.ann).second;
        if (!ann_remove_tombstones(db.ann).ok()) db.stale.ann = true;
        report_step(watch, [&] {
            return db.path + ": removed " + std::to_string(dead) + " deleted points from the HNSW graphs";
        });
        db.ann_loaded_from_disk = false;
        db.saved.ann = false;
    }
    // A stopped build is not started again by the writes after it, only by compaction.
    if (db.stale.ann && !(db.stale.ann_deferred && scope == Refresh::ForSearch)) {
        const logging::Stopwatch watch;
        StopCheck stop(db.interrupt);
        rebuild_ann(db.ann, db.records, db.arena, db.metric, db.index_config, &stop);
        if (stop.stopped()) {
            ann_build_stopped(db);
            if (scope == Refresh::ForPersist) rebuild_pending_quantized(db);
            return;
        }
        report_step(watch, [&] { return db.path + ": built the HNSW graphs (" + ann_points_text(db.ann) + ")"; },
                    !db.ann.distinct().empty());
        db.stale.ann = false;
        db.stale.ann_deferred = false;
        db.ann_loaded_from_disk = false;
        db.saved.ann = false;
    }
    if (scope == Refresh::ForPersist) rebuild_pending_quantized(db);
}

void show_arena(DbState& db) {
    // The arena always holds every record's vector: a scan asking for it only makes it shown
    // (and saved with the next compaction).
    if (!db.arena_shown) db.saved.arena = false;
    db.arena_shown = true;
}

Status persist_sidecars(DbState& db, Sidecars which) {
    // Stale indexes (a stopped build) are not saved: the next open rebuilds them.
    if (which.ann && !db.saved.ann && !db.stale.ann) {
        const logging::Stopwatch watch;
        CV_TRY(persist_ann_to_disk(db.path, db.ann));
        db.saved.ann = true;
        report_step(watch, [&] { return db.path + ": saved the HNSW graphs (" + ann_points_text(db.ann) + ")"; });
    }
    if (which.sparse && !db.saved.sparse) {
        const logging::Stopwatch watch;
        CV_TRY(db.sparse.persist(sparse_index_path(db.path), any_sparse_terms(db.records)));
        db.saved.sparse = true;
        report_step(watch, [&] { return db.path + ": saved the sparse index"; });
    }
    // A sidecar saved while the arena holds the snapshot's records names that snapshot, which
    // spares the next open a comparison of every row.
    const std::uint64_t tie = db.snapshot_outdated ? 0 : db.snapshot_id;
    if (which.arena && db.saved.arena && db.arena_shown && tie != 0) {
        // Saved before, and the snapshot written since holds the same vectors.
        if (!VectorArena::tie_sidecar(vector_arena_path(db.path), tie).ok()) db.saved.arena = false;
    }
    if (which.arena && !db.saved.arena) {
        if (db.arena_shown) {
            const logging::Stopwatch watch;
            CV_TRY(db.arena.persist(vector_arena_path(db.path), tie));
            report_step(watch, [&] { return db.path + ": saved the vector arena"; });
        } else {
            (void)fs::remove_file_if_exists(vector_arena_path(db.path));
        }
        db.saved.arena = true;
    }
    return {};
}

namespace {

// Why a sidecar's file could not be used: it is missing or unreadable (`error`).
std::string unreadable(const std::string& file, const CorvastaError& error) {
    return fs::exists(file) ? "cannot be read: " + error.to_string() : "the file is missing";
}

SidecarReport sidecar_report(std::string index, std::string file, SidecarReport::State state,
                             std::string reason = {}) {
    return SidecarReport{std::move(index), std::move(file), state, std::move(reason)};
}

SidecarReport load_sparse(DbState& db) {
    db.sparse_loaded_from_disk = false;
    const std::string file = sparse_index_path(db.path);
    if (!any_sparse_terms(db.records)) {
        // No terms need no file.
        db.sparse.reset_without_terms(db.records.size());
        return sidecar_report("sparse", {}, SidecarReport::State::Absent);
    }
    auto loaded = SparseIndex::load(file);
    if (loaded.ok() && loaded->describes(db.records)) {
        db.sparse = std::move(*loaded);
        db.sparse_loaded_from_disk = true;
        db.saved.sparse = true;
        return sidecar_report("sparse", file, SidecarReport::State::Loaded);
    }
    std::string why = loaded.ok() ? "it describes other records" : unreadable(file, loaded.error());
    const logging::Stopwatch watch;
    db.sparse.rebuild(db.records);
    report_step(watch, [&] { return db.path + ": rebuilt the sparse index at open (" + file + ": " + why + ")"; },
                true);
    return sidecar_report("sparse", file, SidecarReport::State::Rebuilt, std::move(why));
}

SidecarReport load_payload_definitions(DbState& db) {
    const std::string file = payload_index_path(db.path);
    if (!fs::exists(file)) {
        db.payload.install(PayloadDefinitions{}, db.records);
        return sidecar_report("payload", {}, SidecarReport::State::Absent);
    }
    auto defs = PayloadIndexes::load(file);
    // A damaged definitions file is ignored as a whole: the database opens without indexes.
    const logging::Stopwatch watch;
    db.payload.install(defs.ok() ? std::move(*defs) : PayloadDefinitions{}, db.records);
    if (!defs.ok()) {
        std::string why = unreadable(file, defs.error());
        logging::emit(LogLevel::Info, db.path + ": opened without payload indexes (" + file + ": " + why + ")");
        return sidecar_report("payload", file, SidecarReport::State::Ignored, std::move(why));
    }
    report_step(watch, [&] { return db.path + ": built the payload indexes"; });
    return sidecar_report("payload", file, SidecarReport::State::Loaded);
}

SidecarReport load_arena(DbState& db) {
    // The vectors come from the snapshot; the sidecar only says whether the arena was shown
    // when it was saved, and counts only when it holds exactly what the snapshot gave (which
    // a sidecar naming this snapshot does by how it was saved).
    db.arena_shown = false;
    const std::string file = vector_arena_path(db.path);
    if (!fs::exists(file)) return sidecar_report("arena", {}, SidecarReport::State::Absent);
    const Status matches = db.arena.matches_sidecar(file, db.records, db.snapshot_id);
    if (matches.ok()) {
        db.arena_shown = true;
        db.saved.arena = true;
        return sidecar_report("arena", file, SidecarReport::State::Loaded);
    }
    // The arena was built from the snapshot instead; it is shown again once a scan asks for
    // it, and the next save removes the file.
    std::string why = unreadable(file, matches.error());
    logging::emit(LogLevel::Info, db.path + ": the vector arena was built from the records (" + file + ": " + why + ")");
    return sidecar_report("arena", file, SidecarReport::State::Rebuilt, std::move(why));
}

}  // namespace

void load_at_open(DbState& db, std::future<AnnPreloadPtr> ann_files) {
    db.records_with_expiry = static_cast<std::size_t>(std::count_if(
        db.records.begin(), db.records.end(), [](const auto& e) { return e.second.expires_at.has_value(); }));
    // The loads below read the records and each fills a member of its own, so the ANN
    // indexes (their graphs mostly read ahead by the open) are matched to the records on a
    // second thread while the rest loads here.
    const logging::Stopwatch watch;
    std::optional<std::thread> ann_loader;
    std::optional<AnnCatalog> loaded_ann;
    std::string ann_why;
    const auto load_ann = [&db, &loaded_ann, &ann_files, &ann_why] {
        loaded_ann = load_ann_from_disk(db.path, db.records, db.arena, db.metric, ann_files.valid() ? ann_files.get() : nullptr,
                                        &ann_why);
    };
    try {
        ann_loader.emplace(load_ann);
    } catch (const std::system_error&) {
        load_ann();  // no thread to be had: load here
    }
    db.open_report.clear();
    SidecarReport sparse = load_sparse(db);
    SidecarReport arena = load_arena(db);
    SidecarReport payload = load_payload_definitions(db);
    if (ann_loader) ann_loader->join();
    db.ann_loaded_from_disk = loaded_ann.has_value();
    db.saved.ann = loaded_ann.has_value();
    const std::string manifest = ann_manifest_path(db.path);
    if (loaded_ann) {
        db.ann = std::move(*loaded_ann);
        db.open_report.push_back(sidecar_report("ann", manifest, SidecarReport::State::Loaded));
        report_step(watch, [&] { return db.path + ": loaded the HNSW graphs (" + ann_points_text(db.ann) + ")"; },
                    !db.ann.distinct().empty());
    } else {
        if (!db.records.empty()) db.stale.ann = true;
        // Whether graphs were needed at all is known once they are built (opened).
        db.open_report.push_back(sidecar_report("ann", manifest, SidecarReport::State::Rebuilt, ann_why));
    }
    db.open_report.push_back(std::move(sparse));
    db.open_report.push_back(std::move(arena));
    db.open_report.push_back(std::move(payload));
}

bool opened(DbState& db) {
    const bool rebuild = db.stale.ann;
    refresh_stale(db, Refresh::ForSearch);
    // Stopped in a graph build (here or in the replay): the open goes no further.
    if (db.stale.ann_deferred) return false;
    for (SidecarReport& r : db.open_report) {
        if (r.index != "ann" || r.state != SidecarReport::State::Rebuilt) continue;
        if (db.ann.distinct().empty() && !fs::exists(r.file)) {
            // Too few vectors for a graph, and no file: nothing was missing.
            r = sidecar_report("ann", {}, SidecarReport::State::Absent);
        } else if (rebuild) {
            logging::emit(LogLevel::Info, db.path + ": the saved HNSW graphs were not used and were rebuilt (" +
                                              r.reason + ")");
        }
    }
    load_quantized_at_open(db);
    return true;
}

void quantization_enabled(DbState& db, const QuantizationConfig& config) {
    db.quantization = config;
    rebuild_quantized_index(db);
    db.quantized_rebuild_pending = false;
}

void quantization_disabled(DbState& db) {
    db.quantization.reset();
    db.quantized.reset();
    db.quantized_rebuild_pending = false;
}

void multi_vector_quantization_enabled(DbState& db, std::string_view space, std::uint64_t rescore_multiplier) {
    db.multi_vector_quantization.insert_or_assign(std::string(space), rescore_multiplier);
    rebuild_multi_vector_quantized_index(db, space);
}

void multi_vector_quantization_disabled(DbState& db, std::string_view space) {
    if (auto it = db.multi_vector_quantization.find(space); it != db.multi_vector_quantization.end()) {
        db.multi_vector_quantization.erase(it);
    }
    if (auto it = db.multi_vector_quantized.find(space); it != db.multi_vector_quantized.end()) {
        db.multi_vector_quantized.erase(it);
    }
}

void release_indexes(DbState& db) {
    clear_quantization(db);
    db.payload.clear();
    db.ann.clear();
    db.ann_loaded_from_disk = false;
    db.arena.reset(0);
    db.arena_shown = false;
    db.stale = StaleIndexes{};
    db.saved = SavedSidecars{};
    db.sparse.reset_without_terms(0);
    db.sparse_loaded_from_disk = false;
}

}  // namespace corvasta
