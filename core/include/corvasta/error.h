// The single error type of the core and the Result/Status carriers.
//
// Every fallible operation returns either its value or one CorvastaError; nothing in the
// public face of the core throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvasta {

enum class ErrorKind : std::uint8_t {
    Io,
    InvalidFormat,
    DimensionMismatch,
    DuplicateId,
    ReadOnly,
    LockContention,
};

class CorvastaError {
public:
    // An operating-system I/O failure; `text` is the system's own description.
    static CorvastaError io(std::string text);
    // An I/O failure from an errno value.
    static CorvastaError io_errno(int err);
    // The I/O failure of a source that ended before a value was complete.
    static CorvastaError unexpected_eof();
    static CorvastaError invalid_format(std::string message);
    static CorvastaError dimension_mismatch(std::uint64_t expected, std::uint64_t found);
    static CorvastaError duplicate_id(std::string ns, std::string id);
    static CorvastaError read_only();
    static CorvastaError lock_contention(std::string message);
    // The state error every operation on a closed database reports.
    static CorvastaError closed();

    ErrorKind kind() const noexcept { return kind_; }
    // The payload text of Io, InvalidFormat and LockContention errors (empty otherwise).
    const std::string& message() const noexcept { return message_; }
    std::uint64_t expected() const noexcept { return expected_; }
    std::uint64_t found() const noexcept { return found_; }
    const std::string& ns() const noexcept { return ns_; }
    const std::string& id() const noexcept { return id_; }

    // The user-facing text of the error, after the context (if any).
    std::string to_string() const;
    // What the error is about when one call reports on many items ("queries[3]"): the text
    // becomes "<where>: <text>". Applied twice, the outer context comes first.
    CorvastaError with_context(std::string_view where) &&;
    const std::string& context() const noexcept { return context_; }

    bool operator==(const CorvastaError& other) const = default;

private:
    explicit CorvastaError(ErrorKind kind) : kind_(kind) {}
    std::string text() const;  // the text without the context

    ErrorKind kind_;
    std::string message_;
    std::uint64_t expected_ = 0;
    std::uint64_t found_ = 0;
    std::string ns_;
    std::string id_;
    std::string context_;  // "<where>: " for each context, outermost first
};

// Success, or one error.
class [[nodiscard]] Status {
public:
    // Provided, so that `return {};` sets only the optional's flag instead of zeroing the
    // whole object first (value-initialization of a defaulted constructor does that).
    Status() noexcept {}
    Status(CorvastaError error) : error_(std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const noexcept { return !error_.has_value(); }
    explicit operator bool() const noexcept { return ok(); }
    const CorvastaError& error() const& { return *error_; }
    CorvastaError&& error() && { return std::move(*error_); }

private:
    std::optional<CorvastaError> error_;
};

// A value of type T, or one error.
template <typename T>
class [[nodiscard]] Result {
public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit
    Result(CorvastaError error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
    Result(Status status) : v_(std::in_place_index<1>, std::move(status).error()) {}  // NOLINT

    bool ok() const noexcept { return v_.index() == 0; }
    explicit operator bool() const noexcept { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T&& operator*() && { return std::move(*this).value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const CorvastaError& error() const& { return std::get<1>(v_); }
    CorvastaError&& error() && { return std::get<1>(std::move(v_)); }

    Status status() const { return ok() ? Status() : Status(error()); }

private:
    std::variant<T, CorvastaError> v_;
};

}  // namespace corvasta

#define CV_CONCAT_INNER(a, b) a##b
#define CV_CONCAT(a, b) CV_CONCAT_INNER(a, b)

// Returns the error of a failed Status or Result from the enclosing function.
#define CV_TRY(expr)                                                  \
    do {                                                              \
        auto&& cv_try_result_ = (expr);                               \
        if (!cv_try_result_.ok()) return std::move(cv_try_result_).error(); \
    } while (0)

// Declares/assigns `lhs` from a Result, returning its error from the enclosing function.
#define CV_ASSIGN(lhs, expr) CV_ASSIGN_IMPL(CV_CONCAT(cv_assign_, __LINE__), lhs, expr)
#define CV_ASSIGN_IMPL(tmp, lhs, expr)               \
    auto tmp = (expr);                               \
    if (!tmp.ok()) return std::move(tmp).error();    \
    lhs = std::move(tmp).value()
