// A check of records against the rules of an insert, for callers that validate a file before
// they write any of it (the command-line importer).
#pragma once

#include <nanobind/nanobind.h>

namespace corvasta::py {

// Registers _check_records(records, dimension, namespace).
void register_record_check(nanobind::module_& m);

}  // namespace corvasta::py
