// The quantizers on several threads: training and encoding on a pool, and scans large enough
// to be split over the shared pool, give exactly what one thread gives.
#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "quant/quantized_index.h"
#include "quant_test_support.h"

namespace corvasta::quant {
namespace {

using namespace corvasta::quant::testing;
using Kind = DistanceMetric::Kind;

// The run without a pool is the reference. EXPECT_EQ allows no tolerance, so float sums merged in
// an order that depends on the pool would fail here. Codes are indices into the codebooks, so when
// both checks fail, look at training before encoding.
TEST(QuantThreaded, ProductTrainingIsTheSameOnAPool) {
    const std::size_t dim = 16, rows = 5000;
    const std::vector<float> v = clustered(rows, dim, 90);
    const auto vr = refs(v, dim);
    // Pools of different sizes can share out the same rows differently, which exposes a result
    // tied to one particular split.
    ThreadPool two(2), three(3);
    // Eight slices are trained side by side; one slice splits its assignments over the rows.
    for (const auto& config : {QuantizationConfig::product(8, 64, 4), QuantizationConfig::product(1, 32, 3)}) {
        SCOPED_TRACE("m=" + std::to_string(config.num_sub_vectors));
        const auto alone = ProductQuantizer::train(vr, dim, config, nullptr);
        for (ThreadPool* pool : {&two, &three}) {
            const auto pooled = ProductQuantizer::train(vr, dim, config, pool);
            EXPECT_EQ(pooled.codebooks(), alone.codebooks());
            EXPECT_EQ(pooled.codes(), alone.codes());
            // Takes only the reference codebooks, so the codes compared below come from
            // rebuild_codes alone and encoding is checked apart from training.
            auto rebuilt = ProductQuantizer::from_params(dim, config, alone.codebooks());
            rebuilt.rebuild_codes(vr, pool);
            EXPECT_EQ(rebuilt.codes(), alone.codes());
        }
    }
}

TEST(QuantThreaded, ScalarAndBinaryCodesAreTheSameOnAPool) {
    const std::size_t dim = 24, rows = 10000;
    const std::vector<float> v = clustered(rows, dim, 91);
    const auto vr = refs(v, dim);
    ThreadPool pool(3);
    const auto alone = ScalarQuantizer::train(vr, dim, 10, nullptr);
    const auto pooled = ScalarQuantizer::train(vr, dim, 10, &pool);
    EXPECT_EQ(pooled.min(), alone.min());
    EXPECT_EQ(pooled.max(), alone.max());
    EXPECT_EQ(pooled.codes(), alone.codes());
    const std::vector<float> q(v.begin(), v.begin() + dim);
    EXPECT_EQ(pooled.search_with_metric(q, 10, Kind::Cosine), alone.search_with_metric(q, 10, Kind::Cosine));

    BinaryQuantizer b1(dim, 10), b2(dim, 10);
    b1.rebuild_codes(vr, nullptr);
    b2.rebuild_codes(vr, &pool);
    EXPECT_EQ(b1.codes(), b2.codes());
}

// Rows enough for the shared pool; every 1000th row repeats, so equal values straddle chunks.
class QuantLargeScan : public ::testing::Test {
protected:
    static constexpr std::size_t kDim = 8, kRows = 70000;
    void SetUp() override {
        const std::vector<float> base = clustered(1000, kDim, 92);
        v.resize(kRows * kDim);
        // Row 1003 copies base row 3, that is base[24..32) into v[8024..8032). Each base row ends
        // up in v exactly 70 times.
        for (std::size_t r = 0; r < kRows; ++r) {
            std::copy(base.begin() + static_cast<std::ptrdiff_t>((r % 1000) * kDim),
                      base.begin() + static_cast<std::ptrdiff_t>((r % 1000 + 1) * kDim),
                      v.begin() + static_cast<std::ptrdiff_t>(r * kDim));
        }
        query = clustered(1, kDim, 93);
    }
    std::vector<float> v, query;
};

// c * multiplier of 100 keeps a bounded heap per chunk; 60,000 keys every row.
const std::uint64_t kPools[] = {10, 6000};

TEST_F(QuantLargeScan, ScalarMatchesRowByRowScores) {
    const auto q = ScalarQuantizer::train(refs(v, kDim), kDim, 10);
    for (const DistanceMetric metric : {DistanceMetric(Kind::Euclidean), DistanceMetric(Kind::Cosine)}) {
        std::vector<std::pair<std::uint32_t, float>> all;
        // Copies of a row score alike, so each score occurs a multiple of 70 times. The cut at c *
        // 10 is 100 or 60,000, neither a multiple of 70, and so lands inside a group of equal
        // scores: a chunked scan that breaks ties differently from best_first fails.
        for (std::uint32_t r = 0; r < kRows; ++r) all.emplace_back(r, q.approximate_score(query, r, metric));
        for (std::uint64_t c : kPools) {
            EXPECT_EQ(q.search_with_metric(query, c, metric), best_first(all, true, c * 10))
                << metric.name() << " c=" << c;
        }
    }
}

TEST_F(QuantLargeScan, BinaryMatchesRowByRowDistances) {
    BinaryQuantizer q(kDim, 10);
    q.rebuild_codes(refs(v, kDim));
    // Eight dimensions at one bit each fill a single byte, so element 0 is the whole query code
    // and codes()[r] the whole code of row r.
    const std::uint8_t qb = binarize_vector(query)[0];
    std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
    for (std::uint32_t r = 0; r < kRows; ++r) {
        // XOR leaves a 1 for each differing dimension: 0b1010 ^ 0b0110 is 0b1100, distance 2. The
        // XOR promotes to int, but std::popcount accepts only unsigned types, hence the inner
        // cast.
        all.emplace_back(r, static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(qb ^ q.codes()[r]))));
    }
    for (std::uint64_t c : kPools) EXPECT_EQ(q.search(query, c), best_first(all, false, c * 10)) << "c=" << c;
}

TEST_F(QuantLargeScan, ProductMatchesRowByRowTableSums) {
    const auto q = ProductQuantizer::train(refs(v, kDim), kDim, QuantizationConfig::product(2, 16, 2), nullptr);
    const auto table = q.compute_distance_table(query);
    std::vector<std::pair<std::uint32_t, float>> all;
    // The table is flat with 16 entries per slice, so the second slice starts at 16. A row with
    // codes 5 and 9 sums table[5] + table[25].
    for (std::uint32_t r = 0; r < kRows; ++r)
        all.emplace_back(r, table[q.codes()[2 * r]] + table[16 + q.codes()[2 * r + 1]]);
    for (std::uint64_t c : kPools) EXPECT_EQ(q.search(query, c), best_first(all, false, c * 10)) << "c=" << c;
}

}  // namespace
}  // namespace corvasta::quant
