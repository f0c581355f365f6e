// The sizes that steer a search: when an approximate index answers, how many candidates each
// stage proposes, when a scan runs in parallel. Changing one changes speed and, for the
// candidate counts, the recall of approximate searches; scores stay exact.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>

namespace corvasta::tuning {

// a * b, or the largest u64 when the product does not fit.
constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
    if (a != 0 && b > std::numeric_limits<std::uint64_t>::max() / a) return std::numeric_limits<std::uint64_t>::max();
    return a * b;
}

// An approximate index answers a search once it holds this many live points; below that the
// exact scan is as fast.
inline constexpr std::uint64_t kAnnMinLivePoints = 128;
// An index of at most this many live points is asked for all of them.
inline constexpr std::uint64_t kAnnAllPointsUpTo = 256;
// Candidate lists (dense from an index, sparse from BM25) hold kCandidatesPerResult times the
// pool size, and at least kMinCandidates.
inline constexpr std::uint64_t kCandidatesPerResult = 8;
inline constexpr std::uint64_t kMinCandidates = 64;
// The sparse candidates are cut to that size only from this many matching documents on.
inline constexpr std::size_t kSparseCutFrom = 257;
// MMR chooses among this many times k scored records.
inline constexpr std::uint64_t kMmrPoolPerResult = 4;

// The number of candidates of a stage for a pool of `pool` records.
constexpr std::uint64_t candidates_for_pool(std::uint64_t pool) noexcept {
    const std::uint64_t scaled = sat_mul(kCandidatesPerResult, pool == 0 ? 1 : pool);
    return scaled > kMinCandidates ? scaled : kMinCandidates;
}

// Filtered searches. The planner estimates a filter's selectivity from this many points of
// the index, and scores a payload-index proposal of at most kExactCandidatesUpTo records
// exactly. Between a filtered graph walk and a scan it weighs costs in units of one filter
// test on a record's metadata: a walk visits about kWalkVisitsPerEf points per beam slot,
// divided by the share that passes; a distance costs one unit per kDimensionsPerFilterTest
// dimensions; a test from the filter columns costs kColumnTestCost; a record proposed by the
// payload indexes costs kCandidateCost (the proposal made, the record read and scored).
inline constexpr std::uint64_t kSelectivitySamples = 256;
inline constexpr std::uint64_t kExactCandidatesUpTo = 4096;
inline constexpr double kWalkVisitsPerEf = 8.0;
inline constexpr double kDimensionsPerFilterTest = 64.0;
inline constexpr double kColumnTestCost = 0.1;
inline constexpr double kCandidateCost = 20.0;
// A filtered walk tests its points from filter columns over the index's points, by point id,
// once the walks since the last change of the records or the index have made this many tests
// from record metadata per live point: making the columns costs about that much (one pass
// reading every point's metadata), so they are made only when the tests have paid for them.
inline constexpr double kPointColumnTestsPerPoint = 0.25;

// The top-k scan (compact score arrays, heaps per chunk) serves k up to this.
inline constexpr std::uint64_t kTopScanMaxK = 4096;
// Scans of at least kParallelScanFrom items run on the shared pool in chunks of kScanChunk.
inline constexpr std::size_t kParallelScanFrom = 16384;
inline constexpr std::size_t kScanChunk = 8192;

}  // namespace corvasta::tuning
