// The native class NativeDatabase (implemented by PyDatabase) and the module function open.
// NativeTransaction and NativeStore (py_transaction.h, py_store.h) follow the same pattern.
//
// These are the entry points of the Python class corvasta.Database (python/corvasta/_database.py),
// which holds one NativeDatabase and owns the names, defaults, types and documentation of every
// method. The native methods take their arguments by position only, in the order of the Python
// signatures, and accept any object: the conversions check each value and name the argument in
// their messages.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "db_cell.h"

namespace corvasta::py {

namespace nb = nanobind;

struct PyDatabase {
    std::shared_ptr<DbCell> cell;
};

// One positional argument of an entry point; None is passed on like any other value.
template <typename>
nb::arg any_arg() {
    return nb::arg().none();
}

// Adds `f` to the class as a method taking its arguments by position.
template <typename T, typename R, typename... Args>
void def_entry(nb::class_<T>& cls, const char* name, R (*f)(T&, Args...)) {
    cls.def(name, f, any_arg<Args>()...);
}

// Adds `f` to the module as a function taking its arguments by position.
template <typename R, typename... Args>
void def_entry(nb::module_& m, const char* name, R (*f)(Args...)) {
    m.def(name, f, any_arg<Args>()...);
}

// A new Database object around an open core database, with a cell of its own.
PyDatabase wrap_database(std::unique_ptr<Database> db);

// Registers the NativeDatabase class on the module.
void register_database(nb::module_& m);
// Registers the module function open().
void register_open(nb::module_& m);

// Text of a path as Python shows it (bytes that are not UTF-8 are replaced).
nb::str path_text(const std::string& path);

}  // namespace corvasta::py
