// Extraction of method arguments. Every error raised here names the argument, as
// "argument '<name>': ...", so a caller sees at once which argument is wrong.
#pragma once

#include <nanobind/nanobind.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace corvasta::py {

namespace nb = nanobind;

// Raises a Python exception of `type` with "argument '<name>': <message>".
[[noreturn]] void raise_arg(PyObject* type, const char* name, const std::string& message);
// Raises a Python exception of `type` with `message` as it is.
[[noreturn]] void raise_py(PyObject* type, const std::string& message);
// Raises the pending Python error again with `prefix` in front of its message, as an exception
// of the same class (an encoding error becomes a ValueError caused by it). An error that is not
// an Exception (KeyboardInterrupt, ...) goes on unchanged.
[[noreturn]] void reraise_with_prefix(const std::string& prefix);

// Runs `f`; a Python error raised inside gets the text `prefix_of()` in front of its message.
// `prefix_of` runs only on that path, with no error pending, and must not raise.
template <typename P, typename F>
auto with_error_prefix(P&& prefix_of, F&& f) -> decltype(f()) {
    try {
        return f();
    } catch (nb::python_error& e) {
        const std::string prefix = prefix_of();
        e.restore();
        reraise_with_prefix(prefix);
    }
}

// The name of an object's type, for messages.
std::string type_name_of(nb::handle obj);

std::string arg_str(nb::handle obj, const char* name);
std::optional<std::string> arg_opt_str(nb::handle obj, const char* name);
// A file or directory: a str or an os.PathLike whose __fspath__ gives a str (bytes paths are
// refused with TypeError). A NUL inside is refused with ValueError, since the system calls
// would end the path there and reach another file.
std::string arg_path(nb::handle obj, const char* name);
// A str used as a file name (a collection name): no path objects; a NUL is refused as above.
std::string arg_file_name(nb::handle obj, const char* name);
bool arg_bool(nb::handle obj, const char* name);
double arg_f64(nb::handle obj, const char* name);
std::optional<double> arg_opt_f64(nb::handle obj, const char* name);
// A non-negative int that fits `max` (OverflowError when negative or too large).
std::uint64_t arg_count(nb::handle obj, const char* name, std::uint64_t max = UINT64_MAX);
std::optional<std::uint64_t> arg_opt_count(nb::handle obj, const char* name,
                                           std::uint64_t max = UINT64_MAX);
// A dict (or subclass); TypeError otherwise.
nb::dict arg_dict(nb::handle obj, const char* name);
std::optional<nb::dict> arg_opt_dict(nb::handle obj, const char* name);

// A vector: a sequence of numbers (not a str), or a one-dimensional buffer of real numbers
// (a NumPy array of any integer, bool or float type, array.array, memoryview), read directly
// from the buffer; values are narrowed to f32. Arrays of more or fewer dimensions and complex
// arrays are refused. Without a name, errors carry no argument prefix.
std::vector<float> to_f32_vector(nb::handle obj, const char* name);
// The same for a vector inside another argument: errors start with "<label>: ", except the
// refusal of a str, which is "Can't extract `str` to `Vec`" as it is.
std::vector<float> to_f32_vector_in(nb::handle obj, const std::string& label);
// Token vectors: a two-dimensional buffer of real numbers (one row per token), or a sequence of
// vectors (not a str). `what` names the whole in messages ("argument 'query_tokens'"), and
// `item` each vector ("query_tokens"; the vector at position i is "query_tokens[i]").
std::vector<std::vector<float>> to_f32_rows(nb::handle obj, const std::string& what, const std::string& item);
// The rows of a two-dimensional buffer of real numbers into `out`; false (and nothing read)
// when the object is no such buffer and is to be read as a sequence. A buffer of another
// number of dimensions, or of complex numbers, is refused with "<prefix><message>".
bool rows_from_buffer(nb::handle obj, const std::string& prefix, std::vector<std::vector<float>>& out);
// A sequence of str (not a bare str); the element at position i is named "<name>[i]".
std::vector<std::string> to_str_vector(nb::handle obj, const char* name);

// " (id '<id>')" for a str id, shown as repr() shows it, or "" when `id` is not a str.
std::string id_label(PyObject* id);
std::string id_label(const std::string& id);

// The UTF-8 text of a str object (raises when it holds lone surrogates).
std::string str_value(nb::handle str_obj);

// The float value of a number (anything Python accepts as a float), or nothing.
std::optional<double> as_number(nb::handle obj);

}  // namespace corvasta::py
