// Every kernel level this processor runs, through the dispatch: the float distance kernels of
// each level against the portable ones on a table of lengths and inputs, and the dispatch
// capped at each level (the test hook of base/cpu_features.h) for the callers that look their
// kernels up as they run.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "corvasta/metric.h"
#include "index/hnsw_kernels.h"
#include "model/simd_kernels.h"
#include "quant/two_bit.h"

namespace corvasta {
namespace {

using cpu::Level;

// Caps the dispatch for one scope.
class LevelCap {
public:
    explicit LevelCap(Level level) { cpu::cap_level(level); }
    ~LevelCap() { cpu::cap_level(cpu::best_level()); }
    LevelCap(const LevelCap&) = delete;
    LevelCap& operator=(const LevelCap&) = delete;
};

TEST(KernelLevels, SupportedLevelsAscendFromPortableAndTheCapPicksEach) {
    const auto levels = cpu::supported_levels();
    ASSERT_FALSE(levels.empty());
    EXPECT_EQ(levels.front(), Level::portable);
    EXPECT_EQ(levels.back(), cpu::best_level());
    for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_LT(levels[i - 1], levels[i]);
    EXPECT_EQ(cpu::level(), cpu::best_level());
#if defined(__x86_64__)
    for (Level l : levels) EXPECT_TRUE(l == Level::portable || l == Level::avx2 || l == Level::avx512);
#elif defined(__aarch64__)
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(levels[1], Level::neon);
#endif

    for (Level l : levels) {
        LevelCap cap(l);
        EXPECT_EQ(cpu::level(), l) << cpu::name(l);
    }
    EXPECT_EQ(cpu::level(), cpu::best_level());
    {
        // A cap at a level of the other architecture (or one the processor lacks) falls to
        // the best supported level below it.
        LevelCap cap(Level::avx512);
        EXPECT_LE(cpu::level(), Level::avx512);
        EXPECT_NE(std::find(levels.begin(), levels.end(), cpu::level()), levels.end());
    }
}

TEST(KernelLevels, FeaturesOfALevelAreDetectedOnesWithinIt) {
    const cpu::Features& d = cpu::detected();
    const cpu::Features none = cpu::features_at(Level::portable);
    EXPECT_FALSE(none.popcnt || none.avx2 || none.fma || none.bmi2 || none.avx512f || none.avx512bw ||
                 none.avx512vl || none.avx512vbmi || none.avx512vpopcntdq || none.neon || none.sve);
    const cpu::Features avx2 = cpu::features_at(Level::avx2);
    EXPECT_EQ(avx2.avx2, d.avx2);
    EXPECT_EQ(avx2.fma, d.fma);
    EXPECT_FALSE(avx2.avx512f || avx2.avx512bw || avx2.avx512vbmi || avx2.neon);
    const cpu::Features avx512 = cpu::features_at(Level::avx512);
    EXPECT_EQ(avx512.avx512f, d.avx512f);
    EXPECT_EQ(avx512.avx512vpopcntdq, d.avx512vpopcntdq);
    EXPECT_EQ(avx512.avx2, d.avx2);
    const cpu::Features neon = cpu::features_at(Level::neon);
    EXPECT_EQ(neon.neon, d.neon);
    EXPECT_FALSE(neon.sve || neon.avx2);
    EXPECT_EQ(cpu::features_at(Level::sve).sve, d.sve);
}

// The inputs every float kernel is compared on: lengths below, at and past each register
// width and unrolled round, and vectors that are random, zero, equal or large.
enum class Shape { Random, ZeroA, BothZero, Equal, Large };

struct Input {
    std::vector<float> a, b;
    std::string label;
};

std::vector<Input> inputs() {
    std::vector<Input> out;
    std::mt19937 rng(26);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::size_t n : {1u, 2u, 3u, 5u, 7u, 8u, 9u, 15u, 16u, 17u, 31u, 32u, 33u, 47u, 63u, 64u, 65u, 100u, 127u,
                          128u, 129u, 255u, 257u, 384u, 1000u, 1537u}) {
        for (Shape shape : {Shape::Random, Shape::ZeroA, Shape::BothZero, Shape::Equal, Shape::Large}) {
            // One float ahead of the data, so no kernel sees an aligned start.
            Input in;
            in.a.assign(n + 1, 0.0f);
            in.b.assign(n + 1, 0.0f);
            for (std::size_t i = 1; i <= n; ++i) {
                in.a[i] = normal(rng);
                in.b[i] = normal(rng);
                if (shape == Shape::Large) {
                    in.a[i] *= 1e15f;
                    in.b[i] *= 1e15f;
                }
            }
            if (shape == Shape::ZeroA || shape == Shape::BothZero) std::fill(in.a.begin(), in.a.end(), 0.0f);
            if (shape == Shape::BothZero) std::fill(in.b.begin(), in.b.end(), 0.0f);
            if (shape == Shape::Equal) in.b = in.a;
            in.label = "n " + std::to_string(n) + " shape " + std::to_string(static_cast<int>(shape));
            out.push_back(std::move(in));
        }
    }
    return out;
}

struct Magnitudes {
    double dot = 0, sq = 0, l1 = 0;  // sum |a b|, sum (a - b)^2, sum |a - b|
};

Magnitudes magnitudes(const float* a, const float* b, std::size_t n) {
    Magnitudes m;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        m.dot += std::fabs(static_cast<double>(a[i]) * b[i]);
        m.sq += d * d;
        m.l1 += std::fabs(d);
    }
    return m;
}

// Rounding of a single-precision sum of n terms, relative to the sum of their magnitudes.
double tolerance(double magnitude, std::size_t n) {
    return 8.0 * std::numeric_limits<float>::epsilon() * std::sqrt(static_cast<double>(n)) * magnitude;
}

// How far the serial cosine distance may be from another kernel's: its two reciprocal square
// roots are each within 0.18% after their step.
constexpr double kSerialCosine = 4e-3;

// The cosine distance in double precision, with the kernels' zero-norm rules.
double exact_cosine_distance(const float* a, const float* b, std::size_t n) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    if (aa == 0 && bb == 0) return 0;
    if (ab == 0) return 1;
    return std::max(0.0, 1.0 - ab / std::sqrt(aa * bb));
}

TEST(KernelLevels, WalkAndL1KernelsOfEveryLevelMatchThePortableOnes) {
    const hnsw::WalkKernels& walk0 = hnsw::walk_kernels(Level::portable);
    const simd::L1Kernel l10 = simd::l1_kernel(Level::portable);
    const auto all = inputs();
    for (Level level : cpu::supported_levels()) {
        const hnsw::WalkKernels& walk = hnsw::walk_kernels(level);
        const simd::L1Kernel l1 = simd::l1_kernel(level);
        for (const Input& in : all) {
            const std::size_t n = in.a.size() - 1;
            const float* a = in.a.data() + 1;
            const float* b = in.b.data() + 1;
            const Magnitudes m = magnitudes(a, b, n);
            SCOPED_TRACE(std::string(cpu::name(level)) + " " + in.label);
            EXPECT_NEAR(walk.dot(a, b, n), walk0.dot(a, b, n), tolerance(m.dot, n));
            EXPECT_NEAR(walk.l2sq(a, b, n), walk0.l2sq(a, b, n), tolerance(m.sq, n));
            EXPECT_NEAR(l1(a, b, n), l10(a, b, n), tolerance(m.l1, n));
            if (m.sq == 0) {  // equal or zero vectors: exactly nothing apart
                EXPECT_EQ(walk.l2sq(a, b, n), 0.0f);
                EXPECT_EQ(l1(a, b, n), 0.0f);
            }
        }
    }
}

TEST(KernelLevels, DistanceKernelsOfEveryLevelMatchThePortableOnes) {
    const simd::Kernels& k0 = simd::kernels(Level::portable);
    EXPECT_EQ(k0.capability, "serial");
    const auto all = inputs();
    for (Level level : cpu::supported_levels()) {
        const simd::Kernels& k = simd::kernels(level);
        ASSERT_TRUE(k.cos && k.dot && k.l2sq) << cpu::name(level);
        for (const Input& in : all) {
            const std::size_t n = in.a.size() - 1;
            const float* a = in.a.data() + 1;
            const float* b = in.b.data() + 1;
            const Magnitudes m = magnitudes(a, b, n);
            SCOPED_TRACE(std::string(cpu::name(level)) + " (" + std::string(k.capability) + ") " + in.label);
            double got = 0, want = 0;
            k.dot(a, b, n, &got);
            k0.dot(a, b, n, &want);
            EXPECT_NEAR(got, want, tolerance(m.dot, n));
            k.l2sq(a, b, n, &got);
            k0.l2sq(a, b, n, &want);
            EXPECT_NEAR(got, want, tolerance(m.sq, n));
            // The cosine kernels refine an approximate reciprocal square root by one step: the
            // serial one starts from a bit trick and stays within a few 1e-3, the vector ones
            // start from the processor's estimate and come close to the exact distance.
            k.cos(a, b, n, &got);
            k0.cos(a, b, n, &want);
            EXPECT_NEAR(got, want, kSerialCosine);
            if (level != Level::portable) {
                EXPECT_NEAR(got, exact_cosine_distance(a, b, n), 1e-5);
            }
        }
    }
}

// DistanceMetric::score looks its kernels up per call: capped at each level, it runs that
// level's kernels, whose scores must agree with those at the portable level and keep the
// zero-norm rules of cosine (two zero vectors score 1, a zero against another vector 0).
TEST(KernelLevels, MetricScoreAtEveryCappedLevelMatchesThePortableLevel) {
    using Kind = DistanceMetric::Kind;
    const Kind kinds[] = {Kind::Cosine, Kind::Euclidean, Kind::DotProduct, Kind::Manhattan};
    const auto all = inputs();
    auto scores = [&] {
        std::vector<float> out;
        for (const Input& in : all) {
            const std::span<const float> a(in.a.data() + 1, in.a.size() - 1), b(in.b.data() + 1, in.b.size() - 1);
            for (Kind kind : kinds) out.push_back(DistanceMetric(kind).score(a, b));
        }
        return out;
    };
    std::vector<float> reference;
    {
        LevelCap cap(Level::portable);
        EXPECT_EQ(simd_capability_name(), "serial");
        reference = scores();
    }
    for (Level level : cpu::supported_levels()) {
        LevelCap cap(level);
        EXPECT_EQ(simd_capability_name(), simd::kernels(level).capability);
        const std::vector<float> got = scores();
        for (std::size_t i = 0; i < all.size(); ++i) {
            const Input& in = all[i];
            const std::size_t n = in.a.size() - 1;
            const Magnitudes m = magnitudes(in.a.data() + 1, in.b.data() + 1, n);
            const double tol[] = {kSerialCosine, tolerance(std::sqrt(m.sq), n), tolerance(m.dot, n), tolerance(m.l1, n)};
            for (std::size_t j = 0; j < std::size(kinds); ++j) {
                const float x = got[i * std::size(kinds) + j], want = reference[i * std::size(kinds) + j];
                EXPECT_NEAR(x, want, tol[j]) << cpu::name(level) << " " << in.label << " "
                                            << DistanceMetric(kinds[j]).name();
            }
            const bool a_zero = std::all_of(in.a.begin(), in.a.end(), [](float x) { return x == 0; });
            const bool b_zero = std::all_of(in.b.begin(), in.b.end(), [](float x) { return x == 0; });
            if (a_zero) {
                EXPECT_EQ(got[i * std::size(kinds)], b_zero ? 1.0f : 0.0f) << cpu::name(level) << in.label;
            }
        }
    }
}

// The two-bit encoder takes its blocks of 16 components from the level's instructions: at
// every level its codes are those of the one-token reference, for every dimension (tails
// below and past a block), zero tokens, large and non-finite values.
TEST(KernelLevels, TwoBitCodesAtEveryCappedLevelMatchTheReference) {
    std::mt19937 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    for (std::size_t d : {1u, 3u, 4u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 64u, 100u, 129u}) {
        std::vector<DenseVector> tokens;
        for (int t = 0; t < 40; ++t) {
            DenseVector v(d);
            for (auto& x : v) x = normal(rng);
            tokens.push_back(std::move(v));
        }
        tokens.push_back(DenseVector(d, 0.0f));
        tokens.push_back(DenseVector(d, 3e38f));
        tokens.push_back(DenseVector(d, -3e38f));
        DenseVector odd(d);
        for (std::size_t j = 0; j < d; ++j) {
            const float specials[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                                      -std::numeric_limits<float>::infinity(), -0.0f};
            odd[j] = specials[j % 4];
        }
        tokens.push_back(odd);
        tokens.push_back(DenseVector(d / 2 + 1, 1.0f));  // shorter than the rest
        std::vector<const DenseVector*> refs;
        for (const auto& t : tokens) refs.push_back(&t);

        const auto trained = quant::TwoBitQuantizer::train(refs, d, 4);
        const std::size_t bpt = trained.bytes_per_token();
        std::vector<std::uint8_t> expected(tokens.size() * bpt);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            quant::quantize_two_bit(tokens[i], trained.thresholds(), bpt, expected.data() + i * bpt);
        }
        for (Level level : cpu::supported_levels()) {
            LevelCap cap(level);
            auto q = quant::TwoBitQuantizer::from_params(trained.thresholds(), 4);
            q.rebuild_codes(refs);
            EXPECT_EQ(q.codes(), expected) << cpu::name(level) << " D " << d;
        }
    }
}

}  // namespace
}  // namespace corvasta
