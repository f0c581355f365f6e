// The arguments shared by the Database write methods and the Transaction staging methods,
// which convert them in exactly the same way.
#pragma once

#include <nanobind/nanobind.h>

#include <string>

#include "corvasta/record.h"

namespace corvasta::py {

namespace nb = nanobind;

// A namespace argument where None means the default namespace "".
std::string ns_or_default(nb::handle ns);

// The record of insert and upsert (id, vector, metadata, namespace, sparse, vectors, ttl).
// Argument types are checked in signature order before anything is converted; a ttl becomes
// an absolute expiry counted from now.
Record record_from_args(nb::handle id, nb::handle vector, nb::handle metadata, nb::handle ns,
                        nb::handle sparse, nb::handle vectors, nb::handle ttl);

}  // namespace corvasta::py
