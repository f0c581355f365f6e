// Binary quantization: one sign bit per component, rows compared by Hamming distance.
#include <algorithm>

#include "quant/quant_kernels.h"
#include "quant/quantized_index.h"
#include "quant/top_rows.h"

namespace corvasta::quant {
namespace {

// ceil(d / 8) without overflow.
std::size_t bytes_for(std::size_t d) noexcept {
    // 10 components need 1 + 1 = 2 bytes, 16 need 2, and 0 need none.
    return d / 8 + (d % 8 != 0 ? 1 : 0);
}

// Packs the sign bits of v[0, d) into out (bytes_for(d) bytes, all written).
void pack_bits(const float* v, std::size_t d, std::uint8_t* out) noexcept {
    std::size_t i = 0, byte = 0;
    for (; i + 8 <= d; i += 8, ++byte) {
        unsigned bits = 0;
        // Component i + j becomes bit j, lowest first. Only values above zero set a bit; zero,
        // negatives and NaN leave it clear. A block starting 0.5, -1, 0, 2 with no positives after
        // it gives 1 + 8 = 9.
        for (unsigned j = 0; j < 8; ++j) bits |= (v[i + j] > 0.0f ? 1u : 0u) << j;
        out[byte] = static_cast<std::uint8_t>(bits);
    }
    // The unused high bits of the last byte stay 0 in rows and query alike, so they add nothing to
    // a Hamming distance.
    if (i < d) {
        unsigned bits = 0;
        for (unsigned j = 0; i + j < d; ++j) bits |= (v[i + j] > 0.0f ? 1u : 0u) << j;
        out[byte] = static_cast<std::uint8_t>(bits);
    }
}

}  // namespace

std::vector<std::uint8_t> binarize_vector(std::span<const float> v) {
    std::vector<std::uint8_t> out(bytes_for(v.size()), 0);
    pack_bits(v.data(), v.size(), out.data());
    return out;
}

BinaryQuantizer::BinaryQuantizer(std::size_t dimension, std::uint64_t rescore_multiplier)
    : dimension_(dimension), bytes_per_vector_(bytes_for(dimension)), rescore_multiplier_(rescore_multiplier) {}

std::size_t BinaryQuantizer::count() const noexcept {
    return count_;
}

void BinaryQuantizer::add_vectors(VectorRefs vectors) {
    // Taken before count_ grows: new rows follow the existing ones, and row r starts at byte r *
    // bytes_per_vector_. The vectors must have dimension_ components, as their length can't be
    // checked here.
    const std::size_t first = count_;
    codes_.resize((count_ + vectors.size()) * bytes_per_vector_);
    count_ += vectors.size();
    for (std::size_t r = 0; r < vectors.size(); ++r) {
        pack_bits(vectors[r], dimension_, codes_.data() + (first + r) * bytes_per_vector_);
    }
}

void BinaryQuantizer::rebuild_codes(VectorRefs vectors, ThreadPool* pool) {
    const std::size_t n = vectors.size(), bpv = bytes_per_vector_;
    // Replaces the old codes and fixes the size up front, so chunks that run in parallel write to
    // separate rows of a buffer that no longer moves.
    codes_.assign(n * bpv, 0);
    count_ = n;
    detail::for_row_chunks(detail::rows_pool(pool, n), n, 4096, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) pack_bits(vectors[r], dimension_, codes_.data() + r * bpv);
    });
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> BinaryQuantizer::search(std::span<const float> query,
                                                                             std::uint64_t c) const {
    std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
    // A query of the wrong length gives an empty result, not an error.
    if (query.size() != dimension_) return out;
    const std::size_t wanted = detail::wanted_rows(count_, c, rescore_multiplier_);
    if (wanted == 0) return out;
    const std::vector<std::uint8_t> q = binarize_vector(query);
    const std::size_t bpv = bytes_per_vector_;
    const auto hamming = kernels::active().hamming;
    // A Hamming distance is its own rank.
    auto fill = [&](std::size_t b, std::size_t e, std::uint32_t* ranks) {
        // Ranks are relative to the block: ranks[0] belongs to row b.
        hamming(q.data(), codes_.data() + b * bpv, bpv, e - b, ranks);
    };
    const std::vector<std::uint64_t> keys = detail::best_keys(count_, wanted, fill);
    out.reserve(keys.size());
    // The upper half of a key holds the rank, which here is the distance itself, so the shift
    // recovers it without computing it again.
    for (std::uint64_t k : keys) out.emplace_back(detail::key_row(k), static_cast<std::uint32_t>(k >> 32));
    return out;
}

}  // namespace corvasta::quant
