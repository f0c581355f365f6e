#include "query/multi_vector_search.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "base/float_order.h"
#include "base/thread_pool.h"
#include "query/admission.h"
#include "query/maxsim_kernels.h"

namespace corvasta {
namespace {

constexpr float kNegInf = -std::numeric_limits<float>::infinity();

// Per-thread working memory of the scoring, reused from record to record.
struct Scratch {
    std::vector<const float*> tokens;  // record tokens of the blocked length
    std::vector<float> scale;          // their inverse norms (cosine)
    std::vector<std::uint32_t> other;  // positions of the record's tokens of another length
    std::vector<float> blocked_best;   // per blocked query token
    std::vector<float> best;           // per query token
};

// Exact MaxSim of one query against many records. Under the dot-product and cosine metrics,
// query and record tokens of one common length go through the blocked kernel; every other
// pair (another length, a zero query token under cosine, the other metrics) is scored by
// DistanceMetric::score.
class ExactMaxSim {
public:
    ExactMaxSim(DistanceMetric metric, std::span<const DenseVector> query) : metric_(metric), query_(query) {
        const auto kind = metric.kind();
        if (kind != DistanceMetric::Kind::DotProduct && kind != DistanceMetric::Kind::Cosine) return;
        cosine_ = kind == DistanceMetric::Kind::Cosine;
        len_ = common_length(query);
        if (len_ == 0) return;
        const token_kernels::Kernels& k = token_kernels::kernels();
        kernel_ = k.block;
        inv_norms_ = k.inv_norms;
        for (std::size_t a = 0; a < query.size(); ++a) {
            // Tokens with a NaN or an infinity are left to the per-pair path, which gives
            // them the metric's own answers.
            if (query[a].size() != len_ || first_non_finite(query[a])) continue;
            float inv = 1.0f;
            if (cosine_) {
                const float* p = query[a].data();
                inv_norms_(&p, 1, len_, &inv);
                // A zero query token scores 1 against a zero record token and 0 against the
                // rest; DistanceMetric::score says so pair by pair.
                if (inv == 0.0f) continue;
            }
            blocked_of_.push_back(static_cast<std::uint32_t>(a));
            q_inv_norm_.push_back(inv);
            packed_.insert(packed_.end(), query[a].begin(), query[a].end());
        }
        is_blocked_.assign(query.size(), 0);
        for (std::uint32_t a : blocked_of_) is_blocked_[a] = 1;
    }

    float score(const TokenVectors& doc, Scratch& s) const {
        if (doc.empty()) return 0.0f;
        const std::size_t nq = query_.size();
        s.best.assign(nq, kNegInf);
        if (!blocked_of_.empty()) {
            s.tokens.clear();
            s.other.clear();
            for (std::size_t b = 0; b < doc.size(); ++b) {
                if (doc[b].size() == len_) s.tokens.push_back(doc[b].data());
                else s.other.push_back(static_cast<std::uint32_t>(b));
            }
            const std::size_t nb = blocked_of_.size();
            s.blocked_best.assign(nb, kNegInf);
            if (!s.tokens.empty()) {
                const float* scale = nullptr;
                if (cosine_) {
                    s.scale.resize(s.tokens.size());
                    inv_norms_(s.tokens.data(), s.tokens.size(), len_, s.scale.data());
                    scale = s.scale.data();
                }
                kernel_(packed_.data(), nb, s.tokens.data(), scale, s.tokens.size(), len_, s.blocked_best.data());
            }
            for (std::size_t i = 0; i < nb; ++i) {
                float m = s.blocked_best[i];
                // The best of dot * inv|d| times inv|q| is the best cosine (scaling by a
                // positive number keeps the order), capped at 1 as the metric caps it.
                if (cosine_) {
                    m *= q_inv_norm_[i];
                    if (m > 1.0f) m = 1.0f;
                }
                const std::uint32_t a = blocked_of_[i];
                for (std::uint32_t b : s.other) m = raise(m, metric_.score(query_[a], doc[b]));
                s.best[a] = m;
            }
        }
        for (std::size_t a = 0; a < nq; ++a) {
            if (!is_blocked_.empty() && is_blocked_[a]) continue;
            float m = kNegInf;
            for (const DenseVector& d : doc) m = raise(m, metric_.score(query_[a], d));
            s.best[a] = m;
        }
        float total = 0.0f;
        for (float m : s.best) total += m;
        return total;
    }

private:
    // A NaN never raises a maximum.
    static float raise(float m, float x) noexcept { return x > m ? x : m; }

    // The most frequent length among the query tokens (the shorter one on a tie).
    static std::size_t common_length(std::span<const DenseVector> query) {
        std::vector<std::size_t> lens;
        lens.reserve(query.size());
        for (const auto& t : query) lens.push_back(t.size());
        std::sort(lens.begin(), lens.end());
        std::size_t best_len = 0, best_count = 0;
        for (std::size_t i = 0; i < lens.size();) {
            std::size_t j = i;
            while (j < lens.size() && lens[j] == lens[i]) ++j;
            if (j - i > best_count) {
                best_len = lens[i];
                best_count = j - i;
            }
            i = j;
        }
        return best_len;
    }

    DistanceMetric metric_;
    std::span<const DenseVector> query_;
    bool cosine_ = false;
    std::size_t len_ = 0;
    token_kernels::BlockKernel kernel_ = nullptr;
    token_kernels::InvNormKernel inv_norms_ = nullptr;
    std::vector<float> packed_;               // the blocked query tokens, len_ floats each
    std::vector<std::uint32_t> blocked_of_;  // query position of each blocked token
    std::vector<float> q_inv_norm_;           // cosine: inverse norm of each blocked token
    std::vector<char> is_blocked_;            // per query token
};

struct Candidate {
    const RecordEntry* entry;
    const TokenVectors* tokens;
};

// Scoring runs on the shared pool from this many query x record token pairs on, in chunks
// of kScoreChunk records.
constexpr std::uint64_t kParallelPairsFrom = 1u << 16;
constexpr std::size_t kScoreChunk = 32;

// The record tokens of the next record, fetched while this one is scored: every token is a
// separate allocation the hardware cannot predict.
void prefetch_tokens(const TokenVectors& doc) noexcept {
    for (const DenseVector& t : doc) {
        const char* p = reinterpret_cast<const char*>(t.data());
        const std::size_t bytes = t.size() * sizeof(float);
        for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(p + off);
    }
}

std::vector<float> score_all(const ExactMaxSim& mx, const std::vector<Candidate>& cands, std::size_t query_tokens) {
    std::vector<float> scores(cands.size(), 0.0f);
    auto run = [&](std::size_t begin, std::size_t end) {
        Scratch s;
        for (std::size_t i = begin; i < end; ++i) {
            if (i + 1 < end) prefetch_tokens(*cands[i + 1].tokens);
            scores[i] = mx.score(*cands[i].tokens, s);
        }
    };
    std::uint64_t pairs = 0;
    for (const auto& c : cands) pairs += c.tokens->size();
    pairs *= query_tokens;
    ThreadPool& pool = shared_pool();
    if (pool.size() > 1 && pairs >= kParallelPairsFrom && cands.size() > 1) {
        pool.parallel_for(cands.size(), kScoreChunk, run);
    } else {
        run(0, cands.size());
    }
    return scores;
}

}  // namespace

float maxsim(DistanceMetric metric, std::span<const DenseVector> query, const TokenVectors& doc) {
    Scratch s;
    return ExactMaxSim(metric, query).score(doc, s);
}

Result<std::vector<MultiVectorSearchResult>> search_multi_vector(const ReadView& db, std::string_view space,
                                                                 const std::vector<DenseVector>& query_tokens,
                                                                 const MultiVectorSearchOptions& options) {
    if (space.empty()) return CorvastaError::invalid_format("multi-vector space name must not be empty");
    if (query_tokens.empty()) return CorvastaError::invalid_format("query_tokens must not be empty");
    // Refused as in every other query: a NaN token would score every record -inf, an
    // infinite one 1.0.
    for (std::size_t t = 0; t < query_tokens.size(); ++t) {
        if (auto problem = vector_values_problem(query_tokens[t])) {
            return CorvastaError::invalid_format("query token " + std::to_string(t) + " " + *problem);
        }
    }
    const std::uint64_t k = options.k != 0 ? options.k : db.records.size();

    NamespaceScope ns;
    if (options.ns) ns = std::string_view(*options.ns);
    const Admission admission{now_seconds(), ns, options.filter ? &*options.filter : nullptr,
                              db.records_with_expiry != 0};
    std::vector<Candidate> cands;
    auto consider = [&](const RecordEntry& e) {
        const StoredRecord& r = e.second;
        if (admission.check_expiry && r.is_expired(admission.now)) return;
        if (admission.ns && e.first.ns != *admission.ns) return;
        auto it = r.multi_vectors().find(space);
        if (it == r.multi_vectors().end()) return;
        if (admission.filter && !admission.filter->matches(r.metadata)) return;
        cands.push_back({&e, &it->second});
    };

    // With k = 0 every record is wanted, also those holding the space without tokens (which
    // have no row in the quantized index): no pre-selection then.
    const quant::MultiVectorRows* rows = nullptr;
    if (options.k != 0 && db.multi_vector_quantized) {
        auto it = db.multi_vector_quantized->find(space);
        if (it != db.multi_vector_quantized->end()) rows = &it->second;
    }
    if (rows) {
        const std::vector<std::uint32_t> picked = rows->index.search(query_tokens, k);
        std::vector<const RecordEntry*> entries;
        entries.reserve(picked.size());
        for (std::uint32_t row : picked) {
            if (row >= rows->keys.size()) continue;
            auto it = db.records.find(rows->keys[row]);
            if (it != db.records.end()) entries.push_back(&*it);
        }
        // Walked in key order, each record once.
        std::sort(entries.begin(), entries.end(),
                  [](const RecordEntry* a, const RecordEntry* b) { return a->first < b->first; });
        entries.erase(std::unique(entries.begin(), entries.end()), entries.end());
        cands.reserve(entries.size());
        for (const RecordEntry* e : entries) consider(*e);
    } else {
        for (const RecordEntry& e : db.records) consider(e);
    }

    const ExactMaxSim mx(db.metric, query_tokens);
    const std::vector<float> scores = score_all(mx, cands, query_tokens.size());

    std::vector<std::uint32_t> order(cands.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<std::uint32_t>(i);
    // Descending score, then the record key (candidates are in key order, so their position).
    auto before = [&](std::uint32_t a, std::uint32_t b) {
        const std::int32_t ka = score_order(scores[a]), kb = score_order(scores[b]);
        return ka != kb ? ka > kb : a < b;
    };
    const std::size_t keep = static_cast<std::size_t>(std::min<std::uint64_t>(k, order.size()));
    if (keep < order.size()) {
        std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(keep), order.end(), before);
        order.resize(keep);
    } else {
        std::sort(order.begin(), order.end(), before);
    }

    std::vector<MultiVectorSearchResult> out;
    out.reserve(order.size());
    for (std::uint32_t i : order) {
        const RecordEntry& e = *cands[i].entry;
        out.push_back(MultiVectorSearchResult{e.first.ns, e.first.id, e.second.metadata, scores[i]});
    }
    return out;
}

}  // namespace corvasta
