// The progress callable of the bulk write methods.
#pragma once

#include <nanobind/nanobind.h>

#include <optional>

#include "args.h"
#include "corvasta/database.h"
#include "errors.h"

namespace corvasta::py {

namespace nb = nanobind;

// A progress callable as the core calls it, with the interpreter lock taken for the call
// only. The first exception it raises stops the ingest after the batch it was told of, and
// is raised again once the core call has returned.
class Progress {
public:
    explicit Progress(nb::handle fn) : fn_(nb::borrow(fn)) {
        if (!fn_.is_valid() || fn_.is_none()) {
            fn_ = nb::none();
        } else if (!PyCallable_Check(fn_.ptr())) {
            raise_arg(PyExc_TypeError, "progress", "expected a callable taking (done, total) or None, got " +
                                                       type_name_of(fn_));
        }
    }

    // Calls it once with (n, n) under the interpreter lock (a write of one batch).
    void done(std::size_t n) {
        if (!fn_.is_none()) fn_(n, n);
    }

    IngestProgress core() {
        if (fn_.is_none()) return {};
        return [this](std::size_t done, std::size_t total) {
            nb::gil_scoped_acquire gil;
            if (error_) return false;
            try {
                fn_(done, total);
                return true;
            } catch (nb::python_error& e) {
                error_.emplace(std::move(e));
                return false;
            }
        };
    }

    // Raises what the callable raised; else unwraps the core's result.
    template <typename T>
    T finish(Result<T>&& r) {
        if (error_) {
            nb::python_error e = std::move(*error_);
            error_.reset();
            throw e;
        }
        return unwrap(std::move(r));
    }

private:
    nb::object fn_;
    std::optional<nb::python_error> error_;
};

}  // namespace corvasta::py
