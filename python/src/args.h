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

// The name of an object's type, for messages.
std::string type_name_of(nb::handle obj);

std::string arg_str(nb::handle obj, const char* name);
std::optional<std::string> arg_opt_str(nb::handle obj, const char* name);
// A str naming a file or directory: a NUL inside is refused with ValueError, since the
// system calls would end the path there and reach another file.
std::string arg_path(nb::handle obj, const char* name);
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

// Sequences of numbers (not str) as f32. Without a name, errors carry no argument prefix.
std::vector<float> to_f32_vector(nb::handle obj, const char* name);
// A sequence of str (not a bare str).
std::vector<std::string> to_str_vector(nb::handle obj, const char* name);

// The UTF-8 text of a str object (raises when it holds lone surrogates).
std::string str_value(nb::handle str_obj);

// The float value of a number (anything Python accepts as a float), or nothing.
std::optional<double> as_number(nb::handle obj);

}  // namespace corvasta::py
