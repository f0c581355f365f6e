// The names of a database's files, the one place that spells them.
//
// A database at <path> is its snapshot file and the sidecars named by appending a suffix to
// the whole path:
//
//   <path>.wal                 the write-ahead log
//   <path>.wal.old             the log of the snapshot a copy is replacing (see replaced_log_path)
//   <path>.lock                the lock file
//   <path>.lock.intent         where a writer waiting for the lock keeps new readers out
//   <path>.tmp                 the snapshot under construction
//   <path>.ann                 the ANN manifest
//   <path>.sparse              the sparse index
//   <path>.pidx                the payload-index definitions
//   <path>.col.vector          the vector arena
//   <path>.quant               the dense quantizer's parameters (written through <path>.quant~)
//   <path>.mvquant.<space>     a multi-vector space's parameters (through <path>.mvquant~<space>)
//
// and the graph dumps, named after the database's file name in the same directory:
//
//   <file name>.ann.<scope>.<vector name>[.s<segment>].hnsw.graph   (and .hnsw.data)
//
// where the scope is "_" for the index over all namespaces, "-" for the empty namespace and
// the namespace's bytes in lower-case hex otherwise, the vector name "_" for the default
// vector and its bytes in lower-case hex otherwise, and ".s<segment>" (decimal, from 0)
// appears when an index has several segments. Any file written whole goes through
// <file>.tmp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace corvasta {

// What a file of a database is. The names of file_kind_name are what a user sees.
enum class FileKind : std::uint8_t {
    Snapshot,              // "snapshot"
    Log,                   // "log"
    Lock,                  // "lock"
    LockIntent,            // "lock intent"
    AnnManifest,           // "ann manifest"
    Graph,                 // "graph": either part of a graph dump
    SparseIndex,           // "sparse index"
    VectorArena,           // "vector arena"
    PayloadDefinitions,    // "payload index definitions"
    Quantizer,             // "quantizer"
    MultiVectorQuantizer,  // "multi-vector quantizer"
    Temporary,             // "temporary": a file on its way to replacing another
    Other,                 // "other": named after the database, but none of the above
};
std::string_view file_kind_name(FileKind kind) noexcept;

// The two files of one graph dump.
enum class DumpPart : std::uint8_t { Graph, Data };

// A directory entry read against a database's file name.
struct ParsedFileName {
    FileKind kind = FileKind::Other;
    // Graph: the dump's base name (without ".hnsw.graph" / ".hnsw.data") and which part.
    std::string_view dump;
    DumpPart part = DumpPart::Graph;
    // MultiVectorQuantizer: the space the parameters are for.
    std::string_view space;
};

// Reads `entry` as a file of the database whose file name is `db_file_name`: nothing when
// it is neither that name nor that name followed by a dot and more. `entry` must outlive
// the views of the result.
std::optional<ParsedFileName> parse_file_name(std::string_view db_file_name, std::string_view entry);

// --- the name of each file, from the database's path ---------------------------------------
std::string wal_path(const std::string& db_path);
// Where a copy written over an existing database (a snapshot or a restore) sets the old log
// aside while it renames the new snapshot into place: the next writer puts it back, or
// removes it, depending on which snapshot it finds (database_factory.h).
std::string replaced_log_path(const std::string& db_path);
std::string lock_path(const std::string& db_path);
std::string lock_intent_path(const std::string& db_path);
std::string ann_manifest_path(const std::string& db_path);
std::string sparse_index_path(const std::string& db_path);
std::string payload_index_path(const std::string& db_path);
std::string vector_arena_path(const std::string& db_path);
std::string quantization_params_path(const std::string& db_path);
std::string quantization_params_tmp_path(const std::string& db_path);
std::string multi_vector_quantization_params_path(const std::string& db_path, std::string_view space);
std::string multi_vector_quantization_params_tmp_path(const std::string& db_path, std::string_view space);
// The temporary file that a file written whole goes through (for the database path: the
// snapshot under construction).
std::string temporary_path(const std::string& file_path);

// Whether the file at `path` begins with the snapshot's magic (false when it cannot be read).
bool begins_with_snapshot_magic(const std::string& path);

// The sidecars at fixed names (every one above but the two lock files and the quantizers of
// spaces), which go with the database.
std::vector<std::string> fixed_sidecar_paths(const std::string& db_path);

// --- graph dumps ----------------------------------------------------------------------------
// The base name of an index's dump files (the database file name, or "corvasta" for a path
// whose file name is empty or not UTF-8). `legacy` gives the name the empty namespace had
// when it shared "_" with the global index (read only, to load older manifests).
std::string ann_basename(const std::string& db_path, const std::optional<std::string>& ns,
                         const std::string& vector_name, bool legacy = false);
// The base name of segment `i` of an index of `segments` segments.
std::string dump_segment_name(const std::string& base, std::size_t segments, std::size_t i);
// The two files of the dump named `name`.
std::string dump_file_name(const std::string& name, DumpPart part);
// Whether `entry` is a dump file of base name `base`: <base>[.s<digits>].hnsw.graph or .data.
bool is_dump_of_base(std::string_view base, std::string_view entry);
// Whether directory entry `entry` is named like a graph dump of the database whose file name
// is `db_file_name`.
bool is_ann_dump_name(std::string_view db_file_name, std::string_view entry);

// --- which entries of a directory belong to which database ---------------------------------
// Splits a file name at its last dot: whether its extension is "vdb" and the part before the
// dot is not empty (".vdb" has no extension).
bool has_vdb_extension(std::string_view name);
// `stem` with the "vdb" extension, and back (the name without it, for a name that has it).
std::string vdb_file_name(std::string_view stem);
std::string_view vdb_file_stem(std::string_view name);

// One directory listing, read for its database files and the entries each of them owns. A
// database's sidecars are named by appending a suffix to its file name, so one database's
// file name can be the start of another's (a.vdb and a.vdb.x.vdb, whose log is
// a.vdb.x.vdb.wal), and a sidecar can end in ".vdb" (the quantizer of a space named "x.vdb"
// is a.vdb.mvquant.x.vdb, which is also the file of a collection named "a.vdb.mvquant.x").
// The rules:
//  - a database file is an entry with the "vdb" extension that is no sidecar (by
//    parse_file_name) of a shorter database file name of the listing; a name that could be
//    either is a database file when it begins with the snapshot's magic (parameter files
//    begin with a method tag, never with it);
//  - an entry belongs to the database with the longest file name that it is or extends with
//    a dot.
class DirectoryEntries {
public:
    // The entries `names` of directory `dir` ("" is the current one), which is read only for
    // the first bytes of names that could be either a database or a sidecar.
    DirectoryEntries(const std::string& dir, std::vector<std::string> names);

    // Every entry, in name order.
    const std::vector<std::string>& names() const noexcept { return names_; }
    // Whether `name` is a database file of this listing.
    bool is_database_file(std::string_view name) const;
    // Whether `entry` belongs to the database whose file name is `file` (which need not be
    // in the listing).
    bool owns(std::string_view file, std::string_view entry) const;
    // The entries that belong to `file`, in name order.
    std::vector<std::string> owned_by(std::string_view file) const;
    // The entries that belong to `file` and are its graph dumps, in name order.
    std::vector<std::string> ann_dumps_of(std::string_view file) const;

private:
    // Whether `name` is a sidecar of a shorter database file of the listing or of `file`.
    bool is_sidecar(std::string_view name, std::string_view file) const;

    std::vector<std::string> names_;
    std::set<std::string, std::less<>> vdb_names_;
    // The names with the "vdb" extension that are named like a sidecar and hold a snapshot.
    std::set<std::string, std::less<>> snapshots_named_like_sidecars_;
};

}  // namespace corvasta
