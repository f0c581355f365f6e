/*
 * Checks the write-ahead log at three levels: the encoding of one batch, the replay of a log file,
 * and a writer appending to one. Replay tests build a log in memory with log_of, damage or cut it,
 * write it to a temporary file and reduce what comes back to a list of ids. Writer tests go the
 * other way and compare the file the writer left, or its replay, with what the batches should
 * give. Records have two dimensions throughout, and the decode and replay calls are told so.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <string>
#include <vector>

#include "storage/fs.h"
#include "storage/wal.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::Bytes;
using testing::error_text;

// The two components match the dimension 2 passed to the decoder and to replay; a third one would
// be refused as a wrong vector length.
Record rec(const std::string& id, float x) {
    Record r;
    r.id = id;
    r.vector = {x, x};
    return r;
}

// Holds one operation of each kind, plus a second TTL change. EveryOperationRoundTrips reads the
// results back by position, so a new operation must not shift these five.
WalBatch mixed_batch() {
    WalBatch b;
    Record r = rec("a", 1.0f);
    r.ns = "ns";
    r.sparse["t"] = 1.0f;
    r.metadata["k"] = MetadataValue::integer(7);
    r.expires_at = 99.5;
    b.push_back(WalUpsert{r});
    b.push_back(WalDelete{"ns", "b"});
    b.push_back(WalUpdateMetadata{"", "c", {{"x", MetadataValue::boolean(true)}}});
    b.push_back(WalSetTtl{"", "d", 12.0});
    // Must stay last: the round-trip test takes the final eight bytes of the payload to be this
    // cleared expiry.
    b.push_back(WalSetTtl{"", "e", std::nullopt});
    return b;
}

TEST(WalPayload, EveryOperationRoundTrips) {
    std::vector<std::uint8_t> payload;
    ASSERT_TRUE(encode_wal_payload(mixed_batch(), payload).ok());
    auto back = decode_wal_payload(payload.data(), payload.size(), 2);
    ASSERT_TRUE(back.ok()) << error_text(back);
    // An ASSERT, since the lines below index up to element 4 and would read past the end of a
    // shorter batch.
    ASSERT_EQ(back->size(), 5u);
    const auto& up = std::get<WalUpsert>((*back)[0]).record;
    EXPECT_EQ(up.ns, "ns");
    EXPECT_EQ(up.sparse.at("t"), 1.0f);
    EXPECT_EQ(*up.expires_at, 99.5);
    EXPECT_EQ(std::get<WalDelete>((*back)[1]).id, "b");
    EXPECT_TRUE(std::get<WalUpdateMetadata>((*back)[2]).metadata.at("x").as_bool());
    EXPECT_EQ(*std::get<WalSetTtl>((*back)[3]).expires_at, 12.0);
    EXPECT_FALSE(std::get<WalSetTtl>((*back)[4]).expires_at.has_value());
    // A cleared expiry is stored as eight zero bytes at the end of its operation.
    const std::vector<std::uint8_t> tail(payload.end() - 8, payload.end());
    EXPECT_EQ(tail, std::vector<std::uint8_t>(8, 0));
}

// Payloads are written by hand to reach states the encoder would not produce. Each starts with a
// u32 operation count, then a tag byte per operation: 1 is an upsert, 2 a delete holding a
// namespace and an id.
TEST(WalPayload, DecodeErrors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // "short" announces two operations but holds one, so reading the second tag runs out of input.
    // "huge count" announces 0xFFFFFFFF operations with nothing behind them and has to end in the
    // same read error, whatever the count claims.
    const std::vector<Case> cases = {
        {"tag 9", Bytes().u32(1).u8(9).data(), "invalid .vdb format: unknown WAL op tag 9"},
        {"vector length", Bytes().u32(1).u8(1).str("").str("r").u32(0).vec({1, 2, 3}).data(),
         "invalid .vdb format: wal record r has vector length 3, expected 2"},
        {"named length", Bytes().u32(1).u8(1).str("").str("r").u32(0).vec({1, 2}).u32(1).str("n").vec({1}).data(),
         "invalid .vdb format: named vector n has length 1, expected 2"},
        {"short", Bytes().u32(2).u8(2).str("").str("x").data(), "io error: failed to fill whole buffer"},
        {"huge count", Bytes().u32(0xFFFFFFFFu).data(), "io error: failed to fill whole buffer"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(error_text(decode_wal_payload(c.bytes.data(), c.bytes.size(), 2)), c.text) << c.name;
    }
    // Bytes after the last operation are ignored.
    const auto padded = Bytes().u32(1).u8(2).str("").str("x").u32(77).data();
    // The count is 1, so decoding stops after the delete of x and never looks at the four bytes
    // holding 77.
    EXPECT_TRUE(decode_wal_payload(padded.data(), padded.size(), 2).ok());
}

// The log of `batches` as the current writer frames it, or (`v1`) as the first one did.
std::vector<std::uint8_t> log_of(const std::vector<WalBatch>& batches, bool v1 = false) {
    // Gives the tests an expected file image that does not come from WalWriter. Because batches
    // are simply appended, the log of the first n batches is a byte prefix of the log of more,
    // which the cut and damage tests use to find batch boundaries.
    Bytes b;
    b.raw(v1 ? "VWL1" : "VWL2");
    std::vector<std::uint8_t> out = b.data();
    for (const auto& batch : batches) {
        std::vector<std::uint8_t> payload;
        EXPECT_TRUE(encode_wal_payload(batch, payload).ok());
        std::uint8_t frame[kWalFrameBytes];
        frame_wal_batch(static_cast<std::uint32_t>(payload.size()), payload.data(), frame);
        // The frame starts with the four-byte payload length. The older format has just that, so
        // its frame is cut there and the checksum part is dropped.
        out.insert(out.end(), frame, frame + (v1 ? 4 : kWalFrameBytes));
        out.insert(out.end(), payload.begin(), payload.end());
    }
    return out;
}

// Flattens the replayed batches into one list of ids in log order, so batch boundaries are lost.
// On failure the error is returned and info is left untouched.
Result<std::vector<std::string>> replay_ids(const std::string& path, WalReplay* info = nullptr) {
    std::vector<std::string> ids;
    auto r = replay_wal_file(path, 2, [&](WalBatch&& b) {
        for (const auto& op : b) ids.push_back(std::string(wal_op_key(op).id));
    });
    if (!r.ok()) return std::move(r).error();
    if (info) *info = *r;
    return ids;
}

TEST(WalReplay, EmptyAndHeaderOnlyLogsReplayNothing) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.wal");
    EXPECT_TRUE(replay_ids(path)->empty());  // missing
    for (const auto& bytes : {std::vector<std::uint8_t>{}, Bytes().raw("VW").data(), Bytes().raw("VWL1").data()}) {
        testing::write_file_bytes(path, bytes);
        WalReplay info;
        auto ids = replay_ids(path, &info);
        ASSERT_TRUE(ids.ok()) << error_text(ids);
        EXPECT_TRUE(ids->empty());
        // valid_end is the length of the sound part of the log. A whole four-byte header counts,
        // giving 4; the empty file and the two-byte stump have no usable header and give 0.
        EXPECT_EQ(info.valid_end, bytes.size() == 4 ? 4u : 0u);
    }
    testing::write_file_bytes(path, Bytes().raw("XWL1").u32(0).data());
    EXPECT_EQ(error_text(replay_ids(path)), "invalid .vdb format: invalid WAL header");
    // A complete batch shorter than its operation count is damage, not a torn tail.
    testing::write_file_bytes(path, Bytes().raw("VWL1").u32(2).u8(0).u8(0).data());
    // The frame announces two payload bytes and both are there, but an operation count needs four.
    // VWL1 has no checksum, so the bytes reach the decoder and its read error comes out.
    EXPECT_EQ(error_text(replay_ids(path)), "io error: failed to fill whole buffer");
}

TEST(WalReplay, ALogCutAnywhereInItsLastBatchKeepsTheEarlierBatches) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.wal");
    const WalBatch first = {WalUpsert{rec("a", 1)}, WalUpsert{rec("b", 2)}};
    const WalBatch second = {WalUpsert{rec("c", 3)}};
    const auto whole = log_of({first, second});
    // Offset at which the second batch begins. The first cut falls exactly here and leaves no
    // trace of that batch; later cuts end inside its frame or its payload, up to one byte short of
    // complete.
    const std::size_t first_end = log_of({first}).size();
    for (std::size_t cut = first_end; cut < whole.size(); ++cut) {
        testing::write_file_bytes(path, std::vector<std::uint8_t>(whole.begin(), whole.begin() + static_cast<long>(cut)));
        WalReplay info;
        auto ids = replay_ids(path, &info);
        ASSERT_TRUE(ids.ok()) << "cut at " << cut << ": " << error_text(ids);
        EXPECT_EQ(*ids, (std::vector<std::string>{"a", "b"})) << "cut at " << cut;
        EXPECT_EQ(info.valid_end, first_end);
        // Counts operations, not batches: the surviving batch holds two upserts.
        EXPECT_EQ(info.operations, 2u);
    }
    testing::write_file_bytes(path, whole);
    EXPECT_EQ(*replay_ids(path), (std::vector<std::string>{"a", "b", "c"}));
    // A length far beyond the end of the file is a torn tail too, not an allocation.
    auto bogus = log_of({first});
    const auto huge = Bytes().u32(0xFFFFFFF0u).u8(1).data();
    bogus.insert(bogus.end(), huge.begin(), huge.end());
    testing::write_file_bytes(path, bogus);
    EXPECT_EQ(*replay_ids(path), (std::vector<std::string>{"a", "b"}));
}

// Declared here because the older-log test calls it ahead of its definition.
std::vector<std::uint8_t> payload_of(const WalBatch& b);

TEST(WalReplay, ADamagedCompleteBatchFailsTheOpenNamingTheFileAndItsOffset) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.wal");
    const std::vector<WalBatch> batches = {{WalUpsert{rec("a", 1)}}, {WalUpsert{rec("b", 2)}, WalDelete{"", "a"}},
                                           {WalUpsert{rec("c", 3)}}};
    const auto whole = log_of(batches);
    // starts[i] is the offset of batch i, the first one following the four-byte magic. One extra
    // entry, the end of the file, stops the search below at the last batch. A damaged byte at
    // starts[1], for instance, belongs to batch 1, as starts[1] <= byte < starts[2].
    std::vector<std::uint64_t> starts = {4};
    for (std::size_t i = 1; i <= batches.size(); ++i) starts.push_back(log_of({batches.begin(), batches.begin() + i}).size());
    // Every bit of every batch, the last (complete) one included: never replayed as data.
    for (std::size_t byte = 4; byte < whole.size(); ++byte) {
        // Flips in the length field are included. Even when the new length points past the end of
        // the file, the test wants damage reported, not a torn tail that is silently dropped.
        std::size_t batch = 0;
        while (starts[batch + 1] <= byte) ++batch;
        for (int bit = 0; bit < 8; ++bit) {
            auto damaged = whole;
            damaged[byte] ^= static_cast<std::uint8_t>(1u << bit);
            testing::write_file_bytes(path, damaged);
            const std::string text = error_text(replay_ids(path));
            const std::string where = path + ": invalid .vdb format: WAL batch at offset " + std::to_string(starts[batch]);
            // Compares the beginning only, since the message goes on after the offset.
            EXPECT_EQ(text.substr(0, where.size()), where) << "byte " << byte << " bit " << bit;
            // Asked for the sound prefix, the replay stops before the damaged batch.
            WalReplay info;
            std::vector<std::string> ids;
            // Takes one id per batch, though the second batch has two operations, so ids.size()
            // counts batches. With the damage in the third batch, batch is 2 and two ids are
            // expected.
            auto r = replay_wal_file(path, 2, [&](WalBatch&& b) { ids.push_back(std::string(wal_op_key(b[0]).id)); }, true);
            ASSERT_TRUE(r.ok()) << error_text(r);
            EXPECT_EQ(r->damaged_at, std::optional<std::uint64_t>(starts[batch]));
            EXPECT_EQ(r->valid_end, starts[batch]);
            EXPECT_EQ(ids.size(), batch);
        }
    }
}

// The writer has to follow the framing the file already uses. A checksummed frame in a VWL1 log
// would have its checksum read as the start of the payload.
TEST(WalReplay, AnOlderLogIsReadAndAppendedToInItsOwnFraming) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.wal");
    testing::write_file_bytes(path, log_of({{WalUpsert{rec("a", 1)}}}, /*v1=*/true));
    WalReplay info;
    EXPECT_EQ(*replay_ids(path, &info), (std::vector<std::string>{"a"}));
    EXPECT_FALSE(info.checksummed);
    {
        auto w = WalWriter::open(path);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE((*w)->append(payload_of({WalDelete{"", "b"}}), true).ok());
    }
    // A byte comparison shows more than a replay would: the old header is still there once, and
    // the new frame has a length but no checksum.
    EXPECT_EQ(testing::read_file_bytes(path), log_of({{WalUpsert{rec("a", 1)}}, {WalDelete{"", "b"}}}, true));
    EXPECT_EQ(*replay_ids(path), (std::vector<std::string>{"a", "b"}));
}

// Gives the bare payload that append takes; the writer adds the frame, and the file header where
// one is needed.
std::vector<std::uint8_t> payload_of(const WalBatch& b) {
    std::vector<std::uint8_t> p;
    EXPECT_TRUE(encode_wal_payload(b, p).ok());
    return p;
}

TEST(WalWriter, BuffersUntilSyncedAndWritesTheHeaderOnce) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.wal");
    {
        auto w = WalWriter::open(path);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE((*w)->append(payload_of({WalDelete{"", "x"}}), false).ok());
        // Opening creates the file, but even the header waits in the buffer until the first sync.
        EXPECT_EQ(*fs::file_size(path), 0u);  // still buffered
        ASSERT_TRUE((*w)->append(payload_of({WalDelete{"", "y"}}), true).ok());
        EXPECT_EQ(testing::read_file_bytes(path), log_of({{WalDelete{"", "x"}}, {WalDelete{"", "y"}}}));
        ASSERT_TRUE((*w)->append(payload_of({WalDelete{"", "z"}}), false).ok());
    }  // dropping the writer hands the buffered batch to the file
    auto w = WalWriter::open(path);
    // This writer finds a log that already has a header and must not add another, which replay
    // would meet in the middle of the batches.
    ASSERT_TRUE((*w)->append(payload_of({WalDelete{"", "w"}}), true).ok());
    EXPECT_EQ(*replay_ids(path), (std::vector<std::string>{"x", "y", "z", "w"}));
}

// A write that fails part-way (here: the file-size limit) must not leave a partial batch.
TEST(WalWriter, AFailedWriteIsCutBackToTheLastWholeBatch) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.wal");
    auto w = WalWriter::open(path);
    ASSERT_TRUE(w.ok());
    ASSERT_TRUE((*w)->append(payload_of({WalDelete{"", "kept"}}), true).ok());
    const auto good_size = *fs::file_size(path);

    struct rlimit old {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // By default SIGXFSZ ends the process. Ignored, it lets the write past the limit fail with an
    // error that append can handle.
    auto* old_handler = signal(SIGXFSZ, SIG_IGN);
    // Starts from the old limits so that only the soft one changes; a process may raise that again
    // up to the hard limit without privileges.
    struct rlimit small = old;
    small.rlim_cur = good_size + 10;  // room for part of the next batch only
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const Status failed = (*w)->append(payload_of({WalDelete{"", std::string(100, 'l')}}), true);
    // Limit and handler are restored before the assertions, because a failing ASSERT leaves the
    // function and would pass the small limit on to later tests.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, old_handler);

    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(*fs::file_size(path), good_size);
    // The same writer goes on: once the partial batch is cut off, a failed append does not block
    // the next one.
    ASSERT_TRUE((*w)->append(payload_of({WalDelete{"", "after"}}), true).ok());
    EXPECT_EQ(*replay_ids(path), (std::vector<std::string>{"kept", "after"}));
}

// When the damage cannot even be cut off, the writer refuses to append behind it.
TEST(WalWriter, RefusesFurtherAppendsWhenTheLogCannotBeRepaired) {
    // Writes to /dev/full fail with "no space left", and a device cannot be truncated like a file,
    // so both the append and the repair fail.
    auto w = WalWriter::open("/dev/full");
    if (!w.ok()) GTEST_SKIP() << "no /dev/full here";
    EXPECT_FALSE((*w)->append(payload_of({WalDelete{"", "x"}}), true).ok());
    // The first failure has to be remembered. This append is turned away with advice to the
    // caller, and the test looks for that advice to tell the refusal from a plain write error.
    const Status again = (*w)->append(payload_of({WalDelete{"", "y"}}), true);
    ASSERT_FALSE(again.ok());
    EXPECT_NE(error_text(again).find("flush or close the database"), std::string::npos);
}

}  // namespace
}  // namespace corvasta
