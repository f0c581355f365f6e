// The files beside a database that belong to it, what each one is, and whether it holds what
// the open database holds.
#include <algorithm>
#include <unordered_set>

#include "collections/sidecar_names.h"
#include "corvasta/database.h"
#include "database/db_state.h"
#include "database/quantization.h"
#include "index/ann_persist.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "index/vector_arena.h"
#include "storage/fs.h"

namespace corvasta {
namespace {

// What follows this infix in a file name is the key looked up in multi_vector_quantized:
// "a.vdb.mvquant.title" gives "title".
constexpr std::string_view kMultiVectorInfix = ".mvquant.";

bool ends_with(std::string_view s, std::string_view suffix) {
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Goes by db.open_report, not by the file itself: one "payload" entry in state Ignored is enough,
// and a report without such an entry leaves the definitions counted as current.
bool payload_definitions_ignored(const DbState& db) {
    return std::any_of(db.open_report.begin(), db.open_report.end(), [](const SidecarReport& r) {
        return r.index == "payload" && r.state == SidecarReport::State::Ignored;
    });
}

}  // namespace

// Lists the database's directory, keeps the entries that belong to it and gives each the kind of
// the first branch that matches. A closed database or a failed listing fails the whole call.
Result<std::vector<DatabaseFile>> Database::files() const {
    CV_TRY(check_open());
    const DbState& db = *st_;
    const std::string dir = fs::parent_dir(db.path);
    const std::string file = fs::file_name(db.path);
    CV_ASSIGN(std::vector<std::string> names, fs::list_dir(dir));
    // The result keeps this order, so the report is sorted by file name whatever order the
    // directory listing came in.
    std::sort(names.begin(), names.end());
    const std::vector<std::string> graphs = ann_files_in_manifest(db.path);
    const std::unordered_set<std::string> graphs_in_manifest(graphs.begin(), graphs.end());

    std::vector<DatabaseFile> out;
    for (const std::string& name : names) {
        // Only names that start with `file` pass, which keeps the substr below in range. No dot is
        // required after it: "a.vdb2" passes for "a.vdb" with suffix "2" and ends up as "other".
        if (!collections::is_own_entry(names, file, name)) continue;
        const std::string suffix = name.substr(file.size());
        DatabaseFile f;
        f.name = name;
        f.path = fs::join(dir, name);
        if (suffix.empty()) {
            f.kind = "snapshot";
            f.current = true;
        } else if (suffix == ".wal") {
            f.kind = "log";
            f.current = true;
        } else if (suffix == ".lock") {
            f.kind = "lock";
            f.current = true;
        } else if (f.path == ann_manifest_path(db.path)) {
            f.kind = "ann manifest";
            f.current = db.saved.ann;
        } else if (is_ann_dump_name(file, name)) {
            f.kind = "graph";
            // The saved flag covers the set of graphs as a whole; the manifest lookup is per file,
            // so a dump the manifest does not name is reported as not current.
            f.current = db.saved.ann && graphs_in_manifest.count(name) != 0;
        } else if (f.path == sparse_index_path(db.path)) {
            f.kind = "sparse index";
            f.current = db.saved.sparse && any_sparse_terms(db.records);
        } else if (f.path == vector_arena_path(db.path)) {
            f.kind = "vector arena";
            f.current = db.saved.arena && db.arena_shown;
        } else if (f.path == payload_index_path(db.path)) {
            f.kind = "payload index definitions";
            f.current = !payload_definitions_ignored(db);
        } else if (f.path == quantization_params_path(db.path)) {
            f.kind = "quantizer";
            f.current = db.quantized.has_value();
        } else if (suffix.rfind(kMultiVectorInfix, 0) == 0) {
            // Searching backwards from position 0 can match only at the start, so this is a prefix
            // test.
            f.kind = "multi-vector quantizer";
            f.current = db.multi_vector_quantized.count(suffix.substr(kMultiVectorInfix.size())) != 0;
        } else if (ends_with(name, ".tmp")) {
            f.kind = "temporary";
        } else {
            f.kind = "other";
        }
        // A file that went between the listing and here is left out.
        auto size = fs::file_size(f.path);
        // Any failure to read the size drops this one entry; the rest are still reported.
        if (!size.ok()) continue;
        f.size = *size;
        out.push_back(std::move(f));
    }
    return out;
}

}  // namespace corvasta
