// The sparse-index sidecar, as given and with its block checksums resealed. An index that
// loads must rank documents for the seed's terms and be written and read again; a file of
// the current version that loads is the one its index writes.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/sparse_index.h"

using namespace corvasta;

namespace {

void load(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch_dir() + "/db.vdb.sparse";
    static const std::string copy = fuzz::scratch_dir() + "/copy.sparse";
    fuzz::write_file(path, data, size);
    auto index = SparseIndex::load(path);
    if (!index.ok()) return;
    const SparseVector query = {{"alpha", 1.0f}, {"beta", 0.5f}, {"", 2.0f}};
    for (std::uint32_t doc : index->ranked_documents(query, std::nullopt)) {
        if (doc >= index->doc_count()) fuzz::fail("a ranked document is out of range");
        (void)index->bm25_term_score(index->doc_key(doc).view(), "alpha", 1.0f);
    }
    (void)index->ranked_documents(query, std::string_view("other"));
    if (!index->persist(copy, true).ok()) fuzz::fail("a loaded sparse index cannot be written");
    // In the older versions, documents named only by a posting list that a later list of the
    // same term replaced are dropped on the way, so the document count may shrink; the file
    // must load.
    auto again = SparseIndex::load(copy);
    if (!again.ok()) fuzz::fail("a written sparse index does not load again");
    if (again->doc_count() > index->doc_count()) fuzz::fail("a written sparse index gained documents");
    if (size >= sizeof kSparseMagic && std::memcmp(data, kSparseMagic, sizeof kSparseMagic) == 0 &&
        fuzz::read_file(copy) != std::vector<std::uint8_t>(data, data + size)) {
        fuzz::fail("a loaded sparse index of the current version is written otherwise");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::as_given_and_resealed(data, size, load);
    return 0;
}
