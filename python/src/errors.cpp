#include "errors.h"

namespace nb = nanobind;

namespace corvasta::py {
namespace {

PyObject* g_error = nullptr;
PyObject* g_lock_error = nullptr;

}  // namespace

void register_exceptions(nb::module_& m) {
    // Named after the package the user imports, so tracebacks and reprs read corvasta.X.
    g_error = PyErr_NewException("corvasta.CorvastaError", PyExc_Exception, nullptr);
    if (!g_error) throw nb::python_error();
    g_lock_error = PyErr_NewException("corvasta.CorvastaLockError", g_error, nullptr);
    if (!g_lock_error) throw nb::python_error();
    // The module keeps one reference each; the globals borrow them for the module's life.
    m.attr("CorvastaError") = nb::borrow(g_error);
    m.attr("CorvastaLockError") = nb::borrow(g_lock_error);
}

PyObject* exception_type(const CorvastaError& error) {
    return error.kind() == ErrorKind::LockContention ? g_lock_error : g_error;
}

void raise(const CorvastaError& error) {
    PyErr_SetString(exception_type(error), error.to_string().c_str());
    throw nb::python_error();
}

void raise_corvasta_error(const std::string& message) {
    PyErr_SetString(g_error, message.c_str());
    throw nb::python_error();
}

}  // namespace corvasta::py
