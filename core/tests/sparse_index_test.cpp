#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "index/sparse_index.h"
#include "database/db_state.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;

RecordMap records_with(std::vector<std::pair<std::string, SparseVector>> items) {
    RecordMap m;
    for (auto& [id, sparse] : items) {
        Record r;
        r.id = id;
        r.vector = {1.0f};
        r.sparse = std::move(sparse);
        RecordKey key = r.key();
        m.emplace(std::move(key), StoredRecord(std::move(r)));
    }
    return m;
}

TEST(SparseIndex, Bm25MatchesTheWorkedExample) {
    // One record with {"a": 1} among three: N = 3, df = 1, dl = 1, avgdl = 1/3.
    const RecordMap records = records_with({{"x", {{"a", 1.0f}}}, {"y", {}}, {"z", {}}});
    SparseIndex idx;
    idx.rebuild(records);
    EXPECT_EQ(idx.document_count(), 3u);
    EXPECT_FLOAT_EQ(idx.average_length(), 1.0f / 3.0f);
    const float idf = std::log(2.5f / 1.5f + 1.0f);
    EXPECT_NEAR(idf, 0.9808f, 1e-4);
    const float term = idx.bm25_term_score(RecordKeyView{"", "x"}, "a", 1.0f);
    EXPECT_NEAR(term, 0.5395f, 1e-4);
    EXPECT_NEAR(term, idf * 2.2f / 4.0f, 1e-6);  // norm = 1.2 * (0.25 + 0.75 * 3) = 3.0
    const RecordEntry& x = *records.find(RecordKey{"", "x"});
    EXPECT_NEAR(idx.bm25_score(&x, {{"a", 2.0f}}), 1.0789f, 1e-4);
    EXPECT_EQ(idx.bm25_score(&x, {{"a", 0.0f}}), 0.0f);  // query weight 0 contributes 0
    EXPECT_EQ(idx.bm25_score(&x, {}), 0.0f);
    EXPECT_EQ(idx.bm25_score(nullptr, {{"a", 1.0f}}), 0.0f);
    EXPECT_EQ(idx.bm25_score(&*records.find(RecordKey{"", "y"}), {{"a", 1.0f}}), 0.0f);
}

TEST(SparseIndex, NonPositiveWeightsAreNotIndexedAndAddNoLength) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const RecordMap records = records_with({{"p", {{"neg", -1.0f}, {"pos", 2.0f}, {"zero", 0.0f}}},
                                            {"q", {{"odd", nan}}}});
    SparseIndex idx;
    idx.rebuild(records);
    EXPECT_EQ(idx.postings("neg"), nullptr);
    EXPECT_EQ(idx.postings("zero"), nullptr);
    ASSERT_NE(idx.postings("pos"), nullptr);
    ASSERT_NE(idx.postings("odd"), nullptr);  // NaN passes "not <= 0"
    EXPECT_EQ(idx.length_of(RecordKeyView{"", "p"}), 2.0f);
    EXPECT_EQ(idx.length_of(RecordKeyView{"", "q"}), 0.0f);  // but adds no length
    EXPECT_FLOAT_EQ(idx.average_length(), 1.0f);
    EXPECT_EQ(idx.bm25_term_score(RecordKeyView{"", "p"}, "neg", -1.0f), 0.0f);
}

TEST(SparseIndex, EmptyDatabaseScoresZero) {
    SparseIndex idx;
    idx.rebuild({});
    EXPECT_EQ(idx.document_count(), 0u);
    EXPECT_EQ(idx.term_score(1, 1.0f, 1.0f), 0.0f);
}

TEST(SparseIndex, SidecarRoundTripsAndRefusesDamage) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.sparse");
    const RecordMap records = records_with({{"a", {{"t", 1.0f}, {"u", 2.0f}}}, {"b", {{"t", 0.5f}}}, {"c", {}}});
    SparseIndex idx;
    idx.rebuild(records);
    ASSERT_TRUE(idx.persist(path, true).ok());
    const auto bytes = testing::read_file_bytes(path);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 5), "SPRS2");
    auto back = SparseIndex::load(path);
    ASSERT_TRUE(back.ok()) << error_text(back);
    EXPECT_EQ(back->document_count(), 3u);
    EXPECT_EQ(back->average_length(), idx.average_length());
    const SparseVector q{{"t", 1.0f}, {"u", 0.5f}};
    for (const auto& e : records) EXPECT_EQ(back->bm25_score(&e, q), idx.bm25_score(&e, q));
    // Rewriting the loaded index gives the same file.
    ASSERT_TRUE(back->persist(path, true).ok());
    EXPECT_EQ(testing::read_file_bytes(path), bytes);

    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        testing::write_file_bytes(path, {bytes.begin(), bytes.begin() + static_cast<long>(cut)});
        EXPECT_FALSE(SparseIndex::load(path).ok()) << cut;
    }
    auto bad = bytes;
    bad[0] = 'X';
    testing::write_file_bytes(path, bad);
    EXPECT_EQ(error_text(SparseIndex::load(path)), "invalid .vdb format: invalid sparse-index sidecar");
    // A flip anywhere after the magic fails the checksum; the first version, without
    // checksums, is still read.
    for (std::size_t at = 5; at < bytes.size(); ++at) {
        auto flipped = bytes;
        flipped[at] ^= 0x01;
        testing::write_file_bytes(path, flipped);
        EXPECT_EQ(error_text(SparseIndex::load(path)),
                  path + ": invalid .vdb format: block at offset 5 fails its checksum") << at;
    }
    std::vector<std::uint8_t> older(bytes.begin(), bytes.end() - 4);
    older[4] = '1';
    testing::write_file_bytes(path, older);
    auto old_back = SparseIndex::load(path);
    ASSERT_TRUE(old_back.ok()) << error_text(old_back);
    EXPECT_EQ(old_back->document_count(), 3u);
    // No terms anywhere: the sidecar is removed instead of written.
    ASSERT_TRUE(idx.persist(path, false).ok());
    EXPECT_FALSE(fs::exists(path));
}

class SparseDbTest : public ::testing::Test {
protected:
    void SetUp() override { db = std::move(Database::create(path, 1)).value(); }
    Status put(const std::string& id, SparseVector sparse) {
        Record r;
        r.id = id;
        r.vector = {1.0f};
        r.sparse = std::move(sparse);
        return db->upsert_record(std::move(r));
    }
    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
    std::unique_ptr<Database> db;
};

TEST_F(SparseDbTest, EveryWriteKeepsNAndThePostingsCurrent) {
    const auto n = [&] { return state_of(*db).sparse.document_count(); };
    ASSERT_TRUE(put("a", {{"t", 1.0f}}).ok());
    EXPECT_EQ(n(), 1u);
    ASSERT_TRUE(put("b", {}).ok());  // a record without terms counts in N too
    EXPECT_EQ(n(), 2u);
    ASSERT_TRUE(*db->update_metadata_in_namespace("", "a", {}));  // metadata changes no term
    EXPECT_EQ(n(), 2u);
    ASSERT_TRUE(*db->delete_in_namespace("", "a"));
    EXPECT_EQ(n(), 1u);
    EXPECT_FALSE(state_of(*db).sparse.has_postings());
    ASSERT_TRUE(put("c", {{"u", 1.0f}}).ok());
    EXPECT_EQ(n(), 2u);
    EXPECT_TRUE(state_of(*db).sparse.describes(db->records()));
}

TEST_F(SparseDbTest, CompactionPurgingExpiredRecordsKeepsTheStatisticsOfTheRest) {
    ASSERT_TRUE(put("a", {{"t", 1.0f}}).ok());
    ASSERT_TRUE(put("b", {{"t", 2.0f}, {"u", 1.0f}}).ok());
    ASSERT_TRUE(put("c", {{"u", 1.0f}}).ok());
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "b", 0.0));  // expired at once
    ASSERT_TRUE(db->flush().ok());
    ASSERT_EQ(db->len(), 2u);
    // The index answers as one rebuilt from the records that are left.
    SparseIndex rebuilt;
    rebuilt.rebuild(db->records());
    const SparseIndex& live = state_of(*db).sparse;
    EXPECT_EQ(live.document_count(), rebuilt.document_count());
    EXPECT_EQ(live.average_length(), rebuilt.average_length());
    const SparseVector query = {{"t", 1.0f}};
    HybridSearchOptions opt;
    auto out = db->hybrid_search_all_namespaces_with_stats(nullptr, &query, opt);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->results.size(), 1u);
    const auto a = db->records().find(RecordKeyView{"", "a"});
    ASSERT_TRUE(a != db->records().end());
    EXPECT_EQ(out->results[0].sparse_score, rebuilt.bm25_score(&*a, query));
}

TEST_F(SparseDbTest, CompactionWritesTheSidecarAndOpenReadsIt) {
    ASSERT_TRUE(put("a", {{"t", 1.0f}}).ok());
    ASSERT_TRUE(put("b", {{"u", 3.0f}}).ok());
    ASSERT_TRUE(db->close().ok());
    ASSERT_TRUE(fs::exists(path + ".sparse"));
    auto sidecar = testing::read_file_bytes(path + ".sparse");
    const auto with_avgdl = [&](float v) {
        auto bytes = sidecar;
        std::memcpy(bytes.data() + 13, &v, 4);  // magic (5) + N (8), then avgdl
        testing::write_file_bytes(path + ".sparse", bytes);
    };
    // A matching sidecar is read, not recomputed.
    {
        auto again = std::move(Database::open(path)).value();
        EXPECT_TRUE(state_of(*again).sparse_loaded_from_disk);
        EXPECT_EQ(state_of(*again).sparse.average_length(), 2.0f);
    }
    // A sidecar whose content differs from the records (a doctored average length, then also
    // another document count) is ignored and rebuilt.
    with_avgdl(5.0f);
    {
        auto again = std::move(Database::open(path)).value();
        EXPECT_FALSE(state_of(*again).sparse_loaded_from_disk);
        EXPECT_EQ(state_of(*again).sparse.average_length(), 2.0f);
    }
    sidecar[5] = 7;
    with_avgdl(2.0f);
    auto reopened = std::move(Database::open(path)).value();
    EXPECT_FALSE(state_of(*reopened).sparse_loaded_from_disk);
    EXPECT_EQ(state_of(*reopened).sparse.document_count(), 2u);
    EXPECT_EQ(state_of(*reopened).sparse.average_length(), 2.0f);
    // Without terms anywhere, compaction removes the sidecar.
    ASSERT_TRUE(*reopened->delete_in_namespace("", "a"));
    ASSERT_TRUE(*reopened->delete_in_namespace("", "b"));
    ASSERT_TRUE(reopened->flush().ok());
    EXPECT_FALSE(fs::exists(path + ".sparse"));
}

}  // namespace
}  // namespace corvasta
