// Filters answered from columns of resolved values instead of from the records.
//
// A full scan walks a list of entries (the vector arena's rows, or every record in key
// order), and a metadata filter would visit every record's metadata map, scattered over the
// heap. For filters made only of numeric
// comparisons (Gt, Gte, Lt, Lte) joined by And, Or and Not, the value each comparison looks
// at is resolved once per row into a column of doubles (NaN where the path resolves to
// nothing or to a value that is not a number, which every comparison rejects, exactly as the
// filter does), and later scans test the columns.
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


// A filter compiled over columns: nodes in pre-order, each leaf holding its column.
class RowFilter {
public:
    bool matches(std::size_t row) const noexcept { return eval(0, row); }

private:
    friend class FilterColumns;
    struct Node {
        MetadataFilter::Kind kind;
        double threshold = 0.0;
        const double* column = nullptr;  // leaves
        std::uint32_t children = 0;      // And, Or, Not: the count; they follow in pre-order
        std::uint32_t size = 1;          // nodes in this subtree, itself included
    };
    bool eval(std::size_t node, std::size_t row) const noexcept;

    std::vector<Node> nodes_;
    std::vector<std::shared_ptr<const std::vector<double>>> held_;  // keeps the columns alive
};

// The column cache of one list of entries (an arena's rows, or the record list of scans).
// Scans may share a database, so columns are made under the cache's mutex. When the list or
// the records it names change (the database is then held exclusively), the owner either
// drops the columns (`forget`) or, for a change of a few rows, keeps them in step with the
// row calls below, at a cost of one value per column and changed row.
class FilterColumns {
public:
    using List = std::vector<const RecordEntry*>;

    // A compiled filter for `filter` over `entries`, or nothing when the filter has a part
    // that columns cannot answer. The columns belong to one list: another list replaces them.
    std::optional<RowFilter> compile(const MetadataFilter& filter, const List& entries);
    void forget() noexcept;

    // Row by row changes, each reported right after it was made to `entries`. Columns made
    // for another list are dropped; a column whose length does not fit the change is dropped
    // (compile makes it again). A column still held by a RowFilter is copied before it
    // changes: no RowFilter outlives the read it was made for, so none should be, but one
    // that did would otherwise read a column resized under it.
    //
    // `entries` grew at its end, its former rows unchanged.
    void rows_appended(const List& entries);
    // The record named by row `row` of `entries` changed: its values are resolved again.
    void row_changed(const List& entries, std::size_t row);
    // A row was removed by moving the last row into its place `row` (`row` == entries.size():
    // the last row itself went). No record is looked at.
    void row_removed(const List& entries, std::size_t row);

private:
    using Column = std::shared_ptr<std::vector<double>>;
    static constexpr std::size_t kMaxColumns = 16;
    std::shared_ptr<const std::vector<double>> column(const std::string& field, const List& entries);
    // The columns of `entries`, for a change: none if they were made for another list.
    bool keeps(const List& entries) noexcept;
    // `c`'s values, made private to the cache first if a RowFilter still holds them.
    static std::vector<double>& writable(Column& c);

    std::mutex mu_;
    const void* list_ = nullptr;  // the list the columns were made for
    std::map<std::string, Column, std::less<>> columns_;
};

}  // namespace corvasta
