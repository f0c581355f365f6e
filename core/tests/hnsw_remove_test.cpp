// Removing points from an HNSW graph: the repaired graph against one built afresh on the
// remaining points, its structure, the renumbering, and the removal of tombstones from the
// ANN catalog.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/thread_pool.h"
#include "hnsw_test_support.h"
#include "index/ann_catalog.h"
#include "index/hnsw_graph.h"
#include "test_support.h"

namespace corvasta::hnsw {
namespace {

using testing::check_structure;
using testing::clustered;
using testing::Dataset;
using testing::error_text;
using testing::make_graph;
using testing::recall_at;

std::string label(Space s) { return std::string(space_name(s)); }

// `count` distinct ids below n, drawn at random, in ascending order.
std::vector<std::uint32_t> pick(std::size_t n, std::size_t count, std::uint64_t seed) {
    std::vector<std::uint32_t> ids(n);
    for (std::uint32_t i = 0; i < n; ++i) ids[i] = i;
    std::mt19937_64 rng(seed);
    std::shuffle(ids.begin(), ids.end(), rng);
    ids.resize(count);
    std::sort(ids.begin(), ids.end());
    return ids;
}

// The rows of `data` whose ids are not in `removed`, in order: row i is the point the graph
// renumbers to i.
Dataset without(const Dataset& data, const std::vector<std::uint32_t>& removed) {
    const std::set<std::uint32_t> gone(removed.begin(), removed.end());
    Dataset out;
    out.dim = data.dim;
    for (std::uint32_t i = 0; i < data.size(); ++i) {
        if (!gone.count(i)) out.values.insert(out.values.end(), data.row(i).begin(), data.row(i).end());
    }
    return out;
}

// Old id -> new id of the points that stay (absent: removed).
std::map<std::uint32_t, std::uint32_t> renumbering(std::size_t n, const std::vector<std::uint32_t>& removed) {
    const std::set<std::uint32_t> gone(removed.begin(), removed.end());
    std::map<std::uint32_t, std::uint32_t> out;
    std::uint32_t next = 0;
    for (std::uint32_t i = 0; i < n; ++i) {
        if (!gone.count(i)) out[i] = next++;
    }
    return out;
}

std::unique_ptr<Graph> built(Space space, const Dataset& data, std::size_t m = 16, std::size_t ef = 100) {
    auto g = make_graph(space, m, ef);
    for (std::size_t i = 0; i < data.size(); ++i) EXPECT_TRUE(g->add(data.row(i)).ok());
    return g;
}

// Every list of every layer, with the entry point and top layer.
struct Shape {
    std::vector<std::vector<std::vector<std::uint32_t>>> lists;
    std::uint32_t entry;
    int top;
    bool operator==(const Shape&) const = default;
};

Shape shape_of(const Graph& g) {
    Shape s{{}, g.entry_point(), g.top_layer()};
    for (std::uint32_t id = 0; id < g.size(); ++id) {
        s.lists.emplace_back();
        for (int l = 0; l <= g.level_of(id); ++l) s.lists.back().push_back(g.neighbours(id, l));
    }
    return s;
}

// A repaired graph must search as well as a graph built afresh on the remaining points.
// Recall@10 at ef 64 when written (repaired / fresh):
//   cosine  10%: 0.972 / 0.975   50%: 0.983 / 0.986   50% in five rounds: 0.973 / 0.986
//   l2      10%: 0.987 / 0.989   50%: 0.993 / 0.996   50% in five rounds: 0.994 / 0.996
//   l1      10%: 0.972 / 0.973   50%: 0.983 / 0.991
//   ip      10%: 0.907 / 0.940   50%: 0.954 / 0.982
// Lists that merely drop their removed neighbours reach 0.916, 0.942, 0.939 and 0.868 at 50%.
// Under inner product the recall of a fresh build itself moves by a few hundredths with the
// points it is given (0.90 to 0.94 for 10% removed at random), hence its wider margin.
TEST(HnswRemove, RecallStaysCloseToAFreshBuild) {
    const Dataset data = clustered(3000, 24, 30, 21);
    const Dataset queries = clustered(200, 24, 30, 22);
    struct Case {
        Space space;
        std::size_t removed;  // of 3000
        int rounds;           // removals of equal parts
        double margin;        // below the fresh graph's recall
    };
    const std::vector<Case> cases = {
        {Space::Cosine, 300, 1, 0.02},       {Space::Cosine, 1500, 1, 0.02}, {Space::Cosine, 1500, 5, 0.02},
        {Space::L2, 300, 1, 0.02},           {Space::L2, 1500, 1, 0.02},     {Space::L2, 1500, 5, 0.02},
        {Space::L1, 300, 1, 0.02},           {Space::L1, 1500, 1, 0.02},
        {Space::InnerProduct, 300, 1, 0.05}, {Space::InnerProduct, 1500, 1, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(label(c.space) + " removing " + std::to_string(c.removed) + " in " + std::to_string(c.rounds));
        auto g = built(c.space, data);
        const auto removed = pick(data.size(), c.removed, 23 + c.removed);
        // Each round removes its share by the ids the points have at that time.
        std::vector<std::uint32_t> current(data.size());
        for (std::uint32_t i = 0; i < data.size(); ++i) current[i] = i;  // current id -> original id
        for (int r = 0; r < c.rounds; ++r) {
            std::set<std::uint32_t> now;
            for (std::size_t i = r; i < removed.size(); i += static_cast<std::size_t>(c.rounds)) now.insert(removed[i]);
            std::vector<std::uint32_t> ids, rest;
            for (std::uint32_t id = 0; id < current.size(); ++id) {
                (now.count(current[id]) ? ids : rest).push_back(id);
            }
            for (std::uint32_t& id : rest) id = current[id];
            ASSERT_TRUE(g->remove_points(ids, &shared_pool()).ok());
            current = rest;
        }
        const Dataset rest = without(data, removed);
        ASSERT_EQ(g->size(), rest.size());
        EXPECT_EQ(check_structure(*g), 1.0);
        auto fresh = built(c.space, rest);
        const double repaired = recall_at(*g, c.space, rest, queries, 10, 64);
        const double baseline = recall_at(*fresh, c.space, rest, queries, 10, 64);
        EXPECT_GE(repaired, baseline - c.margin);
        EXPECT_GE(repaired, 0.85);
    }
}

// The points that stay keep their vectors, layers and untouched lists under their new ids;
// every list holds only remaining points; every point stays reachable.
TEST(HnswRemove, RenumbersThePointsThatStay) {
    const Dataset data = clustered(2000, 16, 20, 31);
    for (Space space : {Space::Cosine, Space::L2, Space::InnerProduct, Space::L1}) {
        SCOPED_TRACE(label(space));
        auto g = built(space, data, 8, 64);
        const Shape before = shape_of(*g);
        std::vector<std::vector<float>> stored;
        for (std::uint32_t id = 0; id < g->size(); ++id) {
            stored.emplace_back(g->stored_vector(id).begin(), g->stored_vector(id).end());
        }
        // A fifth at random, the entry point and the points right around it in id order.
        auto removed = pick(data.size(), 400, 32);
        for (std::uint32_t d : {0u, 1u, 2u}) removed.push_back(std::min<std::uint32_t>(before.entry + d, 1999));
        const auto renamed = renumbering(data.size(), removed);
        ASSERT_TRUE(g->remove_points(removed, &shared_pool()).ok());
        ASSERT_EQ(g->size(), renamed.size());
        const double reachable = check_structure(*g);
        // Under inner product, points of small norm are nobody's nearest neighbour; the
        // relinking after a removal still reaches nearly all of them.
        EXPECT_GE(reachable, space == Space::InnerProduct ? 0.99 : 1.0);

        const std::set<std::uint32_t> gone(removed.begin(), removed.end());
        std::size_t untouched = 0, changed = 0;
        for (const auto& [old_id, id] : renamed) {
            const std::vector<float>& want = stored[old_id];
            const auto have = g->stored_vector(id);
            ASSERT_EQ(have.size(), want.size());
            EXPECT_EQ(std::memcmp(have.data(), want.data(), want.size() * sizeof(float)), 0) << old_id;
            ASSERT_EQ(g->level_of(id), static_cast<int>(before.lists[old_id].size()) - 1) << old_id;
            for (int l = 0; l <= g->level_of(id); ++l) {
                const auto& old_list = before.lists[old_id][static_cast<std::size_t>(l)];
                if (std::any_of(old_list.begin(), old_list.end(), [&](std::uint32_t nb) { return gone.count(nb); })) {
                    continue;
                }
                // A list without removed points stays as it was, renamed. The relinking of
                // points left without incoming links may add to it, and rarely prune it.
                std::vector<std::uint32_t> want_list;
                for (std::uint32_t nb : old_list) want_list.push_back(renamed.at(nb));
                const auto now = g->neighbours(id, l);
                ++untouched;
                changed += now.size() < want_list.size() || !std::equal(want_list.begin(), want_list.end(), now.begin());
            }
        }
        EXPECT_GT(untouched, 100u);
        EXPECT_LE(changed, untouched / 100);
        if (space == Space::InnerProduct) continue;  // there a point need not be its own nearest
        // Each finds itself: the stored vectors and the lists were moved together.
        std::size_t lost = 0;
        for (const auto& [old_id, id] : renamed) {
            const auto hit = g->search(data.row(old_id), 1, 32);
            lost += hit.empty() || hit[0].first != id;
        }
        EXPECT_LE(lost, 5u);
    }
}

// Removing copies of a cluster and points around it leaves the other copies reachable, and
// each among the first `copies left` results of its own vector: their lists close the ring
// of copies again around the removed ones.
TEST(HnswRemove, ClustersOfCopiesStayReachable) {
    const testing::DuplicateCorpus corpus = testing::duplicate_corpus(3000, 32, {2, 10, 40, 200}, 0.0f, 12);
    for (Space space : {Space::Cosine, Space::L2, Space::InnerProduct, Space::L1}) {
        SCOPED_TRACE(label(space));
        auto g = make_graph(space);
        ASSERT_TRUE(g->add_parallel(corpus.data.rows(), shared_pool()).ok());
        // Every other copy, and a third of all points at random.
        auto removed = pick(corpus.data.size(), corpus.data.size() / 3, 13);
        for (const auto& members : corpus.clusters) {
            for (std::size_t i = 0; i < members.size(); i += 2) removed.push_back(members[i]);
        }
        std::sort(removed.begin(), removed.end());
        removed.erase(std::unique(removed.begin(), removed.end()), removed.end());
        const auto renamed = renumbering(corpus.data.size(), removed);
        ASSERT_TRUE(g->remove_points(removed, &shared_pool()).ok());
        EXPECT_EQ(g->unreachable_points(), std::vector<std::uint32_t>{});
        for (const auto& members : corpus.clusters) {
            std::vector<std::uint32_t> left;
            for (std::uint32_t m : members) {
                if (renamed.count(m)) left.push_back(m);
            }
            for (std::uint32_t m : left) {
                bool found = false;
                for (const auto& [id, dist] : g->search(corpus.data.row(m), left.size(), 200)) found |= id == renamed.at(m);
                EXPECT_TRUE(found) << "copy " << m << " of " << members.size();
            }
        }
    }
}

TEST(HnswRemove, PoolAndNoPoolGiveTheSameGraph) {
    const Dataset data = clustered(2500, 12, 25, 41);
    for (Space space : {Space::Cosine, Space::L2}) {
        SCOPED_TRACE(label(space));
        auto a = built(space, data, 12, 64);
        auto b = std::move(a->clone()).value();
        const auto removed = pick(data.size(), 900, 42);
        ThreadPool pool(4);
        ASSERT_TRUE(a->remove_points(removed, &pool).ok());
        ASSERT_TRUE(b->remove_points(removed, nullptr).ok());
        EXPECT_TRUE(shape_of(*a) == shape_of(*b));
    }
}

TEST(HnswRemove, DumpsAndLoadsAfterARemoval) {
    const Dataset data = clustered(1500, 10, 15, 51);
    const Dataset queries = clustered(30, 10, 15, 52);
    testing::TempDir dir;
    for (Space space : {Space::Cosine, Space::InnerProduct}) {
        SCOPED_TRACE(label(space));
        auto g = built(space, data, 8, 64);
        ASSERT_TRUE(g->remove_points(pick(data.size(), 700, 53)).ok());
        const std::string name = "g" + std::to_string(static_cast<int>(space));
        ASSERT_TRUE(g->dump(dir.path(), name).ok());
        auto loaded = Graph::load(dir.path(), name, space);
        ASSERT_TRUE(loaded.ok()) << error_text(loaded);
        const Graph& h = **loaded;
        ASSERT_EQ(h.size(), g->size());
        EXPECT_EQ(h.top_layer(), g->top_layer());
        for (std::uint32_t id = 0; id < g->size(); ++id) {
            ASSERT_EQ(h.level_of(id), g->level_of(id));
            for (int l = 0; l <= g->level_of(id); ++l) {
                auto x = g->neighbours(id, l), y = h.neighbours(id, l);
                std::sort(x.begin(), x.end());
                std::sort(y.begin(), y.end());
                ASSERT_EQ(x, y) << id << " on layer " << l;
            }
        }
        for (std::size_t q = 0; q < queries.size(); ++q) {
            EXPECT_EQ(h.search(queries.row(q), 10, 50), g->search(queries.row(q), 10, 50));
        }
    }
}

TEST(HnswRemove, EntryPointAndTopLayer) {
    const Dataset data = clustered(1200, 8, 10, 61);
    auto g = built(Space::L2, data, 6, 48);
    const int top = g->top_layer();
    ASSERT_GE(top, 2);
    // The entry point alone: another point of the top layer takes over, or the layer goes.
    const std::uint32_t entry = g->entry_point();
    ASSERT_TRUE(g->remove_points(std::vector<std::uint32_t>{entry}).ok());
    EXPECT_EQ(check_structure(*g), 1.0);
    EXPECT_LE(g->top_layer(), top);
    // Every point of the two highest layers.
    std::vector<std::uint32_t> high;
    for (std::uint32_t id = 0; id < g->size(); ++id) {
        if (g->level_of(id) >= g->top_layer() - 1) high.push_back(id);
    }
    const int before = g->top_layer();
    ASSERT_GE(before, 2);
    ASSERT_TRUE(g->remove_points(high, &shared_pool()).ok());
    EXPECT_EQ(g->top_layer(), before - 2);
    EXPECT_EQ(check_structure(*g), 1.0);
}

TEST(HnswRemove, EveryPointRemovedThenAddedAgain) {
    const Dataset data = clustered(600, 8, 6, 71);
    const Dataset queries = clustered(20, 8, 6, 72);
    for (Space space : {Space::Cosine, Space::InnerProduct}) {
        SCOPED_TRACE(label(space));
        auto g = built(space, data, 8, 64);
        std::size_t memory = 0;
        for (int round = 0; round < 6; ++round) {
            std::vector<std::uint32_t> all(g->size());
            for (std::uint32_t i = 0; i < all.size(); ++i) all[i] = i;
            all.push_back(0);  // a repeat changes nothing
            ASSERT_TRUE(g->remove_points(all, &shared_pool()).ok());
            EXPECT_EQ(g->size(), 0u);
            EXPECT_EQ(g->top_layer(), -1);
            EXPECT_TRUE(g->search(data.row(0), 5, 20).empty());
            EXPECT_EQ(g->dimension(), 8u);
            if (round % 2) {
                ASSERT_TRUE(g->add_parallel(data.rows(), shared_pool()).ok());
            } else {
                for (std::size_t i = 0; i < data.size(); ++i) ASSERT_TRUE(g->add(data.row(i)).ok());
            }
            ASSERT_EQ(g->size(), data.size());
            EXPECT_GT(check_structure(*g), 0.99);
            EXPECT_GE(recall_at(*g, space, data, queries, 10, 64), 0.9);
            // The points and links; the scratch buffers follow how many threads ran at once.
            const std::size_t held = g->memory_bytes() - g->scratch_bytes();
            if (round == 1) memory = held;
            if (round > 1) {
                EXPECT_LE(held, memory * 11 / 10);
            }
        }
    }
}

// Removing a part and appending as many again, over and over, keeps the memory bounded.
TEST(HnswRemove, RepeatedRemovalsAndAppendsKeepMemoryBounded) {
    const Dataset data = clustered(4000, 8, 10, 81);
    auto g = make_graph(Space::L2, 8, 48);
    for (std::size_t i = 0; i < 1000; ++i) ASSERT_TRUE(g->add(data.row(i)).ok());
    std::size_t memory = 0;
    for (std::size_t round = 0; round < 12; ++round) {
        ASSERT_TRUE(g->remove_points(pick(g->size(), 250, 82 + round), &shared_pool()).ok());
        for (std::size_t i = 0; i < 250; ++i) ASSERT_TRUE(g->add(data.row(1000 + (round * 250 + i) % 3000)).ok());
        ASSERT_EQ(g->size(), 1000u);
        const std::size_t held = g->memory_bytes() - g->scratch_bytes();
        if (round == 2) memory = held;
        if (round > 2) {
            EXPECT_LE(held, memory * 11 / 10) << "round " << round;
        }
    }
    EXPECT_EQ(check_structure(*g), 1.0);
}

TEST(HnswRemove, NothingOutOfRangeAndRepeats) {
    const Dataset data = clustered(300, 6, 4, 91);
    auto g = built(Space::Cosine, data, 6, 32);
    const Shape before = shape_of(*g);
    const std::size_t bytes = g->memory_bytes();

    EXPECT_TRUE(g->remove_points({}).ok());
    EXPECT_TRUE(shape_of(*g) == before);

    // One bad id refuses the whole call, whatever comes before it.
    EXPECT_EQ(error_text(g->remove_points(std::vector<std::uint32_t>{3, 7, 300})),
              "invalid .vdb format: HNSW point 300 is out of range: the graph has 300 points");
    EXPECT_FALSE(g->remove_points(std::vector<std::uint32_t>{0xffffffffu}, &shared_pool()).ok());
    EXPECT_TRUE(shape_of(*g) == before);
    EXPECT_EQ(g->size(), 300u);
    EXPECT_EQ(g->memory_bytes(), bytes);

    // Repeats and order do not matter.
    auto c = std::move(g->clone()).value();
    ASSERT_TRUE(g->remove_points(std::vector<std::uint32_t>{40, 5, 40, 5, 5}).ok());
    ASSERT_TRUE(c->remove_points(std::vector<std::uint32_t>{5, 40}).ok());
    EXPECT_EQ(g->size(), 298u);
    EXPECT_TRUE(shape_of(*g) == shape_of(*c));
}

}  // namespace
}  // namespace corvasta::hnsw

namespace corvasta {
namespace {

using testing::error_text;

// The catalog side: tombstones of several segments of a shared index and of indexes of their
// own are taken out of the graphs, and the keys follow the points.
class AnnRemoveTombstones : public ::testing::Test {
protected:
    void add(const std::string& ns, int n, bool titled) {
        std::vector<const RecordEntry*> inserted;
        for (int i = 0; i < n; ++i) {
            Record r;
            r.ns = ns;
            r.id = ns + "/" + std::to_string(next_++);
            r.vector.resize(6);
            for (auto& x : r.vector) x = nd_(rng_);
            if (titled) {
                r.vectors["title"].resize(6);
                for (auto& x : r.vectors["title"]) x = nd_(rng_);
            }
            inserted.push_back(held.put(std::move(r)));
        }
        if (catalog.global.empty()) {
            rebuild_ann(catalog, records, held.arena, metric, config);
        } else {
            ann_append(catalog, inserted, records, held.arena, metric, config);
        }
    }
    void erase(const std::vector<const RecordEntry*>& gone) {
        ann_tombstone(catalog, gone);
        for (const RecordEntry* e : gone) held.erase(e->first.view());
    }
    std::span<const float> vector_of(const RecordEntry* e, const std::string& name) const {
        return name.empty() ? held.vector(e) : std::span<const float>(e->second.vectors().at(name));
    }
    // Every index holds exactly the live records of its group, point by point.
    void check(const std::string& where) {
        SCOPED_TRACE(where);
        std::unordered_set<const RecordEntry*> live;
        for (const auto& e : records) live.insert(&e);
        auto check_index = [&](const AnnIndex& idx, std::optional<std::string> ns, const std::string& name) {
            std::multiset<const RecordEntry*> want, have;
            for (const auto& e : records) {
                if ((!ns || e.first.ns == *ns) && (name.empty() || e.second.vectors().count(name))) want.insert(&e);
            }
            for (const AnnSegment& s : idx.segments) {
                EXPECT_TRUE(s.tombstones.empty());
                EXPECT_FALSE(s.keys.empty());
                ASSERT_EQ(s.graph->size(), s.keys.size());
                for (std::uint32_t p = 0; p < s.keys.size(); ++p) {
                    ASSERT_TRUE(live.count(s.keys[p])) << "point " << p << " names a deleted record";
                    EXPECT_TRUE(s.graph->stores(p, vector_of(s.keys[p], name))) << s.keys[p]->first.id;
                    have.insert(s.keys[p]);
                }
            }
            EXPECT_EQ(have, want);
            // A record is found by its own vector.
            const RecordEntry* probe = *want.begin();
            const auto hits = ann_query(idx, vector_of(probe, name), 1, 64);
            ASSERT_EQ(hits.size(), 1u);
            EXPECT_EQ(hits[0], probe);
        };
        for (const auto& [name, idx] : catalog.global) check_index(*idx, std::nullopt, name);
        for (const auto& [ns, names] : catalog.namespaced) {
            for (const auto& [name, idx] : names) check_index(*idx, ns, name);
        }
        EXPECT_FALSE(ann_has_tombstones(catalog));
    }
    std::vector<const RecordEntry*> every(std::size_t stride, const std::string& ns) {
        std::vector<const RecordEntry*> out;
        std::size_t i = 0;
        for (const auto& e : records) {
            if (e.first.ns == ns && i++ % stride == 0) out.push_back(&e);
        }
        return out;
    }

    testing::TestRecords held{6};
    RecordMap& records = held.records;
    AnnCatalog catalog;
    DistanceMetric metric = DistanceMetric::Kind::Euclidean;
    IndexConfig config = [] {
        IndexConfig c;
        c.segment_size_threshold = 10;
        c.parallel_insert_threshold = 40;
        return c;
    }();
    int next_ = 0;
    std::mt19937 rng_{5};
    std::normal_distribution<float> nd_;
};

TEST_F(AnnRemoveTombstones, KeysFollowTheirPointsInSharedAndOwnIndexes) {
    add("a", 60, true);  // one namespace: its indexes are the global ones
    add("a", 10, true);  // appended: three more segments, the last with five points
    add("a", 10, true);
    add("a", 5, true);
    const AnnIndex* shared = catalog.find(std::nullopt, "title");
    ASSERT_EQ(shared, catalog.find(std::string_view("a"), "title"));
    ASSERT_EQ(shared->segments.size(), 4u);
    add("b", 45, false);  // the unnamed vector now has separate global and per-namespace indexes
    ASSERT_NE(catalog.find(std::nullopt, ""), catalog.find(std::string_view("a"), ""));

    // Every third record of each namespace, and the whole last segment of the shared index.
    std::vector<const RecordEntry*> gone = every(3, "a");
    for (const RecordEntry* e : every(4, "b")) gone.push_back(e);
    for (const RecordEntry* e : shared->segments.back().keys) {
        if (std::find(gone.begin(), gone.end(), e) == gone.end()) gone.push_back(e);
    }
    erase(gone);
    const auto [live, dead] = ann_tombstone_stats(catalog);
    ASSERT_GT(dead, 0u);

    ASSERT_TRUE(ann_remove_tombstones(catalog).ok());
    EXPECT_EQ(ann_tombstone_stats(catalog), (std::pair<std::uint64_t, std::uint64_t>{live, 0}));
    EXPECT_EQ(catalog.find(std::nullopt, "title"), catalog.find(std::string_view("a"), "title"));
    EXPECT_EQ(catalog.find(std::nullopt, "title")->segments.size(), 3u);  // the emptied one dropped
    check("after the first removal");

    // Deletions after the removal find the points under their new ids; appends continue.
    erase(every(5, "a"));
    add("a", 7, true);
    ASSERT_TRUE(ann_remove_tombstones(catalog).ok());
    check("after the second removal");

    // A namespace whose index falls below the smallest indexed group loses that index, as a
    // rebuild would give it none; the global index keeps the rest.
    std::vector<const RecordEntry*> in_b = every(1, "b");
    ASSERT_GE(in_b.size(), kMinAnnGroup);
    in_b.resize(in_b.size() - kMinAnnGroup + 1);
    erase(in_b);
    ASSERT_TRUE(ann_remove_tombstones(catalog).ok());
    EXPECT_EQ(catalog.find(std::string_view("b"), ""), nullptr);
    ASSERT_NE(catalog.find(std::nullopt, ""), nullptr);
    check("after emptying most of a namespace");
}

TEST_F(AnnRemoveTombstones, AFailedGraphKeepsItsTombstones) {
    add("a", 40, false);
    erase(every(2, "a"));
    // A segment whose keys no longer match its graph is left for a rebuild.
    AnnIndex* idx = catalog.global.at("").get();
    idx->segments[0].keys.pop_back();
    const Status st = ann_remove_tombstones(catalog);
    EXPECT_EQ(error_text(st), "invalid .vdb format: an ANN segment has 39 keys for 40 points");
    EXPECT_EQ(idx->segments[0].tombstones.size(), 20u);
    EXPECT_EQ(idx->segments[0].graph->size(), 40u);
}

}  // namespace
}  // namespace corvasta
