/*
 * Scores a query against packed byte codes and finds nearest centroids in a codebook, with one
 * implementation per instruction set. The row kernels (dot, L2, L1, Hamming) take rows of n bytes
 * laid end to end and write one result per row. The codebook kernels compute squared distances to
 * centroids, pick the nearest, or sum lookup-table entries selected by codes. The routines keep no
 * state between calls; the one shared object is a table of function pointers, built on first use
 * from the CPU features of a level. Callers get a Kernels from that table and call through it, so
 * a routine compiled for an instruction set is reached through the feature checks in make.
 */
#include "quant/quant_kernels.h"

#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

// GCC 12 reports the placeholder operands inside its own AVX-512 reduction and masked-load
// intrinsics as uninitialised (a false positive of the headers).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace corvasta::quant::kernels {
namespace {

// --- portable -----------------------------------------------------------------------------

void dot_u8_portable(const float* qp, const std::uint8_t* codes, std::size_t n, std::size_t rows, float* out) noexcept {
    // Eight separate partial sums let the compiler use vector registers, because it may not
    // reorder additions into a single float sum by itself. With n = 19, two blocks cover elements
    // 0 to 15 and the last three go into acc[0]; n = 0 gives 0 for the row.
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) acc[j] += qp[i + j] * static_cast<float>(b[i + j]);
        }
        for (; i < n; ++i) acc[0] += qp[i] * static_cast<float>(b[i]);
        // The partial sums are joined pairwise in a fixed order. The vector versions split the
        // elements over more lanes, so the same row can differ in its last bits from one level to
        // another.
        out[r] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    }
}

// Sums the squares of a[i] - w[i] * code, so a and w carry the query and the scale of each
// dimension and the codes stay raw bytes. With a = 10, w = 0.5 and code 12 the difference is 4 and
// the term is 16.
void l2_u8_portable(const float* a, const float* w, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                    float* out) noexcept {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) {
                const float d = a[i + j] - w[i + j] * static_cast<float>(b[i + j]);
                acc[j] += d * d;
            }
        }
        for (; i < n; ++i) {
            const float d = a[i] - w[i] * static_cast<float>(b[i]);
            acc[0] += d * d;
        }
        out[r] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    }
}

// Has the same inputs and block layout as l2_u8_portable, but adds absolute differences: a = 2, w
// = 0.5 and code 12 give |2 - 6| = 4.
void l1_u8_portable(const float* a, const float* w, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                    float* out) noexcept {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8) {
            for (std::size_t j = 0; j < 8; ++j) acc[j] += std::fabs(a[i + j] - w[i + j] * static_cast<float>(b[i + j]));
        }
        for (; i < n; ++i) acc[0] += std::fabs(a[i] - w[i] * static_cast<float>(b[i]));
        out[r] = ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
    }
}

// Goes through memcpy because the byte pointer may have no 8-byte alignment and a cast would break
// the aliasing rules. Byte order does not matter to the callers here: both operands are loaded the
// same way and the set bits of their XOR are then counted.
inline std::uint64_t load_u64(const std::uint8_t* p) noexcept {
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Counts differing bits: XOR leaves a 1 where query and code disagree. Whole words are taken first
// and the remaining n % 8 bytes one by one, so nothing is read past the end of a row.
void hamming_portable(const std::uint8_t* q, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                      std::uint32_t* out) noexcept {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        std::uint64_t d = 0;
        std::size_t i = 0;
        for (; i + 8 <= n; i += 8)
            d += static_cast<std::uint64_t>(__builtin_popcountll(load_u64(q + i) ^ load_u64(b + i)));
        for (; i < n; ++i) d += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(q[i] ^ b[i])));
        out[r] = static_cast<std::uint32_t>(d);
    }
}

// The codebook is transposed: row d of ct holds coordinate d of kpad centroids. Each coordinate of
// x therefore updates the whole output row before the next one is read, which suits vector code.
// Because out is the running sum, it must not overlap x or ct.
void pq_distances_portable(const float* x, std::size_t s, const float* ct, std::size_t kpad, float* out) noexcept {
    for (std::size_t c = 0; c < kpad; ++c) out[c] = 0.0f;
    for (std::size_t d = 0; d < s; ++d) {
        const float xd = x[d];
        const float* row = ct + d * kpad;
        for (std::size_t c = 0; c < kpad; ++c) {
            const float diff = xd - row[c];
            // std::fma rounds once, like the fused instructions of the vector versions. These add
            // the same terms in the same order, so the distances match across levels and so do the
            // centroids chosen from them; a plain multiply and add could break ties differently.
            out[c] = std::fma(diff, diff, out[c]);
        }
    }
}

// The lowest index of the smallest non-NaN value (0 when all are NaN), and optionally that
// value (NaN when all are NaN) and the smallest non-NaN value at any other index (+inf when
// there is none).
std::uint32_t pick_nearest(const float* d, std::size_t k, float* best, float* second) noexcept {
    const float inf = std::numeric_limits<float>::infinity();
    // k stands for "no number seen yet". An infinite starting value alone would not do, as a real
    // distance of +inf is not less than it and would go unpicked.
    std::size_t pick = k;
    float value = inf, next = inf;
    for (std::size_t c = 0; c < k; ++c) {
        const float v = d[c];
        if (std::isnan(v)) continue;
        if (pick == k) {
            pick = c;
            value = v;
        } else if (v < value) {
            // The old minimum becomes the runner-up. For {5, NaN, 2, 2} the pick moves from index
            // 0 to 2 with next = 5; the second 2 is not below the minimum, so index 2 stays and
            // next drops to 2.
            next = value;
            pick = c;
            value = v;
        } else if (v < next) {
            next = v;
        }
    }
    if (best) *best = pick == k ? std::numeric_limits<float>::quiet_NaN() : value;
    if (second) *second = next;
    return pick == k ? 0u : static_cast<std::uint32_t>(pick);
}

void pq_assign_portable(const float* const* xs, std::size_t offset, std::size_t points, std::size_t s, const float* ct,
                        std::size_t kpad, std::uint8_t* out, std::size_t out_stride, float* best,
                        float* second) noexcept {
    // A fixed stack buffer, so kpad must not exceed kMaxCentroids. All kpad columns compete for
    // the pick, so a column that is mere filler has to hold values that lose, such as NaN, which
    // pick_nearest skips.
    float dist[kMaxCentroids];
    for (std::size_t p = 0; p < points; ++p) {
        pq_distances_portable(xs[p] + offset, s, ct, kpad, dist);
        // out_stride spaces the results out, so that one call can fill a single column of a
        // row-major code matrix. The index is stored in a byte and must stay below 256; best and
        // second are optional and are indexed by point without a stride.
        out[p * out_stride] = static_cast<std::uint8_t>(
            pick_nearest(dist, kpad, best ? best + p : nullptr, second ? second + p : nullptr));
    }
}

void pq_scan_portable(const float* table, std::size_t k, const std::uint8_t* codes, std::size_t m, std::size_t rows,
                      float* out) noexcept {
    std::size_t r = 0;
    // Eight rows at a time: eight independent chains of additions.
    for (; r + 8 <= rows; r += 8) {
        // The table is m consecutive blocks of k floats, and byte j of a row selects an entry in
        // block j. With k = 4, codes {3, 1} add table[3] and table[5]. A code of k or more would
        // read from a later block or past the table.
        const std::uint8_t* b = codes + r * m;
        float a[8] = {0, 0, 0, 0, 0, 0, 0, 0};
        const float* t = table;
        for (std::size_t j = 0; j < m; ++j, t += k) {
            for (std::size_t i = 0; i < 8; ++i) a[i] += t[b[i * m + j]];
        }
        for (std::size_t i = 0; i < 8; ++i) out[r + i] = a[i];
    }
    // The leftover rows add their entries in the same order j = 0 to m - 1 as the blocks of eight,
    // so a row's score does not depend on its position in the scan.
    for (; r < rows; ++r) {
        const std::uint8_t* b = codes + r * m;
        float a = 0.0f;
        for (std::size_t j = 0; j < m; ++j) a += table[j * k + b[j]];
        out[r] = a;
    }
}

#if defined(__x86_64__)

// --- POPCNT -------------------------------------------------------------------------------

__attribute__((target("popcnt"))) void hamming_popcnt(const std::uint8_t* q, const std::uint8_t* codes, std::size_t n,
                                                      std::size_t rows, std::uint32_t* out) noexcept {
    if (n == 48) {  // 384 dimensions: six words, unrolled
        // The query is copied once into a local array. Since q is a byte pointer, the compiler
        // must otherwise assume that writing out[r] could change it and reload it for each row.
        std::uint64_t qw[6];
        std::memcpy(qw, q, sizeof qw);
        for (std::size_t r = 0; r < rows; ++r) {
            const std::uint8_t* b = codes + r * n;
            std::uint64_t d = 0;
            for (std::size_t i = 0; i < 6; ++i)
                d += static_cast<std::uint64_t>(__builtin_popcountll(qw[i] ^ load_u64(b + 8 * i)));
            out[r] = static_cast<std::uint32_t>(d);
        }
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        // Four counters keep the additions independent, so one popcount need not wait for the sum
        // of the previous one. With n = 45, one 32-byte block is followed by one word into d0 and
        // five single bytes into d1.
        std::uint64_t d0 = 0, d1 = 0, d2 = 0, d3 = 0;
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            d0 += static_cast<std::uint64_t>(__builtin_popcountll(load_u64(q + i) ^ load_u64(b + i)));
            d1 += static_cast<std::uint64_t>(__builtin_popcountll(load_u64(q + i + 8) ^ load_u64(b + i + 8)));
            d2 += static_cast<std::uint64_t>(__builtin_popcountll(load_u64(q + i + 16) ^ load_u64(b + i + 16)));
            d3 += static_cast<std::uint64_t>(__builtin_popcountll(load_u64(q + i + 24) ^ load_u64(b + i + 24)));
        }
        for (; i + 8 <= n; i += 8)
            d0 += static_cast<std::uint64_t>(__builtin_popcountll(load_u64(q + i) ^ load_u64(b + i)));
        for (; i < n; ++i) d1 += static_cast<std::uint64_t>(__builtin_popcount(static_cast<unsigned>(q[i] ^ b[i])));
        out[r] = static_cast<std::uint32_t>((d0 + d1) + (d2 + d3));
    }
}

// --- AVX2 + FMA ---------------------------------------------------------------------------

#define CV_AVX2 __attribute__((target("avx2,fma")))

// Loads exactly eight bytes, so a block ending at the last byte of the codes reads nothing beyond
// it. The bytes are widened as unsigned, which keeps 200 as 200.0, and a float holds each of the
// 256 values exactly.
CV_AVX2 inline __m256 u8x8_avx2(const std::uint8_t* p) noexcept {
    return _mm256_cvtepi32_ps(_mm256_cvtepu8_epi32(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p))));
}

// Folds the upper half onto the lower until one lane is left. Lanes 1 to 8 become {6, 8, 10, 12},
// then 16 and 20, then 36.
CV_AVX2 inline float hsum_avx2(__m256 v) noexcept {
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_movehdup_ps(h));
    return _mm_cvtss_f32(h);
}

// Four accumulators are used because a fused multiply-add takes several cycles and a single chain
// would wait for each result. With n = 45, one block of 32 is followed by one of 8 into s0, and
// the last 5 elements are added as scalars after the reduction.
CV_AVX2 void dot_u8_avx2(const float* qp, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                         float* out) noexcept {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            s0 = _mm256_fmadd_ps(u8x8_avx2(b + i), _mm256_loadu_ps(qp + i), s0);
            s1 = _mm256_fmadd_ps(u8x8_avx2(b + i + 8), _mm256_loadu_ps(qp + i + 8), s1);
            s2 = _mm256_fmadd_ps(u8x8_avx2(b + i + 16), _mm256_loadu_ps(qp + i + 16), s2);
            s3 = _mm256_fmadd_ps(u8x8_avx2(b + i + 24), _mm256_loadu_ps(qp + i + 24), s3);
        }
        for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(u8x8_avx2(b + i), _mm256_loadu_ps(qp + i), s0);
        float t = hsum_avx2(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
        for (; i < n; ++i) t += qp[i] * static_cast<float>(b[i]);
        out[r] = t;
    }
}

// Follows the block structure of dot_u8_avx2 with two fused steps per group: fnmadd forms a - w *
// code with one rounding, then fmadd adds the square.
CV_AVX2 void l2_u8_avx2(const float* a, const float* w, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                        float* out) noexcept {
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
        std::size_t i = 0;
        for (; i + 32 <= n; i += 32) {
            const __m256 d0 = _mm256_fnmadd_ps(_mm256_loadu_ps(w + i), u8x8_avx2(b + i), _mm256_loadu_ps(a + i));
            const __m256 d1 =
                _mm256_fnmadd_ps(_mm256_loadu_ps(w + i + 8), u8x8_avx2(b + i + 8), _mm256_loadu_ps(a + i + 8));
            const __m256 d2 =
                _mm256_fnmadd_ps(_mm256_loadu_ps(w + i + 16), u8x8_avx2(b + i + 16), _mm256_loadu_ps(a + i + 16));
            const __m256 d3 =
                _mm256_fnmadd_ps(_mm256_loadu_ps(w + i + 24), u8x8_avx2(b + i + 24), _mm256_loadu_ps(a + i + 24));
            s0 = _mm256_fmadd_ps(d0, d0, s0);
            s1 = _mm256_fmadd_ps(d1, d1, s1);
            s2 = _mm256_fmadd_ps(d2, d2, s2);
            s3 = _mm256_fmadd_ps(d3, d3, s3);
        }
        for (; i + 8 <= n; i += 8) {
            const __m256 d0 = _mm256_fnmadd_ps(_mm256_loadu_ps(w + i), u8x8_avx2(b + i), _mm256_loadu_ps(a + i));
            s0 = _mm256_fmadd_ps(d0, d0, s0);
        }
        float t = hsum_avx2(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
        for (; i < n; ++i) {
            const float d = a[i] - w[i] * static_cast<float>(b[i]);
            t += d * d;
        }
        out[r] = t;
    }
}

CV_AVX2 void l1_u8_avx2(const float* a, const float* w, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                        float* out) noexcept {
    // -0.0f has just the sign bit set, so andnot with this mask clears the sign of a lane and
    // yields its absolute value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
        std::size_t i = 0;
        for (; i + 16 <= n; i += 16) {
            const __m256 d0 = _mm256_fnmadd_ps(_mm256_loadu_ps(w + i), u8x8_avx2(b + i), _mm256_loadu_ps(a + i));
            const __m256 d1 =
                _mm256_fnmadd_ps(_mm256_loadu_ps(w + i + 8), u8x8_avx2(b + i + 8), _mm256_loadu_ps(a + i + 8));
            s0 = _mm256_add_ps(s0, _mm256_andnot_ps(sign, d0));
            s1 = _mm256_add_ps(s1, _mm256_andnot_ps(sign, d1));
        }
        for (; i + 8 <= n; i += 8) {
            const __m256 d0 = _mm256_fnmadd_ps(_mm256_loadu_ps(w + i), u8x8_avx2(b + i), _mm256_loadu_ps(a + i));
            s0 = _mm256_add_ps(s0, _mm256_andnot_ps(sign, d0));
        }
        float t = hsum_avx2(_mm256_add_ps(s0, s1));
        for (; i < n; ++i) t += std::fabs(a[i] - w[i] * static_cast<float>(b[i]));
        out[r] = t;
    }
}

// Distances to the centroids [base, base + 8 * G) of a transposed codebook, in G registers.
template <int G>
CV_AVX2 inline void pq_acc_avx2(const float* x, std::size_t s, const float* ct, std::size_t kpad, std::size_t base,
                                __m256* acc) noexcept {
    // The sums stay in registers over all s coordinates instead of going through memory as in the
    // portable loop. This is why the codebook is processed in slices: eight sums plus the two
    // working values fit in the 16 registers AVX2 offers.
    for (int g = 0; g < G; ++g) acc[g] = _mm256_setzero_ps();
    for (std::size_t d = 0; d < s; ++d) {
        const __m256 xd = _mm256_set1_ps(x[d]);
        // A row is kpad floats long whatever the slice width, so the stride uses kpad and base
        // merely shifts the start within the row.
        const float* row = ct + d * kpad + base;
        for (int g = 0; g < G; ++g) {
            const __m256 diff = _mm256_sub_ps(xd, _mm256_loadu_ps(row + 8 * g));
            acc[g] = _mm256_fmadd_ps(diff, diff, acc[g]);
        }
    }
}

// One pass over up to 64 centroids starting at `base`: stores the distances, or folds them
// into the running per-lane minimum (value and index).
template <int G>
CV_AVX2 inline void pq_pass_avx2(const float* x, std::size_t s, const float* ct, std::size_t kpad, std::size_t base,
                                 float* out, __m256& best, __m256i& best_idx) noexcept {
    __m256 acc[G];
    pq_acc_avx2<G>(x, s, ct, kpad, base, acc);
    // A non-null out selects the storing mode, in which best and best_idx are left untouched.
    if (out) {
        for (int g = 0; g < G; ++g) _mm256_storeu_ps(out + base + 8 * g, acc[g]);
        return;
    }
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int g = 0; g < G; ++g) {
        // Take the candidate when it is a number and not >= the best so far (so a number
        // replaces a NaN, and the earlier, lower index keeps a tie).
        const __m256 take =
            _mm256_and_ps(_mm256_cmp_ps(acc[g], best, _CMP_NGE_UQ), _mm256_cmp_ps(acc[g], acc[g], _CMP_ORD_Q));
        // The blend goes lane by lane, so after the last pass each lane has its own minimum and
        // the eight still have to be compared. A best of NaN against a candidate of 3 takes the 3;
        // 3 against 3 keeps the earlier index; a NaN candidate fails the ordered test.
        best = _mm256_blendv_ps(best, acc[g], take);
        const __m256i idx = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(base) + 8 * g));
        // There are only bit casts here, no conversions: the float blend moves the 32-bit indices
        // unchanged under the same mask as the values.
        best_idx = _mm256_castps_si256(_mm256_blendv_ps(_mm256_castsi256_ps(best_idx), _mm256_castsi256_ps(idx), take));
    }
}

CV_AVX2 void pq_run_avx2(const float* x, std::size_t s, const float* ct, std::size_t kpad, float* out, __m256& best,
                         __m256i& best_idx) noexcept {
    // Splits the codebook into slices of 64 columns and one shorter slice. kpad must be a multiple
    // of 16, which leaves 16, 32 or 48 columns, that is 2, 4 or 6 registers; kpad = 112 runs as 64
    // + 48. Other remainders would land in the default case, which handles 16 columns regardless.
    for (std::size_t base = 0; base < kpad; base += 64) {
        switch ((kpad - base) >= 64 ? 8 : (kpad - base) / 8) {
            case 8:
                pq_pass_avx2<8>(x, s, ct, kpad, base, out, best, best_idx);
                break;
            case 6:
                pq_pass_avx2<6>(x, s, ct, kpad, base, out, best, best_idx);
                break;
            case 4:
                pq_pass_avx2<4>(x, s, ct, kpad, base, out, best, best_idx);
                break;
            default:
                pq_pass_avx2<2>(x, s, ct, kpad, base, out, best, best_idx);
                break;
        }
    }
}

CV_AVX2 void pq_distances_avx2(const float* x, std::size_t s, const float* ct, std::size_t kpad, float* out) noexcept {
    // These two are placeholders for the reference parameters; with out set, pq_pass_avx2 returns
    // before it reads them.
    __m256 best = _mm256_setzero_ps();
    __m256i best_idx = _mm256_setzero_si256();
    pq_run_avx2(x, s, ct, kpad, out, best, best_idx);
}

CV_AVX2 void pq_assign_avx2(const float* const* xs, std::size_t offset, std::size_t points, std::size_t s,
                            const float* ct, std::size_t kpad, std::uint8_t* out, std::size_t out_stride,
                            float* best_out, float* second_out) noexcept {
    if (second_out) {  // the runner-up needs every distance
        float dist[kMaxCentroids];
        for (std::size_t p = 0; p < points; ++p) {
            pq_distances_avx2(xs[p] + offset, s, ct, kpad, dist);
            out[p * out_stride] =
                static_cast<std::uint8_t>(pick_nearest(dist, kpad, best_out ? best_out + p : nullptr, second_out + p));
        }
        return;
    }
    for (std::size_t p = 0; p < points; ++p) {
        // Starting from NaN lets the first number win a lane, even +inf. Starting from +inf would
        // reject an infinite distance, as it is not below the best so far, and lose its index.
        __m256 best = _mm256_set1_ps(std::numeric_limits<float>::quiet_NaN());
        __m256i best_idx = _mm256_setzero_si256();
        pq_run_avx2(xs[p] + offset, s, ct, kpad, nullptr, best, best_idx);
        alignas(32) float v[8];
        alignas(32) std::int32_t idx[8];
        _mm256_store_ps(v, best);
        _mm256_store_si256(reinterpret_cast<__m256i*>(idx), best_idx);
        std::int32_t pick = -1;
        float pick_value = 0.0f;
        for (int l = 0; l < 8; ++l) {
            if (std::isnan(v[l])) continue;
            // Lane order is not index order, so ties need the index test. If lane 0 holds its
            // minimum at index 8 and lane 3 the same value at index 3, the pick has to be 3, as in
            // pick_nearest.
            if (pick < 0 || v[l] < pick_value || (v[l] == pick_value && idx[l] < pick)) {
                pick = idx[l];
                pick_value = v[l];
            }
        }
        // When no lane holds a number the result is index 0 with a NaN distance, the same
        // convention as pick_nearest.
        out[p * out_stride] = static_cast<std::uint8_t>(pick < 0 ? 0 : pick);
        if (best_out) best_out[p] = pick < 0 ? std::numeric_limits<float>::quiet_NaN() : pick_value;
    }
}

// --- AVX-512 ------------------------------------------------------------------------------

// How far ahead of the row being scored the scans ask for code bytes.
constexpr std::size_t kPrefetchBytes = 2048;

// The features listed here must agree with the condition in make that installs these functions; a
// feature added here without a check there could execute an instruction the CPU lacks.
#define CV_AVX512 __attribute__((target("avx512f,avx512bw,avx512vl,avx2,fma")))

CV_AVX512 inline __m512 u8x16_avx512(const std::uint8_t* p) noexcept {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))));
}

// Bytes whose mask bit is clear are not accessed and become 0.0, so a short tail can be loaded
// even when the row ends at the edge of readable memory.
CV_AVX512 inline __m512 u8x16_masked_avx512(__mmask16 m, const std::uint8_t* p) noexcept {
    return _mm512_cvtepi32_ps(_mm512_cvtepu8_epi32(_mm_maskz_loadu_epi8(m, p)));
}

CV_AVX512 void dot_u8_avx512(const float* qp, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                             float* out) noexcept {
    const std::size_t tail = n % 16;
    // One bit per leftover element. For n = 100 the tail is 4, the mask is binary 1111 and the
    // body is 96: one block of 64, two steps of 16, then the masked step. A tail of 0 gives an
    // empty mask.
    const __mmask16 tm = static_cast<__mmask16>((1u << tail) - 1u);
    const std::size_t body = n - tail;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
        std::size_t i = 0;
        for (; i + 64 <= body; i += 64) {
            // One request per 64 bytes, the size of an x86 cache line. Near the end of the codes
            // the address lies past the last row, which is tolerable because a prefetch is a hint
            // and does not fault. At 384 bytes per row it runs about five rows ahead.
            _mm_prefetch(reinterpret_cast<const char*>(b + i + kPrefetchBytes), _MM_HINT_T0);
            s0 = _mm512_fmadd_ps(u8x16_avx512(b + i), _mm512_loadu_ps(qp + i), s0);
            s1 = _mm512_fmadd_ps(u8x16_avx512(b + i + 16), _mm512_loadu_ps(qp + i + 16), s1);
            s2 = _mm512_fmadd_ps(u8x16_avx512(b + i + 32), _mm512_loadu_ps(qp + i + 32), s2);
            s3 = _mm512_fmadd_ps(u8x16_avx512(b + i + 48), _mm512_loadu_ps(qp + i + 48), s3);
        }
        for (; i < body; i += 16) s0 = _mm512_fmadd_ps(u8x16_avx512(b + i), _mm512_loadu_ps(qp + i), s0);
        // Here i equals body, as body is a multiple of 16. Both factors are zero in the masked-off
        // lanes, so these add nothing to s1.
        if (tail) s1 = _mm512_fmadd_ps(u8x16_masked_avx512(tm, b + i), _mm512_maskz_loadu_ps(tm, qp + i), s1);
        out[r] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
    }
}

// Adds one group of 16 squared differences to s. It loads full registers from a and w, so it suits
// the body of a row but not the tail, which needs masked loads.
CV_AVX512 inline __m512 l2_step_avx512(const float* a, const float* w, __m512 bf, __m512 s) noexcept {
    const __m512 d = _mm512_fnmadd_ps(_mm512_loadu_ps(w), bf, _mm512_loadu_ps(a));
    return _mm512_fmadd_ps(d, d, s);
}

CV_AVX512 void l2_u8_avx512(const float* a, const float* w, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                            float* out) noexcept {
    const std::size_t tail = n % 16;
    const __mmask16 tm = static_cast<__mmask16>((1u << tail) - 1u);
    const std::size_t body = n - tail;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
        std::size_t i = 0;
        for (; i + 64 <= body; i += 64) {
            _mm_prefetch(reinterpret_cast<const char*>(b + i + kPrefetchBytes), _MM_HINT_T0);
            s0 = l2_step_avx512(a + i, w + i, u8x16_avx512(b + i), s0);
            s1 = l2_step_avx512(a + i + 16, w + i + 16, u8x16_avx512(b + i + 16), s1);
            s2 = l2_step_avx512(a + i + 32, w + i + 32, u8x16_avx512(b + i + 32), s2);
            s3 = l2_step_avx512(a + i + 48, w + i + 48, u8x16_avx512(b + i + 48), s3);
        }
        for (; i < body; i += 16) s0 = l2_step_avx512(a + i, w + i, u8x16_avx512(b + i), s0);
        if (tail) {
            // All three operands are masked: a lane beyond the row computes 0 - 0 * 0 and adds
            // nothing. An unmasked a or w would read past the end of the query arrays.
            const __m512 d = _mm512_fnmadd_ps(_mm512_maskz_loadu_ps(tm, w + i), u8x16_masked_avx512(tm, b + i),
                                              _mm512_maskz_loadu_ps(tm, a + i));
            s1 = _mm512_fmadd_ps(d, d, s1);
        }
        out[r] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
    }
}

// The counterpart of l2_step_avx512 for absolute differences, again for full groups of 16 only.
CV_AVX512 inline __m512 l1_step_avx512(const float* a, const float* w, __m512 bf, __m512 s) noexcept {
    const __m512 d = _mm512_fnmadd_ps(_mm512_loadu_ps(w), bf, _mm512_loadu_ps(a));
    return _mm512_add_ps(s, _mm512_abs_ps(d));
}

CV_AVX512 void l1_u8_avx512(const float* a, const float* w, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                            float* out) noexcept {
    const std::size_t tail = n % 16;
    const __mmask16 tm = static_cast<__mmask16>((1u << tail) - 1u);
    const std::size_t body = n - tail;
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
        std::size_t i = 0;
        for (; i + 64 <= body; i += 64) {
            s0 = l1_step_avx512(a + i, w + i, u8x16_avx512(b + i), s0);
            s1 = l1_step_avx512(a + i + 16, w + i + 16, u8x16_avx512(b + i + 16), s1);
            s2 = l1_step_avx512(a + i + 32, w + i + 32, u8x16_avx512(b + i + 32), s2);
            s3 = l1_step_avx512(a + i + 48, w + i + 48, u8x16_avx512(b + i + 48), s3);
        }
        for (; i < body; i += 16) s0 = l1_step_avx512(a + i, w + i, u8x16_avx512(b + i), s0);
        if (tail) {
            // The same masking as in l2_u8_avx512: lanes past the end hold zero, and their
            // absolute value leaves the sum unchanged.
            const __m512 d = _mm512_fnmadd_ps(_mm512_maskz_loadu_ps(tm, w + i), u8x16_masked_avx512(tm, b + i),
                                              _mm512_maskz_loadu_ps(tm, a + i));
            s1 = _mm512_add_ps(s1, _mm512_abs_ps(d));
        }
        out[r] = _mm512_reduce_add_ps(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
    }
}

// Distances to all centroids of a transposed codebook with G * 16 columns, in G registers.
template <int G>
CV_AVX512 inline void pq_acc_avx512(const float* x, std::size_t s, const float* ct, __m512* acc) noexcept {
    // The row stride comes from G, so the codebook must have exactly G * 16 columns; the
    // dispatchers below choose G from kpad. With G a constant the compiler can unroll the inner
    // loops, and even 16 sums fit in the 32 registers of AVX-512.
    constexpr std::size_t kpad = static_cast<std::size_t>(G) * 16;
    for (int g = 0; g < G; ++g) acc[g] = _mm512_setzero_ps();
    for (std::size_t d = 0; d < s; ++d) {
        const __m512 xd = _mm512_set1_ps(x[d]);
        const float* row = ct + d * kpad;
        for (int g = 0; g < G; ++g) {
            const __m512 diff = _mm512_sub_ps(xd, _mm512_loadu_ps(row + 16 * g));
            acc[g] = _mm512_fmadd_ps(diff, diff, acc[g]);
        }
    }
}

// Keeps the distances in registers until all coordinates are added and then stores them once, so
// out receives G * 16 floats.
template <int G>
CV_AVX512 void pq_distances_avx512_g(const float* x, std::size_t s, const float* ct, float* out) noexcept {
    __m512 acc[G];
    pq_acc_avx512<G>(x, s, ct, acc);
    for (int g = 0; g < G; ++g) _mm512_storeu_ps(out + 16 * g, acc[g]);
}

template <int G>
CV_AVX512 void pq_assign_avx512_g(const float* const* xs, std::size_t offset, std::size_t points, std::size_t s,
                                  const float* ct, std::uint8_t* out, std::size_t out_stride, float* best_out,
                                  float* second_out) noexcept {
    const __m512i lane = _mm512_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
    const __m512 inf = _mm512_set1_ps(std::numeric_limits<float>::infinity());
    for (std::size_t p = 0; p < points; ++p) {
        __m512 acc[G];
        pq_acc_avx512<G>(xs[p] + offset, s, ct, acc);
        // Group 0 seeds the minimum as it is, NaN lanes included; the comparison in the loop lets
        // a later number replace them.
        __m512 best = acc[0];
        __m512i best_idx = lane;
        for (int g = 1; g < G; ++g) {
            // A number not >= the best so far wins: it replaces a NaN, and the lower index
            // keeps a tie.
            const __mmask16 take =
                _mm512_cmp_ps_mask(acc[g], best, _CMP_NGE_UQ) & _mm512_cmp_ps_mask(acc[g], acc[g], _CMP_ORD_Q);
            best = _mm512_mask_mov_ps(best, take, acc[g]);
            best_idx = _mm512_mask_mov_epi32(best_idx, take, _mm512_add_epi32(lane, _mm512_set1_epi32(16 * g)));
        }
        // Lanes left with NaN lose to every number, an infinite distance included.
        const __mmask16 nan = _mm512_cmp_ps_mask(best, best, _CMP_UNORD_Q);
        best = _mm512_mask_mov_ps(best, nan, inf);
        // 1024 is above any real index, which is at most 255, so it marks a NaN lane and still
        // orders behind real ones. If lane 3 is NaN and index 20 holds +inf, both compare equal to
        // the minimum, but 20 beats 1027.
        best_idx = _mm512_mask_add_epi32(best_idx, nan, best_idx, _mm512_set1_epi32(1024));
        const float min_value = _mm512_reduce_min_ps(best);
        const __mmask16 at_min = _mm512_cmp_ps_mask(best, _mm512_set1_ps(min_value), _CMP_EQ_OQ);
        // Among the lanes that hold the minimum the lowest index wins, which gives the same tie
        // rule as pick_nearest. A result of 1024 or more means that there was no number at all.
        const std::uint32_t pick = _mm512_mask_reduce_min_epu32(at_min, best_idx);
        out[p * out_stride] = static_cast<std::uint8_t>(pick >= 1024 ? 0u : pick);
        if (best_out) best_out[p] = pick >= 1024 ? std::numeric_limits<float>::quiet_NaN() : min_value;
        if (second_out) {
            // The smallest number at any other index: the pick masked out, NaN left out (the
            // minimum instruction returns its second operand when either is NaN).
            __m512 next = inf;
            for (int g = 0; g < G; ++g) {
                // Locates the pick as a group and a lane: pick 37 is bit 5 of group 2. In the
                // other groups, or when there was no number, the mask is empty and nothing is
                // hidden.
                const __mmask16 self = pick < 1024 && pick / 16 == static_cast<std::uint32_t>(g)
                                           ? static_cast<__mmask16>(1u << (pick % 16))
                                           : 0;
                // The operand order matters. next starts at +inf and comes second, so a NaN
                // distance returns next unchanged; swapped, the NaN would enter next.
                next = _mm512_min_ps(_mm512_mask_mov_ps(acc[g], self, inf), next);
            }
            second_out[p] = _mm512_reduce_min_ps(next);
        }
    }
}

// Applies X to each group count from 1 to 16, which covers codebooks of 16 to 256 columns. The
// dispatchers expand it into switch cases, turning a run-time size into a template argument.
#define CV_PQ_GROUPS(X) X(1) X(2) X(3) X(4) X(5) X(6) X(7) X(8) X(9) X(10) X(11) X(12) X(13) X(14) X(15) X(16)

CV_AVX512 void pq_distances_avx512(const float* x, std::size_t s, const float* ct, std::size_t kpad,
                                   float* out) noexcept {
    // kpad = 48 selects the three-register version. The division drops a remainder, so kpad must
    // be a multiple of 16, or the chosen version would step through ct with the wrong row length.
    // Counts outside 1 to 16 go to the portable code.
    switch (kpad / 16) {
#define CV_CASE(g) \
    case g:        \
        return pq_distances_avx512_g<g>(x, s, ct, out);
        CV_PQ_GROUPS(CV_CASE)
#undef CV_CASE
        default:
            return pq_distances_portable(x, s, ct, kpad, out);
    }
}

CV_AVX512 void pq_assign_avx512(const float* const* xs, std::size_t offset, std::size_t points, std::size_t s,
                                const float* ct, std::size_t kpad, std::uint8_t* out, std::size_t out_stride,
                                float* best, float* second) noexcept {
    // The same choice of G as in pq_distances_avx512, made once per call and not per point, so the
    // switch costs little when many points are assigned.
    switch (kpad / 16) {
#define CV_CASE(g) \
    case g:        \
        return pq_assign_avx512_g<g>(xs, offset, points, s, ct, out, out_stride, best, second);
        CV_PQ_GROUPS(CV_CASE)
#undef CV_CASE
        default:
            return pq_assign_portable(xs, offset, points, s, ct, kpad, out, out_stride, best, second);
    }
}

// Kept apart from CV_AVX512 because the vector popcount is a separate CPU feature: a processor can
// run the other AVX-512 kernels without it.
#define CV_AVX512_POPCNT __attribute__((target("avx512f,avx512bw,avx512vl,avx512vpopcntdq")))

CV_AVX512_POPCNT void hamming_avx512(const std::uint8_t* q, const std::uint8_t* codes, std::size_t n, std::size_t rows,
                                     std::uint32_t* out) noexcept {
    // Up to six words the scalar instruction is as fast: the memory is the limit there.
    if (n <= 48) return hamming_popcnt(q, codes, n, rows, out);
    const std::size_t tail = n % 64;
    // An empty tail is handled apart because shifting a 64-bit value by 64 is undefined. For n =
    // 100 the tail is 36 bytes, and a shift by 28 leaves 36 ones.
    const __mmask64 tm = tail ? (~std::uint64_t{0} >> (64 - tail)) : 0;
    const std::size_t body = n - tail;
    if (body == 0) {  // up to 512 bits: the query stays in a register
        // At this point n is between 49 and 63. Query and code are loaded under the same mask, so
        // the bytes past n are zero in both and XOR to zero.
        const __m512i qv = _mm512_maskz_loadu_epi8(tm, q);
        for (std::size_t r = 0; r < rows; ++r) {
            const __m512i x = _mm512_xor_si512(qv, _mm512_maskz_loadu_epi8(tm, codes + r * n));
            out[r] = static_cast<std::uint32_t>(_mm512_reduce_add_epi64(_mm512_popcnt_epi64(x)));
        }
        return;
    }
    for (std::size_t r = 0; r < rows; ++r) {
        const std::uint8_t* b = codes + r * n;
        __m512i acc = _mm512_setzero_si512();
        std::size_t i = 0;
        for (; i < body; i += 64) {
            const __m512i x = _mm512_xor_si512(_mm512_loadu_si512(q + i), _mm512_loadu_si512(b + i));
            // The popcount works per 64-bit lane, so eight counts build up side by side and are
            // added together once at the end of the row.
            acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
        }
        if (tail) {
            const __m512i x = _mm512_xor_si512(_mm512_maskz_loadu_epi8(tm, q + i), _mm512_maskz_loadu_epi8(tm, b + i));
            acc = _mm512_add_epi64(acc, _mm512_popcnt_epi64(x));
        }
        out[r] = static_cast<std::uint32_t>(_mm512_reduce_add_epi64(acc));
    }
}

#endif  // __x86_64__

// Fills in a complete set of kernels, so that make can replace single entries and still leave a
// usable function in the rest.
Kernels make_portable() noexcept {
    Kernels k;
    k.dot_u8 = dot_u8_portable;
    k.l2_u8 = l2_u8_portable;
    k.l1_u8 = l1_u8_portable;
    k.hamming = hamming_portable;
    k.pq_distances = pq_distances_portable;
    k.pq_assign = pq_assign_portable;
    k.pq_scan = pq_scan_portable;
    k.name = "portable";
    return k;
}

// The kernels a level's features allow: the widest variant of each.
Kernels make(const cpu::Features& f) noexcept {
    Kernels k = make_portable();
#if defined(__x86_64__)
    // POPCNT is tested by itself, as it does not depend on AVX2. A level with just this feature
    // gets the faster Hamming kernel but still reports the name "portable".
    if (f.popcnt) k.hamming = hamming_popcnt;
    // The blocks run from narrow to wide and later ones overwrite earlier ones, so the order
    // decides the result. pq_scan is not replaced in any of them and stays the portable version at
    // each level.
    if (f.avx2 && f.fma) {
        k.dot_u8 = dot_u8_avx2;
        k.l2_u8 = l2_u8_avx2;
        k.l1_u8 = l1_u8_avx2;
        k.pq_distances = pq_distances_avx2;
        k.pq_assign = pq_assign_avx2;
        k.name = "avx2";
    }
    if (f.avx512f && f.avx512bw && f.avx512vl && f.avx2 && f.fma) {
        k.dot_u8 = dot_u8_avx512;
        k.l2_u8 = l2_u8_avx512;
        k.l1_u8 = l1_u8_avx512;
        k.pq_distances = pq_distances_avx512;
        k.pq_assign = pq_assign_avx512;
        k.name = "avx512";
        // Nested because hamming_avx512 also relies on the F, BW and VL features checked outside.
        // Without vpopcntdq, hamming keeps whatever the POPCNT test chose.
        if (f.avx512vpopcntdq) {
            k.hamming = hamming_avx512;
            k.name = "avx512 vpopcntdq";
        }
    }
#endif
    (void)f;
    return k;
}

// A local static is built on the first call, and the language makes that initialisation
// thread-safe. It also works when another static object asks for kernels during start-up, and the
// table then lives until the program ends, so references into it can be kept.
const cpu::PerLevel<Kernels>& by_level() noexcept {
    static const cpu::PerLevel<Kernels> table(make);
    return table;
}

}  // namespace

const Kernels& active() noexcept { return by_level().active(); }

const Kernels& at(cpu::Level level) noexcept { return by_level().at(level); }

// Copies the supported entries into a vector that belongs to the caller, for instance to run the
// same input through each variant and compare the results.
std::vector<Kernels> available() {
    const auto supported = by_level().supported();
    return {supported.begin(), supported.end()};
}

const Kernels& portable() noexcept { return at(cpu::Level::portable); }

}  // namespace corvasta::quant::kernels
