/*
 * Turns batches of record changes into checksummed log bytes and back, appends them to a log file
 * and replays them in order. On the way out a batch is encoded to a payload, framed, queued in
 * `pending_` and written once the queue is large enough or a sync is asked for. `file_end_` marks
 * the last batch boundary in the file and `synced_end_` the part known to be on stable storage;
 * failed writes and syncs cut the file back to one of them. On the way in the header is parsed
 * first, because it decides how long each batch's frame is.
 */
#include "storage/wal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/crc32c.h"
#include "storage/byte_io.h"
#include "storage/encoding.h"
#include "storage/file_system.h"

namespace corvasta {

RecordKeyView wal_op_key(const WalOp& op) {
    return std::visit(
        [](const auto& o) -> RecordKeyView {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, WalUpsert>) {
                return o.record.key_view();
            } else {
                // An upsert keeps its key inside the record; the other three operations carry `ns`
                // and `id` themselves, so one branch serves them all.
                return {o.ns, o.id};
            }
        },
        op);
}

namespace {

Status encode_op(ByteSink& s, const WalOp& op) {
    // The tag comes from the position in the variant: WalUpsert is stored as 1 and WalSetTtl as 4.
    // decode_op matches these numbers literally, so reordering WalOp or inserting an alternative
    // before the end would make existing logs decode as the wrong operations.
    CV_TRY(write_u8(s, static_cast<std::uint8_t>(op.index() + 1)));
    return std::visit(
        [&](const auto& o) -> Status {
            using T = std::decay_t<decltype(o)>;
            if constexpr (std::is_same_v<T, WalUpsert>) {
                return write_record(s, o.record);
            } else if constexpr (std::is_same_v<T, WalDelete>) {
                CV_TRY(write_string(s, o.ns));
                return write_string(s, o.id);
            } else if constexpr (std::is_same_v<T, WalUpdateMetadata>) {
                CV_TRY(write_string(s, o.ns));
                CV_TRY(write_string(s, o.id));
                return write_metadata_map(s, o.metadata);
            } else {
                CV_TRY(write_string(s, o.ns));
                CV_TRY(write_string(s, o.id));
                return write_expiry(s, o.expires_at);
            }
        },
        op);
}

// Reads the fields in exactly the order encode_op wrote them, since nothing in the bytes marks
// where a field starts. `dimension` matters to upserts alone, the one operation that carries a
// whole record.
Result<WalOp> decode_op(ByteSource& src, std::uint64_t dimension) {
    CV_ASSIGN(const std::uint8_t tag, read_u8(src));
    switch (tag) {
        case 1: {
            CV_ASSIGN(Record r, read_record(src, 7, dimension, "wal record"));
            return WalOp(WalUpsert{std::move(r)});
        }
        case 2: {
            WalDelete d;
            CV_ASSIGN(d.ns, read_string(src));
            CV_ASSIGN(d.id, read_string(src));
            return WalOp(std::move(d));
        }
        case 3: {
            WalUpdateMetadata u;
            CV_ASSIGN(u.ns, read_string(src));
            CV_ASSIGN(u.id, read_string(src));
            CV_ASSIGN(u.metadata, read_metadata_map(src));
            return WalOp(std::move(u));
        }
        case 4: {
            WalSetTtl t;
            CV_ASSIGN(t.ns, read_string(src));
            CV_ASSIGN(t.id, read_string(src));
            CV_ASSIGN(t.expires_at, read_expiry(src));
            return WalOp(std::move(t));
        }
        default:
            // An operation stores no length of its own, so an unknown one cannot be skipped and
            // the rest of the payload is unreadable.
            return CorvastaError::invalid_format("unknown WAL op tag " + std::to_string(tag));
    }
}

// What a log's first bytes (`got` of them, up to kWalTiedHeaderBytes) say.
struct ParsedHead {
    WalHead head;
    std::size_t bytes = 0;  // the header's length (0 for an empty log)
    bool framed = true;     // batches carry checksums
};

Result<ParsedHead> parse_head(const std::uint8_t* bytes, std::size_t got, const std::string& path) {
    ParsedHead out;
    if (got < sizeof kWalMagic) return out;  // a torn header: nothing was ever logged after it
    if (std::memcmp(bytes, kWalMagicTied, sizeof kWalMagicTied) == 0) {
        // A "VWL3" file of 10 bytes, for example, comes back as Empty rather than as an error, and
        // WalWriter::open then starts it afresh.
        if (got < kWalTiedHeaderBytes) return out;  // cut short while the log was started
        std::uint8_t want[kWalTiedHeaderBytes];
        std::uint64_t follows;
        std::memcpy(&follows, bytes + sizeof kWalMagicTied, sizeof follows);
        // The header is rebuilt from the id just read and all 16 bytes are compared, which checks
        // the stored checksum without a second copy of the layout here.
        tied_wal_header(follows, want);
        if (std::memcmp(want, bytes, kWalTiedHeaderBytes) != 0) {
            return CorvastaError::invalid_format("WAL header fails its checksum").with_context(path);
        }
        out.head = {WalHead::Kind::Tied, follows};
        out.bytes = kWalTiedHeaderBytes;
        return out;
    }
    const bool v2 = std::memcmp(bytes, kWalMagic, sizeof kWalMagic) == 0;
    if (!v2 && std::memcmp(bytes, kWalMagicV1, sizeof kWalMagicV1) != 0) {
        return CorvastaError::invalid_format("invalid WAL header");
    }
    out.head.kind = WalHead::Kind::Untied;
    // Both untied magics are four bytes long, so this length holds for "VWL1" as well.
    out.bytes = sizeof kWalMagic;
    out.framed = v2;
    return out;
}

// Reads the header of an open log file from its start, and no byte past it.
Result<ParsedHead> read_head(ByteSource& src, const std::string& path) {
    std::uint8_t bytes[kWalTiedHeaderBytes];
    // Returns the bytes held in total, not those just added: the second call below starts at 4 and
    // gives up to 16, the count parse_head expects.
    const auto fill = [&](std::size_t from, std::size_t to) -> Result<std::size_t> {
        std::size_t got = from;
        while (got < to) {
            CV_ASSIGN(const std::size_t n, src.read_some(bytes + got, to - got));
            if (n == 0) break;
            got += n;
        }
        return got;
    };
    CV_ASSIGN(std::size_t got, fill(0, sizeof kWalMagic));
    // In an untied log the first batch starts right after the four magic bytes, so the other
    // twelve are taken from the source only once the magic shows that they belong to the header.
    if (got == sizeof kWalMagic && std::memcmp(bytes, kWalMagicTied, sizeof kWalMagicTied) == 0) {
        CV_ASSIGN(got, fill(got, kWalTiedHeaderBytes));
    }
    return parse_head(bytes, got, path);
}

std::string hex_id(std::uint64_t id) {
    // Room for "0x", sixteen hex digits and the closing zero byte.
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
    return text;
}

}  // namespace

// Bytes 0-3 hold the magic, 4-11 the snapshot id and 12-15 the checksum of the first twelve.
// parse_head calls this too, so a change here changes what is accepted as well as what is written.
void tied_wal_header(std::uint64_t snapshot_id, std::uint8_t out[kWalTiedHeaderBytes]) {
    std::memcpy(out, kWalMagicTied, sizeof kWalMagicTied);
    std::memcpy(out + sizeof kWalMagicTied, &snapshot_id, sizeof snapshot_id);
    const std::uint32_t crc = crc32c(out, sizeof kWalMagicTied + sizeof snapshot_id);
    std::memcpy(out + sizeof kWalMagicTied + sizeof snapshot_id, &crc, sizeof crc);
}

Result<WalHead> read_wal_head(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return WalHead{};
        return CorvastaError::io_errno(errno);
    }
    std::uint8_t bytes[kWalTiedHeaderBytes];
    // For an untied log this may also pick up the start of the first batch, which parse_head
    // ignores.
    const long got = ::pread(fd, bytes, sizeof bytes, 0);
    // Kept before the close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (got < 0) return CorvastaError::io_errno(err);
    CV_ASSIGN(const ParsedHead parsed, parse_head(bytes, static_cast<std::size_t>(got), path));
    return parsed.head;
}

CorvastaError foreign_log_error(const std::string& log, std::uint64_t follows, std::uint64_t snapshot_id) {
    return CorvastaError::invalid_format("the log '" + log + "' follows snapshot " + hex_id(follows) +
                                         ", not this database's snapshot " + hex_id(snapshot_id) +
                                         "; it belongs to another database or an older copy of this one");
}

Status encode_wal_payload(const WalBatch& batch, std::vector<std::uint8_t>& out) {
    VectorSink sink;
    CV_TRY(write_len(sink, batch.size()));
    for (const auto& op : batch) CV_TRY(encode_op(sink, op));
    // `out` is replaced only after every operation has been encoded, so a failure leaves the
    // caller's buffer as it was.
    out = sink.take();
    return {};
}

Result<WalBatch> decode_wal_payload(const std::uint8_t* data, std::size_t size,
                                    std::uint64_t dimension) {
    MemorySource src(data, size);
    CV_ASSIGN(const std::uint32_t count, read_u32(src));
    // Checked before the reserve, so a wrong count cannot ask for a huge allocation: a 10-byte
    // payload has 6 bytes after its count, and a count of 7 is refused.
    if (count > src.remaining()) return CorvastaError::unexpected_eof();  // each op has a tag byte
    WalBatch batch;
    batch.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        CV_ASSIGN(WalOp op, decode_op(src, dimension));
        batch.push_back(std::move(op));
    }
    return batch;
}

// --- WalWriter ------------------------------------------------------------------------------

void frame_wal_batch(std::uint32_t length, const std::uint8_t* payload, std::uint8_t out[kWalFrameBytes]) {
    std::memcpy(out, &length, 4);
    const std::uint32_t payload_crc = crc32c(payload, length);
    std::memcpy(out + 4, &payload_crc, 4);
    // The length has a checksum of its own so that replay can tell a damaged length, which is an
    // error, from a sound one that runs past the end of the file, which is a torn tail.
    const std::uint32_t header_crc = crc32c(out, 8);
    std::memcpy(out + 8, &header_crc, 4);
}

Result<std::unique_ptr<WalWriter>> WalWriter::open(const std::string& path, std::uint64_t follows) {
    // With O_APPEND each write lands at the current end of the file, so after a truncate the next
    // batch follows the cut without a seek.
    const int fd = fs::file_system().open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return CorvastaError::io_errno(errno);
    // Until the WalWriter exists nothing else owns `fd`, so the error paths that follow must close
    // it.
    const auto fail = [fd](CorvastaError err) -> Result<std::unique_ptr<WalWriter>> {
        fs::file_system().close(fd);
        return err;
    };
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(CorvastaError::io_errno(errno));
    // A log begun by an older writer goes on in its own framing until compaction ends it.
    bool framed = true;
    std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > 0) {
        // `fd` is write-only, so the header is read through a second descriptor.
        const int rfd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (rfd < 0) return fail(CorvastaError::io_errno(errno));
        std::uint8_t bytes[kWalTiedHeaderBytes];
        const long got = ::pread(rfd, bytes, sizeof bytes, 0);
        ::close(rfd);
        if (got < 0) return fail(CorvastaError::io_errno(errno));
        Result<ParsedHead> parsed = parse_head(bytes, static_cast<std::size_t>(got), path);
        if (!parsed.ok()) return fail(std::move(parsed).error());
        // An untied log names no snapshot, so it is accepted whatever `follows` is.
        if (parsed->head.kind == WalHead::Kind::Tied && parsed->head.follows != follows) {
            return fail(foreign_log_error(path, parsed->head.follows, follows));
        }
        if (parsed->head.kind == WalHead::Kind::Empty) {
            // A header cut short: the log starts again from nothing.
            if (fs::file_system().truncate(fd, 0) != 0) return fail(CorvastaError::io_errno(errno));
            // A size of 0 makes the constructor queue a new header.
            size = 0;
        }
        framed = parsed->framed;
    }
    return std::unique_ptr<WalWriter>(new WalWriter(fd, path, size, framed, follows));
}

// What the file holds when it is opened counts as on stable storage: it was synced by the
// handle that wrote it, or by the open that cut its torn tail off.
WalWriter::WalWriter(int fd, std::string path, std::uint64_t size, bool framed, std::uint64_t follows)
    : fd_(fd), path_(std::move(path)), file_end_(size), synced_end_(size), framed_(framed) {
    pending_.reserve(kWalWriteBuffer);
    // A log that already has content has its header too; a second one would be read as a batch
    // frame.
    if (size != 0) return;
    if (follows != 0) {
        std::uint8_t head[kWalTiedHeaderBytes];
        tied_wal_header(follows, head);
        // The header is queued, not written: a new file stays empty until the first write, while
        // size() already reports 16.
        pending_.insert(pending_.end(), head, head + sizeof head);
    } else {
        pending_.insert(pending_.end(), kWalMagic, kWalMagic + sizeof kWalMagic);
    }
}

WalWriter::~WalWriter() {
    // An error has nowhere to go from a destructor, and nothing is synced here: a caller that
    // needs the batches on stable storage must call sync() first.
    if (!stopped_) (void)flush();
    fs::file_system().close(fd_);
}

CorvastaError WalWriter::stop_error() const {
    return CorvastaError::io("write-ahead log " + path_ + " takes no more writes after a failed " +
                             (failed_sync_ ? "sync" : "write") +
                             "; flush or close the database to write a snapshot from memory and start a "
                             "new log (compact does the same)");
}

// Callers pass `file_end_` or `synced_end_`, so the synced part is not shortened. If the truncate
// fails, the file may end inside a batch, and the log stops because anything appended there would
// be unreadable.
Status WalWriter::cut_back(std::uint64_t length) {
    if (fs::file_system().truncate(fd_, length) != 0) {
        stopped_ = true;
        return CorvastaError::io_errno(errno);
    }
    file_end_ = length;
    return {};
}

void WalWriter::stop_after_failed_sync() {
    stopped_ = true;
    failed_sync_ = true;
    // From here size() counts the file alone. For a new log whose first sync fails, `synced_end_`
    // is 0, so the header is cut off as well and the file reads as Empty.
    pending_.clear();
    // Past the last successful sync the file may hold batches whose pages the system dropped:
    // only the part known to be on stable storage stays, and the cut is synced so that a
    // power loss cannot bring back a tail with holes in it. The batches cut off are in memory
    // and reach the snapshot that restarts the log.
    if (cut_back(synced_end_).ok()) (void)fs::file_system().sync(fd_, true);
}

// Writes the whole queue or, as far as the file is concerned, nothing. With `file_end_` at 1000
// and 300 bytes queued, a failure after 120 bytes truncates the file to 1000 and leaves all 300
// queued, so a later call can write them again from the start.
Status WalWriter::write_pending() {
    std::size_t done = 0;
    while (done < pending_.size()) {
        const long put = fs::file_system().write(fd_, pending_.data() + done, pending_.size() - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            // Taken before cut_back, whose own system call may change errno.
            const CorvastaError err = CorvastaError::io_errno(errno);
            // Part of the buffer may have reached the file: cut it back to the last boundary.
            (void)cut_back(file_end_);
            return err;
        }
        done += static_cast<std::size_t>(put);
    }
    // Moved only once the whole queue is out, so it stays on a batch boundary.
    file_end_ += pending_.size();
    pending_.clear();
    return {};
}

Status WalWriter::append(const std::vector<std::uint8_t>& payload, bool sync) {
    if (stopped_) return stop_error();
    CV_ASSIGN(const std::uint32_t length, u32_from_usize(payload.size()));
    // Where this batch begins in the queue, behind a new file's header and any batches still
    // waiting.
    const std::size_t before = pending_.size();
    std::uint8_t frame[kWalFrameBytes];
    if (framed_) {
        frame_wal_batch(length, payload.data(), frame);
    } else {
        std::memcpy(frame, &length, 4);
    }
    pending_.insert(pending_.end(), frame, frame + (framed_ ? kWalFrameBytes : 4));
    pending_.insert(pending_.end(), payload.begin(), payload.end());
    // Success here means queued in memory, no more. With 65000 bytes waiting, a 600-byte payload
    // and its 12-byte frame bring the queue to 65612, past the limit, and everything is written.
    if (!sync && pending_.size() < kWalWriteBuffer) return {};

    if (Status st = write_pending(); !st.ok()) {
        // Earlier buffered batches stay queued for the next write; this one is dropped.
        pending_.resize(before);
        // A failed write leaves the log usable as long as the cut-back worked; otherwise
        // `stopped_` is set and the next append is refused.
        return st;
    }
    if (sync) {
        if (fs::file_system().sync(fd_, true) != 0) {
            const CorvastaError err = CorvastaError::io_errno(errno);
            // The batch is reported as failed, so it must not come back at the next replay.
            stop_after_failed_sync();
            return err;
        }
        // The sync covers the whole file, so earlier batches that were written without one count
        // as stable too.
        synced_end_ = file_end_;
    }
    return {};
}

// Leaves `synced_end_` alone: the bytes have reached the file but may still be lost with the
// power.
Status WalWriter::flush() {
    if (stopped_) return stop_error();
    if (pending_.empty()) return {};
    return write_pending();
}

Status WalWriter::sync() {
    if (stopped_) return stop_error();
    if (Status st = flush(); !st.ok()) {
        // Batches acknowledged before did not reach the file: the log can no longer hold them.
        stop_after_failed_sync();
        return st;
    }
    // Runs even when nothing was queued, because append may have written a full buffer earlier
    // without syncing it.
    if (fs::file_system().sync(fd_, true) != 0) {
        const CorvastaError err = CorvastaError::io_errno(errno);
        stop_after_failed_sync();
        return err;
    }
    synced_end_ = file_end_;
    return {};
}

// --- replay ---------------------------------------------------------------------------------

Result<WalReplay> replay_wal_file(const std::string& path, std::uint64_t dimension,
                                  const std::function<void(WalBatch&&)>& apply, bool stop_at_damage) {
    WalReplay out;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return out;
        return CorvastaError::io_errno(errno);
    }
    if (st.st_size == 0) return out;
    CV_ASSIGN(auto src, FileSource::open(path, kWalReadBuffer));
    out.file_size = src->size();
    CV_ASSIGN(const ParsedHead head, read_head(*src, path));
    if (head.head.kind == WalHead::Kind::Empty) return out;
    const bool framed = head.framed;
    out.checksummed = framed;
    // Starts behind the header and moves past each batch once it has decoded. With a 16-byte
    // header and one 100-byte payload it ends at 128; if `file_size` is 150, the last 22 bytes are
    // a torn tail.
    out.valid_end = head.bytes;
    const std::size_t frame_bytes = framed ? kWalFrameBytes : 4;
    // A batch whose bytes are all there but fail their checksum: not replayed, and the open
    // fails naming where (or, to repair, the replay stops before it).
    const auto damaged = [&](const char* what) -> Result<WalReplay> {
        // `valid_end` has not moved past the batch being read, so it is the offset where that
        // batch starts.
        out.damaged_at = out.valid_end;
        if (stop_at_damage) return out;
        return CorvastaError::invalid_format("WAL batch at offset " + std::to_string(out.valid_end) + " " + what)
            .with_context(path);
    };
    std::vector<std::uint8_t> payload;
    for (;;) {
        std::uint8_t frame[kWalFrameBytes];
        CV_ASSIGN(const std::size_t n, src->read_some(frame, frame_bytes));
        if (n < frame_bytes) break;  // clean end, or a torn frame
        std::uint32_t length;
        std::memcpy(&length, frame, sizeof length);
        if (framed) {
            std::uint32_t header_crc;
            std::memcpy(&header_crc, frame + 8, sizeof header_crc);
            // Must come before the length is used below: a damaged length could otherwise look
            // like a torn tail and quietly end the replay.
            if (crc32c(frame, 8) != header_crc) return damaged("has a damaged header");
        }
        // A length running past the end of the file is a torn tail, never an allocation.
        if (length > src->remaining()) break;
        payload.resize(length);
        CV_ASSIGN(const std::size_t m, src->read_some(payload.data(), length));
        if (m < length) break;
        if (framed) {
            std::uint32_t payload_crc;
            std::memcpy(&payload_crc, frame + 4, sizeof payload_crc);
            if (crc32c(payload.data(), length) != payload_crc) return damaged("fails its checksum");
        }
        // A payload opens with its 4-byte operation count, so anything shorter cannot be a batch,
        // even if its checksum matches.
        if (length < 4) {
            if (stop_at_damage) return damaged("");
            return CorvastaError::unexpected_eof();
        }
        Result<WalBatch> batch = decode_wal_payload(payload.data(), payload.size(), dimension);
        if (!batch.ok()) {
            // The empty text is never shown, since with `stop_at_damage` the helper returns `out`
            // before building a message. Without it the decoder's own error is passed on.
            if (stop_at_damage) return damaged("");
            return std::move(batch).error();
        }
        // Counted first, because `apply` is handed the batch by move.
        out.operations += batch->size();
        ++out.batches;
        out.valid_end += frame_bytes + static_cast<std::uint64_t>(length);
        // Batches are applied as they are read, so when a later one fails the replay, those before
        // it have already reached the caller's state.
        apply(std::move(*batch));
    }
    return out;
}

}  // namespace corvasta
