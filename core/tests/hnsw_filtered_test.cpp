// Filtered HNSW search: the graph walk with an admission test on point ids, and the ANN
// index query over segments, tombstones and pending points with an entry filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <mutex>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "hnsw_test_support.h"
#include "index/ann_catalog.h"
#include "index/hnsw_graph.h"
#include "test_support.h"

namespace corvasta::hnsw {
namespace {

using testing::Dataset;
using testing::exact_distance;
using testing::make_graph;

using Hits = std::vector<std::pair<std::uint32_t, float>>;

// Admits the ids whose byte in the mask is set.
class MaskFilter final : public PointFilter {
public:
    // Keeps a reference, not a copy, so the mask must outlive the filter and must not be resized
    // or moved while a search is using it.
    explicit MaskFilter(const std::vector<std::uint8_t>& mask) : mask_(mask) {}
    // The bounds test comes first, so an id past the end of the mask is rejected without reading
    // the byte.
    bool admits(std::uint32_t id) const noexcept override { return id < mask_.size() && mask_[id] != 0; }

private:
    const std::vector<std::uint8_t>& mask_;
};

// Holds no state, so one instance serves every metric and query below. It sends a search through
// the filtered overload without changing which points may be returned.
class AdmitAll final : public PointFilter {
public:
    bool admits(std::uint32_t) const noexcept override { return true; }
};

// Points around gaussian centres, with the cluster of each point, and queries drawn from the
// same clusters.
struct ClusteredFixture {
    // The smallest share used below, 0.1% of 20000 points, still admits 20, so an answer of 10 can
    // be filled in every selectivity case.
    static constexpr std::size_t kPoints = 20000, kDim = 32, kClusters = 40, kQueries = 200;
    Dataset data, queries;
    std::vector<std::uint32_t> cluster;
    std::vector<float> centres;
    std::unique_ptr<Graph> graph;

    // The seed is fixed and one generator feeds the centres, the cluster picks and the coordinates
    // in turn. Adding, removing or reordering a draw changes every value after it, and with that
    // the recall figures the beam widths were chosen for.
    ClusteredFixture() {
        std::mt19937_64 rng(20240611);
        std::normal_distribution<float> normal(0.0f, 1.0f);
        std::uniform_int_distribution<std::uint32_t> pick(0, kClusters - 1);
        centres.resize(kClusters * kDim);
        for (float& c : centres) c = normal(rng);
        data.dim = queries.dim = kDim;
        // One loop fills both sets: the first 20000 rows become points and the last 200 become
        // queries. The queries therefore follow the same distribution as the points without being
        // stored in the graph.
        for (std::size_t i = 0; i < kPoints + kQueries; ++i) {
            const std::uint32_t c = pick(rng);
            auto& values = i < kPoints ? data.values : queries.values;
            // The noise is half the spread of the centres. Over 32 dimensions a point lies at a
            // squared distance of about 0.25 * 32 = 8 from its centre, while two centres are about
            // 2 * 32 = 64 apart, so the clusters are mostly well separated.
            for (std::size_t j = 0; j < kDim; ++j) values.push_back(centres[c * kDim + j] + 0.5f * normal(rng));
            // Indexed by point id, so queries get no entry here.
            if (i < kPoints) cluster.push_back(c);
        }
        graph = make_graph(Space::L2, 16, 100, kPoints);
        const auto rows = data.rows();
        // The masks and the exact answers use the row number as the point id, so the parallel
        // insertion has to give row i the id i. A constructor cannot use the ASSERT macros, which
        // return from the function, hence EXPECT.
        EXPECT_TRUE(graph->add_parallel(rows, shared_pool()).ok());
    }

    // A share of the points chosen at random.
    std::vector<std::uint8_t> random_mask(double share, std::uint64_t seed) const {
        std::vector<std::uint32_t> ids(kPoints);
        std::iota(ids.begin(), ids.end(), 0u);
        std::mt19937_64 rng(seed);
        // Shuffling and taking a prefix admits exactly the requested number of distinct points,
        // where a coin toss per point would only come close. With the same seed the masks are
        // nested: the 20 points at 0.1% are also among the 200 at 1%.
        std::shuffle(ids.begin(), ids.end(), rng);
        std::vector<std::uint8_t> mask(kPoints, 0);
        for (std::size_t i = 0; i < count_for(share); ++i) mask[ids[i]] = 1;
        return mask;
    }

    // A share of the points taken cluster by cluster, each cluster from its centre outwards:
    // whole clusters at 50% and 10%, the core of a single cluster at 1% and 0.1%.
    std::vector<std::uint8_t> clustered_mask(double share) const {
        // Sorts by cluster number, then by distance to that cluster's centre, then by id, so equal
        // distances still give the same mask on each run.
        std::vector<std::pair<std::pair<std::uint32_t, double>, std::uint32_t>> order;
        for (std::uint32_t i = 0; i < kPoints; ++i) {
            const std::span<const float> centre(centres.data() + cluster[i] * kDim, kDim);
            order.push_back({{cluster[i], exact_distance(Space::L2, data.row(i), centre)}, i});
        }
        std::sort(order.begin(), order.end());
        std::vector<std::uint8_t> mask(kPoints, 0);
        // A prefix of this order fills one cluster before it starts the next. Clusters hold about
        // 500 points on average, so 10000 points span roughly twenty of them, the last one
        // possibly in part, and 200 points fit inside the first.
        for (std::size_t i = 0; i < count_for(share); ++i) mask[order[i].second] = 1;
        return mask;
    }

    // Rounds instead of truncating, so a product that lands just below a whole number does not
    // lose a point. Both masks and the expected number of admitted points come from here, which
    // keeps them in agreement.
    static std::size_t count_for(double share) {
        return static_cast<std::size_t>(std::llround(share * static_cast<double>(kPoints)));
    }

    // The k closest admitted points to query q, closest first.
    std::vector<std::uint32_t> exact_admitted(std::size_t q, const std::vector<std::uint8_t>& mask,
                                              std::size_t k) const {
        // Pairs compare by distance and then by id, which settles ties the same way each time.
        std::vector<std::pair<double, std::uint32_t>> all;
        for (std::uint32_t i = 0; i < kPoints; ++i) {
            if (mask[i]) all.emplace_back(exact_distance(Space::L2, data.row(i), queries.row(q)), i);
        }
        // Must come before the partial sort, whose middle iterator may not pass the end when fewer
        // than k points are admitted.
        k = std::min(k, all.size());
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
        std::vector<std::uint32_t> out;
        for (std::size_t i = 0; i < k; ++i) out.push_back(all[i].second);
        return out;
    }
};

const ClusteredFixture& fixture() {
    // Built on the first call and then shared by the tests that ask for it, since building the
    // graph is the costly part. It is const because a change made by one test would reach the
    // others.
    static const ClusteredFixture f;
    return f;
}

// Checks what every filtered answer must be: admitted ids only, each once, closest first,
// with their true distances, and as many as asked for while enough points are admitted.
void check_answer(const ClusteredFixture& f, std::size_t q, const Hits& hits, const std::vector<std::uint8_t>& mask,
                  std::size_t k, std::size_t admitted) {
    // With 20 points admitted and k at 10 this demands a full 10 hits: a filtered search may not
    // come up short while enough admitted points exist.
    EXPECT_EQ(hits.size(), std::min(k, admitted)) << "query " << q;
    std::set<std::uint32_t> seen;
    for (std::size_t i = 0; i < hits.size(); ++i) {
        const auto [id, dist] = hits[i];
        // Fatal because the id indexes the mask on the next line. It leaves only this helper, and
        // the calling test carries on with its next query.
        ASSERT_LT(id, mask.size());
        EXPECT_TRUE(mask[id]) << "query " << q << " returned rejected point " << id;
        EXPECT_TRUE(seen.insert(id).second) << "query " << q << " returned point " << id << " twice";
        if (i > 0) {
            // Equal neighbours are allowed, since two points can lie at the same distance.
            EXPECT_LE(hits[i - 1].second, dist) << "query " << q << " at rank " << i;
        }
        // The graph reports a float, so the comparison with the separately computed distance needs
        // a small tolerance.
        EXPECT_NEAR(dist, exact_distance(Space::L2, f.data.row(id), f.queries.row(q)), 1e-3) << "point " << id;
    }
}

struct SelectivityCase {
    const char* name;
    bool correlated;  // taken cluster by cluster, else at random
    double share;
    std::size_t ef;
};

// The beam width of each case: 64, and 100 for whole clusters, where the queries of the other
// clusters must walk out of their own, and 64 gives only 0.96 to 0.975.
const SelectivityCase kSelectivities[] = {
    {"random 50%", false, 0.5, 64},       {"random 10%", false, 0.1, 64},
    {"random 1%", false, 0.01, 64},       {"random 0.1%", false, 0.001, 64},
    {"clusters 50%", true, 0.5, 100},     {"clusters 10%", true, 0.1, 100},
    {"cluster core 1%", true, 0.01, 64},  {"cluster core 0.1%", true, 0.001, 64},
};

TEST(HnswFilteredSearch, RecallAgainstExactSearchOverTheAdmittedPoints) {
    const ClusteredFixture& f = fixture();
    constexpr std::size_t k = 10;
    for (const SelectivityCase& c : kSelectivities) {
        SCOPED_TRACE(c.name);
        const auto mask = c.correlated ? f.clustered_mask(c.share) : f.random_mask(c.share, 7);
        const std::size_t admitted = ClusteredFixture::count_for(c.share);
        const MaskFilter filter(mask);
        // Summed over all queries of a case, so recall is a pooled figure: 200 queries wanting 10
        // points each make 2000, and 0.95 requires 1900 of them. A single weak query does not fail
        // the case.
        double hits = 0, wanted = 0, visited = 0;
        for (std::size_t q = 0; q < f.queries.size(); ++q) {
            SearchStats stats;
            const Hits got = f.graph->search(f.queries.row(q), k, c.ef, filter, &stats);
            check_answer(f, q, got, mask, k, admitted);
            const auto truth = f.exact_admitted(q, mask, k);
            const std::set<std::uint32_t> want(truth.begin(), truth.end());
            // Adds 1 for a hit that is among the true k closest and 0 otherwise; the rank within
            // the answer plays no part.
            for (const auto& [id, dist] : got) hits += static_cast<double>(want.count(id));
            wanted += static_cast<double>(truth.size());
            visited += static_cast<double>(stats.visited);
            // A search may count a point at most once, so the total cannot exceed the graph, and a
            // returned point must have been visited, which gives the lower bound below.
            EXPECT_LE(stats.visited, f.graph->size());
            EXPECT_GE(stats.visited, got.size());
        }
        const double recall = hits / wanted;
        std::cout << c.name << ": recall@10 " << recall << " at ef " << c.ef << ", "
                  << visited / static_cast<double>(f.queries.size()) << " points visited per search\n";
        // Not fatal, so the remaining cases still run and print their recall.
        EXPECT_GE(recall, 0.95) << "ef " << c.ef;
    }
}

TEST(HnswFilteredSearch, AFilterAdmittingNothingWalksTheWholeGraphAndReturnsNothing) {
    const ClusteredFixture& f = fixture();
    const std::vector<std::uint8_t> none(f.graph->size(), 0);
    const MaskFilter filter(none);
    // Every point reachable from the entry point on level 0 is visited and expanded once.
    const double share = testing::check_structure(*f.graph);
    // Turns the reachable fraction back into a whole number of points; rounding undoes the small
    // error of the division and multiplication, which would break the exact comparisons below.
    const auto reachable = static_cast<std::size_t>(std::llround(share * static_cast<double>(f.graph->size())));
    // Over 20000 points this allows fewer than 20 to be unreachable.
    EXPECT_GT(share, 0.999);
    for (std::size_t q = 0; q < 5; ++q) {
        SearchStats stats;
        EXPECT_TRUE(f.graph->search(f.queries.row(q), 10, 64, filter, &stats).empty());
        // With no admitted hit there is no worst result to measure candidates against, so the walk
        // must not stop early. Both counts equal to the reachable points show that rejected points
        // are still expanded.
        EXPECT_EQ(stats.visited, reachable);
        EXPECT_EQ(stats.expanded, reachable);
    }
}

TEST(HnswFilteredSearch, AdmittingEveryPointGivesExactlyTheUnfilteredSearch) {
    const AdmitAll all;
    for (const Space space : {Space::Cosine, Space::L2, Space::InnerProduct, Space::L1}) {
        SCOPED_TRACE(std::string(space_name(space)));
        const Dataset data = testing::clustered(3000, 16, 12, 5);
        const Dataset queries = testing::clustered(30, 16, 12, 6);
        auto g = make_graph(space, 8, 60);
        const auto rows = data.rows();
        ASSERT_TRUE(g->add_parallel(rows, shared_pool()).ok());
        for (std::size_t q = 0; q < queries.size(); ++q) {
            // The last pair has ef below k, so both overloads must also treat a beam that is too
            // narrow in the same way.
            for (const auto& [k, ef] : {std::pair<std::size_t, std::size_t>{1, 1}, {10, 16}, {10, 100}, {50, 20}}) {
                const Hits plain = g->search(queries.row(q), k, ef);
                const Hits filtered = g->search(queries.row(q), k, ef, all);
                // Fatal because the loop below indexes both answers by the length of the first.
                ASSERT_EQ(plain.size(), filtered.size()) << "query " << q << " k " << k << " ef " << ef;
                for (std::size_t i = 0; i < plain.size(); ++i) {
                    EXPECT_EQ(plain[i].first, filtered[i].first) << "query " << q << " rank " << i;
                    // Compared for exact equality, without a tolerance: the filtered walk must
                    // arrive at the very same float values.
                    EXPECT_EQ(plain[i].second, filtered[i].second) << "query " << q << " rank " << i;
                }
            }
        }
    }
}

TEST(HnswFilteredSearch, DegenerateQueriesReturnNothingAndZeroTheCounts) {
    auto g = make_graph(Space::L2);
    const AdmitAll all;
    const std::vector<float> q = {1, 2, 3};
    // Starts with non-zero counts, so the zero expected after the search on the empty graph shows
    // that an early return resets them too.
    SearchStats stats{7, 7};
    EXPECT_TRUE(g->search(q, 10, 50, all, &stats).empty());  // empty graph
    EXPECT_EQ(stats.visited, 0u);
    // The first point gets id 0 and the second id 1, which the two-byte mask further down relies
    // on.
    ASSERT_TRUE(g->add(q).ok());
    ASSERT_TRUE(g->add(std::vector<float>{3, 2, 1}).ok());
    EXPECT_TRUE(g->search(q, 0, 50, all).empty());
    // Two values against stored points of three: a query of the wrong dimension gives an empty
    // answer.
    EXPECT_TRUE(g->search(std::vector<float>{1, 2}, 10, 50, all).empty());
    // ef below k is raised to k; a rejected entry point still leads to the others.
    const std::vector<std::uint8_t> second = {0, 1};
    const MaskFilter only_second(second);
    // The query equals point 0, which the mask rejects, so the closest point must be passed over.
    // One hit with id 1 and two points visited show that the rejected point was walked through but
    // not returned.
    const Hits one = g->search(q, 5, 0, only_second, &stats);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].first, 1u);
    EXPECT_EQ(stats.visited, 2u);
}

// Tombstoned points as a graph-level filter would see them: rejected by id, never returned,
// even when they are the closest points to the query (the query is a tombstoned point).
TEST(HnswFilteredSearch, TombstonedPointsAreNeverReturned) {
    const ClusteredFixture& f = fixture();
    std::vector<std::uint8_t> live(f.graph->size(), 1);
    std::mt19937_64 rng(3);
    std::vector<std::uint32_t> dead;
    for (std::uint32_t id = 0; id < live.size(); ++id) {
        // Marks about a third of the points as dead, leaving far more live ones than the ten asked
        // for.
        if (rng() % 3 == 0) {
            live[id] = 0;
            dead.push_back(id);
        }
    }
    const MaskFilter filter(live);
    for (std::size_t i = 0; i < 50; ++i) {
        // Steps through the dead list 97 places at a time. The largest index is 49 * 97 = 4753,
        // below the roughly 6,600 dead points, so the 50 queries are distinct and spread over the
        // ids.
        const std::uint32_t id = dead[i * 97 % dead.size()];
        const Hits got = f.graph->search(f.data.row(id), 10, 64, filter);
        ASSERT_EQ(got.size(), 10u);
        for (const auto& [hit, dist] : got) EXPECT_TRUE(live[hit]) << "tombstoned point " << hit << " returned";
    }
}

TEST(HnswFilteredSearch, ConcurrentFilteredSearchesMatchSequentialOnes) {
    const ClusteredFixture& f = fixture();
    std::vector<std::vector<std::uint8_t>> masks;
    for (const SelectivityCase& c : kSelectivities) {
        masks.push_back(c.correlated ? f.clustered_mask(c.share) : f.random_mask(c.share, 7));
    }
    std::vector<std::unique_ptr<MaskFilter>> filters;
    // Filters are made only after the list of masks is complete. Each one refers to an element of
    // it, and a later push_back could move the elements and leave the references dangling.
    for (const auto& m : masks) filters.push_back(std::make_unique<MaskFilter>(m));
    constexpr std::size_t queries = 40;
    std::vector<Hits> expected;
    for (const auto& filter : filters) {
        // Laid out filter by filter, 40 queries each, so entry i belongs to filter i / 40 and
        // query i % 40. Entry 85, for example, is filter 2 with query 5.
        for (std::size_t q = 0; q < queries; ++q) expected.push_back(f.graph->search(f.queries.row(q), 10, 64, *filter));
    }
    std::atomic<std::size_t> mismatches{0};
    std::vector<std::thread> threads;
    // There are 8 * 40 = 320 entries, and none of these strides shares a factor with 320, so each
    // round reaches every entry exactly once. A stride of 5 would reach only 64 of them.
    for (const std::size_t stride : {1, 3, 7, 9, 11, 13}) {
        // The stride is captured by value because the loop variable is gone before the thread
        // ends. Everything else is captured by reference and stays alive until the joins below.
        threads.emplace_back([&, stride] {
            // Each thread walks the work in its own order, so different filters run at once.
            for (std::size_t round = 0; round < 2; ++round) {
                for (std::size_t j = 0; j < expected.size(); ++j) {
                    const std::size_t i = (j * stride + round) % expected.size();
                    const Hits got = f.graph->search(f.queries.row(i % queries), 10, 64, *filters[i / queries]);
                    // Compares ids and distances exactly; the threads only raise the counter,
                    // which is checked once they have finished.
                    if (got != expected[i]) mismatches.fetch_add(1);
                }
            }
        });
    }
    // Has to happen before the counter is read and before the vector is destroyed, because
    // destroying a joinable thread terminates the program.
    for (auto& th : threads) th.join();
    EXPECT_EQ(mismatches.load(), 0u);
}

}  // namespace
}  // namespace corvasta::hnsw

namespace corvasta {
namespace {

// Admits the entries of a set. Tombstoned entries must never be asked about: they are
// admitted when they are (as a filter that knows nothing of deletions would), and counted.
class SetFilter final : public EntryFilter {
public:
    // Both sets are kept by reference and must outlive the filter.
    SetFilter(const std::unordered_set<const RecordEntry*>& admitted, const std::unordered_set<const RecordEntry*>& dead)
        : admitted_(admitted), dead_(dead) {}
    bool admits(const RecordEntry* e) const noexcept override {
        // Tested before the admitted set, since that set may contain tombstoned entries too; the
        // other way round, those questions would go uncounted.
        if (dead_.count(e)) {
            asked_about_dead_.fetch_add(1);
            return true;
        }
        return admitted_.count(e) != 0;
    }
    std::size_t asked_about_dead() const { return asked_about_dead_.load(); }

private:
    const std::unordered_set<const RecordEntry*>& admitted_;
    const std::unordered_set<const RecordEntry*>& dead_;
    // Mutable because admits is const, and atomic so that the count stays right if admits is
    // called from several threads.
    mutable std::atomic<std::size_t> asked_about_dead_{0};
};

// An index of three segments (1200, 1200 and 500 points, a quarter of each tombstoned) and 100
// pending records, over 3000 records.
class FilteredAnnQuery : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 16, kRecords = 3000, kInGraphs = 2900;

    void SetUp() override {
        const testing::Dataset data = testing::clustered(kRecords + 50, kDim, 20, 9);
        for (std::size_t i = 0; i < kRecords; ++i) {
            Record r;
            // Starting at 10000 gives each id five digits, so text order matches number order.
            // Without it \"r10\" would sort before \"r2\".
            r.id = "r" + std::to_string(10000 + i);  // key order is index order
            r.vector.assign(data.row(i).begin(), data.row(i).end());
            entries.push_back(held.put(std::move(r)));
        }
        for (std::size_t i = kRecords; i < data.size(); ++i) {
            queries.emplace_back(data.row(i).begin(), data.row(i).end());
        }
        IndexConfig config;
        config.ef_construction = 100;
        const DistanceMetric l2 = *DistanceMetric::from_name("euclidean");
        for (const auto& [begin, end] : {std::pair<std::size_t, std::size_t>{0, 1200}, {1200, 2400}, {2400, kInGraphs}}) {
            AnnItems items;
            for (std::size_t i = begin; i < end; ++i) items.emplace_back(entries[i], held.vector(entries[i]));
            // Each range is built as an index of its own, and its first segment is then moved into
            // the shared index, giving three separate graphs.
            AnnIndexPtr built = build_ann_index(items, l2, config);
            ASSERT_TRUE(built);
            AnnSegment& seg = built->segments.at(0);
            for (std::uint32_t p = 0; p < seg.points(); ++p) {
                // The ranges begin at multiples of 4, so this marks points 1, 5, 9 and so on in
                // each segment: 300, 300 and 125, or 725 of the 2900.
                if ((begin + p) % 4 == 1) {
                    seg.tombstones.insert(p);
                    // Taken from the segment's own key list and not from the item position, so the
                    // set names the very record that the tombstoned point stands for.
                    dead.insert(seg.keys[p]);
                }
            }
            index.segments.push_back(std::move(seg));
        }
        // The last 100 records get no graph point and no tombstone. They are added in index order,
        // the order in which the queries must return them.
        for (std::size_t i = kInGraphs; i < kRecords; ++i) index.pending.emplace_back(entries[i], DenseVector(held.vector(entries[i]).begin(), held.vector(entries[i]).end()));
    }

    double distance(const std::vector<float>& q, const RecordEntry* e) const {
        return testing::exact_distance(hnsw::Space::L2, q, held.vector(e));
    }

    // The admitted live records of the graphs closest to q, closest first.
    std::vector<const RecordEntry*> exact(const std::vector<float>& q, const std::unordered_set<const RecordEntry*>& admitted,
                                          std::size_t k) const {
        std::vector<std::pair<double, const RecordEntry*>> all;
        for (std::size_t i = 0; i < kInGraphs; ++i) {
            // Stops at the records held in graphs: pending ones are returned in addition to the
            // ranked hits, so counting them here would spoil the expected size.
            if (admitted.count(entries[i]) && !dead.count(entries[i])) all.emplace_back(distance(q, entries[i]), entries[i]);
        }
        std::sort(all.begin(), all.end());
        std::vector<const RecordEntry*> out;
        for (std::size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
        return out;
    }

    // Includes tombstoned and pending records alike. every(50, 2) gives records 2, 52 and so on up
    // to 2952: 60 in all, 58 of them in the graphs and 2 pending.
    std::unordered_set<const RecordEntry*> every(std::size_t step, std::size_t offset = 0) const {
        std::unordered_set<const RecordEntry*> out;
        for (std::size_t i = offset; i < kRecords; i += step) out.insert(entries[i]);
        return out;
    }

    // Declared first and so destroyed last, since the entry pointers in the members below refer to
    // records obtained from it.
    testing::TestRecords held{kDim};
    std::vector<const RecordEntry*> entries;  // by index
    std::vector<std::vector<float>> queries;
    AnnIndex index;
    std::unordered_set<const RecordEntry*> dead;
};

TEST_F(FilteredAnnQuery, ReturnsTheClosestAdmittedLiveRecordsThenTheAdmittedPendingOnes) {
    struct Case {
        const char* name;
        std::unordered_set<const RecordEntry*> admitted;
    };
    std::unordered_set<const RecordEntry*> few;  // fewer live ones than asked for
    for (std::size_t i : {3, 1202, 2402, 2899, 2950, 2951}) few.insert(entries[i]);
    const std::vector<Case> cases = {
        {"every record", every(1)},
        {"a third", every(3)},
        {"one in fifty", every(50, 2)},
        {"three live records and two pending", few},
        {"nothing", {}},
    };
    constexpr std::uint64_t want = 10, ef = 64;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new filter for each case, so its count of questions about dead entries starts at zero.
        const SetFilter filter(c.admitted, dead);
        std::vector<const RecordEntry*> pending;
        for (const auto& [e, v] : index.pending) {
            // No check for tombstones is needed, because only points of the segments are ever put
            // in the dead set.
            if (c.admitted.count(e)) pending.push_back(e);
        }
        double hits = 0, wanted = 0;
        for (std::size_t q = 0; q < queries.size(); ++q) {
            const auto got = ann_query(index, queries[q], want, ef, &filter);
            const auto truth = exact(queries[q], c.admitted, want);
            // Pending records do not count towards the limit: with every record admitted the
            // answer has 10 + 100 = 110 entries. Fatal because the iterator arithmetic below
            // depends on this size.
            ASSERT_EQ(got.size(), truth.size() + pending.size()) << "query " << q;
            // The admitted pending records come last, in their order.
            EXPECT_EQ(std::vector<const RecordEntry*>(got.end() - static_cast<std::ptrdiff_t>(pending.size()), got.end()),
                      pending);
            const std::vector<const RecordEntry*> ranked(got.begin(), got.begin() + static_cast<std::ptrdiff_t>(truth.size()));
            const std::set<const RecordEntry*> distinct(ranked.begin(), ranked.end());
            EXPECT_EQ(distinct.size(), ranked.size()) << "query " << q;
            for (std::size_t i = 0; i < ranked.size(); ++i) {
                EXPECT_TRUE(c.admitted.count(ranked[i])) << ranked[i]->first.id << " is not admitted";
                EXPECT_FALSE(dead.count(ranked[i])) << ranked[i]->first.id << " is tombstoned";
                if (i > 0) {
                    // The slack covers rounding, as the query's own ranking need not agree with
                    // these distances to the last digit.
                    EXPECT_LE(distance(queries[q], ranked[i - 1]), distance(queries[q], ranked[i]) + 1e-4);
                }
            }
            const std::set<const RecordEntry*> want_set(truth.begin(), truth.end());
            for (const RecordEntry* e : ranked) hits += static_cast<double>(want_set.count(e));
            wanted += static_cast<double>(truth.size());
        }
        // The case that admits nothing wants no hits, and 0 / 0 would give NaN, which fails any
        // comparison.
        if (wanted > 0) {
            EXPECT_GE(hits / wanted, 0.95);
        }
        // Zero shows that tombstones are ruled out before the filter is consulted. The result
        // alone could hide the wrong order if a dead entry was asked about and dropped later.
        EXPECT_EQ(filter.asked_about_dead(), 0u);
    }
}

// Without a filter the query over-asks each segment by the tombstones instead; with one that
// admits every record it may find more of the live neighbours, never fewer.
TEST_F(FilteredAnnQuery, AnEntryFilterAdmittingEverythingFindsAtLeastWhatTheUnfilteredQueryFinds) {
    const auto all = every(1);
    const SetFilter filter(all, dead);
    // Totals over all 50 queries are compared, not single queries, so one query where the filtered
    // walk does worse can be made up for by others.
    std::size_t plain_hits = 0, filtered_hits = 0;
    for (const auto& q : queries) {
        const auto truth = exact(q, all, 10);
        const std::set<const RecordEntry*> want(truth.begin(), truth.end());
        const auto plain = ann_query(index, q, 10, 16);
        const auto filtered = ann_query(index, q, 10, 16, &filter);
        ASSERT_EQ(plain.size(), filtered.size());
        // Every pending record is admitted, so both answers must end with the same 100 in the same
        // order.
        EXPECT_EQ(std::vector<const RecordEntry*>(plain.end() - 100, plain.end()),
                  std::vector<const RecordEntry*>(filtered.end() - 100, filtered.end()));
        // The first ten places hold the ranked hits from the graphs, ahead of the pending records.
        for (std::size_t i = 0; i < 10; ++i) {
            plain_hits += want.count(plain[i]);
            filtered_hits += want.count(filtered[i]);
        }
    }
    EXPECT_GE(filtered_hits, plain_hits);
    EXPECT_EQ(filter.asked_about_dead(), 0u);
}

}  // namespace
}  // namespace corvasta
