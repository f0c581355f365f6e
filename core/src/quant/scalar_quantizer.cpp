// Scalar quantization: each component becomes one byte between its training minimum and
// maximum.
//
// A query is not compared with decoded rows directly: the decoding (min + b / scale) is folded
// into per-query terms so that the scan is one vectorised loop over the code bytes:
//   dot       sum q * d         = sum q*min + sum (q / scale) * b
//   euclidean sum (q - d)^2     = sum ((q - min) - b / scale)^2
//   manhattan sum |q - d|       = sum |(q - min) - b / scale|
//   cosine    dot / (|d| |q|)   with |d|^2 of every row kept from encoding.
#include <algorithm>
#include <cmath>
#include <limits>

#include "quant/quant_kernels.h"
#include "quant/quantized_index.h"
#include "quant/top_rows.h"

namespace corvasta::quant {
namespace {

using Kind = DistanceMetric::Kind;

float scale_for(float lo, float hi) noexcept {
    const float range = hi - lo;
    return range < 1e-10f ? 0.0f : 255.0f / range;
}

// One component's byte. NaN (of the value or of the parameters) gives 0; the value is clamped
// to [0, 255] before it is converted, so the conversion is always defined.
inline std::uint8_t encode_component(float x, float lo, float scale) noexcept {
    if (scale == 0.0f) return 128;
    float v = (x - lo) * scale;
    v = v > 0.0f ? v : 0.0f;
    v = v < 255.0f ? v : 255.0f;
    return static_cast<std::uint8_t>(static_cast<int>(v));
}

// The per-query terms of one scan over the first n components.
struct QueryTerms {
    Kind kind = Kind::Cosine;
    std::size_t n = 0;
    std::vector<float> u;     // dot/cosine: q / scale; euclidean/manhattan: q - min
    float constant = 0.0f;    // dot/cosine: sum q * min
    float query_norm = 0.0f;  // cosine: sum q^2
};

QueryTerms query_terms(std::span<const float> q, std::size_t n, const std::vector<float>& lo,
                       const std::vector<float>& step, Kind kind) {
    QueryTerms t;
    t.kind = kind;
    t.n = n;
    t.u.resize(n);
    if (kind == Kind::Euclidean || kind == Kind::Manhattan) {
        for (std::size_t i = 0; i < n; ++i) t.u[i] = q[i] - lo[i];
        return t;
    }
    float c = 0.0f, qq = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        t.u[i] = q[i] * step[i];
        c += q[i] * lo[i];
        qq += q[i] * q[i];
    }
    t.constant = c;
    t.query_norm = qq;
    return t;
}

// Raw kernel sums of `rows` consecutive rows of stride t.n.
void raw_scores(const QueryTerms& t, const float* step, const std::uint8_t* codes, std::size_t rows,
                float* out) noexcept {
    const kernels::Kernels& k = kernels::active();
    switch (t.kind) {
        case Kind::Euclidean:
            k.l2_u8(t.u.data(), step, codes, t.n, rows, out);
            return;
        case Kind::Manhattan:
            k.l1_u8(t.u.data(), step, codes, t.n, rows, out);
            return;
        case Kind::Cosine:
        case Kind::DotProduct:
            k.dot_u8(t.u.data(), codes, t.n, rows, out);
            return;
    }
}

// The score from a raw sum; `row_norm` is the decoded row's sum of squares (cosine only).
inline float finish(const QueryTerms& t, float raw, float row_norm) noexcept {
    switch (t.kind) {
        case Kind::Euclidean:
            return -std::sqrt(raw);
        case Kind::Manhattan:
            return -raw;
        case Kind::DotProduct:
            return t.constant + raw;
        case Kind::Cosine:
            if (row_norm == 0.0f || t.query_norm == 0.0f) return 0.0f;
            return (t.constant + raw) / (std::sqrt(row_norm) * std::sqrt(t.query_norm));
    }
    return 0.0f;
}

}  // namespace

ScalarQuantizer ScalarQuantizer::train(VectorRefs vectors, std::size_t dimension, std::uint64_t rescore_multiplier,
                                       ThreadPool* pool) {
    ScalarQuantizer q;
    q.rescore_multiplier_ = rescore_multiplier;
    q.min_.assign(dimension, std::numeric_limits<float>::infinity());
    q.max_.assign(dimension, -std::numeric_limits<float>::infinity());
    ThreadPool* p = detail::rows_pool(pool, vectors.size());
    const std::size_t grain = 4096;
    const std::size_t chunks = p ? (vectors.size() + grain - 1) / grain : 1;
    if (chunks <= 1) {
        for (const float* v : vectors) {
            for (std::size_t i = 0; i < dimension; ++i) {
                if (v[i] < q.min_[i]) q.min_[i] = v[i];
                if (v[i] > q.max_[i]) q.max_[i] = v[i];
            }
        }
    } else {
        // Per-chunk extremes, combined in chunk order: the same values as one pass.
        std::vector<float> lo(chunks * dimension, std::numeric_limits<float>::infinity());
        std::vector<float> hi(chunks * dimension, -std::numeric_limits<float>::infinity());
        p->parallel_for(chunks, 1, [&](std::size_t cb, std::size_t ce) {
            for (std::size_t c = cb; c < ce; ++c) {
                float* l = lo.data() + c * dimension;
                float* h = hi.data() + c * dimension;
                const std::size_t end = std::min(vectors.size(), (c + 1) * grain);
                for (std::size_t r = c * grain; r < end; ++r) {
                    const float* v = vectors[r];
                    for (std::size_t i = 0; i < dimension; ++i) {
                        if (v[i] < l[i]) l[i] = v[i];
                        if (v[i] > h[i]) h[i] = v[i];
                    }
                }
            }
        });
        for (std::size_t c = 0; c < chunks; ++c) {
            for (std::size_t i = 0; i < dimension; ++i) {
                if (lo[c * dimension + i] < q.min_[i]) q.min_[i] = lo[c * dimension + i];
                if (hi[c * dimension + i] > q.max_[i]) q.max_[i] = hi[c * dimension + i];
            }
        }
    }
    q.set_steps();
    q.encode_rows(vectors, pool);
    return q;
}

ScalarQuantizer ScalarQuantizer::from_params(std::vector<float> min, std::vector<float> max,
                                             std::uint64_t rescore_multiplier) {
    ScalarQuantizer q;
    // Both arrays describe the same components; a missing maximum is taken to be the minimum.
    if (max.size() != min.size()) {
        const std::size_t had = std::min(max.size(), min.size());
        max.resize(min.size());
        for (std::size_t i = had; i < min.size(); ++i) max[i] = min[i];
    }
    q.min_ = std::move(min);
    q.max_ = std::move(max);
    q.rescore_multiplier_ = rescore_multiplier;
    q.set_steps();
    return q;
}

void ScalarQuantizer::set_steps() {
    const std::size_t d = min_.size();
    scale_.resize(d);
    step_.resize(d);
    for (std::size_t i = 0; i < d; ++i) {
        scale_[i] = scale_for(min_[i], max_[i]);
        step_[i] = scale_[i] == 0.0f ? 0.0f : 1.0f / scale_[i];
    }
}

void ScalarQuantizer::rebuild_codes(VectorRefs vectors, ThreadPool* pool) {
    encode_rows(vectors, pool);
}

void ScalarQuantizer::encode_rows(VectorRefs vectors, ThreadPool* pool) {
    const std::size_t d = dimension(), n = vectors.size();
    count_ = n;
    codes_.assign(n * d, 0);
    row_aux_.assign(n, 0.0f);
    const float* lo = min_.data();
    const float* sc = scale_.data();
    const float* st = step_.data();
    detail::for_row_chunks(detail::rows_pool(pool, n), n, 1024, [&](std::size_t b, std::size_t e) {
        for (std::size_t r = b; r < e; ++r) {
            const float* v = vectors[r];
            std::uint8_t* out = codes_.data() + r * d;
            for (std::size_t i = 0; i < d; ++i) out[i] = encode_component(v[i], lo[i], sc[i]);
            float norm = 0.0f;
            for (std::size_t i = 0; i < d; ++i) {
                const float x = lo[i] + st[i] * static_cast<float>(out[i]);
                norm += x * x;
            }
            row_aux_[r] = norm;
        }
    });
}

std::size_t ScalarQuantizer::count() const noexcept {
    return count_;
}

float ScalarQuantizer::approximate_score(std::span<const float> query, std::size_t row, DistanceMetric metric) const {
    const std::size_t d = dimension();
    const std::size_t n = std::min(query.size(), d);
    if (row >= count_ || n == 0) return 0.0f;
    const QueryTerms t = query_terms(query, n, min_, step_, metric.kind());
    const std::uint8_t* codes = codes_.data() + row * d;
    float raw = 0.0f;
    raw_scores(t, step_.data(), codes, 1, &raw);
    float norm = row_aux_[row];
    if (n != d) {  // a shorter query compares the prefix: the prefix's norm
        norm = 0.0f;
        for (std::size_t i = 0; i < n; ++i) {
            const float x = min_[i] + step_[i] * static_cast<float>(codes[i]);
            norm += x * x;
        }
    }
    return finish(t, raw, norm);
}

std::vector<std::pair<std::uint32_t, float>> ScalarQuantizer::search_with_metric(std::span<const float> query,
                                                                                 std::uint64_t c,
                                                                                 DistanceMetric metric) const {
    std::vector<std::pair<std::uint32_t, float>> out;
    const std::size_t d = dimension();
    if (query.size() != d) return out;
    const std::size_t wanted = detail::wanted_rows(count_, c, rescore_multiplier_);
    if (wanted == 0) return out;
    const QueryTerms t = query_terms(query, d, min_, step_, metric.kind());
    auto fill = [&](std::size_t b, std::size_t e, std::uint32_t* ranks) {
        float raw[detail::kBlockRows];
        if (d == 0) {
            std::fill(raw, raw + (e - b), 0.0f);
        } else {
            raw_scores(t, step_.data(), codes_.data() + b * d, e - b, raw);
        }
        for (std::size_t r = b; r < e; ++r) {
            ranks[r - b] = detail::rank_descending(d == 0 ? 0.0f : finish(t, raw[r - b], row_aux_[r]));
        }
    };
    const std::vector<std::uint64_t> keys = detail::best_keys(count_, wanted, fill);
    out.reserve(keys.size());
    for (std::uint64_t k : keys) out.emplace_back(detail::key_row(k), detail::key_value_descending(k));
    return out;
}

}  // namespace corvasta::quant
