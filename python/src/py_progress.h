// The progress callable of the bulk write methods, and the check for Ctrl-C in long calls.
#pragma once

#include <nanobind/nanobind.h>

#include <chrono>
#include <optional>

#include "args.h"
#include "corvasta/database.h"
#include "errors.h"

namespace corvasta::py {

namespace nb = nanobind;

// A progress callable as the core calls it, with the interpreter lock taken for the call
// only, and the check for signals of a long write: the core hears "stop" after the batch
// it reported when the callable raised or a signal handler did (KeyboardInterrupt for
// Ctrl-C), and the exception is raised again once the core call has returned. Without a
// callable the interpreter lock is taken for the check at most every kSignalInterval, and
// always for the reports of the end (done == total): a signal that came after the last
// batch is raised once the call is done.
class Progress {
public:
    static constexpr std::chrono::milliseconds kSignalInterval{20};

    explicit Progress(nb::handle fn) : fn_(nb::borrow(fn)) {
        if (!fn_.is_valid() || fn_.is_none()) {
            fn_ = nb::none();
        } else if (!PyCallable_Check(fn_.ptr())) {
            raise_arg(PyExc_TypeError, "progress", "expected a callable taking (done, total) or None, got " +
                                                       type_name_of(fn_));
        }
    }

    // A write of one batch, done: a signal that came meanwhile is raised (the batch stays
    // written), then the callable is called once with (n, n) under the interpreter lock.
    void done(std::size_t n) {
        raise_pending_signals();
        if (!fn_.is_none()) fn_(n, n);
    }

    IngestProgress core() {
        last_check_ = Clock::now();
        return [this](std::size_t done, std::size_t total) {
            if (fn_.is_none() && done < total && Clock::now() - last_check_ < kSignalInterval) return true;
            nb::gil_scoped_acquire gil;
            last_check_ = Clock::now();
            if (error_) return false;
            try {
                raise_pending_signals();
                if (!fn_.is_none()) fn_(done, total);
                return true;
            } catch (nb::python_error& e) {
                error_.emplace(std::move(e));
                return false;
            }
        };
    }

    // The core's check between the steps of a graph build, asked on the calling thread: the
    // interpreter lock is taken for the signal handlers at most every kSignalInterval, and
    // once one of them (or the callable) raised, the answer is "stop" at once.
    InterruptCheck interrupt() {
        last_check_ = Clock::now();
        return [this] {
            if (error_) return true;
            if (Clock::now() - last_check_ < kSignalInterval) return false;
            nb::gil_scoped_acquire gil;
            last_check_ = Clock::now();
            try {
                raise_pending_signals();
                return false;
            } catch (nb::python_error& e) {
                error_.emplace(std::move(e));
                return true;
            }
        };
    }

    // Raises what the callable or a signal handler raised; else unwraps the core's result.
    template <typename T>
    T finish(Result<T>&& r) {
        rethrow();
        return unwrap(std::move(r));
    }
    void finish(const Status& s) {
        rethrow();
        check(s);
    }

private:
    using Clock = std::chrono::steady_clock;

    void rethrow() {
        if (!error_) return;
        nb::python_error e = std::move(*error_);
        error_.reset();
        throw e;
    }

    nb::object fn_;
    std::optional<nb::python_error> error_;
    Clock::time_point last_check_{};
};

// Installs a Progress's interrupt check on the database for one core call (made with the
// database held exclusively).
class InterruptScope {
public:
    InterruptScope(Database& db, Progress& report) : db_(db) { db_.set_interrupt_check(report.interrupt()); }
    ~InterruptScope() { db_.set_interrupt_check({}); }
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

private:
    Database& db_;
};

}  // namespace corvasta::py
