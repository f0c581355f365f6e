// The vector-arena sidecar, as given and with its block checksums resealed, matched against a
// few records and their arena, as a sidecar of no snapshot, of the snapshot it may name and
// of another, and tied to another snapshot. Whatever the bytes, the check and the tie answer
// without crashing.
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "index/vector_arena.h"

using namespace corvasta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const std::string path = fuzz::scratch_dir() + "/db.vdb.col.vector";
    static const std::unique_ptr<fuzz::Held> held = fuzz::small_records();
    static const std::string own = fuzz::scratch_dir() + "/own.col.vector";
    constexpr std::uint64_t kTied = fuzz::kArenaSnapshotId;
    static const bool saved = held->arena.persist(own, kTied).ok() &&
                              held->arena.matches_sidecar(own, held->records).ok() &&
                              held->arena.matches_sidecar(own, held->records, kTied).ok();
    if (!saved) fuzz::fail("the arena does not match its own sidecar");
    fuzz::as_given_and_resealed(data, size, [](const std::uint8_t* bytes, std::size_t n) {
        fuzz::write_file(path, bytes, n);
        (void)held->arena.matches_sidecar(path, held->records);
        (void)held->arena.matches_sidecar(path, held->records, kTied);
        if (VectorArena::tie_sidecar(path, kTied + 1).ok()) {
            (void)held->arena.matches_sidecar(path, held->records, kTied + 1);
        }
    });
    return 0;
}
