// The SIMD distance kernels of the running processor, looked up once per process.
//
// Internal to the core: DistanceMetric::score and the HNSW graph both compute their
// distances through these pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvasta::simd {

// A dense single-precision kernel: (a, b, element count, result). The result is written in
// double precision.
using DenseKernel = void (*)(const void* a, const void* b, unsigned long long n, double* result);

struct Kernels {
    DenseKernel cos = nullptr;   // 1 - cosine similarity, clamped at 0
    DenseKernel dot = nullptr;   // inner product
    DenseKernel l2sq = nullptr;  // squared euclidean distance
    // The instruction set the cosine kernel was chosen for (for diagnostics).
    std::string_view capability = "serial";
};

// The kernels chosen for this processor. Thread-safe; the lookup runs once.
const Kernels& kernels() noexcept;

// Sum of |a[i] - b[i]| over n elements (the kernel library has no single-precision L1 kernel).
using L1Kernel = float (*)(const float* a, const float* b, std::size_t n) noexcept;

// The L1 kernel vectorised for the running processor where it can be. Thread-safe.
L1Kernel l1_kernel() noexcept;

inline float l1_distance(const float* a, const float* b, std::size_t n) noexcept {
    return l1_kernel()(a, b, n);
}

}  // namespace corvasta::simd
