// The extension module corvasta._corvasta.
#include <nanobind/nanobind.h>

#include "errors.h"

namespace nb = nanobind;

NB_MODULE(_corvasta, m) {
    m.doc() = "Corvasta: an embedded vector database.";
    corvasta::py::register_exceptions(m);
}
