/*
 * Tests how an HNSW graph is written to its two files, one for structure and one for vectors, and
 * how it is read back. Round trips compare a loaded graph with its source; the format tests
 * compare the files with bytes built by hand or by a plain second writer, so a mistake shared by
 * dump and load still shows. The damage tests patch bytes at computed offsets, write both files
 * under one name and expect load to refuse them or to yield a graph that can be searched. The
 * offsets, the hand-built files and expected_dump describe the same layout and must change
 * together.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/cpu_features.h"
#include "base/crc32c.h"
#include "hnsw_test_support.h"
#include "index/hnsw_graph.h"
#include "index/hnsw_kernels.h"
#include "model/simd_kernels.h"
#include "base/thread_pool.h"
#include "test_support.h"

namespace corvasta::hnsw {
namespace {

using testing::Bytes;
using testing::check_structure;
using testing::clustered;
using testing::Dataset;
using testing::error_text;
using testing::make_graph;
using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

const Space kSpaces[] = {Space::Cosine, Space::L2, Space::InnerProduct, Space::L1};

// Compares structure and stored vectors, not search results. A failed ASSERT returns only from
// this helper; the calling test goes on.
void expect_same_graph(const Graph& a, const Graph& b) {
    // The loops below index both graphs by the ids of `a`, so unequal sizes have to stop the
    // comparison here.
    ASSERT_EQ(a.size(), b.size());
    EXPECT_EQ(a.dimension(), b.dimension());
    EXPECT_EQ(a.max_connections(), b.max_connections());
    EXPECT_EQ(a.ef_construction(), b.ef_construction());
    EXPECT_EQ(a.level_scale(), b.level_scale());
    EXPECT_EQ(a.space(), b.space());
    EXPECT_EQ(a.top_layer(), b.top_layer());
    // An empty graph has no point to enter at, so the entry point is compared only when there is
    // one.
    if (a.size()) {
        EXPECT_EQ(a.entry_point(), b.entry_point());
    }
    for (std::uint32_t id = 0; id < a.size(); ++id) {
        ASSERT_EQ(a.level_of(id), b.level_of(id)) << id;
        // Lists exist from layer 0 up to the point's own top layer, so the loop ends there. The
        // order inside a list counts too, since whole lists are compared.
        for (int l = 0; l <= a.level_of(id); ++l) ASSERT_EQ(a.neighbours(id, l), b.neighbours(id, l)) << id;
        const auto va = a.stored_vector(id), vb = b.stored_vector(id);
        // The form of std::equal with four iterators also compares the lengths, so a shorter
        // vector is not read past its end.
        ASSERT_TRUE(std::equal(va.begin(), va.end(), vb.begin(), vb.end())) << id;
    }
}

// A reloaded graph has the same structure and answers every search exactly as the dumped one.
TEST(HnswDump, RoundTripAnswersLikeTheOriginal) {
    const Dataset data = clustered(1500, 12, 15, 21);
    const Dataset queries = clustered(50, 12, 15, 22);
    TempDir dir;
    for (Space space : kSpaces) {
        auto g = make_graph(space, 10, 60);
        // The graph may come out differently from run to run when points are added in parallel.
        // The test does not mind, because it compares the reload with this very graph.
        ASSERT_TRUE(g->add_parallel(data.rows(), shared_pool()).ok());
        const std::string name = "seg." + std::string(space_name(space));
        Graph::FileSums written;
        ASSERT_TRUE(g->dump(dir.path(), name, &written).ok());
        // load only reports the checksums it took; comparing them with expected ones is left to
        // the caller. That is why damaged float values can still load in the last test of this
        // file.
        Graph::FileSums sums;
        auto loaded = Graph::load(dir.path(), name, space, &sums);
        ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
        const Graph& l = *loaded.value();
        expect_same_graph(*g, l);
        // The checksums the load took as it read are those of the two files.
        EXPECT_EQ(sums.graph, crc32c(read_file_bytes(dir.file(name + ".hnsw.graph"))));
        EXPECT_EQ(sums.data, crc32c(read_file_bytes(dir.file(name + ".hnsw.data"))));
        // The dump took the same checksums as it wrote.
        EXPECT_EQ(written.graph, sums.graph);
        EXPECT_EQ(written.data, sums.data);
        // The reloaded graph has room for exactly the points it holds, and
        // ReloadedGraphKeepsGrowing shows that it still takes more.
        EXPECT_EQ(l.capacity(), data.size());
        EXPECT_EQ(l.unreachable_points(), std::vector<std::uint32_t>{}) << space_name(space);
        for (std::size_t q = 0; q < queries.size(); ++q) {
            // Compares ids and distances for equality without a tolerance, which works because the
            // reload has the same vectors and the same lists in the same order.
            ASSERT_EQ(g->search(queries.row(q), 10, 40), l.search(queries.row(q), 10, 40)) << q;
        }
        // The dump of the reloaded graph is byte for byte the same.
        ASSERT_TRUE(l.dump(dir.path(), name + ".again").ok());
        // Dumping the reload again catches fields that load accepts but does not keep, since they
        // would come out different in the second file.
        EXPECT_EQ(read_file_bytes(dir.file(name + ".hnsw.graph")),
                  read_file_bytes(dir.file(name + ".again.hnsw.graph")));
        EXPECT_EQ(read_file_bytes(dir.file(name + ".hnsw.data")),
                  read_file_bytes(dir.file(name + ".again.hnsw.data")));
    }
}

TEST(HnswDump, ReloadedGraphKeepsGrowing) {
    const Dataset data = clustered(800, 8, 8, 23);
    TempDir dir;
    auto g = make_graph(Space::L2, 8, 40);
    const auto rows = data.rows();
    // The points go in three ways: 0 to 399 before the dump, 400 to 599 one at a time after the
    // reload, and 600 to 799 in parallel. Ids go on from the loaded count, so row i keeps id i.
    ASSERT_TRUE(g->add_parallel(std::span(rows).first(400), shared_pool()).ok());
    ASSERT_TRUE(g->dump(dir.path(), "grow").ok());
    auto loaded = Graph::load(dir.path(), "grow", Space::L2);
    ASSERT_TRUE(loaded.ok());
    Graph& l = *loaded.value();
    for (std::size_t i = 400; i < 600; ++i) ASSERT_TRUE(l.add(data.row(i)).ok());
    ASSERT_TRUE(l.add_parallel(std::span(rows).subspan(600), shared_pool()).ok());
    EXPECT_EQ(l.size(), 800u);
    EXPECT_GT(check_structure(l), 0.99);
    // Row 777 was added after the reload. The query is that point's own vector, so the nearest hit
    // must be the point itself.
    EXPECT_EQ(l.search(data.row(777), 1, 40).at(0).first, 777u);
    // Every point the loaded graph took in, before and after the reload, can be found.
    EXPECT_EQ(l.unreachable_points(), std::vector<std::uint32_t>{});
}

TEST(HnswDump, EmptyGraphRoundTrips) {
    TempDir dir;
    // 256 connections is the edge case of the header, which has a single byte for this number.
    auto g = make_graph(Space::Cosine, 256, 7);
    ASSERT_TRUE(g->dump(dir.path(), "empty").ok());
    auto loaded = Graph::load(dir.path(), "empty", Space::Cosine);
    ASSERT_TRUE(loaded.ok()) << loaded.error().to_string();
    EXPECT_EQ(loaded.value()->size(), 0u);
    EXPECT_EQ(loaded.value()->dimension(), 0u);
    EXPECT_EQ(loaded.value()->max_connections(), 256u);  // stored as 0 in the low 8 bits
    EXPECT_EQ(loaded.value()->ef_construction(), 7u);
    // With no points the graph has dimension 0 and the search returns nothing, whatever the length
    // of the query.
    EXPECT_TRUE(loaded.value()->search(std::vector<float>{1, 2}, 3, 10).empty());
    // The first point added gives the empty graph its dimension. The search after it asks for 3
    // hits and gets the 1 that exists.
    ASSERT_TRUE(loaded.value()->add(std::vector<float>{1, 2}).ok());
    EXPECT_EQ(loaded.value()->search(std::vector<float>{1, 2}, 3, 10).size(), 1u);
}

// Three points on one line, all on layer 0 (one layer allowed), m = 2: every point links to
// both others, the closer one first.
std::unique_ptr<Graph> tiny_graph() {
    // The distances are easy to check by hand: sqrt(9 + 16) = 5 between neighbours on the line and
    // sqrt(36 + 64) = 10 between the ends. With a single layer allowed, no random level can change
    // the file.
    auto g = make_graph(Space::L2, 2, 10, 0, /*max_layers=*/1);
    for (const std::vector<float>& v : {std::vector<float>{0, 0}, {3, 4}, {6, 8}}) EXPECT_TRUE(g->add(v).ok());
    return g;
}

// Spells out the graph file of tiny_graph() field by field, without using the graph code.
// `with_scale` leaves out the 8-byte level scale, which the older magics do not have.
Bytes tiny_graph_file(std::uint32_t magic = 0x002A6779, bool with_scale = true) {
    Bytes b;
    // After the magic come the dump mode, 1, and the connection count m, 2, one byte each.
    b.u32(magic).u8(1).u8(2);
    // The level scale is 1 / ln(m), here with m = 2.
    if (with_scale) b.f64(1.0 / std::log(2.0));
    // The layer count 16, ef 10, the 3 points and dimension 2. The names that follow are each
    // preceded by their length as a u64.
    b.u8(16).u64(10).u64(3).u64(2);
    b.u64(11).raw("corvasta.l2").u64(3).raw("f32");
    b.u8(16);
    // Each layer opens with its own magic and the number of points whose top layer it is; here all
    // three are on layer 0.
    b.u32(0x000A676F).u64(3);
    struct Ref {
        std::uint64_t id;
        std::int32_t rank;
        float dist;
    };
    // Point 1 is 5 away from both others, and the tie is listed with the lower id first. The ranks
    // equal the ids because all points share one layer.
    const std::vector<std::vector<Ref>> lists = {
        {{1, 1, 5.0f}, {2, 2, 10.0f}},
        {{0, 0, 5.0f}, {2, 2, 5.0f}},
        {{1, 1, 5.0f}, {0, 0, 10.0f}},
    };
    for (std::uint32_t id = 0; id < 3; ++id) {
        b.u32(0x000A678F).u64(id).u8(0).u32(id);  // rank = id
        b.u64(lists[id].size());
        // A reference takes 8 + 1 + 4 + 4 = 17 bytes: id, top layer, rank and distance. The offset
        // computations further down count on this size.
        for (const Ref& r : lists[id]) b.u64(r.id).u8(0).u32(static_cast<std::uint32_t>(r.rank)).f32(r.dist);
        // Each point has a count for all 16 layers, so the 15 layers it does not reach still take
        // 8 zero bytes each.
        for (int l = 1; l < 16; ++l) b.u64(0);
    }
    // The unused layers are written too, each with its magic and a count of zero.
    for (int l = 1; l < 16; ++l) b.u32(0x000A676F).u64(0);
    b.u64(0).u8(0).u32(0);  // entry point: point 0, layer 0, rank 0
    return b;
}

Bytes tiny_data_file() {
    Bytes b;
    // The file starts with 12 bytes, magic and dimension. Each record then takes 4 + 8 + 8 bytes
    // before its floats; the length 8 counts bytes, two floats of 4, not values.
    b.u32(0xA67F0000).u64(2);
    const float v[3][2] = {{0, 0}, {3, 4}, {6, 8}};
    for (std::uint32_t id = 0; id < 3; ++id) b.u32(0xA67F0000).u64(id).u64(8).f32(v[id][0]).f32(v[id][1]);
    return b;
}

TEST(HnswDump, TinyDumpHasTheDocumentedLayout) {
    TempDir dir;
    auto g = tiny_graph();
    ASSERT_TRUE(g->dump(dir.path(), "tiny").ok());
    // Comparing with bytes that neither dump nor load produced fixes the layout itself, which a
    // round trip alone cannot do.
    EXPECT_EQ(read_file_bytes(dir.file("tiny.hnsw.graph")), tiny_graph_file().data());
    EXPECT_EQ(read_file_bytes(dir.file("tiny.hnsw.data")), tiny_data_file().data());
}

// The dump's byte stream as the format defines it, written the plain way from the graph's
// public accessors: points by top layer, in id order within a layer, every reference with the
// distance the graph reports (the square root for L2 and the augmented inner product).
struct ExpectedDump {
    std::vector<std::uint8_t> graph;
    std::vector<std::uint8_t> data;
};

// Uses no code of the dump, so it can serve as its reference. Ranks are settled for all points
// before a byte is written, because a reference may name a point that comes later in the file.
ExpectedDump expected_dump(const Graph& g) {
    const std::size_t n = g.size();
    // Taken from a stored vector and not from dimension(), since the files describe the vectors as
    // stored and the inner product stores augmented ones. An empty graph has no vector to ask and
    // writes 0.
    const std::size_t dim = n ? g.stored_vector(0).size() : 0;
    std::vector<std::int32_t> rank(n);
    std::vector<std::vector<std::uint32_t>> by_layer(kLayerCount);
    for (std::uint32_t id = 0; id < n; ++id) {
        auto& layer = by_layer[static_cast<std::size_t>(g.level_of(id))];
        // A rank is the point's position among those with the same top layer. With top layers 0,
        // 1, 0 for points 0, 1, 2 the ranks are 0, 0, 1.
        rank[id] = static_cast<std::int32_t>(layer.size());
        layer.push_back(id);
    }
    const WalkKernels& walk = walk_kernels();
    const simd::L1Kernel l1 = simd::l1_kernel();
    // Recomputes the distance from the stored vectors with the same kernels as the graph uses,
    // because the bytes are compared exactly and another way of summing could round differently.
    auto reported = [&](std::uint32_t a, std::uint32_t b) {
        const float* x = g.stored_vector(a).data();
        const float* y = g.stored_vector(b).data();
        float d = 0;
        switch (g.space()) {
            case Space::Cosine: d = 1.0f - walk.dot(x, y, dim); break;
            case Space::L1: d = l1(x, y, dim); break;
            case Space::L2:
            case Space::InnerProduct: d = walk.l2sq(x, y, dim); break;
        }
        // Only NaN differs from itself. It is written as infinity, and the square root below
        // leaves infinity as it is.
        if (d != d) d = std::numeric_limits<float>::infinity();
        return g.space() == Space::L2 || g.space() == Space::InnerProduct ? std::sqrt(d) : d;
    };
    const std::string_view space = space_name(g.space());
    Bytes gb;
    // Only the low 8 bits of the connection count fit, so 256 is written as 0.
    gb.u32(0x002A6779).u8(1).u8(static_cast<std::uint8_t>(g.max_connections() & 0xFF)).f64(g.level_scale());
    gb.u8(16).u64(g.ef_construction()).u64(n).u64(dim);
    gb.u64(space.size()).raw(space).u64(3).raw("f32").u8(16);
    Bytes db;
    db.u32(0xA67F0000).u64(dim);
    for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
        gb.u32(0x000A676F).u64(by_layer[layer].size());
        for (std::uint32_t id : by_layer[layer]) {
            gb.u32(0x000A678F).u64(id).u8(static_cast<std::uint8_t>(layer)).u32(static_cast<std::uint32_t>(rank[id]));
            for (int l = 0; l < static_cast<int>(kLayerCount); ++l) {
                // Asked for all 16 layers; above the point's top layer the list has to come back
                // empty, so that just a zero count is written.
                const auto list = g.neighbours(id, l);
                gb.u64(list.size());
                for (std::uint32_t nb : list) {
                    // The layer stored in a reference is the neighbour's own top layer, not the
                    // layer `l` of the list. Layer and rank together say where the neighbour's
                    // record lies in the file.
                    gb.u64(nb).u8(static_cast<std::uint8_t>(g.level_of(nb)));
                    gb.u32(static_cast<std::uint32_t>(rank[nb])).f32(reported(id, nb));
                }
            }
            // Data records follow the order of the graph file, by top layer and then by id. In a
            // graph with several layers the ids in the data file therefore do not simply count up.
            db.u32(0xA67F0000).u64(id).u64(dim * sizeof(float));
            for (float f : g.stored_vector(id)) db.f32(f);
        }
    }
    if (n) {
        gb.u64(g.entry_point()).u8(static_cast<std::uint8_t>(g.top_layer())).u32(static_cast<std::uint32_t>(rank[g.entry_point()]));
    } else {
        // Without points there is no entry, and the rank is written as -1, which is 0xFFFFFFFF as
        // unsigned.
        gb.u64(0).u8(0).u32(0xFFFFFFFFu);
    }
    return {gb.data(), db.data()};
}

// Caps the kernels' dispatch level for the graphs made while it lives.
struct LevelCap {
    // The level is process-wide state. The destructor goes to the best level, not to the one set
    // before, so an inner cap that ends also lifts an outer one. Copying is deleted because a
    // copy's destructor would lift the cap early.
    explicit LevelCap(cpu::Level level) { cpu::cap_level(level); }
    ~LevelCap() { cpu::cap_level(cpu::best_level()); }
    LevelCap(const LevelCap&) = delete;
    LevelCap& operator=(const LevelCap&) = delete;
};

// Points with small integer coordinates: every distance the graph computes is exact whatever
// the kernel, so the graph built from them, and its dump, are the same on every processor.
Dataset integer_points(std::size_t n, std::size_t dim, std::uint64_t seed) {
    // The C++ standard fixes the output of mt19937_64 for a seed, while that of its distributions
    // is left to the library, so the values are derived with a plain remainder.
    std::mt19937_64 rng(seed);
    Dataset d;
    d.dim = dim;
    d.values.resize(n * dim);
    // rng() % 41 gives 0 to 40, so coordinates run from -20 to 20. In 6 dimensions a squared
    // distance is at most 6 * 40 * 40 = 9600, far below 2^24, up to which floats hold each integer
    // exactly.
    for (float& v : d.values) v = static_cast<float>(static_cast<int>(rng() % 41) - 20);
    return d;
}

// The dump writes the byte stream of the format: the one the plain writer above gives, for
// every space and for graphs of several layers and lists of every length; and for graphs
// that come out the same on every processor, the very bytes (their checksums) dumps have
// always had.
TEST(HnswDump, WritesTheFormatsByteStream) {
    TempDir dir;
    const Dataset data = clustered(1200, 10, 12, 41);
    for (Space space : kSpaces) {
        for (std::size_t m : {3, 12}) {
            auto g = make_graph(space, m, 40);
            ASSERT_TRUE(g->add_parallel(data.rows(), shared_pool()).ok());
            // Without at least three layers the references across layers and the order by top
            // layer would hardly be tested.
            ASSERT_GT(g->top_layer(), 1);
            const std::string name = "s" + std::to_string(m) + "." + std::string(space_name(space));
            ASSERT_TRUE(g->dump(dir.path(), name).ok());
            const ExpectedDump want = expected_dump(*g);
            EXPECT_EQ(read_file_bytes(dir.file(name + ".hnsw.graph")), want.graph) << name;
            EXPECT_EQ(read_file_bytes(dir.file(name + ".hnsw.data")), want.data) << name;
        }
    }
    auto empty = make_graph(Space::L1, 5, 9);
    ASSERT_TRUE(empty->dump(dir.path(), "empty").ok());
    EXPECT_EQ(read_file_bytes(dir.file("empty.hnsw.graph")), expected_dump(*empty).graph);
    EXPECT_EQ(read_file_bytes(dir.file("empty.hnsw.data")), expected_dump(*empty).data);

    // Both rows have the same data checksum: the data file holds only vectors, ordered by top
    // layer and id, and no distance. It stays the same as long as both spaces draw the same
    // levels.
    struct Fixed {
        Space space;
        std::uint32_t graph_crc;
        std::uint32_t data_crc;
    };
    const Fixed fixed[] = {
        {Space::L2, 1411506884u, 3262168258u},
        {Space::L1, 466308295u, 3262168258u},
    };
    const Dataset ints = integer_points(400, 6, 43);
    for (const cpu::Level level : cpu::supported_levels()) {
        // The cap is set before the graph is made and lives through the build and the dump, so one
        // dispatch level computes everything in this round.
        const LevelCap cap(level);
        for (const Fixed& f : fixed) {
            auto g = make_graph(f.space, 4, 30);
            // Added one by one, since the links depend on the order of insertion and threads would
            // make that order vary from run to run.
            for (std::size_t i = 0; i < ints.size(); ++i) ASSERT_TRUE(g->add(ints.row(i)).ok());
            ASSERT_GT(g->top_layer(), 1);
            const std::string name = "fixed." + std::string(space_name(f.space));
            ASSERT_TRUE(g->dump(dir.path(), name).ok());
            const auto graph = read_file_bytes(dir.file(name + ".hnsw.graph"));
            EXPECT_EQ(graph, expected_dump(*g).graph);
            // This check, unlike the one above, would also notice if the graph construction or
            // expected_dump changed along with the dump.
            EXPECT_EQ(crc32c(graph), f.graph_crc) << name << " at " << cpu::name(level);
            EXPECT_EQ(crc32c(read_file_bytes(dir.file(name + ".hnsw.data"))), f.data_crc) << name;
        }
    }
}

TEST(HnswDump, ReadsTheOlderDescriptionVersions) {
    TempDir dir;
    // The versions differ only in the graph file, so one data file serves all rounds.
    write_file_bytes(dir.file("old.hnsw.data"), tiny_data_file().data());
    for (std::uint32_t magic : {0x002A6771u, 0x002A677Fu}) {
        write_file_bytes(dir.file("old.hnsw.graph"), tiny_graph_file(magic, false).data());
        auto g = Graph::load(dir.path(), "old", Space::L2);
        ASSERT_TRUE(g.ok()) << g.error().to_string();
        // The file has no scale to read, so load must derive it from the connection count: 1 /
        // ln(2) for m = 2.
        EXPECT_EQ(g.value()->level_scale(), 1.0 / std::log(2.0));
        expect_same_graph(*tiny_graph(), *g.value());
        // The older versions have no level scale: one written there is a fault.
        write_file_bytes(dir.file("old.hnsw.graph"), tiny_graph_file(magic, true).data());
        // The reader of an older version finds the bytes of the scale where the layer count
        // belongs.
        EXPECT_FALSE(Graph::load(dir.path(), "old", Space::L2).ok());
    }
}

// Targeted faults of the tiny dump, each with the error it must give.
TEST(HnswDump, RefusesFaultyDumps) {
    // Offsets in the tiny graph file.
    const std::size_t kName = 4 + 1 + 1 + 8 + 1 + 8 + 8 + 8 + 8;  // distance name bytes
    const std::size_t kLayers = kName + 11 + 8 + 3;                 // the layers' u8 16
    const std::size_t kLayer0 = kLayers + 1;                        // layer 0 magic
    // Skips the layer's magic and its point count, 12 bytes. In numbers, the layers' byte is at
    // 69, layer 0 at 70 and point 0 at 82.
    const std::size_t kPoint0 = kLayer0 + 4 + 8;                    // point 0 magic
    const std::size_t kPoint0Refs = kPoint0 + 4 + 8 + 1 + 4 + 8;    // first reference of point 0
    // 17 bytes of header, 16 counts and two references make 179. Adding this to an offset in point
    // 0 gives the same field of point 1, as the duplicate point case does.
    const std::size_t kRecord = 4 + 8 + 1 + 4 + 16 * 8 + 2 * 17;    // one point record
    // The entry point closes the file with 13 bytes: an id of 8, a layer of 1 and a rank of 4.
    const std::size_t kEntry = tiny_graph_file().size() - 13;
    // Many of these offsets are not aligned, so the value is copied bytewise instead of written
    // through a cast pointer.
    auto put64 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(&b[at], &v, 8); };
    auto put32 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) { std::memcpy(&b[at], &v, 4); };

    using Patch = std::function<void(std::vector<std::uint8_t>&, std::vector<std::uint8_t>&)>;
    struct Case {
        std::string what;
        Patch patch;
        std::string error;
    };
    // Each patch changes one thing, so the message can be tied to it. Plain numbers are header
    // offsets: 4 is the mode, 14 the layer count, 15 ef, 23 the point count and 31 the dimension.
    // The huge counts, 2^60 points and 2^40 dimensions, must be refused by comparing them with the
    // file sizes. In a reference, +8 is the layer and +9 the rank.
    const std::vector<Case> cases = {
        {"description magic", [&](auto& g, auto&) { put32(g, 0, 0x002A6778); }, "unknown description magic 0x002A6778"},
        {"dump mode", [&](auto& g, auto&) { g[4] = 2; }, "unsupported dump mode 2"},
        {"layer count", [&](auto& g, auto&) { g[14] = 15; }, "layer count 15, expected 16"},
        {"ef zero", [&](auto& g, auto&) { put64(g, 15, 0); }, "ef must be >= 1"},
        {"huge point count", [&](auto& g, auto&) { put64(g, 23, std::uint64_t{1} << 60); }, "does not fit the graph file"},
        {"point count too small", [&](auto& g, auto&) { put64(g, 23, 2); }, "layer 0 claims 3 points"},
        {"huge dimension", [&](auto& g, auto&) { put64(g, 31, std::uint64_t{1} << 40); }, "does not fit the data file"},
        {"dimension zero", [&](auto& g, auto&) { put64(g, 31, 0); }, "dimension 0 with 3 points"},
        {"distance name", [&](auto& g, auto&) { g[kName + 10] = '1'; }, "distance 'corvasta.l1' where 'corvasta.l2' was asked for"},
        {"distance name length", [&](auto& g, auto&) { put64(g, kName - 8, 257); }, "distance name longer than 256 bytes"},
        {"element type", [&](auto& g, auto&) { g[kName + 11 + 8 + 1] = '6'; }, "unsupported element type"},
        {"layer magic", [&](auto& g, auto&) { put32(g, kLayer0, 0x000A676E); }, "layer 0 has magic 0x000A676E"},
        {"point magic", [&](auto& g, auto&) { put32(g, kPoint0, 0); }, "point record with magic 0x00000000"},
        {"origin id out of range", [&](auto& g, auto&) { put64(g, kPoint0 + 4, 3); }, "origin id 3 out of range"},
        {"duplicate point", [&](auto& g, auto&) { put64(g, kPoint0 + kRecord + 4, 0); }, "point 0 appears twice"},
        {"wrong rank", [&](auto& g, auto&) { put32(g, kPoint0 + 13, 1); }, "filed under the wrong layer or rank"},
        {"neighbour out of range", [&](auto& g, auto&) { put64(g, kPoint0Refs, 9); }, "neighbour id 9 out of range"},
        {"too many neighbours", [&](auto& g, auto&) { put64(g, kPoint0Refs - 8, 5); }, "has 5 neighbours on layer 0"},
        {"neighbour reference rank", [&](auto& g, auto&) { put32(g, kPoint0Refs + 9, 2); }, "neighbour references do not match"},
        {"neighbour reference layer", [&](auto& g, auto&) { g[kPoint0Refs + 8] = 1; }, "neighbour references do not match"},
        {"neighbours above the top layer", [&](auto& g, auto&) { put64(g, kPoint0Refs + 2 * 17, 1); }, "neighbours above its top layer"},
        {"entry point", [&](auto& g, auto&) { put64(g, kEntry, 2); }, "invalid entry point"},
        {"entry rank", [&](auto& g, auto&) { put32(g, kEntry + 9, 1); }, "invalid entry point"},
        {"trailing graph bytes", [&](auto& g, auto&) { g.push_back(0); }, "trailing bytes after the entry point"},
        {"data magic", [&](auto&, auto& d) { put32(d, 12, 0xA67F0001); }, "data record with magic 0xA67F0001"},
        {"data header magic", [&](auto&, auto& d) { put32(d, 0, 0); }, "data file has magic 0x00000000"},
        {"data dimension", [&](auto&, auto& d) { put64(d, 4, 3); }, "data file dimension 3, expected 2"},
        {"data origin id", [&](auto&, auto& d) { put64(d, 12 + 4, 1); }, "data record of point 1 where point 0 belongs"},
        {"data byte length", [&](auto&, auto& d) { put64(d, 12 + 12, 4); }, "data record of point 0 has 4 bytes"},
        {"trailing data bytes", [&](auto&, auto& d) { d.push_back(0); }, "trailing bytes in the data file"},
        {"truncated data", [&](auto&, auto& d) { d.pop_back(); }, "does not fit the data file"},
        {"truncated graph", [&](auto& g, auto&) { g.pop_back(); }, "io error: failed to fill whole buffer"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Both files are built anew for each case, so no damage carries over into the next one.
        auto graph = tiny_graph_file().data();
        auto data = tiny_data_file().data();
        c.patch(graph, data);
        write_file_bytes(dir.file("t.hnsw.graph"), graph);
        write_file_bytes(dir.file("t.hnsw.data"), data);
        auto g = Graph::load(dir.path(), "t", Space::L2);
        ASSERT_FALSE(g.ok()) << c.what;
        // Looks for a part of the message only, since load puts its own context around it.
        EXPECT_NE(g.error().to_string().find(c.error), std::string::npos) << c.what << ": " << g.error().to_string();
    }
    // The untouched files load, and under another space they do not.
    write_file_bytes(dir.file("t.hnsw.graph"), tiny_graph_file().data());
    write_file_bytes(dir.file("t.hnsw.data"), tiny_data_file().data());
    // The untouched files must load; otherwise the refusals above could stem from a mistake in the
    // hand-built bytes. Loading them as Cosine fails because the file names its distance.
    EXPECT_TRUE(Graph::load(dir.path(), "t", Space::L2).ok());
    EXPECT_FALSE(Graph::load(dir.path(), "t", Space::Cosine).ok());
}

// Where the references of each list lie in the graph file of `g` (written by dump).
struct ListPlace {
    std::uint32_t id;
    int layer;
    std::size_t count_at;  // the list's u64 count
    std::size_t refs_at;   // its first reference
    std::size_t count;
};

// Walks the layout without reading the file, adding up the sizes of the fields as dump writes
// them. It returns a place for each point and each of the 16 layers, empty lists included, in file
// order.
std::vector<ListPlace> list_places(const Graph& g) {
    std::vector<std::vector<std::uint32_t>> by_layer(kLayerCount);
    for (std::uint32_t id = 0; id < g.size(); ++id) by_layer[static_cast<std::size_t>(g.level_of(id))].push_back(id);
    // The size of the header, which varies only with the length of the space's name. For the 11
    // letters of corvasta.l2 it is 70, the start of layer 0.
    std::size_t at = 4 + 1 + 1 + 8 + 1 + 8 + 8 + 8 + 8 + space_name(g.space()).size() + 8 + 3 + 1;
    std::vector<ListPlace> out;
    for (std::size_t layer = 0; layer < kLayerCount; ++layer) {
        at += 4 + 8;
        for (std::uint32_t id : by_layer[layer]) {
            at += 4 + 8 + 1 + 4;
            for (int l = 0; l < static_cast<int>(kLayerCount); ++l) {
                // Above the point's top layer there is no list, only a zero count, so the graph is
                // not asked.
                const std::size_t count = l <= g.level_of(id) ? g.neighbours(id, l).size() : 0;
                out.push_back({id, l, at, at + 8, count});
                // Moves past the count and its references. A list of 3 takes 8 + 3 * 17 = 59
                // bytes.
                at += 8 + count * 17;
            }
        }
    }
    return out;
}

// Damage inside the neighbour lists of a graph of several layers, each refused with its error:
// a load must never hand out a graph whose lists name points other than the saved ones, or an
// upper-layer neighbour that does not reach the layer (a search would read past its lists).
TEST(HnswDump, RefusesDamagedNeighbourLists) {
    const Dataset data = clustered(600, 6, 6, 51);
    auto g = make_graph(Space::L2, 4, 30);
    ASSERT_TRUE(g->add_parallel(data.rows(), shared_pool()).ok());
    ASSERT_GT(g->top_layer(), 1);
    TempDir dir;
    ASSERT_TRUE(g->dump(dir.path(), "d").ok());
    const auto original = read_file_bytes(dir.file("d.hnsw.graph"));
    const auto places = list_places(*g);
    // Reads each count back from the real file to prove the computed offsets. If they were off,
    // the patches would hit other fields and load could refuse the file for the wrong reason.
    for (const ListPlace& p : places) {
        std::uint64_t count = 0;
        std::memcpy(&count, &original.at(p.count_at), 8);
        ASSERT_EQ(count, p.count) << p.id << " " << p.layer;
    }

    // Finds a list with at least two references, so that one can be taken away and the list is
    // still not empty. It returns a value, which rules out ASSERT.
    auto first_list = [&](int layer) {
        auto it = std::find_if(places.begin(), places.end(),
                               [&](const ListPlace& p) { return p.layer == layer && p.count >= 2; });
        EXPECT_NE(it, places.end());
        return *it;
    };
    // Used as a neighbour that exists but has no list on layer 1. The loop ends because the graph
    // does have points that stop at layer 0.
    std::uint32_t ground = 0;  // a point on layer 0 only
    while (g->level_of(ground) != 0) ++ground;
    const ListPlace upper = first_list(1), lower = first_list(0);
    auto put64 = [](std::vector<std::uint8_t>& b, std::size_t at, std::uint64_t v) { std::memcpy(&b[at], &v, 8); };

    using Patch = std::function<void(std::vector<std::uint8_t>&)>;
    struct Case {
        std::string what;
        Patch patch;
        std::string error;
    };
    // With m = 4 the limits are 4 neighbours on upper layers and 8 on layer 0, so 5 and 9 are the
    // first lengths too many. A count wrong by one shifts all that follows, so what load trips
    // over depends on the data and only the prefix of the message is checked.
    const std::vector<Case> cases = {
        {"upper neighbour on layer 0 only, claimed on layer 1",
         [&](auto& b) {
             put64(b, upper.refs_at, ground);
             b[upper.refs_at + 8] = 1;
         },
         "does not reach layer 1"},
        {"neighbour swapped for another point", [&](auto& b) { put64(b, lower.refs_at, lower.id == 0 ? 1 : 0); },
         "neighbour references do not match"},
        {"upper list longer than m", [&](auto& b) { put64(b, upper.count_at, 5); }, "has 5 neighbours on layer 1"},
        {"level-0 list longer than 2 m", [&](auto& b) { put64(b, lower.count_at, 9); }, "has 9 neighbours on layer 0"},
        {"list one shorter", [&](auto& b) { put64(b, lower.count_at, lower.count - 1); }, "HNSW dump d"},
        {"list one longer", [&](auto& b) { put64(b, lower.count_at, lower.count + 1); }, "HNSW dump d"},
        {"neighbour id beyond the points", [&](auto& b) { put64(b, upper.refs_at, 600); }, "neighbour id 600 out of range"},
        {"rank below zero", [&](auto& b) { std::memset(&b[lower.refs_at + 9], 0xFF, 4); }, "impossible layer or rank"},
        {"cut inside a list", [&](auto& b) { b.resize(upper.refs_at + 5); }, ""},  // refused by a size check
    };
    for (const Case& c : cases) {
        auto bytes = original;
        c.patch(bytes);
        write_file_bytes(dir.file("d.hnsw.graph"), bytes);
        auto loaded = Graph::load(dir.path(), "d", Space::L2);
        ASSERT_FALSE(loaded.ok()) << c.what;
        EXPECT_NE(loaded.error().to_string().find(c.error), std::string::npos) << c.what << ": " << loaded.error().to_string();
    }
    // Every single-bit flip of a neighbour id that still names a point is caught.
    for (const ListPlace& p : {upper, lower}) {
        // Ids below 600 fit in 10 bits. Bit 9 is bit 1 of the second byte and changes the id by
        // 512, so 100 becomes 612 and is out of range; flips that stay below 600 must be caught by
        // the layer, rank or distance stored beside the id.
        for (int bit = 0; bit < 10; ++bit) {
            auto bytes = original;
            bytes[p.refs_at + static_cast<std::size_t>(bit) / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
            write_file_bytes(dir.file("d.hnsw.graph"), bytes);
            EXPECT_FALSE(Graph::load(dir.path(), "d", Space::L2).ok()) << "layer " << p.layer << " bit " << bit;
        }
    }
    // Loading the original bytes again shows that the refusals came from the damage and not from
    // the files having been rewritten.
    write_file_bytes(dir.file("d.hnsw.graph"), original);
    auto loaded = Graph::load(dir.path(), "d", Space::L2);
    ASSERT_TRUE(loaded.ok());
    expect_same_graph(*g, *loaded.value());
}

TEST(HnswDump, MissingOrUncreatableFilesAreErrors) {
    TempDir dir;
    auto g = tiny_graph();
    // dump does not create directories, so the first file cannot be opened. The error has to name
    // that file as well as being of the Io kind.
    const Status s = g->dump(dir.file("no/such/dir"), "x");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind(), ErrorKind::Io);
    EXPECT_NE(s.error().to_string().find("x.hnsw.graph"), std::string::npos) << s.error().to_string();

    auto missing = Graph::load(dir.path(), "nothing", Space::L2);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().kind(), ErrorKind::Io);

    ASSERT_TRUE(g->dump(dir.path(), "half").ok());
    // Takes away one file of a valid pair: the graph file alone must not be enough to load.
    std::remove(dir.file("half.hnsw.data").c_str());
    EXPECT_FALSE(Graph::load(dir.path(), "half", Space::L2).ok());
}

// Loads every single-byte corruption and every truncation of a small dump with several
// layers: each either fails or gives a graph that can be searched; none may crash.
TEST(HnswDump, SurvivesEveryByteCorruptionAndTruncation) {
    // Kept very small because each byte of both files costs three rewrites and three loads.
    const Dataset data = clustered(14, 3, 3, 31);
    auto g = make_graph(Space::Cosine, 3, 8);
    for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(g->add(data.row(i)).ok());
    ASSERT_GT(g->top_layer(), 0) << "the sample should have upper layers";
    TempDir dir;
    ASSERT_TRUE(g->dump(dir.path(), "c").ok());
    const auto graph = read_file_bytes(dir.file("c.hnsw.graph"));
    const auto vectors = read_file_bytes(dir.file("c.hnsw.data"));

    std::size_t loaded = 0, refused = 0;
    // Takes the files as they are on disk, so the caller must have written them first. Both
    // outcomes are fine; what is checked is that a graph that did load has a usable structure and
    // returns only ids of its own points.
    auto try_load = [&] {
        auto r = Graph::load(dir.path(), "c", Space::Cosine);
        if (!r.ok()) {
            ++refused;
            return;
        }
        ++loaded;
        const Graph& l = *r.value();
        check_structure(l);
        const auto hits = l.search(data.row(0), 5, 10);
        EXPECT_LE(hits.size(), 5u);
        for (const auto& [id, dist] : hits) EXPECT_LT(id, l.size());
    };
    for (int which = 0; which < 2; ++which) {
        const auto& original = which == 0 ? graph : vectors;
        const std::string path = dir.file(which == 0 ? "c.hnsw.graph" : "c.hnsw.data");
        for (std::size_t at = 0; at < original.size(); ++at) {
            // 0xFF turns over all bits of the byte and 0x01 only the lowest, so each byte gets one
            // large and one small change: 3 becomes 252 and then 2.
            for (std::uint8_t flip : {std::uint8_t{0xFF}, std::uint8_t{0x01}}) {
                auto bytes = original;
                bytes[at] ^= flip;
                write_file_bytes(path, bytes);
                try_load();
            }
            // Keeps the first `at` bytes, so the cuts run from an empty file to one that lacks
            // just its last byte.
            write_file_bytes(path, std::vector<std::uint8_t>(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(at)));
            try_load();
        }
        // The file is restored before the other one is damaged, so each load sees at most one
        // faulty file.
        write_file_bytes(path, original);
    }
    // Both counts must be above zero, otherwise the loop would have exercised only the refusals or
    // only the searches.
    EXPECT_GT(refused, 0u);
    EXPECT_GT(loaded, 0u);  // corrupted edge distances and vector values still load
}

}  // namespace
}  // namespace corvasta::hnsw
