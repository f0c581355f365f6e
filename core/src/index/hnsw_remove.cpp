// Removal of points from an HNSW graph: the lists that named them are chosen again, the
// remaining points are renumbered and packed, and points cut off by the removal are linked
// again. The members of insertion it calls are instantiated in hnsw_graph.cpp.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "index/hnsw_graph.h"
#include "index/hnsw_graph_internal.h"

namespace corvasta::hnsw {

Status Graph::remove_points(std::span<const std::uint32_t> ids, ThreadPool* pool) {
    for (std::uint32_t id : ids) {
        if (id >= size_) {
            return CorvastaError::invalid_format("HNSW point " + std::to_string(id) +
                                                 " is out of range: the graph has " +
                                                 std::to_string(size_) + " points");
        }
    }
    if (ids.empty()) return {};
    try {
        return remove_checked(ids, pool);
    } catch (const std::bad_alloc&) {
        return CorvastaError::io("out of memory while removing HNSW points");
    }
}

// Chooses the list of `id` on `level` again when it names removed points. The candidates
// are its remaining neighbours and the remaining neighbours of the removed points one and two
// hops away through removed points (the second hop matters once many points go: with half of
// them removed, the first alone leaves too few good candidates), and through removed copies
// of `id` any number of hops. The remaining neighbours
// stay; the other candidates, closest first, join them by the insertion's heuristic; and the
// closest candidates left over fill the list up to the length it had. (Lists chosen again by
// the heuristic alone come out shorter than the ones insertion builds, which also gather the
// links of later points, and searches then find fewer of the true neighbours.)
// Only the list of `id` is written; the lists read besides its own are those of removed
// points, which no repair writes, so repairs of different points may run at the same time
// and their results do not depend on the order they run in.
template <Space S>
void Graph::repair_list(std::uint32_t id, int level, const std::vector<std::uint8_t>& removed,
                        SearchContext& ctx) {
    std::uint32_t* ids = list_ids(id, level);
    const std::uint32_t count = list_count(id, level);
    if (std::none_of(ids, ids + count, [&](std::uint32_t nb) { return removed[nb] != 0; })) return;

    const std::uint16_t tag = ctx.begin(capacity_);
    std::uint16_t* visited = ctx.visited.data();
    const float* base = vec(id);
    auto& cand = ctx.sorted;
    cand.clear();
    auto take = [&](std::uint32_t c) {
        if (visited[c] == tag) return;
        visited[c] = tag;
        cand.push_back({distance<S>(base, vec(c)), c});
    };
    visited[id] = tag;
    // Removed points are marked as they are met, so that none is expanded twice.
    for (std::uint32_t i = 0; i < count; ++i) {
        if (removed[ids[i]]) {
            visited[ids[i]] = tag;
        } else {
            take(ids[i]);
        }
    }
    auto& further = ctx.further;
    further.clear();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!removed[ids[i]]) continue;
        const std::uint32_t* hop = list_ids(ids[i], level);
        for (std::uint32_t j = 0, n = list_count(ids[i], level); j < n; ++j) {
            const std::uint32_t x = hop[j];
            if (!removed[x]) {
                take(x);
            } else if (visited[x] != tag) {
                visited[x] = tag;
                further.push_back(x);
            }
        }
    }
    // Removed copies of the point lead on to further removed copies, however many: the ring
    // of copies closes around a whole run of removed ones.
    for (std::size_t f = 0; f < further.size(); ++f) {
        const std::uint32_t r = further[f];
        const bool copy = is_copy<S>(distance<S>(base, vec(r)));
        const std::uint32_t* hop = list_ids(r, level);
        for (std::uint32_t j = 0, n = list_count(r, level); j < n; ++j) {
            const std::uint32_t x = hop[j];
            if (!removed[x]) {
                take(x);
            } else if (copy && visited[x] != tag) {
                visited[x] = tag;
                further.push_back(x);
            }
        }
    }
    const std::size_t cap = list_capacity(level);
    std::sort(cand.begin(), cand.end(), ByDistanceThenId{});

    // A second tag marks the candidates chosen so far.
    const std::uint16_t chosen = ctx.begin(capacity_);
    visited = ctx.visited.data();
    for (std::uint32_t i = 0; i < count; ++i) {
        if (!removed[ids[i]]) visited[ids[i]] = chosen;
    }
    auto& out = ctx.selected;
    out.clear();
    for (const Candidate& c : cand) {
        if (visited[c.id] == chosen) out.push_back(c);
    }
    // Copies of the point close their ring again around the removed ones.
    auto& copies = ctx.pruned;
    copies.clear();
    link_copies<S>(id, cand, copies);
    for (const Candidate& c : copies) {
        if (out.size() >= cap) break;
        if (visited[c.id] != chosen) {
            out.push_back(c);
            visited[c.id] = chosen;
        }
    }
    for (const Candidate& c : cand) {
        if (out.size() >= cap) break;
        if (visited[c.id] != chosen && !is_copy<S>(c.dist) && spreads<S>(c, out)) {
            out.push_back(c);
            visited[c.id] = chosen;
        }
    }
    for (const Candidate& c : cand) {
        if (out.size() >= count) break;
        if (visited[c.id] != chosen) out.push_back(c);
    }
    for (std::size_t i = 0; i < out.size(); ++i) ids[i] = out[i].id;
    set_list_count(id, level, static_cast<std::uint32_t>(out.size()));
}

Status Graph::remove_checked(std::span<const std::uint32_t> ids, ThreadPool* pool) {
    std::vector<std::uint8_t> removed(size_, 0);
    for (std::uint32_t id : ids) removed[id] = 1;
    // The new ids, and the upper-level storage of the remaining points: everything the
    // compaction needs is allocated before any list changes.
    std::vector<std::uint32_t> new_id(size_);
    std::uint32_t kept = 0;
    std::size_t upper_words = 0;
    for (std::uint32_t id = 0; id < size_; ++id) {
        new_id[id] = kept;
        if (removed[id]) continue;
        ++kept;
        upper_words += static_cast<std::size_t>(header(id).level) * (m_ + 1);
    }
    if (kept == size_) return {};
    if (kept == 0) {
        size_ = 0;
        entry_ = 0;
        max_level_ = -1;
        upper_.reset();
        upper_used_ = upper_capacity_ = 0;
        return {};
    }
    std::unique_ptr<std::uint32_t[]> upper;
    if (upper_words != 0) {
        upper.reset(new (std::nothrow) std::uint32_t[upper_words]);
        if (!upper) return CorvastaError::io("out of memory for the HNSW upper layers");
    }

    std::atomic<bool> out_of_memory{false};
    auto repair = [&](auto space_tag) {
        constexpr Space S = decltype(space_tag)::value;
        auto repair_range = [&](std::size_t begin, std::size_t end) noexcept {
            try {
                ContextLease ctx(contexts_);
                for (std::size_t i = begin; i < end; ++i) {
                    const auto id = static_cast<std::uint32_t>(i);
                    if (removed[id]) continue;
                    for (int l = 0; l <= header(id).level; ++l) repair_list<S>(id, l, removed, *ctx);
                }
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true, std::memory_order_relaxed);
            }
        };
        if (pool == nullptr || pool->size() <= 1) {
            repair_range(0, size_);
        } else {
            pool->parallel_for(size_, 256, repair_range);
        }
    };
    with_space(space_, repair);
    // Every point is still in place; the repaired lists simply no longer use the others.
    if (out_of_memory.load()) return CorvastaError::io("out of memory while removing HNSW points");

    if (removed[entry_]) {
        int top = -1;
        std::uint32_t entry = 0;
        for (std::uint32_t id = 0; id < size_; ++id) {
            if (!removed[id] && header(id).level > top) {
                top = header(id).level;
                entry = id;
            }
        }
        entry_ = entry;
        max_level_ = top;
    }

    // Compaction: in id order every remaining slot moves down to its new id (never onto a
    // slot still to be read), its lists renamed, and its upper lists packed into `upper`.
    std::size_t used = 0;
    for (std::uint32_t id = 0; id < size_; ++id) {
        if (removed[id]) continue;
        const int level = header(id).level;
        for (int l = 0; l <= level; ++l) {
            std::uint32_t* list = list_ids(id, l);
            for (std::uint32_t i = 0, c = list_count(id, l); i < c; ++i) list[i] = new_id[list[i]];
        }
        const std::size_t words = static_cast<std::size_t>(level) * (m_ + 1);
        if (words) std::memcpy(upper.get() + used, upper_list(id, 1), words * sizeof(std::uint32_t));
        const std::uint32_t to = new_id[id];
        if (to != id) std::memcpy(slot(to), slot(id), slot_bytes_);
        upper_offset_[to] = static_cast<std::uint32_t>(used);
        used += words;
    }
    upper_ = std::move(upper);
    upper_used_ = upper_capacity_ = upper_words;
    entry_ = new_id[entry_];
    size_ = kept;
    relink_after_removal();
    return {};
}

void Graph::relink_after_removal() {
    // The points are removed by now. Out of memory here only leaves some points without
    // incoming links, where searches may miss them; the graph is otherwise complete.
    try {
        ContextLease ctx(contexts_);
        with_space(space_, [&](auto s) { relink_unreached<decltype(s)::value>(*ctx); });
    } catch (const std::bad_alloc&) {
    }
}

}  // namespace corvasta::hnsw
