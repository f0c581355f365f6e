// Removing points from an HNSW graph against building a graph of the remaining points anew:
// the time of each and the recall@10 (ef 64) of both, for 1% and 10% of the points removed.
// Arguments: points (100000), dimension (32), m (16), ef_construction (200). The data are
// overlapping gaussian clusters: with tight, well-separated ones the recall of a graph turns
// on the few links between clusters and moves by a few hundredths from one point set to the
// next, which hides the effect of the removal.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <numeric>
#include <random>
#include <set>
#include <span>
#include <vector>

#include "base/thread_pool.h"
#include "index/hnsw_graph.h"

using namespace corvasta;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// Row-major vectors around gaussian centres, as far from each other as from their points.
std::vector<float> clustered(std::size_t n, std::size_t dim, std::size_t clusters, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(clusters * dim);
    for (float& c : centres) c = normal(rng);
    std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
    std::vector<float> out(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = pick(rng);
        for (std::size_t j = 0; j < dim; ++j) out[i * dim + j] = centres[c * dim + j] + normal(rng);
    }
    return out;
}

std::vector<std::span<const float>> rows_of(const std::vector<float>& values, std::size_t dim) {
    std::vector<std::span<const float>> rows;
    for (std::size_t i = 0; i < values.size() / dim; ++i) rows.emplace_back(values.data() + i * dim, dim);
    return rows;
}

std::unique_ptr<hnsw::Graph> build(const std::vector<std::span<const float>>& rows, std::size_t m, std::size_t ef) {
    hnsw::GraphParams p;
    p.max_connections = m;
    p.ef_construction = ef;
    p.capacity = rows.size();
    p.space = hnsw::Space::L2;
    auto g = std::move(hnsw::Graph::create(p)).value();
    if (!g->add_parallel(rows, shared_pool()).ok()) std::abort();
    return g;
}

// Recall@10 at ef 64 against the exact neighbours among `rows`.
double recall(const hnsw::Graph& g, const std::vector<std::span<const float>>& rows,
              const std::vector<std::span<const float>>& queries) {
    std::size_t hits = 0;
    for (const auto& q : queries) {
        std::vector<std::pair<float, std::uint32_t>> all(rows.size());
        for (std::uint32_t i = 0; i < rows.size(); ++i) {
            float d = 0;
            for (std::size_t j = 0; j < q.size(); ++j) d += (q[j] - rows[i][j]) * (q[j] - rows[i][j]);
            all[i] = {d, i};
        }
        std::partial_sort(all.begin(), all.begin() + 10, all.end());
        std::set<std::uint32_t> truth;
        for (int i = 0; i < 10; ++i) truth.insert(all[static_cast<std::size_t>(i)].second);
        for (const auto& [id, dist] : g.search(q, 10, 64)) hits += truth.count(id);
    }
    return static_cast<double>(hits) / static_cast<double>(queries.size() * 10);
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100000;
    const std::size_t dim = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 32;
    const std::size_t m = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 16;
    const std::size_t ef = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 200;
    const std::vector<float> data = clustered(n, dim, std::max<std::size_t>(n / 1000, 10), 1);
    const std::vector<float> query_data = clustered(200, dim, std::max<std::size_t>(n / 1000, 10), 2);
    const auto rows = rows_of(data, dim);
    const auto queries = rows_of(query_data, dim);
    std::printf("%zu points, dimension %zu, m %zu, ef_construction %zu, %zu threads\n", n, dim, m, ef,
                shared_pool().size());

    auto start = Clock::now();
    const auto graph = build(rows, m, ef);
    const double build_s = seconds_since(start);
    std::printf("build: %.2f s, recall@10 (ef 64) %.4f\n", build_s, recall(*graph, rows, queries));

    for (std::size_t pct : {1, 10}) {
        std::vector<std::uint32_t> ids(n);
        std::iota(ids.begin(), ids.end(), 0u);
        std::mt19937_64 rng(pct);
        std::shuffle(ids.begin(), ids.end(), rng);
        ids.resize(n * pct / 100);
        std::sort(ids.begin(), ids.end());
        std::vector<std::span<const float>> rest;
        for (std::size_t i = 0, next = 0; i < n; ++i) {
            if (next < ids.size() && ids[next] == i) {
                ++next;
            } else {
                rest.push_back(rows[i]);
            }
        }

        auto repaired = std::move(graph->clone()).value();
        start = Clock::now();
        if (!repaired->remove_points(ids, &shared_pool()).ok()) std::abort();
        const double remove_s = seconds_since(start);
        start = Clock::now();
        const auto fresh = build(rest, m, ef);
        const double rebuild_s = seconds_since(start);
        std::printf("remove %2zu%%: %.3f s, rebuild: %.2f s, ratio %.3f; recall@10 (ef 64) removed %.4f, rebuilt %.4f\n",
                    pct, remove_s, rebuild_s, remove_s / rebuild_s, recall(*repaired, rest, queries),
                    recall(*fresh, rest, queries));
    }
    return 0;
}
