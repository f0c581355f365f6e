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
// the version is a block-checksummed stream (storage/checked_io.h); from version 9 on, that
// stream begins with the snapshot's ids.
inline constexpr std::uint16_t kSnapshotVersion = 9;
inline constexpr std::uint16_t kFirstCheckedSnapshotVersion = 8;
inline constexpr std::uint16_t kFirstTiedSnapshotVersion = 9;
// Buffer sizes of the snapshot writer and reader.
inline constexpr std::size_t kSnapshotWriteBuffer = 8192;
inline constexpr std::size_t kSnapshotReadBuffer = 262144;

// What ties a snapshot file to its log: a random id drawn for every snapshot file written,
// and the id of the snapshot it replaced at its path (0 when there was none, or it had no
// id). A log names the id of the snapshot it follows. Snapshots older than version 9 read
// with both 0: untied.
struct SnapshotIds {
    std::uint64_t id = 0;
    std::uint64_t previous = 0;
    bool operator==(const SnapshotIds&) const = default;
};

// A fresh random id, never 0.
std::uint64_t new_snapshot_id();

// The ids of the snapshot file at `path`, read from its first block alone: zeros when the file
// is missing, older than version 9, or its first block cannot be read or fails its checksum.
SnapshotIds read_snapshot_ids(const std::string& path);

// Rewrites the ids in the first block of the version-9 snapshot file at `path` (a copy not yet
// in place), with that block's checksum; not synced. Other files are refused.
Status rewrite_snapshot_ids(const std::string& path, SnapshotIds ids);

// The records of a snapshot without their default vectors, which are read into one block
// instead: row i of `vectors` (rows of `dimension` floats) is the vector of `rows[i]`, an
// entry of `records` (the map's nodes stay where they are when the map is moved).
struct Snapshot {
    SnapshotIds ids;
    std::uint64_t dimension = 0;
    DistanceMetric metric;
    RecordMap records;
    std::vector<float> vectors;
    std::vector<const RecordEntry*> rows;
};

// The default vector of a stored record.
using VectorOf = std::function<std::span<const float>(const RecordEntry&)>;

// Writes the header and all records (current version) into any sink, each record with the
// vector `vector_of` gives for it, under `ids` (a fresh id when `ids.id` is 0). `stop` (when
// given) is asked each time another kSnapshotStopBytes have gone to the sink; when it says
// stop, the write ends there with InvalidFormat "snapshot write stopped by its interrupt check
// after <n> of <total> records" and the sink holds a partial snapshot no reader accepts.
inline constexpr std::size_t kSnapshotStopBytes = std::size_t{4} << 20;
Status write_to(ByteSink& sink, std::uint64_t dimension, DistanceMetric metric, const RecordMap& records,
                const VectorOf& vector_of, SnapshotIds ids = {}, StopCheck* stop = nullptr);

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
                           const RecordMap& records, const VectorOf& vector_of, SnapshotIds ids = {});

}  // namespace corvasta
