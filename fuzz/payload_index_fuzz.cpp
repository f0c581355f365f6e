// The payload-index definitions. Definitions that load are installed over a few records,
// then written and read again.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "index/payload_index.h"

using namespace corvasta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch_dir() + "/db.vdb.pidx";
    static const std::string copy = fuzz::scratch_dir() + "/copy.pidx";
    static const std::unique_ptr<fuzz::Held> held = fuzz::small_records();
    static const RecordMap& records = held->records;
    fuzz::write_file(path, data, size);
    auto defs = PayloadIndexes::load(path);
    if (!defs.ok()) return 0;
    PayloadIndexes indexes;
    const PayloadDefinitions loaded = *defs;
    indexes.install(std::move(*defs), records);
    if (indexes.empty()) return 0;
    if (!indexes.persist(copy).ok()) fuzz::fail("loaded payload-index definitions cannot be written");
    auto again = PayloadIndexes::load(copy);
    if (!again.ok() || *again != loaded) fuzz::fail("written payload-index definitions do not load again");
    return 0;
}
