// The inner loops of the quantizers, compiled for several instruction sets (AVX-512, AVX2 with
// FMA, or portable code) and made once per process for every kernel level
// (base/cpu_features.h).
//
// Every kernel works on code rows stored back to back (row r of `n` bytes at codes + r * n).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "base/cpu_features.h"

namespace corvasta::quant::kernels {

// Product quantization handles at most this many centroids per slice.
inline constexpr std::size_t kMaxCentroids = 256;
// Centroid counts are padded to a multiple of this for the transposed codebooks.
inline constexpr std::size_t kCentroidLanes = 16;

inline constexpr std::size_t padded_centroids(std::size_t k) noexcept {
    return (k + kCentroidLanes - 1) / kCentroidLanes * kCentroidLanes;
}

struct Kernels {
    // out[r] = sum_i qp[i] * b_r[i]
    void (*dot_u8)(const float* qp, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                   float* out) noexcept = nullptr;
    // out[r] = sum_i (a[i] - w[i] * b_r[i])^2
    void (*l2_u8)(const float* a, const float* w, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                  float* out) noexcept = nullptr;
    // out[r] = sum_i |a[i] - w[i] * b_r[i]|
    void (*l1_u8)(const float* a, const float* w, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                  float* out) noexcept = nullptr;
    // out[r] = number of bits that differ between q and row r (n bytes each).
    void (*hamming)(const std::uint8_t* q, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                    std::uint32_t* out) noexcept = nullptr;
    // Squared distances from x (s floats) to every centroid of a transposed codebook `ct`
    // (s rows of `kpad` floats: component d of centroid c at ct[d * kpad + c]); out gets kpad
    // values. Each distance is accumulated component by component as fma(diff, diff, acc)
    // starting from 0, so every variant gives the same bits.
    void (*pq_distances)(const float* x, std::size_t s, const float* ct, std::size_t kpad,
                         float* out) noexcept = nullptr;
    // For each point p (the s floats at xs[p] + offset): the index of its nearest centroid
    // (distances as above; the lower index wins ties; a NaN distance never wins; 0 when every
    // distance is NaN) written to out[p * out_stride]. Padding columns of `ct` hold NaN.
    // When given, best[p] gets the nearest distance (NaN when every distance is NaN) and
    // second[p] the smallest non-NaN distance of any other centroid (+inf when there is none).
    void (*pq_assign)(const float* const* xs, std::size_t offset, std::size_t points, std::size_t s, const float* ct,
                      std::size_t kpad, std::uint8_t* out, std::size_t out_stride, float* best,
                      float* second) noexcept = nullptr;
    // out[r] = table[0 * k + b_r[0]] + table[1 * k + b_r[1]] + ... in slice order from 0.
    void (*pq_scan)(const float* table, std::size_t k, const std::uint8_t* codes, std::size_t m, std::size_t rows,
                    float* out) noexcept = nullptr;
    std::string_view name = "portable";
};

// The kernels of the dispatch level. Thread-safe.
const Kernels& active() noexcept;
// The kernels of one level.
const Kernels& at(cpu::Level level) noexcept;
// The portable kernels.
const Kernels& portable() noexcept;
// The kernels of every level this processor runs, the portable ones first (for tests
// comparing them).
std::vector<Kernels> available();

}  // namespace corvasta::quant::kernels
