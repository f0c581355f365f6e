// Database.search and Database.search_with_stats.
#include <set>
#include <tuple>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "filter_parse.h"
#include "py_database.h"
#include "py_search.h"

namespace corvasta::py {
namespace {

using Self = PyDatabase;

// Arguments of search and search_with_stats, extracted in signature order.
struct SearchArgs {
    std::optional<DenseVector> query;
    std::uint64_t k;
    nb::object filter;
    std::optional<std::string> ns;
    bool all_namespaces;
    nb::object sparse;
    float dense_weight;
    float sparse_weight;
    std::uint64_t fetch_k;
    std::optional<float> mmr_lambda;
    std::optional<std::string> vector_name;
    std::string fusion;
    std::uint64_t rrf_k;
    std::optional<std::uint64_t> truncate_dim;
    bool explain;
    nb::object rerank;
    std::uint64_t rerank_k;
    std::optional<nb::dict> query_vectors;
    std::optional<nb::dict> vector_weights;
};

SearchArgs extract(nb::handle query, nb::handle k, nb::handle filter, nb::handle ns, nb::handle all_namespaces,
                   nb::handle sparse, nb::handle dense_weight, nb::handle sparse_weight, nb::handle fetch_k,
                   nb::handle mmr_lambda, nb::handle vector_name, nb::handle fusion, nb::handle rrf_k,
                   nb::handle truncate_dim, nb::handle explain, nb::handle rerank, nb::handle rerank_k,
                   nb::handle query_vectors, nb::handle vector_weights) {
    SearchArgs a;
    if (!query.is_none()) a.query = to_f32_vector(query, "query");
    a.k = arg_count(k, "k");
    if (!filter.is_none()) arg_dict(filter, "filter");
    a.filter = nb::borrow(filter);
    a.ns = arg_opt_str(ns, "namespace");
    a.all_namespaces = arg_bool(all_namespaces, "all_namespaces");
    a.sparse = nb::borrow(sparse);
    a.dense_weight = static_cast<float>(arg_f64(dense_weight, "dense_weight"));
    a.sparse_weight = static_cast<float>(arg_f64(sparse_weight, "sparse_weight"));
    a.fetch_k = arg_count(fetch_k, "fetch_k");
    if (auto l = arg_opt_f64(mmr_lambda, "mmr_lambda")) a.mmr_lambda = static_cast<float>(*l);
    a.vector_name = arg_opt_str(vector_name, "vector_name");
    a.fusion = arg_str(fusion, "fusion");
    a.rrf_k = arg_count(rrf_k, "rrf_k");
    a.truncate_dim = arg_opt_count(truncate_dim, "truncate_dim");
    a.explain = arg_bool(explain, "explain");
    a.rerank = nb::borrow(rerank);
    a.rerank_k = arg_count(rerank_k, "rerank_k");
    a.query_vectors = arg_opt_dict(query_vectors, "query_vectors");
    a.vector_weights = arg_opt_dict(vector_weights, "vector_weights");
    return a;
}

nb::object opt_str(const std::optional<std::string>& s) {
    return s ? nb::object(nb::str(s->data(), s->size())) : nb::none();
}

template <typename T>
nb::object opt_int(const std::optional<T>& v) {
    return v ? nb::object(nb::int_(*v)) : nb::none();
}

nb::list float_list(const DenseVector& v) {
    nb::list out;
    for (const float x : v) out.append(nb::float_(x));
    return out;
}

nb::dict build_query_payload(const SearchArgs& a, nb::handle sparse_dict) {
    nb::dict p;
    p["dense"] = a.query ? nb::object(float_list(*a.query)) : nb::none();
    p["sparse"] = sparse_dict.is_valid() ? nb::borrow(sparse_dict) : nb::none();
    p["namespace"] = opt_str(a.ns);
    p["vector_name"] = opt_str(a.vector_name);
    p["truncate_dim"] = opt_int(a.truncate_dim);
    p["all_namespaces"] = nb::bool_(a.all_namespaces);
    p["k"] = nb::int_(a.k);
    p["fusion"] = nb::str(a.fusion.data(), a.fusion.size());
    p["explain"] = nb::bool_(a.explain);
    return p;
}

using QueryVectors = std::map<std::string, std::pair<DenseVector, float>, std::less<>>;

QueryVectors parse_multi_vector_queries(const SearchArgs& a) {
    QueryVectors out;
    if (!a.query_vectors) return out;
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    std::vector<std::pair<nb::object, nb::object>> items;
    while (PyDict_Next(a.query_vectors->ptr(), &pos, &key, &value)) items.emplace_back(nb::borrow(key), nb::borrow(value));
    for (const auto& [k, v] : items) {
        if (!PyUnicode_Check(k.ptr())) {
            raise_py(PyExc_TypeError, "query_vectors keys must be str, not " + type_name_of(k));
        }
        std::string name = str_value(k);
        DenseVector vec = to_f32_vector_in(v, "query vector '" + name + "'");
        float weight = 1.0f;
        if (a.vector_weights) {
            PyObject* w = PyDict_GetItemWithError(a.vector_weights->ptr(), k.ptr());
            if (!w) {
                PyErr_Clear();  // a lookup that fails counts as no entry
            } else {
                const auto num = PyUnicode_Check(w) ? std::nullopt : as_number(w);
                if (!num) {
                    raise_py(PyExc_TypeError,
                             "vector_weights['" + name + "'] must be a number, not " + type_name_of(w));
                }
                weight = static_cast<float>(*num);
            }
        }
        out.insert_or_assign(std::move(name), std::make_pair(std::move(vec), weight));
    }
    return out;
}

HybridSearchOptions::Fusion parse_fusion(const std::string& fusion) {
    if (fusion == "rrf") return HybridSearchOptions::Fusion::Rrf;
    if (fusion == "linear") return HybridSearchOptions::Fusion::Linear;
    raise_py(PyExc_ValueError, "unsupported fusion strategy: " + fusion);
}

nb::dict result_dict(const SearchResult& r, const SearchArgs& a) {
    nb::dict d;
    d["namespace"] = nb::str(r.ns.data(), r.ns.size());
    d["id"] = nb::str(r.id.data(), r.id.size());
    d["score"] = nb::float_(r.score);
    d["dense_score"] = nb::float_(r.dense_score);
    d["sparse_score"] = nb::float_(r.sparse_score);
    nb::object vname = opt_str(r.vector_name);
    nb::list terms;
    for (const auto& t : r.matched_terms) terms.append(nb::str(t.data(), t.size()));
    nb::object dense_rank = opt_int(r.dense_rank), sparse_rank = opt_int(r.sparse_rank);
    d["vector_name"] = vname;
    d["matched_terms"] = terms;
    d["dense_rank"] = dense_rank;
    d["sparse_rank"] = sparse_rank;
    d["metadata"] = metadata_to_pydict(r.metadata);
    if (a.explain) {
        nb::dict e;
        e["fusion"] = nb::str(a.fusion.data(), a.fusion.size());
        e["dense_score"] = nb::float_(r.dense_score);
        e["sparse_score"] = nb::float_(r.sparse_score);
        e["matched_terms"] = nb::list(terms);
        e["vector_name"] = vname;
        e["dense_rank"] = dense_rank;
        e["sparse_rank"] = sparse_rank;
        nb::dict bm25;
        for (const auto& [t, s] : r.bm25_term_scores) bm25[nb::str(t.data(), t.size())] = nb::float_(s);
        e["bm25_term_scores"] = bm25;
        d["explain"] = e;
    }
    return d;
}

// (namespace or absent, id): what makes two result dicts the same result.
using Identity = std::tuple<bool, std::string, std::string>;

struct Rendered {
    nb::list results;
    bool rerank_applied = false;
    std::uint64_t rerank_count = 0;
};

// The result dicts, reranked by the rerank callable when one is given. `sparse_dict` is the
// sparse query dict (invalid when there is none), passed on to the callable.
Rendered render_search_result_items(const SearchOutcome& outcome, const SearchArgs& a,
                                   nb::handle sparse_dict) {
    Rendered out;
    for (const auto& r : outcome.results) out.results.append(result_dict(r, a));
    const std::size_t total = outcome.results.size();
    if (a.rerank.is_none() || total == 0) return out;

    const std::size_t n = (a.rerank_k != 0 && total >= a.rerank_k) ? static_cast<std::size_t>(a.rerank_k) : total;
    nb::list head;
    for (std::size_t i = 0; i < n; ++i) head.append(out.results[i]);
    nb::object returned = a.rerank(build_query_payload(a, sparse_dict), head);
    if (!PyList_Check(returned.ptr())) {
        raise_py(PyExc_TypeError, "rerank must return a list of result dicts, got " + type_name_of(returned));
    }
    // A returned dict without "namespace" is the core's result with that id in the searched
    // namespace (or, across all namespaces, the only result with that id), so a reranked
    // result is never returned twice.
    std::map<std::string, std::vector<std::string>> namespaces_of_id;
    for (const auto& r : outcome.results) namespaces_of_id[r.id].push_back(r.ns);
    const auto result_identity = [&](nb::handle item) -> Identity {
        if (!PyDict_Check(item.ptr())) {
            raise_py(PyExc_TypeError, "rerank results must be dicts, got " + type_name_of(item));
        }
        PyObject* id = PyDict_GetItemString(item.ptr(), "id");
        if (!id) raise_py(PyExc_ValueError, "rerank results must include 'id'");
        if (!PyUnicode_Check(id)) raise_py(PyExc_TypeError, "rerank result 'id' must be a str, not " + type_name_of(id));
        std::string id_text = str_value(id);
        PyObject* ns = PyDict_GetItemString(item.ptr(), "namespace");
        if (ns) {
            if (!PyUnicode_Check(ns)) {
                raise_py(PyExc_TypeError, "rerank result 'namespace' must be a str, not " + type_name_of(ns));
            }
            return {true, str_value(ns), std::move(id_text)};
        }
        if (!a.all_namespaces) return {true, a.ns.value_or(""), std::move(id_text)};
        auto it = namespaces_of_id.find(id_text);
        if (it != namespaces_of_id.end() && it->second.size() == 1) return {true, it->second.front(), std::move(id_text)};
        return {false, std::string(), std::move(id_text)};
    };
    // A copy, so the callable's list cannot change under the walk.
    PyObject* copy = PyList_GetSlice(returned.ptr(), 0, PY_SSIZE_T_MAX);
    if (!copy) throw nb::python_error();
    const nb::list items = nb::steal<nb::list>(copy);
    std::set<Identity> seen;
    nb::list merged;
    for (std::size_t i = 0; i < nb::len(items); ++i) {
        nb::object item = items[i];
        if (seen.insert(result_identity(item)).second) merged.append(item);
    }
    for (std::size_t i = 0; i < total; ++i) {
        const auto& r = outcome.results[i];
        if (seen.insert(Identity{true, r.ns, r.id}).second) merged.append(out.results[i]);
    }
    out.results = merged;
    out.rerank_applied = true;
    out.rerank_count = n;
    return out;
}

nb::dict search_outcome_to_pydict(const SearchOutcome& o, nb::list results) {
    nb::dict stats;
    stats["used_ann"] = nb::bool_(o.used_ann);
    stats["ann_candidate_count"] = nb::int_(o.ann_candidate_count);
    stats["exact_fallback"] = nb::bool_(o.exact_fallback);
    stats["considered_count"] = nb::int_(o.considered_count);
    stats["fetch_k"] = nb::int_(o.fetch_k);
    stats["mmr_applied"] = nb::bool_(o.mmr_applied);
    stats["sparse_candidate_count"] = nb::int_(o.sparse_candidate_count);
    stats["ann_loaded_from_disk"] = nb::bool_(o.ann_loaded_from_disk);
    stats["wal_entries_replayed"] = nb::int_(o.wal_entries_replayed);
    stats["fusion"] = nb::str(o.fusion.data(), o.fusion.size());
    stats["effective_dimension"] = nb::int_(o.effective_dimension);
    stats["matryoshka_truncated"] = nb::bool_(o.matryoshka_truncated);
    stats["plan"] = nb::str(o.plan.data(), o.plan.size());
    stats["plan_reason"] = nb::str(o.plan_reason.data(), o.plan_reason.size());
    stats["estimated_matches"] = o.estimated_matches ? nb::object(nb::int_(*o.estimated_matches)) : nb::none();
    stats["rerank_applied"] = nb::bool_(false);
    stats["rerank_count"] = nb::int_(0);
    nb::dict timings;
    timings["dense_us"] = nb::int_(o.dense_us);
    timings["sparse_us"] = nb::int_(o.sparse_us);
    timings["fusion_us"] = nb::int_(o.fusion_us);
    timings["total_us"] = nb::int_(o.total_us);
    stats["timings"] = timings;
    nb::dict out;
    out["results"] = results;
    out["stats"] = stats;
    return out;
}

// Steps shared by search and search_with_stats.
struct Executed {
    SearchOutcome outcome;
    Rendered rendered;
};

Executed run_search(Self& self, const SearchArgs& a) {
    const std::optional<nb::dict> sparse_dict = coerce_sparse_param(a.sparse);
    QueryVectors query_vectors = parse_multi_vector_queries(a);
    HybridSearchOptions opt;
    opt.fusion = parse_fusion(a.fusion);
    opt.rrf_k = a.rrf_k == 0 ? 1 : a.rrf_k;

    // The rest of the conversion, then the core call under the read lock.
    opt.filter = filter_arg(a.filter);
    std::optional<SparseVector> sparse;
    if (sparse_dict) {
        SparseVector parsed = parse_sparse_dict(*sparse_dict);
        if (!parsed.empty()) sparse = std::move(parsed);  // an empty dict is no sparse query
    }
    opt.k = a.k;
    opt.fetch_k = a.fetch_k;
    opt.dense_weight = a.dense_weight;
    opt.sparse_weight = a.sparse_weight;
    opt.mmr_lambda = a.mmr_lambda;
    opt.vector_name = a.vector_name;
    opt.truncate_dim = a.truncate_dim;
    opt.query_vectors = std::move(query_vectors);
    const DenseVector* dense = a.query ? &*a.query : nullptr;
    const SparseVector* sp = sparse ? &*sparse : nullptr;
    Result<SearchOutcome> result = with_read(*self.cell, [&](const Database& db) {
        // A search can take a while: other Python threads run meanwhile (they never wait
        // for the database lock while holding the interpreter lock).
        nb::gil_scoped_release nogil;
        if (a.all_namespaces) return db.hybrid_search_all_namespaces_with_stats(dense, sp, std::move(opt));
        return db.hybrid_search_in_namespace_with_stats(a.ns.value_or(""), dense, sp, std::move(opt));
    });
    Executed ex{unwrap(std::move(result)), {}};
    // The rerank callable runs after the lock is released, so it may use this database.
    const nb::handle sparse_query = sparse_dict ? nb::handle(*sparse_dict) : nb::handle();
    ex.rendered = render_search_result_items(ex.outcome, a, sparse_query);
    return ex;
}

#define SEARCH_PARAMS                                                                                          \
    nb::handle query, nb::handle k, nb::handle filter, nb::handle ns, nb::handle all_namespaces,              \
        nb::handle sparse, nb::handle dense_weight, nb::handle sparse_weight, nb::handle fetch_k,             \
        nb::handle mmr_lambda, nb::handle vector_name, nb::handle fusion, nb::handle rrf_k,                   \
        nb::handle truncate_dim, nb::handle explain, nb::handle rerank, nb::handle rerank_k,                  \
        nb::handle query_vectors, nb::handle vector_weights
#define SEARCH_ARGS                                                                                            \
    query, k, filter, ns, all_namespaces, sparse, dense_weight, sparse_weight, fetch_k, mmr_lambda,            \
        vector_name, fusion, rrf_k, truncate_dim, explain, rerank, rerank_k, query_vectors, vector_weights

nb::list py_search(Self& self, SEARCH_PARAMS) {
    const SearchArgs a = extract(SEARCH_ARGS);
    return run_search(self, a).rendered.results;
}

nb::dict py_search_with_stats(Self& self, SEARCH_PARAMS) {
    const SearchArgs a = extract(SEARCH_ARGS);
    Executed ex = run_search(self, a);
    nb::dict out = search_outcome_to_pydict(ex.outcome, ex.rendered.results);
    nb::object stats = out["stats"];
    if (!stats.is_valid()) raise_py(PyExc_ValueError, "search outcome is missing stats");
    stats["rerank_applied"] = nb::bool_(ex.rendered.rerank_applied);
    stats["rerank_count"] = nb::int_(ex.rendered.rerank_count);
    return out;
}

}  // namespace

void register_search(nb::class_<PyDatabase>& cls) {
    def_entry(cls, "search", &py_search);
    def_entry(cls, "search_with_stats", &py_search_with_stats);
}

}  // namespace corvasta::py
