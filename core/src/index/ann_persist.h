// Saving the ANN indexes beside the database and loading them back at open.
//
// The manifest (magic "ANN4") holds, per index, its scope, vector name, point count, key
// signature and, per segment, its record keys and the checksums of its two dump files; each
// segment's graph is dumped beside the database. Both are named in storage/file_names.h.
// The manifest itself is a checksummed stream (storage/checked_io.h) after its magic.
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
#include "storage/file_names.h"

namespace corvasta {

inline constexpr char kAnnMagic[3] = {'A', 'N', 'N'};

// The CRC-32C of a segment's graph file and of its data file.
struct DumpSums {
    std::uint32_t graph = 0;
    std::uint32_t data = 0;
};

// FNV-1a over the keys in (namespace, id) order: namespace bytes, 0xFF, id bytes, 0xFE.
std::uint64_t record_key_signature(std::vector<RecordKeyView> keys);

// Writes the manifest and the dump files of every index for the database at `db_path`, in
// the database's directory (the current one for a path without a directory part). Only
// segments changed since they were saved or loaded are dumped: the files of the others stay
// as long as they are the ones noted in the segment (AnnSegment::saved), which the save
// updates.
Status persist_ann_to_disk(const std::string& db_path, AnnCatalog& catalog);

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

// The graph dump files (both parts, names without a directory) that the manifest saved beside the database names; nothing when it cannot be read.
std::vector<std::string> ann_files_in_manifest(const std::string& db_path);

}  // namespace corvasta
