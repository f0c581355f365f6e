/*
 * Checks two-bit quantisation of token vectors and MaxSim scoring against slow references written
 * here. Tokens are turned into quartile thresholds, then packed codes, then approximate integer
 * scores; search_multi_vector uses those scores to pick candidate records, which it ranks by exact
 * MaxSim. naive_codes and naive_approx stand as reference for the integer half, naive_maxsim for
 * the float half. An index read from its parameter file has thresholds and row ranges but no
 * codes, so rebuild must run before its scores mean anything. Random data comes from fixed seeds,
 * so a failure repeats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/float_order.h"
#include "corvasta/index_config.h"
#include "index/ann_catalog.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "quant/quant_rows.h"
#include "quant/two_bit.h"
#include "quant/two_bit_scan.h"
#include "query/maxsim_kernels.h"
#include "query/multi_vector_search.h"
#include "query/read_view.h"
#include "query/scan_cache.h"
#include "test_support.h"

namespace corvasta {
namespace {

using quant::MultiVectorQuantizedIndex;
using quant::quantize_two_bit;
using quant::TwoBitQuantizer;
using testing::Bytes;
using testing::error_text;
using K = DistanceMetric::Kind;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// The result points into the argument, so the tokens must outlive it and must not be resized while
// it is in use.
std::vector<const DenseVector*> refs(const std::vector<DenseVector>& tokens) {
    std::vector<const DenseVector*> out;
    for (const auto& t : tokens) out.push_back(&t);
    return out;
}

std::vector<const TokenVectors*> row_refs(const std::vector<TokenVectors>& rows) {
    std::vector<const TokenVectors*> out;
    for (const auto& r : rows) out.push_back(&r);
    return out;
}

// Codes of one token, one per component, straight from the thresholds.
std::vector<unsigned> naive_codes(const DenseVector& token, const std::vector<float>& th) {
    // Thresholds lie three per component, component after component, so D follows from their
    // number: 15 thresholds give D = 5.
    const std::size_t d = th.size() / 3;
    std::vector<unsigned> c(d, 0);
    // Components the token lacks keep code 0, and values past D are ignored. The library has to
    // agree on both, or tokens of odd lengths would score differently.
    for (std::size_t j = 0; j < std::min(d, token.size()); ++j) {
        const float x = token[j];
        // The order of the tests matters. With thresholds 2, 3, 4 the value 3 fails the first and
        // meets the second, giving 1, while 5 meets none and gives 3. A NaN value fails every
        // comparison and so also gets 3.
        c[j] = x <= th[3 * j] ? 0 : x <= th[3 * j + 1] ? 1 : x <= th[3 * j + 2] ? 2 : 3;
    }
    return c;
}

// Sums, over the query tokens, the largest integer dot product of codes with any token of the row.
// With D = 1, a query code 3 against row codes 1 and 2 gives max(3, 6) = 6.
std::int64_t naive_approx(const std::vector<DenseVector>& query, const TokenVectors& row, const std::vector<float>& th) {
    // An empty row has to leave here: in the loop below no token would replace the starting
    // minimum, and each query token would add that to the total.
    if (row.empty() || th.empty()) return 0;
    std::int64_t total = 0;
    for (const auto& q : query) {
        const auto qc = naive_codes(q, th);
        std::int64_t best = std::numeric_limits<std::int32_t>::min();
        for (const auto& t : row) {
            const auto tc = naive_codes(t, th);
            std::int64_t s = 0;
            for (std::size_t j = 0; j < qc.size(); ++j) s += qc[j] * tc[j];
            best = std::max(best, s);
        }
        total += best;
    }
    return total;
}

DenseVector random_token(std::size_t len, std::mt19937& rng) {
    // Made anew on each call, so no value cached by the distribution passes from one token to the
    // next; only the generator's state carries over. A length of 0 gives an empty token and draws
    // nothing.
    std::normal_distribution<float> nd;
    DenseVector v(len);
    for (auto& x : v) x = nd(rng);
    return v;
}

// --- two-bit codes ---------------------------------------------------------------------------

TEST(TwoBitCodes, QuartileThresholdsAndLevels) {
    // Sorted these are 1, 2, 3, 4, and the thresholds are the values at positions n/4, n/2 and
    // 3n/4, here 1, 2 and 3. The third is therefore the largest value, so no training token gets
    // code 3; the loop further down reaches it with 5 and NaN.
    const std::vector<DenseVector> tokens = {{3}, {1}, {4}, {2}};
    const auto q = TwoBitQuantizer::train(refs(tokens), 1, 4);
    EXPECT_EQ(q.thresholds(), (std::vector<float>{2, 3, 4}));
    EXPECT_EQ(q.token_count(), 4u);
    EXPECT_EQ(q.codes(), (std::vector<std::uint8_t>{1, 0, 2, 0}));  // 3, 1, 4, 2 in token order
    // Starts with bits set in the upper half, so the comparison with the whole byte also shows
    // that the six bits past the single component are cleared.
    std::uint8_t out = 0xAA;
    for (const auto& [x, code] : std::vector<std::pair<float, std::uint8_t>>{{5, 3}, {kNaN, 3}, {-1e30f, 0}, {2.5f, 1}}) {
        quantize_two_bit(std::vector<float>{x}, q.thresholds(), 1, &out);
        EXPECT_EQ(out, code) << x;
    }
}

TEST(TwoBitCodes, TheFirstThresholdNotExceededDecidesEvenOutOfOrder) {
    // Thresholds from a file need not be sorted, and a NaN threshold is never met.
    struct Case {
        float t1, t2, t3, x;
        std::uint8_t code;
    };
    // With 3, 1, 2 the value 2.5 gets 0 because it meets the first threshold; counting the
    // thresholds it exceeds would give 2. With 1, NaN, 2 the value 1.5 passes over the first two
    // and meets the third, giving 2.
    for (const Case c : {Case{3, 1, 2, 0, 0}, Case{3, 1, 2, 2.5f, 0}, Case{3, 1, 2, 5, 3}, Case{kNaN, 1, 2, 0.5f, 1},
                         Case{kNaN, kNaN, 2, 0.5f, 2}, Case{kNaN, kNaN, kNaN, 0.5f, 3}, Case{1, kNaN, 2, 1.5f, 2}}) {
        std::uint8_t out = 0;
        quantize_two_bit(std::vector<float>{c.x}, std::vector<float>{c.t1, c.t2, c.t3}, 1, &out);
        EXPECT_EQ(out, c.code) << c.t1 << " " << c.t2 << " " << c.t3 << " x " << c.x;
    }
}

TEST(TwoBitCodes, ThresholdsAreQuartilesInTheTotalOrder) {
    std::mt19937 rng(9);
    const float specials[] = {0.0f, -0.0f, kNaN, -kNaN, std::numeric_limits<float>::infinity(),
                              -std::numeric_limits<float>::infinity(), 1e-40f, -1e-40f, 1.0f, 1.0f};
    // The small sizes make the three positions coincide: n = 1 gives 0, 0, 0 and n = 2 gives 0, 1,
    // 1, while n = 3 is the first to give three different ones, 0, 1, 2.
    for (std::size_t n : {1u, 2u, 3u, 5u, 17u, 1000u, 5000u}) {
        std::vector<DenseVector> tokens;
        for (std::size_t i = 0; i < n; ++i) {
            // Few distinct values in component 1, many in component 0, special ones in 2.
            tokens.push_back({std::normal_distribution<float>()(rng), static_cast<float>(rng() % 3),
                              specials[rng() % std::size(specials)]});
        }
        const auto q = TwoBitQuantizer::train(refs(tokens), 3, 4);
        for (std::size_t j = 0; j < 3; ++j) {
            std::vector<float> col;
            for (const auto& t : tokens) col.push_back(t[j]);
            // A plain < on floats is no valid ordering for std::sort once NaNs are present, and it
            // would treat -0 and +0 as equal. total_order maps each float to a key that can be
            // compared without either problem.
            std::sort(col.begin(), col.end(), [](float a, float b) { return total_order(a) < total_order(b); });
            const std::size_t at[3] = {n / 4, n / 2, 3 * n / 4};
            for (std::size_t i = 0; i < 3; ++i) {
                // Compared as bits, because a NaN never equals itself and -0 == +0 would hide a
                // threshold taken from the wrong place.
                EXPECT_EQ(std::bit_cast<std::uint32_t>(q.thresholds()[3 * j + i]), std::bit_cast<std::uint32_t>(col[at[i]]))
                    << "n " << n << " component " << j << " threshold " << i;
            }
        }
    }
}

TEST(TwoBitCodes, EncodingAllTokensMatchesEncodingEachAlone) {
    // Lengths around the 16-component blocks of the vectorised encoding, NaNs and infinities.
    std::mt19937 rng(10);
    for (std::size_t d : {3u, 16u, 37u, 64u}) {
        std::vector<DenseVector> tokens;
        for (int i = 0; i < 50; ++i) {
            // Every fifth token has a random length from 0 to D + 19, so both missing components
            // and surplus values go through the encoding of all tokens at once.
            DenseVector t = random_token(i % 5 == 0 ? rng() % (d + 20) : d, rng);
            for (float& x : t) {
                if (rng() % 40 == 0) x = kNaN;
                if (rng() % 40 == 0) x = std::numeric_limits<float>::infinity();
            }
            tokens.push_back(std::move(t));
        }
        const auto q = TwoBitQuantizer::train(refs(tokens), d, 4);
        const std::size_t bpt = q.bytes_per_token();
        ASSERT_EQ(q.codes().size(), tokens.size() * bpt);
        std::vector<std::uint8_t> one(bpt);
        for (std::size_t i = 0; i < tokens.size(); ++i) {
            quantize_two_bit(tokens[i], q.thresholds(), bpt, one.data());
            // Token i owns the bytes from i * bpt up to (i + 1) * bpt. Comparing whole bytes also
            // covers the unused high bits of the last one, for instance the top two bits when D =
            // 3.
            EXPECT_TRUE(std::equal(one.begin(), one.end(), q.codes().begin() + static_cast<std::ptrdiff_t>(i * bpt)))
                << "D " << d << " token " << i;
            const auto naive = naive_codes(tokens[i], q.thresholds());
            // Component j is in byte j / 4, shifted up by 2 * (j % 4) bits. For j = 6 that is byte
            // 1, bits 4 and 5. This check ties the packed form to the reference, so an error
            // shared by both encoders would still show.
            for (std::size_t j = 0; j < d; ++j) ASSERT_EQ((one[j / 4] >> (2 * (j % 4))) & 3, naive[j]) << d << " " << i << " " << j;
        }
    }
}

TEST(TwoBitCodes, FifthComponentSitsInTheLowBitsOfTheSecondByte) {
    const std::vector<float> th = {0.5f, 1.5f, 2.5f, 0.5f, 1.5f, 2.5f, 0.5f, 1.5f, 2.5f,
                                   0.5f, 1.5f, 2.5f, 0.5f, 1.5f, 2.5f};
    const auto q = TwoBitQuantizer::from_params(th, 4);
    EXPECT_EQ(q.dimension(), 5u);
    EXPECT_EQ(q.bytes_per_token(), 2u);
    // The first two bytes start full, so bits that should be 0 have to be written, and the third
    // is a guard that must stay as it is.
    std::uint8_t out[3] = {0xFF, 0xFF, 0x77};
    quantize_two_bit(std::vector<float>{0, 1, 2, 3, 3}, th, 2, out);
    // The values 0, 1, 2, 3 take the codes 0, 1, 2, 3, with the first component in the lowest
    // bits, so the byte reads backwards. The fifth value, 3, opens the next byte, whose upper six
    // bits become 0.
    EXPECT_EQ(out[0], 0b11'10'01'00);
    EXPECT_EQ(out[1], 0b11);
    EXPECT_EQ(out[2], 0x77);  // nothing past bytes_per_token
}

TEST(TwoBitCodes, MixedTokenLengthsTrainAndEncodeOnlyWhatTheyHave) {
    // D = 5: component 0 has four values, 1 and 2 three, 3 and 4 only the long token's; its
    // sixth value is past D.
    const std::vector<DenseVector> tokens = {{1, 10, 100}, {2, 20, 200}, {3}, {4, 40, 400, 4000, 7, 9}};
    const auto q = TwoBitQuantizer::train(refs(tokens), 5, 2);
    // Each component takes its quartiles from the tokens that have it. Component 1 has 10, 20, 40,
    // so n = 3 picks positions 0, 1, 2; component 3 has one value, which fills all three
    // thresholds. The 9 in the long token's sixth place has no influence.
    EXPECT_EQ(q.thresholds(), (std::vector<float>{2, 3, 4, 10, 20, 40, 100, 200, 400, 4000, 4000, 4000, 7, 7, 7}));
    ASSERT_EQ(q.codes().size(), 8u);
    // Two bytes per token, as D = 5 needs ten bits.
    const auto code = [&](std::size_t token, std::size_t j) { return (q.codes()[token * 2 + j / 4] >> (2 * (j % 4))) & 3; };
    EXPECT_EQ(code(2, 0), 1);  // 3 <= t2
    for (std::size_t j = 1; j < 5; ++j) EXPECT_EQ(code(2, j), 0) << j;  // missing components
    EXPECT_EQ(code(3, 0), 2);
    EXPECT_EQ(code(3, 3), 0);  // 4000 <= 4000
    EXPECT_EQ(code(0, 1), 0);
    EXPECT_EQ(code(1, 2), 1);
}

// The empty token still counts and still takes a byte of codes, so token positions keep matching
// the input. In the second token 6 is above 5 but not above 6, giving code 1, and its second
// component, 1, meets its own threshold and gives 0, so the byte is 1.
TEST(TwoBitCodes, AComponentNoTokenHasGetsZeroThresholds) {
    const std::vector<DenseVector> tokens = {{5}, {6, 1}, {}};
    const auto q = TwoBitQuantizer::train(refs(tokens), 3, 4);
    EXPECT_EQ(q.thresholds(), (std::vector<float>{5, 6, 6, 1, 1, 1, 0, 0, 0}));
    EXPECT_EQ(q.token_count(), 3u);
    EXPECT_EQ(q.codes(), (std::vector<std::uint8_t>{0, 1, 0}));
}

TEST(TwoBitCodes, QueryTokensOfAnyLength) {
    const std::vector<TokenVectors> rows = {{{1, 1, 1, 1, 1}, {2, 2, 2, 2, 2}, {3, 3, 3, 3, 3}, {4, 4, 4, 4, 4}}};
    const auto idx = MultiVectorQuantizedIndex::build(row_refs(rows), 5, 4);  // thresholds 2, 3, 4
    const std::vector<DenseVector> query = {{5, 5, 5, 5, 5, 5, 5, 5}, {5, 5}, {}};
    const auto enc = idx.encode_query(query);
    // Each query token takes two bytes, whatever its length. Five codes of 3 fill the first byte
    // and the low bits of the second; two codes of 3 give 0x0F; the three surplus values of the
    // long token are dropped.
    EXPECT_EQ(enc, (std::vector<std::uint8_t>{0xFF, 0x03, 0x0F, 0x00, 0x00, 0x00}));
    // Long: 5 components of 3 x 3 with the 4-valued row token; short: 2 components; empty: 0.
    EXPECT_EQ(idx.approx_maxsim(enc, 3, 0), 5 * 6 + 2 * 6 + 0);
    // The row's best token is the one of 4s, whose code is 2 because 4 meets the third threshold.
    // Each present query component then gives 3 * 2 = 6, so the tokens add 30, 12 and 0.
    EXPECT_EQ(idx.approx_maxsim_rows(enc, 3), (std::vector<std::int64_t>{42}));
}

// --- approximate MaxSim ------------------------------------------------------------------------

struct ApproxFixture {
    std::vector<TokenVectors> rows;
    std::vector<DenseVector> query;
    MultiVectorQuantizedIndex index;
};

// Random rows of 0 .. max_tokens tokens (some empty, some of other lengths) and a query
// with tokens of other lengths too.
ApproxFixture approx_fixture(std::size_t d, std::size_t rows, std::size_t max_tokens, std::size_t query_tokens,
                             unsigned seed) {
    std::mt19937 rng(seed);
    ApproxFixture f;
    for (std::size_t r = 0; r < rows; ++r) {
        TokenVectors row;
        // Row 1 is empty whatever the seed, and tests rely on that index when they look for the
        // score of an empty row.
        const std::size_t n = r == 1 ? 0 : rng() % (max_tokens + 1);
        for (std::size_t t = 0; t < n; ++t) {
            // About one token in eight gets a random length from 0 to D + 2, which covers empty,
            // short and overlong tokens.
            const std::size_t len = rng() % 8 == 0 ? rng() % (d + 3) : d;
            row.push_back(random_token(len, rng));
        }
        f.rows.push_back(std::move(row));
    }
    // Query token 1 is cut to half of D and token 2 has four components too many, so these cases
    // are present whenever the query has at least three tokens.
    for (std::size_t a = 0; a < query_tokens; ++a) f.query.push_back(random_token(a == 1 ? d / 2 : a == 2 ? d + 4 : d, rng));
    f.index = MultiVectorQuantizedIndex::build(row_refs(f.rows), d, 4);
    return f;
}

// Every scan kernel of this processor over the index's scan copy, row by row.
std::vector<std::vector<std::int64_t>> scan_with_every_kernel(const MultiVectorQuantizedIndex& idx,
                                                              const std::vector<std::uint8_t>& enc, std::size_t q) {
    const auto& qz = idx.quantizer();
    // Layout and tables are made once and shared by all kernels, so a difference between their
    // results can come only from the kernels themselves.
    const auto layout = quant::build_scan_layout(qz.codes(), qz.token_count(), idx.dimension(), idx.ranges());
    const auto tables = quant::scan_tables(layout, enc, q);
    std::vector<std::vector<std::int64_t>> out;
    for (const auto& k : quant::available_scan_kernels()) {
        // Rows start at -1, a value no sum of code products can take, so a row without a slot in
        // the layout shows up as an error and not as a plausible 0.
        std::vector<std::int64_t> by_slot(layout.slot_row.size(), 0), by_row(idx.rows(), -1);
        k.kernel(layout, tables.data(), q, 0, layout.blocks(), by_slot.data());
        for (std::size_t s = 0; s < by_slot.size(); ++s) {
            // Kernels write scores by slot, and slots need not be in row order, so slot_row
            // translates them back. A slot marked kNoRow belongs to no row, and its score is
            // dropped.
            if (layout.slot_row[s] != quant::TwoBitScanLayout::kNoRow) by_row[layout.slot_row[s]] = by_slot[s];
        }
        out.push_back(std::move(by_row));
    }
    return out;
}

TEST(TwoBitApprox, MatchesNaiveReferenceInEveryKernel) {
    struct Case {
        std::size_t d, rows, max_tokens, query_tokens;
    };
    // D not a multiple of 3 or 4; more than nine groups (byte sums widened); several blocks
    // (rows past 64); a single component; query lengths that take 1, 2 or 3 of the 4 tokens
    // scanned together.
    for (const Case c : {Case{7, 150, 5, 6}, Case{130, 70, 40, 5}, Case{1, 3, 2, 1}, Case{29, 200, 9, 7},
                         Case{64, 65, 3, 2}}) {
        // The seed depends on the case's sizes, for example 7 * 31 + 150 = 367 for the first, so
        // the cases do not share one random stream.
        const auto f = approx_fixture(c.d, c.rows, c.max_tokens, c.query_tokens, static_cast<unsigned>(c.d * 31 + c.rows));
        const auto& th = f.index.quantizer().thresholds();
        const auto enc = f.index.encode_query(f.query);
        std::vector<std::int64_t> expected;
        for (const auto& row : f.rows) expected.push_back(naive_approx(f.query, row, th));
        std::vector<std::int64_t> one_by_one;
        // Three routes have to give the same integers: one row at a time here, all rows in one
        // call, and each kernel run directly. The sums are whole numbers, so equality is exact and
        // needs no tolerance.
        for (std::size_t r = 0; r < f.rows.size(); ++r) one_by_one.push_back(f.index.approx_maxsim(enc, f.query.size(), r));
        EXPECT_EQ(one_by_one, expected) << "D " << c.d;
        EXPECT_EQ(f.index.approx_maxsim_rows(enc, f.query.size()), expected) << "D " << c.d;
        const auto kernels = quant::available_scan_kernels();
        // Results come in the order of available_scan_kernels(), which is what lets the failure
        // message name a kernel by its index.
        const auto by_kernel = scan_with_every_kernel(f.index, enc, f.query.size());
        for (std::size_t i = 0; i < by_kernel.size(); ++i) {
            EXPECT_EQ(by_kernel[i], expected) << kernels[i].name << " D " << c.d;
        }
        EXPECT_EQ(expected[1], 0);  // the empty row
    }
}

TEST(TwoBitApprox, EmptyQueryRowOrDimensionScoresZero) {
    const auto f = approx_fixture(6, 4, 3, 2, 5);
    const auto enc = f.index.encode_query(f.query);
    EXPECT_EQ(f.index.approx_maxsim(enc, 0, 0), 0);
    EXPECT_EQ(f.index.approx_maxsim(enc, 2, 1), 0);   // the empty row
    EXPECT_EQ(f.index.approx_maxsim(enc, 2, 99), 0);  // no such row
    const std::vector<TokenVectors> rows = {{{1, 2}}, {{}}};
    // With D = 0 there are no thresholds and no code bytes, but the rows still exist, so the call
    // for all rows must return one 0 for each of the two and not an empty list.
    const auto zero_d = MultiVectorQuantizedIndex::build(row_refs(rows), 0, 4);
    EXPECT_EQ(zero_d.approx_maxsim({}, 3, 0), 0);
    EXPECT_EQ(zero_d.approx_maxsim_rows({}, 3), (std::vector<std::int64_t>{0, 0}));
}

// An index of `rows` rows of one token whose codes are all 3: thresholds below zero, zero
// tokens.
MultiVectorQuantizedIndex all_threes(std::uint64_t d, std::size_t rows) {
    // Going through a parameter file lets the thresholds be chosen freely. Training on equal zero
    // tokens would put the thresholds at 0, and the tokens would then get code 0.
    Bytes file;
    file.u8(4).u64(d).u64(4);
    for (std::uint64_t j = 0; j < 3 * d; ++j) file.f32(-1);
    // No rows are recorded, so no ranges follow. The rebuild below brings in the real rows, and
    // their number need not match the file's.
    file.u64(0);
    MultiVectorQuantizedIndex idx = MultiVectorQuantizedIndex::read_params(file.data()).value();
    const std::vector<TokenVectors> tokens(rows, TokenVectors{DenseVector(d, 0.0f)});
    idx.rebuild(row_refs(tokens));
    return idx;
}

TEST(TwoBitApprox, LargestProductsAtTheLongestScannedTokens) {
    // 9 * D per query token at the longest D the scan's 16-bit sums serve, in every kernel.
    const std::uint64_t d = quant::kMaxScanDimension;
    // Seventy rows are more than one block of 64 holds, so the largest sums are also tested in a
    // second, partly filled block.
    const auto idx = all_threes(d, 70);
    const std::size_t q = 3;
    // The codes are set directly, without encode_query: each 0xFF byte holds four codes of 3, the
    // largest product with the rows' own 3s being 9 per component.
    const std::vector<std::uint8_t> enc(q * idx.quantizer().bytes_per_token(), 0xFF);
    const std::vector<std::int64_t> expected(70, static_cast<std::int64_t>(q * 9 * d));
    EXPECT_EQ(idx.approx_maxsim_rows(enc, q), expected);
    for (const auto& by_kernel : scan_with_every_kernel(idx, enc, q)) EXPECT_EQ(by_kernel, expected);
}

TEST(TwoBitApprox, SumsOverQueryTokensInSixtyFourBits) {
    // 40,000 query tokens of all-3 codes sum to 40,000 * 9 * D, past 2^31.
    const std::uint64_t d = quant::kMaxScanDimension;
    const auto idx = all_threes(d, 1);
    const std::size_t q = 40000;
    const std::vector<std::uint8_t> enc(q * idx.quantizer().bytes_per_token(), 0xFF);
    const std::int64_t expected = static_cast<std::int64_t>(q) * 9 * static_cast<std::int64_t>(d);
    // Guards the point of the test. 40,000 * 9 = 360,000 per component, so the sum passes the
    // 32-bit limit only from D = 5966; with a smaller maximum dimension the checks below would
    // pass without showing anything.
    ASSERT_GT(expected, std::numeric_limits<std::int32_t>::max());
    EXPECT_EQ(idx.approx_maxsim(enc, q, 0), expected);
    EXPECT_EQ(idx.approx_maxsim_rows(enc, q), (std::vector<std::int64_t>{expected}));
}

TEST(TwoBitSearch, ReturnsTheBestRowsUpToTheWantedCount) {
    const auto f = approx_fixture(12, 30, 4, 3, 11);
    const auto enc = f.index.encode_query(f.query);
    std::vector<std::int64_t> score;
    for (std::size_t r = 0; r < f.rows.size(); ++r) score.push_back(f.index.approx_maxsim(enc, f.query.size(), r));
    struct Case {
        std::uint64_t k, multiplier;
        std::size_t expected;
    };
    const std::uint64_t huge = std::numeric_limits<std::uint64_t>::max();
    // The count is k times the multiplier, with 0 taken as 1 for either, and is limited to the 30
    // rows. So 3 x 4 gives 12, 0 x 4 gives 4, 0 x 0 gives 1, and 8 x 4 = 32 gives 30. The huge
    // values show that the product must not wrap round to a small count.
    for (const Case c : {Case{3, 4, 12}, Case{0, 4, 4}, Case{3, 0, 3}, Case{0, 0, 1}, Case{8, 4, 30}, Case{huge, 4, 30},
                         Case{huge, huge, 30}, Case{7, 1, 7}}) {
        const auto params = f.index.params_bytes();
        auto idx = MultiVectorQuantizedIndex::read_params(params).value();
        // Same thresholds, another multiplier: rebuild through a file with it patched in.
        std::vector<std::uint8_t> patched = params;
        // The multiplier starts at byte 9, after one byte of tag and eight of D. A change to the
        // file layout has to be followed here.
        std::memcpy(patched.data() + 9, &c.multiplier, 8);
        idx = MultiVectorQuantizedIndex::read_params(patched).value();
        // Needed because the file holds no codes; without it every row would score 0 and the order
        // would say nothing.
        idx.rebuild(row_refs(f.rows));
        const auto rows = idx.search(f.query, c.k);
        ASSERT_EQ(rows.size(), c.expected) << c.k << " x " << c.multiplier;
        for (std::size_t i = 1; i < rows.size(); ++i) {
            // Best score first, and equal scores by the lower row. Ties are common with small
            // integer scores, so without the second rule the result would not be determined.
            EXPECT_TRUE(score[rows[i - 1]] > score[rows[i]] || (score[rows[i - 1]] == score[rows[i]] && rows[i - 1] < rows[i]));
        }
        // Nothing left out beats anything returned.
        std::int64_t worst = std::numeric_limits<std::int64_t>::max();
        for (auto r : rows) worst = std::min(worst, score[r]);
        for (std::size_t r = 0; r < score.size(); ++r) {
            if (std::find(rows.begin(), rows.end(), r) == rows.end()) {
                EXPECT_LE(score[r], worst);
            }
        }
    }
    // A query without tokens picks no rows at all, even though zero scores could have been ranked.
    // An index without rows gives the same empty answer.
    EXPECT_TRUE(f.index.search({}, 3).empty());
    EXPECT_TRUE(MultiVectorQuantizedIndex::build({}, 4, 4).search(f.query, 3).empty());
}

// --- the parameter file --------------------------------------------------------------------------

TEST(TwoBitParams, FileLayoutByteForByte) {
    const std::vector<TokenVectors> rows = {{{1, 5}, {2, 6}}, {}, {{3, 7}, {4, 8}}};
    const auto idx = MultiVectorQuantizedIndex::build(row_refs(rows), 2, 7);
    Bytes expected;
    // Tag, D, multiplier, then three thresholds per component: the first has 1 to 4 and gives 2,
    // 3, 4, the second has 5 to 8 and gives 6, 7, 8. The number of rows follows.
    expected.u8(4).u64(2).u64(7).f32(2).f32(3).f32(4).f32(6).f32(7).f32(8).u64(3);
    // One pair per row, its first token and its token count, counted through all rows. The empty
    // row is 2, 0: it starts where the next one does and holds nothing.
    expected.u64(0).u64(2).u64(2).u64(0).u64(2).u64(2);
    EXPECT_EQ(idx.params_bytes(), expected.data());
}

TEST(TwoBitParams, RoundTripKeepsParametersAndRebuildRestoresCodes) {
    const auto f = approx_fixture(9, 20, 4, 3, 3);
    auto read = MultiVectorQuantizedIndex::read_params(f.index.params_bytes());
    ASSERT_TRUE(read.ok()) << error_text(read);
    MultiVectorQuantizedIndex idx = std::move(read).value();
    EXPECT_EQ(idx.quantizer().thresholds(), f.index.quantizer().thresholds());
    EXPECT_EQ(idx.rescore_multiplier(), 4u);
    EXPECT_EQ(idx.ranges(), f.index.ranges());
    EXPECT_EQ(idx.dimension(), 9u);
    EXPECT_EQ(idx.quantizer().bytes_per_token(), 3u);
    EXPECT_EQ(idx.quantizer().token_count(), 0u);
    EXPECT_TRUE(idx.quantizer().codes().empty());
    // Without codes every row scores 0, and nothing is read past them.
    const auto enc = idx.encode_query(f.query);
    EXPECT_EQ(idx.approx_maxsim_rows(enc, f.query.size()), std::vector<std::int64_t>(f.rows.size(), 0));
    // Even with all scores equal the search returns its full number of candidates, 2 * 4 = 8, so a
    // missing rebuild does not show in the count.
    EXPECT_EQ(idx.search(f.query, 2).size(), 8u);
    idx.rebuild(row_refs(f.rows));
    EXPECT_EQ(idx.quantizer().codes(), f.index.quantizer().codes());
    EXPECT_EQ(idx.search(f.query, 2), f.index.search(f.query, 2));
}

TEST(TwoBitParams, ReadRefusesMalformedFiles) {
    const std::vector<TokenVectors> rows = {{{1, 5}}, {{3, 7}, {4, 8}}};
    // This file has 81 bytes: 17 of header, 24 of thresholds, 8 for the row count and 32 for two
    // ranges. The truncation cases below are cut from it.
    const auto good = MultiVectorQuantizedIndex::build(row_refs(rows), 2, 4).params_bytes();
    const std::string eof = "io error: failed to fill whole buffer";
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0);
    std::vector<std::uint8_t> wrong_tag = good;
    wrong_tag[0] = 3;
    // The huge claims are picked so that a size in 64 bits would wrap: 2^62 components at 12 bytes
    // and 2^61 rows at 16 bytes both come to 0. Such a size would seem to fit, so the reader must
    // compare without overflow. In the case just past the bytes, the sixth threshold takes half of
    // the row count, which then falls short.
    std::vector<Case> cases = {
        {"empty", {}, eof},
        {"wrong tag", wrong_tag, "io error: expected two_bit tag (4), got 3"},
        {"tag 255", Bytes().u8(255).data(), "io error: expected two_bit tag (4), got 255"},
        // Claims far beyond the bytes there are fail before anything is reserved for them.
        {"huge D", Bytes().u8(4).u64(std::uint64_t{1} << 62).u64(4).u64(0).data(), eof},
        {"D just past the bytes", Bytes().u8(4).u64(2).u64(4).f32(0).f32(0).f32(0).f32(0).f32(0).u64(0).data(), eof},
        {"huge R", Bytes().u8(4).u64(0).u64(4).u64(std::uint64_t{1} << 61).u64(0).u64(0).data(), eof},
        {"trailing byte", trailing, "io error: two_bit parameters followed by 1 unexpected bytes"},
        // Thresholds training never gives: not finite, or out of order.
        {"NaN threshold", Bytes().u8(4).u64(1).u64(4).f32(0).f32(std::nanf("")).f32(1).u64(0).data(),
         "io error: two_bit thresholds of component 0 are not finite and ascending"},
        {"infinite threshold", Bytes().u8(4).u64(2).u64(4).f32(0).f32(0).f32(0).f32(0).f32(1).f32(INFINITY).u64(0).data(),
         "io error: two_bit thresholds of component 1 are not finite and ascending"},
        {"descending thresholds", Bytes().u8(4).u64(1).u64(4).f32(0).f32(2).f32(1).u64(0).data(),
         "io error: two_bit thresholds of component 0 are not finite and ascending"},
    };
    // Cuts after every length from 1 to 80, so a file ending inside any field or between two
    // fields gives the same end-of-file error.
    for (std::size_t cut = 1; cut < good.size(); ++cut) {
        cases.push_back({"truncated", std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<std::ptrdiff_t>(cut)), eof});
    }
    for (const auto& c : cases) {
        const auto r = MultiVectorQuantizedIndex::read_params(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << c.name;
        EXPECT_EQ(error_text(r), c.text) << c.name << " (" << c.bytes.size() << " bytes)";
    }
    EXPECT_TRUE(MultiVectorQuantizedIndex::read_params(good).ok());
}

// --- exact MaxSim --------------------------------------------------------------------------------

float naive_maxsim(DistanceMetric m, const std::vector<DenseVector>& query, const TokenVectors& doc) {
    // A record without tokens scores 0. Without this exit each query token would add minus
    // infinity.
    if (doc.empty()) return 0.0f;
    float total = 0.0f;
    for (const auto& q : query) {
        float best = -std::numeric_limits<float>::infinity();
        for (const auto& d : doc) {
            const float s = m.score(q, d);
            // A NaN score fails this comparison and never becomes the best. If a query token has
            // only NaN scores, its best stays minus infinity and pulls the whole total there.
            if (s > best) best = s;
        }
        total += best;
    }
    return total;
}

TEST(ExactMaxSim, BlockKernelsMatchPlainDotProducts) {
    std::mt19937 rng(1);
    for (const auto& k : token_kernels::available_kernels()) {
        // Lengths lie just below, at and above 8 and 16, and the token counts around 4, so full
        // vector steps and the leftovers after them are both exercised.
        for (std::size_t len : {1u, 7u, 8u, 15u, 16u, 17u, 33u, 128u}) {
            for (std::size_t nq : {1u, 3u, 4u, 5u, 9u}) {
                for (std::size_t nd : {1u, 2u, 3u, 4u, 5u, 11u}) {
                    // Query tokens are passed as one contiguous array, token a starting at a *
                    // len, while document tokens are passed as separate pointers. All of them
                    // share one length.
                    std::vector<float> q;
                    for (std::size_t a = 0; a < nq; ++a) {
                        const auto t = random_token(len, rng);
                        q.insert(q.end(), t.begin(), t.end());
                    }
                    std::vector<DenseVector> docs;
                    for (std::size_t b = 0; b < nd; ++b) docs.push_back(random_token(len, rng));
                    std::vector<const float*> d;
                    std::vector<float> scale;
                    for (const auto& t : docs) {
                        d.push_back(t.data());
                        scale.push_back(0.5f + static_cast<float>(rng() % 100) / 50.0f);
                    }
                    // A null scale means plain dot products; otherwise the product with document
                    // token b is multiplied by scale[b].
                    for (const float* sc : {static_cast<const float*>(nullptr), static_cast<const float*>(scale.data())}) {
                        // best starts above some answers: only larger products replace it.
                        std::vector<float> best(nq, 0.25f), expected(nq, 0.25f);
                        k.block(q.data(), nq, d.data(), sc, nd, len, best.data());
                        for (std::size_t a = 0; a < nq; ++a) {
                            for (std::size_t b = 0; b < nd; ++b) {
                                double s = 0;
                                for (std::size_t i = 0; i < len; ++i) s += double(q[a * len + i]) * docs[b][i];
                                if (sc) s *= sc[b];
                                expected[a] = std::max(expected[a], static_cast<float>(s));
                            }
                            // The reference sums in double and the kernel in float, possibly in
                            // another order, so the tolerance grows with the size of the value.
                            EXPECT_NEAR(best[a], expected[a], 1e-4 * (1 + std::fabs(expected[a])))
                                << k.name << " len " << len << " nq " << nq << " nd " << nd << " a " << a;
                        }
                    }
                    std::vector<float> inv(nd);
                    k.inv_norms(d.data(), nd, len, inv.data());
                    for (std::size_t b = 0; b < nd; ++b) {
                        double ss = 0;
                        for (float x : docs[b]) ss += double(x) * x;
                        EXPECT_NEAR(inv[b], 1.0 / std::sqrt(ss), 1e-5 / std::sqrt(ss)) << k.name;
                    }
                }
            }
        }
        // A zero token has no inverse norm, and 1 / 0 would turn later products into NaN. The
        // kernel must store 0, and inv starts at 7 to prove that it was written.
        const DenseVector zero(20, 0.0f);
        const float* z = zero.data();
        float inv = 7;
        k.inv_norms(&z, 1, 20, &inv);
        EXPECT_EQ(inv, 0.0f) << k.name;
    }
}

TEST(ExactMaxSim, MatchesPairwiseScoresForEveryMetric) {
    std::mt19937 rng(2);
    // Records of mixed token lengths (and a zero token, which cosine scores 1 against a zero
    // query token of its length); queries with tokens of other lengths, an empty one and a
    // zero one.
    std::vector<TokenVectors> docs;
    for (int i = 0; i < 12; ++i) {
        TokenVectors doc;
        // Records 0 and 7 get no tokens, and those with three or more get one of length 24 among
        // the 40s, so one record can mix lengths.
        const std::size_t n = static_cast<std::size_t>(i % 7);
        for (std::size_t t = 0; t < n; ++t) doc.push_back(random_token(t == 2 ? 24 : 40, rng));
        if (i == 5) doc.push_back(DenseVector(40, 0.0f));
        docs.push_back(std::move(doc));
    }
    std::vector<DenseVector> query;
    // The 24 matches the short document tokens and the 50 matches none, so pairs of unequal length
    // are scored too. DistanceMetric::score in the reference decides what those are worth.
    for (int a = 0; a < 9; ++a) query.push_back(random_token(a == 3 ? 24 : a == 4 ? 50 : 40, rng));
    query.push_back({});
    query.push_back(DenseVector(40, 0.0f));
    for (K kind : {K::Cosine, K::DotProduct, K::Euclidean, K::Manhattan}) {
        const DistanceMetric m(kind);
        for (std::size_t i = 0; i < docs.size(); ++i) {
            const float expected = naive_maxsim(m, query, docs[i]);
            EXPECT_NEAR(maxsim(m, query, docs[i]), expected, 1e-4f * (1 + std::fabs(expected)))
                << m.name() << " doc " << i;
        }
        EXPECT_EQ(maxsim(m, query, {}), 0.0f);
    }
}

TEST(ExactMaxSim, CosineOfIdenticalTokensCountsTheQueryTokens) {
    std::mt19937 rng(3);
    TokenVectors doc;
    for (int t = 0; t < 6; ++t) doc.push_back(random_token(96, rng));
    // The query is the first five of the six tokens. Each finds itself with cosine 1, so the sum
    // is 5; the sixth is there only as a competitor that must not win.
    const std::vector<DenseVector> query(doc.begin(), doc.begin() + 5);
    EXPECT_NEAR(maxsim(K::Cosine, query, doc), 5.0f, 1e-5f);
}

TEST(ExactMaxSim, NanScoresNeverWin) {
    // The first query token meets one NaN and one usable score and must keep the usable one. The
    // second gives NaN with both tokens, so its best stays minus infinity, and adding a finite
    // number leaves the total at minus infinity, not NaN.
    const std::vector<DenseVector> query = {{1, 0}, {kNaN, 1}};
    const TokenVectors doc = {{kNaN, 0}, {2, 0}};
    for (K kind : {K::Cosine, K::DotProduct, K::Euclidean, K::Manhattan}) {
        const float got = maxsim(kind, query, doc);
        EXPECT_EQ(got, naive_maxsim(kind, query, doc)) << DistanceMetric(kind).name();
        EXPECT_EQ(got, -std::numeric_limits<float>::infinity()) << DistanceMetric(kind).name();
    }
}

// --- search_multi_vector -----------------------------------------------------------------------

class MultiVectorSearch : public ::testing::Test {
protected:
    // Adding the same namespace and id again replaces the record. The reference returned is to the
    // stored record, so a test can set its expiry or metadata afterwards.
    StoredRecord& add(std::string id, TokenVectors tokens, std::string ns = "", std::string space = "s") {
        Record r;
        r.ns = std::move(ns);
        r.id = std::move(id);
        r.multi_vectors.emplace(std::move(space), std::move(tokens));
        // Taken before the record is moved from in the next statement.
        RecordKey key = r.key();
        return records.insert_or_assign(std::move(key), StoredRecord(std::move(r))).first->second;
    }
    ReadView view(DistanceMetric metric = K::DotProduct) const {
        ReadView v{records, with_expiry, 0, metric, cfg, ann, sparse, payload, arena, cache};
        // The pointer is set only once quantize has run, so the same records can be searched first
        // with every record as a candidate and then through the index. The view must not outlive
        // the fixture it points into.
        if (!quantized.empty()) v.multi_vector_quantized = &quantized;
        return v;
    }
    // Builds the space's two-bit index from the records that hold it with tokens, as the
    // database does.
    void quantize(std::uint64_t multiplier, const std::string& space = "s") {
        // rows and keys grow together: keys[i] names the record behind index row i, and that is
        // the way back from a search result to a record. Rows follow the iteration order of the
        // map.
        std::vector<const TokenVectors*> rows;
        std::vector<RecordKey> keys;
        for (const auto& [key, r] : records) {
            auto it = r.multi_vectors().find(space);
            if (it == r.multi_vectors().end() || it->second.empty()) continue;
            rows.push_back(&it->second);
            keys.push_back(key);
        }
        // D is the length of the first token of the first row, so at least one record must hold
        // the space with tokens. A second call replaces the space's index; records changed in
        // between are not followed.
        quantized.insert_or_assign(
            space, quant::MultiVectorRows{MultiVectorQuantizedIndex::build(rows, rows[0]->front().size(), multiplier),
                                          keys});
    }
    static std::vector<std::string> ids(const std::vector<MultiVectorSearchResult>& rs) {
        std::vector<std::string> out;
        for (const auto& r : rs) out.push_back(r.ns.empty() ? r.id : r.ns + "/" + r.id);
        return out;
    }
    std::vector<MultiVectorSearchResult> run(const std::vector<DenseVector>& q, MultiVectorSearchOptions opt,
                                             DistanceMetric metric = K::DotProduct) const {
        auto r = search_multi_vector(view(metric), "s", q, opt);
        // A failed search marks the test as failed and gives an empty list, so the caller's own
        // checks still run.
        EXPECT_TRUE(r.ok()) << error_text(r);
        return r.ok() ? std::move(r).value() : std::vector<MultiVectorSearchResult>{};
    }
    static MultiVectorSearchOptions k_of(std::uint64_t k) {
        MultiVectorSearchOptions o;
        o.k = k;
        return o;
    }

    RecordMap records;
    std::size_t with_expiry = 0;
    IndexConfig cfg;
    AnnCatalog ann;
    SparseIndex sparse;
    PayloadIndexes payload;
    VectorArena arena;
    ScanCache cache;
    quant::MultiVectorRowsBySpace quantized;
};

TEST_F(MultiVectorSearch, ValidationMessagesSpaceFirst) {
    add("a", {{1, 0}});
    const std::string space_msg = "invalid .vdb format: multi-vector space name must not be empty";
    const std::string tokens_msg = "invalid .vdb format: query_tokens must not be empty";
    struct Case {
        std::string space;
        std::vector<DenseVector> q;
        std::string text;
    };
    // With both names and tokens empty, the space is the one reported. A space that no record has
    // is not an error, and neither is a query made of one empty token, since only the list itself
    // must not be empty.
    for (const auto& c : {Case{"", {}, space_msg}, Case{"", {{1, 0}}, space_msg}, Case{"s", {}, tokens_msg},
                          Case{"missing", {{1, 0}}, ""}, Case{"s", {{}}, ""}}) {
        EXPECT_EQ(error_text(search_multi_vector(view(), c.space, c.q, {})), c.text) << c.space;
    }
}

TEST_F(MultiVectorSearch, WhichRecordsTakePart) {
    add("a", {{1, 0}, {0, 2}});
    add("empty", {});                            // holds the space without tokens: score 0
    add("other", {{9, 9}}, "", "t");             // another space only: never
    add("n1", {{3, 0}}, "x");                    // another namespace
    add("old", {{5, 5}}).expires_at = 1.0;       // long expired
    add("late", {{0, 1}}).expires_at = 1e300;    // expires far ahead
    add("tagged", {{-1, 0}}).metadata["tag"] = MetadataValue::string("keep");
    // Set by hand to the two records given an expiry, since add does not count them.
    with_expiry = 2;
    const std::vector<DenseVector> q = {{1, 0}, {0, 1}};

    auto all = run(q, k_of(0));
    EXPECT_EQ(ids(all), (std::vector<std::string>{"a", "x/n1", "late", "empty", "tagged"}));  // a tie by key
    std::vector<float> scores;
    for (const auto& r : all) scores.push_back(r.score);
    // With dot products a gives 1 + 2 and x/n1 gives 3 + 0, hence the tie, which the empty
    // namespace wins by sorting first. late gives 0 + 1, empty has no tokens and gives 0, tagged
    // gives -1 + 0.
    EXPECT_EQ(scores, (std::vector<float>{3, 3, 1, 0, -1}));
    EXPECT_EQ(all.back().metadata.at("tag"), MetadataValue::string("keep"));

    auto ns = k_of(0);
    // An empty namespace is a real choice and keeps only records without one; leaving the option
    // unset, as above, searches all namespaces.
    ns.ns = "";
    EXPECT_EQ(ids(run(q, ns)), (std::vector<std::string>{"a", "late", "empty", "tagged"}));
    ns.ns = "x";
    EXPECT_EQ(ids(run(q, ns)), (std::vector<std::string>{"x/n1"}));
    auto filtered = k_of(10);
    filtered.filter = MetadataFilter::eq("tag", MetadataValue::string("keep"));
    EXPECT_EQ(ids(run(q, filtered)), (std::vector<std::string>{"tagged"}));
    EXPECT_EQ(ids(run(q, k_of(2))), (std::vector<std::string>{"a", "x/n1"}));
}

TEST_F(MultiVectorSearch, KZeroScoresEveryRecordEvenWithAQuantizedIndex) {
    std::mt19937 rng(4);
    for (int i = 0; i < 40; ++i) add("r" + std::to_string(i), {random_token(8, rng), random_token(8, rng)});
    add("empty", {});
    // The index leaves out the record without tokens, and for k = 0 its own search would give a
    // single row. Finding all 41 records therefore shows that k = 0 goes past the index.
    quantize(1);
    const std::vector<DenseVector> q = {random_token(8, rng)};
    EXPECT_EQ(run(q, k_of(0)).size(), 41u);
    EXPECT_EQ(run(q, k_of(3)).size(), 3u);
}

TEST_F(MultiVectorSearch, QuantizedCandidatesRejectedByTheFilterAreNotReplaced) {
    // Twenty records hold the query's token, ten its opposite and pass the filter.
    std::mt19937 rng(5);
    const DenseVector near = random_token(16, rng);
    DenseVector far = near;
    for (float& x : far) x = -x;
    for (int i = 0; i < 30; ++i) {
        // Three-digit ids keep key order equal to the order of adding, so rows 0 to 19 of the
        // index are the records with the query's token. The check on picked depends on this.
        StoredRecord& r = add("r" + std::to_string(100 + i), {i < 20 ? near : far});
        if (i >= 20) r.metadata["keep"] = MetadataValue::boolean(true);
    }
    const std::vector<DenseVector> q = {near};
    auto opt = k_of(2);
    opt.filter = MetadataFilter::eq("keep", MetadataValue::boolean(true));
    EXPECT_EQ(run(q, opt).size(), 2u);  // without an index every record is a candidate
    // With multiplier 1 and k = 2 the index offers just two candidates, both of which the filter
    // rejects, so the search finds nothing although ten records would pass. Filtering comes after
    // the candidates are chosen.
    quantize(1);
    const auto picked = quantized.at("s").index.search(q, 2);
    ASSERT_EQ(picked.size(), 2u);
    for (auto row : picked) EXPECT_LT(row, 20u);
    EXPECT_TRUE(run(q, opt).empty());
    EXPECT_EQ(ids(run(q, k_of(2))), (std::vector<std::string>{"r100", "r101"}));
}

TEST_F(MultiVectorSearch, QuantizedRowsWithoutARecordAreSkipped) {
    std::mt19937 rng(6);
    for (int i = 0; i < 6; ++i) add("r" + std::to_string(i), {random_token(4, rng)});
    // The large multiplier makes all six rows candidates, so the two whose records are erased next
    // are certain to be looked up and passed over, leaving four.
    quantize(100);
    records.erase(RecordKey{"", "r2"});
    records.erase(RecordKey{"", "r4"});
    EXPECT_EQ(ids(run({random_token(4, rng)}, k_of(10))).size(), 4u);
}

TEST_F(MultiVectorSearch, ScoresAreExactMaxSimInEveryMetricAndIndependentOfThreads) {
    // Enough records for the scoring (and the approximate pass) to run on the pool.
    std::mt19937 rng(7);
    for (int i = 0; i < 3000; ++i) {
        TokenVectors toks;
        // Records have 1 to 9 tokens, so the work per record is uneven, and every fiftieth has
        // tokens of length 20 against the query's 24.
        for (std::size_t t = 0; t < 1 + static_cast<std::size_t>(i % 9); ++t) toks.push_back(random_token(i % 50 == 0 ? 20 : 24, rng));
        add("r" + std::to_string(10000 + i), std::move(toks));
    }
    std::vector<DenseVector> q;
    for (int a = 0; a < 8; ++a) q.push_back(random_token(24, rng));
    for (K kind : {K::DotProduct, K::Cosine, K::Euclidean, K::Manhattan}) {
        const auto all = run(q, k_of(0), kind);
        ASSERT_EQ(all.size(), records.size());
        for (std::size_t i = 0; i < all.size(); ++i) {
            const StoredRecord& r = records.at(RecordKey{"", all[i].id});
            // Exact equality is meant: the search has to give the very float that a single maxsim
            // call gives, however the records were shared out. The reference below sums
            // differently and so gets a tolerance.
            EXPECT_EQ(all[i].score, maxsim(kind, q, r.multi_vectors().at("s"))) << all[i].id;
            const float ref = naive_maxsim(kind, q, r.multi_vectors().at("s"));
            EXPECT_NEAR(all[i].score, ref, 1e-4f * (1 + std::fabs(ref))) << all[i].id;
            if (i > 0) {
                EXPECT_GE(all[i - 1].score, all[i].score);
            }
        }
    }
    quantize(4);
    const auto& idx = quantized.at("s").index;
    const auto enc = idx.encode_query(q);
    const auto rows = idx.approx_maxsim_rows(enc, q.size());
    // The pass over all rows and the single-row call must agree to the last integer.
    for (std::size_t r = 0; r < rows.size(); ++r) ASSERT_EQ(rows[r], idx.approx_maxsim(enc, q.size(), r)) << r;
}

TEST_F(MultiVectorSearch, CosineOfARecordEqualToTheQuery) {
    std::mt19937 rng(8);
    TokenVectors toks;
    for (int t = 0; t < 4; ++t) toks.push_back(random_token(32, rng));
    add("same", toks);
    add("other", {random_token(32, rng)});
    // Each of the four query tokens finds itself with cosine 1, so the matching record scores 4,
    // the highest possible, and takes the one place that k = 1 leaves.
    const auto res = run(std::vector<DenseVector>(toks.begin(), toks.end()), k_of(1), K::Cosine);
    ASSERT_EQ(res.size(), 1u);
    EXPECT_EQ(res[0].id, "same");
    EXPECT_NEAR(res[0].score, 4.0f, 1e-5f);
}

}  // namespace
}  // namespace corvasta
