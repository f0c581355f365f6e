// Bulk ingestion and the vector arena methods of Database.
#pragma once

#include <nanobind/nanobind.h>

#include "py_database.h"

namespace corvasta::py {

void register_bulk(nanobind::class_<PyDatabase>& cls);

}  // namespace corvasta::py
