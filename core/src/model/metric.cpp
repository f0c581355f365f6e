#include "corvasta/metric.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "model/simd_kernels.h"

namespace corvasta {
namespace {

using simd::kernels;

// The single-precision sums overflow for a finite vector whose norm is above about 1.8e19
// and underflow for one whose norm is below about 1e-19 (writes and queries refuse such
// vectors, but a file written before that, or damaged, can hold one). The kernels then lose
// the vector's direction: the cosine kernel's reciprocal square root turns into a NaN, which
// its clamp at 0 makes a perfect match. These recompute such cases in double precision,
// where the sums of float32 products can neither overflow nor underflow; they run only when
// a kernel's answer gives the case away, so the common case costs nothing.

// The cosine of a and b; `both_zero` when both are all zero, 0 when one of them is.
float cosine_in_double(const float* a, const float* b, std::size_t n, float both_zero) noexcept {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = 0; i < n; ++i) {
        ab += static_cast<double>(a[i]) * b[i];
        aa += static_cast<double>(a[i]) * a[i];
        bb += static_cast<double>(b[i]) * b[i];
    }
    if (std::isnan(ab) || std::isnan(aa) || std::isnan(bb)) return std::nanf("");
    if (aa == 0 && bb == 0) return both_zero;
    if (aa == 0 || bb == 0) return 0.0f;
    return static_cast<float>(std::clamp(ab / (std::sqrt(aa) * std::sqrt(bb)), -1.0, 1.0));
}

double dot_in_double(const float* a, const float* b, std::size_t n) noexcept {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) s += static_cast<double>(a[i]) * b[i];
    return s;
}

double l2sq_in_double(const float* a, const float* b, std::size_t n) noexcept {
    double s = 0;
    for (std::size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        s += d * d;
    }
    return s;
}

// A cosine distance of exactly 0 is an exact match, or a NaN or a lost norm hidden by the
// kernel's clamp; an infinite one is a lost norm too.
bool cosine_kernel_suspect(double d) noexcept { return d == 0 || !std::isfinite(d); }

// The four running sums do not depend on each other, which lets the processor overlap the
// additions. With n = 6 one block covers elements 0 to 3, and the tail adds 4 and 5 to s0. Float
// addition is not associative, so regrouping the sums can change the last bits of a score.
float portable_dot(const float* a, const float* b, std::size_t n) noexcept {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i) s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// Returns the squared distance and leaves the root to the caller: (0, 0) and (3, 4) give 25, which
// score_portable turns into -5.
float portable_l2sq(const float* a, const float* b, std::size_t n) noexcept {
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const float d0 = a[i] - b[i], d1 = a[i + 1] - b[i + 1];
        const float d2 = a[i + 2] - b[i + 2], d3 = a[i + 3] - b[i + 3];
        s0 += d0 * d0;
        s1 += d1 * d1;
        s2 += d2 * d2;
        s3 += d3 * d3;
    }
    for (; i < n; ++i) {
        const float d = a[i] - b[i];
        s0 += d * d;
    }
    return (s0 + s1) + (s2 + s3);
}

float portable_cosine(const float* a, const float* b, std::size_t n) noexcept {
    float ab0 = 0, ab1 = 0, aa0 = 0, aa1 = 0, bb0 = 0, bb1 = 0;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        ab0 += a[i] * b[i];
        ab1 += a[i + 1] * b[i + 1];
        aa0 += a[i] * a[i];
        aa1 += a[i + 1] * a[i + 1];
        bb0 += b[i] * b[i];
        bb1 += b[i + 1] * b[i + 1];
    }
    if (i < n) {
        ab0 += a[i] * b[i];
        aa0 += a[i] * a[i];
        bb0 += b[i] * b[i];
    }
    const float ab = ab0 + ab1, aa = aa0 + aa1, bb = bb0 + bb1;
    // A sum of squares of 0 may have underflowed from a non-zero vector: decided in double.
    if (!std::isnormal(aa) || !std::isnormal(bb)) return cosine_in_double(a, b, n, 0.0f);
    return ab / (std::sqrt(aa) * std::sqrt(bb));
}

float portable_l1(const float* a, const float* b, std::size_t n) noexcept {
    float s0 = 0, s1 = 0;
    std::size_t i = 0;
    for (; i + 2 <= n; i += 2) {
        s0 += std::fabs(a[i] - b[i]);
        s1 += std::fabs(a[i + 1] - b[i + 1]);
    }
    if (i < n) s0 += std::fabs(a[i] - b[i]);
    return s0 + s1;
}

}  // namespace

Result<DistanceMetric> DistanceMetric::from_name(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        // Folds ASCII letters only, so the result does not depend on the locale. The error below
        // quotes the name as it was given.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (folded == "cosine") return DistanceMetric(Kind::Cosine);
    if (folded == "euclidean" || folded == "l2") return DistanceMetric(Kind::Euclidean);
    if (folded == "dot" || folded == "dotproduct" || folded == "dot_product" ||
        folded == "inner_product" || folded == "ip") {
        return DistanceMetric(Kind::DotProduct);
    }
    if (folded == "manhattan" || folded == "l1") return DistanceMetric(Kind::Manhattan);
    return CorvastaError::invalid_format(
        "unknown distance metric '" + std::string(name) +
        "'; valid options: cosine, euclidean, dotproduct, manhattan");
}

Result<DistanceMetric> DistanceMetric::from_tag(std::uint8_t tag) {
    // The tag is cast straight to Kind, so renumbering the enumerators would change what an
    // existing tag means.
    if (tag <= 3) return DistanceMetric(static_cast<Kind>(tag));
    return CorvastaError::invalid_format("unknown distance metric tag " + std::to_string(tag));
}

// from_name accepts each of these names, so a metric survives the trip through its name.
std::string_view DistanceMetric::name() const noexcept {
    switch (kind_) {
        case Kind::Cosine:
            return "cosine";
        case Kind::Euclidean:
            return "euclidean";
        case Kind::DotProduct:
            return "dotproduct";
        case Kind::Manhattan:
            return "manhattan";
    }
    return "cosine";
}

float DistanceMetric::score_portable(std::span<const float> a, std::span<const float> b) const noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    if (n == 0) return 0.0f;
    switch (kind_) {
        case Kind::Cosine:
            return portable_cosine(a.data(), b.data(), n);
        case Kind::Euclidean: {
            const float d = portable_l2sq(a.data(), b.data(), n);
            if (std::isinf(d)) return static_cast<float>(-std::sqrt(l2sq_in_double(a.data(), b.data(), n)));
            return -std::sqrt(d);
        }
        case Kind::DotProduct: {
            const float d = portable_dot(a.data(), b.data(), n);
            if (!std::isfinite(d)) return static_cast<float>(dot_in_double(a.data(), b.data(), n));
            return d;
        }
        case Kind::Manhattan:
            return -portable_l1(a.data(), b.data(), n);
    }
    return 0.0f;
}

float DistanceMetric::score(const float* a, std::size_t a_len, const float* b,
                            std::size_t b_len) const noexcept {
    if (a_len != b_len || a_len == 0 || kind_ == Kind::Manhattan) {
        return score_portable({a, a_len}, {b, b_len});
    }
    const simd::Kernels& k = kernels();
    double d = 0;
    switch (kind_) {
        case Kind::Cosine:
            if (!k.cos) return score_portable({a, a_len}, {b, b_len});
            k.cos(a, b, a_len, &d);
            if (cosine_kernel_suspect(d)) return cosine_in_double(a, b, a_len, 1.0f);
            return static_cast<float>(1.0 - d);
        case Kind::Euclidean:
            if (!k.l2sq) return score_portable({a, a_len}, {b, b_len});
            k.l2sq(a, b, a_len, &d);
            if (std::isinf(d)) d = l2sq_in_double(a, b, a_len);
            return static_cast<float>(-std::sqrt(d));
        case Kind::DotProduct:
            if (!k.dot) return score_portable({a, a_len}, {b, b_len});
            k.dot(a, b, a_len, &d);
            if (!std::isfinite(d)) d = dot_in_double(a, b, a_len);
            return static_cast<float>(d);
        case Kind::Manhattan:
            break;
    }
    return score_portable({a, a_len}, {b, b_len});
}

std::string_view simd_capability_name() noexcept { return kernels().capability; }

}  // namespace corvasta
