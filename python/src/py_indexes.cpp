// The Database methods of the indexes: the approximate (HNSW) indexes and their
// configuration, and the payload indexes of metadata fields.
#include "args.h"
#include "errors.h"
#include "py_indexes.h"

namespace corvasta::py {

// Overwrites just the fields whose argument holds a value, so a call that gives ef_search = 80
// alone returns `c` with that field changed and the other five as they came in. An absent
// ef_search keeps the current one here, while py_set_ef_search hands an empty optional on to the
// database.
IndexConfig ConfigArgs::merged_into(IndexConfig c) const {
    if (m) c.m = *m;
    if (ef_construction) c.ef_construction = *ef_construction;
    if (ef_search) c.ef_search = *ef_search;
    if (parallel_insert_threshold) c.parallel_insert_threshold = *parallel_insert_threshold;
    // The narrowing loses nothing because config_args caps this argument at 255. A ConfigArgs
    // filled in some other way with 256 would wrap to 0 here.
    if (tombstone_rebuild_pct) c.tombstone_rebuild_pct = static_cast<std::uint8_t>(*tombstone_rebuild_pct);
    if (segment_size_threshold) c.segment_size_threshold = *segment_size_threshold;
    return c;
}

namespace {

using Self = PyDatabase;

void py_set_ef_search(Self& self, nb::handle ef_search) {
    const auto ef = arg_opt_count(ef_search, "ef_search");
    check(with_write(*self.cell, [&](Database& db) { return db.set_ef_search(ef); }));
}

void py_set_index_config(Self& self, nb::handle m, nb::handle ef_construction, nb::handle ef_search,
                         nb::handle parallel_insert_threshold, nb::handle tombstone_rebuild_pct,
                         nb::handle segment_size_threshold) {
    // The arguments are converted before the database is touched, so a conversion that throws
    // leaves the configuration as it was.
    const ConfigArgs a = config_args(m, ef_construction, ef_search, parallel_insert_threshold, tombstone_rebuild_pct,
                                     segment_size_threshold);
    // The current configuration is read, merged and stored inside one write access, so the merge
    // starts from the values that this same access sees.
    check(with_write(*self.cell, [&](Database& db) { return db.set_index_config(a.merged_into(db.index_config())); }));
}

nb::dict py_index_config(Self& self) {
    const IndexConfig c = with_read(*self.cell, [](const Database& db) { return db.index_config(); });
    nb::dict d;
    d["m"] = nb::int_(c.m);
    d["ef_construction"] = nb::int_(c.ef_construction);
    // None stands for an ef_search that is not set. The cast to nb::object gives both branches of
    // the conditional one type.
    d["ef_search"] = c.ef_search ? nb::object(nb::int_(*c.ef_search)) : nb::none();
    d["parallel_insert_threshold"] = nb::int_(c.parallel_insert_threshold);
    d["tombstone_rebuild_pct"] = nb::int_(c.tombstone_rebuild_pct);
    d["segment_size_threshold"] = nb::int_(c.segment_size_threshold);
    return d;
}

std::uint64_t py_ann_segment_count(Self& self, nb::handle ns, nb::handle vector_name) {
    const auto n = arg_opt_str(ns, "namespace");
    const auto v = arg_opt_str(vector_name, "vector_name");
    return with_read(*self.cell, [&](const Database& db) {
        // None and the empty string stay distinct: None passes nullopt, while "" passes a scope or
        // name built from the empty string. `n` and `v` own the text and outlive the call, which
        // the string_view needs.
        return db.ann_segment_count(n ? NamespaceScope(*n) : std::nullopt,
                                    v ? std::optional<std::string_view>(*v) : std::nullopt);
    });
}

nb::tuple py_tombstone_stats(Self& self) {
    // Both counts come from one read access, so the pair describes a single state of the database.
    const auto [live, dead] = with_read(*self.cell, [](const Database& db) { return db.tombstone_stats(); });
    return nb::make_tuple(live, dead);
}

bool py_create_index(Self& self, nb::handle field, nb::handle index_type) {
    const std::string f = arg_str(field, "field");
    const std::string t = arg_str(index_type, "index_type");
    // The type name is resolved before the write access, so a name that does not resolve never
    // reaches create_index.
    const PayloadIndexType type = unwrap(payload_index_type_from_name(t));
    return unwrap(with_write(*self.cell, [&](Database& db) { return db.create_index(f, type); }));
}

bool py_drop_index(Self& self, nb::handle field) {
    const std::string f = arg_str(field, "field");
    return unwrap(with_write(*self.cell, [&](Database& db) { return db.drop_index(f); }));
}

nb::list py_list_indexes(Self& self) {
    // The definitions are held in a local, so the Python list is built after the read access has
    // ended.
    const auto defs = with_read(*self.cell, [](const Database& db) { return db.list_indexes(); });
    nb::list out;
    for (const auto& [field, type] : defs) {
        const auto name = payload_index_type_name(type);
        out.append(nb::make_tuple(nb::str(field.data(), field.size()), nb::str(name.data(), name.size())));
    }
    return out;
}

}  // namespace

ConfigArgs config_args(nb::handle m, nb::handle ef_construction, nb::handle ef_search,
                       nb::handle parallel_insert_threshold, nb::handle tombstone_rebuild_pct,
                       nb::handle segment_size_threshold) {
    ConfigArgs a;
    // The conversions run in parameter order. When several arguments are bad, the first of them
    // decides which exception the caller sees.
    a.m = arg_opt_count(m, "m");
    a.ef_construction = arg_opt_count(ef_construction, "ef_construction");
    a.ef_search = arg_opt_count(ef_search, "ef_search");
    a.parallel_insert_threshold = arg_opt_count(parallel_insert_threshold, "parallel_insert_threshold");
    a.tombstone_rebuild_pct = arg_opt_count(tombstone_rebuild_pct, "tombstone_rebuild_pct", 255);
    a.segment_size_threshold = arg_opt_count(segment_size_threshold, "segment_size_threshold");
    return a;
}

void register_indexes(nb::class_<PyDatabase>& cls) {
    def_entry(cls, "set_ef_search", &py_set_ef_search);
    def_entry(cls, "set_index_config", &py_set_index_config);
    def_entry(cls, "index_config", &py_index_config);
    def_entry(cls, "ann_segment_count", &py_ann_segment_count);
    def_entry(cls, "tombstone_stats", &py_tombstone_stats);
    def_entry(cls, "create_index", &py_create_index);
    def_entry(cls, "drop_index", &py_drop_index);
    def_entry(cls, "list_indexes", &py_list_indexes);
}

}  // namespace corvasta::py
