/*
 * Gives metadata values nested maps with value semantics, and deep equality. A nested map sits
 * behind an owning pointer and is cloned on copy, so two values never share one. Equality recurses
 * through lists and maps.
 */
#include "corvasta/metadata.h"

namespace corvasta {

MetadataValue::Boxed::Boxed(MetadataMap m) : p(std::make_unique<MetadataMap>(std::move(m))) {}
MetadataValue::Boxed::Boxed(const Boxed& o) : p(std::make_unique<MetadataMap>(*o.p)) {}
MetadataValue::Boxed& MetadataValue::Boxed::operator=(const Boxed& o) {
    // The clone is complete before the old map is freed.
    if (this != &o) p = std::make_unique<MetadataMap>(*o.p);
    return *this;
}
MetadataValue::Boxed::~Boxed() = default;
// Reading a null box yields one shared empty map and allocates nothing; the non-const overload
// creates a map to write into.
const MetadataMap& MetadataValue::Boxed::get() const {
    static const MetadataMap empty;
    return p ? *p : empty;
}
MetadataMap& MetadataValue::Boxed::get() {
    if (!p) p = std::make_unique<MetadataMap>();
    return *p;
}


bool operator==(const MetadataValue& a, const MetadataValue& b) {
    // Different alternatives are never equal: integer 1 differs from float 1.0.
    if (a.v_.index() != b.v_.index()) return false;
    switch (a.kind()) {
        case MetadataKind::String:
            return a.as_string() == b.as_string();
        case MetadataKind::Integer:
            return a.as_integer() == b.as_integer();
        case MetadataKind::Float:
            return a.as_float() == b.as_float();  // IEEE: NaN != NaN, 0.0 == -0.0
        case MetadataKind::Bool:
            return a.as_bool() == b.as_bool();
        case MetadataKind::Null:
            return true;
        case MetadataKind::List: {
            const auto& x = a.as_list();
            const auto& y = b.as_list();
            if (x.size() != y.size()) return false;
            // Order counts, and a NaN element makes a list unequal even to itself.
            for (std::size_t i = 0; i < x.size(); ++i) {
                if (!(x[i] == y[i])) return false;
            }
            return true;
        }
        case MetadataKind::Map: {
            const auto& x = a.as_map();
            const auto& y = b.as_map();
            if (x.size() != y.size()) return false;
            // Equal sizes keep j in range; pairing entries relies on both maps iterating in the
            // same key order.
            for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
                if (i->first != j->first || !(i->second == j->second)) return false;
            }
            return true;
        }
    }
    return false;
}

}  // namespace corvasta
