// Database.search, search_with_stats, search_batch and sparse_statistics.
#include <set>
#include <tuple>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "filter_parse.h"
#include "py_database.h"
#include "py_search.h"
#include "search_options.h"
#include "sparse_stats.h"

namespace corvasta::py {
namespace {

using Self = PyDatabase;

// The conversions of the search options (the `conversion` of each option in the table,
// search_options.h): `type` is what an argument becomes, `from` reads and checks it.
struct OptVector {
    using type = std::optional<DenseVector>;
    static type from(nb::handle v, const char* name) {
        return v.is_none() ? std::nullopt : type(to_f32_vector(v, name));
    }
};
struct Count {
    using type = std::uint64_t;
    static type from(nb::handle v, const char* name) { return arg_count(v, name); }
};
struct OptCount {
    using type = std::optional<std::uint64_t>;
    static type from(nb::handle v, const char* name) { return arg_opt_count(v, name); }
};
struct Bool {
    using type = bool;
    static type from(nb::handle v, const char* name) { return arg_bool(v, name); }
};
struct F32 {
    using type = float;
    static type from(nb::handle v, const char* name) { return static_cast<float>(arg_f64(v, name)); }
};
struct OptF32 {
    using type = std::optional<float>;
    static type from(nb::handle v, const char* name) {
        const std::optional<double> d = arg_opt_f64(v, name);
        return d ? type(static_cast<float>(*d)) : std::nullopt;
    }
};
struct Str {
    using type = std::string;
    static type from(nb::handle v, const char* name) { return arg_str(v, name); }
};
struct OptStr {
    using type = std::optional<std::string>;
    static type from(nb::handle v, const char* name) { return arg_opt_str(v, name); }
};
// A filter dict, parsed (and its errors raised) by the search itself.
struct Filter {
    using type = nb::object;
    static type from(nb::handle v, const char* name) {
        if (!v.is_none()) arg_dict(v, name);
        return nb::borrow(v);
    }
};
struct OptDict {
    using type = std::optional<nb::dict>;
    static type from(nb::handle v, const char* name) { return arg_opt_dict(v, name); }
};
// Any object, checked where the search uses it (the sparse query, the rerank callable).
struct Object {
    using type = nb::object;
    static type from(nb::handle v, const char*) { return nb::borrow(v); }
};
struct Statistics {
    using type = std::optional<SparseStatistics>;
    static type from(nb::handle v, const char*) { return parse_sparse_statistics_arg(v); }
};

// The options of one call, converted. search_batch fills only the members it takes.
struct SearchArgs {
#define CORVASTA_MEMBER(conversion, member, name) conversion::type member{};
    CORVASTA_SEARCH_OPTIONS(CORVASTA_MEMBER)
#undef CORVASTA_MEMBER
};

// The entry points take one argument per option, named as in Python, in signature order.
#define CORVASTA_PARAMETER(conversion, member, name) , nb::handle member
#define CORVASTA_HANDLE(conversion, member, name) member,
#define CORVASTA_ARG(conversion, member, name) , nb::arg(name).none()
#define CORVASTA_CONVERT(conversion, member, name) a.member = conversion::from(*h++, name);

// The arguments of search (or, with `batch`, of search_batch after its queries), converted one
// by one in signature order, so that the first wrong one is the one reported.
template <bool batch>
SearchArgs extract(std::initializer_list<nb::handle> handles) {
    SearchArgs a;
    const nb::handle* h = handles.begin();
    if constexpr (batch) {
        CORVASTA_SEARCH_BATCH_OPTIONS(CORVASTA_CONVERT)
    } else {
        CORVASTA_SEARCH_OPTIONS(CORVASTA_CONVERT)
    }
    return a;
}

nb::object opt_str(const std::optional<std::string>& s) {
    return s ? nb::object(nb::str(s->data(), s->size())) : nb::none();
}

template <typename T>
nb::object opt_int(const std::optional<T>& v) {
    return v ? nb::object(nb::int_(*v)) : nb::none();
}

// Builds a fresh list, so a rerank callable that edits it cannot alter the query held in
// SearchArgs.
nb::list float_list(const DenseVector& v) {
    nb::list out;
    for (const float x : v) out.append(nb::float_(x));
    return out;
}

// Describes the search to the rerank callable. The filter, the weights, fetch_k, mmr_lambda and
// the named query vectors are not part of it, so a callable that needs them has to get them in
// some other way.
nb::dict build_query_payload(const SearchArgs& a, nb::handle sparse_dict) {
    nb::dict p;
    p["dense"] = a.query ? nb::object(float_list(*a.query)) : nb::none();
    // An invalid handle means there was no sparse query and becomes None. Otherwise the callable
    // gets the very dict the search was parsed from. The search is over by then, so edits to it
    // cannot affect the results.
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

// The match is exact, so "RRF" is refused. run_search calls this for every search, so an unknown
// name raises even when there is only a dense query and nothing to fuse.
HybridSearchOptions::Fusion parse_fusion(const std::string& fusion) {
    if (fusion == "rrf") return HybridSearchOptions::Fusion::Rrf;
    if (fusion == "linear") return HybridSearchOptions::Fusion::Linear;
    raise_py(PyExc_ValueError, "unsupported fusion strategy: " + fusion);
}

// The keys of result dicts, made once as interned strings (their hashes computed once) and
// kept for the life of the process; only used with the interpreter lock held.
enum ResultKey : std::uint8_t {
    kNamespace, kId, kScore, kDenseScore, kSparseScore, kVectorName, kMatchedTerms, kDenseRank, kSparseRank,
    kMetadata, kExplain, kFusion, kBm25TermScores, kResultKeyCount
};

PyObject* result_key(ResultKey k) {
    static PyObject* const* table = [] {
        static const char* const names[kResultKeyCount] = {
            "namespace",  "id",         "score",    "dense_score", "sparse_score", "vector_name",     "matched_terms",
            "dense_rank", "sparse_rank", "metadata", "explain",     "fusion",       "bm25_term_scores"};
        auto* keys = new PyObject*[kResultKeyCount];
        for (int i = 0; i < kResultKeyCount; ++i) {
            keys[i] = PyUnicode_InternFromString(names[i]);
            if (!keys[i]) throw nb::python_error();
        }
        return keys;
    }();
    return table[k];
}

// d[key] = value, taking over the new reference `value` (null: the error it reports).
void put(PyObject* d, ResultKey key, PyObject* value) {
    if (!value) throw nb::python_error();
    const int rc = PyDict_SetItem(d, result_key(key), value);
    Py_DECREF(value);
    if (rc != 0) throw nb::python_error();
}

void put(PyObject* d, ResultKey key, nb::handle value) { put(d, key, nb::handle(value).inc_ref().ptr()); }

PyObject* new_str(const std::string& s) {
    return PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
}

PyObject* opt_rank(const std::optional<std::uint64_t>& rank) {
    if (!rank) {
        Py_INCREF(Py_None);
        return Py_None;
    }
    return PyLong_FromUnsignedLongLong(*rank);
}

// What every result dict of one search shares: the fusion text shown by `explain`, and the
// vector name's str (the same name for every result of a search, made once).
class ResultRenderer {
public:
    ResultRenderer(bool explain, const std::string& fusion) : explain_(explain), fusion_text_(fusion) {}

    nb::dict operator()(const SearchResult& r) {
        nb::dict out;
        PyObject* d = out.ptr();
        put(d, kNamespace, new_str(r.ns));
        put(d, kId, new_str(r.id));
        put(d, kScore, PyFloat_FromDouble(r.score));
        put(d, kDenseScore, PyFloat_FromDouble(r.dense_score));
        put(d, kSparseScore, PyFloat_FromDouble(r.sparse_score));
        const nb::object vname = vector_name(r.vector_name);
        nb::object terms = nb::steal(PyList_New(static_cast<Py_ssize_t>(r.matched_terms.size())));
        if (!terms.is_valid()) throw nb::python_error();
        for (std::size_t i = 0; i < r.matched_terms.size(); ++i) {
            PyObject* t = new_str(r.matched_terms[i]);
            if (!t) throw nb::python_error();
            PyList_SET_ITEM(terms.ptr(), static_cast<Py_ssize_t>(i), t);
        }
        const nb::object dense_rank = nb::steal(opt_rank(r.dense_rank));
        const nb::object sparse_rank = nb::steal(opt_rank(r.sparse_rank));
        if (!dense_rank.is_valid() || !sparse_rank.is_valid()) throw nb::python_error();
        put(d, kVectorName, vname);
        put(d, kMatchedTerms, terms);
        put(d, kDenseRank, dense_rank);
        put(d, kSparseRank, sparse_rank);
        put(d, kMetadata, metadata_to_pydict(r.metadata));
        if (explain_) {
            nb::dict explain;
            PyObject* e = explain.ptr();
            put(e, kFusion, fusion());
            put(e, kDenseScore, PyFloat_FromDouble(r.dense_score));
            put(e, kSparseScore, PyFloat_FromDouble(r.sparse_score));
            put(e, kMatchedTerms, PyList_GetSlice(terms.ptr(), 0, PY_SSIZE_T_MAX));
            put(e, kVectorName, vname);
            put(e, kDenseRank, dense_rank);
            put(e, kSparseRank, sparse_rank);
            nb::dict bm25;
            for (const auto& [t, score] : r.bm25_term_scores) {
                const nb::object term = nb::steal(new_str(t)), value = nb::steal(PyFloat_FromDouble(score));
                if (!term.is_valid() || !value.is_valid() || PyDict_SetItem(bm25.ptr(), term.ptr(), value.ptr()) != 0) {
                    throw nb::python_error();
                }
            }
            put(e, kBm25TermScores, bm25);
            put(d, kExplain, explain);
        }
        return out;
    }

    // The result dicts of an outcome, in its order.
    nb::list render_all(const SearchOutcome& outcome) {
        nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(outcome.results.size())));
        if (!out.is_valid()) throw nb::python_error();
        for (std::size_t i = 0; i < outcome.results.size(); ++i) {
            PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), (*this)(outcome.results[i]).release().ptr());
        }
        return out;
    }

private:
    nb::object vector_name(const std::optional<std::string>& name) {
        if (!name) return nb::none();
        if (!vname_.is_valid() || *name != vname_text_) {
            vname_ = nb::steal(new_str(*name));
            if (!vname_.is_valid()) throw nb::python_error();
            vname_text_ = *name;
        }
        return vname_;
    }
    nb::object fusion() {
        if (!fusion_.is_valid()) fusion_ = nb::str(fusion_text_.data(), fusion_text_.size());
        return fusion_;
    }

    bool explain_;
    const std::string& fusion_text_;
    nb::object fusion_;
    nb::object vname_;
    std::string vname_text_;
};

// (namespace or absent, id): what makes two result dicts the same result.
using Identity = std::tuple<bool, std::string, std::string>;

struct Rendered {
    nb::list results;
    // Stays false when no callable was given, and also when the search found nothing, since the
    // callable is not run then.
    bool rerank_applied = false;
    // The number of results handed to the callable, not the number it returned.
    std::uint64_t rerank_count = 0;
};

// The result dicts, reranked by the rerank callable when one is given. `sparse_dict` is the
// sparse query dict (invalid when there is none), passed on to the callable.
Rendered render_search_result_items(const SearchOutcome& outcome, const SearchArgs& a,
                                   nb::handle sparse_dict) {
    Rendered out;
    out.results = ResultRenderer(a.explain, a.fusion).render_all(outcome);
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

// Steps shared by search and search_with_stats.
struct Executed {
    SearchOutcome outcome;
    Rendered rendered;
};

nb::dict search_outcome_to_pydict(const Executed& ex) {
    const SearchOutcome& o = ex.outcome;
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
    stats["rerank_applied"] = nb::bool_(ex.rendered.rerank_applied);
    stats["rerank_count"] = nb::int_(ex.rendered.rerank_count);
    nb::dict timings;
    timings["dense_us"] = nb::int_(o.dense_us);
    timings["sparse_us"] = nb::int_(o.sparse_us);
    timings["fusion_us"] = nb::int_(o.fusion_us);
    timings["total_us"] = nb::int_(o.total_us);
    stats["timings"] = timings;
    nb::dict out;
    out["results"] = ex.rendered.results;
    out["stats"] = stats;
    return out;
}

// The options search and search_batch share.
HybridSearchOptions dense_options(const SearchArgs& a) {
    HybridSearchOptions opt;
    opt.k = a.k;
    opt.fetch_k = a.fetch_k;
    opt.mmr_lambda = a.mmr_lambda;
    opt.vector_name = a.vector_name;
    opt.truncate_dim = a.truncate_dim;
    opt.filter = filter_arg(a.filter);
    return opt;
}

Executed run_search(Self& self, SearchArgs& a) {
    const std::optional<nb::dict> sparse_dict = coerce_sparse_param(a.sparse);
    QueryVectors query_vectors = parse_multi_vector_queries(a);
    const HybridSearchOptions::Fusion fusion = parse_fusion(a.fusion);

    // The rest of the conversion, then the core call under the read lock.
    HybridSearchOptions opt = dense_options(a);
    opt.fusion = fusion;
    opt.rrf_k = a.rrf_k == 0 ? 1 : a.rrf_k;
    std::optional<SparseVector> sparse;
    if (sparse_dict) {
        SparseVector parsed = parse_sparse_dict(*sparse_dict);
        if (!parsed.empty()) sparse = std::move(parsed);  // an empty dict is no sparse query
    }
    opt.dense_weight = a.dense_weight;
    opt.sparse_weight = a.sparse_weight;
    opt.query_vectors = std::move(query_vectors);
    const DenseVector* dense = a.query ? &*a.query : nullptr;
    const SparseVector* sp = sparse ? &*sparse : nullptr;
    if (a.sparse_statistics) {
        if (auto problem = sparse_statistics_problem(*a.sparse_statistics, sp)) raise_py(PyExc_ValueError, *problem);
        opt.sparse_statistics = std::move(a.sparse_statistics);
    }
    // A search can take a while: other Python threads run meanwhile.
    Result<SearchOutcome> result = with_read_released(*self.cell, [&](const Database& db) {
        if (a.all_namespaces) return db.hybrid_search_all_namespaces_with_stats(dense, sp, std::move(opt));
        return db.hybrid_search_in_namespace_with_stats(a.ns.value_or(""), dense, sp, std::move(opt));
    });
    Executed ex{unwrap(std::move(result)), {}};
    // The rerank callable runs after the lock is released, so it may use this database.
    const nb::handle sparse_query = sparse_dict ? nb::handle(*sparse_dict) : nb::handle();
    ex.rendered = render_search_result_items(ex.outcome, a, sparse_query);
    return ex;
}

nb::list py_search(Self& self CORVASTA_SEARCH_OPTIONS(CORVASTA_PARAMETER)) {
    SearchArgs a = extract<false>({CORVASTA_SEARCH_OPTIONS(CORVASTA_HANDLE)});
    return run_search(self, a).rendered.results;
}

nb::dict py_search_with_stats(Self& self CORVASTA_SEARCH_OPTIONS(CORVASTA_PARAMETER)) {
    SearchArgs a = extract<false>({CORVASTA_SEARCH_OPTIONS(CORVASTA_HANDLE)});
    return search_outcome_to_pydict(run_search(self, a));
}

// search_batch: the dense queries of `queries` (a 2-D array, one row each, or a sequence of
// vectors) with the options of search that apply to all of them, searched in one core call.
nb::list py_search_batch(Self& self, nb::handle queries CORVASTA_SEARCH_BATCH_OPTIONS(CORVASTA_PARAMETER)) {
    const std::vector<DenseVector> dense = to_f32_rows(queries, "argument 'queries'", "queries");
    const SearchArgs a = extract<true>({CORVASTA_SEARCH_BATCH_OPTIONS(CORVASTA_HANDLE)});
    const HybridSearchOptions opt = dense_options(a);
    const std::string scope = a.ns.value_or("");

    // Every query under one read lock, without the interpreter lock; the dicts are made after.
    Result<std::vector<SearchOutcome>> result = with_read_released(*self.cell, [&](const Database& db) {
        return db.search_batch(dense, opt, a.all_namespaces ? NamespaceScope() : NamespaceScope(scope));
    });
    const std::vector<SearchOutcome> outcomes = unwrap(std::move(result));
    static const std::string linear = "linear";
    ResultRenderer render(a.explain, linear);
    nb::list out = nb::steal<nb::list>(PyList_New(static_cast<Py_ssize_t>(outcomes.size())));
    if (!out.is_valid()) throw nb::python_error();
    for (std::size_t i = 0; i < outcomes.size(); ++i) {
        PyList_SET_ITEM(out.ptr(), static_cast<Py_ssize_t>(i), render.render_all(outcomes[i]).release().ptr());
    }
    return out;
}

nb::dict py_sparse_statistics(Self& self, nb::handle terms) {
    const std::vector<std::string> wanted = to_str_vector(terms, "terms");
    Result<SparseStatistics> result =
        with_read(*self.cell, [&](const Database& db) { return db.sparse_statistics(wanted); });
    return statistics_to_pydict(unwrap(std::move(result)));
}

}  // namespace

void register_search(nb::class_<PyDatabase>& cls) {
    def_entry(cls, "sparse_statistics", &py_sparse_statistics);
    cls.def("search", &py_search CORVASTA_SEARCH_OPTIONS(CORVASTA_ARG));
    cls.def("search_with_stats", &py_search_with_stats CORVASTA_SEARCH_OPTIONS(CORVASTA_ARG));
    cls.def("search_batch", &py_search_batch, nb::arg("queries").none() CORVASTA_SEARCH_BATCH_OPTIONS(CORVASTA_ARG));
}

}  // namespace corvasta::py
