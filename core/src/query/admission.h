// Whether a record takes part in a read: not expired, in the scope, passing the filter.
// Listing, counting and scanning all admit records by this one rule.
#pragma once

#include "corvasta/filter.h"
#include "corvasta/record.h"

namespace corvasta {

struct Admission {
    double now = 0.0;
    NamespaceScope ns;                       // absent: every namespace
    const MetadataFilter* filter = nullptr;  // absent: no filter
    // Whether expiry must be looked at (a scan knows when no record has an expiry).
    bool check_expiry = true;

    bool admits(const RecordEntry& e) const {
        if (check_expiry && e.second.is_expired(now)) return false;
        if (ns && e.first.ns != *ns) return false;
        return !filter || filter->matches(e.second.metadata);
    }
    // Whether admits() can refuse anything at all.
    bool checks_anything() const noexcept { return check_expiry || ns.has_value() || filter != nullptr; }
};

}  // namespace corvasta
