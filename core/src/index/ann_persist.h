// Saving the ANN indexes beside the database and loading them back at open.
//
// <path>.ann is the manifest (magic "ANN3"): per index, its scope, vector name, point count,
// key signature and the record keys of every segment. Each segment's graph is dumped to
// <dir>/<base>[.s<i>].hnsw.graph and .hnsw.data, where <base> is the database file name,
// ".ann.", the namespace in hex ("_" for the global index, "-" for the empty namespace) and
// the vector name in hex ("_" for the default vector).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvasta/metric.h"
#include "corvasta/record.h"
#include "index/ann_catalog.h"

namespace corvasta {

inline constexpr char kAnnMagic[3] = {'A', 'N', 'N'};

inline std::string ann_manifest_path(const std::string& db_path) { return db_path + ".ann"; }

// The base name of an index's dump files. `legacy` gives the name the empty namespace had
// when it shared "_" with the global index (read only, to load older manifests).
std::string ann_basename(const std::string& db_path, const std::optional<std::string>& ns,
                         const std::string& vector_name, bool legacy = false);

// Whether directory entry `entry` is named like a graph dump of the database whose file name
// is `db_file_name`: <file>.ann.<scope>.<vector name>[.s<digits>].hnsw.graph or .hnsw.data,
// the scope "_", "-" or lower-case hex, the vector name "_" or lower-case hex.
bool is_ann_dump_name(std::string_view db_file_name, std::string_view entry);

// FNV-1a over the keys in (namespace, id) order: namespace bytes, 0xFF, id bytes, 0xFE.
std::uint64_t record_key_signature(std::vector<RecordKeyView> keys);

// Writes the manifest and every index's dump files for the database at `db_path`, in the
// database's directory (the current one for a path without a directory part).
Status persist_ann_to_disk(const std::string& db_path, const AnnCatalog& catalog);

// The saved ANN files as read ahead of the records: the manifest and the graph of every
// segment it names (an index that the manifest shows sharing the global one's points is not
// read twice). Reading them needs no records, so an open does it while the snapshot loads.
struct AnnPreload;
using AnnPreloadPtr = std::shared_ptr<AnnPreload>;
// Never fails: what cannot be read is noted, and the load below decides (nothing at all when
// memory ran out).
AnnPreloadPtr preload_ann_files(const std::string& db_path) noexcept;

// The catalog saved beside the database when it matches `records` exactly, taking the graphs
// from `preload` when given (read from the files otherwise). Never fails: any missing,
// damaged or outdated file gives nothing (and the caller rebuilds), and the reason in `why`.
std::optional<AnnCatalog> load_ann_from_disk(const std::string& db_path, const RecordMap& records,
                                             const VectorArena& vectors, DistanceMetric metric, AnnPreloadPtr preload = nullptr,
                                             std::string* why = nullptr);

// The graph dump files (.hnsw.graph and .hnsw.data, names without a directory) that the
// manifest saved beside the database names; nothing when it cannot be read.
std::vector<std::string> ann_files_in_manifest(const std::string& db_path);

}  // namespace corvasta
