/*
 * Compares ExactFloatSum with independently known results, bit for bit. The first test feeds
 * hand-picked lists to a fresh accumulator and covers rounding ties, cancellation, subnormals,
 * overflow and non-finite input. The second draws random values whose total a double holds
 * exactly, then checks that accumulators reached through different orders of adds and subtracts
 * compare equal.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "base/exact_sum.h"

namespace corvasta {
namespace {

// Comparing bits tells 0.0f from -0.0f, which == on floats does not. NaN results go through isnan
// instead, since their bits may differ.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

float sum_of(const std::vector<float>& xs) {
    ExactFloatSum s;
    for (float x : xs) s.add(x);
    return s.value();
}

TEST(ExactFloatSum, RoundsTheExactSumOnce) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    constexpr float max = std::numeric_limits<float>::max();
    constexpr float tiny = std::numeric_limits<float>::denorm_min();
    constexpr float two24 = 16777216.0f;  // 2^24: from here on floats step by 2
    struct Case {
        const char* name;
        std::vector<float> xs;
        float expected;
    };
    // At two24 the step is 2, so two24 + 1 is a tie that goes down to the even mantissa, and two24
    // + 3 is a tie that goes up to two24 + 4. The largest float is 2^128 - 2^104 with a step of
    // 2^104: adding 2^103 is a tie that overflows, adding 2^102 is only a quarter step.
    const std::vector<Case> cases = {
        {"nothing", {}, 0.0f},
        {"small integers", {1.0f, 2.0f, 3.0f}, 6.0f},
        {"a float sum drops each 1, the exact one keeps both", {two24, 1.0f, 1.0f}, two24 + 2.0f},
        {"a tie rounds to even, down", {two24, 1.0f}, two24},
        {"a tie rounds to even, up", {two24, 3.0f}, two24 + 4.0f},
        {"just above a tie rounds up", {two24, 1.0f, tiny}, two24 + 2.0f},
        {"cancellation is exact", {1e30f, 1.0f, -1e30f}, 1.0f},
        {"subnormals add exactly", {tiny, tiny, tiny}, 3 * tiny},
        {"the smallest normal", {std::numeric_limits<float>::min() / 2, std::numeric_limits<float>::min() / 2},
         std::numeric_limits<float>::min()},
        {"negative", {-1.5f, -2.25f}, -3.75f},
        {"beyond the range is infinite", {max, max}, inf},
        {"back within the range", {max, max, -max}, max},
        {"half an ulp above the largest float rounds to infinity", {max, std::ldexp(1.0f, 103)}, inf},
        {"just below that stays the largest float", {max, std::ldexp(1.0f, 102)}, max},
        {"an infinity", {1.0f, inf}, inf},
        {"minus infinity", {1.0f, -inf}, -inf},
    };
    for (const auto& c : cases) EXPECT_EQ(bits(sum_of(c.xs)), bits(c.expected)) << c.name;
    EXPECT_TRUE(std::isnan(sum_of({inf, -inf})));
    EXPECT_TRUE(std::isnan(sum_of({1.0f, std::numeric_limits<float>::quiet_NaN()})));
}

TEST(ExactFloatSum, AnyOrderOfAddsAndSubtractsGivesTheSameSum) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> exponent(-8, 8);
    // Bit 23 is set and 24 bits are in use, so the cast to float is exact.
    std::uniform_int_distribution<std::uint32_t> mantissa(1u << 23, (1u << 24) - 1);
    for (int round = 0; round < 20; ++round) {
        // Values whose exact sum a double holds (multiples of 2^-31 below 2^19): the double
        // sum rounded once is the reference.
        std::vector<float> xs(500);
        double exact = 0.0;
        for (auto& x : xs) {
            x = std::ldexp(static_cast<float>(mantissa(rng)), exponent(rng) - 23);
            if (rng() % 3 == 0) x = -x;
            exact += x;
        }
        ExactFloatSum forward;
        for (float x : xs) forward.add(x);
        EXPECT_EQ(bits(forward.value()), bits(static_cast<float>(exact))) << round;
        // Shuffled, with extra values added and taken away again in between.
        std::shuffle(xs.begin(), xs.end(), rng);
        ExactFloatSum other;
        for (std::size_t i = 0; i < xs.size(); ++i) {
            // Noise ranges from 2^-73 to just under 2^120: finite, yet often large enough that a
            // rounding sum would lose xs[i] beside it.
            const float noise = std::ldexp(static_cast<float>(mantissa(rng)), exponent(rng) * 12);
            other.add(noise);
            other.add(xs[i]);
            other.subtract(noise);
        }
        EXPECT_TRUE(other == forward) << round;
        // Taking a part away leaves the sum of the rest.
        ExactFloatSum rest;
        for (std::size_t i = 100; i < xs.size(); ++i) rest.add(xs[i]);
        // The same 100 shuffled values that rest skipped.
        for (std::size_t i = 0; i < 100; ++i) other.subtract(xs[i]);
        EXPECT_TRUE(other == rest) << round;
    }
}

}  // namespace
}  // namespace corvasta
