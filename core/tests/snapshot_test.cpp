/*
 * Exercises the snapshot format from both sides: hand-built bytes go through the reader, and files
 * from the writer are compared with hand-built bytes. header and append_record spell out the
 * layout of a given version, read_bytes parses it from memory, and whole joins each record to its
 * row in the block of vectors so that tests can compare complete records. Successful reads from
 * memory stop at version 7, since versions 8 and 9 also need the checksums that
 * testing::append_checksum adds. The file tests cover the ids, damaged bytes, failed writes and a
 * missing file, each in a temporary directory of its own.
 */
#include <gtest/gtest.h>

#include <random>

#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "storage/byte_io.h"
#include "storage/fs.h"
#include "storage/checked_io.h"
#include "storage/snapshot.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::Bytes;
using testing::error_text;
using MV = MetadataValue;

// Writes whatever version it is given, including 0 and 10, so that the error cases can use it too.
// A version 9 header takes 4 + 2 + 16 + 4 + 1 + 8 = 35 bytes.
Bytes header(std::uint16_t version, std::uint32_t dim, std::uint64_t count, std::uint8_t metric = 0,
             SnapshotIds ids = {}) {
    Bytes b;
    b.raw("VDB1").u16(version);
    // Before version 9 the ids argument is dropped, as the layout has no place for it.
    if (version >= 9) b.u64(ids.id).u64(ids.previous);
    b.u32(dim);
    if (version >= 6) b.u8(metric);
    b.u64(count);
    return b;
}

// One record with every field its version can hold.
void append_record(Bytes& b, std::uint16_t version, std::string_view ns, std::string_view id) {
    if (version >= 2) b.str(ns);
    b.str(id);
    // One metadata entry: the key, a type tag of 1 for a string, then the value.
    b.u32(1).str("tag").u8(1).str("x");
    b.vec({1.0f, 2.0f});
    // Fields are not stored in the order they were introduced: the named vectors of version 4 come
    // before the sparse terms of version 3, so swapping these two lines would break every version
    // from 4 on.
    if (version >= 4) b.u32(1).str("title").vec({3.0f, 4.0f});
    if (version >= 3) b.u32(1).str("term").f32(0.5f);
    if (version >= 5) b.u32(1).str("tok").u32(2).u32(1).f32(5.0f).f32(6.0f);
    // The expiry is always present from version 7 on; a stored 0.0 reads back as no expiry.
    if (version >= 7) b.f64(1234.5);
}

// A read snapshot as whole records: each with its vector put back from the block of
// vectors, after checking that every record has exactly one row.
struct WholeSnapshot {
    std::uint64_t dimension = 0;
    DistanceMetric metric;
    std::map<RecordKey, Record, RecordKeyLess> records;
};

// An error passes through untouched, so the same helper serves tests that expect a failure. The
// checks are EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
// value.
Result<WholeSnapshot> whole(Result<Snapshot> snap) {
    if (!snap.ok()) return std::move(snap).error();
    WholeSnapshot out{snap->dimension, snap->metric, {}};
    EXPECT_EQ(snap->rows.size(), snap->records.size());
    // The vectors lie end to end in row order, so row i starts at float i * dimension: with
    // dimension 16, row 3 starts at float 48.
    EXPECT_EQ(snap->vectors.size(), snap->rows.size() * snap->dimension);
    // Distinct addresses and equal counts together show that rows and records match one to one;
    // the counts alone would miss one record named twice and another not at all.
    std::set<const RecordEntry*> seen;
    for (std::size_t i = 0; i < snap->rows.size(); ++i) {
        const RecordEntry* e = snap->rows[i];
        EXPECT_TRUE(seen.insert(e).second) << "row " << i << " names a record twice";
        auto it = snap->records.find(e->first);
        // Compares addresses, not values: a row must point at the entry inside the map, not at an
        // equal copy.
        EXPECT_TRUE(it != snap->records.end() && &*it == e);
        const float* row = snap->vectors.data() + i * snap->dimension;
        out.records.emplace(e->first, e->second.to_record(e->first, std::span<const float>(row, snap->dimension)));
    }
    return out;
}

// The returned function keeps a reference to t, so t must outlive every use of it.
VectorOf vectors_of(const testing::TestRecords& t) {
    return [&t](const RecordEntry& e) { return t.vector(&e); };
}

// Reads through read_from, which knows no path: a checksum error is reported for "snapshot" here,
// where read_snapshot_file gives the path.
Result<WholeSnapshot> read_bytes(const std::vector<std::uint8_t>& bytes) {
    MemorySource src(bytes.data(), bytes.size());
    return whole(read_from(src));
}

TEST(Snapshot, EveryVersionReadsWithItsDefaults) {
    for (std::uint16_t v = 1; v <= 7; ++v) {
        // Metric tag 1 is Euclidean, which differs from the default: versions 1 to 5 do not store
        // it and must come back as Cosine.
        Bytes b = header(v, 2, 1, /*metric=*/1);
        append_record(b, v, "ns", "a");
        auto snap = read_bytes(b.data());
        ASSERT_TRUE(snap.ok()) << "version " << v << ": " << error_text(snap);
        EXPECT_EQ(snap->dimension, 2u);
        EXPECT_EQ(snap->metric.kind(),
                  v >= 6 ? DistanceMetric::Kind::Euclidean : DistanceMetric::Kind::Cosine);
        ASSERT_EQ(snap->records.size(), 1u);
        const Record& r = snap->records.begin()->second;
        // Version 1 has no namespace, so its record lands in the empty one, and the key checked at
        // the end of the loop is then {"", "a"}.
        EXPECT_EQ(r.ns, v >= 2 ? "ns" : "") << v;
        EXPECT_EQ(r.id, "a");
        EXPECT_TRUE(r.metadata.at("tag") == MV::string("x"));
        EXPECT_EQ(r.vector, (DenseVector{1.0f, 2.0f}));
        EXPECT_EQ(r.vectors.size(), v >= 4 ? 1u : 0u) << v;
        EXPECT_EQ(r.sparse.size(), v >= 3 ? 1u : 0u) << v;
        EXPECT_EQ(r.multi_vectors.size(), v >= 5 ? 1u : 0u) << v;
        EXPECT_EQ(r.expires_at.has_value(), v >= 7) << v;
        EXPECT_EQ(snap->records.begin()->first, (RecordKey{r.ns, r.id}));
    }
}

TEST(Snapshot, HeaderErrorsAndRecordErrors) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> bytes;
        std::string text;
    };
    // Error texts are compared whole, so a change of wording in the reader shows up here. Offset 6
    // in the checksum messages is where the first block starts, after four bytes of magic and two
    // of version. "short header" ends after one of the two version bytes, and "missing record"
    // promises two records but holds none.
    std::vector<Case> cases = {
        {"magic", Bytes().raw("VDB2").u16(7).data(), "invalid .vdb format: missing VDB1 magic header"},
        {"version 0", header(0, 2, 0).data(), "invalid .vdb format: unsupported version 0"},
        {"version 10", header(10, 2, 0).data(), "invalid .vdb format: unsupported version 10"},
        {"version 8 without its checksum", header(8, 2, 0).data(),
         "snapshot: invalid .vdb format: block at offset 6 fails its checksum"},
        {"version 9 without its checksum", header(9, 2, 0, 0, {7, 3}).data(),
         "snapshot: invalid .vdb format: block at offset 6 fails its checksum"},
        {"dimension 0", header(7, 0, 0).data(),
         "invalid .vdb format: dimension must be greater than zero"},
        {"metric tag", header(7, 2, 0, 9).data(), "invalid .vdb format: unknown distance metric tag 9"},
        {"short header", Bytes().raw("VDB1").u8(7).data(), "io error: failed to fill whole buffer"},
        // The length is refused before any element is read, although none follow.
        {"vector length", header(7, 2, 1).str("").str("r1").u32(0).u32(3).data(),
         "invalid .vdb format: record r1 has vector length 3, expected 2"},
        {"named empty", header(7, 2, 1).str("").str("r").u32(0).vec({1, 2}).u32(1).str("").vec({1, 2}).data(),
         "invalid .vdb format: named vectors must not use an empty name"},
        {"named length", header(7, 2, 1).str("").str("r").u32(0).vec({1, 2}).u32(1).str("t").vec({1}).data(),
         "invalid .vdb format: named vector t has length 1, expected 2"},
        {"missing record", header(7, 2, 2).data(), "io error: failed to fill whole buffer"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(read_bytes(c.bytes)), c.text) << c.name;
}

TEST(Snapshot, TruncationAnywhereFailsAndTrailingBytesAreIgnored) {
    // Version 7 carries no checksums, so a cut can be noticed only by running out of bytes. The
    // count in the header tells the reader when to stop, which is why bytes after the second
    // record do no harm.
    Bytes b = header(7, 2, 2);
    append_record(b, 7, "", "a");
    append_record(b, 7, "", "b");
    const auto& bytes = b.data();
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        std::vector<std::uint8_t> part(bytes.begin(), bytes.begin() + static_cast<long>(cut));
        EXPECT_FALSE(read_bytes(part).ok()) << "cut at " << cut;
    }
    auto padded = bytes;
    padded.insert(padded.end(), {0xDE, 0xAD, 0xBE, 0xEF});
    auto snap = read_bytes(padded);
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->records.size(), 2u);
}

TEST(Snapshot, RepeatedKeyKeepsTheLaterRecord) {
    Bytes b = header(7, 2, 3);
    append_record(b, 7, "", "b");
    append_record(b, 7, "", "a");
    // The second "b" is written out by hand with every optional part empty and an expiry of 0.0,
    // so that anything left over from the first "b" would show.
    b.str("").str("b").u32(0).vec({9.0f, 9.0f}).u32(0).u32(0).u32(0).f64(0.0);
    auto snap = read_bytes(b.data());
    ASSERT_TRUE(snap.ok()) << error_text(snap);
    // Three records are stored but two remain. The checks in whole also require two rows, so the
    // vector of the replaced record must be gone as well.
    ASSERT_EQ(snap->records.size(), 2u);
    EXPECT_EQ(snap->records.begin()->first.id, "a");
    const Record& later = snap->records.at(RecordKey{"", "b"});
    EXPECT_EQ(later.vector, (DenseVector{9.0f, 9.0f}));
    EXPECT_FALSE(later.expires_at.has_value());
}

// The records are put in an order other than that of their keys. The second vector component is
// the character code of the id, 97 for "a" and 98 for "b", which lets a test see whether a vector
// went to the wrong record.
std::unique_ptr<testing::TestRecords> sample_records() {
    auto t = std::make_unique<testing::TestRecords>(2);
    for (const auto& [ns, id] : std::vector<std::pair<std::string, std::string>>{
             {"", "b"}, {"", "a"}, {"other", "a"}}) {
        Record r;
        r.ns = ns;
        r.id = id;
        r.vector = {1.0f, static_cast<float>(id[0])};
        r.metadata["who"] = MV::string(ns + "/" + id);
        t->put(std::move(r));
    }
    return t;
}

TEST(SnapshotFile, WritesTheCurrentLayoutAndReadsItBack) {
    testing::TempDir dir;
    const std::string path = dir.file("nested/deeper/db.vdb");  // parent directories are made
    const auto sample = sample_records();
    ASSERT_TRUE(write_snapshot_file(path, 2, DistanceMetric::Kind::Manhattan, sample->records, vectors_of(*sample)).ok());
    // The temporary file must be gone once the write has succeeded.
    EXPECT_FALSE(fs::exists(path + ".tmp"));

    const auto bytes = testing::read_file_bytes(path);
    // A fresh id; none for the snapshot replaced, as there was none.
    const SnapshotIds ids = read_snapshot_ids(path);
    EXPECT_NE(ids.id, 0u);
    EXPECT_EQ(ids.previous, 0u);
    // The fresh id cannot be known beforehand, so the expected bytes take it from the file. The 3
    // before it is the metric tag of Manhattan.
    Bytes expected = header(9, 2, 3, 3, ids);
    for (const auto& e : sample->records) {
        const std::string& ns = e.first.ns;
        const std::string& id = e.first.id;
        expected.str(ns).str(id);
        expected.u32(1).str("who").u8(1).str(ns + "/" + id);
        expected.u32(2).f32(1.0f).f32(static_cast<float>(id[0]));
        expected.u32(0).u32(0).u32(0).f64(0.0);  // no named, sparse, multi; eight zero bytes
    }
    // Less than one block: the checksum of everything before it ends the file.
    auto want = expected.data();
    testing::append_checksum(want);
    EXPECT_EQ(bytes, want);
    EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "VDB1");
    // The version is stored low byte first: 9, then 0.
    EXPECT_EQ(bytes[4], 9);
    EXPECT_EQ(bytes[5], 0);

    auto read = read_snapshot_file(path);
    ASSERT_TRUE(read.ok()) << error_text(read);
    // Has to come before the next step, which moves the snapshot away; WholeSnapshot does not keep
    // the ids.
    EXPECT_EQ(read->ids, ids);
    auto back = whole(std::move(read));
    ASSERT_TRUE(back.ok()) << error_text(back);
    EXPECT_EQ(back->metric.kind(), DistanceMetric::Kind::Manhattan);
    ASSERT_EQ(back->records.size(), 3u);
    for (const auto& e : sample->records) {
        EXPECT_EQ(back->records.at(e.first).vector, (DenseVector{1.0f, static_cast<float>(e.first.id[0])}));
    }
    // Written with the ids it is given.
    ASSERT_TRUE(write_snapshot_file(path, 2, DistanceMetric(), {}, {}, {0x1234, ids.id}).ok());
    EXPECT_EQ(read_snapshot_ids(path), (SnapshotIds{0x1234, ids.id}));
}

// Versions before 9 name no snapshot: they read with both ids 0, as do files whose first block
// cannot be read.
TEST(SnapshotFile, FilesWithoutIdsReadAsUntied) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb");
    EXPECT_EQ(read_snapshot_ids(path), SnapshotIds{});  // missing
    auto v8 = header(8, 2, 1).str("").str("r").u32(0).vec({1, 2}).u32(0).u32(0).u32(0).f64(0.0).data();
    testing::append_checksum(v8);
    auto v7 = header(7, 2, 0).data();
    auto damaged = header(9, 2, 0, 0, {5, 6}).data();
    testing::append_checksum(damaged);
    // Byte 30 belongs to the record count, at offsets 27 to 34, while the ids at 6 to 21 stay
    // intact. They must still read as 0, because the checksum of their block no longer matches.
    damaged[30] ^= 1;
    for (const auto& bytes : {v8, v7, damaged}) {
        testing::write_file_bytes(path, bytes);
        EXPECT_EQ(read_snapshot_ids(path), SnapshotIds{});
    }
    testing::write_file_bytes(path, v8);
    auto read = read_snapshot_file(path);
    ASSERT_TRUE(read.ok()) << error_text(read);
    EXPECT_EQ(read->ids, SnapshotIds{});
    EXPECT_EQ(read->records.size(), 1u);
    // Their ids cannot be rewritten: there is no room for them.
    EXPECT_FALSE(rewrite_snapshot_ids(path, {1, 2}).ok());
    // A refused rewrite must leave the file as it was.
    EXPECT_EQ(testing::read_file_bytes(path), v8);
}

// A copy gets ids of its own by a rewrite of its first block alone, its checksum with it.
TEST(SnapshotFile, RewritingTheIdsChangesTheFirstBlockAlone) {
    testing::TempDir dir;
    for (const int records : {1, 1500}) {  // one block, and three
        SCOPED_TRACE(records);
        const std::string path = dir.file("db" + std::to_string(records) + ".vdb");
        testing::TestRecords sample(16);
        for (int i = 0; i < records; ++i) {
            Record r;
            r.id = "r" + std::to_string(i);
            r.vector.assign(16, static_cast<float>(i));
            sample.put(std::move(r));
        }
        ASSERT_TRUE(write_snapshot_file(path, 16, DistanceMetric(), sample.records, vectors_of(sample), {11, 22}).ok());
        const auto before = testing::read_file_bytes(path);
        ASSERT_TRUE(rewrite_snapshot_ids(path, {33, 44}).ok());
        const auto after = testing::read_file_bytes(path);
        ASSERT_EQ(after.size(), before.size());
        // The raw images differ where the ids lie, so both are compared through
        // without_snapshot_ids.
        EXPECT_EQ(testing::without_snapshot_ids(after), testing::without_snapshot_ids(before));
        // A full read verifies the checksums, so it would fail if the rewrite had left the old one
        // on the first block.
        auto read = read_snapshot_file(path);
        ASSERT_TRUE(read.ok()) << error_text(read);
        EXPECT_EQ(read->ids, (SnapshotIds{33, 44}));
        EXPECT_EQ(read->records.size(), static_cast<std::size_t>(records));
    }
}

TEST(SnapshotFile, EveryDamageIsRefusedNamingTheFileAndTheBlock) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb");
    testing::TestRecords sample(16);
    for (int i = 0; i < 1500; ++i) {  // about 150 KiB: three blocks
        Record r;
        r.id = "r" + std::to_string(i);
        r.vector.assign(16, static_cast<float>(i));
        sample.put(std::move(r));
    }
    ASSERT_TRUE(write_snapshot_file(path, 16, DistanceMetric(), sample.records, vectors_of(sample)).ok());
    const auto good = testing::read_file_bytes(path);
    ASSERT_GT(good.size(), 6 + kCheckedBlock + 4);
    // On disk a block is followed by its four checksum bytes, so the second starts at 6 +
    // kCheckedBlock + 4.
    const std::string second = std::to_string(6 + kCheckedBlock + 4);
    const auto refused = [&](std::vector<std::uint8_t> bytes) {
        testing::write_file_bytes(path, bytes);
        return error_text(read_snapshot_file(path));
    };
    const std::string prefix = path + ": invalid .vdb format: block at offset ";
    // A fixed seed, so that a failing trial can be repeated.
    std::mt19937 rng(3);
    for (int trial = 0; trial < 200; ++trial) {
        auto bytes = good;
        const std::size_t at = 4 + rng() % (bytes.size() - 4);  // a flipped magic has its own message
        // Exactly one bit changes, the smallest damage possible.
        bytes[at] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
        const std::string text = refused(bytes);
        if (at < 6) {
            EXPECT_EQ(text.rfind("invalid .vdb format: unsupported version", 0), 0u) << text;
            continue;
        }
        // The division rounds down to the start of the block that holds the byte. Offset 6 gives
        // block 6, and so does 6 + kCheckedBlock + 3, the last byte of its checksum; one byte
        // further gives the second block.
        const std::string block = std::to_string(6 + (at - 6) / (kCheckedBlock + 4) * (kCheckedBlock + 4));
        EXPECT_EQ(text, prefix + block + " fails its checksum") << "byte " << at;
    }
    // Cut anywhere, zeroed in part, or with bytes after the end.
    for (const std::size_t keep : {std::size_t{7}, std::size_t{100}, 6 + kCheckedBlock + 4, good.size() - 1}) {
        auto bytes = good;
        bytes.resize(keep);
        EXPECT_NE(refused(bytes), "") << keep;
    }
    auto zeroed = good;
    std::fill(zeroed.begin() + 70000, zeroed.begin() + 70100, std::uint8_t{0});
    EXPECT_EQ(refused(zeroed), prefix + second + " fails its checksum");
    auto longer = good;
    // Unlike the version 7 bytes read from memory above, a checksummed file may not have even one
    // byte after its end.
    longer.push_back(0);
    EXPECT_NE(refused(longer), "");
    // The undamaged bytes still read, so the refusals came from the damage and not from anything
    // left over at this path.
    testing::write_file_bytes(path, good);
    EXPECT_TRUE(read_snapshot_file(path).ok());
}

TEST(SnapshotFile, EmptyDatabaseIsJustTheHeader) {
    testing::TempDir dir;
    const std::string path = dir.file("empty.vdb");
    ASSERT_TRUE(write_snapshot_file(path, 384, DistanceMetric(), {}, {}).ok());
    // The 35 header bytes and a four-byte checksum make up the whole file.
    auto want = header(9, 384, 0, 0, read_snapshot_ids(path)).data();
    testing::append_checksum(want);
    EXPECT_EQ(testing::read_file_bytes(path), want);
}

TEST(SnapshotFile, AFailedWriteLeavesThePreviousSnapshotIntact) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb");
    const auto good = sample_records();
    ASSERT_TRUE(write_snapshot_file(path, 2, DistanceMetric(), good->records, vectors_of(*good)).ok());
    const auto before = testing::read_file_bytes(path);

    const auto bad = sample_records();
    Record r;
    // The byte 0xFF cannot occur in valid UTF-8, so this id cannot be stored.
    r.id = "broken\xff";
    r.vector = {1.0f, 2.0f};
    bad->put(std::move(r));
    EXPECT_FALSE(write_snapshot_file(path, 2, DistanceMetric(), bad->records, vectors_of(*bad)).ok());
    // Equal bytes also mean that the old ids are still in place.
    EXPECT_EQ(testing::read_file_bytes(path), before);
    EXPECT_TRUE(read_snapshot_file(path).ok());

    // 2^32 is one more than a u32 can hold. There are no records, so only the dimension can be
    // refused.
    EXPECT_EQ(error_text(write_snapshot_file(path, 0x100000000ull, DistanceMetric(), {}, {})),
              "invalid .vdb format: value exceeds the u32 storage limit");
    EXPECT_EQ(testing::read_file_bytes(path), before);
}

TEST(SnapshotFile, MissingFileIsAnIoError) {
    testing::TempDir dir;
    auto r = read_snapshot_file(dir.file("absent.vdb"));
    ASSERT_FALSE(r.ok());
    // Callers can tell a missing file from a damaged one by the kind; the text is the system's own
    // for ENOENT.
    EXPECT_EQ(r.error().kind(), ErrorKind::Io);
    EXPECT_EQ(error_text(r), "io error: No such file or directory");
}

}  // namespace
}  // namespace corvasta
