/*
 * Finds, for each query token, its largest dot product with the tokens of a record, and computes
 * the inverse norms that can serve as per-token scales. A portable, an AVX2 and an AVX-512 version
 * share one contract, and callers reach the one for the running CPU through kernels(). The block
 * functions only ever raise the values in best, so the caller sets the starting values and may
 * spread a record over several calls. The vector versions work on small tiles of query by record
 * tokens, reduce each tile to one score per lane and merge the lanes into best at the end of each
 * query group. Sums are added in a different order in each version, so their last bits can differ.
 */
#include "query/maxsim_kernels.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <limits>

#include "base/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvasta::token_kernels {
namespace {

// A block of four query tokens against four record tokens; the last token of either side
// stands in for missing ones (a repeated score changes no maximum).
constexpr std::size_t kQ = 4;

#if defined(__x86_64__)
// Query tokens lie one after another, len floats each. With nq 6 and a0 4 the rows are tokens 4,
// 5, 5, 5. nq must not be 0, since nq - 1 would wrap around; the callers return early for that.
void gather_rows(const float* q, std::size_t nq, std::size_t a0, std::size_t len, const float* (&rows)[kQ]) noexcept {
    for (std::size_t i = 0; i < kQ; ++i) rows[i] = q + std::min(a0 + i, nq - 1) * len;
}
#endif

// Record tokens come through pointers and need not be adjacent. The scale is clamped to the same
// index as the token, so a repeated token keeps its own scale, and a null scale gives 1. With nd
// 3, b0 2 and N 2, both slots hold token 2. nd must not be 0.
template <std::size_t N>
void gather_tokens(const float* const* d, const float* scale, std::size_t nd, std::size_t b0, const float* (&tok)[N],
                   float (&sc)[N]) noexcept {
    for (std::size_t i = 0; i < N; ++i) {
        const std::size_t b = std::min(b0 + i, nd - 1);
        tok[i] = d[b];
        sc[i] = scale ? scale[b] : 1.0f;
    }
}

// best[a] takes the lanes that hold query token a (lane l: token l % 4) when they are larger.
template <std::size_t Lanes>
void merge_lanes(const float* lanes, std::size_t a0, std::size_t nq, float* best) noexcept {
    // The second bound drops the lanes of repeated query tokens, which would otherwise write past
    // best. For i = 1 and eight lanes, lanes 1 and 5 are compared with the value already in best.
    for (std::size_t i = 0; i < kQ && a0 + i < nq; ++i) {
        float m = best[a0 + i];
        for (std::size_t l = i; l < Lanes; l += kQ) {
            if (lanes[l] > m) m = lanes[l];
        }
        best[a0 + i] = m;
    }
}

// --- portable -------------------------------------------------------------------------------

float dot_portable(const float* a, const float* b, std::size_t n) noexcept {
    // Eight separate sums let the loop be vectorised without changing the order of additions
    // within a sum. For n = 19 two rounds cover 16 values and the last three go into s[0].
    float s[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) s[j] += a[i + j] * b[i + j];
    }
    for (; i < n; ++i) s[0] += a[i] * b[i];
    return ((s[0] + s[1]) + (s[2] + s[3])) + ((s[4] + s[5]) + (s[6] + s[7]));
}

// The reference form of the contract: best is read as well as written, and with nd 0 it stays as
// it was. A NaN score fails the comparison and never replaces a maximum.
void block_portable(const float* q, std::size_t nq, const float* const* d, const float* scale, std::size_t nd,
                    std::size_t len, float* best) noexcept {
    for (std::size_t a = 0; a < nq; ++a) {
        const float* qa = q + a * len;
        float m = best[a];
        for (std::size_t b = 0; b < nd; ++b) {
            float s = dot_portable(qa, d[b], len);
            if (scale) s *= scale[b];
            if (s > m) m = s;
        }
        best[a] = m;
    }
}

void inv_norms_portable(const float* const* d, std::size_t nd, std::size_t len, float* out) noexcept {
    for (std::size_t b = 0; b < nd; ++b) {
        const float ss = dot_portable(d[b], d[b], len);
        // A zero token gets 0 instead of infinity, so its scaled scores become 0 and not infinity
        // times 0, which is NaN. The token (3, 4) has a squared sum of 25 and gets 0.2.
        out[b] = ss == 0.0f ? 0.0f : 1.0f / std::sqrt(ss);
    }
}

#if defined(__x86_64__)

// GCC 12's AVX-512 intrinsics start some results from an undefined register, which it then
// reports as possibly uninitialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

// --- AVX2 + FMA: four query tokens x two record tokens, eight lanes -------------------------

__attribute__((target("avx2,fma"))) inline __m256 tail_load256(const float* p, __m256i mask) noexcept {
    // Lanes whose mask is off are set to zero and their memory is not touched, so the load may
    // start less than eight floats before the end of a token.
    return _mm256_maskload_ps(p, mask);
}

// Sums each of v[0..8) (v[2a + b]) into one lane: lane 4c + m holds the sum of v[2m + c].
__attribute__((target("avx2,fma"))) inline __m256 reduce8(const __m256 (&v)[8]) noexcept {
    // Three rounds of adding halves. The first folds each register to four values, with v[2i] in
    // the low half and v[2i + 1] in the high half; the next two fold within the halves. The sum
    // for query token 2 and record token 1, v[5], lands in lane 4 * 1 + 2 = 6, so each half holds
    // one record token against all four query tokens.
    __m256 w[4];
    for (int i = 0; i < 4; ++i) {
        w[i] = _mm256_add_ps(_mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x20),
                             _mm256_permute2f128_ps(v[2 * i], v[2 * i + 1], 0x31));
    }
    __m256 x[2];
    for (int j = 0; j < 2; ++j) {
        x[j] = _mm256_add_ps(_mm256_shuffle_ps(w[2 * j], w[2 * j + 1], 0x44),
                             _mm256_shuffle_ps(w[2 * j], w[2 * j + 1], 0xEE));
    }
    return _mm256_add_ps(_mm256_shuffle_ps(x[0], x[1], 0x88), _mm256_shuffle_ps(x[0], x[1], 0xDD));
}

// acc[2a + b] gathers query token a against record token b, the layout reduce8 expects. Eight sums
// and six inputs fit into the sixteen AVX registers, which is what bounds the tile at four by two.
__attribute__((target("avx2,fma"), always_inline)) inline void step_avx2(__m256 (&acc)[8], __m256 d0, __m256 d1,
                                                                        __m256 q0, __m256 q1, __m256 q2,
                                                                        __m256 q3) noexcept {
    acc[0] = _mm256_fmadd_ps(q0, d0, acc[0]);
    acc[1] = _mm256_fmadd_ps(q0, d1, acc[1]);
    acc[2] = _mm256_fmadd_ps(q1, d0, acc[2]);
    acc[3] = _mm256_fmadd_ps(q1, d1, acc[3]);
    acc[4] = _mm256_fmadd_ps(q2, d0, acc[4]);
    acc[5] = _mm256_fmadd_ps(q2, d1, acc[5]);
    acc[6] = _mm256_fmadd_ps(q3, d0, acc[6]);
    acc[7] = _mm256_fmadd_ps(q3, d1, acc[7]);
}

__attribute__((target("avx2,fma"))) void block_avx2(const float* q, std::size_t nq, const float* const* d,
                                                    const float* scale, std::size_t nd, std::size_t len,
                                                    float* best) noexcept {
    // Both gather functions compute a count minus one, so empty sides must leave here. best stays
    // unchanged, as in the portable version.
    if (nq == 0 || nd == 0) return;
    const std::size_t full = len / 8, rest = len % 8;
    alignas(32) std::int32_t mask_bits[8];
    // For len 19 rest is 3, so the first three lanes are on and the other five off.
    for (std::size_t i = 0; i < 8; ++i) mask_bits[i] = i < rest ? -1 : 0;
    const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask_bits));
    for (std::size_t a0 = 0; a0 < nq; a0 += kQ) {
        const float* qa[kQ];
        gather_rows(q, nq, a0, len, qa);
        // Starts below every score, and the caller's best comes in only at merge_lanes. Starting
        // from 0 would lift query tokens whose scores are all negative.
        __m256 best_lanes = _mm256_set1_ps(-std::numeric_limits<float>::infinity());
        for (std::size_t b0 = 0; b0 < nd; b0 += 2) {
            const float* db[2];
            float sc[2];
            gather_tokens(d, scale, nd, b0, db, sc);
            __m256 acc[8];
            for (auto& x : acc) x = _mm256_setzero_ps();
            std::size_t o = 0;
            for (std::size_t k = 0; k < full; ++k, o += 8) {
                step_avx2(acc, _mm256_loadu_ps(db[0] + o), _mm256_loadu_ps(db[1] + o), _mm256_loadu_ps(qa[0] + o),
                          _mm256_loadu_ps(qa[1] + o), _mm256_loadu_ps(qa[2] + o), _mm256_loadu_ps(qa[3] + o));
            }
            // The offset o now stands at 8 * full, the first value the whole steps did not cover.
            // The zeroed lanes add nothing to the sums.
            if (rest) {
                step_avx2(acc, tail_load256(db[0] + o, tail), tail_load256(db[1] + o, tail),
                          tail_load256(qa[0] + o, tail), tail_load256(qa[1] + o, tail), tail_load256(qa[2] + o, tail),
                          tail_load256(qa[3] + o, tail));
            }
            __m256 s = reduce8(acc);
            if (scale) {
                // The scales follow the lane order of reduce8: the low four lanes belong to the
                // first record token and the high four to the second.
                s = _mm256_mul_ps(s, _mm256_setr_ps(sc[0], sc[0], sc[0], sc[0], sc[1], sc[1], sc[1], sc[1]));
            }
            // The operand order matters, because the instruction returns its second operand when
            // either is NaN. Swapped, a NaN would enter the lane and the next number would replace
            // it, losing the earlier maximum.
            best_lanes = _mm256_max_ps(s, best_lanes);  // a NaN in s keeps the old lane
        }
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, best_lanes);
        merge_lanes<8>(lanes, a0, nq, best);
    }
}

__attribute__((target("avx2,fma"))) void inv_norms_avx2(const float* const* d, std::size_t nd, std::size_t len,
                                                        float* out) noexcept {
    // Works in two passes over out: the first stores each token's squared sum there, the second
    // turns the sums into inverse roots in place. out must therefore have room for nd floats.
    const std::size_t full = len / 8, rest = len % 8;
    alignas(32) std::int32_t mask_bits[8];
    for (std::size_t i = 0; i < 8; ++i) mask_bits[i] = i < rest ? -1 : 0;
    const __m256i tail = _mm256_load_si256(reinterpret_cast<const __m256i*>(mask_bits));
    for (std::size_t b = 0; b < nd; ++b) {
        const float* p = d[b];
        __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
        std::size_t k = 0;
        // Two sums are kept so that consecutive steps need not wait for each other. For len 27 one
        // double step covers 16 values, the single step the next 8 and the masked load the last 3.
        for (; k + 2 <= full; k += 2) {
            const __m256 x0 = _mm256_loadu_ps(p + 8 * k), x1 = _mm256_loadu_ps(p + 8 * k + 8);
            s0 = _mm256_fmadd_ps(x0, x0, s0);
            s1 = _mm256_fmadd_ps(x1, x1, s1);
        }
        if (k < full) {
            const __m256 x0 = _mm256_loadu_ps(p + 8 * k);
            s0 = _mm256_fmadd_ps(x0, x0, s0);
        }
        if (rest) {
            const __m256 x = tail_load256(p + 8 * full, tail);
            s1 = _mm256_fmadd_ps(x, x, s1);
        }
        const __m256 s = _mm256_add_ps(s0, s1);
        // Folds eight lanes to four, then two, then one.
        __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
        h = _mm_add_ps(h, _mm_movehl_ps(h, h));
        h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
        out[b] = _mm_cvtss_f32(h);
    }
    std::size_t b = 0;
    const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
    for (; b + 8 <= nd; b += 8) {
        const __m256 ss = _mm256_loadu_ps(out + b);
        const __m256 inv = _mm256_div_ps(one, _mm256_sqrt_ps(ss));
        // Clears the lanes whose sum is exactly 0, where the division gave infinity. The
        // comparison is false for NaN, so a NaN sum stays NaN, as in the scalar loop below.
        _mm256_storeu_ps(out + b, _mm256_andnot_ps(_mm256_cmp_ps(ss, zero, _CMP_EQ_OQ), inv));
    }
    for (; b < nd; ++b) out[b] = out[b] == 0.0f ? 0.0f : 1.0f / std::sqrt(out[b]);
}

// --- AVX-512: four query tokens x four record tokens, sixteen lanes -------------------------

// Sums each of v[0..16) (v[4a + b]) into one lane: lane 4c + m holds the sum of v[4m + c].
__attribute__((target("avx512f"))) inline __m512 reduce16(const __m512 (&v)[16]) noexcept {
    // The same folding as reduce8 with one more round: the first two rounds move whole 128-bit
    // blocks until block c of x[j] holds the four partial sums of v[4j + c], and the last two add
    // inside the blocks. v[6], query token 1 against record token 2, ends in lane 4 * 2 + 1 = 9.
    __m512 w[8];
    for (int i = 0; i < 8; ++i) {
        w[i] = _mm512_add_ps(_mm512_shuffle_f32x4(v[2 * i], v[2 * i + 1], 0x44),
                             _mm512_shuffle_f32x4(v[2 * i], v[2 * i + 1], 0xEE));
    }
    __m512 x[4];
    for (int j = 0; j < 4; ++j) {
        x[j] = _mm512_add_ps(_mm512_shuffle_f32x4(w[2 * j], w[2 * j + 1], 0x88),
                             _mm512_shuffle_f32x4(w[2 * j], w[2 * j + 1], 0xDD));
    }
    __m512 y[2];
    for (int k = 0; k < 2; ++k) {
        y[k] = _mm512_add_ps(_mm512_shuffle_ps(x[2 * k], x[2 * k + 1], 0x44),
                             _mm512_shuffle_ps(x[2 * k], x[2 * k + 1], 0xEE));
    }
    return _mm512_add_ps(_mm512_shuffle_ps(y[0], y[1], 0x88), _mm512_shuffle_ps(y[0], y[1], 0xDD));
}

__attribute__((target("avx512f"), always_inline)) inline void step_avx512(__m512 (&acc)[16], __m512 d0, __m512 d1,
                                                                         __m512 d2, __m512 d3, __m512 q0, __m512 q1,
                                                                         __m512 q2, __m512 q3) noexcept {
    // acc[4a + b] gathers query token a against record token b, as reduce16 expects. Sixteen sums
    // and eight inputs use 24 of the 32 AVX-512 registers.
    const __m512 qs[4] = {q0, q1, q2, q3};
    for (int i = 0; i < 4; ++i) {
        acc[4 * i + 0] = _mm512_fmadd_ps(qs[i], d0, acc[4 * i + 0]);
        acc[4 * i + 1] = _mm512_fmadd_ps(qs[i], d1, acc[4 * i + 1]);
        acc[4 * i + 2] = _mm512_fmadd_ps(qs[i], d2, acc[4 * i + 2]);
        acc[4 * i + 3] = _mm512_fmadd_ps(qs[i], d3, acc[4 * i + 3]);
    }
}

__attribute__((target("avx512f"))) void block_avx512(const float* q, std::size_t nq, const float* const* d,
                                                     const float* scale, std::size_t nd, std::size_t len,
                                                     float* best) noexcept {
    if (nq == 0 || nd == 0) return;
    const std::size_t full = len / 16, rest = len % 16;
    // One bit for each leftover float: rest 3 gives binary 111. The masked loads zero the other
    // lanes without reading their memory.
    const __mmask16 tail = static_cast<__mmask16>((1u << rest) - 1u);
    // Lane l of a reduced block belongs to record token l / 4.
    const __m512i token_of_lane = _mm512_setr_epi32(0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2, 3, 3, 3, 3);
    for (std::size_t a0 = 0; a0 < nq; a0 += kQ) {
        const float* qa[kQ];
        gather_rows(q, nq, a0, len, qa);
        __m512 best_lanes = _mm512_set1_ps(-std::numeric_limits<float>::infinity());
        // With nd 5 the second round holds token 4 four times; the repeated scores leave the
        // maxima unchanged.
        for (std::size_t b0 = 0; b0 < nd; b0 += 4) {
            const float* db[4];
            float sc[4];
            gather_tokens(d, scale, nd, b0, db, sc);
            __m512 acc[16];
            for (auto& x : acc) x = _mm512_setzero_ps();
            std::size_t o = 0;
            for (std::size_t k = 0; k < full; ++k, o += 16) {
                step_avx512(acc, _mm512_loadu_ps(db[0] + o), _mm512_loadu_ps(db[1] + o), _mm512_loadu_ps(db[2] + o),
                            _mm512_loadu_ps(db[3] + o), _mm512_loadu_ps(qa[0] + o), _mm512_loadu_ps(qa[1] + o),
                            _mm512_loadu_ps(qa[2] + o), _mm512_loadu_ps(qa[3] + o));
            }
            if (rest) {
                step_avx512(acc, _mm512_maskz_loadu_ps(tail, db[0] + o), _mm512_maskz_loadu_ps(tail, db[1] + o),
                            _mm512_maskz_loadu_ps(tail, db[2] + o), _mm512_maskz_loadu_ps(tail, db[3] + o),
                            _mm512_maskz_loadu_ps(tail, qa[0] + o), _mm512_maskz_loadu_ps(tail, qa[1] + o),
                            _mm512_maskz_loadu_ps(tail, qa[2] + o), _mm512_maskz_loadu_ps(tail, qa[3] + o));
            }
            __m512 s = reduce16(acc);
            if (scale) {
                // The cast leaves the upper twelve lanes undefined. That does no harm, because
                // token_of_lane picks only from lanes 0 to 3, where the four scales are.
                s = _mm512_mul_ps(s, _mm512_permutexvar_ps(token_of_lane, _mm512_castps128_ps512(_mm_loadu_ps(sc))));
            }
            best_lanes = _mm512_max_ps(s, best_lanes);  // a NaN in s keeps the old lane
        }
        alignas(64) float lanes[16];
        _mm512_store_ps(lanes, best_lanes);
        merge_lanes<16>(lanes, a0, nq, best);
    }
}

__attribute__((target("avx512f"))) void inv_norms_avx512(const float* const* d, std::size_t nd, std::size_t len,
                                                         float* out) noexcept {
    // Squared sums go into out first and are inverted there afterwards. For len 50, full is 3 and
    // rest is 2: a double step covers 32 values, a single step 16 and the masked load 2.
    const std::size_t full = len / 16, rest = len % 16;
    const __mmask16 tail = static_cast<__mmask16>((1u << rest) - 1u);
    for (std::size_t b = 0; b < nd; ++b) {
        const float* p = d[b];
        __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
        std::size_t k = 0;
        for (; k + 2 <= full; k += 2) {
            const __m512 x0 = _mm512_loadu_ps(p + 16 * k), x1 = _mm512_loadu_ps(p + 16 * k + 16);
            s0 = _mm512_fmadd_ps(x0, x0, s0);
            s1 = _mm512_fmadd_ps(x1, x1, s1);
        }
        if (k < full) {
            const __m512 x0 = _mm512_loadu_ps(p + 16 * k);
            s0 = _mm512_fmadd_ps(x0, x0, s0);
        }
        if (rest) {
            const __m512 x = _mm512_maskz_loadu_ps(tail, p + 16 * full);
            s1 = _mm512_fmadd_ps(x, x, s1);
        }
        out[b] = _mm512_reduce_add_ps(_mm512_add_ps(s0, s1));
    }
    std::size_t b = 0;
    const __m512 one = _mm512_set1_ps(1.0f);
    // The mask lets this loop handle the last partial group too, without a scalar remainder. For
    // nd 20 the second round has n 4 and mask 0xF; for n 16 the shift is done in 32 bits and gives
    // 0xFFFF.
    for (; b < nd; b += 16) {
        const std::size_t n = std::min<std::size_t>(16, nd - b);
        const __mmask16 m = static_cast<__mmask16>((1u << n) - 1u);
        const __m512 ss = _mm512_maskz_loadu_ps(m, out + b);
        // The unordered comparison counts NaN as nonzero, so a NaN sum stays NaN, while a zero sum
        // takes the 0 that the masked division puts into lanes switched off.
        const __mmask16 nonzero = _mm512_cmp_ps_mask(ss, _mm512_setzero_ps(), _CMP_NEQ_UQ);
        const __m512 inv = _mm512_maskz_div_ps(nonzero, one, _mm512_sqrt_ps(ss));
        _mm512_mask_storeu_ps(out + b, m, inv);
    }
}

#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

#endif  // __x86_64__

// The widest set the features allow wins, so the order of the tests matters. AVX2 is taken only
// together with FMA, because its functions are compiled for both; running them without either
// would be an illegal instruction.
Kernels make(const cpu::Features& f) noexcept {
#if defined(__x86_64__)
    if (f.avx512f) return Kernels{"avx512", &block_avx512, &inv_norms_avx512};
    if (f.avx2 && f.fma) return Kernels{"avx2", &block_avx2, &inv_norms_avx2};
#endif
    (void)f;
    return Kernels{"portable", &block_portable, &inv_norms_portable};
}

// Built on the first call and kept until the program ends. The language makes that first
// initialisation of a local static thread-safe, so no separate setup call is needed.
const cpu::PerLevel<Kernels>& table() noexcept {
    static const cpu::PerLevel<Kernels> t(make);
    return t;
}

}  // namespace

const Kernels& kernels() noexcept { return table().active(); }

std::span<const Kernels> available_kernels() noexcept { return table().supported(); }

}  // namespace corvasta::token_kernels
