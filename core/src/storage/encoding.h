// The primitive value encodings shared by the snapshot, the write-ahead log and every
// sidecar file. Little-endian, unaligned, u32 lengths and counts.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "storage/byte_io.h"
#include "corvasta/error.h"
#include "corvasta/metadata.h"
#include "corvasta/record.h"

namespace corvasta {

// --- validation helpers -------------------------------------------------------------------

// Describes the first UTF-8 fault of `bytes`, or returns nothing when they are valid.
std::optional<std::string> utf8_error(std::string_view bytes);

// --- writers ------------------------------------------------------------------------------

Status write_u8(ByteSink& sink, std::uint8_t v);
Status write_u16(ByteSink& sink, std::uint16_t v);
Status write_u32(ByteSink& sink, std::uint32_t v);
Status write_u64(ByteSink& sink, std::uint64_t v);
Status write_f32(ByteSink& sink, float v);
Status write_f64(ByteSink& sink, double v);
// A length or count, through u32_from_usize.
Status write_len(ByteSink& sink, std::uint64_t len);
// u32 byte length then the bytes; text that is not valid UTF-8 is refused, so nothing is
// ever written that could not be read back.
Status write_string(ByteSink& sink, std::string_view s);
// u32 element count then the elements.
Status write_dense_vector(ByteSink& sink, std::span<const float> v);
// Raw f32 values without a count.
Status write_f32_values(ByteSink& sink, std::span<const float> v);
Status write_metadata_value(ByteSink& sink, const MetadataValue& value);
Status write_metadata_map(ByteSink& sink, const MetadataMap& map);
Status write_sparse_vector(ByteSink& sink, const SparseVector& sparse);
Status write_named_vectors(ByteSink& sink, const NamedVectors& vectors);
Status write_multi_vectors(ByteSink& sink, const MultiVectors& multi);
// 0.0 stands for "no expiry".
Status write_expiry(ByteSink& sink, std::optional<double> expires_at);
// The current (version 7) record layout.
Status write_record(ByteSink& sink, const Record& record);
// A stored record (its key, then the record) with `vector` as its default vector.
Status write_stored_record(ByteSink& sink, const RecordEntry& e, std::span<const float> vector);

// --- readers ------------------------------------------------------------------------------

Result<std::uint8_t> read_u8(ByteSource& src);
Result<std::uint16_t> read_u16(ByteSource& src);
Result<std::uint32_t> read_u32(ByteSource& src);
Result<std::uint64_t> read_u64(ByteSource& src);
Result<float> read_f32(ByteSource& src);
Result<double> read_f64(ByteSource& src);
Result<std::string> read_string(ByteSource& src);
// `count` raw f32 values; refused before any allocation when the source cannot hold them.
Result<DenseVector> read_f32_values(ByteSource& src, std::uint64_t count);
Result<MetadataValue> read_metadata_value(ByteSource& src);
Result<MetadataMap> read_metadata_map(ByteSource& src);
Result<SparseVector> read_sparse_vector(ByteSource& src);
// Each entry must have a non-empty name and `dimension` elements.
Result<NamedVectors> read_named_vectors(ByteSource& src, std::uint64_t dimension);
Result<MultiVectors> read_multi_vectors(ByteSource& src);
// A stored zero (either sign) means no expiry.
Result<std::optional<double>> read_expiry(ByteSource& src);

// Reads one record in the layout of snapshot `version` (1 to 7) as read_record does, its key
// into `key` (whose strings keep their capacity), its default vector appended to `vectors`
// and the rest into `rest` (whose key and vector stay as they are).
Status read_record_into(ByteSource& src, std::uint16_t version, std::uint64_t dimension, std::string_view what,
                        RecordKey& key, Record& rest, std::vector<float>& vectors);
// Reads one record in the layout of snapshot `version` (1 to 7). The dense vector must have
// `dimension` elements, else "<what> <id> has vector length <n>, expected <dimension>".
Result<Record> read_record(ByteSource& src, std::uint16_t version, std::uint64_t dimension,
                           std::string_view what);

}  // namespace corvasta
