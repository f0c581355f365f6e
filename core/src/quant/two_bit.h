// Two-bit quantization of multi-vector (token) spaces: every token component becomes one of
// four levels by per-component quartile thresholds, and an integer MaxSim over the codes
// pre-selects the records that a multi-vector search then scores exactly.
//
// Tokens of a space may differ in length. The quantizer covers D components (the length of
// the first token of the first record that has tokens): a token counts as its first
// min(len, D) components, a missing component has code 0, and each component is trained only
// on the tokens that have it. Query tokens are treated the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/thread_pool.h"
#include "corvasta/error.h"
#include "corvasta/record.h"
#include "quant/two_bit_scan.h"

namespace corvasta::quant {

// One row per record: its tokens.
using TokenRows = std::span<const TokenVectors* const>;

// Packs the codes of one token into `out` (bytes_per_token bytes, zeroed here): component j
// (j < min(len, thresholds/3)) gets 0 when x <= t1, 1 when x <= t2, 2 when x <= t3, else 3
// (NaN: 3), in bits 2*(j mod 4) of byte j div 4.
void quantize_two_bit(std::span<const float> token, std::span<const float> thresholds, std::size_t bytes_per_token,
                      std::uint8_t* out) noexcept;

class TwoBitQuantizer {
public:
    // Thresholds per component from the tokens that have it (t1, t2, t3 at n/4, n/2, 3n/4 of
    // the sorted values; a component no token has gets 0, 0, 0), then encodes every token.
    static TwoBitQuantizer train(std::span<const DenseVector* const> tokens, std::size_t dimension,
                                 std::uint64_t rescore_multiplier);
    static TwoBitQuantizer from_params(std::vector<float> thresholds, std::uint64_t rescore_multiplier);
    void rebuild_codes(std::span<const DenseVector* const> tokens);

    std::size_t dimension() const noexcept { return thresholds_.size() / 3; }
    std::size_t bytes_per_token() const noexcept { return (dimension() + 3) / 4; }
    std::size_t token_count() const noexcept;
    std::uint64_t rescore_multiplier() const noexcept { return rescore_multiplier_; }
    const std::vector<float>& thresholds() const noexcept { return thresholds_; }
    const std::vector<std::uint8_t>& codes() const noexcept { return codes_; }

private:
    void encode(std::span<const DenseVector* const> tokens);

    std::vector<float> thresholds_;  // 3 per component
    std::vector<std::uint8_t> codes_;
    std::size_t token_count_ = 0;  // kept apart from codes_, which are empty when D = 0
    std::uint64_t rescore_multiplier_ = 4;
};

class MultiVectorQuantizedIndex {
public:
    // Trains on every token of `rows` (flattened in row order) and encodes them.
    static MultiVectorQuantizedIndex build(TokenRows rows, std::size_t dimension, std::uint64_t rescore_multiplier);
    // Keeps the thresholds; recomputes codes and row ranges from `rows`.
    void rebuild(TokenRows rows);

    // Sum over query tokens of the best integer code product with the row's tokens, summed in
    // 64 bits; 0 for an empty query, a row without tokens or D = 0. `encoded_query` holds
    // `query_tokens` tokens of bytes_per_token bytes.
    std::int64_t approx_maxsim(std::span<const std::uint8_t> encoded_query, std::size_t query_tokens,
                               std::size_t row) const;
    // The best min(R, max(k,1) * max(multiplier,1)) rows, best first; nothing for an empty
    // query or an index without rows.
    std::vector<std::uint32_t> search(std::span<const DenseVector> query_tokens, std::uint64_t k) const;

    // The query tokens encoded with the index's thresholds, bytes_per_token bytes each.
    std::vector<std::uint8_t> encode_query(std::span<const DenseVector> query_tokens) const;
    // approx_maxsim of every row (row order): through the scan copy of the codes
    // (two_bit_scan.h), on the shared pool when there are many rows.
    std::vector<std::int64_t> approx_maxsim_rows(std::span<const std::uint8_t> encoded_query,
                                                 std::size_t query_tokens) const;

    std::size_t rows() const noexcept { return ranges_.size(); }
    std::size_t dimension() const noexcept { return q_.dimension(); }
    std::uint64_t rescore_multiplier() const noexcept { return q_.rescore_multiplier(); }
    const TwoBitQuantizer& quantizer() const noexcept { return q_; }
    // (first token, token count) per row.
    const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges() const noexcept { return ranges_; }

    // The parameter file: tag 4, D, multiplier, 3*D thresholds, row count R, R (first, count)
    // pairs; integers little-endian.
    std::vector<std::uint8_t> params_bytes() const;
    // Parameters without codes ("expected two_bit tag (4), got {}" for another tag; counts are
    // checked against the bytes left before anything is reserved).
    static Result<MultiVectorQuantizedIndex> read_params(std::span<const std::uint8_t> bytes);

private:
    void index_rows(TokenRows rows);

    TwoBitQuantizer q_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges_;
    // The codes regrouped for the scan of every row (two_bit_scan.h); made with the codes.
    TwoBitScanLayout scan_;
};

}  // namespace corvasta::quant
