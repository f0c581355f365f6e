// The .vdb snapshot: a header followed by every record, rewritten whole on every compaction.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "storage/byte_io.h"
#include "corvasta/error.h"
#include "corvasta/metric.h"
#include "corvasta/record.h"

namespace corvasta {

class StopCheck;

inline constexpr char kSnapshotMagic[4] = {'V', 'D', 'B', '1'};
// The version written; readers accept 1 up to this one. From version 8 on, everything after
// the version is a block-checksummed stream (storage/checked_io.h).
inline constexpr std::uint16_t kSnapshotVersion = 8;
inline constexpr std::uint16_t kFirstCheckedSnapshotVersion = 8;
// Buffer sizes of the snapshot writer and reader.
inline constexpr std::size_t kSnapshotWriteBuffer = 8192;
inline constexpr std::size_t kSnapshotReadBuffer = 262144;

// The records of a snapshot without their default vectors, which are read into one block
// instead: row i of `vectors` (rows of `dimension` floats) is the vector of `rows[i]`, an
// entry of `records` (the map's nodes stay where they are when the map is moved).
struct Snapshot {
    std::uint64_t dimension = 0;
    DistanceMetric metric;
    RecordMap records;
    std::vector<float> vectors;
    std::vector<const RecordEntry*> rows;
};

// The default vector of a stored record.
using VectorOf = std::function<std::span<const float>(const RecordEntry&)>;

// Writes the header and all records (current version) into any sink, each record with the
// vector `vector_of` gives for it. `stop` (when given) is asked each time another
// kSnapshotStopBytes have gone to the sink; when it says stop, the write ends there with
// InvalidFormat "snapshot write stopped by its interrupt check after <n> of <total> records"
// and the sink holds a partial snapshot no reader accepts.
inline constexpr std::size_t kSnapshotStopBytes = std::size_t{4} << 20;
Status write_to(ByteSink& sink, std::uint64_t dimension, DistanceMetric metric, const RecordMap& records,
                const VectorOf& vector_of, StopCheck* stop = nullptr);

// Reads a whole snapshot from any source; `what` names it in the message of a failed
// checksum.
Result<Snapshot> read_from(ByteSource& src, const std::string& what = "snapshot");

// Reads the snapshot file at `path` through a 256 KiB buffer. A damaged block is reported
// under `name` (the path when empty): the file a copy at `path` was made from.
Result<Snapshot> read_snapshot_file(const std::string& path, const std::string& name = {});

// Writes `<path>.tmp`, forces it to stable storage, renames it over `path` (atomically
// replacing any previous snapshot) and forces the directory entry to stable storage. The
// parent directory is created when missing. On failure the previous snapshot is intact.
Status write_snapshot_file(const std::string& path, std::uint64_t dimension, DistanceMetric metric,
                           const RecordMap& records, const VectorOf& vector_of);

}  // namespace corvasta
