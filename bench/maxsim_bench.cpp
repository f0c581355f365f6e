// Multi-vector (MaxSim) search from C++, on synthetic clustered tokens:
//   maxsim_bench [docs] [tokens per doc] [dim] [query tokens] [queries] [metric] [data]
// (default 10000 32 128 32 20 dotproduct topics). Times the exact MaxSim over every record,
// the two-bit approximate pass over every row, and the pre-selection with exact rescoring,
// and measures the recall@10 of the pre-selection against the exact ranking.
//
// Tokens are unit vectors around cluster centres (centre components N(0, 1), noise N(0, 0.6)
// per component). Data "topics": records come in topics of ten, each topic drawing three
// quarters of its records' tokens from its own twelve of 4,096 clusters and the rest from any
// cluster; a query draws its tokens from one topic's clusters, so its ten records are the
// exact top ten. Data "shared": every record draws its tokens from six random clusters of
// 1,024, so records share clusters at random; a query takes noisy copies of one record's
// tokens. Past the source record the exact ranking is decided by near ties there, which the
// two-bit codes resolve poorly, so its recall is far lower.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "corvasta/index_config.h"
#include "corvasta/metric.h"
#include "index/ann_catalog.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "quant/quant_rows.h"
#include "quant/two_bit.h"
#include "query/maxsim_kernels.h"
#include "query/multi_vector_search.h"
#include "query/read_view.h"
#include "query/scan_cache.h"

using namespace corvasta;

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// `base` plus Gaussian noise of `relative` times its root mean square component, scaled to
// unit length.
DenseVector noisy(const DenseVector& base, float relative, std::mt19937& rng) {
    float norm = 0.0f;
    for (float x : base) norm += x * x;
    std::normal_distribution<float> nd(0.0f, relative * std::sqrt(norm / static_cast<float>(base.size())));
    DenseVector v = base;
    norm = 0.0f;
    for (float& x : v) {
        x += nd(rng);
        norm += x * x;
    }
    for (float& x : v) x /= std::sqrt(norm);
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t docs = argc > 1 ? std::stoul(argv[1]) : 10000;
    const std::size_t per_doc = argc > 2 ? std::stoul(argv[2]) : 32;
    const std::size_t dim = argc > 3 ? std::stoul(argv[3]) : 128;
    const std::size_t q_tokens = argc > 4 ? std::stoul(argv[4]) : 32;
    const int queries = argc > 5 ? std::stoi(argv[5]) : 20;
    const DistanceMetric metric = argc > 6 ? DistanceMetric::from_name(argv[6]).value() : DistanceMetric::Kind::DotProduct;
    const bool topics = argc <= 7 || std::string(argv[7]) != "shared";
    const std::string space = "colbert";

    std::mt19937 rng(7);
    std::normal_distribution<float> nd;
    const std::size_t clusters = topics ? 4096 : 1024;
    const std::size_t per_topic = 10, topic_clusters = topics ? 12 : 6;
    std::vector<DenseVector> centres(clusters, DenseVector(dim));
    for (auto& c : centres) {
        for (float& x : c) x = nd(rng);
    }
    // The clusters of each topic (with "shared" data every record is a topic of its own).
    const std::size_t topic_count = topics ? (docs + per_topic - 1) / per_topic : docs;
    std::vector<std::vector<std::size_t>> topic_of(topic_count, std::vector<std::size_t>(topic_clusters));
    for (auto& t : topic_of) {
        for (auto& c : t) c = rng() % clusters;
    }
    std::uniform_real_distribution<float> unit;

    RecordMap records;
    for (std::size_t i = 0; i < docs; ++i) {
        Record r;
        char id[32];
        std::snprintf(id, sizeof id, "d%06zu", i);
        r.id = id;
        const auto& own = topic_of[topics ? i / per_topic : i];
        TokenVectors toks;
        toks.reserve(per_doc);
        for (std::size_t t = 0; t < per_doc; ++t) {
            const bool from_topic = !topics || unit(rng) < 0.75f;
            toks.push_back(noisy(centres[from_topic ? own[rng() % own.size()] : rng() % clusters], 0.6f, rng));
        }
        r.multi_vectors.emplace(space, std::move(toks));
        RecordKey key = r.key();
        records.emplace(std::move(key), StoredRecord(std::move(r)));
    }

    auto t0 = Clock::now();
    std::vector<const TokenVectors*> rows;
    std::vector<RecordKey> keys;
    for (const auto& [key, rec] : records) {
        rows.push_back(&rec.multi_vectors().at(space));
        keys.push_back(key);
    }
    quant::MultiVectorRowsBySpace built;
    built.emplace(space, quant::MultiVectorRows{quant::MultiVectorQuantizedIndex::build(rows, dim, 4), keys});
    const double build_ms = ms_since(t0);
    const quant::MultiVectorQuantizedIndex& index = built.at(space).index;

    IndexConfig cfg;
    AnnCatalog ann;
    SparseIndex sparse;
    PayloadIndexes payload;
    ScanCache cache;
    const VectorArena no_vectors(dim);
    const ReadView exact_view{records, 0, dim, metric, cfg, ann, sparse, payload, no_vectors, cache};
    ReadView quant_view = exact_view;
    quant_view.multi_vector_quantized = &built;

    // Queries: tokens around one topic's clusters, or noisy copies of one record's tokens.
    std::vector<std::vector<DenseVector>> qs(static_cast<std::size_t>(queries));
    for (auto& q : qs) {
        const std::size_t pick = rng() % docs;
        const TokenVectors& src = std::next(records.begin(), static_cast<std::ptrdiff_t>(pick))->second.multi_vectors().at(space);
        const auto& own = topic_of[topics ? pick / per_topic : pick];
        for (std::size_t a = 0; a < q_tokens; ++a) {
            q.push_back(topics ? noisy(centres[own[rng() % own.size()]], 0.6f, rng) : noisy(src[rng() % src.size()], 0.3f, rng));
        }
    }

    MultiVectorSearchOptions opt;
    opt.k = 10;
    double exact_ms = 0, approx_ms = 0, pre_ms = 0, recall = 0;
    for (const auto& q : qs) {
        t0 = Clock::now();
        const auto exact = search_multi_vector(exact_view, space, q, opt).value();
        exact_ms += ms_since(t0);
        t0 = Clock::now();
        const auto picked = index.search(q, opt.k);
        approx_ms += ms_since(t0);
        t0 = Clock::now();
        const auto pre = search_multi_vector(quant_view, space, q, opt).value();
        pre_ms += ms_since(t0);
        if (picked.empty()) return 1;
        std::size_t hit = 0;
        for (const auto& e : exact) {
            hit += std::any_of(pre.begin(), pre.end(), [&](const auto& p) { return p.id == e.id; }) ? 1 : 0;
        }
        recall += exact.empty() ? 1.0 : static_cast<double>(hit) / static_cast<double>(exact.size());
    }
    const double n = queries;
    std::printf("%zu docs x %zu tokens, dim %zu, %zu query tokens, %s, %s data, %zu threads\n", docs, per_doc, dim,
                q_tokens, std::string(metric.name()).c_str(), topics ? "topics" : "shared", shared_pool().size());
    std::printf("kernels: exact %s, approx %s\n", std::string(token_kernels::kernels().name).c_str(),
                std::string(quant::available_scan_kernels().back().name).c_str());
    std::printf("index build (train, encode, scan copy): %.1f ms\n", build_ms);
    std::printf("exact MaxSim over all records:      %8.2f ms per query\n", exact_ms / n);
    std::printf("approx pass over all rows:          %8.2f ms per query\n", approx_ms / n);
    std::printf("pre-selection + exact rescoring:    %8.2f ms per query (%.1fx faster than exact)\n", pre_ms / n,
                exact_ms / pre_ms);
    std::printf("recall@10 of the pre-selection:     %8.3f\n", recall / n);
    return 0;
}
