// BM25 statistics gathered from several databases and given to a search of each: the merged
// top results are those of one database holding every record, to the bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <random>

#include "base/exact_sum.h"
#include "corvasta/database.h"
#include "test_support.h"

namespace corvasta {
namespace {

// Compares more strictly than == on floats: 0.0 and -0.0 differ, while a NaN equals itself if its
// bits are the same.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

TEST(ExactFloatSumParts, RebuildTheSameSumWhateverTheOrder) {
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(0.0f, 1.0f);
    ExactFloatSum forward, backward, rebuilt;
    std::vector<float> xs;
    // The exponents run from -140 to 59, so small values vanish when added to large ones in plain
    // float arithmetic, and a rounded sum would depend on the order.
    for (int i = 0; i < 500; ++i) xs.push_back(std::ldexp(u(rng), static_cast<int>(rng() % 200) - 140));
    xs.push_back(std::numeric_limits<float>::denorm_min());
    for (const float x : xs) forward.add(x);
    for (auto it = xs.rbegin(); it != xs.rend(); ++it) backward.add(*it);
    // Parts are doubles that together hold the sum without rounding. Both orders must give the
    // same parts, not merely the same total, because they are compared and passed on as they are.
    const std::vector<double> parts = forward.parts();
    EXPECT_EQ(parts, backward.parts());
    EXPECT_TRUE(std::is_sorted(parts.rbegin(), parts.rend()));  // largest first
    for (const double p : parts) EXPECT_TRUE(rebuilt.add_part(p)) << p;
    EXPECT_EQ(rebuilt, forward);
    EXPECT_EQ(bits(rebuilt.value()), bits(forward.value()));
    EXPECT_TRUE(ExactFloatSum().parts().empty());

    ExactFloatSum with_infinity;
    with_infinity.add(1.0f);
    with_infinity.add(std::numeric_limits<float>::infinity());
    // An infinity does not swallow the finite part, and it is put last, after the parts that are
    // sorted from the largest down.
    EXPECT_EQ(with_infinity.parts(), (std::vector<double>{1.0, std::numeric_limits<double>::infinity()}));

    ExactFloatSum refused;
    EXPECT_FALSE(refused.add_part(std::ldexp(1.0, -150)));  // below the unit
    EXPECT_FALSE(refused.add_part(1e-300));                 // bits below 2^-149
    EXPECT_FALSE(refused.add_part(std::ldexp(1.0, 200)));   // too large
    // A refused part must leave the sum untouched, so it still equals an empty one after three
    // failures. The limit of 2^200 is far above a single float, which stays below 2^128.
    EXPECT_EQ(refused, ExactFloatSum());
}

class SparseStatisticsTest : public ::testing::Test {
protected:
    std::unique_ptr<Database> make() {
        // The counter gives each database its own file in the shared directory. The dimension of 3
        // has to match the vectors the tests insert.
        return std::move(Database::create(dir.file("db" + std::to_string(n_++) + ".vdb"), 3)).value();
    }
    testing::TempDir dir;
    int n_ = 0;
};

// Result fields that must agree to the bit.
using Fingerprint =
    std::tuple<std::string, std::string, std::uint32_t, std::uint32_t, std::map<std::string, std::uint32_t>>;

std::vector<Fingerprint> fingerprint(const std::vector<SearchResult>& results) {
    std::vector<Fingerprint> out;
    for (const auto& r : results) {
        std::map<std::string, std::uint32_t> terms;
        // Copying into a std::map sorts the terms, so the comparison does not depend on the order
        // in which a search reports them.
        for (const auto& [t, s] : r.bm25_term_scores) terms[t] = bits(s);
        out.emplace_back(r.ns, r.id, bits(r.score), bits(r.sparse_score), std::move(terms));
    }
    return out;
}

TEST_F(SparseStatisticsTest, ShardsWithMergedStatisticsScoreAsOneDatabase) {
    // Enough documents per shard that the sparse stage cuts its candidate list: the cut must
    // rank with the merged statistics too.
    auto whole = make();
    std::vector<std::unique_ptr<Database>> shards;
    for (int i = 0; i < 3; ++i) shards.push_back(make());
    std::mt19937 rng(11);
    std::vector<Record> batch;
    for (int i = 0; i < 2400; ++i) {
        Record r;
        r.ns = i % 4 == 0 ? "other" : "";
        r.id = "r" + std::to_string(i);
        r.vector = {float(rng() % 100) / 50.0f - 1.0f, float(rng() % 100) / 50.0f - 1.0f, 0.5f};
        if (i % 9 != 0) {
            r.sparse["common"] = 0.5f + float(rng() % 7);
            // Sevenths have no exact float form, so the rounding of a plain length sum could
            // depend on how the records are split. The exact parts must not.
            if (rng() % 3 == 0) r.sparse["some"] = 1.0f + float(rng() % 3) / 7.0f;
            if (i < 40) r.sparse["early"] = 2.0f;  // only in the first shard
        }
        batch.push_back(r);
    }
    ASSERT_TRUE(whole->insert_many(batch).ok());
    std::vector<std::vector<Record>> parts(3);
    // The first shard gets 600 records; the other 1800 alternate by parity, 900 each. The shards
    // thus differ in size and in term frequencies: "early" lies wholly in the first, and "other"
    // has no record in the third.
    for (std::size_t i = 0; i < batch.size(); ++i) parts[i < 600 ? 0 : 1 + i % 2].push_back(batch[i]);
    for (int s = 0; s < 3; ++s) ASSERT_TRUE(shards[s]->insert_many(parts[s]).ok());

    const SparseVector query{{"common", 1.0f}, {"some", 2.0f}, {"early", 0.5f}, {"missing", 1.0f}};
    const std::vector<std::string> terms{"common", "some", "early", "missing"};
    std::vector<SparseStatistics> gathered;
    // Statistics are gathered for the query's terms, including "missing", since a search refuses
    // statistics that lack an entry for one of its terms.
    for (auto& s : shards) gathered.push_back(s->sparse_statistics(terms).value());
    const SparseStatistics merged = merge_sparse_statistics(gathered).value();
    const SparseStatistics all = whole->sparse_statistics(terms).value();
    EXPECT_EQ(merged.documents, all.documents);
    EXPECT_EQ(merged.length_sum, all.length_sum);
    EXPECT_EQ(merged.document_frequencies, all.document_frequencies);

    const DenseVector dense{0.3f, -0.7f, 0.2f};
    for (const bool hybrid : {false, true}) {
        HybridSearchOptions opt;
        opt.k = 7;
        opt.dense_weight = 0.25f;
        opt.sparse_weight = 2.0f;
        const DenseVector* d = hybrid ? &dense : nullptr;
        // This search must run before the merged statistics are put into `opt`, so that the single
        // database scores with its own.
        auto expected = whole->hybrid_search_in_namespace_with_stats("", d, &query, opt);
        ASSERT_TRUE(expected.ok());
        opt.sparse_statistics = merged;
        std::vector<SearchResult> hits;
        for (auto& s : shards) {
            auto got = s->hybrid_search_in_namespace_with_stats("", d, &query, opt);
            ASSERT_TRUE(got.ok()) << got.error().message();
            // The top 7 of each shard are enough: a record among the best 7 overall is also among
            // the best 7 of its shard, provided scores are comparable across shards.
            hits.insert(hits.end(), got->results.begin(), got->results.end());
        }
        std::sort(hits.begin(), hits.end(), [](const SearchResult& a, const SearchResult& b) {
            // Equal scores are ordered by namespace and id, as the order has to be complete for
            // the merged list to match that of one database.
            if (a.score != b.score) return a.score > b.score;
            return std::tie(a.ns, a.id) < std::tie(b.ns, b.id);
        });
        hits.resize(opt.k);
        EXPECT_EQ(fingerprint(hits), fingerprint(expected->results)) << (hybrid ? "hybrid" : "sparse");
    }
}

TEST_F(SparseStatisticsTest, OwnStatisticsChangeNothingAndBadOnesAreRefused) {
    auto db = make();
    for (int i = 0; i < 20; ++i) {
        Record r;
        r.id = "r" + std::to_string(i);
        r.vector = {1.0f, float(i), 0.0f};
        if (i % 3) r.sparse = {{"a", float(i % 4) + 0.25f}, {"b", 1.0f}};
        ASSERT_TRUE(db->insert_record(r).ok());
    }
    const SparseVector query{{"a", 1.0f}, {"b", 0.5f}};
    HybridSearchOptions opt;
    opt.k = 0;
    auto plain = db->hybrid_search_all_namespaces_with_stats(nullptr, &query, opt);
    // These are the database's own figures, so passing them in must not change a single bit of the
    // result.
    opt.sparse_statistics = db->sparse_statistics({"a", "b"}).value();
    auto given = db->hybrid_search_all_namespaces_with_stats(nullptr, &query, opt);
    ASSERT_TRUE(plain.ok() && given.ok());
    EXPECT_EQ(fingerprint(given->results), fingerprint(plain->results));

    // Each entry spoils one field: a negative length, a length with bits below 2^-149, and a
    // missing frequency for "b". Only part of the message is matched, as text may stand around it.
    const std::vector<std::pair<SparseStatistics, std::string>> bad = {
        {{20, {-1.0}, {{"a", 1}, {"b", 1}}}, "sparse_statistics['length_sum'][0] = -1 is not a length sum"},
        {{20, {1e-300}, {{"a", 1}, {"b", 1}}}, "sparse_statistics['length_sum'][0] = 1e-300 is not a part"},
        {{20, {6.0}, {{"a", 1}}}, "sparse_statistics['document_frequencies'] has no entry for the query term 'b'"},
    };
    for (const auto& [stats, text] : bad) {
        opt.sparse_statistics = stats;
        auto r = db->hybrid_search_all_namespaces_with_stats(nullptr, &query, opt);
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().message().find(text), std::string::npos) << r.error().message();
    }
}

TEST(SparseStatistics, MergeRefusesWhatNoDatabaseReports) {
    const double big = std::ldexp(1.0, 200);
    struct Case {
        const char* name;
        std::vector<SparseStatistics> parts;
        std::string text;
    };
    const SparseStatistics good{3, {6.0}, {{"cat", 1}}};
    // The overflow cases miss by exactly one: 3 + (max - 2) documents and max + 1 occurrences of
    // "cat". Unsigned addition would wrap to 0 without an error, so the total has to be checked.
    // The index in the message names the input at which it overflowed.
    const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
    const std::vector<Case> cases = {
        {"negative part", {good, {1, {-1.0}, {}}},
         "invalid .vdb format: [1]['length_sum'][0] = -1 is not a length sum (it must not be negative or NaN)"},
        {"part at 2^200", {{1, {big}, {}}},
         "invalid .vdb format: [0]['length_sum'][0] = 1.6069380442589903e+60 is not a part of a length sum "
         "(a whole multiple of 2^-149 below 2^200)"},
        {"documents beyond 64 bits", {good, {max - 2, {}, {}}},
         "[1]['documents']: invalid .vdb format: the total exceeds a 64-bit count"},
        {"a frequency beyond 64 bits", {{0, {}, {{"cat", max}}}, good},
         "[1]['document_frequencies']['cat']: invalid .vdb format: the total exceeds a 64-bit count"},
    };
    for (const Case& c : cases) {
        const auto merged = merge_sparse_statistics(c.parts);
        ASSERT_FALSE(merged.ok()) << c.name;
        EXPECT_EQ(merged.error().to_string(), c.text) << c.name;
    }
    // Up to the last count that fits, and an infinite length, are merged.
    const auto merged = merge_sparse_statistics({good, {max - 3, {INFINITY}, {{"cat", max - 1}}}});
    ASSERT_TRUE(merged.ok());
    EXPECT_EQ(merged->documents, max);
    EXPECT_EQ(merged->document_frequencies.at("cat"), max);
    EXPECT_EQ(merged->length_sum, (std::vector<double>{6.0, INFINITY}));
}

}  // namespace
}  // namespace corvasta
