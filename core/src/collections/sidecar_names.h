// Which entries of a directory belong to which database. A database's sidecars are named by
// appending a suffix to its file name, so one database's file name can be the start of
// another's (a.vdb and a.vdb.x.vdb, whose log is a.vdb.x.vdb.wal): an entry belongs to the
// database with the longest file name that it extends.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvasta::collections {

// Splits a file name at its last dot: whether its extension is "vdb" and the part before the
// dot is not empty (".vdb" has no extension).
bool has_vdb_extension(std::string_view name);

// Whether `entry` of a directory listing `names` is `file` followed by `suffix`, and no
// other database file of the listing (an entry with the "vdb" extension) that is longer than
// `file` names it or is a prefix of it followed by a dot.
bool is_own_entry(const std::vector<std::string>& names, std::string_view file, std::string_view entry);

// The entries of `names` that are `file`'s graph dumps (the ANN naming rule) and its own.
std::vector<std::string> own_ann_dumps(const std::vector<std::string>& names, std::string_view file);

}  // namespace corvasta::collections
