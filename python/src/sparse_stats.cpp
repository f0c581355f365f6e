/*
 * Converts BM25 corpus statistics between Python dicts and SparseStatistics, and merges several
 * such dicts into one. A search argument and an element of a merge go through the same parser,
 * which throws at the first thing it refuses, so a caller gets either a struct filled from all
 * three keys or a Python error. The merge parses its whole input before it hands the parts to the
 * core, and its result leaves through the same dict builder that other code can call. Nothing is
 * kept between calls.
 */
#include "sparse_stats.h"

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "py_database.h"

namespace corvasta::py {
namespace {

// Quoted in both the wrong-type and the unknown-key message; it has to agree with the names
// compared and listed in parse_statistics.
constexpr const char* kStatisticsKeys = "'documents', 'length_sum' and 'document_frequencies'";

// A non-negative int (not a bool) inside a statistics dict, named `what`.
std::uint64_t statistics_count(PyObject* v, const std::string& what) {
    // bool is a subclass of int in Python, so True would pass PyLong_Check alone and count as 1.
    if (!PyLong_Check(v) || PyBool_Check(v)) {
        raise_py(PyExc_TypeError, what + " must be an int, not " + type_name_of(v));
    }
    // The sign is tested before the conversion, which fails with the same OverflowError for -1 as
    // for 2**64; after this test a failure can only mean too large.
    const int negative = PyObject_RichCompareBool(v, nb::int_(0).ptr(), Py_LT);
    if (negative < 0) throw nb::python_error();
    if (negative) raise_py(PyExc_ValueError, what + " must not be negative, got " + nb::repr(v).c_str());
    const unsigned long long n = PyLong_AsUnsignedLongLong(v);
    // 2**64 - 1 is a valid count and equals the error return, so only a pending error tells them
    // apart. That error is cleared to make way for the ValueError.
    if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_py(PyExc_ValueError, what + " is too large for a 64-bit count: " + nb::repr(v).c_str());
    }
    return n;
}

// One statistics dict, `where` naming it in messages: the argument of a search
// ("argument 'sparse_statistics': ...") or, with `argument` false, an element of a list
// ("stats[2] has ...").
SparseStatistics parse_statistics(nb::handle obj, const std::string& where, bool argument) {
    if (!PyDict_Check(obj.ptr())) {
        if (argument) {
            raise_arg(PyExc_TypeError, where.c_str(),
                      std::string("expected a dict with the keys ") + kStatisticsKeys + ", got " + type_name_of(obj));
        }
        raise_py(PyExc_TypeError, where + " must be a dict of sparse statistics, not " + type_name_of(obj));
    }
    SparseStatistics out;
    bool have[3] = {false, false, false};
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    // PyDict_Next lends its references and needs the dict unchanged while it runs. The entries are
    // therefore collected with references of their own before parsing, which can run Python code
    // such as a key's repr.
    std::vector<std::pair<nb::object, nb::object>> items;
    while (PyDict_Next(obj.ptr(), &pos, &key, &value)) items.emplace_back(nb::borrow(key), nb::borrow(value));
    for (const auto& [k, v] : items) {
        // A key that is not a str matches none of the three names and ends in the unknown-key
        // branch, shown by its repr.
        const std::string name = PyUnicode_Check(k.ptr()) ? str_value(k) : std::string();
        if (name == "documents") {
            have[0] = true;
            out.documents = statistics_count(v.ptr(), where + "['documents']");
        } else if (name == "length_sum") {
            have[1] = true;
            if (!PyList_Check(v.ptr()) && !PyTuple_Check(v.ptr())) {
                raise_py(PyExc_TypeError, where + "['length_sum'] must be a list of floats, not " + type_name_of(v));
            }
            const nb::object fast = nb::steal(PySequence_Fast(v.ptr(), "length_sum"));
            if (!fast.is_valid()) throw nb::python_error();
            const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* x = PySequence_Fast_GET_ITEM(fast.ptr(), i);
                const std::string what = where + "['length_sum'][" + std::to_string(i) + "]";
                // Ints are taken as well as floats; bool is ruled out first because it would pass
                // as an int.
                if (PyBool_Check(x) || !(PyFloat_Check(x) || PyLong_Check(x))) {
                    raise_py(PyExc_TypeError, what + " must be a float, not " + type_name_of(x));
                }
                const double d = PyFloat_AsDouble(x);
                // -1.0 is also a value a float can have, so the pending error decides. An int
                // beyond the range of a double, such as 10**400, fails here.
                if (d == -1.0 && PyErr_Occurred()) reraise_with_prefix(what + ": ");
                out.length_sum.push_back(d);
            }
        } else if (name == "document_frequencies") {
            have[2] = true;
            const std::string what = where + "['document_frequencies']";
            if (!PyDict_Check(v.ptr())) {
                raise_py(PyExc_TypeError, what + " must be a dict of str to int, not " + type_name_of(v));
            }
            Py_ssize_t fpos = 0;
            PyObject *term = nullptr, *df = nullptr;
            while (PyDict_Next(v.ptr(), &fpos, &term, &df)) {
                if (!PyUnicode_Check(term)) {
                    raise_py(PyExc_TypeError, what + " keys must be str, not " + type_name_of(term));
                }
                std::string t = str_key(term, what.c_str());
                const std::uint64_t count = statistics_count(df, what + "['" + t + "']");
                out.document_frequencies.insert_or_assign(std::move(t), count);
            }
        } else {
            const std::string unknown = "unknown key " + std::string(nb::repr(k).c_str()) + " (the keys are " +
                                        kStatisticsKeys + ")";
            if (argument) raise_arg(PyExc_ValueError, where.c_str(), unknown);
            raise_py(PyExc_ValueError, where + " has an " + unknown);
        }
    }
    static const char* const names[3] = {"documents", "length_sum", "document_frequencies"};
    for (int i = 0; i < 3; ++i) {
        // Presence is tracked by flags because 0 and empty containers are accepted values.
        // {'documents': 3} as the first element of a merge gives "stats[0] is missing the key
        // 'length_sum'".
        if (have[i]) continue;
        const std::string missing = std::string("missing the key '") + names[i] + "'";
        if (argument) raise_arg(PyExc_ValueError, where.c_str(), missing);
        raise_py(PyExc_ValueError, where + " is " + missing);
    }
    return out;
}

// corvasta.merge_sparse_statistics: each element checked as a search checks its argument,
// each part of a length sum as the core merge takes it, then the core's exact merge.
nb::dict py_merge_sparse_statistics(nb::handle stats) {
    // Takes any iterable, a generator included. A single statistics dict passed by mistake
    // iterates over its keys and is refused at stats[0] as a str.
    const nb::object iterator = nb::steal(PyObject_GetIter(stats.ptr()));
    if (!iterator.is_valid()) reraise_with_prefix("argument 'stats': ");
    std::vector<SparseStatistics> parts;
    while (const nb::object entry = nb::steal(PyIter_Next(iterator.ptr()))) {
        const std::string where = "stats[" + std::to_string(parts.size()) + "]";
        SparseStatistics s = parse_statistics(entry, where, /*argument=*/false);
        for (std::size_t j = 0; j < s.length_sum.size(); ++j) {
            const double x = s.length_sum[j];
            // Tested here, while the element and position are still known, so that the message can
            // begin with, say, "stats[1]['length_sum'][0] = ".
            if (auto problem = length_sum_part_problem(x)) {
                const nb::object shown = nb::repr(nb::float_(x));
                raise_py(PyExc_ValueError, where + "['length_sum'][" + std::to_string(j) + "] = " +
                                               nb::str(shown).c_str() + " " + *problem);
            }
        }
        parts.push_back(std::move(s));
    }
    // PyIter_Next returns null both at the end and when the iterator raises; without this test a
    // failing generator would yield a merge of only the elements before the failure.
    if (PyErr_Occurred()) throw nb::python_error();
    Result<SparseStatistics> merged = merge_sparse_statistics(parts);
    if (!merged.ok()) raise_py(PyExc_ValueError, "stats" + merged.error().context() + merged.error().message());
    return statistics_to_pydict(merged.value());
}

}  // namespace

// Only None means that no statistics were given; an empty dict is parsed and refused for its
// missing 'documents'.
std::optional<SparseStatistics> parse_sparse_statistics_arg(nb::handle obj) {
    if (obj.is_none()) return std::nullopt;
    return parse_statistics(obj, "sparse_statistics", /*argument=*/true);
}

nb::dict statistics_to_pydict(const SparseStatistics& s) {
    nb::dict out;
    out["documents"] = nb::int_(s.documents);
    nb::list parts;
    // The parts stay separate because adding doubles can round: 1e16 + 1.0 gives 1e16 again.
    for (const double x : s.length_sum) parts.append(nb::float_(x));
    out["length_sum"] = parts;
    nb::dict frequencies;
    for (const auto& [term, df] : s.document_frequencies) frequencies[nb::str(term.data(), term.size())] = nb::int_(df);
    out["document_frequencies"] = frequencies;
    return out;
}

void register_sparse_statistics(nb::module_& m) { def_entry(m, "_merge_sparse_statistics", &py_merge_sparse_statistics); }

}  // namespace corvasta::py
