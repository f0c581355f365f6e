// The distance kernels of the HNSW graph walk: the inner product and the squared euclidean
// distance of two float vectors, in single precision, vectorised for the running processor.
//
// They differ from the general kernels in model/simd_kernels.h in what the walk needs: the
// result comes back as a float (no double to convert per call) and the sum is split over
// several independent accumulators, so that a long vector is not one chain of dependent
// multiply-adds. The graph picks its kernel once, at construction; a call is then one
// indirect call.
#pragma once

#include <cstddef>

#include "base/cpu_features.h"

namespace corvasta::hnsw {

using WalkKernel = float (*)(const float* a, const float* b, std::size_t n) noexcept;

struct WalkKernels {
    WalkKernel dot = nullptr;   // sum of a[i] * b[i]
    WalkKernel l2sq = nullptr;  // sum of (a[i] - b[i])^2
    const char* name = "portable";
};

// The kernels of the dispatch level (base/cpu_features.h): AVX-512, AVX2 with FMA, or
// portable code. Thread-safe; the kernels of every level are made once.
const WalkKernels& walk_kernels() noexcept;

// The kernels of one level (for tests that compare the levels).
const WalkKernels& walk_kernels(cpu::Level level) noexcept;

}  // namespace corvasta::hnsw
