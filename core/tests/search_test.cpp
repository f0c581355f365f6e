/*
 * Runs searches against small databases, each in its own file, and compares the returned ids,
 * scores, ranks and counters with values worked out by hand, by brute force or by a slower search
 * path. The usual course of a test is to write records, search through one of the two single-query
 * calls or the batch call, then change something and search again. Much of the work goes into
 * pairs of paths that must agree: a small k and the full ranking, a batch and single searches,
 * scans over the arena and over the records. Ties fall to key order, namespace first and then id,
 * so the expected lists are exact.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <thread>

#include "corvasta/database.h"
#include "database/db_state.h"
#include "database/write_path.h"
#include "storage/wal.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using MV = MetadataValue;
using Opt = HybridSearchOptions;

// Databases are locals of the test bodies, so they are destroyed before the fixture and its
// temporary directory. Keep it that way: a database stored as a member declared before dir would
// outlive the directory that holds its file.
class SearchTest : public ::testing::Test {
protected:
    // The counter gives each call a new file name, db0.vdb, db1.vdb and so on, so one test can
    // keep several databases open at the same time, as the metric loops do.
    std::unique_ptr<Database> make(std::uint64_t dim, DistanceMetric metric = DistanceMetric()) {
        return std::move(Database::create_with_metric(dir.file("db" + std::to_string(n_++) + ".vdb"), dim, metric))
            .value();
    }
    static Record rec(std::string id, DenseVector v, std::string ns = "") {
        Record r;
        r.ns = std::move(ns);
        r.id = std::move(id);
        r.vector = std::move(v);
        return r;
    }
    // Keeps the ranking order and writes a record of a named namespace as "ns/id" but one of the
    // empty namespace as the bare id: "z" in "a" becomes "a/z", "q" in "" stays "q". Expected
    // lists therefore check order and namespace together.
    static std::vector<std::string> ids(const SearchOutcome& o) {
        std::vector<std::string> out;
        for (const auto& r : o.results) out.push_back(r.ns.empty() ? r.id : r.ns + "/" + r.id);
        return out;
    }
    // A k of 0 asks for every matching record instead of none; the tests use it to get the full
    // ranking.
    static Opt k_of(std::uint64_t k) {
        Opt o;
        o.k = k;
        return o;
    }
    testing::TempDir dir;
    int n_ = 0;
};

// The database holds no records, so the errors must come from checking the request itself and not
// from scoring. Whole messages are compared, which makes the wording part of what callers may rely
// on.
TEST_F(SearchTest, ValidationMessages) {
    auto db = make(4);
    const DenseVector empty, good{1, 0, 0, 0}, short2{1, 0}, zero(4, 0.0f), long5{1, 0, 0, 0, 0};
    struct Case {
        const char* name;
        const DenseVector* dense;
        bool sparse;
        Opt opt;
        std::string text;
    };
    Opt t0, t5, t3, mmr, nan_mmr, vname;
    // Zero is a value that was set, not the same as leaving truncate_dim unset: this option is
    // rejected, while a plain Opt{} searches the full dimension.
    t0.truncate_dim = 0;
    t5.truncate_dim = 5;
    t3.truncate_dim = 3;
    mmr.mmr_lambda = 1.5f;
    // NaN compares false with both bounds, so a range check written as "below 0 or above 1" would
    // let it through. This case makes sure it is refused like 1.5.
    nan_mmr.mmr_lambda = std::nanf("");
    // An empty vector_name is an error, although the query_vectors map does use the empty key, for
    // the main vector.
    vname.vector_name = "";
    // Truncation changes the length rule. A query of length 2 against dimension 4 is a dimension
    // mismatch, but with truncate_dim 3 it is judged against the 3 components it has to supply and
    // gets a message of its own. A truncate_dim of 5 is compared with the database dimension and
    // reported as a mismatch, although the query has the right length.
    const std::vector<Case> cases = {
        {"empty query", &empty, false, Opt{}, "invalid .vdb format: query vector must not be empty"},
        {"too long", &long5, false, Opt{}, CorvastaError::dimension_mismatch(4, 5).to_string()},
        {"too short", &short2, false, Opt{}, CorvastaError::dimension_mismatch(4, 2).to_string()},
        {"truncate 0", &good, false, t0, "invalid .vdb format: truncate_dim must be greater than zero"},
        {"truncate > dim", &good, false, t5, CorvastaError::dimension_mismatch(4, 5).to_string()},
        {"truncate > query", &short2, false, t3,
         "invalid .vdb format: truncate_dim (3) cannot exceed query vector length (2)"},
        {"zero norm", &zero, false, Opt{},
         "invalid .vdb format: query vector has zero norm; cosine/dot-product similarity is undefined"},
        {"nothing", nullptr, false, Opt{}, "invalid .vdb format: search requires a dense query, a sparse query, or both"},
        {"mmr", &good, false, mmr, "invalid .vdb format: mmr_lambda must be between 0.0 and 1.0"},
        {"mmr nan", &good, false, nan_mmr, "invalid .vdb format: mmr_lambda must be between 0.0 and 1.0"},
        {"vector name", &good, false, vname, "invalid .vdb format: vector_name must not be empty"},
    };
    const SparseVector no_terms;
    for (const auto& c : cases) {
        auto r = db->hybrid_search_all_namespaces_with_stats(c.dense, c.sparse ? &no_terms : nullptr, c.opt);
        EXPECT_EQ(error_text(r), c.text) << c.name;
    }
    // An empty sparse query satisfies the "something to search" check; zero queries are fine
    // for distance metrics.
    EXPECT_TRUE(db->hybrid_search_all_namespaces_with_stats(nullptr, &no_terms, Opt{}).ok());
    for (auto m : {DistanceMetric::Kind::Euclidean, DistanceMetric::Kind::Manhattan}) {
        auto d = make(4, m);
        EXPECT_TRUE(d->hybrid_search_all_namespaces_with_stats(&zero, nullptr, Opt{}).ok());
    }
    // The object stays alive after close, so the search below reaches a closed database and must
    // answer with an error. The query is a valid one, which leaves the closed state as the only
    // cause.
    ASSERT_TRUE(db->close().ok());
    EXPECT_EQ(error_text(db->hybrid_search_all_namespaces_with_stats(&good, nullptr, Opt{})),
              "invalid .vdb format: database is closed");
}

// Scores each record of the empty namespace directly with DistanceMetric::score, sorts them, and
// expects the search to return the same ids and scores for four metrics.
TEST_F(SearchTest, ExactSearchRanksByEachMetricLikeBruteForce) {
    // A fixed seed repeats the same sequence in each run, so a failure can be reproduced.
    std::mt19937 rng(3);
    std::normal_distribution<float> nd;
    for (auto kind : {DistanceMetric::Kind::Cosine, DistanceMetric::Kind::Euclidean,
                      DistanceMetric::Kind::DotProduct, DistanceMetric::Kind::Manhattan}) {
        auto db = make(8, kind);
        std::vector<Record> all;
        for (int i = 0; i < 60; ++i) {
            DenseVector v(8);
            for (auto& x : v) x = nd(rng);
            // Odd numbers go to namespace "odd", which leaves 30 of the 60 records in the empty
            // namespace. The search in that namespace must report 30 considered, not 60.
            all.push_back(rec("r" + std::to_string(i), v, i % 2 ? "odd" : ""));
            ASSERT_TRUE(db->insert_record(all.back()).ok());
        }
        DenseVector q(8);
        for (auto& x : q) x = nd(rng);
        const DistanceMetric m(kind);
        std::vector<std::pair<float, std::string>> truth;
        for (const auto& r : all) {
            if (r.ns.empty()) truth.emplace_back(m.score(q, r.vector), r.id);
        }
        // One descending sort serves the distance metrics too, because their scores grow as the
        // distance shrinks; Euclidean scores, for one, are never above 0.
        std::sort(truth.begin(), truth.end(), [](auto& a, auto& b) { return a.first > b.first; });
        auto out = db->hybrid_search_in_namespace_with_stats("", &q, nullptr, k_of(5));
        ASSERT_TRUE(out.ok());
        ASSERT_EQ(out->results.size(), 5u);
        for (std::size_t i = 0; i < 5; ++i) {
            EXPECT_EQ(out->results[i].id, truth[i].second) << m.name();
            // This is exact equality on floats, not a near match: the search has to arrive at the
            // very value that DistanceMetric::score returns for the pair. With no sparse query and
            // the default weight, the final score equals the dense score as well.
            EXPECT_EQ(out->results[i].dense_score, truth[i].first);
            EXPECT_EQ(out->results[i].score, truth[i].first);
        }
        EXPECT_EQ(out->considered_count, 30u);
        // Without MMR no extra candidates are fetched, so fetch_k is just k.
        EXPECT_EQ(out->fetch_k, 5u);
        EXPECT_FALSE(out->used_ann);
        EXPECT_EQ(out->effective_dimension, 8u);
        auto all_ns = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, k_of(0));
        EXPECT_EQ(all_ns->results.size(), 60u);  // k = 0: every record
    }
}

// The two records swap places depending on truncation. Over four components the cosine of
// "prefix_match" with (1, 0, 0, 0) is 1 / sqrt(163), about 0.08, against about 0.71 for
// "full_match". Over the first two components it is 1.0 and still about 0.71, so "prefix_match"
// must come first.
TEST_F(SearchTest, TruncationComparesPrefixesOnly) {
    auto db = make(4);
    ASSERT_TRUE(db->insert_record(rec("prefix_match", {1, 0, -9, 9})).ok());
    ASSERT_TRUE(db->insert_record(rec("full_match", {0.7f, 0.7f, 0, 0})).ok());
    Opt o;
    o.truncate_dim = 2;
    // The query may be as short as truncate_dim. Without truncation this length would be refused
    // in a database of dimension 4.
    const DenseVector q2{1, 0};
    auto out = db->hybrid_search_all_namespaces_with_stats(&q2, nullptr, o);
    ASSERT_TRUE(out.ok()) << error_text(out);
    EXPECT_EQ(ids(*out), (std::vector<std::string>{"prefix_match", "full_match"}));
    EXPECT_NEAR(out->results[0].dense_score, 1.0f, 1e-6);  // cosine of the prefixes, not renormalised
    EXPECT_TRUE(out->matryoshka_truncated);
    EXPECT_EQ(out->effective_dimension, 2u);
    const DenseVector q4{1, 0, 0, 0};
    // Truncating to the full dimension leaves nothing out, so the outcome must not be flagged as
    // truncated.
    o.truncate_dim = 4;
    EXPECT_FALSE(db->hybrid_search_all_namespaces_with_stats(&q4, nullptr, o)->matryoshka_truncated);
}

TEST_F(SearchTest, NamedVectorsAndWeightedQueryVectors) {
    auto db = make(2);
    Record a = rec("a", {1, 0});
    a.vectors["title"] = {0, 1};
    Record b = rec("b", {0, 1});  // no title vector
    ASSERT_TRUE(db->insert_record(a).ok());
    ASSERT_TRUE(db->insert_record(b).ok());
    const DenseVector q{0, 1};
    Opt named;
    named.vector_name = "title";
    auto out = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, named);
    EXPECT_EQ(ids(*out), (std::vector<std::string>{"a"}));  // b lacks the vector
    ASSERT_TRUE(out->results[0].vector_name);
    EXPECT_EQ(*out->results[0].vector_name, "title");

    // Each entry maps a vector name to a query vector and its weight, with the empty name for the
    // main vector. The weighted similarities are added: "a" gets 2.0 * 1 + 0.5 * 1 = 2.5. A record
    // that lacks one of the named vectors stays in the results and gains nothing for it, unlike in
    // the vector_name search above, which drops it.
    Opt multi;
    multi.query_vectors[""] = {{1, 0}, 2.0f};
    multi.query_vectors["title"] = {{0, 1}, 0.5f};
    // The query q is still passed, but it takes no part in the scores: it equals the main vector
    // of "b", which nevertheless ends at 0.
    out = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, multi);
    ASSERT_EQ(out->results.size(), 2u);
    EXPECT_EQ(out->results[0].id, "a");
    EXPECT_NEAR(out->results[0].dense_score, 2.0f * 1 + 0.5f * 1, 1e-6);
    EXPECT_NEAR(out->results[1].dense_score, 0.0f, 1e-6);  // b: default vector orthogonal, no title
}

TEST_F(SearchTest, SparseAndHybridScoring) {
    auto db = make(2);
    const std::vector<std::tuple<std::string, DenseVector, SparseVector>> rows = {
        {"x", {1, 0}, {{"apple", 1.0f}}},
        {"y", {0.9f, 0.1f}, {{"apple", 2.0f}, {"pie", 1.0f}}},
        {"z", {0, 1}, {}},
    };
    for (const auto& [id, v, s] : rows) {
        Record r = rec(id, v);
        r.sparse = s;
        ASSERT_TRUE(db->insert_record(r).ok());
    }
    // The query weights multiply the BM25 score of each term, so "pie" counts half. The per-term
    // scores in the outcome are the unweighted ones, which is why the check below applies the 0.5
    // itself.
    const SparseVector q{{"apple", 1.0f}, {"pie", 0.5f}};
    auto out = db->hybrid_search_all_namespaces_with_stats(nullptr, &q, Opt{});
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(ids(*out), (std::vector<std::string>{"y", "x"}));  // only records with a query term
    EXPECT_EQ(out->sparse_candidate_count, 2u);
    // No dense query means no dimension was compared, which is reported as 0. For the same reason
    // the dense score is 0 and the dense rank is absent.
    EXPECT_EQ(out->effective_dimension, 0u);
    const auto& y = out->results[0];
    EXPECT_EQ(y.matched_terms, (std::vector<std::string>{"apple", "pie"}));
    EXPECT_NEAR(y.sparse_score, y.bm25_term_scores.at("apple") + 0.5f * y.bm25_term_scores.at("pie"), 1e-5);
    EXPECT_EQ(y.dense_score, 0.0f);
    EXPECT_FALSE(y.dense_rank);
    EXPECT_EQ(*y.sparse_rank, 1u);

    // A term that no record holds gives an empty but successful outcome, not an error and not a
    // list of records with score 0.
    const SparseVector nothing{{"absent", 1.0f}};
    EXPECT_TRUE(db->hybrid_search_all_namespaces_with_stats(nullptr, &nothing, Opt{})->results.empty());

    // Hybrid, linear: dense_weight * dense + sparse_weight * sparse, unnormalised.
    const DenseVector dq{0, 1};
    // With a dense query present, records without a query term stay in the results. "z" points the
    // same way as dq and scores 2.0 * 1 + 0.5 * 0 = 2.0, enough for first place with no sparse
    // share, no matched terms and no sparse rank.
    Opt w;
    w.dense_weight = 2.0f;
    w.sparse_weight = 0.5f;
    out = db->hybrid_search_all_namespaces_with_stats(&dq, &q, w);
    ASSERT_EQ(out->results.size(), 3u);
    for (const auto& r : out->results) {
        EXPECT_NEAR(r.score, 2.0f * r.dense_score + 0.5f * r.sparse_score, 1e-5) << r.id;
    }
    EXPECT_EQ(out->results[0].id, "z");
    EXPECT_TRUE(out->results[0].matched_terms.empty());
    EXPECT_FALSE(out->results[0].sparse_rank);
}

TEST_F(SearchTest, RanksAndReciprocalRankFusion) {
    auto db = make(2, DistanceMetric::Kind::DotProduct);
    // Dense order a > b > c (c negative); sparse order c > b, a without terms.
    const std::vector<std::tuple<std::string, DenseVector, SparseVector>> rows = {
        {"a", {3, 0}, {}}, {"b", {2, 0}, {{"t", 1.0f}}}, {"c", {-1, 0}, {{"t", 5.0f}}}};
    for (const auto& [id, v, s] : rows) {
        Record r = rec(id, v);
        r.sparse = s;
        ASSERT_TRUE(db->insert_record(r).ok());
    }
    const DenseVector q{1, 0};
    const SparseVector sq{{"t", 1.0f}};
    auto lin = db->hybrid_search_all_namespaces_with_stats(&q, &sq, Opt{});
    // Ranks start at 1, so 0 can stand for an absent rank in this map.
    std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranks;
    for (const auto& r : lin->results) ranks[r.id] = {r.dense_rank.value_or(0), r.sparse_rank.value_or(0)};
    EXPECT_EQ(ranks["a"], std::make_pair(std::uint64_t{1}, std::uint64_t{0}));
    EXPECT_EQ(ranks["b"], std::make_pair(std::uint64_t{2}, std::uint64_t{2}));
    EXPECT_EQ(ranks["c"], std::make_pair(std::uint64_t{0}, std::uint64_t{1}));  // negative dense: no rank

    Opt rrf;
    rrf.fusion = Opt::Fusion::Rrf;
    // The value shows in the order. If 0 were used as it is, "a" would get 1/1, "b" 1/2 + 1/2 and
    // "c" 1/1, a three-way tie that key order would turn into a, b, c. Counted as 1, it puts "b"
    // ahead with 2/3 against 1/2.
    rrf.rrf_k = 0;  // counts as 1
    auto fused = db->hybrid_search_all_namespaces_with_stats(&q, &sq, rrf);
    ASSERT_TRUE(fused.ok());
    EXPECT_EQ(fused->fusion, "rrf");
    // b: 1/(2+1) + 1/(2+1); a: 1/(1+1); c: 1/(1+1).
    EXPECT_EQ(ids(*fused), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_FLOAT_EQ(fused->results[0].score, 2.0f / 3.0f);
    EXPECT_FLOAT_EQ(fused->results[1].score, 0.5f);  // a and c tie: key order decides

    // Euclidean: every dense score <= 0, so no dense ranks and rrf ranks by the sparse side.
    auto e = make(2, DistanceMetric::Kind::Euclidean);
    for (const auto& [id, v, s] : rows) {
        Record r = rec(id, v);
        r.sparse = s;
        ASSERT_TRUE(e->insert_record(r).ok());
    }
    // No sparse query is passed, so neither side gives a rank and all three fused scores are 0.
    // The records are still returned, in key order: by distance "b" would lead, at 1 from the
    // query against 2 for "a" and "c".
    auto eu = e->hybrid_search_all_namespaces_with_stats(&q, nullptr, rrf);
    for (const auto& r : eu->results) {
        EXPECT_FALSE(r.dense_rank);
        EXPECT_EQ(r.score, 0.0f);
    }
    EXPECT_EQ(ids(*eu), (std::vector<std::string>{"a", "b", "c"}));
}

// The four records have the same vector and so the same score, and they are inserted out of order,
// so only the tie rule can produce the expected list. Namespace is compared before id: "q" of the
// empty namespace precedes "a/b", although "q" is the greater id.
TEST_F(SearchTest, EqualScoresComeOutInKeyOrder) {
    auto db = make(2);
    for (const auto& [ns, id] : std::vector<std::pair<std::string, std::string>>{
             {"b", "a"}, {"a", "z"}, {"a", "b"}, {"", "q"}}) {
        ASSERT_TRUE(db->insert_record(rec(id, {1, 1}, ns)).ok());
    }
    const DenseVector q{2, 2};
    auto out = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, k_of(0));
    EXPECT_EQ(ids(*out), (std::vector<std::string>{"q", "a/b", "a/z", "b/a"}));
    // Tied records do not share a rank. They are numbered 1 to 4 in the order in which they are
    // returned.
    std::vector<std::uint64_t> ranks;
    for (const auto& r : out->results) ranks.push_back(*r.dense_rank);
    EXPECT_EQ(ranks, (std::vector<std::uint64_t>{1, 2, 3, 4}));
}

TEST_F(SearchTest, MaximalMarginalRelevance) {
    auto db = make(2, DistanceMetric::Kind::DotProduct);
    // Two near-duplicates at the top and one different but slightly weaker result.
    ASSERT_TRUE(db->insert_record(rec("dup1", {1.0f, 0.0f})).ok());
    ASSERT_TRUE(db->insert_record(rec("dup2", {0.99f, 0.0f})).ok());
    ASSERT_TRUE(db->insert_record(rec("other", {0.5f, 0.9f})).ok());
    ASSERT_TRUE(db->insert_record(rec("weak", {0.1f, 0.0f})).ok());
    // The dot products with this query are 1.0 for "dup1", 0.99 for "dup2", 0.59 for "other" and
    // 0.1 for "weak", which is the fused order that MMR starts from.
    const DenseVector q{1, 0.1f};
    Opt plain = k_of(3);
    auto base = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, plain);
    Opt one = k_of(3);
    one.mmr_lambda = 1.0f;
    auto same = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, one);
    EXPECT_EQ(ids(*same), ids(*base));  // lambda 1 keeps the fused order
    EXPECT_TRUE(same->mmr_applied);
    EXPECT_EQ(same->fetch_k, 4u);  // 4 * k, bounded by the record count
    // With lambda 0 relevance no longer counts after the first pick. The similarities to "dup1"
    // are 0.99 for "dup2", 0.5 for "other" and 0.1 for "weak", so the lowest scoring record takes
    // second place.
    Opt zero = k_of(2);
    zero.mmr_lambda = 0.0f;
    auto diverse = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, zero);
    // The best first, then the one least similar to it (similarities below 0 count as 0).
    EXPECT_EQ(ids(*diverse), (std::vector<std::string>{"dup1", "weak"}));
    // A single result has nothing to be diverse from, so MMR is skipped and reported as not
    // applied, although a lambda was given.
    Opt single = k_of(1);
    single.mmr_lambda = 0.5f;
    auto s = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, single);
    EXPECT_EQ(ids(*s), (std::vector<std::string>{"dup1"}));
    EXPECT_FALSE(s->mmr_applied);
}

TEST_F(SearchTest, FiltersNamespacesAndExpiry) {
    auto db = make(2);
    for (int i = 0; i < 20; ++i) {
        // The cosine of (1, i) with (0, 1) is i / sqrt(1 + i * i), which grows with i. Higher
        // numbers therefore rank first, across namespaces too.
        Record r = rec("r" + std::to_string(i), {1.0f, static_cast<float>(i)}, i < 10 ? "" : "ns");
        r.metadata["n"] = MV::integer(i);
        r.metadata["even"] = MV::boolean(i % 2 == 0);
        ASSERT_TRUE(db->insert_record(r).ok());
    }
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "r8", 0.0));  // expires exactly now
    const DenseVector q{0, 1};
    Opt o = k_of(0);
    // The even records of the empty namespace are r0 to r8, and r8 has expired, which leaves four.
    o.filter = MetadataFilter::eq("even", MV::boolean(true));
    auto plain = db->hybrid_search_in_namespace_with_stats("", &q, nullptr, o);
    EXPECT_EQ(ids(*plain), (std::vector<std::string>{"r6", "r4", "r2", "r0"}));
    // A keyword index cannot hold the boolean values of "even". The filter must still find them
    // and not take their absence from the index for "no match". The second condition has a numeric
    // index that does fit, so one filter mixes both situations.
    ASSERT_TRUE(*db->create_index("even", PayloadIndexType::Keyword));  // booleans are not keywords
    ASSERT_TRUE(*db->create_index("n", PayloadIndexType::Numeric));
    o.filter = MetadataFilter::all_of({MetadataFilter::eq("even", MV::boolean(true)), MetadataFilter::gte("n", 4)});
    auto indexed = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
    EXPECT_EQ(ids(*indexed), (std::vector<std::string>{"ns/r18", "ns/r16", "ns/r14", "ns/r12", "ns/r10", "r6", "r4"}));
}

// Scans walk a list of the records kept between searches; every insertion or removal must
// renew it, also when the count stays the same.
TEST_F(SearchTest, ScansSeeEveryWriteBetweenSearches) {
    auto db = make(2);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(db->insert_record(rec("r" + std::to_string(i), {1.0f, float(i)})).ok());
    ASSERT_TRUE(*db->delete_in_namespace("", "r5"));  // the vector arena goes stale: scans walk the records
    const DenseVector q{0.0f, 1.0f};
    Opt o = k_of(0);
    // Only the first component is compared, which is 0.0 in the query, so the ranking is of no
    // interest here. The checks look at counts and sorted ids.
    o.truncate_dim = 1;  // a scan, whatever indexes exist
    o.dense_weight = 1.0f;
    const auto scan = [&] { return ids(*db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o)); };
    EXPECT_EQ(scan().size(), 5u);
    ASSERT_TRUE(db->insert_record(rec("new", {1.0f, 0.0f})).ok());
    // Together with the insertion above this leaves the count at 5. A list renewed only when the
    // count changes would still hold "r2" and miss "new".
    ASSERT_TRUE(*db->delete_in_namespace("", "r2"));
    auto after = scan();
    std::sort(after.begin(), after.end());
    EXPECT_EQ(after, (std::vector<std::string>{"new", "r0", "r1", "r3", "r4"}));
    // An expired record disappears from the results at once, before anything removes it from the
    // database. The flush then purges it, after which len agrees with the scan.
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "r0", 0.0));
    EXPECT_EQ(scan().size(), 4u);
    ASSERT_TRUE(db->flush().ok());  // purges the expired record
    EXPECT_EQ(scan().size(), 4u);
    EXPECT_EQ(db->len(), 4u);
}

// Full scans answer numeric filters from columns of the compared values (over the arena's
// rows, or over the list of records); every write must reach them: metadata changes (which
// leave the arena fresh), insertions and deletions.
TEST_F(SearchTest, FilteredScansSeeEveryWrite) {
    // The same steps run twice, with the arena prepared and without it, because filter columns are
    // laid out differently in the two cases. The expected results do not depend on the path.
    for (const bool arena : {false, true}) {
        SCOPED_TRACE(arena ? "over the arena" : "over the records");
        auto db = make(2);
        for (int i = 0; i < 40; ++i) {
            // Adding 10 keeps the ids at two digits, so that sorting them as text follows the
            // number. Record r(10+i) holds n = i, and n < 3 selects r10, r11 and r12.
            Record r = rec("r" + std::to_string(10 + i), {1.0f, static_cast<float>(i)});
            r.metadata["n"] = MV::integer(i);
            ASSERT_TRUE(db->insert_record(r).ok());
        }
        if (arena) {
            ASSERT_TRUE(db->prepare_for_scan().ok());
        }
        const DenseVector q{0.0f, 1.0f};
        Opt o = k_of(0);  // 40 records: an exact scan
        o.filter = MetadataFilter::lt("n", 3);
        const auto scan = [&] {
            auto got = ids(*db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o));
            std::sort(got.begin(), got.end());
            return got;
        };
        EXPECT_EQ(scan(), (std::vector<std::string>{"r10", "r11", "r12"}));
        ASSERT_TRUE(*db->update_metadata_in_namespace("", "r11", {{"n", MV::integer(100)}}));
        // The first update takes r11 out of the filter (1 becomes 100) and this one brings r40 in
        // (30 becomes -1.5). The new value is a float, so the column has to compare integers and
        // floats against the same bound.
        ASSERT_TRUE(*db->update_metadata_in_namespace("", "r40", {{"n", MV::floating(-1.5)}}));
        // Confirms that the loop is still on the path it means to test: a metadata update must
        // neither drop an existing arena nor create one.
        EXPECT_EQ(db->vector_arena_len().has_value(), arena);
        // Readers share the database: several scans may make the same column at once.
        std::vector<std::vector<std::string>> seen(4);
        std::vector<std::thread> readers;
        // Each thread writes to its own element of seen, which is sized beforehand and not resized
        // while they run. They share q and o without a lock because scan only reads them; o.k is
        // changed after the join, and must stay so.
        for (auto& out : seen) readers.emplace_back([&] { out = scan(); });
        for (auto& t : readers) t.join();
        for (const auto& out : seen) EXPECT_EQ(out, (std::vector<std::string>{"r10", "r12", "r40"}));
        Record late = rec("late", {1.0f, 0.5f});
        late.metadata["n"] = MV::integer(0);
        ASSERT_TRUE(db->insert_record(late).ok());  // appended to the arena
        EXPECT_EQ(db->vector_arena_len().has_value(), arena);
        EXPECT_EQ(scan(), (std::vector<std::string>{"late", "r10", "r12", "r40"}));
        // The top-k path reads the same columns.
        o.k = 2;
        // Among the four matches the cosine with (0, 1) is highest for r40, whose vector is (1,
        // 30), then for r12 with (1, 2). "late" and r10 are cut off.
        EXPECT_EQ(ids(*db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o)),
                  (std::vector<std::string>{"r40", "r12"}));
        o.k = 0;
        // A deletion and an insertion keep the count: the record list is new all the same.
        ASSERT_TRUE(*db->delete_in_namespace("", "r12"));
        Record other = rec("other", {1.0f, 0.25f});
        // The value 50 fails the filter, so "other" must not appear. It would if it were judged by
        // the value 2 left over from the deleted r12.
        other.metadata["n"] = MV::integer(50);
        ASSERT_TRUE(db->insert_record(other).ok());
        EXPECT_EQ(scan(), (std::vector<std::string>{"late", "r10", "r40"}));
    }
}

// A small k takes a shortcut (scores in compact arrays, only the winners ranked); it must
// give exactly the head of the full ranking, ties, weights and chunked scans included.
TEST_F(SearchTest, SmallKIsTheHeadOfTheFullRanking) {
    auto db = make(4);
    // The searches below are truncated and scan the records, so the quality of the index does not
    // matter. Small build parameters only keep the ingestion of 23000 records quick.
    IndexConfig cheap;
    cheap.m = 4;
    cheap.ef_construction = 8;
    std::mt19937 rng(5);
    // Six levels over the three compared components give at most 216 distinct prefixes for 23000
    // records. Ties are therefore everywhere, also at the cut after k, where key order has to
    // decide who gets in.
    std::uniform_int_distribution<int> level(-2, 3);  // few distinct vectors: many equal scores
    for (const char* ns : {"a", "b"}) {
        const std::size_t count = ns[0] == 'a' ? 20000 : 3000;  // "a" alone spans several scan chunks
        std::vector<std::string> ids;
        std::vector<float> flat;
        std::vector<MetadataMap> meta(count);
        for (std::size_t i = 0; i < count; ++i) {
            ids.push_back("id" + std::to_string(i));
            for (int d = 0; d < 4; ++d) flat.push_back(static_cast<float>(level(rng)));
            meta[i]["n"] = MV::integer(static_cast<std::int64_t>(i % 10));
        }
        ASSERT_TRUE(db->bulk_ingest_array(ids, flat, 4, meta, std::string(ns), 4096, cheap).ok());
    }
    // One record has an expiry time but is still alive, the other has expired. Both kinds must be
    // treated alike by the shortcut and the full ranking.
    ASSERT_TRUE(*db->set_ttl_in_namespace("a", "id3", 3600.0));
    ASSERT_TRUE(*db->set_ttl_in_namespace("a", "id4", 0.0));  // expired

    const DenseVector q{1.0f, 0.5f, -0.25f, 2.0f};
    struct Case {
        const char* name;
        std::optional<std::string> ns;
        float dense_weight;
        bool filtered;
        bool arena;
    };
    // The weights are chosen to separate the final score from the dense one. A weight of -1 puts
    // the lowest dense scores first, and a weight of 0 makes all final scores equal, so key order
    // alone ranks them. A shortcut that picked its winners by dense score would fail both.
    const std::vector<Case> cases = {
        {"all namespaces", std::nullopt, 1.0f, false, false},
        {"one namespace", "a", 1.0f, false, false},
        {"filtered", std::nullopt, 1.0f, true, false},
        {"weight below one", "b", 0.3f, false, false},
        {"negative weight", std::nullopt, -1.0f, false, false},
        {"zero weight", "a", 0.0f, true, false},
        {"arena", std::nullopt, 1.0f, false, true},
        {"arena, filtered", "a", 2.0f, true, true},
    };
    for (const auto& c : cases) {
        // The arena cases stand last because nothing in the loop undoes the preparation. A case
        // added after them would find the arena prepared as well, whatever its flag says.
        if (c.arena) {
            ASSERT_TRUE(db->prepare_for_scan().ok());
        }
        Opt o;
        o.truncate_dim = 3;  // truncated requests always scan
        o.dense_weight = c.dense_weight;
        if (c.filtered) o.filter = MetadataFilter::in("n", {MV::integer(1), MV::integer(7)});
        const auto search = [&](std::uint64_t k) {
            o.k = k;
            return c.ns ? db->hybrid_search_in_namespace_with_stats(*c.ns, &q, nullptr, o)
                        : db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
        };
        auto full = search(0);
        ASSERT_TRUE(full.ok()) << c.name;
        for (const std::uint64_t k : {1u, 7u, 300u}) {
            auto head = search(k);
            ASSERT_TRUE(head.ok()) << c.name;
            // The shortcut may rank fewer records but must still count all those it looked at.
            EXPECT_EQ(head->considered_count, full->considered_count) << c.name;
            // Even the smallest scope, namespace "b" with 3000 records, can fill a k of 300, and
            // the filter keeps two tenths of the records, 4000 in "a". A shorter result is thus a
            // failure.
            ASSERT_EQ(head->results.size(), k) << c.name;
            for (std::size_t i = 0; i < k; ++i) {
                const SearchResult& a = head->results[i];
                const SearchResult& b = full->results[i];
                EXPECT_EQ(std::tie(a.ns, a.id), std::tie(b.ns, b.id)) << c.name << " k=" << k << " #" << i;
                EXPECT_EQ(a.score, b.score) << c.name;
                EXPECT_EQ(a.dense_score, b.dense_score) << c.name;
                // The dense rank is the position in the dense order, not in the returned list. The
                // two differ as soon as the weight is zero or negative, so the shortcut cannot
                // simply number its winners.
                EXPECT_EQ(a.dense_rank, b.dense_rank) << c.name << " k=" << k << " #" << i;
                EXPECT_EQ(a.sparse_rank, b.sparse_rank) << c.name;
                EXPECT_EQ(a.metadata, b.metadata) << c.name;
            }
        }
    }
}


TEST_F(SearchTest, NonFiniteStoredVectorsRankAfterEveryNumber) {
    // Records written before vectors were checked for finiteness, planted past the checks:
    // their scores are NaN (both signs) or -inf, and every ordering puts the NaNs last.
    const std::string path = dir.file("old.vdb");
    auto db = std::move(Database::create_with_metric(path, 2, DistanceMetric::Kind::DotProduct)).value();
    // The negated NaN differs only in its sign bit, which must not affect the order. The ids
    // starting with "a_" come first by key, so NaNs treated as ties would surface near the top
    // instead of at the end.
    const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
    WalBatch batch;
    for (const auto& [id, v] : std::vector<std::pair<std::string, DenseVector>>{{"good", {3, 0}},
                                                                               {"zero", {0, 1}},
                                                                               {"neg", {-2, 0}},
                                                                               {"ninf", {-inf, 0}},
                                                                               {"a_nan", {nan, 0}},
                                                                               {"a_negnan", {-nan, 0}}}) {
        Record r = rec(id, v);
        // The same vector is stored under a name too, so the named search must give the same order
        // as the main one. Only "good" gets a sparse term: it already leads, and the hybrid search
        // cannot change the order either.
        r.vectors["v"] = v;
        if (id == "good") r.sparse["t"] = 1.0f;
        batch.push_back(WalUpsert{std::move(r)});
    }
    // Applies the records directly to the database state, past the checks that insert_record
    // makes.
    ASSERT_TRUE(apply_wal_batch(state_of(*db), std::move(batch)).ok());

    const DenseVector q{1, 0};
    const SparseVector sq{{"t", 1.0f}};
    const std::vector<std::string> all = {"good", "zero", "neg", "ninf", "a_nan", "a_negnan"};
    struct Case {
        const char* name;
        Opt opt;
        bool sparse;
        std::vector<std::string> expected;
    };
    Opt named = k_of(0), mmr = k_of(0), rrf = k_of(0);
    named.vector_name = "v";
    mmr.mmr_lambda = 1.0f;
    rrf.fusion = Opt::Fusion::Rrf;
    // Four scores are not NaN, so a k of 3 never meets one, while a k of 5 has to choose between
    // the two NaN records. Key order decides there: "a_nan" precedes "a_negnan".
    const std::vector<Case> cases = {
        {"full scan", k_of(0), false, all},
        {"top-k scan", k_of(3), false, {"good", "zero", "neg"}},
        {"top-k scan reaching a NaN", k_of(5), false, {"good", "zero", "neg", "ninf", "a_nan"}},
        {"named vector", named, false, all},
        {"hybrid", k_of(0), true, all},
        {"mmr", mmr, false, all},
        // Only "good" has a dense rank: every other fused score is 0, in key order.
        {"rrf", rrf, false, {"good", "a_nan", "a_negnan", "neg", "ninf", "zero"}},
    };
    for (const bool reopened : {false, true}) {
        if (reopened) {
            ASSERT_TRUE(db->close().ok());
            db = std::move(Database::open(path)).value();  // the log is read back as it was written
            ASSERT_EQ(db->len(), all.size());
        }
        for (const auto& c : cases) {
            auto out = db->hybrid_search_all_namespaces_with_stats(&q, c.sparse ? &sq : nullptr, c.opt);
            ASSERT_TRUE(out.ok()) << c.name;
            EXPECT_EQ(ids(*out), c.expected) << c.name << (reopened ? ", reopened" : "");
            ASSERT_FALSE(out->results.empty());
            EXPECT_EQ(out->results[0].dense_rank, std::optional<std::uint64_t>(1)) << c.name;
            for (const auto& r : out->results) {
                // Linear fusion passes the NaN on into the final score. Under rrf a record without
                // a dense rank simply gets nothing, so its score is 0 and this check does not
                // apply.
                if (r.id.starts_with("a_") && c.opt.fusion == Opt::Fusion::Linear) {
                    EXPECT_TRUE(std::isnan(r.score)) << c.name << " " << r.id;
                    EXPECT_FALSE(r.dense_rank) << c.name << " " << r.id;
                }
            }
        }
    }

    // MMR scored on named vectors but compared on the main ones: "b" has a real score and an
    // infinite similarity to "good", so its MMR value is NaN (inf times a zero weight), and
    // it goes after "c" instead of holding its place.
    auto mixed = make(2, DistanceMetric::Kind::DotProduct);
    WalBatch planted;
    for (const auto& [id, main, named_v] : std::vector<std::tuple<std::string, DenseVector, DenseVector>>{
             {"good", {1, 0}, {3, 0}}, {"b", {inf, 0}, {2, 0}}, {"c", {0, 1}, {1, 0}}}) {
        Record r = rec(id, main);
        r.vectors["v"] = named_v;
        planted.push_back(WalUpsert{std::move(r)});
    }
    ASSERT_TRUE(apply_wal_batch(state_of(*mixed), std::move(planted)).ok());
    Opt by_name = k_of(0);
    by_name.query_vectors["v"] = {q, 1.0f};
    // In the usual MMR formula "b" gets 1 * 2 - 0 * inf, which is NaN, while "c" gets 1 * 1 - 0 *
    // 0 = 1. By score alone the order would be good, b, c.
    by_name.mmr_lambda = 1.0f;
    auto out = mixed->hybrid_search_all_namespaces_with_stats(&q, nullptr, by_name);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(ids(*out), (std::vector<std::string>{"good", "c", "b"}));
}

// A batch gives, query by query, what one search gives: over an approximate index (two
// namespaces of 300 records each) and over an exact scan (truncated queries), with filters,
// namespaces and MMR; the queries run on the shared pool.
TEST_F(SearchTest, BatchIsOneSearchPerQuery) {
    auto db = make(8);
    std::mt19937 rng(7);
    std::normal_distribution<float> normal;
    const auto draw = [&] {
        DenseVector v(8);
        for (float& x : v) x = normal(rng);
        return v;
    };
    std::vector<Record> records;
    for (int i = 0; i < 600; ++i) {
        Record r = rec("r" + std::to_string(i), draw(), i % 2 ? "b" : "");
        // n has the parity of i, so the empty namespace holds only even values and "b" only odd
        // ones. The filter n >= 5 keeps 120 records in the first (6 and 8) and 180 in the second
        // (5, 7 and 9), so no scope runs empty.
        r.metadata["n"] = MV::integer(i % 10);
        records.push_back(std::move(r));
    }
    ASSERT_TRUE(db->insert_many(std::move(records)).ok());
    std::vector<DenseVector> queries;
    for (int i = 0; i < 64; ++i) queries.push_back(draw());

    Opt filtered = k_of(7), mmr = k_of(5), truncated = k_of(10), every = k_of(0);
    filtered.filter = MetadataFilter::gte("n", 5);
    mmr.mmr_lambda = 0.5f;
    truncated.truncate_dim = 4;
    const std::vector<std::pair<const char*, Opt>> options = {
        {"k 10", k_of(10)}, {"filtered", filtered}, {"mmr", mmr}, {"truncated", truncated}, {"every", every}};
    // No scope means all namespaces, whereas an empty string names the one empty namespace. The
    // views point to string literals, which live as long as the program.
    const std::vector<NamespaceScope> scopes = {std::nullopt, std::string_view(""), std::string_view("b")};
    for (const auto& [name, opt] : options) {
        for (const auto& scope : scopes) {
            auto batch = db->search_batch(queries, opt, scope);
            ASSERT_TRUE(batch.ok()) << name << ": " << error_text(batch);
            ASSERT_EQ(batch->size(), queries.size());
            for (std::size_t i = 0; i < queries.size(); ++i) {
                auto one = scope ? db->hybrid_search_in_namespace_with_stats(*scope, &queries[i], nullptr, opt)
                                 : db->hybrid_search_all_namespaces_with_stats(&queries[i], nullptr, opt);
                ASSERT_TRUE(one.ok());
                // Outcome i belongs to query i, in whatever order the pool finishes the queries.
                const SearchOutcome& got = (*batch)[i];
                // Both calls must choose the same path. An approximate answer compared with an
                // exact one could differ without either being wrong.
                EXPECT_EQ(got.used_ann, one->used_ann) << name;
                ASSERT_EQ(got.results.size(), one->results.size()) << name << " query " << i;
                for (std::size_t j = 0; j < got.results.size(); ++j) {
                    const SearchResult &a = got.results[j], &b = one->results[j];
                    EXPECT_EQ(a.ns + "/" + a.id, b.ns + "/" + b.id) << name << " query " << i;
                    // Comparing the bits is stricter than ==, which takes 0.0 and -0.0 for equal,
                    // and it would also accept two identical NaNs.
                    EXPECT_EQ(std::bit_cast<std::uint32_t>(a.score), std::bit_cast<std::uint32_t>(b.score));
                    EXPECT_EQ(a.dense_rank, b.dense_rank);
                    EXPECT_EQ(a.metadata, b.metadata);
                }
            }
        }
    }
    // The approximate index answered the plain searches.
    EXPECT_TRUE((*db->search_batch(queries, k_of(10), std::nullopt))[0].used_ann);
    // With valid options a batch of no queries succeeds and returns an empty list.
    EXPECT_TRUE(db->search_batch({}, k_of(10), std::nullopt)->empty());
}

// The failing query with the lowest index is reported, even if a later one fails too. The two
// batches hold the failing queries in opposite order, which shows that the position decides and
// not the kind of error.
TEST_F(SearchTest, BatchErrorsNameTheFirstFailingQuery) {
    auto db = make(4);
    ASSERT_TRUE(db->insert_record(rec("a", {1, 0, 0, 0})).ok());
    const DenseVector good{1, 0, 0, 0}, short2{1, 0}, zero(4, 0.0f);
    auto r = db->search_batch({good, good, short2, good, zero}, k_of(3), std::nullopt);
    EXPECT_EQ(error_text(r), "queries[2]: " + CorvastaError::dimension_mismatch(4, 2).to_string());
    r = db->search_batch({good, zero, short2}, k_of(3), std::nullopt);
    EXPECT_EQ(error_text(r),
              "queries[1]: invalid .vdb format: query vector has zero norm; cosine/dot-product similarity is undefined");
    // An option that no query can satisfy is reported as it is, even for no queries at all.
    Opt mmr = k_of(3), t0 = k_of(3), t5 = k_of(3), vname = k_of(3);
    mmr.mmr_lambda = 2.0f;
    t0.truncate_dim = 0;
    t5.truncate_dim = 5;
    vname.vector_name = "";
    for (const Opt& o : {mmr, t0, t5, vname}) {
        // The single search supplies the expected text. The batch must return it without a
        // "queries[i]: " prefix, since the fault lies in the shared options and not in one query.
        const std::string single = error_text(db->hybrid_search_all_namespaces_with_stats(&good, nullptr, o));
        ASSERT_FALSE(single.empty());
        // The zero query would fail on its own as queries[1]. The error in the options has to win
        // over it.
        EXPECT_EQ(error_text(db->search_batch({good, zero}, o, std::nullopt)), single);
        EXPECT_EQ(error_text(db->search_batch({}, o, std::nullopt)), single);
    }
    ASSERT_TRUE(db->close().ok());
    EXPECT_EQ(error_text(db->search_batch({good}, k_of(3), std::nullopt)), "invalid .vdb format: database is closed");
}

}  // namespace
}  // namespace corvasta
