#include "query/candidates.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <limits>
#include <mutex>

#include "index/filter_columns.h"
#include "query/admission.h"
#include "query/tuning.h"

namespace corvasta {
namespace {

using Clock = std::chrono::steady_clock;

// Rounds down, so 1999 ns counts as 1. The steady clock does not run backwards, which keeps the
// unsigned cast sound.
std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

bool key_before(const RecordEntry* a, const RecordEntry* b) { return a->first < b->first; }

// Keys to the entries they name, in key order, without repeats; keys without a record drop out.
EntryList entries_of(const ReadView& db, std::vector<RecordKey> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    EntryList out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
        auto it = db.records.find(k.view());
        // Stores the address of the element inside `db.records`, so the list is usable only as
        // long as that element stays in place.
        if (it != db.records.end()) out.push_back(&*it);
    }
    return out;
}

}  // namespace

namespace {

// The index of a scope and vector name when it is large enough to answer.
const AnnIndex* usable_index(const ReadView& db, NamespaceScope ns, std::string_view vector_name) {
    const AnnIndex* index = db.ann.find(ns, vector_name);
    return index && index->live() >= tuning::kAnnMinLivePoints ? index : nullptr;
}

std::optional<EntryList> query_index(const ReadView& db, const AnnIndex& index, const DenseVector& query,
                                     std::uint64_t pool, const EntryFilter* admit) {
    const std::uint64_t live = index.live();
    const std::uint64_t want =
        live <= tuning::kAnnAllPointsUpTo ? live : std::min(live, tuning::candidates_for_pool(pool));
    const std::uint64_t ef = std::max(db.index_config.ef_search.value_or(db.index_config.ef_construction), want);
    return ann_query(index, query, want, ef, admit);
}

AnnFilterCache::Signature signature_of(const ReadView& db, const AnnIndex& index) {
    return {db.scan_cache.generation(), index.points(), index.tombstoned(), index.segments.size(),
            index.pending.size()};
}

// The records at the sample positions of the index's points: positions spread by a
// multiplicative hash over every point (no stride that a filter on i % m could alias),
// tombstoned ones left out. Deterministic: the same index gives the same sample.
const std::vector<const RecordEntry*>& sample_of(const AnnIndex& index, AnnFilterCache::State& state) {
    std::lock_guard<std::mutex> lk(state.mu);
    if (state.sample_made) return state.sample;
    std::uint64_t total = 0;
    for (const auto& s : index.segments) total += s.points();
    const std::uint64_t samples = std::min<std::uint64_t>(total, tuning::kSelectivitySamples);
    state.sample.reserve(static_cast<std::size_t>(samples));
    for (std::uint64_t j = 0; j < samples; ++j) {
        std::uint64_t at = (j * 0x9E3779B97F4A7C15ull + 0x632BE59BD9B4E019ull) % total;
        for (const auto& s : index.segments) {
            if (at < s.points()) {
                const auto id = static_cast<std::uint32_t>(at);
                if (!s.tombstones.count(id)) state.sample.push_back(s.keys[id]);
                break;
            }
            at -= s.points();
        }
    }
    state.sample_made = true;
    return state.sample;
}

// The share of the index's live points that `admission` admits, from the sample. The filter
// is tested from columns over the sample's records when they can answer it (made once per
// state); the namespace is not looked at there: an index holds the points of its scope only.
double sampled_selectivity(const AnnIndex& index, AnnFilterCache::State& state, const Admission& admission) {
    const std::vector<const RecordEntry*>& sample = sample_of(index, state);
    if (sample.empty()) return 0.0;
    std::uint64_t admitted = 0;
    if (auto rows = state.sample_columns.compile(*admission.filter, sample)) {
        for (std::size_t r = 0; r < sample.size(); ++r) {
            admitted += rows->matches(r) && !(admission.check_expiry && sample[r]->second.is_expired(admission.now));
        }
    } else {
        for (const RecordEntry* e : sample) admitted += admission.admits(*e);
    }
    return static_cast<double>(admitted) / static_cast<double>(sample.size());
}

// Compiled tests of `filter` over every segment's points by point id, once the walks of this
// state have paid for the columns (tuning::kPointColumnTestsPerPoint); empty otherwise, or
// when columns cannot answer the filter.
std::vector<RowFilter> point_tests(const AnnIndex& index, AnnFilterCache::State& state, const MetadataFilter& filter) {
    std::vector<RowFilter> out;
    const double due = tuning::kPointColumnTestsPerPoint * static_cast<double>(index.live());
    if (static_cast<double>(state.record_tests.load(std::memory_order_relaxed)) < due) return out;
    if (!FilterColumns::can_answer(filter)) return out;
    {
        std::lock_guard<std::mutex> lk(state.mu);
        if (state.rows.empty()) {
            for (const auto& s : index.segments) {
                std::vector<const RecordEntry*> rows = s.keys;
                for (const std::uint32_t id : s.tombstones) {
                    if (id < rows.size()) rows[id] = nullptr;  // its record may be gone
                }
                state.rows.push_back(std::move(rows));
                state.columns.push_back(std::make_unique<FilterColumns>());
            }
        }
    }
    out.reserve(state.rows.size());
    for (std::size_t s = 0; s < state.rows.size(); ++s) {
        auto rows = state.columns[s]->compile(filter, state.rows[s]);
        if (!rows) return {};
        out.push_back(std::move(*rows));
    }
    return out;
}

// Admits what the exact scan will retain: live, in scope, passing the filter. With `points`
// (one compiled test per segment) a point is tested by its number; only the expiry of the
// records it admits is read from them. Counts the tests it makes from record metadata.
class AdmitForWalk final : public EntryFilter {
public:
    AdmitForWalk(Admission admission, const std::vector<RowFilter>* points)
        : admission_(admission), points_(points && !points->empty() ? points : nullptr) {}
    bool admits(const RecordEntry* e) const noexcept override {
        ++record_tests_;
        return admission_.admits(*e);
    }
    bool admits_point(std::size_t segment, std::uint32_t point, const RecordEntry* e) const noexcept override {
        if (!points_) return admits(e);
        if (!(*points_)[segment].matches(point)) return false;
        return !(admission_.check_expiry && e->second.is_expired(admission_.now));
    }
    std::uint64_t record_tests() const noexcept { return record_tests_; }

private:
    Admission admission_;
    const std::vector<RowFilter>* points_;
    mutable std::uint64_t record_tests_ = 0;  // one walk runs on one thread
};

std::string count_text(std::uint64_t n) { return std::to_string(n); }

// The beam of a filtered walk: the configured one, and at least the pool.
std::uint64_t filtered_ef(const ReadView& db, std::uint64_t pool) {
    return std::max(db.index_config.ef_search.value_or(db.index_config.ef_construction), pool);
}

// The planner's cost model, in units of one record's filter test from its metadata. A walk
// that collects its beam from a share s of the points visits about kWalkVisitsPerEf * ef / s
// of them, each costing a distance and a filter test; a scan tests every record of the scope
// (from the filter columns when they answer) and computes the distance of those that pass.
double distance_cost(const ReadView& db) {
    return 1.0 + static_cast<double>(db.dimension) / tuning::kDimensionsPerFilterTest;
}

double scan_cost(const ReadView& db, const AnnIndex& index, const MetadataFilter& filter, double share) {
    const double live = static_cast<double>(index.live());
    const double test = FilterColumns::can_answer(filter) ? tuning::kColumnTestCost : 1.0;
    return live * test + share * live * distance_cost(db);
}

double walk_cost(const ReadView& db, const AnnIndex& index, double share, std::uint64_t ef) {
    if (share <= 0.0) return std::numeric_limits<double>::infinity();
    const double live = static_cast<double>(index.live());
    const double visits = std::min(live, tuning::kWalkVisitsPerEf * static_cast<double>(ef) / share);
    return visits * (distance_cost(db) + 1.0);
}

}  // namespace

std::optional<EntryList> dense_candidates(const ReadView& db, const DenseVector& query, std::uint64_t pool,
                                          NamespaceScope ns, std::string_view vector_name) {
    const AnnIndex* index = usable_index(db, ns, vector_name);
    if (!index) return std::nullopt;
    return query_index(db, *index, query, pool, nullptr);
}

std::optional<EntryList> quantized_candidates(const ReadView& db, const DenseVector& query, std::uint64_t pool) {
    // Absent or empty codes give no answer, which lets the caller fall back to the ANN index. An
    // empty result from a search that did run still counts as an answer.
    if (!db.quantized || db.quantized->index.count() == 0) return std::nullopt;
    const std::vector<std::uint32_t> rows = db.quantized->index.search_candidates_with_metric(query, pool, db.metric);
    EntryList out;
    out.reserve(rows.size());
    for (const std::uint32_t row : rows) {
        if (row < db.quantized->entries.size()) out.push_back(db.quantized->entries[row]);
    }
    return out;
}

std::vector<RecordKey> sparse_candidates(const ReadView& db, const SparseVector& query, std::uint64_t pool,
                                         NamespaceScope ns, const GivenBm25* given) {
    std::vector<std::uint32_t> docs = db.sparse.ranked_documents(query, ns, given);
    if (docs.size() >= tuning::kSparseCutFrom) {
        const std::uint64_t cap = tuning::candidates_for_pool(pool);
        if (docs.size() > cap) docs.resize(static_cast<std::size_t>(cap));
    }
    std::vector<RecordKey> keys;
    keys.reserve(docs.size());
    for (const std::uint32_t d : docs) keys.push_back(db.sparse.doc_key(d));
    return keys;
}

std::optional<EntryList> payload_candidates(const ReadView& db, const MetadataFilter* filter, NamespaceScope ns,
                                            bool key_order) {
    // No answer here means the filter cannot be narrowed by index, not that nothing matches.
    if (!filter || db.payload.empty()) return std::nullopt;
    auto found = db.payload.candidates(*filter, ns);
    if (found && key_order) std::sort(found->begin(), found->end(), key_before);
    return found;
}

namespace {

// Where the dense candidates of a search come from.
struct DensePlan {
    std::optional<EntryList> from_index;  // graph or quantized candidates
    std::optional<EntryList> allowed;     // the payload indexes' proposal, when the plan took it
    bool allowed_is_list = false;         // the proposal is the candidate list itself
    std::string plan;
    std::string reason;
    std::optional<std::uint64_t> estimated;
};

// A filtered dense search over an index of `live` points: exact over the payload indexes'
// proposal when it is small, a filtered graph walk when enough records pass, an exact scan
// when too few pass for a walk to find them cheaply.
void plan_filtered(const ReadView& db, const AnnIndex& index, const DenseVector& query, const HybridSearchOptions& opt,
                   std::uint64_t pool, NamespaceScope ns, DensePlan& out) {
    const MetadataFilter* filter = &*opt.filter;
    Admission admission;
    admission.now = now_seconds();
    admission.ns = ns;
    admission.filter = filter;
    admission.check_expiry = db.records_with_expiry != 0;
    const std::shared_ptr<AnnFilterCache::State> state = index.filter_cache.state(signature_of(db, index));
    const std::uint64_t live = index.live();
    const double share = sampled_selectivity(index, *state, admission);
    const auto estimated = static_cast<std::uint64_t>(share * static_cast<double>(live) + 0.5);
    out.estimated = estimated;
    const std::string estimate_text = "about " + count_text(estimated) + " of " + count_text(live) +
                                      " records pass the filter (from a sample)";

    SearchPlan plan = opt.plan;
    const std::uint64_t ef = filtered_ef(db, pool);
    const double scan = scan_cost(db, index, *filter, share);
    const double walk = walk_cost(db, index, share, ef);
    if (plan == SearchPlan::Auto || plan == SearchPlan::IndexCandidates) {
        // The payload indexes first say how many records they would propose, from the sizes
        // of their sets; the proposal is made only when scoring that many costs less than the
        // plan chosen without it, so an index never makes a search slower. (The sample may
        // miss a rare value: its estimate does not decide this.)
        bool make = plan == SearchPlan::IndexCandidates;
        std::optional<std::uint64_t> at_most;
        if (!make && !db.payload.empty()) {
            at_most = db.payload.count_at_most(*filter, tuning::kExactCandidatesUpTo);
            make = at_most && *at_most <= tuning::kExactCandidatesUpTo &&
                   static_cast<double>(*at_most) * tuning::kCandidateCost < std::min(scan, walk);
        }
        if (make) out.allowed = payload_candidates(db, filter, ns, false);
        if (out.allowed) {
            out.allowed_is_list = true;
            out.plan = "index_candidates";
            out.reason = plan == SearchPlan::IndexCandidates
                             ? "forced"
                             : "the payload indexes propose " + count_text(out.allowed->size()) +
                                   " records, fewer than a scan or a walk costs to score exactly";
            return;
        }
    }
    if (plan == SearchPlan::Auto) {
        const bool walks = walk < scan;
        plan = walks ? SearchPlan::FilteredGraph : SearchPlan::ExactScan;
        out.reason = estimate_text + (walks ? ": a filtered graph walk costs less than a scan"
                                            : ": too few for a filtered graph walk, a scan costs less");
    } else {
        out.reason = "forced";
    }
    if (plan == SearchPlan::ExactScan) {
        out.plan = "exact_scan";
        return;
    }
    if (plan == SearchPlan::Graph) {
        out.plan = "graph";
        out.from_index = query_index(db, index, query, pool, nullptr);
        return;
    }
    out.plan = "filtered_graph";
    const std::vector<RowFilter> points = point_tests(index, *state, *filter);
    if (!points.empty()) out.reason += " (its points tested from filter columns)";
    const AdmitForWalk admit(admission, &points);
    // Every record the walk returns passes: it needs no more than the pool, and its beam is
    // the search's.
    const std::uint64_t want = std::min(live, std::max<std::uint64_t>(pool, 1));
    out.from_index = ann_query(index, query, want, ef, &admit);
    state->record_tests.fetch_add(admit.record_tests(), std::memory_order_relaxed);
}

DensePlan plan_dense(const ReadView& db, const DenseVector& query, const HybridSearchOptions& opt,
                     std::uint64_t pool, NamespaceScope ns) {
    DensePlan out;
    // The quantized codes answer for the default vector, whatever the namespace and filter.
    if (!opt.vector_name && opt.plan == SearchPlan::Auto) {
        out.from_index = quantized_candidates(db, query, pool);
        if (out.from_index) {
            out.plan = "quantized";
            out.reason = "the quantized codes pre-select the default vector's candidates";
            return out;
        }
    }
    const AnnIndex* index = usable_index(db, ns, opt.vector_name.value_or(""));
    if (!index) {
        out.plan = "exact_scan";
        out.reason = "no approximate index of at least " + count_text(tuning::kAnnMinLivePoints) +
                     " live points for this scope and vector";
        return out;
    }
    if (opt.filter && opt.plan != SearchPlan::Graph) {
        plan_filtered(db, *index, query, opt, pool, ns, out);
        return out;
    }
    if (opt.plan == SearchPlan::ExactScan) {
        out.plan = "exact_scan";
        out.reason = "forced";
        return out;
    }
    out.plan = "graph";
    out.reason = opt.filter ? "forced" : "no filter: the graph proposes candidates";
    out.from_index = query_index(db, *index, query, pool, nullptr);
    return out;
}

}  // namespace

Candidates gather_candidates(const ReadView& db, const DenseVector* dense, bool truncated,
                             const SparseVector* sparse, const HybridSearchOptions& opt, std::uint64_t pool,
                             NamespaceScope ns, const GivenBm25* given) {
    Candidates out;
    const auto dense_start = Clock::now();
    DensePlan dense_plan;
    if (dense && !truncated) {
        dense_plan = plan_dense(db, *dense, opt, pool, ns);
    } else if (dense) {
        dense_plan.plan = "exact_scan";
        dense_plan.reason = "a truncated query is scored over the first components of every record";
    } else {
        dense_plan.plan = "sparse";
        dense_plan.reason = "no dense query: the BM25 postings propose the candidates";
    }
    std::optional<EntryList>& from_index = dense_plan.from_index;
    out.dense_us = micros(Clock::now() - dense_start);
    out.plan = std::move(dense_plan.plan);
    out.plan_reason = std::move(dense_plan.reason);
    out.estimated_matches = dense_plan.estimated;
    if (from_index) {
        out.used_ann = true;
        out.ann_count = from_index->size();
    }

    std::vector<RecordKey> sparse_keys;
    if (sparse && !sparse->empty()) {
        const auto sparse_start = Clock::now();
        sparse_keys = sparse_candidates(db, *sparse, pool, ns, given);
        out.sparse_count = sparse_keys.size();
        out.sparse_us = micros(Clock::now() - sparse_start);
    }

    // A dense search scores the union of both lists when an index answered, and every record
    // otherwise; a sparse-only search scores its own candidates.
    if (dense) {
        if (from_index && sparse_keys.empty()) {
            // The index's own list, closest first: its entries are distinct, and the exact
            // scoring that follows does not depend on the order of its input.
            if (!from_index->empty()) out.list = std::move(*from_index);
        } else if (from_index) {
            EntryList merged = entries_of(db, std::move(sparse_keys));
            merged.insert(merged.end(), from_index->begin(), from_index->end());
            std::sort(merged.begin(), merged.end(), key_before);
            merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
            if (!merged.empty()) out.list = std::move(merged);
        } else if (dense_plan.allowed_is_list) {
            // The payload indexes' proposal, with the sparse candidates among it.
            out.list = std::move(dense_plan.allowed);
            return out;
        }
    } else {
        out.list = entries_of(db, std::move(sparse_keys));
    }

    // A plan that did not use the payload indexes narrows its candidates by them.
    // A plan the filter's estimate chose (a filtered walk, or a scan found cheaper than the
    // proposal) keeps its candidates.
    if (dense_plan.estimated && (out.plan == "filtered_graph" || out.plan == "exact_scan")) return out;
    if (auto allowed = payload_candidates(db, opt.filter ? &*opt.filter : nullptr, ns, false)) {
        if (!out.list) {
            out.list = std::move(*allowed);
        } else {
            const std::less<const RecordEntry*> by_address;
            std::sort(allowed->begin(), allowed->end(), by_address);
            std::erase_if(*out.list, [&](const RecordEntry* e) {
                return !std::binary_search(allowed->begin(), allowed->end(), e, by_address);
            });
        }
    }
    return out;
}

}  // namespace corvasta
