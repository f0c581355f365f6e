#include "py_transaction.h"

#include <string>
#include <utility>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "record_args.h"

namespace corvasta::py {

namespace {

using Self = PyTransaction;

// The state lock, after the poison check. A holder never touches Python and holds it for a few
// instructions; a waiter releases the interpreter lock all the same, as for the database lock.
std::unique_lock<std::mutex> lock_state(Self& self) {
    std::unique_lock<std::mutex> lk(self.staged->mu, std::defer_lock);
    lock_releasing_gil(lk);
    if (self.staged->poisoned) {
        lk.unlock();
        raise_corvasta_error("transaction state lock poisoned");
    }
    return lk;
}

// Appends one converted operation to an open transaction.
void stage(Self& self, WriteOperation op) {
    std::unique_lock<std::mutex> lk = lock_state(self);
    TransactionState& st = self.staged->state;
    if (st.closed) {
        lk.unlock();
        raise_corvasta_error("transaction is already closed");
    }
    try {
        st.operations.push_back(std::move(op));
    } catch (...) {
        self.staged->poisoned = true;
        throw;
    }
}

// --- staging ----------------------------------------------------------------------------------

void py_insert(Self& self, nb::handle id, nb::handle vector, nb::handle metadata, nb::handle ns,
               nb::handle sparse, nb::handle vectors, nb::handle ttl) {
    stage(self, WriteOperation::insert(record_from_args(id, vector, metadata, ns, sparse, vectors, ttl)));
}

void py_upsert(Self& self, nb::handle id, nb::handle vector, nb::handle metadata, nb::handle ns,
               nb::handle sparse, nb::handle vectors, nb::handle ttl) {
    stage(self, WriteOperation::upsert(record_from_args(id, vector, metadata, ns, sparse, vectors, ttl)));
}

// The whole batch is converted before its first record is staged: a malformed record stages
// nothing. Then one state-lock round per record, in input order.
template <WriteOperation (*Make)(Record)>
std::size_t stage_batch(Self& self, nb::handle records, nb::handle ns) {
    const auto n = arg_opt_str(ns, "namespace");
    std::vector<Record> batch = parse_record_batch(records, n);
    for (Record& r : batch) stage(self, Make(std::move(r)));
    return batch.size();
}

std::size_t py_upsert_many(Self& self, nb::handle records, nb::handle ns) {
    return stage_batch<&WriteOperation::upsert>(self, records, ns);
}

std::size_t py_insert_many(Self& self, nb::handle records, nb::handle ns) {
    return stage_batch<&WriteOperation::insert>(self, records, ns);
}

// True whether or not the record exists: that is known only at commit.
bool py_delete(Self& self, nb::handle id, nb::handle ns) {
    std::string i = arg_str(id, "id");
    std::string n = ns_or_default(ns);
    stage(self, WriteOperation::remove(std::move(n), std::move(i)));
    return true;
}

std::size_t py_delete_many(Self& self, nb::handle ids, nb::handle ns) {
    std::vector<std::string> list = to_str_vector(ids, "ids");
    const std::string n = ns_or_default(ns);
    for (std::string& id : list) stage(self, WriteOperation::remove(n, std::move(id)));
    return list.size();
}

// --- the end of a transaction -----------------------------------------------------------------

void py_commit(Self& self) {
    std::vector<WriteOperation> operations;
    {
        std::unique_lock<std::mutex> lk = lock_state(self);
        TransactionState& st = self.staged->state;
        if (st.closed) return;  // a second commit, or a commit after rollback
        st.closed = true;
        operations.swap(st.operations);
    }
    // Released before the database lock is taken: the two are never held together.
    if (operations.empty()) return;
    // W: a transaction commits with the interpreter lock held, like the other writes under W.
    // The operations are gone whatever happens now; the core applies all of them or none.
    check(with_write(*self.cell, [&](Database& db) { return db.apply_operations(std::move(operations)); }));
}

void py_rollback(Self& self) {
    std::vector<WriteOperation> discarded;
    {
        std::unique_lock<std::mutex> lk = lock_state(self);
        TransactionState& st = self.staged->state;
        st.closed = true;
        discarded.swap(st.operations);
    }
    // The records are freed here, outside the state lock.
}

std::size_t py_len(Self& self) {
    std::unique_lock<std::mutex> lk = lock_state(self);
    return self.staged->state.operations.size();
}

// Never raises: a poisoned lock is shown, not reported.
nb::str py_repr(Self& self) {
    std::string text;
    {
        std::unique_lock<std::mutex> lk(self.staged->mu, std::defer_lock);
        lock_releasing_gil(lk);
        const TransactionState& st = self.staged->state;
        if (self.staged->poisoned) {
            text = "Transaction(poisoned)";
        } else if (st.closed) {
            text = "Transaction(closed)";
        } else {
            text = "Transaction(staged=" + std::to_string(st.operations.size()) + ")";
        }
    }
    return nb::str(text.data(), text.size());
}

// --- Database.transaction ---------------------------------------------------------------------

PyTransaction py_transaction(PyDatabase& self) {
    // R, for the open check only.
    with_read(*self.cell, [](const Database&) {});
    return PyTransaction{self.cell, std::make_unique<StagedOperations>()};
}

}  // namespace

void register_transaction(nb::module_& m) {
    nb::class_<PyTransaction> cls(m, "NativeTransaction",
                                  "Write operations staged for one commit: the native object behind "
                                  "corvasta.Transaction, whose methods call these.");
    def_entry(cls, "insert", &py_insert);
    def_entry(cls, "upsert", &py_upsert);
    def_entry(cls, "upsert_many", &py_upsert_many);
    def_entry(cls, "insert_many", &py_insert_many);
    def_entry(cls, "delete", &py_delete);
    def_entry(cls, "delete_many", &py_delete_many);
    def_entry(cls, "commit", &py_commit);
    def_entry(cls, "rollback", &py_rollback);
    def_entry(cls, "__len__", &py_len);
    def_entry(cls, "__repr__", &py_repr);
}

void register_transaction_method(nb::class_<PyDatabase>& cls) {
    def_entry(cls, "transaction", &py_transaction);
}

}  // namespace corvasta::py
