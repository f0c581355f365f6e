// The extension module corvasta._corvasta.
#include <nanobind/nanobind.h>

#include "errors.h"
#include "py_database.h"
#include "py_info.h"
#include "py_log.h"
#include "py_store.h"
#include "py_transaction.h"
#include "record_check.h"
#include "sparse_stats.h"

namespace nb = nanobind;

NB_MODULE(_corvasta, m) {
    m.doc() = "Corvasta: an embedded vector database.";
    corvasta::py::register_exceptions(m);
    corvasta::py::register_log(m.ptr());
    corvasta::py::register_database(m);
    corvasta::py::register_transaction(m);
    corvasta::py::register_store(m);
    // The function added here hands a PyDatabase back to Python. nanobind can convert that result
    // only because register_database has bound the class to this same module; drop that call and
    // open would fail when it returns its value.
    corvasta::py::register_open(m);
    corvasta::py::register_store_functions(m);
    corvasta::py::register_sparse_statistics(m);
    corvasta::py::register_record_check(m);
    corvasta::py::register_info_functions(m);
}
