#include "quant/two_bit.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "base/cpu_features.h"
#include "base/float_order.h"
#include "storage/byte_io.h"
#include "storage/encoding.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvasta::quant {
namespace {

constexpr std::uint8_t kTwoBitTag = 4;

// Thresholds are trained over blocks of this many components (one cache line of a token),
// so every token is read once per block.
constexpr std::size_t kTrainBlock = 16;
// Tokens are fetched this many ahead of their turn while a block is gathered.
constexpr std::size_t kTrainAhead = 48;
// Tokens are encoded on the shared pool from this many on, in chunks of kEncodeChunk.
constexpr std::size_t kParallelEncodeFrom = 1u << 14;
constexpr std::size_t kEncodeChunk = 4096;
// Every row is scored on the shared pool from this many query x row token pairs on.
constexpr std::uint64_t kParallelScanPairsFrom = 1u << 16;
// The byte tables of the query tokens scanned together take at most about this much.
constexpr std::size_t kTableBytes = 1u << 20;

// Unsigned keys ordered like the IEEE-754 total order of the floats, and back.
std::uint32_t sort_key(float f) noexcept {
    return static_cast<std::uint32_t>(total_order(f)) ^ 0x80000000u;
}
float from_sort_key(std::uint32_t key) noexcept {
    const auto k = static_cast<std::int32_t>(key ^ 0x80000000u);  // total_order is its own inverse
    return std::bit_cast<float>(k ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(k >> 31) >> 1));
}

// The keys at the given ranks of keys[0..n) sorted ascending, found digit by digit (11, 11
// and 10 bits, most significant first): the first digit is counted over every key, the other
// two only over the few keys that share a rank's first digit.
void select_ranks(const std::uint32_t* keys, std::size_t n, const std::uint64_t (&ranks)[3], std::uint32_t (&out)[3],
                  std::vector<std::uint32_t>& counts, std::vector<std::uint32_t>& near) {
    struct Digit {
        unsigned shift, bits;
    };
    constexpr Digit kLowerDigits[2] = {{10, 11}, {0, 10}};
    constexpr std::size_t kBins = 2048;
    std::uint64_t rank[3] = {ranks[0], ranks[1], ranks[2]};
    std::uint32_t prefix[3] = {0, 0, 0};
    counts.assign(3 * kBins, 0);
    std::uint32_t* c = counts.data();
    for (std::size_t i = 0; i < n; ++i) ++c[keys[i] >> 21];
    for (std::size_t r = 0; r < 3; ++r) {
        std::uint32_t d = 0;
        while (rank[r] >= c[d]) rank[r] -= c[d++];
        prefix[r] = d << 21;
    }
    near.clear();
    for (std::size_t i = 0; i < n; ++i) {
        const std::uint32_t high = keys[i] & 0xFFE00000u;
        if (high == prefix[0] || high == prefix[1] || high == prefix[2]) near.push_back(keys[i]);
    }
    std::uint32_t fixed = 0xFFE00000u;
    for (const Digit& dg : kLowerDigits) {
        const std::uint32_t digit_mask = (1u << dg.bits) - 1u;
        std::fill(counts.begin(), counts.end(), 0u);
        for (std::uint32_t x : near) {
            const std::uint32_t high = x & fixed, d = (x >> dg.shift) & digit_mask;
            for (std::size_t r = 0; r < 3; ++r) {
                if (high == prefix[r]) ++c[r * kBins + d];
            }
        }
        for (std::size_t r = 0; r < 3; ++r) {
            const std::uint32_t* cr = c + r * kBins;
            std::uint32_t d = 0;
            while (rank[r] >= cr[d]) rank[r] -= cr[d++];
            prefix[r] |= d << dg.shift;
        }
        fixed |= digit_mask << dg.shift;
    }
    for (std::size_t r = 0; r < 3; ++r) out[r] = prefix[r];
}

std::uint64_t saturating_mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// The sum of the four code products of two packed bytes, for every pair of bytes.
const std::array<std::uint8_t, 65536>& byte_products() noexcept {
    static const std::array<std::uint8_t, 65536> table = [] {
        std::array<std::uint8_t, 65536> t{};
        for (unsigned a = 0; a < 256; ++a) {
            for (unsigned b = 0; b < 256; ++b) {
                unsigned sum = 0;
                for (unsigned k = 0; k < 4; ++k) sum += ((a >> (2 * k)) & 3u) * ((b >> (2 * k)) & 3u);
                t[a << 8 | b] = static_cast<std::uint8_t>(sum);
            }
        }
        return t;
    }();
    return table;
}

std::vector<const DenseVector*> flatten(TokenRows rows) {
    std::size_t n = 0;
    for (const TokenVectors* r : rows) n += r ? r->size() : 0;
    std::vector<const DenseVector*> tokens;
    tokens.reserve(n);
    for (const TokenVectors* r : rows) {
        if (!r) continue;
        for (const DenseVector& t : *r) tokens.push_back(&t);
    }
    return tokens;
}

void put_bytes(std::vector<std::uint8_t>& out, const void* p, std::size_t n) {
    const auto* b = static_cast<const std::uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

CorvastaError malformed(const std::string& what) { return CorvastaError::io(what); }

// Codes of components [j, n) of a token into `out` (zeroed), from interleaved thresholds.
// The first threshold the value does not exceed gives the code; none (or a NaN) gives 3.
// Selected without branches: the comparisons are as good as random.
void quantize_range(const float* x, const float* t, std::size_t j, std::size_t n, std::uint8_t* out) noexcept {
    auto code = [&](std::size_t i) {
        unsigned c = 3;
        c = x[i] <= t[3 * i + 2] ? 2u : c;
        c = x[i] <= t[3 * i + 1] ? 1u : c;
        c = x[i] <= t[3 * i] ? 0u : c;
        return c;
    };
    for (; j < n && (j & 3) != 0; ++j) out[j >> 2] = static_cast<std::uint8_t>(out[j >> 2] | code(j) << (2 * (j & 3)));
    for (; j + 4 <= n; j += 4) {
        out[j >> 2] = static_cast<std::uint8_t>(code(j) | code(j + 1) << 2 | code(j + 2) << 4 | code(j + 3) << 6);
    }
    for (; j < n; ++j) out[j >> 2] = static_cast<std::uint8_t>(out[j >> 2] | code(j) << (2 * (j & 3)));
}

#if defined(__x86_64__)
// Codes of the whole blocks of 16 components below n, from the thresholds split by level
// (t[0] all t1, t[1] all t2, t[2] all t3); returns where it stopped. Per block, the codes'
// low bits are set for codes 1 and 3 and their high bits for 2 and 3, then interleaved.
__attribute__((target("avx512f,bmi2"))) std::size_t quantize_blocks_avx512(const float* x, std::size_t n,
                                                                          const float* const (&t)[3],
                                                                          std::uint8_t* out) noexcept {
    std::size_t j = 0;
    for (; j + 16 <= n; j += 16) {
        const __m512 v = _mm512_loadu_ps(x + j);
        const unsigned le1 = _mm512_cmp_ps_mask(v, _mm512_loadu_ps(t[0] + j), _CMP_LE_OQ);
        const unsigned le2 = _mm512_cmp_ps_mask(v, _mm512_loadu_ps(t[1] + j), _CMP_LE_OQ);
        const unsigned le3 = _mm512_cmp_ps_mask(v, _mm512_loadu_ps(t[2] + j), _CMP_LE_OQ);
        const unsigned low = ~le1 & (le2 | ~le3) & 0xFFFFu;
        const unsigned high = ~(le1 | le2) & 0xFFFFu;
        const std::uint32_t packed = _pdep_u32(low, 0x55555555u) | _pdep_u32(high, 0xAAAAAAAAu);
        std::memcpy(out + j / 4, &packed, sizeof packed);
    }
    return j;
}
#endif

}  // namespace

void quantize_two_bit(std::span<const float> token, std::span<const float> thresholds, std::size_t bytes_per_token,
                      std::uint8_t* out) noexcept {
    if (bytes_per_token == 0) return;
    std::memset(out, 0, bytes_per_token);
    const std::size_t n = std::min({token.size(), thresholds.size() / 3, bytes_per_token * 4});
    quantize_range(token.data(), thresholds.data(), 0, n, out);
}

// --- TwoBitQuantizer --------------------------------------------------------------------------

TwoBitQuantizer TwoBitQuantizer::train(std::span<const DenseVector* const> tokens, std::size_t dimension,
                                       std::uint64_t rescore_multiplier) {
    TwoBitQuantizer q;
    q.rescore_multiplier_ = rescore_multiplier;
    q.thresholds_.assign(3 * dimension, 0.0f);
    float* thresholds = q.thresholds_.data();
    const std::size_t blocks = (dimension + kTrainBlock - 1) / kTrainBlock;
    auto train_blocks = [&](std::size_t block_begin, std::size_t block_end) {
        // Component j0 + c of the tokens that have it: column[c * n .. c * n + filled[c]).
        // Tokens with the whole block fill every column at once; shorter ones go to `part`
        // and follow (the order within a column does not matter).
        const std::size_t n = tokens.size();
        std::vector<std::uint32_t> column(kTrainBlock * n), counts, near;
        std::vector<std::uint32_t> part[kTrainBlock];
        std::size_t filled[kTrainBlock];
        for (std::size_t blk = block_begin; blk < block_end; ++blk) {
            const std::size_t j0 = blk * kTrainBlock, j1 = std::min(dimension, j0 + kTrainBlock), width = j1 - j0;
            for (auto& p : part) p.clear();
            std::size_t whole = 0;
            for (std::size_t i = 0; i < n; ++i) {
                // Tokens are separate allocations the hardware cannot guess: a token's vector
                // is fetched well ahead, the part of its data this block reads a little later.
                if (i + 2 * kTrainAhead < n) __builtin_prefetch(tokens[i + 2 * kTrainAhead]);
                if (i + kTrainAhead < n) {
                    const DenseVector& ahead = *tokens[i + kTrainAhead];
                    if (ahead.size() > j0) __builtin_prefetch(ahead.data() + j0);
                }
                const DenseVector& t = *tokens[i];
                if (t.size() >= j1) {
                    const float* x = t.data() + j0;
                    for (std::size_t c = 0; c < width; ++c) column[c * n + whole] = sort_key(x[c]);
                    ++whole;
                } else {
                    for (std::size_t j = j0; j < t.size(); ++j) part[j - j0].push_back(sort_key(t[j]));
                }
            }
            for (std::size_t c = 0; c < width; ++c) {
                std::copy(part[c].begin(), part[c].end(), column.begin() + static_cast<std::ptrdiff_t>(c * n + whole));
                filled[c] = whole + part[c].size();
            }
            for (std::size_t j = j0; j < j1; ++j) {
                const std::size_t m = filled[j - j0];
                if (m == 0) continue;  // no token has the component: 0, 0, 0
                // The values at m/4, m/2 and 3m/4 of the sorted column.
                const std::uint64_t ranks[3] = {m / 4, m / 2, m / 4 * 3 + (m % 4) * 3 / 4};
                std::uint32_t keys[3];
                select_ranks(column.data() + (j - j0) * n, m, ranks, keys, counts, near);
                for (std::size_t i = 0; i < 3; ++i) thresholds[3 * j + i] = from_sort_key(keys[i]);
            }
        }
    };
    ThreadPool& pool = shared_pool();
    if (blocks > 1 && tokens.size() >= kParallelEncodeFrom && pool.size() > 1) {
        pool.parallel_for(blocks, 1, train_blocks);
    } else {
        train_blocks(0, blocks);
    }
    q.encode(tokens);
    return q;
}

TwoBitQuantizer TwoBitQuantizer::from_params(std::vector<float> thresholds, std::uint64_t rescore_multiplier) {
    TwoBitQuantizer q;
    q.thresholds_ = std::move(thresholds);
    q.rescore_multiplier_ = rescore_multiplier;
    return q;
}

void TwoBitQuantizer::rebuild_codes(std::span<const DenseVector* const> tokens) { encode(tokens); }

std::size_t TwoBitQuantizer::token_count() const noexcept { return token_count_; }

void TwoBitQuantizer::encode(std::span<const DenseVector* const> tokens) {
    const std::size_t bpt = bytes_per_token();
    token_count_ = tokens.size();
    codes_.assign(tokens.size() * bpt, 0);
    if (bpt == 0) return;
    const std::size_t d = dimension();
    const float* th = thresholds_.data();
#if defined(__x86_64__)
    // The thresholds by level, for the 16-component blocks.
    std::vector<float> split;
    const cpu::Features f = cpu::features();
    if (f.avx512f && f.bmi2 && d >= 16) {
        split.resize(3 * d);
        for (std::size_t j = 0; j < d; ++j) {
            for (std::size_t l = 0; l < 3; ++l) split[l * d + j] = th[3 * j + l];
        }
    }
    // Only read when split holds the thresholds (otherwise its data may be null).
    const float* const by_level[3] = {split.data(), split.empty() ? nullptr : split.data() + d,
                                      split.empty() ? nullptr : split.data() + 2 * d};
#endif
    auto run = [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            const DenseVector& t = *tokens[i];
            std::uint8_t* out = codes_.data() + i * bpt;
            const std::size_t n = std::min(t.size(), d);
            std::size_t j = 0;
#if defined(__x86_64__)
            if (!split.empty()) j = quantize_blocks_avx512(t.data(), n, by_level, out);
#endif
            quantize_range(t.data(), th, j, n, out);
        }
    };
    ThreadPool& pool = shared_pool();
    if (tokens.size() >= kParallelEncodeFrom && pool.size() > 1) {
        pool.parallel_for(tokens.size(), kEncodeChunk, run);
    } else {
        run(0, tokens.size());
    }
}

// --- MultiVectorQuantizedIndex ----------------------------------------------------------------

MultiVectorQuantizedIndex MultiVectorQuantizedIndex::build(TokenRows rows, std::size_t dimension,
                                                           std::uint64_t rescore_multiplier) {
    MultiVectorQuantizedIndex idx;
    idx.q_ = TwoBitQuantizer::train(flatten(rows), dimension, rescore_multiplier);
    idx.index_rows(rows);
    return idx;
}

void MultiVectorQuantizedIndex::rebuild(TokenRows rows) {
    q_.rebuild_codes(flatten(rows));
    index_rows(rows);
}

void MultiVectorQuantizedIndex::index_rows(TokenRows rows) {
    ranges_.clear();
    ranges_.reserve(rows.size());
    std::uint64_t first = 0;
    for (const TokenVectors* r : rows) {
        const std::uint64_t n = r ? r->size() : 0;
        ranges_.emplace_back(first, n);
        first += n;
    }
    scan_ = build_scan_layout(q_.codes(), q_.token_count(), dimension(), ranges_);
}

std::int64_t MultiVectorQuantizedIndex::approx_maxsim(std::span<const std::uint8_t> encoded_query,
                                                      std::size_t query_tokens, std::size_t row) const {
    const std::size_t d = dimension(), bpt = q_.bytes_per_token();
    if (row >= ranges_.size() || query_tokens == 0 || d == 0) return 0;
    query_tokens = std::min(query_tokens, encoded_query.size() / bpt);
    // The row's tokens, cut to the codes there are (none before the codes are rebuilt).
    const auto [first, count] = ranges_[row];
    const std::size_t have = q_.token_count();
    const std::uint64_t n = first < have ? std::min<std::uint64_t>(count, have - first) : 0;
    if (n == 0) return 0;
    const std::uint8_t* codes = q_.codes().data() + first * bpt;
    const auto& products = byte_products();
    // Whole bytes, then the components of the last byte that are below D.
    const std::size_t whole = d / 4;
    const unsigned last_mask = (1u << (2 * (d % 4))) - 1u;
    std::int64_t total = 0;
    for (std::size_t a = 0; a < query_tokens; ++a) {
        const std::uint8_t* qa = encoded_query.data() + a * bpt;
        std::int64_t best = std::numeric_limits<std::int32_t>::min();
        for (std::uint64_t t = 0; t < n; ++t) {
            const std::uint8_t* dt = codes + t * bpt;
            std::int64_t s = 0;
            for (std::size_t i = 0; i < whole; ++i) s += products[static_cast<unsigned>(qa[i]) << 8 | dt[i]];
            if (last_mask != 0) s += products[(qa[whole] & last_mask) << 8 | dt[whole]];
            best = std::max(best, s);
        }
        total += best;
    }
    return total;
}

std::vector<std::uint8_t> MultiVectorQuantizedIndex::encode_query(std::span<const DenseVector> query_tokens) const {
    const std::size_t bpt = q_.bytes_per_token();
    std::vector<std::uint8_t> out(query_tokens.size() * bpt, 0);
    for (std::size_t a = 0; a < query_tokens.size() && bpt != 0; ++a) {
        quantize_two_bit(query_tokens[a], q_.thresholds(), bpt, out.data() + a * bpt);
    }
    return out;
}

std::vector<std::int64_t> MultiVectorQuantizedIndex::approx_maxsim_rows(std::span<const std::uint8_t> encoded_query,
                                                                        std::size_t query_tokens) const {
    const std::size_t rows = ranges_.size(), d = dimension(), bpt = q_.bytes_per_token();
    std::vector<std::int64_t> out(rows, 0);
    if (rows == 0 || query_tokens == 0 || d == 0) return out;
    query_tokens = std::min(query_tokens, encoded_query.size() / bpt);
    if (scan_.rows != rows || scan_.dimension != d || d > kMaxScanDimension ||
        q_.token_count() < TwoBitScanLayout::kBlockRows) {
        // No scan copy for these rows (parameters read from a file, codes not rebuilt), tokens
        // too long for its 16-bit sums, or too few tokens to repay the query's tables: row by
        // row.
        for (std::size_t r = 0; r < rows; ++r) out[r] = approx_maxsim(encoded_query, query_tokens, r);
        return out;
    }
    const ScanKernel kernel = scan_kernel();
    const std::size_t blocks = scan_.blocks();
    std::uint64_t slots = 0;
    for (std::uint64_t t : scan_.block_tokens) slots += t;
    const bool parallel = blocks > 1 && shared_pool().size() > 1 &&
                          saturating_mul(slots * TwoBitScanLayout::kBlockRows, query_tokens) >= kParallelScanPairsFrom;
    std::vector<std::int64_t> by_slot(blocks * TwoBitScanLayout::kBlockRows, 0);
    // The query's tables are made for a few query tokens at a time, so their size stays
    // bounded however long the query is.
    const std::size_t chunk = std::max<std::size_t>(1, kTableBytes / scan_table_bytes(scan_));
    for (std::size_t a0 = 0; a0 < query_tokens; a0 += chunk) {
        const std::size_t n = std::min(chunk, query_tokens - a0);
        const auto tables = scan_tables(scan_, encoded_query.subspan(a0 * bpt, n * bpt), n);
        auto run = [&](std::size_t b0, std::size_t b1) {
            kernel(scan_, tables.data(), n, b0, b1, by_slot.data() + b0 * TwoBitScanLayout::kBlockRows);
        };
        if (parallel) {
            shared_pool().parallel_for(blocks, 2, run);
        } else {
            run(0, blocks);
        }
    }
    for (std::size_t slot = 0; slot < by_slot.size(); ++slot) {
        const std::uint32_t r = scan_.slot_row[slot];
        if (r != TwoBitScanLayout::kNoRow) out[r] = by_slot[slot];
    }
    return out;
}

std::vector<std::uint32_t> MultiVectorQuantizedIndex::search(std::span<const DenseVector> query_tokens,
                                                             std::uint64_t k) const {
    const std::size_t rows = ranges_.size();
    if (query_tokens.empty() || rows == 0) return {};
    const std::uint64_t per = std::max<std::uint64_t>(rescore_multiplier(), 1);
    const std::size_t wanted =
        static_cast<std::size_t>(std::min<std::uint64_t>(rows, saturating_mul(std::max<std::uint64_t>(k, 1), per)));
    const std::vector<std::uint8_t> encoded = encode_query(query_tokens);
    const std::vector<std::int64_t> scores = approx_maxsim_rows(encoded, query_tokens.size());
    std::vector<std::uint32_t> order(rows);
    for (std::size_t r = 0; r < rows; ++r) order[r] = static_cast<std::uint32_t>(r);
    // Descending score; equal scores by row.
    auto before = [&](std::uint32_t a, std::uint32_t b) { return scores[a] != scores[b] ? scores[a] > scores[b] : a < b; };
    if (wanted < rows) {
        std::nth_element(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(wanted), order.end(), before);
        order.resize(wanted);
    }
    std::sort(order.begin(), order.end(), before);
    return order;
}

std::vector<std::uint8_t> MultiVectorQuantizedIndex::params_bytes() const {
    const std::vector<float>& th = q_.thresholds();
    const std::uint64_t d = th.size() / 3, multiplier = rescore_multiplier(), rows = ranges_.size();
    std::vector<std::uint8_t> out;
    out.reserve(1 + 8 + 8 + 12 * d + 8 + 16 * rows);
    out.push_back(kTwoBitTag);
    put_bytes(out, &d, 8);
    put_bytes(out, &multiplier, 8);
    put_bytes(out, th.data(), 3 * d * sizeof(float));
    put_bytes(out, &rows, 8);
    for (const auto& [first, count] : ranges_) {
        put_bytes(out, &first, 8);
        put_bytes(out, &count, 8);
    }
    return out;
}

Result<MultiVectorQuantizedIndex> MultiVectorQuantizedIndex::read_params(std::span<const std::uint8_t> bytes) {
    MemorySource src(bytes);
    CV_ASSIGN(const std::uint8_t tag, read_u8(src));
    if (tag != kTwoBitTag) return malformed("expected two_bit tag (4), got " + std::to_string(tag));
    CV_ASSIGN(const std::uint64_t d, read_u64(src));
    CV_ASSIGN(const std::uint64_t multiplier, read_u64(src));
    if (d > src.remaining() / 12) return CorvastaError::unexpected_eof();
    CV_ASSIGN(std::vector<float> thresholds, read_f32_values(src, 3 * d));
    // Training gives each component three finite quartiles in ascending order.
    for (std::size_t j = 0; j < thresholds.size(); j += 3) {
        const float* t = thresholds.data() + j;
        if (!(std::isfinite(t[0]) && std::isfinite(t[2]) && t[0] <= t[1] && t[1] <= t[2])) {
            return malformed("two_bit thresholds of component " + std::to_string(j / 3) +
                             " are not finite and ascending");
        }
    }
    CV_ASSIGN(const std::uint64_t rows, read_u64(src));
    if (rows > src.remaining() / 16) return CorvastaError::unexpected_eof();
    MultiVectorQuantizedIndex idx;
    idx.ranges_.reserve(static_cast<std::size_t>(rows));
    for (std::uint64_t r = 0; r < rows; ++r) {
        CV_ASSIGN(const std::uint64_t first, read_u64(src));
        CV_ASSIGN(const std::uint64_t count, read_u64(src));
        idx.ranges_.emplace_back(first, count);
    }
    if (src.remaining() != 0) {
        return malformed("two_bit parameters followed by " + std::to_string(src.remaining()) + " unexpected bytes");
    }
    idx.q_ = TwoBitQuantizer::from_params(std::move(thresholds), multiplier);
    return idx;
}

}  // namespace corvasta::quant
