/*
 * Builds a table of distance-function pointers for each cpu::Level and hands out entries from it.
 * The cosine, dot and squared L2 kernels come from SimSIMD, limited to the instruction sets that
 * the level includes and the processor reports; the L1 kernels are written here in portable, AVX2
 * and AVX-512 form. The first accessor call builds the table through by_level(), and later calls
 * only look things up in it.
 */
#include "model/simd_kernels.h"

#include <array>
#include <cmath>
#include <type_traits>

#include <simsimd/simsimd.h>

#include "base/cpu_features.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace corvasta::simd {
namespace {

// find_kernel casts through an untyped pointer, which would hide a changed signature; this check
// turns such a change into a build error.
static_assert(std::is_same_v<DenseKernel, simsimd_metric_dense_punned_t>,
              "DenseKernel must match the kernel library's dense kernel type");

// The kernel library's instruction sets that a level includes.
simsimd_capability_t capabilities_at(cpu::Level level) noexcept {
    // Serial is part of the mask at every level, so there is a plain fallback when the processor
    // has none of the wider sets.
    unsigned mask = simsimd_cap_serial_k;
    switch (level) {
        case cpu::Level::portable:
            break;
        case cpu::Level::avx2:
            mask |= simsimd_cap_haswell_k;
            break;
        case cpu::Level::neon:
            mask |= simsimd_cap_neon_k | simsimd_cap_neon_f16_k | simsimd_cap_neon_bf16_k | simsimd_cap_neon_i8_k;
            break;
        case cpu::Level::avx512:
        case cpu::Level::sve:
            mask = simsimd_cap_any_k;
            break;
    }
    // The mask is only an upper limit. Intersecting it with what the processor reports means that
    // asking for avx512 on an AVX2 machine still yields kernels it can run.
    return static_cast<simsimd_capability_t>(simsimd_capabilities() & mask);
}

DenseKernel find_kernel(simsimd_metric_kind_t kind, simsimd_capability_t supported, simsimd_capability_t* used) {
    simsimd_kernel_punned_t kernel = nullptr;
    // The allowed set is left open, so supported alone narrows the choice. The instruction set of
    // the chosen kernel comes back through used.
    simsimd_find_kernel_punned(kind, simsimd_datatype_f32_k, supported, simsimd_cap_any_k, &kernel, used);
    // The kernel table is type-punned; going through void(*)() states that on purpose.
    return reinterpret_cast<DenseKernel>(reinterpret_cast<void (*)()>(kernel));
}

// The names are string literals, so the returned view stays valid for the life of the program.
// Sets not listed, such as the NEON half-precision ones, read as "simd".
std::string_view capability_name(simsimd_capability_t cap) noexcept {
    switch (cap) {
        case simsimd_cap_haswell_k:
            return "haswell (AVX2)";
        case simsimd_cap_skylake_k:
            return "skylake (AVX-512)";
        case simsimd_cap_ice_k:
            return "ice lake (AVX-512)";
        case simsimd_cap_genoa_k:
            return "genoa (AVX-512 BF16)";
        case simsimd_cap_sapphire_k:
            return "sapphire rapids (AVX-512 FP16)";
        case simsimd_cap_turin_k:
            return "turin (AVX-512)";
        case simsimd_cap_neon_k:
            return "neon";
        case simsimd_cap_sve_k:
            return "sve";
        case simsimd_cap_serial_k:
            return "serial";
        default:
            return "simd";
    }
}

// Eight independent partial sums: short dependency chains, and a shape compilers vectorise
// without reassociating a single sum.
float l1_portable(const float* a, const float* b, std::size_t n) noexcept {
    float acc[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        for (std::size_t j = 0; j < 8; ++j) acc[j] += std::fabs(a[i + j] - b[i + j]);
    }
    // The tail goes into the first partial sum: for n = 19, two blocks cover 16 elements and the
    // last 3 land in acc[0].
    for (; i < n; ++i) acc[0] += std::fabs(a[i] - b[i]);
    return ((acc[0] + acc[1]) + (acc[2] + acc[3])) + ((acc[4] + acc[5]) + (acc[6] + acc[7]));
}

#if defined(__x86_64__)
// May be called only on a processor with AVX2, which make_l1 checks. For n = 27 the loops take 16,
// then 8, then 3 single elements.
__attribute__((target("avx2"))) float l1_avx2(const float* a, const float* b, std::size_t n) noexcept {
    // -0.0f has only the sign bit set, so andnot with it clears the sign and gives the absolute
    // value.
    const __m256 sign = _mm256_set1_ps(-0.0f);
    __m256 s0 = _mm256_setzero_ps(), s1 = _mm256_setzero_ps();
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8));
        s0 = _mm256_add_ps(s0, _mm256_andnot_ps(sign, d0));
        s1 = _mm256_add_ps(s1, _mm256_andnot_ps(sign, d1));
    }
    for (; i + 8 <= n; i += 8) {
        const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i));
        s0 = _mm256_add_ps(s0, _mm256_andnot_ps(sign, d0));
    }
    const __m256 s = _mm256_add_ps(s0, s1);
    // Folds eight lanes into one: the upper half onto the lower gives four, the next step two, the
    // last a single sum.
    __m128 h = _mm_add_ps(_mm256_castps256_ps128(s), _mm256_extractf128_ps(s, 1));
    h = _mm_add_ps(h, _mm_movehl_ps(h, h));
    h = _mm_add_ss(h, _mm_shuffle_ps(h, h, 1));
    float total = _mm_cvtss_f32(h);
    for (; i < n; ++i) total += std::fabs(a[i] - b[i]);
    return total;
}

__attribute__((target("avx512f"))) float l1_avx512(const float* a, const float* b, std::size_t n) noexcept {
    __m512 s0 = _mm512_setzero_ps(), s1 = _mm512_setzero_ps();
    std::size_t i = 0;
    for (; i + 32 <= n; i += 32) {
        const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(a + i), _mm512_loadu_ps(b + i));
        const __m512 d1 = _mm512_sub_ps(_mm512_loadu_ps(a + i + 16), _mm512_loadu_ps(b + i + 16));
        s0 = _mm512_add_ps(s0, _mm512_abs_ps(d0));
        s1 = _mm512_add_ps(s1, _mm512_abs_ps(d1));
    }
    if (i < n) {
        const std::size_t rest = n - i;
        // Masked-off lanes are not read and load as zero, so the tail needs no scalar loop and
        // does not touch memory past the end. For n = 53, rest is 21: m0 takes 16 lanes and m1 =
        // (1 << 5) - 1 = 0x1F the other 5.
        const __mmask16 m0 = rest >= 16 ? __mmask16(0xFFFF) : __mmask16((1u << rest) - 1u);
        const __m512 d0 = _mm512_sub_ps(_mm512_maskz_loadu_ps(m0, a + i), _mm512_maskz_loadu_ps(m0, b + i));
        s0 = _mm512_add_ps(s0, _mm512_abs_ps(d0));
        if (rest > 16) {
            const __mmask16 m1 = __mmask16((1u << (rest - 16)) - 1u);
            const __m512 d1 = _mm512_sub_ps(_mm512_maskz_loadu_ps(m1, a + i + 16),
                                            _mm512_maskz_loadu_ps(m1, b + i + 16));
            s1 = _mm512_add_ps(s1, _mm512_abs_ps(d1));
        }
    }
    alignas(64) float lanes[16];
    _mm512_store_ps(lanes, _mm512_add_ps(s0, s1));
    float total = 0;
    for (float x : lanes) total += x;
    return total;
}
#endif

L1Kernel make_l1(const cpu::Features& f) noexcept {
#if defined(__x86_64__)
    // The widest set is tested first, since a processor with AVX-512 normally reports AVX2 as
    // well.
    if (f.avx512f) return &l1_avx512;
    if (f.avx2) return &l1_avx2;
#endif
    (void)f;
    return &l1_portable;
}

Kernels make_kernels(cpu::Level level) noexcept {
    Kernels out;
    const simsimd_capability_t supported = capabilities_at(level);
    simsimd_capability_t used = simsimd_cap_serial_k;
    out.cos = find_kernel(simsimd_metric_cos_k, supported, &used);
    // Must come before the next look-up, because each find_kernel call overwrites used and the
    // name is meant to describe the cosine kernel.
    out.capability = capability_name(used);
    out.dot = find_kernel(simsimd_metric_dot_k, supported, &used);
    out.l2sq = find_kernel(simsimd_metric_l2sq_k, supported, &used);
    return out;
}

struct ByLevel {
    std::array<Kernels, cpu::kLevelCount> dense;
    cpu::PerLevel<L1Kernel> l1{make_l1};
    ByLevel() noexcept {
        // The slot is the numeric value of the level, and kernels(level) indexes the same way, so
        // the levels must run from 0 to kLevelCount - 1 without gaps.
        for (std::size_t i = 0; i < cpu::kLevelCount; ++i) dense[i] = make_kernels(static_cast<cpu::Level>(i));
    }
};

const ByLevel& by_level() noexcept {
    // A function-local static is initialised once even when several threads arrive together, and
    // references into it stay valid after the call.
    static const ByLevel table;
    return table;
}

}  // namespace

const Kernels& kernels() noexcept { return kernels(cpu::level()); }

// The index is not range-checked, so level must be one of the real enumerators.
const Kernels& kernels(cpu::Level level) noexcept { return by_level().dense[static_cast<std::size_t>(level)]; }

L1Kernel l1_kernel() noexcept { return by_level().l1.active(); }

L1Kernel l1_kernel(cpu::Level level) noexcept { return by_level().l1.at(level); }

}  // namespace corvasta::simd
