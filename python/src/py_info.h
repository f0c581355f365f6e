// Database.info(): what a database holds and what lies beside it on disk.
#pragma once

#include <nanobind/nanobind.h>

#include "corvasta/database.h"
#include "py_database.h"

namespace corvasta::py {

namespace nb = nanobind;

// {"mode": "per_op" | "every_n" | "on_flush"} with "n" for every_n.
nb::dict sync_mode_dict(const WalSyncMode& mode);

void register_info(nb::class_<PyDatabase>& cls);
// Registers the module function _database_files(path): the files of a database, told from
// their names without opening it (for the command line, which lists a locked database's).
void register_info_functions(nb::module_& m);

}  // namespace corvasta::py
