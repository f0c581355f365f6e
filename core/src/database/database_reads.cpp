// The read operations of Database: each borrows a view of the state and hands it to the
// query layer.
#include "corvasta/database.h"
#include "database/db_state.h"
#include "query/hybrid_search.h"
#include "query/retrieval.h"

namespace corvasta {

const Record* Database::get_in_namespace(std::string_view ns, std::string_view id) const {
    // The lookup runs on a view built for this call. The view borrows the state and copies no
    // records, so it must not outlive a change to the database. There is no open check here:
    // close() clears the record map, so reads on a closed database run over an empty one.
    return find_record(st_->view(), ns, id);
}

std::vector<const Record*> Database::list(NamespaceScope ns, const MetadataFilter* filter, std::size_t limit,
                                          std::size_t offset) const {
    return list_records(st_->view(), ns, filter, limit, offset);
}

CursorPage Database::list_cursor(NamespaceScope ns, const MetadataFilter* filter, std::size_t limit,
                                 const std::optional<std::string>& cursor) const {
    CursorPage out;
    // A limit of 0 means a page of 100 here, whereas list() hands its limit on unchanged.
    // page_records returns the page and fills next_cursor through its last argument.
    out.records = page_records(st_->view(), ns, filter, limit == 0 ? 100 : limit, cursor, out.next_cursor);
    return out;
}

std::size_t Database::count_filtered(NamespaceScope ns, const MetadataFilter* filter) const {
    return count_records(st_->view(), ns, filter);
}

// Works from the record map alone, so no index or scan cache is involved.
std::vector<std::string> Database::namespaces() const { return namespaces_of(st_->records); }

namespace {

// Both public searches end here; they differ only in the scope. Unlike the plain reads, a search
// on a closed database is an error, not an empty result.
Result<SearchOutcome> search(const DbState& db, const DenseVector* dense, const SparseVector* sparse,
                             HybridSearchOptions options, NamespaceScope ns) {
    if (!db.is_open()) return CorvastaError::closed();
    CV_ASSIGN(SearchOutcome out, hybrid_search(db.view(), dense, sparse, std::move(options), ns));
    // The view carries neither of these two values, so they are added after the query has run. The
    // replay count drops to 0 once compaction has written a snapshot.
    out.wal_entries_replayed = db.replayed_wal_entries;
    out.ann_loaded_from_disk = db.ann_loaded_from_disk;
    return out;
}

}  // namespace

Result<SearchOutcome> Database::hybrid_search_in_namespace_with_stats(std::string_view ns, const DenseVector* dense,
                                                                      const SparseVector* sparse,
                                                                      HybridSearchOptions options) const {
    return search(*st_, dense, sparse, std::move(options), ns);
}

Result<SearchOutcome> Database::hybrid_search_all_namespaces_with_stats(const DenseVector* dense,
                                                                        const SparseVector* sparse,
                                                                        HybridSearchOptions options) const {
    // An absent scope spans all namespaces, while an empty name would still select the one
    // namespace so named.
    return search(*st_, dense, sparse, std::move(options), std::nullopt);
}

}  // namespace corvasta
