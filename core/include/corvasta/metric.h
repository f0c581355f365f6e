// The similarity measure of a database. Every score is a similarity: higher is better.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "corvasta/error.h"

namespace corvasta {

class DistanceMetric {
public:
    // The numeric value is the tag stored in the database header.
    enum class Kind : std::uint8_t { Cosine = 0, Euclidean = 1, DotProduct = 2, Manhattan = 3 };

    constexpr DistanceMetric() noexcept : kind_(Kind::Cosine) {}
    constexpr DistanceMetric(Kind kind) noexcept : kind_(kind) {}  // NOLINT: implicit

    // Parses a user-supplied name; ASCII letters are folded to lower case, nothing is trimmed.
    static Result<DistanceMetric> from_name(std::string_view name);
    // Decodes a header tag byte.
    static Result<DistanceMetric> from_tag(std::uint8_t tag);

    constexpr Kind kind() const noexcept { return kind_; }
    constexpr std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(kind_); }
    // "cosine", "euclidean", "dotproduct" or "manhattan".
    std::string_view name() const noexcept;

    // Similarity of a and b in single precision. Equal lengths use the SIMD kernels selected
    // for the running processor; unequal lengths compare the common prefix. Never fails and
    // never allocates; empty vectors score 0.
    float score(const float* a, std::size_t a_len, const float* b, std::size_t b_len) const noexcept;
    float score(std::span<const float> a, std::span<const float> b) const noexcept {
        return score(a.data(), a.size(), b.data(), b.size());
    }

    // The portable scalar computation over the common prefix, used for unequal lengths and
    // for the manhattan metric.
    float score_portable(std::span<const float> a, std::span<const float> b) const noexcept;

    friend constexpr bool operator==(DistanceMetric, DistanceMetric) = default;

private:
    Kind kind_;
};

// Name of the instruction set the SIMD kernels run with on this processor (for diagnostics).
std::string_view simd_capability_name() noexcept;

}  // namespace corvasta
