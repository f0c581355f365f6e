// Shared pieces of the fuzz targets and of the seed writer: a scratch directory per process,
// file helpers, and the small record sets the file-based targets match their inputs against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "corvasta/metric.h"
#include "corvasta/record.h"
#include "index/vector_arena.h"
#include "storage/snapshot.h"

namespace corvasta::fuzz {

// A directory of its own for this process, created on first use and removed at exit.
const std::string& scratch_dir();

// Writes `size` bytes to `path` (created or truncated); aborts when the file cannot be
// written, since a target that silently reads a stale file would fuzz nothing.
void write_file(const std::string& path, const std::uint8_t* data, std::size_t size);
void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> read_file(const std::string& path);

// Stops the process with a message: an invariant of a reader does not hold.
[[noreturn]] void fail(const char* what);

// Records held as a database holds them: the map of stored records and the arena with their
// default vectors.
struct Held {
    RecordMap records;
    VectorArena arena;

    explicit Held(std::size_t dimension) : arena(dimension) {}
    VectorOf vector_of() const {
        return [this](const RecordEntry& e) { return arena.vector_of(&e); };
    }
};
std::unique_ptr<Held> hold(std::vector<Record> records, std::size_t dimension);

// A handful of records of dimension kSmallDimension in two namespaces, with named vectors,
// sparse terms, multi-vectors, nested metadata and an expiry.
inline constexpr std::size_t kSmallDimension = 3;
std::vector<Record> small_record_list();
inline std::unique_ptr<Held> small_records() { return hold(small_record_list(), kSmallDimension); }
// The snapshot id a seed of the vector-arena sidecar names.
inline constexpr std::uint64_t kArenaSnapshotId = 0x5eed0f5eed0f5eedull;

// Records for the ANN indexes: enough vectors in the global group, in namespace "a" and in
// the empty namespace for each of them to get an index (dimension kAnnDimension).
inline constexpr std::size_t kAnnDimension = 4;
inline constexpr DistanceMetric kAnnMetric = DistanceMetric::Kind::Euclidean;
std::vector<Record> ann_record_list();
inline std::unique_ptr<Held> ann_records() { return hold(ann_record_list(), kAnnDimension); }

// The database path the ANN target and its seeds use inside a directory.
inline std::string ann_db_path(const std::string& dir) { return dir + "/db.vdb"; }

// Splits a two-file input: a u32 (little-endian) length of the first part, the first part,
// then the second part. A length past the end gives the whole rest to the first part.
struct TwoParts {
    const std::uint8_t* first;
    std::size_t first_size;
    const std::uint8_t* second;
    std::size_t second_size;
};
TwoParts split_two(const std::uint8_t* data, std::size_t size);
std::vector<std::uint8_t> join_two(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second);

// --- Resealing ------------------------------------------------------------------------------
// Nearly every mutation of a checksummed file breaks a checksum, and the readers verify those
// before they parse a byte. The resealers recompute every checksum where the file's layout
// keeps it, so the parser behind the checks gets the mutated contents; the targets run each
// input as it is (the checks) and resealed (the parsers).

// Where a file keeps its checksums, told by its leading bytes. checksum_layout() is the one
// place that maps the formats' magics and versions to their layouts.
struct ChecksumLayout {
    enum class Kind {
        None,      // no checksums (an older version, or not a file of ours)
        Stream,    // a checked stream from `start` on (storage/checked_io.h)
        LogFrames, // log batches from `start` on, each behind a checksummed frame
        Trailing,  // one CRC of every byte before it, at the end (the quantizer files)
    };
    Kind kind = Kind::None;
    std::size_t start = 0;
    // LogFrames: the offset of a u32 CRC-32C of every byte before it, ending a header between
    // the magic and the first frame (0: the log has no such header).
    std::size_t header_crc_at = 0;
};
ChecksumLayout checksum_layout(std::span<const std::uint8_t> bytes);

// Each layout's checksums recomputed in place, over whatever bytes are there; bytes too few
// for a checksum (a block or frame cut short) stay as they are.
void reseal_stream(std::vector<std::uint8_t>& bytes, std::size_t start);
void reseal_log(std::vector<std::uint8_t>& bytes, std::size_t start, std::size_t header_crc_at);
void reseal_trailing(std::vector<std::uint8_t>& bytes);

// `bytes` resealed by the layout checksum_layout() gives them.
std::vector<std::uint8_t> reseal(std::vector<std::uint8_t> bytes);

// The contents of a checked stream from `start` on, its block checksums left out, and the
// way back: put_stream_contents() writes contents of the same length into their places (and
// reseals). A tail too short to be a block is not part of the contents.
std::vector<std::uint8_t> stream_contents(const std::vector<std::uint8_t>& bytes, std::size_t start);
void put_stream_contents(std::vector<std::uint8_t>& bytes, std::size_t start, const std::vector<std::uint8_t>& contents);

// An ANN manifest of the database at `db_path` resealed, with every segment's recorded graph
// and data checksums set to those of the dump files it names there (left alone where the files
// are missing or the manifest cannot be walked that far).
std::vector<std::uint8_t> reseal_ann_manifest(std::vector<std::uint8_t> bytes, const std::string& db_path);

// Runs `body` over the input as it is, then over `sealed(input)` when that differs.
template <typename Body, typename Sealer>
void as_given_and_resealed(const std::uint8_t* data, std::size_t size, Body body, Sealer sealed) {
    body(data, size);
    std::vector<std::uint8_t> given(data, data + size);
    const std::vector<std::uint8_t> again = sealed(given);
    if (again != given) body(again.data(), again.size());
}
template <typename Body>
void as_given_and_resealed(const std::uint8_t* data, std::size_t size, Body body) {
    as_given_and_resealed(data, size, body, [](std::vector<std::uint8_t> b) { return reseal(std::move(b)); });
}

}  // namespace corvasta::fuzz
