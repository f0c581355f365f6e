// The shared database cell: one core Database behind a reader-writer lock with a poison
// flag, shared by a Database object and every Transaction made from it.
//
// Lock protocol:
//  - R (read): shared lock, interpreter lock held.
//  - R* (released read): the interpreter lock is released first, then the shared lock is taken.
//  - W (write): exclusive lock, interpreter lock held.
//  - W* (ingest): the interpreter lock is released first, then the exclusive lock is taken.
// No thread ever blocks on the database lock while it holds the interpreter lock: when the
// lock is not free at once, the interpreter lock is released for the wait. No Python object
// is created or touched while the database lock is held.
//
// A Python callable that the core calls back while holding the write lock (a bulk ingest's
// progress) runs on the thread that holds it: a call into the same database from there is
// refused rather than left waiting for its own lock. Every call delivers the engine's queued
// log messages once it has released the lock (py_log.h).
#pragma once

#include <nanobind/nanobind.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>

#include "corvasta/database.h"
#include "errors.h"
#include "py_log.h"

namespace corvasta::py {

namespace nb = nanobind;

struct DbCell {
    std::shared_mutex mu;
    // Set when an internal fault aborted an operation that held the lock in write mode.
    std::atomic<bool> poisoned{false};
    std::unique_ptr<Database> db;
    // The thread holding the lock in write mode while it may call back into Python.
    std::atomic<std::thread::id> writer{};
};

// Refuses a call made from inside a callback of a call that holds this database's lock.
inline void check_not_reentered(const DbCell& cell) {
    if (cell.writer.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        raise_corvasta_error("the database is in use by the call that invoked this callback on the same thread");
    }
}

// Marks the calling thread as the writer for the life of the object.
struct WriterMark {
    explicit WriterMark(DbCell& c) : cell(c) { cell.writer.store(std::this_thread::get_id()); }
    ~WriterMark() { cell.writer.store(std::thread::id{}); }
    WriterMark(const WriterMark&) = delete;
    WriterMark& operator=(const WriterMark&) = delete;
    DbCell& cell;
};

template <typename Lock>
void lock_releasing_gil(Lock& lk) {
    if (lk.try_lock()) return;
    nb::gil_scoped_release nogil;
    lk.lock();
}

// R: runs `f` on the database under the shared lock, after the poison and open checks.
template <typename F>
auto with_read(DbCell& cell, F&& f) {
    check_not_reentered(cell);
    LogDrain drain;
    std::shared_lock<std::shared_mutex> lk(cell.mu, std::defer_lock);
    lock_releasing_gil(lk);
    if (cell.poisoned) {
        lk.unlock();
        raise_corvasta_error("database read lock poisoned");
    }
    if (!cell.db->is_open()) {
        lk.unlock();
        raise(CorvastaError::closed());
    }
    return f(static_cast<const Database&>(*cell.db));
}

// R*: checks as R, then releases the interpreter lock and runs `f` (a core call returning a
// Status or Result) under the shared lock. Arguments must be converted beforehand and the
// result converted after: `f` must not touch any Python object.
template <typename F>
auto with_read_released(DbCell& cell, F&& f) {
    using R = decltype(f(static_cast<const Database&>(*cell.db)));
    check_not_reentered(cell);
    LogDrain drain;
    if (cell.poisoned) raise_corvasta_error("database read lock poisoned");
    std::optional<R> result;
    {
        nb::gil_scoped_release nogil;
        std::shared_lock<std::shared_mutex> lk(cell.mu);
        if (cell.poisoned) {
            result.emplace(CorvastaError::lock_contention("database read lock poisoned"));
        } else if (!cell.db->is_open()) {
            result.emplace(CorvastaError::closed());
        } else {
            result.emplace(f(static_cast<const Database&>(*cell.db)));
        }
    }
    return std::move(*result);
}

// W: runs `f` under the exclusive lock. An exception escaping `f` poisons the lock.
template <typename F>
auto with_write(DbCell& cell, F&& f, bool check_open = true) {
    check_not_reentered(cell);
    LogDrain drain;
    std::unique_lock<std::shared_mutex> lk(cell.mu, std::defer_lock);
    lock_releasing_gil(lk);
    if (cell.poisoned) {
        lk.unlock();
        raise_corvasta_error("database write lock poisoned");
    }
    if (check_open && !cell.db->is_open()) {
        lk.unlock();
        raise(CorvastaError::closed());
    }
    try {
        return f(*cell.db);
    } catch (...) {
        cell.poisoned = true;
        throw;
    }
}

// W*: checks as W, then releases the interpreter lock and runs `f` (a core call returning a
// Status or Result) under the exclusive lock. Arguments must be converted beforehand.
template <typename F>
auto with_write_released(DbCell& cell, F&& f) {
    using R = decltype(f(*cell.db));
    check_not_reentered(cell);
    LogDrain drain;
    if (cell.poisoned) raise_corvasta_error("database write lock poisoned");
    {
        // The open check, when the lock is free; otherwise the core's own check decides.
        std::unique_lock<std::shared_mutex> lk(cell.mu, std::try_to_lock);
        if (lk.owns_lock() && !cell.db->is_open()) {
            lk.unlock();
            raise(CorvastaError::closed());
        }
    }
    std::optional<R> result;
    {
        nb::gil_scoped_release nogil;
        std::unique_lock<std::shared_mutex> lk(cell.mu);
        if (cell.poisoned) {
            result.emplace(CorvastaError::lock_contention("lock poisoned"));
        } else {
            try {
                const WriterMark mark(cell);
                result.emplace(f(*cell.db));
            } catch (...) {
                cell.poisoned = true;
                throw;
            }
        }
    }
    return std::move(*result);
}

}  // namespace corvasta::py
