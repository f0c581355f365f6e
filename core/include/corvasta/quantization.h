// Quantized copies of the vectors, used to pre-select search candidates cheaply before they
// are scored exactly: scalar (8 bits per component), binary (1 bit) and product quantization
// of the default dense vectors, and two-bit quantization of multi-vector spaces.
#pragma once

#include <cstdint>
#include <string_view>

#include "corvasta/error.h"

namespace corvasta {

struct QuantizationConfig {
    enum class Method : std::uint8_t { Scalar = 0, Binary = 1, Product = 2 };

    Method method = Method::Scalar;
    // Each search keeps max(c, 1) * max(rescore_multiplier, 1) code rows for exact scoring.
    std::uint64_t rescore_multiplier = 10;
    // Product quantization only.
    std::uint64_t num_sub_vectors = 0;  // m: slices per vector; must divide the dimension
    std::uint64_t num_centroids = 256;  // K: 1..256 centroids per slice
    std::uint64_t training_iterations = 20;

    static QuantizationConfig scalar(std::uint64_t rescore_multiplier = 10) {
        return {Method::Scalar, rescore_multiplier, 0, 256, 20};
    }
    static QuantizationConfig binary(std::uint64_t rescore_multiplier = 10) {
        return {Method::Binary, rescore_multiplier, 0, 256, 20};
    }
    static QuantizationConfig product(std::uint64_t num_sub_vectors, std::uint64_t num_centroids = 256,
                                      std::uint64_t training_iterations = 20,
                                      std::uint64_t rescore_multiplier = 10) {
        return {Method::Product, rescore_multiplier, num_sub_vectors, num_centroids, training_iterations};
    }

    friend bool operator==(const QuantizationConfig&, const QuantizationConfig&) = default;
};

// "scalar", "binary" or "product".
std::string_view quantization_method_name(QuantizationConfig::Method method) noexcept;

// Only product quantization has conditions: m > 0 ("num_sub_vectors must be greater than 0"),
// m divides the dimension ("dimension ({}) must be divisible by num_sub_vectors ({})") and
// 1 <= K <= 256 ("num_centroids must be between 1 and 256"); all InvalidFormat, in that order.
Status validate_quantization_config(const QuantizationConfig& config, std::uint64_t dimension);

// The first of 16, 12, 10, 8, 6, 4, 3, 2 that divides the dimension, else 1.
std::uint64_t default_product_num_sub_vectors(std::uint64_t dimension) noexcept;

}  // namespace corvasta
