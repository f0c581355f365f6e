/*
 * Builds one arena from records whose metadata covers a wide range of value kinds, then compares
 * two ways of answering the same filter. For each filter, row_filter makes a verdict per arena
 * row, and that verdict must equal what the filter's own matches gives on the metadata of the
 * record in that row. Filters with a part that is not a numeric comparison must yield no row
 * filter at all.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "index/vector_arena.h"

namespace corvasta {
namespace {

using MV = MetadataValue;
using F = MetadataFilter;

// Every kind of value a comparison may meet at the compared path.
RecordMap varied_records() {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    std::vector<MetadataMap> metas = {
        {{"n", MV::integer(3)}},
        {{"n", MV::integer(-7)}},
        {{"n", MV::floating(2.5)}},
        {{"n", MV::floating(-0.0)}},
        {{"n", MV::floating(0.0)}},
        {{"n", MV::floating(nan)}},
        {{"n", MV::floating(inf)}},
        {{"n", MV::integer(std::numeric_limits<std::int64_t>::max())}},
        {{"n", MV::string("3")}},
        {{"n", MV::boolean(true)}},
        {{"n", MV::null()}},
        {{"n", MV::list({MV::integer(1)})}},
        {},
        {{"a", MV::map({{"b", MV::integer(10)}})}},
        {{"a.b", MV::integer(-10)}, {"a", MV::map({{"b", MV::integer(10)}})}},
        {{"a", MV::integer(5)}},
    };
    RecordMap records;
    for (std::size_t i = 0; i < metas.size(); ++i) {
        Record r;
        // Counting from 100 keeps the ids equally wide, r100 to r115, so they sort as text in the
        // order of metas.
        r.id = "r" + std::to_string(100 + i);
        r.vector = {static_cast<float>(i)};
        r.metadata = metas[i];
        // The key is taken before the move, because r must not be read once it is handed over.
        const RecordKey key = r.key();
        records.emplace(key, std::move(r));
    }
    return records;
}

TEST(FilterColumns, AnswerEveryRowLikeTheFilter) {
    const RecordMap records = varied_records();
    const VectorArena arena = VectorArena::rebuild_from(records, 1);
    // The bounds sit on edges: 9.2e18 lies just below the largest int64, so that record and
    // infinity pass. A negated comparison also accepts records where the path is missing or NaN.
    const std::vector<F> filters = {
        F::lt("n", 3),
        F::lte("n", 3),
        F::gt("n", -0.0),
        F::gte("n", 0.0),
        F::lt("n", std::numeric_limits<double>::infinity()),
        F::gte("n", 9.2e18),
        F::gt("n", std::numeric_limits<double>::quiet_NaN()),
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
        ASSERT_TRUE(rows.has_value()) << f;
        for (std::size_t r = 0; r < arena.rows(); ++r) {
            EXPECT_EQ(rows->matches(r), filters[f].matches(arena.entry(r)->second.metadata))
                << "filter " << f << ", " << arena.entry(r)->first.id;
        }
    }
    // Parts that are not numeric comparisons are left to the records.
    EXPECT_FALSE(arena.row_filter(F::eq("n", MV::integer(3))));
    // One unsupported part is enough to refuse the whole all_of, although lt alone would be
    // answered.
    EXPECT_FALSE(arena.row_filter(F::all_of({F::lt("n", 3), F::exists("a")})));
    EXPECT_FALSE(arena.row_filter(F::negate(F::contains("n", "3"))));
}

}  // namespace
}  // namespace corvasta
