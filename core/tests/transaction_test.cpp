// A committed transaction brings every derived index to what a build from its records gives,
// and is one batch of the log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::TempDir;

// The mismatch message in the last test has 6 and 5 written out, so it must change along with this
// value.
constexpr std::size_t kDim = 6;

// Everything follows from `i`, so equal arguments build equal records. For i = 1 the default
// vector starts 2, 5, -3. It repeats every 11 values of `i` and the vector "t" every 13, so many
// records share a vector.
Record rec(const std::string& id, int i, const std::string& ns = "") {
    Record r;
    r.ns = ns;
    r.id = id;
    r.vector.resize(kDim);
    for (std::size_t d = 0; d < kDim; ++d) r.vector[d] = static_cast<float>((i * 7 + static_cast<int>(d) * 3) % 11) - 5;
    DenseVector t(kDim);
    for (std::size_t d = 0; d < kDim; ++d) t[d] = static_cast<float>((i * 5 + static_cast<int>(d) * 7) % 13) - 6.5f;
    r.vectors["t"] = std::move(t);
    r.sparse["term" + std::to_string(i % 4)] = 1.0f + static_cast<float>(i % 3);
    r.metadata["n"] = MetadataValue::integer(i);
    r.metadata["tag"] = MetadataValue::string(i % 2 ? "odd" : "even");
    return r;
}

IndexConfig exact_graphs() {
    IndexConfig c;
    // The search beam of 512 is wider than the at most 201 records of these tests. Answers then do
    // not hang on the order in which a graph was built, and two databases can be compared id by
    // id.
    c.ef_construction = 64;
    c.ef_search = 512;
    return c;
}

// An empty optional leaves that part out of the search. An unset `ns` means all namespaces, which
// is not the same as "", the default one.
struct Query {
    const char* name;
    bool dense;
    std::optional<std::string> sparse_term;
    std::optional<std::string> vector_name;
    std::optional<MetadataFilter> filter;
    std::optional<std::string> ns;
};

// Gives "namespace/id" in ranking order, so comparing two answers compares the order too. A failed
// search becomes a list holding its error text, which shows up in the test output.
std::vector<std::string> answer(const Database& db, const Query& q) {
    DenseVector v(kDim, 1.0f);
    v[0] = 3;
    SparseVector terms;
    if (q.sparse_term) terms[*q.sparse_term] = 1.0f;
    HybridSearchOptions o;
    o.k = 12;
    o.filter = q.filter;
    o.vector_name = q.vector_name;
    auto out = q.ns ? db.hybrid_search_in_namespace_with_stats(*q.ns, q.dense ? &v : nullptr,
                                                               q.sparse_term ? &terms : nullptr, o)
                    : db.hybrid_search_all_namespaces_with_stats(q.dense ? &v : nullptr,
                                                                 q.sparse_term ? &terms : nullptr, o);
    if (!out.ok()) return {error_text(out)};
    std::vector<std::string> ids;
    for (const SearchResult& r : out->results) ids.push_back(r.ns + "/" + r.id);
    return ids;
}

const std::vector<Query>& queries() {
    // The order matters, as the test picks "deleted term" by index 3. Its term "gone" occurs only
    // in the record "marked", which the commit deletes. The numeric filter matches only what the
    // commit wrote: the 50 inserts from 150 to 199 and the 30 replacements from 1000 up.
    static const std::vector<Query> qs = {
        {"dense", true, {}, {}, {}, {}},
        {"named", true, {}, "t", {}, {}},
        {"sparse", false, "term1", {}, {}, {}},
        {"deleted term", false, "gone", {}, {}, {}},
        {"hybrid", true, "term2", {}, {}, {}},
        {"indexed filter", true, {}, {}, MetadataFilter::eq("tag", MetadataValue::string("odd")), {}},
        {"numeric filter", true, {}, {}, MetadataFilter::gte("n", 150.0), {}},
        {"namespace", true, {}, {}, {}, "x"},
    };
    return qs;
}

TEST(TransactionTest, ACommitLeavesEveryIndexAsABuildFromTheRecords) {
    TempDir dir;
    auto db = std::move(Database::create(dir.file("db.vdb"), kDim)).value();
    ASSERT_TRUE(db->set_index_config(exact_graphs()).ok());
    std::vector<Record> base;
    // Multiples of 3 go to namespace "x". The loops below repeat this rule, because a replacement
    // or removal must name the same namespace to hit the same record.
    for (int i = 0; i < 120; ++i) base.push_back(rec("r" + std::to_string(i), i, i % 3 ? "" : "x"));
    Record marked = rec("marked", 999);
    marked.sparse = {{"gone", 5.0f}};
    base.push_back(marked);
    ASSERT_TRUE(db->insert_many(base).ok());
    // The indexes exist before the commit, so it has to bring them up to date and not just build
    // them from nothing.
    ASSERT_TRUE(db->create_index("tag", PayloadIndexType::Keyword).ok());
    ASSERT_TRUE(db->prepare_for_scan().ok());
    ASSERT_TRUE(db->enable_quantization(QuantizationConfig::scalar()).ok());
    ASSERT_TRUE(db->flush().ok());

    // New records, replacements (other vectors, terms and tags), deletions, in one commit.
    std::vector<WriteOperation> ops;
    for (int i = 120; i < 200; ++i) {
        ops.push_back(WriteOperation::insert(rec("r" + std::to_string(i), i, i % 3 ? "" : "x")));
    }
    for (int i = 0; i < 120; i += 4) {
        Record r = rec("r" + std::to_string(i), i + 1000, i % 3 ? "" : "x");
        ops.push_back(WriteOperation::upsert(std::move(r)));
    }
    for (int i = 2; i < 120; i += 8) ops.push_back(WriteOperation::remove(i % 3 ? "" : "x", "r" + std::to_string(i)));
    ops.push_back(WriteOperation::remove("", "marked"));
    // Counted before the vector is moved away: 80 inserts, 30 replacements, 15 removals and
    // "marked" make 126.
    const std::size_t n_ops = ops.size();
    ASSERT_TRUE(db->apply_operations(std::move(ops)).ok());

    // The same records built afresh.
    auto fresh = std::move(Database::create(dir.file("fresh.vdb"), kDim)).value();
    ASSERT_TRUE(fresh->set_index_config(exact_graphs()).ok());
    std::vector<Record> all = testing::stored_records(*db);
    ASSERT_TRUE(fresh->insert_many(all).ok());
    ASSERT_TRUE(fresh->create_index("tag", PayloadIndexType::Keyword).ok());

    EXPECT_TRUE(db->is_quantized());  // retrained by the commit
    const auto [live, tombstoned] = db->tombstone_stats();
    EXPECT_EQ(live, fresh->tombstone_stats().first);
    ASSERT_TRUE(db->prepare_for_scan().ok());
    // One vector per record, here 121 + 80 - 16 = 185: replaced and removed records must leave
    // none behind.
    EXPECT_EQ(db->vector_arena_len(), std::optional<std::size_t>(db->len()));
    for (const Query& q : queries()) EXPECT_EQ(answer(*db, q), answer(*fresh, q)) << q.name;
    // The comparison above would also pass if both sides gave the same wrong ids, so the empty
    // answer is checked by itself.
    EXPECT_TRUE(answer(*db, queries()[3]).empty());

    // One batch in the log: a reopen replays the commit whole and answers the same.
    db.reset();
    auto again = std::move(Database::open(dir.file("db.vdb"))).value();
    // Exactly the 126 operations of the commit: the flush had already taken the base records out
    // of the log.
    EXPECT_EQ(again->wal_entries_replayed(), n_ops);
    ASSERT_TRUE(again->set_index_config(exact_graphs()).ok());
    for (const Query& q : queries()) EXPECT_EQ(answer(*again, q), answer(*fresh, q)) << "reopened: " << q.name;
}

TEST(TransactionTest, ARefusedCommitWritesNothingToTheLog) {
    TempDir dir;
    auto db = std::move(Database::create(dir.file("db.vdb"), kDim)).value();
    ASSERT_TRUE(db->insert_record(rec("a", 1)).ok());
    const auto log_size = fs::file_size(db->wal_path());
    ASSERT_TRUE(log_size.ok());
    std::vector<WriteOperation> ops;
    // Two valid operations come before the bad one, so a commit that wrote as it went would have
    // logged them before it failed.
    ops.push_back(WriteOperation::upsert(rec("b", 2)));
    ops.push_back(WriteOperation::remove("", "a"));
    Record short_vector = rec("c", 3);
    short_vector.vector.pop_back();
    ops.push_back(WriteOperation::insert(std::move(short_vector)));
    EXPECT_EQ(error_text(db->apply_operations(std::move(ops))),
              "vector dimension mismatch: expected 6, found 5. If you changed embedding models, delete the "
              "existing .vdb file or use a different path to create a new database with dimension 5");
    // The unchanged size shows that the whole batch was checked before any of it reached the log.
    EXPECT_EQ(*fs::file_size(db->wal_path()), *log_size);
    EXPECT_EQ(db->len(), 1u);
    ASSERT_TRUE(db->close().ok());
    EXPECT_EQ(error_text(db->apply_operations({WriteOperation::remove("", "a")})),
              "invalid .vdb format: database is closed");
    EXPECT_FALSE(db->apply_operations({}).ok());  // closed is checked first, even when empty
}

}  // namespace
}  // namespace corvasta
