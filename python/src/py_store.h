// The native class NativeStore (implemented by PyStore), the module functions open_store and
// restore, and the Database methods that copy a database (snapshot, backup).
//
// Every Database these make is a new object with a shared cell of its own, exactly as open
// makes one.
#pragma once

#include <nanobind/nanobind.h>

#include "corvasta/store.h"
#include "py_database.h"

namespace corvasta::py {

struct PyStore {
    // Only the root's path: a store holds no open file and no lock.
    Store store;
};

// Registers the NativeStore class on the module.
void register_store(nb::module_& m);
// Registers the module functions open_store(), restore() and _repair_log() (for the
// command line's verify --repair).
void register_store_functions(nb::module_& m);
// Adds Database.snapshot and Database.backup to the NativeDatabase class.
void register_copies(nb::class_<PyDatabase>& cls);

}  // namespace corvasta::py
