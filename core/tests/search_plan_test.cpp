// The plans of a filtered dense search, compared on one database over filters that pass from
// every record down to one in ten thousand: each plan gives the exact filtered answer within
// the graph's recall, with exact scores, and the planner picks the plan its estimate calls for.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <cmath>
#include <map>
#include <random>
#include <set>

#include "corvasta/database.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::TempDir;

constexpr std::size_t kDim = 16;
constexpr int kRecords = 20000;
constexpr int kClusters = 40;

// Records in clusters, with one metadata field per selectivity: "p<N>" is "yes" for one
// record in N.
class SearchPlanTest : public ::testing::Test {
public:
    static void SetUpTestSuite() {
        dir_ = new TempDir;
        db_ = std::move(Database::create(dir_->file("plans.vdb"), kDim)).value().release();
        std::mt19937 rng(7);
        std::normal_distribution<float> noise(0.0f, 0.15f);
        std::vector<DenseVector> centres(kClusters, DenseVector(kDim));
        for (auto& c : centres) {
            for (float& x : c) x = noise(rng) * 6.0f;
        }
        std::vector<Record> records;
        for (int i = 0; i < kRecords; ++i) {
            Record r;
            r.id = "r" + std::to_string(i);
            r.vector = centres[static_cast<std::size_t>(i % kClusters)];
            for (float& x : r.vector) x += noise(rng);
            for (const int n : {1, 10, 100, 1000, 10000}) {
                r.metadata["p" + std::to_string(n)] = MetadataValue::string(i % n == 3 % n ? "yes" : "no");
            }
            r.metadata["tenant"] = MetadataValue::integer(i % 1000);
            records.push_back(std::move(r));
        }
        IndexConfig config;
        config.m = 16;
        config.ef_construction = 100;
        ASSERT_TRUE(db_->set_index_config(config).ok());
        ASSERT_TRUE(db_->bulk_ingest_with_config(std::move(records), 5000, std::nullopt).ok());
    }
    static void TearDownTestSuite() {
        delete db_;
        delete dir_;
    }

    static DenseVector query(int j) {
        DenseVector q = db_->get_in_namespace("", "r" + std::to_string(j * 37 % kRecords))->vector;
        q[static_cast<std::size_t>(j) % kDim] += 0.3f;
        return q;
    }

    static SearchOutcome search(const DenseVector& q, const MetadataFilter& f, SearchPlan plan) {
        HybridSearchOptions o;
        o.k = 10;
        o.filter = f;
        o.plan = plan;
        auto out = db_->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
        EXPECT_TRUE(out.ok());
        return out.ok() ? std::move(*out) : SearchOutcome{};
    }

protected:
    static TempDir* dir_;
    static Database* db_;
};

TempDir* SearchPlanTest::dir_ = nullptr;
Database* SearchPlanTest::db_ = nullptr;

struct Case {
    const char* field;
    std::size_t passing;  // records the filter passes
};

const std::vector<Case>& cases() {
    static const std::vector<Case> c = {{"p1", 20000}, {"p10", 2000}, {"p100", 200}, {"p1000", 20}, {"p10000", 2}};
    return c;
}

MetadataFilter passes(const char* field) { return MetadataFilter::eq(field, MetadataValue::string("yes")); }

// Every plan against the exact scan, over 20 queries per selectivity: recall@10 of at least
// 0.95, every result passing the filter, and the score of every result the exact one.
void compare_plans(const std::vector<SearchPlan>& plans) {
    for (const Case& c : cases()) {
        const MetadataFilter f = passes(c.field);
        for (const SearchPlan plan : plans) {
            std::size_t found = 0, wanted = 0;
            for (int j = 0; j < 20; ++j) {
                const DenseVector q = SearchPlanTest::query(j);
                const SearchOutcome exact = SearchPlanTest::search(q, f, SearchPlan::ExactScan);
                const SearchOutcome got = SearchPlanTest::search(q, f, plan);
                ASSERT_EQ(exact.results.size(), std::min<std::size_t>(10, c.passing));
                EXPECT_EQ(got.results.size(), exact.results.size()) << c.field << " plan " << got.plan;
                std::map<std::string, float> exact_scores;
                for (const auto& r : exact.results) exact_scores.emplace(r.id, r.score);
                for (std::size_t i = 0; i < got.results.size(); ++i) {
                    const SearchResult& r = got.results[i];
                    EXPECT_EQ(r.metadata.at(c.field), MetadataValue::string("yes"));
                    if (i > 0) {
                        EXPECT_GE(got.results[i - 1].score, r.score);
                    }
                    if (auto it = exact_scores.find(r.id); it != exact_scores.end()) {
                        ++found;
                        EXPECT_EQ(it->second, r.score) << r.id;
                    }
                }
                wanted += exact.results.size();
            }
            EXPECT_GE(static_cast<double>(found), 0.95 * static_cast<double>(wanted))
                << c.field << " plan " << static_cast<int>(plan) << ": recall " << found << "/" << wanted;
        }
    }
}

// The plan the planner picks for each selectivity.
std::vector<std::string> auto_plans() {
    std::vector<std::string> out;
    for (const Case& c : cases()) out.push_back(SearchPlanTest::search(SearchPlanTest::query(1), passes(c.field),
                                                                       SearchPlan::Auto).plan);
    return out;
}

TEST_F(SearchPlanTest, EveryPlanGivesTheExactFilteredAnswerWithoutPayloadIndexes) {
    compare_plans({SearchPlan::Auto, SearchPlan::Graph, SearchPlan::FilteredGraph});
    // A filter that passes everything walks the graph; the rare ones, too few for a walk,
    // are scanned. (Between them the cost model decides: on 20,000 records of 16 dimensions
    // the scan of the columns is cheap.)
    const std::vector<std::string> plans = auto_plans();
    EXPECT_EQ(plans[0], "filtered_graph");
    EXPECT_EQ(plans[3], "exact_scan");
    EXPECT_EQ(plans[4], "exact_scan");
    const SearchOutcome out = search(query(2), passes("p1000"), SearchPlan::Auto);
    EXPECT_EQ(out.estimated_matches, std::optional<std::uint64_t>(0)) << out.plan_reason;
    EXPECT_NE(out.plan_reason.find("too few"), std::string::npos) << out.plan_reason;
}

TEST_F(SearchPlanTest, WithPayloadIndexesSmallProposalsAreScoredExactly) {
    for (const Case& c : cases()) ASSERT_TRUE(*db_->create_index(c.field, PayloadIndexType::Keyword));
    compare_plans({SearchPlan::Auto, SearchPlan::IndexCandidates, SearchPlan::FilteredGraph});
    // On 20,000 records of 16 dimensions a scan of the columns costs about as much as scoring
    // 100 proposed records: proposals of 2,000 and 200 are scanned instead, 20 and 2 scored.
    const std::vector<std::string> want = {"filtered_graph", "exact_scan", "exact_scan", "index_candidates",
                                           "index_candidates"};
    EXPECT_EQ(auto_plans(), want);
    for (const Case& c : cases()) ASSERT_TRUE(*db_->drop_index(c.field));
}

// A payload index may only replace the plan chosen without it by a cheaper proposal: over
// every selectivity, and over a range whose 200 records the sample may miss, the plan with
// the index is the plan without it, or the proposal when its count is small.
TEST_F(SearchPlanTest, APayloadIndexNeverChoosesADearerPlan) {
    std::vector<std::pair<MetadataFilter, std::string>> filters;
    for (const Case& c : cases()) filters.emplace_back(passes(c.field), c.field);
    filters.emplace_back(MetadataFilter::all_of({MetadataFilter::gte("tenant", 100), MetadataFilter::lt("tenant", 110)}),
                         "tenant");
    filters.emplace_back(MetadataFilter::eq("tenant", MetadataValue::integer(7)), "tenant");
    std::vector<std::string> without;
    for (const auto& [f, field] : filters) without.push_back(search(query(3), f, SearchPlan::Auto).plan);
    for (const Case& c : cases()) ASSERT_TRUE(*db_->create_index(c.field, PayloadIndexType::Keyword));
    ASSERT_TRUE(*db_->create_index("tenant", PayloadIndexType::Numeric));
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const SearchOutcome with = search(query(3), filters[i].first, SearchPlan::Auto);
        if (with.plan == "index_candidates") {
            // Scoring the proposal must cost less than a scan of the columns: 20,000 x 0.1.
            EXPECT_LE(with.considered_count, 100u) << filters[i].second << ": " << with.plan_reason;
        } else {
            EXPECT_EQ(with.plan, without[i]) << filters[i].second << ": " << with.plan_reason;
        }
    }
    // The range's 200 records cost more to score than the scan does.
    EXPECT_EQ(search(query(3), filters[5].first, SearchPlan::Auto).plan, "exact_scan");
    EXPECT_EQ(search(query(3), filters[6].first, SearchPlan::Auto).plan, "index_candidates");
    for (const Case& c : cases()) ASSERT_TRUE(*db_->drop_index(c.field));
    ASSERT_TRUE(*db_->drop_index("tenant"));
}

TEST_F(SearchPlanTest, TheUnfilteredPlanAndTheFilteredWalkAgreeWhenEverythingPasses) {
    for (int j = 0; j < 10; ++j) {
        const DenseVector q = query(j);
        HybridSearchOptions o;
        o.k = 10;
        auto plain = db_->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
        ASSERT_TRUE(plain.ok());
        EXPECT_EQ(plain->plan, "graph");
        const SearchOutcome all = search(q, passes("p1"), SearchPlan::FilteredGraph);
        ASSERT_EQ(all.results.size(), plain->results.size());
        for (std::size_t i = 0; i < all.results.size(); ++i) EXPECT_EQ(all.results[i].id, plain->results[i].id);
    }
}

// Filter columns over the graph's points, once the walks have paid for them, answer for the
// records as they are now: a record whose metadata, replacement or deletion changed whether
// it passes is found, or left out, by the very next walk.
class PointColumnsTest : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 8;
    static constexpr int kCount = 3000;

    void SetUp() override {
        db = std::move(Database::create(dir.file("walk.vdb"), kDim)).value();
        std::mt19937 rng(11);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::vector<Record> records;
        for (int i = 0; i < kCount; ++i) {
            Record r;
            r.id = "r" + std::to_string(i);
            r.vector.resize(kDim);
            for (float& x : r.vector) x = normal(rng);
            r.metadata["g"] = MetadataValue::integer(i % 2);
            records.push_back(std::move(r));
        }
        IndexConfig config;
        config.m = 16;
        config.ef_construction = 64;
        ASSERT_TRUE(db->set_index_config(config).ok());
        ASSERT_TRUE(db->bulk_ingest_with_config(std::move(records), 1000, std::nullopt).ok());
    }

    SearchOutcome walk(const DenseVector& q, int g) {
        HybridSearchOptions o;
        o.k = 5;
        o.filter = MetadataFilter::eq("g", MetadataValue::integer(g));
        o.plan = SearchPlan::FilteredGraph;
        auto out = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
        EXPECT_TRUE(out.ok());
        return out.ok() ? std::move(*out) : SearchOutcome{};
    }
    // Walks until the columns are made (each walk tests a few dozen points), then once more.
    SearchOutcome warm_walk(const DenseVector& near, int g) {
        for (int i = 0; i < 400; ++i) {
            SearchOutcome out = walk(vector_of("r" + std::to_string(i * 7 % kCount)), g);
            if (out.plan_reason.find("filter columns") != std::string::npos) break;
        }
        SearchOutcome out = walk(near, g);
        EXPECT_NE(out.plan_reason.find("filter columns"), std::string::npos) << out.plan_reason;
        return out;
    }
    DenseVector vector_of(const std::string& id) { return db->get_in_namespace("", id)->vector; }
    static bool holds(const SearchOutcome& out, const std::string& id) {
        return std::any_of(out.results.begin(), out.results.end(), [&](const SearchResult& r) { return r.id == id; });
    }

    TempDir dir;
    std::unique_ptr<Database> db;
};

TEST_F(PointColumnsTest, TheWalkFollowsMetadataUpdatesReplacementsAndDeletions) {
    // r1 is odd: a walk for the even records near it leaves it out, until its metadata says even.
    EXPECT_FALSE(holds(warm_walk(vector_of("r1"), 0), "r1"));
    ASSERT_TRUE(*db->update_metadata_in_namespace("", "r1", {{"g", MetadataValue::integer(0)}}));
    SearchOutcome out = warm_walk(vector_of("r1"), 0);
    ASSERT_FALSE(out.results.empty());
    EXPECT_EQ(out.results[0].id, "r1");

    // A replacement with new metadata, the same vector.
    Record r3 = *db->get_in_namespace("", "r3");
    r3.metadata["g"] = MetadataValue::integer(0);
    EXPECT_FALSE(holds(warm_walk(vector_of("r3"), 0), "r3"));
    ASSERT_TRUE(db->upsert_record(r3).ok());
    out = warm_walk(vector_of("r3"), 0);
    ASSERT_FALSE(out.results.empty());
    EXPECT_EQ(out.results[0].id, "r3");

    // A deletion: the walk never hands on the deleted record's point, and still fills k.
    const DenseVector near4 = vector_of("r4");
    EXPECT_TRUE(holds(warm_walk(near4, 0), "r4"));
    ASSERT_TRUE(*db->delete_in_namespace("", "r4"));
    out = warm_walk(near4, 0);
    EXPECT_FALSE(holds(out, "r4"));
    EXPECT_EQ(out.results.size(), 5u);
    for (const auto& r : out.results) EXPECT_EQ(r.metadata.at("g"), MetadataValue::integer(0)) << r.id;
}

}  // namespace
}  // namespace corvasta
