// The write-ahead log: the first input byte picks the database dimension (1 to 4), the rest
// is both decoded as one batch payload and replayed as a whole log file, as given and with
// its frames resealed. Every batch the replay hands on must encode again.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "storage/wal.h"

using namespace corvasta;

namespace {

void check_encodes(const WalBatch& batch) {
    std::vector<std::uint8_t> payload;
    if (!encode_wal_payload(batch, payload).ok()) fuzz::fail("a batch that was read cannot be encoded");
}

void replay(const std::uint8_t* log, std::size_t size, std::uint64_t dimension) {
    static const std::string path = fuzz::scratch_dir() + "/db.vdb.wal";
    fuzz::write_file(path, log, size);
    std::uint64_t operations = 0;
    auto replayed = replay_wal_file(path, dimension, [&](WalBatch&& b) {
        operations += b.size();
        check_encodes(b);
    });
    if (replayed.ok()) {
        if (replayed->operations != operations) fuzz::fail("the replay miscounts its operations");
        if (replayed->valid_end > size || replayed->file_size != size) {
            fuzz::fail("the replay reports offsets outside the file");
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint64_t dimension = 1 + data[0] % 4;
    const std::uint8_t* body = data + 1;
    const std::size_t body_size = size - 1;

    auto batch = decode_wal_payload(body, body_size, dimension);
    if (batch.ok()) check_encodes(*batch);

    fuzz::as_given_and_resealed(body, body_size,
                                [dimension](const std::uint8_t* log, std::size_t n) { replay(log, n, dimension); });
    return 0;
}
