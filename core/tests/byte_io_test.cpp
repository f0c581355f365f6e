#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/crc32c.h"
#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::TempDir;

std::vector<std::uint8_t> random_bytes(std::size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

// Requests of every kind against buffers of every size: small ones served from the buffer,
// large ones read past it into the caller's memory, ones that straddle the two and one that
// runs past the end. Whatever path a byte takes, it arrives in order, remaining() counts it
// once, and the running checksum covers it exactly once.
TEST(FileSource, ReadsOfEverySizeDeliverTheFileInOrderAndSumIt) {
    TempDir dir;
    const std::string path = dir.file("bytes");
    const auto file = random_bytes(3 * 65536 + 12345, 7);
    testing::write_file_bytes(path, file);
    const std::vector<std::size_t> pattern = {6, 65540, 65540, 1, 200000, 3, 65536, 70000};
    for (const std::size_t buffer : {std::size_t{7}, std::size_t{4096}, std::size_t{65536}, std::size_t{262144}}) {
        SCOPED_TRACE(buffer);
        auto src = std::move(FileSource::open(path, buffer)).value();
        src->sum_reads();
        std::vector<std::uint8_t> got;
        for (const std::size_t n : pattern) {
            std::vector<std::uint8_t> part(n);
            auto r = src->read_some(part.data(), n);
            ASSERT_TRUE(r.ok());
            ASSERT_LE(*r, n);
            if (got.size() + n <= file.size()) {
                ASSERT_EQ(*r, n);
            }
            got.insert(got.end(), part.begin(), part.begin() + static_cast<long>(*r));
            ASSERT_EQ(src->remaining(), file.size() - got.size());
        }
        EXPECT_EQ(got, file);
        EXPECT_EQ(src->crc_of_reads(), crc32c(file));
        std::uint8_t byte;
        EXPECT_FALSE(src->read(&byte, 1).ok());
    }
}

// An exact read that asks for more than is left fails; skip_to_end() takes whatever is left
// into the checksum, from anywhere in the file, so the sum is the whole file's.
TEST(FileSource, ShortReadsFailAndSkipToEndCompletesTheSum) {
    TempDir dir;
    const std::string path = dir.file("bytes");
    const auto file = random_bytes(150000, 8);
    testing::write_file_bytes(path, file);
    for (const std::size_t first : {std::size_t{0}, std::size_t{10}, std::size_t{100000}, file.size()}) {
        SCOPED_TRACE(first);
        auto src = std::move(FileSource::open(path, 4096)).value();
        src->sum_reads();
        std::vector<std::uint8_t> part(first);
        ASSERT_TRUE(src->read(part.data(), first).ok());
        EXPECT_TRUE(std::equal(part.begin(), part.end(), file.begin()));
        ASSERT_TRUE(src->skip_to_end().ok());
        EXPECT_EQ(src->remaining(), 0u);
        EXPECT_EQ(src->crc_of_reads(), crc32c(file));
    }
    auto src = std::move(FileSource::open(path, 4096)).value();
    std::vector<std::uint8_t> all(file.size() + 1);
    EXPECT_FALSE(src->read(all.data(), all.size()).ok());
}

// A checked stream read from a file (its blocks come straight into the reader's block) gives
// back what was written, under buffers smaller and larger than a block.
TEST(CheckedSource, StreamsFromAFileUnderEveryBufferSize) {
    TempDir dir;
    const std::string path = dir.file("stream");
    const auto body = random_bytes(4 * kCheckedBlock + 999, 9);
    const std::uint8_t head[2] = {'h', 'd'};
    {
        auto sink = std::move(FileSink::create(path, 8192)).value();
        ASSERT_TRUE(sink->write(head, sizeof head).ok());
        CheckedSink checked(*sink, head);
        ASSERT_TRUE(checked.write(body.data(), body.size()).ok());
        ASSERT_TRUE(checked.finish().ok());
        ASSERT_TRUE(sink->flush().ok());
    }
    for (const std::size_t buffer : {std::size_t{64}, std::size_t{65536}, std::size_t{262144}}) {
        SCOPED_TRACE(buffer);
        auto src = std::move(FileSource::open(path, buffer)).value();
        std::uint8_t h[2];
        ASSERT_TRUE(src->read(h, sizeof h).ok());
        CheckedSource checked(*src, head, sizeof head, "stream");
        std::vector<std::uint8_t> got(body.size());
        for (std::size_t at = 0; at < got.size(); at += 1000) {
            ASSERT_TRUE(checked.read(got.data() + at, std::min<std::size_t>(1000, got.size() - at)).ok());
        }
        EXPECT_EQ(got, body);
        EXPECT_TRUE(checked.at_end());
    }
}

}  // namespace
}  // namespace corvasta
