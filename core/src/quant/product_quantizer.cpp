// Product quantization: m slices per vector, each replaced by its nearest of K centroids
// learned by k-means; queries are compared with codes through a per-query table of squared
// distances (m x K), one look-up per slice and row.
//
// Training is deterministic: the first K slices start the centroids, assignments prefer the
// lower centroid on equal distances, and every sum runs in record order. The slices are
// independent, so they are trained in parallel when there are enough of them; otherwise the
// assignment step of each slice is split over the records. Both give the same bits.
#include <algorithm>
#include <cstring>
#include <limits>

#include "quant/quant_kernels.h"
#include "quant/quantized_index.h"
#include "quant/top_rows.h"

namespace corvasta::quant {
namespace {

constexpr std::size_t kAssignGrain = 2048;

struct Shape {
    std::size_t m, k, s;
};

// The shape a configuration gives for `dimension`. Callers validate the configuration first;
// anything else is coerced (one slice, 1..256 centroids) so that nothing reads out of bounds.
Shape shape_of(std::size_t dimension, const QuantizationConfig& config) noexcept {
    std::uint64_t m = config.num_sub_vectors;
    if (m == 0 || dimension % m != 0 || m > std::max<std::size_t>(dimension, 1)) m = 1;
    const std::size_t k =
        static_cast<std::size_t>(std::clamp<std::uint64_t>(config.num_centroids, 1, kernels::kMaxCentroids));
    return {static_cast<std::size_t>(m), k, dimension / static_cast<std::size_t>(m)};
}

// cent (kc x s, row-major) transposed into ct (s x kpad), padding columns NaN.
void transpose(const float* cent, std::size_t kc, std::size_t s, std::size_t kpad, float* ct) noexcept {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (std::size_t d = 0; d < s; ++d) {
        float* row = ct + d * kpad;
        for (std::size_t c = 0; c < kc; ++c) row[c] = cent[c * s + d];
        for (std::size_t c = kc; c < kpad; ++c) row[c] = nan;
    }
}

// Assigns the slice at `offset` of every vector to its nearest centroid.
void assign_all(VectorRefs vectors, std::size_t offset, std::size_t s, const float* ct, std::size_t kpad,
                std::uint8_t* out, ThreadPool* pool) {
    const auto assign = kernels::active().pq_assign;
    detail::for_row_chunks(pool, vectors.size(), kAssignGrain, [&](std::size_t b, std::size_t e) {
        assign(vectors.data() + b, offset, e - b, s, ct, kpad, out + b, 1);
    });
}

// k-means of slice j; writes its K x s codebook (zero centroids appended when n < K).
void train_slice(VectorRefs vectors, std::size_t j, Shape sh, std::uint64_t iterations, float* codebook,
                 ThreadPool* pool) {
    const std::size_t n = vectors.size(), s = sh.s, offset = j * s;
    const std::size_t kc = std::min(n, sh.k);
    std::fill(codebook, codebook + sh.k * s, 0.0f);
    if (kc == 0 || s == 0) return;  // nothing to learn (s = 0: every centroid is empty)
    for (std::size_t c = 0; c < kc; ++c) std::memcpy(codebook + c * s, vectors[c] + offset, s * sizeof(float));
    if (iterations == 0) return;

    const std::size_t kpad = kernels::padded_centroids(kc);
    std::vector<float> ct(s * kpad);
    std::vector<std::uint8_t> assigned(n), previous;
    std::vector<float> sums(kc * s);
    std::vector<std::size_t> members(kc);
    for (std::uint64_t it = 0; it < iterations; ++it) {
        transpose(codebook, kc, s, kpad, ct.data());
        assign_all(vectors, offset, s, ct.data(), kpad, assigned.data(), pool);
        // The same assignment as the last round gives the same centroids: a fixed point.
        if (assigned == previous) break;
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(members.begin(), members.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = assigned[i];
            float* sum = sums.data() + c * s;
            const float* x = vectors[i] + offset;
            for (std::size_t d = 0; d < s; ++d) sum[d] += x[d];
            ++members[c];
        }
        for (std::size_t c = 0; c < kc; ++c) {
            if (members[c] == 0) continue;  // an empty centroid keeps its place
            const float count = static_cast<float>(members[c]);
            for (std::size_t d = 0; d < s; ++d) codebook[c * s + d] = sums[c * s + d] / count;
        }
        previous.swap(assigned);
        assigned.resize(n);
    }
}

}  // namespace

ProductQuantizer ProductQuantizer::train(VectorRefs vectors, std::size_t dimension, const QuantizationConfig& config,
                                         ThreadPool* pool) {
    const Shape sh = shape_of(dimension, config);
    ProductQuantizer pq;
    pq.dimension_ = dimension;
    pq.m_ = sh.m;
    pq.k_ = sh.k;
    pq.s_ = sh.s;
    pq.config_ = config;
    pq.config_.method = QuantizationConfig::Method::Product;
    pq.config_.num_sub_vectors = sh.m;
    pq.config_.num_centroids = sh.k;
    pq.codebooks_.assign(sh.m * sh.k * sh.s, 0.0f);

    // The whole training is m * n * K * s * iterations operations: a pool pays off well
    // before the rows alone would call for one.
    const std::size_t n = vectors.size();
    ThreadPool* p = pool;
    const double work = static_cast<double>(n) * static_cast<double>(sh.k) * static_cast<double>(dimension) *
                        static_cast<double>(std::max<std::uint64_t>(config.training_iterations, 1));
    if (!p && work >= 1e8 && shared_pool().size() > 1) p = &shared_pool();
    const std::size_t stride = sh.k * sh.s;
    if (p && sh.m >= 2 * p->size()) {
        p->parallel_for(sh.m, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) {
                train_slice(vectors, j, sh, config.training_iterations, pq.codebooks_.data() + j * stride, nullptr);
            }
        });
    } else {
        for (std::size_t j = 0; j < sh.m; ++j) {
            train_slice(vectors, j, sh, config.training_iterations, pq.codebooks_.data() + j * stride, p);
        }
    }
    pq.set_transposed();
    pq.encode_rows(vectors, p);
    return pq;
}

ProductQuantizer ProductQuantizer::from_params(std::size_t dimension, const QuantizationConfig& config,
                                               std::vector<float> codebooks) {
    const Shape sh = shape_of(dimension, config);
    ProductQuantizer pq;
    pq.dimension_ = dimension;
    pq.m_ = sh.m;
    pq.k_ = sh.k;
    pq.s_ = sh.s;
    pq.config_ = config;
    pq.config_.method = QuantizationConfig::Method::Product;
    pq.config_.num_sub_vectors = sh.m;
    pq.config_.num_centroids = sh.k;
    pq.codebooks_ = std::move(codebooks);
    pq.codebooks_.resize(sh.m * sh.k * sh.s, 0.0f);
    pq.set_transposed();
    return pq;
}

void ProductQuantizer::set_transposed() {
    padded_k_ = kernels::padded_centroids(k_);
    transposed_.assign(m_ * s_ * padded_k_, 0.0f);
    for (std::size_t j = 0; j < m_; ++j) {
        transpose(codebooks_.data() + j * k_ * s_, k_, s_, padded_k_, transposed_.data() + j * s_ * padded_k_);
    }
}

void ProductQuantizer::rebuild_codes(VectorRefs vectors, ThreadPool* pool) {
    encode_rows(vectors, detail::rows_pool(pool, vectors.size()));
}

void ProductQuantizer::encode_rows(VectorRefs vectors, ThreadPool* pool) {
    const std::size_t n = vectors.size(), m = m_, s = s_, kpad = padded_k_;
    count_ = n;
    codes_.assign(n * m, 0);
    const auto assign = kernels::active().pq_assign;
    // Slice by slice within a chunk of rows, so that one transposed codebook stays in cache.
    detail::for_row_chunks(pool, n, kAssignGrain, [&](std::size_t b, std::size_t e) {
        for (std::size_t j = 0; j < m; ++j) {
            assign(vectors.data() + b, j * s, e - b, s, transposed_.data() + j * s * kpad, kpad,
                   codes_.data() + b * m + j, m);
        }
    });
}

std::size_t ProductQuantizer::count() const noexcept {
    return count_;
}

std::vector<float> ProductQuantizer::compute_distance_table(std::span<const float> query) const {
    std::vector<float> table;
    if (query.size() != dimension_) return table;
    table.resize(m_ * k_);
    std::vector<float> row(padded_k_);
    const auto distances = kernels::active().pq_distances;
    for (std::size_t j = 0; j < m_; ++j) {
        distances(query.data() + j * s_, s_, transposed_.data() + j * s_ * padded_k_, padded_k_, row.data());
        std::copy(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(k_),
                  table.begin() + static_cast<std::ptrdiff_t>(j * k_));
    }
    return table;
}

std::vector<std::pair<std::uint32_t, float>> ProductQuantizer::search(std::span<const float> query,
                                                                      std::uint64_t c) const {
    std::vector<std::pair<std::uint32_t, float>> out;
    if (query.size() != dimension_) return out;
    const std::size_t wanted = detail::wanted_rows(count_, c, config_.rescore_multiplier);
    if (wanted == 0) return out;
    const std::vector<float> table = compute_distance_table(query);
    const auto scan = kernels::active().pq_scan;
    const std::size_t m = m_;
    auto fill = [&](std::size_t b, std::size_t e, std::uint64_t* keys) {
        float dist[detail::kBlockRows];
        scan(table.data(), k_, codes_.data() + b * m, m, e - b, dist);
        for (std::size_t r = b; r < e; ++r)
            keys[r - b] = detail::key_ascending(dist[r - b], static_cast<std::uint32_t>(r));
    };
    const std::vector<std::uint64_t> keys = detail::best_keys(count_, wanted, fill);
    out.reserve(keys.size());
    for (std::uint64_t k : keys) out.emplace_back(detail::key_row(k), detail::key_value_ascending(k));
    return out;
}

}  // namespace corvasta::quant
