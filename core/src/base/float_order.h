// Ordering floats by the IEEE-754 total order, as every ranking of results does.
#pragma once

#include <bit>
#include <cstdint>

namespace corvasta {

// The f32 bits as a signed integer ordered like the IEEE-754 total order.
inline std::int32_t total_order(float f) noexcept {
    const auto b = std::bit_cast<std::int32_t>(f);
    return b ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(b >> 31) >> 1);
}

}  // namespace corvasta
