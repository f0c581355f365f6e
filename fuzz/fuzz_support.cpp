/*
 * Supplies the fuzz targets with scratch files, small fixed record sets and, above all, resealing:
 * recomputing the checksums inside a mutated input so that it gets past the integrity checks and
 * reaches the parsers. checksum_layout recognises a file by its first bytes and reseal passes it
 * to the routine for that layout, which patches the checksums in place without changing the
 * length. The ANN manifest takes an extra step, because its contents also record checksums of
 * other files; those are set first and the blocks around them sealed afterwards. Helpers that
 * cannot do their work end the process through fail.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "base/crc32c.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "index/vector_arena.h"
#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "storage/encoding.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "storage/wal.h"

namespace corvasta::fuzz {
namespace {

// Owns one directory for as long as the object lives. After fail() the directory stays behind,
// since abort runs no destructors.
class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvasta-fuzz-XXXXXX").string();
        // mkdtemp replaces the six X characters in place, so it needs the string's own writable
        // buffer, and tmpl holds the real name afterwards.
        if (!::mkdtemp(tmpl.data())) fail("cannot create a scratch directory");
        path_ = tmpl;
    }
    ~ScratchDir() {
        // With an error code, remove_all reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

const std::string& scratch_dir() {
    // Created on the first call and shared by later ones, then removed at normal process exit.
    static ScratchDir dir;
    return dir.path();
}

// Aborting is what makes a fuzzer count the input as a crash and keep it; a mere error return
// would go unnoticed.
void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    // O_TRUNC matters because the same path is rewritten for input after input: a shorter one must
    // not keep the tail of the one before. Size 0 leaves an empty file.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open an input file for writing");
    std::size_t done = 0;
    // write may accept fewer bytes than asked, so the loop goes on from where it stopped. A result
    // of 0 counts as failure, or the loop might never end.
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("cannot write an input file");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read a file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Builds the record map and the vector arena together. When two records share a namespace and id,
// the later one replaces the earlier in the map.
std::unique_ptr<Held> hold(std::vector<Record> records, std::size_t dimension) {
    auto held = std::make_unique<Held>(dimension);
    for (Record& r : records) {
        // The vector, and the key below, must be taken before r is moved into the map. The vector
        // goes to the arena, which is addressed by the map entry and so can be filled only once
        // that entry exists.
        DenseVector v = std::move(r.vector);
        RecordKey key{r.ns, r.id};
        auto it = held->records.insert_or_assign(std::move(key), StoredRecord(std::move(r))).first;
        held->arena.set(&*it, v);
    }
    return held;
}

// Three records of dimension 3 that between them use many of the optional fields. The first has
// named, sparse and multi vectors, nested metadata and an expiry; the others are plainer but share
// terms and keys with it. The price is a float in one and an integer in another, so both number
// types occur under one key.
std::vector<Record> small_record_list() {
    std::vector<Record> records;
    const auto add = [&](Record r) { records.push_back(std::move(r)); };
    Record a;
    a.id = "a";
    a.vector = {1.0f, 0.0f, -2.5f};
    a.vectors = {{"title", {0.5f, 0.25f, 0.125f}}};
    a.sparse = {{"alpha", 1.5f}, {"beta", 0.5f}};
    a.multi_vectors = {{"tokens", {{1.0f, 2.0f}, {3.0f, 4.0f}}}};
    MetadataMap inner;
    inner.emplace("n", MetadataValue::integer(-7));
    inner.emplace("ok", MetadataValue::boolean(true));
    a.metadata.emplace("colour", MetadataValue::string("red"));
    a.metadata.emplace("price", MetadataValue::floating(9.5));
    a.metadata.emplace("tags", MetadataValue::list({MetadataValue::string("x"), MetadataValue::null()}));
    a.metadata.emplace("more", MetadataValue::map(std::move(inner)));
    a.expires_at = 4102444800.0;
    add(std::move(a));

    Record b;
    b.id = "b";
    b.vector = {0.0f, 1.0f, 0.0f};
    b.sparse = {{"beta", 2.0f}};
    b.metadata.emplace("colour", MetadataValue::string("blue"));
    b.metadata.emplace("price", MetadataValue::integer(3));
    add(std::move(b));

    Record c;
    c.ns = "other";
    c.id = "c";
    c.vector = {0.25f, 0.25f, 0.25f};
    c.metadata.emplace("colour", MetadataValue::string("red"));
    add(std::move(c));
    return records;
}

// Gives 64 records: p0 to p31 in namespace "a" and p100 to p131 in the empty one. Nothing is
// random, so each run indexes the same points.
std::vector<Record> ann_record_list() {
    std::vector<Record> records;
    const auto add = [&](std::string ns, std::size_t i) {
        Record r;
        r.ns = std::move(ns);
        r.id = "p" + std::to_string(i);
        for (std::size_t d = 0; d < kAnnDimension; ++d) {
            // Components are whole numbers from -5 to 5. For i = 1, d = 2 the sum is 7 + 6 = 13,
            // 13 % 11 = 2, and the value is -3. The pattern repeats every 11 records, so p0 and
            // p11 have equal vectors and the index also meets ties.
            r.vector.push_back(static_cast<float>((i * 7 + d * 3) % 11) - 5.0f);
        }
        records.push_back(std::move(r));
    };
    for (std::size_t i = 0; i < 32; ++i) add("a", i);
    for (std::size_t i = 0; i < 32; ++i) add("", 100 + i);
    return records;
}

// Cuts one fuzz input into two: a four-byte length, the first part, then the rest. The parts point
// into data and are valid only as long as it is. Inputs under four bytes give two empty parts.
TwoParts split_two(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return {data, 0, data, 0};
    std::uint32_t len;
    std::memcpy(&len, data, 4);
    const std::size_t rest = size - 4;
    // An oversized length is clamped, not refused, so that any input is usable. With 6 bytes after
    // the prefix, a length of 2 splits them 2 and 4, while 100 gives 6 and 0.
    const std::size_t first = len < rest ? len : rest;
    return {data + 4, first, data + 4 + first, rest - first};
}

// The inverse of split_two, for building an input from two known parts. The first must fit a
// 32-bit length.
std::vector<std::uint8_t> join_two(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
    std::vector<std::uint8_t> out(4);
    const auto len = static_cast<std::uint32_t>(first.size());
    std::memcpy(out.data(), &len, 4);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

namespace {

using Kind = ChecksumLayout::Kind;

std::string_view magic_of(const char* magic, std::size_t size) { return {magic, size}; }

// The files told by their magic alone, and where their checksums are.
struct MagicLayout {
    std::string_view magic;
    ChecksumLayout layout;
};
constexpr std::string_view kAnnManifestMagic = "ANN4";
// Tried in order, first match wins. The last value of each layout is the position of a header
// checksum, with 0 meaning there is none. Snapshots are absent because their layout depends on the
// version as well as the magic.
const MagicLayout kMagicLayouts[] = {
    {kAnnManifestMagic, {Kind::Stream, kAnnManifestMagic.size(), 0}},
    {magic_of(kSparseMagic, sizeof kSparseMagic), {Kind::Stream, sizeof kSparseMagic, 0}},
    {magic_of(kSparseMagicV2, sizeof kSparseMagicV2), {Kind::Stream, sizeof kSparseMagicV2, 0}},
    {magic_of(kArenaMagic, sizeof kArenaMagic), {Kind::Stream, sizeof kArenaMagic, 0}},
    {magic_of(kArenaMagicV2, sizeof kArenaMagicV2), {Kind::Stream, sizeof kArenaMagicV2, 0}},
    {magic_of(kPayloadMagic, sizeof kPayloadMagic), {Kind::Stream, sizeof kPayloadMagic, 0}},
    {magic_of(kWalMagic, sizeof kWalMagic), {Kind::LogFrames, sizeof kWalMagic, 0}},
};

// The snapshot's header is its magic and u16 version; from the first checked version on the
// rest of the file is a checked stream.
constexpr std::size_t kSnapshotHead = sizeof kSnapshotMagic + sizeof(std::uint16_t);
// A version before checksums were introduced, or newer than the current one, gets an empty layout
// and is left unsealed.
ChecksumLayout snapshot_layout(std::uint16_t version) {
    if (version < kFirstCheckedSnapshotVersion || version > kSnapshotVersion) return {};
    return {Kind::Stream, kSnapshotHead, 0};
}

bool begins_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
    // The size test comes first and keeps memcmp inside a short input.
    return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Overwrites four bytes in native order without growing the vector; the caller makes sure that
// they exist.
void put_u32(std::vector<std::uint8_t>& bytes, std::size_t at, std::uint32_t v) { std::memcpy(bytes.data() + at, &v, 4); }

// The file offsets of a checked stream's blocks: [first, last) of each block's contents.
template <typename Visit>
void for_each_block(std::size_t size, std::size_t start, Visit visit) {
    // On disk a block is its contents followed by a four-byte checksum; the final block may be
    // shorter.
    constexpr std::size_t kChunk = kCheckedBlock + sizeof(std::uint32_t);
    for (std::size_t at = start; at < size;) {
        const std::size_t got = std::min(kChunk, size - at);
        // A remainder of four bytes or fewer has no room for contents plus a checksum, so the walk
        // ends there and those bytes stay as they are.
        if (got <= sizeof(std::uint32_t)) return;
        // The second argument is the end of the contents and also the position of the checksum. If
        // 16 bytes remain from offset 4 and fit one block, the visit is (4, 16) and the checksum
        // occupies 16 to 20.
        visit(at, at + got - sizeof(std::uint32_t));
        at += got;
    }
}

}  // namespace

ChecksumLayout checksum_layout(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return {};
    // Every magic is ASCII: a first byte with the high bit is a marked quantizer tag.
    if (bytes[0] & kSealedTagBit) return {Kind::Trailing, 0, 0};
    if (begins_with(bytes, magic_of(kSnapshotMagic, sizeof kSnapshotMagic))) {
        // The magic is there but the version is cut off, so the layout cannot be told.
        if (bytes.size() < kSnapshotHead) return {};
        std::uint16_t version;
        std::memcpy(&version, bytes.data() + sizeof kSnapshotMagic, sizeof version);
        return snapshot_layout(version);
    }
    for (const MagicLayout& m : kMagicLayouts) {
        if (begins_with(bytes, m.magic)) return m.layout;
    }
    return {};
}

void reseal_stream(std::vector<std::uint8_t>& bytes, std::size_t start) {
    if (start > bytes.size()) return;
    // The checksum of the header seeds that of the first block, which ties the two together: a
    // changed header shows up as a bad first block. Later blocks start from 0.
    std::uint32_t seed = crc32c(bytes.data(), start);
    for_each_block(bytes.size(), start, [&](std::size_t first, std::size_t last) {
        put_u32(bytes, last, crc32c_extend(seed, bytes.data() + first, last - first));
        seed = 0;
    });
}

void reseal_log(std::vector<std::uint8_t>& bytes, std::size_t start, std::size_t header_crc_at) {
    // Offset 0 can stand for "no header checksum" because a real one covers the bytes before it
    // and so never sits at the start.
    if (header_crc_at != 0 && header_crc_at + 4 <= bytes.size()) {
        put_u32(bytes, header_crc_at, crc32c(bytes.data(), header_crc_at));
    }
    // Testing at against the size first keeps the subtraction from wrapping when start lies beyond
    // a short input. An empty payload still moves at forward by one frame, so the loop ends.
    for (std::size_t at = start; at <= bytes.size() && bytes.size() - at >= kWalFrameBytes;) {
        std::uint32_t length;
        std::memcpy(&length, bytes.data() + at, sizeof length);
        const std::size_t payload = at + kWalFrameBytes;
        if (length > bytes.size() - payload) return;  // a torn tail: nothing to seal
        // The length is kept as the input gave it. Only the frame around it is rebuilt, so mutated
        // lengths still decide where the next frame is looked for.
        frame_wal_batch(length, bytes.data() + payload, bytes.data() + at);
        at = payload + length;
    }
}

void reseal_trailing(std::vector<std::uint8_t>& bytes) {
    // Needs at least one byte of contents in front of the checksum.
    if (bytes.size() < 1 + sizeof(std::uint32_t)) return;
    const std::size_t n = bytes.size() - sizeof(std::uint32_t);
    put_u32(bytes, n, crc32c(bytes.data(), n));
}

// Works on its own copy. Input of an unknown kind comes back unchanged.
std::vector<std::uint8_t> reseal(std::vector<std::uint8_t> bytes) {
    const ChecksumLayout layout = checksum_layout(bytes);
    switch (layout.kind) {
        case Kind::None: break;
        case Kind::Stream: reseal_stream(bytes, layout.start); break;
        case Kind::LogFrames: reseal_log(bytes, layout.start, layout.header_crc_at); break;
        case Kind::Trailing: reseal_trailing(bytes); break;
    }
    return bytes;
}

// Joins the block contents without header and checksums, so a value that straddles two blocks can
// be read and patched in one piece.
std::vector<std::uint8_t> stream_contents(const std::vector<std::uint8_t>& bytes, std::size_t start) {
    std::vector<std::uint8_t> out;
    for_each_block(bytes.size(), start, [&](std::size_t first, std::size_t last) {
        out.insert(out.end(), bytes.begin() + static_cast<std::ptrdiff_t>(first),
                   bytes.begin() + static_cast<std::ptrdiff_t>(last));
    });
    return out;
}

// The inverse of stream_contents for a file of the same size. Sealing comes last, since the block
// checksums must cover the new contents.
void put_stream_contents(std::vector<std::uint8_t>& bytes, std::size_t start, const std::vector<std::uint8_t>& contents) {
    std::size_t from = 0;
    for_each_block(bytes.size(), start, [&](std::size_t first, std::size_t last) {
        // Shorter contents leave the remaining block bytes as they were, and from can never pass
        // the end of contents.
        const std::size_t n = std::min(last - first, contents.size() - from);
        std::memcpy(bytes.data() + first, contents.data() + from, n);
        from += n;
    });
    reseal_stream(bytes, start);
}

namespace {

// Walks manifest contents as the loader reads them (the current version: every segment ends
// with the checksums of its two dump files) and sets those checksums to the files' own.
void set_dump_sums(std::vector<std::uint8_t>& contents, const std::string& db_path) {
    const std::string dir = fs::parent_dir(db_path);
    const auto sum_of = [&](const std::string& name, DumpPart part) -> std::optional<std::uint32_t> {
        auto crc = file_crc32c(fs::join(dir, dump_file_name(name, part)));
        if (!crc.ok()) return std::nullopt;
        return *crc;
    };
    // The source reads the same buffer that put_u32 patches further down. This works because
    // patching never resizes it.
    MemorySource src(contents.data(), contents.size());
    auto indexes = read_u32(src);
    if (!indexes.ok()) return;
    // The count comes from the input and may be absurd, but each round must read something, so the
    // first failed read ends the walk. Sums set before that are kept.
    for (std::uint32_t k = 0; k < *indexes; ++k) {
        auto has_ns = read_u8(src);
        if (!has_ns.ok()) return;
        std::optional<std::string> ns;
        // The flag keeps "no namespace" apart from the empty namespace, a difference that the dump
        // file names below depend on.
        if (*has_ns != 0) {
            auto s = read_string(src);
            if (!s.ok()) return;
            ns = std::move(*s);
        }
        auto name = read_string(src);
        if (!name.ok() || !read_u64(src).ok() || !read_u64(src).ok()) return;
        auto segments = read_u32(src);
        if (!segments.ok()) return;
        for (std::uint32_t i = 0; i < *segments; ++i) {
            auto points = read_u64(src);
            // A point is two strings and takes at least eight bytes, so a larger count cannot be
            // real and is dropped before looping over it.
            if (!points.ok() || *points > src.remaining() / 8) return;
            for (std::uint64_t p = 0; p < *points; ++p) {
                if (!read_string(src).ok() || !read_string(src).ok()) return;
            }
            // The graph checksum sits here and the data checksum four bytes on. The read_u64 at
            // the end of the round steps over both, whether or not they were set.
            const std::size_t at = src.position();
            if (src.remaining() < 8) return;
            // The loader falls back to the empty namespace's older name when the current one fails.
            for (const bool legacy : {false, true}) {
                if (legacy && !(ns && ns->empty())) break;
                const std::string seg = dump_segment_name(ann_basename(db_path, ns, *name, legacy), *segments, i);
                const auto graph = sum_of(seg, DumpPart::Graph);
                const auto data = sum_of(seg, DumpPart::Data);
                // Both dump files must be readable under the same name. Otherwise the older name
                // is tried where it applies, and failing that the recorded checksums stay as
                // given.
                if (!graph || !data) continue;
                put_u32(contents, at, *graph);
                put_u32(contents, at + 4, *data);
                break;
            }
            (void)read_u64(src);
        }
    }
}

}  // namespace

// The dump checksums lie inside the checked blocks, so they have to be written before the blocks
// are sealed; the other order would leave the block checksums stale. Input that is not a checked
// manifest is returned as it came.
std::vector<std::uint8_t> reseal_ann_manifest(std::vector<std::uint8_t> bytes, const std::string& db_path) {
    const ChecksumLayout layout = checksum_layout(bytes);
    if (layout.kind != Kind::Stream || !begins_with(bytes, kAnnManifestMagic)) return bytes;
    std::vector<std::uint8_t> contents = stream_contents(bytes, layout.start);
    set_dump_sums(contents, db_path);
    put_stream_contents(bytes, layout.start, contents);
    return bytes;
}

}  // namespace corvasta::fuzz
