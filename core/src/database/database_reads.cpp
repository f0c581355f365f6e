// The read operations of Database: each borrows a view of the state and hands it to the
// query layer.
#include "corvasta/database.h"

#include <sys/stat.h>

#include <new>

#include "base/thread_pool.h"
#include "database/compaction.h"
#include "database/db_state.h"
#include "query/hybrid_search.h"
#include "query/multi_vector_search.h"
#include "query/retrieval.h"

namespace corvasta {
namespace {

// Seconds since the file at `path` was last written (0 when it cannot be told).
double seconds_since_modified(const std::string& path) {
    // Value-initialised, so every field starts at zero before stat fills it in.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return 0;
    // The whole seconds and the nanoseconds are joined into one fractional value: 5 s and
    // 250,000,000 ns give 5.25, in the same unit that now_seconds() is used with below.
    const double modified = static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) * 1e-9;
    const double age = now_seconds() - modified;
    // A modification time ahead of the clock would give a negative age, so it is reported as 0,
    // the same value as for a file that cannot be examined.
    return age > 0 ? age : 0;
}

}  // namespace

std::optional<Record> Database::get_in_namespace(std::string_view ns, std::string_view id) const {
    return find_record(st_->view(), ns, id);
}

std::span<const float> Database::vector_of(const RecordEntry& e) const noexcept { return st_->vector_of(e); }

std::vector<Record> Database::list(NamespaceScope ns, const MetadataFilter* filter, std::size_t limit,
                                          std::size_t offset) const {
    return list_records(st_->view(), ns, filter, limit, offset);
}

// A limit of 0 means the default page of 100 records, not an empty page. The call that returns the
// records also gets out.next_cursor, the place for the cursor of the following page.
CursorPage Database::list_cursor(NamespaceScope ns, const MetadataFilter* filter, std::size_t limit,
                                 const std::optional<std::string>& cursor) const {
    CursorPage out;
    out.records = page_records(st_->view(), ns, filter, limit == 0 ? 100 : limit, cursor, out.next_cursor);
    return out;
}

std::size_t Database::count_filtered(NamespaceScope ns, const MetadataFilter* filter) const {
    return count_records(st_->view(), ns, filter);
}

std::vector<std::string> Database::namespaces() const { return namespaces_of(st_->records); }

// Gathers the report in one pass over the records, then adds the settings and log figures kept in
// the state. A closed database or a failure of files() returns an error in place of a partly
// filled report.
Result<DatabaseInfo> Database::info() const {
    CV_TRY(check_open());
    DatabaseInfo out;
    out.path = path();
    out.read_only = read_only();
    out.dimension = dimension();
    out.metric = metric();
    // The clock is read once, so that all records are judged against the same moment.
    const double now = now_seconds();
    for (const auto& [key, r] : records()) {
        if (r.is_expired(now)) {
            ++out.expired_records;
            // An expired record counts only as expired. With 10 records of which 3 have expired,
            // records is 7, the namespace counts add up to 7, and a namespace holding only expired
            // records is not listed.
            continue;
        }
        ++out.records;
        ++out.namespaces[key.ns];
        for (const auto& [name, v] : r.vectors()) out.named_vectors.insert(name);
        for (const auto& [space, tokens] : r.multi_vectors()) out.multi_vector_spaces.insert(space);
    }
    out.payload_indexes = list_indexes();
    out.quantization = quantization_config();
    out.wal_sync_mode = wal_sync_mode();
    out.pending_log_operations = pending_log_operations();
    out.log_bytes = log_bytes(*st_);
    // Measured from the snapshot file at path. The log is a separate file, so appending to it does
    // not reset this age.
    out.seconds_since_checkpoint = seconds_since_modified(st_->path);
    CV_ASSIGN(out.files, files());
    out.open_report = open_report();
    return out;
}

Result<std::vector<MultiVectorSearchResult>> Database::search_multi_vector(
    std::string_view space, const std::vector<DenseVector>& query_tokens, const MultiVectorSearchOptions& options) const {
    CV_TRY(check_open());
    // The qualification is needed: inside this member an unqualified search_multi_vector would
    // find the member itself and hide the free function.
    return corvasta::search_multi_vector(st_->view(), space, query_tokens, options);
}

namespace {

// Runs one query on a view the caller already holds, which lets search_batch share a single view
// among its queries. The two figures added to the outcome live in DbState and are not part of
// ReadView, hence the separate db parameter.
Result<SearchOutcome> search_view(const DbState& db, const ReadView& view, const DenseVector* dense,
                                  const SparseVector* sparse, HybridSearchOptions options, NamespaceScope ns) {
    CV_ASSIGN(SearchOutcome out, hybrid_search(view, dense, sparse, std::move(options), ns));
    out.wal_entries_replayed = db.replayed_wal_entries;
    out.ann_loaded_from_disk = db.ann_loaded_from_disk;
    return out;
}

Result<SearchOutcome> search(const DbState& db, const DenseVector* dense, const SparseVector* sparse,
                             HybridSearchOptions options, NamespaceScope ns) {
    if (!db.is_open()) return CorvastaError::closed();
    // The temporary view lives until search_view returns. It borrows from db, so nothing may
    // change the state during the call.
    return search_view(db, db.view(), dense, sparse, std::move(options), ns);
}

// The checks of a search's options that do not depend on its query (the texts of the same
// checks of hybrid_search), made once for a batch so that their errors name no query.
Status check_shared_options(const HybridSearchOptions& opt, std::uint64_t dimension) {
    // The full dimension is allowed: with dimension 768, a truncate_dim of 768 passes, while 0 and
    // 769 are refused.
    if (opt.truncate_dim) {
        if (*opt.truncate_dim == 0) return CorvastaError::invalid_format("truncate_dim must be greater than zero");
        if (*opt.truncate_dim > dimension) return CorvastaError::dimension_mismatch(dimension, *opt.truncate_dim);
    }
    // Written as a negated range test so that NaN, which fails both comparisons, is refused as
    // well. Both 0.0 and 1.0 are accepted.
    if (opt.mmr_lambda && !(*opt.mmr_lambda >= 0.0f && *opt.mmr_lambda <= 1.0f)) {
        return CorvastaError::invalid_format("mmr_lambda must be between 0.0 and 1.0");
    }
    // An absent name passes; only a name that is given but empty is an error.
    if (opt.vector_name && opt.vector_name->empty()) {
        return CorvastaError::invalid_format("vector_name must not be empty");
    }
    return {};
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
    // An empty scope stands for all namespaces.
    return search(*st_, dense, sparse, std::move(options), std::nullopt);
}

Result<SparseStatistics> Database::sparse_statistics(const std::vector<std::string>& terms) const {
    if (!st_->is_open()) return CorvastaError::closed();
    // The sparse index follows every write, so it is read directly with no refresh first.
    return st_->sparse.statistics(terms);
}

// Runs the queries in parallel and returns their outcomes in the order of the queries, or one
// error for the whole batch. The shared options are checked before any query starts, so bad
// options fail even when the list of queries is empty.
Result<std::vector<SearchOutcome>> Database::search_batch(const std::vector<DenseVector>& queries,
                                                          const HybridSearchOptions& options,
                                                          NamespaceScope ns) const {
    if (!st_->is_open()) return CorvastaError::closed();
    // One view serves all the tasks, which only read through it.
    const ReadView view = st_->view();
    CV_TRY(check_shared_options(options, view.dimension));
    // One slot per query, empty until its task fills it. Tasks write to different slots and the
    // vector is never resized, so no lock is needed; the loop after parallel_for relies on every
    // slot being filled by then.
    std::vector<std::optional<Result<SearchOutcome>>> done(queries.size());
    // One query per task: each runs whole on one thread (its own scans, if any, inline).
    shared_pool().parallel_for(queries.size(), 1, [&](std::size_t begin, std::size_t end) {
        for (std::size_t i = begin; i < end; ++i) {
            try {
                // Dense search only, as no sparse vector is passed. The options are taken by
                // value, so each query works on its own copy.
                done[i].emplace(search_view(*st_, view, &queries[i], nullptr, options, ns));
            } catch (const std::bad_alloc&) {
                // Running out of memory becomes the error of this query, so the exception does not
                // leave the task.
                done[i].emplace(CorvastaError::io("out of memory while searching"));
            }
        }
    });
    std::vector<SearchOutcome> out;
    out.reserve(queries.size());
    for (std::size_t i = 0; i < done.size(); ++i) {
        // Slots are read in query order, so the lowest failing index is reported whichever task
        // finished first: if queries 2 and 5 fail, the error names queries[2]. The outcomes of the
        // other queries are then dropped.
        if (!done[i]->ok()) return std::move(*done[i]).error().with_context("queries[" + std::to_string(i) + "]");
        out.push_back(std::move(*done[i]).value());
    }
    return out;
}

}  // namespace corvasta
