// Filters answered from columns of resolved values instead of from the records.
//
// A full scan walks a list of entries (the vector arena's rows, or every record in key
// order), and a metadata filter would visit every record's metadata map, scattered over the
// heap. For filters made only of leaves that look at one scalar per row, joined by And, Or
// and Not, the value each leaf looks at is resolved once per row into a column, and later
// scans test the columns:
//
//  - the comparisons (Gt, Gte, Lt, Lte) read a column of doubles (NaN where the path
//    resolves to nothing or to a value that is not a number, which every comparison
//    rejects, exactly as the filter does);
//  - equality (Eq, Ne, In, NotIn) and Exists read a column of values, each row a kind tag
//    and a 64-bit payload: the integer, the float's bits (-0.0 stored as 0.0, since the two
//    are equal), the bool, or for a string its code in the column's own dictionary. A row
//    whose path resolves to nothing is tagged missing (no field variant matches it, Ne and
//    NotIn included); one holding a value no scalar equals (NaN, a list, a map) is tagged
//    unequal. Equality is kind-strict, as in the filter: the tags must match first.
//
// An operand that is a list or a map is not encoded: such a filter is left to the records.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "corvasta/filter.h"
#include "corvasta/record.h"

namespace corvasta {

namespace filter_columns_detail {
struct NumberColumn;
struct ValueColumn;
}  // namespace filter_columns_detail

// A filter compiled over columns: nodes in pre-order, each leaf holding its column.
class RowFilter {
public:
    bool matches(std::size_t row) const noexcept { return eval(0, row); }

private:
    friend class FilterColumns;
    friend struct filter_columns_detail::ValueColumn;
    // One operand of an equality: a kind tag and a payload, as in a column of values.
    struct Key {
        std::uint64_t payload;
        std::uint8_t tag;
        friend bool operator<(const Key& a, const Key& b) noexcept {
            return a.payload != b.payload ? a.payload < b.payload : a.tag < b.tag;
        }
    };
    struct Node {
        MetadataFilter::Kind kind;
        std::uint8_t tag = 0;             // Eq, Ne: the operand's tag
        std::uint32_t children = 0;       // And, Or, Not: the count; they follow in pre-order
        std::uint32_t size = 1;           // nodes in this subtree, itself included
        std::uint32_t first = 0;          // In, NotIn: the operands, keys_[first, first + count)
        std::uint32_t count = 0;
        double threshold = 0.0;           // comparisons
        std::uint64_t payload = 0;        // Eq, Ne: the operand's payload
        const double* numbers = nullptr;  // comparisons: the column
        const std::uint8_t* tags = nullptr;       // equalities and Exists: the column
        const std::uint64_t* payloads = nullptr;
    };
    bool eval(std::size_t node, std::size_t row) const noexcept;
    bool listed(const Node& n, std::uint8_t tag, std::uint64_t payload) const noexcept;

    std::vector<Node> nodes_;
    std::vector<Key> keys_;                          // the In / NotIn operands, sorted per node
    std::vector<std::shared_ptr<const void>> held_;  // keeps the columns alive
};

// The column cache of one list of entries (an arena's rows, or the record list of scans).
// Scans may share a database, so columns are made under the cache's mutex. When the list or
// the records it names change (the database is then held exclusively), the owner either
// drops the columns (`forget`) or, for a change of a few rows, keeps them in step with the
// row calls below, at a cost of one value per column and changed row.
class FilterColumns {
public:
    using List = std::vector<const RecordEntry*>;

    // At most this many columns (of either sort) are kept; making one more drops them all.
    static constexpr std::size_t kMaxColumns = 16;

    // A compiled filter for `filter` over `entries`, or nothing when the filter has a part
    // that columns cannot answer. The columns belong to one list: another list replaces them.
    // A null entry is a row without a record: every field of it resolves to nothing.
    std::optional<RowFilter> compile(const MetadataFilter& filter, const List& entries);
    // Whether compile can answer `filter` from columns (on any list).
    static bool can_answer(const MetadataFilter& filter);
    void forget() noexcept;

    // Row by row changes, each reported right after it was made to `entries`. Columns made
    // for another list are dropped; a column whose length does not fit the change is dropped
    // (compile makes it again), and so is a column of values whose string dictionary has
    // outgrown its rows through changes and removals. A column still held by a RowFilter is
    // copied before it changes: no RowFilter outlives the read it was made for, so none
    // should be, but one that did would otherwise read a column resized under it.
    //
    // `entries` grew at its end, its former rows unchanged.
    void rows_appended(const List& entries);
    // The record named by row `row` of `entries` changed: its values are resolved again.
    void row_changed(const List& entries, std::size_t row);
    // A row was removed by moving the last row into its place `row` (`row` == entries.size():
    // the last row itself went). No record is looked at.
    void row_removed(const List& entries, std::size_t row);

    // The columns kept now, of both sorts.
    std::size_t column_count() noexcept;

private:
    template <typename C>
    using Columns = std::map<std::string, std::shared_ptr<C>, std::less<>>;
    using NumberColumn = filter_columns_detail::NumberColumn;
    using ValueColumn = filter_columns_detail::ValueColumn;

    template <typename C>
    std::shared_ptr<const C> column(Columns<C>& columns, const std::string& field, const List& entries);
    // The columns of `entries`, for a change: none if they were made for another list.
    bool keeps(const List& entries) noexcept;
    void clear() noexcept;

    std::mutex mu_;
    const void* list_ = nullptr;  // the list the columns were made for
    Columns<NumberColumn> numbers_;
    Columns<ValueColumn> values_;
};

}  // namespace corvasta
