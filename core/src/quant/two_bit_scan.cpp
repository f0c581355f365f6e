/*
 * Scores a query against 64 rows at a time, replacing the multiplication of two-bit codes by
 * byte-table lookups. The codes are first regrouped so that a byte's position in a 64-byte run
 * names its row. Per query, product tables are then made for that layout, and a kernel picked from
 * the processor's features sums the lookups, keeps each slot's best token and adds it to the
 * output. Kernels add rather than assign, so the caller's output must start at zero. Scores come
 * out in slot order, and slot_row leads back to the rows.
 */
#include "quant/two_bit_scan.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <numeric>

#include "base/cpu_features.h"
#include "base/thread_pool.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvasta::quant {
namespace {

// The kernels rely on this being 64: one 512-bit register, or two 256-bit halves, covers exactly
// one run of row bytes.
constexpr std::size_t kRows = TwoBitScanLayout::kBlockRows;
// Byte tables per group: the 64-entry table of three components, and (for kernels that look
// up four bits at a time) the 16-entry table of the third component alone.
constexpr std::size_t kTable = 64;
// Sixteen bytes because the AVX2 shuffle looks up within 128-bit lanes. A two-bit code reaches
// only the first four entries.
constexpr std::size_t kThirdTable = 16;

// Components past D read as 0 without touching the token's bytes. With D = 128 the last of 43
// groups covers components 126 to 128, and component 128 would lie in byte 32, one past the packed
// token.
inline std::uint8_t code_at(const std::uint8_t* token, std::size_t j, std::size_t dimension) noexcept {
    if (j >= dimension) return 0;
    return static_cast<std::uint8_t>((token[j >> 2] >> (2 * (j & 3))) & 3u);
}

// Blocks are filled in parallel from this many tokens on.
constexpr std::size_t kParallelFillFrom = 1u << 15;

// --- portable -------------------------------------------------------------------------------

void scan_portable(const TwoBitScanLayout& layout, const std::uint8_t* tables, std::size_t query_tokens,
                   std::size_t block_begin, std::size_t block_end, std::int64_t* out) noexcept {
    // Sums are 32 bits wide here, so this kernel needs neither the nine-group byte limit nor the
    // 16-bit bound of the vector kernels. It also makes no aligned loads.
    const std::size_t groups = layout.groups;
    std::uint32_t sums[kRows], best[kRows];
    for (std::size_t b = block_begin; b < block_end; ++b) {
        // The output is indexed from block_begin, not from block 0, so a caller can hand separate
        // block ranges separate buffers.
        std::int64_t* o = out + (b - block_begin) * kRows;
        const std::size_t tokens = layout.block_tokens[b];
        const std::uint8_t* base = layout.data.data() + layout.block_offset[b];
        for (std::size_t a = 0; a < query_tokens; ++a) {
            const std::uint8_t* lut = tables + a * groups * kTable;
            std::fill(best, best + kRows, std::uint32_t{0});
            for (std::size_t t = 0; t < tokens; ++t) {
                std::fill(sums, sums + kRows, std::uint32_t{0});
                const std::uint8_t* row = base + t * groups * kRows;
                for (std::size_t g = 0; g < groups; ++g, row += kRows) {
                    const std::uint8_t* l = lut + g * kTable;
                    for (std::size_t s = 0; s < kRows; ++s) sums[s] += l[row[s]];
                }
                // The maximum starts at 0, so slots without a row and rows without tokens add 0
                // for this query token.
                for (std::size_t s = 0; s < kRows; ++s) best[s] = std::max(best[s], sums[s]);
            }
            for (std::size_t s = 0; s < kRows; ++s) o[s] += static_cast<std::int64_t>(best[s]);
        }
    }
}

#if defined(__x86_64__)

// Lookups are summed in bytes for up to nine groups (9 * 27 = 243), then widened into 16-bit
// sums, which hold a token's product up to kMaxScanDimension.
constexpr std::size_t kByteGroups = 9;

// --- AVX-512 (VBMI): 64 rows per register, one 64-entry table per group ---------------------

// GCC 12's vpermb intrinsic starts from an undefined register, which it then reports as
// possibly uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// Handles QC query tokens in one pass over the block, so each load of row indices serves QC
// tables. `base` and `lut` must be 64-byte aligned, and `lut` points at the first of QC
// consecutive query tokens' tables.
template <std::size_t QC>
__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void scan_block_avx512(const std::uint8_t* base,
                                                                              std::size_t tokens,
                                                                              std::size_t groups,
                                                                              const std::uint8_t* lut,
                                                                              std::int64_t* out) noexcept {
    // Byte sums are widened by splitting each 16-bit lane: the low byte belongs to an even slot,
    // the high byte to an odd one. Even and odd slots therefore stay in separate registers until
    // the final store.
    const __m512i low_bytes = _mm512_set1_epi16(0x00FF);
    const std::size_t stride = groups * kTable;  // from one query token's tables to the next
    __m512i best_even[QC], best_odd[QC];
    for (std::size_t j = 0; j < QC; ++j) best_even[j] = best_odd[j] = _mm512_setzero_si512();
    for (std::size_t t = 0; t < tokens; ++t) {
        const std::uint8_t* tp = base + t * groups * kRows;
        __m512i even[QC], odd[QC];
        for (std::size_t j = 0; j < QC; ++j) even[j] = odd[j] = _mm512_setzero_si512();
        // Byte sums must be emptied before a tenth group could push them past 255. For D = 128 the
        // 43 groups take five rounds: four of nine and one of seven.
        for (std::size_t g0 = 0; g0 < groups; g0 += kByteGroups) {
            const std::size_t g1 = std::min(groups, g0 + kByteGroups);
            __m512i acc[QC];
            for (std::size_t j = 0; j < QC; ++j) acc[j] = _mm512_setzero_si512();
            for (std::size_t g = g0; g < g1; ++g) {
                // The aligned load holds because the data starts on a 64-byte boundary and block,
                // token and group offsets are all multiples of 64.
                const __m512i idx = _mm512_load_si512(tp + g * kRows);
                for (std::size_t j = 0; j < QC; ++j) {
                    const __m512i table = _mm512_load_si512(lut + j * stride + g * kTable);
                    // The permute uses the low six bits of each index byte, which is the whole
                    // index (at most 63), so one instruction looks up 64 rows.
                    acc[j] = _mm512_add_epi8(acc[j], _mm512_permutexvar_epi8(idx, table));
                }
            }
            for (std::size_t j = 0; j < QC; ++j) {
                even[j] = _mm512_add_epi16(even[j], _mm512_and_si512(acc[j], low_bytes));
                odd[j] = _mm512_add_epi16(odd[j], _mm512_srli_epi16(acc[j], 8));
            }
        }
        for (std::size_t j = 0; j < QC; ++j) {
            // The maximum must be unsigned: at the largest allowed D, 2427 groups of 27 give
            // 65529, which a signed 16-bit comparison would take for negative.
            best_even[j] = _mm512_max_epu16(best_even[j], even[j]);
            best_odd[j] = _mm512_max_epu16(best_odd[j], odd[j]);
        }
    }
    alignas(64) std::uint16_t e[32], o[32];
    for (std::size_t j = 0; j < QC; ++j) {
        _mm512_store_si512(e, best_even[j]);
        _mm512_store_si512(o, best_odd[j]);
        // Puts the slots back in order: lane i holds slot 2i in the even register and slot 2i + 1
        // in the odd one. The sum over query tokens happens in the 64-bit output, so only a single
        // token's product has to fit 16 bits.
        for (std::size_t i = 0; i < 32; ++i) {
            out[2 * i] += e[i];
            out[2 * i + 1] += o[i];
        }
    }
}

__attribute__((target("avx512f,avx512bw,avx512vbmi"))) void scan_avx512(const TwoBitScanLayout& layout,
                                                                       const std::uint8_t* tables,
                                                                       std::size_t query_tokens,
                                                                       std::size_t block_begin, std::size_t block_end,
                                                                       std::int64_t* out) noexcept {
    const std::size_t groups = layout.groups;
    for (std::size_t b = block_begin; b < block_end; ++b) {
        std::int64_t* o = out + (b - block_begin) * kRows;
        const std::size_t tokens = layout.block_tokens[b];
        // Such a block adds nothing, which leaves its rows at their defined score of 0.
        if (tokens == 0 || groups == 0) continue;
        const std::uint8_t* base = layout.data.data() + layout.block_offset[b];
        std::size_t a = 0;
        for (; a + 4 <= query_tokens; a += 4) scan_block_avx512<4>(base, tokens, groups, tables + a * groups * kTable, o);
        // The number of query tokens per pass is a template argument, so the remainder needs its
        // own instantiations. Seven query tokens run as one pass of four and one of three.
        switch (query_tokens - a) {
            case 3:
                scan_block_avx512<3>(base, tokens, groups, tables + a * groups * kTable, o);
                break;
            case 2:
                scan_block_avx512<2>(base, tokens, groups, tables + a * groups * kTable, o);
                break;
            case 1:
                scan_block_avx512<1>(base, tokens, groups, tables + a * groups * kTable, o);
                break;
            default:
                break;
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// --- AVX2: 32 rows per register, a 16-entry table for two components and one for the third -

template <std::size_t QC>
__attribute__((target("avx2"))) void scan_half_avx2(const std::uint8_t* base, std::size_t tokens, std::size_t groups,
                                                    const std::uint8_t* lut, const std::uint8_t* third,
                                                    std::int64_t* out) noexcept {
    // Covers 32 of a block's 64 slots. The caller has already moved `base` and `out` to the wanted
    // half, yet the step between groups stays kRows, since both halves lie in the same 64-byte
    // runs.
    const __m256i low_bytes = _mm256_set1_epi16(0x00FF);
    const __m256i nibble = _mm256_set1_epi8(0x0F), two_bits = _mm256_set1_epi8(0x03);
    const std::size_t stride = groups * kTable, third_stride = groups * kThirdTable;
    __m256i best_even[QC], best_odd[QC];
    for (std::size_t j = 0; j < QC; ++j) best_even[j] = best_odd[j] = _mm256_setzero_si256();
    for (std::size_t t = 0; t < tokens; ++t) {
        const std::uint8_t* tp = base + t * groups * kRows;
        __m256i even[QC], odd[QC];
        for (std::size_t j = 0; j < QC; ++j) even[j] = odd[j] = _mm256_setzero_si256();
        for (std::size_t g0 = 0; g0 < groups; g0 += kByteGroups) {
            const std::size_t g1 = std::min(groups, g0 + kByteGroups);
            __m256i acc[QC];
            for (std::size_t j = 0; j < QC; ++j) acc[j] = _mm256_setzero_si256();
            for (std::size_t g = g0; g < g1; ++g) {
                const __m256i idx = _mm256_load_si256(reinterpret_cast<const __m256i*>(tp + g * kRows));
                const __m256i lo = _mm256_and_si256(idx, nibble);
                // There is no byte-wise shift, so the 16-bit shift drags bits of the neighbouring
                // byte in. The mask drops them and leaves the third component's code.
                const __m256i hi = _mm256_and_si256(_mm256_srli_epi16(idx, 4), two_bits);
                for (std::size_t j = 0; j < QC; ++j) {
                    // The first 16 entries of the 64-entry table are those with a third code of 0,
                    // so they already hold the product of the first two components and need no
                    // table of their own.
                    const __m256i t01 = _mm256_broadcastsi128_si256(
                        _mm_load_si128(reinterpret_cast<const __m128i*>(lut + j * stride + g * kTable)));
                    const __m256i t2 = _mm256_broadcastsi128_si256(
                        _mm_load_si128(reinterpret_cast<const __m128i*>(third + j * third_stride + g * kThirdTable)));
                    // The two lookups give at most 18 + 9 = 27 per group, the same bound as a
                    // single 64-entry lookup, so nine groups still fit a byte.
                    acc[j] = _mm256_add_epi8(acc[j], _mm256_add_epi8(_mm256_shuffle_epi8(t01, lo),
                                                                     _mm256_shuffle_epi8(t2, hi)));
                }
            }
            for (std::size_t j = 0; j < QC; ++j) {
                even[j] = _mm256_add_epi16(even[j], _mm256_and_si256(acc[j], low_bytes));
                odd[j] = _mm256_add_epi16(odd[j], _mm256_srli_epi16(acc[j], 8));
            }
        }
        for (std::size_t j = 0; j < QC; ++j) {
            best_even[j] = _mm256_max_epu16(best_even[j], even[j]);
            best_odd[j] = _mm256_max_epu16(best_odd[j], odd[j]);
        }
    }
    alignas(32) std::uint16_t e[16], o[16];
    for (std::size_t j = 0; j < QC; ++j) {
        _mm256_store_si256(reinterpret_cast<__m256i*>(e), best_even[j]);
        _mm256_store_si256(reinterpret_cast<__m256i*>(o), best_odd[j]);
        for (std::size_t i = 0; i < 16; ++i) {
            out[2 * i] += e[i];
            out[2 * i + 1] += o[i];
        }
    }
}

// Runs each block as two halves of 32 slots and takes query tokens in pairs, with a single pass
// for an odd last one. Five query tokens make three passes per half.
__attribute__((target("avx2"))) void scan_avx2(const TwoBitScanLayout& layout, const std::uint8_t* tables,
                                               std::size_t query_tokens, std::size_t block_begin,
                                               std::size_t block_end, std::int64_t* out) noexcept {
    const std::size_t groups = layout.groups;
    // The 16-byte tables follow the 64-byte tables of all query tokens, so `query_tokens` must be
    // the count the tables were made with; another value would misplace this start.
    const std::uint8_t* thirds = tables + query_tokens * groups * kTable;
    for (std::size_t b = block_begin; b < block_end; ++b) {
        std::int64_t* o = out + (b - block_begin) * kRows;
        const std::size_t tokens = layout.block_tokens[b];
        if (tokens == 0 || groups == 0) continue;
        const std::uint8_t* base = layout.data.data() + layout.block_offset[b];
        for (std::size_t h = 0; h < 2; ++h) {
            std::size_t a = 0;
            for (; a + 2 <= query_tokens; a += 2) {
                scan_half_avx2<2>(base + 32 * h, tokens, groups, tables + a * groups * kTable,
                                  thirds + a * groups * kThirdTable, o + 32 * h);
            }
            if (a < query_tokens) {
                scan_half_avx2<1>(base + 32 * h, tokens, groups, tables + a * groups * kTable,
                                  thirds + a * groups * kThirdTable, o + 32 * h);
            }
        }
    }
}

#endif  // __x86_64__

// Tests the widest kernel first. A processor with AVX-512 but without VBMI lacks the byte permute
// and falls through to AVX2 if it has that. The flags tested match the kernels' target attributes.
ScanKernelInfo make_scan_kernel(const cpu::Features& f) noexcept {
#if defined(__x86_64__)
    if (f.avx512f && f.avx512bw && f.avx512vbmi) return ScanKernelInfo{"avx512vbmi", &scan_avx512};
    if (f.avx2) return ScanKernelInfo{"avx2", &scan_avx2};
#endif
    (void)f;
    return ScanKernelInfo{"portable", &scan_portable};
}

// Built on first use and shared by both accessors below; the language makes that first
// initialisation safe across threads.
const cpu::PerLevel<ScanKernelInfo>& scan_table() noexcept {
    static const cpu::PerLevel<ScanKernelInfo> t(make_scan_kernel);
    return t;
}

}  // namespace

std::span<const ScanKernelInfo> available_scan_kernels() noexcept { return scan_table().supported(); }

// Every kernel reads the same layout and tables, so for D up to kMaxScanDimension the choice
// changes speed, not scores.
ScanKernel scan_kernel() noexcept { return scan_table().active().kernel; }

// 80 bytes per group: for D = 128, 43 groups take 3440 bytes per query token.
std::size_t scan_table_bytes(const TwoBitScanLayout& layout) noexcept {
    return layout.groups * (kTable + kThirdTable);
}

TwoBitScanLayout build_scan_layout(std::span<const std::uint8_t> codes, std::size_t token_count, std::size_t dimension,
                                   std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges) {
    TwoBitScanLayout layout;
    layout.dimension = dimension;
    layout.groups = (dimension + 2) / 3;
    layout.rows = ranges.size();
    const std::size_t bytes_per_token = (dimension + 3) / 4;
    // Lowers the token count to what the codes really hold, so a short buffer is not read past its
    // end. D = 0 has no bytes per token and must skip the division.
    if (bytes_per_token != 0) token_count = std::min(token_count, codes.size() / bytes_per_token);
    const std::size_t rows = ranges.size();

    // Each row's tokens, cut to the codes there are.
    std::vector<std::uint64_t> count(rows, 0);
    for (std::size_t r = 0; r < rows; ++r) {
        const auto [first, n] = ranges[r];
        // The comparison comes first because the unsigned subtraction would otherwise wrap. With
        // 10 tokens, a range (8, 5) is cut to 2 and a range (10, 3) to 0.
        if (first < token_count) count[r] = std::min<std::uint64_t>(n, token_count - first);
    }
    std::vector<std::uint32_t> order(rows);
    std::iota(order.begin(), order.end(), std::uint32_t{0});
    // Rows of similar length end up together, which keeps padding small. Equal counts keep their
    // row order: counts 2, 5, 2 give the order 1, 0, 2.
    std::stable_sort(order.begin(), order.end(), [&](std::uint32_t a, std::uint32_t b) { return count[a] > count[b]; });

    // 130 rows make three blocks; the last holds two rows and 62 slots of kNoRow.
    const std::size_t blocks = (rows + kRows - 1) / kRows;
    layout.slot_row.assign(blocks * kRows, TwoBitScanLayout::kNoRow);
    layout.block_tokens.assign(blocks, 0);
    layout.block_offset.assign(blocks, 0);
    std::uint64_t offset = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
        for (std::size_t s = 0; s < kRows && b * kRows + s < rows; ++s) layout.slot_row[b * kRows + s] = order[b * kRows + s];
        layout.block_tokens[b] = count[order[b * kRows]];  // the block's longest row comes first
        layout.block_offset[b] = offset;
        // Each block's size is a multiple of 64 bytes, which keeps the next block aligned for the
        // kernels' loads. With D = 128 and a longest row of 30 tokens, a block takes 30 * 43 * 64
        // = 82560 bytes.
        offset += layout.block_tokens[b] * layout.groups * kRows;
    }
    // The zeros are needed: index 0 maps to product 0 in every table, and the fill below writes
    // only slots that have a token.
    layout.data.assign(offset, 0);

    const std::size_t groups = layout.groups;
    if (groups == 0) return layout;  // no components: nothing to lay out (and no data to point into)
    // Block ranges write disjoint parts of the data and only read the shared inputs, so they can
    // be filled at the same time.
    auto fill = [&](std::size_t block_begin, std::size_t block_end) {
        for (std::size_t b = block_begin; b < block_end; ++b) {
            std::uint8_t* base = layout.data.data() + layout.block_offset[b];
            for (std::size_t s = 0; s < kRows; ++s) {
                const std::uint32_t r = layout.slot_row[b * kRows + s];
                // Padding slots must be skipped before `r` is used as an index into the counts and
                // ranges.
                if (r == TwoBitScanLayout::kNoRow) continue;
                for (std::uint64_t t = 0; t < count[r]; ++t) {
                    const std::uint8_t* token = codes.data() + (ranges[r].first + t) * bytes_per_token;
                    std::uint8_t* dst = base + t * groups * kRows + s;
                    // Steps 64 bytes per group, staying in slot s of each run. Codes 1, 2, 3
                    // become 1 | 2 << 2 | 3 << 4 = 57.
                    for (std::size_t g = 0; g < groups; ++g, dst += kRows) {
                        *dst = static_cast<std::uint8_t>(code_at(token, 3 * g, dimension) |
                                                         code_at(token, 3 * g + 1, dimension) << 2 |
                                                         code_at(token, 3 * g + 2, dimension) << 4);
                    }
                }
            }
        }
    };
    ThreadPool& pool = shared_pool();
    if (token_count >= kParallelFillFrom && pool.size() > 1) {
        pool.parallel_for(blocks, 4, fill);
    } else {
        fill(0, blocks);
    }
    return layout;
}

// `encoded_query` must hold `query_tokens` tokens packed for the layout's D; its length is not
// checked here.
std::vector<std::uint8_t, CacheAlignedAllocator<std::uint8_t>> scan_tables(const TwoBitScanLayout& layout,
                                                                          std::span<const std::uint8_t> encoded_query,
                                                                          std::size_t query_tokens) {
    const std::size_t groups = layout.groups, dimension = layout.dimension;
    const std::size_t bytes_per_token = (dimension + 3) / 4;
    std::vector<std::uint8_t, CacheAlignedAllocator<std::uint8_t>> tables(query_tokens * groups * (kTable + kThirdTable),
                                                                         0);
    // The 64-byte tables before this point fill whole multiples of 64 bytes, so the 16-byte tables
    // are aligned for the AVX2 kernel's loads too.
    std::uint8_t* thirds = tables.data() + query_tokens * groups * kTable;
    // A group's table depends only on its three query codes: the 64 possible tables are
    // made once and copied.
    static const std::array<std::array<std::uint8_t, kTable>, 64> by_codes = [] {
        std::array<std::array<std::uint8_t, kTable>, 64> all{};
        for (unsigned q = 0; q < 64; ++q) {
            for (unsigned e = 0; e < kTable; ++e) {
                // Codes 1, 2, 3 on both sides (q = e = 57) give 1 + 4 + 9 = 14, and the largest
                // entry, at 63 and 63, is 27. The top codes need no mask because q and e stay
                // below 64.
                all[q][e] = static_cast<std::uint8_t>((q & 3u) * (e & 3u) + ((q >> 2) & 3u) * ((e >> 2) & 3u) +
                                                      (q >> 4) * (e >> 4));
            }
        }
        return all;
    }();
    for (std::size_t a = 0; a < query_tokens; ++a) {
        const std::uint8_t* token = encoded_query.data() + a * bytes_per_token;
        for (std::size_t g = 0; g < groups; ++g) {
            // Must pack the codes exactly as the layout's fill does. Missing components of the
            // last group give a query code of 0 and so add nothing.
            const unsigned q = code_at(token, 3 * g, dimension) | code_at(token, 3 * g + 1, dimension) << 2 |
                               code_at(token, 3 * g + 2, dimension) << 4;
            std::memcpy(tables.data() + (a * groups + g) * kTable, by_codes[q].data(), kTable);
            std::uint8_t* third = thirds + (a * groups + g) * kThirdTable;
            // Entries 4 to 15 stay zero; the kernel masks its index to two bits and does not reach
            // them.
            for (unsigned c = 0; c < 4; ++c) third[c] = static_cast<std::uint8_t>((q >> 4) * c);
        }
    }
    return tables;
}

}  // namespace corvasta::quant
