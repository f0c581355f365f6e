// Quantized indexes as a database keeps them: switched on and off, followed by writes,
// persisted in their parameter files, loaded at open, and used by searches.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "database/db_state.h"
#include "database/quantization.h"
#include "storage/checked_io.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;

// Sets the namespace, id and vector and leaves the other fields at their defaults. tokens_record
// builds on it when a test also needs multi-vector tokens.
Record rec(const std::string& id, std::vector<float> v, const std::string& ns = "") {
    Record r;
    r.ns = ns;
    r.id = id;
    r.vector = std::move(v);
    return r;
}

// The values come from the caller's generator and advance it, so an extra draw in the middle of a
// test changes each vector drawn after it. `spread` is the standard deviation: 100 gives
// components far outside the range that a quantizer trained on the default spread of 1 has seen.
std::vector<float> random_vector(std::mt19937& rng, std::size_t dim, float spread = 1.0f) {
    std::normal_distribution<float> d(0.0f, spread);
    std::vector<float> v(dim);
    for (float& x : v) x = d(rng);
    return v;
}

// Ids are the prefix followed by 0 to n - 1, so two calls with the same prefix produce the same
// ids. A test that wants a second batch beside the first has to pass another prefix, as "m" beside
// "r" below.
std::vector<Record> random_records(std::mt19937& rng, std::size_t n, std::size_t dim, const std::string& prefix = "r") {
    std::vector<Record> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(rec(prefix + std::to_string(i), random_vector(rng, dim)));
    return out;
}

// GoogleTest constructs a new fixture for each test, so each one gets its own directory and a
// generator restarted from the same seed. The drawn vectors therefore do not depend on which other
// tests ran before.
class QuantizedDatabaseTest : public ::testing::Test {
protected:
    // Failure is reported with EXPECT because the ASSERT macros return without a value and cannot
    // be used in a function that returns a pointer.
    std::unique_ptr<Database> create(std::uint64_t dim, DistanceMetric metric = DistanceMetric()) {
        auto db = Database::create_with_metric(path, dim, metric);
        EXPECT_TRUE(db.ok()) << error_text(db);
        return std::move(db).value();
    }
    // Goes through the ordinary open, which is where parameter files are looked up. The tests
    // close or destroy the previous handle on the path before they call this.
    std::unique_ptr<Database> reopen() {
        auto db = Database::open(path);
        EXPECT_TRUE(db.ok()) << error_text(db);
        return std::move(db).value();
    }
    std::string quant_file() const { return quantization_params_path(path); }

    testing::TempDir dir;
    // Initialised from `dir`, which has to stay declared above it: members are constructed in
    // declaration order.
    std::string path = dir.file("db.vdb");
    std::mt19937 rng{7};
};

// Walks one database through its states in turn: empty, filled, reopened read-only, closed. The
// refusals come before any successful enable, so the checks for missing state and a missing file
// really show that a refused call left nothing behind.
TEST_F(QuantizedDatabaseTest, EnablingChecksTheHandleTheRecordsAndTheConfiguration) {
    auto db = create(64);
    EXPECT_EQ(error_text(db->enable_quantization(QuantizationConfig::scalar())),
              "invalid .vdb format: cannot enable quantization on an empty database");
    ASSERT_TRUE(db->insert_many(random_records(rng, 3, 64)).ok());
    // 64 = 12 * 5 + 4, so five slices cannot have equal length. In the third call 8 does divide
    // 64, which leaves the 257 centroids as the only reason to refuse.
    EXPECT_EQ(error_text(db->enable_quantization(QuantizationConfig::product(5))),
              "invalid .vdb format: dimension (64) must be divisible by num_sub_vectors (5)");
    EXPECT_EQ(error_text(db->enable_quantization(QuantizationConfig::product(0))),
              "invalid .vdb format: num_sub_vectors must be greater than 0");
    EXPECT_EQ(error_text(db->enable_quantization(QuantizationConfig::product(8, 257))),
              "invalid .vdb format: num_centroids must be between 1 and 256");
    // A refused configuration changes nothing.
    EXPECT_FALSE(db->quantization_config().has_value());
    EXPECT_FALSE(db->is_quantized());
    EXPECT_FALSE(fs::exists(quant_file()));
    // The divisors of 64 in ascending order: the slice counts that the divisibility check above
    // would accept.
    EXPECT_EQ(db->valid_num_sub_vectors(), (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 32, 64}));

    ASSERT_TRUE(db->close().ok());
    auto ro = Database::open_read_only_with_timeout(path, std::nullopt);
    ASSERT_TRUE(ro.ok());
    EXPECT_EQ((*ro)->enable_quantization(QuantizationConfig::scalar()).error().kind(), ErrorKind::ReadOnly);
    EXPECT_EQ((*ro)->disable_quantization().error().kind(), ErrorKind::ReadOnly);
    EXPECT_EQ((*ro)->enable_multi_vector_quantization("s", 4).error().kind(), ErrorKind::ReadOnly);
    ASSERT_TRUE((*ro)->close().ok());
    // This handle is both read-only and closed, and it reports being closed. The closed check
    // therefore has to come before the read-only check.
    EXPECT_EQ(error_text((*ro)->enable_quantization(QuantizationConfig::scalar())), "invalid .vdb format: database is closed");
    EXPECT_EQ(error_text((*ro)->disable_multi_vector_quantization("s")), "invalid .vdb format: database is closed");
}

// Whatever the codes pre-select, every score returned is the exact score of the record, and
// a query equal to a stored vector finds that record first.
TEST_F(QuantizedDatabaseTest, PreselectedCandidatesAreScoredExactly) {
    // Runs the four metrics against the three methods, twelve combinations in all, each on a
    // database of its own.
    const std::size_t dim = 16;
    const QuantizationConfig configs[] = {QuantizationConfig::scalar(), QuantizationConfig::binary(),
                                          QuantizationConfig::product(4, 16, 5)};
    const DistanceMetric metrics[] = {DistanceMetric::Kind::Cosine, DistanceMetric::Kind::Euclidean,
                                      DistanceMetric::Kind::DotProduct, DistanceMetric::Kind::Manhattan};
    for (const DistanceMetric metric : metrics) {
        for (const QuantizationConfig& config : configs) {
            SCOPED_TRACE(std::string(metric.name()) + " " + std::string(quantization_method_name(config.method)));
            // The previous iteration's database has been destroyed at the end of its scope.
            // Emptying the directory then lets the same path be created again without records or a
            // parameter file from the last combination.
            std::filesystem::remove_all(dir.path());
            std::filesystem::create_directories(dir.path());
            auto db = create(dim, metric);
            // 600 rows are far more than the 50 candidates expected below, so the codes really
            // have to select and cannot just pass every row on.
            ASSERT_TRUE(db->insert_many(random_records(rng, 600, dim)).ok());
            ASSERT_TRUE(db->enable_quantization(config).ok());
            ASSERT_TRUE(db->is_quantized());
            const Record target = testing::stored_records(*db).front();
            HybridSearchOptions opt;
            opt.k = 5;
            auto out = db->hybrid_search_all_namespaces_with_stats(&target.vector, nullptr, opt);
            ASSERT_TRUE(out.ok()) << error_text(out);
            EXPECT_TRUE(out->used_ann);
            EXPECT_EQ(out->ann_candidate_count, 50u);  // k * rescore multiplier
            ASSERT_EQ(out->results.size(), 5u);
            // With a dot product a vector need not be its own best match: for the query (1, 0), a
            // stored (3, 0) scores 3 and the query itself only 1. Under the other three metrics no
            // record can beat an identical one.
            if (metric.kind() != DistanceMetric::Kind::DotProduct) {
                EXPECT_EQ(out->results[0].id, target.id);
            }
            for (const auto& r : out->results) {
                const std::optional<Record> stored = db->get_in_namespace(r.ns, r.id);
                ASSERT_TRUE(stored);
                // Compared with ==, not with a tolerance: the returned score has to come from the
                // same computation on the full stored vector. A score taken from the lossy codes
                // would differ.
                EXPECT_EQ(r.dense_score, metric.score(target.vector, stored->vector)) << r.id;
            }
        }
    }
}

// The order of the writes matters, since each step starts from the state the one before it left:
// dropped by a single write, rebuilt by a batch, dropped by a delete, rebuilt by a flush, and
// rebuilt again by an operation list. The count of live records goes 50, 51, 56, 55, 54.
TEST_F(QuantizedDatabaseTest, SingleWritesDropTheIndexBatchWritesAndCompactionRebuildIt) {
    auto db = create(8);
    ASSERT_TRUE(db->insert_many(random_records(rng, 50, 8)).ok());
    ASSERT_TRUE(db->enable_quantization(QuantizationConfig::scalar(3)).ok());
    // Taken right after enabling, as the reference for the comparison near the end, once several
    // rebuilds have happened.
    const auto file = testing::read_file_bytes(quant_file());

    // Metadata and expiry changes keep the codes.
    ASSERT_TRUE(db->update_metadata_in_namespace("", "r1", {{"k", MetadataValue::integer(1)}}).ok());
    ASSERT_TRUE(db->set_ttl_in_namespace("", "r2", 1000.0).ok());
    EXPECT_TRUE(db->is_quantized());

    ASSERT_TRUE(db->upsert_record(rec("new", random_vector(rng, 8))).ok());
    EXPECT_FALSE(db->is_quantized());
    // Only the index is gone. The configuration stays, and the next batch write needs it to build
    // the index again.
    EXPECT_EQ(db->quantization_config(), QuantizationConfig::scalar(3));
    ASSERT_TRUE(db->upsert_many(random_records(rng, 5, 8, "m")).ok());
    EXPECT_TRUE(db->is_quantized());
    EXPECT_EQ(state_of(*db).quantized->entries.size(), db->len());

    ASSERT_TRUE(db->delete_in_namespace("", "r3").ok());
    EXPECT_FALSE(db->is_quantized());
    ASSERT_TRUE(db->flush().ok());
    EXPECT_TRUE(db->is_quantized());
    EXPECT_EQ(state_of(*db).quantized->index.count(), db->len());

    // Even a list with a single operation is treated as a batch: the index is present again
    // straight away, while the plain delete above left it dropped until the flush.
    ASSERT_TRUE(db->apply_operations({WriteOperation::remove("", "r4")}).ok());
    EXPECT_TRUE(db->is_quantized());
    EXPECT_EQ(state_of(*db).quantized->entries.size(), db->len());
    // Every row names a live record (the sanitizer builds would see one that is gone).
    const DenseVector query = testing::stored_records(*db).front().vector;
    HybridSearchOptions opt;
    // With k = 0 the search returns every live record, here 54, so each row of the index gets
    // followed to its record.
    opt.k = 0;
    auto all = db->hybrid_search_all_namespaces_with_stats(&query, nullptr, opt);
    ASSERT_TRUE(all.ok());
    EXPECT_TRUE(all->used_ann);
    EXPECT_EQ(all->results.size(), db->len());

    // Retraining never rewrites the parameter file.
    EXPECT_EQ(testing::read_file_bytes(quant_file()), file);

    ASSERT_TRUE(db->disable_quantization().ok());
    EXPECT_FALSE(db->is_quantized());
    EXPECT_FALSE(db->quantization_config().has_value());
    EXPECT_FALSE(fs::exists(quant_file()));
    ASSERT_TRUE(db->disable_quantization().ok());  // nothing to remove is no error
}

TEST_F(QuantizedDatabaseTest, ExpiredRecordsPurgedByCompactionLeaveNoRowBehind) {
    auto db = create(4);
    ASSERT_TRUE(db->insert_many(random_records(rng, 40, 4)).ok());
    ASSERT_TRUE(db->enable_quantization(QuantizationConfig::binary()).ok());
    // A time to live of zero has already run out when the flush compacts the file, so r5 is purged
    // and 39 of the 40 records remain.
    ASSERT_TRUE(db->set_ttl_in_namespace("", "r5", 0.0).ok());
    ASSERT_TRUE(db->flush().ok());
    EXPECT_EQ(db->len(), 39u);
    ASSERT_TRUE(db->is_quantized());
    const auto& rows = state_of(*db).quantized->entries;
    EXPECT_EQ(rows.size(), 39u);
    // The rows are pointers to record entries, so a row kept for the purged record would point at
    // an entry that no longer exists. The size is checked first, which also shows that no row was
    // lost beyond that one.
    for (const RecordEntry* e : rows) EXPECT_NE(e->first.id, "r5");
}

// The parameters come back from the file as they were trained, over the records as they are.
TEST_F(QuantizedDatabaseTest, ReopeningRestoresTheParametersWithoutRetraining) {
    // The multipliers and the product fields are given explicitly, so that the comparison of
    // configurations after the reopen also shows that these values came from the file.
    for (const QuantizationConfig& config :
         {QuantizationConfig::scalar(7), QuantizationConfig::binary(2), QuantizationConfig::product(2, 8, 3, 5)}) {
        SCOPED_TRACE(std::string(quantization_method_name(config.method)));
        std::filesystem::remove_all(dir.path());
        std::filesystem::create_directories(dir.path());
        {
            auto db = create(8);
            ASSERT_TRUE(db->insert_many(random_records(rng, 30, 8)).ok());
            // The parameter file is written here, from the 30 records present. The five wide
            // records added next must not change it.
            ASSERT_TRUE(db->enable_quantization(config).ok());
            // Records far outside the trained range: retrained in memory, not in the file.
            std::vector<Record> wide;
            for (int i = 0; i < 5; ++i) wide.push_back(rec("w" + std::to_string(i), random_vector(rng, 8, 100.0f)));
            ASSERT_TRUE(db->insert_many(std::move(wide)).ok());
            ASSERT_TRUE(db->close().ok());
        }
        const auto file = testing::read_file_bytes(quant_file());
        auto db = reopen();
        ASSERT_TRUE(db->is_quantized());
        EXPECT_EQ(db->quantization_config(), config);
        // The file is the sealed form of the parameters, so sealing what was loaded has to
        // reproduce it byte for byte. Training again at open would include the wide records, and
        // for the scalar method the minima and maxima would then spread out and the bytes differ.
        EXPECT_EQ(seal(state_of(*db).quantized->index.params_bytes()), file);
        // The parameters describe 30 records but the codes cover 35, because codes are not in the
        // file and are computed from the records at open.
        EXPECT_EQ(state_of(*db).quantized->index.count(), 35u);
        EXPECT_EQ(state_of(*db).quantized->entries.size(), 35u);
    }
}

// A damaged, foreign or unreadable parameter file leaves quantization off; the open succeeds.
TEST_F(QuantizedDatabaseTest, AParameterFileThatDoesNotFitIsIgnored) {
    std::vector<std::uint8_t> good;
    std::vector<std::uint8_t> other_dimension;
    {
        auto db = create(8);
        ASSERT_TRUE(db->insert_many(random_records(rng, 20, 8)).ok());
        ASSERT_TRUE(db->enable_quantization(QuantizationConfig::scalar()).ok());
        good = testing::read_file_bytes(quant_file());
        ASSERT_TRUE(db->close().ok());
    }
    {
        const std::string other = dir.file("other.vdb");
        auto db = Database::create(other, 4);
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->insert_many(random_records(rng, 20, 4)).ok());
        ASSERT_TRUE((*db)->enable_quantization(QuantizationConfig::scalar()).ok());
        // This file is complete and carries a valid checksum. Only its dimension, 4 against the 8
        // of the database under test, gives a reason to ignore it.
        other_dimension = testing::read_file_bytes(quantization_params_path(other));
        ASSERT_TRUE((*db)->close().ok());
    }
    const auto truncated = std::vector<std::uint8_t>(good.begin(), good.begin() + static_cast<long>(good.size() / 2));
    // These hand-made files use the plain tag without the checksum bit, so the checksum cannot be
    // what stops them and the parser has to. Here the count promises 2^60 components and no float
    // follows; reserving memory by that count before looking at the remaining bytes would fail.
    const auto huge_count = testing::Bytes().u8(1).u64(std::uint64_t{1} << 60).u64(10).data();
    const auto unknown_tag = testing::Bytes().u8(9).u64(8).u64(10).data();
    // A slice count of zero has to be refused before it is used as a divisor.
    const auto pq_without_slices = testing::Bytes().u8(3).u64(8).u64(0).u64(256).u64(20).u64(10).data();
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"truncated", truncated},         {"other dimension", other_dimension}, {"huge count", huge_count},
        {"unknown tag", unknown_tag},     {"empty", {}},                        {"m = 0", pq_without_slices},
    };
    // All cases reuse one database, each overwriting the parameter file of the last. The 20
    // records must still be there each time, since an unusable parameter file concerns
    // quantization alone.
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        testing::write_file_bytes(quant_file(), bytes);
        auto db = reopen();
        EXPECT_FALSE(db->is_quantized());
        EXPECT_FALSE(db->quantization_config().has_value());
        EXPECT_EQ(db->len(), 20u);
    }
    std::filesystem::remove(quant_file());
    EXPECT_FALSE(reopen()->is_quantized());
    // The good file works again afterwards, so the earlier opens did not turn quantization off for
    // good.
    testing::write_file_bytes(quant_file(), good);
    EXPECT_TRUE(reopen()->is_quantized());
}

TEST_F(QuantizedDatabaseTest, AParameterFileFailingItsChecksumIsIgnoredAndAnOlderOneWithoutIsRead) {
    std::vector<std::uint8_t> good;
    {
        auto db = create(8);
        ASSERT_TRUE(db->insert_many(random_records(rng, 20, 8)).ok());
        ASSERT_TRUE(db->enable_quantization(QuantizationConfig::scalar()).ok());
        good = testing::read_file_bytes(quant_file());
        ASSERT_TRUE(db->close().ok());
    }
    // 0x81 is the scalar tag 1 with the high bit set, which marks a file that ends in a checksum.
    // The rest of the test relies on this layout, hence ASSERT.
    ASSERT_EQ(good[0], 0x81);
    // A flip anywhere, the checksum included, and a value swapped for one that still parses.
    std::vector<std::vector<std::uint8_t>> damaged;
    // The file has 1 + 8 + 8 + 8 * 4 * 2 = 81 bytes of parameters and 4 of checksum. Steps of 7
    // visit offsets 0, 7, ... 84, which include the tag, the counts, both arrays of floats and the
    // last checksum byte.
    for (std::size_t at = 0; at < good.size(); at += 7) {
        damaged.push_back(good);
        damaged.back()[at] ^= 0x10;
    }
    damaged.push_back(good);
    damaged.back()[good.size() - 8] ^= 0x7F;  // a byte of the last maximum
    for (const auto& bytes : damaged) {
        testing::write_file_bytes(quant_file(), bytes);
        EXPECT_FALSE(reopen()->is_quantized());
    }
    // Without the checksum (a file written before there was one) it is read as before.
    std::vector<std::uint8_t> older(good.begin(), good.end() - 4);
    // Dropping the last four bytes and clearing the high bit of the tag gives the form without a
    // checksum. Both changes are needed together, because the tag tells the reader whether to
    // expect one.
    older[0] = 1;
    testing::write_file_bytes(quant_file(), older);
    EXPECT_TRUE(reopen()->is_quantized());
}

TEST_F(QuantizedDatabaseTest, CreatingOverAnOldDatabaseRemovesItsQuantizerFiles) {
    // A binary parameter file for dimension 2, the dimension of the database created next. It
    // would fit, so unless it is deleted a later open could load a setting that nobody enabled
    // there.
    testing::write_file_bytes(quant_file(), testing::Bytes().u8(2).u64(2).u64(10).data());
    // create() is not told any space names, so it has to find such files by their names on disk.
    // That is why a file with a similar name is placed beside them and must survive.
    testing::write_file_bytes(multi_vector_quantization_params_path(path, "colbert"), {4});
    testing::write_file_bytes(dir.file("db.vdb.mvquantity"), {1});  // not one of them
    auto db = create(2);
    EXPECT_FALSE(fs::exists(quant_file()));
    EXPECT_FALSE(fs::exists(multi_vector_quantization_params_path(path, "colbert")));
    EXPECT_TRUE(fs::exists(dir.file("db.vdb.mvquantity")));
}

// The dense vector is fixed at two components, so these records fit only a database of dimension
// 2. The tests vary only the tokens.
Record tokens_record(const std::string& id, std::vector<std::vector<float>> tokens, const std::string& space = "col") {
    Record r = rec(id, {1.0f, 0.0f});
    r.multi_vectors[space] = std::move(tokens);
    return r;
}

TEST_F(QuantizedDatabaseTest, MultiVectorSpacesAreCheckedAndTheirFilesFollowTheIndex) {
    auto db = create(2);
    EXPECT_EQ(error_text(db->enable_multi_vector_quantization("", 4)),
              "invalid .vdb format: multi-vector space name must not be empty");
    // The length is given for the last name because a string built from the literal alone would
    // stop at the zero byte and become the harmless "a".
    for (const std::string& bad : {std::string("a/b"), std::string("../x"), std::string("a\0b", 3)}) {
        auto st = db->enable_multi_vector_quantization(bad, 4);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().kind(), ErrorKind::InvalidFormat);
        EXPECT_NE(st.error().message().find("cannot name a parameter file"), std::string::npos);
    }
    // Disabling such a name removes nothing, not even a file its text would reach.
    std::filesystem::create_directories(dir.file("db.vdb.mvquant.."));
    testing::write_file_bytes(dir.file("db.vdb.mvquant../victim"), {1});
    ASSERT_TRUE(db->disable_multi_vector_quantization("../victim").ok());
    EXPECT_TRUE(fs::exists(dir.file("db.vdb.mvquant../victim")));

    // Enabled before any record has tokens: nothing built, no file (an old one goes).
    const std::string file = multi_vector_quantization_params_path(path, "col");
    testing::write_file_bytes(file, {4});
    ASSERT_TRUE(db->enable_multi_vector_quantization("col", 4).ok());
    EXPECT_FALSE(db->is_multi_vector_quantized("col"));
    EXPECT_FALSE(fs::exists(file));

    // The first batch that gives it tokens builds the index and writes the file once.
    ASSERT_TRUE(db->insert_many({tokens_record("a", {{0.1f, 0.2f}, {0.3f, 0.4f}}), tokens_record("b", {{0.5f, 0.6f}})})
                    .ok());
    EXPECT_TRUE(db->is_multi_vector_quantized("col"));
    ASSERT_TRUE(fs::exists(file));
    const auto written = testing::read_file_bytes(file);
    // The values 9 lie outside the range of the first batch, at most 0.6, so parameters trained
    // again and saved would change the file.
    ASSERT_TRUE(db->upsert_many({tokens_record("c", {{9.0f, 9.0f}})}).ok());
    EXPECT_EQ(testing::read_file_bytes(file), written);

    // A single write drops it until the next rebuild.
    ASSERT_TRUE(db->upsert_record(tokens_record("d", {{1.0f, 1.0f}})).ok());
    EXPECT_FALSE(db->is_multi_vector_quantized("col"));
    ASSERT_TRUE(db->flush().ok());
    EXPECT_TRUE(db->is_multi_vector_quantized("col"));
    // One key per token-bearing record a, b, c and d, so the rebuild at the flush also took in d,
    // whose single write had dropped the index.
    EXPECT_EQ(state_of(*db).multi_vector_quantized.at("col").keys.size(), 4u);
    ASSERT_TRUE(db->close().ok());

    // The setting survives a reopen.
    auto again = reopen();
    EXPECT_TRUE(again->is_multi_vector_quantized("col"));
    EXPECT_EQ(state_of(*again).multi_vector_quantization.at("col"), 4u);
    ASSERT_TRUE(again->disable_multi_vector_quantization("col").ok());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_FALSE(again->is_multi_vector_quantized("col"));
}

// A parameter file is written under a temporary name and renamed: one left behind by a crash
// is never taken for a space.
TEST_F(QuantizedDatabaseTest, ATemporaryParameterFileIsNeverReadAsASpace) {
    {
        auto db = create(2);
        ASSERT_TRUE(db->insert_many({tokens_record("a", {{0.1f, 0.2f}})}).ok());
        ASSERT_TRUE(db->enable_multi_vector_quantization("col", 4).ok());
        ASSERT_TRUE(db->close().ok());
    }
    // The bytes are those of a complete parameter file for the space. Under the temporary name
    // only the name can be the reason that it is not loaded.
    const auto bytes = testing::read_file_bytes(multi_vector_quantization_params_path(path, "col"));
    std::filesystem::remove(multi_vector_quantization_params_path(path, "col"));
    testing::write_file_bytes(dir.file("db.vdb.mvquant~col"), bytes);
    testing::write_file_bytes(dir.file("db.vdb.quant~"), bytes);
    auto db = reopen();
    EXPECT_TRUE(state_of(*db).multi_vector_quantization.empty());
    EXPECT_FALSE(db->quantization_config().has_value());
}

TEST_F(QuantizedDatabaseTest, MultiVectorSearchNeedsAnOpenDatabase) {
    auto db = create(2);
    ASSERT_TRUE(db->insert_many({tokens_record("a", {{1.0f, 0.0f}})}).ok());
    MultiVectorSearchOptions opt;
    // No quantization has been enabled for the space, so the search has to work from the tokens
    // alone. The query token equals the stored one, (1, 0), and scores 1.
    auto found = db->search_multi_vector("col", {{1.0f, 0.0f}}, opt);
    ASSERT_TRUE(found.ok()) << error_text(found);
    ASSERT_EQ(found->size(), 1u);
    EXPECT_FLOAT_EQ((*found)[0].score, 1.0f);
    ASSERT_TRUE(db->close().ok());
    // The query token has one component where the space has two, yet the error is about the closed
    // database: that check comes before the query is looked at.
    EXPECT_EQ(error_text(db->search_multi_vector("col", {{1.0f}}, opt)), "invalid .vdb format: database is closed");
}

}  // namespace
}  // namespace corvasta
