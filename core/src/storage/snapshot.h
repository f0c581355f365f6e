// The .vdb snapshot: a header followed by every record, rewritten whole on every compaction.
#pragma once

#include <cstdint>
#include <string>

#include "storage/byte_io.h"
#include "corvasta/error.h"
#include "corvasta/metric.h"
#include "corvasta/record.h"

namespace corvasta {

inline constexpr char kSnapshotMagic[4] = {'V', 'D', 'B', '1'};
// The version written; readers accept 1 up to this one.
inline constexpr std::uint16_t kSnapshotVersion = 7;
// Buffer sizes of the snapshot writer and reader.
inline constexpr std::size_t kSnapshotWriteBuffer = 8192;
inline constexpr std::size_t kSnapshotReadBuffer = 262144;

struct Snapshot {
    std::uint64_t dimension = 0;
    DistanceMetric metric;
    RecordMap records;
};

// Writes the header and all records (current version) into any sink.
Status write_to(ByteSink& sink, std::uint64_t dimension, DistanceMetric metric,
                const RecordMap& records);

// Reads a whole snapshot from any source.
Result<Snapshot> read_from(ByteSource& src);

// Reads the snapshot file at `path` through a 256 KiB buffer.
Result<Snapshot> read_snapshot_file(const std::string& path);

// Writes `<path>.tmp`, forces it to stable storage, renames it over `path` (atomically
// replacing any previous snapshot) and forces the directory entry to stable storage. The
// parent directory is created when missing. On failure the previous snapshot is intact.
Status write_snapshot_file(const std::string& path, std::uint64_t dimension, DistanceMetric metric,
                           const RecordMap& records);

}  // namespace corvasta
