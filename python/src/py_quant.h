// The Database methods of quantization and multi-vector search.
#pragma once

#include <nanobind/nanobind.h>

#include "py_database.h"

namespace corvasta::py {

void register_quantization(nanobind::class_<PyDatabase>& cls);

}  // namespace corvasta::py
