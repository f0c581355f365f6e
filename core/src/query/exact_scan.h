// Exact scoring of a search's candidates: every record, or a list of entries.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "query/read_view.h"
#include "query/scored.h"

namespace corvasta {

// Per-query BM25 statistics, looked up once instead of once per record: the index's own, or
// the `given` ones.
struct SparseScorer {
    struct Term {
        const std::string* term;
        float query_weight;
        std::size_t df;
    };
    const SparseIndex* index = nullptr;
    Bm25Corpus corpus;
    std::vector<Term> terms;

    SparseScorer(const SparseIndex& idx, const SparseVector& query, const GivenBm25* given)
        : index(&idx), corpus(given ? given->corpus : idx.corpus()) {
        terms.reserve(query.size());
        for (const auto& [term, w] : query) {
            terms.push_back({&term, w, given ? given->frequency(term) : idx.document_frequency(term)});
        }
    }

    // bm25_score of a record: the record's own weights, the index's statistics.
    float score(const RecordEntry& e) const {
        const SparseVector& sparse = e.second.sparse();
        float sum = 0.0f;
        bool have_length = false;
        float dl = 0.0f;
        for (const auto& t : terms) {
            auto it = sparse.find(*t.term);
            if (it == sparse.end() || it->second <= 0.0f) continue;
            if (!have_length) {
                dl = index->length_of(e.first.view());
                have_length = true;
            }
            sum += t.query_weight * corpus.term_score(t.df, dl, it->second);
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
    const VectorArena& vectors;  // the records' default vectors

    // The vector of `e` under `name` (the empty name: the default vector), if it has one.
    std::optional<std::span<const float>> vector_named(const RecordEntry* e, std::string_view name) const {
        if (name.empty()) return vectors.vector_of(e);
        const NamedVectors& named = e->second.vectors();
        auto it = named.find(name);
        if (it == named.end()) return std::nullopt;
        return std::span<const float>(it->second);
    }

    float pair(std::span<const float> q, std::span<const float> v) const {
        std::size_t n = std::min(q.size(), v.size());
        if (dense) n = std::min<std::size_t>(n, effective_dimension);
        return metric.score(q.data(), n, v.data(), n);
    }

    float dense_score(const RecordEntry* e) const {
        if (!opt.query_vectors.empty()) {
            float sum = 0.0f;
            for (const auto& [name, qw] : opt.query_vectors) {
                if (const auto v = vector_named(e, name)) sum += qw.second * pair(qw.first, *v);
            }
            return sum;
        }
        if (!dense) return 0.0f;
        const auto v = vector_named(e, opt.vector_name ? std::string_view(*opt.vector_name) : std::string_view());
        return v ? pair(*dense, *v) : 0.0f;
    }
};

// The exact scoring pass over a list of entries, or over every record when `list` is null:
// every record the scope, expiry, vector name and filter admit, with its scores.
std::vector<ScoredRecord> collect_results(const ReadView& db, const HybridSearchOptions& opt, NamespaceScope ns,
                                          const std::vector<const RecordEntry*>* list, const Scorer& scorer,
                                          bool has_dense);

// Whether `top_dense_results` can answer a search: one dense query, linear fusion, no
// sparse part, no MMR and a small k below the record count.
bool top_dense_applies(const HybridSearchOptions& opt, const DenseVector* dense, const SparseVector* sparse,
                       std::uint64_t k, std::uint64_t records);

struct TopResults {
    std::vector<ScoredRecord> best;  // in result order, ranks assigned
    std::uint64_t considered = 0;    // records the filters admitted
    // Merging the chunks' winners, ordering and ranking them (their selection inside each
    // chunk goes along with the scoring).
    std::chrono::steady_clock::duration select_time{};
};

// The same scan as collect_results reduced to its best `k` (where top_dense_applies): the
// scores stay in compact arrays, only the winners become ScoredRecords, and only their
// dense ranks are worked out.
TopResults top_dense_results(const ReadView& db, const HybridSearchOptions& opt, NamespaceScope ns,
                             const std::vector<const RecordEntry*>* list, const Scorer& scorer, std::size_t k);

}  // namespace corvasta
