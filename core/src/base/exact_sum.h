// An exact sum of float32 values: every finite float is a whole multiple of 2^-149, so a wide
// two's-complement fixed-point integer in that unit holds any sum of them without rounding.
// Adding and subtracting are therefore exact, and the total is the same in whatever order the
// values came and went; value() rounds it to the nearest float once (ties to even).
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace corvasta {

class ExactFloatSum {
public:
    void add(float x) noexcept { apply(x, false); }
    void subtract(float x) noexcept { apply(x, true); }
    // The sum rounded to the nearest float (ties to even); +-inf beyond the float range or when
    // an infinity is in the sum, NaN when a NaN is or both infinities are.
    float value() const noexcept;

    // The sum as doubles whose exact sum it is: its magnitude cut into 53-bit groups aligned
    // at multiples of 53 bits from the 2^-149 unit, largest first, zero groups left out (all
    // negated for a negative sum), then +inf, -inf or NaN when the sum holds one. No two parts
    // share a bit, and the same sum always gives the same parts, however it was reached.
    std::vector<double> parts() const;
    // Adds a part made by parts(): a whole multiple of 2^-149 below 2^200 in magnitude, or an
    // infinity or NaN (counted as add() counts them). False, and nothing added, for any other
    // double.
    bool add_part(double x) noexcept;

    friend bool operator==(const ExactFloatSum&, const ExactFloatSum&) = default;

private:
    void apply(float x, bool negate) noexcept;

    // 2^-149 units, two's complement, least significant limb first: a float spans bits 0 to
    // 277, which leaves room for 2^100 terms.
    std::array<std::uint64_t, 6> limbs_{};
    std::int64_t positive_infinities_ = 0;
    std::int64_t negative_infinities_ = 0;
    std::int64_t nans_ = 0;
};

}  // namespace corvasta
