// The ANN manifest (<db>.ann), read through the public loaders. Once per process the real
// indexes of fuzz::ann_records() are saved into the scratch directory, so their graph dumps
// are in place; each input then replaces the manifest alone, as given and resealed (its block
// checksums, and the checksums it records of each dump, set to match). A catalog that loads
// must map every point to a live record and answer queries.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "index/ann_catalog.h"
#include "index/ann_persist.h"

using namespace corvasta;

namespace {

struct Saved {
    std::unique_ptr<fuzz::Held> held = fuzz::ann_records();
    const RecordMap& records = held->records;
    std::string db_path = fuzz::ann_db_path(fuzz::scratch_dir());
    Saved() {
        AnnCatalog catalog;
        rebuild_ann(catalog, records, held->arena, fuzz::kAnnMetric, IndexConfig{});
        if (!persist_ann_to_disk(db_path, catalog).ok()) fuzz::fail("cannot save the ANN indexes");
    }
};

void check(const AnnCatalog& catalog, const RecordMap& records) {
    const std::vector<float> query(fuzz::kAnnDimension, 1.0f);
    for (const auto& [index, places] : catalog.distinct()) {
        for (const AnnSegment& seg : index->segments) {
            if (!seg.graph || seg.graph->size() != seg.keys.size()) fuzz::fail("a loaded segment does not match its keys");
            for (const RecordEntry* e : seg.keys) {
                auto it = records.find(e->first.view());
                if (it == records.end() || &*it != e) fuzz::fail("a loaded point names no record");
            }
        }
        for (const RecordEntry* e : ann_query(*index, query, 5, 16)) {
            if (records.find(e->first.view()) == records.end()) fuzz::fail("a query returns no record");
        }
    }
}

void load(const Saved& saved, const std::uint8_t* data, std::size_t size) {
    fuzz::write_file(ann_manifest_path(saved.db_path), data, size);
    if (auto catalog = load_ann_from_disk(saved.db_path, saved.records, saved.held->arena, fuzz::kAnnMetric,
                                         preload_ann_files(saved.db_path))) {
        check(*catalog, saved.records);
    }
    if (auto catalog = load_ann_from_disk(saved.db_path, saved.records, saved.held->arena, fuzz::kAnnMetric)) {
        check(*catalog, saved.records);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Saved saved;
    fuzz::as_given_and_resealed(
        data, size, [](const std::uint8_t* bytes, std::size_t n) { load(saved, bytes, n); },
        [](std::vector<std::uint8_t> bytes) { return fuzz::reseal_ann_manifest(std::move(bytes), saved.db_path); });
    return 0;
}
