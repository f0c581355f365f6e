/*
 * Turns Python objects into C++ strings, numbers, dict handles and f32 vectors, and reports a
 * refusal as a Python exception that usually says which argument or item was wrong. An extractor
 * checks the type, converts through the CPython API and leaves on failure by setting the Python
 * error and throwing nb::python_error. Vectors and rows try the buffer path first (NumberBuffer,
 * element_type, read_elements) and walk the object as a sequence when that path returns false. No
 * state is kept between calls, but the work is done on live Python objects, so the caller must
 * hold the GIL.
 */
#include "args.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace corvasta::py {

// The Python error has to be set before the throw, because nb::python_error takes over whatever
// error is pending when it is constructed.
void raise_py(PyObject* type, const std::string& message) {
    PyErr_SetString(type, message.c_str());
    throw nb::python_error();
}

// A null name means the message goes out without a prefix. raise_py does not return, so the
// std::string(name) below is not reached with a null pointer.
void raise_arg(PyObject* type, const char* name, const std::string& message) {
    if (!name) raise_py(type, message);
    raise_py(type, "argument '" + std::string(name) + "': " + message);
}

// Gives "unknown" instead of raising when the name cannot be read. On that path it also clears the
// pending error, so call it while building a message, before the error it describes is set.
std::string type_name_of(nb::handle obj) {
    // The class name alone, as type(x).__name__ shows it.
    nb::object name = nb::steal(PyObject_GetAttrString(reinterpret_cast<PyObject*>(Py_TYPE(obj.ptr())), "__name__"));
    // The text belongs to the str object in `name`, which therefore has to live until the return
    // has copied it.
    const char* text = name.is_valid() && PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8(name.ptr()) : nullptr;
    if (!text) {
        PyErr_Clear();
        return "unknown";
    }
    return text;
}

namespace {

// The text of a str for a message: UTF-8, with what has no UTF-8 form backslash-escaped.
std::string message_text(PyObject* s) {
    nb::object bytes = nb::steal(PyUnicode_AsEncodedString(s, "utf-8", "backslashreplace"));
    if (!bytes.is_valid()) {
        PyErr_Clear();
        return std::string();
    }
    return std::string(PyBytes_AS_STRING(bytes.ptr()), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes.ptr())));
}

}  // namespace

// Takes the pending error apart, builds a new exception of the same class from prefix plus old
// text, and raises that. The new exception starts without the old traceback. Where no new one can
// or should be built, the original is put back whole.
void reraise_with_prefix(const std::string& prefix) {
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    // A fetched value may still be a bare message or null. Normalizing makes it an instance of its
    // class, which both str() and the use as a cause below rely on.
    PyErr_NormalizeException(&type, &value, &tb);
    // With no error pending there is nothing to rename, so a TypeError whose text is the prefix
    // alone is raised. The extra reference balances the steal below, which expects to own the
    // type.
    if (!type) {
        Py_INCREF(PyExc_TypeError);
        type = PyExc_TypeError;
    }
    nb::object t = nb::steal(type), v = nb::steal(value), b = nb::steal(tb);
    // KeyboardInterrupt, SystemExit and the like derive from BaseException only and must reach the
    // interpreter as they are. PyErr_Restore takes over the three references, hence the release()
    // calls.
    if (!PyErr_GivenExceptionMatches(t.ptr(), PyExc_Exception)) {
        PyErr_Restore(t.release().ptr(), v.release().ptr(), b.release().ptr());
        throw nb::python_error();
    }
    std::string message;
    if (v.is_valid()) {
        nb::object s = nb::steal(PyObject_Str(v.ptr()));
        if (s.is_valid()) message = message_text(s.ptr());
        // str() of the exception can itself fail. That second error is dropped, leaving the
        // message empty, because the constructor call below must start with no error pending.
        PyErr_Clear();
    }
    // An encoding error is not made from a message (its text comes from its fields): it
    // becomes a ValueError, its base class, caused by the original.
    const bool encoding = PyErr_GivenExceptionMatches(t.ptr(), PyExc_UnicodeError) != 0;
    PyObject* out_type = encoding ? PyExc_ValueError : t.ptr();
    const std::string text = prefix + message;
    const nb::str text_obj(text.data(), text.size());
    // The class is called with one argument, the way a plain Exception is made. A class whose
    // constructor needs more arguments fails here, and the branch below keeps its original error.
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

namespace {

// Re-raises the pending Python error with the argument name in front of its message.
[[noreturn]] void reraise_with_name(const char* name) {
    reraise_with_prefix(name ? "argument '" + std::string(name) + "': " : std::string());
}

// Copies the text, because the pointer belongs to the str object. The length is taken from Python,
// so a NUL inside the str survives and callers can search for it. A lone surrogate has no UTF-8
// form and fails: with a name the error is raised again with the prefix, without one it goes on
// unchanged.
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

// Checks the type itself instead of handing over to arg_str, so that the message can offer None as
// well.
std::optional<std::string> arg_opt_str(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    if (!PyUnicode_Check(obj.ptr())) {
        raise_arg(PyExc_TypeError, name, "expected str or None, got " + type_name_of(obj));
    }
    return utf8_of(obj.ptr(), name);
}

// A str is used directly and anything else must go through __fspath__. `fspath` owns the str that
// `o` points to in the second case, so it is declared outside the branch and lives until utf8_of
// has copied the text.
std::string arg_path(nb::handle obj, const char* name) {
    PyObject* o = obj.ptr();
    nb::object fspath;
    if (!PyUnicode_Check(o)) {
        // os.fspath() of a path object; bytes, and path objects that give bytes, are refused.
        const bool path_like = !PyBytes_Check(o) && !PyByteArray_Check(o) &&
                               PyObject_HasAttrString(reinterpret_cast<PyObject*>(Py_TYPE(o)), "__fspath__");
        // Refusing here gives one message for everything that is no path. PyOS_FSPath would let
        // bytes through unchanged.
        if (!path_like) {
            raise_arg(PyExc_TypeError, name, "expected str or os.PathLike[str], got " + type_name_of(obj));
        }
        fspath = nb::steal(PyOS_FSPath(o));
        if (!fspath.is_valid()) reraise_with_name(name);
        // PyOS_FSPath also accepts an __fspath__ that returns bytes, so the result needs its own
        // check. The message names both the object's type and the type it returned.
        if (!PyUnicode_Check(fspath.ptr())) {
            raise_arg(PyExc_TypeError, name,
                      "expected str or os.PathLike[str], got " + type_name_of(obj) + " whose __fspath__() returned " +
                          type_name_of(fspath));
        }
        o = fspath.ptr();
    }
    std::string path = utf8_of(o, name);
    if (path.find('\0') != std::string::npos) raise_arg(PyExc_ValueError, name, "embedded null character");
    return path;
}

std::string arg_file_name(nb::handle obj, const char* name) {
    std::string text = arg_str(obj, name);
    if (text.find('\0') != std::string::npos) raise_arg(PyExc_ValueError, name, "embedded null character");
    return text;
}

bool arg_bool(nb::handle obj, const char* name) {
    // Truthy values such as 1 or a NumPy bool are refused. bool cannot be subclassed and has just
    // two instances, so comparing with Py_True is enough.
    if (!PyBool_Check(obj.ptr())) raise_arg(PyExc_TypeError, name, "expected bool, got " + type_name_of(obj));
    return obj.ptr() == Py_True;
}

// Gives nothing, with no error left pending, for whatever PyFloat_AsDouble refuses, including an
// int too large for a double. An exact float is read directly; other objects may run their own
// __float__ or __index__.
std::optional<double> as_number(nb::handle obj) {
    if (PyFloat_CheckExact(obj.ptr())) return PyFloat_AS_DOUBLE(obj.ptr());
    const double v = PyFloat_AsDouble(obj.ptr());
    // -1.0 is both the error mark and an ordinary value, so only a pending error tells a failed
    // conversion from the number -1.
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

// Accepts an int, or an object with __index__ that is no float; a bool is an int, so True counts
// as 1. With max 255, 255 passes, 256 is refused as too big and -1 as negative, each with
// OverflowError.
std::uint64_t arg_count(nb::handle obj, const char* name, std::uint64_t max) {
    PyObject* o = obj.ptr();
    nb::object index;
    if (!PyLong_Check(o)) {
        if (PyFloat_Check(o) || !PyIndex_Check(o)) {
            raise_arg(PyExc_TypeError, name, "'" + type_name_of(obj) + "' object cannot be interpreted as an integer");
        }
        // `index` owns the converted int for the rest of the function, since `o` is only a
        // borrowed pointer to it.
        index = nb::steal(PyNumber_Index(o));
        if (!index.is_valid()) reraise_with_name(name);
        o = index.ptr();
    }
    // The sign is tested first so that a negative int gets its own message instead of the one for
    // too large values. The comparison returns -1 if it raised, 1 if the value is below zero and 0
    // otherwise.
    const int sign = PyObject_RichCompareBool(o, nb::int_(0).ptr(), Py_LT);
    if (sign < 0) reraise_with_name(name);
    if (sign == 1) raise_arg(PyExc_OverflowError, name, "can't convert negative int to unsigned");
    const unsigned long long v = PyLong_AsUnsignedLongLong(o);
    // 2^64-1 has the same bits as the error mark, so it is accepted unless an error is pending.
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
    // The result is a new reference to the caller's own dict, not a copy: a change made through
    // either one shows in the other.
    return nb::borrow<nb::dict>(obj);
}

std::optional<nb::dict> arg_opt_dict(nb::handle obj, const char* name) {
    if (obj.is_none()) return std::nullopt;
    return arg_dict(obj, name);
}

namespace {

// --- vectors -----------------------------------------------------------------------------------

[[noreturn]] void raise_with(PyObject* type, const std::string& prefix, const std::string& message) {
    raise_py(type, prefix + message);
}

// Writes a shape the way Python prints a tuple: (3,) for one dimension, (2, 3) for two and () for
// none.
std::string shape_text(const Py_buffer& view) {
    std::string out = "(";
    for (int i = 0; i < view.ndim; ++i) {
        if (i != 0) out += ", ";
        out += std::to_string(view.shape[i]);
    }
    return out + (view.ndim == 1 ? ",)" : ")");
}

// IEEE binary16 to binary32 (exact).
float half_to_float(std::uint16_t h) {
    const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
    const std::uint32_t exponent = (h >> 10) & 0x1fu;
    const std::uint32_t mantissa = h & 0x3ffu;
    // Without an exponent there is no implied leading 1, and the value is mantissa * 2^-24: 0x0001
    // gives 2^-24. Negating the magnitude keeps the sign of zero, so 0x8000 gives -0.0.
    if (exponent == 0) {
        const float magnitude = std::ldexp(static_cast<float>(mantissa), -24);  // zero or subnormal
        return sign ? -magnitude : magnitude;
    }
    // Other values keep their mantissa, moved from 10 to 23 bits by the shift of 13, and the
    // exponent bias goes from 15 to 127, hence the 112. For 0x3c00 the exponent 15 becomes 127 and
    // the result is 1.0. Exponent 0x1f marks infinity and NaN and maps to the all-ones exponent.
    const std::uint32_t bits = exponent == 0x1f ? sign | 0x7f800000u | (mantissa << 13)
                                                : sign | ((exponent + 112) << 23) | (mantissa << 13);
    return std::bit_cast<float>(bits);
}

// The element type of a buffer, from its struct-module format.
enum class Element { Unsupported, Complex, Bool, Signed, Unsigned, Half, Float, Double, LongDouble };

struct ElementType {
    // Starting as Unsupported means that a buffer which was never acquired, or whose format is not
    // recognized, counts as not readable.
    Element kind = Element::Unsupported;
    bool swap = false;  // stored in the other byte order than this machine's
};

// Reads an optional byte-order mark and then exactly one type letter. A kind is set only if the
// item size fits it too, so the readers below can rely on the size. A missing format means
// unsigned bytes, as the buffer protocol defines.
ElementType element_type(const Py_buffer& view) {
    const char* fmt = view.format ? view.format : "B";
    char order = '@';
    if (*fmt == '@' || *fmt == '=' || *fmt == '<' || *fmt == '>' || *fmt == '!') order = *fmt++;
    ElementType t;
    // Complex formats have two letters, such as Zd, so they must be picked out before the test for
    // a single letter. That way they get their own error instead of being read element by element.
    if (fmt[0] == 'Z') {
        t.kind = Element::Complex;
        return t;
    }
    if (fmt[0] == '\0' || fmt[1] != '\0') return t;  // structured, or not one element type
    constexpr bool little = std::endian::native == std::endian::little;
    // '!' is network order, which is big-endian. On a little-endian machine >f is therefore
    // swapped, while <f, =f and a plain f are not.
    t.swap = (order == '<' && !little) || ((order == '>' || order == '!') && little);
    const Py_ssize_t size = view.itemsize;
    // The width comes from the item size and not from the letter, because a letter such as l is 4
    // or 8 bytes depending on the platform and the byte-order mark.
    const auto integer = [&](Element kind) {
        if (size == 1 || size == 2 || size == 4 || size == 8) t.kind = kind;
    };
    switch (fmt[0]) {
        case '?':
            if (size == 1) t.kind = Element::Bool;
            break;
        case 'b': case 'h': case 'i': case 'l': case 'q': case 'n':
            integer(Element::Signed);
            break;
        case 'B': case 'H': case 'I': case 'L': case 'Q': case 'N':
            integer(Element::Unsigned);
            break;
        case 'e':
            if (size == 2) t.kind = Element::Half;
            break;
        case 'f':
            if (size == 4) t.kind = Element::Float;
            break;
        case 'd':
            if (size == 8) t.kind = Element::Double;
            break;
        case 'g':
            // Only in this machine's own layout.
            if (size == static_cast<Py_ssize_t>(sizeof(long double)) && !t.swap) t.kind = Element::LongDouble;
            break;
        default:
            break;
    }
    return t;
}

// Goes through a byte array because an element in a strided buffer need not be aligned for T, and
// so that the bytes can be reversed before they are read as a T.
template <typename T>
T load(const char* p, bool swap) {
    unsigned char bytes[sizeof(T)];
    std::memcpy(bytes, p, sizeof(T));
    if (swap) std::reverse(bytes, bytes + sizeof(T));
    T v;
    std::memcpy(&v, bytes, sizeof(T));
    return v;
}

// One element as f32 (narrowed with rounding to nearest, through f64 for integers as Python's
// float() would do).
float element_at(const char* p, ElementType t, Py_ssize_t size) {
    switch (t.kind) {
        case Element::Bool:
            return *p != 0 ? 1.0f : 0.0f;
        case Element::Signed:
            switch (size) {
                case 1: return static_cast<float>(static_cast<double>(load<std::int8_t>(p, t.swap)));
                case 2: return static_cast<float>(static_cast<double>(load<std::int16_t>(p, t.swap)));
                case 4: return static_cast<float>(static_cast<double>(load<std::int32_t>(p, t.swap)));
                // The default covers 8 bytes, the one size left after element_type has admitted
                // only 1, 2, 4 and 8. As an example of the narrowing, 16777217 is exact as a
                // double but lies midway between two floats and becomes 16777216.
                default: return static_cast<float>(static_cast<double>(load<std::int64_t>(p, t.swap)));
            }
        case Element::Unsigned:
            switch (size) {
                case 1: return static_cast<float>(static_cast<double>(load<std::uint8_t>(p, t.swap)));
                case 2: return static_cast<float>(static_cast<double>(load<std::uint16_t>(p, t.swap)));
                case 4: return static_cast<float>(static_cast<double>(load<std::uint32_t>(p, t.swap)));
                default: return static_cast<float>(static_cast<double>(load<std::uint64_t>(p, t.swap)));
            }
        case Element::Half:
            return half_to_float(load<std::uint16_t>(p, t.swap));
        case Element::Float:
            return load<float>(p, t.swap);
        case Element::Double:
            return static_cast<float>(load<double>(p, t.swap));
        case Element::LongDouble:
            return static_cast<float>(load<long double>(p, false));
        case Element::Unsupported:
        case Element::Complex:
            break;
    }
    // Reached only for the kinds that readable() rejects; callers test that before they read a
    // row.
    return 0.0f;
}

// n elements, `stride` bytes apart, into out[0..n).
void read_elements(const char* base, Py_ssize_t n, Py_ssize_t stride, ElementType t, Py_ssize_t size, float* out) {
    // f32 in native order needs no conversion, so packed data is copied in one block and strided
    // data item by item. The test for n > 0 keeps memcpy away from the possibly null pointers of
    // an empty array. The stride is signed, so a reversed view with stride -4 is walked backwards
    // from its first element.
    if (t.kind == Element::Float && !t.swap) {
        if (stride == 4) {
            if (n > 0) std::memcpy(out, base, static_cast<std::size_t>(n) * 4);
        } else {
            for (Py_ssize_t i = 0; i < n; ++i) std::memcpy(out + i, base + i * stride, 4);
        }
        return;
    }
    for (Py_ssize_t i = 0; i < n; ++i) out[i] = element_at(base + i * stride, t, size);
}

// The buffer of an object that offers one (bytes and bytearray excepted: they are sequences of
// ints, taken as such), held until destruction.
class NumberBuffer {
public:
    explicit NumberBuffer(PyObject* o) {
        if (!PyObject_CheckBuffer(o) || PyBytes_Check(o) || PyByteArray_Check(o)) return;
        // Asks for format, shape and strides but not for suboffsets, so an exporter that needs
        // pointer chasing has to refuse.
        if (PyObject_GetBuffer(o, &view_, PyBUF_FORMAT | PyBUF_STRIDES) != 0) {
            PyErr_Clear();  // no buffer that can be read this way: taken as a sequence
            return;
        }
        held_ = true;
        type_ = element_type(view_);
    }
    ~NumberBuffer() {
        if (held_) PyBuffer_Release(&view_);
    }
    // A copy would release the same buffer a second time.
    NumberBuffer(const NumberBuffer&) = delete;
    NumberBuffer& operator=(const NumberBuffer&) = delete;

    // Test this first: the view holds nothing but zeros until a buffer has been acquired.
    bool held() const { return held_; }
    bool complex() const { return type_.kind == Element::Complex; }
    bool readable() const { return type_.kind != Element::Unsupported && type_.kind != Element::Complex; }
    const Py_buffer& view() const { return view_; }
    // Bytes from one element to the next along `axis`. Where the exporter gives no strides the
    // layout is C-contiguous: shape (2, 3) with 4-byte items gives 12 for axis 0 and 4 for axis 1.
    Py_ssize_t stride(int axis) const {
        if (view_.strides) return view_.strides[axis];
        Py_ssize_t s = view_.itemsize;  // C-contiguous
        for (int i = axis + 1; i < view_.ndim; ++i) s *= view_.shape[i];
        return s;
    }
    // Row `row` of a 2-D buffer, or the whole of a 1-D one (row 0).
    std::vector<float> row(Py_ssize_t row) const {
        // The elements lie along the last axis. The buffer must have one or two dimensions, which
        // both callers check first; with none the axis would be -1.
        const Py_ssize_t axis = view_.ndim - 1;
        const Py_ssize_t n = view_.shape[axis];
        std::vector<float> out(static_cast<std::size_t>(n));
        const char* base = static_cast<const char*>(view_.buf) + (view_.ndim == 2 ? row * stride(0) : 0);
        read_elements(base, n, stride(static_cast<int>(axis)), type_, view_.itemsize, out.data());
        return out;
    }

private:
    Py_buffer view_{};
    bool held_ = false;
    ElementType type_;
};

[[noreturn]] void refuse_complex(const NumberBuffer& buffer, const std::string& prefix) {
    const char* fmt = buffer.view().format;
    raise_with(PyExc_TypeError, prefix,
               std::string("expected real numbers, got an array of complex numbers (format '") + (fmt ? fmt : "") +
                   "')");
}

// A vector from a buffer; false when the object is to be read as a sequence instead.
bool vector_from_buffer(PyObject* o, const std::string& prefix, std::vector<float>& out) {
    const NumberBuffer buffer(o);
    if (!buffer.held()) return false;
    // The complex test comes before the shape test and the fallback, so a complex array is refused
    // under its own message whatever its shape.
    if (buffer.complex()) refuse_complex(buffer, prefix);
    const Py_buffer& view = buffer.view();
    if (view.ndim != 1) {
        // A NumPy scalar is a 0-D buffer but no sequence: it is refused as one.
        if (!PySequence_Check(o)) return false;
        raise_with(PyExc_ValueError, prefix,
                   "expected a 1-D array, got a " + std::to_string(view.ndim) + "-D array of shape " +
                       shape_text(view));
    }
    if (!buffer.readable()) return false;  // objects, strings, ...: element by element
    out = buffer.row(0);
    return true;
}

// A sequence other than a str, as a fast sequence (a list or tuple holding its items).
nb::object fast_sequence(nb::handle obj, const std::string& prefix, const char* expected) {
    PyObject* o = obj.ptr();
    // This turns away sets, dicts and generators, which PySequence_Fast alone would accept because
    // they can be iterated.
    if (!PySequence_Check(o)) {
        raise_with(PyExc_TypeError, prefix, std::string("expected ") + expected + ", got " + type_name_of(obj));
    }
    // A list or tuple comes back as the same object with one more reference, not as a copy, so
    // code that runs during a walk can still change a list.
    nb::object fast = nb::steal(PySequence_Fast(o, "expected a sequence"));
    if (!fast.is_valid()) reraise_with_prefix(prefix);
    return fast;
}

std::string arg_prefix(const char* name) { return name ? "argument '" + std::string(name) + "': " : std::string(); }

// Tries the buffer first and then converts item by item. A str is refused at the start, since it
// would otherwise pass as a sequence of characters. That refusal has its own prefix because
// to_f32_vector_in wants it bare.
std::vector<float> vector_with_prefix(nb::handle obj, const std::string& prefix, const std::string& str_prefix) {
    PyObject* o = obj.ptr();
    if (PyUnicode_Check(o)) raise_with(PyExc_TypeError, str_prefix, "Can't extract `str` to `Vec`");
    std::vector<float> out;
    if (vector_from_buffer(o, prefix, out)) return out;
    const nb::object fast = fast_sequence(obj, prefix, "a sequence of numbers");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    out.resize(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // A float conversion can run Python code, which may change a list under the walk.
        if (PySequence_Fast_GET_SIZE(fast.ptr()) != n) {
            raise_with(PyExc_RuntimeError, prefix, "sequence changed size during conversion");
        }
        PyObject* item = PySequence_Fast_GET_ITEM(fast.ptr(), i);
        double v;
        if (PyFloat_CheckExact(item)) {
            v = PyFloat_AS_DOUBLE(item);
        } else if (PyUnicode_Check(item)) {
            raise_with(PyExc_TypeError, prefix, "item " + std::to_string(i) + " must be a real number, not str");
        } else {
            // The item is only borrowed from the sequence. Its __float__ could remove it from the
            // list and free it during the call, so a reference is held until the item is done.
            const nb::object held = nb::borrow(item);
            v = PyFloat_AsDouble(item);
            if (v == -1.0 && PyErr_Occurred()) {
                PyErr_Clear();
                raise_with(PyExc_TypeError, prefix,
                           "item " + std::to_string(i) + " must be a real number, not " + type_name_of(item));
            }
        }
        out[static_cast<std::size_t>(i)] = static_cast<float>(v);
    }
    return out;
}

}  // namespace

std::vector<float> to_f32_vector(nb::handle obj, const char* name) {
    const std::string prefix = arg_prefix(name);
    return vector_with_prefix(obj, prefix, prefix);
}

std::vector<float> to_f32_vector_in(nb::handle obj, const std::string& label) {
    return vector_with_prefix(obj, label + ": ", std::string());
}

bool rows_from_buffer(nb::handle obj, const std::string& prefix, std::vector<std::vector<float>>& out) {
    PyObject* o = obj.ptr();
    const NumberBuffer buffer(o);
    // Checking for a sequence keeps NumPy scalars, which are 0-D buffers, out of the dimension
    // error below.
    if (!buffer.held() || !PySequence_Check(o)) return false;
    if (buffer.complex()) refuse_complex(buffer, prefix);
    const Py_buffer& view = buffer.view();
    // Dimensions are checked before the element type, so a 1-D array of objects is refused here
    // and not walked as a sequence of vectors.
    if (view.ndim != 2) {
        raise_with(PyExc_ValueError, prefix,
                   "expected a 2-D array (one row per vector), got a " + std::to_string(view.ndim) +
                       "-D array of shape " + shape_text(view));
    }
    if (!buffer.readable()) return false;
    out.clear();
    out.reserve(static_cast<std::size_t>(view.shape[0]));
    // Each row is copied, so the result outlives the buffer. Shape (0, 4) gives no rows and shape
    // (2, 0) gives two empty ones.
    for (Py_ssize_t r = 0; r < view.shape[0]; ++r) out.push_back(buffer.row(r));
    return true;
}

// Rows from a sequence are converted one at a time and may differ in length; nothing here compares
// them.
std::vector<std::vector<float>> to_f32_rows(nb::handle obj, const std::string& what, const std::string& item) {
    PyObject* o = obj.ptr();
    const std::string prefix = what + ": ";
    if (PyUnicode_Check(o)) raise_with(PyExc_TypeError, prefix, "Can't extract `str` to `Vec`");
    std::vector<std::vector<float>> out;
    if (rows_from_buffer(obj, prefix, out)) return out;
    const nb::object fast = fast_sequence(obj, prefix, "a sequence of vectors");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (PySequence_Fast_GET_SIZE(fast.ptr()) != n) {
            raise_with(PyExc_RuntimeError, prefix, "sequence changed size during conversion");
        }
        // Converting a row can run Python code that changes the outer list, so the row is held
        // here and the list's size is checked again before the next one.
        const nb::object v = nb::borrow(PySequence_Fast_GET_ITEM(fast.ptr(), i));
        const std::string label = item + "[" + std::to_string(i) + "]: ";
        out.push_back(vector_with_prefix(v, label, label));
    }
    return out;
}

std::string id_label(PyObject* id) {
    if (!id || !PyUnicode_Check(id)) return std::string();
    // str's own repr: a subclass's __repr__ is not run while an error is being reported.
    const nb::object shown = nb::steal(PyUnicode_Type.tp_repr(id));
    if (!shown.is_valid()) {
        PyErr_Clear();
        return std::string();
    }
    return " (id " + message_text(shown.ptr()) + ")";
}

// Bytes that are not valid UTF-8 become U+FFFD, so a damaged id can still be shown. An id doc1
// gives " (id 'doc1')".
std::string id_label(const std::string& id) {
    const nb::object text = nb::steal(PyUnicode_DecodeUTF8(id.data(), static_cast<Py_ssize_t>(id.size()), "replace"));
    if (!text.is_valid()) {
        PyErr_Clear();
        return std::string();
    }
    return id_label(text.ptr());
}

std::vector<std::string> to_str_vector(nb::handle obj, const char* name) {
    if (PyUnicode_Check(obj.ptr())) raise_arg(PyExc_TypeError, name, "Can't extract `str` to `Vec`");
    const nb::object fast = fast_sequence(obj, arg_prefix(name), "a sequence of str");
    const Py_ssize_t n = PySequence_Fast_GET_SIZE(fast.ptr());
    // Nothing below runs Python code: the items stay where they are.
    PyObject** items = PySequence_Fast_ITEMS(fast.ptr());
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(n));
    for (Py_ssize_t i = 0; i < n; ++i) {
        // Without a name the items are called items[0], items[1] and so on.
        const std::string prefix = std::string(name ? name : "items") + "[" + std::to_string(i) + "]: ";
        if (!PyUnicode_Check(items[i])) {
            raise_py(PyExc_TypeError, prefix + "expected str, got " + type_name_of(items[i]));
        }
        Py_ssize_t size = 0;
        const char* data = PyUnicode_AsUTF8AndSize(items[i], &size);
        if (!data) reraise_with_prefix(prefix);
        // Building from pointer and length keeps a NUL inside an item and copies the text out of
        // the str object.
        out.emplace_back(data, static_cast<std::size_t>(size));
    }
    return out;
}

}  // namespace corvasta::py

