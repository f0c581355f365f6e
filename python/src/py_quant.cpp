// The Database methods of quantization (dense and multi-vector) and multi-vector search.
#include "py_quant.h"

#include <string>
#include <vector>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "filter_parse.h"

namespace corvasta::py {
namespace {

using Self = PyDatabase;

// Changes the bytes A to Z only, whatever the locale: "PQ" becomes "pq", while the bytes of
// non-ASCII characters stay as they are. The parameter is taken by value and serves as the working
// copy.
std::string ascii_lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Errors come in a fixed order: first a wrong argument, then a database that cannot be used, then
// an unknown method, and last what the core reports. The three product arguments are converted for
// every method, so a wrong type is reported even with "scalar", but only the product branch uses
// their values.
void py_enable_quantization(Self& self, nb::handle method, nb::handle rescore_multiplier, nb::handle num_sub_vectors,
                            nb::handle num_centroids, nb::handle training_iterations) {
    const std::string m = arg_str(method, "method");
    const auto rescore = arg_opt_count(rescore_multiplier, "rescore_multiplier");
    const auto sub_vectors = arg_opt_count(num_sub_vectors, "num_sub_vectors");
    const auto centroids = arg_opt_count(num_centroids, "num_centroids");
    const auto iterations = arg_opt_count(training_iterations, "training_iterations");
    // The database is checked before the method, which needs its dimension.
    const std::uint64_t dimension = with_write(*self.cell, [](Database& db) { return db.dimension(); });
    const std::string lower = ascii_lower(m);
    QuantizationConfig config;
    if (lower == "scalar" || lower == "int8") {
        config = QuantizationConfig::scalar();
    } else if (lower == "binary") {
        config = QuantizationConfig::binary();
    } else if (lower == "pq" || lower == "product") {
        // None picks a default for each setting: "pq" with num_centroids=64 and the rest None
        // gives the default sub-vector count for this dimension, 64 centroids and 20 iterations.
        config = QuantizationConfig::product(sub_vectors.value_or(default_product_num_sub_vectors(dimension)),
                                             centroids.value_or(256), iterations.value_or(20));
    } else {
        // The message quotes the method as the caller wrote it, not the lower-case form.
        raise_py(PyExc_ValueError, "unknown quantization method '" + m +
                                       "'. Expected: 'scalar', 'binary', or 'pq' (alias: 'product')");
    }
    // Set after the branches, because each of them assigns the whole configuration and would
    // overwrite it.
    config.rescore_multiplier = rescore.value_or(10);
    // Training takes a while: other Python threads run meanwhile.
    check(with_write_released(*self.cell, [&](Database& db) { return db.enable_quantization(config); }));
}

void py_disable_quantization(Self& self) {
    check(with_write(*self.cell, [](Database& db) { return db.disable_quantization(); }));
}

bool py_is_quantized(Self& self) {
    return with_read(*self.cell, [](const Database& db) { return db.is_quantized(); });
}

nb::list py_valid_num_sub_vectors(Self& self) {
    // The values are copied out first, so the Python list is built after with_read has returned.
    const auto values = with_read(*self.cell, [](const Database& db) { return db.valid_num_sub_vectors(); });
    nb::list out;
    for (const std::uint64_t v : values) out.append(nb::int_(v));
    return out;
}

void py_enable_multi_vector_quantization(Self& self, nb::handle space, nb::handle method,
                                         nb::handle rescore_multiplier) {
    const std::string s = arg_str(space, "space");
    const std::string m = arg_str(method, "method");
    const auto rescore = arg_opt_count(rescore_multiplier, "rescore_multiplier");
    // The name is compared exactly, unlike in py_enable_quantization, so "TWO_BIT" is refused. The
    // check needs nothing from the database and therefore runs before it is touched.
    if (m != "two_bit") raise_py(PyExc_ValueError, "unknown multi-vector quantization method: " + m + ". Supported: two_bit");
    check(with_write_released(*self.cell, [&](Database& db) {
        // Runs while other Python threads may run, so it uses only the C++ values converted above
        // and no handle. None means 4 here, not the 10 of dense quantization.
        return db.enable_multi_vector_quantization(s, rescore.value_or(4));
    }));
}

void py_disable_multi_vector_quantization(Self& self, nb::handle space) {
    const std::string s = arg_str(space, "space");
    check(with_write(*self.cell, [&](Database& db) { return db.disable_multi_vector_quantization(s); }));
}

bool py_is_multi_vector_quantized(Self& self, nb::handle space) {
    const std::string s = arg_str(space, "space");
    return with_read(*self.cell, [&](const Database& db) { return db.is_multi_vector_quantized(s); });
}

nb::list py_search_multi_vector(Self& self, nb::handle space, nb::handle query_tokens, nb::handle k,
                                nb::handle filter, nb::handle ns) {
    const std::string s = arg_str(space, "space");
    // Each row is one token's vector. The rows, like the options below, are C++ values before the
    // core call, which cannot read Python objects once the interpreter lock is released.
    const std::vector<DenseVector> tokens = to_f32_rows(query_tokens, "argument 'query_tokens'", "query_tokens");
    MultiVectorSearchOptions opt;
    opt.k = arg_count(k, "k");
    opt.filter = filter_arg(filter);
    opt.ns = arg_opt_str(ns, "namespace");
    Result<std::vector<MultiVectorSearchResult>> found = with_read(*self.cell, [&](const Database& db) {
        // Given up for the core call only: nogil ends with the callback, so the interpreter lock
        // is held again before with_read returns and the code below can create Python objects.
        nb::gil_scoped_release nogil;
        return db.search_multi_vector(s, tokens, opt);
    });
    // A failed search raises here, before any result dict is made.
    const std::vector<MultiVectorSearchResult> results = unwrap(std::move(found));
    nb::list out;
    for (const auto& r : results) {
        nb::dict d;
        // Pointer and length together keep an id with a null byte in it whole.
        d["id"] = nb::str(r.id.data(), r.id.size());
        d["score"] = nb::float_(static_cast<double>(r.score));
        d["namespace"] = nb::str(r.ns.data(), r.ns.size());
        d["metadata"] = metadata_to_pydict(r.metadata);
        out.append(d);
    }
    return out;
}

}  // namespace

// def_entry reads the argument list from each function's signature, so a parameter added to an
// entry point becomes one more required positional argument, and the Python caller has to pass it
// in the same place.
void register_quantization(nb::class_<PyDatabase>& cls) {
    def_entry(cls, "enable_quantization", &py_enable_quantization);
    def_entry(cls, "disable_quantization", &py_disable_quantization);
    def_entry(cls, "is_quantized", &py_is_quantized);
    def_entry(cls, "valid_num_sub_vectors", &py_valid_num_sub_vectors);
    def_entry(cls, "enable_multi_vector_quantization", &py_enable_multi_vector_quantization);
    def_entry(cls, "disable_multi_vector_quantization", &py_disable_multi_vector_quantization);
    def_entry(cls, "is_multi_vector_quantized", &py_is_multi_vector_quantized);
    def_entry(cls, "search_multi_vector", &py_search_multi_vector);
}

}  // namespace corvasta::py
