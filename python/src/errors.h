// The module's exception classes and the conversion of core errors into them.
#pragma once

#include <nanobind/nanobind.h>

#include <cstddef>

#include "corvasta/error.h"

namespace corvasta::py {

// Creates CorvastaError and CorvastaLockError and adds them to the module.
void register_exceptions(nanobind::module_& m);

// The exception class of a core error: CorvastaLockError for lock contention,
// CorvastaError for every other kind.
PyObject* exception_type(const CorvastaError& error);

// Raises the Python exception of a core error (as a C++ exception nanobind translates).
[[noreturn]] void raise(const CorvastaError& error);
// Raises CorvastaError with a message of the binding's own.
[[noreturn]] void raise_corvasta_error(const std::string& message);

// The value of a Result, or the raised exception of its error.
template <typename T>
T unwrap(Result<T>&& r) {
    if (!r.ok()) raise(r.error());
    return std::move(r).value();
}
inline void check(const Status& s) {
    if (!s.ok()) raise(s.error());
}

// Runs the Python signal handlers that are due (the interpreter lock must be held): what one
// raises (KeyboardInterrupt for Ctrl-C) is raised from here as nb::python_error. Conversions
// of long inputs call it every kSignalCheckRows items, so Ctrl-C stops them before anything
// is written.
inline void raise_pending_signals() {
    if (PyErr_CheckSignals() != 0) throw nanobind::python_error();
}
constexpr std::size_t kSignalCheckRows = 1024;

}  // namespace corvasta::py
