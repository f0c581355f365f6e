/*
 * Checks how dotted paths find a value in nested metadata and which maps a filter accepts. Path
 * lookup is tested by itself first, since filters name their fields by such paths. A table then
 * pairs filters with one expected verdict per fixture map, so that the differences between similar
 * operators show side by side. The last test covers conditions on list elements, including lists
 * within lists.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "corvasta/filter.h"

namespace corvasta {
namespace {

using MV = MetadataValue;
using F = MetadataFilter;

TEST(DotPath, LiteralKeysWinOverNesting) {
    MetadataMap m{{"a", MV::map({{"b", MV::integer(1)}})}};
    ASSERT_NE(resolve_dot_path(m, "a.b"), nullptr);
    EXPECT_TRUE(*resolve_dot_path(m, "a.b") == MV::integer(1));
    // The literal key joins the nested one in the same map, so the answer changes from 1 to 2
    // while the nested 1 is still there.
    m["a.b"] = MV::integer(2);
    EXPECT_TRUE(*resolve_dot_path(m, "a.b") == MV::integer(2));

    MetadataMap deep{{"a", MV::map({{"b", MV::integer(5)}})}};
    EXPECT_EQ(resolve_dot_path(deep, "a.b.c"), nullptr);  // 5 is not a map
    EXPECT_EQ(resolve_dot_path(deep, "A.b"), nullptr);    // keys are case-sensitive
    // An empty segment is an ordinary key: "a..b" reads as "a", then "", then "b".
    MetadataMap empty_segment{{"a", MV::map({{"", MV::map({{"b", MV::boolean(true)}})}})}};
    ASSERT_NE(resolve_dot_path(empty_segment, "a..b"), nullptr);
    EXPECT_TRUE(resolve_dot_path(empty_segment, "a..b")->as_bool());
    // The trailing dot asks for the key "" below "a", and that map holds only "b".
    EXPECT_EQ(resolve_dot_path(deep, "a."), nullptr);
}

// One table row. The name appears in failure messages, and position i of expected belongs to map i
// of the fixture.
struct Case {
    const char* name;
    F filter;
    std::vector<bool> expected;  // one verdict per fixture record
};

// The fixture: each filter below is evaluated against every one of these maps.
std::vector<MetadataMap> fixture() {
    // The field n runs through integer 1, floating 1.0, missing, null and NaN, in that order.
    // Titles are two strings, one of them in capitals, and a list. Adding or moving a map means
    // changing every expected list in the table below.
    return {
        /*0*/ {{"status", MV::string("x")}, {"n", MV::integer(1)}, {"title", MV::string("hello")}},
        /*1*/ {{"n", MV::floating(1.0)}, {"title", MV::string("LOW")}, {"tag", MV::string("a")}},
        /*2*/ {{"items", MV::list({MV::integer(1), MV::integer(5)})}, {"title", MV::list({MV::string("lo")})}},
        /*3*/ {{"items", MV::list({MV::map({{"sku", MV::string("A")}})})}, {"n", MV::null()}},
        /*4*/ {{"items", MV::list({})}, {"a", MV::map({{"b", MV::integer(5)}})},
               {"n", MV::floating(std::numeric_limits<double>::quiet_NaN())}},
    };
}

TEST(MetadataFilter, VerdictsOverAFixture) {
    // Equality tells integer 1 from floating 1.0, while ordering compares both as numbers. ne and
    // not_in need the field to be present, but a negated eq does not: ne on status accepts only
    // map 0, the negation accepts maps 1 to 4. Inside elem_match, "_" stands for an element that
    // is not a map; for a map element it is looked up as a key, so exists("_") fails on map 3.
    // size counts list elements only, so the string titles never match it.
    const std::vector<Case> cases = {
        {"eq int", F::eq("n", MV::integer(1)), {true, false, false, false, false}},
        {"eq float", F::eq("n", MV::floating(1.0)), {false, true, false, false, false}},
        {"gte both kinds", F::gte("n", 1.0), {true, true, false, false, false}},
        {"gt", F::gt("n", 0.5), {true, true, false, false, false}},
        {"lt none", F::lt("n", 1.0), {false, false, false, false, false}},
        {"lte", F::lte("n", 1.0), {true, true, false, false, false}},
        {"ne needs field", F::ne("status", MV::string("y")), {true, false, false, false, false}},
        {"ne same", F::ne("status", MV::string("x")), {false, false, false, false, false}},
        {"not eq", F::negate(F::eq("status", MV::string("x"))), {false, true, true, true, true}},
        {"in", F::in("tag", {MV::string("b"), MV::string("a")}), {false, true, false, false, false}},
        {"in empty", F::in("tag", {}), {false, false, false, false, false}},
        {"nin empty", F::not_in("tag", {}), {false, true, false, false, false}},
        {"nin", F::not_in("n", {MV::integer(1)}), {false, true, false, true, true}},
        {"contains", F::contains("title", "lo"), {true, false, false, false, false}},
        {"contains empty", F::contains("title", ""), {true, true, false, false, false}},
        {"exists", F::exists("n"), {true, true, false, true, true}},
        {"exists nested", F::exists("a.b"), {false, false, false, false, true}},
        {"exists too deep", F::exists("a.b.c"), {false, false, false, false, false}},
        {"ne too deep", F::ne("a.b.c", MV::integer(1)), {false, false, false, false, false}},
        {"elem scalar", F::elem_match("items", F::gt("_", 3)), {false, false, true, false, false}},
        {"elem map", F::elem_match("items", F::eq("sku", MV::string("A"))), {false, false, false, true, false}},
        {"elem empty list", F::elem_match("items", F::exists("_")), {false, false, true, false, false}},
        {"size 0", F::size("items", 0), {false, false, false, false, true}},
        {"size 2", F::size("items", 2), {false, false, true, false, false}},
        {"size of string", F::size("title", 1), {false, false, true, false, false}},
        {"and empty", F::all_of({}), {true, true, true, true, true}},
        {"or empty", F::any_of({}), {false, false, false, false, false}},
        {"and", F::all_of({F::exists("n"), F::exists("title")}), {true, true, false, false, false}},
        {"or", F::any_of({F::exists("tag"), F::exists("items")}), {false, true, true, true, true}},
        {"not not", F::negate(F::negate(F::exists("tag"))), {false, true, false, false, false}},
        {"not inside and", F::all_of({F::negate(F::exists("tag")), F::exists("n")}),
         {true, false, false, true, true}},
        {"nan never compares", F::gte("n", -std::numeric_limits<double>::infinity()),
         {true, true, false, false, false}},
        {"eq null", F::eq("n", MV::null()), {false, false, false, true, false}},
        {"eq list", F::eq("title", MV::list({MV::string("lo")})), {false, false, true, false, false}},
    };
    const auto records = fixture();
    for (const auto& c : cases) {
        // A row with too few verdicts must stop here, since the loop below would read past the end
        // of expected.
        ASSERT_EQ(c.expected.size(), records.size()) << c.name;
        for (std::size_t i = 0; i < records.size(); ++i) {
            EXPECT_EQ(c.filter.matches(records[i]), c.expected[i]) << c.name << " on record " << i;
        }
    }
}

TEST(MetadataFilter, ElemMatchCanNestAndCombine) {
    MetadataMap m{{"orders", MV::list({MV::map({{"sku", MV::string("A")}, {"qty", MV::integer(1)}}),
                                        MV::map({{"sku", MV::string("B")}, {"qty", MV::integer(9)}})})}};
    // Both conditions must hold for the same element.
    EXPECT_TRUE(F::elem_match("orders", F::all_of({F::eq("sku", MV::string("B")), F::gt("qty", 5)}))
                    .matches(m));
    // Each condition holds for some element, the sku for the first and the quantity 9 for the
    // second, but no single element meets both.
    EXPECT_FALSE(F::elem_match("orders", F::all_of({F::eq("sku", MV::string("A")), F::gt("qty", 5)}))
                     .matches(m));
    MetadataMap tags{{"tags", MV::list({MV::list({MV::string("x")}), MV::string("y")})}};
    // The outer "_" is the inner list and the inner "_" is its "x". The plain string "y" beside it
    // is no list, so the nested elem_match finds nothing there.
    EXPECT_TRUE(F::elem_match("tags", F::elem_match("_", F::eq("_", MV::string("x")))).matches(tags));
    EXPECT_TRUE(F::elem_match("tags", F::eq("_", MV::string("y"))).matches(tags));
}

}  // namespace
}  // namespace corvasta
