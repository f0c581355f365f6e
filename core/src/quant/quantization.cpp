/*
 * Names the quantization methods, checks product settings against a vector dimension and picks a
 * default slice count.
 */
#include "corvasta/quantization.h"

#include <string>

namespace corvasta {

std::string_view quantization_method_name(QuantizationConfig::Method method) noexcept {
    switch (method) {
        case QuantizationConfig::Method::Scalar:
            return "scalar";
        case QuantizationConfig::Method::Binary:
            return "binary";
        case QuantizationConfig::Method::Product:
            return "product";
    }
    // Reached only by a value outside the enum, which is named as scalar.
    return "scalar";
}

Status validate_quantization_config(const QuantizationConfig& config, std::uint64_t dimension) {
    if (config.method != QuantizationConfig::Method::Product) return {};
    const std::uint64_t m = config.num_sub_vectors;
    if (m == 0) return CorvastaError::invalid_format("num_sub_vectors must be greater than 0");
    // The zero test above must come first, since a remainder by zero is undefined.
    if (dimension % m != 0) {
        return CorvastaError::invalid_format("dimension (" + std::to_string(dimension) +
                                             ") must be divisible by num_sub_vectors (" + std::to_string(m) + ")");
    }
    if (config.num_centroids < 1 || config.num_centroids > 256) {
        return CorvastaError::invalid_format("num_centroids must be between 1 and 256");
    }
    return {};
}

std::uint64_t default_product_num_sub_vectors(std::uint64_t dimension) noexcept {
    // The largest divisor in the list wins: 100 is not a multiple of 16 or 12, so it gives 10,
    // while 7 gives 1.
    for (std::uint64_t m : {16u, 12u, 10u, 8u, 6u, 4u, 3u, 2u}) {
        if (dimension % m == 0) return m;
    }
    return 1;
}

}  // namespace corvasta
