/*
 * Reads records out of a borrowed view for lookups, listings, pages and counts. The scans build
 * one Admission from the current time, the scope and the filter, so every entry of a call is
 * judged at the same instant. Listing and counting walk the set from payload_candidates, or the
 * whole map when it gives no set, while paging seeks to its cursor in the map. Records leave as
 * copies through stored_record, which joins an entry with its arena vector.
 */
#include "query/retrieval.h"

#include "query/admission.h"
#include "query/candidates.h"

namespace corvasta {

Record stored_record(const ReadView& db, const RecordEntry& e) { return e.second.to_record(e.first, db.arena.vector_of(&e)); }

std::optional<Record> find_record(const ReadView& db, std::string_view ns, std::string_view id) {
    auto it = db.records.find(RecordKeyView{ns, id});
    if (it == db.records.end() || it->second.is_expired(now_seconds())) return std::nullopt;
    return stored_record(db, *it);
}

std::vector<Record> list_records(const ReadView& db, NamespaceScope ns, const MetadataFilter* filter,
                                 std::size_t limit, std::size_t offset) {
    const Admission admission{now_seconds(), ns, filter};
    std::vector<Record> out;
    std::size_t skipped = 0;
    // Returns false to stop the walk. Only admitted records use up the offset: with offset 2 and
    // limit 3, two are skipped, three copied, and the third copy ends it.
    auto visit = [&](const RecordEntry& e) {
        if (!admission.admits(e)) return true;
        if (skipped < offset) {
            ++skipped;
            return true;
        }
        out.push_back(stored_record(db, e));
        return limit == 0 || out.size() < limit;
    };
    if (auto candidates = payload_candidates(db, filter, ns, true)) {
        for (const RecordEntry* e : *candidates) {
            if (!visit(*e)) break;
        }
    } else {
        for (const RecordEntry& e : db.records) {
            if (!visit(e)) break;
        }
    }
    return out;
}

std::vector<Record> page_records(const ReadView& db, NamespaceScope ns, const MetadataFilter* filter,
                                        std::size_t page, const std::optional<std::string>& cursor,
                                        std::optional<std::string>& next_cursor) {
    const Admission admission{now_seconds(), ns, filter};
    auto it = db.records.begin();
    if (cursor) {
        const std::string_view c = *cursor;
        const auto nul = c.find('\0');
        const RecordKeyView after = nul == std::string_view::npos
                                        ? RecordKeyView{std::string_view(), c}
                                        : RecordKeyView{c.substr(0, nul), c.substr(nul + 1)};
        // Strictly after the cursor key, so paging continues even if that record has since been
        // removed.
        it = db.records.upper_bound(after);
    }
    std::vector<const RecordEntry*> found;
    // Gathers up to one record beyond the page, purely to learn whether more follow.
    for (; it != db.records.end() && found.size() <= page; ++it) {
        if (admission.admits(*it)) found.push_back(&*it);
    }
    next_cursor.reset();
    std::vector<Record> out;
    // With page 2 and three found, the third is dropped and the cursor names the second, so the
    // next call starts at the third.
    if (found.size() > page) {
        found.pop_back();
        const RecordKey& last = found.back()->first;
        std::string next = last.ns;
        next.push_back('\0');
        next += last.id;
        next_cursor = std::move(next);
    }
    out.reserve(found.size());
    for (const RecordEntry* e : found) out.push_back(stored_record(db, *e));
    return out;
}

std::size_t count_records(const ReadView& db, NamespaceScope ns, const MetadataFilter* filter) {
    const Admission admission{now_seconds(), ns, filter};
    std::size_t n = 0;
    if (auto candidates = payload_candidates(db, filter, ns, false)) {
        // Candidates still go through admits, so one that fails the check adds nothing.
        for (const RecordEntry* e : *candidates) n += admission.admits(*e);
        return n;
    }
    for (const RecordEntry& e : db.records) n += admission.admits(e);
    return n;
}

std::vector<std::string> namespaces_of(const RecordMap& records) {
    std::vector<std::string> out;
    auto it = records.begin();
    while (it != records.end()) {
        out.push_back(it->first.ns);
        // The first key of the next namespace: the smallest string above ns is ns + NUL.
        std::string successor = it->first.ns;
        successor.push_back('\0');
        // Jumps over the remaining ids of this namespace, costing one map search per namespace
        // rather than a step per record.
        it = records.lower_bound(RecordKeyView{successor, std::string_view()});
    }
    return out;
}

}  // namespace corvasta
