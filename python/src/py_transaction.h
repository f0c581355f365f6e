// The native class NativeTransaction (implemented by PyTransaction), the entry points of the
// Python class corvasta.Transaction (python/corvasta/_transaction.py), and Database.transaction.
//
// A transaction stages write operations in memory, converted exactly as the Database methods
// of the same names convert their arguments, and hands them to the core in one
// Database::apply_operations call at commit: one log batch, all or nothing. Staging touches
// neither the database nor its lock; nothing is checked against the database before commit.
//
// Two locks are involved, never held together: the transaction's own state lock around its
// staged operations, and the database lock of the shared cell, which only commit takes
// (exclusively, after it has taken the operations out and released the state lock).
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <mutex>
#include <vector>

#include "corvasta/database.h"
#include "db_cell.h"
#include "py_database.h"

namespace corvasta::py {

// What the state lock guards.
struct TransactionState {
    std::vector<WriteOperation> operations;  // in staging order
    bool closed = false;                     // set for good by the first commit or rollback
};

struct StagedOperations {
    std::mutex mu;
    // Set when an internal fault (memory) aborted an operation that held `mu`.
    bool poisoned = false;  // guarded by mu
    TransactionState state;  // guarded by mu
};

struct PyTransaction {
    // A second reference to the cell of the Database the transaction was made from: the core
    // database lives as long as the transaction does.
    std::shared_ptr<DbCell> cell;
    std::unique_ptr<StagedOperations> staged;
};

// Registers the NativeTransaction class on the module.
void register_transaction(nb::module_& m);
// Adds Database.transaction to the NativeDatabase class.
void register_transaction_method(nb::class_<PyDatabase>& cls);

}  // namespace corvasta::py
