/*
 * Answers metadata filters from per-field column vectors, so that a scan need not resolve paths in
 * each record. compile turns a filter tree into a RowFilter, a flat array of nodes pointing into
 * the columns, making the columns it lacks; eval then decides one row by its number. The columns
 * belong to one entry list, known by its address, and rows_appended, row_changed and row_removed
 * keep them in step once that list has changed. A RowFilter shares ownership of its columns, so an
 * update copies a shared column before writing to it.
 */
#include "index/filter_columns.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <unordered_map>

namespace corvasta {
namespace filter_columns_detail {

// Tags of a column of values: the scalar kinds keep their MetadataKind numbers.
inline constexpr std::uint8_t kMissing = 0;  // the path resolves to nothing
inline constexpr std::uint8_t kUnequal = 6;  // a value no scalar operand equals: NaN, a list, a map
inline constexpr std::uint8_t kNever = 0xFF;  // an operand no row equals (never stored)
static_assert(static_cast<std::uint8_t>(MetadataKind::Null) < kUnequal);

// A string dictionary may hold codes of strings no row holds any more (changed or removed
// rows); past this size the column is dropped and made again.
inline bool dictionary_outgrown(std::size_t codes, std::size_t rows) noexcept { return codes > 2 * rows + 64; }

// A field that is missing or has no comparable number is stored as NaN, for which >, >=, < and <=
// are all false, so such a row fails the comparison without a separate flag.
struct NumberColumn {
    std::vector<double> values;

    static double resolve(const MetadataMap& metadata, const std::string& field) {
        const MetadataValue* v = resolve_dot_path(metadata, field);
        const auto n = v ? comparable_number(*v) : std::nullopt;
        return n ? *n : std::numeric_limits<double>::quiet_NaN();
    }

    std::size_t size() const noexcept { return values.size(); }
    bool outgrown() const noexcept { return false; }
    void reserve(std::size_t n) { values.reserve(n); }
    void push(const MetadataMap& metadata, const std::string& field) { values.push_back(resolve(metadata, field)); }
    void set(std::size_t row, const MetadataMap& metadata, const std::string& field) {
        values[row] = resolve(metadata, field);
    }
    // Mirrors a removal that fills the gap with the last row: of 5 values with row 1 removed,
    // value 4 moves to place 1 and 4 remain. If row is the last one, it is assigned to itself and
    // popped.
    void move_last_to(std::size_t row) {
        values[row] = values.back();
        values.pop_back();
    }
};

// The two vectors run in parallel, one place per row, and a match needs both tag and payload. An
// integer 1 and a float 1.0 therefore differ here, as their tags do.
struct ValueColumn {
    std::vector<std::uint8_t> tags;
    std::vector<std::uint64_t> payloads;
    std::unordered_map<std::string, std::uint64_t> codes;  // string -> code, in order of first sight

    std::size_t size() const noexcept { return tags.size(); }
    bool outgrown() const noexcept { return dictionary_outgrown(codes.size(), tags.size()); }
    void reserve(std::size_t n) {
        tags.reserve(n);
        payloads.reserve(n);
    }

    // The tag and payload of a stored value (or of none), coding a new string.
    RowFilter::Key encode(const MetadataValue* v) {
        if (!v) return {0, kMissing};
        if (v->is_string()) {
            // codes.size() is read before the insertion, so the first string gets 0 and the next
            // new one 1. Codes are not removed one by one, which keeps a number from being given
            // out twice.
            const auto [it, added] = codes.try_emplace(v->as_string(), codes.size());
            return {it->second, static_cast<std::uint8_t>(MetadataKind::String)};
        }
        return encode_scalar(*v, kUnequal);
    }
    // The key an operand is equal to, or kNever when no row can equal it.
    RowFilter::Key operand(const MetadataValue& v) const {
        if (v.is_string()) {
            // Only a lookup: a string without a code is held by no row, and the column may be
            // shared with other filters. A code that outlived its last row is still found and
            // simply matches nothing.
            auto it = codes.find(v.as_string());
            if (it == codes.end()) return {0, kNever};
            return {it->second, static_cast<std::uint8_t>(MetadataKind::String)};
        }
        return encode_scalar(v, kNever);
    }
    // Integers, floats, bools and null; `unequal` tags a NaN, a list or a map.
    static RowFilter::Key encode_scalar(const MetadataValue& v, std::uint8_t unequal) {
        const auto tag = static_cast<std::uint8_t>(v.kind());
        switch (v.kind()) {
            case MetadataKind::Integer:
                return {static_cast<std::uint64_t>(v.as_integer()), tag};
            case MetadataKind::Float: {
                const double d = v.as_float();
                // Rows get kUnequal here and operands kNever, so a NaN operand does not match a
                // stored NaN even when their bits agree.
                if (std::isnan(d)) return {0, unequal};
                return {d == 0.0 ? 0 : std::bit_cast<std::uint64_t>(d), tag};  // -0.0 equals 0.0
            }
            case MetadataKind::Bool:
                return {v.as_bool() ? 1u : 0u, tag};
            case MetadataKind::Null:
                return {0, tag};
            default:
                return {0, unequal};
        }
    }

    void push(const MetadataMap& metadata, const std::string& field) {
        const RowFilter::Key k = encode(resolve_dot_path(metadata, field));
        tags.push_back(k.tag);
        payloads.push_back(k.payload);
    }
    void set(std::size_t row, const MetadataMap& metadata, const std::string& field) {
        const RowFilter::Key k = encode(resolve_dot_path(metadata, field));
        tags[row] = k.tag;
        payloads[row] = k.payload;
    }
    void move_last_to(std::size_t row) {
        tags[row] = tags.back();
        tags.pop_back();
        payloads[row] = payloads.back();
        payloads.pop_back();
    }
};

}  // namespace filter_columns_detail

namespace {

using namespace filter_columns_detail;
using K = MetadataFilter::Kind;

bool is_comparison(K k) { return k == K::Gt || k == K::Gte || k == K::Lt || k == K::Lte; }
bool is_equality(K k) { return k == K::Eq || k == K::Ne || k == K::In || k == K::NotIn; }
bool is_scalar(const MetadataValue& v) { return !v.is_list() && !v.is_map(); }

// One unsupported node refuses the whole tree. List and map operands are refused because a column
// tags such values kUnequal without their contents, so it cannot decide equality with them.
bool columns_can_answer(const MetadataFilter& f) {
    switch (f.kind()) {
        case K::And:
        case K::Or:
        case K::Not:
            for (const auto& c : f.children()) {
                if (!columns_can_answer(c)) return false;
            }
            // eval reads just the one node after a Not, so the node must have exactly one child.
            return f.kind() != K::Not || f.children().size() == 1;
        case K::Eq:
        case K::Ne:
            return is_scalar(f.value());
        case K::In:
        case K::NotIn:
            return std::all_of(f.values().begin(), f.values().end(), is_scalar);
        case K::Exists:
            return true;
        default:
            return is_comparison(f.kind());
    }
}

// `c`'s values, made private to the cache first if a RowFilter still holds them.
template <typename C>
C& writable(std::shared_ptr<C>& c) {
    // RowFilters hold raw pointers into these vectors: writing in place would change values under
    // them, and growth could move the storage away.
    if (c.use_count() > 1) c = std::make_shared<C>(*c);
    return *c;
}

// Reads the rows a column lacks: one of 3 rows gets rows 3 and 4 of a list of 5. A column longer
// than the list no longer fits it and is dropped. The dictionary limit needs no check, since a row
// adds at most one code while raising the limit by two.
template <typename C>
void append_rows(std::map<std::string, std::shared_ptr<C>, std::less<>>& columns,
                 const std::vector<const RecordEntry*>& entries) {
    for (auto it = columns.begin(); it != columns.end();) {
        if (it->second->size() > entries.size()) {
            it = columns.erase(it);
            continue;
        }
        C& col = writable(it->second);
        col.reserve(entries.size());
        for (std::size_t r = col.size(); r < entries.size(); ++r) col.push(entries[r]->second.metadata, it->first);
        ++it;
    }
}

template <typename C>
void change_row(std::map<std::string, std::shared_ptr<C>, std::less<>>& columns,
                const std::vector<const RecordEntry*>& entries, std::size_t row) {
    for (auto it = columns.begin(); it != columns.end();) {
        if (it->second->size() != entries.size() || row >= entries.size()) {
            it = columns.erase(it);
            continue;
        }
        C& col = writable(it->second);
        col.set(row, entries[row]->second.metadata, it->first);
        // A row changed to a new string leaves its old code behind. With 10 rows the limit is 84
        // codes, so the change that adds the 85th drops the column.
        it = col.outgrown() ? columns.erase(it) : std::next(it);
    }
}

// Runs after the list has shrunk, hence the expected length of one more than the list; row equal
// to entries.size() means that the last row went. The list must have moved its last entry into the
// gap, or row numbers and columns no longer agree.
template <typename C>
void remove_row(std::map<std::string, std::shared_ptr<C>, std::less<>>& columns,
                const std::vector<const RecordEntry*>& entries, std::size_t row) {
    for (auto it = columns.begin(); it != columns.end();) {
        if (it->second->size() != entries.size() + 1 || row > entries.size()) {
            it = columns.erase(it);
            continue;
        }
        C& col = writable(it->second);
        col.move_last_to(row);
        it = col.outgrown() ? columns.erase(it) : std::next(it);
    }
}

}  // namespace

bool FilterColumns::can_answer(const MetadataFilter& filter) { return columns_can_answer(filter); }

// The search by halves relies on the order compile sorted the keys into. An empty range gives
// false, so In with no usable operand matches no row.
bool RowFilter::listed(const Node& n, std::uint8_t tag, std::uint64_t payload) const noexcept {
    const Key* first = keys_.data() + n.first;
    const Key* last = first + n.count;
    if (n.count <= 8) {
        for (const Key* k = first; k != last; ++k) {
            if (k->payload == payload && k->tag == tag) return true;
        }
        return false;
    }
    const Key* it = std::lower_bound(first, last, Key{payload, tag});
    return it != last && it->payload == payload && it->tag == tag;
}

// Checks no bounds: row must be below the length of the list at compile.
bool RowFilter::eval(std::size_t node, std::size_t row) const noexcept {
    const Node& n = nodes_[node];
    switch (n.kind) {
        case K::And:
        case K::Or: {
            // And stops at the first false child and Or at the first true one, so both stop at a
            // child that differs from this flag. Without children And gives true and Or false.
            const bool all = n.kind == K::And;
            std::size_t child = node + 1;
            for (std::uint32_t c = 0; c < n.children; ++c) {
                if (eval(child, row) != all) return !all;
                // Steps over the child's whole subtree. And(Eq, Not(Gt), Lt) lies at 0 to 4 with
                // sizes 5, 1, 2, 1, 1, so its children are found at 1, 2 and 4.
                child += nodes_[child].size;
            }
            return all;
        }
        case K::Not:
            return !eval(node + 1, row);
        case K::Gt:
            return n.numbers[row] > n.threshold;
        case K::Gte:
            return n.numbers[row] >= n.threshold;
        case K::Lt:
            return n.numbers[row] < n.threshold;
        case K::Lte:
            return n.numbers[row] <= n.threshold;
        case K::Eq:
            return n.payloads[row] == n.payload && n.tags[row] == n.tag;
        case K::Ne:
            // A row without the field fails Ne as well as Eq, so Ne differs from Not(Eq), which
            // accepts that row.
            return n.tags[row] != kMissing && !(n.payloads[row] == n.payload && n.tags[row] == n.tag);
        case K::In:
            return listed(n, n.tags[row], n.payloads[row]);
        case K::NotIn:
            return n.tags[row] != kMissing && !listed(n, n.tags[row], n.payloads[row]);
        default:  // Exists
            return n.tags[row] != kMissing;
    }
}

template <typename C>
std::shared_ptr<const C> FilterColumns::column(Columns<C>& columns, const std::string& field, const List& entries) {
    // Length is the only test of a cached column, so a value changed in place must be reported
    // through row_changed, or the old one is served.
    if (auto it = columns.find(field); it != columns.end() && it->second->size() == entries.size()) {
        return it->second;
    }
    // At the limit the whole cache goes. Columns already used by the filter being compiled live on
    // through its held_.
    if (numbers_.size() + values_.size() >= kMaxColumns) clear();
    static const MetadataMap kNoMetadata;
    auto col = std::make_shared<C>();
    col->reserve(entries.size());
    // A null entry still takes a row, as one without metadata, so that row numbers stay those of
    // the list.
    for (const RecordEntry* e : entries) col->push(e ? e->second.metadata : kNoMetadata, field);
    columns[field] = col;
    return col;
}

std::optional<RowFilter> FilterColumns::compile(const MetadataFilter& filter, const List& entries) {
    if (!columns_can_answer(filter)) return std::nullopt;
    std::lock_guard<std::mutex> lk(mu_);
    if (list_ != &entries) {
        clear();
        list_ = &entries;
    }
    RowFilter out;
    // Pre-order, each node's subtree size filled in once its children are placed.
    const auto place = [&](const auto& self, const MetadataFilter& f) -> void {
        // An index, because placing children can reallocate nodes_ and would leave a reference
        // dangling. The leaf branch below may use a reference, as it adds no node.
        const std::size_t at = out.nodes_.size();
        out.nodes_.push_back({f.kind()});
        if (is_comparison(f.kind())) {
            auto col = column(numbers_, f.field(), entries);
            out.nodes_[at].threshold = f.threshold();
            out.nodes_[at].numbers = col->values.data();
            out.held_.push_back(std::move(col));
        } else if (is_equality(f.kind()) || f.kind() == K::Exists) {
            auto col = column(values_, f.field(), entries);
            RowFilter::Node& n = out.nodes_[at];
            n.tags = col->tags.data();
            n.payloads = col->payloads.data();
            if (f.kind() == K::Eq || f.kind() == K::Ne) {
                const RowFilter::Key k = col->operand(f.value());
                n.tag = k.tag;
                n.payload = k.payload;
            } else if (f.kind() == K::In || f.kind() == K::NotIn) {
                // Operands no row can equal are left out; the rest sorted, each once.
                n.first = static_cast<std::uint32_t>(out.keys_.size());
                for (const auto& v : f.values()) {
                    const RowFilter::Key k = col->operand(v);
                    if (k.tag != kNever) out.keys_.push_back(k);
                }
                // Taken after the pushes, which can reallocate keys_, and started at n.first to
                // leave the ranges of earlier nodes alone. std::unique drops only neighbours, so
                // it needs the sort: string codes 1, 0, 1 end as two keys.
                const auto begin = out.keys_.begin() + static_cast<std::ptrdiff_t>(n.first);
                std::sort(begin, out.keys_.end());
                const auto same = [](const RowFilter::Key& a, const RowFilter::Key& b) {
                    return a.payload == b.payload && a.tag == b.tag;
                };
                out.keys_.erase(std::unique(begin, out.keys_.end(), same), out.keys_.end());
                n.count = static_cast<std::uint32_t>(out.keys_.size() - n.first);
            }
            out.held_.push_back(std::move(col));
        } else {
            out.nodes_[at].children = static_cast<std::uint32_t>(f.children().size());
            for (const auto& c : f.children()) self(self, c);
        }
        out.nodes_[at].size = static_cast<std::uint32_t>(out.nodes_.size() - at);
    };
    place(place, filter);
    return out;
}

void FilterColumns::clear() noexcept {
    numbers_.clear();
    values_.clear();
}

// Needed before another list can take the same address: compile would take it for the old one and,
// at equal length, serve the old values.
void FilterColumns::forget() noexcept {
    // The database is held exclusively: no scan is making a column now.
    clear();
    list_ = nullptr;
}

// A field used in both an ordering and an equality test counts twice, once in each map.
std::size_t FilterColumns::column_count() noexcept {
    std::lock_guard<std::mutex> lk(mu_);
    return numbers_.size() + values_.size();
}

// The row updates call this with mu_ held. A change to another list drops the columns and detaches
// the cache, and the next compile ties it to the list it is given.
bool FilterColumns::keeps(const List& entries) noexcept {
    if (list_ == &entries) return true;
    clear();
    list_ = nullptr;
    return false;
}

void FilterColumns::rows_appended(const List& entries) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!keeps(entries)) return;
    append_rows(numbers_, entries);
    append_rows(values_, entries);
}

void FilterColumns::row_changed(const List& entries, std::size_t row) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!keeps(entries)) return;
    change_row(numbers_, entries, row);
    change_row(values_, entries, row);
}

// row is the record's number before the removal, while entries is the list after it.
void FilterColumns::row_removed(const List& entries, std::size_t row) {
    std::lock_guard<std::mutex> lk(mu_);
    if (!keeps(entries)) return;
    remove_row(numbers_, entries, row);
    remove_row(values_, entries, row);
}

}  // namespace corvasta
