#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <filesystem>
#include <set>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "database/db_state.h"
#include "storage/wal.h"
#include "database/write_path.h"
#include "fault_fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;

class BulkTest : public ::testing::Test {
protected:
    // The dimension 2 is repeated in rec() and in the replay call of log_batches(), so a change
    // here has to reach all three.
    void SetUp() override { db = std::move(Database::create(path, 2)).value(); }
    // The second component is fixed at 1, so x alone tells vectors apart and comparing the first
    // component of an arena row is enough.
    static Record rec(const std::string& id, float x) {
        Record r;
        r.id = id;
        r.vector = {x, 1.0f};
        return r;
    }
    // recs(3) gives r0, r1 and r2 with the vectors {0, 1}, {1, 1} and {2, 1}. A different prefix
    // keeps ids clear of those stored by an earlier call in the same test.
    static std::vector<Record> recs(int n, const std::string& prefix = "r") {
        std::vector<Record> out;
        for (int i = 0; i < n; ++i) out.push_back(rec(prefix + std::to_string(i), static_cast<float>(i)));
        return out;
    }
    // Operations per log batch, in order.
    std::vector<std::size_t> log_batches() const {
        // Replays the log file directly, beside the open database, so the sizes reflect what has
        // reached the file and not what the handle holds in memory.
        std::vector<std::size_t> sizes;
        auto r = replay_wal_file(path + ".wal", 2, [&](WalBatch&& b) { sizes.push_back(b.size()); });
        EXPECT_TRUE(r.ok());
        return sizes;
    }

    // Declaration order matters: path is built from dir, and on destruction db goes first, while
    // dir still exists.
    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
    std::unique_ptr<Database> db;
};

TEST_F(BulkTest, BatchSizesDecideTheLogBatches) {
    // Five records in batches of two leave a remainder, which becomes a last batch of one.
    ASSERT_EQ(*db->bulk_ingest_with_config(recs(5), 2, std::nullopt), 5u);
    EXPECT_EQ(log_batches(), (std::vector<std::size_t>{2, 2, 1}));
    EXPECT_EQ(state_of(*db).unsynced_ops, 0u);  // synced once at the end
    // The flush drops the log; without it the next count would still include the batches 2, 2 and
    // 1.
    ASSERT_TRUE(db->flush().ok());
    ASSERT_EQ(*db->bulk_ingest_with_config(recs(3, "z"), 0, std::nullopt), 3u);  // 0 counts as 1
    EXPECT_EQ(log_batches(), (std::vector<std::size_t>{1, 1, 1}));
    ASSERT_TRUE(db->flush().ok());
    // A batch size above the number of records puts them all in one batch.
    ASSERT_EQ(*db->bulk_ingest_with_config(recs(3, "y"), 100, std::nullopt), 3u);
    EXPECT_EQ(log_batches(), (std::vector<std::size_t>{3}));
    ASSERT_TRUE(db->flush().ok());
    EXPECT_EQ(*db->bulk_ingest_with_config({}, 10, std::nullopt), 0u);
    EXPECT_FALSE(fs::exists(path + ".wal"));  // nothing written for an empty input
}

TEST_F(BulkTest, AnInvalidRecordWritesNothing) {
    // With a batch size of 2 the first batch, r0 and r1, is valid by itself. A length of 0 and no
    // log file therefore show that the whole input is checked before the first batch is written.
    auto records = recs(5);
    records[3].vector = {1.0f};
    EXPECT_EQ(db->bulk_ingest_with_config(std::move(records), 2, std::nullopt).error().kind(),
              ErrorKind::DimensionMismatch);
    EXPECT_EQ(db->len(), 0u);
    EXPECT_FALSE(fs::exists(path + ".wal"));
    ASSERT_TRUE(db->insert_record(rec("exists", 1)).ok());
    // The clash comes last, after three new ids, so a length still at 1 proves that r0 to r2 were
    // not inserted before the error was found.
    auto dup = recs(3);
    dup.push_back(rec("exists", 2));
    EXPECT_EQ(error_text(db->insert_many(std::move(dup))), "a record with id 'exists' already exists");
    EXPECT_EQ(db->len(), 1u);
}

TEST_F(BulkTest, AConfigurationOverrideStaysInForce) {
    IndexConfig c;
    c.m = 8;
    c.ef_search = 33;
    ASSERT_EQ(*db->bulk_ingest_with_config(recs(40), 10, c), 40u);
    EXPECT_EQ(db->index_config(), c);
    // Looks at the built graph itself, since a matching index_config() would not show that the
    // override was used for building.
    EXPECT_EQ(state_of(*db).ann.find(std::nullopt, "")->segments[0].graph->max_connections(), 8u);
    // A refused override must not replace the one in force: the configuration keeps m at 8 from
    // the earlier ingest.
    c.m = 0;
    EXPECT_EQ(error_text(db->bulk_ingest_with_config(recs(1, "x"), 10, c)),
              "invalid .vdb format: IndexConfig.m must be >= 1");
    EXPECT_EQ(db->index_config().m, 8u);
}

TEST_F(BulkTest, ArrayIngestChecksItsInput) {
    // The metadata field is the length of the metadata list to pass, with nullopt for passing no
    // list at all.
    struct Case {
        std::vector<std::string> ids;
        std::size_t floats, dim;
        std::optional<std::size_t> metadata;
        std::string text;
    };
    // The first three cases have arguments that are wrong or disagree with each other, such as 3
    // ids × 4 = 12 floats against the 10 given. The last is consistent in itself, 1 × 3 = 3, and
    // fails only against the database's dimension of 2.
    const std::vector<Case> cases = {
        {{"a"}, 2, 0, std::nullopt, "invalid .vdb format: bulk_ingest_array: dim must be >= 1"},
        {{"a", "b", "c"}, 10, 4, std::nullopt,
         "invalid .vdb format: bulk_ingest_array: vectors_flat has 10 floats but ids has 3 entries × dim 4 = 12"},
        {{"a", "b"}, 4, 2, 1, "invalid .vdb format: bulk_ingest_array: metadata len 1 != ids len 2"},
        {{"a"}, 3, 3, std::nullopt, CorvastaError::dimension_mismatch(2, 3).to_string()},
    };
    for (const auto& c : cases) {
        std::optional<std::vector<MetadataMap>> meta;
        // Builds a list of that many empty maps; its length is what the check looks at.
        if (c.metadata) meta.emplace(*c.metadata);
        EXPECT_EQ(error_text(db->bulk_ingest_array(c.ids, std::vector<float>(c.floats, 1.0f), c.dim, meta,
                                                   std::nullopt, 10, std::nullopt)),
                  c.text);
    }
    EXPECT_EQ(db->len(), 0u);
    // No ids and no floats agree with each other, 0 × 2 = 0, so this is a valid ingest of nothing
    // and not an error.
    EXPECT_EQ(*db->bulk_ingest_array({}, {}, 2, std::nullopt, std::nullopt, 10, std::nullopt), 0u);
}

TEST_F(BulkTest, ArrayIngestFeedsTheArena) {
    EXPECT_FALSE(db->vector_arena_len());
    ASSERT_EQ(*db->bulk_ingest_array({"a", "b", "c"}, {1, 1, 2, 2, 3, 3}, 2, std::nullopt, std::string("ns"), 2,
                                     std::nullopt),
              3u);
    EXPECT_EQ(db->vector_arena_len(), 3u);
    EXPECT_TRUE(db->vector_arena_len().has_value());
    EXPECT_EQ(log_batches(), (std::vector<std::size_t>{2, 1}));
    // New ids are appended; an id listed twice keeps its second row and the arena is rebuilt.
    ASSERT_EQ(*db->bulk_ingest_array({"d", "d"}, {4, 4, 5, 5}, 2, std::nullopt, std::string("ns"), 10, std::nullopt),
              2u);
    EXPECT_EQ(db->len(), 4u);
    EXPECT_EQ(db->vector_arena_len(), 4u);
    EXPECT_EQ(db->get_in_namespace("ns", "d")->vector, (DenseVector{5, 5}));
    ASSERT_TRUE(db->vector_arena_len().has_value());
    const VectorArena& arena = state_of(*db).arena;
    const std::map<std::string, float> want = {{"a", 1}, {"b", 2}, {"c", 3}, {"d", 5}};
    ASSERT_EQ(arena.rows(), want.size());
    for (std::size_t r = 0; r < arena.rows(); ++r) {
        EXPECT_EQ(arena.row(r)[0], want.at(arena.entry(r)->first.id));
    }
}

TEST_F(BulkTest, AFailedLogSyncLeavesTheIndexesInMemoryInStepWithTheRecords) {
    ASSERT_EQ(*db->bulk_ingest_array({"a", "b", "c"}, {1, 1, 2, 2, 3, 3}, 2, std::nullopt, std::nullopt, 10,
                                     std::nullopt),
              3u);
    ASSERT_TRUE(db->vector_arena_len().has_value());
    // The log batch is written, and its sync fails: the ingest reports it, after it was applied.
    testing::FaultFs ffs(dir.path());
    ffs.install();
    ffs.crash_at(ffs.calls() + 1);
    std::vector<Record> replaced = {rec("a", 7), rec("b", 8), rec("c", 9)};
    EXPECT_FALSE(db->bulk_ingest_with_config(std::move(replaced), 10, std::nullopt).ok());
    ASSERT_TRUE(ffs.fault_fired());
    ffs.uninstall();
    EXPECT_EQ(db->get_in_namespace("", "c")->vector, (DenseVector{9, 1}));
    // The arena holds the new vectors, or is not used at all; never the old ones.
    const std::map<std::string, float> want = {{"a", 7}, {"b", 8}, {"c", 9}};
    const VectorArena& arena = state_of(*db).arena;
    ASSERT_EQ(arena.rows(), want.size());
    for (std::size_t r = 0; r < arena.rows(); ++r) {
        EXPECT_EQ(arena.row(r)[0], want.at(arena.entry(r)->first.id)) << arena.entry(r)->first.id;
    }
    HybridSearchOptions opt;
    opt.k = 1;
    opt.truncate_dim = 1;  // an exact scan, over the arena when it is fresh
    const DenseVector q = {1};
    auto top = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, opt);
    ASSERT_TRUE(top.ok());
    ASSERT_EQ(top->results.size(), 1u);
    EXPECT_EQ(top->results[0].dense_score, 1.0f);
}

TEST_F(BulkTest, TheArenaFollowsWritesAsItShould) {
    ASSERT_TRUE(db->insert_many(recs(5)).ok());
    EXPECT_FALSE(db->vector_arena_len());  // none until prepare_for_scan
    ASSERT_TRUE(db->prepare_for_scan().ok());
    EXPECT_EQ(db->vector_arena_len(), 5u);
    ASSERT_TRUE(db->insert_record(rec("new", 9)).ok());  // appended, still fresh
    EXPECT_EQ(db->vector_arena_len(), 6u);
    EXPECT_TRUE(db->vector_arena_len().has_value());
    // A batch upserting one new key twice is still an insertion: one row, the last vector.
    WalBatch twice;
    twice.push_back(WalUpsert{rec("dup", 1)});
    twice.push_back(WalUpsert{rec("dup", 2)});
    ASSERT_TRUE(apply_wal_batch(state_of(*db), std::move(twice)).ok());
    ASSERT_TRUE(db->vector_arena_len().has_value());
    const VectorArena& arena = state_of(*db).arena;
    ASSERT_EQ(arena.rows(), 7u);
    EXPECT_EQ(arena.entry(6)->first.id, "dup");
    EXPECT_EQ(arena.row(6)[0], 2.0f);
    // A delete frees its row, a replacement rewrites its row in place: still fresh.
    ASSERT_TRUE(*db->delete_in_namespace("", "r0"));
    ASSERT_TRUE(db->upsert_record(rec("r1", 42)).ok());
    ASSERT_TRUE(db->vector_arena_len().has_value());
    EXPECT_EQ(arena.rows(), 6u);
    const std::map<std::string, float> want = {{"r1", 42}, {"r2", 2}, {"r3", 3}, {"r4", 4}, {"new", 9}, {"dup", 2}};
    for (std::size_t r = 0; r < arena.rows(); ++r) {
        EXPECT_EQ(arena.row(r)[0], want.at(arena.entry(r)->first.id)) << arena.entry(r)->first.id;
    }
    // Every record deleted: compaction writes no arena file, and removes an old one.
    ASSERT_TRUE(db->flush().ok());
    EXPECT_TRUE(fs::exists(path + ".col.vector"));
    std::vector<std::string> all;
    for (const auto& [k, r] : db->records()) all.push_back(k.id);
    ASSERT_EQ(*db->delete_many_in_namespace("", all), 6u);
    ASSERT_TRUE(db->flush().ok());
    EXPECT_FALSE(fs::exists(path + ".col.vector"));
}

TEST_F(BulkTest, FilteredScansOverTheArenaSeeEveryWrite) {
    ASSERT_TRUE(db->insert_many(recs(20)).ok());
    ASSERT_TRUE(db->prepare_for_scan().ok());
    const auto matching = [&] {
        HybridSearchOptions opt;
        opt.k = 100;
        opt.filter = MetadataFilter::gt("n", 5);
        const DenseVector q = {1, 1};
        auto top = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, opt);
        EXPECT_TRUE(top.ok());
        std::set<std::string> ids;
        for (const auto& r : top->results) ids.insert(r.id);
        return ids;
    };
    EXPECT_TRUE(matching().empty());  // the filter's column is made now, and kept
    MetadataMap six;
    six["n"] = MetadataValue::integer(6);
    ASSERT_TRUE(*db->update_metadata_in_namespace("", "r3", six));
    Record with = rec("r4", 4);
    with.metadata = six;
    ASSERT_TRUE(db->upsert_record(with).ok());
    Record added = rec("new", 1);
    added.metadata = six;
    ASSERT_TRUE(db->insert_record(added).ok());
    EXPECT_EQ(matching(), (std::set<std::string>{"r3", "r4", "new"}));
    ASSERT_TRUE(*db->delete_in_namespace("", "r3"));
    ASSERT_TRUE(db->upsert_record(rec("r4", 4)).ok());  // without metadata now
    EXPECT_EQ(matching(), (std::set<std::string>{"new"}));
    EXPECT_TRUE(db->vector_arena_len().has_value());
}

TEST_F(BulkTest, StartupLoadsMatchingSidecarsAndRebuildsTheRest) {
    std::vector<Record> records = recs(40);
    for (auto& r : records) r.sparse["term" + std::to_string(static_cast<int>(r.vector[0]) % 3)] = 1.0f;
    ASSERT_TRUE(db->insert_many(std::move(records)).ok());
    ASSERT_TRUE(db->prepare_for_scan().ok());
    ASSERT_TRUE(db->close().ok());
    const auto arena_file = testing::read_file_bytes(path + ".col.vector");
    {
        auto again = std::move(Database::open(path)).value();
        EXPECT_TRUE(again->ann_loaded_from_disk());
        EXPECT_EQ(again->vector_arena_len(), 40u);
        EXPECT_TRUE(again->vector_arena_len().has_value());
        // A crash after a single write: the sidecars load against the snapshot, then follow
        // the replayed log.
        ASSERT_TRUE(again->insert_record(rec("late", 99)).ok());
    }
    {
        auto replayed = std::move(Database::open(path)).value();
        EXPECT_EQ(replayed->vector_arena_len(), 41u);
        EXPECT_TRUE(replayed->vector_arena_len().has_value());
        EXPECT_EQ(state_of(*replayed).sparse.document_count(), 41u);
        EXPECT_EQ(replayed->tombstone_stats(), (std::pair<std::uint64_t, std::uint64_t>{2 * 41, 0}));
        ASSERT_TRUE(*replayed->delete_in_namespace("", "late"));
        ASSERT_TRUE(replayed->close().ok());  // back to 40 records, arena file rewritten
    }
    // An arena file that misses a record, or has another row count, or is damaged, is
    // ignored: no arena, stale, and the open succeeds.
    auto damaged = arena_file;
    damaged[0] = 'X';
    testing::Bytes short_count;
    short_count.raw("VCOL1").u32(2).u64(39);
    std::vector<std::vector<std::uint8_t>> variants;
    variants.push_back(damaged);
    variants.push_back(short_count.data());
    variants.emplace_back(arena_file.begin(), arena_file.begin() + 30);
    auto renamed = arena_file;
    const auto pos = std::search(renamed.begin(), renamed.end(), std::begin("r1"), std::end("r1") - 1);
    ASSERT_NE(pos, renamed.end());
    *(pos + 1) = 'X';  // key r1 becomes rX: a record without its row
    variants.push_back(renamed);
    for (const auto& bytes : variants) {
        testing::write_file_bytes(path + ".col.vector", bytes);
        auto again = Database::open(path);
        ASSERT_TRUE(again.ok()) << error_text(again);
        EXPECT_FALSE((*again)->vector_arena_len());
        // The vectors themselves come from the snapshot.
        EXPECT_EQ(state_of(**again).arena.rows(), (*again)->len());
    }
}

TEST_F(BulkTest, ExactScansReadTheArena) {
    ASSERT_TRUE(db->insert_many(recs(300)).ok());
    HybridSearchOptions o;
    o.k = 5;
    o.truncate_dim = 1;  // exact scan
    const DenseVector q1 = {1.0f};
    // No arena exists yet, as insert_many makes none, so this scan has to work from the records.
    // The second one runs after prepare_for_scan has built it.
    const auto before = db->hybrid_search_all_namespaces_with_stats(&q1, nullptr, o);
    ASSERT_TRUE(db->prepare_for_scan().ok());
    const auto after = db->hybrid_search_all_namespaces_with_stats(&q1, nullptr, o);
    ASSERT_TRUE(before.ok() && after.ok());
    ASSERT_EQ(before->results.size(), after->results.size());
    for (std::size_t i = 0; i < before->results.size(); ++i) {
        EXPECT_EQ(before->results[i].id, after->results[i].id);
        // Scores are compared exactly, without a tolerance, and ids by position, so both scans
        // must agree on the arithmetic and on the order of ties.
        EXPECT_EQ(before->results[i].score, after->results[i].score);
    }
}

}  // namespace
}  // namespace corvasta

namespace corvasta {
namespace {

// An array ingest whose log fails at any of its calls keeps one arena row per record
// written, each the input row of its id; the next ingest and a reopen see the same. (The
// batches are buffered until the final sync, so the records are all written when a call
// fails; a stop part way leaves rows unwritten: ProgressTest covers that.)
TEST(ArrayIngestFaults, EveryFailureLeavesOneRowPerRecord) {
    const std::size_t n = 7;
    std::vector<std::string> ids;
    std::vector<float> flat;
    for (std::size_t i = 0; i < n; ++i) {
        ids.push_back("a" + std::to_string(i));
        flat.push_back(static_cast<float>(i));
        flat.push_back(1.0f);
    }
    std::size_t failures = 0;
    for (std::uint64_t call = 1; call < 40; ++call) {
        testing::TempDir dir;
        const std::string path = dir.file("db.vdb");
        auto db = std::move(Database::create(path, 2)).value();
        ASSERT_TRUE(db->insert_record(Record{"", "old", {9.0f, 9.0f}, {}, {}, {}, {}, std::nullopt}).ok());
        testing::FaultFs ffs(dir.path());
        ffs.install();
        ffs.fail_at(ffs.calls() + call, EIO);
        const bool ok = db->bulk_ingest_array(ids, flat, 2, std::nullopt, std::nullopt, 2, std::nullopt).ok();
        const bool fired = ffs.fault_fired();
        ffs.uninstall();
        if (!fired) break;  // past the ingest's last call
        failures += !ok;
        const DbState& st = state_of(*db);
        SCOPED_TRACE("failing call " + std::to_string(call));
        ASSERT_EQ(st.arena.rows(), st.records.size());
        for (const auto& e : st.records) {
            ASSERT_EQ(st.arena.entry(*st.arena.row_of(&e)), &e);
            const std::span<const float> v = db->vector_of(e);
            const float want = e.first.id == "old" ? 9.0f : static_cast<float>(std::stoi(e.first.id.substr(1)));
            EXPECT_EQ(v[0], want) << e.first.id;
        }
        // A failed sync stops the log until a snapshot restarts it.
        if (state_of(*db).wal && state_of(*db).wal->stopped()) {
            ASSERT_TRUE(db->flush().ok());
        }
        // The same ids again go through the arena's rows one by one, as replacements.
        ASSERT_TRUE(db->bulk_ingest_array(ids, flat, 2, std::nullopt, std::nullopt, 2, std::nullopt).ok());
        EXPECT_EQ(db->len(), n + 1);
        EXPECT_EQ(state_of(*db).arena.rows(), n + 1);
        ASSERT_TRUE(db->close().ok());
        auto again = std::move(Database::open(path)).value();
        EXPECT_EQ(again->get_in_namespace("", "a6")->vector, (DenseVector{6.0f, 1.0f}));
        EXPECT_EQ(state_of(*again).arena.rows(), n + 1);
    }
    EXPECT_GT(failures, 0u);
}

}  // namespace
}  // namespace corvasta
