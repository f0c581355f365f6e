#include "py_info.h"

#include <map>
#include <set>
#include <string>
#include <vector>

#include "db_cell.h"
#include "errors.h"

namespace corvasta::py {

nb::dict sync_mode_dict(const WalSyncMode& mode) {
    nb::dict out;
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
    return "absent";
}

// Everything read under the read lock, turned into Python objects after it is released.
struct Info {
    std::string path;
    bool read_only = false;
    std::uint64_t dimension = 0;
    std::string metric;
    std::size_t records = 0;
    std::size_t expired = 0;
    std::map<std::string, std::size_t> namespaces;
    std::set<std::string> named_vectors;
    std::set<std::string> multi_vector_spaces;
    std::vector<std::pair<std::string, PayloadIndexType>> indexes;
    std::optional<QuantizationConfig> quantization;
    WalSyncMode sync_mode = WalSyncMode::per_op();
    std::uint64_t pending = 0;
    std::vector<DatabaseFile> files;
    std::optional<CorvastaError> files_error;
    std::vector<SidecarReport> report;
};

nb::dict py_info(PyDatabase& self) {
    const Info info = with_read(*self.cell, [](const Database& db) {
        Info out;
        out.path = db.path();
        out.read_only = db.read_only();
        out.dimension = db.dimension();
        out.metric = std::string(db.metric().name());
        const double now = now_seconds();
        for (const auto& [key, r] : db.records()) {
            if (r.is_expired(now)) {
                ++out.expired;
                continue;
            }
            ++out.records;
            ++out.namespaces[key.ns];
            for (const auto& [name, v] : r.vectors()) out.named_vectors.insert(name);
            for (const auto& [space, tokens] : r.multi_vectors()) out.multi_vector_spaces.insert(space);
        }
        out.indexes = db.list_indexes();
        out.quantization = db.quantization_config();
        out.sync_mode = db.wal_sync_mode();
        out.pending = db.pending_log_operations();
        auto files = db.files();
        if (files.ok()) {
            out.files = std::move(*files);
        } else {
            out.files_error = files.error();
        }
        out.report = db.open_report();
        return out;
    });
    if (info.files_error) raise(*info.files_error);
    nb::dict d;
    d["path"] = text(info.path);
    d["read_only"] = info.read_only;
    d["dimension"] = info.dimension;
    d["metric"] = nb::str(info.metric.c_str());
    d["records"] = info.records;
    d["expired_records"] = info.expired;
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
    for (const auto& [field, type] : info.indexes) {
        const auto type_name = payload_index_type_name(type);
        nb::list pair;
        pair.append(text(field));
        pair.append(nb::str(type_name.data(), type_name.size()));
        indexes.append(pair);
    }
    d["payload_indexes"] = indexes;
    if (info.quantization) {
        const auto name = quantization_method_name(info.quantization->method);
        d["quantization"] = nb::str(name.data(), name.size());
    } else {
        d["quantization"] = nb::none();
    }
    d["wal_sync_mode"] = sync_mode_dict(info.sync_mode);
    d["pending_log_operations"] = info.pending;
    nb::list files;
    for (const DatabaseFile& f : info.files) {
        nb::dict e;
        e["name"] = text(f.name);
        e["path"] = text(f.path);
        e["kind"] = nb::str(f.kind.c_str());
        e["size"] = f.size;
        e["current"] = f.current;
        files.append(e);
    }
    d["files"] = files;
    nb::list report;
    for (const SidecarReport& r : info.report) {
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

}  // namespace

void register_info(nb::class_<PyDatabase>& cls) { def_entry(cls, "info", &py_info); }

}  // namespace corvasta::py
