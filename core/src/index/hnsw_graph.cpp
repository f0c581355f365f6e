#include "index/hnsw_graph.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <new>
#include <thread>

#include "base/stop_check.h"
#include "base/thread_pool.h"
#include "index/hnsw_graph_internal.h"

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace corvasta::hnsw {

namespace {

// Slots and the vectors in them start on a cache line when that costs at most 1/32 of a slot
// (a walk reads one line fewer per vector: 5-10% faster at dimension 384), else on 16 bytes
// (at dimension 128 the lines would cost 48 bytes a point, 7% of the graph, for 3%).
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kMinSlotAlignment = 16;
// Level-0 blocks of at least this size start on a huge-page boundary and ask the kernel for
// huge pages: a walk reads slots all over the block, and with 4 KiB pages nearly every
// distance would also cost a page-table walk.
constexpr std::size_t kHugePage = std::size_t{2} << 20;

std::size_t block_alignment(std::size_t bytes) noexcept { return bytes >= kHugePage ? kHugePage : kCacheLine; }

std::byte* allocate_block(std::size_t bytes) noexcept {
    const std::size_t align = block_alignment(bytes);
    auto* block = static_cast<std::byte*>(::operator new(bytes, std::align_val_t(align), std::nothrow));
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    // Advice only: without huge pages the block works the same, more slowly.
    if (block && align == kHugePage) ::madvise(block, bytes / kHugePage * kHugePage, MADV_HUGEPAGE);
#endif
    return block;
}

void free_block(std::byte* block, std::size_t bytes) noexcept {
    ::operator delete(block, std::align_val_t(block_alignment(bytes)));
}

inline void cpu_relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

inline void prefetch(const void* p) noexcept { __builtin_prefetch(p, 0, 3); }

// Starts loading every cache line of `bytes` bytes at `p`.
inline void prefetch_lines(const void* p, std::size_t bytes) noexcept {
    const char* c = static_cast<const char*>(p);
    for (std::size_t off = 0; off < bytes; off += 64) prefetch(c + off);
}

// How many vectors ahead of the distance being computed the walk loads: enough to hide the
// memory latency behind the arithmetic, few enough that the loads in flight do not stall.
constexpr std::size_t kPrefetchAhead = 2;

// A stoppable insertion asks whether to stop at the start of every run of points a thread
// takes, and every this many points within a run.
constexpr std::size_t kStopCheckPoints = 256;

// Holds the one-byte lock of a point's slot. Locks are held for a handful of list updates
// only; a waiter spins briefly and then yields its time slice.
class SpinGuard {
public:
    explicit SpinGuard(std::uint8_t& byte) noexcept : lock_(byte) {
        if (!lock_.exchange(1, std::memory_order_acquire)) return;
        for (unsigned spins = 0;;) {
            while (lock_.load(std::memory_order_relaxed)) {
                if (++spins < 64) {
                    cpu_relax();
                } else {
                    std::this_thread::yield();
                }
            }
            if (!lock_.exchange(1, std::memory_order_acquire)) return;
        }
    }
    ~SpinGuard() { lock_.store(0, std::memory_order_release); }
    SpinGuard(const SpinGuard&) = delete;
    SpinGuard& operator=(const SpinGuard&) = delete;

private:
    std::atomic_ref<std::uint8_t> lock_;
};

struct Closer {  // max-heap on distance: the farthest result on top
    template <typename C>
    bool operator()(const C& a, const C& b) const noexcept {
        return a.dist < b.dist;
    }
};
struct Farther {  // min-heap on distance: the closest candidate on top
    template <typename C>
    bool operator()(const C& a, const C& b) const noexcept {
        return a.dist > b.dist;
    }
};
// The orders of the filtered search's heaps: the same as Closer and Farther, but types of
// their own, so that the heap functions of the filtered walk are instantiated apart and the
// compiler's inlining of them into the unfiltered walk stays as it is without a filter.
struct FilteredCloser : Closer {};
struct FilteredFarther : Farther {};

}  // namespace

double default_level_scale(std::size_t m) noexcept {
    return 1.0 / std::log(static_cast<double>(std::max<std::size_t>(m, 2)));
}

// --- spaces ---------------------------------------------------------------------------------

Space space_for_metric(DistanceMetric metric) noexcept {
    switch (metric.kind()) {
        case DistanceMetric::Kind::Cosine:
            return Space::Cosine;
        case DistanceMetric::Kind::Euclidean:
            return Space::L2;
        case DistanceMetric::Kind::DotProduct:
            return Space::InnerProduct;
        case DistanceMetric::Kind::Manhattan:
            return Space::L1;
    }
    return Space::Cosine;
}

std::string_view space_name(Space space) noexcept {
    switch (space) {
        case Space::Cosine:
            return "corvasta.cosine";
        case Space::L2:
            return "corvasta.l2";
        case Space::InnerProduct:
            return "corvasta.ip";
        case Space::L1:
            return "corvasta.l1";
    }
    return "corvasta.cosine";
}

// --- scratch space of one search ---------------------------------------------------------

Graph::ContextPool::ContextPool() = default;
Graph::ContextPool::~ContextPool() = default;

std::unique_ptr<Graph::SearchContext> Graph::ContextPool::acquire() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!free_.empty()) {
            auto ctx = std::move(free_.back());
            free_.pop_back();
            return ctx;
        }
    }
    return std::make_unique<SearchContext>();
}

void Graph::ContextPool::release(std::unique_ptr<SearchContext> ctx) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    try {
        free_.push_back(std::move(ctx));
    } catch (...) {
        // Out of memory for the free list: the context is simply dropped.
    }
}

std::size_t Graph::ContextPool::memory_bytes() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::size_t bytes = free_.capacity() * sizeof(void*);
    for (const auto& ctx : free_) bytes += ctx->memory_bytes();
    return bytes;
}

// --- construction ---------------------------------------------------------------------------

Graph::Graph(const GraphParams& params)
    : m_(params.max_connections),
      max0_(2 * params.max_connections),
      ef_construction_(params.ef_construction),
      max_layers_(params.max_layers),
      capacity_hint_(std::max<std::size_t>(params.capacity, 1)),
      level_scale_(default_level_scale(params.max_connections)),
      space_(params.space),
      rng_(0x636f72766173ULL) {
    const WalkKernels& k = walk_kernels();
    switch (space_) {
        case Space::Cosine:
            dense_kernel_ = k.dot;
            break;
        case Space::L2:
        case Space::InnerProduct:  // euclidean distance of augmented vectors
            dense_kernel_ = k.l2sq;
            break;
        case Space::L1:
            break;
    }
    l1_kernel_ = simd::l1_kernel();
}

Graph::~Graph() {
    if (block_) free_block(block_, block_bytes_);
}

Result<std::unique_ptr<Graph>> Graph::create(const GraphParams& params) {
    if (params.max_connections == 0) {
        return CorvastaError::invalid_format("IndexConfig.m must be >= 1");
    }
    // Refused rather than clamped: a silently smaller m would build a different index than
    // the one configured.
    if (params.max_connections > kMaxConnections) {
        return CorvastaError::invalid_format("IndexConfig.m must be <= 256");
    }
    if (params.ef_construction == 0) {
        return CorvastaError::invalid_format("IndexConfig.ef_construction must be >= 1");
    }
    if (params.max_layers == 0 || params.max_layers > kLayerCount) {
        return CorvastaError::invalid_format("HNSW layer count must be between 1 and 16");
    }
    if (static_cast<std::uint8_t>(params.space) > 3) {
        return CorvastaError::invalid_format("unknown HNSW distance");
    }
    return std::unique_ptr<Graph>(new Graph(params));
}

void Graph::set_dimension(std::size_t dim) noexcept {
    dim_ = dim;
    const auto layout = [&](std::size_t align) {
        const auto round_up = [align](std::size_t x) { return (x + align - 1) / align * align; };
        const std::size_t offset = round_up(sizeof(Header) + max0_ * sizeof(std::uint32_t));
        return std::pair<std::size_t, std::size_t>{offset, round_up(offset + dim * sizeof(float))};
    };
    const auto tight = layout(kMinSlotAlignment);
    const auto lined = layout(kCacheLine);
    const auto [offset, slot] = (lined.second - tight.second) * 32 <= tight.second ? lined : tight;
    vector_offset_ = offset;
    slot_bytes_ = slot;
}

Status Graph::reserve_points(std::size_t points) {
    if (points <= capacity_) return {};
    std::size_t want = std::max(points, capacity_ ? capacity_ * 2 : capacity_hint_);
    if (want > std::numeric_limits<std::uint32_t>::max()) want = points;
    if (slot_bytes_ == 0 || want > std::numeric_limits<std::size_t>::max() / slot_bytes_) {
        return CorvastaError::invalid_format("HNSW graph is too large");
    }
    const std::size_t bytes = want * slot_bytes_;
    std::byte* block = allocate_block(bytes);
    std::unique_ptr<std::uint32_t[]> offsets(new (std::nothrow) std::uint32_t[want]);
    if (!block || !offsets) {
        if (block) free_block(block, bytes);
        return CorvastaError::io("out of memory for " + std::to_string(want) + " HNSW points");
    }
    if (block_) {
        std::memcpy(block, block_, size_ * slot_bytes_);
        free_block(block_, block_bytes_);
    }
    if (size_) std::memcpy(offsets.get(), upper_offset_.get(), size_ * sizeof(std::uint32_t));
    block_ = block;
    block_bytes_ = bytes;
    upper_offset_ = std::move(offsets);
    capacity_ = want;
    return {};
}

Status Graph::reserve_upper(std::size_t words) {
    if (words > std::numeric_limits<std::uint32_t>::max() - upper_used_) {
        return CorvastaError::invalid_format("HNSW graph is too large");
    }
    const std::size_t need = upper_used_ + words;
    if (need <= upper_capacity_) return {};
    std::size_t want = std::max(need, upper_capacity_ + upper_capacity_ / 2);
    want = std::min<std::size_t>(want, std::numeric_limits<std::uint32_t>::max());
    std::unique_ptr<std::uint32_t[]> grown(new (std::nothrow) std::uint32_t[want]);
    if (!grown) return CorvastaError::io("out of memory for the HNSW upper layers");
    if (upper_used_) std::memcpy(grown.get(), upper_.get(), upper_used_ * sizeof(std::uint32_t));
    upper_ = std::move(grown);
    upper_capacity_ = want;
    return {};
}

void Graph::copy_vector(std::uint32_t id, std::span<const float> v) const noexcept {
    float* dst = vec(id);
    if (space_ == Space::InnerProduct) {
        std::memcpy(dst, v.data(), v.size() * sizeof(float));
        dst[v.size()] = augmented_component(squared_norm(v));
        return;
    }
    if (space_ != Space::Cosine) {
        std::memcpy(dst, v.data(), dim_ * sizeof(float));
        return;
    }
    // Scaled as queries are, so a stored vector finds itself exactly.
    if (const auto scale = unit_scale(v)) {
        for (std::size_t i = 0; i < dim_; ++i) dst[i] = static_cast<float>(v[i] * *scale);
    } else {
        std::memcpy(dst, v.data(), dim_ * sizeof(float));
    }
}

bool Graph::stores(std::uint32_t id, std::span<const float> v) const noexcept {
    if (id >= size_ || v.size() != dimension()) return false;
    const float* have = vec(id);
    if (space_ != Space::Cosine) return std::memcmp(have, v.data(), v.size() * sizeof(float)) == 0;
    // The same arithmetic as copy_vector, compared bit for bit.
    const auto scale = unit_scale(v);
    for (std::size_t i = 0; i < v.size(); ++i) {
        const float want = scale ? static_cast<float>(v[i] * *scale) : v[i];
        if (std::memcmp(&want, have + i, sizeof(float)) != 0) return false;
    }
    return true;
}

float Graph::augmented_component(double norm2) const noexcept {
    return static_cast<float>(std::sqrt(std::max(ip_norm_ * ip_norm_ - norm2, 0.0)));
}

void Graph::raise_ip_norm(double norm) noexcept {
    if (!(norm > ip_norm_) || !std::isfinite(norm)) return;
    // Growing in steps keeps the number of updates of the stored points logarithmic.
    ip_norm_ = size_ == 0 ? norm : std::max(norm, ip_norm_ * 1.25);
    const std::size_t d = dim_ - 1;
    for (std::uint32_t id = 0; id < size_; ++id) {
        float* v = vec(id);
        v[d] = augmented_component(squared_norm({v, d}));
    }
}

int Graph::draw_level() {
    const double u = static_cast<double>(rng_() >> 11) * 0x1.0p-53;  // [0, 1)
    const double level = -std::log1p(-u) * level_scale_;               // -ln(U), U in (0, 1]
    const double cap = static_cast<double>(max_layers_ - 1);
    return static_cast<int>(std::min(level, cap));
}

Status Graph::add(std::span<const float> vector) {
    try {
        return add_batch(std::span<const std::span<const float>>(&vector, 1), nullptr, nullptr);
    } catch (const std::bad_alloc&) {
        return CorvastaError::io("out of memory while inserting an HNSW point");
    }
}

Status Graph::add_parallel(std::span<const std::span<const float>> vectors, ThreadPool& pool, StopCheck* stop) {
    try {
        return add_batch(vectors, &pool, stop);
    } catch (const std::bad_alloc&) {
        return CorvastaError::io("out of memory while inserting HNSW points");
    }
}

Status Graph::add_batch(std::span<const std::span<const float>> vectors, ThreadPool* pool, StopCheck* stop) {
    const std::size_t n = vectors.size();
    if (n == 0) return {};
    const std::size_t dim = dim_ ? dimension() : vectors[0].size();
    if (dim == 0) return CorvastaError::invalid_format("HNSW vectors must not be empty");
    for (const auto& v : vectors) {
        if (v.size() != dim) return CorvastaError::dimension_mismatch(dim, v.size());
    }
    if (n > std::numeric_limits<std::uint32_t>::max() - size_) {
        return CorvastaError::invalid_format("HNSW graph cannot hold more than 4294967295 points");
    }
    if (dim_ == 0) {
        if (dim > (std::numeric_limits<std::size_t>::max() / 4) / sizeof(float)) {
            return CorvastaError::invalid_format("HNSW vectors are too long");
        }
        set_dimension(space_ == Space::InnerProduct ? dim + 1 : dim);
    }
    const std::size_t first = size_;
    if (Status s = reserve_points(first + n); !s.ok()) {
        if (first == 0 && capacity_ == 0) dim_ = 0;
        return s;
    }

    // Levels and upper-level storage are assigned up front, in id order, so the graph does
    // not depend on how the insertions are scheduled.
    std::vector<std::uint8_t> levels(n);
    std::size_t upper_words = 0;
    for (std::size_t i = 0; i < n; ++i) {
        levels[i] = static_cast<std::uint8_t>(draw_level());
        upper_words += levels[i] * (m_ + 1);
    }
    CV_TRY(reserve_upper(upper_words));
    if (upper_words) std::memset(upper_.get() + upper_used_, 0, upper_words * sizeof(std::uint32_t));
    if (space_ == Space::InnerProduct) {
        double largest = 0;
        for (const auto& v : vectors) largest = std::max(largest, squared_norm(v));
        raise_ip_norm(std::sqrt(largest));
    }
    for (std::size_t i = 0; i < n; ++i) {
        const auto id = static_cast<std::uint32_t>(first + i);
        Header& h = header(id);
        h.count = 0;
        h.lock = 0;
        h.level = levels[i];
        upper_offset_[id] = static_cast<std::uint32_t>(upper_used_);
        upper_used_ += levels[i] * (m_ + 1);
        copy_vector(id, vectors[i]);
    }
    size_ = first + n;

    // Scratch buffers grow inside the insertions; running out of memory there is reported,
    // and the points inserted so far stay searchable.
    std::atomic<bool> out_of_memory{false};
    auto run = [&](auto space_tag) {
        constexpr Space S = decltype(space_tag)::value;
        std::size_t next = first;
        auto insert_range = [&](std::size_t begin, std::size_t end) noexcept {
            try {
                ContextLease ctx(contexts_);
                for (std::size_t id = begin; id < end; ++id) {
                    if (stop && (id - begin) % kStopCheckPoints == 0 && stop->stop_requested()) return;
                    insert<S>(static_cast<std::uint32_t>(id), *ctx);
                }
            } catch (const std::bad_alloc&) {
                out_of_memory.store(true, std::memory_order_relaxed);
            }
        };
        if (pool == nullptr || pool->size() <= 1 || n < 2 * pool->size()) {
            insert_range(first, first + n);
            return false;
        }
        if (max_level_ < 0) {  // the first point becomes the entry point on its own
            insert_range(next, next + 1);
            ++next;
        }
        pool->parallel_for(first + n - next, 16, [&](std::size_t begin, std::size_t end) {
            insert_range(next + begin, next + end);
        });
        return true;
    };
    const bool parallel = with_space(space_, run);
    if (stop && stop->stopped()) return CorvastaError::invalid_format("HNSW insertion stopped");
    unchecked_ += n;
    // A link that gave way to close a ring of copies may have cut a point off.
    bool relink = false;
    if (parallel && !out_of_memory.load()) {
        try {
            relink = with_space(space_, [&](auto s) { return close_copy_rings<decltype(s)::value>(first); });
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true, std::memory_order_relaxed);
        }
    }
    // The walk over the whole graph that finds the points no search reaches costs about as
    // much as inserting size / (8 ef_construction) points: it runs once that many have been
    // added since the last one, so after every batch of that size (a build, a bulk load) and
    // after every insertion into a small graph.
    if (!out_of_memory.load() && (relink || unchecked_ * ef_construction_ * 8 >= size_)) {
        try {
            ContextLease ctx(contexts_);
            with_space(space_, [&](auto s) { relink_unreached<decltype(s)::value>(*ctx); });
            unchecked_ = 0;
        } catch (const std::bad_alloc&) {
            out_of_memory.store(true, std::memory_order_relaxed);
        }
    }
    if (out_of_memory.load()) return CorvastaError::io("out of memory while inserting HNSW points");
    return {};
}

// --- distances and list access --------------------------------------------------------------

template <bool Locked>
inline std::pair<const std::uint32_t*, std::size_t> Graph::read_list(std::uint32_t id, int level,
                                                                     SearchContext& ctx) const noexcept {
    if constexpr (Locked) {
        SpinGuard guard(header(id).lock);
        const std::size_t n = list_count(id, level);
        std::memcpy(ctx.links.data(), list_ids(id, level), n * sizeof(std::uint32_t));
        return {ctx.links.data(), n};
    } else {
        return {list_ids(id, level), list_count(id, level)};
    }
}

// --- search ---------------------------------------------------------------------------------

template <Space S, bool Locked>
Graph::Candidate Graph::greedy(const float* q, Candidate ep, int from_level, int to_level,
                               SearchContext& ctx) const noexcept {
    for (int level = from_level; level > to_level; --level) {
        for (bool moved = true; moved;) {
            moved = false;
            const auto [ids, n] = read_list<Locked>(ep.id, level, ctx);
            for (std::size_t i = 0; i < n; ++i) {
                const char* v = reinterpret_cast<const char*>(vec(ids[i]));
                for (std::size_t off = 0; off < dim_ * sizeof(float); off += 64) prefetch(v + off);
            }
            for (std::size_t i = 0; i < n; ++i) {
                const float d = distance<S>(q, vec(ids[i]));
                if (d < ep.dist) {
                    ep = {d, ids[i]};
                    moved = true;
                }
            }
        }
    }
    return ep;
}

// With Filtered, `top` holds the admitted points only, and `bound` is the distance of the
// farthest of them; the conditions below compare it only once ef of them are held, so until
// then every point met enters the candidates. With a filter that admits everything the walk
// is the unfiltered one, step for step.
template <Space S, bool Locked, bool Filtered>
void Graph::search_layer(const float* q, Candidate ep, std::size_t ef, int level, SearchContext& ctx,
                         [[maybe_unused]] const PointFilter* admit,
                         [[maybe_unused]] SearchStats* stats) const {
    using ResultOrder = std::conditional_t<Filtered, FilteredCloser, Closer>;
    using CandidateOrder = std::conditional_t<Filtered, FilteredFarther, Farther>;
    auto& top = ctx.top;
    auto& cand = ctx.cand;
    top.clear();
    cand.clear();
    ctx.ties.clear();
    const std::uint16_t tag = ctx.begin(capacity_);
    std::uint16_t* visited = ctx.visited.data();
    visited[ep.id] = tag;
    if constexpr (Filtered) {
        if (admit->admits(ep.id)) top.push_back(ep);
    } else {
        top.push_back(ep);
    }
    cand.push_back(ep);
    // While `top` is empty the bound is never compared (ef >= 1), so a rejected entry point
    // leaves it no constraint.
    float bound = ep.dist;
    [[maybe_unused]] std::size_t visits = 1, expansions = 0;
    while (!cand.empty()) {
        const Candidate c = cand.front();
        if (c.dist > bound && top.size() >= ef) break;
        std::pop_heap(cand.begin(), cand.end(), CandidateOrder{});
        cand.pop_back();
        if (level == 0 && !cand.empty()) {
            // The list most likely expanded next.
            const char* next = reinterpret_cast<const char*>(slot(cand.front().id));
            for (std::size_t off = 0; off < vector_offset_; off += 64) prefetch(next + off);
        }
        const auto [ids, n] = read_list<Locked>(c.id, level, ctx);
        // First pass: keep the neighbours not seen yet and start loading their vectors, so
        // the memory reads of the whole list overlap; second pass: their distances.
        std::uint32_t* fresh = ctx.fresh.data();
        std::size_t count = 0;
        for (std::size_t i = 0; i < n; ++i) prefetch(visited + ids[i]);
        for (std::size_t i = 0; i < n; ++i) {
            const std::uint32_t nb = ids[i];
            if (visited[nb] == tag) continue;
            visited[nb] = tag;
            fresh[count++] = nb;
        }
        if constexpr (Filtered) {
            visits += count;
            ++expansions;
        }
        const std::size_t vector_bytes = dim_ * sizeof(float);
        const std::size_t ahead = std::min(count, kPrefetchAhead);
        for (std::size_t i = 0; i < ahead; ++i) prefetch_lines(vec(fresh[i]), vector_bytes);
        for (std::size_t i = 0; i < count; ++i) {
            const std::uint32_t nb = fresh[i];
            if (i + ahead < count) prefetch_lines(vec(fresh[i + ahead]), vector_bytes);
            const float d = distance<S>(q, vec(nb));
            if (top.size() < ef || d < bound) {
                if (d == c.dist && is_copy<S>(distance<S>(vec(c.id), vec(nb)))) {
                    keep_copy<Filtered>({d, nb}, ef, ctx, admit);
                    continue;
                }
                cand.push_back({d, nb});
                std::push_heap(cand.begin(), cand.end(), CandidateOrder{});
                if constexpr (Filtered) {
                    if (!admit->admits(nb)) continue;
                }
                top.push_back({d, nb});
                std::push_heap(top.begin(), top.end(), ResultOrder{});
                if (top.size() > ef) {
                    std::pop_heap(top.begin(), top.end(), ResultOrder{});
                    top.pop_back();
                }
                bound = top.front().dist;
            }
        }
    }
    if constexpr (Filtered) {
        if (stats) *stats = {visits, expansions};
    }
}

// A copy of the point being expanded (at exactly its distance from the query, and one the
// distance cannot tell from it) is held in `ties` beside the beam rather than in it: a cluster
// of copies near the query would otherwise fill the beam with points all at one distance, its
// bound would shrink to that distance, and the walk would stop short of closer points that it
// takes a detour to reach (a point with 200 copies among its 100 nearest neighbours, searched
// at ef 200, was then not found at all). `ties` keeps the ef closest copies met (a max-heap,
// the farthest on top): copies of a far cluster met early must not keep out those of a nearer
// one met later. The copies it keeps are walked as usual, so the walk follows the ring of a
// cluster to the members it needs; a copy farther than ef others held adds nothing to the
// results, and the unfiltered walk leaves it, while the filtered walk still walks it, so that
// it reaches every point it can.
template <bool Filtered>
void Graph::keep_copy(Candidate c, std::size_t ef, SearchContext& ctx,
                      [[maybe_unused]] const PointFilter* admit) const {
    using CandidateOrder = std::conditional_t<Filtered, FilteredFarther, Farther>;
    using TieOrder = std::conditional_t<Filtered, FilteredCloser, Closer>;
    auto& ties = ctx.ties;
    const bool closer = ties.size() < ef || c.dist < ties.front().dist;
    if (!Filtered && !closer) return;
    ctx.cand.push_back(c);
    std::push_heap(ctx.cand.begin(), ctx.cand.end(), CandidateOrder{});
    if constexpr (Filtered) {
        if (!admit->admits(c.id)) return;
    }
    if (!closer) return;
    if (ties.size() >= ef) {
        std::pop_heap(ties.begin(), ties.end(), TieOrder{});
        ties.pop_back();
    }
    ties.push_back(c);
    std::push_heap(ties.begin(), ties.end(), TieOrder{});
}

template <Space S, bool Filtered>
void Graph::search_impl(const float* q, std::size_t k, std::size_t ef, SearchContext& ctx, const PointFilter* admit,
                        SearchStats* stats, std::vector<std::pair<std::uint32_t, float>>& out) const {
    Candidate ep{distance<S>(q, vec(entry_)), entry_};
    ep = greedy<S, false>(q, ep, max_level_, 0, ctx);
    search_layer<S, false, Filtered>(q, ep, std::max(ef, k), 0, ctx, admit, stats);
    auto& top = ctx.top;
    top.insert(top.end(), ctx.ties.begin(), ctx.ties.end());
    std::sort(top.begin(), top.end(), ByDistanceThenId{});
    const std::size_t count = std::min(k, top.size());
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        float d = top[i].dist;
        if constexpr (S == Space::L2 || S == Space::InnerProduct) d = std::sqrt(d);
        out.emplace_back(top[i].id, d);
    }
}

std::vector<std::pair<std::uint32_t, float>> Graph::search(std::span<const float> query,
                                                           std::size_t k, std::size_t ef) const {
    std::vector<std::pair<std::uint32_t, float>> out;
    if (k == 0 || size_ == 0 || max_level_ < 0 || query.size() != dimension()) return out;
    try {
        search_checked(query, k, ef, nullptr, nullptr, out);
    } catch (const std::bad_alloc&) {
        out.clear();  // out of memory for the scratch buffers: no answer rather than a crash
    }
    return out;
}

std::vector<std::pair<std::uint32_t, float>> Graph::search(std::span<const float> query, std::size_t k,
                                                           std::size_t ef, const PointFilter& admit,
                                                           SearchStats* stats) const {
    std::vector<std::pair<std::uint32_t, float>> out;
    if (stats) *stats = {};
    if (k == 0 || size_ == 0 || max_level_ < 0 || query.size() != dimension()) return out;
    try {
        search_checked(query, k, ef, &admit, stats, out);
    } catch (const std::bad_alloc&) {
        out.clear();
    }
    return out;
}

void Graph::search_checked(std::span<const float> query, std::size_t k, std::size_t ef, const PointFilter* admit,
                           SearchStats* stats, std::vector<std::pair<std::uint32_t, float>>& out) const {
    ContextLease lease(contexts_);
    SearchContext& ctx = *lease;
    ctx.reserve_lists(max0_);
    const float* q = query.data();
    if (space_ == Space::Cosine) {
        ctx.query.resize(dim_);
        const double scale = unit_scale(query).value_or(1.0);
        for (std::size_t i = 0; i < dim_; ++i) ctx.query[i] = static_cast<float>(query[i] * scale);
        q = ctx.query.data();
    } else if (space_ == Space::InnerProduct) {
        ctx.query.assign(query.begin(), query.end());
        ctx.query.push_back(0.0f);  // the augmented query
        q = ctx.query.data();
    }
    with_space(space_, [&](auto s) {
        constexpr Space S = decltype(s)::value;
        if (admit) {
            search_impl<S, true>(q, k, ef, ctx, admit, stats, out);
        } else {
            search_impl<S, false>(q, k, ef, ctx, nullptr, nullptr, out);
        }
    });
}

// --- insertion ------------------------------------------------------------------------------

// The neighbour-selection heuristic: walking the candidates from the closest, keep one only
// if it is closer to the base point than to every candidate kept before it. This spreads the
// links over directions instead of packing them into the nearest cluster.
//
// Copies of the base point (candidates the distance cannot tell from it) are left out of the
// walk: all at the same distance, none of them would ever be closer to another copy than to
// the base, so a cluster of copies would fill every list of its members with each other and
// keep no link out of the cluster, nor any back-link from it, until the whole cluster became
// a dead end and the points that relied on its links were cut off. Instead a copy links to
// the copies next to it in id order, the previous and the next one, wrapping around (see
// `link_copies`): every cluster of copies is one ring, which a walk that reaches one member
// follows to all of them, and the rest of the list goes to points outside the cluster. A
// copy of the base never rules out another candidate either: it lies in no direction.
template <Space S>
void Graph::select_neighbours(std::uint32_t base, const std::vector<Candidate>& sorted, std::size_t limit,
                              std::vector<Candidate>& out) const {
    out.clear();
    if (sorted.size() <= limit) {
        out.assign(sorted.begin(), sorted.end());
        return;
    }
    link_copies<S>(base, sorted, out);
    for (const Candidate& c : sorted) {
        if (out.size() >= limit) break;
        if (!is_copy<S>(c.dist) && spreads<S>(c, out)) out.push_back(c);
    }
}

template <Space S>
void Graph::link_copies(std::uint32_t base, const std::vector<Candidate>& candidates,
                        std::vector<Candidate>& out) const {
    // The previous copy is the one of the highest id below the base, or failing that the
    // highest of all; the next one the lowest id above the base, or the lowest of all.
    const Candidate* below = nullptr;
    const Candidate* above = nullptr;
    const Candidate* lowest = nullptr;
    const Candidate* highest = nullptr;
    for (const Candidate& c : candidates) {
        if (!is_copy<S>(c.dist) || c.id == base) continue;
        if (!lowest || c.id < lowest->id) lowest = &c;
        if (!highest || c.id > highest->id) highest = &c;
        if (c.id < base && (!below || c.id > below->id)) below = &c;
        if (c.id > base && (!above || c.id < above->id)) above = &c;
    }
    const Candidate* previous = below ? below : highest;
    const Candidate* next = above ? above : lowest;
    if (previous) out.push_back(*previous);
    if (next && next != previous) out.push_back(*next);
}

template <Space S>
bool Graph::spreads(const Candidate& c, const std::vector<Candidate>& kept) const noexcept {
    const float* cv = vec(c.id);
    for (const Candidate& k : kept) {
        if (is_copy<S>(k.dist)) continue;
        if (distance<S>(cv, vec(k.id)) < c.dist) return false;
    }
    return true;
}

template <Space S>
void Graph::connect(std::uint32_t id, int level, const std::vector<Candidate>& selected,
                    SearchContext& ctx) {
    {
        SpinGuard guard(header(id).lock);
        std::uint32_t* ids = list_ids(id, level);
        for (std::size_t i = 0; i < selected.size(); ++i) ids[i] = selected[i].id;
        set_list_count(id, level, static_cast<std::uint32_t>(selected.size()));
    }
    link_back<S>(id, level, selected, ctx);
}

template <Space S>
void Graph::link_back(std::uint32_t id, int level, const std::vector<Candidate>& selected,
                      SearchContext& ctx) {
    const std::size_t cap = list_capacity(level);
    for (const Candidate& s : selected) {
        SpinGuard guard(header(s.id).lock);
        std::uint32_t* ids = list_ids(s.id, level);
        const std::uint32_t count = list_count(s.id, level);
        if (count < cap) {
            ids[count] = id;
            set_list_count(s.id, level, count + 1);
            continue;
        }
        // Full: keep the best spread of the old neighbours and the new point.
        const float* sv = vec(s.id);
        auto& prune = ctx.prune;
        prune.clear();
        prune.push_back({s.dist, id});
        for (std::uint32_t i = 0; i < count; ++i) prune.push_back({distance<S>(sv, vec(ids[i])), ids[i]});
        std::sort(prune.begin(), prune.end(), ByDistanceThenId{});
        select_neighbours<S>(s.id, prune, cap, ctx.pruned);
        for (std::size_t i = 0; i < ctx.pruned.size(); ++i) ids[i] = ctx.pruned[i].id;
        set_list_count(s.id, level, static_cast<std::uint32_t>(ctx.pruned.size()));
    }
}

template <Space S>
void Graph::insert(std::uint32_t id, SearchContext& ctx) {
    ctx.reserve_lists(max0_);
    const int level = header(id).level;
    const float* q = vec(id);
    std::unique_lock<std::mutex> entry_lock(entry_mutex_);
    const int top = max_level_;
    const std::uint32_t entry = entry_;
    if (top < 0) {
        entry_ = id;
        max_level_ = level;
        return;
    }
    // A point that raises the top layer keeps the entry lock until it is linked, so no other
    // insertion starts from it half-built.
    if (level <= top) entry_lock.unlock();

    // The neighbours of every layer are chosen top-down, each search starting from the best
    // point of the layer above, and linked bottom-up: a point becomes reachable on a layer
    // only once its lists below are in place, so a concurrent insertion that descends
    // through it never lands on a point whose lower lists are still empty.
    Candidate ep{distance<S>(q, vec(entry)), entry};
    ep = greedy<S, true>(q, ep, top, level, ctx);
    const int link_top = std::min(level, top);
    for (int l = link_top; l >= 0; --l) {
        search_layer<S, true>(q, ep, ef_construction_, l, ctx);
        ctx.sort_found(id);
        const auto& sorted = ctx.sorted;
        ctx.chosen[l].clear();
        if (sorted.empty()) continue;
        ep = sorted.front();
        select_neighbours<S>(id, sorted, m_, ctx.chosen[l]);
    }
    for (int l = 0; l <= link_top; ++l) connect<S>(id, l, ctx.chosen[l], ctx);
    if (level > top) {
        entry_ = id;
        max_level_ = level;
    }
}

// Chooses into ctx.selected the neighbours of `id` on level 0 as an insertion finds them,
// searching from `start` (after a greedy descent from the top layer when `descend`).
template <Space S>
void Graph::search_neighbours(std::uint32_t id, std::uint32_t start, bool descend, SearchContext& ctx) {
    const float* q = vec(id);
    Candidate ep{distance<S>(q, vec(start)), start};
    if (descend) ep = greedy<S, false>(q, ep, max_level_, 0, ctx);
    search_layer<S, false>(q, ep, ef_construction_, 0, ctx);
    ctx.sort_found(id);
    select_neighbours<S>(id, ctx.sorted, m_, ctx.selected);
}

// Copies inserted at the same time do not see each other: each links to the copies next to
// it in id order among those it finds already linked, and a list pruned to take two of them
// keeps the one next to it only, so after a parallel insertion a cluster of copies falls
// apart into pieces of its ring. A copy can then be linked only from points outside the
// cluster, which a search for the copies' own vector need not expand (under inner product
// such a point can rank far down its beam), and the copy is missing from the first
// `cluster size` results of that vector. This pass finds the copies among the points from
// `first` on by hashing their stored vectors once (the points before `first` too, once two
// of the new ones are equal), and gives every copy of a cluster with a new member the links
// to the copies before and after it in id order, wrapping around, as `link_copies` would
// choose them: in place of a link to a copy it no longer keeps, else in a free slot, else in
// place of its last other neighbour. The ring links go to the front of the list, which the
// relinking pass's forced links take last. Returns whether a link to a point that is not an
// equal copy gave way, which can cut that point off.
template <Space S>
bool Graph::close_copy_rings(std::size_t first) {
    const std::size_t words = dim_;
    auto hash_of = [&](std::uint32_t id) {
        const float* v = vec(id);
        std::uint64_t h = 0xcbf29ce484222325ULL;
        for (std::size_t i = 0; i < words; ++i) {
            const float x = v[i] + 0.0f;  // -0 hashed as +0, which it equals
            std::uint32_t bits;
            std::memcpy(&bits, &x, sizeof bits);
            h = (h ^ bits) * 0x100000001b3ULL;
        }
        return h ^ (h >> 29);
    };
    auto equal = [&](std::uint32_t a, std::uint32_t b) {
        const float* x = vec(a);
        const float* y = vec(b);
        for (std::size_t i = 0; i < words; ++i) {
            if (!(x[i] == y[i])) return false;
        }
        return true;
    };
    using Key = std::pair<std::uint64_t, std::uint32_t>;  // (hash, id): equal vectors side by side, in id order
    std::vector<Key> keys;
    keys.reserve(size_ - first);
    for (std::size_t id = first; id < size_; ++id) keys.emplace_back(hash_of(static_cast<std::uint32_t>(id)), id);
    std::sort(keys.begin(), keys.end());
    // Calls `f` with every group of two or more equal vectors in `group`, in id order, until
    // it returns true; returns whether it did. A run of one hash holds one group but for a
    // collision.
    std::vector<std::uint32_t> group;
    std::vector<std::uint8_t> grouped;
    auto for_each_group = [&](auto&& f) {
        for (std::size_t b = 0, e; b < keys.size(); b = e) {
            for (e = b + 1; e < keys.size() && keys[e].first == keys[b].first;) ++e;
            if (e - b == 1) continue;
            grouped.assign(e - b, 0);
            for (std::size_t i = b; i < e; ++i) {
                if (grouped[i - b]) continue;
                group.assign(1, keys[i].second);
                for (std::size_t j = i + 1; j < e; ++j) {
                    if (!grouped[j - b] && equal(keys[i].second, keys[j].second)) {
                        grouped[j - b] = 1;
                        group.push_back(keys[j].second);
                    }
                }
                if (group.size() > 1 && f()) return true;
            }
        }
        return false;
    };
    if (!for_each_group([] { return true; })) return false;
    if (first > 0) {
        for (std::uint32_t id = 0; id < first; ++id) keys.emplace_back(hash_of(id), id);
        std::sort(keys.begin(), keys.end());
    }

    const std::size_t cap = list_capacity(0);
    std::vector<Candidate> ring, wanted;
    std::vector<std::uint8_t> is_copy_at(cap);
    bool cut = false;
    auto close_ring = [&] {
        const std::size_t n = group.size();
        if (group.back() < first || !is_copy<S>(distance<S>(vec(group[0]), vec(group[1])))) return false;
        for (std::size_t g = 0; g < n; ++g) {
            const std::uint32_t c = group[g];
            const float* cv = vec(c);
            std::uint32_t* ids = list_ids(c, 0);
            std::uint32_t count = list_count(c, 0);
            ring.clear();
            for (std::uint32_t j = 0; j < count; ++j) {
                const float d = distance<S>(cv, vec(ids[j]));
                is_copy_at[j] = is_copy<S>(d);
                if (is_copy_at[j]) ring.push_back({d, ids[j]});
            }
            for (const std::uint32_t side : {group[(g + n - 1) % n], group[(g + 1) % n]}) {
                if (std::none_of(ring.begin(), ring.end(), [&](const Candidate& r) { return r.id == side; })) {
                    ring.push_back({distance<S>(cv, vec(side)), side});
                }
            }
            wanted.clear();
            link_copies<S>(c, ring, wanted);
            const auto is_wanted = [&](std::uint32_t id) {
                return std::any_of(wanted.begin(), wanted.end(), [&](const Candidate& w) { return w.id == id; });
            };
            for (const Candidate& w : wanted) {
                if (std::find(ids, ids + count, w.id) != ids + count) continue;
                if (count < cap) {
                    is_copy_at[count] = 1;
                    ids[count++] = w.id;
                    continue;
                }
                std::uint32_t slot = count;
                for (std::uint32_t j = count; j-- > 0;) {
                    if (is_wanted(ids[j])) continue;
                    if (slot == count) slot = j;
                    if (is_copy_at[j]) {
                        slot = j;
                        break;
                    }
                }
                if (slot == count) break;  // every slot holds a ring link (a list of one or two)
                cut |= !equal(c, ids[slot]);
                ids[slot] = w.id;
                is_copy_at[slot] = 1;
            }
            set_list_count(c, 0, count);
            std::stable_partition(ids, ids + count, is_wanted);
        }
        return false;
    };
    for_each_group(close_ring);
    return cut;
}

// Points the entry point does not reach on level 0: after a removal, one whose incoming
// links all came from removed points, or a whole group whose links from the rest of the
// graph all went through removed points (its points still link each other); after a
// parallel insertion, points inserted at the same time near each other that pruned each
// other out. Every point the entry point does not reach is searched for from it and given
// links from the points found, as an insertion would, keeping its own list: the first point
// of a group to be linked brings the rest of the group along. When no reached point found
// keeps the link (each prunes it out again), the closest of them that the entry point reaches,
// or else the entry point, links it in place of its last neighbour; a later round links again
// what that cut off. A point left with no neighbours at all (every candidate of its repair
// was removed) gets its list from the search as well.
template <Space S>
void Graph::relink_unreached(SearchContext& ctx) {
    if (size_ < 2) return;
    ctx.reserve_lists(max0_);
    std::vector<std::uint8_t> reached(size_, 0);
    std::vector<std::uint32_t> stack;
    auto reach_from = [&](std::uint32_t start) { mark_reached(start, reached, stack); };
    auto links_to = [&](std::uint32_t from, std::uint32_t id) {
        const std::uint32_t* ids = list_ids(from, 0);
        return std::find(ids, ids + list_count(from, 0), id) != ids + list_count(from, 0);
    };
    if (list_count(entry_, 0) == 0) {
        // Searched from another point, since the entry point leads nowhere yet.
        search_neighbours<S>(entry_, entry_ == 0 ? 1 : 0, false, ctx);
        connect<S>(entry_, 0, ctx.selected, ctx);
    }
    // The closest point found that the entry point reaches, or else the entry point, links to
    // `id`: appended when its list has room, else in place of its last neighbour not linked
    // this way before (so that two forced links never take each other's place).
    std::vector<std::uint8_t> pinned(size_, 0);
    auto keep_reached_through = [&](std::uint32_t id, std::uint32_t target) {
        if (target == id || links_to(id, target)) return;
        const std::uint32_t count = list_count(id, 0);
        std::uint32_t* ids = list_ids(id, 0);
        if (count < list_capacity(0)) {
            ids[count] = target;
            set_list_count(id, 0, count + 1);
        } else {
            ids[count - 1] = target;
        }
    };
    auto force_link = [&](std::uint32_t id) {
        auto take_slot = [&](std::uint32_t from) {
            const std::uint32_t count = list_count(from, 0);
            std::uint32_t* ids = list_ids(from, 0);
            if (count < list_capacity(0)) {
                ids[count] = id;
                set_list_count(from, 0, count + 1);
                return true;
            }
            for (std::uint32_t i = count; i-- > 0;) {
                if (!pinned[ids[i]]) {
                    // The neighbour given up stays reached through `id`, which now links to
                    // it. What `id` gives up for that cannot be cut off: nothing was reached
                    // through `id` before it was linked.
                    const std::uint32_t given_up = ids[i];
                    ids[i] = id;
                    keep_reached_through(id, given_up);
                    return true;
                }
            }
            return false;
        };
        pinned[id] = 1;
        for (const Candidate& s : ctx.selected) {
            if (reached[s.id] && take_slot(s.id)) return;
        }
        take_slot(entry_);
    };
    // Linking a point can cut off another (a list pruned to take it, a neighbour replaced by
    // a forced link); the rounds go on until one finds every point reached.
    // The later rounds only add links and give up none that a reached point needs (no list
    // is pruned), so one of them reaches every point whatever the rounds before cut off.
    constexpr int kRounds = 8;
    constexpr int kPruningRounds = kRounds / 2;
    for (int round = 0; round < kRounds; ++round) {
        std::fill(reached.begin(), reached.end(), std::uint8_t{0});
        reach_from(entry_);
        const bool prunes = round < kPruningRounds;
        bool changed = false;
        for (std::uint32_t id = 0; id < size_; ++id) {
            const bool stranded = list_count(id, 0) == 0;
            if (reached[id] && !stranded) continue;
            changed = true;
            search_neighbours<S>(id, entry_, true, ctx);
            if (stranded && !ctx.selected.empty()) {
                if (prunes) {
                    connect<S>(id, 0, ctx.selected, ctx);
                } else {
                    std::uint32_t* ids = list_ids(id, 0);
                    for (std::size_t i = 0; i < ctx.selected.size(); ++i) ids[i] = ctx.selected[i].id;
                    set_list_count(id, 0, static_cast<std::uint32_t>(ctx.selected.size()));
                }
            }
            if (reached[id]) continue;
            if (!stranded && prunes) link_back<S>(id, 0, ctx.selected, ctx);
            const auto linked = [&](const Candidate& s) { return reached[s.id] && links_to(s.id, id); };
            if (std::none_of(ctx.selected.begin(), ctx.selected.end(), linked)) force_link(id);
            reach_from(id);
        }
        if (!changed) break;
    }
}

// --- inspection -----------------------------------------------------------------------------

int Graph::level_of(std::uint32_t id) const noexcept { return header(id).level; }

std::vector<std::uint32_t> Graph::neighbours(std::uint32_t id, int level) const {
    if (id >= size_ || level < 0 || level > level_of(id)) return {};
    const std::uint32_t* ids = list_ids(id, level);
    return {ids, ids + list_count(id, level)};
}

void Graph::mark_reached(std::uint32_t start, std::vector<std::uint8_t>& reached,
                         std::vector<std::uint32_t>& stack) const {
    reached[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
        const std::uint32_t id = stack.back();
        stack.pop_back();
        const std::uint32_t* ids = list_ids(id, 0);
        for (std::uint32_t i = 0, c = list_count(id, 0); i < c; ++i) {
            if (!reached[ids[i]]) {
                reached[ids[i]] = 1;
                stack.push_back(ids[i]);
            }
        }
    }
}

std::vector<std::uint32_t> Graph::unreachable_points() const {
    std::vector<std::uint32_t> out;
    if (size_ == 0) return out;
    std::vector<std::uint8_t> reached(size_, 0);
    std::vector<std::uint32_t> stack;
    mark_reached(entry_, reached, stack);
    for (std::uint32_t id = 0; id < size_; ++id) {
        if (!reached[id]) out.push_back(id);
    }
    return out;
}

std::size_t Graph::memory_bytes() const {
    return sizeof(*this) + capacity_ * (slot_bytes_ + sizeof(std::uint32_t)) +
           upper_capacity_ * sizeof(std::uint32_t) + contexts_.memory_bytes();
}

std::size_t Graph::scratch_bytes() const { return contexts_.memory_bytes(); }

// --- copying --------------------------------------------------------------------------------

Result<std::unique_ptr<Graph>> Graph::clone() const {
    GraphParams params;
    params.max_connections = m_;
    params.capacity = std::max<std::size_t>(size_, 1);
    params.max_layers = max_layers_;
    params.ef_construction = ef_construction_;
    params.space = space_;
    std::unique_ptr<Graph> g(new Graph(params));
    g->level_scale_ = level_scale_;
    g->rng_ = rng_;
    g->unchecked_ = unchecked_;
    g->ip_norm_ = ip_norm_;
    if (size_ == 0) return g;
    g->set_dimension(dim_);
    if (Status st = g->reserve_points(size_); !st.ok()) return std::move(st).error();
    std::memcpy(g->block_, block_, size_ * slot_bytes_);
    std::memcpy(g->upper_offset_.get(), upper_offset_.get(), size_ * sizeof(std::uint32_t));
    if (upper_used_ != 0) {
        if (Status st = g->reserve_upper(upper_used_); !st.ok()) return std::move(st).error();
        std::memcpy(g->upper_.get(), upper_.get(), upper_used_ * sizeof(std::uint32_t));
    }
    g->upper_used_ = upper_used_;
    g->size_ = size_;
    g->entry_ = entry_;
    g->max_level_ = max_level_;
    return g;
}

// The members of insertion that removal uses (hnsw_remove.cpp), for every space.
#define CV_HNSW_REMOVAL_MEMBERS(S)                                                                           \
    template bool Graph::spreads<S>(const Candidate&, const std::vector<Candidate>&) const noexcept;         \
    template void Graph::link_copies<S>(std::uint32_t, const std::vector<Candidate>&, std::vector<Candidate>&) \
        const;                                                                                               \
    template void Graph::connect<S>(std::uint32_t, int, const std::vector<Candidate>&, SearchContext&);     \
    template void Graph::link_back<S>(std::uint32_t, int, const std::vector<Candidate>&, SearchContext&);   \
    template void Graph::search_neighbours<S>(std::uint32_t, std::uint32_t, bool, SearchContext&);         \
    template void Graph::relink_unreached<S>(SearchContext&);
CV_HNSW_REMOVAL_MEMBERS(Space::Cosine)
CV_HNSW_REMOVAL_MEMBERS(Space::L2)
CV_HNSW_REMOVAL_MEMBERS(Space::InnerProduct)
CV_HNSW_REMOVAL_MEMBERS(Space::L1)
#undef CV_HNSW_REMOVAL_MEMBERS

}  // namespace corvasta::hnsw
