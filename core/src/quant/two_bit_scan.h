// The scan copy of a two-bit multi-vector index: the codes regrouped so that the integer
// MaxSim of one query against every row runs as byte-table lookups over 64 rows at a time.
//
// Rows are sorted by token count (longest first) and cut into blocks of 64. A block holds,
// for each token slot t below its longest row's count and each group g of three components,
// 64 bytes: byte s is the 6-bit index c0 | c1 << 2 | c2 << 4 of the codes of components
// 3g .. 3g + 2 of token t of the block's row s (0 past the row's tokens or past D). Per query
// token and group a 64-byte table maps an index to its code product q0 c0 + q1 c1 + q2 c2, so
// a token's product is the sum of one lookup per group, and a row's best token is a running
// maximum over the slots. A slot past a row's tokens scores 0, which never exceeds the
// maximum of a row that has tokens (code products are never negative), and a row without
// tokens keeps 0, its defined score.
//
// Memory: ceil(D / 3) bytes per token (43 for D = 128, against 32 bytes of packed codes),
// plus the padding of each block up to its longest row.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace corvasta::quant {

// Allocates on 64-byte boundaries, so 64-byte loads never straddle cache lines.
template <typename T>
struct CacheAlignedAllocator {
    using value_type = T;
    static constexpr std::align_val_t kAlign{64};
    CacheAlignedAllocator() noexcept = default;
    template <typename U>
    CacheAlignedAllocator(const CacheAlignedAllocator<U>&) noexcept {}  // NOLINT: rebinding
    T* allocate(std::size_t n) { return static_cast<T*>(::operator new(n * sizeof(T), kAlign)); }
    void deallocate(T* p, std::size_t) noexcept { ::operator delete(p, kAlign); }
    template <typename U>
    friend bool operator==(const CacheAlignedAllocator&, const CacheAlignedAllocator<U>&) noexcept {
        return true;
    }
};

struct TwoBitScanLayout {
    static constexpr std::size_t kBlockRows = 64;
    static constexpr std::uint32_t kNoRow = 0xFFFFFFFFu;

    std::size_t dimension = 0;  // D
    std::size_t groups = 0;     // ceil(D / 3)
    std::size_t rows = 0;       // rows of the index
    std::vector<std::uint32_t> slot_row;      // block b, slot s -> row (kNoRow for padding)
    std::vector<std::uint64_t> block_tokens;  // token slots of each block
    std::vector<std::uint64_t> block_offset;  // first byte of each block in `data`
    std::vector<std::uint8_t, CacheAlignedAllocator<std::uint8_t>> data;

    std::size_t blocks() const noexcept { return block_tokens.size(); }
    bool empty() const noexcept { return rows == 0; }
};

// Builds the scan copy from packed codes (bytes_per_token = ceil(D / 4) per token) and the
// rows' (first token, token count) ranges. Tokens past `token_count` are treated as absent.
TwoBitScanLayout build_scan_layout(std::span<const std::uint8_t> codes, std::size_t token_count, std::size_t dimension,
                                   std::span<const std::pair<std::uint64_t, std::uint64_t>> ranges);

// The code-product tables of encoded query tokens (packed like the index codes): per query
// token and group, 64 bytes, then per query token and group the 16-byte table of the group's
// third component. scan_table_bytes(layout) bytes per query token.
std::vector<std::uint8_t, CacheAlignedAllocator<std::uint8_t>> scan_tables(const TwoBitScanLayout& layout,
                                                                          std::span<const std::uint8_t> encoded_query,
                                                                          std::size_t query_tokens);

// The largest D the scan serves: a token's code product (at most 9 per component) is summed
// in 16 bits.
inline constexpr std::size_t kMaxScanDimension = 3 * (65535 / 27);

// For blocks [block_begin, block_end): adds to out[slot] (indexed from block_begin's first
// slot) the sum over the query tokens of the best code product with the slot's row's tokens.
std::size_t scan_table_bytes(const TwoBitScanLayout& layout) noexcept;

using ScanKernel = void (*)(const TwoBitScanLayout& layout, const std::uint8_t* tables, std::size_t query_tokens,
                            std::size_t block_begin, std::size_t block_end, std::int64_t* out) noexcept;

struct ScanKernelInfo {
    std::string_view name;
    ScanKernel kernel;
};

// The kernel of every level this processor runs (base/cpu_features.h), best last (for tests
// and benchmarks).
std::span<const ScanKernelInfo> available_scan_kernels() noexcept;
// The kernel of the dispatch level.
ScanKernel scan_kernel() noexcept;

}  // namespace corvasta::quant
