/*
 * Serialises the whole record map into one stream and reads it back; the file functions wrap the
 * same stream code in buffering and atomic replacement. Writer and reader must agree on the field
 * order: magic, version, dimension, metric tag, record count, then the records. The writer
 * produces just the current version, while the reader also takes older ones and hands the version
 * on to read_record.
 */
#include "storage/snapshot.h"

#include <cstring>

#include "storage/encoding.h"
#include "storage/fs.h"

namespace corvasta {

Status write_to(ByteSink& sink, std::uint64_t dimension, DistanceMetric metric,
                const RecordMap& records) {
    CV_TRY(sink.write(kSnapshotMagic, sizeof kSnapshotMagic));
    CV_TRY(write_u16(sink, kSnapshotVersion));
    CV_ASSIGN(const std::uint32_t dim, u32_from_usize(dimension));
    CV_TRY(write_u32(sink, dim));
    CV_TRY(write_u8(sink, metric.tag()));
    CV_TRY(write_u64(sink, records.size()));
    for (const auto& [key, record] : records) CV_TRY(write_record(sink, record));
    return {};
}

Result<Snapshot> read_from(ByteSource& src) {
    char magic[4];
    CV_TRY(src.read(magic, sizeof magic));
    if (std::memcmp(magic, kSnapshotMagic, sizeof magic) != 0) {
        return CorvastaError::invalid_format("missing VDB1 magic header");
    }
    CV_ASSIGN(const std::uint16_t version, read_u16(src));
    if (version < 1 || version > kSnapshotVersion) {
        return CorvastaError::invalid_format("unsupported version " + std::to_string(version));
    }
    Snapshot snap;
    CV_ASSIGN(const std::uint32_t dimension, read_u32(src));
    CV_TRY(ensure_dimension(dimension));
    snap.dimension = dimension;
    // Versions 1 to 5 hold no metric tag, so their snapshots keep the default-constructed metric
    // and the record count follows the dimension directly.
    if (version >= 6) {
        CV_ASSIGN(const std::uint8_t tag, read_u8(src));
        CV_ASSIGN(snap.metric, DistanceMetric::from_tag(tag));
    }
    CV_ASSIGN(const std::uint64_t count, read_u64(src));
    for (std::uint64_t i = 0; i < count; ++i) {
        CV_ASSIGN(Record record, read_record(src, version, dimension, "record"));
        // The key is built before the record is moved into the map below.
        RecordKey key{record.ns, record.id};
        // Records are stored in key order, so appending at the end is the common case; a key
        // that occurs twice keeps the later record.
        if (snap.records.empty() || snap.records.rbegin()->first < key) {
            snap.records.emplace_hint(snap.records.end(), std::move(key), std::move(record));
        } else {
            // Reached for a key at or below the last one: with a and c stored, b goes between them
            // and a second a overwrites the first.
            snap.records.insert_or_assign(std::move(key), std::move(record));
        }
    }
    return snap;
}

Result<Snapshot> read_snapshot_file(const std::string& path) {
    CV_ASSIGN(auto src, FileSource::open(path, kSnapshotReadBuffer));
    return read_from(*src);
}

Status write_snapshot_file(const std::string& path, std::uint64_t dimension, DistanceMetric metric,
                           const RecordMap& records) {
    return fs::write_file_atomically(path, kSnapshotWriteBuffer,
                                     [&](ByteSink& sink) { return write_to(sink, dimension, metric, records); });
}

}  // namespace corvasta
