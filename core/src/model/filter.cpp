/*
 * Builds metadata filters as trees and evaluates them against one record's metadata. Each factory
 * sets just the fields its kind reads, and matches walks the tree: And, Or and Not pass the same
 * metadata on to their children, while the other kinds resolve a dotted path to a value and test
 * that. ElemMatch starts the walk anew for the elements of a list, with the element taking the
 * place of the record's metadata.
 */
#include "corvasta/filter.h"

#include <optional>

namespace corvasta {

// The result points into the given metadata and is valid only while that value stays in place.
// nullptr means that the path leads to no value; a stored null still gives a pointer.
const MetadataValue* resolve_dot_path(const MetadataMap& metadata, std::string_view path) {
    // The common case, a plain key, is a single lookup.
    if (path.find('.') == std::string_view::npos) {
        auto it = metadata.find(path);
        return it == metadata.end() ? nullptr : &it->second;
    }
    // A key that itself contains dots wins over nesting: if the metadata has both a key "a.b" and
    // a map "a" holding "b", the path "a.b" gives the first.
    if (auto it = metadata.find(path); it != metadata.end()) return &it->second;
    const MetadataMap* current = &metadata;
    const MetadataValue* found = nullptr;
    std::size_t start = 0;
    for (;;) {
        // The path "a.b.c" gives the segments "a", "b" and "c". A doubled or trailing dot gives an
        // empty segment, which is looked up as an empty key.
        const std::size_t dot = path.find('.', start);
        const std::string_view segment =
            path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (!current) return nullptr;  // the previous segment reached a value that is not a map
        auto it = current->find(segment);
        if (it == current->end()) return nullptr;
        found = &it->second;
        if (dot == std::string_view::npos) return found;
        // Only maps are entered, so a path such as "a.0" cannot pick an element out of a list.
        current = found->is_map() ? &found->as_map() : nullptr;
        start = dot + 1;
    }
}

// Bools and strings of digits give nothing, so range filters reject them. The conversion can round
// integers beyond 2^53, and neighbouring large values may then compare as equal.
std::optional<double> comparable_number(const MetadataValue& v) {
    if (v.is_integer()) return static_cast<double>(v.as_integer());
    if (v.is_float()) return v.as_float();
    return std::nullopt;
}

MetadataFilter MetadataFilter::eq(std::string field, MetadataValue value) {
    MetadataFilter f(Kind::Eq);
    f.field_ = std::move(field);
    f.value_ = std::move(value);
    return f;
}

MetadataFilter MetadataFilter::ne(std::string field, MetadataValue value) {
    // Ne reads the same two fields as Eq, so only the kind has to be changed afterwards.
    MetadataFilter f = eq(std::move(field), std::move(value));
    f.kind_ = Kind::Ne;
    return f;
}

MetadataFilter MetadataFilter::in(std::string field, std::vector<MetadataValue> values) {
    MetadataFilter f(Kind::In);
    f.field_ = std::move(field);
    f.values_ = std::move(values);
    return f;
}

MetadataFilter MetadataFilter::not_in(std::string field, std::vector<MetadataValue> values) {
    MetadataFilter f = in(std::move(field), std::move(values));
    f.kind_ = Kind::NotIn;
    return f;
}

MetadataFilter MetadataFilter::contains(std::string field, std::string needle) {
    MetadataFilter f(Kind::Contains);
    f.field_ = std::move(field);
    f.needle_ = std::move(needle);
    return f;
}

MetadataFilter MetadataFilter::gt(std::string field, double threshold) {
    MetadataFilter f(Kind::Gt);
    f.field_ = std::move(field);
    f.threshold_ = threshold;
    return f;
}

MetadataFilter MetadataFilter::gte(std::string field, double threshold) {
    // The other three range filters start from this one too, as all four read just field_ and
    // threshold_.
    MetadataFilter f = gt(std::move(field), threshold);
    f.kind_ = Kind::Gte;
    return f;
}

MetadataFilter MetadataFilter::lt(std::string field, double threshold) {
    MetadataFilter f = gt(std::move(field), threshold);
    f.kind_ = Kind::Lt;
    return f;
}

MetadataFilter MetadataFilter::lte(std::string field, double threshold) {
    MetadataFilter f = gt(std::move(field), threshold);
    f.kind_ = Kind::Lte;
    return f;
}

MetadataFilter MetadataFilter::exists(std::string field) {
    MetadataFilter f(Kind::Exists);
    f.field_ = std::move(field);
    return f;
}

MetadataFilter MetadataFilter::size(std::string field, std::size_t count) {
    MetadataFilter f(Kind::Size);
    f.field_ = std::move(field);
    f.count_ = count;
    return f;
}

MetadataFilter MetadataFilter::elem_match(std::string field, MetadataFilter inner) {
    MetadataFilter f(Kind::ElemMatch);
    f.field_ = std::move(field);
    f.children_.push_back(std::move(inner));
    return f;
}

MetadataFilter MetadataFilter::negate(MetadataFilter inner) {
    MetadataFilter f(Kind::Not);
    f.children_.push_back(std::move(inner));
    return f;
}

// An empty list of children matches every record, because no child can fail.
MetadataFilter MetadataFilter::all_of(std::vector<MetadataFilter> children) {
    MetadataFilter f(Kind::And);
    f.children_ = std::move(children);
    return f;
}

// An empty list of children matches no record, because no child can succeed.
MetadataFilter MetadataFilter::any_of(std::vector<MetadataFilter> children) {
    MetadataFilter f(Kind::Or);
    f.children_ = std::move(children);
    return f;
}

bool MetadataFilter::matches(const MetadataMap& metadata) const {
    // Leading Nots are stripped and counted; an even number cancels out.
    const MetadataFilter* f = this;
    bool invert = false;
    // A loop keeps a long chain of Nots from using up stack. Negating an Eq is not the same as Ne:
    // for a missing field the negated Eq is true, while Ne is false.
    while (f->kind_ == Kind::Not) {
        invert = !invert;
        f = &f->children_.front();
    }
    return f->matches_variant(metadata) != invert;
}

bool MetadataFilter::matches_variant(const MetadataMap& metadata) const {
    switch (kind_) {
        case Kind::And:
            for (const auto& c : children_) {
                if (!c.matches(metadata)) return false;
            }
            return true;
        case Kind::Or:
            for (const auto& c : children_) {
                if (c.matches(metadata)) return true;
            }
            return false;
        case Kind::Not:
            return !children_.front().matches(metadata);
        default:
            break;
    }
    // Every field variant is false when its path resolves to nothing (Ne and NotIn too).
    const MetadataValue* v = resolve_dot_path(metadata, field_);
    if (!v) return false;
    switch (kind_) {
        case Kind::Eq:
            // Equality is strict about the type: Integer 5 does not equal Float 5.0, although Gte
            // with threshold 5 accepts both.
            return *v == value_;
        case Kind::Ne:
            return !(*v == value_);
        // The value is compared as a whole, so a list value is not searched for its members. With
        // no values_ In is false, and NotIn is true as long as the field exists.
        case Kind::In:
            for (const auto& x : values_) {
                if (*v == x) return true;
            }
            return false;
        case Kind::NotIn:
            for (const auto& x : values_) {
                if (*v == x) return false;
            }
            return true;
        case Kind::Contains:
            // An empty needle is found in any string, but a value of another type still fails.
            return v->is_string() && v->as_string().find(needle_) != std::string::npos;
        case Kind::Gt:
        case Kind::Gte:
        case Kind::Lt:
        case Kind::Lte: {
            // A NaN on either side makes all four comparisons false.
            const auto n = comparable_number(*v);
            if (!n) return false;
            switch (kind_) {
                case Kind::Gt:
                    return *n > threshold_;
                case Kind::Gte:
                    return *n >= threshold_;
                case Kind::Lt:
                    return *n < threshold_;
                default:
                    return *n <= threshold_;
            }
        }
        // The path has resolved by now, and a stored null counts as existing.
        case Kind::Exists:
            return true;
        case Kind::ElemMatch: {
            if (!v->is_list()) return false;
            // Each element is tested alone, so an inner And must hold in full for a single
            // element. For [3, 12] and an inner Gt on "_" with threshold 10, 3 fails and 12
            // matches. An empty list never matches.
            const MetadataFilter& inner = children_.front();
            for (const auto& element : v->as_list()) {
                if (element.is_map()) {
                    if (inner.matches(element.as_map())) return true;
                } else {
                    // Scalars are addressed through the pseudo-field "_".
                    const MetadataMap wrapped{{"_", element}};
                    if (inner.matches(wrapped)) return true;
                }
            }
            return false;
        }
        case Kind::Size:
            return v->is_list() && v->as_list().size() == count_;
        default:
            return false;
    }
}

}  // namespace corvasta
