// Helpers of the HNSW tests: clustered random data, exact nearest neighbours, recall and a
// structural check of a graph.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>
#include <random>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "index/hnsw_graph.h"

namespace corvasta::testing {

// Row-major vectors drawn around `clusters` gaussian centres.
struct Dataset {
    // Must be set to a nonzero value before size() or rows() is called, because size() divides by
    // it.
    std::size_t dim = 0;
    std::vector<float> values;
    std::size_t size() const { return values.size() / dim; }
    // The span points into `values`, so it is valid only while the dataset lives and `values` is
    // not resized. With dim 3, row 2 covers values 6, 7 and 8.
    std::span<const float> row(std::size_t i) const { return {values.data() + i * dim, dim}; }
    std::vector<std::span<const float>> rows() const {
        std::vector<std::span<const float>> out;
        for (std::size_t i = 0; i < size(); ++i) out.push_back(row(i));
        return out;
    }
};

// A single generator draws the centres first, then the cluster and noise of each row in turn, so
// equal arguments give equal data under the same standard library. Changing the order of the draws
// changes every test's data.
inline Dataset clustered(std::size_t n, std::size_t dim, std::size_t clusters, std::uint64_t seed,
                         float spread = 0.35f) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::vector<float> centres(clusters * dim);
    for (float& c : centres) c = normal(rng);
    Dataset d;
    d.dim = dim;
    d.values.resize(n * dim);
    // `clusters` must be at least 1: with 0 the upper bound wraps round to the largest size_t and
    // the centre lookup leaves the array.
    std::uniform_int_distribution<std::size_t> pick(0, clusters - 1);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = pick(rng);
        // The noise has standard deviation `spread` per component against 1 for the centres, so a
        // smaller value gives tighter clusters.
        for (std::size_t j = 0; j < dim; ++j) d.values[i * dim + j] = centres[c * dim + j] + spread * normal(rng);
    }
    return d;
}

// The distance of `space` by its definition, in double precision.
inline double exact_distance(hnsw::Space space, std::span<const float> a, std::span<const float> b) {
    // One pass gathers the sums for all four spaces and the switch uses those it needs. `b` must
    // be at least as long as `a`, whose length drives the loop.
    double dot = 0, aa = 0, bb = 0, l2 = 0, l1 = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const double x = a[i], y = b[i];
        dot += x * y;
        aa += x * x;
        bb += y * y;
        l2 += (x - y) * (x - y);
        l1 += std::fabs(x - y);
    }
    switch (space) {
        case hnsw::Space::Cosine:
            // A zero vector has no direction, so its distance is fixed at 1 instead of dividing
            // zero by zero.
            return (aa == 0 || bb == 0) ? 1.0 : 1.0 - dot / (std::sqrt(aa) * std::sqrt(bb));
        case hnsw::Space::L2:
            return std::sqrt(l2);
        case hnsw::Space::InnerProduct:
            return 1.0 - dot;
        case hnsw::Space::L1:
            return l1;
    }
    return 0;
}

// The ids of the k closest rows of `data` to `query`, closest first.
inline std::vector<std::uint32_t> exact_knn(hnsw::Space space, const Dataset& data,
                                            std::span<const float> query, std::size_t k) {
    std::vector<std::pair<double, std::uint32_t>> all;
    for (std::size_t i = 0; i < data.size(); ++i) {
        // Pairs compare by distance and then by id, so equally distant rows come out with the
        // lower id first.
        all.emplace_back(exact_distance(space, data.row(i), query), static_cast<std::uint32_t>(i));
    }
    // partial_sort needs its middle iterator within the range, so k is cut to the number of rows.
    k = std::min(k, all.size());
    std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(k), all.end());
    std::vector<std::uint32_t> out;
    for (std::size_t i = 0; i < k; ++i) out.push_back(all[i].second);
    return out;
}

// Random vectors with clusters of copies mixed in: for every size in `sizes`, one cluster
// of that many copies of a random vector (or, with `jitter`, of vectors that differ from it
// by about `jitter` per component), at spread-out positions of the insertion order.
struct DuplicateCorpus {
    Dataset data;
    std::vector<std::vector<std::uint32_t>> clusters;
};

inline DuplicateCorpus duplicate_corpus(std::size_t random, std::size_t dim, const std::vector<std::size_t>& sizes,
                                 float jitter, std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    std::size_t total = random;
    for (std::size_t s : sizes) total += s;
    DuplicateCorpus c;
    c.data.dim = dim;
    c.data.values.resize(total * dim);
    for (float& x : c.data.values) x = normal(rng);
    // Every cluster member gets a slot drawn at random from the whole order.
    std::vector<std::uint32_t> order(total);
    for (std::uint32_t i = 0; i < total; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    std::size_t next = 0;
    for (std::size_t s : sizes) {
        std::vector<std::uint32_t> members(order.begin() + static_cast<std::ptrdiff_t>(next),
                                           order.begin() + static_cast<std::ptrdiff_t>(next + s));
        next += s;
        std::sort(members.begin(), members.end());
        const std::size_t base = members[0];
        for (std::uint32_t m : members) {
            for (std::size_t j = 0; j < dim; ++j) {
                c.data.values[m * dim + j] = c.data.values[base * dim + j] + (m == base ? 0.0f : jitter * normal(rng));
            }
        }
        c.clusters.push_back(std::move(members));
    }
    return c;
}

// The members of a cluster not among the top `cluster size` results of their own vector.
inline std::size_t members_missed(const hnsw::Graph& g, const Dataset& data, const std::vector<std::uint32_t>& members,
                           std::size_t ef) {
    std::size_t missed = 0;
    for (std::uint32_t m : members) {
        bool found = false;
        for (const auto& [id, dist] : g.search(data.row(m), members.size(), ef)) found |= id == m;
        missed += !found;
    }
    return missed;
}

// Mean recall@k of the graph's answers over the queries.
inline double recall_at(const hnsw::Graph& g, hnsw::Space space, const Dataset& data,
                        const Dataset& queries, std::size_t k, std::size_t ef) {
    double hits = 0;
    for (std::size_t q = 0; q < queries.size(); ++q) {
        const auto truth = exact_knn(space, data, queries.row(q), k);
        const std::set<std::uint32_t> want(truth.begin(), truth.end());
        // Answers are matched by number, so a graph id must equal the row number of its vector in
        // `data`.
        for (const auto& [id, dist] : g.search(queries.row(q), k, ef)) hits += want.count(id);
    }
    // The divisor counts k answers per query even when `data` is smaller: 5 rows with k = 10 give
    // 0.5 for perfect answers.
    return hits / static_cast<double>(queries.size() * k);
}

inline std::unique_ptr<hnsw::Graph> make_graph(hnsw::Space space, std::size_t m = 16,
                                               std::size_t ef_construction = 200,
                                               std::size_t capacity = 0,
                                               std::size_t max_layers = 16) {
    hnsw::GraphParams p;
    p.max_connections = m;
    p.capacity = capacity;
    p.max_layers = max_layers;
    p.ef_construction = ef_construction;
    p.space = space;
    auto g = hnsw::Graph::create(p);
    // EXPECT is used because ASSERT expands to a bare return, which a function returning a value
    // cannot contain.
    EXPECT_TRUE(g.ok()) << (g.ok() ? "" : g.error().to_string());
    return std::move(g).value();
}

// Checks the structure every graph must have: list sizes within bounds, no self links or
// repeated neighbours, upper-layer neighbours that reach the layer, and the entry point on
// the top layer. Returns the share of points reachable from the entry point on layer 0.
inline double check_structure(const hnsw::Graph& g) {
    const std::size_t n = g.size();
    if (n == 0) {
        // An empty graph has no entry point to start from, so it reports top layer -1 and counts
        // as fully reachable.
        EXPECT_EQ(g.top_layer(), -1);
        return 1.0;
    }
    // The top is worked out again from the level of each point, so the graph's own top_layer() is
    // checked against something independent.
    int top = 0;
    for (std::uint32_t id = 0; id < n; ++id) top = std::max(top, g.level_of(id));
    EXPECT_EQ(g.top_layer(), top);
    EXPECT_EQ(g.level_of(g.entry_point()), top);
    for (std::uint32_t id = 0; id < n; ++id) {
        for (int l = 0; l <= g.level_of(id); ++l) {
            const auto nbs = g.neighbours(id, l);
            // Layer 0 may hold twice as many links: with max_connections 16 the limits are 32
            // there and 16 above.
            EXPECT_LE(nbs.size(), l == 0 ? 2 * g.max_connections() : g.max_connections());
            const std::set<std::uint32_t> distinct(nbs.begin(), nbs.end());
            EXPECT_EQ(distinct.size(), nbs.size()) << "repeated neighbour of " << id;
            for (std::uint32_t nb : nbs) {
                EXPECT_NE(nb, id) << "self link";
                EXPECT_LT(nb, n);
                // A failed EXPECT_LT does not stop the loop, so an id out of range must be kept
                // away from level_of().
                if (nb < n) {
                    EXPECT_GE(g.level_of(nb), l) << id << " -> " << nb << " on layer " << l;
                }
            }
        }
        // Asking for the layer just above a point's own level must give an empty list.
        EXPECT_TRUE(g.neighbours(id, g.level_of(id) + 1).empty());
    }
    std::vector<bool> seen(n);
    // Depth-first walk along outgoing links only. A point is marked when pushed, not when popped,
    // so it enters the stack once and `reached` counts it once.
    std::vector<std::uint32_t> stack = {g.entry_point()};
    seen[g.entry_point()] = true;
    std::size_t reached = 1;
    while (!stack.empty()) {
        const std::uint32_t id = stack.back();
        stack.pop_back();
        for (std::uint32_t nb : g.neighbours(id, 0)) {
            if (nb < n && !seen[nb]) {
                seen[nb] = true;
                ++reached;
                stack.push_back(nb);
            }
        }
    }
    return static_cast<double>(reached) / static_cast<double>(n);
}

}  // namespace corvasta::testing
