// The approximate-nearest-neighbour indexes of a database: one HNSW index per vector name
// over all namespaces, and one per (namespace, vector name).
//
// Each index is a list of segments (HNSW graphs with the record of every point); the last
// segment receives appends. Deleted or replaced points stay in their graph, tombstoned,
// until they are taken out of it (ann_remove_tombstones) or the index is rebuilt.
//
// Points refer to the entries of the record map. A live point's entry is alive; a
// tombstoned point's entry may be gone, and is never followed (queries drop tombstoned
// points before mapping them to records, and indexes are rebuilt before they are saved).
//
// When a vector name is used in one namespace only, its global index and that namespace's
// index hold exactly the same points: they are then one shared object, built, extended and
// saved once. The first point of another namespace gives each side its own copy.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "corvasta/error.h"
#include "corvasta/index_config.h"
#include "corvasta/record.h"
#include "index/ann_filter_cache.h"
#include "index/hnsw_graph.h"
#include "index/payload_index.h"
#include "index/vector_arena.h"

namespace corvasta {

class StopCheck;

// Groups of fewer vectors than this get no index (their searches scan exactly).
inline constexpr std::size_t kMinAnnGroup = 32;

// Which file on disk a name led to when it was looked at: enough to tell, without reading it,
// that the name still leads to the same bytes (its own writes give a file a new inode, size or
// modification time).
struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

// Where the dump of a segment lies beside its database, as saved or loaded while the segment
// has not changed since: the dump names it lies under (a shared index has one per place of
// the catalog, hard links of each other), each with the stamps of its two files, and the
// checksums of those files. The save keeps these files instead of writing them again.
struct SavedDump {
    struct Copy {
        std::string name;  // dump name, without a directory
        FileStamp graph;
        FileStamp data;
    };
    std::vector<Copy> copies;
    std::uint32_t graph_sum = 0;
    std::uint32_t data_sum = 0;
};

struct AnnSegment {
    std::uint8_t metric = 0;  // DistanceMetric tag
    std::unique_ptr<hnsw::Graph> graph;
    std::vector<const RecordEntry*> keys;  // point id -> record
    std::unordered_set<std::uint32_t> tombstones;
    // Set by a save or a load, dropped by every change of the points, their links or their
    // tombstones (changed()): a segment without it is written by the next save.
    std::optional<SavedDump> saved;

    std::size_t points() const noexcept { return keys.size(); }
    std::size_t live() const noexcept { return keys.size() > tombstones.size() ? keys.size() - tombstones.size() : 0; }
    // To be called before the segment changes: its saved dump no longer describes it.
    void changed() noexcept { saved.reset(); }
};

struct AnnLocation {
    std::uint32_t segment;
    std::uint32_t point;
};

// (record, vector) items of one group, in the order they become points. The vectors are
// borrowed for the call they are given to.
using AnnItems = std::vector<std::pair<const RecordEntry*, std::span<const float>>>;
// Points waiting for their graph, with copies of their vectors: the rows they came from
// move as the arena changes.
using PendingItems = std::vector<std::pair<const RecordEntry*, DenseVector>>;

// An index of at least this many live points takes small appends into its pending list
// first (AnnIndex::pending).
inline constexpr std::size_t kPendingFromPoints = 4096;

struct AnnIndex {
    std::vector<AnnSegment> segments;
    // Points appended to a large index a few at a time wait here until
    // parallel_insert_threshold of them are inserted at once, in parallel; every query scores
    // them exactly beside the graph's answers. Their records are live and unchanged: a batch
    // that deletes or replaces records inserts them first (ann_drain_pending), before it is
    // applied.
    PendingItems pending;
    // Where each record's live point is. Only deletions need it, so it is built on the first
    // one (ensure_locations) and kept up to date by appends from then on.
    std::unordered_map<const RecordEntry*, AnnLocation> locations;
    bool locations_ready = false;
    // What filtered queries keep between them (index/ann_filter_cache.h).
    AnnFilterCache filter_cache;

    void ensure_locations();
    std::size_t points() const noexcept;
    std::size_t tombstoned() const noexcept;
    std::size_t live() const noexcept;
};

using AnnIndexPtr = std::shared_ptr<AnnIndex>;
using AnnByName = std::map<std::string, AnnIndexPtr, std::less<>>;

struct AnnCatalog {
    AnnByName global;
    std::map<std::string, AnnByName, std::less<>> namespaced;

    void clear() {
        global.clear();
        namespaced.clear();
    }
    // The index of a scope (absent namespace: the global one) and vector name, or null.
    const AnnIndex* find(NamespaceScope ns, std::string_view vector_name) const;
    // Every index once, with how many places of the catalog hold it.
    std::vector<std::pair<const AnnIndex*, std::size_t>> distinct() const;
};

// Builds an index of one segment over `items`; nothing when the graph cannot be built or
// `stop` said stop during the build.
AnnIndexPtr build_ann_index(const AnnItems& items, DistanceMetric metric, const IndexConfig& config,
                            StopCheck* stop = nullptr);

// The groups of a record map: per vector name over all namespaces, and per (namespace,
// vector name), each with its items in key order.
struct AnnGroups {
    std::map<std::string, AnnItems, std::less<>> global;
    std::map<std::string, std::map<std::string, AnnItems, std::less<>>, std::less<>> namespaced;
};
AnnGroups ann_groups(const RecordMap& records, const VectorArena& vectors);

// Replaces the whole catalog by indexes built from the records. When `stop` says stop
// during a build, the catalog is left empty.
void rebuild_ann(AnnCatalog& catalog, const RecordMap& records, const VectorArena& vectors, DistanceMetric metric,
                 const IndexConfig& config, StopCheck* stop = nullptr);

// After a batch that only inserted new keys: appends the vectors of `inserted` (entries in
// batch order) to their indexes, or builds an index for a group that has now reached
// kMinAnnGroup vectors. When `stop` says stop during an insertion, the catalog is left
// empty (a graph stopped midway holds points that were never linked).
void ann_append(AnnCatalog& catalog, const std::vector<const RecordEntry*>& inserted, const RecordMap& records,
                const VectorArena& vectors, DistanceMetric metric, const IndexConfig& config,
                StopCheck* stop = nullptr);

// Inserts the pending points of every index into its graphs (before a batch that deletes or
// replaces records is applied, and before the indexes are saved).
void ann_drain_pending(AnnCatalog& catalog, DistanceMetric metric, const IndexConfig& config);

// After a batch that only deleted: tombstones the points of the deleted records (entries that
// may already be gone; they are compared, never followed). No index may hold pending points.
void ann_tombstone(AnnCatalog& catalog, const std::vector<const RecordEntry*>& deleted);

// Takes the tombstoned points out of their graphs (hnsw::Graph::remove_points, on the shared
// pool), every index once however many places hold it: the keys of each segment close up
// behind the removed points, the tombstones are cleared, segments left without points are
// dropped, and the record locations are built again on the next deletion. An index left with
// fewer than kMinAnnGroup points leaves the catalog, as a rebuild would not make it. A graph
// that fails (out of memory, or keys that do not match its points) keeps its points and its
// tombstones, and the first such error is returned: that index then still answers as before,
// and a rebuild removes its tombstones.
Status ann_remove_tombstones(AnnCatalog& catalog);

bool ann_has_tombstones(const AnnCatalog& catalog);
// Whether some index has more than `pct` percent of its points tombstoned.
bool ann_tombstones_exceed(const AnnCatalog& catalog, std::uint8_t pct);
// (live, tombstoned) points summed over every index, global and per namespace.
std::pair<std::uint64_t, std::uint64_t> ann_tombstone_stats(const AnnCatalog& catalog);
std::uint64_t ann_segment_count(const AnnCatalog& catalog, NamespaceScope ns, std::string_view vector_name);

// The admission test of a filtered index query, asked about live entries only (never about
// a tombstoned point's entry, which may be gone). It is called once per point the graph
// walks reach, so it must be cheap; queries may run on several threads at once.
struct EntryFilter {
    virtual bool admits(const RecordEntry* e) const noexcept = 0;
    // The same question about point `point` of segment `segment` (a live point, whose record
    // is `e`): a filter may answer it from what it knows of the points by number without
    // reading the record.
    virtual bool admits_point(std::size_t segment, std::uint32_t point, const RecordEntry* e) const noexcept {
        (void)segment;
        (void)point;
        return admits(e);
    }
    virtual ~EntryFilter() = default;
};

// The index side of a dense search: up to `want` distinct live records closest to `query`,
// closest first, then every pending record. With `admit`, only records it admits: each
// segment's graph is walked with a filter that rejects tombstoned points and points whose
// records `admit` rejects (they are still walked through, see hnsw::Graph::search), and
// pending records follow only when admitted. The cost of a walk grows as fewer points pass:
// with fewer than max(ef, want) admitted points in a segment it visits all of that segment.
std::vector<const RecordEntry*> ann_query(const AnnIndex& index, std::span<const float> query, std::uint64_t want,
                                          std::uint64_t ef, const EntryFilter* admit = nullptr);

}  // namespace corvasta
