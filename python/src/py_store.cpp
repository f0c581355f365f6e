#include "py_store.h"

#include <string>
#include <utility>

#include "args.h"
#include "db_cell.h"
#include "errors.h"
#include "py_progress.h"

namespace corvasta::py {

namespace {

// Runs a core call that works on files only (it opens, creates, copies or removes them, and
// may read a large file) without the interpreter lock. The call holds no database lock of a
// shared cell, so nothing can wait on this thread meanwhile.
template <typename F>
auto without_gil(F&& f) {
    nb::gil_scoped_release nogil;
    return f();
}

using Self = PyStore;

PyDatabase py_create_collection(Self& self, nb::handle name, nb::handle dimension) {
    const std::string n = arg_file_name(name, "name");
    const std::uint64_t d = arg_count(dimension, "dimension");
    return wrap_database(unwrap(without_gil([&] { return self.store.create_collection(n, d); })));
}

PyDatabase py_open_collection(Self& self, nb::handle name) {
    const std::string n = arg_file_name(name, "name");
    return wrap_database(unwrap(without_gil([&] { return self.store.open_collection(n); })));
}

PyDatabase py_open_or_create_collection(Self& self, nb::handle name, nb::handle dimension) {
    const std::string n = arg_file_name(name, "name");
    const std::uint64_t d = arg_count(dimension, "dimension");
    return wrap_database(unwrap(without_gil([&] { return self.store.open_or_create_collection(n, d); })));
}

PyDatabase py_open_collection_read_only(Self& self, nb::handle name) {
    const std::string n = arg_file_name(name, "name");
    return wrap_database(unwrap(without_gil([&] { return self.store.open_collection_read_only(n); })));
}

bool py_drop_collection(Self& self, nb::handle name) {
    const std::string n = arg_file_name(name, "name");
    return unwrap(without_gil([&] { return self.store.drop_collection(n); }));
}

nb::list py_collections(Self& self) {
    const std::vector<std::string> names = unwrap(without_gil([&] { return self.store.collections(); }));
    nb::list out;
    for (const std::string& n : names) out.append(nb::str(n.data(), n.size()));
    return out;
}

nb::str py_root(Self& self) { return path_text(self.store.root()); }

PyStore py_open_store(nb::handle root) {
    const std::string r = arg_path(root, "root");
    return PyStore{unwrap(without_gil([&] { return Store::open(r); }))};
}

// Ctrl-C stops the copy before it replaces dest, or the open after it (the restored
// database stays at dest, closed); KeyboardInterrupt is raised either way.
PyDatabase py_restore(nb::handle source, nb::handle dest) {
    const std::string s = arg_path(source, "source");
    const std::string d = arg_path(dest, "dest");
    Progress report(nb::none());
    const OpenOptions options{report.interrupt()};
    return wrap_database(report.finish(without_gil([&] { return Database::restore(s, d, options); })));
}

// What was kept and dropped, as {"kept_batches", "kept_operations", "dropped_bytes",
// "damaged_at"} (the offset, or None for a sound log).
nb::dict py_repair_log(nb::handle path, nb::handle lock_timeout_obj) {
    const std::string p = arg_path(path, "path");
    const auto lock_timeout = arg_opt_f64(lock_timeout_obj, "lock_timeout");
    const LogRepair r = unwrap(without_gil([&] { return Database::repair_log(p, lock_timeout); }));
    nb::dict out;
    out["kept_batches"] = r.kept_batches;
    out["kept_operations"] = r.kept_operations;
    out["dropped_bytes"] = r.dropped_bytes;
    out["damaged_at"] = r.damaged_at ? nb::cast(*r.damaged_at) : nb::none();
    return out;
}

// What the log beside the snapshot is to it, as {"state", "log", "log_follows",
// "snapshot_id", "previous_id"}; state is "none", "untied", "follows", "replaced" or "foreign".
nb::dict py_log_tie(nb::handle path, nb::handle lock_timeout_obj) {
    const std::string p = arg_path(path, "path");
    const auto lock_timeout = arg_opt_f64(lock_timeout_obj, "lock_timeout");
    const LogTie t = unwrap(without_gil([&] { return Database::log_tie(p, lock_timeout); }));
    static constexpr const char* kStates[] = {"none", "untied", "follows", "replaced", "foreign"};
    nb::dict out;
    out["state"] = nb::str(kStates[static_cast<int>(t.state)]);
    out["log"] = nb::str(t.log.data(), t.log.size());
    out["log_follows"] = t.log_follows;
    out["snapshot_id"] = t.snapshot_id;
    out["previous_id"] = t.previous_id;
    return out;
}

// --- Database.snapshot and Database.backup -----------------------------------------------------

// R. The copy is written with the interpreter lock released, since it writes the whole
// database to a file. This cannot deadlock: the thread holds the database lock shared and
// needs only the interpreter lock back; every other thread that holds the interpreter lock
// and wants the database lock releases the interpreter lock before it waits (see db_cell.h),
// and the core call touches no Python object and waits for no file lock. The signal check
// takes the interpreter lock back for a moment in the same way: Ctrl-C while the records are
// written stops the copy (its target as it was) and raises KeyboardInterrupt.
template <Status (Database::*Copy)(const std::string&, const InterruptCheck&) const>
void copy_to(PyDatabase& self, nb::handle dest) {
    const std::string d = arg_path(dest, "dest");
    Progress report(nb::none());
    report.finish(with_read(*self.cell, [&](const Database& db) {
        const InterruptCheck interrupt = report.interrupt();
        nb::gil_scoped_release nogil;
        return (db.*Copy)(d, interrupt);
    }));
}

void py_snapshot(PyDatabase& self, nb::handle dest) { copy_to<&Database::snapshot>(self, dest); }

void py_backup(PyDatabase& self, nb::handle dest) { copy_to<&Database::backup>(self, dest); }

}  // namespace

void register_store(nb::module_& m) {
    nb::class_<PyStore> cls(m, "NativeStore",
                            "A directory of named databases: the native object behind corvasta.Store, "
                            "whose methods call these.");
    def_entry(cls, "create_collection", &py_create_collection);
    def_entry(cls, "open_collection", &py_open_collection);
    def_entry(cls, "open_or_create_collection", &py_open_or_create_collection);
    def_entry(cls, "open_collection_read_only", &py_open_collection_read_only);
    def_entry(cls, "drop_collection", &py_drop_collection);
    def_entry(cls, "collections", &py_collections);
    def_entry(cls, "root", &py_root);
}

void register_store_functions(nb::module_& m) {
    def_entry(m, "open_store", &py_open_store);
    def_entry(m, "restore", &py_restore);
    def_entry(m, "_repair_log", &py_repair_log);
    def_entry(m, "_log_tie", &py_log_tie);
}

void register_copies(nb::class_<PyDatabase>& cls) {
    def_entry(cls, "snapshot", &py_snapshot);
    def_entry(cls, "backup", &py_backup);
}

}  // namespace corvasta::py
