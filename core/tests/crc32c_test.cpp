// The checksum of every file: known values, the same value at every kernel level and
// whatever the split into pieces.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "base/crc32c.h"

namespace corvasta {
namespace {

// Runs each known vector at each kernel level the machine supports, so a wrong fast kernel shows
// up against fixed values as well as against the portable code.
TEST(Crc32c, KnownValuesAtEveryLevel) {
    struct Case {
        std::string bytes;
        std::uint32_t crc;
    };
    const Case cases[] = {
        {"", 0x00000000u},
        {"a", 0xC1D04330u},
        {"123456789", 0xE3069283u},
        {std::string(32, '\0'), 0x8A9136AAu},
        {std::string(32, '\xFF'), 0x62A8AB43u},
    };
    for (const cpu::Level level : cpu::supported_levels()) {
        cpu::cap_level(level);
        for (const auto& c : cases) {
            EXPECT_EQ(crc32c(c.bytes.data(), c.bytes.size()), c.crc) << cpu::name(level) << " " << c.bytes.size();
        }
    }
    // The cap outlives the loop, so the best level is set back here; otherwise the code run next
    // would stay on the last level tried.
    cpu::cap_level(cpu::best_level());
}

TEST(Crc32c, PiecesAndLevelsAgreeWithTheTables) {
    std::mt19937 rng(7);
    // The largest offset and size below, 7 + 50000, just fit in these bytes.
    std::vector<std::uint8_t> bytes(50007);  // past the three 4 KiB lanes of the long path
    for (auto& b : bytes) b = static_cast<std::uint8_t>(rng());
    for (const std::size_t offset : {0u, 1u, 3u, 7u}) {
        // 12287, 12288 and 12289 sit around three lanes of 4096 bytes, where the long path begins
        // or leaves a remainder.
        for (const std::size_t size : {0u, 1u, 7u, 8u, 9u, 63u, 4000u, 12287u, 12288u, 12289u, 24576u, 50000u}) {
            const std::uint8_t* p = bytes.data() + offset;
            const std::uint32_t want = crc32c_extend_portable(0, p, size);
            for (const cpu::Level level : cpu::supported_levels()) {
                cpu::cap_level(level);
                EXPECT_EQ(crc32c(p, size), want) << cpu::name(level) << " " << offset << " " << size;
            }
            cpu::cap_level(cpu::best_level());
            // For a size of 7 the cuts are 0, 2 and 7. An empty first or last piece must leave the
            // sum unchanged.
            for (const std::size_t cut : {std::size_t{0}, size / 3, size}) {
                EXPECT_EQ(crc32c_extend(crc32c(p, cut), p + cut, size - cut), want) << offset << " " << size << " " << cut;
            }
        }
    }
}

}  // namespace
}  // namespace corvasta
