// Fixtures and slow reference computations shared by the quantizer tests.
#pragma once

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "base/float_order.h"
#include "corvasta/metric.h"
#include "quant/quantized_index.h"

namespace corvasta::quant::testing {

// `rows` vectors around `clusters` random centres, optionally scaled to unit length.
inline std::vector<float> clustered(std::size_t rows, std::size_t dim, std::uint32_t seed, std::size_t clusters = 8,
                                    float noise = 0.3f, bool unit = false) {
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd;
    std::vector<float> centres(clusters * dim);
    for (auto& x : centres) x = nd(rng);
    std::vector<float> v(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        const std::size_t k = r % clusters;
        float norm = 0;
        for (std::size_t i = 0; i < dim; ++i) {
            v[r * dim + i] = centres[k * dim + i] + noise * nd(rng);
            norm += v[r * dim + i] * v[r * dim + i];
        }
        if (unit && norm > 0) {
            for (std::size_t i = 0; i < dim; ++i) v[r * dim + i] /= std::sqrt(norm);
        }
    }
    return v;
}

inline std::vector<const float*> refs(const std::vector<float>& v, std::size_t dim) {
    std::vector<const float*> out(dim == 0 ? 0 : v.size() / dim);
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = v.data() + r * dim;
    return out;
}

// Decoded row of a scalar quantizer, by the definition: min + b / scale, or min.
inline std::vector<double> decode_row(const ScalarQuantizer& q, std::size_t row) {
    const std::size_t d = q.dimension();
    std::vector<double> out(d);
    for (std::size_t i = 0; i < d; ++i) {
        const float b = q.codes()[row * d + i];
        out[i] = q.scale()[i] != 0.0f ? q.min()[i] + b / q.scale()[i] : q.min()[i];
    }
    return out;
}

// The metric's score of q against a decoded row over the first n components, in double.
inline double reference_score(DistanceMetric metric, const float* q, const std::vector<double>& d, std::size_t n) {
    if (n == 0) return 0;
    double dot = 0, qq = 0, dd = 0, l2 = 0, l1 = 0;
    for (std::size_t i = 0; i < n; ++i) {
        dot += q[i] * d[i];
        qq += double(q[i]) * q[i];
        dd += d[i] * d[i];
        l2 += (q[i] - d[i]) * (q[i] - d[i]);
        l1 += std::fabs(q[i] - d[i]);
    }
    switch (metric.kind()) {
        case DistanceMetric::Kind::Euclidean:
            return -std::sqrt(l2);
        case DistanceMetric::Kind::DotProduct:
            return dot;
        case DistanceMetric::Kind::Manhattan:
            return -l1;
        case DistanceMetric::Kind::Cosine:
            return qq == 0 || dd == 0 ? 0 : dot / (std::sqrt(dd) * std::sqrt(qq));
    }
    return 0;
}

// Squared distance accumulated the way the quantizer defines it: fma(diff, diff, acc) from 0.
inline float squared_distance(const float* a, const float* b, std::size_t n) {
    float acc = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float diff = a[i] - b[i];
        acc = std::fma(diff, diff, acc);
    }
    return acc;
}

// (row, value) pairs ordered best first with ties by row, cut to `wanted`.
template <typename V>
std::vector<std::pair<std::uint32_t, V>> best_first(std::vector<std::pair<std::uint32_t, V>> all, bool descending,
                                                    std::size_t wanted) {
    auto rank = [](V v) {
        if constexpr (std::is_same_v<V, float>) {
            return static_cast<std::int64_t>(total_order(v));
        } else {
            return static_cast<std::int64_t>(v);
        }
    };
    std::sort(all.begin(), all.end(), [&](const auto& a, const auto& b) {
        const std::int64_t ra = rank(a.second), rb = rank(b.second);
        if (ra != rb) return descending ? ra > rb : ra < rb;
        return a.first < b.first;
    });
    all.resize(std::min(all.size(), wanted));
    return all;
}

}  // namespace corvasta::quant::testing
