// Picking the best rows of a code scan without sorting them all.
//
// Each row gets a 64-bit key, smaller is better: the row's value in an order-preserving
// unsigned form above, the row number below. Keys are therefore all different, ties between
// values go to the lower row, and the set of best keys does not depend on how the rows were
// split between threads.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "base/float_order.h"
#include "base/thread_pool.h"

namespace corvasta::quant::detail {

// Scans of at least this many rows are spread over the shared thread pool.
inline constexpr std::size_t kParallelRowsFrom = 65536;
// Rows per chunk of a parallel scan, and per block handed to a kernel.
inline constexpr std::size_t kChunkRows = 16384;
inline constexpr std::size_t kBlockRows = 256;

// The pool to encode or train on: the one given, else the shared pool when the rows are many.
inline ThreadPool* rows_pool(ThreadPool* given, std::size_t rows) noexcept {
    if (given) return given;
    return rows >= kParallelRowsFrom && shared_pool().size() > 1 ? &shared_pool() : nullptr;
}

// Calls fn(begin, end) for chunks of at most `grain` rows covering [0, rows), on the pool when
// there is one.
template <typename Fn>
void for_row_chunks(ThreadPool* pool, std::size_t rows, std::size_t grain, const Fn& fn) {
    if (rows == 0) return;
    if (!pool) {
        fn(std::size_t{0}, rows);
        return;
    }
    pool->parallel_for(rows, grain, [&](std::size_t b, std::size_t e) { fn(b, e); });
}

// The rank of a value, smaller is better: higher values first in the IEEE-754 total order.
inline std::uint32_t rank_descending(float value) noexcept {
    return ~(static_cast<std::uint32_t>(total_order(value)) ^ 0x80000000u);
}
// Lower values first, in the IEEE-754 total order.
inline std::uint32_t rank_ascending(float value) noexcept {
    return static_cast<std::uint32_t>(total_order(value)) ^ 0x80000000u;
}

inline std::uint64_t make_key(std::uint32_t rank, std::uint32_t row) noexcept {
    return (static_cast<std::uint64_t>(rank) << 32) | row;
}

inline std::uint32_t key_row(std::uint64_t key) noexcept {
    return static_cast<std::uint32_t>(key);
}

inline float from_total_order(std::int32_t t) noexcept {
    return std::bit_cast<float>(t ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(t >> 31) >> 1));
}
inline float key_value_descending(std::uint64_t key) noexcept {
    return from_total_order(static_cast<std::int32_t>(~static_cast<std::uint32_t>(key >> 32) ^ 0x80000000u));
}
inline float key_value_ascending(std::uint64_t key) noexcept {
    return from_total_order(static_cast<std::int32_t>(static_cast<std::uint32_t>(key >> 32) ^ 0x80000000u));
}

// max(c, 1) * max(multiplier, 1), saturating, then at most `count`.
inline std::size_t wanted_rows(std::size_t count, std::uint64_t c, std::uint64_t multiplier) noexcept {
    const std::uint64_t a = std::max<std::uint64_t>(c, 1), b = std::max<std::uint64_t>(multiplier, 1);
    const std::uint64_t product =
        a > std::numeric_limits<std::uint64_t>::max() / b ? std::numeric_limits<std::uint64_t>::max() : a * b;
    return static_cast<std::size_t>(std::min<std::uint64_t>(count, product));
}

// The `limit` smallest keys offered so far, in a max-heap.
class BestKeys {
public:
    explicit BestKeys(std::size_t limit) : limit_(limit) { heap_.reserve(limit); }

    // Ranks at or above this cannot enter, offered in ascending row order: a row with the
    // rank of the worst kept one comes after it.
    std::uint64_t rank_bound() const noexcept {
        return heap_.size() < limit_ ? std::uint64_t{1} << 32 : heap_.front() >> 32;
    }
    void offer(std::uint64_t key) {
        if (heap_.size() < limit_) {
            heap_.push_back(key);
            std::push_heap(heap_.begin(), heap_.end());
        } else if (limit_ != 0 && key < heap_.front()) {
            std::pop_heap(heap_.begin(), heap_.end());
            heap_.back() = key;
            std::push_heap(heap_.begin(), heap_.end());
        }
    }
    // Offers the ranks of rows first, first + 1, ... (after every row offered so far),
    // skipping those that cannot enter without touching the heap.
    void offer_all(const std::uint32_t* ranks, std::size_t n, std::size_t first) {
        std::uint64_t limit = rank_bound();
        for (std::size_t i = 0; i < n; ++i) {
            if (ranks[i] < limit) {
                offer(make_key(ranks[i], static_cast<std::uint32_t>(first + i)));
                limit = rank_bound();
            }
        }
    }
    std::vector<std::uint64_t>& keys() noexcept { return heap_; }

private:
    std::size_t limit_;
    std::vector<std::uint64_t> heap_;
};

// Keeps the `wanted` best rows of [0, count) as keys (rank, row), ascending. `fill(begin, end,
// ranks)` writes the ranks of rows [begin, end) (at most kBlockRows of them) and must be safe
// to call from several threads at once. Large scans run on the shared pool; the result is
// the same.
template <typename Fill>
std::vector<std::uint64_t> best_keys(std::size_t count, std::size_t wanted, const Fill& fill) {
    std::vector<std::uint64_t> out;
    wanted = std::min(wanted, count);
    if (wanted == 0) return out;
    ThreadPool* pool = nullptr;
    if (count >= kParallelRowsFrom && shared_pool().size() > 1) pool = &shared_pool();
    const std::size_t chunks = pool ? (count + kChunkRows - 1) / kChunkRows : 1;
    const std::size_t chunk_rows = pool ? kChunkRows : count;

    if (wanted >= count / 4) {
        // Most rows stay: key them all, then select.
        out.resize(count);
        auto run = [&](std::size_t first, std::size_t last) {
            std::uint32_t ranks[kBlockRows];
            for (std::size_t b = first; b < last; b += kBlockRows) {
                const std::size_t e = std::min(last, b + kBlockRows);
                fill(b, e, ranks);
                for (std::size_t r = b; r < e; ++r) out[r] = make_key(ranks[r - b], static_cast<std::uint32_t>(r));
            }
        };
        if (pool) {
            pool->parallel_for(chunks, 1, [&](std::size_t cb, std::size_t ce) {
                for (std::size_t c = cb; c < ce; ++c) run(c * chunk_rows, std::min(count, (c + 1) * chunk_rows));
            });
        } else {
            run(0, count);
        }
    } else {
        std::vector<std::vector<std::uint64_t>> parts(chunks);
        auto run = [&](std::size_t c) {
            const std::size_t first = c * chunk_rows, last = std::min(count, first + chunk_rows);
            BestKeys best(std::min(wanted, last - first));
            std::uint32_t ranks[kBlockRows];
            for (std::size_t b = first; b < last; b += kBlockRows) {
                const std::size_t e = std::min(last, b + kBlockRows);
                fill(b, e, ranks);
                best.offer_all(ranks, e - b, b);
            }
            parts[c] = std::move(best.keys());
        };
        if (pool) {
            pool->parallel_for(chunks, 1, [&](std::size_t cb, std::size_t ce) {
                for (std::size_t c = cb; c < ce; ++c) run(c);
            });
        } else {
            run(0);
        }
        if (chunks == 1) {
            out = std::move(parts[0]);
        } else {
            std::size_t total = 0;
            for (const auto& p : parts) total += p.size();
            out.reserve(total);
            for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
        }
    }
    if (wanted < out.size()) {
        std::nth_element(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(wanted), out.end());
        out.resize(wanted);
    }
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace corvasta::quant::detail
