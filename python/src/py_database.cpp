/*
 * Implements the native database object that Python calls, and the function that opens one. A
 * method converts its Python arguments to C++ values first, then runs one core call under the
 * shared cell's lock through a with_read or with_write helper, and builds Python results after the
 * lock is gone. Failures travel as Result values out of the lambda and are turned into exceptions
 * by check, unwrap or Progress::finish. Opening goes from open_database, which validates and
 * opens, to wrap_database, which puts the database into the cell that the methods share.
 */
#include "py_database.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>

#include "args.h"
#include "convert.h"
#include "errors.h"
#include "filter_parse.h"
#include "py_bulk.h"
#include "py_indexes.h"
#include "py_info.h"
#include "py_log.h"
#include "py_progress.h"
#include "py_quant.h"
#include "py_search.h"
#include "py_store.h"
#include "py_transaction.h"
#include "record_args.h"

namespace corvasta::py {

// File names on POSIX systems are bytes and need not be UTF-8. With "replace" a stray byte such as
// 0xFF becomes U+FFFD instead of raising, so the text is for display and may not lead back to the
// same file.
nb::str path_text(const std::string& path) {
    PyObject* s = PyUnicode_DecodeUTF8(path.data(), static_cast<Py_ssize_t>(path.size()), "replace");
    if (!s) throw nb::python_error();
    return nb::steal<nb::str>(s);
}

namespace {

using Self = PyDatabase;

// Callers pass records already copied out of the database, so the dicts are built without holding
// its lock.
nb::list records_to_pylist(const std::vector<Record>& records) {
    nb::list out;
    for (const auto& r : records) out.append(record_to_pydict(r));
    return out;
}

// An absent namespace stays absent here, whereas the methods that address a record by id go
// through ns_or_default. The scope is built from a view of ns, so callers keep their string alive
// until the core call has returned.
NamespaceScope scope_of(const std::optional<std::string>& ns) {
    return ns ? NamespaceScope(std::string_view(*ns)) : std::nullopt;
}

// --- properties and special methods ---------------------------------------------------------

nb::str prop_path(Self& self) {
    // The result is stored as a std::string of its own, and the Python string is made from it once
    // with_read has returned.
    const std::string p = with_read(*self.cell, [](const Database& db) { return db.path(); });
    return path_text(p);
}

nb::str prop_wal_path(Self& self) {
    const std::string p = with_read(*self.cell, [](const Database& db) { return db.wal_path(); });
    return path_text(p);
}

std::uint64_t prop_dimension(Self& self) {
    return with_read(*self.cell, [](const Database& db) { return db.dimension(); });
}

bool prop_read_only(Self& self) {
    return with_read(*self.cell, [](const Database& db) { return db.read_only(); });
}

nb::str prop_metric(Self& self) {
    const auto name = with_read(*self.cell, [](const Database& db) { return db.metric().name(); });
    // Built from pointer and length, so the name need not end in a null character.
    return nb::str(name.data(), name.size());
}

nb::object prop_quantization_method(Self& self) {
    const auto config = with_read(*self.cell, [](const Database& db) { return db.quantization_config(); });
    // No quantization configured is reported as None; the method name is looked up only for a
    // config that exists.
    if (!config) return nb::none();
    const std::string_view name = quantization_method_name(config->method);
    return nb::str(name.data(), name.size());
}

std::size_t py_len(Self& self) {
    return with_read(*self.cell, [](const Database& db) { return db.len(); });
}

// Never raises: a closed or poisoned database is shown as such, with its path.
nb::str py_repr(Self& self) {
    enum class State { Open, Closed, Poisoned };
    struct Info {
        State state = State::Open;
        std::string path;
        std::uint64_t dimension = 0;
        std::size_t size = 0;
    };
    Info info;
    {
        // The lock is taken by hand rather than through with_read, because a closed or poisoned
        // database has to be described here, not refused. defer_lock leaves the mutex untaken
        // until lock_releasing_gil acquires it.
        DbCell& cell = *self.cell;
        std::shared_lock<std::shared_mutex> lk(cell.mu, std::defer_lock);
        lock_releasing_gil(lk);
        const Database& db = *cell.db;
        info.path = db.path();
        // Poisoned is tested before closed, so a database that is both shows as poisoned.
        // Dimension and size are read only in the open state; otherwise they keep their zeros and
        // are not printed.
        if (cell.poisoned) {
            info.state = State::Poisoned;
        } else if (!db.is_open()) {
            info.state = State::Closed;
        } else {
            info.dimension = db.dimension();
            info.size = db.len();
        }
    }
    // Going through path_text and back gives valid UTF-8 whatever bytes the path holds, which
    // nb::str needs at the end. The std::string copies the characters before the temporary Python
    // string is destroyed.
    const std::string path = path_text(info.path).c_str();
    std::string text;
    switch (info.state) {
        case State::Open:
            // For example Database(path='/tmp/v.db', dimension=128, size=42).
            text = "Database(path='" + path + "', dimension=" + std::to_string(info.dimension) +
                   ", size=" + std::to_string(info.size) + ")";
            break;
        case State::Closed:
            text = "<corvasta.Database '" + path + "' closed>";
            break;
        case State::Poisoned:
            text = "<corvasta.Database '" + path + "' poisoned>";
            break;
    }
    return nb::str(text.data(), text.size());
}

// Compaction: Ctrl-C during its graph build leaves the graphs to the next open (the snapshot
// is written all the same), and is raised once the call is done.
void py_close(Self& self) {
    // There is no progress callable to report to; the object is here to carry an interrupt from
    // the core call to finish.
    Progress report(nb::none());
    // With check_open false the call is let through to a database that is no longer open, so a
    // second close is answered by db.close() itself.
    report.finish(with_write(
        *self.cell,
        [&](Database& db) {
            const InterruptScope interruptible(db, report);
            return db.close();
        },
        /*check_open=*/false));
}

// --- writes ---------------------------------------------------------------------------------

void py_insert(Self& self, nb::handle id, nb::handle vector, nb::handle metadata, nb::handle ns,
               nb::handle sparse, nb::handle vectors, nb::handle ttl) {
    // The whole record is built before the lock is requested, so an argument that cannot be
    // converted leaves the database untouched and keeps no other thread waiting.
    Record r = record_from_args(id, vector, metadata, ns, sparse, vectors, ttl);
    check(with_write_released(*self.cell, [&](Database& db) { return db.insert_record(std::move(r)); }));
}

void py_upsert(Self& self, nb::handle id, nb::handle vector, nb::handle metadata, nb::handle ns,
               nb::handle sparse, nb::handle vectors, nb::handle ttl) {
    Record r = record_from_args(id, vector, metadata, ns, sparse, vectors, ttl);
    check(with_write_released(*self.cell, [&](Database& db) { return db.upsert_record(std::move(r)); }));
}

// All records are converted before the write starts, so a malformed last dict raises before the
// first one is inserted. The count from the core passes through finish, and done is told of it
// only if finish returns normally.
std::size_t py_insert_many(Self& self, nb::handle records, nb::handle ns, nb::handle progress) {
    const auto n = arg_opt_str(ns, "namespace");
    Progress report(progress);
    std::vector<Record> batch = parse_record_batch(records, n);
    const std::size_t written =
        report.finish(with_write_released(*self.cell, [&](Database& db) {
            const InterruptScope interruptible(db, report);
            return db.insert_many(std::move(batch));
        }));
    report.done(written);
    return written;
}

// Follows the same steps as py_insert_many and differs only in the core call.
std::size_t py_upsert_many(Self& self, nb::handle records, nb::handle ns, nb::handle progress) {
    const auto n = arg_opt_str(ns, "namespace");
    Progress report(progress);
    std::vector<Record> batch = parse_record_batch(records, n);
    const std::size_t written =
        report.finish(with_write_released(*self.cell, [&](Database& db) {
            const InterruptScope interruptible(db, report);
            return db.upsert_many(std::move(batch));
        }));
    report.done(written);
    return written;
}

bool py_delete(Self& self, nb::handle id, nb::handle ns) {
    const std::string i = arg_str(id, "id");
    const std::string n = ns_or_default(ns);
    // unwrap is used where the Result carries a value to return, check where only success or
    // failure matters.
    return unwrap(with_write(*self.cell, [&](Database& db) { return db.delete_in_namespace(n, i); }));
}

std::size_t py_delete_many(Self& self, nb::handle ids, nb::handle ns) {
    // The ids are copied to C++ strings up front, so the list is not read again while the lock is
    // held.
    const std::vector<std::string> list = to_str_vector(ids, "ids");
    const std::string n = ns_or_default(ns);
    return unwrap(with_write(*self.cell, [&](Database& db) { return db.delete_many_in_namespace(n, list); }));
}

std::size_t py_delete_by_filter(Self& self, nb::handle filter, nb::handle ns) {
    // Uses arg_dict where the reading methods use filter_arg, which takes None to mean no filter.
    // A bulk delete must be given its filter explicitly.
    const nb::dict f = arg_dict(filter, "filter");
    const auto n = arg_opt_str(ns, "namespace");
    // Parsing starts at depth 1, the default, and refuses nesting beyond kMaxFilterDepth, 256
    // levels, before the lock is taken.
    const MetadataFilter parsed = parse_filter_dict(f);
    return unwrap(with_write(*self.cell, [&](Database& db) { return db.delete_by_filter(scope_of(n), parsed); }));
}

bool py_update_metadata(Self& self, nb::handle id, nb::handle metadata, nb::handle ns) {
    const std::string i = arg_str(id, "id");
    const nb::dict m = arg_dict(metadata, "metadata");
    const std::string n = ns_or_default(ns);
    // The entries are parsed only after id, metadata and namespace have passed their own checks,
    // so a wrong argument type is reported ahead of a bad value inside the dict.
    MetadataMap map = parse_metadata_dict(m);
    return unwrap(with_write(*self.cell, [&](Database& db) {
        return db.update_metadata_in_namespace(n, i, std::move(map));
    }));
}

bool py_set_ttl(Self& self, nb::handle id, nb::handle ttl, nb::handle ns) {
    const std::string i = arg_str(id, "id");
    // Only the conversion to double happens here; the number reaches set_ttl_in_namespace
    // unchanged.
    const double secs = arg_f64(ttl, "ttl");
    const std::string n = ns_or_default(ns);
    return unwrap(with_write(*self.cell, [&](Database& db) { return db.set_ttl_in_namespace(n, i, secs); }));
}

bool py_clear_ttl(Self& self, nb::handle id, nb::handle ns) {
    const std::string i = arg_str(id, "id");
    const std::string n = ns_or_default(ns);
    return unwrap(with_write(*self.cell, [&](Database& db) { return db.clear_ttl_in_namespace(n, i); }));
}

void py_upsert_multi_vectors(Self& self, nb::handle id, nb::handle vector, nb::handle multi_vectors,
                             nb::handle metadata, nb::handle ns) {
    const std::string i = arg_str(id, "id");
    DenseVector v = to_f32_vector(vector, "vector");
    const nb::dict mv = arg_dict(multi_vectors, "multi_vectors");
    const auto meta = arg_opt_dict(metadata, "metadata");
    const std::string n = ns_or_default(ns);
    MultiVectors multi = parse_multi_vectors_dict(mv);
    // Omitted metadata becomes an empty map, as the core call takes a map and not an optional.
    MetadataMap map = meta ? parse_metadata_dict(*meta) : MetadataMap{};
    check(with_write(*self.cell, [&](Database& db) {
        return db.upsert_multi_vectors_in_namespace(n, i, std::move(v), std::move(multi), std::move(map));
    }));
}

void py_flush(Self& self) {
    Progress report(nb::none());
    // Flush runs inside an InterruptScope, like close and compact, and its Result passes through
    // finish so that an interrupt can surface once the write lock has been released.
    report.finish(with_write(*self.cell, [&](Database& db) {
        const InterruptScope interruptible(db, report);
        return db.flush();
    }));
}

void py_compact(Self& self) {
    Progress report(nb::none());
    report.finish(with_write(*self.cell, [&](Database& db) {
        const InterruptScope interruptible(db, report);
        return db.compact();
    }));
}

void py_set_wal_sync_mode(Self& self, nb::handle mode, nb::handle n) {
    // Converted whatever the mode, so an unusable n raises even for "per_op"; its value matters
    // only for "every_n".
    const auto interval = arg_opt_count(n, "n");
    std::string m = arg_str(mode, "mode");
    // Lowers ASCII letters only, so "Per_Op" matches "per_op". Bytes from 0x80 up are left alone,
    // which keeps UTF-8 text intact for the error message under any locale. Taking unsigned char
    // matters: tolower is undefined for negative values other than EOF.
    std::transform(m.begin(), m.end(), m.begin(), [](unsigned char c) {
        return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
    });
    WalSyncMode parsed = WalSyncMode::per_op();
    if (m == "per_op" || m == "perop") {
        parsed = WalSyncMode::per_op();
    } else if (m == "every_n" || m == "everyn") {
        if (!interval) {
            raise_py(PyExc_ValueError, "set_wal_sync_mode(\"every_n\", ...) requires the `n` argument");
        }
        parsed = WalSyncMode::every_n(*interval);
    } else if (m == "on_flush" || m == "onflush") {
        parsed = WalSyncMode::on_flush();
    } else {
        // The message quotes the lowered text: "Hourly" is reported as 'hourly'.
        raise_py(PyExc_ValueError,
                 "unknown WAL sync mode '" + m + "' (expected 'per_op', 'every_n', or 'on_flush')");
    }
    check(with_write(*self.cell, [&](Database& db) { return db.set_wal_sync_mode(parsed); }));
}

nb::dict py_wal_sync_mode(Self& self) {
    return sync_mode_dict(with_read(*self.cell, [](const Database& db) { return db.wal_sync_mode(); }));
}

// --- reads ----------------------------------------------------------------------------------

nb::object py_get(Self& self, nb::handle id, nb::handle ns) {
    const std::string i = arg_str(id, "id");
    const std::string n = ns_or_default(ns);
    // found owns its copy of the record, so the dict can be built after the read lock is gone,
    // while other threads write.
    const std::optional<Record> found = with_read(*self.cell, [&](const Database& db) {
        return db.get_in_namespace(n, i);
    });
    if (!found) return nb::none();
    return record_to_pydict(*found);
}

nb::list py_list(Self& self, nb::handle ns, nb::handle filter, nb::handle limit, nb::handle offset) {
    const auto n = arg_opt_str(ns, "namespace");
    // f lives in this function because the core receives a pointer into it, or null when no filter
    // was given.
    const auto f = filter_arg(filter);
    const auto lim = arg_count(limit, "limit");
    const auto off = arg_count(offset, "offset");
    const std::vector<Record> records = with_read(*self.cell, [&](const Database& db) {
        return db.list(scope_of(n), f ? &*f : nullptr, lim, off);
    });
    return records_to_pylist(records);
}

nb::tuple py_list_cursor(Self& self, nb::handle ns, nb::handle filter, nb::handle limit, nb::handle cursor) {
    const auto n = arg_opt_str(ns, "namespace");
    const auto f = filter_arg(filter);
    const auto lim = arg_count(limit, "limit");
    const auto cur = arg_opt_str(cursor, "cursor");
    // Carries the records and the next cursor out of the lambda as owned values, so nothing in a
    // page refers to the database after the lock is released.
    struct Page {
        std::vector<Record> records;
        std::optional<std::string> next;
    };
    const Page page = with_read(*self.cell, [&](const Database& db) {
        CursorPage p = db.list_cursor(scope_of(n), f ? &*f : nullptr, lim, cur);
        return Page{std::move(p.records), std::move(p.next_cursor)};
    });
    // The second item of the tuple is the cursor for the following call, or None when the core
    // supplies none. An empty but present string would still be returned as a string.
    nb::object next = page.next ? nb::object(nb::str(page.next->data(), page.next->size())) : nb::none();
    return nb::make_tuple(records_to_pylist(page.records), next);
}

std::size_t py_count(Self& self, nb::handle ns, nb::handle filter) {
    const auto n = arg_opt_str(ns, "namespace");
    const auto f = filter_arg(filter);
    // The count is made in the core, so no records are copied out, unlike in py_list.
    return with_read(*self.cell, [&](const Database& db) { return db.count_filtered(scope_of(n), f ? &*f : nullptr); });
}

nb::list py_namespaces(Self& self) {
    const auto names = with_read(*self.cell, [](const Database& db) { return db.namespaces(); });
    nb::list out;
    for (const auto& n : names) out.append(nb::str(n.data(), n.size()));
    return out;
}

}  // namespace

// Binds the class once and passes the same cls to the register functions of the other files, which
// add their methods to it. Everything that extends cls belongs before the final entry, for the
// reason given there.
void register_database(nb::module_& m) {
    nb::class_<PyDatabase> cls(m, "NativeDatabase",
                               "One open database: the native object behind corvasta.Database, "
                               "whose methods call these.");
    // Properties are plain methods here; corvasta.Database presents them as properties.
    def_entry(cls, "path", &prop_path);
    def_entry(cls, "wal_path", &prop_wal_path);
    def_entry(cls, "dimension", &prop_dimension);
    def_entry(cls, "read_only", &prop_read_only);
    def_entry(cls, "metric", &prop_metric);
    def_entry(cls, "quantization_method", &prop_quantization_method);
    def_entry(cls, "__len__", &py_len);
    def_entry(cls, "__repr__", &py_repr);
    def_entry(cls, "close", &py_close);
    def_entry(cls, "insert", &py_insert);
    def_entry(cls, "upsert", &py_upsert);
    def_entry(cls, "insert_many", &py_insert_many);
    def_entry(cls, "upsert_many", &py_upsert_many);
    def_entry(cls, "delete", &py_delete);
    def_entry(cls, "delete_many", &py_delete_many);
    def_entry(cls, "delete_by_filter", &py_delete_by_filter);
    def_entry(cls, "update_metadata", &py_update_metadata);
    def_entry(cls, "set_ttl", &py_set_ttl);
    def_entry(cls, "clear_ttl", &py_clear_ttl);
    def_entry(cls, "upsert_multi_vectors", &py_upsert_multi_vectors);
    def_entry(cls, "flush", &py_flush);
    def_entry(cls, "compact", &py_compact);
    def_entry(cls, "set_wal_sync_mode", &py_set_wal_sync_mode);
    def_entry(cls, "wal_sync_mode", &py_wal_sync_mode);
    def_entry(cls, "get", &py_get);
    def_entry(cls, "list_cursor", &py_list_cursor);
    def_entry(cls, "count", &py_count);
    def_entry(cls, "namespaces", &py_namespaces);
    register_search(cls);
    register_indexes(cls);
    register_quantization(cls);
    register_bulk(cls);
    register_copies(cls);
    register_transaction_method(cls);
    register_info(cls);
    // Last: in the generated stub, a method named list hides the builtin list from the
    // return types of the methods that follow it.
    def_entry(cls, "list", &py_list);
}

namespace {

// Arguments are converted and checked first, then the file's existence decides which early errors
// apply, and only then does the open run. The result is a Database owned by the caller alone.
std::unique_ptr<Database> open_database(nb::handle path_obj, nb::handle dimension_obj, nb::handle read_only_obj,
                                        nb::handle lock_timeout_obj, nb::handle metric_obj) {
    const std::string path = arg_path(path_obj, "path");
    // The empty path names no file.
    if (path.empty()) raise_py(PyExc_ValueError, "argument 'path' must not be empty");
    const auto dimension = arg_opt_count(dimension_obj, "dimension");
    const bool read_only = arg_bool(read_only_obj, "read_only");
    const auto lock_timeout = arg_opt_f64(lock_timeout_obj, "lock_timeout");
    const auto metric_name = arg_opt_str(metric_obj, "metric");
    // The metric is checked first, even when an existing file makes it irrelevant.
    DistanceMetric metric;
    // An unknown name raises here; with no name given, metric keeps its default-constructed value.
    if (metric_name) metric = unwrap(DistanceMetric::from_name(*metric_name));

    struct stat st {};
    // Any failure of stat counts as not existing, a missing parent directory included.
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // A missing file is an error in read-only mode, and in write mode when no dimension is given.
    // An existing file needs no dimension, so None goes on to the open.
    if (read_only && !exists) raise_corvasta_error("cannot open non-existent database in read-only mode");
    if (!read_only && !exists && !dimension) {
        raise_corvasta_error("dimension is required when creating a new database");
    }
    // Ctrl-C while the open replays the log or builds graphs stops it: the open lets go of
    // everything, the lock included, and KeyboardInterrupt is raised.
    Progress report(nb::none());
    // The options take their interrupt from report, so report is declared first and outlives the
    // open.
    const OpenOptions options{report.interrupt()};
    // The lambda is called on the spot to give the GIL release a scope of its own: the lock is
    // held again before finish, which may raise Python exceptions. Inside it only C++ values are
    // used.
    Result<std::unique_ptr<Database>> opened = [&] {
        // Opening can wait for the file lock and read a large file: other threads run meanwhile.
        nb::gil_scoped_release nogil;
        // The read-only open receives neither dimension nor metric, so in that mode these
        // arguments are checked but otherwise ignored.
        if (read_only) return Database::open_read_only_with_timeout(path, lock_timeout, options);
        // What the check above saw may have changed by now: whether to create or to open is
        // decided again under the file lock.
        return Database::open_or_create(path, dimension, metric, lock_timeout, options);
    }();
    return report.finish(std::move(opened));
}

PyDatabase py_open(nb::handle path, nb::handle dimension, nb::handle read_only, nb::handle lock_timeout,
                   nb::handle metric) {
    return wrap_database(open_database(path, dimension, read_only, lock_timeout, metric));
}

}  // namespace

// Takes over the database and must be given one: methods such as py_repr dereference cell->db
// without a null test.
PyDatabase wrap_database(std::unique_ptr<Database> db) {
    // What the open reported reaches the logger now, not at the next call.
    drain_log_messages();
    // The cell keeps the database together with its mutex and poisoned flag. Being shared, it
    // lives as long as its last holder, and copies of a PyDatabase all work on the same database
    // under the same lock.
    auto cell = std::make_shared<DbCell>();
    cell->db = std::move(db);
    return PyDatabase{std::move(cell)};
}

void register_open(nb::module_& m) {
    // open is a function of the module, not a method of the class, since it is what produces the
    // first object.
    def_entry(m, "open", &py_open);
}

}  // namespace corvasta::py
