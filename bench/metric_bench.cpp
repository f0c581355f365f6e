// DistanceMetric::score against a plain scalar loop, for the dimensions of common embedding
// models. Prints nanoseconds per call and the speed-up of score over the loop.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

#include "corvasta/metric.h"

using namespace corvasta;
using Clock = std::chrono::steady_clock;

namespace {

// What one would write without SIMD kernels: one pass, one accumulator per sum.
[[gnu::noinline]] float scalar_loop(DistanceMetric::Kind kind, const float* a, const float* b, std::size_t n) {
    // The two distances are negated so that a larger result means closer for all four kinds. For
    // (0, 0) and (3, 4), Euclidean gives -5 and Manhattan -7.
    switch (kind) {
        case DistanceMetric::Kind::Cosine: {
            float ab = 0, aa = 0, bb = 0;
            for (std::size_t i = 0; i < n; ++i) {
                ab += a[i] * b[i];
                aa += a[i] * a[i];
                bb += b[i] * b[i];
            }
            // A zero vector has no direction, so it scores 0 instead of dividing by zero. For (1,
            // 0) and (3, 4) the result is 3 / (1 * 5) = 0.6.
            return (aa == 0 || bb == 0) ? 0.0f : ab / (std::sqrt(aa) * std::sqrt(bb));
        }
        case DistanceMetric::Kind::Euclidean: {
            float s = 0;
            for (std::size_t i = 0; i < n; ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
            return -std::sqrt(s);
        }
        case DistanceMetric::Kind::DotProduct: {
            float s = 0;
            for (std::size_t i = 0; i < n; ++i) s += a[i] * b[i];
            return s;
        }
        case DistanceMetric::Kind::Manhattan: {
            float s = 0;
            for (std::size_t i = 0; i < n; ++i) s += std::fabs(a[i] - b[i]);
            return -s;
        }
    }
    return 0;
}

// Passes over all rows five times and returns the fastest pass divided by the row count. The
// minimum discards passes slowed by a cold cache or by other work on the machine.
template <typename F>
double ns_per_call(std::size_t rows, std::size_t dim, const std::vector<float>& data,
                   const std::vector<float>& query, F&& f) {
    double best = 1e300;
    // Writing the sum to a volatile keeps the scores observable, so the compiler can't drop the
    // calls being timed.
    volatile float sink = 0;
    for (int rep = 0; rep < 5; ++rep) {
        const auto t0 = Clock::now();
        float acc = 0;
        for (std::size_t r = 0; r < rows; ++r) acc += f(query.data(), data.data() + r * dim, dim);
        const auto t1 = Clock::now();
        sink = sink + acc;
        best = std::min(best, std::chrono::duration<double, std::nano>(t1 - t0).count() / rows);
    }
    return best;
}

}  // namespace

int main() {
    std::printf("kernels: %s\n", std::string(simd_capability_name()).c_str());
    std::printf("%-10s %5s %12s %12s %8s\n", "metric", "dim", "score ns", "loop ns", "ratio");
    // One generator serves all dimensions and has a fixed seed, so repeated runs of the same build
    // measure the same vectors.
    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    for (std::size_t dim : {128u, 384u, 768u}) {
        // About 8 MB of vectors: large enough to be realistic, small enough to stay in cache
        // levels a scan would see.
        const std::size_t rows = (8u << 20) / (dim * sizeof(float));
        // The division above rounds down, giving 16384, 5461 and 2730 rows for dimensions 128, 384
        // and 768. The memory scanned thus stays nearly constant while the dimension grows.
        std::vector<float> data(rows * dim), query(dim);
        for (auto& x : data) x = nd(rng);
        for (auto& x : query) x = nd(rng);
        for (auto kind : {DistanceMetric::Kind::Cosine, DistanceMetric::Kind::Euclidean,
                          DistanceMetric::Kind::DotProduct, DistanceMetric::Kind::Manhattan}) {
            const DistanceMetric m(kind);
            // Both lambdas have the same signature and run over the same data, so the timing loop
            // costs the same on either side. score takes a length for each vector, hence n twice.
            const double fast = ns_per_call(rows, dim, data, query, [&](const float* q, const float* v, std::size_t n) {
                return m.score(q, n, v, n);
            });
            const double slow = ns_per_call(rows, dim, data, query, [&](const float* q, const float* v, std::size_t n) {
                return scalar_loop(kind, q, v, n);
            });
            // The ratio is loop time over score time: 40 ns against 10 ns prints 4.00x, and a
            // value below 1 means the loop was faster.
            std::printf("%-10s %5zu %12.1f %12.1f %7.2fx\n", std::string(m.name()).c_str(), dim, fast,
                        slow, slow / fast);
        }
    }
    return 0;
}
