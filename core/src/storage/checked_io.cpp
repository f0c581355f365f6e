/*
 * Guards byte streams with CRC32C checksums. CheckedSink cuts what it is given into blocks of up
 * to kCheckedBlock bytes, each followed by its four-byte checksum, and CheckedSource verifies a
 * block before handing out its bytes. Both must be given the same prefix, whose checksum seeds
 * that of the first block and so ties the stream to what precedes it. rewrite_stream_start()
 * changes the beginning of such a stream in place, while seal() and unseal() protect a single byte
 * string with a tag bit and one checksum.
 */
#include "storage/checked_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/crc32c.h"
#include "storage/file_system.h"

namespace corvasta {

CheckedSink::CheckedSink(ByteSink& inner, std::span<const std::uint8_t> prefix)
    : inner_(inner), seed_(crc32c(prefix)), block_(kCheckedBlock) {
    cur_ = block_.data();
    end_ = block_.data() + block_.size();
}

Status CheckedSink::emit() {
    const auto n = static_cast<std::size_t>(cur_ - block_.data());
    // With nothing pending no block is written, so an empty stream has no bytes and a repeated
    // finish() adds no bare checksum.
    if (n == 0) return {};
    const std::uint32_t crc = crc32c_extend(seed_, block_.data(), n);
    // Only the first block is chained to the prefix; later ones start from 0, as in
    // CheckedSource::refill().
    seed_ = 0;
    CV_TRY(inner_.write(block_.data(), n));
    CV_TRY(inner_.write(&crc, sizeof crc));
    cur_ = block_.data();
    return {};
}

Status CheckedSink::write_slow(const std::uint8_t* src, std::size_t n) {
    while (n > 0) {
        // A full block waits until another byte arrives, so a stream of exactly kCheckedBlock
        // bytes is written as one block, by finish().
        if (cur_ == end_) CV_TRY(emit());
        const std::size_t take = std::min(n, static_cast<std::size_t>(end_ - cur_));
        std::memcpy(cur_, src, take);
        cur_ += take;
        src += take;
        n -= take;
    }
    return {};
}

// Writes the last block, usually a short one. Without this call its bytes would not reach inner_,
// which is not flushed here.
Status CheckedSink::finish() { return emit(); }

CheckedSource::CheckedSource(ByteSource& inner, std::span<const std::uint8_t> prefix, std::uint64_t start,
                             std::string what)
    : inner_(inner), seed_(crc32c(prefix)), offset_(start), what_(std::move(what)) {}

// Checksums still to come from inner_ are counted too, so this is an upper bound and not the exact
// number of data bytes.
std::uint64_t CheckedSource::remaining() const {
    return static_cast<std::uint64_t>(end_ - cur_) + inner_.remaining();
}

Status CheckedSource::refill() {
    block_.resize(kCheckedBlock + sizeof(std::uint32_t));
    // read_some() returns less than asked only at the end, so a short read can only be the last
    // block, and its checksum is the final four bytes.
    CV_ASSIGN(const std::size_t got, inner_.read_some(block_.data(), block_.size()));
    // The window stays empty until the checksum has matched, so bytes of a failed block are not
    // handed out.
    cur_ = end_ = block_.data();
    if (got == 0) return {};
    const auto fail = [&](const std::string& why) {
        return CorvastaError::invalid_format("block at offset " + std::to_string(offset_) + " " + why)
            .with_context(what_);
    };
    // Four bytes or fewer cannot hold a checksum and at least one data byte.
    if (got <= sizeof(std::uint32_t)) return fail("is cut short");
    const std::size_t n = got - sizeof(std::uint32_t);
    std::uint32_t stored;
    std::memcpy(&stored, block_.data() + n, sizeof stored);
    if (crc32c_extend(seed_, block_.data(), n) != stored) return fail("fails its checksum");
    seed_ = 0;
    // Counts the checksum as well, so an error names the block's position in the underlying
    // stream.
    offset_ += got;
    end_ = block_.data() + n;
    return {};
}

Result<bool> rewrite_stream_start(const std::string& path, std::size_t start, std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> block;
    {
        CV_ASSIGN(auto src, FileSource::open(path, kCheckedBlock + sizeof(std::uint32_t)));
        if (src->size() < start) return false;
        std::vector<std::uint8_t> prefix(start);
        CV_TRY(src->read(prefix.data(), prefix.size()));
        // The first block: up to kCheckedBlock bytes, then its checksum.
        const std::uint64_t stream = src->size() - start;
        if (stream < bytes.size() + sizeof(std::uint32_t)) return false;
        // A stream of 104 bytes, if shorter than a full block, has 100 bytes of data before its
        // checksum.
        block.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kCheckedBlock, stream - sizeof(std::uint32_t))));
        CV_TRY(src->read(block.data(), block.size()));
        std::uint32_t stored;
        CV_TRY(src->read(&stored, sizeof stored));
        const std::uint32_t seed = crc32c(prefix.data(), prefix.size());
        // The old contents must match before they are changed: a new checksum over a damaged block
        // would make the damage look valid. The file is still untouched here.
        if (crc32c_extend(seed, block.data(), block.size()) != stored) return false;
        std::memcpy(block.data(), bytes.data(), bytes.size());
        const std::uint32_t crc = crc32c_extend(seed, block.data(), block.size());
        const auto* c = reinterpret_cast<const std::uint8_t*>(&crc);
        block.insert(block.end(), c, c + sizeof crc);
    }
    fs::FileSystem& files = fs::file_system();
    // Opened without O_TRUNC, because everything after the first block has to stay. The block
    // keeps its length, so later blocks do not move.
    const int fd = files.open(path.c_str(), O_WRONLY | O_CLOEXEC, 0);
    if (fd < 0) return CorvastaError::io_errno(errno);
    Status st;
    if (::lseek(fd, static_cast<off_t>(start), SEEK_SET) < 0) st = CorvastaError::io_errno(errno);
    for (std::size_t done = 0; st.ok() && done < block.size();) {
        const long put = files.write(fd, block.data() + done, block.size() - done);
        if (put < 0) {
            if (errno != EINTR) st = CorvastaError::io_errno(errno);
            continue;
        }
        done += static_cast<std::size_t>(put);
    }
    // The file is closed whatever happened before, and a close error is reported only if there was
    // no earlier one.
    if (files.close(fd) != 0 && st.ok()) st = CorvastaError::io_errno(errno);
    CV_TRY(st);
    return true;
}

Result<std::uint32_t> file_crc32c(const std::string& path) {
    CV_ASSIGN(auto src, FileSource::open(path, kCheckedBlock));
    std::vector<std::uint8_t> buf(kCheckedBlock);
    std::uint32_t crc = 0;
    for (;;) {
        CV_ASSIGN(const std::size_t got, src->read_some(buf.data(), buf.size()));
        if (got == 0) return crc;
        // Extending piece by piece gives the same value as one pass over the whole file; an empty
        // file gives 0.
        crc = crc32c_extend(crc, buf.data(), got);
    }
}

std::vector<std::uint8_t> seal(std::vector<std::uint8_t> bytes) {
    if (bytes.empty()) return bytes;
    // The bit is set before summing, so the checksum covers it: 10 bytes become 14. The first byte
    // must not use this bit itself, since unseal() clears it.
    bytes[0] |= kSealedTagBit;
    const std::uint32_t crc = crc32c(bytes);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&crc);
    bytes.insert(bytes.end(), p, p + sizeof crc);
    return bytes;
}

Result<std::vector<std::uint8_t>> unseal(std::vector<std::uint8_t> bytes) {
    // Bytes without the tag bit are returned as they are, with no checksum to verify.
    if (bytes.empty() || (bytes[0] & kSealedTagBit) == 0) return bytes;
    if (bytes.size() < 1 + sizeof(std::uint32_t)) return CorvastaError::unexpected_eof();
    const std::size_t n = bytes.size() - sizeof(std::uint32_t);
    std::uint32_t stored;
    std::memcpy(&stored, bytes.data() + n, sizeof stored);
    // Summed with the tag bit still set, as seal() did; clearing it earlier would make every
    // sealed input fail.
    if (crc32c(bytes.data(), n) != stored) return CorvastaError::io("parameter file fails its checksum");
    bytes.resize(n);
    bytes[0] &= static_cast<std::uint8_t>(~kSealedTagBit);
    return bytes;
}

}  // namespace corvasta
