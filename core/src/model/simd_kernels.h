// The SIMD distance kernels of the running processor, looked up once per process for every
// kernel level.
//
// Internal to the core: DistanceMetric::score and the HNSW graph both compute their
// distances through these pointers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/cpu_features.h"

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

// The kernels of the dispatch level (base/cpu_features.h). Thread-safe; the lookup for every
// level runs once.
const Kernels& kernels() noexcept;
// The kernels of one level (for tests that compare the levels).
const Kernels& kernels(cpu::Level level) noexcept;

// Sum of |a[i] - b[i]| over n elements (the kernel library has no single-precision L1 kernel).
using L1Kernel = float (*)(const float* a, const float* b, std::size_t n) noexcept;

// The L1 kernel of the dispatch level, vectorised where the level allows. Thread-safe.
L1Kernel l1_kernel() noexcept;
L1Kernel l1_kernel(cpu::Level level) noexcept;

}  // namespace corvasta::simd
