// Quantized copies of the default dense vectors: one code row per record, compared with a
// query far more cheaply than the vectors themselves. A search asks the codes for the best
// few rows and scores only those records exactly.
//
// Three methods: scalar (one byte per component, per-component min/max), binary (one sign
// bit per component, Hamming distance) and product quantization (m slices, each coded by
// its nearest of K centroids trained by k-means, approximate Euclidean distance through a
// per-query table). The parameters persist in a small file (params_bytes / read_params);
// the codes never do: they are rebuilt from the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "base/thread_pool.h"
#include "corvasta/error.h"
#include "corvasta/metric.h"
#include "corvasta/quantization.h"

namespace corvasta::quant {

// Vectors to train on or encode: each points at `dimension` floats.
using VectorRefs = std::span<const float* const>;

class ScalarQuantizer {
public:
    // Trains min/max per component on `vectors` (at least one) and encodes them.
    static ScalarQuantizer train(VectorRefs vectors, std::size_t dimension, std::uint64_t rescore_multiplier,
                                 ThreadPool* pool = nullptr);
    // Parameters without codes (the file's min and max; scale recomputed).
    static ScalarQuantizer from_params(std::vector<float> min, std::vector<float> max,
                                       std::uint64_t rescore_multiplier);
    void rebuild_codes(VectorRefs vectors, ThreadPool* pool = nullptr);

    // Decoded-row score under `metric` (higher is better) over the common prefix.
    float approximate_score(std::span<const float> query, std::size_t row, DistanceMetric metric) const;
    // (row, approximate score) pairs, best first: min(count, max(c,1) * max(multiplier,1)).
    // The query must have `dimension` components (else nothing).
    std::vector<std::pair<std::uint32_t, float>> search_with_metric(std::span<const float> query, std::uint64_t c,
                                                                    DistanceMetric metric) const;

    std::size_t dimension() const noexcept { return min_.size(); }
    std::size_t count() const noexcept;
    std::uint64_t rescore_multiplier() const noexcept { return rescore_multiplier_; }
    const std::vector<float>& min() const noexcept { return min_; }
    const std::vector<float>& max() const noexcept { return max_; }
    const std::vector<float>& scale() const noexcept { return scale_; }
    const std::vector<std::uint8_t>& codes() const noexcept { return codes_; }

private:
    std::vector<float> min_, max_, scale_;
    std::vector<std::uint8_t> codes_;  // count x dimension
    std::uint64_t rescore_multiplier_ = 10;
    // Sum of squares of each decoded row, for cosine scores.
    std::vector<float> row_aux_;
    // Decoding step per component: 1 / scale, or 0 where the scale is 0.
    std::vector<float> step_;
    std::size_t count_ = 0;

    void set_steps();
    void encode_rows(VectorRefs vectors, ThreadPool* pool);
};

// Packs the sign bits of `v`: bit (i mod 8) of byte (i div 8) is set when v[i] > 0.
std::vector<std::uint8_t> binarize_vector(std::span<const float> v);

class BinaryQuantizer {
public:
    BinaryQuantizer(std::size_t dimension, std::uint64_t rescore_multiplier);
    void add_vectors(VectorRefs vectors);
    void rebuild_codes(VectorRefs vectors, ThreadPool* pool = nullptr);
    // (row, Hamming distance) pairs, nearest first: min(count, max(c,1) * max(multiplier,1)).
    std::vector<std::pair<std::uint32_t, std::uint32_t>> search(std::span<const float> query, std::uint64_t c) const;

    std::size_t dimension() const noexcept { return dimension_; }
    std::size_t bytes_per_vector() const noexcept { return bytes_per_vector_; }
    std::size_t count() const noexcept;
    std::uint64_t rescore_multiplier() const noexcept { return rescore_multiplier_; }
    const std::vector<std::uint8_t>& codes() const noexcept { return codes_; }

private:
    std::size_t dimension_ = 0;
    std::size_t bytes_per_vector_ = 0;
    std::vector<std::uint8_t> codes_;
    std::uint64_t rescore_multiplier_ = 10;
    std::size_t count_ = 0;
};

class ProductQuantizer {
public:
    // `config` passed validate_quantization_config; at least one vector.
    static ProductQuantizer train(VectorRefs vectors, std::size_t dimension, const QuantizationConfig& config,
                                  ThreadPool* pool = nullptr);
    // Parameters without codes; codebooks hold m * K * (dimension / m) floats.
    static ProductQuantizer from_params(std::size_t dimension, const QuantizationConfig& config,
                                        std::vector<float> codebooks);
    void rebuild_codes(VectorRefs vectors, ThreadPool* pool = nullptr);
    // m arrays of K squared distances, flattened slice by slice.
    std::vector<float> compute_distance_table(std::span<const float> query) const;
    // (row, approximate squared distance) pairs, nearest first.
    std::vector<std::pair<std::uint32_t, float>> search(std::span<const float> query, std::uint64_t c) const;

    std::size_t dimension() const noexcept { return dimension_; }
    std::size_t num_sub_vectors() const noexcept { return m_; }
    std::size_t num_centroids() const noexcept { return k_; }
    std::size_t sub_dimension() const noexcept { return s_; }
    std::size_t count() const noexcept;
    const QuantizationConfig& config() const noexcept { return config_; }
    // Slice by slice, centroid by centroid, component by component.
    const std::vector<float>& codebooks() const noexcept { return codebooks_; }
    const std::vector<std::uint8_t>& codes() const noexcept { return codes_; }  // count x m

private:
    std::size_t dimension_ = 0, m_ = 0, k_ = 0, s_ = 0;
    QuantizationConfig config_;
    std::vector<float> codebooks_;
    std::vector<std::uint8_t> codes_;
    std::size_t count_ = 0;
    // Per slice, the codebook transposed for the kernels: sub-dimension rows of the centroid
    // count padded to a multiple of 16 (padding columns hold NaN and never win).
    std::vector<float> transposed_;
    std::size_t padded_k_ = 0;

    void set_transposed();
    void encode_rows(VectorRefs vectors, ThreadPool* pool);
};

// One of the three quantizers.
class QuantizedIndex {
public:
    // Trains the configured quantizer on `vectors` (at least one; the config is valid for
    // `dimension`) and encodes them, row i for vectors[i].
    static QuantizedIndex build(VectorRefs vectors, std::size_t dimension, const QuantizationConfig& config,
                                ThreadPool* pool = nullptr);
    // Keeps the parameters, replaces the codes.
    void rebuild_codes(VectorRefs vectors, ThreadPool* pool = nullptr);
    // The candidate rows for a pool of `c` records, best first (scalar: by `metric`; binary
    // and product: by their own distances). A query of another length gives nothing.
    std::vector<std::uint32_t> search_candidates_with_metric(std::span<const float> query, std::uint64_t c,
                                                             DistanceMetric metric) const;

    std::size_t count() const noexcept;
    std::size_t dimension() const noexcept;
    // The configuration the parameters describe (method, multiplier, product fields).
    QuantizationConfig config() const;
    // Bytes held by the codes.
    std::size_t code_bytes() const noexcept;

    // The parameter file: tag byte (1 scalar, 2 binary, 3 product), then the method's body,
    // integers little-endian.
    std::vector<std::uint8_t> params_bytes() const;
    // Parameters without codes. A malformed file is an Io error with the file's messages
    // ("unknown quantization tag: {}", the product checks); a short one is an end-of-file Io
    // error. Every count is checked against the bytes left before anything is reserved.
    static Result<QuantizedIndex> read_params(std::span<const std::uint8_t> bytes);

    const std::variant<ScalarQuantizer, BinaryQuantizer, ProductQuantizer>& quantizer() const noexcept { return q_; }

private:
    explicit QuantizedIndex(std::variant<ScalarQuantizer, BinaryQuantizer, ProductQuantizer> q) : q_(std::move(q)) {}
    std::variant<ScalarQuantizer, BinaryQuantizer, ProductQuantizer> q_;
};

}  // namespace corvasta::quant
