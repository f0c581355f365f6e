// The HNSW approximate-nearest-neighbour graph of the ANN indexes.
//
// Points are dense vectors with ids 0, 1, 2, ... in insertion order. Level 0 lives in one
// contiguous block with a fixed-size slot per point (a small header, the neighbour ids and
// the vector); the lists of the upper levels live in a second array. Distances are smaller
// for closer points.
//
// Thread safety: `search`, `dump` and the accessors may run from many threads at once as
// long as no insertion runs; `add` and `add_parallel` need exclusive access (the parallel
// insertion synchronises its own workers).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "corvasta/error.h"
#include "corvasta/metric.h"
#include "index/hnsw_kernels.h"
#include "model/simd_kernels.h"

namespace corvasta {
class StopCheck;
class ThreadPool;
}  // namespace corvasta

namespace corvasta::hnsw {

// The distance of a graph; one per DistanceMetric tag 0..3 in the same order.
//  - Cosine: 1 - cosine similarity. The graph keeps unit-length copies of the vectors (a zero
//    vector stays zero) and computes 1 - dot product.
//  - L2: euclidean distance. The search works with squared distances; reported distances
//    (search results, dump files) are the square roots.
//  - InnerProduct: the nearest neighbours by inner product are found as nearest neighbours by
//    euclidean distance of augmented vectors: every stored vector gets one more component,
//    sqrt(M^2 - |x|^2) with M the largest norm, and queries get a 0, so that
//    |q' - x'|^2 = |q|^2 + M^2 - 2 q.x orders points exactly like -q.x. (Graphs built on the
//    raw inner product, which is not a distance, find far fewer of the true neighbours.) M
//    grows, and the extra components follow, when a larger vector arrives. Reported
//    distances are the euclidean distances of the augmented vectors.
//  - L1: sum of absolute differences.
// A distance that comes out as NaN is treated as +infinity.
enum class Space : std::uint8_t { Cosine = 0, L2 = 1, InnerProduct = 2, L1 = 3 };

Space space_for_metric(DistanceMetric metric) noexcept;

// Calls f(std::integral_constant<Space, S>{}) with S = `space`, so that code templated on the
// space runs with it fixed at compile time; returns what f returns.
template <class F>
decltype(auto) with_space(Space space, F&& f) {
    switch (space) {
        case Space::L2:
            return f(std::integral_constant<Space, Space::L2>{});
        case Space::InnerProduct:
            return f(std::integral_constant<Space, Space::InnerProduct>{});
        case Space::L1:
            return f(std::integral_constant<Space, Space::L1>{});
        case Space::Cosine:
            break;
    }
    return f(std::integral_constant<Space, Space::Cosine>{});
}
// The name written into dump files for the space ("corvasta.cosine", "corvasta.l2",
// "corvasta.ip", "corvasta.l1"); a dump loads only under the name it was written with.
std::string_view space_name(Space space) noexcept;

// The level-sampling scale of a graph with m connections per node: 1 / ln(max(m, 2)).
double default_level_scale(std::size_t m) noexcept;

// The largest supported number of connections per node (the dump files store the low 8 bits
// of m, so 256 is stored as 0).
inline constexpr std::size_t kMaxConnections = 256;
// The number of layers of the dump format, and the largest supported layer count.
inline constexpr std::size_t kLayerCount = 16;

// The admission test of a filtered search, called once for every point the search reaches on
// level 0 (with the graph's point ids). It must be cheap and safe to call from the threads
// that search at the same time; the graph never stores it.
struct PointFilter {
    virtual bool admits(std::uint32_t id) const noexcept = 0;

protected:
    ~PointFilter() = default;
};

// What one filtered search did on level 0: the points it computed a distance to (each once;
// the filter is asked about each at most once) and the points whose neighbour lists it read.
struct SearchStats {
    std::size_t visited = 0;
    std::size_t expanded = 0;
};

struct GraphParams {
    std::size_t max_connections = 16;  // m: links per node on the upper levels, 2 m on level 0
    std::size_t capacity = 0;          // points to make room for up front; adding beyond it works
    std::size_t max_layers = kLayerCount;  // 1 to 16
    std::size_t ef_construction = 200;     // beam width of insertion
    Space space = Space::Cosine;
};

class Graph {
public:
    // An empty graph. m must be 1 to 256: a larger m is refused with "IndexConfig.m must be
    // <= 256" rather than clamped, so the caller learns that its configuration cannot be
    // honoured (InvalidFormat, as for the other configuration checks). ef_construction must be
    // at least 1 and max_layers 1 to 16.
    static Result<std::unique_ptr<Graph>> create(const GraphParams& params);

    ~Graph();
    Graph(const Graph&) = delete;
    Graph& operator=(const Graph&) = delete;

    // Number of points; ids are 0 .. size() - 1 in insertion order.
    std::size_t size() const noexcept { return size_; }
    // Length of the vectors the graph takes, 0 until the first point.
    std::size_t dimension() const noexcept { return dim_ && space_ == Space::InnerProduct ? dim_ - 1 : dim_; }
    std::size_t max_connections() const noexcept { return m_; }
    std::size_t ef_construction() const noexcept { return ef_construction_; }
    std::size_t max_layers() const noexcept { return max_layers_; }
    // The level-sampling scale: a point's top layer is floor(-ln(U) * scale), U uniform in
    // (0, 1], capped at max_layers - 1.
    double level_scale() const noexcept { return level_scale_; }
    Space space() const noexcept { return space_; }
    // Points the current allocation holds without growing.
    std::size_t capacity() const noexcept { return capacity_; }

    // Points the entry point does not reach on level 0 are linked again after a batch of
    // insertions once the points added since the last such pass make up 1 / (8
    // ef_construction) of the graph: after every batch of that size (a build, a bulk load)
    // and after every insertion into a graph of up to 8 ef_construction points.
    //
    // Appends one point under id size(). The vector is copied (for cosine: normalised). Fails
    // with DimensionMismatch when its length differs from dimension(), and for an empty
    // vector; the capacity hint is allocated on the first point and doubled when outgrown.
    Status add(std::span<const float> vector);
    // Appends many points (ids continue from size(), in the order given), inserting them in
    // parallel on `pool`. The resulting graph is of the same quality as one built one by one.
    // A batch with an invalid vector adds nothing. Out of memory midway is reported as an Io
    // error; the points inserted so far stay searchable.
    //
    // With `stop`, the insertion asks it between runs of points and ends early once it says
    // stop, with an InvalidFormat error: the graph then holds points that were never linked
    // and is only fit to be dropped.
    Status add_parallel(std::span<const std::span<const float>> vectors, ThreadPool& pool, StopCheck* stop = nullptr);

    // Removes the points `ids` (any order; repeats allowed). The remaining points keep their
    // order and are renumbered 0 .. size() - 1: a point's new id is its old id minus the
    // number of removed ids below it. Every list that named a removed point is chosen again
    // from its remaining neighbours and the remaining neighbours of the removed points up to
    // two hops away through removed points: its remaining neighbours stay, the other
    // candidates join them by the insertion's heuristic, and the closest of the rest fill the
    // list up to its former length. Other lists are left as they are. The lists are repaired
    // in parallel on `pool` when given, with the same result as without. Points the entry
    // point no longer reaches on level 0 are then linked again by a search from it, and a
    // removed entry point is replaced by the lowest id of the highest remaining layer.
    // Removing every point leaves an empty graph of the same dimension, which takes new
    // points. The norm of an inner product graph stays as it is.
    // An id >= size() is refused with InvalidFormat before anything changes. Out of memory
    // is reported as an Io error, with no point removed: the graph then still holds every
    // point, and some lists may already bypass the points that were to go.
    Status remove_points(std::span<const std::uint32_t> ids, ThreadPool* pool = nullptr);

    // Up to k (id, distance) pairs, closest first, found with beam width max(ef, k). Returns
    // nothing for an empty graph, k = 0 or a query whose length differs from dimension().
    // Safe to call from many threads at once (with no concurrent insertion).
    std::vector<std::pair<std::uint32_t, float>> search(std::span<const float> query, std::size_t k,
                                                        std::size_t ef) const;
    // Up to k points that `admit` admits, closest first. Rejected points are walked through
    // like the others (they enter the candidate queue and their neighbours are explored) but
    // never enter the results, so the walk stays connected however few points pass. The beam
    // of admitted results has width max(ef, k); once it is full the walk stops as the
    // unfiltered search does, at the first candidate farther than the farthest result. Until
    // then it keeps going: with fewer than max(ef, k) admitted points reachable it visits every
    // point reachable from the entry point (each once), which costs a distance and a filter
    // call per point, about an exact scan, and a candidate queue of up to size() entries.
    // A filter that admits every point gives exactly the results of `search`. `stats`, when
    // given, receives the counts of the walk. Safe to call from many threads at once, as
    // `search` (the filter must be too).
    std::vector<std::pair<std::uint32_t, float>> search(std::span<const float> query, std::size_t k,
                                                        std::size_t ef, const PointFilter& admit,
                                                        SearchStats* stats = nullptr) const;

    // The CRC-32C of the two files of a dump.
    struct FileSums {
        std::uint32_t graph = 0;
        std::uint32_t data = 0;
    };
    // Writes <dir>/<name>.hnsw.graph and <dir>/<name>.hnsw.data (created or truncated), each
    // in one pass over the points. `written`, when given, receives the checksums of the bytes
    // written, taken as they are written (the files are not read back).
    Status dump(const std::string& dir, const std::string& name, FileSums* written = nullptr) const;
    // Reads a dump written by `dump`. The distance name in the file must be the one of
    // `space`; without one, any of the four names is taken (check space() afterwards). A
    // loaded graph reports m, ef_construction, the level scale and the dimension
    // from the file, 16 layers, and a capacity of exactly its point count. Every fault of the
    // files gives an error; counts are checked against the file sizes before anything is
    // allocated for them. `sums`, when given, receives the CRC-32C of the graph file and of
    // the data file, taken as the load reads them (a load that succeeds has read both whole);
    // the caller compares them before it uses the graph.
    static Result<std::unique_ptr<Graph>> load(const std::string& dir, const std::string& name,
                                                std::optional<Space> space, FileSums* sums = nullptr);

    // A deep copy of the graph (no concurrent insertion may run). Fails when memory runs out.
    Result<std::unique_ptr<Graph>> clone() const;

    // Heap bytes held by the graph (points, links, scratch buffers).
    std::size_t memory_bytes() const;
    // The part of memory_bytes() held by the scratch buffers of searches and insertions: one
    // set per thread that has worked on the graph at once, so it depends on scheduling.
    std::size_t scratch_bytes() const;

    // Inspection, for tests and tools.
    // The top layer of point `id` (id < size()).
    int level_of(std::uint32_t id) const noexcept;
    // The neighbour ids of `id` on `level` (empty above its top layer).
    std::vector<std::uint32_t> neighbours(std::uint32_t id, int level) const;
    // The entry point and the top layer of the graph; -1 as layer when the graph is empty.
    std::uint32_t entry_point() const noexcept { return entry_; }
    int top_layer() const noexcept { return max_level_; }
    // The stored vector of `id` (for cosine: normalised; for inner product: augmented).
    std::span<const float> stored_vector(std::uint32_t id) const noexcept {
        return {vec(id), dim_};
    }
    // The points a search cannot find at any beam width: those the entry point does not
    // reach over the level-0 links, which every search walks last (the upper levels only
    // choose where that walk starts). Ascending ids; empty for a graph every point of which
    // can be found.
    std::vector<std::uint32_t> unreachable_points() const;
    // Whether point `id` holds `vector` exactly as add() would store it now (normalised for
    // cosine; for inner product, its own components, the added one depending on the graph).
    bool stores(std::uint32_t id, std::span<const float> vector) const noexcept;

private:
    struct Candidate {
        float dist;
        std::uint32_t id;
    };
    struct Header {  // the first four bytes of a level-0 slot
        std::uint16_t count;
        std::uint8_t lock;
        std::uint8_t level;
    };
    struct SearchContext;
    class ContextPool {
    public:
        ContextPool();
        ~ContextPool();
        std::unique_ptr<SearchContext> acquire();
        void release(std::unique_ptr<SearchContext> ctx) noexcept;
        std::size_t memory_bytes() const;

    private:
        mutable std::mutex mutex_;
        std::vector<std::unique_ptr<SearchContext>> free_;
    };
    class ContextLease;

    explicit Graph(const GraphParams& params);

    // Layout.
    std::byte* slot(std::uint32_t id) const noexcept {
        return block_ + static_cast<std::size_t>(id) * slot_bytes_;
    }
    Header& header(std::uint32_t id) const noexcept { return *reinterpret_cast<Header*>(slot(id)); }
    float* vec(std::uint32_t id) const noexcept {
        return reinterpret_cast<float*>(slot(id) + vector_offset_);
    }
    std::uint32_t* upper_list(std::uint32_t id, int level) const noexcept {
        return upper_.get() + upper_offset_[id] +
               static_cast<std::size_t>(level - 1) * (m_ + 1);
    }
    std::uint32_t* list_ids(std::uint32_t id, int level) const noexcept {
        return level == 0 ? reinterpret_cast<std::uint32_t*>(slot(id) + sizeof(Header))
                          : upper_list(id, level) + 1;
    }
    std::uint32_t list_count(std::uint32_t id, int level) const noexcept {
        return level == 0 ? header(id).count : upper_list(id, level)[0];
    }
    void set_list_count(std::uint32_t id, int level, std::uint32_t count) const noexcept {
        if (level == 0) {
            header(id).count = static_cast<std::uint16_t>(count);
        } else {
            upper_list(id, level)[0] = count;
        }
    }
    std::size_t list_capacity(int level) const noexcept { return level == 0 ? max0_ : m_; }

    void set_dimension(std::size_t dim) noexcept;
    // Makes room for `points` points (single-threaded).
    Status reserve_points(std::size_t points);
    // Makes room for `words` more words of upper-level lists (single-threaded).
    Status reserve_upper(std::size_t words);
    void copy_vector(std::uint32_t id, std::span<const float> v) const noexcept;
    int draw_level();
    Status add_batch(std::span<const std::span<const float>> vectors, ThreadPool* pool, StopCheck* stop);

    // The distance used inside the graph (squared for L2); NaN becomes +infinity.
    template <Space S>
    float distance(const float* a, const float* b) const noexcept {
        float d;
        if constexpr (S == Space::L1) {
            d = l1_kernel_(a, b, dim_);
        } else if constexpr (S == Space::Cosine) {
            d = 1.0f - dense_kernel_(a, b, dim_);
        } else {
            d = dense_kernel_(a, b, dim_);
        }
        return d == d ? d : std::numeric_limits<float>::infinity();
    }
    template <Space S>
    void insert(std::uint32_t id, SearchContext& ctx);
    template <bool Locked>
    std::pair<const std::uint32_t*, std::size_t> read_list(std::uint32_t id, int level,
                                                           SearchContext& ctx) const noexcept;
    template <Space S, bool Locked>
    Candidate greedy(const float* q, Candidate ep, int from_level, int to_level,
                     SearchContext& ctx) const noexcept;
    // With Filtered, only points `admit` admits enter the results (ctx.top); the others are
    // still expanded. Without, `admit` and `stats` are not used.
    template <Space S, bool Locked, bool Filtered = false>
    void search_layer(const float* q, Candidate ep, std::size_t ef, int level, SearchContext& ctx,
                      const PointFilter* admit = nullptr, SearchStats* stats = nullptr) const;
    // Puts `c`, a copy of the point the walk is expanding, into ctx.ties and the candidates
    // (see its definition).
    template <bool Filtered>
    void keep_copy(Candidate c, std::size_t ef, SearchContext& ctx, const PointFilter* admit) const;
    template <Space S>
    void select_neighbours(std::uint32_t base, const std::vector<Candidate>& sorted, std::size_t limit,
                           std::vector<Candidate>& out) const;
    // Whether a point at distance `dist` from another is, as far as the distance can tell, a
    // copy of it: 0 in the metric spaces (squared for L2 and the augmented inner product),
    // and for cosine within the rounding of 1 - a dot product of unit vectors near 1.
    template <Space S>
    static bool is_copy(float dist) noexcept {
        if constexpr (S == Space::Cosine) {
            return dist <= kCosineCopy;
        } else {
            return dist <= 0.0f;
        }
    }
    static constexpr float kCosineCopy = 4 * std::numeric_limits<float>::epsilon();
    // Appends to `out` the copies of `base` among `candidates` that its list keeps: the
    // neighbours of `base` in id order among them, on either side.
    template <Space S>
    void link_copies(std::uint32_t base, const std::vector<Candidate>& candidates,
                     std::vector<Candidate>& out) const;
    template <Space S>
    bool spreads(const Candidate& c, const std::vector<Candidate>& kept) const noexcept;
    template <Space S>
    void connect(std::uint32_t id, int level, const std::vector<Candidate>& selected,
                 SearchContext& ctx);
    template <Space S>
    void link_back(std::uint32_t id, int level, const std::vector<Candidate>& selected,
                   SearchContext& ctx);
    void search_checked(std::span<const float> query, std::size_t k, std::size_t ef, const PointFilter* admit,
                        SearchStats* stats, std::vector<std::pair<std::uint32_t, float>>& out) const;
    template <Space S>
    void search_neighbours(std::uint32_t id, std::uint32_t start, bool descend, SearchContext& ctx);
    // Removal (hnsw_remove.cpp).
    Status remove_checked(std::span<const std::uint32_t> ids, ThreadPool* pool);
    template <Space S>
    void repair_list(std::uint32_t id, int level, const std::vector<std::uint8_t>& removed,
                     SearchContext& ctx);
    template <Space S>
    void relink_unreached(SearchContext& ctx);
    // Links every copy of a point among ids `first` and up to the copies next to it in id
    // order on level 0; returns whether a link to another point gave way (see its definition).
    template <Space S>
    bool close_copy_rings(std::size_t first);
    // Marks in `reached` every point that level-0 links lead to from `start` (and `start`),
    // walking with `stack` (left empty).
    void mark_reached(std::uint32_t start, std::vector<std::uint8_t>& reached,
                      std::vector<std::uint32_t>& stack) const;
    void relink_after_removal();
    template <Space S, bool Filtered>
    void search_impl(const float* q, std::size_t k, std::size_t ef, SearchContext& ctx, const PointFilter* admit,
                     SearchStats* stats, std::vector<std::pair<std::uint32_t, float>>& out) const;
    // The two files of `dump` and the stages of `load` (hnsw_dump.cpp).
    class DumpWriter;
    class DumpReader;

    // Parameters.
    std::size_t m_;
    std::size_t max0_;  // 2 m: list capacity on level 0
    std::size_t ef_construction_;
    std::size_t max_layers_;
    std::size_t capacity_hint_;
    double level_scale_;
    Space space_;
    WalkKernel dense_kernel_ = nullptr;  // dot for cosine, l2sq for L2 and inner product
    simd::L1Kernel l1_kernel_ = nullptr;

    // Level 0 and vectors.
    std::size_t dim_ = 0;
    std::size_t vector_offset_ = 0;
    std::size_t slot_bytes_ = 0;
    std::byte* block_ = nullptr;
    std::size_t block_bytes_ = 0;  // the size block_ was allocated with
    std::size_t capacity_ = 0;
    std::size_t size_ = 0;

    // Upper levels: point id -> offset of its level-1 list in upper_ (levels 1 .. top, each
    // m + 1 words: count, then the ids).
    std::unique_ptr<std::uint32_t[]> upper_offset_;
    std::unique_ptr<std::uint32_t[]> upper_;
    std::size_t upper_used_ = 0;
    std::size_t upper_capacity_ = 0;

    // Entry point; changed under entry_mutex_ during insertion.
    std::mutex entry_mutex_;
    std::uint32_t entry_ = 0;
    int max_level_ = -1;

    std::mt19937_64 rng_;
    // Points added since the last check that every point is reachable (see add_batch).
    std::size_t unchecked_ = 0;
    mutable ContextPool contexts_;

    // Inner product only: M, the norm every augmented vector has (see Space).
    double ip_norm_ = 0.0;
    // The added component of a vector of squared norm `norm2`: sqrt(M^2 - norm2), or 0.
    float augmented_component(double norm2) const noexcept;
    // Raises M to hold vectors of norm up to `norm`, updating the stored points.
    void raise_ip_norm(double norm) noexcept;
};

}  // namespace corvasta::hnsw
