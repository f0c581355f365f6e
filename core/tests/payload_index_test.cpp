#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "index/payload_index.h"
#include "database/db_state.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using MV = MetadataValue;
using F = MetadataFilter;

TEST(PayloadIndexType, NamesAndTheirMessage) {
    for (const char* n : {"keyword", "STRING", "Text"}) {
        EXPECT_EQ(*payload_index_type_from_name(n), PayloadIndexType::Keyword) << n;
    }
    for (const char* n : {"numeric", "NUMBER", "int", "Integer", "float"}) {
        EXPECT_EQ(*payload_index_type_from_name(n), PayloadIndexType::Numeric) << n;
    }
    EXPECT_EQ(error_text(payload_index_type_from_name("geo")), "invalid .vdb format: unknown payload index type: \"geo\"");
    EXPECT_EQ(error_text(payload_index_type_from_name("a\"b\\c\n\x01")),
              "invalid .vdb format: unknown payload index type: \"a\\\"b\\\\c\\n\\u{1}\"");
    EXPECT_EQ(payload_index_type_name(PayloadIndexType::Numeric), "numeric");
}

class PayloadTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::move(Database::create(path, 1)).value();
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const std::vector<std::pair<std::string, MetadataMap>> rows = {
            {"a", {{"price", MV::integer(10)}, {"tag", MV::string("red")}, {"a", MV::map({{"b", MV::integer(1)}})}}},
            {"b", {{"price", MV::floating(10.0)}, {"tag", MV::string("blue")}, {"a.b", MV::integer(2)}}},
            {"c", {{"price", MV::string("10")}, {"tag", MV::list({MV::string("red")})}}},
            {"d", {{"price", MV::floating(-0.0)}, {"tag", MV::string("red")}}},
            {"e", {{"price", MV::floating(0.0)}, {"flag", MV::boolean(true)}}},
            {"f", {{"price", MV::floating(nan)}, {"tag", MV::null()}}},
            {"g", {{"price", MV::integer(-5)}, {"a", MV::map({{"b", MV::integer(2)}})}}},
            {"h", {}},
        };
        for (const auto& [id, meta] : rows) {
            for (const char* ns : {"", "x"}) {
                Record r;
                r.ns = ns;
                r.id = id;
                r.vector = {1.0f};
                r.metadata = meta;
                ASSERT_TRUE(db->insert_record(r).ok());
            }
        }
    }
    std::vector<std::string> ids(NamespaceScope ns, const F& f) {
        std::vector<std::string> out;
        for (const Record& r : db->list(ns, &f, 0, 0)) out.push_back(r.ns + "/" + r.id);
        return out;
    }

    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
    std::unique_ptr<Database> db;
};

std::vector<F> filter_table() {
    return {
        F::eq("price", MV::integer(10)),   F::eq("price", MV::floating(10.0)),
        F::eq("price", MV::floating(0.0)), F::eq("price", MV::floating(-0.0)),
        F::lte("price", -0.0),             F::lt("price", 0.0),
        F::gte("price", 0.0),              F::gt("price", -5.0),
        F::gte("price", -5),               F::lt("price", 100),
        F::eq("price", MV::string("10")),  F::eq("tag", MV::string("red")),
        F::in("tag", {MV::string("red"), MV::string("blue")}),
        F::in("tag", {MV::string("red"), MV::integer(1)}),
        F::eq("a.b", MV::integer(2)),      F::eq("a.b", MV::integer(1)),
        F::gte("a.b", 1.0),
        F::all_of({F::eq("tag", MV::string("red")), F::contains("tag", "r")}),
        F::any_of({F::eq("tag", MV::string("red")), F::contains("tag", "bl")}),
        F::any_of({F::eq("tag", MV::string("red")), F::gt("price", 5)}),
        F::all_of({F::gte("price", 0), F::lte("price", 10)}),
        // Comparisons of one field in one conjunction make one range.
        F::all_of({F::gt("price", -5), F::lt("price", 10)}),
        F::all_of({F::gte("price", -5), F::lte("price", -5)}),
        F::all_of({F::gt("price", 10), F::lt("price", 0)}),
        F::all_of({F::gte("price", 0), F::gt("price", -0.0), F::lt("price", 100), F::lte("price", 10)}),
        F::all_of({F::gte("price", 0), F::lt("price", 100), F::eq("tag", MV::string("red"))}),
        F::all_of({F::gte("price", -5), F::lt("price", 100), F::gte("a.b", 2)}),
        // Two fields of ranges, and unions and intersections inside each other.
        F::all_of({F::gte("price", -5), F::lt("price", 100), F::gte("a.b", 1), F::lte("a.b", 2)}),
        F::all_of({F::any_of({F::eq("tag", MV::string("red")), F::eq("tag", MV::string("blue"))}), F::gte("price", 0)}),
        F::any_of({F::all_of({F::gte("price", 0), F::lt("price", 100)}), F::eq("a.b", MV::integer(1))}),
        F::ne("tag", MV::string("red")),   F::negate(F::eq("tag", MV::string("red"))),
        F::any_of({}),                     F::all_of({}),
    };
}

// An index must never give another answer than a scan, whatever the filter.
TEST_F(PayloadTest, IndexedAndScannedAnswersAgree) {
    const auto filters = filter_table();
    std::vector<std::vector<std::string>> scanned;
    // The scans must run before the first create_index, or both sides of the comparison could come
    // from the indexes.
    for (const auto& f : filters) scanned.push_back(ids(std::nullopt, f));
    ASSERT_TRUE(*db->create_index("price", PayloadIndexType::Numeric));
    ASSERT_TRUE(*db->create_index("tag", PayloadIndexType::Keyword));
    ASSERT_TRUE(*db->create_index("a.b", PayloadIndexType::Numeric));
    for (std::size_t i = 0; i < filters.size(); ++i) {
        EXPECT_EQ(ids(std::nullopt, filters[i]), scanned[i]) << "filter " << i;
        // scanned covers both namespaces, so x holds half: tag equal to red lists a and d twice, 4
        // rows, and the count is 2.
        EXPECT_EQ(db->count_filtered(std::string_view("x"), &filters[i]), scanned[i].size() / 2) << "filter " << i;
    }
    // The zeros are one key; dotted names index what they resolve to.
    EXPECT_EQ(ids(std::string_view(""), F::eq("price", MV::floating(0.0))), (std::vector<std::string>{"/d", "/e"}));
    // b has a literal "a.b" key and g a nested map, both holding 2; row a resolves to 1 and stays
    // out.
    EXPECT_EQ(ids(std::string_view(""), F::eq("a.b", MV::integer(2))), (std::vector<std::string>{"/b", "/g"}));
}

TEST_F(PayloadTest, CandidatesNarrowWhatTheIndexesCanAnswer) {
    ASSERT_TRUE(*db->create_index("price", PayloadIndexType::Numeric));
    ASSERT_TRUE(*db->create_index("tag", PayloadIndexType::Keyword));
    const PayloadIndexes& p = state_of(*db).payload;
    const auto size_of = [&](const F& f, NamespaceScope ns = std::nullopt) -> long {
        auto c = p.candidates(f, ns);
        return c ? static_cast<long>(c->size()) : -1;
    };
    EXPECT_EQ(size_of(F::eq("tag", MV::string("red"))), 4);  // a and d, in both namespaces
    EXPECT_EQ(size_of(F::eq("tag", MV::string("red")), std::string_view("x")), 2);
    // An integer 10 and a float 10.0 share a numeric key; the caller's re-check tells them apart.
    EXPECT_EQ(size_of(F::eq("price", MV::floating(10.0))), 4);
    EXPECT_EQ(size_of(F::eq("tag", MV::string("none"))), 0);
    EXPECT_EQ(size_of(F::all_of({F::eq("tag", MV::string("red")), F::contains("tag", "r")})), 4);
    EXPECT_EQ(size_of(F::any_of({F::eq("tag", MV::string("red")), F::contains("tag", "r")})), -1);
    EXPECT_EQ(size_of(F::ne("tag", MV::string("red"))), -1);
    EXPECT_EQ(size_of(F::eq("price", MV::string("10"))), -1);  // a string on a numeric index
    EXPECT_EQ(size_of(F::in("tag", {MV::string("red"), MV::integer(1)})), -1);
    EXPECT_EQ(size_of(F::eq("other", MV::string("red"))), -1);
    EXPECT_EQ(size_of(F::any_of({})), 0);
    // Bounds on one field narrow each other: no half-open range is walked on its own.
    EXPECT_EQ(size_of(F::all_of({F::gt("price", -5), F::lt("price", 10)})), 4);   // the zeros
    EXPECT_EQ(size_of(F::all_of({F::gte("price", -5), F::lte("price", -5)})), 2);
    EXPECT_EQ(size_of(F::all_of({F::gt("price", 10), F::lt("price", 0)})), 0);
    EXPECT_EQ(size_of(F::all_of({F::gte("price", 10), F::lt("price", 10)})), 0);
}

// The count the planner asks for before it makes a proposal: answered exactly when a
// proposal is (under any limit), never below the proposal's size (equal for one leaf, or a
// union of disjoint values), and cut short past the limit.
TEST_F(PayloadTest, CountsBoundTheProposalWithoutMakingIt) {
    ASSERT_TRUE(*db->create_index("price", PayloadIndexType::Numeric));
    ASSERT_TRUE(*db->create_index("tag", PayloadIndexType::Keyword));
    ASSERT_TRUE(*db->create_index("a.b", PayloadIndexType::Numeric));
    const PayloadIndexes& p = state_of(*db).payload;
    const auto filters = filter_table();
    for (std::size_t i = 0; i < filters.size(); ++i) {
        const auto proposal = p.candidates(filters[i], std::nullopt);
        const auto count = p.count_at_most(filters[i], 1000);
        ASSERT_EQ(count.has_value(), proposal.has_value()) << "filter " << i;
        if (!proposal) continue;
        EXPECT_GE(*count, proposal->size()) << "filter " << i;
        // Under a limit: the same count when it is within the limit, else a number above the
        // limit and no larger than the count.
        for (const std::uint64_t limit : {0, 1, 2, 3, 5, 8, 13}) {
            const auto cut = p.count_at_most(filters[i], limit);
            ASSERT_TRUE(cut.has_value()) << "filter " << i << ", limit " << limit;
            if (*count <= limit) {
                EXPECT_EQ(*cut, *count) << "filter " << i << ", limit " << limit;
            } else {
                EXPECT_GT(*cut, limit) << "filter " << i << ", limit " << limit;
                EXPECT_LE(*cut, *count) << "filter " << i << ", limit " << limit;
            }
        }
    }
    using Want = std::pair<F, std::uint64_t>;
    for (const auto& [f, want] : std::vector<Want>{
             {F::eq("tag", MV::string("red")), 4},
             {F::in("tag", {MV::string("red"), MV::string("blue"), MV::string("none")}), 6},
             {F::eq("price", MV::integer(10)), 4},
             // The zeros, the tens and NaN (above every number in the index's order; the
             // caller's re-check drops it), not the string.
             {F::gte("price", 0.0), 10},
             {F::all_of({F::gt("price", -5), F::lt("price", 10)}), 4},
             {F::all_of({F::gt("price", 10), F::lt("price", 0)}), 0},
             // An intersection holds at most its smaller part.
             {F::all_of({F::gte("price", -5), F::eq("tag", MV::string("blue"))}), 2},
             {F::any_of({F::eq("tag", MV::string("red")), F::eq("tag", MV::string("blue"))}), 6},
         }) {
        EXPECT_EQ(p.count_at_most(f, 1000), std::optional<std::uint64_t>(want));
    }
    // Past the limit the count stops: a range over every number ends after a few values.
    const auto cut = p.count_at_most(F::gte("price", -10.0), 1);
    ASSERT_TRUE(cut.has_value());
    EXPECT_GT(*cut, 1u);
    EXPECT_LT(*cut, 10u);
    const auto either = p.count_at_most(F::any_of({F::gte("price", -10.0), F::eq("tag", MV::string("red"))}), 1);
    ASSERT_TRUE(either.has_value());
    EXPECT_GT(*either, 1u);
    EXPECT_FALSE(p.count_at_most(F::any_of({F::gte("price", -10.0), F::contains("tag", "r")}), 1).has_value());
}

TEST_F(PayloadTest, IndexesFollowEveryWriteAndThePurge) {
    ASSERT_TRUE(*db->create_index("tag", PayloadIndexType::Keyword));
    EXPECT_FALSE(*db->create_index("tag", PayloadIndexType::Numeric));  // exists already: unchanged
    EXPECT_EQ(db->list_indexes().front().second, PayloadIndexType::Keyword);
    const F red = F::eq("tag", MV::string("red"));
    // With a turned green and d deleted, the old red rows of this namespace are gone; only the two
    // upserts below bring red back.
    ASSERT_TRUE(*db->update_metadata_in_namespace("", "a", {{"tag", MV::string("green")}}));
    ASSERT_TRUE(*db->delete_in_namespace("", "d"));
    Record r;
    r.id = "new";
    r.vector = {1.0f};
    r.metadata["tag"] = MV::string("red");
    ASSERT_TRUE(db->upsert_record(r).ok());
    r.id = "b";  // replaces blue with red
    ASSERT_TRUE(db->upsert_record(r).ok());
    EXPECT_EQ(ids(std::string_view(""), red), (std::vector<std::string>{"/b", "/new"}));
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "b", 0.0));
    ASSERT_TRUE(db->flush().ok());  // the purge takes b out of the index before it goes
    EXPECT_EQ(ids(std::string_view(""), red), (std::vector<std::string>{"/new"}));
    // Asks the index itself: a leftover entry for b could be hidden by a listing, but would make
    // this 2.
    EXPECT_EQ(state_of(*db).payload.candidates(red, std::string_view(""))->size(), 1u);
}

TEST_F(PayloadTest, DefinitionsPersistAndDamagedFilesAreIgnored) {
    ASSERT_TRUE(*db->create_index("price", PayloadIndexType::Numeric));
    ASSERT_TRUE(*db->create_index("tag", PayloadIndexType::Keyword));
    const auto bytes = testing::read_file_bytes(path + ".pidx");
    auto want = testing::Bytes().raw("PIX2").u32(2).str("price").u8(2).str("tag").u8(1).data();
    testing::append_checksum(want);
    EXPECT_EQ(bytes, want);
    // A flip anywhere after the magic fails the checksum (a flipped field name would index
    // another field); the first version, without a magic or checksums, is still read.
    for (std::size_t at = 4; at < bytes.size(); ++at) {
        auto flipped = bytes;
        flipped[at] ^= 0x02;
        testing::write_file_bytes(path + ".pidx", flipped);
        EXPECT_EQ(error_text(PayloadIndexes::load(path + ".pidx")),
                  path + ".pidx: invalid .vdb format: block at offset 4 fails its checksum") << at;
    }
    testing::write_file_bytes(path + ".pidx", testing::Bytes().u32(2).str("price").u8(2).str("tag").u8(1).data());
    EXPECT_EQ(PayloadIndexes::load(path + ".pidx")->size(), 2u);
    testing::write_file_bytes(path + ".pidx", bytes);
    ASSERT_TRUE(db->close().ok());
    {
        auto again = std::move(Database::open(path)).value();
        EXPECT_EQ(again->list_indexes().size(), 2u);
        EXPECT_EQ(state_of(*again).payload.candidates(F::eq("tag", MV::string("red")), std::nullopt)->size(), 4u);
        EXPECT_TRUE(*again->drop_index("price"));
        EXPECT_FALSE(*again->drop_index("price"));
        EXPECT_TRUE(*again->drop_index("tag"));
        EXPECT_FALSE(fs::exists(path + ".pidx"));  // dropping the last index removes the file
    }
    testing::write_file_bytes(path + ".pidx", testing::Bytes().u32(2).str("price").u8(2).str("tag").u8(3).data());
    auto damaged = std::move(Database::open(path)).value();
    EXPECT_TRUE(damaged->list_indexes().empty());
    EXPECT_EQ(error_text(PayloadIndexes::load(path + ".pidx")),
              "invalid .vdb format: unknown payload index type tag: 3");
    damaged.reset();
    auto ro = std::move(Database::open_read_only_with_timeout(path, std::nullopt)).value();
    EXPECT_EQ(error_text(ro->create_index("tag", PayloadIndexType::Keyword)), "database is opened in read-only mode");
    ASSERT_TRUE(ro->close().ok());
    EXPECT_EQ(error_text(ro->drop_index("tag")), "invalid .vdb format: database is closed");
}

// The definitions file is replaced whole, never rewritten in place: a write that cannot
// finish leaves the previous definitions as they were (and says so).
TEST_F(PayloadTest, DefinitionsAreReplacedWholeOrNotAtAll) {
    ASSERT_TRUE(*db->create_index("price", PayloadIndexType::Numeric));
    ASSERT_TRUE(*db->create_index("year", PayloadIndexType::Numeric));
    const auto defined = db->list_indexes();
    const auto before = testing::read_file_bytes(path + ".pidx");
    std::filesystem::create_directory(path + ".pidx.tmp");  // the new file cannot be made
    EXPECT_FALSE(db->create_index("tag", PayloadIndexType::Keyword).ok());
    EXPECT_FALSE(db->drop_index("price").ok());
    EXPECT_EQ(testing::read_file_bytes(path + ".pidx"), before);
    // A change that could not be saved did not happen.
    EXPECT_EQ(db->list_indexes(), defined);
    // Shows that the live index was kept, not just its definition: price still answers after the
    // failed drop, and tag has no index after the failed create.
    EXPECT_TRUE(state_of(*db).payload.candidates(F::gt("price", 0.0), std::nullopt).has_value());
    EXPECT_FALSE(state_of(*db).payload.candidates(F::eq("tag", MV::string("red")), std::nullopt).has_value());
    std::filesystem::remove(path + ".pidx.tmp");
    ASSERT_TRUE(*db->create_index("tag", PayloadIndexType::Keyword));
    EXPECT_FALSE(fs::exists(path + ".pidx.tmp"));
    db.reset();
    auto again = std::move(Database::open(path)).value();
    EXPECT_EQ(again->list_indexes().size(), 3u);
}

}  // namespace
}  // namespace corvasta
