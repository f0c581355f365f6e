/*
 * Turns the Python arguments of one record into a core Record, in an order that decides which bad
 * argument fails first.
 */
#include "record_args.h"

#include "args.h"
#include "convert.h"

namespace corvasta::py {

std::string ns_or_default(nb::handle ns) { return arg_opt_str(ns, "namespace").value_or(""); }

Record record_from_args(nb::handle id, nb::handle vector, nb::handle metadata, nb::handle ns,
                        nb::handle sparse, nb::handle vectors, nb::handle ttl) {
    Record r;
    r.id = arg_str(id, "id");
    r.vector = to_f32_vector(vector, "vector");
    // Entries of metadata and vectors are parsed only after ttl converts, so a malformed ttl fails
    // before they are read.
    auto meta = arg_opt_dict(metadata, "metadata");
    r.ns = ns_or_default(ns);
    auto named = arg_opt_dict(vectors, "vectors");
    const auto ttl_secs = arg_opt_f64(ttl, "ttl");
    if (meta) r.metadata = parse_metadata_dict(*meta);
    if (auto s = coerce_sparse_param(sparse)) r.sparse = parse_sparse_dict(*s);
    if (named) r.vectors = parse_named_vectors_dict(*named);
    // Set during conversion, so a transaction's record gets its expiry when staged, not at commit.
    r.expires_at = ttl_to_expires_at(ttl_secs);
    return r;
}

}  // namespace corvasta::py
