#include "storage/snapshot.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <unordered_map>

#include "base/crc32c.h"
#include "base/stop_check.h"
#include "storage/checked_io.h"
#include "storage/encoding.h"
#include "storage/file_system.h"
#include "storage/fs.h"

namespace corvasta {

namespace {

constexpr std::size_t kHeadBytes = sizeof kSnapshotMagic + sizeof(std::uint16_t);

void head_bytes(std::uint16_t version, std::uint8_t out[kHeadBytes]) {
    std::memcpy(out, kSnapshotMagic, sizeof kSnapshotMagic);
    std::memcpy(out + sizeof kSnapshotMagic, &version, sizeof version);
}

// Passes every write on to `inner`, counting the bytes. It buffers nothing: placed under a
// checksumming sink, it sees one call per block.
class CountingSink final : public ByteSink {
public:
    explicit CountingSink(ByteSink& inner) : inner_(inner) {}
    Status flush() override { return inner_.flush(); }
    std::uint64_t bytes() const noexcept { return bytes_; }

protected:
    Status write_slow(const std::uint8_t* src, std::size_t n) override {
        bytes_ += n;
        return inner_.write(src, n);
    }

private:
    ByteSink& inner_;
    std::uint64_t bytes_ = 0;
};

// Asks `stop` each time another kSnapshotStopBytes have reached `counted`.
class StopEveryFewBytes {
public:
    StopEveryFewBytes(StopCheck& stop, const CountingSink& counted) : stop_(stop), counted_(counted) {}
    bool stop_requested() {
        if (counted_.bytes() < next_) return false;
        next_ = counted_.bytes() + kSnapshotStopBytes;
        return stop_.stop_requested();
    }

private:
    StopCheck& stop_;
    const CountingSink& counted_;
    std::uint64_t next_ = kSnapshotStopBytes;
};

Status write_ids(ByteSink& sink, SnapshotIds ids) {
    CV_TRY(write_u64(sink, ids.id));
    return write_u64(sink, ids.previous);
}

Result<SnapshotIds> read_ids(ByteSource& src) {
    SnapshotIds ids;
    CV_ASSIGN(ids.id, read_u64(src));
    CV_ASSIGN(ids.previous, read_u64(src));
    return ids;
}

// The version of a snapshot from its first bytes, or nothing when they are no snapshot's.
// Asks for huge pages under a large block about to be written from start to end: its first
// touch then faults a page every 2 MiB instead of every 4 KiB. Only advice; ignored when the
// system has none to give.
void advise_huge_pages(const void* block, std::size_t bytes) {
    constexpr std::uintptr_t kPage = 4096;
    constexpr std::size_t kWorthIt = std::size_t{8} << 20;
    if (bytes < kWorthIt) return;
    const auto at = reinterpret_cast<std::uintptr_t>(block);
    const std::uintptr_t first = (at + kPage - 1) & ~(kPage - 1);
    const std::uintptr_t last = (at + bytes) & ~(kPage - 1);
    if (last > first) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

std::optional<std::uint16_t> version_of(ByteSource& src) {
    char magic[4];
    if (!src.read(magic, sizeof magic).ok() || std::memcmp(magic, kSnapshotMagic, sizeof magic) != 0) {
        return std::nullopt;
    }
    auto version = read_u16(src);
    if (!version.ok()) return std::nullopt;
    return *version;
}

Status write_body(ByteSink& sink, std::uint64_t dimension, DistanceMetric metric, const RecordMap& records,
                  const VectorOf& vector_of, StopEveryFewBytes* stop) {
    CV_ASSIGN(const std::uint32_t dim, u32_from_usize(dimension));
    CV_TRY(write_u32(sink, dim));
    CV_TRY(write_u8(sink, metric.tag()));
    CV_TRY(write_u64(sink, records.size()));
    std::size_t written = 0;
    for (const auto& e : records) {
        if (stop && stop->stop_requested()) {
            return CorvastaError::invalid_format("snapshot write stopped by its interrupt check after " +
                                                 std::to_string(written) + " of " +
                                                 std::to_string(records.size()) + " records");
        }
        CV_TRY(write_stored_record(sink, e, vector_of(e)));
        ++written;
    }
    return {};
}

Result<Snapshot> read_body(ByteSource& src, std::uint16_t version) {
    Snapshot snap;
    CV_ASSIGN(const std::uint32_t dimension, read_u32(src));
    CV_TRY(ensure_dimension(dimension));
    snap.dimension = dimension;
    if (version >= 6) {
        CV_ASSIGN(const std::uint8_t tag, read_u8(src));
        CV_ASSIGN(snap.metric, DistanceMetric::from_tag(tag));
    }
    CV_ASSIGN(const std::uint64_t count, read_u64(src));
    // Room for the vectors of as many records as the rest of the file can hold (a record
    // takes more than its vector's bytes): a damaged count cannot ask for more.
    const std::uint64_t row_bytes = std::uint64_t{dimension} * sizeof(float);
    const std::uint64_t fit = std::min<std::uint64_t>(count, src.remaining() / row_bytes);
    snap.vectors.reserve(static_cast<std::size_t>(fit * dimension));
    advise_huge_pages(snap.vectors.data(), snap.vectors.capacity() * sizeof(float));
    snap.rows.reserve(static_cast<std::size_t>(fit));
    // The row of each record, kept only once a key comes out of order (a damaged or
    // hand-made file): a key that occurs twice keeps the later record, in its first row.
    std::unordered_map<const RecordEntry*, std::size_t> row_of;
    for (std::uint64_t i = 0; i < count; ++i) {
        // Each vector is read straight into the block the arena takes over, as the next row.
        RecordKey key;
        Record rest;
        CV_TRY(read_record_into(src, version, dimension, "record", key, rest, snap.vectors));
        // Records are stored in key order, so appending at the end is the common case.
        std::size_t row = snap.rows.size();
        if (snap.records.empty() || snap.records.rbegin()->first < key) {
            auto it = snap.records.emplace_hint(snap.records.end(), std::move(key), StoredRecord(std::move(rest)));
            snap.rows.push_back(&*it);
            if (!row_of.empty()) row_of.emplace(&*it, row);
            continue;
        }
        if (row_of.empty()) {
            for (std::size_t r = 0; r < snap.rows.size(); ++r) row_of.emplace(snap.rows[r], r);
        }
        auto [it, inserted] = snap.records.insert_or_assign(std::move(key), StoredRecord(std::move(rest)));
        if (inserted) {
            snap.rows.push_back(&*it);
            row_of.emplace(&*it, row);
            continue;
        }
        // The vector just read goes into the row the key already has.
        row = row_of.at(&*it);
        const auto last = snap.vectors.end() - static_cast<std::ptrdiff_t>(dimension);
        std::copy(last, snap.vectors.end(), snap.vectors.begin() + static_cast<std::ptrdiff_t>(row * dimension));
        snap.vectors.erase(last, snap.vectors.end());
    }
    return snap;
}

}  // namespace

std::uint64_t new_snapshot_id() {
    std::uint64_t id = 0;
    while (id == 0) {
        if (::getrandom(&id, sizeof id, 0) != static_cast<long>(sizeof id)) {
            // No randomness from the system: the clock, the process and a counter, mixed.
            static std::atomic<std::uint64_t> counter{0};
            std::uint64_t x = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                              (static_cast<std::uint64_t>(::getpid()) << 40) ^
                              (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
            x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
            x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
            id = x ^ (x >> 31);
        }
    }
    return id;
}

SnapshotIds read_snapshot_ids(const std::string& path) {
    auto src = FileSource::open(path, kCheckedBlock + sizeof(std::uint32_t));
    if (!src.ok()) return {};
    const std::optional<std::uint16_t> version = version_of(**src);
    if (!version || *version < kFirstTiedSnapshotVersion || *version > kSnapshotVersion) return {};
    std::uint8_t head[kHeadBytes];
    head_bytes(*version, head);
    CheckedSource checked(**src, head, kHeadBytes, path);
    auto ids = read_ids(checked);
    return ids.ok() ? *ids : SnapshotIds{};
}

Status rewrite_snapshot_ids(const std::string& path, SnapshotIds ids) {
    const auto refused = [&] { return CorvastaError::invalid_format("not a snapshot with ids").with_context(path); };
    {
        CV_ASSIGN(auto src, FileSource::open(path, kHeadBytes));
        if (version_of(*src) != kSnapshotVersion) return refused();
    }
    std::uint8_t bytes[2 * sizeof(std::uint64_t)];
    std::memcpy(bytes, &ids.id, sizeof ids.id);
    std::memcpy(bytes + sizeof ids.id, &ids.previous, sizeof ids.previous);
    CV_ASSIGN(const bool rewritten, rewrite_stream_start(path, kHeadBytes, bytes));
    if (!rewritten) return refused();
    return {};
}

Status write_to(ByteSink& sink, std::uint64_t dimension, DistanceMetric metric, const RecordMap& records,
                const VectorOf& vector_of, SnapshotIds ids, StopCheck* stop) {
    if (ids.id == 0) ids.id = new_snapshot_id();
    std::uint8_t head[kHeadBytes];
    head_bytes(kSnapshotVersion, head);
    CV_TRY(sink.write(head, sizeof head));
    if (!stop) {
        CheckedSink checked(sink, head);
        CV_TRY(write_ids(checked, ids));
        CV_TRY(write_body(checked, dimension, metric, records, vector_of, nullptr));
        return checked.finish();
    }
    CountingSink counted(sink);
    StopEveryFewBytes every(*stop, counted);
    CheckedSink checked(counted, head);
    CV_TRY(write_ids(checked, ids));
    CV_TRY(write_body(checked, dimension, metric, records, vector_of, &every));
    return checked.finish();
}

Result<Snapshot> read_from(ByteSource& src, const std::string& what) {
    char magic[4];
    CV_TRY(src.read(magic, sizeof magic));
    if (std::memcmp(magic, kSnapshotMagic, sizeof magic) != 0) {
        return CorvastaError::invalid_format("missing VDB1 magic header");
    }
    CV_ASSIGN(const std::uint16_t version, read_u16(src));
    if (version < 1 || version > kSnapshotVersion) {
        return CorvastaError::invalid_format("unsupported version " + std::to_string(version));
    }
    if (version < kFirstCheckedSnapshotVersion) return read_body(src, version);
    std::uint8_t head[kHeadBytes];
    head_bytes(version, head);
    CheckedSource checked(src, head, kHeadBytes, what);
    SnapshotIds ids;
    if (version >= kFirstTiedSnapshotVersion) {
        CV_ASSIGN(ids, read_ids(checked));
    }
    CV_ASSIGN(Snapshot snap, read_body(checked, version));
    snap.ids = ids;
    if (!checked.at_end()) {
        return CorvastaError::invalid_format("trailing bytes after the last record").with_context(what);
    }
    return snap;
}

Result<Snapshot> read_snapshot_file(const std::string& path, const std::string& name) {
    CV_ASSIGN(auto src, FileSource::open(path, kSnapshotReadBuffer));
    return read_from(*src, name.empty() ? path : name);
}

Status write_snapshot_file(const std::string& path, std::uint64_t dimension, DistanceMetric metric,
                           const RecordMap& records, const VectorOf& vector_of, SnapshotIds ids) {
    return fs::write_file_atomically(path, kSnapshotWriteBuffer, [&](ByteSink& sink) {
        return write_to(sink, dimension, metric, records, vector_of, ids);
    });
}

}  // namespace corvasta
