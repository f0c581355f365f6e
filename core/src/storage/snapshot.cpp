#include "storage/snapshot.h"

#include <algorithm>
#include <cstring>
#include <unordered_map>

#include "base/stop_check.h"
#include "storage/checked_io.h"
#include "storage/encoding.h"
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
    snap.rows.reserve(static_cast<std::size_t>(fit));
    // The row of each record, kept only once a key comes out of order (a damaged or
    // hand-made file): a key that occurs twice keeps the later record, in its first row.
    std::unordered_map<const RecordEntry*, std::size_t> row_of;
    for (std::uint64_t i = 0; i < count; ++i) {
        CV_ASSIGN(Record record, read_record(src, version, dimension, "record"));
        RecordKey key{record.ns, record.id};
        DenseVector vector = std::move(record.vector);
        record.vector = {};
        // Records are stored in key order, so appending at the end is the common case.
        std::size_t row = snap.rows.size();
        if (snap.records.empty() || snap.records.rbegin()->first < key) {
            auto it = snap.records.emplace_hint(snap.records.end(), std::move(key), StoredRecord(std::move(record)));
            snap.rows.push_back(&*it);
            if (!row_of.empty()) row_of.emplace(&*it, row);
        } else {
            if (row_of.empty()) {
                for (std::size_t r = 0; r < snap.rows.size(); ++r) row_of.emplace(snap.rows[r], r);
            }
            auto [it, inserted] = snap.records.insert_or_assign(std::move(key), StoredRecord(std::move(record)));
            if (inserted) {
                snap.rows.push_back(&*it);
                row_of.emplace(&*it, row);
            } else {
                row = row_of.at(&*it);
            }
        }
        if (row == snap.vectors.size() / dimension) {
            snap.vectors.insert(snap.vectors.end(), vector.begin(), vector.end());
        } else {
            std::copy(vector.begin(), vector.end(), snap.vectors.begin() + static_cast<std::ptrdiff_t>(row * dimension));
        }
    }
    return snap;
}

}  // namespace

Status write_to(ByteSink& sink, std::uint64_t dimension, DistanceMetric metric, const RecordMap& records,
                const VectorOf& vector_of, StopCheck* stop) {
    std::uint8_t head[kHeadBytes];
    head_bytes(kSnapshotVersion, head);
    CV_TRY(sink.write(head, sizeof head));
    if (!stop) {
        CheckedSink checked(sink, head);
        CV_TRY(write_body(checked, dimension, metric, records, vector_of, nullptr));
        return checked.finish();
    }
    CountingSink counted(sink);
    StopEveryFewBytes every(*stop, counted);
    CheckedSink checked(counted, head);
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
    CV_ASSIGN(Snapshot snap, read_body(checked, version));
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
                           const RecordMap& records, const VectorOf& vector_of) {
    return fs::write_file_atomically(
        path, kSnapshotWriteBuffer, [&](ByteSink& sink) { return write_to(sink, dimension, metric, records, vector_of); });
}

}  // namespace corvasta
