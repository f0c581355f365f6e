// The Python class Database (implemented by PyDatabase) and the module function open.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>

#include "db_cell.h"

namespace corvasta::py {

namespace nb = nanobind;

struct PyDatabase {
    std::shared_ptr<DbCell> cell;
};

// Registers the Database class on the module.
void register_database(nb::module_& m);
// Registers the module function open().
void register_open(nb::module_& m);

// Text of a path as Python shows it (bytes that are not UTF-8 are replaced).
nb::str path_text(const std::string& path);

}  // namespace corvasta::py
