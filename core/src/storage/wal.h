// The write-ahead log: batches of operations appended before they are applied in memory.
//
// Layout: the magic "VWL3", the u64 id of the snapshot the log follows and the u32 CRC-32C of
// those twelve bytes; then batches to the end of the file, each framed by a u32 payload
// length, the u32 CRC-32C of the payload and the u32 CRC-32C of those eight bytes, then the
// payload (u32 operation count, then the operations). A log beside a snapshot without an id
// begins with the bare magic "VWL2" and frames its batches alike. Logs begun as "VWL1" (a
// bare u32 length before each payload) are still read, and appended to in that framing.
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

inline constexpr char kWalMagic[4] = {'V', 'W', 'L', '2'};
inline constexpr char kWalMagicV1[4] = {'V', 'W', 'L', '1'};
inline constexpr char kWalMagicTied[4] = {'V', 'W', 'L', '3'};
// The header of a log that names its snapshot: magic, snapshot id, checksum.
inline constexpr std::size_t kWalTiedHeaderBytes = 16;
// The bytes before each payload: length, payload checksum, header checksum.
inline constexpr std::size_t kWalFrameBytes = 12;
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

// The header of a log that follows the snapshot `snapshot_id`.
void tied_wal_header(std::uint64_t snapshot_id, std::uint8_t out[kWalTiedHeaderBytes]);

// What the start of a log file says about the snapshot it follows.
struct WalHead {
    enum class Kind {
        Empty,   // missing, empty, or a header cut short while the log was started: nothing logged
        Untied,  // "VWL1" or "VWL2": names no snapshot
        Tied,    // "VWL3": follows the snapshot `follows`
    };
    Kind kind = Kind::Empty;
    std::uint64_t follows = 0;
};
// Reads the header of the log at `path`. An unknown magic, or a whole "VWL3" header that fails
// its checksum, is an error naming the file.
Result<WalHead> read_wal_head(const std::string& path);

// The message of a log that follows another snapshot than the one beside it.
CorvastaError foreign_log_error(const std::string& log, std::uint64_t follows, std::uint64_t snapshot_id);

// The frame of a payload of `length` bytes, as the current log stores it.
void frame_wal_batch(std::uint32_t length, const std::uint8_t* payload, std::uint8_t out[kWalFrameBytes]);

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
    // Opens (creating when missing) the log at `path` for appending. A new (or empty) log is
    // started as the log of the snapshot `follows` ("VWL3"), or untied ("VWL2") when it is 0;
    // a "VWL3" log of another snapshot is refused, so no batch is ever appended where the
    // next open would not replay it.
    static Result<std::unique_ptr<WalWriter>> open(const std::string& path, std::uint64_t follows = 0);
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
    // The length of the log with its buffered batches.
    std::uint64_t size() const noexcept { return file_end_ + pending_.size(); }

private:
    WalWriter(int fd, std::string path, std::uint64_t size, bool framed, std::uint64_t follows);
    Status write_pending();
    Status cut_back(std::uint64_t length);
    // Stops the log after a failed sync and cuts it back to what is on stable storage.
    void stop_after_failed_sync();

    int fd_;
    std::string path_;
    std::uint64_t file_end_;     // length of the file; always a batch boundary (or 0)
    std::uint64_t synced_end_;   // the file up to here is on stable storage
    std::vector<std::uint8_t> pending_;  // whole batches (and the magic of a new file)
    bool framed_;  // false: a "VWL1" log, whose batches carry no checksums
    bool stopped_ = false;
    bool failed_sync_ = false;  // stopped by a failed sync (else by a failed cut-back)
};

struct WalReplay {
    std::uint64_t operations = 0;  // operations replayed
    std::uint64_t valid_end = 0;   // file offset after the last complete batch (0: no header)
    std::uint64_t file_size = 0;
    bool checksummed = false;      // a "VWL2" or "VWL3" log
    std::uint64_t batches = 0;     // batches replayed
    // The offset of a complete batch that failed its checksum or could not be decoded, when
    // the replay was asked to stop there.
    std::optional<std::uint64_t> damaged_at;
};

// Reads every complete batch of the log at `path` and hands each to `apply`, in order (the
// caller has decided from read_wal_head that the log follows its snapshot). A missing or
// empty log, or one whose header was cut short, replays nothing; a torn last batch (or a length running past the end
// of the file) ends the replay; a batch that fails its checksum, or any fault inside a
// complete batch, fails it (the checksum failure naming the file and the batch's offset).
// With `stop_at_damage` such a batch ends the replay instead, and `damaged_at` says where:
// what comes before it is the sound prefix.
Result<WalReplay> replay_wal_file(const std::string& path, std::uint64_t dimension,
                                  const std::function<void(WalBatch&&)>& apply, bool stop_at_damage = false);

}  // namespace corvasta
