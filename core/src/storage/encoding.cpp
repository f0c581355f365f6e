/*
 * Turns records and their parts into a little-endian binary layout and back, over a ByteSink or a
 * ByteSource. The whole-record functions call one function per field, and these end in raw copies
 * of fixed-width scalars, with metadata values and maps recursing into each other. Nothing in the
 * layout names a field, so both record writers and read_record_into must keep the same field
 * order. The writers emit only the full layout, while the reader takes a version and skips fields
 * that older ones lack. A count or length read from the source is checked against the bytes left
 * before it sizes a buffer. The first error ends a call, so a sink or an output argument may be
 * left partly filled.
 */
#include "storage/encoding.h"

#include <bit>
#include <cstring>
#include <string>

namespace corvasta {

static_assert(std::endian::native == std::endian::little,
              "the file formats are little-endian and read and written by plain copies");

namespace {

// Shared by the writer and the reader, so both refuse at the same level and a value that could be
// written is never too deep to read.
CorvastaError too_deep() {
    return CorvastaError::invalid_format("metadata nesting is deeper than " +
                                         std::to_string(kMaxMetadataDepth) + " levels");
}

// Writes the object's own bytes, so sizeof T is the width in the file. Pass only fixed-width
// scalars: a type with padding or a platform-dependent size would change the format.
template <typename T>
Status write_raw(ByteSink& sink, T v) {
    return sink.write(&v, sizeof v);
}

template <typename T>
Result<T> read_raw(ByteSource& src) {
    // Left uninitialised on purpose: a failed read returns on the next line, before the value can
    // be used.
    T v;
    CV_TRY(src.read(&v, sizeof v));
    return v;
}

// A count of items that each take at least `min_bytes` cannot exceed what the source holds;
// such a count is corrupt and must not drive an allocation.
Status check_count(ByteSource& src, std::uint64_t count, std::uint64_t min_bytes) {
    // Most counts fit in what the buffer holds already: no need to ask the source.
    constexpr std::uint64_t kSmall = std::uint64_t{1} << 32;
    // Both factors are below 2^32, so their product fits in 64 bits and cannot wrap. Passing here
    // is enough, since buffered bytes are part of what the source still holds.
    if (count < kSmall && min_bytes < kSmall && count * min_bytes <= src.buffered()) return {};
    // Dividing avoids the overflow that multiplying a large count could cause. With 11 bytes left
    // and 4 per item, 11 / 4 = 2, so a count of 3 is refused. The zero test guards the division,
    // and items that may take no bytes are not limited here.
    if (min_bytes != 0 && count > src.remaining() / min_bytes) {
        return CorvastaError::unexpected_eof();
    }
    return {};
}

bool is_cont(unsigned char c) { return (c & 0xC0) == 0x80; }

// ORs the bytes together without an early exit: the high bit ends up set exactly when some byte
// has it. An empty string counts as ASCII.
bool all_ascii(std::string_view s) {
    unsigned char seen = 0;
    for (const char c : s) seen |= static_cast<unsigned char>(c);
    return seen < 0x80;
}

// u32 byte length then the bytes, into `out` (which keeps its capacity), checked as UTF-8
// (ASCII, the common case, in one pass without a call).
Status read_string_into(ByteSource& src, std::string& out) {
    CV_ASSIGN(const std::uint32_t n, read_u32(src));
    // Must come before the resize: a corrupt length could otherwise ask for up to 4 GiB.
    CV_TRY(check_count(src, n, 1));
    out.resize(n);
    CV_TRY(src.read(out.data(), n));
    if (all_ascii(out)) return {};
    if (auto fault = utf8_error(out)) return CorvastaError::invalid_format("invalid utf-8 string: " + *fault);
    return {};
}

// Puts `key` and `value` into `map`, a repeated key keeping the later value. Maps are written
// in key order, so the entry usually goes at the end, found without a search.
template <typename Map, typename Value>
void put_in_order(Map& map, std::string&& key, Value&& value) {
    // The comparison is strict, so a key equal to the last one takes the other branch and
    // overwrites. Keys a, c, b: a and c are appended with the end as hint, then b is not above c
    // and is placed by a search.
    if (map.empty() || map.rbegin()->first < key) {
        map.emplace_hint(map.end(), std::move(key), std::forward<Value>(value));
    } else {
        map.insert_or_assign(std::move(key), std::forward<Value>(value));
    }
}

Status write_value(ByteSink& sink, const MetadataValue& value, std::size_t depth);
// Here `depth` is the level of this map itself, and it is passed on unchanged because the map is
// the container of its values.
Status write_map_entries(ByteSink& sink, const MetadataMap& map, std::size_t depth) {
    CV_TRY(write_len(sink, map.size()));
    for (const auto& [key, value] : map) {
        CV_TRY(write_string(sink, key));
        CV_TRY(write_value(sink, value, depth));
    }
    return {};
}

// `depth` is the nesting level of the container that holds `value` (the record's metadata
// map is level 1).
Status write_value(ByteSink& sink, const MetadataValue& value, std::size_t depth) {
    // The tag is the enumerator's numeric value, while read_value matches literal numbers.
    // Renumbering the enum would therefore change the file format.
    CV_TRY(write_u8(sink, static_cast<std::uint8_t>(value.kind())));
    switch (value.kind()) {
        case MetadataKind::String:
            return write_string(sink, value.as_string());
        case MetadataKind::Integer:
            return write_raw<std::int64_t>(sink, value.as_integer());
        case MetadataKind::Float:
            return write_f64(sink, value.as_float());
        case MetadataKind::Bool:
            return write_u8(sink, value.as_bool() ? 1 : 0);
        case MetadataKind::Null:
            return {};
        case MetadataKind::List: {
            // The new container would sit at depth + 1. When `depth` already equals the limit, a
            // list or map is refused but a scalar can still be written. The tag is in the sink by
            // then, so the output of a failed call is incomplete.
            if (depth + 1 > kMaxMetadataDepth) return too_deep();
            const auto& list = value.as_list();
            CV_TRY(write_len(sink, list.size()));
            for (const auto& item : list) CV_TRY(write_value(sink, item, depth + 1));
            return {};
        }
        case MetadataKind::Map:
            if (depth + 1 > kMaxMetadataDepth) return too_deep();
            return write_map_entries(sink, value.as_map(), depth + 1);
    }
    return {};
}

Result<MetadataValue> read_value(ByteSource& src, std::size_t depth);
Result<MetadataMap> read_map_entries(ByteSource& src, std::size_t depth) {
    CV_ASSIGN(const std::uint32_t count, read_u32(src));
    CV_TRY(check_count(src, count, 5));  // a key length and a tag at least
    MetadataMap map;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string key;
        CV_TRY(read_string_into(src, key));
        CV_ASSIGN(MetadataValue value, read_value(src, depth));
        // A key repeated in the input is not an error; the last value read for it wins.
        put_in_order(map, std::move(key), std::move(value));
    }
    return map;
}

// Reads what write_value wrote, with `depth` counted in the same way. The depth checks also bound
// the recursion, so deeply nested input ends in an error instead of using up the stack.
Result<MetadataValue> read_value(ByteSource& src, std::size_t depth) {
    CV_ASSIGN(const std::uint8_t tag, read_u8(src));
    switch (tag) {
        case 1: {
            CV_ASSIGN(std::string s, read_string(src));
            return MetadataValue::string(std::move(s));
        }
        case 2: {
            CV_ASSIGN(const std::int64_t i, read_raw<std::int64_t>(src));
            return MetadataValue::integer(i);
        }
        case 3: {
            CV_ASSIGN(const double d, read_f64(src));
            return MetadataValue::floating(d);
        }
        case 4: {
            CV_ASSIGN(const std::uint8_t b, read_u8(src));
            // The writer emits 1 or 0, but any nonzero byte is read as true.
            return MetadataValue::boolean(b != 0);
        }
        case 5:
            return MetadataValue::null();
        case 6: {
            if (depth + 1 > kMaxMetadataDepth) return too_deep();
            CV_ASSIGN(const std::uint32_t count, read_u32(src));
            // One byte is the least an item can take: a null is its tag and nothing more. This
            // keeps the reserve below to at most one element per byte left.
            CV_TRY(check_count(src, count, 1));
            MetadataList list;
            list.reserve(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                CV_ASSIGN(MetadataValue item, read_value(src, depth + 1));
                list.push_back(std::move(item));
            }
            return MetadataValue::list(std::move(list));
        }
        case 7: {
            if (depth + 1 > kMaxMetadataDepth) return too_deep();
            CV_ASSIGN(MetadataMap map, read_map_entries(src, depth + 1));
            return MetadataValue::map(std::move(map));
        }
        default:
            // Values carry no overall size, so an unknown one cannot be skipped and the whole read
            // has to fail.
            return CorvastaError::invalid_format("unknown metadata value tag " + std::to_string(tag));
    }
}

}  // namespace

// Returns nothing for valid input, otherwise a message with the index where the bad sequence
// starts. Each pass of the outer loop skips a run of ASCII, then checks one sequence.
std::optional<std::string> utf8_error(std::string_view bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        // Skip ASCII eight bytes at a time.
        while (i + 8 <= n) {
            std::uint64_t w;
            // memcpy because s + i need not be aligned for a 64-bit load.
            std::memcpy(&w, s + i, 8);
            // The mask picks the high bit of each of the eight bytes. If one is set, `i` stays at
            // the start of the group and the single-byte branch below steps up to the exact byte.
            if (w & 0x8080808080808080ull) break;
            i += 8;
        }
        // The skip may have ended exactly at the end of the input, where reading s[i] would be out
        // of bounds.
        if (i >= n) break;
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        auto invalid = [&](std::size_t len) {
            return "invalid utf-8 sequence of " + std::to_string(len) + " bytes from index " +
                   std::to_string(i);
        };
        auto incomplete = [&] { return "incomplete utf-8 byte sequence from index " + std::to_string(i); };
        std::size_t width;
        // Allowed range of the second byte, narrowed below for four lead bytes. E0 and F0 need a
        // higher minimum to exclude overlong forms, ED a lower maximum to exclude surrogates (ED
        // A0 80 would be U+D800), and F4 a lower maximum to stay within U+10FFFF.
        unsigned char lo = 0x80, hi = 0xBF;
        // Starts at C2 because C0 and C1 could only begin overlong forms of ASCII characters.
        if (b >= 0xC2 && b <= 0xDF) {
            width = 2;
        } else if (b >= 0xE0 && b <= 0xEF) {
            width = 3;
            if (b == 0xE0) lo = 0xA0;
            if (b == 0xED) hi = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            width = 4;
            if (b == 0xF0) lo = 0x90;
            if (b == 0xF4) hi = 0x8F;
        } else {
            // Reached by a continuation byte with no lead before it, by C0 and C1, and by F5 and
            // above.
            return invalid(1);
        }
        if (i + 1 >= n) return incomplete();
        if (s[i + 1] < lo || s[i + 1] > hi) return invalid(1);
        // Later bytes have the full continuation range. `k` is the number of bytes accepted so
        // far: E2 82 41 fails at k = 2 and is reported as an invalid sequence of 2 bytes, while E2
        // 82 at the end of the input is incomplete.
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete();
            if (!is_cont(s[i + k])) return invalid(k);
        }
        i += width;
    }
    return std::nullopt;
}

// --- writers ------------------------------------------------------------------------------

Status write_u8(ByteSink& sink, std::uint8_t v) { return write_raw(sink, v); }
Status write_u16(ByteSink& sink, std::uint16_t v) { return write_raw(sink, v); }
Status write_u32(ByteSink& sink, std::uint32_t v) { return write_raw(sink, v); }
Status write_u64(ByteSink& sink, std::uint64_t v) { return write_raw(sink, v); }
Status write_f32(ByteSink& sink, float v) { return write_raw(sink, v); }
Status write_f64(ByteSink& sink, double v) { return write_raw(sink, v); }

// Lengths and counts are stored as u32. One that u32_from_usize refuses is returned as an error
// before anything is written.
Status write_len(ByteSink& sink, std::uint64_t len) {
    CV_ASSIGN(const std::uint32_t n, u32_from_usize(len));
    return write_u32(sink, n);
}

Status write_string(ByteSink& sink, std::string_view s) {
    CV_ASSIGN(const std::uint32_t n, u32_from_usize(s.size()));
    // Checked before the first write, so a refused string adds nothing to the sink. The reader
    // applies the same test, so a string that passes here also passes there.
    if (auto fault = utf8_error(s)) return CorvastaError::invalid_format("invalid utf-8 string: " + *fault);
    CV_TRY(write_u32(sink, n));
    return sink.write(s.data(), s.size());
}

// Writes no count; the caller must store one first, as write_dense_vector and write_multi_vectors
// do.
Status write_f32_values(ByteSink& sink, std::span<const float> v) {
    return sink.write(v.data(), v.size() * sizeof(float));
}

Status write_dense_vector(ByteSink& sink, std::span<const float> v) {
    CV_TRY(write_len(sink, v.size()));
    return write_f32_values(sink, v);
}

// Starts at level 1, as if the value were held directly by a record's metadata map, so the same
// nesting limit applies to it on its own.
Status write_metadata_value(ByteSink& sink, const MetadataValue& value) {
    return write_value(sink, value, 1);
}

Status write_metadata_map(ByteSink& sink, const MetadataMap& map) {
    return write_map_entries(sink, map, 1);
}

Status write_sparse_vector(ByteSink& sink, const SparseVector& sparse) {
    CV_TRY(write_len(sink, sparse.size()));
    for (const auto& [term, weight] : sparse) {
        CV_TRY(write_string(sink, term));
        CV_TRY(write_f32(sink, weight));
    }
    return {};
}

// Names and lengths are not checked here. read_named_vectors refuses an empty name or a length
// other than the database's dimension, so the caller must pass vectors that meet both rules.
Status write_named_vectors(ByteSink& sink, const NamedVectors& vectors) {
    CV_TRY(write_len(sink, vectors.size()));
    for (const auto& [name, vec] : vectors) {
        CV_TRY(write_string(sink, name));
        CV_TRY(write_dense_vector(sink, vec));
    }
    return {};
}

Status write_multi_vectors(ByteSink& sink, const MultiVectors& multi) {
    CV_TRY(write_len(sink, multi.size()));
    for (const auto& [space, tokens] : multi) {
        const std::size_t dim = tokens.empty() ? 0 : tokens.front().size();
        // The layout stores one token dimension per space: tokens of other lengths (or a
        // space of empty tokens) could not be read back, so they are refused here.
        if (!tokens.empty()) {
            if (dim == 0) {
                return CorvastaError::invalid_format("multi-vector space '" + space +
                                                     "' contains an empty token vector");
            }
            for (const auto& t : tokens) {
                if (t.size() != dim) {
                    return CorvastaError::invalid_format(
                        "multi-vector space '" + space +
                        "' has inconsistent token dimensions: expected " + std::to_string(dim) +
                        ", found " + std::to_string(t.size()));
                }
            }
        }
        // The token dimension is stored once, ahead of the token count, and the floats follow
        // without separators. Two tokens of 3 floats give 3, 2 and then 24 bytes. A space without
        // tokens is stored as 0, 0 and reads back empty.
        CV_TRY(write_string(sink, space));
        CV_TRY(write_len(sink, dim));
        CV_TRY(write_len(sink, tokens.size()));
        for (const auto& t : tokens) CV_TRY(write_f32_values(sink, t));
    }
    return {};
}

// 0.0 marks a record without expiry, so an expiry of exactly 0.0 reads back as none.
Status write_expiry(ByteSink& sink, std::optional<double> expires_at) {
    return write_f64(sink, expires_at.value_or(0.0));
}

// Takes the default vector from `vector`, not from the entry, so the caller can keep it elsewhere.
// The layout must stay identical to write_record's, as one reader serves both.
Status write_stored_record(ByteSink& sink, const RecordEntry& e, std::span<const float> vector) {
    CV_TRY(write_string(sink, e.first.ns));
    CV_TRY(write_string(sink, e.first.id));
    CV_TRY(write_metadata_map(sink, e.second.metadata));
    CV_TRY(write_dense_vector(sink, vector));
    CV_TRY(write_named_vectors(sink, e.second.vectors()));
    CV_TRY(write_sparse_vector(sink, e.second.sparse()));
    CV_TRY(write_multi_vectors(sink, e.second.multi_vectors()));
    return write_expiry(sink, e.second.expires_at);
}

Status write_record(ByteSink& sink, const Record& record) {
    CV_TRY(write_string(sink, record.ns));
    CV_TRY(write_string(sink, record.id));
    CV_TRY(write_metadata_map(sink, record.metadata));
    CV_TRY(write_dense_vector(sink, record.vector));
    CV_TRY(write_named_vectors(sink, record.vectors));
    CV_TRY(write_sparse_vector(sink, record.sparse));
    CV_TRY(write_multi_vectors(sink, record.multi_vectors));
    return write_expiry(sink, record.expires_at);
}

// --- readers ------------------------------------------------------------------------------

Result<std::uint8_t> read_u8(ByteSource& src) { return read_raw<std::uint8_t>(src); }
Result<std::uint16_t> read_u16(ByteSource& src) { return read_raw<std::uint16_t>(src); }
Result<std::uint32_t> read_u32(ByteSource& src) { return read_raw<std::uint32_t>(src); }
Result<std::uint64_t> read_u64(ByteSource& src) { return read_raw<std::uint64_t>(src); }
Result<float> read_f32(ByteSource& src) { return read_raw<float>(src); }
Result<double> read_f64(ByteSource& src) { return read_raw<double>(src); }

Result<std::string> read_string(ByteSource& src) {
    std::string s;
    CV_TRY(read_string_into(src, s));
    return s;
}

Result<DenseVector> read_f32_values(ByteSource& src, std::uint64_t count) {
    CV_TRY(check_count(src, count, sizeof(float)));
    DenseVector v(static_cast<std::size_t>(count));
    CV_TRY(src.read(v.data(), v.size() * sizeof(float)));
    return v;
}

Result<MetadataValue> read_metadata_value(ByteSource& src) { return read_value(src, 1); }

Result<MetadataMap> read_metadata_map(ByteSource& src) { return read_map_entries(src, 1); }

Result<SparseVector> read_sparse_vector(ByteSource& src) {
    CV_ASSIGN(const std::uint32_t count, read_u32(src));
    // At least 8 bytes per entry: a u32 term length and an f32 weight.
    CV_TRY(check_count(src, count, 8));
    SparseVector sparse;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::string term;
        CV_TRY(read_string_into(src, term));
        CV_ASSIGN(const float w, read_f32(src));
        put_in_order(sparse, std::move(term), w);
    }
    return sparse;
}

Result<NamedVectors> read_named_vectors(ByteSource& src, std::uint64_t dimension) {
    CV_ASSIGN(const std::uint32_t count, read_u32(src));
    // At least 8 bytes per entry: the u32 lengths of the name and of the vector.
    CV_TRY(check_count(src, count, 8));
    NamedVectors vectors;
    for (std::uint32_t i = 0; i < count; ++i) {
        CV_ASSIGN(std::string name, read_string(src));
        if (name.empty()) {
            return CorvastaError::invalid_format("named vectors must not use an empty name");
        }
        CV_ASSIGN(const std::uint32_t len, read_u32(src));
        if (len != dimension) {
            return CorvastaError::invalid_format("named vector " + name + " has length " +
                                                 std::to_string(len) + ", expected " +
                                                 std::to_string(dimension));
        }
        CV_ASSIGN(DenseVector vec, read_f32_values(src, len));
        put_in_order(vectors, std::move(name), std::move(vec));
    }
    return vectors;
}

Result<MultiVectors> read_multi_vectors(ByteSource& src) {
    CV_ASSIGN(const std::uint32_t spaces, read_u32(src));
    // At least 12 bytes per space: name length, token dimension and token count, each a u32.
    CV_TRY(check_count(src, spaces, 12));
    MultiVectors multi;
    for (std::uint32_t s = 0; s < spaces; ++s) {
        CV_ASSIGN(std::string space, read_string(src));
        CV_ASSIGN(const std::uint32_t dim, read_u32(src));
        CV_ASSIGN(const std::uint32_t count, read_u32(src));
        // Has to precede the size check below: with a dimension of 0 the product is 0 and any
        // count would pass, so the reserve could be asked for billions of empty tokens.
        if (count > 0 && dim == 0) {
            return CorvastaError::invalid_format("multi-vector space '" + space +
                                                 "' contains an empty token vector");
        }
        // Widened before multiplying, because in 32 bits 65536 * 65536 would wrap to 0 and pass.
        // Since `dim` is at least 1 when there are tokens, this bounds `count` as well.
        CV_TRY(check_count(src, static_cast<std::uint64_t>(count) * dim, sizeof(float)));
        TokenVectors tokens;
        tokens.reserve(count);
        for (std::uint32_t t = 0; t < count; ++t) {
            CV_ASSIGN(DenseVector token, read_f32_values(src, dim));
            tokens.push_back(std::move(token));
        }
        put_in_order(multi, std::move(space), std::move(tokens));
    }
    return multi;
}

Result<std::optional<double>> read_expiry(ByteSource& src) {
    CV_ASSIGN(const double v, read_f64(src));
    if (v == 0.0) return std::optional<double>();
    return std::optional<double>(v);
}

// Appends the default vector to `vectors` and leaves `rest.vector`, `rest.ns` and `rest.id` alone.
// Fields that `version` lacks are not reset in `rest`, so a caller reusing it must clear them;
// only the namespace is cleared here. After an error the outputs may be partly filled.
Status read_record_into(ByteSource& src, std::uint16_t version, std::uint64_t dimension, std::string_view what,
                        RecordKey& key, Record& rest, std::vector<float>& vectors) {
    if (version >= 2) {
        CV_TRY(read_string_into(src, key.ns));
    } else {
        key.ns.clear();
    }
    CV_TRY(read_string_into(src, key.id));
    CV_ASSIGN(rest.metadata, read_metadata_map(src));
    CV_ASSIGN(const std::uint32_t len, read_u32(src));
    if (len != dimension) {
        return CorvastaError::invalid_format(std::string(what) + " " + key.id + " has vector length " +
                                             std::to_string(len) + ", expected " +
                                             std::to_string(dimension));
    }
    CV_TRY(check_count(src, len, sizeof(float)));
    // Earlier contents are kept, so many records can share one buffer. With dimension 3 and 6
    // floats already there, the new vector takes positions 6 to 8.
    const std::size_t at = vectors.size();
    vectors.resize(at + len);
    CV_TRY(src.read(vectors.data() + at, std::size_t{len} * sizeof(float)));
    // The version tests follow the order of the fields in the file, not the order of the version
    // numbers: named vectors come before the sparse vector, although a version 3 record has only
    // the latter.
    if (version >= 4) {
        CV_ASSIGN(rest.vectors, read_named_vectors(src, dimension));
    }
    if (version >= 3) {
        CV_ASSIGN(rest.sparse, read_sparse_vector(src));
    }
    if (version >= 5) {
        CV_ASSIGN(rest.multi_vectors, read_multi_vectors(src));
    }
    // No field depends on version 6, so versions 5 and 6 are read alike.
    if (version >= 7) {
        CV_ASSIGN(rest.expires_at, read_expiry(src));
    }
    return {};
}

Result<Record> read_record(ByteSource& src, std::uint16_t version, std::uint64_t dimension,
                           std::string_view what) {
    Record r;
    RecordKey key;
    // `r.vector` starts empty and serves as the append buffer, so it ends up holding just this
    // record's vector. Passing it beside `r` is fine because read_record_into never touches
    // `rest.vector`.
    CV_TRY(read_record_into(src, version, dimension, what, key, r, r.vector));
    r.ns = std::move(key.ns);
    r.id = std::move(key.id);
    return r;
}

}  // namespace corvasta
