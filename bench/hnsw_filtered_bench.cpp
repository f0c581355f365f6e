// The filtered HNSW search at several selectivities, against the unfiltered search and
// against an exact scan over the admitted points: time per search (one thread, the best of
// three passes over the queries), points visited per search (distances computed on level
// 0; for the unfiltered search, counted by a walk with a filter that admits everything,
// which is the same walk) and recall@10 against the exact neighbours among the admitted
// points. The exact scan uses the graph's distance kernel over a list of the admitted ids.
// Filters admit a share of the points at random, or cluster by cluster (each cluster from
// its centre outwards), so that most queries lie away from every admitted point.
// Arguments: points (100000), dimension (32), m (16), ef_construction (100), queries (200).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include "base/thread_pool.h"
#include "index/hnsw_graph.h"
#include "model/simd_kernels.h"

using namespace corvasta;
using Clock = std::chrono::steady_clock;

namespace {

// Points and queries are stored row-major in flat arrays, so row i covers components i * dim to i
// * dim + dim - 1. The `cluster` array runs parallel to the points only; queries have no entry in
// it. `dim` must be set before size() is called, since it is the divisor.
struct Data {
    std::size_t dim = 0;
    std::vector<float> points, queries;
    std::vector<std::uint32_t> cluster;
    std::vector<float> centres;
    std::size_t size() const { return points.size() / dim; }
    // The spans returned here and by query() view the vectors without copying, so they hold only
    // while the Data lives and its arrays do not grow.
    std::span<const float> point(std::size_t i) const { return {points.data() + i * dim, dim}; }
    std::span<const float> query(std::size_t i) const { return {queries.data() + i * dim, dim}; }
};

// Points and queries around gaussian centres, 500 points a cluster on average.
Data clustered(std::size_t n, std::size_t dim, std::size_t queries) {
    // At least two clusters, however few points: 100000 points give 200, and anything below 1500
    // gives 2.
    const std::size_t clusters = std::max<std::size_t>(n / 500, 2);
    std::mt19937_64 rng(1);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::uniform_int_distribution<std::uint32_t> pick(0, static_cast<std::uint32_t>(clusters - 1));
    Data d;
    d.dim = dim;
    d.centres.resize(clusters * dim);
    for (float& c : d.centres) c = normal(rng);
    // Points come first and queries after them from the same generator and centres, so changing
    // only the number of queries leaves the points as they were.
    for (std::size_t i = 0; i < n + queries; ++i) {
        const std::uint32_t c = pick(rng);
        auto& out = i < n ? d.points : d.queries;
        for (std::size_t j = 0; j < dim; ++j) out.push_back(d.centres[c * dim + j] + 0.5f * normal(rng));
        if (i < n) d.cluster.push_back(c);
    }
    return d;
}

float l2sq(std::span<const float> a, std::span<const float> b) {
    double r;
    simd::kernels().l2sq(a.data(), b.data(), a.size(), &r);
    return static_cast<float>(r);
}

// Shuffles all ids with a fixed seed and marks the first `count`, so a smaller share is a subset
// of a larger one and repeated calls give the same mask. `count` must not exceed the number of
// points.
std::vector<std::uint8_t> random_mask(const Data& d, std::size_t count) {
    std::vector<std::uint32_t> ids(d.size());
    std::iota(ids.begin(), ids.end(), 0u);
    std::mt19937_64 rng(7);
    std::shuffle(ids.begin(), ids.end(), rng);
    std::vector<std::uint8_t> mask(d.size(), 0);
    for (std::size_t i = 0; i < count; ++i) mask[ids[i]] = 1;
    return mask;
}

// Orders the points by cluster, then by distance from the centre, then by id, and admits a prefix
// of that order. With 100000 points in 200 clusters, 10% fills about twenty clusters, while 0.1%
// is the 100 points nearest the centre of cluster 0.
std::vector<std::uint8_t> cluster_mask(const Data& d, std::size_t count) {
    std::vector<std::pair<std::pair<std::uint32_t, float>, std::uint32_t>> order;
    for (std::uint32_t i = 0; i < d.size(); ++i) {
        const std::span<const float> centre(d.centres.data() + d.cluster[i] * d.dim, d.dim);
        order.push_back({{d.cluster[i], l2sq(d.point(i), centre)}, i});
    }
    std::sort(order.begin(), order.end());
    std::vector<std::uint8_t> mask(d.size(), 0);
    for (std::size_t i = 0; i < count; ++i) mask[order[i].second] = 1;
    return mask;
}

class MaskFilter final : public hnsw::PointFilter {
public:
    // Keeps a pointer to the mask's elements, not a copy: the vector must outlive the filter and
    // must not be resized meanwhile.
    explicit MaskFilter(const std::vector<std::uint8_t>& mask) : mask_(mask.data()) {}
    // There is no bounds check, so the mask needs an entry for every id the graph can pass in.
    bool admits(std::uint32_t id) const noexcept override { return mask_[id] != 0; }

private:
    const std::uint8_t* mask_;
};

// The k closest of `ids` to the query, closest first.
std::vector<std::uint32_t> scan(const Data& d, std::span<const float> q, const std::vector<std::uint32_t>& ids,
                                std::size_t k, std::vector<std::pair<float, std::uint32_t>>& buf) {
    // The caller's buffer keeps its capacity between calls, so the timed scans do not pay for
    // growing it each time.
    buf.clear();
    for (std::uint32_t id : ids) buf.emplace_back(l2sq(q, d.point(id)), id);
    // Fewer than k points may be admitted; without the clamp the partial sort would run past the
    // end.
    k = std::min(k, buf.size());
    // Pairs compare by distance and then id, so equal distances resolve to the lower id.
    std::partial_sort(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(k), buf.end());
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < k; ++i) out.push_back(buf[i].second);
    return out;
}

// Calls f once for each query index, times whole passes rather than single calls, and keeps the
// quickest to shed noise from the machine. `queries` must be above zero, as the pass time is
// divided by it.
template <class F>
double best_us_per_query(std::size_t queries, F&& f) {
    double best = 1e300;
    for (int pass = 0; pass < 3; ++pass) {
        const auto start = Clock::now();
        for (std::size_t q = 0; q < queries; ++q) f(q);
        best = std::min(best, std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    return best / static_cast<double>(queries);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
    const std::size_t m = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;
    const std::size_t efc = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 100;
    const std::size_t nq = argc > 5 ? std::strtoull(argv[5], nullptr, 10) : 200;
    constexpr std::size_t k = 10;
    const Data d = clustered(n, dim, nq);

    hnsw::GraphParams p;
    p.max_connections = m;
    p.ef_construction = efc;
    p.capacity = n;
    p.space = hnsw::Space::L2;
    auto graph = std::move(hnsw::Graph::create(p)).value();
    std::vector<std::span<const float>> rows;
    // The masks and the exact scan go by row number, so the recall figures rely on the graph
    // giving row i the id i.
    for (std::size_t i = 0; i < n; ++i) rows.push_back(d.point(i));
    if (!graph->add_parallel(rows, shared_pool()).ok()) std::abort();
    std::printf("%zu points, dimension %zu, %zu clusters, m %zu, ef_construction %zu, %zu queries, k %zu\n", n, dim,
                d.centres.size() / dim, m, efc, nq, k);
    std::printf("%-20s %4s %11s %11s %9s %8s %11s %9s\n", "filter", "ef", "us/search", "x unfilt.", "visited",
                "recall", "scan us", "x scan");

    struct Case {
        const char* name;
        bool clusters;
        double share;
    };
    // The "none" case has to stay first: it sets the time that the later rows of the same ef are
    // divided by.
    const Case cases[] = {
        {"none", false, 1.0},          {"random 50%", false, 0.5},      {"random 10%", false, 0.1},
        {"random 1%", false, 0.01},    {"random 0.1%", false, 0.001},   {"clusters 50%", true, 0.5},
        {"clusters 10%", true, 0.1},   {"cluster core 1%", true, 0.01}, {"cluster core 0.1%", true, 0.001},
    };
    std::vector<std::pair<float, std::uint32_t>> buf;
    for (const std::size_t ef : {64, 128}) {
        double unfiltered_us = 0;
        for (const Case& c : cases) {
            // Rounded rather than truncated, so a product just under a whole number does not lose
            // a point; 0.001 of 100000 gives 100.
            const auto count = static_cast<std::size_t>(std::llround(c.share * static_cast<double>(n)));
            const auto mask = c.clusters ? cluster_mask(d, count) : random_mask(d, count);
            std::vector<std::uint32_t> admitted;
            // The id list is built outside the timing, so the scan's time covers distances and
            // sorting but not testing the mask.
            for (std::uint32_t i = 0; i < n; ++i) {
                if (mask[i]) admitted.push_back(i);
            }
            const MaskFilter filter(mask);
            const bool plain = c.share >= 1.0;
            // Collects result sizes from the timed calls and is tested afterwards, so the compiler
            // cannot discard the searches as unused.
            std::size_t sink = 0;
            const double us = best_us_per_query(nq, [&](std::size_t q) {
                // The baseline takes the overload without a filter, so it carries no cost of
                // calling admits().
                sink += plain ? graph->search(d.query(q), k, ef).size() : graph->search(d.query(q), k, ef, filter).size();
            });
            if (plain) unfiltered_us = us;
            double visited = 0, hits = 0, wanted = 0;
            // A separate, untimed pass gathers the statistics and the exact neighbours, keeping
            // that work out of the search times.
            for (std::size_t q = 0; q < nq; ++q) {
                hnsw::SearchStats stats;
                const auto got = graph->search(d.query(q), k, ef, filter, &stats);
                visited += static_cast<double>(stats.visited);
                const auto truth = scan(d, d.query(q), admitted, k, buf);
                const std::set<std::uint32_t> want(truth.begin(), truth.end());
                for (const auto& [id, dist] : got) hits += static_cast<double>(want.count(id));
                // Counts the neighbours that exist, not always k: with 5 admitted points a query
                // adds 5, so finding all of them still gives a recall of 1.
                wanted += static_cast<double>(truth.size());
            }
            const double scan_us = best_us_per_query(nq, [&](std::size_t q) { sink += scan(d, d.query(q), admitted, k, buf).size(); });
            if (sink == 0) std::abort();
            // Recall is pooled over all queries. In the last column a value below 1 means the
            // graph search was quicker than the exact scan.
            std::printf("%-20s %4zu %11.1f %11.2f %9.0f %8.4f %11.1f %9.2f\n", c.name, ef, us, us / unfiltered_us,
                        visited / static_cast<double>(nq), hits / wanted, scan_us, us / scan_us);
        }
    }
    return 0;
}
