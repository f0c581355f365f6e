// The write-ahead log: batches of operations appended before they are applied in memory.
//
// Layout: the magic "VWL1", then batches to the end of the file, each a u32 payload length
// and the payload (u32 operation count, then the operations).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "corvasta/error.h"
#include "corvasta/record.h"

namespace corvasta {

inline constexpr char kWalMagic[4] = {'V', 'W', 'L', '1'};
// Size at which buffered (unsynced) batches are handed to the operating system.
inline constexpr std::size_t kWalWriteBuffer = 65536;
inline constexpr std::size_t kWalReadBuffer = 262144;

struct WalUpsert {
    Record record;
};
struct WalDelete {
    std::string ns;
    std::string id;
};
struct WalUpdateMetadata {
    std::string ns;
    std::string id;
    MetadataMap metadata;  // entries merged into the record's metadata
};
struct WalSetTtl {
    std::string ns;
    std::string id;
    std::optional<double> expires_at;  // absent clears the expiry
};

// One logged change; the variant index + 1 is the stored tag.
using WalOp = std::variant<WalUpsert, WalDelete, WalUpdateMetadata, WalSetTtl>;
using WalBatch = std::vector<WalOp>;

// The key an operation addresses.
RecordKeyView wal_op_key(const WalOp& op);

// Encodes a batch payload (count and operations), without the length prefix.
Status encode_wal_payload(const WalBatch& batch, std::vector<std::uint8_t>& out);
// Decodes one complete payload. Bytes after the last operation are ignored.
Result<WalBatch> decode_wal_payload(const std::uint8_t* data, std::size_t size, std::uint64_t dimension);

// The append side of one log file.
//
// Whole batches are collected in memory and handed to the file together, so after every
// successful write the file ends on a batch boundary. A failed write cuts the file back to
// the last boundary. A failed sync stops the log: after a write-back error the system may
// have dropped the dirty pages of earlier batches, and a later sync that succeeds would then
// leave a hole in the log after a power loss. A stopped writer cuts the file back to the last
// batch known to be on stable storage and refuses every further append until the log is
// cleared (a snapshot written from memory replaces it); so does a writer that could not cut
// a failed write back, so a damaged batch never reaches the file ahead of good ones.
class WalWriter {
public:
    // Opens (creating when missing) the log at `path` for appending.
    static Result<std::unique_ptr<WalWriter>> open(const std::string& path);
    ~WalWriter();  // hands buffered batches to the file (best effort), unless stopped

    // Appends one encoded payload as a batch; with `sync` the batch (and every batch before
    // it) is on stable storage when this returns. On failure the batch is not in the log.
    Status append(const std::vector<std::uint8_t>& payload, bool sync);
    // Hands buffered batches to the file.
    Status flush();
    // flush() and force the file to stable storage; any failure stops the log.
    Status sync();

    // Whether the log takes no more batches; stop_error() says why.
    bool stopped() const noexcept { return stopped_; }
    CorvastaError stop_error() const;

private:
    WalWriter(int fd, std::string path, std::uint64_t size);
    Status write_pending();
    Status cut_back(std::uint64_t length);
    // Stops the log after a failed sync and cuts it back to what is on stable storage.
    void stop_after_failed_sync();

    int fd_;
    std::string path_;
    std::uint64_t file_end_;     // length of the file; always a batch boundary (or 0)
    std::uint64_t synced_end_;   // the file up to here is on stable storage
    std::vector<std::uint8_t> pending_;  // whole batches (and the magic of a new file)
    bool stopped_ = false;
    bool failed_sync_ = false;  // stopped by a failed sync (else by a failed cut-back)
};

struct WalReplay {
    std::uint64_t operations = 0;  // operations replayed
    std::uint64_t valid_end = 0;   // file offset after the last complete batch (0: no header)
    std::uint64_t file_size = 0;
};

// Reads every complete batch of the log at `path` and hands each to `apply`, in order. A
// missing or empty log replays nothing; a torn last batch (or a length running past the end
// of the file) ends the replay; any fault inside a complete batch fails it.
Result<WalReplay> replay_wal_file(const std::string& path, std::uint64_t dimension,
                                  const std::function<void(WalBatch&&)>& apply);

}  // namespace corvasta
