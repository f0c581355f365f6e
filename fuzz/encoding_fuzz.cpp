// The value decoders shared by every file, over a memory source. The first input byte picks
// the decoder, the second its parameter (a snapshot version, a dimension or a count); the
// rest is what is decoded. A record or metadata map that decodes must encode again, and
// decode to the same bytes.
#include <cstdint>
#include <vector>

#include "fuzz_support.h"
#include "storage/byte_io.h"
#include "storage/encoding.h"

using namespace corvasta;

namespace {

template <typename T, typename Write, typename Read>
void round_trip(const T& value, Write write, Read read, const char* what) {
    VectorSink sink;
    if (!write(sink, value).ok()) fuzz::fail(what);
    const std::vector<std::uint8_t> once = sink.take();
    MemorySource src(once.data(), once.size());
    auto again = read(src);
    if (!again.ok() || src.remaining() != 0) fuzz::fail(what);
    VectorSink sink2;
    if (!write(sink2, *again).ok() || sink2.take() != once) fuzz::fail(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const std::uint8_t which = data[0];
    const std::uint8_t param = data[1];
    MemorySource src(data + 2, size - 2);
    switch (which % 16) {
        case 0: (void)read_u8(src); break;
        case 1: (void)read_u16(src); break;
        case 2: (void)read_u32(src); break;
        case 3: (void)read_u64(src); break;
        case 4: (void)read_f32(src); break;
        case 5: (void)read_f64(src); break;
        case 6: {
            auto s = read_string(src);
            if (s.ok()) {
                VectorSink sink;
                if (!write_string(sink, *s).ok()) fuzz::fail("a string that was read cannot be written");
            }
            break;
        }
        case 7: (void)read_f32_values(src, param); break;
        case 8: (void)read_metadata_value(src); break;
        case 9: {
            auto m = read_metadata_map(src);
            if (m.ok()) {
                round_trip(*m, [](ByteSink& s, const MetadataMap& v) { return write_metadata_map(s, v); },
                           [](ByteSource& s) { return read_metadata_map(s); },
                           "a metadata map does not survive writing and reading");
            }
            break;
        }
        case 10: (void)read_sparse_vector(src); break;
        case 11: (void)read_named_vectors(src, param % 8); break;
        case 12: (void)read_multi_vectors(src); break;
        case 13: (void)read_expiry(src); break;
        case 14:
            (void)utf8_error(std::string_view(reinterpret_cast<const char*>(data + 2), size - 2));
            break;
        default: {
            // Versions 0 and 8 are outside the readable range and must be refused cleanly too.
            const auto version = static_cast<std::uint16_t>(param % 9);
            const std::uint64_t dimension = 1 + (param >> 4) % 4;
            auto r = read_record(src, version, dimension, "record");
            if (r.ok()) {
                round_trip(*r, [](ByteSink& s, const Record& v) { return write_record(s, v); },
                           [dimension](ByteSource& s) { return read_record(s, 7, dimension, "record"); },
                           "a record does not survive writing and reading");
            }
            break;
        }
    }
    return 0;
}
