/*
 * Keeps a sum of floats exactly, as a 384-bit two's complement integer counting units of 2^-149,
 * the smallest subnormal float; infinities and NaNs are only counted, beside it. apply adds or
 * takes back one float, and add_part adds a double that is a whole number of units. value rounds
 * once, at the end, so the order of additions cannot change the result. parts writes the total as
 * doubles that add_part can take in again.
 */
#include "base/exact_sum.h"

#include <bit>
#include <cmath>
#include <limits>

namespace corvasta {
namespace {

using Limbs = std::array<std::uint64_t, 6>;

// Adds (or subtracts) `v` shifted left by `shift` bits; v < 2^53, shift <= 296.
void add_shifted(Limbs& limbs, std::uint64_t v, unsigned shift, bool subtract) noexcept {
    // The value can straddle two limbs: shift 100 gives limb 1, bit 36, so the low 28 bits go
    // there and the rest into limb 2. With bit 0 the second part must be chosen as 0, because
    // shifting by 64 is undefined.
    const unsigned at = shift / 64, bit = shift % 64;
    std::uint64_t parts[2] = {v << bit, bit == 0 ? 0 : v >> (64 - bit)};
    std::uint64_t carry = 0;
    for (std::size_t i = at; i < limbs.size(); ++i) {
        const std::uint64_t part = i - at < 2 ? parts[i - at] : 0;
        // Past the two parts only a carry or borrow is left to pass on. One leaving the top limb
        // is dropped, as two's complement needs: 0 minus 1 sets every bit.
        if (i - at >= 2 && carry == 0) break;
        if (!subtract) {
            const std::uint64_t sum = limbs[i] + part;
            const std::uint64_t out = (sum < part ? 1 : 0);
            limbs[i] = sum + carry;
            // At most one of the two additions can wrap: a wrapped sum is at most 2^64 - 2, so the
            // carry still fits.
            carry = out | (limbs[i] < sum ? 1 : 0);
        } else {
            const std::uint64_t diff = limbs[i] - part;
            const std::uint64_t out = (limbs[i] < part ? 1 : 0);
            limbs[i] = diff - carry;
            carry = out | (diff < carry ? 1 : 0);
        }
    }
}

// Two's complement magnitude: whether the limbs hold a negative number, made positive.
bool make_magnitude(Limbs& mag) noexcept {
    const bool negative = (mag.back() >> 63) != 0;
    if (negative) {
        for (auto& l : mag) l = ~l;
        for (auto& l : mag) {
            // The added one moves to the next limb only when this one wraps to zero.
            if (++l != 0) break;
        }
    }
    return negative;
}

constexpr unsigned kPartBits = 53;
constexpr unsigned kLimbBits = 6 * 64;

// The 53 bits of `mag` from bit `from` up (bits beyond the limbs read as 0).
std::uint64_t bits_at(const Limbs& mag, unsigned from) noexcept {
    std::uint64_t v = 0;
    for (unsigned i = 0; i < kPartBits && from + i < kLimbBits; ++i) {
        const unsigned b = from + i;
        v |= ((mag[b / 64] >> (b % 64)) & 1u) << i;
    }
    return v;
}

}  // namespace

// Cuts the magnitude into 53-bit groups, each of which a double holds exactly, and emits them
// largest first with the total's sign. Zero groups are skipped, so a finite total of zero gives no
// parts.
std::vector<double> ExactFloatSum::parts() const {
    Limbs mag = limbs_;
    const bool negative = make_magnitude(mag);
    std::vector<double> out;
    for (unsigned group = (kLimbBits + kPartBits - 1) / kPartBits; group-- > 0;) {
        const std::uint64_t v = bits_at(mag, group * kPartBits);
        if (v == 0) continue;
        const double part = std::ldexp(static_cast<double>(v), static_cast<int>(group * kPartBits) - 149);
        out.push_back(negative ? -part : part);
    }
    if (positive_infinities_ != 0) out.push_back(std::numeric_limits<double>::infinity());
    if (negative_infinities_ != 0) out.push_back(-std::numeric_limits<double>::infinity());
    if (nans_ != 0) out.push_back(std::numeric_limits<double>::quiet_NaN());
    return out;
}

// Returns false, leaving the sum as it was, for a finite value too large or not a whole number of
// units.
bool ExactFloatSum::add_part(double x) noexcept {
    if (std::isnan(x)) {
        ++nans_;
        return true;
    }
    if (std::isinf(x)) {
        ++(x > 0 ? positive_infinities_ : negative_infinities_);
        return true;
    }
    if (x == 0.0) return true;
    int exponent = 0;
    const double fraction = std::frexp(std::fabs(x), &exponent);  // |x| = fraction * 2^exponent, fraction in [0.5, 1)
    // An exponent of 200 gives a shift of 296, the most add_shifted accepts.
    if (exponent > 200) return false;
    // The 53-bit integer mantissa and its weight in 2^-149 units.
    const auto mantissa = static_cast<std::uint64_t>(std::ldexp(fraction, 53));
    // For 1.0, the exponent is 1, the mantissa 2^52 and the shift 97, which makes 2^149 units.
    int shift = exponent - 53 + 149;
    std::uint64_t units = mantissa;
    if (shift < 0) {
        // Below the unit: only zero bits may be dropped.
        if (shift <= -64 || (units & ((std::uint64_t{1} << -shift) - 1)) != 0) return false;
        units >>= -shift;
        shift = 0;
    }
    add_shifted(limbs_, units, static_cast<unsigned>(shift), x < 0);
    return true;
}

void ExactFloatSum::apply(float x, bool negate) noexcept {
    const std::int64_t step = negate ? -1 : 1;
    if (std::isnan(x)) {
        nans_ += step;
        return;
    }
    if (std::isinf(x)) {
        (x > 0 ? positive_infinities_ : negative_infinities_) += step;
        return;
    }
    const std::uint32_t bits = std::bit_cast<std::uint32_t>(x);
    const unsigned exponent = (bits >> 23) & 0xffu;
    const std::uint64_t mantissa = bits & 0x7fffffu;
    // A subnormal is mantissa x 2^-149; a normal number (1.mantissa) x 2^(exponent - 127).
    const std::uint64_t units = exponent == 0 ? mantissa : mantissa | (1u << 23);
    // Exponents 0 and 1 share the unit 2^-149, hence the minus one. The largest finite float stays
    // below 2^277 units, far under the sign bit.
    const unsigned shift = exponent == 0 ? 0 : exponent - 1;
    if (units == 0) return;
    add_shifted(limbs_, units, shift, ((bits >> 31) != 0) != negate);
}

float ExactFloatSum::value() const noexcept {
    // Special values are counted, not folded in, so taking back the last one brings the finite sum
    // into view again.
    if (nans_ != 0 || (positive_infinities_ != 0 && negative_infinities_ != 0)) {
        return std::numeric_limits<float>::quiet_NaN();
    }
    if (positive_infinities_ != 0) return std::numeric_limits<float>::infinity();
    if (negative_infinities_ != 0) return -std::numeric_limits<float>::infinity();
    Limbs mag = limbs_;
    const bool negative = make_magnitude(mag);
    int top = -1;
    for (std::size_t i = mag.size(); i-- > 0;) {
        if (mag[i] != 0) {
            top = static_cast<int>(i * 64) + 63 - std::countl_zero(mag[i]);
            break;
        }
    }
    if (top < 0) return 0.0f;
    const auto bit = [&mag](int i) -> std::uint64_t { return (mag[static_cast<std::size_t>(i) / 64] >> (i % 64)) & 1u; };
    float out;
    // Up to 24 bits fit a float's significand, so nothing is rounded.
    if (top < 24) {
        out = std::ldexp(static_cast<float>(mag[0]), -149);  // exact: a subnormal or the smallest normals
    } else {
        // The 24 bits from `top` down, rounded to nearest, ties to even, by the bits below.
        const int low = top - 23;
        std::uint64_t m = 0;
        for (int i = top; i >= low; --i) m = (m << 1) | bit(i);
        const bool half = bit(low - 1) != 0;
        // Whether any bit below the halfway bit is set.
        const int below = low - 1;
        bool sticky = below > 0 && (mag[static_cast<std::size_t>(below) / 64] &
                                    ((std::uint64_t{1} << (below % 64)) - 1)) != 0;
        for (std::size_t i = 0; i < static_cast<std::size_t>(below) / 64 && !sticky; ++i) sticky = mag[i] != 0;
        int exponent = low - 149;
        // A tie goes to the even neighbour: 2^24 + 1 units become 2^24, while 2^24 + 3 become 2^24
        // + 4.
        if (half && (sticky || (m & 1u) != 0)) ++m;
        // Rounding up 24 one bits gives 2^24, which is halved and made up for in the exponent.
        if (m == (std::uint64_t{1} << 24)) {
            m >>= 1;
            ++exponent;
        }
        out = std::ldexp(static_cast<float>(m), exponent);  // beyond the float range: infinity
    }
    return negative ? -out : out;
}

}  // namespace corvasta
