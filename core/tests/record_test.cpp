/*
 * Pins the value types beneath the database without opening one: error texts, keys and their map,
 * metadata equality, record validation, and the stored form of a record. Texts are compared in
 * full, so a change of wording fails here. Validation results pass through error_text, which gives
 * an empty string for success, so one loop can hold passing and failing cases alike. The
 * validation cases start from make_record, which yields a valid record when given the checked
 * dimension, and then alter it. No state is shared between tests.
 */
#include <gtest/gtest.h>

#include <utility>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvasta/error.h"
#include "corvasta/metadata.h"
#include "corvasta/record.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;

TEST(ErrorText, EveryKindRendersItsFixedText) {
    struct Case {
        CorvastaError error;
        std::string text;
    };
    // An unexpected end of file carries the io prefix and a closed database the invalid-format
    // one, so the prefix alone does not tell them apart. dimension_mismatch takes the expected
    // length first: 384 and 768 give "expected 384, found 768", and the found length returns in
    // the closing advice. duplicate_id names the namespace unless it is empty.
    const std::vector<Case> cases = {
        {CorvastaError::io("No such file or directory"), "io error: No such file or directory"},
        {CorvastaError::unexpected_eof(), "io error: failed to fill whole buffer"},
        {CorvastaError::invalid_format("bad"), "invalid .vdb format: bad"},
        {CorvastaError::closed(), "invalid .vdb format: database is closed"},
        {CorvastaError::dimension_mismatch(384, 768),
         "vector dimension mismatch: expected 384, found 768. If you changed embedding models, "
         "delete the existing .vdb file or use a different path to create a new database with "
         "dimension 768"},
        {CorvastaError::duplicate_id("", "a"), "a record with id 'a' already exists"},
        {CorvastaError::duplicate_id("docs", "a"),
         "a record with id 'a' already exists in namespace 'docs'"},
        {CorvastaError::read_only(), "database is opened in read-only mode"},
        {CorvastaError::lock_contention("could not acquire"), "lock contention: could not acquire"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
}

TEST(ErrorText, ResultCarriesValueOrError) {
    Result<int> good = 3;
    // Both a plain value and an error convert implicitly to a Result, so a function can return
    // either one directly.
    Result<int> bad = CorvastaError::read_only();
    ASSERT_TRUE(good.ok());
    EXPECT_EQ(*good, 3);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error().kind(), ErrorKind::ReadOnly);
    Status st = CorvastaError::closed();
    EXPECT_FALSE(st.ok());
    // A default Status means success; failure has to be assigned from an error.
    EXPECT_TRUE(Status().ok());
}

TEST(RecordKey, OrdersByNamespaceThenIdBytewise) {
    // The pairs {a, b} and {ab, empty} would tie if namespace and id were joined into one string.
    // They sort apart because the whole namespace is compared first, and a precedes ab. Within
    // namespace a the bytes decide: B is 0x42, b is 0x62 and the accented letter starts with 0xC3.
    std::vector<RecordKey> keys = {{"b", "a"}, {"", "z"}, {"a", "\xc3\xa9"}, {"a", "b"},
                                   {"", ""},   {"a", "B"}, {"ab", ""}};
    std::sort(keys.begin(), keys.end());
    const std::vector<RecordKey> expected = {{"", ""},  {"", "z"},  {"a", "B"},         {"a", "b"},
                                             {"a", "\xc3\xa9"}, {"ab", ""}, {"b", "a"}};
    EXPECT_EQ(keys, expected);
    // High bytes compare as unsigned, so multi-byte UTF-8 sorts after ASCII.
    EXPECT_LT((RecordKey{"", "z"}), (RecordKey{"", "\xc3\xa9"}));
}

TEST(RecordKey, MapFindsByBorrowedView) {
    RecordMap records;
    records.emplace(RecordKey{"ns", "x"}, StoredRecord());
    EXPECT_NE(records.find(RecordKeyView{"ns", "x"}), records.end());
    EXPECT_EQ(records.find(RecordKeyView{"", "x"}), records.end());
    // Hashed lookup through a view works only while owned and borrowed forms of a key hash alike;
    // otherwise find could miss a key that is present.
    EXPECT_EQ(RecordKeyHash{}(RecordKey{"ns", "x"}), RecordKeyHash{}(RecordKeyView{"ns", "x"}));
}

TEST(MetadataValue, EqualityIsKindStrict) {
    using MV = MetadataValue;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Kind is compared before content, so numbers that are equal in value still differ as integer
    // and floating, and true is not 1.
    EXPECT_FALSE(MV::integer(3) == MV::floating(3.0));
    EXPECT_FALSE(MV::integer(1) == MV::boolean(true));
    EXPECT_FALSE(MV::string("1") == MV::integer(1));
    EXPECT_TRUE(MV::null() == MV::null());
    // Floating values follow IEEE comparison: the two zeros are equal though their bits differ,
    // and NaN is unequal even to itself, so a value holding NaN does not equal its own copy.
    EXPECT_TRUE(MV::floating(0.0) == MV::floating(-0.0));
    EXPECT_FALSE(MV::floating(nan) == MV::floating(nan));
    EXPECT_TRUE(MV::list({MV::integer(1), MV::string("a")}) ==
                MV::list({MV::integer(1), MV::string("a")}));
    // The shorter list is a prefix of the longer, so comparing elements without comparing lengths
    // would wrongly call them equal.
    EXPECT_FALSE(MV::list({MV::integer(1)}) == MV::list({MV::integer(1), MV::integer(1)}));
    EXPECT_FALSE(MV::list({MV::integer(1)}) == MV::list({MV::floating(1.0)}));
    MetadataMap a{{"k", MV::integer(1)}, {"m", MV::map({{"x", MV::null()}})}};
    MetadataMap b = a;
    EXPECT_TRUE(MV::map(a) == MV::map(b));
    // Strictness reaches into containers: replacing integer 1 by floating 1.0 under one key makes
    // the whole maps unequal.
    b["k"] = MV::floating(1.0);
    EXPECT_FALSE(MV::map(a) == MV::map(b));
    EXPECT_EQ(MV::string("s").kind(), MetadataKind::String);
    // Fixes the number behind the map kind, so inserting or reordering enumerators ahead of it
    // fails here.
    EXPECT_EQ(static_cast<int>(MV::map({}).kind()), 7);
}

Record make_record(std::size_t dim) {
    Record r;
    r.id = "r";
    r.vector.assign(dim, 0.5f);
    return r;
}

TEST(ValidateRecord, ChecksInOrderWithExactMessages) {
    struct Case {
        const char* name;
        Record record;
        std::string text;
    };
    std::vector<Case> cases;
    // An empty text is the expectation of success.
    cases.push_back({"valid", make_record(3), ""});
    {
        Record r = make_record(2);
        cases.push_back({"wrong dense length", r,
                         "vector dimension mismatch: expected 3, found 2. If you changed embedding "
                         "models, delete the existing .vdb file or use a different path to create a "
                         "new database with dimension 2"});
    }
    {
        Record r = make_record(3);
        r.vectors[""] = {1.0f};  // empty name fails before the length is looked at
        cases.push_back({"empty vector name", r,
                         "invalid .vdb format: named vectors must not use an empty name"});
    }
    {
        Record r = make_record(3);
        // Named vectors must have the same length as the dense one, here 3, so four components are
        // refused with the found length 4.
        r.vectors["title"] = {1.0f, 2.0f, 3.0f, 4.0f};
        cases.push_back({"named vector length", r,
                         CorvastaError::dimension_mismatch(3, 4).to_string()});
    }
    {
        Record r = make_record(3);
        // The name is refused even though the space holds no tokens, so the name check does not
        // depend on there being any content.
        r.multi_vectors[""] = {};
        cases.push_back({"empty space name", r,
                         "invalid .vdb format: multi-vector space names must not be empty"});
    }
    {
        Record r = make_record(3);
        // The first token sets the dimension for its space, so an empty one is an error of its
        // own, reported ahead of the mismatch with the second token.
        r.multi_vectors["tok"] = {{}, {1.0f}};
        cases.push_back({"empty first token", r,
                         "invalid .vdb format: multi-vector space 'tok' contains an empty token vector"});
    }
    {
        Record r = make_record(3);
        // Here the first token has set the dimension to 2, so an empty later token is reported as
        // a mismatch, found 0, and not as an empty vector.
        r.multi_vectors["tok"] = {{1.0f, 2.0f}, {}};
        cases.push_back({"later empty token", r,
                         "invalid .vdb format: multi-vector space 'tok' has inconsistent token "
                         "dimensions: expected 2, found 0"});
    }
    {
        Record r = make_record(3);
        r.multi_vectors["tok"] = {};  // no tokens at all is fine
        r.multi_vectors["wide"] = {{1, 2, 3, 4, 5}, {1, 2, 3, 4, 5}};  // token dim is per space
        r.sparse["term"] = -1.0f;  // sparse terms and metadata are not checked
        cases.push_back({"spaces without tokens", r, ""});
    }
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(validate_record(3, c.record)), c.text) << c.name;
    }
}

TEST(ValidateRecord, DenseVectorIsCheckedBeforeNamedVectors) {
    Record r = make_record(2);
    r.vectors[""] = {1.0f};
    // The record breaks two rules. The empty name alone would give an invalid-format error, so the
    // mismatch kind shows which check ran first.
    EXPECT_EQ(validate_record(3, r).error().kind(), ErrorKind::DimensionMismatch);
}

TEST(Helpers, EnsureDimensionAndU32Limit) {
    EXPECT_EQ(error_text(ensure_dimension(0)),
              "invalid .vdb format: dimension must be greater than zero");
    EXPECT_TRUE(ensure_dimension(1).ok());
    // The largest 32-bit value passes; one more is refused, where a plain cast would wrap it to 0.
    EXPECT_EQ(*u32_from_usize(0xFFFFFFFFull), 0xFFFFFFFFu);
    EXPECT_EQ(error_text(u32_from_usize(0x100000000ull)),
              "invalid .vdb format: value exceeds the u32 storage limit");
}

TEST(Helpers, WalSyncModeRefusesZeroInterval) {
    // every_n accepts zero without complaint; the refusal comes from validate, so a mode has to be
    // validated before its interval is relied on.
    EXPECT_EQ(error_text(WalSyncMode::every_n(0).validate()),
              "invalid .vdb format: WalSyncMode::EveryN must be >= 1");
    EXPECT_TRUE(WalSyncMode::every_n(1).validate().ok());
    EXPECT_TRUE(WalSyncMode::per_op().validate().ok());
    EXPECT_TRUE(WalSyncMode::on_flush().validate().ok());
}

TEST(Helpers, ExpiryIsInclusiveOfNow) {
    Record r = make_record(1);
    // Without an expiry time a record does not expire, whatever the clock says.
    EXPECT_FALSE(r.is_expired(100.0));
    r.expires_at = 100.0;
    EXPECT_TRUE(r.is_expired(100.0));
    EXPECT_FALSE(r.is_expired(99.999));
    // The clock counts seconds from the Unix epoch; one counted from process start would fall far
    // below this bound.
    EXPECT_GT(now_seconds(), 1.6e9);
}

// A stored record keeps everything of a record but its key and vector; its rare parts take
// no room when absent; its arena row belongs to its place in the map, so copies and moves
// never carry it and an assignment keeps the target's.
TEST(StoredRecord, HoldsTheRecordWithoutKeyOrVectorAndKeepsItsRow) {
    Record r{"ns", "id", {1, 2}, {{"title", {3, 4}}}, {{"t", 0.5f}}, {{"s", {{5, 6}}}},
             {{"m", MetadataValue::integer(1)}}, 12.5};
    // Stores a copy, so r stays whole for the comparisons below.
    StoredRecord s{Record(r)};
    EXPECT_EQ(s.vectors().at("title"), (DenseVector{3, 4}));
    EXPECT_EQ(s.sparse().at("t"), 0.5f);
    EXPECT_EQ(s.multi_vectors().at("s").size(), 1u);
    ASSERT_TRUE(s.expires_at.has_value());
    EXPECT_EQ(*s.expires_at, 12.5);
    EXPECT_TRUE(s.is_expired(12.5));
    EXPECT_FALSE(s.is_expired(12.0));
    // Differs from the original {1, 2} to show that to_record takes the dense vector from its
    // caller.
    const DenseVector v{7, 8};
    const Record back = s.to_record(RecordKey{"ns", "id"}, v);
    EXPECT_EQ(back.ns, "ns");
    EXPECT_EQ(back.id, "id");
    EXPECT_EQ(back.vector, v);
    EXPECT_EQ(back.vectors, r.vectors);
    EXPECT_EQ(back.sparse, r.sparse);
    EXPECT_EQ(back.multi_vectors.at("s"), r.multi_vectors.at("s"));
    EXPECT_TRUE(back.metadata == r.metadata);
    EXPECT_EQ(back.expires_at, r.expires_at);

    s.set_arena_row(7);
    const StoredRecord copy(s);
    const StoredRecord moved{StoredRecord(s)};
    EXPECT_EQ(copy.arena_row(), StoredRecord::kNoRow);
    EXPECT_EQ(moved.arena_row(), StoredRecord::kNoRow);
    EXPECT_EQ(copy.vectors(), s.vectors());  // a deep copy
    // The assignment clears every optional part, yet row 7 stays, because the row describes the
    // target's place and not the content put there.
    s = StoredRecord(Record{"", "x", {}, {}, {}, {}, {}, std::nullopt});
    EXPECT_EQ(s.arena_row(), 7u);
    EXPECT_TRUE(s.vectors().empty() && s.sparse().empty() && s.multi_vectors().empty());
    EXPECT_FALSE(s.expires_at.has_value());
    // Assigning straight from a Record follows the same rule for the row.
    s.assign(Record(r));
    EXPECT_EQ(s.arena_row(), 7u);
    EXPECT_EQ(s.sparse().at("t"), 0.5f);
    EXPECT_LE(sizeof(StoredRecord), 72u);
}

TEST(ExpiryTime, ReadsAndAssignsLikeAnOptional) {
    ExpiryTime e;
    EXPECT_FALSE(e.has_value());
    EXPECT_EQ(std::optional<double>(e), std::nullopt);
    EXPECT_EQ(e.value_or(3.0), 3.0);
    // Zero and a hugely negative time are real expiry times, so neither may serve as the mark for
    // absence. The object is no larger than a double, which leaves no room for a separate flag.
    e = std::optional<double>(0.0);
    EXPECT_TRUE(e.has_value());
    EXPECT_EQ(*e, 0.0);
    e = std::optional<double>(-1e300);
    EXPECT_EQ(std::optional<double>(e), std::optional<double>(-1e300));
    e = std::nullopt;
    EXPECT_FALSE(static_cast<bool>(e));
    EXPECT_EQ(sizeof(ExpiryTime), sizeof(double));
}

// A nested map is held apart from its value; values copy deeply and a moved-from map reads
// as an empty one.
TEST(MetadataValueMap, CopiesDeeplyAndReadsEmptyOnceMovedFrom) {
    MetadataValue a = MetadataValue::map({{"k", MetadataValue::integer(1)}});
    MetadataValue b = a;
    b.as_map()["k"] = MetadataValue::integer(2);
    EXPECT_TRUE(a.as_map().at("k") == MetadataValue::integer(1));
    EXPECT_FALSE(a == b);
    MetadataValue c = std::move(a);
    EXPECT_TRUE(c.as_map().at("k") == MetadataValue::integer(1));
    EXPECT_TRUE(a.is_map());                // NOLINT: a moved-from value is still read
    // The const overload is chosen on purpose, to read the moved-from map without going through
    // the writable accessor.
    EXPECT_TRUE(std::as_const(a).as_map().empty());
    a.as_map()["z"] = MetadataValue::null();  // and may be written again
    // A size of one shows that the old key k did not come back with the first write.
    EXPECT_EQ(a.as_map().size(), 1u);
    EXPECT_LE(sizeof(MetadataValue), 40u);
}

}  // namespace
}  // namespace corvasta
