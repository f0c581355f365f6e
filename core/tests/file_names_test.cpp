// The names of a database's files: what each name maker gives, how a directory entry is read
// back, and which database of a directory each entry belongs to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "storage/file_names.h"

namespace corvasta {
namespace {

// Pins the file naming scheme of a database from both directions. Literal directory entries and
// names built by the path makers go through the same parser, dump names are also put to the
// predicates that recognise them, and a made-up listing is divided among the databases in it.
// Expected names are spelled out as text, so a change to a name on disk shows up here even if
// maker and parser change together. The tests share no state and can run in any order.
struct ParseCase {
    const char* entry;
    std::optional<FileKind> kind;  // nothing: not a file of "a.vdb"
    // Compared for each row that parses, so a row that leaves it out expects an empty detail.
    const char* detail = "";       // the dump base name or the space
};

TEST(FileNamesTest, EachEntryIsReadAsOneKindOfFile) {
    // Rows are independent of each other. In a dump name the two fields after ".ann." are hex, two
    // lower-case digits per byte, or a marker: "6e.5f.s12" is "n", then "_", then segment 12. A
    // literal underscore is written 5f, which keeps it apart from the bare "_" marker. An unknown
    // ending after "a.vdb." gives Other, while "a.vdbx" gives nothing because no dot follows the
    // database name.
    const ParseCase cases[] = {
        {"a.vdb", FileKind::Snapshot},
        {"a.vdb.wal", FileKind::Log},
        {"a.vdb.lock", FileKind::Lock},
        {"a.vdb.lock.intent", FileKind::LockIntent},
        {"a.vdb.tmp", FileKind::Temporary},
        {"a.vdb.ann", FileKind::AnnManifest},
        {"a.vdb.sparse", FileKind::SparseIndex},
        {"a.vdb.col.vector", FileKind::VectorArena},
        {"a.vdb.pidx", FileKind::PayloadDefinitions},
        {"a.vdb.quant", FileKind::Quantizer},
        {"a.vdb.quant~", FileKind::Temporary},
        {"a.vdb.mvquant.s", FileKind::MultiVectorQuantizer, "s"},
        // A space name is any text: these are quantizers, not a temporary file or a database.
        {"a.vdb.mvquant.x.tmp", FileKind::MultiVectorQuantizer, "x.tmp"},
        {"a.vdb.mvquant.x.vdb", FileKind::MultiVectorQuantizer, "x.vdb"},
        {"a.vdb.mvquant.", FileKind::Other},
        {"a.vdb.mvquant~s", FileKind::Temporary},
        {"a.vdb.ann.tmp", FileKind::Temporary},
        {"a.vdb.sparse.tmp", FileKind::Temporary},
        {"a.vdb.ann._._.hnsw.graph", FileKind::Graph, "a.vdb.ann._._"},
        {"a.vdb.ann.-.74.hnsw.data", FileKind::Graph, "a.vdb.ann.-.74"},
        {"a.vdb.ann.6e.5f.s12.hnsw.graph", FileKind::Graph, "a.vdb.ann.6e.5f.s12"},
        // Not the dump grammar: odd or upper-case hex, "-" as a vector name, an empty segment.
        {"a.vdb.ann.6.5f.hnsw.graph", FileKind::Other},
        {"a.vdb.ann.6E.5f.hnsw.graph", FileKind::Other},
        {"a.vdb.ann._.-.hnsw.graph", FileKind::Other},
        {"a.vdb.ann._._.s.hnsw.graph", FileKind::Other},
        {"a.vdb.ann._._.hnsw.index", FileKind::Other},
        {"a.vdb.x.vdb", FileKind::Other},
        {"a.vdb.notes", FileKind::Other},
        {"a.vdbx", std::nullopt},
        {"b.vdb.wal", std::nullopt},
        {"a.vd", std::nullopt},
    };
    for (const ParseCase& c : cases) {
        const auto parsed = parse_file_name("a.vdb", c.entry);
        // Stops the test on a mismatch, so once parsed is known to hold a value, c.kind does too
        // and can be dereferenced below.
        ASSERT_EQ(parsed.has_value(), c.kind.has_value()) << c.entry;
        if (!parsed) continue;
        EXPECT_EQ(file_kind_name(parsed->kind), file_kind_name(*c.kind)) << c.entry;
        // A graph entry carries its detail in dump; the other kinds are checked through space.
        const std::string_view detail = parsed->kind == FileKind::Graph ? parsed->dump : parsed->space;
        EXPECT_EQ(detail, c.detail) << c.entry;
    }
}

TEST(FileNamesTest, EveryNameMadeIsReadBackAsItsKind) {
    // The makers keep the directory in front of the name, whereas the parser takes a bare
    // directory entry.
    const std::string path = "dir/a.vdb";
    const std::pair<std::string, FileKind> made[] = {
        {wal_path(path), FileKind::Log},
        {lock_path(path), FileKind::Lock},
        {lock_intent_path(path), FileKind::LockIntent},
        {temporary_path(path), FileKind::Temporary},
        {ann_manifest_path(path), FileKind::AnnManifest},
        {sparse_index_path(path), FileKind::SparseIndex},
        {payload_index_path(path), FileKind::PayloadDefinitions},
        {vector_arena_path(path), FileKind::VectorArena},
        {quantization_params_path(path), FileKind::Quantizer},
        {quantization_params_tmp_path(path), FileKind::Temporary},
        {multi_vector_quantization_params_path(path, "s p"), FileKind::MultiVectorQuantizer},
        {multi_vector_quantization_params_tmp_path(path, "s p"), FileKind::Temporary},
        {temporary_path(sparse_index_path(path)), FileKind::Temporary},
    };
    for (const auto& [name, kind] : made) {
        // Must hold before the cut below: substr(4) drops exactly "dir/", turning "dir/a.vdb.wal"
        // into "a.vdb.wal".
        ASSERT_EQ(name.rfind("dir/", 0), 0u) << name;
        const auto parsed = parse_file_name("a.vdb", std::string_view(name).substr(4));
        ASSERT_TRUE(parsed) << name;
        EXPECT_EQ(file_kind_name(parsed->kind), file_kind_name(kind)) << name;
    }
    // The loop compares kinds only; this checks that a space name containing a blank comes back
    // whole.
    EXPECT_EQ(parse_file_name("a.vdb", "a.vdb.mvquant.s p")->space, "s p");
    // The fixed sidecar list leaves out both lock files, so code that walks it does not touch
    // them.
    for (const std::string& p : fixed_sidecar_paths(path)) {
        EXPECT_NE(p, lock_path(path));
        EXPECT_NE(p, lock_intent_path(path));
    }

    EXPECT_EQ(vdb_file_name("a.b"), "a.b.vdb");
    EXPECT_EQ(vdb_file_stem("a.b.vdb"), "a.b");
    // The extension is case-sensitive, needs its dot and something before it, and must end the
    // name.
    for (const char* name : {".vdb", "a.VDB", "a.vdbx", "avdb"}) EXPECT_FALSE(has_vdb_extension(name)) << name;
}

TEST(FileNamesTest, DumpNamesFollowTheGrammarAndAreFoundByTheirBase) {
    // The directory is dropped. A missing vector name becomes "_", an empty one "-", and an empty
    // last argument "_".
    EXPECT_EQ(ann_basename("d/a.vdb", std::nullopt, ""), "a.vdb.ann._._");
    EXPECT_EQ(ann_basename("d/a.vdb", std::string(), "t"), "a.vdb.ann.-.74");
    // The legacy form writes an empty vector name as "_", the same as a missing one.
    EXPECT_EQ(ann_basename("d/a.vdb", std::string(), "t", /*legacy=*/true), "a.vdb.ann._.74");
    EXPECT_EQ(ann_basename("d/a.vdb", std::string("n\xff"), ""), "a.vdb.ann.6eff._");
    // With no file name, or one holding the byte ff, the base falls back to "corvasta"; in a
    // vector name that byte is simply hex-encoded.
    EXPECT_EQ(ann_basename("d/", std::nullopt, ""), "corvasta.ann._._");
    EXPECT_EQ(ann_basename("d/bad\xff", std::nullopt, ""), "corvasta.ann._._");

    const std::string base = ann_basename("a.vdb", std::string("n"), "t");
    for (const std::size_t segments : {1u, 3u}) {
        for (std::size_t i = 0; i < segments; ++i) {
            for (const DumpPart part : {DumpPart::Graph, DumpPart::Data}) {
                const std::string name = dump_file_name(dump_segment_name(base, segments, i), part);
                EXPECT_TRUE(is_ann_dump_name("a.vdb", name)) << name;
                EXPECT_TRUE(is_dump_of_base(base, name)) << name;
                // The same tag without a vector name gives "a.vdb.ann._.74", which must not claim
                // dumps of "a.vdb.ann.6e.74".
                EXPECT_FALSE(is_dump_of_base(ann_basename("a.vdb", std::nullopt, "t"), name)) << name;
                EXPECT_EQ(parse_file_name("a.vdb", name)->part, part) << name;
            }
        }
    }
    // Segment numbers count from zero, so the last of three is ".s2".
    EXPECT_EQ(dump_segment_name(base, 3, 2), base + ".s2");
    EXPECT_FALSE(is_dump_of_base(base, base + ".sx.hnsw.graph"));
    EXPECT_FALSE(is_ann_dump_name("b.vdb", dump_file_name(base, DumpPart::Graph)));
}

TEST(FileNamesTest, EachEntryBelongsToTheLongestDatabaseFileItExtends) {
    // "a.vdb.x.vdb" extends "a.vdb" but is a database itself, since ".x.vdb" is no sidecar ending;
    // "a.vdb.mvquant.q.vdb" is a quantizer because "a.vdb" is listed too.
    const DirectoryEntries dir("no such directory", {"a.vdb", "a.vdb.wal", "a.vdb.x.vdb", "a.vdb.x.vdb.wal", "a.vdb.x.vdb.mvquant.s",
                                "a.vdb.mvquant.q.vdb", "a.vdb.mvquant.q.vdb.wal", "a.vdb.mvquant~q.vdb",
                                "a.vdb.ann._._.hnsw.graph", "a.vdb.x.vdb.ann._._.hnsw.graph", "a.vdbx",
                                "b.vdb", "lone.vdb.mvquant.s.vdb", ".vdb", "notes.txt"});
    // A quantizer of a space named like a database file is a sidecar; without its database
    // beside it, nothing makes it one.
    std::vector<std::string> databases;
    for (const std::string& n : dir.names()) {
        if (dir.is_database_file(n)) databases.push_back(n);
    }
    EXPECT_EQ(databases, (std::vector<std::string>{"a.vdb", "a.vdb.x.vdb", "b.vdb", "lone.vdb.mvquant.s.vdb"}));

    // Entries of the longer "a.vdb.x.vdb" are absent here. The log of "a.vdb.mvquant.q.vdb" falls
    // to "a.vdb", as the name it extends is not a database. The result is compared in byte order,
    // where "." sorts before "~".
    EXPECT_EQ(dir.owned_by("a.vdb"),
              (std::vector<std::string>{"a.vdb", "a.vdb.ann._._.hnsw.graph", "a.vdb.mvquant.q.vdb",
                                        "a.vdb.mvquant.q.vdb.wal", "a.vdb.mvquant~q.vdb", "a.vdb.wal"}));
    EXPECT_EQ(dir.owned_by("a.vdb.x.vdb"), (std::vector<std::string>{"a.vdb.x.vdb", "a.vdb.x.vdb.ann._._.hnsw.graph",
                                                                      "a.vdb.x.vdb.mvquant.s", "a.vdb.x.vdb.wal"}));
    EXPECT_EQ(dir.ann_dumps_of("a.vdb"), std::vector<std::string>{"a.vdb.ann._._.hnsw.graph"});
    // A database file that is not (yet) listed owns its sidecars all the same.
    EXPECT_EQ(dir.owned_by("lone.vdb"), std::vector<std::string>{"lone.vdb.mvquant.s.vdb"});
    // A database neither listed nor extended by an entry owns nothing.
    EXPECT_TRUE(dir.owned_by("c.vdb").empty());
}

}  // namespace
}  // namespace corvasta
