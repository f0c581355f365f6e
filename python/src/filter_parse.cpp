/*
 * Compiles a Python filter dict into a MetadataFilter tree by recursive descent. Each dict level
 * turns its entries into a list of parts, and collapse_filters joins them so that every entry must
 * hold. Logical keys recurse into whole filter dicts, while other keys name a field whose
 * condition is read as operators or as a plain value to equal. The depth is handed down through
 * the calls and checked on entry to both recursive parsers, which bounds the C++ recursion. Dict
 * entries and group elements are held before they are parsed, because converting an operand can
 * run Python code.
 */
#include "filter_parse.h"

#include "args.h"
#include "convert.h"

namespace corvasta::py {

namespace {

void check_depth(std::size_t depth) {
    // The limit itself is allowed: depth kMaxFilterDepth passes and one more raises.
    if (depth > kMaxFilterDepth) {
        raise_py(PyExc_ValueError, "filter nesting is deeper than " + std::to_string(kMaxFilterDepth) + " levels");
    }
}

// Items of a dict, taken up front so that the walk cannot be disturbed.
std::vector<std::pair<nb::object, nb::object>> items_of(nb::handle dict) {
    // Each pair owns its key and value, so they outlive any later change to the dict.
    std::vector<std::pair<nb::object, nb::object>> out;
    Py_ssize_t pos = 0;
    PyObject *k = nullptr, *v = nullptr;
    while (PyDict_Next(dict.ptr(), &pos, &k, &v)) out.emplace_back(nb::borrow(k), nb::borrow(v));
    return out;
}

}  // namespace

MetadataFilter collapse_filters(std::vector<MetadataFilter> filters, const char* context) {
    if (filters.empty()) raise_py(PyExc_ValueError, std::string(context) + " cannot be empty");
    // A single part is returned bare, without a wrapper: {"a": 1} gives just the equality, while
    // {"a": 1, "b": 2} gives all_of over two equalities.
    if (filters.size() == 1) return std::move(filters.front());
    return MetadataFilter::all_of(std::move(filters));
}

double extract_numeric(nb::handle operand) {
    PyObject* o = operand.ptr();
    // Keeps the converted NumPy value alive for as long as `o` points at it.
    nb::object builtin;
    if (!PyLong_Check(o) && !PyFloat_Check(o)) {
        builtin = numpy_scalar_to_builtin(o);  // a NumPy bool, integer or float
        if (builtin.is_valid()) o = builtin.ptr();
    }
    // Comes before the int test because bool is a subclass of int, and after the NumPy conversion
    // so that np.bool_ is refused too.
    if (PyBool_Check(o)) raise_py(PyExc_TypeError, "boolean values are not valid numeric filter operands");
    if (PyLong_Check(o)) {
        int overflow = 0;
        const long long v = PyLong_AsLongLongAndOverflow(o, &overflow);
        if (overflow != 0) raise_py(PyExc_OverflowError, "numeric filter operand does not fit a 64-bit integer");
        if (v == -1 && PyErr_Occurred()) throw nb::python_error();
        // Integers beyond 2**53 may round here: 9007199254740993 becomes 9007199254740992.
        return static_cast<double>(v);
    }
    if (PyFloat_Check(o)) return PyFloat_AS_DOUBLE(o);
    raise_py(PyExc_TypeError, "numeric filter operands must be int or float");
}

std::vector<MetadataValue> extract_metadata_values(nb::handle operand) {
    if (!PyList_Check(operand.ptr())) {
        raise_py(PyExc_TypeError, "'$in' and '$nin' expect a list of values, got " + type_name_of(operand));
    }
    std::vector<MetadataValue> out;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(operand.ptr()); ++i) {
        const nb::object item = nb::borrow(PyList_GET_ITEM(operand.ptr(), i));
        // No depth is passed, so each value starts again at metadata level 1, however deep the
        // filter around it is.
        out.push_back(py_to_metadata_value(item));
    }
    return out;
}

std::vector<MetadataFilter> parse_filter_group(nb::handle value, std::size_t depth) {
    if (!PyList_Check(value.ptr())) {
        raise_py(PyExc_TypeError, "'$and' and '$or' expect a list of filter dicts, got " + type_name_of(value));
    }
    // The elements are copied out first because parsing one can run Python code that changes the
    // list. An empty list yields an empty vector, which goes to any_of or all_of as it is.
    std::vector<nb::object> elements;
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(value.ptr()); ++i) {
        elements.push_back(nb::borrow(PyList_GET_ITEM(value.ptr(), i)));
    }
    std::vector<MetadataFilter> out;
    for (const auto& e : elements) {
        if (!PyDict_Check(e.ptr())) {
            raise_py(PyExc_TypeError, "'$and' and '$or' expect a list of filter dicts, found " + type_name_of(e));
        }
        // Each element sits one level below its group. From depth 1, {"$and": [{"a": {"$not":
        // {"$gt": 1}}}]} parses the inner dict and field a at depth 2, and the $not operand at
        // depth 3.
        out.push_back(parse_filter_dict(e, depth + 1));
    }
    return out;
}

MetadataFilter parse_filter_dict(nb::handle dict, std::size_t depth) {
    check_depth(depth);
    std::vector<MetadataFilter> parts;
    for (const auto& [k, v] : items_of(dict)) {
        const std::string key = str_key(k.ptr(), "filter");
        if (key == "$or") {
            parts.push_back(MetadataFilter::any_of(parse_filter_group(v, depth)));
        } else if (key == "$and") {
            parts.push_back(MetadataFilter::all_of(parse_filter_group(v, depth)));
        } else if (key == "$not") {
            if (!PyDict_Check(v.ptr())) {
                raise_py(PyExc_TypeError, "'$not' expects a filter dict, got " + type_name_of(v));
            }
            parts.push_back(MetadataFilter::negate(parse_filter_dict(v, depth + 1)));
        } else {
            // Any other key is taken as a field name, and its condition stays at the same depth.
            parts.push_back(parse_field_filter(key, v, depth));
        }
    }
    return collapse_filters(std::move(parts), "filter");
}

MetadataFilter parse_field_filter(const std::string& field, nb::handle condition, std::size_t depth) {
    check_depth(depth);
    // A bare value is shorthand for $eq, and a bare list means equality with the whole list, not
    // $in. A bare dict is always read as operators, so matching a dict value takes an explicit
    // {"$eq": {...}}.
    if (!PyDict_Check(condition.ptr())) return MetadataFilter::eq(field, py_to_metadata_value(condition));
    // Several operators on one field must all hold: {"$gte": 1, "$lt": 5} becomes all_of(gte 1, lt
    // 5).
    std::vector<MetadataFilter> parts;
    for (const auto& [k, operand] : items_of(condition)) {
        const std::string op = str_key(k.ptr(), "filter operator");
        if (op == "$eq") {
            parts.push_back(MetadataFilter::eq(field, py_to_metadata_value(operand)));
        } else if (op == "$ne") {
            parts.push_back(MetadataFilter::ne(field, py_to_metadata_value(operand)));
        } else if (op == "$in") {
            parts.push_back(MetadataFilter::in(field, extract_metadata_values(operand)));
        } else if (op == "$nin") {
            parts.push_back(MetadataFilter::not_in(field, extract_metadata_values(operand)));
        } else if (op == "$gt") {
            parts.push_back(MetadataFilter::gt(field, extract_numeric(operand)));
        } else if (op == "$gte") {
            parts.push_back(MetadataFilter::gte(field, extract_numeric(operand)));
        } else if (op == "$lt") {
            parts.push_back(MetadataFilter::lt(field, extract_numeric(operand)));
        } else if (op == "$lte") {
            parts.push_back(MetadataFilter::lte(field, extract_numeric(operand)));
        } else if (op == "$contains") {
            if (!PyUnicode_Check(operand.ptr())) {
                raise_py(PyExc_TypeError, "'$contains' expects a str, got " + type_name_of(operand));
            }
            parts.push_back(MetadataFilter::contains(field, str_value(operand)));
        } else if (op == "$size") {
            PyObject* o = operand.ptr();
            nb::object builtin;
            if (!PyLong_Check(o)) {
                builtin = numpy_scalar_to_builtin(o);
                if (builtin.is_valid()) o = builtin.ptr();
            }
            // A NumPy bool is no count (Python's own bools are ints, and stay accepted).
            if (!PyLong_Check(o) || (builtin.is_valid() && PyBool_Check(o))) {
                raise_py(PyExc_TypeError, "'$size' expects a non-negative int, got " + type_name_of(operand));
            }
            const unsigned long long n = PyLong_AsUnsignedLongLong(o);
            // The all-ones result is both the error marker and the valid value 2**64 - 1, so the
            // pending error decides. Negative ints fail here as well and get the OverflowError
            // below in place of Python's own message.
            if (n == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
                PyErr_Clear();
                raise_py(PyExc_OverflowError, "'$size' expects a non-negative int that fits 64 bits");
            }
            parts.push_back(MetadataFilter::size(field, static_cast<std::size_t>(n)));
        } else if (op == "$exists") {
            if (!PyBool_Check(operand.ptr())) {
                raise_py(PyExc_TypeError, "'$exists' expects True or False, got " + type_name_of(operand));
            }
            MetadataFilter exists = MetadataFilter::exists(field);
            // False is expressed as the negation of the existence test.
            parts.push_back(operand.ptr() == Py_True ? std::move(exists) : MetadataFilter::negate(std::move(exists)));
        } else if (op == "$not") {
            // The operand may also be a plain value: {"$not": 5} negates equality with 5.
            parts.push_back(MetadataFilter::negate(parse_field_filter(field, operand, depth + 1)));
        } else if (op == "$elemMatch") {
            if (!PyDict_Check(operand.ptr())) {
                raise_py(PyExc_TypeError, "'$elemMatch' expects a dict, got " + type_name_of(operand));
            }
            // Only operators: they apply to the element itself (pseudo-field "_"). Anything
            // else: a filter dict applied to map elements.
            bool only_operators = true;
            // {"$gt": 5} keeps the flag true, while {"sku": "x"} clears it at the first key. An
            // empty dict also keeps it true, and parse_field_filter then rejects it as empty.
            for (const auto& [ik, iv] : items_of(operand)) {
                if (!PyUnicode_Check(ik.ptr())) {
                    // A non-str key is not reported here; parse_filter_dict meets it again and
                    // raises the TypeError.
                    only_operators = false;
                    break;
                }
                const std::string name = str_value(ik);
                if (name.empty() || name[0] != '$') {
                    only_operators = false;
                    break;
                }
            }
            MetadataFilter inner = only_operators ? parse_field_filter("_", operand, depth + 1)
                                                  : parse_filter_dict(operand, depth + 1);
            parts.push_back(MetadataFilter::elem_match(field, std::move(inner)));
        } else {
            raise_py(PyExc_ValueError, "unsupported filter operator: " + op);
        }
    }
    // An empty condition such as {"a": {}} is refused here rather than matching everything.
    return collapse_filters(std::move(parts), "field filter");
}

std::optional<MetadataFilter> filter_arg(nb::handle obj, const char* name) {
    // None means no filter at all, whereas an empty dict reaches collapse_filters and raises
    // ValueError.
    if (obj.is_none()) return std::nullopt;
    if (!PyDict_Check(obj.ptr())) raise_arg(PyExc_TypeError, name, "expected dict, got " + type_name_of(obj));
    return parse_filter_dict(obj);
}

}  // namespace corvasta::py
