// The quantizers' code scans against an exact float scan of the same vectors, and the cost of
// training product quantization, on synthetic clustered data:
//   quant_bench [rows] [dim] [queries] [pq_rows] [pq_dim] [pq_m] [pq_iterations]
// (defaults 200000 384 20 100000 128 16 20). The exact scan scores every row with
// DistanceMetric::score over one contiguous array; each code search scores every code row and
// keeps the best c * multiplier (c = 10, multiplier 10) rows.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "corvasta/metric.h"
#include "quant/quant_kernels.h"
#include "quant/quantized_index.h"

using namespace corvasta;
using namespace corvasta::quant;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// `rows` vectors around 64 random centres.
std::vector<float> clustered(std::size_t rows, std::size_t dim, std::uint32_t seed) {
    // The centres come from the same generator as the points, so another seed also means other
    // centres. The queries made in main with their own seeds therefore do not gather around the
    // data's clusters, which is enough for timing but would not suit a recall figure.
    std::mt19937 rng(seed);
    std::normal_distribution<float> nd;
    const std::size_t centres = 64;
    std::vector<float> c(centres * dim);
    for (auto& x : c) x = nd(rng);
    std::vector<float> v(rows * dim);
    for (std::size_t r = 0; r < rows; ++r) {
        // The generator yields 32-bit values and 64 divides 2^32, so the remainder picks every
        // centre with equal chance.
        const std::size_t k = rng() % centres;
        for (std::size_t i = 0; i < dim; ++i) v[r * dim + i] = c[k * dim + i] + 0.4f * nd(rng);
    }
    return v;
}

// The pointers lead into v, which must outlive them and must not be resized while they are in use.
std::vector<const float*> refs(const std::vector<float>& v, std::size_t dim) {
    std::vector<const float*> out(v.size() / dim);
    for (std::size_t r = 0; r < out.size(); ++r) out[r] = v.data() + r * dim;
    return out;
}

// Milliseconds per query of an exact scan: every row scored into one array.
double exact_scan_ms(const std::vector<float>& data, const std::vector<float>& queries, std::size_t dim,
                     DistanceMetric metric, float& sink) {
    const std::size_t rows = data.size() / dim, nq = queries.size() / dim;
    // Allocated before the clock starts and reused by every query, so the scan is not charged for
    // the allocation.
    std::vector<float> scores(rows);
    const auto t0 = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) {
        const float* qv = queries.data() + q * dim;
        for (std::size_t r = 0; r < rows; ++r) scores[r] = metric.score(qv, dim, data.data() + r * dim, dim);
        // Taking the maximum reads every score, and adding it to sink makes the result count, so
        // the scoring can't be optimized away. This pass over the scores is part of the measured
        // time.
        sink += *std::max_element(scores.begin(), scores.end());
    }
    return ms_since(t0) / static_cast<double>(nq);
}

// Calls search once per query row and averages. The untimed first call repeats query 0, so queries
// must hold at least one row, and whatever the callback adds to sink is added once more for that
// row.
template <typename Search>
double per_query_ms(const std::vector<float>& queries, std::size_t dim, const Search& search) {
    const std::size_t nq = queries.size() / dim;
    search(queries.data());  // warm-up
    const auto t0 = Clock::now();
    for (std::size_t q = 0; q < nq; ++q) search(queries.data() + q * dim);
    return ms_since(t0) / static_cast<double>(nq);
}

}  // namespace

int main(int argc, char** argv) {
    // The arguments are positional: setting pq_m means giving the five before it too. std::stoul
    // throws on text that does not start with a number, which ends the program.
    const std::size_t rows = argc > 1 ? std::stoul(argv[1]) : 200000;
    const std::size_t dim = argc > 2 ? std::stoul(argv[2]) : 384;
    const std::size_t nq = argc > 3 ? std::stoul(argv[3]) : 20;
    const std::size_t pq_rows = argc > 4 ? std::stoul(argv[4]) : 100000;
    const std::size_t pq_dim = argc > 5 ? std::stoul(argv[5]) : 128;
    const std::uint64_t pq_m = argc > 6 ? std::stoull(argv[6]) : 16;
    const std::uint64_t pq_iters = argc > 7 ? std::stoull(argv[7]) : 20;
    const std::uint64_t c = 10;
    // Every timed search adds one value here, and the total is printed at the end, so the work has
    // a visible result.
    float sink = 0;

    std::printf("kernels: %s; simd metric kernels: %s\n", std::string(kernels::active().name).c_str(),
                std::string(simd_capability_name()).c_str());
    const std::vector<float> data = clustered(rows, dim, 1);
    const std::vector<float> queries = clustered(nq, dim, 2);
    const std::vector<const float*> vrefs = refs(data, dim);

    auto t0 = Clock::now();
    const auto sq = QuantizedIndex::build(vrefs, dim, QuantizationConfig::scalar(10));
    std::printf("scalar build, %zu x %zu: %.1f ms\n", rows, dim, ms_since(t0));
    t0 = Clock::now();
    const auto bq = QuantizedIndex::build(vrefs, dim, QuantizationConfig::binary(10));
    std::printf("binary build, %zu x %zu: %.1f ms\n", rows, dim, ms_since(t0));
    // std::get throws if the variant holds another alternative, so the type named here must match
    // the configuration the index was built with.
    const auto& scalar = std::get<ScalarQuantizer>(sq.quantizer());
    const auto& binary = std::get<BinaryQuantizer>(bq.quantizer());

    const DistanceMetric metrics[] = {DistanceMetric::Kind::Euclidean, DistanceMetric::Kind::DotProduct,
                                      DistanceMetric::Kind::Cosine};
    std::printf("\n%-34s %10s %10s %8s\n", "search (per query)", "codes ms", "exact ms", "speed-up");
    // Kept from the Euclidean round for the binary line below, whose Hamming search takes no
    // metric and so has no exact scan of its own.
    double exact_l2 = 0;
    for (const DistanceMetric metric : metrics) {
        const double exact = exact_scan_ms(data, queries, dim, metric, sink);
        if (metric.kind() == DistanceMetric::Kind::Euclidean) exact_l2 = exact;
        const double ms = per_query_ms(queries, dim, [&](const float* q) {
            // front() needs at least one hit, so the data must not be empty. The same holds for
            // the binary and product searches below.
            sink += scalar.search_with_metric({q, dim}, c, metric).front().second;
        });
        // The speed-up is exact time over code time: 4 ms against 0.5 ms prints 8.0x.
        std::printf("scalar %-27s %10.3f %10.3f %7.1fx\n", std::string(metric.name()).c_str(), ms, exact, exact / ms);
    }
    {
        const double ms = per_query_ms(queries, dim, [&](const float* q) {
            sink += static_cast<float>(binary.search({q, dim}, c).front().second);
        });
        std::printf("binary %-27s %10.3f %10.3f %7.1fx\n", "hamming", ms, exact_l2, exact_l2 / ms);
    }

    // Product quantization gets its own data set, sized separately, so its costly training can be
    // scaled without changing the scans above. Its exact scan is therefore measured afresh on
    // these rows, and its speed-up does not use exact_l2.
    const std::vector<float> pq_data = clustered(pq_rows, pq_dim, 3);
    const std::vector<float> pq_queries = clustered(nq, pq_dim, 4);
    const std::vector<const float*> pq_refs = refs(pq_data, pq_dim);
    t0 = Clock::now();
    // With the defaults, 128 dimensions over m = 16 leave 8 components per subvector. The 256
    // centroids for each are as many as one byte can number.
    const auto pq_index = QuantizedIndex::build(pq_refs, pq_dim, QuantizationConfig::product(pq_m, 256, pq_iters));
    const double train_ms = ms_since(t0);
    const auto& pq = std::get<ProductQuantizer>(pq_index.quantizer());
    const double pq_exact = exact_scan_ms(pq_data, pq_queries, pq_dim, DistanceMetric::Kind::Euclidean, sink);
    const double pq_ms =
        per_query_ms(pq_queries, pq_dim, [&](const float* q) { sink += pq.search({q, pq_dim}, c).front().second; });
    std::printf("product m=%-3llu %-23s %10.3f %10.3f %7.1fx\n", static_cast<unsigned long long>(pq_m), "table scan",
                pq_ms, pq_exact, pq_exact / pq_ms);
    // The time covers the whole build call, and the iteration count shown is the one requested on
    // the command line.
    std::printf("\nproduct training, %zu x %zu, m=%llu, K=256, %llu iterations: %.0f ms\n", pq_rows, pq_dim,
                static_cast<unsigned long long>(pq_m), static_cast<unsigned long long>(pq_iters), train_ms);
    // The checksum only keeps the searches' results in use. It mixes scores of different metrics
    // with Hamming values, so it says nothing about search quality.
    std::printf("(checksum %g)\n", static_cast<double>(sink));
    return 0;
}
