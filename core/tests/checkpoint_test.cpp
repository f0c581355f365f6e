// Checkpoints: flush and close sync the log and leave the snapshot and its sidecars alone
// until the log is long enough to pay for a new snapshot; compact always writes one; large
// batches and an open that replayed a long log compact at once.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "database/compaction.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::TempDir;

constexpr std::size_t kDim = 8;
constexpr std::size_t kRecords = 12000;

DenseVector random_vector(std::mt19937& rng) {
    std::normal_distribution<float> nd;
    DenseVector v(kDim);
    for (auto& x : v) x = nd(rng);
    return v;
}

Record rec(const std::string& id, DenseVector v, std::string tag = "a") {
    Record r;
    r.id = id;
    r.vector = std::move(v);
    r.metadata.insert_or_assign("tag", MetadataValue::string(std::move(tag)));
    return r;
}

// Every file beside the database but the log and the lock, with its bytes.
std::map<std::string, std::string> files_but_log(const std::string& path) {
    std::map<std::string, std::string> out;
    auto files = list_database_files(path);
    EXPECT_TRUE(files.ok()) << error_text(files);
    for (const DatabaseFile& f : *files) {
        if (f.kind == "log" || f.kind == "lock" || f.kind == "lock intent") continue;
        std::ifstream in(f.path, std::ios::binary);
        out[f.name] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return out;
}

std::unique_ptr<Database> open_db(const std::string& path) {
    auto db = Database::open(path);
    EXPECT_TRUE(db.ok()) << error_text(db);
    return std::move(db).value();
}

const SidecarReport* report_of(const Database& db, const std::string& index) {
    for (const SidecarReport& r : db.open_report()) {
        if (r.index == index) return &r;
    }
    return nullptr;
}

class CheckpointTest : public ::testing::Test {
protected:
    // A database of kRecords records, built by one array ingest (which compacts) and closed.
    void SetUp() override {
        auto db = std::move(Database::create(path, kDim)).value();
        IndexConfig config;
        config.ef_construction = 40;
        std::vector<std::string> ids;
        std::vector<float> flat;
        for (std::size_t i = 0; i < kRecords; ++i) {
            ids.push_back("r" + std::to_string(i));
            const DenseVector v = random_vector(rng);
            flat.insert(flat.end(), v.begin(), v.end());
        }
        auto n = db->bulk_ingest_array(ids, flat, kDim, std::nullopt, std::nullopt, 4096, config, {});
        ASSERT_TRUE(n.ok()) << error_text(n);
        // A crash now loses nothing and rebuilds nothing: the batch ended with a compaction.
        EXPECT_FALSE(fs::exists(wal_path(path)));
        ASSERT_TRUE(db->close().ok());
    }

    // The answers of `db` against those of a database built afresh from its records, and
    // against an exact scan of them.
    void expect_answers_equal_rebuild(Database& db) {
        TempDir fresh_dir;
        auto fresh = std::move(Database::create(fresh_dir.file("fresh.vdb"), kDim)).value();
        ASSERT_TRUE(fresh->upsert_many(testing::stored_records(db)).ok());
        std::mt19937 qrng(11);
        for (int qi = 0; qi < 12; ++qi) {
            const DenseVector q = random_vector(qrng);
            HybridSearchOptions o;
            o.k = 10;
            if (qi % 3 == 1) o.filter = MetadataFilter::eq("tag", MetadataValue::string("b"));
            HybridSearchOptions exact = o;
            exact.plan = SearchPlan::ExactScan;
            auto got = db.hybrid_search_all_namespaces_with_stats(&q, nullptr, exact);
            auto want = fresh->hybrid_search_all_namespaces_with_stats(&q, nullptr, exact);
            ASSERT_TRUE(got.ok() && want.ok());
            ASSERT_EQ(got->results.size(), want->results.size()) << "query " << qi;
            for (std::size_t i = 0; i < got->results.size(); ++i) {
                EXPECT_EQ(got->results[i].id, want->results[i].id) << "query " << qi << ", rank " << i;
                EXPECT_EQ(got->results[i].score, want->results[i].score) << "query " << qi << ", rank " << i;
            }
            // The graphs, loaded and followed by the replay, find what the scan finds.
            auto graph = db.hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
            ASSERT_TRUE(graph.ok());
            std::size_t found = 0;
            for (const auto& a : graph->results) {
                for (const auto& b : got->results) found += a.id == b.id;
            }
            EXPECT_GE(found + 1, got->results.size()) << "query " << qi;
        }
    }

    TempDir dir;
    std::string path = dir.file("db.vdb");
    std::mt19937 rng{7};
};

// A few writes of each kind, then close: the snapshot and every sidecar keep their bytes, the
// log holds the writes, and the reopened database (the saved graphs loaded, the log replayed
// over them) answers as a rebuild from its records.
TEST_F(CheckpointTest, CloseAfterAFewWritesKeepsTheFilesAndTheLog) {
    struct Case {
        const char* name;
        std::function<void(Database&, std::mt19937&)> write;
        std::uint64_t operations;
    };
    const std::vector<Case> cases = {
        {"deletes",
         [](Database& db, std::mt19937&) {
             for (int i = 0; i < 100; ++i) ASSERT_TRUE(db.delete_in_namespace("", "r" + std::to_string(i * 7)).ok());
         },
         100},
        {"upserts",
         [](Database& db, std::mt19937& g) {
             for (int i = 0; i < 100; ++i) ASSERT_TRUE(db.upsert_record(rec("r" + std::to_string(i * 5), random_vector(g), "b")).ok());
         },
         100},
        {"inserts, metadata and a small batch",
         [](Database& db, std::mt19937& g) {
             for (int i = 0; i < 20; ++i) ASSERT_TRUE(db.insert_record(rec("n" + std::to_string(i), random_vector(g), "b")).ok());
             MetadataMap m;
             m.insert_or_assign("tag", MetadataValue::string("b"));
             ASSERT_TRUE(db.update_metadata_in_namespace("", "r3", m).ok());
             std::vector<Record> batch;
             for (int i = 0; i < 30; ++i) batch.push_back(rec("r" + std::to_string(100 + i), random_vector(g)));
             ASSERT_TRUE(db.upsert_many(batch).ok());
         },
         51},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto before = files_but_log(path);
        ASSERT_FALSE(fs::exists(wal_path(path)));
        {
            auto db = open_db(path);
            c.write(*db, rng);
            ASSERT_TRUE(db->close().ok());
        }
        EXPECT_TRUE(files_but_log(path) == before);  // (not printed: megabytes)
        ASSERT_TRUE(fs::exists(wal_path(path)));
        auto db = open_db(path);
        EXPECT_EQ(db->wal_entries_replayed(), c.operations);
        EXPECT_EQ(report_of(*db, "ann")->state, SidecarReport::State::Loaded);
        expect_answers_equal_rebuild(*db);
        // compact folds the log in whatever its length; the next case starts without a log.
        ASSERT_TRUE(db->compact().ok());
        EXPECT_FALSE(fs::exists(wal_path(path)));
        EXPECT_TRUE(files_but_log(path) != before);
        ASSERT_TRUE(db->close().ok());
    }
}

// flush syncs and keeps the log under the rule, and takes the tombstones out in memory; a log
// past the rule (records / 10 operations here) is folded in by the close.
TEST_F(CheckpointTest, TheRuleDecidesWhenACheckpointCompacts) {
    auto db = open_db(path);
    ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::on_flush()).ok());
    // Replacements and expiry changes keep the record count, so the rule's figure stays where
    // it is; expiry changes are small, so the count decides before the bytes do.
    const std::uint64_t due = kRecords / kCheckpointShare;
    for (std::uint64_t i = 0; i + 1 < due; ++i) {
        const std::string id = "r" + std::to_string(i);
        if (i < 100) {
            ASSERT_TRUE(db->upsert_record(rec(id, random_vector(rng))).ok());
        } else {
            ASSERT_TRUE(db->clear_ttl_in_namespace("", id).ok());
        }
    }
    const auto before = files_but_log(path);
    ASSERT_TRUE(db->flush().ok());
    EXPECT_EQ(db->tombstone_stats().second, 0u);
    EXPECT_TRUE(files_but_log(path) == before);  // (not printed: megabytes)
    EXPECT_EQ(db->pending_log_operations(), due - 1);
    auto info = db->info();
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->log_bytes, fs::file_size(wal_path(path)).value());
    EXPECT_GE(info->seconds_since_checkpoint, 0.0);
    EXPECT_LT(info->seconds_since_checkpoint, 600.0);

    ASSERT_TRUE(db->clear_ttl_in_namespace("", "r" + std::to_string(due)).ok());
    ASSERT_TRUE(db->close().ok());
    EXPECT_FALSE(fs::exists(wal_path(path)));
    EXPECT_TRUE(files_but_log(path) != before);
    db = open_db(path);
    EXPECT_EQ(db->wal_entries_replayed(), 0u);
    EXPECT_EQ(db->len(), kRecords);
    EXPECT_EQ(report_of(*db, "ann")->state, SidecarReport::State::Loaded);
}

// A batch that brings the log over the rule ends with a compaction, and one that does not
// leaves the log; a crash (a drop without close) after the large one reopens with the saved
// graphs.
TEST_F(CheckpointTest, ABatchOverTheRuleCompactsAtItsEnd) {
    // With the records it adds, still over a tenth of them.
    constexpr std::size_t kLarge = kRecords / 5;
    {
        auto db = open_db(path);
        std::vector<Record> small;
        for (int i = 0; i < 50; ++i) small.push_back(rec("s" + std::to_string(i), random_vector(rng)));
        ASSERT_TRUE(db->insert_many(small).ok());
        EXPECT_TRUE(fs::exists(wal_path(path)));
        std::vector<WriteOperation> large;
        for (std::size_t i = 0; i < kLarge; ++i) {
            large.push_back(WriteOperation{WriteOperation::Kind::Upsert, rec("t" + std::to_string(i), random_vector(rng)), {}, {}});
        }
        ASSERT_TRUE(db->apply_operations(std::move(large)).ok());
        EXPECT_FALSE(fs::exists(wal_path(path)));
        EXPECT_EQ(db->pending_log_operations(), 0u);
    }  // dropped without close
    auto db = open_db(path);
    EXPECT_EQ(db->wal_entries_replayed(), 0u);
    EXPECT_EQ(report_of(*db, "ann")->state, SidecarReport::State::Loaded);
    EXPECT_EQ(db->len(), kRecords + 50 + kLarge);
}

// An open that replays a log over the rule writes a new snapshot before it returns, so the
// open after it replays nothing; a read-only open writes nothing.
TEST_F(CheckpointTest, AnOpenThatReplayedALongLogCompacts) {
    const std::uint64_t n = kRecords / kCheckpointShare + 5;
    {
        auto db = open_db(path);
        ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::on_flush()).ok());
        // Replacements: the record count, and so the rule's figure, stays.
        for (std::uint64_t i = 0; i < n; ++i) ASSERT_TRUE(db->upsert_record(rec("r" + std::to_string(i), random_vector(rng))).ok());
        ASSERT_TRUE(db->sync_wal().ok());
    }  // dropped without close: single writes never compact
    ASSERT_TRUE(fs::exists(wal_path(path)));
    {
        auto reader = Database::open_read_only_with_timeout(path, std::nullopt);
        ASSERT_TRUE(reader.ok()) << error_text(reader);
        EXPECT_EQ(reader.value()->wal_entries_replayed(), n);
    }
    EXPECT_TRUE(fs::exists(wal_path(path)));
    {
        auto db = open_db(path);
        EXPECT_EQ(db->wal_entries_replayed(), n);
        EXPECT_FALSE(fs::exists(wal_path(path)));
        EXPECT_EQ(db->pending_log_operations(), 0u);
    }
    auto db = open_db(path);
    EXPECT_EQ(db->wal_entries_replayed(), 0u);
    EXPECT_EQ(db->len(), kRecords);
    EXPECT_EQ(report_of(*db, "ann")->state, SidecarReport::State::Loaded);
    expect_answers_equal_rebuild(*db);
}

// Graph files that no longer match the snapshot are rebuilt at open; with a log beside them
// the checkpoint then compacts even a short log, so the open after it loads the graphs.
TEST_F(CheckpointTest, AGraphRebuiltAtOpenIsSavedByTheNextCheckpoint) {
    {
        auto db = open_db(path);
        ASSERT_TRUE(db->delete_in_namespace("", "r1").ok());
        ASSERT_TRUE(db->close().ok());
    }
    ASSERT_TRUE(fs::exists(wal_path(path)));
    ASSERT_TRUE(fs::remove_file_if_exists(ann_manifest_path(path)).ok());
    {
        auto db = open_db(path);
        EXPECT_EQ(report_of(*db, "ann")->state, SidecarReport::State::Rebuilt);
        ASSERT_TRUE(db->close().ok());
    }
    EXPECT_FALSE(fs::exists(wal_path(path)));
    auto db = open_db(path);
    EXPECT_EQ(report_of(*db, "ann")->state, SidecarReport::State::Loaded);
    EXPECT_EQ(db->len(), kRecords - 1);
}

// Expired records stay through a checkpoint that does not compact; compact removes them.
TEST_F(CheckpointTest, CompactPurgesExpiredRecordsAndFlushLeavesThem) {
    auto db = open_db(path);
    ASSERT_TRUE(db->set_ttl_in_namespace("", "r5", 0.0).ok());
    ASSERT_TRUE(db->flush().ok());
    EXPECT_EQ(db->len(), kRecords);
    EXPECT_TRUE(fs::exists(wal_path(path)));
    ASSERT_TRUE(db->compact().ok());
    EXPECT_EQ(db->len(), kRecords - 1);
    EXPECT_FALSE(fs::exists(wal_path(path)));
}

}  // namespace
}  // namespace corvasta
