// Every write path run again with a fault at each of its file-system calls.
//
// A scenario is a database made beforehand and a list of steps run on it. A first run counts
// the calls that change files; then, for every call n, a run stops at n (the call and every
// later one fail, nothing more reaches the files) and then either the machine loses power
// (every byte and directory change never synced is gone; in a second walk, unsynced appends
// are torn in half instead) or only the process dies (what reached the operating system
// stays); and a run fails call n alone (ENOSPC or EIO) and carries on. After each, the
// database must open, hold every write that was acknowledged as durable, hold a state that
// some prefix of the steps gives (the failed step whole, in part where it writes several log
// batches, or not at all), have derived indexes that describe exactly its records, and answer
// searches as a database built afresh from its records does.
//
// CORVASTA_FAULT_STRIDE=k walks every k-th call only (for slow builds); CORVASTA_FAULT_LIST=1
// prints each scenario's calls.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include "corvasta/database.h"
#include "database/db_state.h"
#include "fault_fs.h"
#include "index/ann_catalog.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::FaultFs;
using testing::TempDir;

constexpr std::size_t kDim = 8;

struct Model {
    std::map<RecordKey, Record, RecordKeyLess> records;
    std::set<std::string> indexes;
    bool operator==(const Model&) const = default;
};

bool same_record(const Record& a, const Record& b) {
    return a.ns == b.ns && a.id == b.id && a.vector == b.vector && a.vectors == b.vectors && a.sparse == b.sparse &&
           a.metadata == b.metadata && a.expires_at == b.expires_at;
}

bool same_state(const Model& want, const Database& db) {
    const std::vector<Record> got = testing::stored_records(db);
    if (got.size() != want.records.size()) return false;
    auto b = want.records.begin();
    for (auto a = got.begin(); a != got.end(); ++a, ++b) {
        if (!(a->key() == b->first) || !same_record(*a, b->second)) return false;
    }
    std::set<std::string> names;
    for (const auto& [field, type] : db.list_indexes()) names.insert(field);
    return names == want.indexes;
}

Record make_record(const std::string& id, std::uint32_t seed, const std::string& ns = "") {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd;
    Record r;
    r.ns = ns;
    r.id = id;
    r.vector.resize(kDim);
    for (auto& x : r.vector) x = nd(rng);
    // Three records in four carry a named vector too, so that its graphs are written as well.
    if (seed % 4 != 0) {
        DenseVector t(kDim);
        for (auto& x : t) x = nd(rng);
        r.vectors["t"] = std::move(t);
    }
    r.sparse["w" + std::to_string(seed % 7)] = 1.0f + static_cast<float>(seed % 3);
    r.sparse["w" + std::to_string(seed % 5 + 7)] = 0.5f;
    r.metadata["tag"] = MetadataValue::string(seed % 2 ? "a" : "b");
    r.metadata["n"] = MetadataValue::integer(static_cast<std::int64_t>(seed % 10));
    return r;
}

std::vector<Record> make_records(const std::string& prefix, std::size_t n, std::uint32_t seed,
                                 const std::string& ns = "") {
    std::vector<Record> out;
    for (std::size_t i = 0; i < n; ++i) {
        out.push_back(make_record(prefix + std::to_string(i), seed + static_cast<std::uint32_t>(i), ns));
    }
    return out;
}

// Graphs that build fast and are searched exhaustively at this size (every answer is then the
// exact one, whatever the graph's shape).
IndexConfig cheap_graphs() {
    IndexConfig c;
    c.ef_construction = 32;
    c.ef_search = 256;
    return c;
}

// One step of a scenario: what it does to the database, and what it does to the model, in
// the parts the database logs as separate batches (a failed step may leave a prefix of them).
struct Step {
    std::string label;
    std::function<bool(Database&)> run;
    std::vector<std::function<void(Model&)>> parts;
    // Once this step succeeds, every step before it is on stable storage (flush, close).
    bool syncs = false;
};

std::function<void(Model&)> upserting(std::vector<Record> records) {
    return [records = std::move(records)](Model& m) {
        for (const Record& r : records) m.records.insert_or_assign(r.key(), r);
    };
}

std::function<void(Model&)> deleting(std::vector<std::string> ids) {
    return [ids = std::move(ids)](Model& m) {
        for (const auto& id : ids) m.records.erase(RecordKey{"", id});
    };
}

template <typename R>
bool succeeded(const R& r) {
    return r.ok();
}

Step upsert_one(Record r) {
    return {"upsert " + r.id, [r](Database& db) { return db.upsert_record(r).ok(); }, {upserting({r})}};
}

Step insert_many(std::vector<Record> rs) {
    return {"insert_many", [rs](Database& db) { return succeeded(db.insert_many(rs)); }, {upserting(rs)}};
}

Step upsert_many(std::vector<Record> rs) {
    return {"upsert_many", [rs](Database& db) { return succeeded(db.upsert_many(rs)); }, {upserting(rs)}};
}

Step delete_one(const std::string& id) {
    return {"delete " + id, [id](Database& db) { return succeeded(db.delete_in_namespace("", id)); },
            {deleting({id})}};
}

Step delete_in(const std::string& ns, const std::string& id) {
    return {"delete " + ns + "/" + id, [ns, id](Database& db) { return succeeded(db.delete_in_namespace(ns, id)); },
            {[ns, id](Model& m) { m.records.erase(RecordKey{ns, id}); }}};
}

Step delete_many(std::vector<std::string> ids) {
    return {"delete_many", [ids](Database& db) { return succeeded(db.delete_many_in_namespace("", ids)); },
            {deleting(ids)}};
}

Step update_metadata(const std::string& id, const std::string& tag) {
    return {"update_metadata " + id,
            [id, tag](Database& db) {
                MetadataMap m;
                m["tag"] = MetadataValue::string(tag);
                return succeeded(db.update_metadata_in_namespace("", id, std::move(m)));
            },
            {[id, tag](Model& m) {
                auto it = m.records.find(RecordKey{"", id});
                if (it != m.records.end()) it->second.metadata["tag"] = MetadataValue::string(tag);
            }}};
}

Step delete_by_filter_n_below(double bound) {
    return {"delete_by_filter",
            [bound](Database& db) { return succeeded(db.delete_by_filter(std::nullopt, MetadataFilter::lt("n", bound))); },
            {[bound](Model& m) {
                std::erase_if(m.records, [bound](const auto& kv) {
                    auto it = kv.second.metadata.find("n");
                    return it != kv.second.metadata.end() && it->second.is_integer() &&
                           static_cast<double>(it->second.as_integer()) < bound;
                });
            }}};
}

Step apply_operations(std::vector<Record> upserts, std::vector<std::string> removals) {
    return {"apply_operations",
            [upserts, removals](Database& db) {
                std::vector<WriteOperation> ops;
                for (const auto& r : upserts) ops.push_back(WriteOperation::upsert(r));
                for (const auto& id : removals) ops.push_back(WriteOperation::remove("", id));
                return db.apply_operations(std::move(ops)).ok();
            },
            {[upserts, removals](Model& m) {
                upserting(upserts)(m);
                deleting(removals)(m);
            }}};
}

Step bulk_ingest(std::vector<Record> rs, std::size_t batch) {
    Step s{"bulk_ingest", [rs, batch](Database& db) { return succeeded(db.bulk_ingest_with_config(rs, batch, {})); },
           {}};
    for (std::size_t i = 0; i < rs.size(); i += batch) {
        s.parts.push_back(upserting({rs.begin() + static_cast<std::ptrdiff_t>(i),
                                     rs.begin() + static_cast<std::ptrdiff_t>(std::min(rs.size(), i + batch))}));
    }
    return s;
}

Step bulk_ingest_array(const std::string& prefix, std::size_t n, std::uint32_t seed, std::size_t batch) {
    std::vector<Record> rs = make_records(prefix, n, seed);
    std::vector<std::string> ids;
    std::vector<float> flat;
    for (auto& r : rs) {
        ids.push_back(r.id);
        flat.insert(flat.end(), r.vector.begin(), r.vector.end());
        r.vectors.clear();
        r.sparse.clear();
        r.metadata.clear();
    }
    Step s{"bulk_ingest_array",
           [ids, flat, batch](Database& db) {
               return succeeded(db.bulk_ingest_array(ids, flat, kDim, std::nullopt, std::nullopt, batch, std::nullopt));
           },
           {}};
    for (std::size_t i = 0; i < rs.size(); i += batch) {
        s.parts.push_back(upserting({rs.begin() + static_cast<std::ptrdiff_t>(i),
                                     rs.begin() + static_cast<std::ptrdiff_t>(std::min(rs.size(), i + batch))}));
    }
    return s;
}

Step create_index(const std::string& field, PayloadIndexType type) {
    return {"create_index " + field, [field, type](Database& db) { return succeeded(db.create_index(field, type)); },
            {[field](Model& m) { m.indexes.insert(field); }}};
}

Step drop_index(const std::string& field) {
    return {"drop_index " + field, [field](Database& db) { return succeeded(db.drop_index(field)); },
            {[field](Model& m) { m.indexes.erase(field); }}};
}

Step no_change(const std::string& label, std::function<bool(Database&)> run, bool syncs = false) {
    return {label, std::move(run), {[](Model&) {}}, syncs};
}

Step flush() {
    return no_change("flush", [](Database& db) { return db.flush().ok(); }, true);
}

Step compact() {
    return no_change("compact", [](Database& db) { return db.compact().ok(); }, true);
}

Step close() {
    return no_change("close", [](Database& db) { return db.close().ok(); }, true);
}

Step search() {
    return no_change("search", [](Database& db) {
        DenseVector q(kDim, 0.25f);
        HybridSearchOptions o;
        return db.hybrid_search_all_namespaces_with_stats(&q, nullptr, o).ok();
    });
}

Step prepare_for_scan() {
    return no_change("prepare_for_scan", [](Database& db) { return db.prepare_for_scan().ok(); });
}

struct Scenario {
    std::string name;
    // Runs on the real file system in an empty directory; leaves the database closed (or
    // dropped) at `path`.
    std::function<void(const std::string& path, Model&)> setup;
    WalSyncMode mode = WalSyncMode::per_op();
    std::vector<Step> steps;
    bool creates = false;  // the run creates the database (open_or_create) instead of opening it
};

Result<std::unique_ptr<Database>> open_for(const Scenario& sc, const std::string& path) {
    if (sc.creates) return Database::open_or_create(path, kDim, DistanceMetric::Kind::Cosine, std::nullopt);
    return Database::open(path);
}

// The records and payload indexes every scenario starts from: 48 records in the default
// namespace and 36 in "x" (each enough for graphs of its own, beside the global ones), sparse
// terms, two payload indexes, saved and closed.
void base_setup(const std::string& path, Model& m) {
    auto db = std::move(Database::create(path, kDim)).value();
    ASSERT_TRUE(db->set_index_config(cheap_graphs()).ok());
    auto rs = make_records("b", 48, 1000);
    for (auto& r : make_records("x", 36, 2000, "x")) rs.push_back(std::move(r));
    ASSERT_TRUE(db->insert_many(rs).ok());
    upserting(rs)(m);
    ASSERT_TRUE(db->create_index("tag", PayloadIndexType::Keyword).ok());
    ASSERT_TRUE(db->create_index("n", PayloadIndexType::Numeric).ok());
    m.indexes = {"tag", "n"};
    ASSERT_TRUE(db->close().ok());
}

std::vector<Scenario> scenarios() {
    std::vector<Scenario> out;
    Scenario created{"create", [](const std::string&, Model&) {}, WalSyncMode::per_op(),
                     {insert_many(make_records("c", 40, 100)), upsert_one(make_record("c1", 101)),
                      create_index("tag", PayloadIndexType::Keyword), close()}};
    created.creates = true;
    out.push_back(std::move(created));
    out.push_back({"single writes", base_setup, WalSyncMode::per_op(),
                   {upsert_one(make_record("r0", 1)), upsert_one(make_record("b3", 2)), delete_one("b5"),
                    update_metadata("b7", "c"), upsert_one(make_record("r1", 3)), close()}});
    out.push_back({"batches", base_setup, WalSyncMode::per_op(),
                   {insert_many(make_records("m", 20, 200)), upsert_many(make_records("b", 10, 300)),
                    delete_many({"b11", "b12", "m3", "zz"}), prepare_for_scan(), search(),
                    apply_operations(make_records("b", 4, 450), {"b20", "m5"}), delete_by_filter_n_below(2.0),
                    upsert_many(make_records("x", 6, 460, "x")), delete_in("x", "x30"),
                    insert_many(make_records("k", 3, 400)), close()}});
    out.push_back({"bulk ingest", base_setup, WalSyncMode::per_op(),
                   {bulk_ingest(make_records("b", 40, 500), 16), bulk_ingest_array("b", 30, 600, 12),
                    bulk_ingest_array("c", 20, 700, 64), close()}});
    for (WalSyncMode mode : {WalSyncMode::on_flush(), WalSyncMode::every_n(3)}) {
        out.push_back({mode == WalSyncMode::on_flush() ? "flush and close, on_flush" : "flush and close, every_n",
                       base_setup, mode,
                       {upsert_one(make_record("r0", 11)), upsert_one(make_record("b1", 12)), flush(), delete_one("b2"),
                        upsert_many(make_records("u", 5, 800)), flush(), upsert_one(make_record("r1", 13)),
                        delete_one("u0"), close()}});
    }
    // A delete logged without a sync after a synced upsert of the same key: a flush must not
    // leave the older, synced part of the log to be replayed over the newer snapshot.
    out.push_back({"delete after a synced write, every_n", base_setup, WalSyncMode::every_n(3),
                   {upsert_one(make_record("r0", 31)), upsert_one(make_record("r1", 32)), upsert_one(make_record("r3", 35)),
                    delete_one("r0"), upsert_one(make_record("r4", 36)), flush(),
                    upsert_one(make_record("r2", 33)), upsert_one(make_record("b9", 34)), delete_one("r2"), close()}});
    // Writes to one namespace of three, then to the default one: each save dumps only the
    // graphs that changed and keeps the files of the others, so a crash meets clean and
    // rewritten segments side by side.
    out.push_back({"one namespace of several",
                   [](const std::string& path, Model& m) {
                       base_setup(path, m);
                       auto db = std::move(Database::open(path)).value();
                       auto rs = make_records("y", 36, 3000, "y");
                       ASSERT_TRUE(db->insert_many(rs).ok());
                       upserting(rs)(m);
                       ASSERT_TRUE(db->close().ok());
                   },
                   WalSyncMode::per_op(),
                   {upsert_one(make_record("x40", 41, "x")), flush(), delete_in("x", "x3"),
                    upsert_one(make_record("b1", 43)), close()}});
    out.push_back({"payload indexes", base_setup, WalSyncMode::per_op(),
                   {create_index("score", PayloadIndexType::Numeric), upsert_one(make_record("r0", 21)),
                    drop_index("tag"), create_index("kind", PayloadIndexType::Keyword), drop_index("n"), close()}});
    // Reopening a database whose log was never compacted, and whose saved indexes are older
    // than its records: the open replays, rebuilds and may save; then a search and a close.
    out.push_back({"reopen",
                   [](const std::string& path, Model& m) {
                       base_setup(path, m);
                       auto db = std::move(Database::open(path)).value();
                       auto rs = make_records("b", 20, 900);
                       ASSERT_TRUE(db->upsert_many(rs).ok());
                       upserting(rs)(m);
                       ASSERT_TRUE(db->delete_in_namespace("", "b40").ok());
                       deleting({"b40"})(m);
                       // Dropped without close: the log stays, the sidecars describe the old records.
                   },
                   WalSyncMode::per_op(),
                   {search(), close()}});
    // Checkpoints that keep the log beside the snapshot (a few writes each) between
    // compactions that fold it in.
    out.push_back({"checkpoints and compact", base_setup, WalSyncMode::per_op(),
                   {upsert_one(make_record("r0", 41)), delete_one("b4"), flush(), upsert_one(make_record("b6", 42)),
                    compact(), delete_one("b8"), upsert_one(make_record("r1", 43)), close()}});
    // A log over the checkpoint rule left by a handle that was never closed: the open replays
    // it and writes a new snapshot before it returns.
    out.push_back({"reopen over the checkpoint rule",
                   [](const std::string& path, Model& m) {
                       base_setup(path, m);
                       auto db = std::move(Database::open(path)).value();
                       ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::on_flush()).ok());
                       for (std::size_t i = 0; i < 20; ++i) {
                           Record r = make_record("b" + std::to_string(i % 48), static_cast<std::uint32_t>(3000 + i));
                           ASSERT_TRUE(db->upsert_record(r).ok());
                           upserting({r})(m);
                       }
                       ASSERT_TRUE(db->sync_wal().ok());
                   },
                   WalSyncMode::per_op(),
                   {search(), upsert_one(make_record("r0", 51)), close()}});
    return out;
}

// What a run did: which steps succeeded, in which step the fault fired, and the handle.
struct RunLog {
    bool opened = false;
    std::vector<bool> ok;
    std::optional<std::size_t> faulted_step;
    std::unique_ptr<Database> db;
};

RunLog run_steps(const std::string& path, const Scenario& sc, FaultFs& ffs) {
    RunLog log;
    auto opened = open_for(sc, path);
    if (!opened.ok()) return log;
    log.opened = true;
    log.db = std::move(opened).value();
    if (!log.db->set_wal_sync_mode(sc.mode).ok()) ADD_FAILURE() << "set_wal_sync_mode failed";
    for (std::size_t i = 0; i < sc.steps.size(); ++i) {
        const bool fired_before = ffs.fault_fired();
        log.ok.push_back(sc.steps[i].run(*log.db));
        if (!fired_before && ffs.fault_fired()) log.faulted_step = i;
    }
    return log;
}

// Checks that the database's derived indexes describe its records exactly, as a rebuild would,
// and that their graphs reach every live point.
void expect_indexes_describe_records(Database& db, const std::string& context) {
    DbState& st = state_of(db);
    // Searches bring stale indexes up to date first.
    DenseVector q(kDim, 0.1f);
    ASSERT_TRUE(db.hybrid_search_all_namespaces_with_stats(&q, nullptr, {}).ok()) << context;
    EXPECT_TRUE(st.sparse.describes(st.records)) << context << ": the sparse index describes other records";
    EXPECT_FALSE(st.stale.ann) << context << ": a search left the graphs stale";
    {
        const AnnGroups groups = ann_groups(st.records, st.arena);
        const auto check = [&](NamespaceScope ns, const std::string& name, const AnnItems& items) {
            const std::string where = context + ", graph of (" + std::string(ns.value_or("*")) + ", " + name + ")";
            const AnnIndex* index = st.ann.find(ns, name);
            if (items.size() >= kMinAnnGroup) {
                EXPECT_NE(index, nullptr) << where << ": missing for " << items.size() << " vectors";
            }
            if (!index) return;
            std::map<const RecordEntry*, std::span<const float>> want(items.begin(), items.end());
            std::size_t live = 0;
            for (const AnnSegment& seg : index->segments) {
                for (std::uint32_t p = 0; p < seg.keys.size(); ++p) {
                    if (seg.tombstones.count(p)) continue;
                    ++live;
                    auto it = want.find(seg.keys[p]);
                    if (it == want.end()) {
                        ADD_FAILURE() << where << ": a live point has no record";
                        continue;
                    }
                    EXPECT_TRUE(seg.graph->stores(p, it->second))
                        << where << ": the point of " << seg.keys[p]->first.id << " holds an old vector";
                }
            }
            EXPECT_EQ(live, want.size()) << where << ": points and records differ";
        };
        for (const auto& [name, items] : groups.global) check(std::nullopt, name, items);
        for (const auto& [ns, by_name] : groups.namespaced) {
            for (const auto& [name, items] : by_name) check(ns, name, items);
        }
    }
    // Every live point of every graph can be found: a loaded dump, a graph rebuilt at open or
    // extended by the replayed writes alike.
    EXPECT_EQ(testing::unreachable_in_graphs(db), std::vector<std::string>{}) << context;
    // One row per record, each naming its record (the vectors themselves are checked by
    // the graphs above and by the answers against a rebuild).
    ASSERT_EQ(st.arena.rows(), st.records.size()) << context << ": arena rows and records differ";
    for (std::size_t r = 0; r < st.arena.rows(); ++r) {
        const RecordEntry* e = st.arena.entry(r);
        auto it = st.records.find(e->first.view());
        ASSERT_TRUE(it != st.records.end() && &*it == e) << context << ": arena row " << r << " names no record";
        EXPECT_EQ(st.arena.row_of(e), r) << context << ": the row lookup of " << e->first.id << " is off";
    }
}

// The answers of `db` against those of a database built afresh from its records.
void expect_answers_equal_rebuild(Database& db, const std::string& context) {
    TempDir fresh_dir;
    auto fresh = std::move(Database::create(fresh_dir.file("fresh.vdb"), kDim)).value();
    ASSERT_TRUE(fresh->set_index_config(cheap_graphs()).ok());
    const std::vector<Record> copy = testing::stored_records(db);
    if (!copy.empty()) {
        ASSERT_TRUE(fresh->upsert_many(copy).ok());
    }
    for (const auto& [field, type] : db.list_indexes()) ASSERT_TRUE(fresh->create_index(field, type).ok());

    std::mt19937 rng(5);
    std::normal_distribution<float> nd;
    for (int qi = 0; qi < 8; ++qi) {
        DenseVector q(kDim);
        for (auto& x : q) x = nd(rng);
        SparseVector sq{{"w" + std::to_string(qi % 7), 1.0f}, {"w" + std::to_string(qi % 5 + 7), 0.5f}};
        HybridSearchOptions o;
        o.k = 10;
        if (qi % 4 == 1) o.filter = MetadataFilter::eq("tag", MetadataValue::string("a"));
        if (qi % 4 == 2) o.filter = MetadataFilter::gte("n", 5.0);
        if (qi == 3) o.vector_name = "t";
        const DenseVector* dense = qi % 3 == 2 ? nullptr : &q;
        const SparseVector* sparse = qi % 3 == 0 ? nullptr : &sq;
        const auto run = [&](Database& on) {
            return qi % 2 ? on.hybrid_search_in_namespace_with_stats(qi == 5 ? "x" : "", dense, sparse, o)
                          : on.hybrid_search_all_namespaces_with_stats(dense, sparse, o);
        };
        auto got = run(db);
        auto want = run(*fresh);
        ASSERT_TRUE(got.ok()) << context << ": " << error_text(got);
        ASSERT_TRUE(want.ok()) << error_text(want);
        ASSERT_EQ(got.value().results.size(), want.value().results.size()) << context << ", query " << qi;
        for (std::size_t i = 0; i < got.value().results.size(); ++i) {
            const auto& a = got.value().results[i];
            const auto& b = want.value().results[i];
            EXPECT_TRUE(a.id == b.id && a.score == b.score)
                << context << ", query " << qi << ", rank " << i << ": " << a.id << " " << a.score << " vs " << b.id
                << " " << b.score;
        }
    }
}

// The states a prefix of the steps gives, one per part of a step (states[0]: the setup's).
std::vector<Model> prefix_states(const Model& base, const Scenario& sc, std::vector<std::size_t>& step_end) {
    std::vector<Model> states{base};
    for (const Step& s : sc.steps) {
        for (const auto& part : s.parts) {
            Model next = states.back();
            part(next);
            states.push_back(std::move(next));
        }
        step_end.push_back(states.size() - 1);
    }
    return states;
}

// A scenario's starting files, made once (syncs modelled, not waited for) and copied into
// the directory of each run.
struct Prepared {
    TempDir dir;
    Model base;
};

const Prepared& prepared(const Scenario& sc) {
    static std::map<std::string, std::unique_ptr<Prepared>> cache;
    auto& slot = cache[sc.name];
    if (!slot) {
        slot = std::make_unique<Prepared>();
        FaultFs ffs(slot->dir.path());
        ffs.install();
        sc.setup(slot->dir.file("db.vdb"), slot->base);
    }
    return *slot;
}

// Copies the scenario's starting files into `dir` and returns its model.
Model start_from(const Scenario& sc, const TempDir& dir) {
    const Prepared& p = prepared(sc);
    for (const auto& entry : std::filesystem::directory_iterator(p.dir.path())) {
        std::filesystem::copy_file(entry.path(), dir.file(entry.path().filename().string()));
    }
    return p.base;
}

std::string describe_failure(const Scenario& sc, const FaultFs& ffs, std::uint64_t n, const char* how) {
    std::ostringstream os;
    os << sc.name << ": " << how << " at call " << n << " (" << ffs.describe(n) << ")";
    return os.str();
}

class FaultInjection : public ::testing::TestWithParam<std::size_t> {};

std::uint64_t stride() {
    const char* s = std::getenv("CORVASTA_FAULT_STRIDE");
    const long v = s ? std::atol(s) : 1;
    return v > 0 ? static_cast<std::uint64_t>(v) : 1;
}

// The run stops at each call in turn (nothing more reaches the files), and then the machine
// loses power (every byte and directory change never synced is gone) or only the process dies
// (what reached the operating system stays): the database reopens with a prefix of the steps
// that keeps every write acknowledged as durable.
// A scenario run once without faults: how many changing calls it makes (the points to walk)
// and whether each step succeeded. Made once per scenario and shared by the walks.
struct CleanRun {
    Model base;
    bool opened = false;
    std::vector<bool> ok;
    std::uint64_t calls = 0;
};

const CleanRun& clean_run(const Scenario& sc) {
    static std::map<std::string, CleanRun> cache;
    auto found = cache.find(sc.name);
    if (found != cache.end()) return found->second;
    CleanRun out;
    TempDir dir;
    out.base = start_from(sc, dir);
    FaultFs ffs(dir.path());
    ffs.install();
    RunLog log = run_steps(dir.file("db.vdb"), sc, ffs);
    log.db.reset();
    out.opened = log.opened;
    out.ok = std::move(log.ok);
    out.calls = ffs.calls();
    if (std::getenv("CORVASTA_FAULT_LIST")) {
        for (std::uint64_t i = 0; i < out.calls; ++i) {
            std::printf("  %llu %s\n", static_cast<unsigned long long>(i), ffs.describe(i).c_str());
        }
    }
    return cache.emplace(sc.name, std::move(out)).first->second;
}

enum class Crash { PowerLoss, TornPowerLoss, ProcessKilled };

void walk_crashes(const Scenario& sc, Crash crash) {
    const bool power_loss = crash != Crash::ProcessKilled;
    const CleanRun& clean = clean_run(sc);
    ASSERT_TRUE(clean.opened);
    for (std::size_t i = 0; i < clean.ok.size(); ++i) ASSERT_TRUE(clean.ok[i]) << sc.steps[i].label;
    const std::uint64_t total = clean.calls;
    ASSERT_GT(total, 0u);
    if (crash == Crash::PowerLoss) std::printf("%s: %llu calls\n", sc.name.c_str(), static_cast<unsigned long long>(total));
    std::vector<std::size_t> step_end;
    const std::vector<Model> states = prefix_states(clean.base, sc, step_end);
    for (std::uint64_t n = 0; n < total; n += stride()) {
        TempDir dir;
        const std::string path = dir.file("db.vdb");
        start_from(sc, dir);
        FaultFs ffs(dir.path());
        ffs.install();
        ffs.crash_at(n);
        RunLog log = run_steps(path, sc, ffs);
        log.db.reset();
        if (power_loss) ffs.power_loss(crash == Crash::TornPowerLoss);
        ffs.clear_faults();
        const std::string context = describe_failure(
            sc, ffs, n,
            crash == Crash::PowerLoss ? "power loss" : crash == Crash::TornPowerLoss ? "torn power loss" : "process killed");

        // Steps acknowledged as durable: every successful write under per_op, and everything
        // before a successful flush or close in any mode.
        std::size_t lower = 0;
        if (log.opened) {
            for (std::size_t i = 0; i < log.ok.size() && log.ok[i]; ++i) {
                if (sc.steps[i].syncs || sc.mode == WalSyncMode::per_op()) lower = step_end[i];
            }
        }
        std::size_t upper = states.size() - 1;
        if (log.faulted_step) upper = step_end[*log.faulted_step];
        if (!log.opened) upper = 0;

        auto db = open_for(sc, path);
        ASSERT_TRUE(db.ok()) << context << ": " << error_text(db);
        bool matched = false;
        for (std::size_t j = lower; j <= upper && !matched; ++j) matched = same_state(states[j], *db.value());
        ASSERT_TRUE(matched) << context << ": the records are no prefix of the steps from state " << lower
                             << " to " << upper << " (" << db.value()->len() << " records)";
        expect_indexes_describe_records(*db.value(), context);
        expect_answers_equal_rebuild(*db.value(), context);
        if (::testing::Test::HasFailure()) return;
    }
}

TEST_P(FaultInjection, PowerLossAtEveryCallLeavesADurablePrefix) {
    walk_crashes(scenarios()[GetParam()], Crash::PowerLoss);
}

TEST_P(FaultInjection, PowerLossWithTornAppendsAtEveryCallLeavesADurablePrefix) {
    walk_crashes(scenarios()[GetParam()], Crash::TornPowerLoss);
}

TEST_P(FaultInjection, ProcessKilledAtEveryCallLeavesADurablePrefix) {
    walk_crashes(scenarios()[GetParam()], Crash::ProcessKilled);
}

// Each call in turn fails alone (ENOSPC or EIO) and the steps carry on: the failed step is
// reported, and the handle and the reopened database hold the other steps' effects with the
// failed one whole, in part (batch by batch) or not at all. (A failed sync of the log also
// fails the writes after it, up to the flush or close that writes a snapshot from memory.)
TEST_P(FaultInjection, AFailedCallFailsItsStepAndNothingElse) {
    const Scenario sc = scenarios()[GetParam()];
    const std::uint64_t total = clean_run(sc).calls;
    for (std::uint64_t n = 0; n < total; n += stride()) {
        TempDir dir;
        const std::string path = dir.file("db.vdb");
        const Model base = start_from(sc, dir);
        FaultFs ffs(dir.path());
        ffs.install();
        ffs.fail_at(n, n % 2 ? EIO : ENOSPC);

        RunLog log = run_steps(path, sc, ffs);
        const std::string context = describe_failure(sc, ffs, n, n % 2 ? "EIO" : "ENOSPC");
        ASSERT_TRUE(ffs.fault_fired()) << context;

        std::vector<Model> variants;
        if (!log.opened) {
            variants.push_back(base);
        } else {
            // Every successful step applied; the faulted one with 0..all of its parts.
            const std::size_t f = log.faulted_step.value_or(sc.steps.size());
            const std::size_t parts = f < sc.steps.size() ? sc.steps[f].parts.size() : 0;
            for (std::size_t keep = 0; keep <= parts; ++keep) {
                Model m = base;
                for (std::size_t i = 0; i < sc.steps.size(); ++i) {
                    if (i == f) {
                        for (std::size_t p = 0; p < keep; ++p) sc.steps[i].parts[p](m);
                    } else if (log.ok[i]) {
                        for (const auto& part : sc.steps[i].parts) part(m);
                    }
                }
                variants.push_back(std::move(m));
            }
        }
        // The handle, while open, holds one of them too (a failed close leaves it open).
        if (log.db && log.db->is_open()) {
            bool live = false;
            for (const Model& v : variants) live = live || same_state(v, *log.db);
            EXPECT_TRUE(live) << context << ": the open handle holds a state the steps do not give";
        }
        log.db.reset();  // a handle dropped without close keeps what it acknowledged
        ffs.clear_faults();

        auto db = open_for(sc, path);
        ASSERT_TRUE(db.ok()) << context << ": " << error_text(db);
        bool matched = false;
        for (const Model& v : variants) matched = matched || same_state(v, *db.value());
        ASSERT_TRUE(matched) << context << ": the reopened records are not the other steps' effects"
                             << (log.faulted_step ? " (failed step: " + sc.steps[*log.faulted_step].label + ")" : "");
        expect_indexes_describe_records(*db.value(), context);
        expect_answers_equal_rebuild(*db.value(), context);
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Scenarios, FaultInjection, ::testing::Range<std::size_t>(0, scenarios().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& info) {
                             std::string name = scenarios()[info.param].name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace corvasta
