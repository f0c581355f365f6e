// Dump and reload of an HNSW graph: a graph file (parameters, the points grouped by their top
// layer, their neighbour lists, the entry point) and a data file (the vectors, in the same
// point order). Little-endian, fixed-size fields, no padding.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "base/crc32c.h"
#include "storage/byte_io.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "index/hnsw_graph.h"
#include "index/hnsw_graph_internal.h"

namespace corvasta::hnsw {
namespace {

// load reads the 8-byte level scale only after this magic; after the two below it takes
// default_level_scale(m) instead. A change to the fields that follow needs a magic of its own, or
// files written before it would be read with every later field shifted.
constexpr std::uint32_t kDescriptionMagic = 0x002A6779;      // written; carries the level scale
constexpr std::uint32_t kDescriptionMagicOldA = 0x002A6771;  // read only, no level scale
constexpr std::uint32_t kDescriptionMagicOldB = 0x002A677F;  // read only, no level scale
constexpr std::uint32_t kLayerMagic = 0x000A676F;
constexpr std::uint32_t kPointMagic = 0x000A678F;
constexpr std::uint32_t kDataMagic = 0xA67F0000;
constexpr std::uint8_t kFullDump = 1;
constexpr std::string_view kElementType = "f32";
constexpr std::uint64_t kMaxDistanceName = 256;

// Size of one neighbour reference: origin id u64, layer u8, rank i32, distance f32.
constexpr std::size_t kRefBytes = 8 + 1 + 4 + 4;
// The smallest point record: magic, origin id, layer, rank and 16 empty lists.
constexpr std::uint64_t kMinPointRecord = 4 + 8 + 1 + 4 + kLayerCount * 8;
// The smallest data record: magic, origin id, byte length (then 4 x dimension bytes).
constexpr std::uint64_t kDataRecordHead = 4 + 8 + 8;

// Large buffers: dumps are written and read in one sequential pass.
constexpr std::size_t kIoBuffer = std::size_t{1} << 20;

// Swapping bytes twice gives the value back, so this one function serves both writing (host to
// file) and reading (file to host). On a little-endian machine, and for single bytes, it returns
// its argument unchanged.
template <typename T>
T to_little(T v) noexcept {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) {
        unsigned char b[sizeof(T)];
        std::memcpy(b, &v, sizeof(T));
        std::reverse(b, b + sizeof(T));
        std::memcpy(&v, b, sizeof(T));
    }
    return v;
}

// For fields inside a packed block: the rank of a neighbour reference starts at byte 9, which is
// not aligned for a 32-bit read, hence memcpy rather than a cast pointer.
template <typename T>
T load_le(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return to_little(v);
}

// The splitmix64 step. Each operation can be undone modulo 2^64 (the multipliers are odd), so
// different inputs give different outputs, while close inputs such as consecutive ids end up far
// apart.
std::uint64_t mix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

Status with_path(const CorvastaError& e, const std::string& path) {
    // Only I/O errors gain the path; errors of other kinds pass through unchanged.
    if (e.kind() == ErrorKind::Io) return CorvastaError::io(path + ": " + e.message());
    return e;
}

}  // namespace

// --- dump -----------------------------------------------------------------------------------

namespace {

// Gathers records in a buffer and hands it to a file whole, extending the checksum of the
// bytes written as it goes.
class SummingWriter {
public:
    SummingWriter(ByteSink& sink, std::size_t capacity) : sink_(sink), buf_(capacity) {}

    // Makes room for `n` more bytes (n <= the capacity).
    Status reserve(std::size_t n) { return buf_.size() - used_ < n ? drain() : Status{}; }
    template <typename T>
    void put(T v) noexcept {
        static_assert(std::is_trivially_copyable_v<T>);
        v = to_little(v);
        std::memcpy(buf_.data() + used_, &v, sizeof(T));
        used_ += sizeof(T);
    }
    void raw(std::string_view s) noexcept {
        std::memcpy(buf_.data() + used_, s.data(), s.size());
        used_ += s.size();
    }
    void floats(const float* v, std::size_t n) noexcept {
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < n; ++i) put<float>(v[i]);
        } else {
            std::memcpy(buf_.data() + used_, v, n * sizeof(float));
            used_ += n * sizeof(float);
        }
    }
    Status finish() {
        CV_TRY(drain());
        return sink_.flush();
    }
    std::uint32_t crc() const noexcept { return crc_; }

private:
    Status drain() {
        crc_ = crc32c_extend(crc_, buf_.data(), used_);
        Status s = sink_.write(buf_.data(), used_);
        used_ = 0;
        return s;
    }

    ByteSink& sink_;
    std::vector<std::uint8_t> buf_;
    std::size_t used_ = 0;
    std::uint32_t crc_ = 0;
};

}  // namespace

// Writes both files of a dump from one ordering of the points: a counting sort by top layer
// (ids ascending within a layer), with the layers and ranks in compact arrays that the
// references look up.
class Graph::DumpWriter {
public:
    explicit DumpWriter(const Graph& g) : g_(g), level_(g.size_), rank_(g.size_), order_(g.size_) {
        const std::size_t n = g.size_;
        for (std::uint32_t id = 0; id < n; ++id) {
            const auto top = static_cast<std::uint8_t>(g.header(id).level);
            level_[id] = top;
            rank_[id] = static_cast<std::int32_t>(per_layer_[top]++);
        }
        std::size_t start[kLayerCount] = {};
        for (std::size_t l = 1; l < kLayerCount; ++l) start[l] = start[l - 1] + per_layer_[l - 1];
        for (std::uint32_t id = 0; id < n; ++id) order_[start[level_[id]] + static_cast<std::size_t>(rank_[id])] = id;
    }

    Status write_graph(const std::string& path, std::uint32_t& crc) const {
        const std::size_t largest = kMinPointRecord + (g_.max0_ + (kLayerCount - 1) * g_.m_) * kRefBytes;
        CV_ASSIGN(auto file, FileSink::create(path, 4096));
        SummingWriter w(*file, buffer_for(largest));
        const std::string_view distance_name = space_name(g_.space_);
        CV_TRY(w.reserve(64 + distance_name.size()));
        w.put<std::uint32_t>(kDescriptionMagic);
        w.put<std::uint8_t>(kFullDump);
        w.put<std::uint8_t>(static_cast<std::uint8_t>(g_.m_ & 0xFF));
        w.put<double>(g_.level_scale_);
        w.put<std::uint8_t>(static_cast<std::uint8_t>(kLayerCount));
        w.put<std::uint64_t>(g_.ef_construction_);
        w.put<std::uint64_t>(g_.size_);
        w.put<std::uint64_t>(g_.size_ ? g_.dim_ : 0);
        w.put<std::uint64_t>(distance_name.size());
        w.raw(distance_name);
        w.put<std::uint64_t>(kElementType.size());
        w.raw(kElementType);
        w.put<std::uint8_t>(static_cast<std::uint8_t>(kLayerCount));
        CV_TRY(with_space(g_.space_, [&](auto space_tag) { return write_points<decltype(space_tag)::value>(w); }));
        // The entry point; an empty graph has none and writes rank -1.
        CV_TRY(w.reserve(13));
        if (g_.size_ > 0) {
            w.put<std::uint64_t>(g_.entry_);
            w.put<std::uint8_t>(static_cast<std::uint8_t>(g_.max_level_));
            w.put<std::int32_t>(rank_[g_.entry_]);
        } else {
            w.put<std::uint64_t>(0);
            w.put<std::uint8_t>(0);
            w.put<std::int32_t>(-1);
        }
        CV_TRY(w.finish());
        crc = w.crc();
        return {};
    }

    Status write_data(const std::string& path, std::uint32_t& crc) const {
        const std::uint64_t dim = g_.size_ ? g_.dim_ : 0;
        const std::size_t record = kDataRecordHead + static_cast<std::size_t>(dim) * sizeof(float);
        CV_ASSIGN(auto file, FileSink::create(path, 4096));
        SummingWriter w(*file, buffer_for(record));
        CV_TRY(w.reserve(12));
        w.put<std::uint32_t>(kDataMagic);
        w.put<std::uint64_t>(dim);
        for (const std::uint32_t id : order_) {
            CV_TRY(w.reserve(record));
            w.put<std::uint32_t>(kDataMagic);
            w.put<std::uint64_t>(id);
            w.put<std::uint64_t>(dim * sizeof(float));
            w.floats(g_.vec(id), g_.dim_);
        }
        CV_TRY(w.finish());
        crc = w.crc();
        return {};
    }

private:
    // A buffer of up to 1 MiB (about the size of the files of a small graph), and at least
    // the largest record.
    std::size_t buffer_for(std::size_t largest_record) const noexcept {
        const std::size_t estimate = 4096 + g_.size_ * g_.slot_bytes_;
        return std::max(largest_record, std::clamp<std::size_t>(estimate, 4096, kIoBuffer));
    }

    // The point records, layer by layer in rank order.
    template <Space S>
    Status write_points(SummingWriter& w) const {
        std::vector<float> dist(std::max(g_.max0_, g_.m_));
        std::size_t at = 0;
        for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
            CV_TRY(w.reserve(12));
            w.put<std::uint32_t>(kLayerMagic);
            w.put<std::uint64_t>(per_layer_[layer]);
            const int top = static_cast<int>(layer);
            const std::size_t record =
                kMinPointRecord + (g_.max0_ + static_cast<std::size_t>(top) * g_.m_) * kRefBytes;
            for (const std::size_t end = at + per_layer_[layer]; at < end; ++at) {
                const std::uint32_t id = order_[at];
                CV_TRY(w.reserve(record));
                w.put<std::uint32_t>(kPointMagic);
                w.put<std::uint64_t>(id);
                w.put<std::uint8_t>(static_cast<std::uint8_t>(top));
                w.put<std::int32_t>(rank_[id]);
                for (int l = 0; l <= top; ++l) {
                    const std::uint32_t count = g_.list_count(id, l);
                    const std::uint32_t* ids = g_.list_ids(id, l);
                    list_distances<S>(id, ids, count, dist.data());
                    w.put<std::uint64_t>(count);
                    for (std::uint32_t i = 0; i < count; ++i) {
                        const std::uint32_t nb = ids[i];
                        w.put<std::uint64_t>(nb);
                        w.put<std::uint8_t>(level_[nb]);
                        w.put<std::int32_t>(rank_[nb]);
                        w.put<float>(dist[i]);
                    }
                }
                for (std::size_t l = layer + 1; l < kLayerCount; ++l) w.put<std::uint64_t>(0);
            }
        }
        return {};
    }

    // The distances the graph reports from `id` to the `count` points of `ids` (the square
    // roots of the squared euclidean distances of L2 and the augmented inner product), with
    // the vectors of the points a few places ahead fetched while one is computed.
    template <Space S>
    void list_distances(std::uint32_t id, const std::uint32_t* ids, std::uint32_t count, float* out) const noexcept {
        constexpr std::uint32_t kAhead = 4;
        const std::size_t bytes = g_.dim_ * sizeof(float);
        const auto fetch = [&](std::uint32_t nb) {
            const char* v = reinterpret_cast<const char*>(g_.vec(nb));
            for (std::size_t off = 0; off < bytes; off += 64) __builtin_prefetch(v + off, 0, 3);
        };
        for (std::uint32_t i = 0; i < std::min(count, kAhead); ++i) fetch(ids[i]);
        const float* from = g_.vec(id);
        for (std::uint32_t i = 0; i < count; ++i) {
            if (i + kAhead < count) fetch(ids[i + kAhead]);
            const float d = g_.distance<S>(from, g_.vec(ids[i]));
            if constexpr (S == Space::L2 || S == Space::InnerProduct) {
                out[i] = std::sqrt(d);
            } else {
                out[i] = d;
            }
        }
    }

    const Graph& g_;
    std::vector<std::uint8_t> level_;  // top layer of each point
    std::vector<std::int32_t> rank_;   // rank of each point within its top layer
    std::vector<std::uint32_t> order_;  // the points layer by layer, rank by rank
    std::size_t per_layer_[kLayerCount] = {};
};

Status Graph::dump(const std::string& dir, const std::string& name, FileSums* written) const {
    const std::string graph_path = fs::join(dir, dump_file_name(name, DumpPart::Graph));
    const std::string data_path = fs::join(dir, dump_file_name(name, DumpPart::Data));
    try {
        const DumpWriter writer(*this);
        FileSums sums;
        if (Status s = writer.write_graph(graph_path, sums.graph); !s.ok()) return with_path(s.error(), graph_path);
        if (Status s = writer.write_data(data_path, sums.data); !s.ok()) return with_path(s.error(), data_path);
        if (written) *written = sums;
    } catch (const std::bad_alloc&) {
        return CorvastaError::io("out of memory while writing an HNSW dump");
    }
    return {};
}

// --- load -----------------------------------------------------------------------------------

namespace {

// What the description at the head of a graph file gives.
struct Description {
    std::size_t m = 0;
    double level_scale = 0;
    std::uint64_t ef = 0;
    std::uint64_t count = 0;
    std::uint64_t dim = 0;
    Space space = Space::Cosine;
};

// Reads a file in large blocks and hands out runs of contiguous bytes from them, so that a
// record is parsed in place. The blocks come from the file straight into the reader's buffer
// (through FileSource::read_some, which checksums them when asked to).
class BlockReader {
public:
    BlockReader(FileSource& file, std::size_t block) : file_(file), buf_(block) {
        cur_ = end_ = buf_.data();
    }

    // Makes the next `n` bytes contiguous at take(); fails with the unexpected-EOF error when
    // the file ends first.
    Status need(std::size_t n) {
        if (static_cast<std::size_t>(end_ - cur_) >= n) return {};
        return fill(n);
    }
    // The next `n` bytes, after need(n).
    const std::uint8_t* take(std::size_t n) noexcept {
        const std::uint8_t* p = cur_;
        cur_ += n;
        return p;
    }
    Status read(void* dst, std::size_t n) {
        CV_TRY(need(n));
        if (n) std::memcpy(dst, take(n), n);
        return {};
    }
    // The bytes not yet taken.
    std::uint64_t remaining() const { return static_cast<std::uint64_t>(end_ - cur_) + file_.remaining(); }

private:
    Status fill(std::size_t n) {
        const auto kept = static_cast<std::size_t>(end_ - cur_);
        if (n > buf_.size()) {
            std::vector<std::uint8_t> grown(n);
            std::memcpy(grown.data(), cur_, kept);
            buf_.swap(grown);
        } else if (kept) {
            std::memmove(buf_.data(), cur_, kept);
        }
        std::size_t have = kept;
        while (have < n) {
            CV_ASSIGN(const std::size_t got, file_.read_some(buf_.data() + have, buf_.size() - have));
            if (got == 0) break;
            have += got;
        }
        cur_ = buf_.data();
        end_ = cur_ + have;
        if (have < n) return CorvastaError::unexpected_eof();
        return {};
    }

    FileSource& file_;
    std::vector<std::uint8_t> buf_;
    const std::uint8_t* cur_;
    const std::uint8_t* end_;
};

template <typename T>
Status get(BlockReader& src, T& v) {
    CV_TRY(src.need(sizeof(T)));
    v = load_le<T>(src.take(sizeof(T)));
    return {};
}

// A fingerprint of one neighbour reference (origin id, layer, rank), one-to-one in the layer
// and rank for a given id. The sum over the references read must equal the sum over the
// points they name, each counted as often as it is named.
inline std::uint64_t reference_hash(std::uint64_t id, std::uint8_t layer, std::int32_t rank) noexcept {
    const std::uint64_t place = (static_cast<std::uint64_t>(layer) << 32 | static_cast<std::uint32_t>(rank)) *
                                0x9e3779b97f4a7c15ULL;
    return mix64(id ^ std::rotl(place, 29));
}

}  // namespace

// Reads one dump in stages, each checking its part of the files before the next one starts:
// the description, the points of the graph file (their lists go straight into the graph's
// arrays), its entry point, the references between the points, the vectors of the data file.
// The first fault ends the load.
class Graph::DumpReader {
public:
    DumpReader(const std::string& name, FileSource& graph_file, FileSource& data_file)
        : name_(name), d_file_(data_file), g_(graph_file, block_for(graph_file)), d_(data_file, block_for(data_file)) {}

    Result<std::unique_ptr<Graph>> read(std::optional<Space> expected) {
        CV_ASSIGN(const Description desc, read_description(expected));
        CV_ASSIGN(std::unique_ptr<Graph> graph, empty_graph(desc));
        CV_TRY(read_points(*graph, desc.count));
        CV_TRY(read_entry_point(*graph, desc.count));
        CV_TRY(check_references(*graph));
        CV_TRY(read_vectors(*graph, desc.dim));
        CV_TRY(finish(*graph, desc));
        return graph;
    }

private:
    static constexpr std::uint8_t kUnseen = 0xFF;  // level_ of a point whose record is not read yet
    // Blocks of up to 4 MiB, no larger than the file.
    static constexpr std::size_t kBlock = std::size_t{4} << 20;

    static std::size_t block_for(const FileSource& file) noexcept {
        return static_cast<std::size_t>(std::clamp<std::uint64_t>(file.size(), 64, kBlock));
    }

    CorvastaError bad(const std::string& what) const {
        return CorvastaError::invalid_format("HNSW dump " + name_ + ": " + what);
    }

    Status expect_layer_count() {
        std::uint8_t layers = 0;
        CV_TRY(get(g_, layers));
        if (layers != kLayerCount) return bad("layer count " + std::to_string(layers) + ", expected 16");
        return {};
    }

    // The parameters, the sizes and the distance; the counts are checked against the sizes of
    // the files before anything is allocated for them.
    Result<Description> read_description(std::optional<Space> expected) {
        Description desc;
        std::uint32_t magic = 0;
        CV_TRY(get(g_, magic));
        if (magic != kDescriptionMagic && magic != kDescriptionMagicOldA && magic != kDescriptionMagicOldB) {
            return bad("unknown description magic " + hex32(magic));
        }
        std::uint8_t mode = 0, m_low = 0;
        CV_TRY(get(g_, mode));
        if (mode != kFullDump) return bad("unsupported dump mode " + std::to_string(mode));
        CV_TRY(get(g_, m_low));
        desc.m = m_low == 0 ? kMaxConnections : m_low;
        desc.level_scale = default_level_scale(desc.m);
        if (magic == kDescriptionMagic) {
            CV_TRY(get(g_, desc.level_scale));
            if (!std::isfinite(desc.level_scale) || desc.level_scale < 0) return bad("invalid level scale");
        }
        CV_TRY(expect_layer_count());
        CV_TRY(get(g_, desc.ef));
        if (desc.ef == 0) return bad("ef must be >= 1");
        CV_TRY(get(g_, desc.count));
        if (desc.count > g_.remaining() / kMinPointRecord ||
            desc.count > std::numeric_limits<std::uint32_t>::max()) {
            return bad("point count " + std::to_string(desc.count) + " does not fit the graph file");
        }
        CV_TRY(get(g_, desc.dim));
        CV_ASSIGN(desc.space, read_space(expected));
        CV_TRY(read_element_type());
        CV_TRY(check_dimension(desc));
        CV_TRY(expect_layer_count());
        return desc;
    }

    // The distance name: the one of `expected`, or without it any of the four.
    Result<Space> read_space(std::optional<Space> expected) {
        std::uint64_t name_len = 0;
        CV_TRY(get(g_, name_len));
        if (name_len > kMaxDistanceName) return bad("distance name longer than 256 bytes");
        std::string distance_name(name_len, '\0');
        CV_TRY(g_.read(distance_name.data(), name_len));
        if (expected) {
            if (distance_name != space_name(*expected)) {
                return bad("distance '" + distance_name + "' where '" + std::string(space_name(*expected)) +
                           "' was asked for");
            }
            return *expected;
        }
        const Space spaces[] = {Space::Cosine, Space::L2, Space::InnerProduct, Space::L1};
        const auto named = std::find_if(std::begin(spaces), std::end(spaces),
                                        [&](Space sp) { return distance_name == space_name(sp); });
        if (named == std::end(spaces)) return bad("unknown distance '" + distance_name + "'");
        return *named;
    }

    Status read_element_type() {
        std::uint64_t type_len = 0;
        CV_TRY(get(g_, type_len));
        if (type_len != kElementType.size()) return bad("unsupported element type");
        char type[3];
        CV_TRY(g_.read(type, sizeof type));
        if (std::string_view(type, 3) != kElementType) return bad("unsupported element type");
        return {};
    }

    // A dimension exactly when there are points, and no larger than the data file holds.
    Status check_dimension(const Description& desc) const {
        if ((desc.count == 0) != (desc.dim == 0)) {
            return bad("dimension " + std::to_string(desc.dim) + " with " + std::to_string(desc.count) + " points");
        }
        if (desc.count > 0) {
            const std::uint64_t size = d_file_.size();
            const std::uint64_t per_point = (size >= 12 ? size - 12 : 0) / desc.count;
            if (per_point < kDataRecordHead || desc.dim > (per_point - kDataRecordHead) / sizeof(float)) {
                return bad("dimension " + std::to_string(desc.dim) + " does not fit the data file");
            }
        }
        return {};
    }

    // A graph with the described parameters and room for its points.
    static Result<std::unique_ptr<Graph>> empty_graph(const Description& desc) {
        GraphParams params;
        params.max_connections = desc.m;
        params.capacity = static_cast<std::size_t>(desc.count);
        params.max_layers = kLayerCount;
        params.ef_construction =
            static_cast<std::size_t>(std::min<std::uint64_t>(desc.ef, std::numeric_limits<std::size_t>::max()));
        params.space = desc.space;
        CV_ASSIGN(std::unique_ptr<Graph> graph, create(params));
        graph->level_scale_ = desc.level_scale;
        if (desc.count > 0) {
            graph->set_dimension(static_cast<std::size_t>(desc.dim));
            CV_TRY(graph->reserve_points(static_cast<std::size_t>(desc.count)));
        }
        return graph;
    }

    // The layers in order, each with its point records in rank order.
    Status read_points(Graph& gr, std::uint64_t count) {
        const auto n = static_cast<std::size_t>(count);
        level_.assign(n, kUnseen);
        rank_of_.resize(n);
        named_.assign(n, 0);
        order_.reserve(n);
        for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
            std::uint32_t layer_magic = 0;
            CV_TRY(get(g_, layer_magic));
            if (layer_magic != kLayerMagic) {
                return bad("layer " + std::to_string(layer) + " has magic " + hex32(layer_magic));
            }
            std::uint64_t in_layer = 0;
            CV_TRY(get(g_, in_layer));
            if (in_layer > count - order_.size() || in_layer > g_.remaining() / kMinPointRecord) {
                return bad("layer " + std::to_string(layer) + " claims " + std::to_string(in_layer) +
                           " points, more than the graph holds");
            }
            layer_start_[layer] = order_.size();
            if (in_layer) max_level_ = static_cast<int>(layer);
            for (std::uint64_t r = 0; r < in_layer; ++r) CV_TRY(read_point(gr, count, layer, r));
        }
        layer_start_[kLayerCount] = order_.size();
        if (order_.size() != count) {
            return bad(std::to_string(order_.size()) + " point records for " + std::to_string(count) + " points");
        }
        return {};
    }

    // The record of the point of rank `rank` on `layer`: its place, then its 16 lists.
    Status read_point(Graph& gr, std::uint64_t count, std::size_t layer, std::uint64_t rank) {
        constexpr std::size_t kPlace = 4 + 8 + 1 + 4;
        CV_TRY(g_.need(kPlace));
        const std::uint8_t* p = g_.take(kPlace);
        const auto point_magic = load_le<std::uint32_t>(p);
        const auto id = load_le<std::uint64_t>(p + 4);
        const std::uint8_t top = p[12];
        const auto filed_rank = load_le<std::int32_t>(p + 13);
        if (point_magic != kPointMagic) return bad("point record with magic " + hex32(point_magic));
        if (id >= count) return bad("origin id " + std::to_string(id) + " out of range");
        if (level_[id] != kUnseen) return bad("point " + std::to_string(id) + " appears twice");
        if (static_cast<std::size_t>(top) != layer || filed_rank != static_cast<std::int64_t>(rank)) {
            return bad("point " + std::to_string(id) + " is filed under the wrong layer or rank");
        }
        const auto pid = static_cast<std::uint32_t>(id);
        level_[pid] = top;
        rank_of_[pid] = filed_rank;
        order_.push_back(pid);
        Header& h = gr.header(pid);
        h.count = 0;
        h.lock = 0;
        h.level = top;
        gr.upper_offset_[pid] = static_cast<std::uint32_t>(gr.upper_used_);
        const std::size_t words = static_cast<std::size_t>(top) * (gr.m_ + 1);
        if (words) {
            CV_TRY(gr.reserve_upper(words));
            std::memset(gr.upper_.get() + gr.upper_used_, 0, words * sizeof(std::uint32_t));
            gr.upper_used_ += words;
        }
        for (int l = 0; l < static_cast<int>(kLayerCount); ++l) {
            CV_TRY(g_.need(8));
            const auto c = load_le<std::uint64_t>(g_.take(8));
            if (c != 0) CV_TRY(read_list(gr, count, pid, top, l, c));
        }
        return {};
    }

    // The `c` neighbours of `pid` on layer `l`, parsed in place into the graph's list; the
    // references they make enter hash_read_, the points they name named_.
    Status read_list(Graph& gr, std::uint64_t count, std::uint32_t pid, int top, int l, std::uint64_t c) {
        if (l > top) return bad("point " + std::to_string(pid) + " has neighbours above its top layer");
        if (c > gr.list_capacity(l)) {
            return bad("point " + std::to_string(pid) + " has " + std::to_string(c) + " neighbours on layer " +
                       std::to_string(l));
        }
        const std::size_t bytes = static_cast<std::size_t>(c) * kRefBytes;
        CV_TRY(g_.need(bytes));
        const std::uint8_t* refs = g_.take(bytes);
        std::uint32_t* ids = gr.list_ids(pid, l);
        std::uint64_t hash = 0;
        bool fits = true;
        for (std::size_t i = 0; i < c; ++i) {
            const std::uint8_t* p = refs + i * kRefBytes;
            const auto nb = load_le<std::uint64_t>(p);
            const std::uint8_t nb_layer = p[8];
            const auto nb_rank = load_le<std::int32_t>(p + 9);
            fits &= nb < count && nb_layer >= l && nb_layer < kLayerCount && nb_rank >= 0;
            const auto nb32 = static_cast<std::uint32_t>(nb);
            ids[i] = nb32;
            hash += reference_hash(nb, nb_layer, nb_rank);
            if (nb < count) ++named_[nb32];
        }
        if (!fits) return list_fault(refs, count, l, c);
        hash_read_ += hash;
        gr.set_list_count(pid, l, static_cast<std::uint32_t>(c));
        return {};
    }

    // The error of the first reference of a list that names no point or an impossible place.
    Status list_fault(const std::uint8_t* refs, std::uint64_t count, int l, std::uint64_t c) const {
        for (std::size_t i = 0; i < c; ++i) {
            const std::uint8_t* p = refs + i * kRefBytes;
            const auto nb = load_le<std::uint64_t>(p);
            const std::uint8_t nb_layer = p[8];
            const auto nb_rank = load_le<std::int32_t>(p + 9);
            if (nb >= count) return bad("neighbour id " + std::to_string(nb) + " out of range");
            if (nb_layer < l || nb_layer >= kLayerCount || nb_rank < 0) {
                return bad("neighbour " + std::to_string(nb) + " has an impossible layer or rank");
            }
        }
        return bad("invalid neighbour list");
    }

    // The entry point, the last field of the graph file: a point of the top layer, or rank -1
    // for an empty graph.
    Status read_entry_point(const Graph& gr, std::uint64_t count) {
        std::uint8_t entry_layer = 0;
        std::int32_t entry_rank = 0;
        CV_TRY(get(g_, entry_));
        CV_TRY(get(g_, entry_layer));
        CV_TRY(get(g_, entry_rank));
        if (g_.remaining() != 0) return bad("trailing bytes after the entry point");
        if (count == 0) {
            if (entry_rank != -1) return bad("an empty graph with an entry point");
        } else if (entry_ >= count || entry_layer != gr.header(static_cast<std::uint32_t>(entry_)).level ||
                   entry_rank != rank_of_[entry_] || entry_layer != max_level_) {
            return bad("invalid entry point");
        }
        return {};
    }

    // Every neighbour on an upper layer must reach that layer (checked exactly: a search reads
    // its list there), and every reference must name its point's true layer and rank (checked
    // by the sums of their fingerprints).
    Status check_references(const Graph& gr) const {
        for (std::size_t at = layer_start_[1]; at < order_.size(); ++at) {
            const std::uint32_t id = order_[at];
            for (int l = 1; l <= level_[id]; ++l) {
                const std::uint32_t* ids = gr.list_ids(id, l);
                const std::uint32_t c = gr.list_count(id, l);
                for (std::uint32_t i = 0; i < c; ++i) {
                    if (level_[ids[i]] < l) {
                        return bad("neighbour " + std::to_string(ids[i]) + " does not reach layer " +
                                   std::to_string(l));
                    }
                }
            }
        }
        std::uint64_t hash_expected = 0;
        for (std::uint32_t id = 0; id < order_.size(); ++id) {
            if (named_[id]) hash_expected += named_[id] * reference_hash(id, level_[id], rank_of_[id]);
        }
        if (hash_expected != hash_read_) return bad("neighbour references do not match the points they name");
        return {};
    }

    // The data file: its dimension, then the vectors in the order of the point records, each
    // copied into its point's slot. An inner-product graph keeps the largest squared norm.
    Status read_vectors(Graph& gr, std::uint64_t dim) {
        std::uint32_t data_magic = 0;
        std::uint64_t data_dim = 0;
        CV_TRY(get(d_, data_magic));
        if (data_magic != kDataMagic) return bad("data file has magic " + hex32(data_magic));
        CV_TRY(get(d_, data_dim));
        if (data_dim != dim) {
            return bad("data file dimension " + std::to_string(data_dim) + ", expected " + std::to_string(dim));
        }
        const std::uint64_t length = dim * sizeof(float);
        const bool inner_product = gr.space_ == Space::InnerProduct;
        for (std::uint32_t id : order_) {
            CV_TRY(d_.need(kDataRecordHead));
            const std::uint8_t* p = d_.take(kDataRecordHead);
            data_magic = load_le<std::uint32_t>(p);
            if (data_magic != kDataMagic) return bad("data record with magic " + hex32(data_magic));
            const auto origin = load_le<std::uint64_t>(p + 4);
            if (origin != id) {
                return bad("data record of point " + std::to_string(origin) + " where point " + std::to_string(id) +
                           " belongs");
            }
            const auto filed = load_le<std::uint64_t>(p + 12);
            if (filed != length) {
                return bad("data record of point " + std::to_string(id) + " has " + std::to_string(filed) + " bytes");
            }
            CV_TRY(d_.need(static_cast<std::size_t>(length)));
            float* v = gr.vec(id);
            std::memcpy(v, d_.take(static_cast<std::size_t>(length)), static_cast<std::size_t>(length));
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = 0; i < dim; ++i) v[i] = to_little(v[i]);
            }
            if (inner_product) largest_norm2_ = std::max(largest_norm2_, squared_norm({v, static_cast<std::size_t>(dim)}));
        }
        if (d_.remaining() != 0) return bad("trailing bytes in the data file");
        return {};
    }

    // The points are in place: the graph takes its size and entry point, and an inner-product
    // graph the norm of its augmented vectors.
    Status finish(Graph& gr, const Description& desc) const {
        gr.size_ = static_cast<std::size_t>(desc.count);
        gr.entry_ = static_cast<std::uint32_t>(entry_);
        gr.max_level_ = max_level_;
        if (desc.space != Space::InnerProduct || desc.count == 0) return {};
        // Augmented vectors: M is their norm (vectors stored before M last grew are shorter).
        if (desc.dim < 2) return bad("inner-product vectors must have at least 2 components");
        gr.ip_norm_ = std::sqrt(largest_norm2_);
        return {};
    }

    const std::string& name_;
    const FileSource& d_file_;
    BlockReader g_;
    BlockReader d_;
    std::vector<std::uint8_t> level_;    // point -> its top layer; kUnseen until its record is read
    std::vector<std::int32_t> rank_of_;  // point -> rank within its top layer
    std::vector<std::uint32_t> named_;   // point -> how many references name it
    std::vector<std::uint32_t> order_;   // the points in the order of their records
    std::size_t layer_start_[kLayerCount + 1] = {};  // where each layer begins in order_
    std::uint64_t hash_read_ = 0;        // the sum of reference_hash over every reference read
    std::uint64_t entry_ = 0;
    int max_level_ = -1;
    double largest_norm2_ = 0;
};

Result<std::unique_ptr<Graph>> Graph::load(const std::string& dir, const std::string& name,
                                           std::optional<Space> expected, FileSums* sums) {
    const std::string graph_path = fs::join(dir, dump_file_name(name, DumpPart::Graph));
    const std::string data_path = fs::join(dir, dump_file_name(name, DumpPart::Data));
    // Small buffers: the reader takes the files in large blocks straight into its own.
    auto opened_graph = FileSource::open(graph_path, 4096);
    if (!opened_graph.ok()) return with_path(opened_graph.error(), graph_path).error();
    auto opened_data = FileSource::open(data_path, 4096);
    if (!opened_data.ok()) return with_path(opened_data.error(), data_path).error();
    if (sums) {
        (*opened_graph)->sum_reads();
        (*opened_data)->sum_reads();
    }
    try {
        auto graph = DumpReader(name, **opened_graph, **opened_data).read(expected);
        if (sums && graph.ok()) {
            CV_TRY((*opened_graph)->skip_to_end());
            CV_TRY((*opened_data)->skip_to_end());
            *sums = {(*opened_graph)->crc_of_reads(), (*opened_data)->crc_of_reads()};
        }
        return graph;
    } catch (const std::bad_alloc&) {
        return CorvastaError::io("out of memory while loading HNSW dump " + name);
    }
}

}  // namespace corvasta::hnsw
