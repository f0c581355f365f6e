// The HNSW graph and data dumps: the input holds both files (fuzz_support.h, split_two). A
// graph that loads must answer searches, take one more point, and dump and load again.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/hnsw_graph.h"

using namespace corvasta;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The statics are set up on the first input; later inputs overwrite the same two files.
    static const std::string dir = fuzz::scratch_dir();
    static const std::string graph_path = dir + "/g.hnsw.graph";
    static const std::string data_path = dir + "/g.hnsw.data";
    const fuzz::TwoParts parts = fuzz::split_two(data, size);
    fuzz::write_file(graph_path, parts.first, parts.first_size);
    fuzz::write_file(data_path, parts.second, parts.second_size);

    auto loaded = hnsw::Graph::load(dir, "g", std::nullopt);
    if (!loaded.ok()) return 0;
    hnsw::Graph& graph = **loaded;
    // An empty graph has no links to check, and the steps below need a point to work on.
    if (graph.size() == 0) return 0;

    // Links are checked on each level, the top one included, before the search follows them. Ids
    // run from 0 to size() - 1, so a link equal to size() is already out of range.
    for (std::uint32_t id = 0; id < graph.size(); ++id) {
        const int top = graph.level_of(id);
        for (int level = 0; level <= top; ++level) {
            for (std::uint32_t n : graph.neighbours(id, level)) {
                if (n >= graph.size()) fuzz::fail("a loaded graph links to a point it does not have");
            }
        }
    }
    const std::vector<float> query(graph.dimension(), 0.5f);
    for (const auto& [id, distance] : graph.search(query, 4, 16)) {
        if (id >= graph.size()) fuzz::fail("a search returns a point the graph does not have");
    }
    // The dump goes under another name, so the reload reads what this graph wrote and not the
    // input files.
    if (!graph.dump(dir, "again").ok()) fuzz::fail("a loaded graph cannot be dumped");
    auto reloaded = hnsw::Graph::load(dir, "again", graph.space());
    if (!reloaded.ok() || (*reloaded)->size() != graph.size()) fuzz::fail("a dumped graph does not load again");
    // The point is added only after the size comparison above, which it would upset. The query has
    // the graph's dimension, so it can serve as the new point.
    if (!graph.add(query).ok()) fuzz::fail("a loaded graph refuses a point of its dimension");
    (void)graph.search(query, 4, 16);
    return 0;
}
