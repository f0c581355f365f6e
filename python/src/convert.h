// Conversions between Python values and the core's records and metadata.
//
// All of them run with the interpreter lock held and before any database lock is taken, so
// a conversion error never leaves a lock held and never reaches the core.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>
#include <string>
#include <vector>

#include "corvasta/record.h"

namespace corvasta::py {

namespace nb = nanobind;

// A dict key that must be a str; `what` names the dict in the TypeError otherwise.
std::string str_key(PyObject* key, const char* what);

// A NumPy scalar of a bool, integer or floating type as the Python bool, int or float it
// stands for; an invalid object for everything else (NumPy's other scalars included). NumPy is
// never imported here: its types are looked up among the modules already imported.
nb::object numpy_scalar_to_builtin(PyObject* obj);

// One Python value as metadata (None, bool, str, int, float, list, dict with str keys; NumPy
// bool, integer and floating scalars as bool, int and float).
// `depth` is the nesting level of the container holding the value (a record's own metadata
// dict is level 1).
MetadataValue py_to_metadata_value(nb::handle obj, std::size_t depth = 1);
nb::object metadata_value_to_py(const MetadataValue& value);
// None or a dict; every key a str.
MetadataMap parse_metadata_dict(nb::handle dict_or_none);
nb::dict metadata_to_pydict(const MetadataMap& map);

// Checks the `sparse` keyword argument: None, or a dict (returned for parse_sparse_dict).
std::optional<nb::dict> coerce_sparse_param(nb::handle obj);
SparseVector parse_sparse_dict(nb::handle dict_or_none);
NamedVectors parse_named_vectors_dict(nb::handle dict_or_none);
MultiVectors parse_multi_vectors_dict(nb::handle dict);
// A TTL in seconds as an absolute expiry (now + ttl).
std::optional<double> ttl_to_expires_at(std::optional<double> ttl);

// The records argument of a batch write as a list or tuple (PySequence_Fast), without looking
// at its elements; a str or a non-sequence is a TypeError.
nb::object record_sequence(nb::handle records);
// One record dict of a batch; `default_ns` applies when it names no namespace of its own.
// Errors name the key being converted ("vector: <message>"), not the record.
Record parse_batch_record(nb::handle dict, const std::optional<std::string>& default_ns);
// A sequence of record dicts, every element checked to be a dict before any is converted.
// Errors name the record: "records[<i>] (id '<id>'): <key>: <message>".
std::vector<Record> parse_record_batch(nb::handle records, const std::optional<std::string>& default_ns);

nb::dict record_to_pydict(const Record& record);

}  // namespace corvasta::py
