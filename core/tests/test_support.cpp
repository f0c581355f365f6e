/*
 * Reads and writes whole files as raw bytes without reporting failure: a file that cannot be
 * opened reads as empty, and writing replaces whatever the file held before.
 */
#include "test_support.h"

#include <fstream>
#include <iterator>

namespace corvasta::testing {

std::vector<std::uint8_t> read_file_bytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace corvasta::testing
