// The search methods of Database.
#pragma once

#include <nanobind/nanobind.h>

#include "py_database.h"

namespace corvasta::py {

void register_search(nanobind::class_<PyDatabase>& cls);

}  // namespace corvasta::py
