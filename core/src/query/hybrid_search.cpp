// The front half of a hybrid search: validation, candidate gathering and exact scoring.
#include <algorithm>
#include <chrono>
#include <limits>

#include "corvasta/database.h"
#include "index/thread_pool.h"
#include "query/dense_candidates.h"
#include "query/scored.h"
#include "storage/db_state.h"

namespace corvasta {
namespace {

using Clock = std::chrono::steady_clock;

std::uint64_t micros(Clock::duration d) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(d).count());
}

std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

struct Validated {
    std::uint64_t effective_dimension = 0;
    bool truncated = false;
};

Result<Validated> validate(const DbState& db, const DenseVector* dense, const SparseVector* sparse,
                           const HybridSearchOptions& opt) {
    if (!db.is_open()) return CorvastaError::closed();
    Validated v;
    if (dense) {
        const std::uint64_t len = dense->size();
        if (len == 0) return CorvastaError::invalid_format("query vector must not be empty");
        if (len > db.dimension) return CorvastaError::dimension_mismatch(db.dimension, len);
        if (opt.truncate_dim) {
            const std::uint64_t t = *opt.truncate_dim;
            if (t == 0) return CorvastaError::invalid_format("truncate_dim must be greater than zero");
            if (t > db.dimension) return CorvastaError::dimension_mismatch(db.dimension, t);
            if (t > len) {
                return CorvastaError::invalid_format("truncate_dim (" + std::to_string(t) +
                                                     ") cannot exceed query vector length (" +
                                                     std::to_string(len) + ")");
            }
            v.effective_dimension = t;
        } else {
            if (len != db.dimension) return CorvastaError::dimension_mismatch(db.dimension, len);
            v.effective_dimension = db.dimension;
        }
        const auto kind = db.metric.kind();
        if (kind == DistanceMetric::Kind::Cosine || kind == DistanceMetric::Kind::DotProduct) {
            float sum = 0.0f;
            for (const float x : *dense) sum += x * x;
            if (sum == 0.0f) {
                return CorvastaError::invalid_format(
                    "query vector has zero norm; cosine/dot-product similarity is undefined");
            }
        }
        v.truncated = v.effective_dimension < db.dimension;
    } else if (!sparse) {
        return CorvastaError::invalid_format("search requires a dense query, a sparse query, or both");
    }
    if (opt.mmr_lambda && !(*opt.mmr_lambda >= 0.0f && *opt.mmr_lambda <= 1.0f)) {
        return CorvastaError::invalid_format("mmr_lambda must be between 0.0 and 1.0");
    }
    if (opt.vector_name && opt.vector_name->empty()) {
        return CorvastaError::invalid_format("vector_name must not be empty");
    }
    return v;
}

// Per-query BM25 statistics, looked up once instead of once per record.
struct SparseScorer {
    struct Term {
        const std::string* term;
        float query_weight;
        std::size_t df;
    };
    const SparseIndex* index = nullptr;
    std::vector<Term> terms;

    SparseScorer(const SparseIndex& idx, const SparseVector& query) : index(&idx) {
        terms.reserve(query.size());
        for (const auto& [term, w] : query) {
            const auto* p = idx.postings(term);
            terms.push_back({&term, w, p ? p->size() : 0});
        }
    }

    // bm25_score of a record: the record's own weights, the index's statistics.
    float score(const Record& r) const {
        float sum = 0.0f;
        bool have_length = false;
        float dl = 0.0f;
        for (const auto& t : terms) {
            auto it = r.sparse.find(*t.term);
            if (it == r.sparse.end() || it->second <= 0.0f) continue;
            if (!have_length) {
                dl = index->length_of(r.key_view());
                have_length = true;
            }
            sum += t.query_weight * index->term_score(t.df, dl, it->second);
        }
        return sum;
    }
};

struct Scorer {
    const HybridSearchOptions& opt;
    DistanceMetric metric;
    const DenseVector* dense;
    std::uint64_t effective_dimension;
    const SparseScorer* sparse;

    static const DenseVector* vector_named(const Record& r, std::string_view name) {
        if (name.empty()) return &r.vector;
        auto it = r.vectors.find(name);
        return it == r.vectors.end() ? nullptr : &it->second;
    }

    float pair(const DenseVector& q, const DenseVector& v) const {
        std::size_t n = std::min(q.size(), v.size());
        if (dense) n = std::min<std::size_t>(n, effective_dimension);
        return metric.score(q.data(), n, v.data(), n);
    }

    float dense_score(const Record& r) const {
        if (!opt.query_vectors.empty()) {
            float sum = 0.0f;
            for (const auto& [name, qw] : opt.query_vectors) {
                if (const DenseVector* v = vector_named(r, name)) sum += qw.second * pair(qw.first, *v);
            }
            return sum;
        }
        if (!dense) return 0.0f;
        const DenseVector* v = opt.vector_name ? vector_named(r, *opt.vector_name) : &r.vector;
        return v ? pair(*dense, *v) : 0.0f;
    }
};

// Where a scan finds its records: a list of entries, or the rows of a fresh vector arena
// (whose vectors are then read from the arena, one contiguous block).
struct ScanSource {
    const std::vector<const RecordEntry*>* entries = nullptr;
    const VectorArena* arena = nullptr;

    std::size_t size() const noexcept { return arena ? arena->rows() : entries->size(); }
    const RecordEntry* entry(std::size_t i) const noexcept { return arena ? arena->entry(i) : (*entries)[i]; }
};

// What a scan must look at in each record besides its vector.
struct ScanChecks {
    bool expiry;     // some record has an expiry
    bool ns;         // the scope is one namespace among others
    bool named;      // the vector is a named one
    const MetadataFilter* filter;

    bool any() const noexcept { return expiry || ns || named || filter; }
};

// The exact scoring of the source's items [begin, end) into `out`.
//
// Two passes: the first applies the cheap rejections and the filter, the second scores the
// survivors. Records are scattered over the heap, so each is fetched well ahead of its turn
// (and the first node of its metadata map once the record has arrived); scoring then walks a
// compact list of vectors and fetches each one ahead of its turn too. Over a fresh arena
// without anything to check, no record is touched at all.
void score_range(const ScanSource& src, std::size_t begin, std::size_t end, double now, const HybridSearchOptions& opt,
                 NamespaceScope ns, const ScanChecks& checks, const Scorer& scorer, std::vector<ScoredRecord>& out) {
    const bool single_query = scorer.dense && opt.query_vectors.empty();
    std::vector<const float*> vec_data;
    std::vector<std::uint32_t> vec_len;
    const std::size_t first = out.size();
    if (checks.any() || !single_query) {
        constexpr std::size_t kRecordAhead = 12, kMetadataAhead = 6;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + kRecordAhead < end) {
                const Record& ahead = src.entry(i + kRecordAhead)->second;
                __builtin_prefetch(&ahead.expires_at);
                __builtin_prefetch(&ahead.metadata);
            }
            if (checks.filter && i + kMetadataAhead < end) {
                const MetadataMap& m = src.entry(i + kMetadataAhead)->second.metadata;
                if (!m.empty()) __builtin_prefetch(&*m.begin());
            }
            const RecordEntry& e = *src.entry(i);
            const Record& r = e.second;
            // Cheap rejections first, the filter last.
            if (checks.expiry && r.is_expired(now)) continue;
            if (checks.ns && r.ns != *ns) continue;
            const DenseVector* v = &r.vector;
            if (checks.named) {
                auto it = r.vectors.find(*opt.vector_name);
                if (it == r.vectors.end()) continue;
                v = &it->second;
            }
            if (checks.filter && !checks.filter->matches(r.metadata)) continue;
            out.push_back({&e, 0.0f, 0.0f, 0.0f});
            if (single_query) {
                vec_data.push_back(src.arena ? src.arena->row(i) : v->data());
                vec_len.push_back(static_cast<std::uint32_t>(src.arena ? src.arena->dimension() : v->size()));
            }
        }
    } else {
        // Nothing to check: every item is scored, straight from the arena or the records.
        out.reserve(first + (end - begin));
        vec_data.reserve(end - begin);
        vec_len.reserve(end - begin);
        for (std::size_t i = begin; i < end; ++i) {
            out.push_back({src.entry(i), 0.0f, 0.0f, 0.0f});
            if (src.arena) {
                vec_data.push_back(src.arena->row(i));
                vec_len.push_back(static_cast<std::uint32_t>(src.arena->dimension()));
            } else {
                const DenseVector& v = src.entry(i)->second.vector;
                vec_data.push_back(v.data());
                vec_len.push_back(static_cast<std::uint32_t>(v.size()));
            }
        }
    }

    const std::size_t q_len = scorer.dense ? std::min<std::size_t>(scorer.dense->size(), scorer.effective_dimension) : 0;
    for (std::size_t i = first; i < out.size(); ++i) {
        ScoredRecord& s = out[i];
        float ds;
        if (single_query) {
            const std::size_t j = i - first;
            if (j + 4 < vec_data.size()) {
                __builtin_prefetch(vec_data[j + 4]);
                __builtin_prefetch(vec_data[j + 4] + 16);
            }
            const std::size_t n = std::min<std::size_t>(vec_len[j], q_len);
            ds = scorer.metric.score(scorer.dense->data(), n, vec_data[j], n);
        } else {
            ds = scorer.dense_score(s.entry->second);
        }
        const float ss = scorer.sparse ? scorer.sparse->score(s.entry->second) : 0.0f;
        s.dense_score = ds;
        s.sparse_score = ss;
        s.score = opt.dense_weight * ds + opt.sparse_weight * ss;
    }
}

// The exact scoring pass over a list of entries, or over every record when `list` is null.
// Large scans are split into chunks scored on the shared thread pool; the chunks' results
// are joined in walk order, so the outcome does not depend on the split.
std::vector<ScoredRecord> collect_results(const DbState& db, const HybridSearchOptions& opt, NamespaceScope ns,
                                          const std::vector<const RecordEntry*>* list, const Scorer& scorer,
                                          bool has_dense) {
    const double now = now_seconds();
    ScanChecks checks{db.records_with_expiry != 0, ns.has_value(), has_dense && opt.vector_name.has_value(),
                      opt.filter ? &*opt.filter : nullptr};
    if (checks.ns && !db.records.empty() && db.records.begin()->first.ns == *ns &&
        db.records.rbegin()->first.ns == *ns) {
        checks.ns = false;  // every record is in the searched namespace
    }
    ScanSource src;
    std::vector<const RecordEntry*> walk;
    if (list) {
        src.entries = list;
    } else if (const VectorArena* arena = db.fresh_arena(); arena && !checks.named) {
        src.arena = arena;
    } else {
        walk.reserve(db.records.size());
        for (const auto& e : db.records) walk.push_back(&e);
        src.entries = &walk;
    }
    const std::size_t total = src.size();
    std::vector<ScoredRecord> out;
    constexpr std::size_t kParallelFrom = 16384, kChunk = 8192;
    hnsw::ThreadPool& pool = hnsw::shared_pool();
    if (total < kParallelFrom || pool.size() == 1) {
        out.reserve(total);
        score_range(src, 0, total, now, opt, ns, checks, scorer, out);
        return out;
    }
    const std::size_t chunks = (total + kChunk - 1) / kChunk;
    std::vector<std::vector<ScoredRecord>> parts(chunks);
    pool.parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) {
            const std::size_t lo = c * kChunk, hi = std::min(total, lo + kChunk);
            parts[c].reserve(hi - lo);
            score_range(src, lo, hi, now, opt, ns, checks, scorer, parts[c]);
        }
    });
    std::size_t kept = 0;
    for (const auto& p : parts) kept += p.size();
    out.reserve(kept);
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Keys to the entries they name, in key order, without repeats; keys without a record drop out.
std::vector<const RecordEntry*> entries_of(const DbState& db, std::vector<RecordKey> keys) {
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    std::vector<const RecordEntry*> out;
    out.reserve(keys.size());
    for (const auto& k : keys) {
        auto it = db.records.find(k.view());
        if (it != db.records.end()) out.push_back(&*it);
    }
    return out;
}

Result<SearchOutcome> hybrid_search_internal(const DbState& db, const DenseVector* dense, const SparseVector* sparse,
                                             HybridSearchOptions opt, NamespaceScope ns) {
    CV_ASSIGN(const Validated v, validate(db, dense, sparse, opt));
    SearchOutcome out;
    out.fusion = opt.fusion == HybridSearchOptions::Fusion::Rrf ? "rrf" : "linear";
    out.effective_dimension = v.effective_dimension;
    out.matryoshka_truncated = v.truncated;
    out.wal_entries_replayed = db.replayed_wal_entries;
    out.ann_loaded_from_disk = db.ann_loaded_from_disk;

    // Sizes.
    const std::uint64_t n = db.records.size();
    const std::uint64_t k = opt.k == 0 ? n : opt.k;
    const std::uint64_t m = opt.mmr_lambda ? sat_mul(k, 4) : k;
    const std::uint64_t pool = n == 0 ? 0 : std::min(n, std::max({k, opt.fetch_k, m}));
    out.fetch_k = pool;
    const auto total_start = Clock::now();

    // Dense candidates from an approximate index, or nothing (exact scan). Truncated
    // requests always scan: an index answers for the full dimension only.
    const auto dense_start = Clock::now();
    std::optional<DenseCandidates> index_candidates;
    if (dense && !v.truncated) {
        index_candidates = find_dense_candidates(db, *dense, pool, ns, opt.vector_name.value_or(""));
    }
    out.dense_us = micros(Clock::now() - dense_start);
    if (index_candidates) {
        out.used_ann = true;
        out.ann_candidate_count = index_candidates->entries.size();
    }

    // Sparse candidates: BM25 accumulated over the postings of the query's terms.
    std::vector<RecordKey> sparse_keys;
    if (sparse && !sparse->empty()) {
        const auto sparse_start = Clock::now();
        const SparseIndex& idx = db.sparse;
        std::vector<float> acc(idx.doc_count(), 0.0f);
        std::vector<std::uint8_t> seen(idx.doc_count(), 0);
        std::vector<std::uint32_t> touched;
        for (const auto& [term, w] : *sparse) {
            const auto* postings = idx.postings(term);
            if (!postings) continue;
            for (const auto& p : *postings) {
                const RecordKey& key = idx.doc_key(p.doc);
                if (ns && key.ns != *ns) continue;
                if (!seen[p.doc]) {
                    seen[p.doc] = 1;
                    touched.push_back(p.doc);
                }
                acc[p.doc] += w * idx.accumulated_term_score(postings->size(), idx.doc_length(p.doc), p.weight);
            }
        }
        std::sort(touched.begin(), touched.end(), [&](std::uint32_t a, std::uint32_t b) {
            const std::int32_t ka = total_order(acc[a]), kb = total_order(acc[b]);
            if (ka != kb) return ka > kb;
            return idx.doc_key(a) < idx.doc_key(b);
        });
        if (touched.size() >= 257) {
            const std::uint64_t cap = std::max<std::uint64_t>(64, sat_mul(8, std::max<std::uint64_t>(pool, 1)));
            if (touched.size() > cap) touched.resize(static_cast<std::size_t>(cap));
        }
        sparse_keys.reserve(touched.size());
        for (const std::uint32_t d : touched) sparse_keys.push_back(idx.doc_key(d));
        out.sparse_candidate_count = sparse_keys.size();
        out.sparse_us = micros(Clock::now() - sparse_start);
    }

    // The candidate set: every record, or a list of entries.
    std::optional<std::vector<const RecordEntry*>> list;
    if (dense) {
        if (index_candidates) {
            // The union of both candidate lists, in key order.
            std::vector<const RecordEntry*> merged = entries_of(db, sparse_keys);
            merged.insert(merged.end(), index_candidates->entries.begin(), index_candidates->entries.end());
            std::sort(merged.begin(), merged.end(), [](auto a, auto b) { return a->first < b->first; });
            merged.erase(std::unique(merged.begin(), merged.end()), merged.end());
            if (!merged.empty()) list = std::move(merged);
        }
    } else {
        list = entries_of(db, sparse_keys);
    }
    if (opt.filter && !db.payload.empty()) {
        if (auto allowed = db.payload.candidates(*opt.filter, ns)) {
            if (!list) {
                list.emplace(allowed->begin(), allowed->end());
            } else {
                std::erase_if(*list, [&](const RecordEntry* e) { return !allowed->count(e); });
            }
        }
    }

    // Exact scoring.
    std::optional<SparseScorer> sparse_scorer;
    if (sparse) sparse_scorer.emplace(db.sparse, *sparse);
    const Scorer scorer{opt, db.metric, dense, v.effective_dimension, sparse_scorer ? &*sparse_scorer : nullptr};
    std::vector<ScoredRecord> scored = collect_results(db, opt, ns, list ? &*list : nullptr, scorer, dense != nullptr);
    if (index_candidates && scored.size() < pool) {
        // The index missed records the filters let through: score everything.
        scored = collect_results(db, opt, ns, nullptr, scorer, dense != nullptr);
        out.exact_fallback = true;
    }
    out.considered_count = scored.size();

    const FusionInput in{&opt, sparse, &db.sparse, db.metric, k, v.effective_dimension, dense != nullptr};
    fuse_and_select(scored, in, out);
    out.total_us = micros(Clock::now() - total_start);
    return out;
}

}  // namespace

Result<SearchOutcome> Database::hybrid_search_in_namespace_with_stats(std::string_view ns, const DenseVector* dense,
                                                                      const SparseVector* sparse,
                                                                      HybridSearchOptions options) const {
    return hybrid_search_internal(*st_, dense, sparse, std::move(options), ns);
}

Result<SearchOutcome> Database::hybrid_search_all_namespaces_with_stats(const DenseVector* dense,
                                                                        const SparseVector* sparse,
                                                                        HybridSearchOptions options) const {
    return hybrid_search_internal(*st_, dense, sparse, std::move(options), std::nullopt);
}

}  // namespace corvasta
