#include "record_check.h"

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "py_database.h"

namespace corvasta::py {
namespace {

// The text of the pending Python error, which is cleared; an error that is no Exception
// (KeyboardInterrupt, ...) goes on.
std::string error_text(nb::python_error& e) {
    if (!e.matches(PyExc_Exception)) throw;
    const nb::object text = nb::steal(PyObject_Str(e.value().ptr()));
    if (!text.is_valid()) throw nb::python_error();
    return str_value(text);
}

// What is wrong with one record of a file, said of the record: a vector's length against the
// database's dimension, without the advice on changing embedding models (that belongs to
// opening a database of another dimension), and a refused value without the file-format
// prefix of the error kind.
std::string record_problem(const CorvastaError& e) {
    if (e.kind() == ErrorKind::DimensionMismatch) {
        return "a vector has " + std::to_string(e.found()) + " components, the database has dimension " +
               std::to_string(e.expected());
    }
    return e.message().empty() ? e.to_string() : e.message();
}

// _check_records(records, dimension, namespace=None): writes nothing. None when insert_many
// into a database of `dimension` would take every record (its keys aside: whether they are
// new is the caller's to judge), else (i, text) for the first record it would refuse: its
// position and the message insert_many gives of it, without the "records[i] (id ...): "
// that places it in the batch.
nb::object py_check_records(nb::handle records, nb::handle dimension, nb::handle ns) {
    const std::uint64_t dim = arg_count(dimension, "dimension");
    check(ensure_dimension(dim));
    const auto default_ns = arg_opt_str(ns, "namespace");
    const nb::object fast = with_error_prefix([] { return std::string("argument 'records': "); },
                                              [&] { return record_sequence(records); });
    std::vector<nb::object> dicts;
    for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(fast.ptr()); ++i) {
        dicts.push_back(nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i)));
    }
    for (std::size_t i = 0; i < dicts.size(); ++i) {
        std::string problem;
        try {
            const Record r = parse_batch_record(dicts[i], default_ns);
            if (const Status s = validate_record(dim, r); !s.ok()) problem = record_problem(s.error());
        } catch (nb::python_error& e) {
            problem = error_text(e);
        }
        if (!problem.empty()) return nb::make_tuple(i, nb::str(problem.data(), problem.size()));
    }
    return nb::none();
}

}  // namespace

void register_record_check(nb::module_& m) { def_entry(m, "_check_records", &py_check_records); }

}  // namespace corvasta::py
