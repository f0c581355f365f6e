#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "hnsw_test_support.h"
#include "index/hnsw_graph.h"
#include "index/hnsw_kernels.h"
#include "base/thread_pool.h"
#include "test_support.h"

namespace corvasta::hnsw {
namespace {

using testing::check_structure;
using testing::clustered;
using testing::Dataset;
using testing::duplicate_corpus;
using testing::DuplicateCorpus;
using testing::members_missed;
using testing::error_text;
using testing::make_graph;
using testing::recall_at;

// Tests looping over this array apply the same bounds to each space, apart from explicit branches
// for InnerProduct.
const Space kSpaces[] = {Space::Cosine, Space::L2, Space::InnerProduct, Space::L1};

std::string label(Space s) { return std::string(space_name(s)); }

// Each rejected row has one bad parameter, so the expected message does not depend on the order in
// which the parameters are checked.
TEST(HnswCreate, ValidatesParameters) {
    struct Case {
        std::size_t m, ef, layers;
        std::string error;  // "" when accepted
    };
    // The rows sit on both sides of each limit: m = 256 passes and 257 fails, 16 layers pass and
    // 17 fail. The largest size_t is there because doubling it wraps around, so a size computed
    // before the check could look small.
    const std::vector<Case> cases = {
        {16, 200, 16, ""},
        {1, 1, 1, ""},
        {256, 200, 16, ""},
        {257, 200, 16, "invalid .vdb format: IndexConfig.m must be <= 256"},
        {100000, 200, 16, "invalid .vdb format: IndexConfig.m must be <= 256"},
        {std::numeric_limits<std::size_t>::max(), 200, 16, "invalid .vdb format: IndexConfig.m must be <= 256"},
        {0, 200, 16, "invalid .vdb format: IndexConfig.m must be >= 1"},
        {16, 0, 16, "invalid .vdb format: IndexConfig.ef_construction must be >= 1"},
        {16, 200, 0, "invalid .vdb format: HNSW layer count must be between 1 and 16"},
        {16, 200, 17, "invalid .vdb format: HNSW layer count must be between 1 and 16"},
    };
    for (const Case& c : cases) {
        GraphParams p;
        p.max_connections = c.m;
        p.ef_construction = c.ef;
        p.max_layers = c.layers;
        auto g = Graph::create(p);
        EXPECT_EQ(error_text(g), c.error) << "m=" << c.m << " ef=" << c.ef << " layers=" << c.layers;
        // A refused create has no graph to inspect, so the getters are read on success only. The
        // dimension is 0 here because the first added vector sets it.
        if (g.ok()) {
            EXPECT_EQ(g.value()->max_connections(), c.m);
            EXPECT_EQ(g.value()->size(), 0u);
            EXPECT_EQ(g.value()->dimension(), 0u);
        }
    }
}

// A swapped pair in this mapping would raise no error: searches would still return results, ranked
// by the wrong distance.
TEST(HnswCreate, SpaceFollowsTheMetricTag) {
    EXPECT_EQ(space_for_metric(DistanceMetric::Kind::Cosine), Space::Cosine);
    EXPECT_EQ(space_for_metric(DistanceMetric::Kind::Euclidean), Space::L2);
    EXPECT_EQ(space_for_metric(DistanceMetric::Kind::DotProduct), Space::InnerProduct);
    EXPECT_EQ(space_for_metric(DistanceMetric::Kind::Manhattan), Space::L1);
}

TEST(HnswSearch, EmptyGraphAndDegenerateQueriesReturnNothing) {
    auto g = make_graph(Space::L2);
    const std::vector<float> q = {1, 2, 3};
    // No vector has been added yet, so there is no dimension to compare the query with; the answer
    // is empty rather than an error.
    EXPECT_TRUE(g->search(q, 10, 50).empty());
    ASSERT_TRUE(g->add(q).ok());
    EXPECT_TRUE(g->search(q, 0, 50).empty());                           // k = 0
    EXPECT_TRUE(g->search(std::vector<float>{1, 2}, 10, 50).empty());   // wrong length
    EXPECT_TRUE(g->search(std::vector<float>{}, 10, 50).empty());
    const auto one = g->search(q, 10, 0);  // ef below k is raised to k
    // Asking for k = 10 gives one hit because the graph holds one point: k is an upper bound, not
    // a promised count.
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, 0u);
    EXPECT_EQ(one[0].second, 0.0f);
}

TEST(HnswAdd, RefusesBadVectorsWithoutChangingTheGraph) {
    auto g = make_graph(Space::Cosine);
    EXPECT_EQ(error_text(g->add(std::vector<float>{})), "invalid .vdb format: HNSW vectors must not be empty");
    // The refused empty vector must not have fixed the dimension, otherwise this three-component
    // vector could not go in.
    ASSERT_TRUE(g->add(std::vector<float>{1, 0, 0}).ok());
    EXPECT_EQ(g->dimension(), 3u);
    const Status wrong = g->add(std::vector<float>{1, 0});
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(wrong.error().kind(), ErrorKind::DimensionMismatch);
    EXPECT_EQ(wrong.error().expected(), 3u);
    EXPECT_EQ(wrong.error().found(), 2u);

    // A batch with one bad vector adds nothing.
    const std::vector<float> a = {0, 1, 0}, b = {0, 0};
    // The bad vector stands between two good ones, so inserting in order and stopping at the first
    // failure would leave a behind and make the size 2 instead of 1.
    const std::vector<std::span<const float>> batch = {a, b, a};
    EXPECT_FALSE(g->add_parallel(batch, shared_pool()).ok());
    EXPECT_EQ(g->size(), 1u);
}

TEST(HnswAdd, GrowsBeyondItsCapacity) {
    const Dataset data = clustered(600, 8, 6, 11);
    const Dataset queries = clustered(40, 8, 6, 12);
    // Starting at 4 slots forces the storage to grow under both kinds of insertion: the first 300
    // points go in singly, the other 300 as one parallel batch.
    auto g = make_graph(Space::L2, 8, 64, /*capacity=*/4);
    for (std::size_t i = 0; i < 300; ++i) ASSERT_TRUE(g->add(data.row(i)).ok());
    const auto rest = data.rows();
    ThreadPool pool(3);
    ASSERT_TRUE(g->add_parallel(std::span(rest).subspan(300), pool).ok());
    EXPECT_EQ(g->size(), 600u);
    EXPECT_GE(g->capacity(), 600u);
    // These are the first and last ids of each half. Finding each by its own vector shows that
    // growing kept vectors, links and ids together on both sides of the switch at 300.
    for (std::uint32_t id : {0u, 299u, 300u, 599u}) {
        const auto hit = g->search(data.row(id), 1, 64);
        ASSERT_EQ(hit.size(), 1u);
        EXPECT_EQ(hit[0].first, id);
    }
    EXPECT_GT(check_structure(*g), 0.99);
    EXPECT_GE(recall_at(*g, Space::L2, data, queries, 10, 100), 0.95);
}

// A block larger than a huge page takes the huge-page allocation; growing out of it, cloning
// it and freeing both must keep every point where it was.
TEST(HnswAdd, LargeBlocksGrowAndCloneIntact) {
    const Dataset data = clustered(5000, 128, 20, 13);
    auto g = make_graph(Space::Cosine, 8, 40, /*capacity=*/4000);  // 640-byte slots: 2.4 MiB
    const auto rows = data.rows();
    ASSERT_TRUE(g->add_parallel(std::span(rows).first(2500), shared_pool()).ok());
    ASSERT_TRUE(g->add_parallel(std::span(rows).subspan(2500), shared_pool()).ok());
    ASSERT_GE(g->capacity(), 5000u);
    auto copy = g->clone();
    ASSERT_TRUE(copy.ok());
    // The clone answers as the graph it was made from did, after that graph is gone. (Which
    // point a walk at this small M and ef finds first depends on how the parallel insertion
    // interleaved, so the original's answers are the reference, not the point itself.)
    std::vector<std::vector<std::pair<std::uint32_t, float>>> before;
    for (std::uint32_t id = 0; id < 5000; id += 499) before.push_back(g->search(data.row(id), 3, 64));
    g.reset();
    std::size_t i = 0, found_itself = 0;
    for (std::uint32_t id = 0; id < 5000; id += 499, ++i) {
        EXPECT_TRUE(copy.value()->stores(id, data.row(id))) << id;
        const auto hits = copy.value()->search(data.row(id), 3, 64);
        ASSERT_EQ(hits.size(), 3u);
        EXPECT_EQ(hits, before[i]) << id;
        found_itself += hits[0].first == id;
    }
    EXPECT_GE(found_itself, i - 1);
}

// The walk's kernels of every level against a double-precision sum, at every length of the vector tails
// (below one register, between the unrolled rounds, the masked rest) and at common sizes.
TEST(HnswKernels, MatchAnExactSumAtEveryTailLength) {
    std::vector<std::size_t> lengths;
    for (std::size_t n = 1; n <= 80; ++n) lengths.push_back(n);
    for (std::size_t n : {127u, 128u, 129u, 384u, 385u, 768u, 1536u}) lengths.push_back(n);
    const Dataset v = clustered(2, 1540, 1, 14, 1.0f);
    // Starts off a register boundary: the kernels must not assume aligned vectors.
    const float* a = v.row(0).data() + 1;
    const float* b = v.row(1).data() + 3;
    for (const cpu::Level level : cpu::supported_levels()) {
        const WalkKernels* k = &walk_kernels(level);
        for (std::size_t n : lengths) {
            double dot = 0, l2 = 0, scale = 0;
            for (std::size_t i = 0; i < n; ++i) {
                dot += static_cast<double>(a[i]) * b[i];
                l2 += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
                scale += std::fabs(static_cast<double>(a[i]) * b[i]);
            }
            EXPECT_NEAR(k->dot(a, b, n), dot, 1e-5 * std::max(1.0, scale)) << k->name << " n=" << n;
            EXPECT_NEAR(k->l2sq(a, b, n), l2, 1e-5 * std::max(1.0, l2)) << k->name << " n=" << n;
        }
    }
}

// Recall@10 against the exact answer on clustered data, for every space, at ef = 200.
TEST(HnswSearch, RecallOnClusteredData) {
    const Dataset data = clustered(3000, 24, 30, 1);
    const Dataset queries = clustered(100, 24, 30, 2);
    for (Space space : kSpaces) {
        auto g = make_graph(space);
        ASSERT_TRUE(g->add_parallel(data.rows(), shared_pool()).ok());
        // The ef of 200 is twenty times the k of 10, so a recall below the bound points to poor
        // links rather than to a narrow search.
        const double recall = recall_at(*g, space, data, queries, 10, 200);
        EXPECT_GE(recall, 0.95) << label(space);
        // Under inner product, points of small norm are nobody's nearest neighbour and some
        // may be left without incoming links; the metric spaces reach nearly every point.
        const double reachable = check_structure(*g);
        if (space != Space::InnerProduct) {
            EXPECT_GT(reachable, 0.99) << label(space);
        }
    }
}

TEST(HnswSearch, ResultsAreOrderedAndDistancesMatchTheSpace) {
    const Dataset data = clustered(400, 6, 5, 3);
    const Dataset queries = clustered(10, 6, 5, 4);
    for (Space space : kSpaces) {
        auto g = make_graph(space, 8, 100);
        for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(g->add(data.row(i)).ok());
        for (std::size_t q = 0; q < queries.size(); ++q) {
            const auto hits = g->search(queries.row(q), 15, 100);
            ASSERT_EQ(hits.size(), 15u);
            for (std::size_t i = 0; i < hits.size(); ++i) {
                if (i) {
                    EXPECT_LE(hits[i - 1].second, hits[i].second) << label(space);
                }
                // Recomputed from the original row, so a hit with a wrong id fails here even when
                // the returned distances are in order.
                const double want = testing::exact_distance(space, data.row(hits[i].first), queries.row(q));
                if (space == Space::InnerProduct) {
                    // Distances of augmented vectors: the order is the order of 1 - dot.
                    if (i) {
                        // The returned value is on another scale than 1 - dot, so only the ranking
                        // can be compared: the previous hit's exact distance may exceed this one
                        // by the tolerance at most. The tolerance is relative above 1 and absolute
                        // below: 0.005 for a distance of 50, 0.0001 for 0.2.
                        const double before =
                            testing::exact_distance(space, data.row(hits[i - 1].first), queries.row(q));
                        EXPECT_LE(before, want + 1e-4 * std::max(1.0, std::fabs(want))) << label(space);
                    }
                    continue;
                }
                EXPECT_NEAR(hits[i].second, want, 1e-4 * std::max(1.0, std::fabs(want))) << label(space);
            }
        }
    }
}

TEST(HnswSearch, NonFiniteValuesDoNotBreakTheGraph) {
    auto g = make_graph(Space::L2, 4, 16);
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const std::vector<std::vector<float>> odd = {{nan, 0}, {inf, 1}, {-inf, inf}, {0, 0}, {1, 1}};
    // Twenty rounds of six vectors give 120 points, with each odd vector stored twenty times. NaN
    // compares false with everything, so code that orders candidates by distance meets both
    // unordered values and many exact ties.
    for (int round = 0; round < 20; ++round) {
        for (const auto& v : odd) ASSERT_TRUE(g->add(v).ok());
        ASSERT_TRUE(g->add(std::vector<float>{static_cast<float>(round), 0.5f}).ok());
    }
    check_structure(*g);
    // Round 3 stored exactly this vector, so the best hit must be at distance 0 in spite of the
    // NaN and infinite points around it.
    const auto hits = g->search(std::vector<float>{3, 0.5f}, 5, 20);
    ASSERT_FALSE(hits.empty());
    EXPECT_EQ(hits[0].second, 0.0f);
    // A NaN query has no meaningful nearest point; the search has to return, with no more than k
    // hits.
    EXPECT_TRUE(g->search(std::vector<float>{nan, nan}, 5, 20).size() <= 5);
}

// Parallel insertion must build a graph as good as one-by-one insertion.
TEST(HnswParallel, InsertionMatchesSequentialQuality) {
    const Dataset data = clustered(4000, 16, 40, 5);
    const Dataset queries = clustered(100, 16, 40, 6);
    for (Space space : {Space::Cosine, Space::L2}) {
        auto seq = make_graph(space, 12, 100);
        for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(seq->add(data.row(i)).ok());
        auto par = make_graph(space, 12, 100);
        ThreadPool pool(4);  // more threads than cores: more interleavings
        ASSERT_TRUE(par->add_parallel(data.rows(), pool).ok());

        ASSERT_EQ(par->size(), seq->size());
        // Levels are drawn in id order, so both graphs have the same layer structure.
        for (std::uint32_t id = 0; id < data.size(); ++id) ASSERT_EQ(par->level_of(id), seq->level_of(id));
        // Concurrent insertions must not leave groups of points cut off from the rest.
        const double reach_seq = check_structure(*seq), reach_par = check_structure(*par);
        // With 4000 points, a margin of 0.001 allows about four more unreachable points than in
        // the sequential graph.
        EXPECT_GE(reach_par, reach_seq - 0.001) << label(space);
        // Counts the points that do not find themselves at the narrow ef of 32. A few misses are
        // normal in an approximate search, hence the comparison with the sequential count instead
        // of with zero. The at(0) throws if a search comes back empty.
        std::size_t lost_seq = 0, lost_par = 0;
        for (std::uint32_t id = 0; id < data.size(); ++id) {
            lost_seq += seq->search(data.row(id), 1, 32).at(0).first != id;
            lost_par += par->search(data.row(id), 1, 32).at(0).first != id;
        }
        EXPECT_LE(lost_par, lost_seq + 2) << label(space);
        const double r_seq = recall_at(*seq, space, data, queries, 10, 64);
        const double r_par = recall_at(*par, space, data, queries, 10, 64);
        EXPECT_GE(r_par, r_seq - 0.01) << label(space);
        EXPECT_GE(r_par, 0.9) << label(space);
    }
}

TEST(HnswParallel, ConcurrentSearchesGiveTheSameAnswers) {
    const Dataset data = clustered(2000, 16, 20, 7);
    const Dataset queries = clustered(64, 16, 20, 8);
    auto g = make_graph(Space::Cosine, 16, 100);
    ASSERT_TRUE(g->add_parallel(data.rows(), shared_pool()).ok());
    // Filled before the threads start and only read afterwards, so the threads share it without a
    // lock.
    std::vector<std::vector<std::pair<std::uint32_t, float>>> expected;
    for (std::size_t q = 0; q < queries.size(); ++q) expected.push_back(g->search(queries.row(q), 10, 80));

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round) {
                for (std::size_t i = 0; i < queries.size(); ++i) {
                    // Since 7 and 64 have no common factor, each thread visits all 64 queries once
                    // per round, in an order shifted by t. For t = 1 the order is 1, 8, 15 and so
                    // on, with i = 9 wrapping to 0, so the threads tend to run different queries
                    // at the same moment.
                    const std::size_t q = (i * 7 + static_cast<std::size_t>(t)) % queries.size();
                    // Ids and distances must match exactly: any scratch state leaking between
                    // simultaneous searches would show up here.
                    if (g->search(queries.row(q), 10, 80) != expected[q]) ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches.load(), 0);
}

// Clusters of copies once cut off most of the graph: every list of a copy held only other
// copies, so a walk that entered the cluster never left it (with the entry point among them,
// 3218 of 3252 points were unreachable), and the points that relied on the copies' back-links
// lost them. Near copies (closer than the distance resolves, or merely very close) must stay
// reachable too.
TEST(HnswReach, ClustersOfCopiesStayReachable) {
    const std::vector<std::size_t> sizes = {2, 10, 40, 200};
    for (float jitter : {0.0f, 1e-6f, 1e-3f}) {
        const DuplicateCorpus corpus = duplicate_corpus(3000, 32, sizes, jitter, 11);
        for (Space space : kSpaces) {
            for (bool parallel : {false, true}) {
                SCOPED_TRACE(label(space) + (parallel ? " parallel" : " one by one") + " jitter " +
                             std::to_string(jitter));
                auto g = make_graph(space);
                if (parallel) {
                    ASSERT_TRUE(g->add_parallel(corpus.data.rows(), shared_pool()).ok());
                } else {
                    for (std::size_t i = 0; i < corpus.data.size(); ++i) ASSERT_TRUE(g->add(corpus.data.row(i)).ok());
                }
                EXPECT_EQ(g->unreachable_points(), std::vector<std::uint32_t>{});
                EXPECT_EQ(check_structure(*g), 1.0);
                if (jitter != 0.0f) continue;
                // Every copy is among the first `cluster size` results of its own vector.
                for (const auto& members : corpus.clusters) {
                    EXPECT_EQ(members_missed(*g, corpus.data, members, 200), 0u) << members.size() << " copies";
                }
            }
        }
    }
}

// The corpus without the rows `removed` (ascending), as a graph renumbers its points when
// they are removed: row i of the result is the i-th remaining row, and the clusters name the
// remaining members by their new ids.
DuplicateCorpus without_rows(const DuplicateCorpus& corpus, const std::vector<std::uint32_t>& removed) {
    DuplicateCorpus out;
    out.data.dim = corpus.data.dim;
    std::vector<std::uint32_t> new_id(corpus.data.size(), 0);
    std::vector<bool> gone(corpus.data.size(), false);
    for (std::uint32_t id : removed) gone[id] = true;
    std::uint32_t next = 0;
    for (std::uint32_t id = 0; id < corpus.data.size(); ++id) {
        if (gone[id]) continue;
        new_id[id] = next++;
        const auto row = corpus.data.row(id);
        out.data.values.insert(out.data.values.end(), row.begin(), row.end());
    }
    for (const auto& members : corpus.clusters) {
        std::vector<std::uint32_t> left;
        for (std::uint32_t m : members) {
            if (!gone[m]) left.push_back(new_id[m]);
        }
        out.clusters.push_back(std::move(left));
    }
    return out;
}

// The members of a cluster of copies (ascending) whose level-0 list lacks the member before
// or after it in id order, wrapping around: a search for their vector follows that ring from
// the first copy it meets to all the others.
std::size_t copies_off_their_ring(const Graph& g, const std::vector<std::uint32_t>& members) {
    const std::size_t n = members.size();
    std::size_t off = 0;
    for (std::size_t i = 0; n > 1 && i < n; ++i) {
        const auto links = g.neighbours(members[i], 0);
        const auto has = [&](std::uint32_t id) { return std::find(links.begin(), links.end(), id) != links.end(); };
        off += !has(members[(i + n - 1) % n]) || !has(members[(i + 1) % n]);
    }
    return off;
}

// Of the `count` records outside every cluster that lie closest to the copies of `members`,
// those whose own vector does not find them first at beam width `ef`; a first hit exactly as
// close counts as found (under inner product another point can score higher than the record
// itself).
std::size_t neighbours_of_cluster_missed(const Graph& g, Space space, const DuplicateCorpus& corpus,
                                         const std::vector<std::uint32_t>& members, std::size_t count,
                                         std::size_t ef) {
    std::vector<bool> in_cluster(corpus.data.size(), false);
    for (const auto& c : corpus.clusters) {
        for (std::uint32_t m : c) in_cluster[m] = true;
    }
    const auto copy = corpus.data.row(members.front());
    std::vector<std::pair<double, std::uint32_t>> closest;
    for (std::uint32_t id = 0; id < corpus.data.size(); ++id) {
        if (!in_cluster[id]) closest.emplace_back(testing::exact_distance(space, copy, corpus.data.row(id)), id);
    }
    count = std::min(count, closest.size());
    std::partial_sort(closest.begin(), closest.begin() + static_cast<std::ptrdiff_t>(count), closest.end());
    std::size_t missed = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const auto q = corpus.data.row(closest[i].second);
        const auto hits = g.search(q, 1, ef);
        const bool found = !hits.empty() &&
                           (hits[0].first == closest[i].second ||
                            testing::exact_distance(space, corpus.data.row(hits[0].first), q) <=
                                testing::exact_distance(space, q, q));
        missed += !found;
    }
    return missed;
}

// Records near a large cluster of copies were missed at the default ef: the copies all lie at
// one distance from such a record, and once they filled the beam its bound shrank to that
// distance and the walk stopped short of the record itself (of the 300 records closest to a
// cluster of 200 copies among 20,000 random 64-d vectors, 21 were not their own first hit
// under cosine; under inner product 160). Every copy must still be among the first `cluster
// size` results of its own vector, in graphs built one by one, in parallel, and after a
// removal of copies and other points. Copies inserted at the same time did not see each
// other and left their cluster's ring in pieces (in every parallel build, in every space),
// which lost a copy of 40 in about one build of 40 under inner product: the ring is checked
// as well.
TEST(HnswReach, LargeClustersOfCopiesDoNotCrowdTheBeam) {
    constexpr std::size_t kEf = 200;  // the default beam width: ef_search falls back to ef_construction
    const DuplicateCorpus corpus = duplicate_corpus(3000, 32, {2, 10, 40, 200, 500}, 0.0f, 21);
    enum class Build { OneByOne, Parallel, ThenRemoved };
    for (Space space : kSpaces) {
        for (Build build : {Build::OneByOne, Build::Parallel, Build::ThenRemoved}) {
            SCOPED_TRACE(label(space) + (build == Build::OneByOne   ? " one by one"
                                         : build == Build::Parallel ? " parallel"
                                                                    : " parallel, then removals"));
            auto g = make_graph(space);
            if (build == Build::OneByOne) {
                for (std::size_t i = 0; i < corpus.data.size(); ++i) ASSERT_TRUE(g->add(corpus.data.row(i)).ok());
            } else {
                ASSERT_TRUE(g->add_parallel(corpus.data.rows(), shared_pool()).ok());
            }
            DuplicateCorpus left = corpus;
            if (build == Build::ThenRemoved) {
                // Every third copy and every seventh other point.
                std::vector<std::uint32_t> removed;
                for (const auto& members : corpus.clusters) {
                    for (std::size_t i = 0; i < members.size(); i += 3) removed.push_back(members[i]);
                }
                for (std::uint32_t id = 0; id < corpus.data.size(); id += 7) removed.push_back(id);
                std::sort(removed.begin(), removed.end());
                removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
                ASSERT_TRUE(g->remove_points(removed, &shared_pool()).ok());
                left = without_rows(corpus, removed);
            }
            EXPECT_EQ(g->unreachable_points(), std::vector<std::uint32_t>{});
            for (const auto& members : left.clusters) {
                EXPECT_EQ(copies_off_their_ring(*g, members), 0u) << members.size() << " copies";
                EXPECT_EQ(members_missed(*g, left.data, members, kEf), 0u) << members.size() << " copies";
                EXPECT_EQ(neighbours_of_cluster_missed(*g, space, left, members, 300, kEf), 0u)
                    << "records near " << members.size() << " copies";
            }
        }
    }
}

TEST(HnswGraph, LayersFollowTheLevelScale) {
    const Dataset data = clustered(3000, 4, 3, 9);
    auto g = make_graph(Space::L2, 8, 20);
    ASSERT_TRUE(g->add_parallel(data.rows(), shared_pool()).ok());
    std::size_t upper = 0;
    // The comparison adds 0 or 1, so this counts the points present above the bottom layer. About
    // 3000 / 8 = 375 are expected, and the tolerance of 0.03 accepts roughly 285 to 465.
    for (std::uint32_t id = 0; id < g->size(); ++id) upper += g->level_of(id) > 0;
    // P(level >= 1) = 1/m.
    EXPECT_NEAR(static_cast<double>(upper) / 3000.0, 1.0 / 8.0, 0.03);
    EXPECT_DOUBLE_EQ(g->level_scale(), 1.0 / std::log(8.0));

    // With one layer allowed, every level must be cut down to 0, whatever the level scale would
    // have drawn.
    auto flat = make_graph(Space::L2, 8, 20, 0, /*max_layers=*/1);
    ASSERT_TRUE(flat->add_parallel(data.rows(), shared_pool()).ok());
    EXPECT_EQ(flat->top_layer(), 0);
}

TEST(HnswGraph, MemoryCoversTheVectorsAndLinks) {
    const Dataset data = clustered(1000, 32, 10, 10);
    auto g = make_graph(Space::L2, 16, 50, 1000);
    ASSERT_TRUE(g->add_parallel(data.rows(), shared_pool()).ok());
    // Per point, 32 floats take 128 bytes and 32 four-byte links, twice m, take another 128,
    // giving 256000 bytes in all. Upper layers and bookkeeping have to fit in as much again.
    const std::size_t floor_bytes = 1000 * (32 * 4 + 32 * 4);
    EXPECT_GE(g->memory_bytes(), floor_bytes);
    EXPECT_LT(g->memory_bytes(), floor_bytes * 2);
}

TEST(HnswThreadPool, CoversEveryIndexOnce) {
    struct Case {
        std::size_t threads, n, grain;
    };
    // Covers an empty range, a single index, a one-thread pool, a grain that does not divide n
    // (1001 = 62 * 16 + 9) and a grain larger than n.
    for (const Case& c : std::vector<Case>{{1, 100, 7}, {2, 0, 1}, {2, 1, 1}, {3, 1000, 1}, {4, 1001, 16}, {8, 50, 64}}) {
        ThreadPool pool(c.threads);
        // Atomics cannot be copied or moved, so the vector gets its final size here. The counters
        // are atomic so that an index handed to two threads at once is still counted twice.
        std::vector<std::atomic<int>> hits(c.n);
        for (int round = 0; round < 3; ++round) {
            pool.parallel_for(c.n, c.grain, [&](std::size_t b, std::size_t e) {
                // A failed ASSERT inside the lambda leaves that call only; its indexes then stay
                // uncounted and the check after the rounds fails too.
                ASSERT_LE(e - b, c.grain);
                for (std::size_t i = b; i < e; ++i) ++hits[i];
            });
        }
        for (std::size_t i = 0; i < c.n; ++i) ASSERT_EQ(hits[i].load(), 3) << "index " << i;
    }
    EXPECT_GE(shared_pool().size(), 1u);
}

TEST(HnswThreadPool, NestedAndConcurrentJobsFinish) {
    ThreadPool pool(3);
    std::atomic<std::size_t> total{0};
    // The outer job can occupy all the threads, so inner jobs that waited for a free worker would
    // never finish. Eight outer calls times ten indexes give 80.
    pool.parallel_for(8, 1, [&](std::size_t, std::size_t) {
        pool.parallel_for(10, 2, [&](std::size_t b, std::size_t e) { total += e - b; });  // inline
    });
    EXPECT_EQ(total.load(), 80u);

    total = 0;
    std::vector<std::thread> callers;
    // Three outside threads submit to one pool at the same time. The sum of e - b does not depend
    // on how ranges are split, so a lost or repeated chunk changes the total of 6000.
    for (int t = 0; t < 3; ++t) {
        callers.emplace_back([&] {
            for (int r = 0; r < 20; ++r) pool.parallel_for(100, 3, [&](std::size_t b, std::size_t e) { total += e - b; });
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_EQ(total.load(), 3u * 20u * 100u);
}

// A child made by fork() has none of the parent's worker threads: its jobs must still run.
TEST(HnswThreadPool, KeepsWorkingInAForkedChild) {
    ThreadPool pool(3);
    std::atomic<std::size_t> total{0};
    pool.parallel_for(100, 1, [&](std::size_t b, std::size_t e) { total += e - b; });  // workers started
    ASSERT_EQ(total.load(), 100u);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must leave through _exit: returning would run the remaining tests a second time
    // and destroy a pool whose threads do not exist in this process. Its result travels back as
    // the exit code.
    if (child == 0) {
        ::alarm(20);  // a hang ends the child instead of the test run
        std::atomic<std::size_t> sum{0};
        pool.parallel_for(1000, 7, [&](std::size_t b, std::size_t e) { sum += e - b; });
        // The second job shows that the pool stays usable in the child after its first job, not
        // just once; together they sum to 2000.
        pool.parallel_for(1000, 7, [&](std::size_t b, std::size_t e) { sum += e - b; });
        ::_exit(sum.load() == 2000 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child ended by the alarm was killed by a signal, so WIFEXITED is false and a hang counts
    // as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
    // The parent's workers were not touched by the fork, and its pool must still complete jobs
    // after the child has gone.
    total = 0;
    pool.parallel_for(100, 1, [&](std::size_t b, std::size_t e) { total += e - b; });
    EXPECT_EQ(total.load(), 100u);
}

}  // namespace
}  // namespace corvasta::hnsw
