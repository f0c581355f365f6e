/*
 * Lets tests handle database files as plain byte vectors and check that graph searches can reach
 * the live points. A file is read whole, altered in memory with its checksum brought into line,
 * and compared or written back. The graph check goes from catalog to index to segment, drops
 * tombstoned points and turns what is left into readable lines. The file helpers report no I/O
 * errors: a file that cannot be opened reads as empty.
 */
#include "test_support.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>

#include "base/crc32c.h"
#include "storage/checked_io.h"

namespace corvasta::testing {

void append_checksum(std::vector<std::uint8_t>& bytes) {
    const std::uint32_t crc = crc32c(bytes);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&crc);
    bytes.insert(bytes.end(), p, p + sizeof crc);
}

std::vector<std::uint8_t> without_snapshot_ids(std::vector<std::uint8_t> bytes) {
    constexpr std::size_t head = 6, ids = 16, crc = 4;
    if (bytes.size() < head + ids + crc) return bytes;
    // The first block follows the 6 head bytes, and its checksum, which covers head and block,
    // comes right after it. In a 100-byte file, with kCheckedBlock at least 90, the block is 90
    // bytes long and the sum lies at offset 96. Only this block holds the ids, so later checksums
    // stay valid.
    const std::size_t block = std::min(kCheckedBlock, bytes.size() - head - crc);
    std::fill(bytes.begin() + head, bytes.begin() + head + ids, std::uint8_t{0});
    const std::uint32_t sum = crc32c(bytes.data(), head + block);
    std::memcpy(bytes.data() + head + block, &sum, sizeof sum);
    return bytes;
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint32_t> unreachable_live_points(const AnnSegment& segment) {
    std::vector<std::uint32_t> out;
    if (!segment.graph) return out;
    for (std::uint32_t p : segment.graph->unreachable_points()) {
        if (!segment.tombstones.count(p)) out.push_back(p);
    }
    return out;
}

std::vector<std::string> unreachable_in_graphs(const AnnCatalog& catalog) {
    std::vector<std::string> out;
    std::set<const AnnIndex*> walked;
    const auto walk = [&](std::string_view scope, std::string_view name, const AnnIndex& index) {
        // One index can be held in several places; insert() reports false on the second visit.
        // Global entries are walked first, so a shared index is reported under them.
        if (!walked.insert(&index).second) return;
        for (std::size_t s = 0; s < index.segments.size(); ++s) {
            const AnnSegment& seg = index.segments[s];
            const std::vector<std::uint32_t> lost = unreachable_live_points(seg);
            if (lost.empty()) continue;
            std::string line = "graph of " + std::string(scope) + ", " +
                               (name.empty() ? std::string("default vector") : "vector '" + std::string(name) + "'") +
                               ", segment " +
                               std::to_string(s) + ": " + std::to_string(lost.size()) + " of " +
                               std::to_string(seg.live()) + " live points unreachable:";
            // Names at most ten points, to keep the line readable; the full count is already in
            // it.
            for (std::size_t i = 0; i < lost.size() && i < 10; ++i) {
                // A live point's record is alive; a point beyond the keys is a fault of its own.
                line += " " + (lost[i] < seg.keys.size() ? seg.keys[lost[i]]->first.id
                                                         : "#" + std::to_string(lost[i]) + " (no record)");
            }
            if (lost.size() > 10) line += " ...";
            out.push_back(std::move(line));
        }
    };
    for (const auto& [name, index] : catalog.global) {
        if (index) walk("all namespaces", name, *index);
    }
    for (const auto& [ns, by_name] : catalog.namespaced) {
        for (const auto& [name, index] : by_name) {
            if (index) walk("namespace '" + ns + "'", name, *index);
        }
    }
    return out;
}

}  // namespace corvasta::testing
