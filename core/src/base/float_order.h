// Ordering floats for rankings: the IEEE-754 total order, except that a NaN ranks below
// every number.
#pragma once

#include <bit>
#include <cstdint>
#include <limits>

namespace corvasta {

// The f32 bits as a signed integer ordered like the IEEE-754 total order.
inline std::int32_t total_order(float f) noexcept {
    const auto b = std::bit_cast<std::int32_t>(f);
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

// The key every ranking of scores orders by: the total order for numbers (so -0 still
// comes after +0), while every NaN, whatever its sign and payload, shares the lowest key,
// below -inf. Stored vectors are finite, but a file written before that was checked can
// hold a NaN, and its score must not outrank the real ones.
inline std::int32_t score_order(float f) noexcept {
    const bool nan = (std::bit_cast<std::uint32_t>(f) & 0x7FFFFFFFu) > 0x7F800000u;
    return nan ? std::numeric_limits<std::int32_t>::min() : total_order(f);
}

}  // namespace corvasta
