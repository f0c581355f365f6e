// Writes a small seed corpus for every fuzz target, using the database's own writers, so
// that fuzzing starts from valid files: corvasta_fuzz_seeds <dir> fills <dir>/<target>/.
#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "index/ann_catalog.h"
#include "index/ann_persist.h"
#include "index/hnsw_graph.h"
#include "index/payload_index.h"
#include "index/sparse_index.h"
#include "index/vector_arena.h"
#include "quant/quantized_index.h"
#include "quant/two_bit.h"
#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "storage/encoding.h"
#include "storage/snapshot.h"
#include "storage/wal.h"

using namespace corvasta;
namespace stdfs = std::filesystem;

namespace {

// main() sets both strings before it calls a writer. seed() puts its output under out_root, while
// the writers reuse fixed file names under work, so they have to run one after another and read a
// file back before the next one overwrites it.
std::string out_root;
std::string work;  // a scratch directory for the writers that need files

// Ends the run with exit code 1 at the first failed status. Seeds written up to then stay in the
// output directory, so a failed run can leave a partial corpus.
void ok(const Status& s, const char* what) {
    if (!s.ok()) {
        std::fprintf(stderr, "make_seeds: %s: %s\n", what, s.error().to_string().c_str());
        std::exit(1);
    }
}

[[noreturn]] void fail(const std::string& what) {
    std::fprintf(stderr, "make_seeds: %s\n", what.c_str());
    std::exit(1);
}

// A file as its writer sealed it must come out of its resealer unchanged: otherwise the
// resealer does not follow the writer's layout.
void check_resealed(const std::string& what, const std::vector<std::uint8_t>& bytes,
                    const std::vector<std::uint8_t>& resealed) {
    // Whole vectors are compared, so a resealer that changes the length fails here as well as one
    // that changes a byte.
    if (resealed != bytes) fail("resealing changes " + what + " as its writer sealed it");
}

// Creates the target's directory when needed and replaces a seed of the same name. For the targets
// in the set, the bytes must pass the reseal check before anything is written.
void seed(const std::string& target, const std::string& name, const std::vector<std::uint8_t>& bytes) {
    // The seeds of these targets are whole files of a format with checksums (the log's and the
    // manifest's are checked where they are written).
    static const std::set<std::string> sealed{"snapshot", "sparse_index", "payload_index", "vector_arena",
                                              "quant_params"};
    // reseal() picks the layout from the leading bytes, so this works only for seeds stored
    // without a prefix. The quantizer seeds without a trailing checksum pass through here too and
    // must come back unchanged.
    if (sealed.count(target)) check_resealed(target + "/" + name, bytes, fuzz::reseal(bytes));
    const stdfs::path dir = stdfs::path(out_root) / target;
    stdfs::create_directories(dir);
    fuzz::write_file((dir / name).string(), bytes);
}

void seed_file(const std::string& target, const std::string& name, const std::string& path) {
    seed(target, name, fuzz::read_file(path));
}

// Takes the head by value so that callers can give the selector bytes as a brace list. The body is
// copied behind them.
std::vector<std::uint8_t> prefixed(std::vector<std::uint8_t> head, std::span<const std::uint8_t> body) {
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

// The vector arena in the second version's layout: no snapshot id, no byte count of the keys.
std::vector<std::uint8_t> arena_v2(const fuzz::Held& held) {
    VectorSink file;
    const auto magic = std::span(reinterpret_cast<const std::uint8_t*>(kArenaMagicV2), sizeof kArenaMagicV2);
    ok(file.write(magic.data(), magic.size()), "vector arena v2");
    CheckedSink sink(file, magic);
    ok(write_u32(sink, static_cast<std::uint32_t>(held.arena.dimension())), "vector arena v2");
    ok(write_u64(sink, held.arena.rows()), "vector arena v2");
    // All keys come first and all vectors after them, both in arena row order. Only the position
    // ties a vector to its key, so the two loops must walk the rows alike.
    for (std::size_t r = 0; r < held.arena.rows(); ++r) {
        ok(write_string(sink, held.arena.entry(r)->first.ns), "vector arena v2");
        ok(write_string(sink, held.arena.entry(r)->first.id), "vector arena v2");
    }
    for (std::size_t r = 0; r < held.arena.rows(); ++r) {
        ok(write_f32_values(sink, {held.arena.row(r), held.arena.dimension()}), "vector arena v2");
    }
    // The checked stream has to be finished before take(), or the seed would lack its end.
    ok(sink.finish(), "vector arena v2");
    std::vector<std::uint8_t> bytes = file.take();
    const std::string path = work + "/seed-v2.col.vector";
    fuzz::write_file(path, bytes);
    // This layout is written by hand here, so the arena's own reader has to accept it against the
    // same records before it becomes a seed.
    if (!held.arena.matches_sidecar(path, held.records).ok()) fail("the second version's arena seed does not match");
    return bytes;
}

void snapshots() {
    const DistanceMetric metrics[] = {DistanceMetric::Kind::Cosine, DistanceMetric::Kind::Euclidean,
                                      DistanceMetric::Kind::DotProduct, DistanceMetric::Kind::Manhattan};
    for (const DistanceMetric m : metrics) {
        VectorSink sink;
        const auto held = fuzz::small_records();
        // vector_of() returns a function that points back into the Held, so held must outlive the
        // write.
        ok(write_to(sink, fuzz::kSmallDimension, m, held->records, held->vector_of()), "snapshot");
        seed("snapshot", "small-" + std::string(m.name()), sink.take());
    }
    VectorSink empty;
    // The vector lookup can stay empty because there is no record whose vector it could be asked
    // for.
    ok(write_to(empty, 2, DistanceMetric(), RecordMap{}, {}), "empty snapshot");
    seed("snapshot", "empty", empty.take());

    // A snapshot of several blocks (too large for a seed): resealed as written, and a block
    // checksum past the first one put back when it was damaged.
    std::vector<Record> many;
    for (int i = 0; i < 4000; ++i) {
        Record r;
        r.id = "r" + std::to_string(i);
        // Eight floats take 32 bytes, so the 4000 records bring 128,000 bytes of vector values
        // before ids and the rest are counted. The length check further down fails if that ever
        // stops filling three blocks.
        r.vector.assign(8, static_cast<float>(i));
        many.push_back(std::move(r));
    }
    const auto big = fuzz::hold(std::move(many), 8);
    VectorSink sink;
    ok(write_to(sink, 8, DistanceMetric(), big->records, big->vector_of()), "large snapshot");
    const std::vector<std::uint8_t> bytes = sink.take();
    if (bytes.size() < 3 * kCheckedBlock) fail("the large snapshot is not several blocks long");
    check_resealed("a snapshot of several blocks", bytes, fuzz::reseal(bytes));
    std::vector<std::uint8_t> damaged = bytes;
    // The checked stream starts at offset 6 and each full block is followed by a 4-byte checksum.
    // Two such pairs end at 6 + 2 * (kCheckedBlock + 4), and one less is the last byte of the
    // second checksum. XOR with a nonzero value is certain to change it.
    damaged[6 + 2 * (kCheckedBlock + 4) - 1] ^= 0x5a;  // the second block's checksum
    // Only a checksum was damaged, not the contents it covers, so resealing must give back exactly
    // the original bytes.
    check_resealed("a snapshot with a damaged block checksum", bytes, fuzz::reseal(damaged));
}

void encodings() {
    const std::vector<Record> records = fuzz::small_record_list();
    // The seeds for single parts of a record are all taken from the first one, so
    // small_record_list() has to keep a record there that fills those parts, including a "tags"
    // metadata entry, which is looked up without a check.
    const Record& rich = records.front();
    // The parameter byte the record decoder reads as version 7, dimension kSmallDimension.
    std::uint8_t record_param = 0;
    for (unsigned p = 0; p < 256; ++p) {
        // The search stops at 34: 34 % 9 is 7, and 34 >> 4 is 2, which gives dimension 1 + 2 = 3.
        // The earlier values with remainder 7 (7, 16 and 25) give dimensions 1, 2 and 2.
        if (p % 9 == 7 && 1 + (p >> 4) % 4 == fuzz::kSmallDimension) {
            record_param = static_cast<std::uint8_t>(p);
            break;
        }
    }
    // Each seed of this target is two bytes, the decoder's number and its parameter, followed by
    // what the matching writer produced. The numbers passed below must therefore agree with the
    // target's own choice of decoder.
    const auto one = [&](const char* name, std::uint8_t which, std::uint8_t param, auto write) {
        VectorSink sink;
        ok(write(sink), name);
        seed("encoding", name, prefixed({which, param}, sink.bytes()));
    };
    for (const Record& r : records) {
        one(("record-" + r.id).c_str(), 15, record_param, [&](ByteSink& s) { return write_record(s, r); });
    }
    // The accented letter takes two bytes in UTF-8, so this string has five characters but six
    // bytes, and a length counted in characters would be wrong.
    one("string", 6, 0, [](ByteSink& s) { return write_string(s, "h\xc3\xa9llo"); });
    one("f32-values", 7, 3, [&](ByteSink& s) { return write_f32_values(s, rich.vector); });
    one("metadata-value", 8, 0,
        [&](ByteSink& s) { return write_metadata_value(s, rich.metadata.find("tags")->second); });
    one("metadata-map", 9, 0, [&](ByteSink& s) { return write_metadata_map(s, rich.metadata); });
    one("sparse", 10, 0, [&](ByteSink& s) { return write_sparse_vector(s, rich.sparse); });
    one("named", 11, fuzz::kSmallDimension, [&](ByteSink& s) { return write_named_vectors(s, rich.vectors); });
    one("multi", 12, 0, [&](ByteSink& s) { return write_multi_vectors(s, rich.multi_vectors); });
    one("expiry", 13, 0, [&](ByteSink& s) { return write_expiry(s, rich.expires_at); });
}

void wal() {
    WalBatch batch;
    for (const Record& r : fuzz::small_record_list()) batch.push_back(WalUpsert{r});
    MetadataMap change;
    change.emplace("colour", MetadataValue::string("green"));
    batch.push_back(WalUpdateMetadata{"", "a", change});
    // The expiry is set and then given as nullopt, so the payload holds both forms of the optional
    // value.
    batch.push_back(WalSetTtl{"", "b", 4102444800.0});
    batch.push_back(WalSetTtl{"", "b", std::nullopt});
    batch.push_back(WalDelete{"other", "c"});
    std::vector<std::uint8_t> payload;
    ok(encode_wal_payload(batch, payload), "wal payload");
    // The first byte picks the dimension: 1 + byte % 4.
    const std::uint8_t dim_byte = static_cast<std::uint8_t>(fuzz::kSmallDimension - 1);
    seed("wal", "payload", prefixed({dim_byte}, payload));

    const std::string path = work + "/seed.wal";
    {
        // The inner scope destroys the writer before the log is read back.
        auto writer = WalWriter::open(path);
        ok(writer.status(), "wal open");
        ok((*writer)->append(payload, false), "wal append");
        // A second, shorter batch gives the log more than one frame, so the reseal check also has
        // to find its way from one frame to the next.
        std::vector<std::uint8_t> small;
        ok(encode_wal_payload(WalBatch{WalDelete{"", "a"}}, small), "wal payload");
        ok((*writer)->append(small, false), "wal append");
        ok((*writer)->flush(), "wal flush");
    }
    const std::vector<std::uint8_t> log = fuzz::read_file(path);
    // Checked before the dimension byte goes in front, because the layout is recognised by the
    // leading bytes. That is also why "wal" is not in the set in seed().
    check_resealed("the log", log, fuzz::reseal(log));
    seed("wal", "log", prefixed({dim_byte}, log));
}

void hnsw_dumps() {
    const hnsw::Space spaces[] = {hnsw::Space::Cosine, hnsw::Space::L2, hnsw::Space::InnerProduct, hnsw::Space::L1};
    for (const hnsw::Space space : spaces) {
        hnsw::GraphParams params;
        params.max_connections = 4;
        params.ef_construction = 16;
        params.space = space;
        auto graph = hnsw::Graph::create(params);
        ok(graph.status(), "graph");
        for (int i = 0; i < 12; ++i) {
            // The third component grows with i, so all twelve vectors differ: i = 7 gives (0, 1,
            // 3.5). None is the zero vector, which has no direction for the cosine space; i = 0
            // gives (-2, 0, 0).
            const float v[3] = {static_cast<float>(i % 5) - 2.0f, static_cast<float>(i % 3), 0.5f * i};
            ok((*graph)->add(v), "graph add");
        }
        ok((*graph)->dump(work, "seed"), "graph dump");
        // Each space dumps to the same two file names, so the pair is joined into one seed before
        // the next round overwrites it.
        seed("hnsw_dump", std::string(hnsw::space_name(space)),
             fuzz::join_two(fuzz::read_file(work + "/seed.hnsw.graph"), fuzz::read_file(work + "/seed.hnsw.data")));
    }
}

// The sparse index of `records` in the second version, whose postings name their documents
// by key (the writer of the current version is the index's own).
std::vector<std::uint8_t> keyed_sparse_index(const RecordMap& records) {
    // The index is built only for its figures: document count, average length and document
    // lengths. The postings are gathered from the records themselves, since this version spells
    // out keys in them.
    SparseIndex index;
    index.rebuild(records);
    // The map keeps the terms sorted, so they are written in ascending order. The keys are
    // pointers into `records`, which must stay unchanged until the writing is done.
    std::map<std::string, std::vector<std::pair<const RecordKey*, float>>> lists;
    std::vector<const RecordEntry*> documents;
    for (const auto& entry : records) {
        for (const auto& [term, w] : entry.second.sparse()) {
            // Weights that the index would not take are left out here too, so that the lists agree
            // with the counts and lengths taken from it.
            if (indexed_weight(w)) lists[term].emplace_back(&entry.first, w);
        }
        if (index.length_of(entry.first.view()) > 0.0f) documents.push_back(&entry);
    }
    VectorSink file;
    ok(file.write(kSparseMagicV2, sizeof kSparseMagicV2), "sparse v2");
    CheckedSink sink(file, std::span(reinterpret_cast<const std::uint8_t*>(kSparseMagicV2), sizeof kSparseMagicV2));
    ok(write_u64(sink, index.document_count()), "sparse v2");
    ok(write_f32(sink, index.average_length()), "sparse v2");
    ok(write_u64(sink, documents.size()), "sparse v2");
    for (const RecordEntry* e : documents) {
        ok(write_string(sink, e->first.ns), "sparse v2");
        ok(write_string(sink, e->first.id), "sparse v2");
        ok(write_f32(sink, index.length_of(e->first.view())), "sparse v2");
    }
    ok(write_u64(sink, lists.size()), "sparse v2");
    for (const auto& [term, list] : lists) {
        ok(write_string(sink, term), "sparse v2");
        ok(write_len(sink, list.size()), "sparse v2");
        for (const auto& [key, w] : list) {
            ok(write_string(sink, key->ns), "sparse v2");
            ok(write_string(sink, key->id), "sparse v2");
            ok(write_f32(sink, w), "sparse v2");
        }
    }
    ok(sink.finish(), "sparse v2");
    return file.take();
}

void sidecars() {
    const auto held = fuzz::small_records();
    const RecordMap& records = held->records;
    const std::string sparse_path = work + "/seed.sparse";
    SparseIndex sparse;
    sparse.rebuild(records);
    ok(sparse.persist(sparse_path, true), "sparse");
    seed_file("sparse_index", "small", sparse_path);
    const std::vector<std::uint8_t> keyed = keyed_sparse_index(records);
    fuzz::write_file(sparse_path, keyed);
    auto keyed_back = SparseIndex::load(sparse_path);
    // Loading alone is not enough: the index read back must also describe the very records it was
    // made from.
    if (!keyed_back.ok() || !keyed_back->describes(records)) fail("the second version's seed does not load");
    seed("sparse_index", "small-v2", keyed);

    const std::string pidx_path = work + "/seed.pidx";
    PayloadIndexes payload;
    payload.create("colour", PayloadIndexType::Keyword, records);
    payload.create("price", PayloadIndexType::Numeric, records);
    ok(payload.persist(pidx_path), "payload indexes");
    seed_file("payload_index", "two", pidx_path);

    const std::string arena_path = work + "/seed.col.vector";
    ok(held->arena.persist(arena_path), "vector arena");
    seed_file("vector_arena", "small", arena_path);
    // The same arena is saved again, this time naming the snapshot id the fuzz support code
    // defines. The untied file at this path is already in the corpus by then.
    ok(held->arena.persist(arena_path, fuzz::kArenaSnapshotId), "vector arena");
    seed_file("vector_arena", "small-tied", arena_path);
    seed("vector_arena", "small-v2", arena_v2(*held));
}

void ann_manifest() {
    const auto held = fuzz::ann_records();
    AnnCatalog catalog;
    rebuild_ann(catalog, held->records, held->arena, fuzz::kAnnMetric, IndexConfig{});
    const std::string db = fuzz::ann_db_path(work);
    // This leaves the graph and data dumps beside the manifest. They must still be there for the
    // reseal checks below, which take the recorded checksums from those files.
    ok(persist_ann_to_disk(db, catalog), "ann");
    const std::vector<std::uint8_t> manifest = fuzz::read_file(ann_manifest_path(db));
    check_resealed("the ANN manifest", manifest, fuzz::reseal_ann_manifest(manifest, db));
    // The recorded checksums are found again: one of them damaged is put back.
    std::vector<std::uint8_t> damaged = fuzz::stream_contents(manifest, 4);
    damaged[damaged.size() - 1] ^= 0x01;  // the last segment's data-file checksum
    std::vector<std::uint8_t> resealed = manifest;
    // Writing the contents back also reseals the blocks, so the block checksums are valid again
    // and only the recorded dump checksum is wrong. Resealing blocks alone could not repair that.
    fuzz::put_stream_contents(resealed, 4, damaged);
    // Without this test, a damaged byte that never reached the manifest would let the next check
    // pass without proving anything.
    if (resealed == manifest) fail("damaging the ANN manifest's contents changed nothing");
    check_resealed("an ANN manifest with a damaged dump checksum", manifest, fuzz::reseal_ann_manifest(resealed, db));
    seed("ann_manifest", "saved", manifest);
}

void quant_params() {
    const auto held = fuzz::ann_records();
    std::vector<const float*> vectors;
    // These pointers lead into the arena's rows, so `held` has to live until the indexes are
    // built.
    for (const auto& e : held->records) vectors.push_back(held->arena.vector_of(&e).data());
    const QuantizationConfig configs[] = {QuantizationConfig::scalar(), QuantizationConfig::binary(3),
                                          QuantizationConfig::product(2, 4, 2)};
    for (const QuantizationConfig& config : configs) {
        const auto index = quant::QuantizedIndex::build(vectors, fuzz::kAnnDimension, config);
        const std::string name(quantization_method_name(config.method));
        seed("quant_params", name, index.params_bytes());
        // Each parameter set is stored bare and with its trailing checksum, so the corpus covers
        // both forms of the file.
        seed("quant_params", name + "-sealed", seal(index.params_bytes()));
    }
    const auto small = fuzz::small_records();
    std::vector<const TokenVectors*> rows;
    for (const auto& [key, record] : small->records) {
        for (const auto& [space, tokens] : record.multi_vectors()) {
            // Records without tokens are skipped, and an empty list stops the run below. Together
            // these make both front() calls valid where the token dimension is read from the first
            // row's first token.
            if (!tokens.empty()) rows.push_back(&tokens);
        }
    }
    if (rows.empty()) {
        std::fprintf(stderr, "make_seeds: the small records hold no tokens\n");
        std::exit(1);
    }
    const auto two_bit = quant::MultiVectorQuantizedIndex::build(rows, rows.front()->front().size(), 4);
    seed("quant_params", "two_bit", two_bit.params_bytes());
    seed("quant_params", "two_bit-sealed", seal(two_bit.params_bytes()));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <seed directory>\n", argv[0]);
        return 2;
    }
    out_root = argv[1];
    work = fuzz::scratch_dir();
    snapshots();
    encodings();
    wal();
    hnsw_dumps();
    sidecars();
    ann_manifest();
    quant_params();
    return 0;
}
