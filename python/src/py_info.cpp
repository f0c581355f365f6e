/*
 * Turns what the core reports about a database into plain Python dicts, lists and strings. py_info
 * makes one core call, raises its error if there is one, and then fills the dict from the local
 * copy, so its values come from that single read. The listing by path needs no open database and
 * shares files_list with py_info, so both give entries of the same shape.
 */
#include "py_info.h"

#include <string>
#include <vector>

#include "args.h"
#include "db_cell.h"
#include "errors.h"

namespace corvasta::py {

nb::dict sync_mode_dict(const WalSyncMode& mode) {
    nb::dict out;
    // There is no default case: a new kind without a case here would come back as an empty dict,
    // without "mode".
    switch (mode.kind()) {
        case WalSyncMode::Kind::PerOp:
            out["mode"] = "per_op";
            break;
        case WalSyncMode::Kind::EveryN:
            out["mode"] = "every_n";
            out["n"] = mode.n();
            break;
        case WalSyncMode::Kind::OnFlush:
            out["mode"] = "on_flush";
            break;
    }
    return out;
}

namespace {

nb::str text(const std::string& s) { return path_text(s); }

// An empty string stands for no value, so Python sees None and not "".
nb::object text_or_none(const std::string& s) { return s.empty() ? nb::none() : nb::object(text(s)); }

const char* state_name(SidecarReport::State state) {
    switch (state) {
        case SidecarReport::State::Loaded:
            return "loaded";
        case SidecarReport::State::Rebuilt:
            return "rebuilt";
        case SidecarReport::State::Ignored:
            return "ignored";
        case SidecarReport::State::Absent:
            return "absent";
    }
    // Reached only by a value outside the four enumerators, since each case above returns.
    return "absent";
}

nb::list files_list(const std::vector<DatabaseFile>& files, bool with_current) {
    nb::list out;
    for (const DatabaseFile& f : files) {
        nb::dict e;
        e["name"] = text(f.name);
        e["path"] = text(f.path);
        e["kind"] = nb::str(f.kind.c_str());
        e["size"] = f.size;
        if (with_current) {
            e["current"] = f.current;
        } else {
            // The key stays, with None for "not known", which False would hide.
            e["current"] = nb::none();
        }
        out.append(e);
    }
    return out;
}

// Read under the read lock, turned into Python objects after it is released.
nb::dict py_info(PyDatabase& self) {
    const Result<DatabaseInfo> read = with_read(*self.cell, [](const Database& db) { return db.info(); });
    // Must come before *read, which holds a value only on success. info refers into read, so read
    // has to live until the dict is filled.
    if (!read.ok()) raise(read.error());
    const DatabaseInfo& info = *read;
    nb::dict d;
    d["path"] = text(info.path);
    d["read_only"] = info.read_only;
    d["dimension"] = info.dimension;
    const std::string_view metric = info.metric.name();
    // A string_view need not end in a null byte, so the length is passed along.
    d["metric"] = nb::str(metric.data(), metric.size());
    d["records"] = info.records;
    d["expired_records"] = info.expired_records;
    nb::dict namespaces;
    for (const auto& [ns, n] : info.namespaces) namespaces[text(ns)] = n;
    d["namespaces"] = namespaces;
    nb::list named;
    for (const auto& name : info.named_vectors) named.append(text(name));
    d["named_vectors"] = named;
    nb::list spaces;
    for (const auto& name : info.multi_vector_spaces) spaces.append(text(name));
    d["multi_vector_spaces"] = spaces;
    nb::list indexes;
    for (const auto& [field, type] : info.payload_indexes) {
        // Each index becomes a two-item list, [field, type name], appended in the core's order.
        const auto type_name = payload_index_type_name(type);
        nb::list pair;
        pair.append(text(field));
        pair.append(nb::str(type_name.data(), type_name.size()));
        indexes.append(pair);
    }
    d["payload_indexes"] = indexes;
    // Only the method's name is shown, not the rest of the configuration.
    if (info.quantization) {
        const auto name = quantization_method_name(info.quantization->method);
        d["quantization"] = nb::str(name.data(), name.size());
    } else {
        d["quantization"] = nb::none();
    }
    d["wal_sync_mode"] = sync_mode_dict(info.wal_sync_mode);
    d["pending_log_operations"] = info.pending_log_operations;
    d["log_bytes"] = info.log_bytes;
    d["seconds_since_checkpoint"] = info.seconds_since_checkpoint;
    d["files"] = files_list(info.files, true);
    nb::list report;
    for (const SidecarReport& r : info.open_report) {
        nb::dict e;
        e["index"] = nb::str(r.index.c_str());
        e["file"] = text_or_none(r.file);
        e["state"] = state_name(r.state);
        e["reason"] = text_or_none(r.reason);
        report.append(e);
    }
    d["indexes"] = report;
    return d;
}

// The files of the database at a path, without opening it ("current" is None).
nb::list py_database_files(nb::handle path) {
    // The path is converted first, and a failed listing raises in unwrap before a list is made.
    const std::string p = arg_path(path, "path");
    return files_list(unwrap(list_database_files(p)), false);
}

}  // namespace

void register_info(nb::class_<PyDatabase>& cls) { def_entry(cls, "info", &py_info); }

void register_info_functions(nb::module_& m) { def_entry(m, "_database_files", &py_database_files); }

}  // namespace corvasta::py
