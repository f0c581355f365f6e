#include "index/ann_persist.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "storage/encoding.h"
#include "storage/fs.h"

namespace corvasta {

namespace {

// Where the dump files of a database go: beside it (the current directory for a path
// without a directory part).
std::string dump_dir(const std::string& db_path) {
    std::string dir = fs::parent_dir(db_path);
    return dir.empty() ? "." : dir;
}

bool is_directory(const std::string& dir) {
    struct stat st {};
    return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The stamp of the file at `path`, or nothing when it cannot be looked at.
std::optional<FileStamp> stamp_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

// The two files of the dump `name` as they lie now, when both can be looked at.
std::optional<SavedDump::Copy> copy_as_it_lies(const std::string& dir, const std::string& name) {
    auto graph = stamp_of(fs::join(dir, dump_file_name(name, DumpPart::Graph)));
    auto data = stamp_of(fs::join(dir, dump_file_name(name, DumpPart::Data)));
    if (!graph || !data) return std::nullopt;
    return SavedDump::Copy{name, *graph, *data};
}

// Whether the files of a saved copy are still the ones it stamped.
bool still_lies(const std::string& dir, const SavedDump::Copy& copy) {
    auto now = copy_as_it_lies(dir, copy.name);
    return now && now->graph == copy.graph && now->data == copy.data;
}

// Makes the files of dump `name` hold segment `seg`, and notes them in its saved dump: a
// segment unchanged since it was saved or loaded keeps its files when they still lie under
// `name`, or gets `name` as a second name of them (a hard link) when they lie under another;
// any other segment is dumped (over new files: an old file under `name` is unlinked first, so
// that its other names keep their bytes) and its files synced. `created` is set when a
// directory entry was made.
Status place_segment(const std::string& dir, AnnSegment& seg, const std::string& name, bool& created) {
    if (seg.saved) {
        std::erase_if(seg.saved->copies, [&](const SavedDump::Copy& c) { return !still_lies(dir, c); });
        for (const auto& c : seg.saved->copies) {
            if (c.name == name) return {};
        }
        if (!seg.saved->copies.empty()) {
            const std::string from = seg.saved->copies.front().name;
            bool linked = true;
            for (const DumpPart part : {DumpPart::Graph, DumpPart::Data}) {
                if (!linked) break;
                linked = fs::link_anew(fs::join(dir, dump_file_name(from, part)), fs::join(dir, dump_file_name(name, part)))
                             .ok();
            }
            auto copy = linked ? copy_as_it_lies(dir, name) : std::nullopt;
            // A second name leads to the same files, stamps and all.
            if (copy && copy->graph == seg.saved->copies.front().graph && copy->data == seg.saved->copies.front().data) {
                created = true;
                seg.saved->copies.push_back(std::move(*copy));
                return {};
            }
        }
    }
    seg.changed();
    for (const DumpPart part : {DumpPart::Graph, DumpPart::Data}) {
        CV_TRY(fs::remove_file_if_exists(fs::join(dir, dump_file_name(name, part))));
    }
    created = true;
    hnsw::Graph::FileSums written;
    Status st = seg.graph->dump(dir, name, &written);
    // The dumps reach stable storage before the manifest that names them.
    if (st.ok()) st = fs::sync_file(fs::join(dir, dump_file_name(name, DumpPart::Graph)));
    if (st.ok()) st = fs::sync_file(fs::join(dir, dump_file_name(name, DumpPart::Data)));
    if (!st.ok()) return CorvastaError::invalid_format("failed to persist ANN index: " + st.error().to_string());
    seg.saved = SavedDump{{}, written.graph, written.data};
    // Files that cannot be stamped are written again by the next save.
    if (auto copy = copy_as_it_lies(dir, name)) seg.saved->copies.push_back(std::move(*copy));
    return {};
}

// After the manifest: removes the dump files of base name `base` that it does not name
// (<base>.hnsw.* and <base>.s<digits>.hnsw.*), and forgets them in the saved dumps of `idx`.
void remove_unnamed_dumps(const std::string& dir, const std::vector<std::string>& listed, const std::string& base,
                          const std::set<std::string, std::less<>>& named, AnnIndex& idx) {
    for (const auto& entry : listed) {
        if (!is_dump_of_base(base, entry)) continue;
        const bool keep = std::any_of(named.begin(), named.end(), [&](const std::string& n) {
            return entry == dump_file_name(n, DumpPart::Graph) || entry == dump_file_name(n, DumpPart::Data);
        });
        if (!keep) (void)fs::remove_file_if_exists(fs::join(dir, entry));
    }
    for (AnnSegment& seg : idx.segments) {
        if (!seg.saved) continue;
        std::erase_if(seg.saved->copies, [&](const SavedDump::Copy& c) {
            return is_dump_of_base(base, dump_file_name(c.name, DumpPart::Graph)) && named.count(c.name) == 0;
        });
    }
}

struct PersistEntry {
    std::optional<std::string> ns;
    std::string name;
    AnnIndex* index;
};

Status write_manifest(const std::string& db_path, const std::vector<PersistEntry>& entries,
                      const std::vector<std::vector<DumpSums>>& sums) {
    return fs::write_file_atomically(ann_manifest_path(db_path), 8192, [&](ByteSink& file) -> Status {
        const std::uint8_t head[4] = {'A', 'N', 'N', '4'};
        CV_TRY(file.write(head, sizeof head));
        CheckedSink sink(file, head);
        CV_TRY(write_len(sink, entries.size()));
        for (std::size_t k = 0; k < entries.size(); ++k) {
            const PersistEntry& e = entries[k];
            CV_TRY(write_u8(sink, e.ns ? 1 : 0));
            if (e.ns) CV_TRY(write_string(sink, *e.ns));
            CV_TRY(write_string(sink, e.name));
            std::vector<RecordKeyView> keys;
            keys.reserve(e.index->points());
            for (const auto& s : e.index->segments) {
                for (const RecordEntry* k : s.keys) keys.push_back(k->first.view());
            }
            CV_TRY(write_u64(sink, keys.size()));
            CV_TRY(write_u64(sink, record_key_signature(std::move(keys))));
            CV_TRY(write_len(sink, e.index->segments.size()));
            for (std::size_t i = 0; i < e.index->segments.size(); ++i) {
                const auto& s = e.index->segments[i];
                CV_TRY(write_u64(sink, s.keys.size()));
                for (const RecordEntry* key : s.keys) {
                    CV_TRY(write_string(sink, key->first.ns));
                    CV_TRY(write_string(sink, key->first.id));
                }
                CV_TRY(write_u32(sink, sums[k][i].graph));
                CV_TRY(write_u32(sink, sums[k][i].data));
            }
        }
        return sink.finish();
    });
}

}  // namespace

std::uint64_t record_key_signature(std::vector<RecordKeyView> keys) {
    if (!std::is_sorted(keys.begin(), keys.end())) std::sort(keys.begin(), keys.end());
    std::uint64_t h = 0xcbf29ce484222325ull;
    const auto feed = [&h](std::string_view bytes) {
        for (const unsigned char b : bytes) h = (h ^ b) * 0x100000001b3ull;
    };
    for (const auto& k : keys) {
        feed(k.ns);
        feed("\xff");
        feed(k.id);
        feed("\xfe");
    }
    return h;
}

Status persist_ann_to_disk(const std::string& db_path, AnnCatalog& catalog) {
    const std::string dir = dump_dir(db_path);
    if (!is_directory(dir)) return {};
    std::vector<PersistEntry> entries;
    const auto keep = [&](std::optional<std::string> ns, const std::string& name, AnnIndex* idx) {
        // An index with tombstones refers to records that are gone: it is not saved (the
        // next open rebuilds it). Callers rebuild such indexes before saving.
        if (idx->points() < kMinAnnGroup || idx->tombstoned() != 0) return;
        entries.push_back({std::move(ns), name, idx});
    };
    for (const auto& [name, idx] : catalog.global) keep(std::nullopt, name, idx.get());
    for (const auto& [ns, names] : catalog.namespaced) {
        for (const auto& [name, idx] : names) keep(ns, name, idx.get());
    }

    // Per entry, per segment: the checksums of its graph and data files as they lie on disk,
    // so that the manifest ties the two files of each dump to each other and to itself. A
    // dump takes them as it writes; kept files have those they were saved or loaded with,
    // and a second name of the same files has the same ones. A shared index is written
    // under its first name and linked under the others.
    std::vector<std::vector<DumpSums>> sums(entries.size());
    std::vector<std::string> bases(entries.size());
    std::set<std::string, std::less<>> named;
    bool created = false;
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const PersistEntry& e = entries[k];
        bases[k] = ann_basename(db_path, e.ns, e.name);
        const std::size_t n = e.index->segments.size();
        for (std::size_t i = 0; i < n; ++i) {
            AnnSegment& seg = e.index->segments[i];
            const std::string name = dump_segment_name(bases[k], n, i);
            CV_TRY(place_segment(dir, seg, name, created));
            named.insert(name);
            sums[k].push_back({seg.saved->graph_sum, seg.saved->data_sum});
        }
    }
    // New dump files and links are directory entries: durable before the manifest too.
    if (created) CV_TRY(fs::sync_dir(dir));

    CV_TRY(write_manifest(db_path, entries, sums));
    // Files of segments the manifest no longer names (a base name's segment count changed,
    // or a segment went) are removed once it is in place.
    if (auto listed = fs::list_dir(dir); listed.ok()) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            remove_unnamed_dumps(dir, *listed, bases[k], named, *entries[k].index);
        }
    }
    return {};
}

namespace {

struct ManifestEntry {
    std::optional<std::string> ns;
    std::string name;
    std::uint64_t point_count = 0;
    std::uint64_t signature = 0;
    bool has_segments = false;  // version 1 stores none
    std::vector<std::vector<RecordKey>> segments;
    std::vector<DumpSums> sums;  // per segment, from version 4 on
};

Result<std::vector<RecordKey>> read_keys(ByteSource& src) {
    CV_ASSIGN(const std::uint64_t count, read_u64(src));
    if (count > src.remaining() / 8) return CorvastaError::unexpected_eof();
    std::vector<RecordKey> keys;
    keys.reserve(static_cast<std::size_t>(count));
    for (std::uint64_t i = 0; i < count; ++i) {
        RecordKey k;
        CV_ASSIGN(k.ns, read_string(src));
        CV_ASSIGN(k.id, read_string(src));
        keys.push_back(std::move(k));
    }
    return keys;
}

Result<std::vector<ManifestEntry>> read_manifest(const std::string& path) {
    CV_ASSIGN(auto file, FileSource::open(path, 8192));
    char magic[4];
    CV_TRY(file->read(magic, sizeof magic));
    if (std::memcmp(magic, kAnnMagic, 3) != 0 || magic[3] < '1' || magic[3] > '4') {
        return CorvastaError::invalid_format("invalid ANN manifest");
    }
    const int version = magic[3] - '0';
    // From version 4 on the rest is checksummed.
    std::optional<CheckedSource> checked;
    if (version >= 4) checked.emplace(*file, std::span(reinterpret_cast<const std::uint8_t*>(magic), 4), 4, path);
    ByteSource* src = checked ? static_cast<ByteSource*>(&*checked) : file.get();
    CV_ASSIGN(const std::uint32_t count, read_u32(*src));
    if (count > src->remaining() / 22) return CorvastaError::unexpected_eof();
    std::vector<ManifestEntry> out;
    out.reserve(count);
    for (std::uint32_t i = 0; i < count; ++i) {
        ManifestEntry e;
        CV_ASSIGN(const std::uint8_t has_ns, read_u8(*src));
        if (has_ns != 0) {
            CV_ASSIGN(e.ns, read_string(*src));
        }
        CV_ASSIGN(e.name, read_string(*src));
        CV_ASSIGN(e.point_count, read_u64(*src));
        CV_ASSIGN(e.signature, read_u64(*src));
        if (version == 2) {
            CV_ASSIGN(auto keys, read_keys(*src));
            e.segments.push_back(std::move(keys));
            e.has_segments = true;
        } else if (version >= 3) {
            CV_ASSIGN(const std::uint32_t segments, read_u32(*src));
            if (segments > src->remaining() / 8) return CorvastaError::unexpected_eof();
            for (std::uint32_t s = 0; s < segments; ++s) {
                CV_ASSIGN(auto keys, read_keys(*src));
                e.segments.push_back(std::move(keys));
                if (version >= 4) {
                    DumpSums sum;
                    CV_ASSIGN(sum.graph, read_u32(*src));
                    CV_ASSIGN(sum.data, read_u32(*src));
                    e.sums.push_back(sum);
                }
            }
            e.has_segments = true;
        }
        out.push_back(std::move(e));
    }
    if (checked && !checked->at_end()) return CorvastaError::invalid_format("invalid ANN manifest");
    return out;
}

// Maps manifest keys to the entries of a group (whose items are in key order). Keys saved in
// key order are matched in one pass; others are looked up. The cursor only moves forward, so
// keys in any order (points appended one by one) cost one pass plus a lookup each.
bool resolve_keys(const std::vector<RecordKey>& keys, const AnnItems& group, const RecordMap& records,
                  std::vector<const RecordEntry*>& out) {
    out.clear();
    out.reserve(keys.size());
    std::size_t cursor = 0;
    for (const auto& k : keys) {
        while (cursor < group.size() && group[cursor].first->first < k) ++cursor;
        if (cursor < group.size() && group[cursor].first->first == k) {
            out.push_back(group[cursor++].first);
            continue;
        }
        auto it = records.find(k.view());
        if (it == records.end()) return false;
        out.push_back(&*it);
    }
    return true;
}

// Whether every point of a graph holds its record's current vector (point p being the record
// of keys[p]) as the graph stores it: a crash can leave dumps of older vectors under the same
// keys.
bool points_hold_their_records(const hnsw::Graph& graph, const std::vector<const RecordEntry*>& keys,
                               const VectorArena& vectors, const std::string& vector_name) {
    for (std::uint32_t p = 0; p < keys.size(); ++p) {
        const NamedVectors& named = keys[p]->second.vectors();
        std::span<const float> v = vectors.vector_of(keys[p]);
        if (!vector_name.empty()) {
            auto it = named.find(vector_name);
            if (it == named.end()) return false;
            v = it->second;
        }
        if (!graph.stores(p, v)) return false;
    }
    return true;
}

struct ExpectedGroup {
    std::optional<std::string> ns;
    std::string name;
    const AnnItems* items;
};

// The global entry of a namespace entry's vector name when the two hold the same points in
// the same segments (the namespace then shares the global index).
const ManifestEntry* shared_global_entry(const std::vector<ManifestEntry>& manifest, const ManifestEntry& e,
                                         const std::vector<std::vector<RecordKey>>& segments) {
    if (!e.ns) return nullptr;
    for (const auto& g : manifest) {
        if (!g.ns && g.name == e.name) {
            return g.point_count == e.point_count && g.segments == segments ? &g : nullptr;
        }
    }
    return nullptr;
}

// Whether the two files of the dump `name` are the ones the manifest entry saved (an entry
// of a version without checksums takes them as they are). `read`, when given, holds the sums
// a load took as it read the files, which are then not read again.
Status check_dump_sums(const std::string& dir, const std::string& name, const ManifestEntry& e, std::size_t i,
                       const hnsw::Graph::FileSums* read = nullptr) {
    if (e.sums.empty()) return {};
    if (i >= e.sums.size()) return CorvastaError::invalid_format("invalid ANN manifest");
    for (const DumpPart part : {DumpPart::Graph, DumpPart::Data}) {
        const std::string file = dump_file_name(name, part);
        std::uint32_t crc = 0;
        if (read) {
            crc = part == DumpPart::Graph ? read->graph : read->data;
        } else {
            CV_ASSIGN(crc, file_crc32c(fs::join(dir, file)));
        }
        if (crc != (part == DumpPart::Graph ? e.sums[i].graph : e.sums[i].data)) {
            return CorvastaError::invalid_format(file + " is not the file its manifest saved (checksum mismatch)");
        }
    }
    return {};
}

// The graph of a dump whose files carry the checksums the manifest entry saved. The load
// checksums the files as it reads them, and the graph is handed out only once the sums match.
// A load that fails is not trusted to have read every byte: the files are checksummed whole
// then, so a file that is not the one saved is named for that ahead of the fault the load met.
Result<std::unique_ptr<hnsw::Graph>> load_checked(const std::string& dir, const std::string& name,
                                                  const ManifestEntry& e, std::size_t i,
                                                  std::optional<hnsw::Space> space) {
    if (e.sums.empty()) return hnsw::Graph::load(dir, name, space);
    hnsw::Graph::FileSums read;
    auto graph = hnsw::Graph::load(dir, name, space, &read);
    CV_TRY(check_dump_sums(dir, name, e, i, graph.ok() ? &read : nullptr));
    return graph;
}

// The graph of segment `i`, and in `used` the dump name it was read from.
Result<std::unique_ptr<hnsw::Graph>> load_segment(const std::string& db_path, const std::string& dir,
                                                  const ManifestEntry& e, std::size_t segments, std::size_t i,
                                                  std::optional<hnsw::Space> space, std::string& used) {
    used = dump_segment_name(ann_basename(db_path, e.ns, e.name), segments, i);
    auto graph = load_checked(dir, used, e, i, space);
    if (!graph.ok() && e.ns && e.ns->empty()) {
        used = dump_segment_name(ann_basename(db_path, e.ns, e.name, true), segments, i);
        graph = load_checked(dir, used, e, i, space);
    }
    return graph;
}

// What a segment loaded from the dump `name` (its files checked against the sums of manifest
// entry `e`) notes of them, so that a save keeps them while the segment is unchanged. Only a
// manifest with sums can vouch for the files.
std::optional<SavedDump> loaded_dump(const std::string& dir, const std::string& name, const ManifestEntry& e,
                                     std::size_t i) {
    if (i >= e.sums.size()) return std::nullopt;
    auto copy = copy_as_it_lies(dir, name);
    if (!copy) return std::nullopt;
    return SavedDump{{std::move(*copy)}, e.sums[i].graph, e.sums[i].data};
}

}  // namespace

struct AnnPreload {
    Result<std::vector<ManifestEntry>> manifest = CorvastaError::invalid_format("ANN manifest not read");
    // Per manifest entry, per segment: the graph, or null where it could not be read. Empty
    // for an entry that was not read ahead (a shared index, or a manifest without segments).
    std::vector<std::vector<std::unique_ptr<hnsw::Graph>>> graphs;
    // Beside each graph, the dump name it was read from.
    std::vector<std::vector<std::string>> names;
};

AnnPreloadPtr preload_ann_files(const std::string& db_path) noexcept {
    try {
        const std::string dir = dump_dir(db_path);
        auto pre = std::make_shared<AnnPreload>();
        pre->manifest = read_manifest(ann_manifest_path(db_path));
        if (!pre->manifest.ok()) return pre;
        const auto& manifest = *pre->manifest;
        pre->graphs.resize(manifest.size());
        pre->names.resize(manifest.size());
        for (std::size_t k = 0; k < manifest.size(); ++k) {
            const ManifestEntry& e = manifest[k];
            if (!e.has_segments || shared_global_entry(manifest, e, e.segments)) continue;
            for (std::size_t i = 0; i < e.segments.size(); ++i) {
                std::string used;
                auto graph = load_segment(db_path, dir, e, e.segments.size(), i, std::nullopt, used);
                pre->graphs[k].push_back(graph.ok() ? std::move(*graph) : nullptr);
                pre->names[k].push_back(std::move(used));
            }
        }
        return pre;
    } catch (...) {
        return nullptr;  // out of memory: the load reads the files itself
    }
}

namespace {

std::string scope_text(const std::optional<std::string>& ns, const std::string& name) {
    std::string out = ns ? "namespace '" + *ns + "'" : std::string("all namespaces");
    return out + (name.empty() ? ", default vector" : ", vector '" + name + "'");
}

}  // namespace

std::optional<AnnCatalog> load_ann_from_disk(const std::string& db_path, const RecordMap& records,
                                             const VectorArena& vectors, DistanceMetric metric, AnnPreloadPtr preload, std::string* why) {
    const auto fail = [why](std::string reason) -> std::optional<AnnCatalog> {
        if (why) *why = std::move(reason);
        return std::nullopt;
    };
    const std::string dir = dump_dir(db_path);
    auto manifest = preload ? std::move(preload->manifest) : read_manifest(ann_manifest_path(db_path));
    if (!manifest.ok()) {
        return fail(fs::exists(ann_manifest_path(db_path))
                        ? "the manifest " + ann_manifest_path(db_path) + " cannot be read: " + manifest.error().to_string()
                        : "no manifest " + ann_manifest_path(db_path));
    }

    const AnnGroups groups = ann_groups(records, vectors);
    std::vector<ExpectedGroup> expected;
    for (const auto& [name, items] : groups.global) {
        if (items.size() >= kMinAnnGroup) expected.push_back({std::nullopt, name, &items});
    }
    for (const auto& [ns, names] : groups.namespaced) {
        for (const auto& [name, items] : names) {
            if (items.size() >= kMinAnnGroup) expected.push_back({ns, name, &items});
        }
    }
    if (expected.size() != manifest->size()) {
        return fail("the manifest lists " + std::to_string(manifest->size()) + " indexes, the records need " +
                    std::to_string(expected.size()));
    }

    const hnsw::Space space = hnsw::space_for_metric(metric);
    AnnCatalog catalog;
    for (const auto& g : expected) {
        auto found = std::find_if(manifest->begin(), manifest->end(),
                                  [&](const ManifestEntry& m) { return m.ns == g.ns && m.name == g.name; });
        if (found == manifest->end()) return fail("the manifest has no index for " + scope_text(g.ns, g.name));
        std::vector<RecordKeyView> views;
        views.reserve(g.items->size());
        for (const auto& [e, v] : *g.items) views.push_back(e->first.view());
        if (found->point_count != g.items->size() || found->signature != record_key_signature(std::move(views))) {
            return fail("the index for " + scope_text(g.ns, g.name) + " was saved for other records (" +
                        std::to_string(found->point_count) + " points, the records have " +
                        std::to_string(g.items->size()) + ")");
        }
        // A manifest without segments (the oldest version) saved one segment in key order.
        std::vector<std::vector<RecordKey>> one_segment;
        if (!found->has_segments) {
            std::vector<RecordKey> keys;
            keys.reserve(g.items->size());
            for (const auto& [e, v] : *g.items) keys.push_back(e->first);
            one_segment.push_back(std::move(keys));
        }
        const auto& segments = found->has_segments ? found->segments : one_segment;
        std::uint64_t total = 0;
        for (const auto& s : segments) total += s.size();
        if (total != found->point_count) {
            return fail("the segments of the index for " + scope_text(g.ns, g.name) + " do not add up to its points");
        }

        // The only namespace of a vector name saved with the same points as the global
        // index shares it. Its own names of the dumps, when they are the global ones' files,
        // are kept too.
        if (auto shared = catalog.global.find(g.name);
            shared != catalog.global.end() && shared_global_entry(*manifest, *found, segments)) {
            auto& shared_segments = shared->second->segments;
            for (std::size_t i = 0; i < shared_segments.size(); ++i) {
                auto& saved = shared_segments[i].saved;
                if (!saved || saved->copies.empty()) continue;
                auto own = copy_as_it_lies(
                    dir, dump_segment_name(ann_basename(db_path, found->ns, found->name), segments.size(), i));
                if (own && own->graph == saved->copies.front().graph && own->data == saved->copies.front().data) {
                    saved->copies.push_back(std::move(*own));
                }
            }
            catalog.namespaced[*g.ns].emplace(g.name, shared->second);
            continue;
        }

        auto idx = std::make_shared<AnnIndex>();
        const auto entry_no = static_cast<std::size_t>(found - manifest->begin());
        auto* read_ahead = preload ? &preload->graphs[entry_no] : nullptr;
        if (read_ahead && read_ahead->size() != segments.size()) read_ahead = nullptr;
        for (std::size_t i = 0; i < segments.size(); ++i) {
            std::string used;
            Result<std::unique_ptr<hnsw::Graph>> graph = std::unique_ptr<hnsw::Graph>();
            if (read_ahead) {
                graph = Result<std::unique_ptr<hnsw::Graph>>(std::move((*read_ahead)[i]));
                used = preload->names[entry_no][i];
            } else {
                graph = load_segment(db_path, dir, *found, segments.size(), i, space, used);
            }
            const std::string file = dump_file_name(
                dump_segment_name(ann_basename(db_path, found->ns, found->name), segments.size(), i), DumpPart::Graph);
            if (!graph.ok()) return fail("graph " + file + " cannot be read: " + graph.error().to_string());
            if (!*graph) return fail("graph " + file + " cannot be read");
            if ((*graph)->space() != space || (*graph)->size() != segments[i].size()) {
                return fail("graph " + file + " holds another space or point count than its manifest entry");
            }
            AnnSegment seg;
            seg.metric = metric.tag();
            seg.graph = std::move(*graph);
            if (!resolve_keys(segments[i], *g.items, records, seg.keys)) {
                return fail("graph " + file + " names records that do not exist");
            }
            if (!points_hold_their_records(*seg.graph, seg.keys, vectors, g.name)) {
                return fail("graph " + file + " holds vectors that differ from the records'");
            }
            seg.saved = loaded_dump(dir, used, *found, i);
            idx->segments.push_back(std::move(seg));
        }
        if (g.ns) {
            catalog.namespaced[*g.ns].emplace(g.name, std::move(idx));
        } else {
            catalog.global.emplace(g.name, std::move(idx));
        }
    }
    return catalog;
}

std::vector<std::string> ann_files_in_manifest(const std::string& db_path) {
    auto manifest = read_manifest(ann_manifest_path(db_path));
    if (!manifest.ok()) return {};
    const std::string dir = dump_dir(db_path);
    std::vector<std::string> out;
    for (const ManifestEntry& e : *manifest) {
        const std::size_t segments = e.has_segments ? e.segments.size() : 1;
        for (std::size_t i = 0; i < segments; ++i) {
            std::string base = dump_segment_name(ann_basename(db_path, e.ns, e.name), segments, i);
            if (e.ns && e.ns->empty() && !fs::exists(fs::join(dir, dump_file_name(base, DumpPart::Graph)))) {
                base = dump_segment_name(ann_basename(db_path, e.ns, e.name, true), segments, i);
            }
            out.push_back(dump_file_name(base, DumpPart::Graph));
            out.push_back(dump_file_name(base, DumpPart::Data));
        }
    }
    return out;
}

}  // namespace corvasta
