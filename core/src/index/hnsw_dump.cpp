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

#include "storage/byte_io.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "index/hnsw_graph.h"

namespace corvasta::hnsw {
namespace {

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

// Builds one record in memory before it goes to the sink.
class Staging {
public:
    template <typename T>
    void put(T v) {
        static_assert(std::is_trivially_copyable_v<T>);
        v = to_little(v);
        const auto* p = reinterpret_cast<const std::uint8_t*>(&v);
        bytes_.insert(bytes_.end(), p, p + sizeof(T));
    }
    void raw(std::string_view s) { bytes_.insert(bytes_.end(), s.begin(), s.end()); }
    void floats(const float* v, std::size_t n) {
        const auto* p = reinterpret_cast<const std::uint8_t*>(v);
        const std::size_t at = bytes_.size();
        bytes_.insert(bytes_.end(), p, p + n * sizeof(float));
        if constexpr (std::endian::native == std::endian::big) {
            for (std::size_t i = 0; i < n; ++i) {
                float f;
                std::memcpy(&f, &bytes_[at + i * 4], 4);
                f = to_little(f);
                std::memcpy(&bytes_[at + i * 4], &f, 4);
            }
        }
    }
    Status flush_to(ByteSink& sink) {
        Status s = sink.write(bytes_.data(), bytes_.size());
        bytes_.clear();
        return s;
    }

private:
    std::vector<std::uint8_t> bytes_;
};

template <typename T>
Status get(ByteSource& src, T& v) {
    CV_TRY(src.read(&v, sizeof(T)));
    v = to_little(v);
    return {};
}

template <typename T>
T load_le(const std::uint8_t* p) noexcept {
    T v;
    std::memcpy(&v, p, sizeof(T));
    return to_little(v);
}

std::uint64_t mix64(std::uint64_t x) noexcept {
    x += 0x9e3779b97f4a7c15ULL;
    x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ULL;
    x = (x ^ (x >> 27)) * 0x94d049bb133111ebULL;
    return x ^ (x >> 31);
}

// A fingerprint of one neighbour reference (origin id, layer, rank). The sum over all
// references read must equal the sum recomputed from the points they name.
std::uint64_t reference_hash(std::uint64_t id, std::uint8_t layer, std::int32_t rank) noexcept {
    return mix64(mix64(id) ^ (static_cast<std::uint64_t>(layer) << 32 | static_cast<std::uint32_t>(rank)));
}

std::string hex32(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

Status with_path(const CorvastaError& e, const std::string& path) {
    if (e.kind() == ErrorKind::Io) return CorvastaError::io(path + ": " + e.message());
    return e;
}

}  // namespace

// --- dump -----------------------------------------------------------------------------------

template <Space S>
float Graph::reported_distance(std::uint32_t a, std::uint32_t b) const noexcept {
    const float d = distance<S>(vec(a), vec(b));
    if constexpr (S == Space::L2 || S == Space::InnerProduct) return std::sqrt(d);
    return d;
}

Status Graph::dump(const std::string& dir, const std::string& name) const {
    const std::string graph_path = fs::join(dir, dump_file_name(name, DumpPart::Graph));
    const std::string data_path = fs::join(dir, dump_file_name(name, DumpPart::Data));
    try {
        if (Status s = write_graph_file(graph_path); !s.ok()) return with_path(s.error(), graph_path);
        if (Status s = write_data_file(data_path); !s.ok()) return with_path(s.error(), data_path);
    } catch (const std::bad_alloc&) {
        return CorvastaError::io("out of memory while writing an HNSW dump");
    }
    return {};
}

namespace {

// The points of each layer (by their top layer) in rank order, and every point's rank.
struct LayerOrder {
    std::vector<std::uint32_t> order;       // all points, layer by layer, rank by rank
    std::size_t layer_start[kLayerCount + 1] = {};
    std::vector<std::int32_t> rank;         // rank of each point within its top layer
};

}  // namespace

// Up to 1 MiB, about the size of the files of a small graph.
std::size_t Graph::sink_buffer() const noexcept {
    const std::size_t estimate = 4096 + size_ * slot_bytes_;
    return std::clamp<std::size_t>(estimate, 4096, kIoBuffer);
}

Status Graph::write_graph_file(const std::string& path) const {
    LayerOrder lo;
    lo.rank.resize(size_);
    std::size_t per_layer[kLayerCount] = {};
    for (std::uint32_t id = 0; id < size_; ++id) {
        lo.rank[id] = static_cast<std::int32_t>(per_layer[level_of(id)]++);
    }

    CV_ASSIGN(auto sink, FileSink::create(path, sink_buffer()));
    Staging st;
    st.put<std::uint32_t>(kDescriptionMagic);
    st.put<std::uint8_t>(kFullDump);
    st.put<std::uint8_t>(static_cast<std::uint8_t>(m_ & 0xFF));
    st.put<double>(level_scale_);
    st.put<std::uint8_t>(static_cast<std::uint8_t>(kLayerCount));
    st.put<std::uint64_t>(ef_construction_);
    st.put<std::uint64_t>(size_);
    st.put<std::uint64_t>(size_ ? dim_ : 0);
    const std::string_view distance_name = space_name(space_);
    st.put<std::uint64_t>(distance_name.size());
    st.raw(distance_name);
    st.put<std::uint64_t>(kElementType.size());
    st.raw(kElementType);
    st.put<std::uint8_t>(static_cast<std::uint8_t>(kLayerCount));
    CV_TRY(st.flush_to(*sink));

    auto write_points = [&](auto space_tag) -> Status {
        constexpr Space S = decltype(space_tag)::value;
        for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
            st.put<std::uint32_t>(kLayerMagic);
            st.put<std::uint64_t>(per_layer[layer]);
            CV_TRY(st.flush_to(*sink));
            if (per_layer[layer] == 0) continue;
            for (std::uint32_t id = 0; id < size_; ++id) {
                const int top = level_of(id);
                if (static_cast<std::size_t>(top) != layer) continue;
                st.put<std::uint32_t>(kPointMagic);
                st.put<std::uint64_t>(id);
                st.put<std::uint8_t>(static_cast<std::uint8_t>(top));
                st.put<std::int32_t>(lo.rank[id]);
                for (int l = 0; l < static_cast<int>(kLayerCount); ++l) {
                    if (l > top) {
                        st.put<std::uint64_t>(0);
                        continue;
                    }
                    const std::uint32_t count = list_count(id, l);
                    const std::uint32_t* ids = list_ids(id, l);
                    st.put<std::uint64_t>(count);
                    for (std::uint32_t i = 0; i < count; ++i) {
                        const std::uint32_t nb = ids[i];
                        st.put<std::uint64_t>(nb);
                        st.put<std::uint8_t>(static_cast<std::uint8_t>(level_of(nb)));
                        st.put<std::int32_t>(lo.rank[nb]);
                        st.put<float>(reported_distance<S>(id, nb));
                    }
                }
                CV_TRY(st.flush_to(*sink));
            }
        }
        return {};
    };
    Status written = with_space(space_, write_points);
    CV_TRY(written);

    // The entry point; an empty graph has none and writes rank -1.
    if (size_ > 0) {
        st.put<std::uint64_t>(entry_);
        st.put<std::uint8_t>(static_cast<std::uint8_t>(max_level_));
        st.put<std::int32_t>(lo.rank[entry_]);
    } else {
        st.put<std::uint64_t>(0);
        st.put<std::uint8_t>(0);
        st.put<std::int32_t>(-1);
    }
    CV_TRY(st.flush_to(*sink));
    return sink->flush();
}

Status Graph::write_data_file(const std::string& path) const {
    CV_ASSIGN(auto sink, FileSink::create(path, sink_buffer()));
    Staging st;
    const std::uint64_t dim = size_ ? dim_ : 0;
    st.put<std::uint32_t>(kDataMagic);
    st.put<std::uint64_t>(dim);
    CV_TRY(st.flush_to(*sink));
    for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
        for (std::uint32_t id = 0; id < size_; ++id) {
            if (static_cast<std::size_t>(level_of(id)) != layer) continue;
            st.put<std::uint32_t>(kDataMagic);
            st.put<std::uint64_t>(id);
            st.put<std::uint64_t>(dim * sizeof(float));
            st.floats(vec(id), dim_);
            CV_TRY(st.flush_to(*sink));
        }
    }
    return sink->flush();
}

// --- load -----------------------------------------------------------------------------------

Result<std::unique_ptr<Graph>> Graph::load(const std::string& dir, const std::string& name,
                                           std::optional<Space> expected) {
    const std::string graph_path = fs::join(dir, dump_file_name(name, DumpPart::Graph));
    const std::string data_path = fs::join(dir, dump_file_name(name, DumpPart::Data));
    auto bad = [&](const std::string& what) {
        return CorvastaError::invalid_format("HNSW dump " + name + ": " + what);
    };
    // Buffers of up to 1 MiB, no larger than the files themselves.
    auto buffer_for = [](const std::string& path) {
        auto size = fs::file_size(path);
        return size.ok() ? static_cast<std::size_t>(std::clamp<std::uint64_t>(*size, 4096, kIoBuffer)) : kIoBuffer;
    };
    auto opened_graph = FileSource::open(graph_path, buffer_for(graph_path));
    if (!opened_graph.ok()) return with_path(opened_graph.error(), graph_path).error();
    auto opened_data = FileSource::open(data_path, buffer_for(data_path));
    if (!opened_data.ok()) return with_path(opened_data.error(), data_path).error();
    ByteSource& g = **opened_graph;
    FileSource& d = **opened_data;

    try {
        // Description.
        std::uint32_t magic = 0;
        CV_TRY(get(g, magic));
        if (magic != kDescriptionMagic && magic != kDescriptionMagicOldA &&
            magic != kDescriptionMagicOldB) {
            return bad("unknown description magic " + hex32(magic));
        }
        std::uint8_t mode = 0, m_low = 0, layers = 0;
        CV_TRY(get(g, mode));
        if (mode != kFullDump) return bad("unsupported dump mode " + std::to_string(mode));
        CV_TRY(get(g, m_low));
        const std::size_t m = m_low == 0 ? kMaxConnections : m_low;
        double scale = default_level_scale(m);
        if (magic == kDescriptionMagic) {
            CV_TRY(get(g, scale));
            if (!std::isfinite(scale) || scale < 0) return bad("invalid level scale");
        }
        CV_TRY(get(g, layers));
        if (layers != kLayerCount) return bad("layer count " + std::to_string(layers) + ", expected 16");
        std::uint64_t ef = 0, count = 0, dim = 0, name_len = 0, type_len = 0;
        CV_TRY(get(g, ef));
        if (ef == 0) return bad("ef must be >= 1");
        CV_TRY(get(g, count));
        if (count > g.remaining() / kMinPointRecord || count > std::numeric_limits<std::uint32_t>::max()) {
            return bad("point count " + std::to_string(count) + " does not fit the graph file");
        }
        CV_TRY(get(g, dim));
        CV_TRY(get(g, name_len));
        if (name_len > kMaxDistanceName) return bad("distance name longer than 256 bytes");
        std::string distance_name(name_len, '\0');
        CV_TRY(g.read(distance_name.data(), name_len));
        Space space = Space::Cosine;
        if (expected) {
            space = *expected;
            if (distance_name != space_name(space)) {
                return bad("distance '" + distance_name + "' where '" + std::string(space_name(space)) +
                           "' was asked for");
            }
        } else {
            const Space spaces[] = {Space::Cosine, Space::L2, Space::InnerProduct, Space::L1};
            const auto named = std::find_if(std::begin(spaces), std::end(spaces),
                                            [&](Space sp) { return distance_name == space_name(sp); });
            if (named == std::end(spaces)) return bad("unknown distance '" + distance_name + "'");
            space = *named;
        }
        CV_TRY(get(g, type_len));
        if (type_len != kElementType.size()) return bad("unsupported element type");
        char type[3];
        CV_TRY(g.read(type, sizeof type));
        if (std::string_view(type, 3) != kElementType) return bad("unsupported element type");
        if ((count == 0) != (dim == 0)) {
            return bad("dimension " + std::to_string(dim) + " with " + std::to_string(count) + " points");
        }
        if (count > 0) {
            const std::uint64_t per_point = (d.size() >= 12 ? d.size() - 12 : 0) / count;
            if (per_point < kDataRecordHead || dim > (per_point - kDataRecordHead) / sizeof(float)) {
                return bad("dimension " + std::to_string(dim) + " does not fit the data file");
            }
        }
        CV_TRY(get(g, layers));
        if (layers != kLayerCount) return bad("layer count " + std::to_string(layers) + ", expected 16");

        GraphParams params;
        params.max_connections = m;
        params.capacity = static_cast<std::size_t>(count);
        params.max_layers = kLayerCount;
        params.ef_construction = static_cast<std::size_t>(std::min<std::uint64_t>(ef, std::numeric_limits<std::size_t>::max()));
        params.space = space;
        CV_ASSIGN(std::unique_ptr<Graph> graph, create(params));
        Graph& gr = *graph;
        gr.level_scale_ = scale;
        if (count > 0) {
            gr.set_dimension(static_cast<std::size_t>(dim));
            CV_TRY(gr.reserve_points(static_cast<std::size_t>(count)));
        }

        // Layers and point records.
        constexpr std::int32_t kUnseen = -1;
        std::vector<std::int32_t> rank_of(static_cast<std::size_t>(count), kUnseen);
        std::vector<std::uint32_t> order;
        order.reserve(static_cast<std::size_t>(count));
        std::vector<std::uint8_t> refs(kRefBytes * 2 * kMaxConnections);
        std::uint64_t hash_read = 0;
        for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
            std::uint32_t layer_magic = 0;
            CV_TRY(get(g, layer_magic));
            if (layer_magic != kLayerMagic) {
                return bad("layer " + std::to_string(layer) + " has magic " + hex32(layer_magic));
            }
            std::uint64_t in_layer = 0;
            CV_TRY(get(g, in_layer));
            if (in_layer > count - order.size() || in_layer > g.remaining() / kMinPointRecord) {
                return bad("layer " + std::to_string(layer) + " claims " + std::to_string(in_layer) +
                           " points, more than the graph holds");
            }
            for (std::uint64_t r = 0; r < in_layer; ++r) {
                std::uint32_t point_magic = 0;
                std::uint64_t id = 0;
                std::uint8_t top = 0;
                std::int32_t rank = 0;
                CV_TRY(get(g, point_magic));
                if (point_magic != kPointMagic) return bad("point record with magic " + hex32(point_magic));
                CV_TRY(get(g, id));
                CV_TRY(get(g, top));
                CV_TRY(get(g, rank));
                if (id >= count) return bad("origin id " + std::to_string(id) + " out of range");
                if (rank_of[id] != kUnseen) return bad("point " + std::to_string(id) + " appears twice");
                if (static_cast<std::size_t>(top) != layer || rank != static_cast<std::int64_t>(r)) {
                    return bad("point " + std::to_string(id) + " is filed under the wrong layer or rank");
                }
                const auto pid = static_cast<std::uint32_t>(id);
                rank_of[pid] = rank;
                order.push_back(pid);
                Header& h = gr.header(pid);
                h.count = 0;
                h.lock = 0;
                h.level = top;
                gr.upper_offset_[pid] = static_cast<std::uint32_t>(gr.upper_used_);
                const std::size_t words = static_cast<std::size_t>(top) * (m + 1);
                CV_TRY(gr.reserve_upper(words));
                if (words) std::memset(gr.upper_.get() + gr.upper_used_, 0, words * sizeof(std::uint32_t));
                gr.upper_used_ += words;
                for (int l = 0; l < static_cast<int>(kLayerCount); ++l) {
                    std::uint64_t c = 0;
                    CV_TRY(get(g, c));
                    if (c == 0) continue;
                    if (l > top) return bad("point " + std::to_string(id) + " has neighbours above its top layer");
                    if (c > gr.list_capacity(l)) {
                        return bad("point " + std::to_string(id) + " has " + std::to_string(c) +
                                   " neighbours on layer " + std::to_string(l));
                    }
                    const std::size_t bytes = static_cast<std::size_t>(c) * kRefBytes;
                    CV_TRY(g.read(refs.data(), bytes));
                    std::uint32_t* ids = gr.list_ids(pid, l);
                    for (std::size_t i = 0; i < c; ++i) {
                        const std::uint8_t* p = refs.data() + i * kRefBytes;
                        const auto nb = load_le<std::uint64_t>(p);
                        const auto nb_layer = load_le<std::uint8_t>(p + 8);
                        const auto nb_rank = load_le<std::int32_t>(p + 9);
                        if (nb >= count) return bad("neighbour id " + std::to_string(nb) + " out of range");
                        if (nb_layer < l || nb_layer >= kLayerCount || nb_rank < 0) {
                            return bad("neighbour " + std::to_string(nb) + " has an impossible layer or rank");
                        }
                        ids[i] = static_cast<std::uint32_t>(nb);
                        hash_read += reference_hash(nb, nb_layer, nb_rank);
                    }
                    gr.set_list_count(pid, l, static_cast<std::uint32_t>(c));
                }
            }
        }
        if (order.size() != count) {
            return bad(std::to_string(order.size()) + " point records for " + std::to_string(count) + " points");
        }

        // Entry point.
        std::uint64_t entry = 0;
        std::uint8_t entry_layer = 0;
        std::int32_t entry_rank = 0;
        CV_TRY(get(g, entry));
        CV_TRY(get(g, entry_layer));
        CV_TRY(get(g, entry_rank));
        if (g.remaining() != 0) return bad("trailing bytes after the entry point");
        int max_level = -1;
        for (std::uint32_t id : order) max_level = std::max<int>(max_level, gr.header(id).level);
        if (count == 0) {
            if (entry_rank != -1) return bad("an empty graph with an entry point");
        } else if (entry >= count || entry_layer != gr.header(static_cast<std::uint32_t>(entry)).level ||
                   entry_rank != rank_of[entry] || entry_layer != max_level) {
            return bad("invalid entry point");
        }

        // The layers in a compact array: neighbours are looked up at random, and the headers
        // lie far apart in the point blocks.
        std::vector<std::uint8_t> layer_of(count);
        for (std::uint32_t id : order) layer_of[id] = static_cast<std::uint8_t>(gr.header(id).level);
        // Every reference must name its point's true layer and rank; a neighbour on an upper
        // layer must reach that layer.
        std::uint64_t hash_expected = 0;
        for (std::uint32_t id : order) {
            const int top = layer_of[id];
            for (int l = 0; l <= top; ++l) {
                const std::uint32_t* ids = gr.list_ids(id, l);
                const std::uint32_t c = gr.list_count(id, l);
                for (std::uint32_t i = 0; i < c; ++i) {
                    const std::uint8_t nb_layer = layer_of[ids[i]];
                    if (nb_layer < l) return bad("neighbour " + std::to_string(ids[i]) + " does not reach layer " + std::to_string(l));
                    hash_expected += reference_hash(ids[i], nb_layer, rank_of[ids[i]]);
                }
            }
        }
        if (hash_expected != hash_read) return bad("neighbour references do not match the points they name");

        // Data file: the vectors in record order.
        std::uint32_t data_magic = 0;
        std::uint64_t data_dim = 0;
        CV_TRY(get(d, data_magic));
        if (data_magic != kDataMagic) return bad("data file has magic " + hex32(data_magic));
        CV_TRY(get(d, data_dim));
        if (data_dim != dim) {
            return bad("data file dimension " + std::to_string(data_dim) + ", expected " + std::to_string(dim));
        }
        for (std::uint32_t id : order) {
            std::uint64_t origin = 0, length = 0;
            CV_TRY(get(d, data_magic));
            if (data_magic != kDataMagic) return bad("data record with magic " + hex32(data_magic));
            CV_TRY(get(d, origin));
            if (origin != id) {
                return bad("data record of point " + std::to_string(origin) + " where point " +
                           std::to_string(id) + " belongs");
            }
            CV_TRY(get(d, length));
            if (length != dim * sizeof(float)) {
                return bad("data record of point " + std::to_string(id) + " has " + std::to_string(length) + " bytes");
            }
            float* v = gr.vec(id);
            CV_TRY(d.read(v, static_cast<std::size_t>(length)));
            if constexpr (std::endian::native == std::endian::big) {
                for (std::size_t i = 0; i < dim; ++i) v[i] = to_little(v[i]);
            }
        }
        if (d.remaining() != 0) return bad("trailing bytes in the data file");

        gr.size_ = static_cast<std::size_t>(count);
        gr.entry_ = static_cast<std::uint32_t>(entry);
        gr.max_level_ = max_level;
        if (space == Space::InnerProduct && count > 0) {
            // Augmented vectors: M is their norm (vectors stored before M last grew are shorter).
            if (dim < 2) return bad("inner-product vectors must have at least 2 components");
            double largest = 0;
            for (std::uint32_t id = 0; id < count; ++id) {
                const float* v = gr.vec(id);
                double norm2 = 0;
                for (std::size_t i = 0; i < dim; ++i) norm2 += static_cast<double>(v[i]) * v[i];
                largest = std::max(largest, norm2);
            }
            gr.ip_norm_ = std::sqrt(largest);
        }
        return graph;
    } catch (const std::bad_alloc&) {
        return CorvastaError::io("out of memory while loading HNSW dump " + name);
    }
}

}  // namespace corvasta::hnsw
