// Block-checksummed byte streams: the framing of every file format that carries checksums.
//
// The stream is cut into blocks of kCheckedBlock bytes (the last one shorter, and absent when
// the stream ends on a block boundary), each followed by its u32 CRC-32C. The first block's
// checksum also covers the bytes of the file before the stream (its magic and version), so a
// damaged header is caught as well. A reader verifies each block before it hands out any of
// its bytes, so nothing damaged is ever parsed, and a failure names the block's file offset.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "storage/byte_io.h"

namespace corvasta {

inline constexpr std::size_t kCheckedBlock = 65536;

// Writes through to `inner`, checksumming. finish() writes the last block; the caller then
// flushes or syncs `inner` as it would have.
class CheckedSink final : public ByteSink {
public:
    // `prefix`: the bytes already written to `inner` that the first checksum covers.
    CheckedSink(ByteSink& inner, std::span<const std::uint8_t> prefix);
    Status finish();
    Status flush() override { return {}; }

protected:
    Status write_slow(const std::uint8_t* src, std::size_t n) override;

private:
    Status emit();
    ByteSink& inner_;
    std::uint32_t seed_;
    std::vector<std::uint8_t> block_;
};

// Reads a stream written by CheckedSink from `inner`, which stands at its start.
class CheckedSource final : public ByteSource {
public:
    // `prefix` as for the sink; `start` is the file offset of the stream, for messages;
    // `what` names the file in them.
    CheckedSource(ByteSource& inner, std::span<const std::uint8_t> prefix, std::uint64_t start, std::string what);
    std::uint64_t remaining() const override;
    // Whether every byte of the stream has been read (trailing bytes after the last block
    // are a fault like any other).
    bool at_end() const { return cur_ == end_ && inner_.remaining() == 0; }

protected:
    Status refill() override;

private:
    ByteSource& inner_;
    std::uint32_t seed_;
    std::uint64_t offset_;  // file offset of the next block
    std::string what_;
    std::vector<std::uint8_t> block_;
};

// Overwrites the first `bytes.size()` bytes of the checked stream that begins at file offset
// `start` of the file at `path` (the first `start` bytes being the prefix its first checksum
// covers) with `bytes`, and that block's checksum, in place; not synced. False, with the file
// untouched, when its first block is shorter than `bytes`, cut short or fails its checksum.
Result<bool> rewrite_stream_start(const std::string& path, std::size_t start, std::span<const std::uint8_t> bytes);

// The CRC-32C of a whole file's contents.
Result<std::uint32_t> file_crc32c(const std::string& path);

// Small files read whole (the quantizer parameters) carry one checksum at their end instead;
// the high bit of their first byte (the method tag) marks it, so files without one are still
// read. seal() sets the mark and appends the checksum; unseal() verifies and strips both, and
// hands an unmarked file back as it is.
inline constexpr std::uint8_t kSealedTagBit = 0x80;
std::vector<std::uint8_t> seal(std::vector<std::uint8_t> bytes);
Result<std::vector<std::uint8_t>> unseal(std::vector<std::uint8_t> bytes);

}  // namespace corvasta
