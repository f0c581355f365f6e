#include "index/ann_catalog.h"

#include <algorithm>
#include <set>

#include "base/stop_check.h"
#include "base/thread_pool.h"

namespace corvasta {

// Builds the map from record address to segment and point number on first need; later calls return
// at once. While the flag is set, append_items keeps the map up to date, and ann_remove_tombstones
// resets the flag because it renumbers points.
void AnnIndex::ensure_locations() {
    if (locations_ready) return;
    // Only live points: a tombstoned point's record is gone, and a new record may since have
    // been placed at its address.
    locations.clear();
    locations.reserve(live());
    for (std::size_t s = 0; s < segments.size(); ++s) {
        const AnnSegment& seg = segments[s];
        for (std::size_t p = 0; p < seg.keys.size(); ++p) {
            if (!seg.tombstones.count(static_cast<std::uint32_t>(p))) {
                locations[seg.keys[p]] = {static_cast<std::uint32_t>(s), static_cast<std::uint32_t>(p)};
            }
        }
    }
    locations_ready = true;
}

// Counts points placed in segments, tombstoned ones included, and leaves out the pending list,
// which live() does count. The live and tombstoned counts can therefore add up to more than this.
std::size_t AnnIndex::points() const noexcept {
    std::size_t n = 0;
    for (const auto& s : segments) n += s.points();
    return n;
}

std::size_t AnnIndex::tombstoned() const noexcept {
    std::size_t n = 0;
    for (const auto& s : segments) n += s.tombstones.size();
    return n;
}

std::size_t AnnIndex::live() const noexcept {
    std::size_t n = pending.size();
    for (const auto& s : segments) n += s.live();
    return n;
}

// No namespace means the global index of the name. The pointer is borrowed from the catalog, and
// null means the group has no index.
const AnnIndex* AnnCatalog::find(NamespaceScope ns, std::string_view vector_name) const {
    const AnnByName* names = &global;
    if (ns) {
        auto it = namespaced.find(*ns);
        if (it == namespaced.end()) return nullptr;
        names = &it->second;
    }
    auto it = names->find(vector_name);
    return it == names->end() ? nullptr : it->second.get();
}

// Lists each index once with the number of places that hold it. In a database with one namespace,
// a shared default index comes back once with a count of 2, so a loop over this list never drains
// or marks it twice.
std::vector<std::pair<const AnnIndex*, std::size_t>> AnnCatalog::distinct() const {
    std::map<const AnnIndex*, std::size_t> seen;
    for (const auto& [name, idx] : global) ++seen[idx.get()];
    for (const auto& [ns, names] : namespaced) {
        for (const auto& [name, idx] : names) ++seen[idx.get()];
    }
    return {seen.begin(), seen.end()};
}

namespace {

Result<std::unique_ptr<hnsw::Graph>> new_graph(DistanceMetric metric, const IndexConfig& config,
                                               std::size_t capacity) {
    hnsw::GraphParams p;
    p.max_connections = static_cast<std::size_t>(config.m);
    p.capacity = capacity;
    p.max_layers = hnsw::kLayerCount;
    p.ef_construction = static_cast<std::size_t>(config.ef_construction);
    p.space = hnsw::space_for_metric(metric);
    return hnsw::Graph::create(p);
}

// A deep copy: the segments' graphs are copied, not shared. Nothing when memory runs out.
AnnIndexPtr copy_index(const AnnIndex& src) {
    auto out = std::make_shared<AnnIndex>();
    out->segments.reserve(src.segments.size());
    for (const auto& s : src.segments) {
        AnnSegment seg;
        seg.metric = s.metric;
        auto graph = s.graph->clone();
        if (!graph.ok()) return nullptr;
        seg.graph = std::move(*graph);
        seg.keys = s.keys;
        seg.tombstones = s.tombstones;
        seg.saved = s.saved;  // the copy holds the same points as the files
        out->segments.push_back(std::move(seg));
    }
    out->pending = src.pending;
    out->locations = src.locations;
    out->locations_ready = src.locations_ready;
    return out;
}

// Appends items to an index: into the last segment while it has room, and what does not fit
// into one new segment, however many items that is (a large batch adds one graph, not one
// per segment_size_threshold points, so searches stay over few graphs). A run of at least
// parallel_insert_threshold items for one segment is inserted in parallel, and stops when
// `stop` says so, leaving a graph with points that have no key (the caller drops the index).
void append_items(AnnIndex& idx, const AnnItems& items, DistanceMetric metric, const IndexConfig& config,
                  StopCheck* stop = nullptr) {
    const std::size_t limit = std::max<std::uint64_t>(config.segment_size_threshold, 1);
    std::vector<std::span<const float>> spans;
    for (std::size_t next = 0; next < items.size();) {
        if (idx.segments.empty() || idx.segments.back().points() >= limit) {
            auto graph = new_graph(metric, config, std::max<std::size_t>(limit, 1024));
            if (!graph.ok()) return;
            AnnSegment seg;
            seg.metric = metric.tag();
            seg.graph = std::move(*graph);
            idx.segments.push_back(std::move(seg));
        }
        AnnSegment& seg = idx.segments.back();
        seg.changed();
        const auto segment = static_cast<std::uint32_t>(idx.segments.size() - 1);
        const std::size_t run =
            seg.points() == 0 ? items.size() - next : std::min(items.size() - next, limit - seg.points());
        const auto place = [&](std::size_t i) {
            const RecordEntry* entry = items[i].first;
            if (idx.locations_ready) idx.locations[entry] = {segment, static_cast<std::uint32_t>(seg.keys.size())};
            seg.keys.push_back(entry);
        };
        if (run >= std::max<std::uint64_t>(config.parallel_insert_threshold, 2)) {
            spans.clear();
            for (std::size_t i = next; i < next + run; ++i) spans.push_back(items[i].second);
            const std::size_t before = seg.graph->size();
            // A failed batch may have added part of the run (out of memory): the points it
            // added are kept, in order, and the rest of the run stays out of the index.
            (void)seg.graph->add_parallel(spans, shared_pool(), stop);
            if (stop && stop->stopped()) return;
            const std::size_t added = seg.graph->size() - before;
            for (std::size_t i = next; i < next + added; ++i) place(i);
            if (added != run) return;
        } else {
            for (std::size_t i = next; i < next + run; ++i) {
                if (seg.graph->add(items[i].second).ok()) place(i);  // else the record stays out of the index
            }
        }
        next += run;
    }
}

// Inserts the pending points of `idx` into its graphs.
void drain(AnnIndex& idx, DistanceMetric metric, const IndexConfig& config) {
    if (idx.pending.empty()) return;
    PendingItems waiting;
    waiting.swap(idx.pending);
    AnnItems items;
    items.reserve(waiting.size());
    for (const auto& [e, v] : waiting) items.emplace_back(e, v);
    append_items(idx, items, metric, config);
}

// Appends to an existing index. A large index takes a small batch into its pending list,
// and inserts the list in parallel once it holds parallel_insert_threshold points: one point
// at a time, a large graph costs its caller a full beam search per insert.
void append_or_pend(AnnIndex& idx, const AnnItems& items, DistanceMetric metric, const IndexConfig& config,
                    StopCheck* stop) {
    const std::size_t batch = std::max<std::uint64_t>(config.parallel_insert_threshold, 2);
    if (items.size() < batch && idx.live() >= kPendingFromPoints) {
        for (const auto& [e, v] : items) idx.pending.emplace_back(e, DenseVector(v.begin(), v.end()));
        if (idx.pending.size() >= batch) drain(idx, metric, config);
        return;
    }
    drain(idx, metric, config);
    append_items(idx, items, metric, config, stop);
}

// An item keeps the entry's address and a view of its vector, not copies, so it is usable only
// while that entry and its vector stay in place.
void add_item(AnnItems& items, const RecordEntry* e, std::span<const float> v) { items.emplace_back(e, v); }

// The items of one group taken from the records, in key order.
AnnItems collect_group(const RecordMap& records, const VectorArena& vectors, NamespaceScope ns,
                       std::string_view name) {
    AnnItems items;
    auto it = records.begin(), end = records.end();
    if (ns) {
        it = records.lower_bound(RecordKeyView{*ns, std::string_view()});
        std::string next(*ns);
        next.push_back('\0');
        end = records.lower_bound(RecordKeyView{next, std::string_view()});
    }
    for (; it != end; ++it) {
        const NamedVectors& named = it->second.vectors();
        if (name.empty()) {
            add_item(items, &*it, vectors.vector_of(&*it));
        } else if (auto v = named.find(name); v != named.end()) {
            add_item(items, &*it, v->second);
        }
    }
    return items;
}

}  // namespace

AnnIndexPtr build_ann_index(const AnnItems& items, DistanceMetric metric, const IndexConfig& config, StopCheck* stop) {
    auto graph = new_graph(metric, config, std::max<std::size_t>(items.size(), 1));
    if (!graph.ok()) return nullptr;
    std::vector<std::span<const float>> spans;
    spans.reserve(items.size());
    for (const auto& [entry, vec] : items) spans.push_back(vec);
    if (items.size() >= config.parallel_insert_threshold) {
        if (!(*graph)->add_parallel(spans, shared_pool(), stop).ok()) return nullptr;
    } else {
        for (const auto& v : spans) {
            if (!(*graph)->add(v).ok()) return nullptr;
        }
    }
    auto idx = std::make_shared<AnnIndex>();
    AnnSegment seg;
    seg.metric = metric.tag();
    seg.graph = std::move(*graph);
    seg.keys.reserve(items.size());
    for (const auto& item : items) seg.keys.push_back(item.first);
    idx->segments.push_back(std::move(seg));
    return idx;
}

AnnGroups ann_groups(const RecordMap& records, const VectorArena& vectors) {
    AnnGroups g;
    for (const auto& e : records) {
        const std::span<const float> vector = vectors.vector_of(&e);
        add_item(g.global[""], &e, vector);
        auto& in_ns = g.namespaced[e.first.ns];
        add_item(in_ns[""], &e, vector);
        for (const auto& [name, v] : e.second.vectors()) {
            add_item(g.global[name], &e, v);
            add_item(in_ns[name], &e, v);
        }
    }
    return g;
}

void rebuild_ann(AnnCatalog& catalog, const RecordMap& records, const VectorArena& vectors, DistanceMetric metric,
                 const IndexConfig& config, StopCheck* stop) {
    catalog.clear();
    // The groups over all namespaces are gathered at once; a namespace's own group only when
    // it needs an index of its own, one at a time, so a single-namespace database never
    // holds two item lists of the same points.
    std::map<std::string, AnnItems, std::less<>> global;
    std::map<std::string, std::map<std::string, std::size_t, std::less<>>, std::less<>> counts;
    for (const auto& e : records) {
        auto& in_ns = counts[e.first.ns];
        add_item(global[""], &e, vectors.vector_of(&e));
        ++in_ns[""];
        for (const auto& [name, v] : e.second.vectors()) {
            add_item(global[name], &e, v);
            ++in_ns[name];
        }
    }
    std::map<std::string, std::size_t, std::less<>> global_size;
    for (auto& [name, items] : global) {
        global_size[name] = items.size();
        if (items.size() >= kMinAnnGroup) {
            if (auto idx = build_ann_index(items, metric, config, stop)) catalog.global.emplace(name, std::move(idx));
        }
        AnnItems().swap(items);
        if (stop && stop->stopped()) break;
    }
    for (const auto& [ns, names] : counts) {
        for (const auto& [name, count] : names) {
            if (count < kMinAnnGroup) continue;
            // The only namespace of a vector name shares the global index.
            auto g = catalog.global.find(name);
            if (g != catalog.global.end() && global_size.at(name) == count) {
                catalog.namespaced[ns].emplace(name, g->second);
                continue;
            }
            if (stop && stop->stopped()) break;
            const AnnItems items = collect_group(records, vectors, std::string_view(ns), name);
            if (auto idx = build_ann_index(items, metric, config, stop)) catalog.namespaced[ns].emplace(name, std::move(idx));
        }
    }
    if (stop && stop->stopped()) catalog.clear();
}

void ann_append(AnnCatalog& catalog, const std::vector<const RecordEntry*>& inserted, const RecordMap& records,
                const VectorArena& vectors, DistanceMetric metric, const IndexConfig& config, StopCheck* stop) {
    // The work lists, in batch order per group.
    std::map<std::string, AnnItems, std::less<>> global;
    std::map<std::string, std::map<std::string, AnnItems, std::less<>>, std::less<>> namespaced;
    std::set<const RecordEntry*> seen;
    for (const RecordEntry* e : inserted) {
        if (!seen.insert(e).second) continue;
        const std::string& ns = e->first.ns;
        const std::span<const float> vector = vectors.vector_of(e);
        add_item(global[""], e, vector);
        add_item(namespaced[ns][""], e, vector);
        for (const auto& [name, v] : e->second.vectors()) {
            add_item(global[name], e, v);
            add_item(namespaced[ns][name], e, v);
        }
    }
    std::set<std::string, std::less<>> built_now;
    for (const auto& [name, items] : global) {
        auto it = catalog.global.find(name);
        if (it != catalog.global.end()) {
            // A shared index must not receive points of another namespace: that namespace's
            // own index keeps a copy of the points it had.
            for (auto& [ns, names] : catalog.namespaced) {
                auto shared = names.find(name);
                if (shared == names.end() || shared->second != it->second) continue;
                const bool foreign = std::any_of(items.begin(), items.end(),
                                                 [&](const auto& item) { return item.first->first.ns != ns; });
                if (!foreign) continue;
                if (AnnIndexPtr own = copy_index(*shared->second)) {
                    shared->second = std::move(own);
                } else {
                    names.erase(shared);  // built afresh below, from the namespace's records
                }
            }
            append_or_pend(*it->second, items, metric, config, stop);
            if (stop && stop->stopped()) break;
            continue;
        }
        AnnItems all = collect_group(records, vectors, std::nullopt, name);
        if (all.size() < kMinAnnGroup) continue;
        if (auto idx = build_ann_index(all, metric, config, stop)) {
            catalog.global.emplace(name, std::move(idx));
            built_now.insert(name);
        }
    }
    for (const auto& [ns, names] : namespaced) {
        if (stop && stop->stopped()) break;
        for (const auto& [name, items] : names) {
            auto g = catalog.global.find(name);
            auto& in_ns = catalog.namespaced[ns];
            auto it = in_ns.find(name);
            if (it != in_ns.end()) {
                if (g == catalog.global.end() || it->second != g->second) append_or_pend(*it->second, items, metric, config, stop);
                continue;  // a shared index received these points through the global one
            }
            AnnItems all = collect_group(records, vectors, std::string_view(ns), name);
            if (all.size() < kMinAnnGroup) continue;
            if (g != catalog.global.end() && built_now.count(name) && g->second->points() == all.size()) {
                in_ns.emplace(name, g->second);
            } else if (auto idx = build_ann_index(all, metric, config, stop)) {
                in_ns.emplace(name, std::move(idx));
            }
        }
    }
    if (stop && stop->stopped()) {
        catalog.clear();
        return;
    }
    for (auto it = catalog.namespaced.begin(); it != catalog.namespaced.end();) {
        it = it->second.empty() ? catalog.namespaced.erase(it) : std::next(it);
    }
}

void ann_drain_pending(AnnCatalog& catalog, DistanceMetric metric, const IndexConfig& config) {
    for (const auto& [idx, placements] : catalog.distinct()) drain(*const_cast<AnnIndex*>(idx), metric, config);
}

void ann_tombstone(AnnCatalog& catalog, const std::vector<const RecordEntry*>& deleted) {
    for (const auto& [idx, placements] : catalog.distinct()) {
        auto* index = const_cast<AnnIndex*>(idx);
        index->ensure_locations();
        for (const RecordEntry* e : deleted) {
            auto loc = index->locations.find(e);
            if (loc == index->locations.end() || loc->second.segment >= index->segments.size()) continue;
            AnnSegment& seg = index->segments[loc->second.segment];
            seg.changed();
            seg.tombstones.insert(loc->second.point);
        }
    }
}

Status ann_remove_tombstones(AnnCatalog& catalog) {
    Status first;
    std::set<const AnnIndex*> too_small;
    for (const auto& [idx, placements] : catalog.distinct()) {
        auto* index = const_cast<AnnIndex*>(idx);
        bool changed = false;
        for (AnnSegment& seg : index->segments) {
            if (seg.tombstones.empty()) continue;
            if (seg.graph->size() != seg.keys.size()) {
                if (first.ok()) {
                    first = CorvastaError::invalid_format("an ANN segment has " + std::to_string(seg.keys.size()) +
                                                          " keys for " + std::to_string(seg.graph->size()) +
                                                          " points");
                }
                continue;
            }
            seg.changed();  // before the graph: a repair that fails may have relinked part of it
            std::vector<std::uint32_t> dead(seg.tombstones.begin(), seg.tombstones.end());
            std::sort(dead.begin(), dead.end());
            if (Status st = seg.graph->remove_points(dead, &shared_pool()); !st.ok()) {
                if (first.ok()) first = std::move(st);
                continue;
            }
            // The graph renumbered its points the same way: each keeps its order.
            std::size_t kept = 0, next = 0;
            for (std::size_t p = 0; p < seg.keys.size(); ++p) {
                if (next < dead.size() && dead[next] == p) {
                    ++next;
                    continue;
                }
                seg.keys[kept++] = seg.keys[p];
            }
            seg.keys.resize(kept);
            seg.tombstones.clear();
            changed = true;
        }
        if (!changed) continue;
        std::erase_if(index->segments, [](const AnnSegment& s) { return s.keys.empty(); });
        std::unordered_map<const RecordEntry*, AnnLocation>().swap(index->locations);
        index->locations_ready = false;
        if (index->points() < kMinAnnGroup) too_small.insert(index);
    }
    if (!too_small.empty()) {
        std::erase_if(catalog.global, [&](const auto& e) { return too_small.count(e.second.get()) != 0; });
        for (auto& [ns, names] : catalog.namespaced) {
            std::erase_if(names, [&](const auto& e) { return too_small.count(e.second.get()) != 0; });
        }
        std::erase_if(catalog.namespaced, [](const auto& e) { return e.second.empty(); });
    }
    return first;
}

bool ann_has_tombstones(const AnnCatalog& catalog) {
    for (const auto& [idx, placements] : catalog.distinct()) {
        for (const auto& s : idx->segments) {
            if (!s.tombstones.empty()) return true;
        }
    }
    return false;
}

// True as soon as one index is over the limit, even if the others have no tombstones. The
// comparison is strict: at 20 percent of 1000 points, 200 tombstones are not enough and 201 are.
bool ann_tombstones_exceed(const AnnCatalog& catalog, std::uint8_t pct) {
    for (const auto& [idx, placements] : catalog.distinct()) {
        const std::uint64_t points = idx->points();
        if (points > 0 && idx->tombstoned() * 100 > points * pct) return true;
    }
    return false;
}

std::pair<std::uint64_t, std::uint64_t> ann_tombstone_stats(const AnnCatalog& catalog) {
    std::uint64_t live = 0, dead = 0;
    // Counted once for every place an index holds, as separate indexes would be.
    for (const auto& [idx, placements] : catalog.distinct()) {
        // A shared index with 90 live and 10 dead points, held in two places, adds 180 and 20.
        live += placements * idx->live();
        dead += placements * idx->tombstoned();
    }
    return {live, dead};
}

std::uint64_t ann_segment_count(const AnnCatalog& catalog, NamespaceScope ns, std::string_view vector_name) {
    const AnnIndex* idx = catalog.find(ns, vector_name);
    return idx ? idx->segments.size() : 0;
}

namespace {

// Keeps the first occurrence of each entry, in order. A sort of (entry, position) pairs finds
// the repeats: no allocation per entry, and no entry is dereferenced.
void drop_repeats(std::vector<const RecordEntry*>& entries) {
    std::vector<std::pair<const RecordEntry*, std::uint32_t>> sorted(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) sorted[i] = {entries[i], static_cast<std::uint32_t>(i)};
    std::sort(sorted.begin(), sorted.end());
    bool any = false;
    for (std::size_t i = 1; i < sorted.size(); ++i) {
        if (sorted[i].first == sorted[i - 1].first) {
            entries[sorted[i].second] = nullptr;  // a later occurrence
            any = true;
        }
    }
    if (any) std::erase(entries, nullptr);
}

// The admission test of one segment's points: live, and admitted by the caller's filter.
// Tombstones are checked first, so that a deleted record's entry is never handed on.
class SegmentFilter final : public hnsw::PointFilter {
public:
    SegmentFilter(const AnnSegment& segment, std::size_t number, const EntryFilter& admit) noexcept
        : keys_(segment.keys), tombstones_(segment.tombstones.empty() ? nullptr : &segment.tombstones),
          admit_(admit), number_(number) {}

    bool admits(std::uint32_t id) const noexcept override {
        if (id >= keys_.size()) return false;
        if (tombstones_ && tombstones_->count(id)) return false;
        return admit_.admits_point(number_, id, keys_[id]);
    }

private:
    const std::vector<const RecordEntry*>& keys_;
    const std::unordered_set<std::uint32_t>* tombstones_;
    const EntryFilter& admit_;
    std::size_t number_;
};

}  // namespace

std::vector<const RecordEntry*> ann_query(const AnnIndex& index, std::span<const float> query, std::uint64_t want,
                                          std::uint64_t ef, const EntryFilter* admit) {
    std::vector<std::pair<float, const RecordEntry*>> hits;
    if (admit) {
        // Tombstones are rejected inside the walks, so each segment is asked for `want` alone.
        for (std::size_t number = 0; number < index.segments.size(); ++number) {
            const AnnSegment& s = index.segments[number];
            if (s.keys.empty()) continue;
            const SegmentFilter filter(s, number, *admit);
            const auto k = static_cast<std::size_t>(std::min<std::uint64_t>(want, s.keys.size()));
            for (const auto& [id, dist] : s.graph->search(query, k, static_cast<std::size_t>(ef), filter)) {
                hits.emplace_back(dist, s.keys[id]);
            }
        }
    } else {
        std::uint64_t total = 0, dead = 0;
        for (const auto& s : index.segments) {
            total += s.points();
            dead += s.tombstones.size();
        }
        // Ask each segment for extra neighbours so that tombstoned hits cannot crowd out live ones.
        const std::uint64_t k = std::min(std::max<std::uint64_t>(total, 1), want + std::min(dead, want));
        for (const auto& s : index.segments) {
            if (s.keys.empty()) continue;
            for (const auto& [id, dist] :
                 s.graph->search(query, static_cast<std::size_t>(k), static_cast<std::size_t>(ef))) {
                if (id >= s.keys.size() || s.tombstones.count(id)) continue;
                hits.emplace_back(dist, s.keys[id]);
            }
        }
    }
    std::stable_sort(hits.begin(), hits.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<const RecordEntry*> out;
    out.reserve(hits.size() + index.pending.size());
    for (const auto& hit : hits) out.push_back(hit.second);
    drop_repeats(out);
    if (out.size() > want) out.resize(static_cast<std::size_t>(want));
    if (!index.pending.empty()) {
        for (const auto& [e, v] : index.pending) {
            if (!admit || admit->admits(e)) out.push_back(e);
        }
        drop_repeats(out);
    }
    return out;
}

}  // namespace corvasta
