#include "query/exact_scan.h"

#include <algorithm>
#include <chrono>
#include <optional>

#include "base/thread_pool.h"
#include "query/admission.h"
#include "query/tuning.h"

namespace corvasta {
namespace {

// Where a scan finds its records: a list of entries (whose vectors are looked up in the
// arena), or the rows of the arena itself (read in order, one contiguous block).
struct ScanSource {
    const std::vector<const RecordEntry*>* entries = nullptr;
    const VectorArena* arena = nullptr;  // the source is the arena's rows
    const VectorArena* vectors = nullptr;

    std::size_t size() const noexcept { return arena ? arena->rows() : entries->size(); }
    const RecordEntry* entry(std::size_t i) const noexcept { return arena ? arena->entry(i) : (*entries)[i]; }
    // The default vector of item `i`.
    std::span<const float> vector(std::size_t i) const noexcept {
        if (arena) return {arena->row(i), arena->dimension()};
        return vectors->vector_of((*entries)[i]);
    }
};

// What a scan must look at in each record besides its vector: the admission rule (expiry
// only when some record has one, the namespace only when it is one among others) and
// whether the vector is a named one.
struct ScanChecks {
    Admission admission;
    bool named = false;

    bool any() const noexcept { return named || admission.checks_anything(); }
};

// Everything a scan over one source needs, shared by its chunks.
struct Scan {
    ScanSource src;
    ScanChecks checks;
    const HybridSearchOptions* opt;
    const Scorer* scorer;
    std::shared_ptr<const ScanCache::EntryList> walk;  // every record, when neither a list nor the arena serves
    // With the filter the only check: the filter answered from columns over the source.
    std::optional<RowFilter> rows;

    bool single_query() const noexcept { return scorer->dense && opt->query_vectors.empty(); }
    std::size_t query_length() const noexcept {
        return scorer->dense ? std::min<std::size_t>(scorer->dense->size(), scorer->effective_dimension) : 0;
    }

    // The vector item `i` is scored on, or nothing when a check or the filter rejects it.
    std::optional<std::span<const float>> admit(std::size_t i) const {
        const RecordEntry& e = *src.entry(i);
        if (!checks.admission.admits(e)) return std::nullopt;
        if (!checks.named) return src.vector(i);
        auto it = e.second.vectors().find(*opt->vector_name);
        if (it == e.second.vectors().end()) return std::nullopt;
        return std::span<const float>(it->second);
    }

    // Records are scattered over the heap: the one checked `kRecordAhead` items later is
    // fetched now, and the first node of its metadata map a few items after that.
    static constexpr std::size_t kRecordAhead = 12, kMetadataAhead = 6;
    void prefetch_for_checks(std::size_t i, std::size_t end) const {
        if (i + kRecordAhead < end) {
            const StoredRecord& ahead = src.entry(i + kRecordAhead)->second;
            __builtin_prefetch(&ahead.expires_at);
            __builtin_prefetch(&ahead.metadata);
        }
        if (checks.admission.filter && i + kMetadataAhead < end) {
            const MetadataMap& m = src.entry(i + kMetadataAhead)->second.metadata;
            if (!m.empty()) __builtin_prefetch(&*m.begin());
        }
    }

    // Scores of the single dense query against `n` vectors, each fetched ahead of its turn.
    void dense_scores(const float* const* data, const std::uint32_t* len, std::size_t n, float* out) const {
        const std::size_t q_len = query_length();
        const float* q = scorer->dense->data();
        for (std::size_t j = 0; j < n; ++j) {
            if (!src.arena && j + 3 < n) {
                // The whole compared part of a row a few items ahead: the rows of a list are
                // scattered over the arena, so the hardware cannot guess the next one.
                const char* next = reinterpret_cast<const char*>(data[j + 3]);
                const std::size_t bytes = std::min<std::size_t>(len[j + 3], q_len) * sizeof(float);
                for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(next + off);
            } else if (j + 4 < n) {
                __builtin_prefetch(data[j + 4]);
                __builtin_prefetch(data[j + 4] + 16);
            }
            const std::size_t d = std::min<std::size_t>(len[j], q_len);
            out[j] = scorer->metric.score(q, d, data[j], d);
        }
    }

    // The items of [begin, end) that pass, as source positions with their vectors. Nothing
    // to check over the arena: the vectors are its rows and no record is touched at all.
    void gather(std::size_t begin, std::size_t end, std::vector<std::uint32_t>& pos, std::vector<const float*>& data,
                std::vector<std::uint32_t>& len, bool want_vectors) const {
        // Room for every item up front: the per-item work never allocates.
        pos.reserve(end - begin);
        if (want_vectors) {
            data.reserve(end - begin);
            len.reserve(end - begin);
        }
        const auto keep = [&](std::size_t i, std::span<const float> v) {
            pos.push_back(static_cast<std::uint32_t>(i));
            if (want_vectors) {
                data.push_back(v.data());
                len.push_back(static_cast<std::uint32_t>(v.size()));
            }
        };
        // The records of a list (an index's candidates) are scattered: each is fetched ahead
        // of its turn, since its row is read from it.
        const bool listed = want_vectors && !src.arena;
        const auto ahead = [&](std::size_t i) {
            if (listed && i + kRecordAhead < end) __builtin_prefetch(&src.entry(i + kRecordAhead)->second);
        };
        if (rows) {
            // Nothing but the filter to check, from its columns: only the records that pass
            // are touched (none over the arena).
            for (std::size_t i = begin; i < end; ++i) {
                if (rows->matches(i)) keep(i, want_vectors ? src.vector(i) : std::span<const float>{});
            }
            return;
        }
        if (checks.any()) {
            for (std::size_t i = begin; i < end; ++i) {
                prefetch_for_checks(i, end);
                if (const auto v = admit(i)) keep(i, *v);
            }
            return;
        }
        for (std::size_t i = begin; i < end; ++i) {
            ahead(i);
            keep(i, want_vectors ? src.vector(i) : std::span<const float>{});
        }
    }

    // Every passing item of [begin, end), scored, into `out`.
    void score_range(std::size_t begin, std::size_t end, std::vector<ScoredRecord>& out) const {
        std::vector<std::uint32_t> pos;
        std::vector<const float*> data;
        std::vector<std::uint32_t> len;
        const bool single = single_query();
        gather(begin, end, pos, data, len, single);
        std::vector<float> dense(pos.size(), 0.0f);
        if (single) dense_scores(data.data(), len.data(), pos.size(), dense.data());
        out.reserve(out.size() + pos.size());
        for (std::size_t j = 0; j < pos.size(); ++j) {
            const RecordEntry* e = src.entry(pos[j]);
            const float ds = single ? dense[j] : scorer->dense_score(e);
            const float ss = scorer->sparse ? scorer->sparse->score(*e) : 0.0f;
            out.push_back({e, opt->dense_weight * ds + opt->sparse_weight * ss, ds, ss});
        }
    }
};

// Sets up a scan: the list, else the arena's rows (not for named vectors), else every record.
void prepare(Scan& scan, const ReadView& db, const HybridSearchOptions& opt, NamespaceScope ns,
             const std::vector<const RecordEntry*>* list, const Scorer& scorer, bool has_dense) {
    scan.opt = &opt;
    scan.scorer = &scorer;
    Admission& admission = scan.checks.admission;
    admission = Admission{now_seconds(), ns, opt.filter ? &*opt.filter : nullptr, db.records_with_expiry != 0};
    scan.checks.named = has_dense && opt.vector_name.has_value();
    if (ns && !db.records.empty() && db.records.begin()->first.ns == *ns && db.records.rbegin()->first.ns == *ns) {
        admission.ns.reset();  // every record is in the searched namespace
    }
    const bool only_filter = admission.filter && !admission.check_expiry && !admission.ns && !scan.checks.named;
    scan.src.vectors = &db.arena;
    if (list) {
        scan.src.entries = list;
    } else if (!scan.checks.named) {
        scan.src.arena = &db.arena;
        if (only_filter) scan.rows = db.arena.row_filter(*admission.filter);
    } else {
        scan.walk = db.scan_cache.entries(db.records);
        scan.src.entries = scan.walk.get();
        if (only_filter) scan.rows = db.scan_cache.row_filter(*admission.filter, *scan.walk);
    }
}

using tuning::kParallelScanFrom;
using tuning::kScanChunk;

// Large scans are split into chunks run on the shared thread pool; `fn(chunk, begin, end)`
// gets each chunk's item range. Returns the number of chunks.
template <typename Fn>
std::size_t for_each_chunk(std::size_t total, Fn&& fn) {
    ThreadPool& pool = shared_pool();
    if (total < kParallelScanFrom || pool.size() == 1) {
        fn(std::size_t{0}, std::size_t{0}, total);
        return 1;
    }
    const std::size_t chunks = (total + kScanChunk - 1) / kScanChunk;
    pool.parallel_for(chunks, 1, [&](std::size_t b, std::size_t e) {
        for (std::size_t c = b; c < e; ++c) fn(c, c * kScanChunk, std::min(total, (c + 1) * kScanChunk));
    });
    return chunks;
}

std::size_t chunk_count(std::size_t total) {
    return total < kParallelScanFrom || shared_pool().size() == 1 ? 1 : (total + kScanChunk - 1) / kScanChunk;
}

// One chunk of a top-k scan: the dense scores of its passing items and its best k.
struct TopPart {
    std::size_t first = 0;           // with no positions, the items are first, first + 1, ...
    std::vector<std::uint32_t> pos;  // source positions of the passing items
    std::vector<float> dense;
    std::vector<ScoredRecord> best;  // a heap whose front ranks last

    std::size_t position(std::size_t j) const noexcept { return pos.empty() ? first + j : pos[j]; }
};

bool result_order(const ScoredRecord& a, const ScoredRecord& b) {
    return ranks_before(a.score, a.entry, b.score, b.entry);
}

void top_of_range(const Scan& scan, std::size_t begin, std::size_t end, std::size_t k, TopPart& part) {
    part.first = begin;
    if (scan.src.arena && !scan.checks.any()) {
        // Every row, read in order straight from the arena.
        const VectorArena& arena = *scan.src.arena;
        const std::size_t d = std::min(arena.dimension(), scan.query_length());
        const float* q = scan.scorer->dense->data();
        part.dense.resize(end - begin);
        for (std::size_t i = begin; i < end; ++i) part.dense[i - begin] = scan.scorer->metric.score(q, d, arena.row(i), d);
    } else {
        std::vector<const float*> data;
        std::vector<std::uint32_t> len;
        scan.gather(begin, end, part.pos, data, len, true);
        part.dense.resize(part.pos.size());
        scan.dense_scores(data.data(), len.data(), part.pos.size(), part.dense.data());
    }
    const float w = scan.opt->dense_weight;
    // The sparse part of the linear fusion is there as a zero score: it still turns -0 into
    // +0 (or everything into NaN under an infinite weight).
    const float sparse_part = scan.opt->sparse_weight * 0.0f;
    part.best.reserve(k);
    for (std::size_t j = 0; j < part.dense.size(); ++j) {
        const float score = w * part.dense[j] + sparse_part;
        if (part.best.size() == k) {
            const ScoredRecord& worst = part.best.front();
            // Most items lose on the score alone; the entry is looked at only on a tie.
            if (score_order(score) < score_order(worst.score)) continue;
            const RecordEntry* e = scan.src.entry(part.position(j));
            if (!ranks_before(score, e, worst.score, worst.entry)) continue;
            std::pop_heap(part.best.begin(), part.best.end(), result_order);
            part.best.back() = {e, score, part.dense[j], 0.0f};
        } else {
            part.best.push_back({scan.src.entry(part.position(j)), score, part.dense[j], 0.0f});
        }
        std::push_heap(part.best.begin(), part.best.end(), result_order);
    }
}

// 1-based positions of the winners in the order by dense score (0 for a score that is not
// positive), as the full ranking would give them. Only items scoring at least as high as
// the lowest positive winner can come before a winner, so only those are ranked.
void assign_dense_ranks(const Scan& scan, const std::vector<TopPart>& parts, std::vector<ScoredRecord>& best) {
    bool any = false;
    std::int32_t floor = 0;
    for (auto& r : best) {
        r.dense_rank = 0;
        if (!(r.dense_score > 0.0f)) continue;
        const std::int32_t key = score_order(r.dense_score);
        floor = any ? std::min(floor, key) : key;
        any = true;
    }
    if (!any) return;
    struct Ranked {
        std::int32_t key;
        const RecordEntry* entry;
    };
    std::vector<Ranked> above;
    for (const auto& part : parts) {
        for (std::size_t j = 0; j < part.dense.size(); ++j) {
            const std::int32_t key = score_order(part.dense[j]);
            if (key >= floor) above.push_back({key, scan.src.entry(part.position(j))});
        }
    }
    const auto before = [](const Ranked& a, const Ranked& b) {
        if (a.key != b.key) return a.key > b.key;
        return a.entry->first < b.entry->first;
    };
    std::sort(above.begin(), above.end(), before);
    for (auto& r : best) {
        if (!(r.dense_score > 0.0f)) continue;
        const Ranked me{score_order(r.dense_score), r.entry};
        r.dense_rank = static_cast<std::uint64_t>(std::lower_bound(above.begin(), above.end(), me, before) -
                                                  above.begin()) + 1;
    }
}

}  // namespace

std::vector<ScoredRecord> collect_results(const ReadView& db, const HybridSearchOptions& opt, NamespaceScope ns,
                                          const std::vector<const RecordEntry*>* list, const Scorer& scorer,
                                          bool has_dense) {
    Scan scan;
    prepare(scan, db, opt, ns, list, scorer, has_dense);
    const std::size_t total = scan.src.size();
    // The chunks' results are joined in walk order, so the outcome does not depend on the split.
    std::vector<std::vector<ScoredRecord>> parts(chunk_count(total));
    for_each_chunk(total, [&](std::size_t c, std::size_t b, std::size_t e) { scan.score_range(b, e, parts[c]); });
    if (parts.size() == 1) return std::move(parts[0]);
    std::size_t kept = 0;
    for (const auto& p : parts) kept += p.size();
    std::vector<ScoredRecord> out;
    out.reserve(kept);
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

bool top_dense_applies(const HybridSearchOptions& opt, const DenseVector* dense, const SparseVector* sparse,
                       std::uint64_t k, std::uint64_t records) {
    return dense && !sparse && opt.query_vectors.empty() && !opt.mmr_lambda &&
           opt.fusion == HybridSearchOptions::Fusion::Linear && k > 0 && k < records && k <= tuning::kTopScanMaxK;
}

TopResults top_dense_results(const ReadView& db, const HybridSearchOptions& opt, NamespaceScope ns,
                             const std::vector<const RecordEntry*>* list, const Scorer& scorer, std::size_t k) {
    Scan scan;
    prepare(scan, db, opt, ns, list, scorer, true);
    const std::size_t total = scan.src.size();
    std::vector<TopPart> parts(chunk_count(total));
    for_each_chunk(total, [&](std::size_t c, std::size_t b, std::size_t e) { top_of_range(scan, b, e, k, parts[c]); });
    const auto select_start = std::chrono::steady_clock::now();
    TopResults out;
    for (auto& p : parts) {
        out.considered += p.dense.size();
        out.best.insert(out.best.end(), p.best.begin(), p.best.end());
    }
    std::sort(out.best.begin(), out.best.end(), result_order);
    if (out.best.size() > k) out.best.resize(k);
    assign_dense_ranks(scan, parts, out.best);
    out.select_time = std::chrono::steady_clock::now() - select_start;
    return out;
}

}  // namespace corvasta
