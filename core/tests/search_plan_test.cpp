// The plans of a filtered dense search, compared on one database over filters that pass from
// every record down to one in ten thousand: each plan gives the exact filtered answer within
// the graph's recall, with exact scores, and the planner picks the plan its estimate calls for.
#include <gtest/gtest.h>

#include <algorithm>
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

}  // namespace
}  // namespace corvasta
