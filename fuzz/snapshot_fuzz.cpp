// The .vdb snapshot reader over arbitrary bytes, as given and with its block checksums
// resealed. Whatever it accepts must be written back by the snapshot writer and read again to
// the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "storage/byte_io.h"
#include "index/vector_arena.h"
#include "storage/snapshot.h"

using namespace corvasta;

namespace {

std::vector<std::uint8_t> encode(const Snapshot& snap) {
    // The rows become an arena, as an open makes them.
    VectorArena arena(static_cast<std::size_t>(snap.dimension));
    arena.append_block(std::vector<const RecordEntry*>(snap.rows), std::vector<float>(snap.vectors));
    if (arena.rows() != snap.records.size()) fuzz::fail("a read snapshot has not one row per record");
    VectorSink sink;
    // Under fixed ids: the writer draws a fresh one for a snapshot without.
    const SnapshotIds ids{snap.ids.id != 0 ? snap.ids.id : 1, snap.ids.previous};
    if (!write_to(sink, snap.dimension, snap.metric, snap.records,
                  [&arena](const RecordEntry& e) { return arena.vector_of(&e); }, ids)
             .ok()) {
        fuzz::fail("a snapshot that was read cannot be written");
    }
    return sink.take();
}

void read_and_write(const std::uint8_t* data, std::size_t size) {
    MemorySource src(data, size);
    auto snap = read_from(src);
    if (!snap.ok()) return;
    const std::vector<std::uint8_t> once = encode(*snap);
    MemorySource again(once.data(), once.size());
    auto reread = read_from(again);
    if (!reread.ok()) fuzz::fail("a written snapshot cannot be read back");
    if (reread->records.size() != snap->records.size() || encode(*reread) != once) {
        fuzz::fail("a snapshot changes when written and read again");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::as_given_and_resealed(data, size, read_and_write);
    return 0;
}
