/*
 * Answers numeric comparison filters from cached columns of doubles, one per metadata field and
 * one value per row of an entry list. Compiling turns a filter tree into a flat node array whose
 * comparisons point straight into the columns, so testing a row needs no metadata lookup. The
 * cache serves one list at a time, recognised by its address, and the row hooks patch the columns
 * after that list changes. Compiling and the row hooks take the same mutex; evaluating a compiled
 * filter takes none.
 */
#include "index/filter_columns.h"

#include <cmath>
#include <limits>

namespace corvasta {
namespace {

bool is_comparison(MetadataFilter::Kind k) {
    using K = MetadataFilter::Kind;
    return k == K::Gt || k == K::Gte || k == K::Lt || k == K::Lte;
}

bool columns_can_answer(const MetadataFilter& f) {
    using K = MetadataFilter::Kind;
    switch (f.kind()) {
        case K::And:
        case K::Or:
        case K::Not:
            for (const auto& c : f.children()) {
                if (!columns_can_answer(c)) return false;
            }
            // Evaluation negates just the node that follows a Not, so a Not with any other number
            // of children is refused.
            return f.kind() != K::Not || f.children().size() == 1;
        default:
            return is_comparison(f.kind());
    }
}

// The number a comparison sees at `field`, as the filter itself resolves and reads it.
double resolved_number(const MetadataMap& metadata, const std::string& field) {
    const MetadataValue* v = resolve_dot_path(metadata, field);
    const auto n = v ? comparable_number(*v) : std::nullopt;
    // NaN stands for a missing or non-numeric value: all four comparisons with it are false, so
    // the row fails them, while a Not around one passes.
    return n ? *n : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace

bool RowFilter::eval(std::size_t node, std::size_t row) const noexcept {
    using K = MetadataFilter::Kind;
    const Node& n = nodes_[node];
    switch (n.kind) {
        case K::And:
        case K::Or: {
            const bool all = n.kind == K::And;
            std::size_t child = node + 1;
            for (std::uint32_t c = 0; c < n.children; ++c) {
                // Stops at the first child that settles the result: a false one for And, a true
                // one for Or. With no children, And gives true and Or false.
                if (eval(child, row) != all) return !all;
                child += nodes_[child].size;
            }
            return all;
        }
        case K::Not:
            return !eval(node + 1, row);
        case K::Gt:
            return n.column[row] > n.threshold;
        case K::Gte:
            return n.column[row] >= n.threshold;
        case K::Lt:
            return n.column[row] < n.threshold;
        default:
            return n.column[row] <= n.threshold;
    }
}

std::shared_ptr<const std::vector<double>> FilterColumns::column(const std::string& field, const List& entries) {
    if (auto it = columns_.find(field); it != columns_.end() && it->second->size() == entries.size()) {
        return it->second;
    }
    // Dropping the whole cache is harmless to filters already compiled, or half compiled, because
    // they hold their own references to their columns.
    if (columns_.size() >= kMaxColumns) columns_.clear();
    auto values = std::make_shared<std::vector<double>>(entries.size());
    for (std::size_t r = 0; r < entries.size(); ++r) (*values)[r] = resolved_number(entries[r]->second.metadata, field);
    columns_[field] = values;
    return values;
}

std::optional<RowFilter> FilterColumns::compile(const MetadataFilter& filter, const List& entries) {
    if (!columns_can_answer(filter)) return std::nullopt;
    std::lock_guard<std::mutex> lk(mu_);
    // Columns are indexed by row, so values taken from another list would belong to the wrong
    // records.
    if (list_ != &entries) {
        columns_.clear();
        list_ = &entries;
    }
    RowFilter out;
    // Pre-order, each node's subtree size filled in once its children are placed.
    const auto place = [&](const auto& self, const MetadataFilter& f) -> void {
        // Nodes are addressed by index, since placing children can reallocate the array.
        const std::size_t at = out.nodes_.size();
        out.nodes_.push_back({f.kind()});
        if (is_comparison(f.kind())) {
            auto col = column(f.field(), entries);
            out.nodes_[at].threshold = f.threshold();
            out.nodes_[at].column = col->data();
            out.held_.push_back(std::move(col));
        } else {
            out.nodes_[at].children = static_cast<std::uint32_t>(f.children().size());
            for (const auto& c : f.children()) self(self, c);
        }
        // For And(a > 5, Not(b < 3)) the sizes are 4, 1, 2, 1: from node 0, evaluation visits
        // child 1, then skips its size to reach child 2.
        out.nodes_[at].size = static_cast<std::uint32_t>(out.nodes_.size() - at);
    };
    place(place, filter);
    return out;
}

void FilterColumns::forget() noexcept {
    // The database is held exclusively: no scan is making a column now.
    columns_.clear();
    list_ = nullptr;
}

bool FilterColumns::keeps(const List& entries) noexcept {
    if (list_ == &entries) return true;
    columns_.clear();
    list_ = nullptr;
    return false;
}

std::vector<double>& FilterColumns::writable(Column& c) {
    // A count above one means a compiled filter still reads this column, so the change goes to a
    // private copy and that filter keeps its old values.
    if (c.use_count() > 1) c = std::make_shared<std::vector<double>>(*c);
    return *c;
}

void FilterColumns::rows_appended(const List& entries) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!keeps(entries)) return;
    for (auto it = columns_.begin(); it != columns_.end();) {
        if (it->second->size() > entries.size()) {
            it = columns_.erase(it);
            continue;
        }
        std::vector<double>& values = writable(it->second);
        values.reserve(entries.size());
        // Reads just the new rows: a column of 3 values for a list now holding 5 gains rows 3 and
        // 4.
        for (std::size_t r = values.size(); r < entries.size(); ++r) {
            values.push_back(resolved_number(entries[r]->second.metadata, it->first));
        }
        ++it;
    }
}

void FilterColumns::row_changed(const List& entries, std::size_t row) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!keeps(entries)) return;
    for (auto it = columns_.begin(); it != columns_.end();) {
        if (it->second->size() != entries.size() || row >= entries.size()) {
            it = columns_.erase(it);
            continue;
        }
        writable(it->second)[row] = resolved_number(entries[row]->second.metadata, it->first);
        ++it;
    }
}

void FilterColumns::row_removed(const List& entries, std::size_t row) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!keeps(entries)) return;
    for (auto it = columns_.begin(); it != columns_.end();) {
        // The list has already shrunk by one here, so a matching column is one value longer; row
        // may equal the new size when the last row was removed.
        if (it->second->size() != entries.size() + 1 || row > entries.size()) {
            it = columns_.erase(it);
            continue;
        }
        std::vector<double>& values = writable(it->second);
        // Mirrors a removal that moves the last entry into the gap: removing row 1 of 5 puts value
        // 4 at 1 and leaves 4 values.
        values[row] = values.back();
        values.pop_back();
        ++it;
    }
}

}  // namespace corvasta
