// Boolean expressions over a record's metadata.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvasta/metadata.h"

namespace corvasta {

// Looks a dot path up in a metadata map. A literal top-level key equal to the whole path
// wins; otherwise the path is split at every '.' (empty segments included) and followed
// through nested maps. Returns nullptr when nothing is found.
const MetadataValue* resolve_dot_path(const MetadataMap& metadata, std::string_view path);

// The number the comparisons (Gt, Gte, Lt, Lte) read from a value: integers and floats;
// nothing for any other kind. Indexes and caches that answer comparisons use it too.
std::optional<double> comparable_number(const MetadataValue& v);

class MetadataFilter {
public:
    enum class Kind : std::uint8_t {
        Eq,
        Ne,
        In,
        NotIn,
        Contains,
        Gt,
        Gte,
        Lt,
        Lte,
        Exists,
        ElemMatch,
        Size,
        Not,
        And,
        Or,
    };

    static MetadataFilter eq(std::string field, MetadataValue value);
    static MetadataFilter ne(std::string field, MetadataValue value);
    static MetadataFilter in(std::string field, std::vector<MetadataValue> values);
    static MetadataFilter not_in(std::string field, std::vector<MetadataValue> values);
    static MetadataFilter contains(std::string field, std::string needle);
    static MetadataFilter gt(std::string field, double threshold);
    static MetadataFilter gte(std::string field, double threshold);
    static MetadataFilter lt(std::string field, double threshold);
    static MetadataFilter lte(std::string field, double threshold);
    static MetadataFilter exists(std::string field);
    static MetadataFilter size(std::string field, std::size_t count);
    // ElemMatch: some element of the list at `field` satisfies `inner`. Map elements are
    // tested as maps; any other element as the one-entry map {"_": element}.
    static MetadataFilter elem_match(std::string field, MetadataFilter inner);
    // Not: wraps a filter, taking ownership of it.
    static MetadataFilter negate(MetadataFilter inner);
    static MetadataFilter all_of(std::vector<MetadataFilter> children);  // And
    static MetadataFilter any_of(std::vector<MetadataFilter> children);  // Or

    // The verdict on one record's metadata. Never fails: type mismatches do not match.
    bool matches(const MetadataMap& metadata) const;

    Kind kind() const noexcept { return kind_; }
    // The field path of the field variants.
    const std::string& field() const noexcept { return field_; }
    // Eq / Ne value.
    const MetadataValue& value() const noexcept { return value_; }
    // In / NotIn values.
    const std::vector<MetadataValue>& values() const noexcept { return values_; }
    // Contains needle.
    const std::string& needle() const noexcept { return needle_; }
    // Gt / Gte / Lt / Lte threshold.
    double threshold() const noexcept { return threshold_; }
    // Size count.
    std::size_t count() const noexcept { return count_; }
    // The single child of Not and ElemMatch, the members of And and Or.
    const std::vector<MetadataFilter>& children() const noexcept { return children_; }

private:
    explicit MetadataFilter(Kind kind) : kind_(kind) {}
    bool matches_variant(const MetadataMap& metadata) const;

    Kind kind_;
    std::string field_;
    MetadataValue value_;
    std::vector<MetadataValue> values_;
    std::string needle_;
    double threshold_ = 0.0;
    std::size_t count_ = 0;
    std::vector<MetadataFilter> children_;
};

}  // namespace corvasta
