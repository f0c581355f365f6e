/*
 * Checks the three quantizers from the outside in: configuration rules, the parameter file format,
 * then training, encoding and search for each method, and finally the index that wraps them. Most
 * expected values come either from small inputs worked out by hand or from a slow reference
 * computation that the fast code has to match. Parameters and codes are separate throughout:
 * parameters come from training or from a file, codes come from rebuilding over the rows, and an
 * index read from a file finds nothing until its codes are rebuilt. Where scores are compared for
 * equality, the order of the float operations is part of what is tested, so changing it in a
 * kernel means changing the reference too.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "corvasta/quantization.h"
#include "quant/quant_kernels.h"
#include "quant/quantized_index.h"
#include "quant_test_support.h"
#include "test_support.h"

namespace corvasta::quant {
namespace {

using corvasta::testing::Bytes;
using corvasta::testing::error_text;
using namespace corvasta::quant::testing;
using Method = QuantizationConfig::Method;
using Kind = DistanceMetric::Kind;

// Serves both as an input value and, in the reference searches below, as the mark for "no distance
// found yet".
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();
const DistanceMetric kMetrics[] = {Kind::Cosine, Kind::Euclidean, Kind::DotProduct, Kind::Manhattan};

// Returns a copy, so the bytes outlive the temporary builder they are usually chained from.
std::vector<std::uint8_t> bytes_of(const Bytes& b) {
    return b.data();
}

// --- configuration --------------------------------------------------------------------------

TEST(QuantConfig, ValidationChecksProductFieldsInOrder) {
    struct Case {
        QuantizationConfig config;
        std::uint64_t dimension;
        std::string error;  // empty: valid
    };
    // The messages are compared in full, so the order of the checks shows. A configuration with
    // two faults, such as 5 slices of 64 components with 0 centroids, must report the first one
    // checked.
    const std::string divisible = "dimension (64) must be divisible by num_sub_vectors (5)";
    const std::string range = "num_centroids must be between 1 and 256";
    const std::vector<Case> cases = {
        {QuantizationConfig::scalar(0), 3, ""},
        {{Method::Scalar, 10, 0, 0, 0}, 7, ""},  // product fields do not matter to scalar
        {{Method::Binary, 10, 5, 999, 0}, 64, ""},
        {QuantizationConfig::product(16), 384, ""},
        {QuantizationConfig::product(64, 1), 64, ""},
        {QuantizationConfig::product(1, 256), 7, ""},
        {QuantizationConfig::product(0, 0), 64, "num_sub_vectors must be greater than 0"},
        {QuantizationConfig::product(5, 0), 64, divisible},  // divisibility before the range
        {QuantizationConfig::product(5), 64, divisible},
        {QuantizationConfig::product(128), 64, "dimension (64) must be divisible by num_sub_vectors (128)"},
        {QuantizationConfig::product(8, 0), 64, range},
        {QuantizationConfig::product(8, 257), 64, range},
    };
    // The dimension is passed in separately because divisibility depends on the database. Sixteen
    // slices are fine for 384 components (24 each), and 128 slices are not for 64, since 64 % 128
    // is 64.
    for (const auto& c : cases) {
        const Status st = validate_quantization_config(c.config, c.dimension);
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << error_text(st);
        } else {
            ASSERT_FALSE(st.ok()) << c.error;
            EXPECT_EQ(st.error().kind(), ErrorKind::InvalidFormat);
            EXPECT_EQ(st.error().message(), c.error);
        }
    }
}

// The cases fix the order of preference: larger counts come first, but only from a fixed list. 120
// is not a multiple of 16 and gives 12, although 10 and 8 would divide it as well; 14 gives 2, not
// 7 or 14, as neither of those is in the list.
TEST(QuantConfig, DefaultSliceCountIsTheFirstDivisorInPreferenceOrder) {
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> cases = {
        {384, 16}, {36, 12}, {10, 10}, {8, 8}, {18, 6}, {4, 4}, {9, 3}, {14, 2}, {7, 1}, {1, 1}, {120, 12}};
    for (const auto& [dim, m] : cases) EXPECT_EQ(default_product_num_sub_vectors(dim), m) << dim;
}

TEST(QuantConfig, MethodNames) {
    EXPECT_EQ(quantization_method_name(Method::Scalar), "scalar");
    EXPECT_EQ(quantization_method_name(Method::Binary), "binary");
    EXPECT_EQ(quantization_method_name(Method::Product), "product");
}

// --- parameter files ------------------------------------------------------------------------

TEST(QuantParams, ScalarFileHoldsDimensionMultiplierMinAndMax) {
    // Two rows, (1, -2, 5) and (3, -2, 4), give the minima (1, -2, 4) and the maxima (3, -2, 5).
    // All minima are written before the first maximum, and neither the rows nor their codes are in
    // the file.
    const std::vector<float> v = {1, -2, 5, 3, -2, 4};
    const auto index = QuantizedIndex::build(refs(v, 3), 3, QuantizationConfig::scalar(7));
    EXPECT_EQ(index.params_bytes(), bytes_of(Bytes().u8(1).u64(3).u64(7).f32(1).f32(-2).f32(4).f32(3).f32(-2).f32(5)));
}

TEST(QuantParams, BinaryFileHoldsDimensionAndMultiplier) {
    // The binary method learns nothing from the rows: the sign of a component decides its bit.
    // Dimension and multiplier are all there is to save, 17 bytes with the tag.
    const std::vector<float> v(9, 1.0f);
    const auto index = QuantizedIndex::build(refs(v, 9), 9, QuantizationConfig::binary(3));
    EXPECT_EQ(index.params_bytes(), bytes_of(Bytes().u8(2).u64(9).u64(3)));
}

TEST(QuantParams, ProductFileHoldsTheFieldsThenCodebooksSliceBySlice) {
    // Three rows for two centroids: the first two rows supply them, and the third, (1.5, 2, 3, 4),
    // must leave no trace in the file.
    const std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8, 1.5f, 2, 3, 4};
    const auto index = QuantizedIndex::build(refs(v, 4), 4, QuantizationConfig::product(2, 2, 0, 3));
    // Zero iterations: the centroids are the first two slices of each half.
    Bytes want;
    // After the tag come dimension 4, 2 slices, 2 centroids, 0 iterations and multiplier 3. The
    // iterations are kept although reading does not train, so that the configuration can be
    // restored in full.
    want.u8(3).u64(4).u64(2).u64(2).u64(0).u64(3);
    for (float f : {1, 2, 5, 6, 3, 4, 7, 8}) want.f32(f);  // slice 0: centroids 0 and 1; then slice 1
    EXPECT_EQ(index.params_bytes(), want.data());
}

// Follows the path a database takes at open: read the parameters, then encode the records again.
// If the codes match those made right after training, the parameters lost nothing on the way.
TEST(QuantParams, ReadingBackGivesTheSameParametersAndAfterRebuildTheSameCodes) {
    const std::size_t dim = 24;
    const std::vector<float> v = clustered(300, dim, 11);
    const auto vr = refs(v, dim);
    const std::vector<float> q(v.begin(), v.begin() + dim);
    for (const QuantizationConfig& config :
         {QuantizationConfig::scalar(4), QuantizationConfig::binary(2), QuantizationConfig::product(6, 16, 5, 3)}) {
        SCOPED_TRACE(std::string(quantization_method_name(config.method)));
        const auto built = QuantizedIndex::build(vr, dim, config);
        auto read = QuantizedIndex::read_params(built.params_bytes());
        ASSERT_TRUE(read.ok()) << error_text(read);
        EXPECT_EQ(read->dimension(), dim);
        EXPECT_EQ(read->count(), 0u);
        EXPECT_EQ(read->config(), built.config());
        EXPECT_EQ(read->config(), config);
        EXPECT_EQ(read->params_bytes(), built.params_bytes());
        // The query has the right dimension, but there are no codes yet, so the answer is empty
        // rather than an error.
        EXPECT_TRUE(read->search_candidates_with_metric(q, 5, Kind::Euclidean).empty());
        read->rebuild_codes(vr);
        EXPECT_EQ(read->count(), 300u);
        EXPECT_EQ(read->code_bytes(), built.code_bytes());
        // Both indexes hold the same alternative, as their configurations are equal, so std::get
        // with the type of the visited one finds its counterpart.
        std::visit(
            [&](const auto& a) {
                using T = std::decay_t<decltype(a)>;
                EXPECT_EQ(a.codes(), std::get<T>(built.quantizer()).codes());
            },
            read->quantizer());
        for (const DistanceMetric metric : kMetrics) {
            EXPECT_EQ(read->search_candidates_with_metric(q, 5, metric),
                      built.search_candidates_with_metric(q, 5, metric));
        }
    }
}

// --- reading malformed files ----------------------------------------------------------------

const std::string kEof = "failed to fill whole buffer";

// The three valid files double as the starting points for damage in the tests below. This one has
// two components with the ranges [0, 2] and [1, 3], multiplier 10, and is 1 + 16 + 16 = 33 bytes
// long.
std::vector<std::uint8_t> valid_scalar_file() {
    return bytes_of(Bytes().u8(1).u64(2).u64(10).f32(0).f32(1).f32(2).f32(3));
}
// Twenty components do not fill whole bytes, which makes the rounding up to 3 bytes per row
// visible when the file is read.
std::vector<std::uint8_t> valid_binary_file() {
    return bytes_of(Bytes().u8(2).u64(20).u64(10));
}
// Dimension 4 in 2 slices of 2 components with 3 centroids each needs 2 * 3 * 2 = 12 floats. They
// are numbered 0 to 11 so that a misplaced one can be recognised.
std::vector<std::uint8_t> valid_product_file() {
    Bytes b;
    b.u8(3).u64(4).u64(2).u64(3).u64(20).u64(10);
    for (int i = 0; i < 12; ++i) b.f32(static_cast<float>(i));
    return b.data();
}

TEST(QuantRead, MalformedFilesFailAsIoErrorsWithTheirMessages) {
    struct Case {
        std::string what;
        std::vector<std::uint8_t> bytes;
        std::string message;
    };
    // Adds one byte to a file that is valid otherwise, so that nothing else can be the cause of
    // the error.
    auto with_trailing = [](std::vector<std::uint8_t> b) {
        b.push_back(0);
        return b;
    };
    // The number of floats is independent of the header, so a case can promise more than it
    // delivers or deliver exactly enough and be wrong elsewhere. With K = 257 all 8 * 257 floats
    // are present, so the range check alone has to refuse it.
    auto product = [](std::uint64_t dim, std::uint64_t m, std::uint64_t k, std::size_t floats) {
        Bytes b;
        b.u8(3).u64(dim).u64(m).u64(k).u64(20).u64(10);
        for (std::size_t i = 0; i < floats; ++i) b.f32(0.5f);
        return b.data();
    };
    const std::string trailing = "trailing bytes after the quantization parameters";
    // The huge counts aim at the size calculation. 2^62 floats of 4 bytes are 2^64 bytes, which
    // wraps to 0 in 64 bits, and 2^62 components times 256 centroids wrap to 0 as well. A reader
    // that compared the wrapped product with the bytes left would accept the file; the expected
    // answer is the plain end-of-file error.
    const std::vector<Case> cases = {
        {"empty", {}, kEof},
        {"tag 0", {0}, "unknown quantization tag: 0"},
        {"tag 4", bytes_of(Bytes().u8(4).u64(2).u64(10)), "unknown quantization tag: 4"},
        {"tag 255", {255}, "unknown quantization tag: 255"},
        {"scalar claims 2^60 components", bytes_of(Bytes().u8(1).u64(1ull << 60).u64(10).f32(1).f32(2)), kEof},
        {"scalar claims 2^62 components", bytes_of(Bytes().u8(1).u64(1ull << 62).u64(10).f32(1).f32(2)), kEof},
        {"scalar claims the largest count", bytes_of(Bytes().u8(1).u64(~0ull).u64(10).f32(1).f32(2)), kEof},
        {"scalar min without max", bytes_of(Bytes().u8(1).u64(2).u64(10).f32(0).f32(1)), kEof},
        {"product claims 2^40 components", product(1ull << 40, 1, 256, 8), kEof},
        {"product claims 2^62 components", product(1ull << 62, 2, 256, 8), kEof},
        {"product one float short", product(4, 2, 3, 11), kEof},
        {"product m = 0", product(8, 0, 4, 32), "dimension (8) must be divisible by num_sub_vectors (0)"},
        {"product m does not divide", product(10, 3, 4, 40), "dimension (10) must be divisible by num_sub_vectors (3)"},
        {"product m above the dimension", product(4, 8, 4, 16),
         "dimension (4) must be divisible by num_sub_vectors (8)"},
        {"product K = 0", product(8, 2, 0, 0), "num_centroids must be between 1 and 256"},
        {"product K = 257", product(8, 2, 257, 8 * 257), "num_centroids must be between 1 and 256"},
        {"product K = 2^64 - 1", product(8, 2, ~0ull, 0), "num_centroids must be between 1 and 256"},
        // Bounds training never gives ruin every code: refused.
        {"scalar NaN min", bytes_of(Bytes().u8(1).u64(2).u64(10).f32(0).f32(kNaN).f32(1).f32(1)),
         "scalar quantization range of component 1 is not finite or has max below min"},
        {"scalar max below min", bytes_of(Bytes().u8(1).u64(2).u64(10).f32(0).f32(5).f32(1).f32(4)),
         "scalar quantization range of component 1 is not finite or has max below min"},
        {"scalar infinite max", bytes_of(Bytes().u8(1).u64(1).u64(10).f32(0).f32(INFINITY)),
         "scalar quantization range of component 0 is not finite or has max below min"},
        {"product NaN centroid", [] {
             // Overwrites the last float of the codebooks, the second component of the last
             // centroid, so a check that stopped early would miss it.
             auto b = valid_product_file();
             const float nan = kNaN;
             std::memcpy(b.data() + b.size() - 4, &nan, 4);
             return b;
         }(), "product quantization codebooks hold a non-finite value"},
        {"scalar trailing byte", with_trailing(valid_scalar_file()), trailing},
        {"binary trailing byte", with_trailing(valid_binary_file()), trailing},
        {"product trailing byte", with_trailing(valid_product_file()), trailing},
    };
    for (const auto& c : cases) {
        const auto r = QuantizedIndex::read_params(c.bytes);
        ASSERT_FALSE(r.ok()) << c.what;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.what;
        EXPECT_EQ(r.error().message(), c.message) << c.what;
    }
}

// Cuts each valid file at every length from 0 to one byte short, including cuts exactly between
// two fields. Reading the whole file first proves that the cut is the only fault.
TEST(QuantRead, EveryTruncationOfAValidFileIsAnEndOfFileError) {
    for (const auto& file : {valid_scalar_file(), valid_binary_file(), valid_product_file()}) {
        ASSERT_TRUE(QuantizedIndex::read_params(file).ok());
        for (std::size_t len = 0; len < file.size(); ++len) {
            const auto r = QuantizedIndex::read_params(std::span(file.data(), len));
            ASSERT_FALSE(r.ok()) << "tag " << int(file[0]) << ", " << len << " bytes";
            EXPECT_EQ(r.error().kind(), ErrorKind::Io);
            EXPECT_EQ(r.error().message(), kEof) << "tag " << int(file[0]) << ", " << len << " bytes";
        }
    }
}

TEST(QuantRead, AComponentNoVectorHadKeepsItsEmptyRange) {
    // The pair +infinity and -infinity is what a running minimum and maximum hold before the first
    // value. It breaks both rules applied to other ranges, finite and max not below min, but it
    // has to be accepted, because an index built from no vectors must be able to read its own file
    // back.
    const auto r = QuantizedIndex::read_params(bytes_of(Bytes().u8(1).u64(1).u64(10).f32(INFINITY).f32(-INFINITY)));
    EXPECT_TRUE(r.ok()) << error_text(r);
}

TEST(QuantRead, ValidFilesGiveTheirParameters) {
    // The scale is not in the file and is derived on reading: 255 / (2 - 0) and 255 / (3 - 1) are
    // both 127.5.
    auto s = QuantizedIndex::read_params(valid_scalar_file());
    ASSERT_TRUE(s.ok());
    const auto& sq = std::get<ScalarQuantizer>(s->quantizer());
    EXPECT_EQ(sq.min(), (std::vector<float>{0, 1}));
    EXPECT_EQ(sq.max(), (std::vector<float>{2, 3}));
    EXPECT_EQ(sq.scale(), (std::vector<float>{127.5f, 127.5f}));
    EXPECT_EQ(s->config(), QuantizationConfig::scalar(10));

    auto b = QuantizedIndex::read_params(valid_binary_file());
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(std::get<BinaryQuantizer>(b->quantizer()).bytes_per_vector(), 3u);
    EXPECT_EQ(b->dimension(), 20u);

    auto p = QuantizedIndex::read_params(valid_product_file());
    ASSERT_TRUE(p.ok());
    // 4 components in 2 slices leave 2 per slice. Checking the last of the 12 floats shows that
    // the codebooks were read to their end and in order.
    const auto& pq = std::get<ProductQuantizer>(p->quantizer());
    EXPECT_EQ(pq.sub_dimension(), 2u);
    EXPECT_EQ(pq.codebooks().size(), 12u);
    EXPECT_EQ(pq.codebooks()[11], 11.0f);
    EXPECT_EQ(p->config(), QuantizationConfig::product(2, 3, 20, 10));
}

// --- scalar ---------------------------------------------------------------------------------

TEST(QuantScalar, TrainingTakesExtremesPerComponentAndEncodesByTheRules) {
    // Component 0 is constant, component 1 spans [0, 10], component 2 spans a range too small
    // to keep.
    const std::vector<float> v = {5, 0, 0, 5, 10, 5e-11f, 5, 4, 0};
    // The rows are (5, 0, 0), (5, 10, 5e-11) and (5, 4, 0).
    const auto q = ScalarQuantizer::train(refs(v, 3), 3, 10);
    EXPECT_EQ(q.min(), (std::vector<float>{5, 0, 0}));
    EXPECT_EQ(q.max(), (std::vector<float>{5, 10, 5e-11f}));
    // Component 1 gets 255 / 10 = 25.5. The range of 5e-11 is below the limit of 1e-10 and is
    // treated like a constant, with scale 0, which avoids a division by zero or by almost zero.
    EXPECT_EQ(q.scale(), (std::vector<float>{0, 25.5f, 0}));
    // Row by row, a code is (x - min) * scale cut to a whole number: 4 becomes 4 * 25.5 = 102 and
    // 10 becomes 255. Components with scale 0 get 128 whatever their value.
    EXPECT_EQ(q.codes(), (std::vector<std::uint8_t>{128, 0, 128, 128, 255, 128, 128, 102, 128}));
    EXPECT_EQ(q.count(), 3u);
    // The constant component decodes to its value.
    EXPECT_EQ(decode_row(q, 1)[0], 5.0);
}

TEST(QuantScalar, EncodingClampsOutOfRangeValuesAndMapsNaNToZero) {
    // The bounds are given directly so that values outside them can be encoded, which rows used
    // for training never are. Component 1 has no range, and component 2 has one just above the
    // limit.
    auto q = ScalarQuantizer::from_params({0, 3, 0}, {10, 3, 2e-10f}, 10);
    EXPECT_EQ(q.scale()[1], 0.0f);
    EXPECT_EQ(q.scale()[2], 255.0f / 2e-10f);  // a range of at least 1e-10 is kept
    struct Case {
        float x;
        std::uint8_t code;
    };
    // Codes are truncated, not rounded: with scale 25.5, 5 gives 127.5 and code 127, and 9.99
    // gives about 254.7 and code 254. 15 gives 382.5 and is held at 255.
    const std::vector<Case> cases = {{-5, 0}, {15, 255}, {5, 127},    {9.99f, 254}, {10, 255},
                                     {0, 0},  {kNaN, 0}, {kInf, 255}, {-kInf, 0},   {-0.0f, 0}};
    std::vector<float> v;
    // Each row carries the value twice, once for the component with a range and once for the
    // constant one, so both rules are tested on the same input.
    for (const auto& c : cases) v.insert(v.end(), {c.x, c.x, 0});
    q.rebuild_codes(refs(v, 3));
    ASSERT_EQ(q.count(), cases.size());
    for (std::size_t r = 0; r < cases.size(); ++r) {
        EXPECT_EQ(q.codes()[r * 3], cases[r].code) << cases[r].x;
        EXPECT_EQ(q.codes()[r * 3 + 1], 128) << cases[r].x;  // scale 0: always 128, NaN too
    }
}

TEST(QuantScalar, NaNParametersFromAFileEncodeWithoutFault) {
    // read_params refuses such bounds, but from_params takes them as they are, so the encoder has
    // to cope. Converting NaN to an integer is undefined in C++. The expected code is 0, as for a
    // NaN value, and not the 128 of a constant component.
    auto q = ScalarQuantizer::from_params({kNaN, 0}, {1, kNaN}, 10);
    const std::vector<float> v = {0.5f, 0.5f};
    q.rebuild_codes(refs(v, 2));
    EXPECT_EQ(q.codes(), (std::vector<std::uint8_t>{0, 0}));
}

// Every kernel variant this processor runs agrees with the portable one on every code length,
// tails included.
TEST(QuantScalar, KernelsAgreeWithThePortableOnes) {
    // The portable kernels are the reference here. The loop covers the variants that available()
    // reports for the processor running the test, so what is covered depends on the machine.
    const auto& slow = kernels::portable();
    for (const auto& fast : kernels::available()) {
        SCOPED_TRACE(std::string(fast.name));
        std::mt19937 rng(5);
        std::uniform_real_distribution<float> ud(-2, 2);
        // Lengths on both sides of 16, 32 and 64 make a vector loop end with no remainder, one
        // element over or one short, and 1 and 7 leave nothing but the remainder.
        for (std::size_t n : {1, 7, 15, 16, 17, 31, 33, 64, 65, 100, 384}) {
            const std::size_t rows = 9;
            std::vector<std::uint8_t> codes(rows * n);
            for (auto& c : codes) c = static_cast<std::uint8_t>(rng());
            std::vector<float> a(n), w(n);
            for (std::size_t i = 0; i < n; ++i) {
                a[i] = ud(rng) * 100;
                // The weights are made non-negative, while the offsets in `a` take both signs.
                w[i] = std::fabs(ud(rng));
            }
            std::vector<float> f(rows), s(rows), magnitude(rows);
            for (std::size_t r = 0; r < rows; ++r) {
                // Sums up how large the terms of a row can get. Variants add in different orders
                // and so round differently, and when large terms cancel, the error can be big
                // compared with the small result. The tolerance therefore follows the size of the
                // terms, not only that of the sum.
                for (std::size_t i = 0; i < n; ++i) magnitude[r] += std::fabs(a[i]) * (1.0f + codes[r * n + i]);
            }
            // Reads `f` and `s` by reference, so each call compares what the two kernel calls just
            // before it wrote.
            auto near = [&](const char* what) {
                for (std::size_t r = 0; r < rows; ++r) {
                    EXPECT_NEAR(f[r], s[r], 1e-5f * (magnitude[r] + std::fabs(s[r])))
                        << what << " n=" << n << " row " << r;
                }
            };
            fast.dot_u8(a.data(), codes.data(), n, rows, f.data());
            slow.dot_u8(a.data(), codes.data(), n, rows, s.data());
            near("dot");
            fast.l2_u8(a.data(), w.data(), codes.data(), n, rows, f.data());
            slow.l2_u8(a.data(), w.data(), codes.data(), n, rows, s.data());
            near("l2");
            fast.l1_u8(a.data(), w.data(), codes.data(), n, rows, f.data());
            slow.l1_u8(a.data(), w.data(), codes.data(), n, rows, s.data());
            near("l1");
        }
    }
}

// The reference decodes a row with decode_row and scores it in double. The quantizer's own score
// on the codes has to agree within rounding, for each metric and row.
TEST(QuantScalar, ApproximateScoresMatchDecodeThenCompare) {
    for (std::size_t dim : {5, 37, 384}) {
        std::vector<float> v = clustered(40, dim, 3);
        // A component constant over all rows (scale 0), and a row of zeros.
        for (std::size_t r = 0; r < 40; ++r) v[r * dim + 1] = 0.25f;
        const auto q = ScalarQuantizer::train(refs(v, dim), dim, 10);
        const std::vector<float> query = clustered(1, dim, 4);
        for (const DistanceMetric metric : kMetrics) {
            for (std::size_t row = 0; row < 40; ++row) {
                const std::vector<double> d = decode_row(q, row);
                // The tolerance grows with the query times both the decoded value and the minimum,
                // because a score worked out from codes handles the minimum as a separate term.
                // Those two parts can be large and nearly cancel.
                double magnitude = 0;
                for (std::size_t i = 0; i < dim; ++i)
                    magnitude += std::fabs(query[i]) * (std::fabs(d[i]) + std::fabs(q.min()[i]));
                const double want = reference_score(metric, query.data(), d, dim);
                const double tol = 1e-5 * (1 + magnitude + std::fabs(want));
                EXPECT_NEAR(q.approximate_score(query, row, metric), want, tol)
                    << metric.name() << " dim " << dim << " row " << row;
                // A shorter query compares the common prefix.
                const std::size_t n = dim / 2;
                // The query may be shorter than the row, in which case only its own components
                // count: for dimension 37 the first 18. The search functions differ here and
                // return nothing for a query of another length.
                EXPECT_NEAR(q.approximate_score(std::span(query.data(), n), row, metric),
                            reference_score(metric, query.data(), d, n), tol)
                    << metric.name() << " prefix, dim " << dim << " row " << row;
            }
            // Rows are numbered 0 to 39, so 40 is the first that does not exist. It scores 0
            // instead of reading past the codes, and so does an empty query.
            EXPECT_EQ(q.approximate_score(query, 40, metric), 0.0f);  // no such row
            EXPECT_EQ(q.approximate_score({}, 0, metric), 0.0f);
        }
    }
}

// A zero vector on either side makes the norm product 0, and dividing by it would give NaN, which
// would upset the ranking. First only the row is zero, then the query too.
TEST(QuantScalar, CosineOfARowDecodingToZeroIsZero) {
    const std::vector<float> v(8, 0.0f);  // two rows of zeros: every component constant
    const auto q = ScalarQuantizer::train(refs(v, 4), 4, 10);
    const std::vector<float> query = {1, 2, 3, 4};
    EXPECT_EQ(q.approximate_score(query, 0, Kind::Cosine), 0.0f);
    const std::vector<float> zero(4, 0.0f);
    EXPECT_EQ(q.approximate_score(zero, 1, Kind::Cosine), 0.0f);
}

// The expected list is built by scoring every row singly and sorting. The search has to return the
// same scores and the same order, so it cannot use a different calculation from approximate_score.
TEST(QuantScalar, SearchKeepsTheBestRowsBestFirstWithTiesByRow) {
    const std::size_t dim = 20;
    std::vector<float> v = clustered(60, dim, 8);
    // Rows 40..59 repeat rows 0..19: equal scores, settled by the row number.
    std::copy(v.begin(), v.begin() + 20 * dim, v.begin() + 40 * dim);
    const auto q = ScalarQuantizer::train(refs(v, dim), dim, 10);
    const std::vector<float> query = clustered(1, dim, 9);
    struct Size {
        std::uint64_t c, multiplier;
        std::size_t kept;
    };
    // The number kept is max(c, 1) * max(multiplier, 1), at most the 60 rows there are. So 0 and 0
    // still keep 1, 3 and 4 keep 12, and 10 and 10 keep 60 rather than 100. The last case
    // multiplies the largest 64-bit count by 3, which does not fit in 64 bits and still has to
    // give 60.
    const std::vector<Size> sizes = {{0, 0, 1}, {1, 1, 1},    {3, 4, 12}, {0, 7, 7},
                                     {7, 0, 7}, {10, 10, 60}, {4, 5, 20}, {~0ull, 3, 60}};
    for (const auto& s : sizes) {
        // Only the multiplier is meant to differ between the sizes, so the trained bounds are
        // reused and the same rows encoded again.
        auto copy = ScalarQuantizer::from_params(q.min(), q.max(), s.multiplier);
        copy.rebuild_codes(refs(v, dim));
        for (const DistanceMetric metric : kMetrics) {
            std::vector<std::pair<std::uint32_t, float>> all;
            for (std::uint32_t r = 0; r < 60; ++r) all.emplace_back(r, copy.approximate_score(query, r, metric));
            const auto got = copy.search_with_metric(query, s.c, metric);
            EXPECT_EQ(got.size(), s.kept) << metric.name() << " c=" << s.c << " multiplier " << s.multiplier;
            EXPECT_EQ(got, best_first(all, true, s.kept)) << metric.name() << " c=" << s.c;
        }
    }
    // One component too few or too many gives an empty result, not a comparison over the common
    // part.
    EXPECT_TRUE(q.search_with_metric(std::vector<float>(dim - 1, 0.0f), 5, Kind::Euclidean).empty());
    EXPECT_TRUE(q.search_with_metric(std::vector<float>(dim + 1, 0.0f), 5, Kind::Euclidean).empty());
}

// --- binary ---------------------------------------------------------------------------------

TEST(QuantBinary, BinarisationSetsBitsOfPositiveComponentsLeastSignificantFirst) {
    struct Case {
        std::vector<float> v;
        std::vector<std::uint8_t> bits;
    };
    // Component i goes to bit i % 8 of byte i / 8. In the first case components 0 and 3 are
    // positive, which makes 1 + 8 = 0x09, and the ninth opens a second byte. Only values above
    // zero set a bit: both zeros and NaN do not, while 1e-30 does. In the fourth case that leaves
    // bits 3, 5 and 7.
    const std::vector<Case> cases = {
        {{0.5f, 0, -1, 2, 0, 0, 0, 0, 3}, {0x09, 0x01}},
        {{}, {}},
        {{1}, {0x01}},
        {{-0.0f, kNaN, -kNaN, kInf, -kInf, 1e-30f, 0, 1}, {0x88 | 0x20}},
        {std::vector<float>(16, 1.0f), {0xFF, 0xFF}},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {0, 0, 0}},
    };
    for (const auto& c : cases) EXPECT_EQ(binarize_vector(c.v), c.bits) << c.v.size();
}

TEST(QuantBinary, AddingAndRebuildingCodes) {
    // The signs + - + set bits 0 and 2, which is 0x05, and - + + set bits 1 and 2, which is 0x06.
    const std::vector<float> a = {1, -1, 1}, b = {-1, 1, 1};
    BinaryQuantizer q(3, 10);
    EXPECT_EQ(q.bytes_per_vector(), 1u);
    q.add_vectors(refs(a, 3));
    q.add_vectors(refs(b, 3));
    EXPECT_EQ(q.count(), 2u);
    EXPECT_EQ(q.codes(), (std::vector<std::uint8_t>{0x05, 0x06}));
    // Rebuilding replaces the codes, where add_vectors appends to them: the count drops from 2 to
    // 1.
    q.rebuild_codes(refs(b, 3));
    EXPECT_EQ(q.count(), 1u);
    EXPECT_EQ(q.codes(), (std::vector<std::uint8_t>{0x06}));
}

TEST(QuantBinary, HammingKernelsAgreeWithAPlainCount) {
    std::mt19937 rng(3);
    // The lengths surround 8, 48 and 64 bytes, so block loops are tested with and without a
    // remainder. At length 0 each distance has to be written as 0.
    for (std::size_t n : {0, 1, 5, 8, 9, 47, 48, 49, 64, 65, 75, 128, 200}) {
        const std::size_t rows = 7;
        std::vector<std::uint8_t> q(n), codes(rows * n);
        for (auto& x : q) x = static_cast<std::uint8_t>(rng());
        for (auto& x : codes) x = static_cast<std::uint8_t>(rng());
        for (const auto& k : kernels::available()) {
            std::vector<std::uint32_t> got(rows);
            k.hamming(q.data(), codes.data(), n, rows, got.data());
            for (std::size_t r = 0; r < rows; ++r) {
                std::uint32_t want = 0;
                for (std::size_t i = 0; i < n; ++i) {
                    // The bytes become int when combined, and std::popcount takes unsigned types
                    // only, hence the cast.
                    want += static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(q[i] ^ codes[r * n + i])));
                }
                EXPECT_EQ(got[r], want) << k.name << " n=" << n;
            }
        }
    }
}

TEST(QuantBinary, SearchKeepsTheNearestRowsByHammingDistance) {
    // These dimensions take 2, 48 and 75 bytes per row. With 9 bits there are only ten possible
    // distances for 80 rows, so many rows tie and the order by row number is really needed.
    for (std::size_t dim : {9, 384, 600}) {
        std::vector<float> v = clustered(80, dim, 21, 4, 1.5f);
        BinaryQuantizer q(dim, 3);
        q.rebuild_codes(refs(v, dim));
        const std::vector<float> query = clustered(1, dim, 22, 4, 1.5f);
        const auto qbits = binarize_vector(query);
        std::vector<std::pair<std::uint32_t, std::uint32_t>> all;
        for (std::uint32_t r = 0; r < 80; ++r) {
            std::uint32_t d = 0;
            for (std::size_t i = 0; i < q.bytes_per_vector(); ++i) {
                d += static_cast<std::uint32_t>(
                    std::popcount(static_cast<unsigned>(qbits[i] ^ q.codes()[r * q.bytes_per_vector() + i])));
            }
            all.emplace_back(r, d);
        }
        for (std::uint64_t c : {0, 1, 5, 26, 100}) {
            // With multiplier 3, c = 0 counts as 1 and keeps 3 rows, 26 keeps 78, and 100 is
            // limited to the 80 rows present.
            const std::size_t kept = std::min<std::size_t>(80, std::max<std::uint64_t>(c, 1) * 3);
            EXPECT_EQ(q.search(query, c), best_first(all, false, kept)) << "dim " << dim << " c=" << c;
        }
        EXPECT_TRUE(q.search(std::vector<float>(dim + 1, 1.0f), 5).empty());
    }
}

// --- product --------------------------------------------------------------------------------

TEST(QuantProduct, FewerRecordsThanCentroidsKeepTheirSlicesAndZerosFillTheRest) {
    // Three rows against the 256 centroids that product(2) uses. The first three centroids of each
    // slice are the rows' own slices.
    const std::vector<float> v = {1, 2, 3, 4, 5, 6, 7, 8, -1, -2, -3, -4};
    const auto pq = ProductQuantizer::train(refs(v, 4), 4, QuantizationConfig::product(2), nullptr);
    ASSERT_EQ(pq.codebooks().size(), 2u * 256 * 2);
    // Indexed by slice, row and component: slice 0 holds the first two components of each row,
    // slice 1 the last two.
    const float slices[2][3][2] = {{{1, 2}, {5, 6}, {-1, -2}}, {{3, 4}, {7, 8}, {-3, -4}}};
    for (std::size_t j = 0; j < 2; ++j) {
        for (std::size_t c = 0; c < 256; ++c) {
            for (std::size_t d = 0; d < 2; ++d) {
                const float want = c < 3 ? slices[j][c][d] : 0.0f;
                ASSERT_EQ(pq.codebooks()[(j * 256 + c) * 2 + d], want) << j << " " << c << " " << d;
            }
        }
    }
    // Row r gets code r in both slices, since its own centroid is at distance 0 and none of the
    // zero centroids can be nearer. Codes are stored row after row, one byte per slice.
    EXPECT_EQ(pq.codes(), (std::vector<std::uint8_t>{0, 0, 1, 1, 2, 2}));
    EXPECT_EQ(pq.count(), 3u);
}

TEST(QuantProduct, ZeroIterationsKeepTheFirstSlices) {
    const std::size_t dim = 6;
    const std::vector<float> v = clustered(50, dim, 30);
    const auto pq = ProductQuantizer::train(refs(v, dim), dim, QuantizationConfig::product(3, 8, 0), nullptr);
    for (std::size_t j = 0; j < 3; ++j) {
        for (std::size_t c = 0; c < 8; ++c) {
            for (std::size_t d = 0; d < 2; ++d) {
                // A codebook entry is found by slice, then centroid, then component. Without
                // iterations, centroid c of slice j is simply slice j of row c.
                EXPECT_EQ(pq.codebooks()[(j * 8 + c) * 2 + d], v[c * dim + j * 2 + d]);
            }
        }
    }
}

TEST(QuantProduct, IterationsMoveCentroidsToTheMeansOfTheirMembers) {
    // One component, K = 2: 0 and 10 start the centroids; 1 joins 0 and 11 joins 10.
    const std::vector<float> v = {0, 10, 1, 11};
    const auto pq = ProductQuantizer::train(refs(v, 1), 1, QuantizationConfig::product(1, 2, 1), nullptr);
    EXPECT_EQ(pq.codebooks(), (std::vector<float>{0.5f, 10.5f}));
    // Equal starting centroids: every tie goes to centroid 0, and centroid 1, without members,
    // keeps its value.
    const std::vector<float> w = {0, 0, 5};
    // After the round the centroids are 5/3 and 0. The value 5 is closer to 5/3 (squared distance
    // about 11.1 against 25), and the zeros are closer to 0. The codes therefore differ from the
    // assignment used during the round, in which all three belonged to centroid 0.
    const auto once = ProductQuantizer::train(refs(w, 1), 1, QuantizationConfig::product(1, 2, 1), nullptr);
    EXPECT_EQ(once.codebooks(), (std::vector<float>{5.0f / 3.0f, 0.0f}));
    EXPECT_EQ(once.codes(), (std::vector<std::uint8_t>{1, 1, 0}));  // encoded with the final centroids
    // The second round moves both zeros to centroid 1; the third changes nothing.
    const auto thrice = ProductQuantizer::train(refs(w, 1), 1, QuantizationConfig::product(1, 2, 3), nullptr);
    EXPECT_EQ(thrice.codebooks(), (std::vector<float>{5.0f, 0.0f}));
}

// Plain k-means as defined: every round compares every slice with every centroid.
struct PlainTraining {
    // Laid out as in ProductQuantizer, slice then centroid then component, so that the two can be
    // compared directly.
    std::vector<float> codebooks;
    std::vector<std::uint8_t> codes;
};

// Returns the lowest index with the smallest distance. The strict comparison lets the first of
// equal distances stand, NaN distances are passed over, and when all are NaN the answer is 0.
// `count` may be at most 256, or the index would not fit the returned byte.
std::uint8_t plain_nearest(const float* x, const std::vector<float>& cent, std::size_t count, std::size_t s) {
    std::size_t best = 0;
    float best_d = kNaN;
    for (std::size_t c = 0; c < count; ++c) {
        const float d = squared_distance(x, cent.data() + c * s, s);
        if (!std::isnan(d) && (std::isnan(best_d) || d < best_d)) {
            best = c;
            best_d = d;
        }
    }
    return static_cast<std::uint8_t>(best);
}

// The reference for ProductQuantizer::train. It treats the slices one after another: start from
// the first rows, repeat assignment and averaging, then encode. Sums are kept in float and added
// in row order, because the comparison is bit for bit and another order would round differently.
PlainTraining plain_training(const std::vector<float>& v, std::size_t dim, std::size_t m, std::size_t k,
                             std::uint64_t iterations) {
    // With fewer rows than centroids, only the first n centroids have a starting value and take
    // part in the rounds. The others stay zero.
    const std::size_t n = v.size() / dim, s = dim / m, kc = std::min(n, k);
    PlainTraining out{std::vector<float>(m * k * s, 0.0f), std::vector<std::uint8_t>(n * m)};
    for (std::size_t j = 0; j < m; ++j) {
        std::vector<float> cent(k * s, 0.0f);
        for (std::size_t c = 0; c < kc; ++c) std::copy_n(v.data() + c * dim + j * s, s, cent.data() + c * s);
        for (std::uint64_t it = 0; it < iterations; ++it) {
            std::vector<float> sums(kc * s, 0.0f);
            std::vector<std::size_t> members(kc, 0);
            for (std::size_t i = 0; i < n; ++i) {
                const std::size_t c = plain_nearest(v.data() + i * dim + j * s, cent, kc, s);
                for (std::size_t d = 0; d < s; ++d) sums[c * s + d] += v[i * dim + j * s + d];
                ++members[c];
            }
            for (std::size_t c = 0; c < kc; ++c) {
                // A centroid without members keeps its position. Averaging would divide zero by
                // zero and turn it into NaN.
                if (members[c] == 0) continue;
                for (std::size_t d = 0; d < s; ++d) cent[c * s + d] = sums[c * s + d] / static_cast<float>(members[c]);
            }
        }
        std::copy(cent.begin(), cent.end(), out.codebooks.begin() + static_cast<std::ptrdiff_t>(j * k * s));
        // The final encoding compares with all k centroids, unlike the rounds, which use kc. A row
        // may therefore get the code of a zero centroid that never had a member.
        for (std::size_t i = 0; i < n; ++i)
            out.codes[i * m + j] = plain_nearest(v.data() + i * dim + j * s, cent, k, s);
    }
    return out;
}

// Compares memory instead of values: NaN would never equal itself under ==, and 0 and -0 would
// count as equal although their bits differ.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Training skips the points whose centroid cannot change; the result must be that of
// comparing everything every round, bit for bit, ties, NaN and extreme values included.
TEST(QuantProduct, TrainingEqualsPlainKMeans) {
    struct Case {
        std::string what;
        std::vector<float> v;
        std::size_t dim, m, k;
        std::uint64_t iterations;
    };
    // Scales first and then adds the offset. Near 1000 neighbouring floats are about 0.00006
    // apart, so differences between rows are coarse; values around 1e-21 have squares around
    // 1e-42, below the smallest normal float. Both strain any estimate that decides whether a
    // point can be skipped.
    auto shifted = [](std::vector<float> v, float scale, float offset) {
        for (auto& x : v) x = x * scale + offset;
        return v;
    };
    std::vector<float> repeated = clustered(300, 8, 81);
    // The second half repeats rows 0 to 36 over and over, which gives many points at exactly equal
    // distances.
    for (std::size_t r = 150; r < 300; ++r) std::copy_n(repeated.data() + (r % 37) * 8, 8, repeated.data() + r * 8);
    std::vector<float> grid(600 * 4);
    std::mt19937 rng(82);
    // With only the values 0, 1 and 2, a slice of two components has nine possible contents, so
    // ties between centroids are frequent.
    for (auto& x : grid) x = static_cast<float>(rng() % 3);
    std::vector<float> with_nan = clustered(400, 6, 83);
    // With two components per slice, this puts a NaN in slice 1 of row 17 and the next line one in
    // slice 0 of row 200. Such a point has no valid distance, goes to centroid 0 and turns that
    // centroid's mean into NaN, and the fast training has to reproduce this.
    with_nan[17 * 6 + 2] = kNaN;
    with_nan[200 * 6] = kNaN;
    std::vector<float> with_huge = clustered(400, 6, 84);
    // 3e30 squared is 9e60, beyond the float limit of about 3.4e38, so distances become infinite
    // and many compare equal.
    with_huge[33 * 6 + 1] = 3e30f;  // its squared distances overflow
    with_huge[34 * 6 + 4] = -2e38f;
    const std::vector<Case> cases = {
        {"clustered", clustered(2000, 16, 80, 12, 0.5f), 16, 4, 64, 25},
        {"repeated rows", repeated, 8, 2, 32, 15},
        {"values on a grid", grid, 4, 2, 5, 10},
        {"far from the origin", shifted(clustered(800, 8, 85), 0.01f, 1000.0f), 8, 2, 16, 12},
        {"tiny values", shifted(clustered(800, 8, 86), 1e-21f, 0.0f), 8, 4, 16, 12},
        {"NaN components", with_nan, 6, 3, 16, 10},
        {"huge components", with_huge, 6, 3, 16, 10},
        {"fewer rows than centroids", clustered(10, 4, 87), 4, 2, 32, 5},
        {"one centroid", clustered(100, 4, 88), 4, 2, 1, 5},
        {"one component per slice", clustered(500, 6, 89), 6, 6, 8, 20},
        {"one slice", clustered(500, 24, 90), 24, 1, 40, 20},
        {"no iterations", clustered(300, 8, 91), 8, 2, 16, 0},
    };
    for (const auto& c : cases) {
        const auto got = ProductQuantizer::train(refs(c.v, c.dim), c.dim,
                                                 QuantizationConfig::product(c.m, c.k, c.iterations), nullptr);
        const PlainTraining want = plain_training(c.v, c.dim, c.m, c.k, c.iterations);
        EXPECT_TRUE(same_bits(got.codebooks(), want.codebooks)) << c.what;
        EXPECT_EQ(got.codes(), want.codes) << c.what;
    }
}

TEST(QuantProduct, TrainingIsDeterministic) {
    const std::size_t dim = 16;
    const std::vector<float> v = clustered(700, dim, 31);
    const auto config = QuantizationConfig::product(4, 32, 6);
    // No seed is passed in, so two runs on the same rows must give the same centroids. Starting
    // positions drawn at random, or sums whose order depended on timing, would show up here.
    const auto a = ProductQuantizer::train(refs(v, dim), dim, config, nullptr);
    const auto b = ProductQuantizer::train(refs(v, dim), dim, config, nullptr);
    EXPECT_EQ(a.codebooks(), b.codebooks());
    EXPECT_EQ(a.codes(), b.codes());
}

TEST(QuantProduct, AssignmentPrefersNumbersThenLowerIndexes) {
    // One slice of one component; the codebook and the encoded value.
    struct Case {
        std::string what;
        std::vector<float> codebook;
        float x;
        std::uint8_t code;
    };
    // The codes follow from squared distances. For 6 against {4, 8, 4} all are 4, so index 0 wins;
    // against {9, 4, 8} they are 9, 4, 4, so index 1 wins. For 3e38 against 1e30 and -1e30 both
    // overflow to infinity, but infinity still beats the NaN at index 0.
    const std::vector<Case> cases = {
        {"nearest", {0, 5, 9}, 6, 1},
        {"nearest last", {4, 9, 6}, 6, 2},
        {"equal distances go to the lower index", {4, 8, 4}, 6, 0},
        {"a later tie", {9, 4, 8}, 6, 1},
        {"NaN centroid never wins", {kNaN, 5, 9}, 6, 1},
        {"every distance NaN", {1, 2, 3}, kNaN, 0},
        {"every centroid NaN", {kNaN, kNaN, kNaN}, 1, 0},
        {"infinite distances tie at the lowest", {1, 2, 3}, kInf, 0},
        {"a number beats NaN even when infinite", {kNaN, 1e30f, -1e30f}, 3e38f, 1},
        // Centroids 16 apart are compared within one vector lane.
        {"a tie sixteen apart", {50, 4, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 8}, 6, 1},
        {"a NaN sixteen ahead", {kNaN, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 7}, 6, 16},
        {"the best in a later group",
         {50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50,
          50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 50, 6},
         6,
         34},
    };
    for (const auto& c : cases) {
        for (std::size_t pad : {0, 20, 253}) {  // one, several and all sixteen lane groups
            std::vector<float> book = c.codebook;
            // Fills up with NaN centroids, which can never win, so the expected code stays the
            // same while the number of centroids grows: three become 3, 23 and 256. The cap is the
            // largest count a one-byte code can address.
            book.resize(std::min<std::size_t>(256, book.size() + pad), kNaN);
            const auto cfg = QuantizationConfig::product(1, book.size(), 0);
            auto pq = ProductQuantizer::from_params(1, cfg, book);
            const std::vector<float> x = {c.x};
            pq.rebuild_codes(refs(x, 1));
            ASSERT_EQ(pq.codes().size(), 1u);
            EXPECT_EQ(pq.codes()[0], c.code) << c.what << ", " << book.size() << " centroids";
            // Every kernel variant, on the transposed codebook (one row when s = 1).
            const std::size_t kpad = kernels::padded_centroids(book.size());
            // The kernels read whole groups of lanes, so the codebook is padded to kpad. The
            // padding has to be NaN: with zeros, a centroid that does not exist could be the
            // nearest.
            std::vector<float> ct(kpad, kNaN);
            std::copy(book.begin(), book.end(), ct.begin());
            const float* xp = x.data();
            for (const auto& k : kernels::available()) {
                // Starts at 255, which none of the cases expects, so a kernel that writes nothing
                // is noticed.
                std::uint8_t code = 255;
                k.pq_assign(&xp, 0, 1, 1, ct.data(), kpad, &code, 1, nullptr, nullptr);
                EXPECT_EQ(code, c.code) << k.name << ": " << c.what << ", " << book.size() << " centroids";
            }
        }
    }
}

// The kernels use a transposed codebook, with one row of kpad values per component, so centroid c
// is scattered in steps of kpad. This collects it into one piece for squared_distance.
std::vector<float> ct_column(const std::vector<float>& ct, std::size_t s, std::size_t kpad, std::size_t c) {
    std::vector<float> out(s);
    for (std::size_t d = 0; d < s; ++d) out[d] = ct[d * kpad + c];
    return out;
}

// Each point's code is the first of its smallest distances, in every kernel variant.
TEST(QuantProduct, AssignmentKernelsPickTheNearestCentroid) {
    std::mt19937 rng(77);
    std::normal_distribution<float> nd;
    // The centroid counts lie below, at and above one group of 16, up to the full 256, and the
    // slice lengths start at a single component.
    for (std::size_t k : {1, 5, 16, 17, 100, 256}) {
        for (std::size_t s : {1, 3, 8, 16}) {
            const std::size_t kpad = kernels::padded_centroids(k);
            std::vector<float> ct(s * kpad, kNaN);
            for (std::size_t d = 0; d < s; ++d) {
                for (std::size_t c = 0; c < k; ++c) ct[d * kpad + c] = nd(rng);
            }
            const std::size_t points = 50;
            std::vector<float> x(points * s);
            for (auto& f : x) f = nd(rng);
            // All distances of point 7 are NaN. Its expected code is 0, its nearest distance stays
            // NaN and its runner-up stays infinite.
            x[s * 7] = kNaN;  // a point at NaN distance from everything
            if (k > 20) {     // two centroids at the same distance from point 9, one of them nearest
                // Centroids 3 and 19 become copies of each other, close to point 9. The code has
                // to be 3, and the runner-up distance has to equal the nearest one.
                for (std::size_t d = 0; d < s; ++d) ct[d * kpad + 3] = ct[d * kpad + 19] = x[9 * s + d] + 0.001f;
            }
            const auto xr = refs(x, s);
            std::vector<std::uint8_t> slow(points);
            std::vector<float> nearest(points), runner_up(points);
            for (std::size_t p = 0; p < points; ++p) {
                std::size_t best = 0;
                // The two start values are also the answers when nothing is found: NaN for no
                // valid distance at all, infinity for no second one, as happens with k = 1.
                float best_d = kNaN, next_d = kInf;
                for (std::size_t c = 0; c < k; ++c) {
                    const float d = squared_distance(xr[p], ct_column(ct, s, kpad, c).data(), s);
                    if (std::isnan(d)) continue;
                    if (std::isnan(best_d) || d < best_d) {
                        // The old best becomes the runner-up, since it is no larger than the
                        // previous runner-up. For the distances 5, 3, 4 the pair (best, next) goes
                        // from (5, infinity) to (3, 5) to (3, 4). A distance equal to the best
                        // falls through to the other branch and is recorded there.
                        if (!std::isnan(best_d)) next_d = best_d;
                        best = c;
                        best_d = d;
                    } else if (d < next_d) {
                        next_d = d;
                    }
                }
                slow[p] = static_cast<std::uint8_t>(best);
                nearest[p] = best_d;
                runner_up[p] = next_d;
            }
            std::vector<float> ds(kpad);
            // Uses point 1, as point 7 has a NaN. The portable kernel is checked against the
            // definition first, so that it can then stand as the reference for the variants.
            kernels::portable().pq_distances(x.data() + s, s, ct.data(), kpad, ds.data());
            for (std::size_t c = 0; c < k; ++c) {
                ASSERT_EQ(ds[c], squared_distance(x.data() + s, ct_column(ct, s, kpad, c).data(), s));
            }
            for (const auto& variant : kernels::available()) {
                std::vector<std::uint8_t> fast(points), with_bounds(points);
                variant.pq_assign(xr.data(), 0, points, s, ct.data(), kpad, fast.data(), 1, nullptr, nullptr);
                EXPECT_EQ(fast, slow) << variant.name << " k=" << k << " s=" << s;
                std::vector<float> b(points), r(points);
                // The same assignment, this time also asking for the nearest and the runner-up
                // distance. Asking for them must not change the codes.
                variant.pq_assign(xr.data(), 0, points, s, ct.data(), kpad, with_bounds.data(), 1, b.data(), r.data());
                EXPECT_EQ(with_bounds, slow) << variant.name << " k=" << k << " s=" << s;
                // Compared by bits, because point 7 has a NaN here that would fail an ordinary
                // comparison.
                EXPECT_TRUE(same_bits(b, nearest)) << variant.name << " k=" << k << " s=" << s;
                EXPECT_TRUE(same_bits(r, runner_up)) << variant.name << " k=" << k << " s=" << s;
                std::vector<float> df(kpad);
                variant.pq_distances(x.data() + s, s, ct.data(), kpad, df.data());
                for (std::size_t c = 0; c < k; ++c) {
                    EXPECT_EQ(df[c], ds[c]) << variant.name << " k=" << k << " s=" << s << " c=" << c;
                }
            }
        }
    }
}

TEST(QuantProduct, SearchSumsTheDistanceTableInSliceOrder) {
    const std::size_t dim = 12;
    const std::vector<float> v = clustered(150, dim, 40);
    // Twelve components in 4 slices of 3, with 16 centroids each, 4 iterations and multiplier 2.
    const auto pq = ProductQuantizer::train(refs(v, dim), dim, QuantizationConfig::product(4, 16, 4, 2), nullptr);
    const std::vector<float> query = clustered(1, dim, 41);
    const auto table = pq.compute_distance_table(query);
    ASSERT_EQ(table.size(), 4u * 16);
    for (std::size_t j = 0; j < 4; ++j) {
        for (std::size_t c = 0; c < 16; ++c) {
            // Entry j * 16 + c holds the squared distance from slice j of the query to centroid c
            // of that slice, so a row can be scored with four lookups.
            EXPECT_EQ(table[j * 16 + c],
                      squared_distance(query.data() + j * 3, pq.codebooks().data() + (j * 16 + c) * 3, 3));
        }
    }
    std::vector<std::pair<std::uint32_t, float>> all;
    for (std::uint32_t r = 0; r < 150; ++r) {
        // Added from slice 0 upwards, in float. Float addition depends on the order, and the
        // comparison below is exact, so the search has to add in the same order.
        float sum = 0.0f;
        for (std::size_t j = 0; j < 4; ++j) sum += table[j * 16 + pq.codes()[r * 4 + j]];
        all.emplace_back(r, sum);
    }
    for (std::uint64_t c : {0, 3, 40, 1000}) {
        // The multiplier 2 gives 2, 6, 80 and, limited by the rows, 150.
        const std::size_t kept = std::min<std::size_t>(150, std::max<std::uint64_t>(c, 1) * 2);
        EXPECT_EQ(pq.search(query, c), best_first(all, false, kept)) << "c=" << c;
    }
    EXPECT_TRUE(pq.search(std::vector<float>(dim - 1, 0.0f), 3).empty());
    EXPECT_TRUE(pq.compute_distance_table(std::vector<float>(dim + 1, 0.0f)).empty());
}

// --- the index ------------------------------------------------------------------------------

TEST(QuantIndex, DescribesItsQuantizer) {
    const std::size_t dim = 16;
    const std::vector<float> v = clustered(10, dim, 50);
    const auto vr = refs(v, dim);
    const auto s = QuantizedIndex::build(vr, dim, QuantizationConfig::scalar(3));
    const auto b = QuantizedIndex::build(vr, dim, QuantizationConfig::binary(4));
    const auto p = QuantizedIndex::build(vr, dim, QuantizationConfig::product(4, 8, 2, 5));
    EXPECT_EQ(s.config(), QuantizationConfig::scalar(3));
    EXPECT_EQ(b.config(), QuantizationConfig::binary(4));
    EXPECT_EQ(p.config(), QuantizationConfig::product(4, 8, 2, 5));
    for (const auto* index : {&s, &b, &p}) {
        EXPECT_EQ(index->count(), 10u);
        EXPECT_EQ(index->dimension(), dim);
    }
    // Only a lower bound for the scalar method, which may keep more per row than one byte per
    // component. The other two are exact: 16 bits are 2 bytes per row, and 4 slices are 4 bytes.
    EXPECT_GE(s.code_bytes(), 10u * dim);
    EXPECT_EQ(b.code_bytes(), 10u * 2);
    EXPECT_EQ(p.code_bytes(), 10u * 4);
}

// Candidates chosen by the codes, rescored exactly, give the exact nearest records.
TEST(QuantIndex, RescoredCandidatesAreTheExactNeighbours) {
    const std::size_t dim = 32, rows = 200;
    // The rows are scaled to unit length. For such rows the squared distance to a query is |q|^2 +
    // 1 - 2 * dot, so Euclidean, cosine and dot product rank them alike, and codes that do not
    // take the metric into account can still pick good candidates.
    const std::vector<float> v = clustered(rows, dim, 60, 10, 0.25f, true);
    const auto vr = refs(v, dim);
    // Queries near stored vectors of every cluster.
    std::vector<float> queries(v.begin(), v.begin() + 20 * dim);
    std::mt19937 rng(61);
    std::normal_distribution<float> nd(0.0f, 0.05f);
    for (auto& x : queries) x += nd(rng);
    const std::size_t k = 5;
    for (const QuantizationConfig& config :
         {QuantizationConfig::scalar(), QuantizationConfig::binary(), QuantizationConfig::product(8, 32)}) {
        const auto index = QuantizedIndex::build(vr, dim, config);
        for (const DistanceMetric metric : kMetrics) {
            for (std::size_t qi = 0; qi < 20; ++qi) {
                const std::span<const float> q(queries.data() + qi * dim, dim);
                // Scores the given rows on the full vectors and keeps the best k. Applied to all
                // rows it is the brute-force answer; applied to the candidates it shows whether
                // the codes let a true neighbour slip.
                auto exact = [&](const std::vector<std::uint32_t>& rows_in) {
                    std::vector<std::pair<std::uint32_t, float>> scored;
                    for (std::uint32_t r : rows_in) scored.emplace_back(r, metric.score(q, {vr[r], dim}));
                    return best_first(scored, true, k);
                };
                std::vector<std::uint32_t> every(rows);
                std::iota(every.begin(), every.end(), 0u);
                const auto candidates = index.search_candidates_with_metric(q, k, metric);
                // 5 * 10 = 50 of the 200 rows, enough room for the 20 rows of a query's own
                // cluster and some others.
                EXPECT_EQ(candidates.size(), k * 10);
                EXPECT_EQ(exact(candidates), exact(every))
                    << quantization_method_name(config.method) << " " << metric.name() << " query " << qi;
            }
            EXPECT_TRUE(index.search_candidates_with_metric(std::vector<float>(dim - 1, 0.5f), k, metric).empty());
        }
    }
}

TEST(QuantIndex, DegenerateInputsDoNotFault) {
    const float one = 1.0f;
    // Valid pointers for rows of dimension 0, whose components are never read. The method
    // product(1) is used below because one slice divides any dimension, 0 included.
    const std::vector<const float*> three = {&one, &one, &one};
    for (const QuantizationConfig& config :
         {QuantizationConfig::scalar(), QuantizationConfig::binary(), QuantizationConfig::product(1)}) {
        SCOPED_TRACE(std::string(quantization_method_name(config.method)));
        // No training vectors.
        const auto empty = QuantizedIndex::build({}, 4, config);
        EXPECT_EQ(empty.count(), 0u);
        EXPECT_TRUE(empty.search_candidates_with_metric(std::vector<float>(4, 1.0f), 3, Kind::Cosine).empty());
        // An index trained on nothing must still produce parameters that can be read back. For the
        // scalar method this needs the exception for the empty range.
        auto again = QuantizedIndex::read_params(empty.params_bytes());
        ASSERT_TRUE(again.ok()) << error_text(again);
        // Vectors of no components: every row scores alike and the rows come in order.
        const auto none = QuantizedIndex::build(three, 0, config);
        // The rows have no code bytes in the scalar and binary case, so the count cannot be worked
        // out from the size of the codes and has to be kept separately.
        EXPECT_EQ(none.count(), 3u);
        for (const DistanceMetric metric : kMetrics) {
            // One result asked for means up to ten candidates, so all three rows are returned.
            // Their scores are equal, and the row number decides the order.
            EXPECT_EQ(none.search_candidates_with_metric({}, 1, metric), (std::vector<std::uint32_t>{0, 1, 2}));
        }
        auto read = QuantizedIndex::read_params(none.params_bytes());
        ASSERT_TRUE(read.ok()) << error_text(read);
        EXPECT_EQ(read->dimension(), 0u);
    }
}

TEST(QuantIndex, RebuildingCodesKeepsTheParameters) {
    const std::size_t dim = 8;
    const std::vector<float> v = clustered(30, dim, 70);
    auto index = QuantizedIndex::build(refs(v, dim), dim, QuantizationConfig::scalar());
    const auto params = index.params_bytes();
    // Scalar codes for such values are clamped to the trained range. Widening the range instead
    // would change the parameters and fail the byte comparison at the end.
    const std::vector<float> more = clustered(45, dim, 71, 8, 3.0f);  // values outside the trained range
    index.rebuild_codes(refs(more, dim));
    EXPECT_EQ(index.count(), 45u);
    EXPECT_EQ(index.params_bytes(), params);
}

}  // namespace
}  // namespace corvasta::quant
