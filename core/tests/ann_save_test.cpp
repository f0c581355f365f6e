// Saving the ANN indexes writes only the graph segments that changed since they were saved or
// loaded; the files of the others stay, as long as they are the files noted for them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <random>

#include "corvasta/database.h"
#include "database/db_state.h"
#include "index/ann_persist.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;

// Length of the default and the "title" vectors alike.
constexpr std::size_t kDim = 8;

// A dump file as it lies: which file the name leads to, when it was last written, its bytes.
struct Lying {
    // Changes when another file takes over the name; two names that lead to one file show the same
    // number.
    std::uint64_t inode = 0;
    // Nanoseconds since the epoch. Catches a file written again in place with the very bytes it
    // had, which neither the inode nor the bytes would show.
    std::int64_t mtime_ns = 0;
    std::vector<std::uint8_t> bytes;
};

// Every dump file of the index of `ns` (absent: all namespaces) and `vector_name`.
std::map<std::string, Lying> dumps_of(const std::string& db_path, const std::optional<std::string>& ns,
                                      const std::string& vector_name = "") {
    const std::string dir = fs::parent_dir(db_path);
    const std::string base = ann_basename(db_path, ns, vector_name);
    std::map<std::string, Lying> out;
    const auto listed = fs::list_dir(dir);
    EXPECT_TRUE(listed.ok()) << dir;
    // When the listing failed, the failure is recorded above and the loop runs over nothing, so
    // the caller gets an empty map.
    for (const auto& name : listed.ok() ? *listed : std::vector<std::string>{}) {
        if (!is_dump_of_base(base, name)) continue;
        struct stat st {};
        const std::string file = fs::join(dir, name);
        EXPECT_EQ(::stat(file.c_str(), &st), 0) << file;
        // Seconds and nanoseconds become one number: 2 s and 5 ns give 2'000'000'005.
        out[name] = {static_cast<std::uint64_t>(st.st_ino),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                     testing::read_file_bytes(file)};
    }
    return out;
}

// Passes only if the same names lead to the same files, unwritten since. An ASSERT in here ends
// this helper alone; the calling test goes on.
void expect_kept(const std::map<std::string, Lying>& before, const std::map<std::string, Lying>& after,
                 const std::string& what) {
    // With nothing saved before, the loop would compare nothing and pass.
    ASSERT_FALSE(before.empty()) << what;
    // Equal counts, with every old name found below, mean that no new name has appeared either.
    ASSERT_EQ(before.size(), after.size()) << what;
    for (const auto& [name, was] : before) {
        auto now = after.find(name);
        ASSERT_NE(now, after.end()) << what << ": " << name << " is gone";
        EXPECT_EQ(now->second.inode, was.inode) << what << ": " << name << " is another file";
        EXPECT_EQ(now->second.mtime_ns, was.mtime_ns) << what << ": " << name << " was written";
        EXPECT_EQ(now->second.bytes, was.bytes) << what << ": " << name << " holds other bytes";
    }
}

// Judges by bytes alone: a file written again with equal bytes counts as kept. Every name present
// on both sides must differ, so the graph file and the data file must both have changed.
void expect_rewritten(const std::map<std::string, Lying>& before, const std::map<std::string, Lying>& after,
                      const std::string& what) {
    ASSERT_FALSE(after.empty()) << what;
    for (const auto& [name, now] : after) {
        auto was = before.find(name);
        // A name that did not exist before has nothing to be compared with.
        if (was == before.end()) continue;
        EXPECT_NE(now.bytes, was->second.bytes) << what << ": " << name << " was kept";
    }
}

// Graphs that are searched exhaustively at these sizes: every answer is the exact one.
IndexConfig exact_graphs() {
    // The largest database here holds 161 records (four namespaces of 40 and one append), which a
    // beam of 256 covers.
    IndexConfig c;
    c.ef_construction = 32;
    c.ef_search = 256;
    return c;
}

class AnnSave : public ::testing::Test {
protected:
    // Each call draws new numbers from the shared generator, so a second record with the same id
    // gets another vector; the replacement test relies on that.
    Record rec(const std::string& id, const std::string& ns, bool titled = false) {
        Record r;
        r.ns = ns;
        r.id = id;
        r.vector.resize(kDim);
        for (auto& x : r.vector) x = nd(rng);
        if (titled) {
            DenseVector t(kDim);
            for (auto& x : t) x = nd(rng);
            r.vectors["title"] = std::move(t);
        }
        return r;
    }
    // The configuration is set while the database is empty, so every graph is built under it. A
    // test that changes `config` must do so before calling this.
    std::unique_ptr<Database> create() {
        auto db = std::move(Database::create(path, kDim)).value();
        EXPECT_TRUE(db->set_index_config(config).ok());
        return db;
    }
    std::unique_ptr<Database> reopen() {
        auto db = Database::open(path);
        EXPECT_TRUE(db.ok()) << error_text(db);
        return std::move(db).value();
    }
    // Ids are the namespace, "r" and a number: "cr3" in "c", plain "r3" in "". Tests name records
    // to replace or delete by this rule. They ask for 40 per namespace, above the 32 vectors from
    // which a group gets an index.
    void fill(Database& db, const std::vector<std::string>& namespaces, int per_namespace, bool titled = false) {
        std::vector<Record> rs;
        for (const auto& ns : namespaces) {
            for (int i = 0; i < per_namespace; ++i) rs.push_back(rec(ns + "r" + std::to_string(i), ns, titled));
        }
        ASSERT_TRUE(db.insert_many(rs).ok());
    }

    // Loaded from its files, every point reachable, and answering as a database built afresh
    // from its records, in every namespace and over all of them.
    void expect_loaded_and_exact(const std::vector<std::string>& namespaces, const std::string& what) {
        // Opens the files as the last save left them, so the caller must have closed its own
        // database first.
        auto db = reopen();
        EXPECT_TRUE(db->ann_loaded_from_disk()) << what;
        EXPECT_EQ(testing::unreachable_in_graphs(*db), std::vector<std::string>{}) << what;
        // Declared before `fresh`, so that the directory is destroyed after the database in it.
        testing::TempDir fresh_dir;
        auto fresh = std::move(Database::create(fresh_dir.file("fresh.vdb"), kDim)).value();
        ASSERT_TRUE(fresh->set_index_config(config).ok());
        ASSERT_TRUE(fresh->upsert_many(testing::stored_records(*db)).ok());
        // A generator of its own: the checks take no numbers from the one that makes the records.
        std::mt19937 qrng(3);
        for (int qi = 0; qi < 4; ++qi) {
            DenseVector q(kDim);
            for (auto& x : q) x = nd(qrng);
            HybridSearchOptions o;
            o.k = 10;
            // Queries 1 and 3 go to the title vectors. Where no record has one, both databases
            // must still succeed and return equally many results.
            if (qi % 2) o.vector_name = "title";
            // One step past the last name stands for all namespaces: with {"a", "b"}, n is 0 and 1
            // for the two and 2 for everything.
            for (std::size_t n = 0; n <= namespaces.size(); ++n) {
                const auto run = [&](Database& on) {
                    return n == namespaces.size() ? on.hybrid_search_all_namespaces_with_stats(&q, nullptr, o)
                                                  : on.hybrid_search_in_namespace_with_stats(namespaces[n], &q, nullptr, o);
                };
                auto got = run(*db);
                auto want = run(*fresh);
                ASSERT_TRUE(got.ok() && want.ok()) << what << ": " << error_text(got) << error_text(want);
                ASSERT_EQ(got->results.size(), want->results.size()) << what;
                for (std::size_t i = 0; i < got->results.size(); ++i) {
                    // Scores are compared without a tolerance, rank by rank, since both sides hold
                    // the same vectors.
                    EXPECT_TRUE(got->results[i].id == want->results[i].id && got->results[i].score == want->results[i].score)
                        << what << ", query " << qi << " in " << n << ", rank " << i;
                }
            }
        }
    }

    IndexConfig config = exact_graphs();
    // A fixed seed gives each test the same records on every run.
    std::mt19937 rng{11};
    std::normal_distribution<float> nd;
    // Must stay above `path`, whose initialiser uses it.
    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
};

// Each round opens the saved database, makes one write, compacts and closes, then compares the
// files on disk with those noted earlier.
TEST_F(AnnSave, AWriteToOneNamespaceRewritesOnlyItsGraphsAndTheGlobalOnes) {
    const std::vector<std::string> namespaces{"a", "b", "c", "d"};
    {
        auto db = create();
        fill(*db, namespaces, 40);
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    const auto of = [&](const std::optional<std::string>& ns) { return dumps_of(path, ns); };
    std::map<std::string, std::map<std::string, Lying>> before;
    for (const auto& ns : namespaces) before[ns] = of(ns);
    const auto global_before = of(std::nullopt);
    // Each write kind in turn touches namespace "c" only: an append, a replacement (tombstone
    // then repair) and a delete.
    const std::vector<std::pair<std::string, std::function<Status(Database&)>>> writes{
        {"append", [&](Database& db) { return db.upsert_record(rec("new", "c")); }},
        {"replace", [&](Database& db) { return db.upsert_record(rec("cr3", "c")); }},
        {"delete",
         [&](Database& db) {
             // Passes on the error only; whether a record was there to delete is dropped, to fit
             // the signature the three writes share.
             auto gone = db.delete_in_namespace("c", "cr5");
             return gone.ok() ? Status{} : Status(gone.error());
         }},
    };
    // These two move forward after each round, as their files change every time. `before` stays at
    // the first save, so the files of "a", "b" and "d" must outlast all three rounds.
    auto global = global_before;
    auto changed = before["c"];
    for (const auto& [what, write] : writes) {
        {
            auto db = reopen();
            // A rebuild at open would leave no loaded graphs that could count as unchanged.
            ASSERT_TRUE(db->ann_loaded_from_disk()) << what;
            ASSERT_TRUE(write(*db).ok()) << what;
            ASSERT_TRUE(db->compact().ok() && db->close().ok()) << what;
        }
        for (const auto& ns : {"a", "b", "d"}) expect_kept(before[ns], of(ns), what + ", namespace " + ns);
        expect_rewritten(changed, of("c"), what + ", namespace c");
        expect_rewritten(global, of(std::nullopt), what + ", all namespaces");
        changed = of("c");
        global = of(std::nullopt);
        // Kept and rewritten files must also fit together when loaded.
        expect_loaded_and_exact(namespaces, what);
    }
}

TEST_F(AnnSave, CleanSegmentsWhoseFilesAreNotTheNotedOnesAreWrittenAgain) {
    const std::vector<std::string> namespaces{"a", "b", "c"};
    {
        auto db = create();
        fill(*db, namespaces, 40);
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    const std::string a_graph = fs::join(dir.path(), dump_file_name(ann_basename(path, "a", ""), DumpPart::Graph));
    const std::string b_data = fs::join(dir.path(), dump_file_name(ann_basename(path, "b", ""), DumpPart::Data));
    const std::string c_graph = fs::join(dir.path(), dump_file_name(ann_basename(path, "c", ""), DumpPart::Graph));
    // Read now, because the file is removed before its copy is written.
    const auto b_bytes = testing::read_file_bytes(b_data);
    {
        // Behind the open database's back: one file removed, one rewritten in place with other
        // bytes (those of another namespace's graph), one replaced by a copy of itself.
        auto db = reopen();
        ASSERT_TRUE(db->ann_loaded_from_disk());
        ASSERT_TRUE(std::filesystem::remove(a_graph));
        const std::string b_graph = fs::join(dir.path(), dump_file_name(ann_basename(path, "b", ""), DumpPart::Graph));
        // A well-formed graph of 40 points, just as many as the one it replaces.
        testing::write_file_bytes(c_graph, testing::read_file_bytes(b_graph));
        // Removed first, so that the write creates a new file; its bytes are those of the old one.
        std::filesystem::remove(b_data);
        testing::write_file_bytes(b_data, b_bytes);
        // A write elsewhere makes the save run.
        ASSERT_TRUE(db->upsert_record(rec("new", "")).ok());
        // The record above went to namespace "", so the graphs of "a", "b" and "c" are unchanged
        // and only the state of their files can cause a rewrite.
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    EXPECT_TRUE(fs::exists(a_graph));
    // Covers "c" too: the graph of "b" left under its name would spoil the load or the answers.
    expect_loaded_and_exact(namespaces, "after the save");
}

TEST_F(AnnSave, ASharedIndexIsOneFileUnderBothNamesAndAnUnchangedOneKeepsIt) {
    // One namespace: the global and the "" indexes of each vector name are one index.
    {
        auto db = create();
        fill(*db, {""}, 40, true);
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    // Maps sort by name, so the first entries on both sides are the same part of the dump, and so
    // are the second ones. Equal inodes mean that both names lead to one file.
    const auto same_file_under_both_names = [&](const std::string& vector_name, const std::string& what) {
        const auto global = dumps_of(path, std::nullopt, vector_name);
        const auto in_ns = dumps_of(path, std::string(), vector_name);
        // Two files, graph and data; the std::next below needs both to be there.
        ASSERT_EQ(global.size(), 2u) << what;
        ASSERT_EQ(in_ns.size(), 2u) << what;
        EXPECT_EQ(global.begin()->second.inode, in_ns.begin()->second.inode) << what;
        EXPECT_EQ(std::next(global.begin())->second.inode, std::next(in_ns.begin())->second.inode) << what;
    };
    same_file_under_both_names("", "first save");
    same_file_under_both_names("title", "first save");
    const auto title_before = dumps_of(path, std::nullopt, "title");
    const auto default_before = dumps_of(path, std::nullopt, "");
    {
        auto db = reopen();
        ASSERT_TRUE(db->ann_loaded_from_disk());
        // Changes the default vector's index and leaves the title's as it was loaded.
        ASSERT_TRUE(db->upsert_record(rec("untitled", "")).ok());  // no title vector
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    expect_kept(title_before, dumps_of(path, std::nullopt, "title"), "title, all namespaces");
    expect_rewritten(default_before, dumps_of(path, std::nullopt, ""), "default vector");
    same_file_under_both_names("", "second save");
    same_file_under_both_names("title", "second save");
    expect_loaded_and_exact({""}, "second save");
    // A second namespace gives "" its own copy: its files are then written on their own.
    {
        auto db = reopen();
        // The default vector now has 81 points over all namespaces and 41 in "", so one file can
        // no longer serve both.
        fill(*db, {"other"}, 40, true);
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    const auto global = dumps_of(path, std::nullopt, "");
    const auto in_ns = dumps_of(path, std::string(), "");
    ASSERT_EQ(global.size(), 2u);
    ASSERT_EQ(in_ns.size(), 2u);
    EXPECT_NE(global.begin()->second.bytes, in_ns.begin()->second.bytes);
    expect_loaded_and_exact({"", "other"}, "two namespaces");
}

TEST_F(AnnSave, SegmentsThatAreRenumberedKeepTheirFilesUnderTheirNewNames) {
    // Set before create(). The 40 records of a namespace fill one segment exactly, so later
    // appends start another.
    config.segment_size_threshold = 40;
    // Deleting 40 of the 80 points in "a" makes 50% tombstones, and 40 of 120 over all namespaces
    // 33%, both below 90.
    config.tombstone_rebuild_pct = 90;  // the deletes below repair the graphs, never rebuild them
    {
        auto db = create();
        fill(*db, {"a", "b"}, 40);
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    const std::string base = ann_basename(path, "a", "");
    const auto inode = [&](const std::string& name) {
        struct stat st {};
        const std::string file = fs::join(dir.path(), dump_file_name(name, DumpPart::Graph));
        // 0 stands for a name with no file.
        return ::stat(file.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_ino) : 0;
    };
    // The segment settings are not stored with the database: set again after each open.
    const auto reopen_segmented = [&] {
        auto db = reopen();
        // Starts from the stored configuration and changes these two fields only, neither of which
        // should cost the loaded graphs; the check after it confirms that.
        IndexConfig c = db->index_config();
        c.segment_size_threshold = config.segment_size_threshold;
        c.tombstone_rebuild_pct = config.tombstone_rebuild_pct;
        EXPECT_TRUE(db->set_index_config(c).ok());
        EXPECT_TRUE(db->ann_loaded_from_disk());
        return db;
    };
    // The inode follows a file through a rename, which is how the test recognises it under its
    // later name.
    const std::uint64_t first = inode(base);
    ASSERT_NE(first, 0u);
    {
        // The full segment of "a" gets a second one beside it: its files are now those of
        // segment 0 of two.
        auto db = reopen_segmented();
        std::vector<Record> more;
        // Ids not used by fill(), so these are plain appends with no tombstones in segment 0.
        for (int i = 0; i < 40; ++i) more.push_back(rec("more" + std::to_string(i), "a"));
        ASSERT_TRUE(db->insert_many(more).ok());
        ASSERT_EQ(db->ann_segment_count(std::string_view("a"), ""), 2u);
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    EXPECT_EQ(inode(dump_segment_name(base, 2, 0)), first);
    EXPECT_NE(inode(dump_segment_name(base, 2, 1)), 0u);
    EXPECT_EQ(inode(base), 0u) << "the files of the single segment are gone";
    expect_loaded_and_exact({"a", "b"}, "two segments");
    // Noted before the deletes, while the file still carries the name of segment 1 of two.
    const std::uint64_t second = inode(dump_segment_name(base, 2, 1));
    {
        // Every point of segment 0 deleted: the segment goes, and segment 1 is the only one.
        auto db = reopen_segmented();
        // "ar0" to "ar39" are the records from fill(), all in segment 0; the "more" records stay.
        for (int i = 0; i < 40; ++i) ASSERT_TRUE(db->delete_in_namespace("a", "ar" + std::to_string(i)).ok());
        ASSERT_TRUE(db->compact().ok() && db->close().ok());
    }
    // Asked of a newly opened database, so the count comes from what was saved; it is gone again
    // by the end of the statement.
    EXPECT_EQ(reopen()->ann_segment_count(std::string_view("a"), ""), 1u);
    // The survivor takes the single-segment name, the one the first file had at the start.
    EXPECT_EQ(inode(base), second);
    // Neither name from the time of two segments may be left behind.
    EXPECT_EQ(inode(dump_segment_name(base, 2, 0)), 0u);
    EXPECT_EQ(inode(dump_segment_name(base, 2, 1)), 0u);
    expect_loaded_and_exact({"a", "b"}, "one segment left");
}

}  // namespace
}  // namespace corvasta
