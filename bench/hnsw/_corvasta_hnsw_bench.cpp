// A benchmark-only Python module around the core's HNSW graph, so that the benchmark script
// can drive it and a peer library on the same NumPy arrays in one process. Not part of the
// product's module.
#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/unique_ptr.h>

#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include "index/hnsw_graph.h"
#include "base/thread_pool.h"

namespace nb = nanobind;
using namespace corvasta;

namespace {

using Matrix = nb::ndarray<const float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using Vector = nb::ndarray<const float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;

// Matches the exact lower-case names only. Any other string, "L2" included, throws
// std::invalid_argument, which nanobind raises in Python as a ValueError.
hnsw::Space parse_space(const std::string& name) {
    if (name == "cosine") return hnsw::Space::Cosine;
    if (name == "l2") return hnsw::Space::L2;
    if (name == "ip") return hnsw::Space::InnerProduct;
    if (name == "l1") return hnsw::Space::L1;
    throw std::invalid_argument("unknown space " + name);
}

// Turns a core error into an exception that nanobind raises as a RuntimeError. The methods below
// call it after their GIL-free block has closed, so the GIL is held again when the exception
// leaves for Python.
[[noreturn]] void fail(const CorvastaError& e) { throw std::runtime_error(e.to_string()); }

// Sole owner of one graph. The unique_ptr makes the class movable but not copyable, so create and
// load can hand an instance out by value and nanobind moves it into the Python object.
class BenchIndex {
public:
    explicit BenchIndex(std::unique_ptr<hnsw::Graph> g) : graph_(std::move(g)) {}

    static BenchIndex create(const std::string& space, std::size_t m, std::size_t ef_construction,
                             std::size_t capacity) {
        hnsw::GraphParams p;
        p.max_connections = m;
        p.ef_construction = ef_construction;
        p.capacity = capacity;
        p.space = parse_space(space);
        auto g = hnsw::Graph::create(p);
        if (!g.ok()) fail(g.error());
        return BenchIndex(std::move(g).value());
    }

    // Inserts the rows in parallel on a pool of `threads` threads (the caller included).
    void add(const Matrix& data, std::size_t threads) {
        const std::size_t rows = data.shape(0), dim = data.shape(1);
        // The spans are views into the NumPy buffer, not copies. The C-contiguous layout that
        // Matrix demands is what makes i * dim the start of row i: with dim 32, row 3 begins at
        // float 96.
        std::vector<std::span<const float>> spans(rows);
        for (std::size_t i = 0; i < rows; ++i) spans[i] = {data.data() + i * dim, dim};
        // Declared outside the block so that the status survives it and is examined only once the
        // GIL is back.
        Status s;
        {
            // Other Python threads may run from here on while the spans still point into the
            // array, so its contents must not change until the call returns.
            nb::gil_scoped_release release;
            // Built anew for each call and destroyed before the GIL is taken back, so a timing
            // taken around add includes starting and joining the threads.
            ThreadPool pool(threads);
            s = graph_->add_parallel(spans, pool);
        }
        if (!s.ok()) fail(s.error());
    }

    // Searches every row on the calling thread; returns the ids, -1 where fewer than k came.
    nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>> search(const Matrix& queries, std::size_t k,
                                                            std::size_t ef) const {
        const std::size_t rows = queries.shape(0), dim = queries.shape(1);
        // One row-major block of rows * k ids, with query q's answers starting at q * k. It is a
        // plain array because its ownership passes to the capsule below.
        auto* ids = new std::int64_t[rows * k];
        {
            nb::gil_scoped_release release;
            for (std::size_t q = 0; q < rows; ++q) {
                const auto hits = graph_->search({queries.data() + q * dim, dim}, k, ef);
                // Each row has a fixed width of k, so a short result is padded: with k = 3 and
                // hits 7 and 4, the row becomes 7, 4, -1.
                for (std::size_t i = 0; i < k; ++i) ids[q * k + i] = i < hits.size() ? hits[i].first : -1;
            }
        }
        // Creating a capsule needs the GIL, hence its place after the block. The returned array
        // keeps the capsule alive, and the block is freed with delete[], matching the new[] above,
        // when the last reference goes.
        nb::capsule owner(ids, [](void* p) noexcept { delete[] static_cast<std::int64_t*>(p); });
        return nb::ndarray<nb::numpy, std::int64_t, nb::ndim<2>>(ids, {rows, k}, owner);
    }

    void dump(const std::string& dir, const std::string& name) const {
        Status s;
        {
            nb::gil_scoped_release release;
            s = graph_->dump(dir, name);
        }
        if (!s.ok()) fail(s.error());
    }

    static BenchIndex load(const std::string& dir, const std::string& name, const std::string& space) {
        const hnsw::Space sp = parse_space(space);
        // The result must exist before the block to be usable after it. The placeholder error is
        // overwritten by the load before g is tested.
        Result<std::unique_ptr<hnsw::Graph>> g = CorvastaError::io("not loaded");
        {
            nb::gil_scoped_release release;
            g = hnsw::Graph::load(dir, name, sp);
        }
        if (!g.ok()) fail(g.error());
        return BenchIndex(std::move(g).value());
    }

    std::size_t size() const { return graph_->size(); }
    std::size_t memory_bytes() const { return graph_->memory_bytes(); }

private:
    std::unique_ptr<hnsw::Graph> graph_;
};

}  // namespace

// The name must equal the file name of the built extension, since Python derives the init function
// it looks for from the name being imported.
NB_MODULE(_corvasta_hnsw_bench, m) {
    m.doc() = "Benchmark access to the core's HNSW graph";
    // No constructor is bound, so Python code gets an Index only through the static create or
    // load.
    nb::class_<BenchIndex>(m, "Index")
        .def_static("create", &BenchIndex::create, nb::arg("space"), nb::arg("m"),
                    nb::arg("ef_construction"), nb::arg("capacity"))
        .def_static("load", &BenchIndex::load, nb::arg("dir"), nb::arg("name"), nb::arg("space"))
        .def("add", &BenchIndex::add, nb::arg("data"), nb::arg("threads"))
        .def("search", &BenchIndex::search, nb::arg("queries"), nb::arg("k"), nb::arg("ef"))
        .def("dump", &BenchIndex::dump, nb::arg("dir"), nb::arg("name"))
        .def("__len__", &BenchIndex::size)
        .def("memory_bytes", &BenchIndex::memory_bytes);
}
