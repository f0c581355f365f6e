// The inner products behind exact MaxSim: a block of query tokens against the tokens of one
// record, reduced to the best score per query token, made once per process for every kernel
// level.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace corvasta::token_kernels {

// For query tokens q[0..nq) (contiguous, `len` floats each) and record tokens d[0..nd) (each
// pointing at `len` floats): best[a] = max(best[a], dot(q_a, d_b) * scale[b]) over b, or the
// plain dot products when `scale` is null. A NaN product never raises best[a].
using BlockKernel = void (*)(const float* q, std::size_t nq, const float* const* d, const float* scale,
                             std::size_t nd, std::size_t len, float* best) noexcept;

// out[b] = 1 / sqrt(sum of squares of d_b), or 0 when that sum is 0.
using InvNormKernel = void (*)(const float* const* d, std::size_t nd, std::size_t len, float* out) noexcept;

struct Kernels {
    std::string_view name;
    BlockKernel block;
    InvNormKernel inv_norms;
};

// The kernels of the dispatch level (base/cpu_features.h).
const Kernels& kernels() noexcept;

// The kernels of every level this processor runs, best last (for tests and benchmarks).
std::span<const Kernels> available_kernels() noexcept;

}  // namespace corvasta::token_kernels
