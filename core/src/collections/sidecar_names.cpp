/*
 * Decides ownership by comparing names alone, without touching the disk, so callers must pass the
 * full listing: a longer database name absent from it cannot claim its files.
 */
#include "collections/sidecar_names.h"

#include "index/ann_persist.h"

namespace corvasta::collections {

bool has_vdb_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    return dot != std::string_view::npos && dot != 0 && name.substr(dot + 1) == "vdb";
}

bool is_own_entry(const std::vector<std::string>& names, std::string_view file, std::string_view entry) {
    if (entry.substr(0, file.size()) != file) return false;
    for (const std::string& other : names) {
        // `file` itself is skipped here, being no longer than itself, so it never disowns its own
        // entries.
        if (other.size() <= file.size() || !has_vdb_extension(other)) continue;
        if (other.compare(0, file.size(), file) != 0) continue;
        // `other` is a longer database file starting with ours: entries it extends are its.
        if (entry == other) return false;
        // With "a.vdb.x.vdb" listed, "a.vdb.x.vdb.wal" has a dot at index 11 and is refused to
        // "a.vdb".
        if (entry.size() > other.size() && entry.substr(0, other.size()) == other && entry[other.size()] == '.') {
            return false;
        }
    }
    return true;
}

std::vector<std::string> own_ann_dumps(const std::vector<std::string>& names, std::string_view file) {
    std::vector<std::string> out;
    for (const std::string& name : names) {
        if (is_ann_dump_name(file, name) && is_own_entry(names, file, name)) out.push_back(name);
    }
    return out;
}

}  // namespace corvasta::collections
