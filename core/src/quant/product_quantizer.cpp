// Product quantization: m slices per vector, each replaced by its nearest of K centroids
// learned by k-means; queries are compared with codes through a per-query table of squared
// distances (m x K), one look-up per slice and row.
//
// Training is deterministic: the first K slices start the centroids, assignments prefer the
// lower centroid on equal distances, and every sum runs in record order. The slices are
// independent, so they are trained in parallel when there are enough of them; otherwise the
// assignment step of each slice is split over the records. Both give the same bits.
#include <algorithm>
#include <cmath>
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
                std::uint8_t* out, std::size_t out_stride, ThreadPool* pool) {
    const auto assign = kernels::active().pq_assign;
    detail::for_row_chunks(pool, vectors.size(), kAssignGrain, [&](std::size_t b, std::size_t e) {
        assign(vectors.data() + b, offset, e - b, s, ct, kpad, out + b * out_stride, out_stride, nullptr, nullptr);
    });
}

// k-means with distance bounds.
//
// Most points keep their centroid from one round to the next, and a point whose centroid
// is nearer than every other by a clear margin cannot change. Each point carries an upper
// bound on its (true, unsquared) distance to its centroid and a lower bound on its distance
// to every other one; when a round moves the centroids, the bounds widen by how far they
// moved (triangle inequality). Only points whose bounds overlap are compared with all
// centroids again, so the assignments are exactly those of comparing every point every
// round: a skipped point's centroid is nearer than the others by more than the rounding
// error of a computed distance (keeps()), so the computed comparison would pick it too.
class BoundedAssignment {
public:
    BoundedAssignment(VectorRefs vectors, std::size_t offset, std::size_t s, ThreadPool* pool)
        : vectors_(vectors),
          offset_(offset),
          s_(s),
          pool_(pool),
          // Relative error of a computed squared distance over s components (the rounded
          // differences and the chain of additions), with a factor of two to spare.
          error_(static_cast<double>(s + 4) * 0x1p-23),
          assigned_(vectors.size(), 0),
          upper_(vectors.size(), kInf),
          lower_(vectors.size(), 0.0) {}

    const std::vector<std::uint8_t>& assigned() const noexcept { return assigned_; }

    // One round against `codebook` (kc x s; `ct` its transposed form with kpad columns).
    // Returns how many points changed centroid.
    std::size_t round(const float* codebook, const float* ct, std::size_t kpad) {
        const std::size_t n = vectors_.size();
        todo_.clear();
        points_.clear();
        for (std::size_t i = 0; i < n; ++i) {
            if (keeps(i)) continue;
            if (upper_[i] < kInf) {  // tighten the upper bound before comparing with everything
                upper_[i] = upper_from(squared_distance(vectors_[i] + offset_, codebook + assigned_[i] * s_));
                if (keeps(i)) continue;
            }
            todo_.push_back(static_cast<std::uint32_t>(i));
            points_.push_back(vectors_[i]);
        }
        const std::size_t t = todo_.size();
        codes_.resize(t);
        best_.resize(t);
        second_.resize(t);
        const auto assign = kernels::active().pq_assign;
        detail::for_row_chunks(pool_, t, kAssignGrain, [&](std::size_t b, std::size_t e) {
            assign(points_.data() + b, offset_, e - b, s_, ct, kpad, codes_.data() + b, 1, best_.data() + b,
                   second_.data() + b);
        });
        std::size_t changed = 0;
        for (std::size_t k = 0; k < t; ++k) {
            const std::uint32_t i = todo_[k];
            if (assigned_[i] != codes_[k]) ++changed;
            assigned_[i] = codes_[k];
            upper_[i] = upper_from(best_[k]);
            lower_[i] = lower_from(second_[k]);
        }
        return changed;
    }

    // The centroids moved from `before` to `after` (kc x s each): widen the bounds.
    void moved(const float* before, const float* after, std::size_t kc) {
        drift_.assign(kc, 0.0);
        double most = 0.0, next = 0.0;
        std::size_t most_at = kc;
        for (std::size_t c = 0; c < kc; ++c) {
            double sum = 0.0;
            for (std::size_t d = 0; d < s_; ++d) {
                const double diff = static_cast<double>(after[c * s_ + d]) - static_cast<double>(before[c * s_ + d]);
                sum += diff * diff;
            }
            double drift = std::sqrt(sum) * (1.0 + 1e-9) + 1e-30;
            if (!(drift < kInf)) drift = kInf;  // NaN or infinite: every bound is lost
            drift_[c] = drift;
            if (drift > most || most_at == kc) {
                next = most_at == kc ? next : most;
                most = drift;
                most_at = c;
            } else if (drift > next) {
                next = drift;
            }
        }
        for (std::size_t i = 0; i < vectors_.size(); ++i) {
            upper_[i] += drift_[assigned_[i]];
            lower_[i] -= assigned_[i] == most_at ? next : most;
        }
    }

private:
    static constexpr double kInf = std::numeric_limits<double>::infinity();
    // Squared distances below this are not trusted to a relative error (they may have lost
    // digits to underflow): an upper bound is never below its root, and a point is kept only
    // when the other centroids are farther still.
    static constexpr double kFloor = 1e-30;

    // Point i's centroid is nearer than any other by more than a computed comparison could
    // get wrong: a relative margin of the rounding error of both distances (a tie, or a
    // rounding that favours another centroid, needs the bounds to come that close).
    bool keeps(std::size_t i) const noexcept { return upper_[i] * (1.0 + 2.0 * error_) < lower_[i]; }

    float squared_distance(const float* x, const float* c) const noexcept {
        float acc = 0.0f;
        for (std::size_t d = 0; d < s_; ++d) {
            const float diff = x[d] - c[d];
            acc += diff * diff;
        }
        return acc;
    }
    // At least the true distance behind a computed squared distance (infinite for NaN).
    double upper_from(float d2) const noexcept {
        if (!(d2 < std::numeric_limits<float>::infinity())) return kInf;
        return std::sqrt(static_cast<double>(d2) * (1.0 + 2.0 * error_) + kFloor) * (1.0 + 1e-12);
    }
    // At most the true distance behind a computed squared distance; a computed infinity
    // still means a true distance beyond the largest float.
    double lower_from(float d2) const noexcept {
        if (std::isnan(d2)) return 0.0;
        const double v =
            static_cast<double>(std::min(d2, std::numeric_limits<float>::max())) * (1.0 - 2.0 * error_) - kFloor;
        return v > 0.0 ? std::sqrt(v) * (1.0 - 1e-12) : 0.0;
    }

    VectorRefs vectors_;
    std::size_t offset_, s_;
    ThreadPool* pool_;
    double error_;
    std::vector<std::uint8_t> assigned_;
    std::vector<double> upper_, lower_, drift_;
    std::vector<std::uint32_t> todo_;
    std::vector<const float*> points_;
    std::vector<std::uint8_t> codes_;
    std::vector<float> best_, second_;
};

// k-means of slice j: writes its K x s codebook (zero centroids appended when n < K) and the
// code of every vector for the slice (codes[i * stride]).
void train_slice(VectorRefs vectors, std::size_t j, Shape sh, std::uint64_t iterations, float* codebook,
                 std::uint8_t* codes, std::size_t stride, ThreadPool* pool) {
    const std::size_t n = vectors.size(), s = sh.s, offset = j * s;
    const std::size_t kc = std::min(n, sh.k);
    std::fill(codebook, codebook + sh.k * s, 0.0f);
    if (kc == 0) return;
    if (s == 0) {  // no components: every distance is 0 and centroid 0 wins
        for (std::size_t i = 0; i < n; ++i) codes[i * stride] = 0;
        return;
    }
    for (std::size_t c = 0; c < kc; ++c) std::memcpy(codebook + c * s, vectors[c] + offset, s * sizeof(float));

    // The slices side by side: every round reads them all, and a slice is a small part of a
    // vector.
    std::vector<float> local(n * s);
    std::vector<const float*> slices(n);
    for (std::size_t i = 0; i < n; ++i) {
        std::memcpy(local.data() + i * s, vectors[i] + offset, s * sizeof(float));
        slices[i] = local.data() + i * s;
    }

    const std::size_t kpad = kernels::padded_centroids(kc);
    std::vector<float> ct(s * kpad), before(kc * s), sums(kc * s);
    std::vector<std::size_t> members(kc);
    BoundedAssignment rounds(slices, 0, s, pool);
    bool current = false;  // the assignments belong to the codebook as it is
    for (std::uint64_t it = 0; it < iterations; ++it) {
        transpose(codebook, kc, s, kpad, ct.data());
        const std::size_t changed = rounds.round(codebook, ct.data(), kpad);
        current = true;
        // The same assignment as the last round gives the same centroids: a fixed point.
        if (it > 0 && changed == 0) break;
        const std::vector<std::uint8_t>& assigned = rounds.assigned();
        std::copy(codebook, codebook + kc * s, before.begin());
        std::fill(sums.begin(), sums.end(), 0.0f);
        std::fill(members.begin(), members.end(), 0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::size_t c = assigned[i];
            float* sum = sums.data() + c * s;
            const float* x = slices[i];
            for (std::size_t d = 0; d < s; ++d) sum[d] += x[d];
            ++members[c];
        }
        for (std::size_t c = 0; c < kc; ++c) {
            if (members[c] == 0) continue;  // an empty centroid keeps its place
            const float count = static_cast<float>(members[c]);
            for (std::size_t d = 0; d < s; ++d) codebook[c * s + d] = sums[c * s + d] / count;
        }
        rounds.moved(before.data(), codebook, kc);
        current = false;
    }

    if (kc < sh.k) {  // zero centroids joined: encode against all K
        const std::size_t full = kernels::padded_centroids(sh.k);
        ct.resize(s * full);
        transpose(codebook, sh.k, s, full, ct.data());
        assign_all(slices, 0, s, ct.data(), full, codes, stride, pool);
        return;
    }
    if (!current) {
        transpose(codebook, kc, s, kpad, ct.data());
        rounds.round(codebook, ct.data(), kpad);
    }
    const std::vector<std::uint8_t>& assigned = rounds.assigned();
    for (std::size_t i = 0; i < n; ++i) codes[i * stride] = assigned[i];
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
    pq.count_ = n;
    pq.codes_.assign(n * sh.m, 0);
    auto slice = [&](std::size_t j, ThreadPool* inner) {
        train_slice(vectors, j, sh, config.training_iterations, pq.codebooks_.data() + j * stride, pq.codes_.data() + j,
                    sh.m, inner);
    };
    if (p && sh.m >= 2 * p->size()) {
        p->parallel_for(sh.m, 1, [&](std::size_t b, std::size_t e) {
            for (std::size_t j = b; j < e; ++j) slice(j, nullptr);
        });
    } else {
        for (std::size_t j = 0; j < sh.m; ++j) slice(j, p);
    }
    pq.set_transposed();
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
                   codes_.data() + b * m + j, m, nullptr, nullptr);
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
    auto fill = [&](std::size_t b, std::size_t e, std::uint32_t* ranks) {
        float dist[detail::kBlockRows];
        scan(table.data(), k_, codes_.data() + b * m, m, e - b, dist);
        for (std::size_t r = 0; r < e - b; ++r) ranks[r] = detail::rank_ascending(dist[r]);
    };
    const std::vector<std::uint64_t> keys = detail::best_keys(count_, wanted, fill);
    out.reserve(keys.size());
    for (std::uint64_t k : keys) out.emplace_back(detail::key_row(k), detail::key_value_ascending(k));
    return out;
}

}  // namespace corvasta::quant
