/*
 * Translates between Python objects and the core's record types in both directions. On the way in,
 * a batch becomes a list or tuple, its elements are checked and held, and each dict is then read
 * key by key through the namespace, id, vector, sparse, metadata and TTL conversions. On the way
 * out, a record or metadata tree is rebuilt from plain dicts, lists and scalars. Converting one
 * value can run Python code that alters its container, so the parsers hold a reference to a value
 * before converting it and look at the container's size again afterwards. The one piece of state
 * kept between calls is the cached set of NumPy scalar types.
 */
#include "convert.h"

#include <cmath>

#include "args.h"
#include "errors.h"

namespace corvasta::py {

std::string str_key(PyObject* key, const char* what) {
    if (!PyUnicode_Check(key)) {
        raise_py(PyExc_TypeError, std::string(what) + " keys must be str, not " + type_name_of(key));
    }
    Py_ssize_t size = 0;
    // The buffer belongs to the str object, so the text is copied out with its explicit size,
    // which keeps embedded NUL characters. The call fails for text UTF-8 cannot encode, such as a
    // lone surrogate.
    const char* data = PyUnicode_AsUTF8AndSize(key, &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

namespace {

// Walks a dict's items; stops with an error when the dict changes while it is converted
// (a value's own conversion can run Python code).
template <typename F>
void for_each_item(nb::handle dict, F&& f) {
    PyObject* d = dict.ptr();
    // The dict must already have been type-checked by the caller. The size at the start is the
    // reference value for the check after each item.
    const Py_ssize_t size = PyDict_Size(d);
    Py_ssize_t pos = 0;
    PyObject *key = nullptr, *value = nullptr;
    while (PyDict_Next(d, &pos, &key, &value)) {
        // PyDict_Next hands out borrowed references. Owning them here keeps the key and value
        // alive even if the callback's Python code removes the entry.
        const nb::object k = nb::borrow(key), v = nb::borrow(value);
        f(k, v);
        // This has to run before the next PyDict_Next, which must not continue over a resized
        // dict. Replacing the value of an existing key leaves the size alone and is let through.
        if (PyDict_Size(d) != size) raise_py(PyExc_RuntimeError, "dictionary changed size during conversion");
    }
}

// Unlike str_key, this makes no type check of its own: callers test PyUnicode_Check first.
std::string utf8(PyObject* s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) throw nb::python_error();
    return std::string(data, static_cast<std::size_t>(size));
}

// NumPy's abstract scalar types, taken from the numpy module once it has been imported by
// someone else; kept for the life of the process.
struct NumpyScalarTypes {
    PyObject* generic;
    PyObject* bool_;
    PyObject* integer;
    PyObject* floating;
};

const NumpyScalarTypes* numpy_scalar_types() {
    static const NumpyScalarTypes* cached = nullptr;  // guarded by the interpreter lock
    if (cached) return cached;
    const nb::object name = nb::str("numpy");
    // Looks only in sys.modules and returns a new reference. A miss is not cached, so a call made
    // after numpy has been imported still finds the types.
    const nb::object numpy = nb::steal(PyImport_GetModule(name.ptr()));
    if (!numpy.is_valid()) {
        PyErr_Clear();
        return nullptr;
    }
    // Starts as all nulls so that the failure path can release the whole array. If "integer" is
    // missing, slots 0 and 1 are released and slots 2 and 3 are null, which Py_XDECREF ignores.
    PyObject* types[4] = {};
    const char* names[4] = {"generic", "bool_", "integer", "floating"};
    for (int i = 0; i < 4; ++i) {
        types[i] = PyObject_GetAttrString(numpy.ptr(), names[i]);
        if (!types[i] || !PyType_Check(types[i])) {
            PyErr_Clear();
            for (PyObject* t : types) Py_XDECREF(t);
            return nullptr;
        }
    }
    // The four owned references move into the struct and are never released, so the types stay
    // valid for later calls.
    cached = new NumpyScalarTypes{types[0], types[1], types[2], types[3]};
    return cached;
}

[[noreturn]] void too_deep() {
    raise_py(PyExc_ValueError,
             "metadata nesting is deeper than " + std::to_string(kMaxMetadataDepth) + " levels");
}

}  // namespace

nb::object numpy_scalar_to_builtin(PyObject* o) {
    // Every NumPy scalar is an instance of numpy.generic; without numpy imported there is none.
    const NumpyScalarTypes* np = numpy_scalar_types();
    if (!np) return nb::object();
    const auto is = [o](PyObject* type) {
        return PyObject_TypeCheck(o, reinterpret_cast<PyTypeObject*>(type)) != 0;
    };
    if (!is(np->generic)) return nb::object();
    if (is(np->bool_)) {
        const int truth = PyObject_IsTrue(o);
        if (truth < 0) throw nb::python_error();
        return nb::borrow(truth ? Py_True : Py_False);
    }
    if (is(np->integer)) {
        // Gives a Python int of whatever width the scalar needs. An unsigned 64-bit value above
        // 2**63 - 1 therefore converts here, and the range check is left to the caller.
        nb::object v = nb::steal(PyNumber_Index(o));
        if (!v.is_valid()) throw nb::python_error();
        return v;
    }
    if (is(np->floating)) {
        // Widens to double, so np.float32(0.1) becomes 0.10000000149011612. np.float64 is itself a
        // Python float subclass, so callers that test PyFloat_Check first never bring it here.
        nb::object v = nb::steal(PyNumber_Float(o));
        if (!v.is_valid()) throw nb::python_error();
        return v;
    }
    // Reached by NumPy scalars outside the three families, such as complex128 or datetime64.
    return nb::object();
}

MetadataValue py_to_metadata_value(nb::handle obj, std::size_t depth) {
    PyObject* o = obj.ptr();
    if (o == Py_None) return MetadataValue::null();
    // Must come before the int test: Python's bool is a subclass of int, so True would otherwise
    // be stored as the integer 1.
    if (PyBool_Check(o)) return MetadataValue::boolean(o == Py_True);
    if (PyUnicode_Check(o)) return MetadataValue::string(utf8(o));
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        // 2**63 - 1 still fits, while 2**63 sets overflow to 1 and anything below -2**63 sets it
        // to -1.
        if (overflow != 0) raise_py(PyExc_OverflowError, "int too big to store as a 64-bit metadata integer");
        // -1 is also a legitimate value, so only a pending Python error marks it as a failure.
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        return MetadataValue::integer(v);
    }
    if (PyFloat_Check(o)) return MetadataValue::floating(PyFloat_AS_DOUBLE(o));
    if (PyList_Check(o)) {
        // A list found at level `depth` opens level depth + 1, so the limit is tested before its
        // elements are visited. In {"a": [[1]]} the outer list is tested as level 2 and the inner
        // one as level 3; scalars need no test.
        if (depth + 1 > kMaxMetadataDepth) too_deep();
        MetadataList list;
        list.reserve(static_cast<std::size_t>(PyList_GET_SIZE(o)));
        // The size is read again on every pass because converting an element can run Python code
        // that shrinks the list; a saved count could then index past its end.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(o); ++i) {
            const nb::object item = nb::borrow(PyList_GET_ITEM(o, i));
            list.push_back(py_to_metadata_value(item, depth + 1));
        }
        return MetadataValue::list(std::move(list));
    }
    if (PyDict_Check(o)) {
        if (depth + 1 > kMaxMetadataDepth) too_deep();
        MetadataMap map;
        for_each_item(obj, [&](nb::handle k, nb::handle v) {
            std::string key = str_key(k.ptr(), "metadata");
            map.insert_or_assign(std::move(key), py_to_metadata_value(v, depth + 1));
        });
        return MetadataValue::map(std::move(map));
    }
    // Tried last, after the built-in types have been ruled out. Tuples and other sequences are not
    // converted and end in the TypeError below.
    if (const nb::object builtin = numpy_scalar_to_builtin(o); builtin.is_valid()) {
        // Recurses only once, since the result is a plain bool, int or float that an earlier
        // branch accepts. The depth is unchanged because no container was opened.
        return py_to_metadata_value(builtin, depth);
    }
    raise_py(PyExc_TypeError, "metadata values must be str, int, float, bool, None, list, or dict");
}

// Recurses directly for lists and through metadata_to_pydict for maps, so a nested tree comes back
// as nested lists and dicts.
nb::object metadata_value_to_py(const MetadataValue& value) {
    switch (value.kind()) {
        case MetadataKind::String:
            return nb::str(value.as_string().data(), value.as_string().size());
        case MetadataKind::Integer:
            return nb::steal(PyLong_FromLongLong(value.as_integer()));
        case MetadataKind::Float:
            return nb::float_(value.as_float());
        case MetadataKind::Bool:
            return nb::bool_(value.as_bool());
        case MetadataKind::Null:
            return nb::none();
        case MetadataKind::List: {
            nb::list out;
            for (const auto& item : value.as_list()) out.append(metadata_value_to_py(item));
            return out;
        }
        case MetadataKind::Map:
            return metadata_to_pydict(value.as_map());
    }
    return nb::none();
}

MetadataMap parse_metadata_dict(nb::handle dict_or_none) {
    MetadataMap map;
    // None means no metadata. Any other argument must be a dict, because for_each_item does not
    // check the type.
    if (dict_or_none.is_none()) return map;
    for_each_item(dict_or_none, [&](nb::handle k, nb::handle v) {
        std::string key = str_key(k.ptr(), "metadata");
        map.insert_or_assign(std::move(key), py_to_metadata_value(v, 1));
    });
    return map;
}

nb::dict metadata_to_pydict(const MetadataMap& map) {
    nb::dict out;
    for (const auto& [k, v] : map) {
        const nb::object key = nb::steal(PyUnicode_FromStringAndSize(k.data(), static_cast<Py_ssize_t>(k.size())));
        if (!key.is_valid()) throw nb::python_error();
        const nb::object value = metadata_value_to_py(v);
        // PyDict_SetItem takes its own references, so the local key and value handles can drop
        // theirs at the end of each pass.
        if (PyDict_SetItem(out.ptr(), key.ptr(), value.ptr()) != 0) throw nb::python_error();
    }
    return out;
}

std::optional<nb::dict> coerce_sparse_param(nb::handle obj) {
    if (obj.is_none()) return std::nullopt;
    // Only the outer type is checked here; keys and weights are examined later by
    // parse_sparse_dict.
    if (PyDict_Check(obj.ptr())) return nb::borrow<nb::dict>(obj);
    const std::string prefix =
        "sparse parameter expects dict[str, float] (the return value of corvasta.sparse_terms()), got ";
    if (PyUnicode_Check(obj.ptr())) {
        raise_py(PyExc_TypeError, prefix +
                                      "str. Use sparse=corvasta.sparse_terms(\"your text\") instead of "
                                      "sparse=\"your text\"");
    }
    raise_py(PyExc_TypeError, prefix + type_name_of(obj));
}

SparseVector parse_sparse_dict(nb::handle dict_or_none) {
    SparseVector out;
    if (dict_or_none.is_none()) return out;
    for_each_item(dict_or_none, [&](nb::handle k, nb::handle v) {
        std::string term = str_key(k.ptr(), "sparse");
        // A str is turned away before as_number sees it, so a weight of "0.5" is a TypeError
        // rather than 0.5.
        const auto w = PyUnicode_Check(v.ptr()) ? std::nullopt : as_number(v);
        if (!w) raise_py(PyExc_TypeError, "sparse weight of '" + term + "' must be a number, not " + type_name_of(v));
        // Weights are narrowed to single precision, so 0.1 is stored as roughly 0.10000000149.
        out.insert_or_assign(std::move(term), static_cast<float>(*w));
    });
    return out;
}

NamedVectors parse_named_vectors_dict(nb::handle dict_or_none) {
    NamedVectors out;
    if (dict_or_none.is_none()) return out;
    for_each_item(dict_or_none, [&](nb::handle k, nb::handle v) {
        std::string name = str_key(k.ptr(), "named vector");
        if (name.empty()) raise_py(PyExc_ValueError, "named vectors must not use an empty name");
        // The label copies the name, which has to happen before the name is moved into the map
        // below.
        DenseVector vector = to_f32_vector_in(v, "named vector '" + name + "'");
        out.insert_or_assign(std::move(name), std::move(vector));
    });
    return out;
}

MultiVectors parse_multi_vectors_dict(nb::handle dict) {
    MultiVectors out;
    for_each_item(dict, [&](nb::handle k, nb::handle v) {
        std::string space = str_key(k.ptr(), "multi-vector space");
        const std::string label = "multi-vector space '" + space + "'";
        // Filled in one of two ways: rows_from_buffer takes anything that is not a list, and the
        // loop below takes a list one token at a time. An empty list gives a space with no tokens.
        TokenVectors tokens;
        // A 2-D array holds one token per row.
        if (!PyList_Check(v.ptr()) && !rows_from_buffer(v, label + ": ", tokens)) {
            raise_py(PyExc_TypeError,
                     label + " must be a list of token vectors or a 2-D array, got " + type_name_of(v));
        }
        if (PyList_Check(v.ptr())) {
            // This count only sizes the reservation; the loop asks the list for its current size
            // each time, since converting a token may change it.
            const Py_ssize_t n = PyList_GET_SIZE(v.ptr());
            tokens.reserve(static_cast<std::size_t>(n));
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(v.ptr()); ++i) {
                const nb::object token = nb::borrow(PyList_GET_ITEM(v.ptr(), i));
                tokens.push_back(to_f32_vector_in(token, label + " token " + std::to_string(i)));
            }
        }
        out.insert_or_assign(std::move(space), std::move(tokens));
    });
    return out;
}

std::optional<double> ttl_to_expires_at(std::optional<double> ttl) {
    // No TTL stays no expiry. A TTL of 0 is accepted and expires at the current time; with a clock
    // of 1000, a TTL of 60 gives 1060.
    if (!ttl) return std::nullopt;
    // The isfinite test is needed for NaN as well as infinity, because NaN < 0.0 is false.
    if (!std::isfinite(*ttl) || *ttl < 0.0) {
        raise_py(PyExc_ValueError, "ttl must be a non-negative finite number");
    }
    return *ttl + now_seconds();
}

namespace {

PyObject* item(PyObject* dict, const char* key) {
    PyObject* v = PyDict_GetItemString(dict, key);  // borrowed; nullptr when absent
    return v;
}

// The value under `key`, held (a value's conversion can run Python code that changes the
// dict), or an invalid object when the key is absent.
nb::object held_item(PyObject* dict, const char* key) {
    PyObject* v = item(dict, key);
    return v ? nb::borrow(v) : nb::object();
}

// A dict-valued key of a record: present and not None.
nb::object dict_item(PyObject* dict, const char* key) {
    nb::object v = held_item(dict, key);
    // Absent and None are treated alike: the caller sees an invalid object and leaves that part of
    // the record at its default.
    if (!v.is_valid() || v.is_none()) return nb::object();
    if (!PyDict_Check(v.ptr())) raise_py(PyExc_TypeError, "expected dict or None, got " + type_name_of(v));
    return v;
}

// One record dict; `field` is set to the key being converted, for the error prefix.
Record parse_record(PyObject* d, const std::optional<std::string>& default_ns, const char*& field) {
    Record r;
    // Set ahead of each conversion, so that if one throws, parse_record_at can still read which
    // key was in progress.
    field = "namespace";
    const nb::object ns = held_item(d, "namespace");
    if (ns.is_valid() && !ns.is_none()) {
        if (!PyUnicode_Check(ns.ptr())) raise_py(PyExc_TypeError, "expected str or None, got " + type_name_of(ns));
        r.ns = utf8(ns.ptr());
    } else if (default_ns) {
        // The default applies when the key is absent or None. An explicit empty string counts as a
        // namespace of its own and is kept.
        r.ns = *default_ns;
    }
    // Cleared because the missing-key message already names 'id'; a leftover value would put an
    // unrelated key in front of it. The same is done before 'vector'.
    field = nullptr;
    const nb::object id = held_item(d, "id");
    if (!id.is_valid()) raise_py(PyExc_ValueError, "batch record is missing 'id'");
    field = "id";
    if (!PyUnicode_Check(id.ptr())) raise_py(PyExc_TypeError, "expected str, got " + type_name_of(id));
    r.id = utf8(id.ptr());
    field = nullptr;
    const nb::object vector = held_item(d, "vector");
    if (!vector.is_valid()) raise_py(PyExc_ValueError, "batch record is missing 'vector'");
    field = "vector";
    r.vector = to_f32_vector(vector, nullptr);
    field = "vectors";
    if (const nb::object v = dict_item(d, "vectors"); v.is_valid()) r.vectors = parse_named_vectors_dict(v);
    field = "sparse";
    if (const nb::object v = dict_item(d, "sparse"); v.is_valid()) r.sparse = parse_sparse_dict(v);
    field = "metadata";
    if (const nb::object v = dict_item(d, "metadata"); v.is_valid()) r.metadata = parse_metadata_dict(v);
    field = "multi_vectors";
    if (const nb::object v = dict_item(d, "multi_vectors"); v.is_valid()) {
        r.multi_vectors = parse_multi_vectors_dict(v);
    }
    field = "ttl";
    if (const nb::object v = held_item(d, "ttl"); v.is_valid()) {
        const auto secs = PyUnicode_Check(v.ptr()) ? std::nullopt : as_number(v);
        if (!secs) raise_py(PyExc_TypeError, "expected a number, got " + type_name_of(v));
        // The clock is read for each record, so expiry counts from the moment that record is
        // converted, not from the start of the batch.
        r.expires_at = ttl_to_expires_at(secs);
    }
    return r;
}

}  // namespace

nb::object record_sequence(nb::handle records) {
    PyObject* o = records.ptr();
    // A str passes the sequence check below, so it needs its own refusal.
    if (PyUnicode_Check(o)) raise_py(PyExc_TypeError, "Can't extract `str` to `Vec`");
    if (!PySequence_Check(o)) {
        raise_py(PyExc_TypeError, "records must be a sequence of dicts, got " + type_name_of(records));
    }
    // A list or tuple comes back as the same object, not a copy; other sequences are gathered into
    // a new list.
    nb::object fast = nb::steal(PySequence_Fast(o, "records must be a sequence of dicts"));
    if (!fast.is_valid()) throw nb::python_error();
    return fast;
}

namespace {

// A record dict converted; a Python error gets `where()` and the key being converted in front.
template <typename W>
Record parse_record_at(PyObject* d, const std::optional<std::string>& default_ns, W&& where) {
    const char* field = nullptr;
    // Captures `field` by reference, so it reports the key parse_record had reached when it
    // failed, not the null set above.
    const auto prefix = [&] { return where() + (field ? std::string(field) + ": " : std::string()); };
    return with_error_prefix(prefix, [&] { return parse_record(d, default_ns, field); });
}

}  // namespace

Record parse_batch_record(nb::handle dict, const std::optional<std::string>& default_ns) {
    if (!PyDict_Check(dict.ptr())) {
        raise_py(PyExc_TypeError, "batch records must be dicts, got " + type_name_of(dict));
    }
    return parse_record_at(dict.ptr(), default_ns, [] { return std::string(); });
}

std::vector<Record> parse_record_batch(nb::handle records, const std::optional<std::string>& default_ns) {
    const nb::object fast = record_sequence(records);
    // The count stays valid through the first loop, which runs no Python code while it succeeds.
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    // Every element is taken, and checked to be a dict, before any record is converted.
    std::vector<nb::object> dicts;
    dicts.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* d = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        if (!PyDict_Check(d)) {
            raise_py(PyExc_TypeError,
                     "records[" + std::to_string(i) + "]: batch records must be dicts, got " + type_name_of(d));
        }
        // `fast` may be the caller's own list, which Python code run by a later conversion could
        // change. Owning each dict keeps the second loop independent of it.
        dicts.push_back(nb::borrow(d));
    }
    std::vector<Record> out;
    out.reserve(dicts.size());
    for (std::size_t i = 0; i < dicts.size(); ++i) {
        // With 1024 rows per check, signals are polled at i = 1023, 2047 and so on, so a batch of
        // up to 1023 records does not poll here.
        if (i % kSignalCheckRows == kSignalCheckRows - 1) raise_pending_signals();
        PyObject* d = dicts[i].ptr();
        out.push_back(parse_record_at(d, default_ns, [&] {
            // The id is looked up when the label is built, and id_label receives nullptr for a
            // record that has none.
            return "records[" + std::to_string(i) + "]" + id_label(item(d, "id")) + ": ";
        }));
    }
    return out;
}

namespace {

nb::list floats_to_list(const DenseVector& v) {
    PyObject* list = PyList_New(static_cast<Py_ssize_t>(v.size()));
    if (!list) throw nb::python_error();
    // Ownership is taken before filling, so a failed float allocation frees the partly filled
    // list; its unset slots are null, which list destruction tolerates.
    nb::list out = nb::steal<nb::list>(list);
    for (std::size_t i = 0; i < v.size(); ++i) {
        PyObject* f = PyFloat_FromDouble(v[i]);
        if (!f) throw nb::python_error();
        // Steals the reference to f, so it must not be released here.
        PyList_SET_ITEM(list, static_cast<Py_ssize_t>(i), f);
    }
    return out;
}

}  // namespace

// The output is not a mirror of the input dict: expiry appears as an absolute `expires_at` where
// parse_record reads a relative `ttl`, and multi-vectors are left out.
nb::dict record_to_pydict(const Record& record) {
    nb::dict out;
    out["namespace"] = nb::str(record.ns.data(), record.ns.size());
    out["id"] = nb::str(record.id.data(), record.id.size());
    out["vector"] = floats_to_list(record.vector);
    nb::dict vectors;
    for (const auto& [name, v] : record.vectors) vectors[nb::str(name.data(), name.size())] = floats_to_list(v);
    out["vectors"] = vectors;
    nb::dict sparse;
    for (const auto& [term, w] : record.sparse) sparse[nb::str(term.data(), term.size())] = nb::float_(w);
    out["sparse"] = sparse;
    out["metadata"] = metadata_to_pydict(record.metadata);
    // Both branches need a common type for the conditional, hence the explicit nb::object.
    out["expires_at"] = record.expires_at ? nb::object(nb::float_(*record.expires_at)) : nb::none();
    return out;
}

}  // namespace corvasta::py
