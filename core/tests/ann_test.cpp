#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <random>
#include <iostream>
#include <set>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "index/ann_catalog.h"
#include "index/ann_persist.h"
#include "database/db_state.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;

class AnnTest : public ::testing::Test {
protected:
    void SetUp() override { db = std::move(Database::create(path, dim)).value(); }
    // Whatever a test did to the indexes, their graphs end reaching every live point.
    void TearDown() override {
        if (db && db->is_open()) {
            EXPECT_EQ(testing::unreachable_in_graphs(*db), std::vector<std::string>{});
        }
    }
    Record rec(const std::string& id, const std::string& ns = "") {
        Record r;
        r.ns = ns;
        r.id = id;
        r.vector.resize(dim);
        for (auto& x : r.vector) x = nd(rng);
        return r;
    }
    void insert(int n, const std::string& prefix, const std::string& ns = "") {
        for (int i = 0; i < n; ++i) ASSERT_TRUE(db->insert_record(rec(prefix + std::to_string(i), ns)).ok());
    }
    const AnnCatalog& ann() const { return state_of(*db).ann; }
    std::pair<std::uint64_t, std::uint64_t> stats() const { return db->tombstone_stats(); }
    SearchOutcome search(std::optional<std::string_view> ns = std::string_view(""), std::uint64_t k = 10) {
        DenseVector q(dim);
        for (auto& x : q) x = nd(rng);
        HybridSearchOptions o;
        o.k = k;
        auto r = ns ? db->hybrid_search_in_namespace_with_stats(*ns, &q, nullptr, o)
                    : db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
        EXPECT_TRUE(r.ok()) << error_text(r);
        return std::move(r).value();
    }

    static constexpr std::size_t dim = 8;
    std::mt19937 rng{7};
    std::normal_distribution<float> nd;
    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
    std::unique_ptr<Database> db;
};

TEST_F(AnnTest, AGroupGetsAnIndexAtItsThirtySecondVector) {
    insert(31, "r");
    EXPECT_EQ(db->ann_segment_count(std::nullopt, std::nullopt), 0u);
    EXPECT_TRUE(ann().global.empty());
    insert(1, "last");  // a pure insert: the index is built over all 32
    EXPECT_EQ(db->ann_segment_count(std::nullopt, std::nullopt), 1u);
    EXPECT_EQ(db->ann_segment_count(std::string_view(""), std::nullopt), 1u);
    EXPECT_EQ(ann().find(std::nullopt, "")->points(), 32u);
    // The only namespace shares the global index; statistics count both places.
    EXPECT_EQ(ann().find(std::nullopt, ""), ann().find(std::string_view(""), ""));
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{64, 0}));
}

TEST_F(AnnTest, AppendsFillTheLastSegmentThenStartANewOne) {
    IndexConfig c = db->index_config();
    c.segment_size_threshold = 2;
    ASSERT_TRUE(db->set_index_config(c).ok());
    insert(40, "r");  // built at 32, then 8 appends into new segments of 2
    // A built segment counts as full: appends go into segments of at most 2 points.
    EXPECT_EQ(db->ann_segment_count(std::nullopt, std::nullopt), 1u + 4u);
    const AnnIndex* idx = ann().find(std::nullopt, "");
    EXPECT_EQ(idx->segments[0].points(), 32u);
    for (std::size_t s = 1; s < idx->segments.size(); ++s) EXPECT_EQ(idx->segments[s].points(), 2u);
    insert(1, "odd");
    EXPECT_EQ(db->ann_segment_count(std::nullopt, std::nullopt), 6u);
    // Every point is found through the index it was appended to.
    EXPECT_EQ(idx->live(), 41u);
    // A batch fills the last segment, and the rest of it goes into one new segment however
    // large: 1 point joins "odd", 6 make a segment of their own.
    std::vector<Record> batch;
    for (int i = 0; i < 7; ++i) batch.push_back(rec("b" + std::to_string(i)));
    ASSERT_TRUE(db->insert_many(batch).ok());
    idx = ann().find(std::nullopt, "");
    ASSERT_EQ(idx->segments.size(), 7u);
    EXPECT_EQ(idx->segments[5].points(), 2u);
    EXPECT_EQ(idx->segments[6].points(), 6u);
    EXPECT_EQ(idx->live(), 48u);
}

TEST_F(AnnTest, DeletesTombstoneAndCompactionTakesThePointsOut) {
    insert(40, "r");
    insert(35, "n", "ns");  // a second namespace: the global index is no longer shared
    EXPECT_NE(ann().find(std::nullopt, ""), ann().find(std::string_view(""), ""));
    const auto before = stats();
    EXPECT_EQ(before, (std::pair<std::uint64_t, std::uint64_t>{75 + 40 + 35, 0}));
    ASSERT_TRUE(*db->delete_in_namespace("", "r3"));
    // Tombstoned in the global index and in its namespace's index.
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{before.first - 2, 2}));
    const auto segments = db->ann_segment_count(std::nullopt, std::nullopt);
    ASSERT_TRUE(*db->update_metadata_in_namespace("", "r4", {{"k", MetadataValue::integer(1)}}));
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "r5", 100.0));
    // Metadata and expiry changes leave the graphs alone.
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{before.first - 2, 2}));
    EXPECT_EQ(db->ann_segment_count(std::nullopt, std::nullopt), segments);
    const hnsw::Graph* graph = ann().find(std::nullopt, "")->segments.back().graph.get();
    EXPECT_EQ(testing::unreachable_in_graphs(*db), std::vector<std::string>{}) << "with tombstones";
    ASSERT_TRUE(db->flush().ok());
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{before.first - 2, 0}));
    // Below tombstone_rebuild_pct the graphs are repaired, not rebuilt: the same objects,
    // holding only live points, which the next open loads.
    const AnnIndex* global = ann().find(std::nullopt, "");
    EXPECT_EQ(global->segments.back().graph.get(), graph);
    EXPECT_EQ(global->points(), 74u);
    for (const AnnSegment& seg : global->segments) {
        for (const RecordEntry* e : seg.keys) EXPECT_NE(e->first.id, "r3");
    }
    ASSERT_TRUE(db->close().ok());
    db = std::move(Database::open(path)).value();
    EXPECT_TRUE(db->ann_loaded_from_disk());
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{before.first - 2, 0}));
}

TEST_F(AnnTest, ReplacingAKeyTombstonesItsOldPointAndAppendsTheNewOne) {
    insert(40, "r");
    const Record r7 = rec("r7");
    ASSERT_TRUE(db->upsert_record(r7).ok());
    // Counted for the global index and the namespace's, which share it.
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{80, 2}));
    EXPECT_EQ(ann().find(std::nullopt, "")->points(), 41u);
    HybridSearchOptions o;
    o.k = 1;
    auto hit = db->hybrid_search_all_namespaces_with_stats(&r7.vector, nullptr, o);
    ASSERT_TRUE(hit.ok());
    ASSERT_EQ(hit.value().results.size(), 1u);
    EXPECT_EQ(hit.value().results[0].id, "r7");
}

TEST_F(AnnTest, ReplacementsRebuildOnceTombstonesPassTheConfiguredShare) {
    insert(40, "r");
    IndexConfig c = db->index_config();
    c.tombstone_rebuild_pct = 10;
    ASSERT_TRUE(db->set_index_config(c).ok());
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(db->upsert_record(rec("r" + std::to_string(i))).ok());
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{80, 8}));  // 4 of 44 points: 9%
    ASSERT_TRUE(db->upsert_record(rec("r4")).ok());                         // 5 of 45: 11%
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{80, 0}));
    EXPECT_EQ(ann().find(std::nullopt, "")->points(), 40u);
}

TEST_F(AnnTest, ANewNamespaceGetsItsOwnCopyOfASharedIndex) {
    insert(40, "r");
    ASSERT_TRUE(*db->delete_in_namespace("", "r0"));
    insert(1, "x", "other");  // appended to the global index only
    const AnnIndex* global = ann().find(std::nullopt, "");
    const AnnIndex* own = ann().find(std::string_view(""), "");
    ASSERT_NE(global, own);
    EXPECT_EQ(global->points(), 41u);
    EXPECT_EQ(own->points(), 40u);
    // The copy kept the tombstone: statistics read as if there had always been two indexes.
    EXPECT_EQ(own->tombstoned(), 1u);
    EXPECT_EQ(stats(), (std::pair<std::uint64_t, std::uint64_t>{40 + 39, 2}));
    // Live points only: a tombstoned point's record is gone and never looked at.
    for (const auto& seg : own->segments) {
        for (std::uint32_t p = 0; p < seg.keys.size(); ++p) {
            if (!seg.tombstones.count(p)) {
                EXPECT_EQ(seg.keys[p]->first.ns, "");
            }
        }
    }
}

TEST_F(AnnTest, TheApproximatePathStartsAtOneHundredTwentyEightLivePoints) {
    insert(127, "r");
    EXPECT_FALSE(search().used_ann);
    insert(1, "r127");
    const SearchOutcome s = search();
    EXPECT_TRUE(s.used_ann);
    EXPECT_EQ(s.ann_candidate_count, 128u);  // up to 256 live points: every one is a candidate
    EXPECT_EQ(s.results.size(), 10u);
    ASSERT_TRUE(*db->delete_in_namespace("", "r0"));
    EXPECT_FALSE(search().used_ann);  // 127 live points again
}

TEST_F(AnnTest, AFilterThatRejectsTheCandidatesFallsBackToAnExactScan) {
    insert(300, "r");
    Record special = rec("special");
    special.metadata["tag"] = MetadataValue::string("rare");
    ASSERT_TRUE(db->insert_record(special).ok());
    DenseVector q(dim, 1.0f);
    HybridSearchOptions o;
    o.k = 5;
    o.filter = MetadataFilter::eq("tag", MetadataValue::string("rare"));
    // Graph candidates filtered afterwards: none pass, so everything is scanned.
    o.plan = SearchPlan::Graph;
    auto out = db->hybrid_search_in_namespace_with_stats("", &q, nullptr, o);
    ASSERT_TRUE(out.ok());
    EXPECT_TRUE(out->used_ann);
    EXPECT_TRUE(out->exact_fallback);
    ASSERT_EQ(out->results.size(), 1u);
    EXPECT_EQ(out->results[0].id, "special");
    // The planner sees from its sample that too few records pass for the graph, and scans.
    o.plan = SearchPlan::Auto;
    out = db->hybrid_search_in_namespace_with_stats("", &q, nullptr, o);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->plan, "exact_scan") << out->plan_reason;
    EXPECT_FALSE(out->used_ann);
    ASSERT_EQ(out->results.size(), 1u);
    EXPECT_EQ(out->results[0].id, "special");
}

TEST_F(AnnTest, ConfigurationChangesAndTheirMessages) {
    insert(40, "r");
    // Held, so that a rebuilt index cannot take the old one's address.
    const AnnIndexPtr held = ann().global.at("");
    const AnnIndex* idx = held.get();
    IndexConfig c = db->index_config();
    c.ef_search = 50;
    c.segment_size_threshold = 7;
    ASSERT_TRUE(db->set_index_config(c).ok());
    EXPECT_EQ(ann().find(std::nullopt, ""), idx);  // nothing rebuilt
    c.m = 8;
    ASSERT_TRUE(db->set_index_config(c).ok());
    EXPECT_NE(ann().find(std::nullopt, ""), idx);  // m changed: rebuilt and saved
    EXPECT_EQ(ann().find(std::nullopt, "")->segments[0].graph->max_connections(), 8u);
    EXPECT_TRUE(fs::exists(path + ".ann"));
    struct Case {
        IndexConfig config;
        std::string text;
    };
    const auto with = [&](auto f) {
        IndexConfig x;
        f(x);
        return x;
    };
    const std::vector<Case> cases = {
        {with([](IndexConfig& x) { x.m = 0; }), "IndexConfig.m must be >= 1"},
        {with([](IndexConfig& x) { x.m = 257; }), "IndexConfig.m must be <= 256"},
        {with([](IndexConfig& x) { x.ef_construction = 0; }), "IndexConfig.ef_construction must be >= 1"},
        {with([](IndexConfig& x) { x.ef_search = 0; }), "IndexConfig.ef_search must be >= 1 when set"},
        {with([](IndexConfig& x) { x.tombstone_rebuild_pct = 101; }), "IndexConfig.tombstone_rebuild_pct must be in 0..=100"},
        {with([](IndexConfig& x) { x.segment_size_threshold = 0; }), "IndexConfig.segment_size_threshold must be >= 1"},
    };
    for (const auto& cs : cases) EXPECT_EQ(error_text(db->set_index_config(cs.config)), "invalid .vdb format: " + cs.text);
    EXPECT_EQ(db->index_config().m, 8u);  // a refused configuration changes nothing
    EXPECT_EQ(error_text(db->set_ef_search(0)), "invalid .vdb format: ef_search must be >= 1");
    ASSERT_TRUE(db->set_ef_search(std::nullopt).ok());
    EXPECT_FALSE(db->index_config().ef_search.has_value());
}

TEST_F(AnnTest, IndexesReloadAfterACleanCloseAndRebuildAfterReplayedWrites) {
    insert(60, "r");
    insert(40, "n", "ns");
    Record named = rec("named");
    for (int i = 0; i < 40; ++i) {
        Record r = rec("v" + std::to_string(i));
        r.vectors["title"] = r.vector;
        ASSERT_TRUE(db->insert_record(r).ok());
    }
    // Points appended in an order unrelated to the key order.
    std::vector<int> shuffled(30);
    std::iota(shuffled.begin(), shuffled.end(), 0);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    for (int i : shuffled) ASSERT_TRUE(db->insert_record(rec("s" + std::to_string(i))).ok());
    ASSERT_TRUE(db->close().ok());
    {
        auto again = std::move(Database::open(path)).value();
        EXPECT_TRUE(again->ann_loaded_from_disk());
        EXPECT_EQ(again->tombstone_stats(), (std::pair<std::uint64_t, std::uint64_t>{170 + 130 + 40 + 40 + 40, 0}));
        EXPECT_EQ(testing::unreachable_in_graphs(*again), std::vector<std::string>{}) << "loaded";
        EXPECT_EQ(again->ann_segment_count(std::nullopt, "title"), 1u);
        // Every point is tied to its own record again: its record's vector finds it first.
        for (const auto& seg : state_of(*again).ann.find(std::nullopt, "")->segments) {
            for (std::uint32_t p = 0; p < seg.keys.size(); ++p) {
                const auto hit = seg.graph->search(again->vector_of(*seg.keys[p]), 1, 64);
                ASSERT_EQ(hit.size(), 1u);
                EXPECT_EQ(hit[0].first, p) << seg.keys[p]->first.id;
            }
        }
        // A single-record write leaves the saved files behind; after a crash the replayed
        // write makes the signatures differ and the indexes are rebuilt.
        Record late = rec("late");
        ASSERT_TRUE(again->insert_record(late).ok());
        EXPECT_FALSE(again->ann_loaded_from_disk());
    }
    auto replayed = std::move(Database::open(path)).value();
    EXPECT_EQ(replayed->wal_entries_replayed(), 1u);
    EXPECT_FALSE(replayed->ann_loaded_from_disk());
    EXPECT_EQ(state_of(*replayed).ann.find(std::nullopt, "")->points(), 171u);
    EXPECT_EQ(testing::unreachable_in_graphs(*replayed), std::vector<std::string>{}) << "rebuilt at open";
}

TEST_F(AnnTest, GlobalAndEmptyNamespaceIndexesKeepTheirOwnFiles) {
    insert(50, "r");
    insert(40, "n", "ns");  // the global index (90) and the "" index (50) differ
    ASSERT_TRUE(db->close().ok());
    EXPECT_TRUE(fs::exists(path + ".ann._._.hnsw.graph"));
    EXPECT_TRUE(fs::exists(path + ".ann.-._.hnsw.graph"));
    EXPECT_TRUE(fs::exists(path + ".ann.6e73._.hnsw.graph"));
    auto again = std::move(Database::open(path)).value();
    EXPECT_TRUE(again->ann_loaded_from_disk());
    EXPECT_EQ(state_of(*again).ann.find(std::nullopt, "")->points(), 90u);
    EXPECT_EQ(state_of(*again).ann.find(std::string_view(""), "")->points(), 50u);
}

TEST_F(AnnTest, AGraphFileFromAnEarlierSaveBesideTheCurrentDataFileIsRefused) {
    insert(40, "r");
    ASSERT_TRUE(db->close().ok());
    const std::string graph = path + ".ann._._.hnsw.graph";
    const auto older = testing::read_file_bytes(graph);
    // The same keys inserted in the same order with other vectors: a graph of the same
    // points, levels and ranks whose links were made for other vectors.
    db.reset();
    std::filesystem::remove_all(dir.path());
    std::filesystem::create_directories(dir.path());
    db = std::move(Database::create(path, dim)).value();
    insert(40, "r");
    ASSERT_TRUE(db->close().ok());
    ASSERT_NE(testing::read_file_bytes(graph), older);
    ASSERT_TRUE(std::move(Database::open(path)).value()->ann_loaded_from_disk());
    testing::write_file_bytes(graph, older);
    auto again = std::move(Database::open(path)).value();
    EXPECT_FALSE(again->ann_loaded_from_disk());
    EXPECT_EQ(state_of(*again).ann.find(std::nullopt, "")->points(), 40u);
}

TEST_F(AnnTest, AManifestOfTheOldNamingRuleStillLoads) {
    insert(50, "r");  // one namespace: the global and "" indexes hold the same points
    ASSERT_TRUE(db->close().ok());
    // Files of the empty namespace under the old rule are the global index's files.
    for (const char* ext : {".hnsw.graph", ".hnsw.data"}) std::filesystem::remove(path + ".ann.-._" + ext);
    auto again = std::move(Database::open(path)).value();
    EXPECT_TRUE(again->ann_loaded_from_disk());
}

TEST_F(AnnTest, DamagedOrMismatchedFilesMeanARebuildNeverACrash) {
    insert(40, "r");
    ASSERT_TRUE(db->close().ok());
    const std::string graph = path + ".ann._._.hnsw.graph";
    const std::string manifest = path + ".ann";
    const auto good_graph = testing::read_file_bytes(graph);
    const auto good_manifest = testing::read_file_bytes(manifest);
    const auto reopen_loads = [&] {
        auto again = Database::open(path);
        EXPECT_TRUE(again.ok());
        const bool loaded = (*again)->ann_loaded_from_disk();
        EXPECT_EQ(state_of(**again).ann.find(std::nullopt, "")->points(), 40u);  // loaded or rebuilt
        (*again).reset();
        return loaded;
    };
    EXPECT_TRUE(reopen_loads());
    // Every byte of the graph file flipped in turn (a stride keeps the test quick): the
    // manifest's checksum of the file refuses each.
    for (std::size_t i = 0; i < good_graph.size(); i += 7) {
        auto bad = good_graph;
        bad[i] ^= 0x5A;
        testing::write_file_bytes(graph, bad);
        EXPECT_FALSE(reopen_loads()) << i;
    }
    testing::write_file_bytes(graph, good_graph);
    for (std::size_t cut = 0; cut < good_manifest.size(); cut += 3) {
        testing::write_file_bytes(manifest, {good_manifest.begin(), good_manifest.begin() + static_cast<long>(cut)});
        EXPECT_FALSE(reopen_loads()) << cut;
    }
    auto v5 = good_manifest;
    v5[3] = '5';
    testing::write_file_bytes(manifest, v5);
    EXPECT_FALSE(reopen_loads());
    // A graph with another point count than the manifest says is refused.
    testing::write_file_bytes(manifest, good_manifest);
    auto other = std::move(Database::create(dir.file("other.vdb"), dim)).value();
    for (int i = 0; i < 41; ++i) ASSERT_TRUE(other->insert_record(rec("o" + std::to_string(i))).ok());
    ASSERT_TRUE(other->close().ok());
    std::filesystem::copy_file(dir.file("other.vdb.ann._._.hnsw.graph"), graph,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::copy_file(dir.file("other.vdb.ann._._.hnsw.data"), path + ".ann._._.hnsw.data",
                               std::filesystem::copy_options::overwrite_existing);
    EXPECT_FALSE(reopen_loads());
    // So is a graph of the same points under another distance.
    auto l2 = std::move(Database::create_with_metric(dir.file("l2.vdb"), dim, DistanceMetric::Kind::Euclidean)).value();
    {
        auto same = std::move(Database::open(path)).value();
        for (const Record& r : testing::stored_records(*same)) ASSERT_TRUE(l2->insert_record(r).ok());
    }
    ASSERT_TRUE(l2->close().ok());
    for (const char* ext : {".hnsw.graph", ".hnsw.data"}) {
        std::filesystem::copy_file(dir.file(std::string("l2.vdb.ann._._") + ext), path + ".ann._._" + ext,
                                   std::filesystem::copy_options::overwrite_existing);
    }
    EXPECT_FALSE(reopen_loads());
}

TEST_F(AnnTest, OlderManifestVersionsAreRead) {
    // 32 vectors: the index is built at the 32nd, from the records in key order, which is the
    // point order a version-1 manifest stands for.
    insert(32, "r");
    ASSERT_TRUE(db->close().ok());
    auto m = testing::read_file_bytes(path + ".ann");
    // Version 3 to version 1: drop every entry's segment part (one entry per scope here).
    testing::Bytes v1;
    v1.raw("ANN1").u32(2);
    v1.u8(0).str("").u64(32).u64(0);
    v1.u8(1).str("").str("").u64(32).u64(0);
    auto bytes = v1.data();
    // Copy the real signatures from the version-3 file: entry 1 signature at offset 8+1+4+8.
    std::uint64_t sig;
    std::memcpy(&sig, m.data() + 8 + 1 + 4 + 8, 8);
    std::memcpy(bytes.data() + 8 + 1 + 4 + 8, &sig, 8);
    std::memcpy(bytes.data() + 8 + 1 + 4 + 8 + 8 + 1 + 4 + 4 + 8, &sig, 8);
    testing::write_file_bytes(path + ".ann", bytes);
    auto again = std::move(Database::open(path)).value();
    EXPECT_TRUE(again->ann_loaded_from_disk());
}

// Sidecars left by a crash may describe older records under the same keys (here: every
// sidecar from before twenty records were replaced). None of them may be used: searches must
// answer from the records as they are.
TEST(SidecarContent, SidecarsOfOlderVectorsUnderTheSameKeysAreNotUsed) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb");
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    const auto make = [&](int i, int weight) {
        Record r;
        r.id = "r" + std::to_string(i);
        r.vector.resize(16);
        for (auto& x : r.vector) x = nd(rng);
        r.sparse["t"] = static_cast<float>(weight);
        return r;
    };
    {
        auto db = std::move(Database::create(path, 16)).value();
        std::vector<Record> all;
        for (int i = 0; i < 600; ++i) all.push_back(make(i, 1));
        ASSERT_TRUE(db->bulk_ingest_with_config(std::move(all), 1000, std::nullopt).ok());
        ASSERT_TRUE(db->prepare_for_scan().ok());
        ASSERT_TRUE(db->close().ok());
    }
    // Every file but the snapshot, as the first close left them.
    const std::string saved = dir.file("saved");
    std::filesystem::create_directory(saved);
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        if (e.is_regular_file() && name != "db.vdb" && name != "db.vdb.lock") {
            std::filesystem::copy_file(e.path(), saved + "/" + name);
        }
    }
    std::vector<DenseVector> fresh;
    {
        auto db = std::move(Database::open(path)).value();
        for (int i = 0; i < 20; ++i) {
            Record r = make(i, 7);
            fresh.push_back(r.vector);
            ASSERT_TRUE(db->upsert_record(std::move(r)).ok());
        }
        ASSERT_TRUE(db->prepare_for_scan().ok());
        ASSERT_TRUE(db->compact().ok());  // a snapshot of the new vectors
        ASSERT_TRUE(db->close().ok());
    }
    for (const auto& e : std::filesystem::directory_iterator(saved)) {
        std::filesystem::copy_file(e.path(), dir.file(e.path().filename().string()),
                                   std::filesystem::copy_options::overwrite_existing);
    }
    auto db = std::move(Database::open(path)).value();
    EXPECT_FALSE(db->ann_loaded_from_disk());
    EXPECT_FALSE(state_of(*db).sparse_loaded_from_disk);
    EXPECT_FALSE(db->vector_arena_len().has_value());
    for (int i = 0; i < 20; ++i) {
        HybridSearchOptions o;
        o.k = 1;
        auto out = db->hybrid_search_all_namespaces_with_stats(&fresh[i], nullptr, o);
        ASSERT_TRUE(out.ok());
        EXPECT_TRUE(out->used_ann);
        ASSERT_EQ(out->results.size(), 1u);
        EXPECT_EQ(out->results[0].id, "r" + std::to_string(i));
    }
    SparseIndex rebuilt;
    rebuilt.rebuild(db->records());
    EXPECT_EQ(state_of(*db).sparse.average_length(), rebuilt.average_length());
}

TEST(AnnNames, SignaturesAndBaseNames) {
    EXPECT_EQ(record_key_signature({}), 0xcbf29ce484222325ull);
    EXPECT_NE(record_key_signature({{"a", "b"}}), record_key_signature({{"ab", ""}}));
    EXPECT_EQ(record_key_signature({{"a", "1"}, {"b", "2"}}), record_key_signature({{"b", "2"}, {"a", "1"}}));
    EXPECT_EQ(ann_basename("dir/x.vdb", std::string("ns"), ""), "x.vdb.ann.6e73._");
    EXPECT_EQ(ann_basename("x.vdb", std::nullopt, "title"), "x.vdb.ann._.7469746c65");
    EXPECT_EQ(ann_basename("x.vdb", std::string(""), ""), "x.vdb.ann.-._");
    EXPECT_EQ(ann_basename("x.vdb", std::string(""), "", true), "x.vdb.ann._._");
    EXPECT_EQ(ann_basename("dir/", std::nullopt, ""), "corvasta.ann._._");
}

TEST(AnnPersistence, APathWithoutDirectorySavesTheGraphsInTheCurrentDirectory) {
    testing::TempDir dir;
    const auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    {
        auto db = std::move(Database::create("bare.vdb", 2)).value();
        for (int i = 0; i < 40; ++i) {
            Record r;
            r.id = std::to_string(i);
            r.vector = {static_cast<float>(i), 1.0f};
            ASSERT_TRUE(db->insert_record(r).ok());
        }
        ASSERT_TRUE(db->close().ok());
    }
    EXPECT_TRUE(fs::exists("bare.vdb.ann"));
    EXPECT_TRUE(fs::exists("bare.vdb.ann._._.hnsw.graph"));
    {
        auto again = std::move(Database::open("bare.vdb")).value();
        EXPECT_TRUE(again->ann_loaded_from_disk());
        EXPECT_EQ(again->tombstone_stats(), (std::pair<std::uint64_t, std::uint64_t>{80, 0}));
    }
    std::filesystem::current_path(cwd);
}

TEST(AnnPersistence, AnEmptyDatabaseLoadsAnEmptyCatalog) {
    testing::TempDir dir;
    const std::string path = dir.file("e.vdb");
    ASSERT_TRUE(std::move(Database::create(path, 2)).value()->close().ok());
    auto want = testing::Bytes().raw("ANN4").u32(0).data();
    testing::append_checksum(want);
    EXPECT_EQ(testing::read_file_bytes(path + ".ann"), want);
    auto again = std::move(Database::open(path)).value();
    EXPECT_TRUE(again->ann_loaded_from_disk());
}

}  // namespace
}  // namespace corvasta

namespace corvasta {
namespace {

// Recall@10 of the default index's own answers (no exact rescoring of a larger pool) at a
// small beam width, against the exact neighbours among the records.
double graph_recall(Database& db, const std::vector<DenseVector>& queries, std::uint64_t ef) {
    const AnnIndex* idx = state_of(db).ann.find(std::nullopt, "");
    if (idx == nullptr) return 0.0;
    std::size_t hits = 0;
    for (const DenseVector& q : queries) {
        std::vector<std::pair<float, std::string>> exact;
        for (const auto& e : db.records()) {
            const std::span<const float> v = db.vector_of(e);
            float d = 0;
            for (std::size_t i = 0; i < q.size(); ++i) d += (q[i] - v[i]) * (q[i] - v[i]);
            exact.emplace_back(d, e.first.id);
        }
        std::partial_sort(exact.begin(), exact.begin() + 10, exact.end());
        std::set<std::string> truth;
        for (std::size_t i = 0; i < 10; ++i) truth.insert(exact[i].second);
        for (const RecordEntry* e : ann_query(*idx, q, 10, ef)) hits += truth.count(e->first.id);
    }
    return static_cast<double>(hits) / static_cast<double>(10 * queries.size());
}

TEST(AnnChurn, RecallAfterReplacingHalfThePointsOneByOneMatchesAFreshBuild) {
    constexpr std::size_t n = 3000, dim = 24;
    constexpr std::uint64_t ef = 16;
    std::mt19937 rng(11);
    std::normal_distribution<float> nd;
    const auto vec = [&] {
        DenseVector v(dim);
        for (auto& x : v) x = nd(rng);
        return v;
    };
    const auto record = [&](std::size_t i) {
        Record r;
        r.id = "r" + std::to_string(i);
        r.vector = vec();
        return r;
    };
    testing::TempDir dir;
    // Points inserted one at a time: the graphs, and so the recalls compared, do not depend on
    // how a parallel insertion's threads happen to interleave on a loaded machine.
    IndexConfig sequential;
    sequential.parallel_insert_threshold = 1u << 30;
    auto churned = std::move(Database::create_with_metric(dir.file("churned.vdb"), dim, *DistanceMetric::from_name("euclidean"))).value();
    std::vector<Record> initial;
    for (std::size_t i = 0; i < n; ++i) initial.push_back(record(i));
    ASSERT_TRUE(churned->bulk_ingest_with_config(initial, 1000, sequential).ok());
    for (std::size_t i = 0; i < n; i += 2) ASSERT_TRUE(churned->upsert_record(record(i)).ok());
    std::vector<DenseVector> queries;
    for (int i = 0; i < 200; ++i) queries.push_back(vec());

    auto fresh = std::move(Database::create_with_metric(dir.file("fresh.vdb"), dim, *DistanceMetric::from_name("euclidean"))).value();
    std::vector<Record> now = testing::stored_records(*churned);
    ASSERT_TRUE(fresh->bulk_ingest_with_config(now, 1000, sequential).ok());

    const double expected = graph_recall(*fresh, queries, ef);
    const double live = graph_recall(*churned, queries, ef);
    EXPECT_EQ(testing::unreachable_in_graphs(*churned), std::vector<std::string>{}) << "churned";
    EXPECT_GT(expected, 0.5);  // a beam narrow enough for the comparison to mean something
    // Never worse by more than 0.01 (tombstones make the index ask for more points, so it may
    // do better).
    EXPECT_GE(live, expected - 0.01);
    // Compaction takes the tombstoned points out of the graphs; the saved graphs load.
    ASSERT_TRUE(churned->flush().ok());
    EXPECT_EQ(churned->tombstone_stats().second, 0u);
    const double compacted = graph_recall(*churned, queries, ef);
    EXPECT_EQ(testing::unreachable_in_graphs(*churned), std::vector<std::string>{}) << "compacted";
    EXPECT_GE(compacted, expected - 0.01);
    ASSERT_TRUE(churned->close().ok());
    auto reopened = std::move(Database::open(dir.file("churned.vdb"))).value();
    EXPECT_TRUE(reopened->ann_loaded_from_disk());
    EXPECT_EQ(graph_recall(*reopened, queries, ef), compacted);
    EXPECT_EQ(testing::unreachable_in_graphs(*reopened), std::vector<std::string>{}) << "loaded";
    std::cout << "recall@10 at ef " << ef << ": fresh " << expected << ", churned " << live << ", compacted "
              << compacted << "\n";
}

}  // namespace
}  // namespace corvasta

namespace corvasta {
namespace {

TEST(AnnPending, SmallAppendsToALargeIndexWaitThenGoInTogether) {
    constexpr std::size_t dim = 8;
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    const auto record = [&](const std::string& id) {
        Record r;
        r.id = id;
        r.vector.resize(dim);
        for (auto& x : r.vector) x = nd(rng);
        return r;
    };
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb");
    auto db = std::move(Database::create(path, dim)).value();
    std::vector<Record> initial;
    for (std::size_t i = 0; i < kPendingFromPoints; ++i) initial.push_back(record("r" + std::to_string(i)));
    ASSERT_TRUE(db->bulk_ingest_with_config(initial, 1000, std::nullopt).ok());
    IndexConfig c = db->index_config();
    c.parallel_insert_threshold = 16;
    ASSERT_TRUE(db->set_index_config(c).ok());
    const AnnIndex* idx = state_of(*db).ann.find(std::nullopt, "");
    ASSERT_NE(idx, nullptr);
    const auto graph_points = [&] { return idx->points(); };

    // Single inserts wait; each is found at once, by its own vector, through the index.
    std::vector<Record> added;
    for (int i = 0; i < 15; ++i) {
        added.push_back(record("new" + std::to_string(i)));
        ASSERT_TRUE(db->insert_record(added.back()).ok());
        HybridSearchOptions o;
        o.k = 1;
        auto top = db->hybrid_search_all_namespaces_with_stats(&added.back().vector, nullptr, o);
        ASSERT_TRUE(top.ok());
        EXPECT_TRUE(top->used_ann);
        ASSERT_EQ(top->results.size(), 1u);
        EXPECT_EQ(top->results[0].id, added.back().id);
    }
    EXPECT_EQ(idx->pending.size(), 15u);
    EXPECT_EQ(graph_points(), kPendingFromPoints);
    EXPECT_EQ(db->tombstone_stats().first, 2 * (kPendingFromPoints + 15));  // pending points are live
    // The sixteenth fills the list: all go into the graph at once.
    ASSERT_TRUE(db->insert_record(record("new15")).ok());
    EXPECT_TRUE(idx->pending.empty());
    EXPECT_EQ(graph_points(), kPendingFromPoints + 16);
    EXPECT_EQ(testing::unreachable_in_graphs(*db), std::vector<std::string>{}) << "after the pending points";

    // A delete or a replacement puts the pending points into the graph before it is applied,
    // so it can tombstone a point that was pending.
    ASSERT_TRUE(db->insert_record(record("late")).ok());
    ASSERT_TRUE(db->insert_record(record("later")).ok());
    EXPECT_EQ(idx->pending.size(), 2u);
    ASSERT_TRUE(*db->delete_in_namespace("", "late"));
    EXPECT_TRUE(idx->pending.empty());
    EXPECT_EQ(db->tombstone_stats(), (std::pair<std::uint64_t, std::uint64_t>{2 * (kPendingFromPoints + 17), 2}));
    ASSERT_TRUE(db->upsert_record(record("later")).ok());  // its new point waits in turn
    EXPECT_EQ(db->tombstone_stats().second, 4u);
    EXPECT_EQ(idx->pending.size(), 1u);

    // Compaction puts pending points into the graphs before saving them; the next open loads
    // graphs that hold every record.
    ASSERT_TRUE(db->insert_record(record("last")).ok());
    EXPECT_EQ(idx->pending.size(), 2u);
    ASSERT_TRUE(db->compact().ok());
    ASSERT_TRUE(db->close().ok());
    db = std::move(Database::open(path)).value();
    EXPECT_TRUE(db->ann_loaded_from_disk());
    EXPECT_EQ(db->tombstone_stats(), (std::pair<std::uint64_t, std::uint64_t>{2 * (kPendingFromPoints + 18), 0}));
    EXPECT_EQ(testing::unreachable_in_graphs(*db), std::vector<std::string>{}) << "loaded";
}

}  // namespace
}  // namespace corvasta

namespace corvasta {
namespace {

// A dump of `g` on layer 0 alone, with `cut` taken out of every neighbour list: the point
// stays, with its vector and its own links, but nothing leads to it. The entry point is the
// first other point.
void dump_with_in_links_cut(const hnsw::Graph& g, std::uint32_t cut, const testing::TempDir& dir,
                            const std::string& name) {
    const std::size_t n = g.size(), d = g.stored_vector(0).size();
    const std::string space = "corvasta.cosine";
    testing::Bytes graph;
    graph.u32(0x002A6779).u8(1).u8(static_cast<std::uint8_t>(g.max_connections())).f64(g.level_scale());
    graph.u8(16).u64(g.ef_construction()).u64(n).u64(d);
    graph.u64(space.size()).raw(space).u64(3).raw("f32").u8(16);
    graph.u32(0x000A676F).u64(n);
    for (std::uint32_t id = 0; id < n; ++id) {
        graph.u32(0x000A678F).u64(id).u8(0).u32(id);  // every point on layer 0, rank = id
        std::vector<std::uint32_t> kept;
        for (std::uint32_t nb : g.neighbours(id, 0)) {
            if (nb != cut) kept.push_back(nb);
        }
        graph.u64(kept.size());
        for (std::uint32_t nb : kept) {
            float dot = 0;
            for (std::size_t j = 0; j < d; ++j) dot += g.stored_vector(id)[j] * g.stored_vector(nb)[j];
            graph.u64(nb).u8(0).u32(nb).f32(1.0f - dot);
        }
        for (int l = 1; l < 16; ++l) graph.u64(0);
    }
    for (int l = 1; l < 16; ++l) graph.u32(0x000A676F).u64(0);
    graph.u64(cut == 0 ? 1 : 0).u8(0).u32(cut == 0 ? 1 : 0);
    testing::Bytes data;
    data.u32(0xA67F0000).u64(d);
    for (std::uint32_t id = 0; id < n; ++id) {
        data.u32(0xA67F0000).u64(id).u64(4 * d);
        for (float x : g.stored_vector(id)) data.f32(x);
    }
    testing::write_file_bytes(dir.file(name + ".hnsw.graph"), graph.data());
    testing::write_file_bytes(dir.file(name + ".hnsw.data"), data.data());
}

// The check the tests run over every graph names a record whose point nothing leads to, in
// an index and in the namespace's copy of it, and leaves tombstoned points out.
TEST(AnnReachability, TheCheckNamesTheRecordsOfPointsThatNothingLeadsTo) {
    testing::TempDir dir;
    auto db = std::move(Database::create(dir.file("db.vdb"), 8)).value();
    std::mt19937 rng(5);
    std::normal_distribution<float> nd;
    std::vector<Record> rs(40);
    for (std::size_t i = 0; i < rs.size(); ++i) {
        rs[i].id = "r" + std::to_string(i);
        rs[i].vector.resize(8);
        for (float& x : rs[i].vector) x = nd(rng);
    }
    ASSERT_TRUE(db->insert_many(rs).ok());
    ASSERT_EQ(testing::unreachable_in_graphs(*db), std::vector<std::string>{});

    // The one index, shared by the global scope and the default namespace.
    AnnSegment& seg = state_of(*db).ann.global.at("")->segments.at(0);
    ASSERT_EQ(seg.points(), 40u);
    const std::uint32_t cut = 17;
    dump_with_in_links_cut(*seg.graph, cut, dir, "cut");
    auto loaded = hnsw::Graph::load(dir.path(), "cut", hnsw::Space::Cosine);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded.value()->unreachable_points(), std::vector<std::uint32_t>{cut});
    seg.graph = std::move(loaded).value();

    const std::string victim = seg.keys[cut]->first.id;
    EXPECT_EQ(testing::unreachable_in_graphs(*db),
              std::vector<std::string>{"graph of all namespaces, default vector, segment 0: 1 of 40 live points unreachable: " + victim});
    // A search by the victim's own vector cannot find it through that graph.
    for (const auto& [id, dist] : seg.graph->search(db->vector_of(*seg.keys[cut]), 40, 400)) EXPECT_NE(id, cut);
    // Tombstoned, the point is no longer asked about.
    seg.tombstones.insert(cut);
    EXPECT_EQ(testing::unreachable_in_graphs(*db), std::vector<std::string>{});
}

}  // namespace
}  // namespace corvasta
