// Shared pieces of the fuzz targets and of the seed writer: a scratch directory per process,
// file helpers, and the small record sets the file-based targets match their inputs against.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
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

}  // namespace corvasta::fuzz
