// Fetching, listing, paging and counting records.
#include <algorithm>
#include <set>

#include "corvasta/database.h"
#include "storage/db_state.h"

namespace corvasta {
namespace {

bool admitted(const Record& r, double now, NamespaceScope ns, const MetadataFilter* filter) {
    if (r.is_expired(now)) return false;
    if (ns && r.ns != *ns) return false;
    return !filter || filter->matches(r.metadata);
}

// The records a payload index proposes for a filter, in key order; nothing when no index
// can answer the filter. Every candidate is still checked against the whole filter.
std::optional<std::vector<const RecordEntry*>> indexed_candidates(const DbState& db, NamespaceScope ns,
                                                                  const MetadataFilter* filter) {
    if (!filter || db.payload.empty()) return std::nullopt;
    auto found = db.payload.candidates(*filter, ns);
    if (!found) return std::nullopt;
    std::sort(found->begin(), found->end(), [](auto a, auto b) { return a->first < b->first; });
    return found;
}

}  // namespace

const Record* Database::get_in_namespace(std::string_view ns, std::string_view id) const {
    auto it = st_->records.find(RecordKeyView{ns, id});
    if (it == st_->records.end() || it->second.is_expired(now_seconds())) return nullptr;
    return &it->second;
}

std::vector<const Record*> Database::list(NamespaceScope ns, const MetadataFilter* filter,
                                          std::size_t limit, std::size_t offset) const {
    const double now = now_seconds();
    std::vector<const Record*> out;
    std::size_t skipped = 0;
    auto visit = [&](const Record& r) {
        if (!admitted(r, now, ns, filter)) return true;
        if (skipped < offset) {
            ++skipped;
            return true;
        }
        out.push_back(&r);
        return limit == 0 || out.size() < limit;
    };
    if (auto candidates = indexed_candidates(*st_, ns, filter)) {
        for (const RecordEntry* e : *candidates) {
            if (!visit(e->second)) break;
        }
    } else {
        for (const auto& [key, r] : st_->records) {
            if (!visit(r)) break;
        }
    }
    return out;
}

CursorPage Database::list_cursor(NamespaceScope ns, const MetadataFilter* filter, std::size_t limit,
                                 const std::optional<std::string>& cursor) const {
    const std::size_t page = limit == 0 ? 100 : limit;
    const double now = now_seconds();
    auto it = st_->records.begin();
    if (cursor) {
        // namespace NUL id; a cursor without NUL is an id in the default namespace.
        const std::string_view c = *cursor;
        const auto nul = c.find('\0');
        const RecordKeyView after = nul == std::string_view::npos
                                        ? RecordKeyView{std::string_view(), c}
                                        : RecordKeyView{c.substr(0, nul), c.substr(nul + 1)};
        it = st_->records.upper_bound(after);
    }
    CursorPage out;
    for (; it != st_->records.end() && out.records.size() <= page; ++it) {
        if (admitted(it->second, now, ns, filter)) out.records.push_back(&it->second);
    }
    if (out.records.size() > page) {
        out.records.pop_back();
        const Record& last = *out.records.back();
        std::string next = last.ns;
        next.push_back('\0');
        next += last.id;
        out.next_cursor = std::move(next);
    }
    return out;
}

std::size_t Database::count_filtered(NamespaceScope ns, const MetadataFilter* filter) const {
    const double now = now_seconds();
    std::size_t n = 0;
    if (auto candidates = indexed_candidates(*st_, ns, filter)) {
        for (const RecordEntry* e : *candidates) n += admitted(e->second, now, ns, filter);
        return n;
    }
    for (const auto& [key, r] : st_->records) n += admitted(r, now, ns, filter);
    return n;
}

std::vector<std::string> Database::namespaces() const {
    std::vector<std::string> out;
    const RecordMap& records = st_->records;
    auto it = records.begin();
    while (it != records.end()) {
        out.push_back(it->first.ns);
        // The first key of the next namespace: the smallest string above ns is ns + NUL.
        std::string successor = it->first.ns;
        successor.push_back('\0');
        it = records.lower_bound(RecordKeyView{successor, std::string_view()});
    }
    return out;
}

std::optional<std::vector<RecordKey>> merge_candidate_keys(const std::vector<RecordKey>& first,
                                                           const std::vector<RecordKey>& second) {
    std::set<RecordKey> merged(first.begin(), first.end());
    merged.insert(second.begin(), second.end());
    if (merged.empty()) return std::nullopt;
    return std::vector<RecordKey>(merged.begin(), merged.end());
}

}  // namespace corvasta
