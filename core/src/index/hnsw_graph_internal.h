// The parts of the HNSW graph's implementation that its source files (hnsw_graph.cpp,
// hnsw_remove.cpp, hnsw_dump.cpp) share: the norms of vectors, the scratch space of one
// search or list repair, its lease from the graph's pool, and the order of candidate lists.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "index/hnsw_graph.h"

namespace corvasta::hnsw {

// The squared euclidean norm, summed in double precision in component order.
inline double squared_norm(std::span<const float> v) noexcept {
    double norm2 = 0;
    for (float x : v) norm2 += static_cast<double>(x) * x;
    return norm2;
}

// The factor that makes a vector unit length in the cosine space, 1 / its norm; nothing for
// a zero vector or one whose norm is not finite, which is kept as it is. Stored vectors and
// queries are scaled alike.
inline std::optional<double> unit_scale(std::span<const float> v) noexcept {
    const double norm = std::sqrt(squared_norm(v));
    if (norm > 0 && std::isfinite(norm)) return 1.0 / norm;
    return std::nullopt;
}

// Closest first; ties by id, so that an order never depends on how the list was gathered.
struct ByDistanceThenId {
    template <typename C>
    bool operator()(const C& a, const C& b) const noexcept {
        return a.dist < b.dist || (a.dist == b.dist && a.id < b.id);
    }
};

struct Graph::SearchContext {
    std::vector<std::uint16_t> visited;  // visited[id] == epoch: seen in the current search
    std::uint16_t epoch = 0;
    std::vector<Candidate> top;       // max-heap: the best results so far
    std::vector<Candidate> cand;      // min-heap: points still to expand
    std::vector<Candidate> ties;      // copies of expanded points, held beside `top`
    std::vector<Candidate> sorted;    // the results of one layer, closest first
    std::vector<Candidate> selected;  // chosen neighbours
    std::vector<Candidate> chosen[kLayerCount];  // chosen neighbours per layer, before linking
    std::vector<Candidate> prune;     // the lists being pruned
    std::vector<Candidate> pruned;
    std::vector<std::uint32_t> links;  // a copy of one neighbour list
    std::vector<std::uint32_t> fresh;  // the neighbours of one list not visited yet
    std::vector<std::uint32_t> further;  // removed points two hops away, in a list repair
    std::vector<float> query;          // the normalised query

    // Starts a new search over `points` ids and returns its visit tag.
    std::uint16_t begin(std::size_t points) {
        if (visited.size() < points) {
            visited.assign(points, 0);
            epoch = 0;
        }
        if (++epoch == 0) {
            std::fill(visited.begin(), visited.end(), std::uint16_t{0});
            epoch = 1;
        }
        return epoch;
    }

    // Fills `sorted` with what the last layer search found, `top` and `ties`, closest first,
    // leaving out `skip` (the point being linked).
    void sort_found(std::uint32_t skip) {
        sorted.clear();
        for (const Candidate& c : top) {
            if (c.id != skip) sorted.push_back(c);
        }
        for (const Candidate& c : ties) {
            if (c.id != skip) sorted.push_back(c);
        }
        std::sort(sorted.begin(), sorted.end(), ByDistanceThenId{});
    }

    void reserve_lists(std::size_t n) {
        if (links.size() < n) links.resize(n);
        if (fresh.size() < n) fresh.resize(n);
    }

    std::size_t chosen_bytes() const {
        std::size_t bytes = 0;
        for (const auto& c : chosen) bytes += c.capacity() * sizeof(Candidate);
        return bytes;
    }

    std::size_t memory_bytes() const {
        return sizeof(*this) + visited.capacity() * sizeof(std::uint16_t) +
               (top.capacity() + cand.capacity() + ties.capacity() + sorted.capacity() + selected.capacity() +
                prune.capacity() + pruned.capacity()) *
                   sizeof(Candidate) +
               chosen_bytes() +
               (links.capacity() + fresh.capacity() + further.capacity()) * sizeof(std::uint32_t) +
               query.capacity() * sizeof(float);
    }
};

// Returns its context to the pool on every exit path.
class Graph::ContextLease {
public:
    explicit ContextLease(ContextPool& pool) : pool_(pool), ctx_(pool.acquire()) {}
    ~ContextLease() { pool_.release(std::move(ctx_)); }
    ContextLease(const ContextLease&) = delete;
    ContextLease& operator=(const ContextLease&) = delete;
    SearchContext& operator*() const noexcept { return *ctx_; }

private:
    ContextPool& pool_;
    std::unique_ptr<SearchContext> ctx_;
};

}  // namespace corvasta::hnsw
