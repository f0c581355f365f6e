#include "test_support.h"

#include <fstream>
#include <iterator>

#include "base/crc32c.h"

namespace corvasta::testing {

void append_checksum(std::vector<std::uint8_t>& bytes) {
    const std::uint32_t crc = crc32c(bytes);
    const auto* p = reinterpret_cast<const std::uint8_t*>(&crc);
    bytes.insert(bytes.end(), p, p + sizeof crc);
}

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace corvasta::testing
