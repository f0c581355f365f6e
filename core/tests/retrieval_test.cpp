/*
 * Checks how records are read back in bulk: listing by limit and offset, filtered counts, hiding
 * of expired records, and paging by cursor. Each test gets a newly created database holding the
 * same five records, whose vectors have one component because only keys and metadata matter here.
 * Results are turned into "namespace/id" strings, so one comparison covers both which records came
 * back and their order.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvasta/database.h"
#include "test_support.h"

namespace corvasta {
namespace {

using MV = MetadataValue;

class RetrievalTest : public ::testing::Test {
protected:
    void SetUp() override {
        db = std::move(Database::create(dir.file("db.vdb"), 1)).value();
        // The field n rises with key order, so a filter on n picks known positions. Id a occurs in
        // two namespaces, which shows up any lookup that ignores the namespace.
        for (const auto& [ns, id, n] : std::vector<std::tuple<std::string, std::string, int>>{
                 {"", "a", 1}, {"", "b", 2}, {"", "c", 3}, {"x", "a", 4}, {"y", "z", 5}}) {
            Record r;
            r.ns = ns;
            r.id = id;
            r.vector = {1};
            r.metadata["n"] = MV::integer(n);
            // A fatal failure in SetUp makes the framework skip the test body, so no test runs on
            // a partly filled database.
            ASSERT_TRUE(db->insert_record(r).ok());
        }
    }
    static std::vector<std::string> keys(const std::vector<Record>& rs) {
        std::vector<std::string> out;
        for (const Record& r : rs) out.push_back(r.ns + "/" + r.id);
        return out;
    }

    // Members are destroyed in reverse order, so the database goes before the directory that holds
    // its file.
    testing::TempDir dir;
    std::unique_ptr<Database> db;
};

TEST_F(RetrievalTest, ListPagesByLimitAndOffset) {
    using V = std::vector<std::string>;
    // No namespace means all of them, and limit 0 means no limit.
    EXPECT_EQ(keys(db->list(std::nullopt, nullptr, 0, 0)), (V{"/a", "/b", "/c", "x/a", "y/z"}));
    // An empty namespace is not the same as none: it selects the default namespace alone. Limit 2
    // after offset 1 leaves b and c.
    EXPECT_EQ(keys(db->list(std::string_view(""), nullptr, 2, 1)), (V{"/b", "/c"}));
    EXPECT_TRUE(db->list(std::nullopt, nullptr, 0, 99).empty());
    const auto odd = MetadataFilter::any_of({MetadataFilter::eq("n", MV::integer(1)),
                                             MetadataFilter::eq("n", MV::integer(3)),
                                             MetadataFilter::eq("n", MV::integer(5))});
    // The filter passes /a, /c and y/z, and offset 1 drops the first.
    EXPECT_EQ(keys(db->list(std::nullopt, &odd, 0, 1)), (V{"/c", "y/z"}));
    EXPECT_EQ(db->count_filtered(std::nullopt, nullptr), 5u);
    EXPECT_EQ(db->count_filtered(std::string_view(""), &odd), 2u);
    EXPECT_EQ(db->count_filtered(std::string_view("nope"), nullptr), 0u);
    EXPECT_EQ(db->namespaces(), (V{"", "x", "y"}));
}

TEST_F(RetrievalTest, ExpiredRecordsAreHiddenFromReads) {
    // With a lifetime of zero the record expires at the present moment, and expiry includes that
    // moment, so the reads below need no waiting.
    ASSERT_TRUE(*db->set_ttl_in_namespace("y", "z", 0.0));
    EXPECT_FALSE(db->get_in_namespace("y", "z"));
    EXPECT_EQ(db->count_filtered(std::nullopt, nullptr), 4u);
    EXPECT_EQ(db->list(std::string_view("y"), nullptr, 0, 0).size(), 0u);
    EXPECT_EQ(db->namespaces().back(), "y");  // listed until compaction removes the record
}

TEST_F(RetrievalTest, CursorPagesWalkInKeyOrder) {
    using V = std::vector<std::string>;
    std::vector<std::string> seen;
    std::optional<std::string> cursor;
    int pages = 0;
    // The first call has no cursor and each later one passes on the cursor it was given. Five
    // records in pages of two come as 2, 2 and 1, and the last page ends the loop by carrying no
    // cursor.
    do {
        CursorPage page = db->list_cursor(std::nullopt, nullptr, 2, cursor);
        for (const auto& k : keys(page.records)) seen.push_back(k);
        cursor = page.next_cursor;
        ++pages;
    } while (cursor);
    EXPECT_EQ(seen, (V{"/a", "/b", "/c", "x/a", "y/z"}));
    EXPECT_EQ(pages, 3);

    // Exactly L records: one page, no cursor. L + 1: L records, then the last one alone.
    auto exact = db->list_cursor(std::string_view(""), nullptr, 3, std::nullopt);
    EXPECT_EQ(exact.records.size(), 3u);
    EXPECT_FALSE(exact.next_cursor);
    auto first = db->list_cursor(std::string_view(""), nullptr, 2, std::nullopt);
    ASSERT_TRUE(first.next_cursor);
    // A cursor is the namespace, a NUL and the id. The explicit length is needed because the
    // default namespace puts the NUL first, where a C string would end.
    EXPECT_EQ(*first.next_cursor, std::string("\0b", 2));
    auto second = db->list_cursor(std::string_view(""), nullptr, 2, first.next_cursor);
    EXPECT_EQ(keys(second.records), (V{"/c"}));
    EXPECT_FALSE(second.next_cursor);

    // A cursor without NUL is an id of the default namespace; a deleted key still pages on.
    EXPECT_EQ(keys(db->list_cursor(std::nullopt, nullptr, 0, std::string("b")).records),
              (V{"/c", "x/a", "y/z"}));
    // No record has namespace x with an empty id; the walk resumes at the next greater key, x/a.
    EXPECT_EQ(keys(db->list_cursor(std::nullopt, nullptr, 1, std::string("x\0", 2)).records), (V{"x/a"}));
    // A namespace filter walks past other namespaces; the cursor names the last record returned.
    auto x = db->list_cursor(std::string_view("y"), nullptr, 1, std::nullopt);
    EXPECT_EQ(keys(x.records), (V{"y/z"}));
    EXPECT_FALSE(x.next_cursor);
}

TEST_F(RetrievalTest, CursorLimitZeroMeansPagesOfAHundred) {
    for (int i = 0; i < 150; ++i) {
        Record r;
        r.ns = "many";
        // Starting at 1000 keeps all ids four digits long, so text order matches numeric order.
        r.id = std::to_string(1000 + i);
        r.vector = {1};
        ASSERT_TRUE(db->insert_record(r).ok());
    }
    auto page = db->list_cursor(std::string_view("many"), nullptr, 0, std::nullopt);
    EXPECT_EQ(page.records.size(), 100u);
    ASSERT_TRUE(page.next_cursor);
    EXPECT_EQ(db->list_cursor(std::string_view("many"), nullptr, 0, page.next_cursor).records.size(), 50u);
}

}  // namespace
}  // namespace corvasta
