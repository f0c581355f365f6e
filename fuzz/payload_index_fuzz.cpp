// The payload-index definitions, as given and with their block checksums resealed.
// Definitions that load are installed over a few records, then written and read again.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "index/payload_index.h"

using namespace corvasta;

namespace {

void load(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch_dir() + "/db.vdb.pidx";
    static const std::string copy = fuzz::scratch_dir() + "/copy.pidx";
    static const std::unique_ptr<fuzz::Held> held = fuzz::small_records();
    static const RecordMap& records = held->records;
    fuzz::write_file(path, data, size);
    auto defs = PayloadIndexes::load(path);
    if (!defs.ok()) return;
    PayloadIndexes indexes;
    const PayloadDefinitions loaded = *defs;
    indexes.install(std::move(*defs), records);
    if (indexes.empty()) return;
    if (!indexes.persist(copy).ok()) fuzz::fail("loaded payload-index definitions cannot be written");
    auto again = PayloadIndexes::load(copy);
    if (!again.ok() || *again != loaded) fuzz::fail("written payload-index definitions do not load again");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::as_given_and_resealed(data, size, load);
    return 0;
}
