// CRC-32C (the Castagnoli polynomial, reflected, as iSCSI and ext4 use it): the checksum of
// every file the database writes.
//
// Computed with the processor's crc32 instruction where the kernel level allows it (x86-64
// from avx2 up, whose processors all have SSE 4.2), by slicing-by-8 tables otherwise; both
// give the same value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace corvasta {

// Extends `crc` (the value of the bytes before; 0 for none) over `size` bytes.
std::uint32_t crc32c_extend(std::uint32_t crc, const void* data, std::size_t size) noexcept;

inline std::uint32_t crc32c(const void* data, std::size_t size) noexcept { return crc32c_extend(0, data, size); }
inline std::uint32_t crc32c(std::span<const std::uint8_t> bytes) noexcept {
    return crc32c_extend(0, bytes.data(), bytes.size());
}

// The table version alone, for tests that hold the two to the same values.
std::uint32_t crc32c_extend_portable(std::uint32_t crc, const void* data, std::size_t size) noexcept;

}  // namespace corvasta
