/*
 * Checks that a metadata filter compiled to columns gives, row by row, the same answer as the
 * filter's own matches() on the record. The arena tests lay an arena over a record map and compile
 * filters with row_filter, which returns nothing for filters it must refuse. IncrementalColumns
 * drives a FilterColumns cache by hand: the entry list is changed first, the change is reported,
 * and the kept columns are compared with fresh ones and with the records. ColumnsInSearch repeats
 * the comparison through database searches. Rows point into the record map, so the map must
 * outlive what is built over it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <set>

#include "index/vector_arena.h"
#include "test_support.h"

namespace corvasta {
namespace {

using MV = MetadataValue;
using F = MetadataFilter;

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Ids start at r100 so that they keep three digits and sort as text in the order of `metas`, for
// up to 900 entries. Tests that address a row by its number depend on that order.
RecordMap records_of(const std::vector<MetadataMap>& metas) {
    RecordMap records;
    for (std::size_t i = 0; i < metas.size(); ++i) {
        Record r;
        r.id = "r" + std::to_string(100 + i);
        r.vector = {static_cast<float>(i)};
        r.metadata = metas[i];
        // The key is taken before the record is moved from; after the move its id may be empty.
        const RecordKey key = r.key();
        records.emplace(key, StoredRecord(std::move(r)));
    }
    return records;
}

// An arena with a row for each record (the vectors do not matter to columns).
VectorArena arena_over(const RecordMap& records) {
    // The arena is given the address of each map entry, so callers keep `records` in a named
    // variable that lives as long as the arena. One dimension is enough for the dummy vector.
    VectorArena a(1);
    const float zero = 0.0f;
    for (const auto& e : records) a.set(&e, std::span<const float>(&zero, 1));
    return a;
}

// Every row of `rows` against the filter itself, on the records the rows name.
void expect_rows_match(const RowFilter& rows, const F& filter, const FilterColumns::List& entries,
                       const std::string& what) {
    // The filter's answer on the metadata is the reference. `entries` must list the records in the
    // same row order that `rows` was compiled for, or the two sides would speak of different
    // records.
    for (std::size_t r = 0; r < entries.size(); ++r) {
        EXPECT_EQ(rows.matches(r), filter.matches(entries[r]->second.metadata)) << what << ", " << entries[r]->first.id;
    }
}

// Reads the order back from the arena instead of assuming that it equals the map's order, since
// row numbers in a RowFilter are the arena's.
FilterColumns::List rows_of(const VectorArena& arena) {
    FilterColumns::List out;
    for (std::size_t r = 0; r < arena.rows(); ++r) out.push_back(arena.entry(r));
    return out;
}

// Every kind of value a comparison may meet at the compared path.
RecordMap numeric_records() {
    // Besides numbers there are values that only look comparable: the string "3", a boolean, null
    // and a list. One record holds both a literal key "a.b" with -10 and a nested a.b with 10, so
    // the filters on "a.b" with 0 show which one a column picked.
    return records_of({
        {{"n", MV::integer(3)}},
        {{"n", MV::integer(-7)}},
        {{"n", MV::floating(2.5)}},
        {{"n", MV::floating(-0.0)}},
        {{"n", MV::floating(0.0)}},
        {{"n", MV::floating(kNan)}},
        {{"n", MV::floating(kInf)}},
        {{"n", MV::integer(std::numeric_limits<std::int64_t>::max())}},
        {{"n", MV::string("3")}},
        {{"n", MV::boolean(true)}},
        {{"n", MV::null()}},
        {{"n", MV::list({MV::integer(1)})}},
        {},
        {{"a", MV::map({{"b", MV::integer(10)}})}},
        {{"a.b", MV::integer(-10)}, {"a", MV::map({{"b", MV::integer(10)}})}},
        {{"a", MV::integer(5)}},
    });
}

TEST(FilterColumns, AnswerEveryComparisonLikeTheFilter) {
    const RecordMap records = numeric_records();
    const VectorArena arena = arena_over(records);
    // The bounds sit on the edges of number comparison: the two zeros, infinity, NaN, and 9.2e18,
    // which lies just under the largest 64-bit integer (about 9.223e18). The nested ones put
    // negation around groups, and the empty all_of and any_of have no operand to take an answer
    // from.
    const std::vector<F> filters = {
        F::lt("n", 3),
        F::lte("n", 3),
        F::gt("n", -0.0),
        F::gte("n", 0.0),
        F::lt("n", kInf),
        F::gte("n", 9.2e18),
        F::gt("n", kNan),
        F::gt("a.b", 0),
        F::lt("a.b", 0),
        F::negate(F::lt("n", 3)),
        F::negate(F::negate(F::gte("n", 0))),
        F::all_of({F::gt("n", -10), F::lt("n", 3)}),
        F::any_of({F::lt("n", -5), F::gt("n", 100), F::gte("a", 5)}),
        F::negate(F::all_of({F::gt("n", -10), F::negate(F::any_of({F::lt("a.b", 0), F::gt("n", 2)}))})),
        F::all_of({}),
        F::any_of({}),
    };
    for (std::size_t f = 0; f < filters.size(); ++f) {
        const auto rows = arena.row_filter(filters[f]);
        // A refused filter would leave nothing to compare, so a missing result ends the test here,
        // before the optional is dereferenced.
        ASSERT_TRUE(rows.has_value()) << f;
        expect_rows_match(*rows, filters[f], rows_of(arena), "filter " + std::to_string(f));
    }
}

// Values that share a payload under different kinds (0, 1, a float's bits as an integer,
// the first string code), the two zeros, NaN, lists and maps as stored values, a field of
// mixed kinds across records, missing fields, dotted paths.
RecordMap equality_records() {
    // The integer whose 64 bits equal those of the float 1.0. A column that compared payloads
    // without their kinds would take the two for the same value.
    const auto one_bits = std::bit_cast<std::int64_t>(1.0);
    // IncrementalColumns addresses these records by position: row 0 holds the string "a", row 8
    // the float 1.0, row 16 a list and row 20 nothing at all. Insert new records at the end, or
    // those steps will no longer change the kinds they describe.
    return records_of({
        {{"v", MV::string("a")}, {"d", MV::map({{"e", MV::string("x")}})}},
        {{"v", MV::string("b")}, {"d", MV::map({{"e", MV::integer(1)}})}},
        {{"v", MV::string("")}, {"d.e", MV::string("y")}, {"d", MV::map({{"e", MV::string("x")}})}},
        {{"v", MV::integer(0)}, {"d", MV::integer(4)}},
        {{"v", MV::integer(1)}, {"d", MV::map({})}},
        {{"v", MV::integer(-1)}},
        {{"v", MV::integer(one_bits)}},
        {{"v", MV::integer(std::numeric_limits<std::int64_t>::min())}},
        {{"v", MV::floating(1.0)}},
        {{"v", MV::floating(0.0)}},
        {{"v", MV::floating(-0.0)}},
        {{"v", MV::floating(kNan)}},
        {{"v", MV::floating(-kInf)}},
        {{"v", MV::boolean(true)}},
        {{"v", MV::boolean(false)}},
        {{"v", MV::null()}},
        {{"v", MV::list({MV::string("a")})}},
        {{"v", MV::list({})}},
        {{"v", MV::map({{"a", MV::integer(1)}})}},
        {{"w", MV::string("a")}},
        {},
        {{"v", MV::string("a")}, {"n", MV::integer(5)}},
        {{"v", MV::integer(1)}, {"n", MV::floating(-2.0)}},
    });
}

// Shared by the arena test and by the fixture below, which runs the whole list after each step. A
// filter that columns refuse must not be added here, since both users require each one to compile.
std::vector<F> equality_filters() {
    const auto one_bits = std::bit_cast<std::int64_t>(1.0);
    std::vector<MV> many;  // past the size at which In looks its operands up by halving
    // Gives the 15 integers from -5 to 9; with the string, the float and the null below, `many`
    // has 18 operands of four kinds. Integer 0 is among them as well as the float -0.0, so the
    // lookup has to tell kinds apart.
    for (int i = -5; i < 10; ++i) many.push_back(MV::integer(i));
    many.push_back(MV::string("b"));
    many.push_back(MV::floating(-0.0));
    many.push_back(MV::null());
    return {
        F::eq("v", MV::string("a")),
        F::eq("v", MV::string("")),
        F::eq("v", MV::string("absent")),
        F::eq("v", MV::integer(0)),
        F::eq("v", MV::integer(1)),
        F::eq("v", MV::integer(one_bits)),
        F::eq("v", MV::integer(std::numeric_limits<std::int64_t>::min())),
        F::eq("v", MV::floating(1.0)),
        F::eq("v", MV::floating(0.0)),
        F::eq("v", MV::floating(-0.0)),
        F::eq("v", MV::floating(kNan)),
        F::eq("v", MV::floating(-kInf)),
        F::eq("v", MV::boolean(true)),
        F::eq("v", MV::boolean(false)),
        F::eq("v", MV::null()),
        F::eq("nope", MV::null()),
        F::eq("d.e", MV::string("x")),
        F::eq("d.e", MV::string("y")),
        F::eq("d.e", MV::integer(1)),
        F::ne("v", MV::string("a")),
        F::ne("v", MV::string("absent")),
        F::ne("v", MV::integer(1)),
        F::ne("v", MV::floating(0.0)),
        F::ne("v", MV::floating(kNan)),
        F::ne("v", MV::null()),
        F::ne("nope", MV::integer(1)),
        F::ne("d.e", MV::string("x")),
        F::in("v", {MV::string("a"), MV::integer(1), MV::null()}),
        F::in("v", {MV::floating(kNan), MV::floating(-0.0)}),
        F::in("v", {MV::string("absent"), MV::boolean(false)}),
        F::in("v", {MV::integer(0), MV::integer(0), MV::string("b"), MV::string("b")}),
        F::in("v", {}),
        F::in("v", many),
        F::in("d.e", {MV::string("x"), MV::integer(1)}),
        F::not_in("v", {MV::string("a"), MV::integer(1), MV::null()}),
        F::not_in("v", {MV::floating(kNan)}),
        F::not_in("v", {}),
        F::not_in("v", many),
        F::not_in("nope", {MV::integer(1)}),
        F::exists("v"),
        F::exists("d.e"),
        F::exists("nope"),
        F::negate(F::eq("v", MV::string("a"))),
        F::negate(F::ne("v", MV::integer(1))),
        F::negate(F::negate(F::not_in("v", {MV::boolean(true)}))),
        F::all_of({F::eq("v", MV::string("a")), F::gt("n", 0)}),
        F::any_of({F::in("v", {MV::boolean(true), MV::string("b")}), F::lt("n", 0), F::exists("w")}),
        F::all_of({F::ne("v", MV::integer(1)), F::negate(F::any_of({F::eq("v", MV::null()), F::exists("d")}))}),
        F::negate(F::all_of({F::exists("v"), F::negate(F::in("d.e", {MV::string("y")}))})),
    };
}

TEST(FilterColumns, AnswerEveryEqualityLikeTheFilter) {
    const RecordMap records = equality_records();
    const VectorArena arena = arena_over(records);
    const std::vector<F> filters = equality_filters();
    for (std::size_t f = 0; f < filters.size(); ++f) {
        const auto rows = arena.row_filter(filters[f]);
        // Equality on strings, booleans and null must be answered by columns too, not only
        // numbers; a fallback to the records counts as a failure here.
        ASSERT_TRUE(rows.has_value()) << f;
        expect_rows_match(*rows, filters[f], rows_of(arena), "filter " + std::to_string(f));
    }
}

TEST(FilterColumns, LeaveToTheRecordsWhatTheyCannotAnswer) {
    const RecordMap records = equality_records();
    const VectorArena arena = arena_over(records);
    // List and map operands are refused, even when only one operand of an In is of that kind, and
    // so are contains, size and elem_match. The last three filters show that one such part makes
    // the whole filter refused, also under a negation or beside parts that columns could answer.
    const std::vector<F> refused = {
        F::eq("v", MV::list({MV::string("a")})),
        F::ne("v", MV::map({{"a", MV::integer(1)}})),
        F::in("v", {MV::integer(1), MV::list({})}),
        F::not_in("v", {MV::map({})}),
        F::all_of({F::lt("n", 3), F::contains("v", "a")}),
        F::negate(F::size("v", 1)),
        F::any_of({F::eq("v", MV::integer(1)), F::elem_match("v", F::eq("_", MV::string("a")))}),
    };
    for (std::size_t f = 0; f < refused.size(); ++f) EXPECT_FALSE(arena.row_filter(refused[f])) << f;
}

// A list kept in step by the row calls, as an arena keeps its rows.
class IncrementalColumns : public ::testing::Test {
protected:
    // `entries` keeps addresses of map elements while add() goes on inserting into `records`, so
    // the fixture relies on a map whose elements stay in place when it grows.
    void SetUp() override {
        records = equality_records();
        for (const auto& e : records) entries.push_back(&e);
    }
    // Stores a record and returns its address, but touches neither `entries` nor `columns`: the
    // caller appends the row and reports it. The id must be new, because emplace leaves an
    // existing entry as it is and returns that one.
    const RecordEntry* add(std::string id, MetadataMap metadata) {
        Record r;
        r.id = std::move(id);
        r.vector = {0.0f};
        r.metadata = std::move(metadata);
        const RecordKey key = r.key();
        return &*records.emplace(key, StoredRecord(std::move(r))).first;
    }
    // The list holds pointers to const entries, but the entries live in the non-const `records`,
    // so casting the const away to write is defined. The columns learn nothing of the write until
    // the caller reports it with row_changed.
    MetadataMap& metadata_of(std::size_t row) { return const_cast<RecordEntry*>(entries[row])->second.metadata; }
    // Fills the hole with the last row, so only one row changes its number. The list is shortened
    // before the columns are told, and they get the row that was filled. When `row` is the last
    // one, the assignment is to itself and only the pop has an effect. The record stays in
    // `records`.
    void remove(std::size_t row) {
        entries[row] = entries.back();
        entries.pop_back();
        columns.row_removed(entries, row);
    }
    // Every filter from the kept columns, and from columns made afresh, against the records.
    void expect_answers(const std::string& step) {
        // Fresh columns show whether a wrong answer comes from building a column or from keeping
        // it in step. Compiling also fills the kept cache, so after this call the columns these
        // filters use may exist again even if they had been dropped.
        for (const F& f : filters) {
            const auto kept = columns.compile(f, entries);
            FilterColumns fresh_columns;
            const auto fresh = fresh_columns.compile(f, entries);
            ASSERT_TRUE(kept && fresh);
            for (std::size_t r = 0; r < entries.size(); ++r) {
                const bool want = f.matches(entries[r]->second.metadata);
                EXPECT_EQ(kept->matches(r), want) << step << ", " << entries[r]->first.id;
                EXPECT_EQ(fresh->matches(r), want) << step << ", " << entries[r]->first.id;
            }
        }
    }

    // The column of "v" was kept in step, not made again: a value changed behind the cache's
    // back is not seen.
    void expect_kept(const std::string& step) {
        // Needs at least one row and a "v" column already compiled for equality. The column still
        // holds the old value of row 0, so the new string must not match there; a column built
        // anew from the records would find it.
        MetadataMap& m = metadata_of(0);
        const MetadataMap saved = m;
        m["v"] = MV::string("unreported");
        const auto rows = columns.compile(F::eq("v", MV::string("unreported")), entries);
        ASSERT_TRUE(rows);
        EXPECT_FALSE(rows->matches(0)) << step << ": the column was made again";
        // Putting the old value back needs no row_changed, since the kept column never saw the
        // other one.
        m = saved;
    }

    RecordMap records;
    // Row r of the columns is entries[r]. The cache is tied to this very list object, so the tests
    // change it in place and pass it to each call.
    FilterColumns::List entries;
    FilterColumns columns;
    // Tests may replace this list to narrow what expect_answers runs.
    std::vector<F> filters = equality_filters();
};

TEST_F(IncrementalColumns, RowCallsKeepTheColumnsRight) {
    expect_answers("made");
    // The first expect_answers has made the columns that the filters need; this count is the mark
    // for telling later whether some were dropped.
    const std::size_t made = columns.column_count();
    ASSERT_GT(made, 0u);

    // New strings and kinds the dictionary has not seen.
    entries.push_back(add("new1", {{"v", MV::string("absent")}, {"n", MV::integer(9)}}));
    entries.push_back(add("new2", {{"v", MV::floating(-0.0)}, {"d", MV::map({{"e", MV::string("y")}})}}));
    entries.push_back(add("new3", {}));
    // One call covers all three new rows: only the list is passed, so the columns must work out
    // from its length which rows they lack, here 23 to 25.
    columns.rows_appended(entries);
    // Counted before anything is compiled again, because a compile would rebuild dropped columns
    // and hide the loss.
    EXPECT_EQ(columns.column_count(), made);
    expect_kept("appended");
    expect_answers("appended");

    // A string becomes another kind, a missing field a string, a float NaN, a list a bool.
    metadata_of(0) = {{"v", MV::integer(1)}};
    columns.row_changed(entries, 0);
    // Row 20 had no fields. It now gets a string under "v" and a literal key "d.e", so the columns
    // of both a plain and a dotted path go from missing to present.
    metadata_of(20) = {{"v", MV::string("fresh")}, {"d.e", MV::string("x")}};
    columns.row_changed(entries, 20);
    metadata_of(8) = {{"v", MV::floating(kNan)}};
    columns.row_changed(entries, 8);
    metadata_of(16) = {{"v", MV::boolean(false)}};
    columns.row_changed(entries, 16);
    EXPECT_EQ(columns.column_count(), made);
    expect_kept("changed");
    expect_answers("changed");

    // With 26 rows, this moves row 25 into row 3 and leaves 25. The next call removes row 24,
    // which has nothing to move, and the last one moves row 23 into row 0, leaving 23.
    remove(3);                   // the last row moves into row 3
    remove(entries.size() - 1);  // the last row itself goes
    remove(0);
    EXPECT_EQ(columns.column_count(), made);
    expect_kept("removed");
    expect_answers("removed");
}

TEST_F(IncrementalColumns, ChangesOfTheLengthsDropTheColumns) {
    expect_answers("made");
    // A change reported for rows the columns do not have: they are dropped, not misread.
    entries.push_back(add("late", {{"v", MV::string("a")}}));
    // The columns cover rows 0 to 22 and are told of a change in row 23 without a rows_appended
    // before it.
    columns.row_changed(entries, entries.size() - 1);
    EXPECT_EQ(columns.column_count(), 0u);
    expect_answers("after a change of an unknown row");
    // Another list: the columns go.
    FilterColumns::List other = entries;
    // `other` has the same entries in the same order, so it is the identity of the list and not
    // its content that makes the columns go.
    columns.rows_appended(other);
    EXPECT_EQ(columns.column_count(), 0u);
}

TEST_F(IncrementalColumns, StringDictionaryStaysBounded) {
    const F filter = F::eq("v", MV::string("a"));
    ASSERT_TRUE(columns.compile(filter, entries));
    ASSERT_EQ(columns.column_count(), 1u);
    // Each change codes a new string; the codes of the old ones are never reused.
    bool dropped = false;
    for (int i = 0; i < 200 && !dropped; ++i) {
        // Rewriting one row keeps the number of live strings small while the dictionary gains a
        // string with each step, so only a limit on the dictionary itself can end the loop early.
        metadata_of(1) = {{"v", MV::string("s" + std::to_string(i))}};
        columns.row_changed(entries, 1);
        dropped = columns.column_count() == 0;
    }
    EXPECT_TRUE(dropped);
    // Mixes a string that rows still hold with ones that row 1 held for one step or never. The
    // records decide the right answer, so the step at which the drop came does not matter.
    filters = {filter, F::eq("v", MV::string("s5")), F::in("v", {MV::string("a"), MV::string("s199")})};
    expect_answers("after the dictionary was dropped");
}

TEST_F(IncrementalColumns, ColumnsStayBounded) {
    std::vector<F> many;
    for (std::size_t i = 0; i < FilterColumns::kMaxColumns + 4; ++i) {
        const std::string field = "f" + std::to_string(i);
        // Alternates equality on odd numbers and comparison on even ones, so the limit is passed
        // with columns of both uses. No record has these fields; the two filters added after the
        // loop use fields that some records have.
        many.push_back(i % 2 ? F::eq(field, MV::integer(1)) : F::lt(field, 1));
    }
    many.push_back(F::eq("v", MV::string("a")));
    many.push_back(F::lt("n", 6));
    // Compiling must go on working once the limit is passed, so room is made for the newer columns
    // instead of refusing the filter.
    for (const F& f : many) ASSERT_TRUE(columns.compile(f, entries));
    EXPECT_LE(columns.column_count(), FilterColumns::kMaxColumns);
    // One filter over more fields than are kept still answers from all of them.
    filters = {F::any_of(many)};
    expect_answers("many fields");
}

// A filtered exact scan through the database, with and without the columns, against a
// brute-force filter over every record.
class ColumnsInSearch : public ::testing::Test {
protected:
    testing::TempDir dir;
};

TEST_F(ColumnsInSearch, FilteredScansAgreeWithTheRecords) {
    for (const bool arena : {true, false}) {
        SCOPED_TRACE(arena ? "over the arena" : "over the records");
        auto db = std::move(Database::create(dir.file(arena ? "a.vdb" : "r.vdb"), 3)).value();
        // Integer 3 and float 3.0 are both present so that a filter on one shows whether the other
        // slips in, and the list is a value that columns can store but not compare with.
        const std::vector<MV> cats = {MV::string("x"), MV::string("y"),   MV::integer(3),   MV::floating(3.0),
                                      MV::floating(-0.0), MV::boolean(true), MV::null(), MV::list({MV::integer(3)})};
        for (int i = 0; i < 300; ++i) {
            Record r;
            r.id = "r" + std::to_string(i);
            // The first two coordinates take only 17 different values over 300 records. The
            // searches below use just those two, so many scores tie and the order among equals is
            // tested as well.
            r.vector = {1.0f, static_cast<float>(i % 17), static_cast<float>(i % 5)};
            // Every eleventh record has no "cat", which gives the negated exists filter something
            // to find. For example, r9 gets cats[1], the string "y", while r11 gets none.
            if (i % 11 != 0) r.metadata["cat"] = cats[static_cast<std::size_t>(i) % cats.size()];
            r.metadata["n"] = MV::integer(i % 7);
            if (i % 3 == 0) r.metadata["m"] = MV::map({{"k", MV::string(i % 2 ? "odd" : "even")}});
            ASSERT_TRUE(db->insert_record(r).ok());
        }
        if (arena) {
            ASSERT_TRUE(db->prepare_for_scan().ok());
        } else {
            ASSERT_TRUE(*db->delete_in_namespace("", "r299"));  // the arena goes stale
        }
        const std::vector<F> filters = {
            F::eq("cat", MV::integer(3)),
            F::eq("cat", MV::string("y")),
            F::ne("cat", MV::floating(0.0)),
            F::in("cat", {MV::boolean(true), MV::null(), MV::floating(3.0)}),
            F::not_in("cat", {MV::string("x"), MV::integer(3)}),
            F::eq("m.k", MV::string("odd")),
            F::all_of({F::in("cat", {MV::string("x"), MV::string("y")}), F::lt("n", 3)}),
            F::any_of({F::eq("m.k", MV::string("even")), F::negate(F::exists("cat"))}),
        };
        const DenseVector q{0.5f, 1.0f, -0.25f};
        const auto search = [&](const F& f) {
            // check() expects the ids of all matching records back, so k = 0 has to mean no limit
            // on the number of results.
            HybridSearchOptions o;
            o.k = 0;
            o.truncate_dim = 2;  // truncated searches always scan
            o.filter = f;
            auto out = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
            // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in
            // a lambda that returns one.
            EXPECT_TRUE(out.ok());
            std::vector<std::pair<std::string, float>> got;
            for (const auto& r : out->results) got.emplace_back(r.id, r.score);
            return got;
        };
        const auto check = [&](const std::string& step) {
            for (std::size_t i = 0; i < filters.size(); ++i) {
                const F& f = filters[i];
                const auto with_columns = search(f);
                // The same filter with a part columns cannot answer: the scan reads the records.
                const auto without = search(F::any_of({f, F::size("cat", 99)}));
                // No stored list has 99 elements, so the added part lets no further record in. The
                // pairs are compared in order, so ids, exact scores and the order of ties must all
                // agree between the two scans.
                EXPECT_EQ(with_columns, without) << step << ", filter " << i;
                std::set<std::string> want, got;
                for (const auto& e : db->records()) {
                    if (f.matches(e.second.metadata)) want.insert(e.first.id);
                }
                for (const auto& r : with_columns) got.insert(r.first);
                EXPECT_EQ(got, want) << step << ", filter " << i;
                // A filter that matches nothing would pass the comparisons above without testing
                // anything, so the data must give each filter at least one record, also after the
                // writes.
                EXPECT_FALSE(want.empty()) << step << ", filter " << i;
            }
        };
        check("loaded");
        // These writes come after searches that have already used columns. r1 goes from "y" to the
        // integer 3, r3 from 3.0 to a string no record had, r2 disappears and a new record
        // arrives, so stale columns would give wrong ids in the second check.
        ASSERT_TRUE(*db->update_metadata_in_namespace("", "r1", {{"cat", MV::integer(3)}}));
        ASSERT_TRUE(*db->update_metadata_in_namespace("", "r3", {{"cat", MV::string("new")}}));
        ASSERT_TRUE(*db->delete_in_namespace("", "r2"));
        Record late;
        late.id = "late";
        late.vector = {1.0f, 2.0f, 3.0f};
        late.metadata["cat"] = MV::string("y");
        ASSERT_TRUE(db->insert_record(late).ok());
        check("after writes");
    }
}

}  // namespace
}  // namespace corvasta
