/*
 * Exercises the binary encoding of records and their parts by writing values into a sink, reading
 * them back from a source, and comparing both the values and the raw bytes. Memory and file
 * backends run through the same read and write functions, so one set of expected bytes serves
 * both. Other cases build input by hand to reach states the writers refuse to produce, such as
 * oversized counts, repeated keys or excessive nesting. Sources are consumed front to back, so
 * reads must follow the order in which the bytes were laid down.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "storage/byte_io.h"
#include "storage/encoding.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::Bytes;
using testing::error_text;
using MV = MetadataValue;

// Fills each field that same_record compares and uses all seven metadata kinds, so a field lost in
// encoding shows up as a mismatch. Keep NaN out of it: NaN is unequal to itself, and a perfect
// round trip would then fail.
Record full_record() {
    Record r;
    r.ns = "docs";
    // Eight bytes but six characters, so a length counted in characters would cut the string
    // short.
    r.id = "r\xc3\xa9sum\xc3\xa9";
    r.vector = {0.5f, -1.25f, 3.0f};
    r.vectors = {{"image", {1, 2, 3}}, {"title", {-1, -2, -3}}};
    r.sparse = {{"apple", 1.5f}, {"zebra", -0.25f}};
    // The "empty" space has no tokens at all, which is legal, unlike a token that has no
    // components.
    r.multi_vectors = {{"colbert", {{1, 2}, {3, 4}, {5, 6}}}, {"empty", {}}};
    r.metadata = {
        {"s", MV::string("text")},
        {"i", MV::integer(std::numeric_limits<std::int64_t>::min())},
        {"f", MV::floating(-2.5)},
        {"b", MV::boolean(true)},
        {"n", MV::null()},
        {"l", MV::list({MV::integer(1), MV::list({}), MV::map({{"k", MV::boolean(false)}})})},
        {"m", MV::map({{"nested", MV::map({{"deep", MV::string("")}})}})},
    };
    r.expires_at = 1.7e9 + 0.25;
    return r;
}

// Equality is exact, floats included, because encoding must not round. A field added to Record has
// to be added here too, or its loss would go unnoticed.
bool same_record(const Record& a, const Record& b) {
    return a.ns == b.ns && a.id == b.id && a.vector == b.vector && a.vectors == b.vectors &&
           a.sparse == b.sparse && a.multi_vectors == b.multi_vectors &&
           MV::map(a.metadata) == MV::map(b.metadata) && a.expires_at == b.expires_at;
}

TEST(Encoding, RecordRoundTripsThroughMemoryAndFile) {
    const Record r = full_record();
    VectorSink sink;
    ASSERT_TRUE(write_record(sink, r).ok());
    const auto bytes = sink.take();

    MemorySource mem(bytes.data(), bytes.size());
    auto back = read_record(mem, 7, 3, "record");
    ASSERT_TRUE(back.ok()) << error_text(back);
    EXPECT_TRUE(same_record(*back, r));
    // Nothing may be left over: a reader that stopped short would still return a matching record
    // but misplace whatever follows it in a stream.
    EXPECT_EQ(mem.remaining(), 0u);

    testing::TempDir dir;
    const std::string path = dir.file("rec.bin");
    {
        auto file = FileSink::create(path, 16);  // a tiny buffer exercises every refill path
        ASSERT_TRUE(file.ok());
        ASSERT_TRUE(write_record(**file, r).ok());
        // With a 16-byte buffer the tail of the record can still be in memory, so the flush has to
        // come before the file is read back.
        ASSERT_TRUE((*file)->flush().ok());
    }
    // Identical bytes rule out the file sink, so a later mismatch points to the reading side.
    EXPECT_EQ(testing::read_file_bytes(path), bytes);
    auto src = FileSource::open(path, 7);
    ASSERT_TRUE(src.ok());
    auto from_file = read_record(**src, 7, 3, "record");
    ASSERT_TRUE(from_file.ok()) << error_text(from_file);
    EXPECT_TRUE(same_record(*from_file, r));
}

TEST(Encoding, PrimitiveLayoutsAreLittleEndianAndUnpadded) {
    VectorSink sink;
    ASSERT_TRUE(write_string(sink, "ab").ok());
    ASSERT_TRUE(write_dense_vector(sink, std::vector<float>{1.0f}).ok());
    ASSERT_TRUE(write_metadata_value(sink, MV::boolean(true)).ok());
    ASSERT_TRUE(write_metadata_value(sink, MV::integer(-2)).ok());
    ASSERT_TRUE(write_expiry(sink, std::nullopt).ok());
    ASSERT_TRUE(write_multi_vectors(sink, MultiVectors{{"s", {}}}).ok());
    // Traced in write order: the absent expiry is eight zero bytes, and the space without tokens
    // stores its name, then dimension 0, then token count 0.
    const std::vector<std::uint8_t> expected = Bytes()
                                                   .str("ab")
                                                   .vec({1.0f})
                                                   .u8(4).u8(1)
                                                   .u8(2).i64(-2)
                                                   .u64(0)
                                                   .u32(1).str("s").u32(0).u32(0)
                                                   .data();
    EXPECT_EQ(std::vector<std::uint8_t>(sink.bytes().begin(), sink.bytes().end()), expected);
}

TEST(Encoding, ReadersFollowTheStoredRules) {
    // Any non-zero bool byte reads as true; a repeated map key keeps the later value; a
    // stored expiry of -0.0 means none.
    const auto bytes = Bytes()
                           .u8(4).u8(7)
                           .u32(2).str("k").u8(2).i64(1).str("k").u8(2).i64(2)
                           .f64(-0.0)
                           .u32(2).str("t").f32(1).str("t").f32(2)
                           .data();
    MemorySource src(bytes.data(), bytes.size());
    auto b = read_metadata_value(src);
    ASSERT_TRUE(b.ok());
    EXPECT_TRUE(b->as_bool());
    auto m = read_metadata_map(src);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->size(), 1u);
    EXPECT_EQ(m->at("k").as_integer(), 2);
    // Negative zero has its sign bit set, so a check for all-zero bits would take it for a real
    // expiry; the value has to be compared as a number.
    auto e = read_expiry(src);
    ASSERT_TRUE(e.ok());
    EXPECT_FALSE(e->has_value());
    auto s = read_sparse_vector(src);
    ASSERT_TRUE(s.ok());
    // Sparse terms follow the same rule as map keys: the second "t" replaces 1 with 2.
    EXPECT_EQ(s->at("t"), 2.0f);
}

TEST(Encoding, ReadErrorsCarryTheirMessages) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Tags 0 and 8 sit just outside the valid range of 1 to 7. In the text cases, 0xE2 opens a
    // three-byte sequence that the string's end cuts off, hence "incomplete", whereas 0xFF can
    // never start one. The "ends early" case supplies four of an integer's eight bytes.
    const std::vector<Case> cases = {
        {"unknown tag", Bytes().u8(8).data(), "invalid .vdb format: unknown metadata value tag 8"},
        {"tag zero", Bytes().u8(0).data(), "invalid .vdb format: unknown metadata value tag 0"},
        {"bad utf-8", Bytes().u8(1).u32(2).u8('a').u8(0xFF).data(),
         "invalid .vdb format: invalid utf-8 string: invalid utf-8 sequence of 1 bytes from index 1"},
        {"cut utf-8", Bytes().u8(1).u32(2).u8('a').u8(0xE2).data(),
         "invalid .vdb format: invalid utf-8 string: incomplete utf-8 byte sequence from index 1"},
        {"surrogate", Bytes().u8(1).u32(3).u8(0xED).u8(0xA0).u8(0x80).data(),
         "invalid .vdb format: invalid utf-8 string: invalid utf-8 sequence of 1 bytes from index 0"},
        {"ends early", Bytes().u8(2).u32(1).data(), "io error: failed to fill whole buffer"},
        {"empty", Bytes().data(), "io error: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        MemorySource src(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(error_text(read_metadata_value(src)), c.text) << c.name;
    }
}

TEST(Encoding, CorruptCountsFailWithoutHugeAllocations) {
    // Each count claims far more data than follows; reading must fail cleanly instead of
    // reserving gigabytes.
    const auto long_string = Bytes().u32(0xFFFFFFF0u).raw("abc").data();
    MemorySource ssrc(long_string.data(), long_string.size());
    EXPECT_EQ(error_text(read_string(ssrc)), "io error: failed to fill whole buffer");
    // Tag 5 is a null without payload, so the list's first element reads successfully and the
    // failure comes at the second.
    for (const auto& in : {Bytes().u8(6).u32(0xFFFFFFFFu).u8(5).data(),  // list length
                           Bytes().u8(7).u32(0xFFFFFFFFu).data()}) {    // map entries
        MemorySource src(in.data(), in.size());
        EXPECT_EQ(error_text(read_metadata_value(src)), "io error: failed to fill whole buffer");
    }
    const auto vec = Bytes().u32(0xFFFFFFFFu).data();
    MemorySource vsrc(vec.data(), vec.size());
    EXPECT_FALSE(read_named_vectors(vsrc, 0xFFFFFFFFull).ok());

    // A space of four billion tokens of zero length would be four billion empty vectors.
    const auto multi = Bytes().u32(1).str("s").u32(0).u32(0xFFFFFFFFu).data();
    // Zero-length tokens consume no input, so running out of data could never end the loop; the
    // zero dimension itself has to be rejected.
    MemorySource msrc(multi.data(), multi.size());
    EXPECT_EQ(error_text(read_multi_vectors(msrc)),
              "invalid .vdb format: multi-vector space 's' contains an empty token vector");
    // 0x10000 times 0x10000 is 2^32, which wraps to 0 in 32 bits. A wrapped size would look like
    // nothing to read and let this input pass.
    const auto wide = Bytes().u32(1).str("s").u32(0x10000).u32(0x10000).f32(1).data();
    MemorySource wsrc(wide.data(), wide.size());
    EXPECT_EQ(error_text(read_multi_vectors(wsrc)), "io error: failed to fill whole buffer");
}

TEST(Encoding, TruncationAnywhereInARecordIsAnError) {
    VectorSink sink;
    ASSERT_TRUE(write_record(sink, full_record()).ok());
    const auto bytes = sink.take();
    // Stops one short of the full size, since the complete record is valid.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        MemorySource src(bytes.data(), cut);
        auto r = read_record(src, 7, 3, "record");
        ASSERT_FALSE(r.ok()) << "cut at " << cut;
        // A cut inside a two-byte character must also count as Io, so the short read has to be
        // reported before the text is validated.
        EXPECT_EQ(r.error().kind(), ErrorKind::Io) << "cut at " << cut;
    }
}

// Wraps an integer in the given number of lists: 0 gives plain 1, 2 gives [[1]]. The integer
// itself adds no level.
MV nested(std::size_t levels) {
    MV v = MV::integer(1);
    for (std::size_t i = 0; i < levels; ++i) v = MV::list({std::move(v)});
    return v;
}

TEST(Encoding, MetadataNestingIsBoundedOnWriteAndRead) {
    // The record's own map is level 1, so kMaxMetadataDepth - 1 nested lists fit.
    const std::string too_deep = "invalid .vdb format: metadata nesting is deeper than 256 levels";
    {
        VectorSink sink;
        ASSERT_TRUE(write_metadata_map(sink, {{"v", nested(kMaxMetadataDepth - 1)}}).ok());
        const auto bytes = sink.take();
        MemorySource src(bytes.data(), bytes.size());
        auto back = read_metadata_map(src);
        ASSERT_TRUE(back.ok()) << error_text(back);
        EXPECT_TRUE(back->at("v") == nested(kMaxMetadataDepth - 1));
    }
    {
        VectorSink sink;
        // One list more than the case above: the outer map plus 256 lists makes 257 levels.
        EXPECT_EQ(error_text(write_metadata_map(sink, {{"v", nested(kMaxMetadataDepth)}})), too_deep);
    }
    // A hand-made file nesting maps far deeper is refused, not recursed into.
    Bytes deep;
    deep.u32(1).str("v");
    for (int i = 0; i < 100000; ++i) deep.u8(7).u32(1).str("k");
    // The innermost null completes the value, leaving depth as the only reason to refuse it.
    deep.u8(5);
    MemorySource src(deep.data().data(), deep.size());
    EXPECT_EQ(error_text(read_metadata_map(src)), too_deep);
}

TEST(Encoding, WritersRefuseWhatCouldNotBeReadBack) {
    VectorSink sink;
    EXPECT_EQ(error_text(write_string(sink, "bad\xff")),
              "invalid .vdb format: invalid utf-8 string: invalid utf-8 sequence of 1 bytes from index 3");
    // The first token sets the dimension for its space: {1, 2} fixes it at 2, so {3} is rejected.
    EXPECT_EQ(error_text(write_multi_vectors(sink, {{"s", {{1, 2}, {3}}}})),
              "invalid .vdb format: multi-vector space 's' has inconsistent token dimensions: "
              "expected 2, found 1");
    EXPECT_EQ(error_text(write_multi_vectors(sink, {{"s", {{}}}})),
              "invalid .vdb format: multi-vector space 's' contains an empty token vector");
}

TEST(Encoding, Utf8Validation) {
    EXPECT_FALSE(utf8_error("plain ascii that is longer than eight bytes").has_value());
    // Covers valid sequences of three, four and two bytes.
    EXPECT_FALSE(utf8_error("\xe2\x82\xac \xf0\x9f\x98\x80 \xc3\xa9").has_value());
    EXPECT_EQ(*utf8_error("\xc0\x80"), "invalid utf-8 sequence of 1 bytes from index 0");  // overlong
    // These four bytes would encode 0x110000, one past the last Unicode code point.
    EXPECT_EQ(*utf8_error("\xf4\x90\x80\x80"), "invalid utf-8 sequence of 1 bytes from index 0");
    // The reported length covers the bytes that were still a valid prefix: two here, before the
    // "x" breaks the sequence.
    EXPECT_EQ(*utf8_error("ab\xe2\x82x"), "invalid utf-8 sequence of 2 bytes from index 2");
    // Three of four bytes are present when the text ends. The index counts from the start of the
    // string, past the eight ASCII bytes.
    EXPECT_EQ(*utf8_error("abcdefgh\xf0\x9f\x98"), "incomplete utf-8 byte sequence from index 8");
}

}  // namespace
}  // namespace corvasta
