/*
 * Checks how a distance metric is parsed from a name or tag and how it scores two vectors. Scores
 * grow with similarity, so the distances come out negated. Most scoring tests go through one small
 * helper and compare with values worked out by hand, while the two random ones compare the fast
 * kernels with the portable loops or with sums in double. The random data comes from fixed seeds,
 * so a failure repeats.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "corvasta/metric.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using K = DistanceMetric::Kind;

TEST(MetricName, AcceptsEverySpellingInAnyAsciiCase) {
    const std::vector<std::pair<std::string, K>> accepted = {
        {"cosine", K::Cosine},           {"COSINE", K::Cosine},
        {"Cosine", K::Cosine},           {"euclidean", K::Euclidean},
        {"l2", K::Euclidean},            {"L2", K::Euclidean},
        {"dot", K::DotProduct},          {"dotproduct", K::DotProduct},
        {"DotProduct", K::DotProduct},   {"dot_product", K::DotProduct},
        {"inner_product", K::DotProduct}, {"Inner_Product", K::DotProduct},
        {"ip", K::DotProduct},           {"IP", K::DotProduct},
        {"manhattan", K::Manhattan},     {"l1", K::Manhattan},
        {"L1", K::Manhattan},
    };
    for (const auto& [name, kind] : accepted) {
        auto m = DistanceMetric::from_name(name);
        // An ASSERT, since the next line reads the value, which is there on success alone.
        ASSERT_TRUE(m.ok()) << name;
        EXPECT_EQ(m->kind(), kind) << name;
    }
}

TEST(MetricName, RefusesOtherNamesQuotingThemAsGiven) {
    // Spaces and tabs are not trimmed, and the message repeats the input unchanged, including its
    // case and the empty name.
    for (const std::string name : {" cosine", "dot-product", "", "cosine ", "EUCLIDEAN\t"}) {
        EXPECT_EQ(error_text(DistanceMetric::from_name(name)),
                  "invalid .vdb format: unknown distance metric '" + name +
                      "'; valid options: cosine, euclidean, dotproduct, manhattan");
    }
    // Only ASCII letters fold; the Kelvin sign is not a 'k'.
    EXPECT_FALSE(DistanceMetric::from_name("cosine\xe2\x84\xaa").ok());
}

TEST(MetricTag, RoundTripsAndRefusesUnknownTags) {
    // The position in this list is the expected tag: cosine 0, euclidean 1, dotproduct 2,
    // manhattan 3. Tags can be stored in files, so the rows must not be reordered to suit a
    // changed enum.
    const std::vector<std::pair<K, std::string>> all = {{K::Cosine, "cosine"},
                                                        {K::Euclidean, "euclidean"},
                                                        {K::DotProduct, "dotproduct"},
                                                        {K::Manhattan, "manhattan"}};
    for (std::size_t i = 0; i < all.size(); ++i) {
        DistanceMetric m(all[i].first);
        EXPECT_EQ(m.tag(), i);
        EXPECT_EQ(m.name(), all[i].second);
        EXPECT_EQ(DistanceMetric::from_tag(static_cast<std::uint8_t>(i))->kind(), all[i].first);
        EXPECT_EQ(DistanceMetric::from_name(all[i].second)->kind(), all[i].first);
    }
    // 4 is the first value past the known tags and 255 the largest a byte holds. Both must be
    // printed as numbers, not as characters.
    EXPECT_EQ(error_text(DistanceMetric::from_tag(4)),
              "invalid .vdb format: unknown distance metric tag 4");
    EXPECT_EQ(error_text(DistanceMetric::from_tag(255)),
              "invalid .vdb format: unknown distance metric tag 255");
    EXPECT_EQ(DistanceMetric().kind(), K::Cosine);
}

// Takes vectors by reference so that the tests can pass braced lists of numbers.
float score(K kind, const std::vector<float>& a, const std::vector<float>& b) {
    return DistanceMetric(kind).score(a, b);
}

TEST(MetricScore, EdgeCases) {
    const std::vector<float> zero2 = {0, 0}, p34 = {3, 4}, v = {0.3f, -1.2f, 2.5f};
    // Near and not equal, because the norms go through rounded sums and a square root.
    EXPECT_NEAR(score(K::Cosine, v, v), 1.0f, 1e-6);
    EXPECT_EQ(score(K::Cosine, zero2, zero2), 1.0f);  // two zero vectors of equal length
    EXPECT_EQ(score(K::Cosine, zero2, p34), 0.0f);    // one zero vector
    EXPECT_EQ(score(K::Cosine, p34, zero2), 0.0f);
    EXPECT_EQ(score(K::Euclidean, v, v), 0.0f);  // -0.0 compares equal to 0
    // The root of 9 + 16 is 5, negated so that a nearer vector scores higher.
    EXPECT_FLOAT_EQ(score(K::Euclidean, zero2, p34), -5.0f);
    // 3 + 4 = 7, negated in the same way.
    EXPECT_FLOAT_EQ(score(K::Manhattan, zero2, p34), -7.0f);
    // 9 + 16, with no negation, as a larger product already means more similar.
    EXPECT_FLOAT_EQ(score(K::DotProduct, p34, p34), 25.0f);
    EXPECT_NEAR(score(K::Cosine, {1, 0}, {0, 1}), 0.0f, 1e-7);
    EXPECT_NEAR(score(K::Cosine, {1, 0}, {-1, 0}), -1.0f, 1e-6);
}

TEST(MetricScore, UnequalLengthsUseTheCommonPrefix) {
    const std::vector<float> a = {1, 2, 100}, b = {1, 2};
    for (K kind : {K::Cosine, K::Euclidean, K::DotProduct, K::Manhattan}) {
        // The 100 in a has no partner in b and must count nowhere, not even in a's norm: the dot
        // product stays 1 + 4 = 5.
        EXPECT_FLOAT_EQ(score(kind, a, b), score(kind, {1, 2}, {1, 2})) << static_cast<int>(kind);
    }
    EXPECT_FLOAT_EQ(score(K::Cosine, {0, 0, 5}, {0, 0}), 0.0f);  // zero prefix: 0, not 1
}

TEST(MetricScore, EmptyVectorsScoreZeroNeverNaN) {
    const std::vector<float> empty, one = {1.0f};
    for (K kind : {K::Cosine, K::Euclidean, K::DotProduct, K::Manhattan}) {
        // Differs from two zero vectors of equal length, whose cosine is 1: with no components at
        // all the score is 0 for every metric.
        EXPECT_EQ(score(kind, empty, empty), 0.0f);
        EXPECT_EQ(score(kind, empty, one), 0.0f);
    }
}

// The NaN sits in both vectors or in one. Comparisons with NaN are false, so a clamp or a test for
// a zero norm could turn it into an ordinary score.
TEST(MetricScore, NaNComponentsPropagate) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::vector<float> a = {nan, 1, 2, 3}, b = {nan, 1, 2, 3}, c = {1, 1, 2, 3};
    for (K kind : {K::Cosine, K::Euclidean, K::DotProduct, K::Manhattan}) {
        EXPECT_TRUE(std::isnan(score(kind, a, b))) << static_cast<int>(kind);
        EXPECT_TRUE(std::isnan(score(kind, a, c))) << static_cast<int>(kind);
    }
}

// The SIMD kernels and the portable loops must agree to single-precision rounding.
TEST(MetricScore, SimdAgreesWithPortableOnRandomVectors) {
    std::mt19937 rng(42);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    // Lengths below, at and past the usual vector widths: 7 fills no block of 8, 16 fills two, and
    // 33 leaves one component for the tail loop.
    for (std::size_t dim : {1u, 3u, 7u, 16u, 33u, 128u, 384u, 768u, 1536u}) {
        for (int trial = 0; trial < 20; ++trial) {
            std::vector<float> a(dim), b(dim);
            for (auto& x : a) x = dist(rng);
            for (auto& x : b) x = dist(rng);
            for (K kind : {K::Cosine, K::Euclidean, K::DotProduct, K::Manhattan}) {
                DistanceMetric m(kind);
                const float fast = m.score(a, b);
                const float slow = m.score_portable(a, b);
                // Relative error of a sum of `dim` rounded terms, scaled by the magnitude of
                // the terms (cosine is bounded by 1, the others by the norms).
                float scale = 1.0f;
                if (kind != K::Cosine) {
                    float na = 0, nb = 0;
                    for (std::size_t i = 0; i < dim; ++i) {
                        na += a[i] * a[i];
                        nb += b[i] * b[i];
                    }
                    // A dot product is at most the product of the norms, and a euclidean distance
                    // at most their sum.
                    scale = kind == K::DotProduct ? std::sqrt(na * nb) : std::sqrt(na) + std::sqrt(nb);
                }
                // The error of a sum grows about with the root of its length. For cosine at dim 16
                // this gives 4 * 1.19e-7 * 4 + 1e-6, about 2.9e-6; the constant keeps a floor
                // under small scales.
                const float tol = 4.0f * std::numeric_limits<float>::epsilon() *
                                  std::sqrt(static_cast<float>(dim)) * scale + 1e-6f;
                EXPECT_NEAR(fast, slow, tol) << "dim " << dim << " metric " << m.name();
            }
        }
    }
}

// Vectors whose float32 sums of squares overflow (norm above about 1.8e19) or underflow (norm
// below about 1e-19): writes refuse them, but a database file can still hold one. Scored
// against ordinary and extreme queries they keep their direction: never a cosine of 1.0
// against every query, never a NaN, and euclidean and dot-product scores that are the true
// ones, not infinities. Each query and vector pair is also checked for equal lengths (the
// kernels) and for a one-longer query (the portable loops).
TEST(MetricScore, VectorsWithUnrepresentableSquaredNormsKeepTheirScores) {
    std::mt19937 rng(7);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    // The two numbers scale the random components of the stored vector and of the query.
    struct Case {
        double stored, query;
        bool overflow;  // else underflow: only the portable loops are held to the exact answer
    };
    // The components themselves fit a float but their squares do not: 1e20 squared is 1e40, above
    // the maximum of about 3.4e38, and 1e-24 squared is 1e-48, which rounds to 0.
    const std::vector<Case> cases = {{1e20, 1, true},    {3e19, 1, true},    {1e20, 1e19, true}, {1, 1e20, true},
                                     {1e-24, 1, false},  {1e-30, 1, false},  {1e-24, 1e19, false},
                                     {1, 1e-24, false}};
    for (const Case& c : cases) {
        for (int trial = 0; trial < 20; ++trial) {
            const std::size_t dim = 16;
            // b is one longer, which sends the pair to the portable loops. The extra component
            // lies outside the common prefix, so both paths share one expected score.
            std::vector<float> a(dim), b(dim + 1);
            for (auto& x : a) x = static_cast<float>(dist(rng) * c.stored);
            for (auto& x : b) x = static_cast<float>(dist(rng) * c.query);
            const std::vector<float> b_equal(b.begin(), b.begin() + dim);
            // Double holds these sums with room to spare, from about 1e-60 to 1e41, so they serve
            // as the reference.
            double ab = 0, aa = 0, bb = 0, l2 = 0;
            for (std::size_t i = 0; i < dim; ++i) {
                ab += static_cast<double>(a[i]) * b[i];
                aa += static_cast<double>(a[i]) * a[i];
                bb += static_cast<double>(b[i]) * b[i];
                l2 += (static_cast<double>(a[i]) - b[i]) * (static_cast<double>(a[i]) - b[i]);
            }
            const double cosine = ab / std::sqrt(aa * bb);
            const std::string where = "stored " + std::to_string(c.stored) + " query " + std::to_string(c.query);
            for (const bool kernels : {true, false}) {
                const auto cos_score = kernels ? score(K::Cosine, a, b_equal) : score(K::Cosine, a, b);
                // Norms that overflow to infinity would give infinity divided by infinity, which
                // is NaN.
                EXPECT_FALSE(std::isnan(cos_score)) << where;
                EXPECT_NE(cos_score, 1.0f) << where;
                EXPECT_GE(cos_score, -1.0f) << where;
                EXPECT_LE(cos_score, 1.0f) << where;
                if (c.overflow || !kernels) {
                    EXPECT_NEAR(cos_score, cosine, 1e-5) << where << " kernels " << kernels;
                }
                const float l2_score = kernels ? score(K::Euclidean, a, b_equal) : score(K::Euclidean, a, b);
                // A ratio, because the scores range from about 1 to 1e20 and no absolute tolerance
                // fits them all. It also checks the sign.
                EXPECT_NEAR(l2_score / -std::sqrt(l2), 1.0, 1e-5) << where << " kernels " << kernels;
                const float dot_score = kernels ? score(K::DotProduct, a, b_equal) : score(K::DotProduct, a, b);
                // Skips products that a float cannot hold, as with 1e20 times 1e19, and those so
                // small that a relative error says little.
                if (std::fabs(ab) < 1e38 && std::fabs(ab) > 1e-30) {
                    EXPECT_NEAR(dot_score / ab, 1.0, 1e-4) << where << " kernels " << kernels;
                }
            }
        }
    }
}

}  // namespace
}  // namespace corvasta
