// Bulk ingestion (record dicts and NumPy arrays) and the vector arena methods of Database.
#include <nanobind/ndarray.h>

#include <cstring>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "py_bulk.h"
#include "py_indexes.h"
#include "py_progress.h"

namespace corvasta::py {
namespace {

using Self = PyDatabase;


// The configuration override of a bulk call: the current configuration with the given
// fields replaced (read under the read lock), or nothing when no field is given.
std::optional<IndexConfig> merged_config(Self& self, const ConfigArgs& a) {
    // With no field given this returns before with_read, so a plain bulk call takes no read lock
    // here and passes an empty override to the core.
    if (!a.any()) return std::nullopt;
    // merged_into runs inside the read lock and yields a complete IndexConfig: given ef_search
    // alone, the other fields keep the values the database has at this moment. That lock is a
    // separate one, taken and dropped before the caller asks for the write lock.
    return with_read(*self.cell, [&](const Database& db) { return a.merged_into(db.index_config()); });
}

// Arguments are checked and every dict is turned into a Record first; only then is the database
// locked for writing. The lambda works on C++ values, so a badly typed argument raises before the
// write begins.
std::size_t py_bulk_ingest(Self& self, nb::handle records, nb::handle ns, nb::handle batch_size, nb::handle m,
                           nb::handle ef_construction, nb::handle ef_search, nb::handle parallel_insert_threshold,
                           nb::handle tombstone_rebuild_pct, nb::handle segment_size_threshold, nb::handle progress) {
    const auto n = arg_opt_str(ns, "namespace");
    const auto size = arg_count(batch_size, "batch_size");
    const ConfigArgs cfg = config_args(m, ef_construction, ef_search, parallel_insert_threshold, tombstone_rebuild_pct,
                                       segment_size_threshold);
    Progress report(progress);
    // The namespace goes in here because bulk_ingest_with_config has no parameter for it: past
    // this point only the records themselves can carry it.
    std::vector<Record> batch = parse_record_batch(records, n);
    std::optional<IndexConfig> config = merged_config(self, cfg);
    IngestProgress callback = report.core();
    return report.finish(with_write_released(*self.cell, [&](Database& db) {
        // Declared inside the lambda so that it ends with the core call, before report.finish
        // looks at the result.
        const InterruptScope interruptible(db, report);
        return db.bulk_ingest_with_config(std::move(batch), static_cast<std::size_t>(size), config, callback);
    }));
}

using AnyArray = nb::ndarray<nb::numpy, nb::ro>;

// Same outline as py_bulk_ingest, but the vectors arrive as one block. Shape, id count and layout
// are settled before the metadata is walked, which is the slow part, and the floats are copied
// last, once nothing else in the arguments can be refused.
std::size_t py_bulk_ingest_array(Self& self, nb::handle ids, nb::handle vectors, nb::handle metadata, nb::handle ns,
                                 nb::handle batch_size, nb::handle m, nb::handle ef_construction,
                                 nb::handle ef_search, nb::handle parallel_insert_threshold,
                                 nb::handle tombstone_rebuild_pct, nb::handle segment_size_threshold,
                                 nb::handle progress) {
    std::vector<std::string> id_list = to_str_vector(ids, "ids");
    // The array is taken as it is (no conversion): only float32 is accepted.
    AnyArray array;
    // Two separate tests: a list fails the cast, while a float64 array passes it and is stopped by
    // the dtype comparison.
    if (!nb::try_cast<AnyArray>(vectors, array, /*convert=*/false) || array.dtype() != nb::dtype<float>()) {
        // The cast is tried again only to word the message: if it succeeds, the object was an
        // array and just its element type was wrong.
        raise_arg(PyExc_TypeError, "vectors", "expected a NumPy float32 array, got " + type_name_of(vectors) +
                                                  (nb::try_cast<AnyArray>(vectors, array, false)
                                                       ? " of another element type"
                                                       : std::string()));
    }
    // A str also passes PySequence_Check, so without this test "abc" would be taken for a sequence
    // of three entries.
    if (metadata.is_valid() && !metadata.is_none() && PyUnicode_Check(metadata.ptr())) {
        raise_arg(PyExc_TypeError, "metadata", "Can't extract `str` to `Vec`");
    }
    const auto n = arg_opt_str(ns, "namespace");
    const auto size = arg_count(batch_size, "batch_size");
    const ConfigArgs cfg = config_args(m, ef_construction, ef_search, parallel_insert_threshold, tombstone_rebuild_pct,
                                       segment_size_threshold);
    Progress report(progress);

    // Shape and layout, then the metadata, then one block copy of the vectors.
    if (array.ndim() != 2) raise_py(PyExc_ValueError, "vectors must be 2-D (got " + std::to_string(array.ndim()) + "-D)");
    const std::size_t rows = array.shape(0), dim = array.shape(1);
    // This must precede the metadata loop, which reads id_list[i] for each i below rows. Three ids
    // with a (4, 8) array stop here.
    if (id_list.size() != rows) {
        raise_py(PyExc_ValueError, "ids has " + std::to_string(id_list.size()) + " entries but vectors has " +
                                       std::to_string(rows) + " rows");
    }
    // Row-major contiguity as NumPy defines it: an empty array is contiguous, and the stride
    // of an axis of length 1 does not matter.
    bool contiguous = true;
    // nanobind counts strides in elements, not bytes. A plain (1000, 128) array has strides 128
    // and 1 and passes; its slice a[::2] has a row stride of 256 and is refused. The single memcpy
    // below depends on this result.
    if (rows != 0 && dim != 0) {
        if (dim != 1 && array.stride(1) != 1) contiguous = false;
        if (rows != 1 && array.stride(0) != static_cast<std::int64_t>(dim)) contiguous = false;
    }
    if (!contiguous) raise_py(PyExc_ValueError, "vectors must be C-contiguous (use np.ascontiguousarray)");
    // Stays empty when metadata is None, which the core can tell apart from a list of empty dicts.
    std::optional<std::vector<MetadataMap>> maps;
    if (!metadata.is_none()) {
        if (!PySequence_Check(metadata.ptr())) {
            raise_arg(PyExc_TypeError, "metadata", "expected a sequence of dicts, got " + type_name_of(metadata));
        }
        // A list or tuple comes back as itself, other iterables as a new list. Either way the
        // reference is new, hence steal; a null result has already set the Python error that
        // python_error picks up.
        nb::object fast = nb::steal(PySequence_Fast(metadata.ptr(), "metadata must be a sequence of dicts"));
        if (!fast.is_valid()) throw nb::python_error();
        const auto count = static_cast<std::size_t>(PySequence_Fast_GET_SIZE(fast.ptr()));
        if (count != rows) {
            raise_py(PyExc_ValueError, "metadata has " + std::to_string(count) + " entries but vectors has " +
                                           std::to_string(rows) + " rows");
        }
        maps.emplace();
        maps->reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
            // True on the last row of each block, not on row 0: with a block of 1000 the checks
            // would fall on rows 999, 1999 and so on, and a shorter batch would skip them.
            if (i % kSignalCheckRows == kSignalCheckRows - 1) raise_pending_signals();
            // Errors name the row and its id: "metadata[<i>] (id '<id>'): ...".
            const nb::object item = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), static_cast<Py_ssize_t>(i)));
            const auto prefix = [&] { return "metadata[" + std::to_string(i) + "]" + id_label(id_list[i]) + ": "; };
            maps->push_back(with_error_prefix(prefix, [&] {
                if (!PyDict_Check(item.ptr())) raise_py(PyExc_TypeError, "expected dict, got " + type_name_of(item));
                return parse_metadata_dict(item);
            }));
        }
    }
    // Row i occupies flat[i * dim] up to (i + 1) * dim, so (1000, 128) gives 128000 floats. The
    // copy is owned here, and later changes to the NumPy array do not reach the ingest. With no
    // rows or no columns memcpy is skipped, as the data pointers may then be null.
    std::vector<float> flat(rows * dim);
    if (!flat.empty()) std::memcpy(flat.data(), array.data(), flat.size() * sizeof(float));

    std::optional<IndexConfig> config = merged_config(self, cfg);
    IngestProgress callback = report.core();
    return report.finish(with_write_released(*self.cell, [&](Database& db) {
        const InterruptScope interruptible(db, report);
        // The moves empty id_list, flat and maps, so the lambda is good for one run only. dim goes
        // along because flat no longer shows where a row ends.
        return db.bulk_ingest_array(std::move(id_list), std::move(flat), dim, std::move(maps), n,
                                    static_cast<std::size_t>(size), config, callback);
    }));
}

void py_prepare_for_scan(Self& self) {
    check(with_write(*self.cell, [](Database& db) { return db.prepare_for_scan(); }));
}

nb::object py_vector_arena_len(Self& self) {
    // The test below asks whether a length is present, not whether it is nonzero: a length of 0 is
    // returned as 0, and None is kept for no value.
    const auto len = with_read(*self.cell, [](const Database& db) { return db.vector_arena_len(); });
    return len ? nb::object(nb::int_(*len)) : nb::none();
}

}  // namespace

void register_bulk(nb::class_<PyDatabase>& cls) {
    def_entry(cls, "bulk_ingest", &py_bulk_ingest);
    def_entry(cls, "bulk_ingest_array", &py_bulk_ingest_array);
    def_entry(cls, "prepare_for_scan", &py_prepare_for_scan);
    def_entry(cls, "vector_arena_len", &py_vector_arena_len);
}

}  // namespace corvasta::py
