/*
 * Computes the dot product and the squared euclidean distance of two float vectors, in a portable,
 * an AVX2 and an AVX-512 form, and picks a matching pair of them by CPU features. The forms share
 * one scheme: several running sums over blocks, then the leftover elements, then one horizontal
 * sum. They add in different orders, and the fused multiply-adds round once where separate
 * operations round twice, so the same input can give slightly different results from one form to
 * another. The pairs are kept in a table built on first use, which both public functions read.
 */
#include "index/hnsw_kernels.h"

#include "base/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvasta::hnsw {
namespace {

// Eight partial sums: short dependency chains, in a shape compilers vectorise without having
// to reassociate one sum.
float dot_portable(const float* a, const float* b, std::size_t n) noexcept {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) acc[j] += a[i + j] * b[i + j];
    }
    // The leftover 0 to 7 elements go into the first partial sum: with n = 11 the block loop
    // covers 0 to 7 and this one 8 to 10. With n = 0 neither loop runs and the result is 0.
    for (; i < n; ++i) acc[0] += a[i] * b[i];
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

// Same blocking as the dot product, over squared differences. No square root is taken, which
// leaves the order of distances unchanged.
float l2sq_portable(const float* a, const float* b, std::size_t n) noexcept {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) {
            const float d = a[i + j] - b[i + j];
            acc[j] += d * d;
        }
    }
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        acc[0] += d * d;
    }
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

#if defined(__x86_64__)
__attribute__((target("avx2,fma"))) inline float sum8(__m256 v) noexcept {
    // Folds the register in halves: lanes 0-3 plus 4-7, then the upper two sums onto the lower
    // two, then lane 1 onto lane 0, which holds the total.
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    return _mm_cvtss_f32(h);
}

// Four accumulators of eight lanes: 32 floats per round, four independent chains.
__attribute__((target("avx2,fma"))) float dot_avx2(const float* a, const float* b, std::size_t n) noexcept {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        // Unaligned loads, so neither pointer needs more than the alignment of a float.
        s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
        s1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), s1);
        s2 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16), s2);
        s3 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24), s3);
    }
    // At most three rounds of eight remain here. With n = 50, the loop above takes 32 elements,
    // this one 16, and the scalar loop the last 2.
    for (; i + 8 <= n; i += 8) s0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), s0);
    float total = sum8(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    for (; i < n; ++i) total += a[i] * b[i];
    return total;
}

__attribute__((target("avx2,fma"))) float l2sq_avx2(const float* a, const float* b, std::size_t n) noexcept {
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps(), s2 = _mm256_setzero_ps(), s3 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        const __m256 d2 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 16), _mm256_loadu_ps(b + i + 16));
        const __m256 d3 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 24), _mm256_loadu_ps(b + i + 24));
        s0 = _mm256_fmadd_ps(d0, d0, s0);
        s1 = _mm256_fmadd_ps(d1, d1, s1);
        s2 = _mm256_fmadd_ps(d2, d2, s2);
        s3 = _mm256_fmadd_ps(d3, d3, s3);
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        s0 = _mm256_fmadd_ps(d0, d0, s0);
    }
    float total = sum8(_mm256_add_ps(_mm256_add_ps(s0, s1), _mm256_add_ps(s2, s3)));
    // The last 0 to 7 elements are done one by one, since a full eight-lane load would read past
    // the end of the vectors.
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        total += d * d;
    }
    return total;
}

__attribute__((target("avx512f,avx2,fma"))) inline float sum16(__m512 v) noexcept {
    // Through memory: the compiler's own lane extraction warns of an undefined operand.
    alignas(64) float lanes[16];
    // The aligned store needs the 64-byte alignment of the array; its second half starts 32 bytes
    // in, which also suits the aligned 256-bit load.
    _mm512_store_ps(lanes, v);
    return sum8(_mm256_add_ps(_mm256_load_ps(lanes), _mm256_load_ps(lanes + 8)));
}

// Four accumulators of sixteen lanes; the tail is one masked round.
__attribute__((target("avx512f,avx2,fma"))) float dot_avx512(const float* a, const float* b, std::size_t n) noexcept {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
        s1 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16), s1);
        s2 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32), s2);
        s3 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48), s3);
    }
    for (; i + 16 <= n; i += 16) s0 = _mm512_fmadd_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i), s0);
    if (i < n) {
        // One bit per remaining element, 1 to 15 of them: with n = 100, i stops at 96 and the mask
        // is 0b1111. Lanes masked out are read as zero without touching memory, so nothing past
        // the end is accessed and they add nothing to the sum.
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        // Goes to s1 rather than s0, so it need not wait for the chain of the 16-wide loop.
        s1 = _mm512_fmadd_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i), s1);
    }
    return sum16(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}

__attribute__((target("avx512f,avx2,fma"))) float l2sq_avx512(const float* a, const float* b, std::size_t n) noexcept {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps(), s2 = _mm512_setzero_ps(), s3 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 64 <= n; i += 64) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
        const __m512 d2 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 32), _mm512_loadu_ps(b + i + 32));
        const __m512 d3 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 48), _mm512_loadu_ps(b + i + 48));
        s0 = _mm512_fmadd_ps(d0, d0, s0);
        s1 = _mm512_fmadd_ps(d1, d1, s1);
        s2 = _mm512_fmadd_ps(d2, d2, s2);
        s3 = _mm512_fmadd_ps(d3, d3, s3);
    }
    for (; i + 16 <= n; i += 16) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        s0 = _mm512_fmadd_ps(d0, d0, s0);
    }
    if (i < n) {
        const __mmask16 m = static_cast<__mmask16>((1u << (n - i)) - 1u);
        // Both loads use the same mask, so the unused lanes subtract zero from zero.
        const __m512 d = _mm512_sub_ps(_mm512_maskz_loadu_ps(m, a + i), _mm512_maskz_loadu_ps(m, b + i));
        s1 = _mm512_fmadd_ps(d, d, s1);
    }
    return sum16(_mm512_add_ps(_mm512_add_ps(s0, s1), _mm512_add_ps(s2, s3)));
}
#endif

// Tries the widest form first; both functions of a pair come from the same form. Other
// architectures compile only the portable pair.
WalkKernels make(const cpu::Features& f) noexcept {
#if defined(__x86_64__)
    // AVX-512F alone is not enough: these kernels finish in sum8, which is compiled for AVX2 and
    // FMA.
    if (f.avx512f && f.avx2 && f.fma) return {&dot_avx512, &l2sq_avx512, "avx512"};
    if (f.avx2 && f.fma) return {&dot_avx2, &l2sq_avx2, "avx2"};
#endif
    (void)f;
    return {&dot_portable, &l2sq_portable, "portable"};
}

const cpu::PerLevel<WalkKernels>& by_level() noexcept {
    // A function-local static is initialised once, even when several threads make the first call
    // together.
    static const cpu::PerLevel<WalkKernels> table(make);
    return table;
}

}  // namespace

const WalkKernels& walk_kernels() noexcept { return by_level().active(); }

// Looks up the pair of a given level instead of the active one, so that a particular form can be
// requested.
const WalkKernels& walk_kernels(cpu::Level level) noexcept { return by_level().at(level); }

}  // namespace corvasta::hnsw
