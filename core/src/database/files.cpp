// The files beside a database that belong to it, what each one is, and whether it holds what
// the open database holds.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include "corvasta/database.h"
#include "database/db_state.h"
#include "index/ann_persist.h"
#include "index/sparse_index.h"
#include "storage/file_names.h"
#include "storage/fs.h"

namespace corvasta {
namespace {

// One listed file and what its name says beyond its kind.
struct ListedFile {
    // Only this part is handed to callers; `kind` and `space` stay behind for is_current, so it
    // needn't parse the name again.
    DatabaseFile file;
    FileKind kind = FileKind::Other;
    std::string space;  // a multi-vector quantizer's space
};

// A directory that cannot be listed fails the whole call, while a single name that cannot be
// examined is merely left out of the result.
Result<std::vector<ListedFile>> list_files(const std::string& path) {
    const std::string dir = fs::parent_dir(path);
    const std::string file = fs::file_name(path);
    CV_ASSIGN(std::vector<std::string> names, fs::list_dir(dir));
    const DirectoryEntries entries(dir, std::move(names));
    std::vector<ListedFile> out;
    for (const std::string& name : entries.owned_by(file)) {
        // The dereferences below rely on owned_by yielding only names that parse against this same
        // `file`, so both calls must be given the same one.
        const std::optional<ParsedFileName> parsed = parse_file_name(file, name);
        ListedFile f;
        f.kind = parsed->kind;
        f.space = std::string(parsed->space);
        f.file.name = name;
        f.file.path = fs::join(dir, name);
        f.file.kind = std::string(file_kind_name(f.kind));
        // A file that went between the listing and here is left out, and so is a directory.
        struct stat st {};
        if (::stat(f.file.path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        f.file.size = static_cast<std::uint64_t>(st.st_size);
        out.push_back(std::move(f));
    }
    return out;
}

// Answers from the report kept in open_report, without looking at the file again.
bool payload_definitions_ignored(const DbState& db) {
    return std::any_of(db.open_report.begin(), db.open_report.end(), [](const SidecarReport& r) {
        return r.index == "payload" && r.state == SidecarReport::State::Ignored;
    });
}

// Whether a file of the open database holds what the database holds.
bool is_current(const DbState& db, const ListedFile& f, const std::unordered_set<std::string>& graphs_in_manifest) {
    switch (f.kind) {
        case FileKind::Snapshot:
        case FileKind::Log:
        case FileKind::Lock:
        case FileKind::LockIntent:
            return true;
        case FileKind::AnnManifest:
            return db.saved.ann;
        case FileKind::Graph:
            // Both tests are needed: a graph file the manifest no longer names is not current,
            // even while the ANN sidecar as a whole counts as saved.
            return db.saved.ann && graphs_in_manifest.count(f.file.name) != 0;
        case FileKind::SparseIndex:
            // Without any sparse terms in the records, a sparse file is reported as not current
            // whatever the saved flag says.
            return db.saved.sparse && any_sparse_terms(db.records);
        case FileKind::VectorArena:
            return db.saved.arena && db.arena_shown;
        case FileKind::PayloadDefinitions:
            return !payload_definitions_ignored(db);
        case FileKind::Quantizer:
            // Asks for the built index, not the setting: after drop_quantized_for_rebuild the
            // parameter file counts as not current until the index is built again.
            return db.quantized.has_value();
        case FileKind::MultiVectorQuantizer:
            return db.multi_vector_quantized.count(f.space) != 0;
        case FileKind::Temporary:
        case FileKind::Other:
            break;
    }
    return false;
}

}  // namespace

// Needs only a path and no open database, so there is no state to compare with and `current` is
// not worked out here.
Result<std::vector<DatabaseFile>> list_database_files(const std::string& path) {
    CV_ASSIGN(std::vector<ListedFile> listed, list_files(path));
    std::vector<DatabaseFile> out;
    out.reserve(listed.size());
    for (ListedFile& f : listed) out.push_back(std::move(f.file));
    return out;
}

Result<std::vector<DatabaseFile>> Database::files() const {
    CV_TRY(check_open());
    const DbState& db = *st_;
    CV_ASSIGN(std::vector<ListedFile> listed, list_files(db.path));
    // Fetched once before the loop, so that every graph file in one listing is judged against the
    // same manifest.
    const std::vector<std::string> graphs = ann_files_in_manifest(db.path);
    const std::unordered_set<std::string> graphs_in_manifest(graphs.begin(), graphs.end());
    std::vector<DatabaseFile> out;
    out.reserve(listed.size());
    for (ListedFile& f : listed) {
        // Has to come before the move below, since is_current still reads the file's name.
        f.file.current = is_current(db, f, graphs_in_manifest);
        out.push_back(std::move(f.file));
    }
    return out;
}

}  // namespace corvasta
