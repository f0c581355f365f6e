// The vector-arena sidecar, matched against a few records. An arena that loads has one row
// per record, each naming a record of the map.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz_support.h"
#include "index/vector_arena.h"

using namespace corvasta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch_dir() + "/db.vdb.col.vector";
    static const RecordMap records = fuzz::small_records();
    fuzz::write_file(path, data, size);
    auto arena = VectorArena::load(path, records, fuzz::kSmallDimension);
    if (!arena.ok()) return 0;
    if (arena->rows() != records.size()) fuzz::fail("a loaded arena has a row count unlike the records");
    std::set<const RecordEntry*> seen;
    float sum = 0.0f;
    for (std::size_t r = 0; r < arena->rows(); ++r) {
        const RecordEntry* e = arena->entry(r);
        if (!e || records.find(e->first.view()) == records.end() || &*records.find(e->first.view()) != e) {
            fuzz::fail("a loaded arena row names no record");
        }
        seen.insert(e);
        for (std::size_t d = 0; d < arena->dimension(); ++d) sum += arena->row(r)[d];
    }
    if (seen.size() != records.size()) fuzz::fail("a loaded arena misses a record");
    (void)sum;
    return 0;
}
