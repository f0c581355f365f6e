#include "args.h"

#include <cstring>

namespace corvasta::py {

void raise_py(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

void raise_arg(PyObject* type, const char* name, const std::string& message) {
    if (!name) raise_py(type, message);
    raise_py(type, "argument '" + std::string(name) + "': " + message);
}

std::string type_name_of(nb::handle obj) {
    // The class name alone, as type(x).__name__ shows it.
    nb::object name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__name__"));
    const char* text = name.is_valid() && PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "unknown";
    }
    return text;
}

namespace {

// Re-raises the pending Python error with the argument name in front of its message.
[[noreturn]] void reraise_with_name(const char* name) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    if (!type) {
        Py_INCREF(PyExc_TypeError);
        type = PyExc_TypeError;
    }
    nb::object t = nb::steal(type), v = nb::steal(value), b = nb::steal(tb);
    std::string message;
    if (v.is_valid()) {
        nb::object s = nb::steal(PyObject_Str(v.ptr()));
        if (s.is_valid()) {
            if (const char* u = PyUnicode_AsUTF8(s.ptr())) message = u;
        }
        PyErr_Clear();
    }
    // An encoding error is not made from a message (its text comes from its fields): it
    // becomes a ValueError, its base class, caused by the original.
    const bool encoding = PyErr_GivenExceptionMatches(t.ptr(), PyExc_UnicodeError) != 0;
    PyObject* out_type = encoding ? PyExc_ValueError : t.ptr();
    const std::string text = name ? "argument '" + std::string(name) + "': " + message : message;
    const nb::str text_obj(text.data(), text.size());
    const nb::object named = nb::steal(PyObject_CallOneArg(out_type, text_obj.ptr()));
    if (!named.is_valid()) {
        // A class that cannot be made from a message alone: the original error goes on.
        PyErr_Clear();
        PyErr_Restore(t.release().ptr(), v.release().ptr(), b.release().ptr());
        throw nb::python_error();
    }
    if (encoding && v.is_valid()) PyException_SetCause(named.ptr(), v.release().ptr());  // takes it
    PyErr_SetObject(out_type, named.ptr());
    throw nb::python_error();
}

std::string utf8_of(PyObject* s, const char* name) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) {
        if (name) reraise_with_name(name);
        throw nb::python_error();
    }
    return std::string(data, static_cast<std::size_t>(size));
}

}  // namespace

std::string str_value(nb::handle str_obj) { return utf8_of(str_obj.ptr(), nullptr); }

std::string arg_str(nb::handle obj, const char* name) {
    if (!PyUnicode_Check(obj.ptr())) {
        raise_arg(PyExc_TypeError, name, "expected str, got " + type_name_of(obj));
    }
    return utf8_of(obj.ptr(), name);
}

std::optional<std::string> arg_opt_str(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_Check(obj.ptr())) {
        raise_arg(PyExc_TypeError, name, "expected str or None, got " + type_name_of(obj));
    }
    return utf8_of(obj.ptr(), name);
}

std::string arg_path(nb::handle obj, const char* name) {
    std::string path = arg_str(obj, name);
    if (path.find('\0') != std::string::npos) raise_arg(PyExc_ValueError, name, "embedded null character");
    return path;
}

bool arg_bool(nb::handle obj, const char* name) {
    if (!PyBool_Check(obj.ptr())) raise_arg(PyExc_TypeError, name, "expected bool, got " + type_name_of(obj));
    return obj.ptr() == Py_True;
}

std::optional<double> as_number(nb::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    const double v = PyFloat_AsDouble(obj.ptr());
    if (v == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        return std::nullopt;
    }
    return v;
}

double arg_f64(nb::handle obj, const char* name) {
    if (PyUnicode_Check(obj.ptr())) raise_arg(PyExc_TypeError, name, "must be real number, not str");
    auto v = as_number(obj);
    if (!v) raise_arg(PyExc_TypeError, name, "must be real number, not " + type_name_of(obj));
    return *v;
}

std::optional<double> arg_opt_f64(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return arg_f64(obj, name);
}

std::uint64_t arg_count(nb::handle obj, const char* name, std::uint64_t max) {
    PyObject* o = obj.ptr();
    nb::object index;
    if (!PyLong_Check(o)) {
        if (PyFloat_Check(o) || !PyIndex_Check(o)) {
            raise_arg(PyExc_TypeError, name, "'" + type_name_of(obj) + "' object cannot be interpreted as an integer");
        }
        index = nb::steal(PyNumber_Index(o));
        if (!index.is_valid()) reraise_with_name(name);
        o = index.ptr();
    }
    const int sign = PyObject_RichCompareBool(o, nb::int_(0).ptr(), Py_LT);
    if (sign < 0) reraise_with_name(name);
    if (sign == 1) raise_arg(PyExc_OverflowError, name, "can't convert negative int to unsigned");
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    if (v == static_cast<unsigned long long>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        raise_arg(PyExc_OverflowError, name, "int too big to convert");
    }
    if (v > max) raise_arg(PyExc_OverflowError, name, "int too big to convert");
    return v;
}

std::optional<std::uint64_t> arg_opt_count(nb::handle obj, const char* name, std::uint64_t max) {
    if (obj.is_none()) return std::nullopt;
    return arg_count(obj, name, max);
}

nb::dict arg_dict(nb::handle obj, const char* name) {
    if (!PyDict_Check(obj.ptr())) {
        raise_arg(PyExc_TypeError, name, "expected dict, got " + type_name_of(obj));
    }
    return nb::borrow<nb::dict>(obj);
}

std::optional<nb::dict> arg_opt_dict(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return arg_dict(obj, name);
}

namespace {

// A one-dimensional float32 or float64 buffer (a NumPy vector, array.array) is copied
// without going through Python floats. Returns false when the object offers no such buffer.
bool try_buffer(nb::handle obj, std::vector<float>& out) {
    PyObject* o = obj.ptr();
    if (!PyObject_CheckBuffer(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return false;
    Py_buffer view;
    if (PyObject_GetBuffer(o, &view, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
        PyErr_Clear();
        return false;
    }
    bool ok = false;
    const char* fmt = view.format ? view.format : "B";
    if (*fmt == '<' || *fmt == '=' || *fmt == '@') ++fmt;
    if (view.ndim == 1 && fmt[1] == '\0' && (fmt[0] == 'f' || fmt[0] == 'd')) {
        const Py_ssize_t n = view.shape[0];
        const Py_ssize_t stride = view.strides ? view.strides[0] : view.itemsize;
        out.resize(static_cast<std::size_t>(n));
        const char* base = static_cast<const char*>(view.buf);
        if (fmt[0] == 'f' && view.itemsize == 4) {
            if (stride == 4) {
                std::memcpy(out.data(), base, static_cast<std::size_t>(n) * 4);
            } else {
                for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(&out[i], base + i * stride, 4);
            }
            ok = true;
        } else if (fmt[0] == 'd' && view.itemsize == 8) {
            for (Py_ssize_t i = 0; i < n; ++i) {
                double d;
                std::memcpy(&d, base + i * stride, 8);
                out[static_cast<std::size_t>(i)] = static_cast<float>(d);
            }
            ok = true;
        }
    }
    PyBuffer_Release(&view);
    return ok;
}

// A sequence argument other than a str, as a fast sequence (a list or tuple holding its items).
nb::object fast_sequence(nb::handle obj, const char* name) {
    PyObject* o = obj.ptr();
    if (!PySequence_Check(o)) {
        raise_arg(PyExc_TypeError, name, "expected a sequence, got " + type_name_of(obj));
    }
    nb::object fast = nb::steal(PySequence_Fast(o, "expected a sequence"));
    if (!fast.is_valid()) reraise_with_name(name);
    return fast;
}

}  // namespace

std::vector<float> to_f32_vector(nb::handle obj, const char* name) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o)) raise_arg(PyExc_TypeError, name, "Can't extract `str` to `Vec`");
    std::vector<float> out;
    if (try_buffer(obj, out)) return out;
    const nb::object fast = fast_sequence(obj, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = items[i];
        double v;
        if (PyFloat_CheckExact(item)) {
            v = PyFloat_AS_DOUBLE(item);
        } else if (PyUnicode_Check(item)) {
            raise_arg(PyExc_TypeError, name, "must be real number, not str");
        } else {
            v = PyFloat_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                raise_arg(PyExc_TypeError, name, "must be real number, not " + type_name_of(item));
            }
        }
        out[static_cast<std::size_t>(i)] = static_cast<float>(v);
    }
    return out;
}

std::vector<std::string> to_str_vector(nb::handle obj, const char* name) {
    if (PyUnicode_Check(obj.ptr())) raise_arg(PyExc_TypeError, name, "Can't extract `str` to `Vec`");
    const nb::object fast = fast_sequence(obj, name);
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!PyUnicode_Check(items[i])) {
            raise_arg(PyExc_TypeError, name, "expected a sequence of str, found " + type_name_of(items[i]));
        }
        out.push_back(utf8_of(items[i], name));
    }
    return out;
}

}  // namespace corvasta::py
