// Snapshots, backups and restores: what the copies hold, byte for byte, what they refuse,
// and what a restore leaves of the files that were at its destination.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "storage/snapshot.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::read_file_bytes;
using testing::without_snapshot_ids;
using testing::TempDir;

constexpr std::size_t kDim = 4;

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

std::map<std::string, std::vector<std::uint8_t>> contents(const std::string& dir) {
    std::map<std::string, std::vector<std::uint8_t>> out;
    for (const std::string& e : entries(dir)) out[e] = read_file_bytes(fs::join(dir, e));
    return out;
}

Record rec(const std::string& id, float x, const std::string& ns = "") {
    Record r;
    r.ns = ns;
    r.id = id;
    r.vector = {x, 1.0f, 0.5f, -0.25f};
    r.sparse["w" + std::to_string(static_cast<int>(x) % 3)] = 1.0f;
    r.metadata["n"] = MetadataValue::integer(static_cast<std::int64_t>(x));
    return r;
}

// `n` records from `first`, enough for graphs of their own (32 and more).
std::vector<Record> records(int first, int n) {
    std::vector<Record> rs;
    for (int i = first; i < first + n; ++i) rs.push_back(rec("r" + std::to_string(i), static_cast<float>(i)));
    return rs;
}

std::unique_ptr<Database> make_db(const std::string& path, int first = 0, int n = 40) {
    auto db = std::move(Database::create(path, kDim)).value();
    EXPECT_TRUE(db->insert_many(records(first, n)).ok());
    EXPECT_TRUE(db->create_index("n", PayloadIndexType::Numeric).ok());
    return db;
}

std::vector<std::string> ids_of(const Database& db) {
    std::vector<std::string> out;
    for (const auto& [key, r] : db.records()) out.push_back(key.ns + "/" + key.id);
    return out;
}

TEST(BackupTest, ASnapshotIsTheFileACompactionWritesIncludingWritesOnlyInTheLog) {
    TempDir dir;
    auto db = make_db(dir.file("db.vdb"));
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->upsert_record(rec("late", 7)).ok());
    ASSERT_TRUE(db->delete_in_namespace("", "r3").ok());
    ASSERT_TRUE(db->set_ttl_in_namespace("", "r5", 0.0).ok());  // expired, not yet compacted
    const std::string snap = dir.file("deep/er/snap.vdb");
    ASSERT_TRUE(db->snapshot(snap).ok());
    EXPECT_FALSE(fs::exists(snap + ".tmp"));
    {
        auto copy = Database::open(snap);
        ASSERT_TRUE(copy.ok()) << error_text(copy);
        EXPECT_EQ(ids_of(**copy), ids_of(*db));
        EXPECT_FALSE((*copy)->get_in_namespace("", "r5"));  // hidden as in the source
        EXPECT_EQ((*copy)->wal_entries_replayed(), 0u);
    }
    // Written from memory exactly as a compaction writes it (less the expired record it purges).
    ASSERT_TRUE(db->clear_ttl_in_namespace("", "r5").ok());
    const std::uint64_t first_copy = read_snapshot_ids(snap).id;
    ASSERT_TRUE(db->snapshot(snap).ok());
    const auto bytes = read_file_bytes(snap);
    ASSERT_TRUE(db->flush().ok());
    // The same bytes but for the ids: each file has its own, and the copy names the snapshot
    // it replaced at its path.
    EXPECT_EQ(without_snapshot_ids(read_file_bytes(dir.file("db.vdb"))), without_snapshot_ids(bytes));
    const SnapshotIds copy_ids = read_snapshot_ids(snap), db_ids = read_snapshot_ids(dir.file("db.vdb"));
    EXPECT_NE(copy_ids.id, 0u);
    EXPECT_NE(copy_ids.id, db_ids.id);
    EXPECT_EQ(copy_ids.previous, first_copy);

    // A read-only handle replays the log in memory and snapshots the same.
    ASSERT_TRUE(db->upsert_record(rec("later", 8)).ok());
    db.reset();
    auto reader = Database::open_read_only_with_timeout(dir.file("db.vdb"), std::nullopt);
    ASSERT_TRUE(reader.ok());
    ASSERT_TRUE((*reader)->snapshot(dir.file("ro.vdb")).ok());
    auto writer = std::move(Database::open(dir.file("ro.vdb"))).value();
    EXPECT_EQ(ids_of(*writer), ids_of(**reader));
    EXPECT_TRUE(writer->get_in_namespace("", "later"));
}

TEST(BackupTest, ABackupHoldsTheSnapshotAndCopiesOfTheAnnFilesAndIndexDefinitions) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("src"));
    auto db = make_db(dir.file("src/docs.vdb"));
    ASSERT_TRUE(db->insert_many(records(100, 40)).ok());
    ASSERT_TRUE(db->enable_quantization(QuantizationConfig::scalar()).ok());
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->upsert_record(rec("late", 9)).ok());  // in the log only
    const std::string out = dir.file("backups/one");
    ASSERT_TRUE(db->backup(out).ok());

    const auto source = contents(dir.file("src"));
    const auto copy = contents(out);
    std::vector<std::string> want;
    for (const auto& [name, bytes] : source) {
        if (name == "docs.vdb.ann" || name == "docs.vdb.pidx" || name.rfind("docs.vdb.ann.", 0) == 0) {
            want.push_back(name);
            ASSERT_TRUE(copy.count(name)) << name;
            EXPECT_EQ(copy.at(name), bytes) << name;
        }
    }
    want.push_back("docs.vdb");
    std::sort(want.begin(), want.end());
    EXPECT_EQ(entries(out), want);
    EXPECT_GT(want.size(), 3u);  // graphs were copied

    ASSERT_TRUE(db->snapshot(dir.file("mem.vdb")).ok());
    EXPECT_EQ(without_snapshot_ids(copy.at("docs.vdb")), without_snapshot_ids(read_file_bytes(dir.file("mem.vdb"))));
    // The global index and the default namespace's hold the same points, so their dumps are
    // one file under two names: so are the copies.
    std::size_t shared = 0;
    for (const std::string& a : want) {
        for (const std::string& b : want) {
            if (a >= b) continue;
            const bool linked = fs::same_file(dir.file("src/" + a), dir.file("src/" + b));
            shared += linked;
            EXPECT_EQ(fs::same_file(fs::join(out, a), fs::join(out, b)), linked) << a << " " << b;
        }
    }
    EXPECT_GT(shared, 0u);

    // Again into the same directory: the files are replaced.
    ASSERT_TRUE(db->delete_in_namespace("", "late").ok());
    ASSERT_TRUE(db->backup(out).ok());
    ASSERT_TRUE(db->snapshot(dir.file("mem.vdb")).ok());
    EXPECT_EQ(without_snapshot_ids(read_file_bytes(fs::join(out, "docs.vdb"))),
              without_snapshot_ids(read_file_bytes(dir.file("mem.vdb"))));
    EXPECT_EQ(entries(out), want);

    ASSERT_TRUE(db->close().ok());
    EXPECT_EQ(error_text(db->backup(out)), "invalid .vdb format: database is closed");
    EXPECT_EQ(error_text(db->snapshot(dir.file("x.vdb"))), "invalid .vdb format: database is closed");
}

TEST(BackupTest, CopiesAreNeverWrittenOverADatabaseThatIsOpen) {
    TempDir dir;
    auto db = make_db(dir.file("db.vdb"));
    const auto own = contents(dir.path());
    // Its own file, and a backup into its own directory (the same file).
    for (const Status& refused : {db->snapshot(dir.file("db.vdb")), db->backup(dir.path())}) {
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().kind(), ErrorKind::LockContention) << error_text(refused);
    }
    EXPECT_EQ(contents(dir.path()), own);
    // A second name of its own file, without a lock file of its own.
    ASSERT_EQ(::link(dir.file("db.vdb").c_str(), dir.file("alias.vdb").c_str()), 0);
    EXPECT_EQ(error_text(db->snapshot(dir.file("alias.vdb"))),
              "invalid .vdb format: cannot write a copy of the database over its own file '" + dir.file("alias.vdb") +
                  "'");
    // Another database, open for writing or reading.
    auto other = make_db(dir.file("other.vdb"), 50, 3);
    EXPECT_EQ(db->snapshot(dir.file("other.vdb")).error().kind(), ErrorKind::LockContention);
    ASSERT_TRUE(other->close().ok());
    const auto before = read_file_bytes(dir.file("other.vdb"));
    auto reader = Database::open_read_only_with_timeout(dir.file("other.vdb"), std::nullopt);
    ASSERT_TRUE(reader.ok());
    EXPECT_EQ(db->snapshot(dir.file("other.vdb")).error().kind(), ErrorKind::LockContention);
    EXPECT_EQ(read_file_bytes(dir.file("other.vdb")), before);
    reader->reset();
    EXPECT_TRUE(db->snapshot(dir.file("other.vdb")).ok());  // no handle now
    EXPECT_EQ(error_text(db->snapshot(dir.file("x") + std::string("\0", 1))),
              "invalid .vdb format: snapshot path contains a NUL byte");
    EXPECT_EQ(error_text(db->backup(dir.file("x") + std::string("\0", 1))),
              "invalid .vdb format: backup directory contains a NUL byte");
    EXPECT_EQ(error_text(db->backup("")), "invalid .vdb format: backup directory is empty");
    EXPECT_EQ(error_text(db->snapshot("")), "invalid .vdb format: snapshot path is empty");
}

// Leaves an old database at `path` with writes only in its log and every sidecar on disk.
void old_database_at(const std::string& path) {
    auto old = make_db(path, 500, 40);
    ASSERT_TRUE(old->prepare_for_scan().ok());
    ASSERT_TRUE(old->enable_quantization(QuantizationConfig::binary()).ok());
    ASSERT_TRUE(old->flush().ok());
    ASSERT_TRUE(old->insert_record(rec("old-log", 1)).ok());
    old.reset();  // no compaction: the log stays
    ASSERT_TRUE(fs::exists(path + ".wal"));
}

// Leftovers and locks of the destination of a copy: a copy over a database whose lock file is
// gone (copied without it, removed by hand) still holds its lock while it replaces the files,
// so no writer opens the database in between; an unfinished copy that a killed snapshot left
// goes with the next writable open, not with a read-only one.
TEST(BackupTest, ACopyHoldsTheLockOfItsTargetAndTheNextWriterRemovesAnUnfinishedOne) {
    TempDir dir;
    auto db = make_db(dir.file("src/docs.vdb"));
    const std::string target = dir.file("dest/docs.vdb");
    old_database_at(target);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(std::filesystem::remove(target + ".lock"));
    int asked = 0;
    int refused = 0;
    const Status copied = db->snapshot(target, [&] {
        ++asked;
        auto other = Database::open(target);
        refused += !other.ok() && other.error().kind() == ErrorKind::LockContention;
        return false;
    });
    ASSERT_TRUE(copied.ok()) << copied.error().to_string();
    ASSERT_GT(asked, 0);
    EXPECT_EQ(refused, asked);

    testing::write_file_bytes(target + ".tmp", {9, 9, 9});
    ASSERT_TRUE(Database::open_read_only_with_timeout(target, std::nullopt).ok());
    EXPECT_TRUE(fs::exists(target + ".tmp"));
    auto writer = Database::open(target);
    ASSERT_TRUE(writer.ok()) << error_text(writer);
    EXPECT_FALSE(fs::exists(target + ".tmp"));
    EXPECT_EQ(ids_of(**writer), ids_of(*db));
}

TEST(BackupTest, ASnapshotOverAnOldDatabaseLeavesNoneOfItsLogOrCaches) {
    TempDir dir;
    auto db = make_db(dir.file("db.vdb"));
    const std::string target = dir.file("t/old.vdb");
    old_database_at(target);
    if (::testing::Test::HasFatalFailure()) return;
    ASSERT_TRUE(db->snapshot(target).ok());
    for (const char* gone : {".wal", ".sparse", ".col.vector", ".ann", ".tmp"}) {
        EXPECT_FALSE(fs::exists(target + gone)) << gone;
    }
    auto copy = Database::open(target);
    ASSERT_TRUE(copy.ok()) << error_text(copy);
    EXPECT_EQ(ids_of(**copy), ids_of(*db));
}

TEST(BackupTest, RestoreBringsBackTheBackupUnderTheDestinationsLock) {
    TempDir dir;
    auto db = make_db(dir.file("src/docs.vdb"));
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->upsert_record(rec("late", 3)).ok());
    ASSERT_TRUE(db->backup(dir.file("bk")).ok());
    const auto want = ids_of(*db);

    // Under the backup's file name the graphs load from the copies; under another name they
    // are rebuilt, and no file of the backup's name is made.
    auto same = Database::restore(dir.file("bk"), dir.file("a/docs.vdb"));
    ASSERT_TRUE(same.ok()) << error_text(same);
    EXPECT_EQ(ids_of(**same), want);
    EXPECT_EQ((*same)->len(), 41u);
    EXPECT_EQ((*same)->list_indexes().size(), 0u);  // index definitions are not restored
    auto other = Database::restore(dir.file("bk"), dir.file("b/other.vdb"));
    ASSERT_TRUE(other.ok()) << error_text(other);
    EXPECT_EQ(ids_of(**other), want);
    EXPECT_FALSE((*other)->ann_loaded_from_disk());
    for (const std::string& e : entries(dir.file("b"))) EXPECT_NE(e.rfind("docs.vdb", 0), 0u) << e;

    // The destination is open: refused before anything there is touched.
    const auto held = contents(dir.file("a"));
    auto refused = Database::restore(dir.file("bk"), dir.file("a/docs.vdb"));
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind(), ErrorKind::LockContention);
    EXPECT_EQ(contents(dir.file("a")), held);
    same->reset();

    // The backup taken after a compaction, so that its graphs describe its records.
    ASSERT_TRUE(db->compact().ok());
    ASSERT_TRUE(db->backup(dir.file("bk2")).ok());
    auto loaded = Database::restore(dir.file("bk2"), dir.file("c/docs.vdb"));
    ASSERT_TRUE(loaded.ok());
    EXPECT_TRUE((*loaded)->ann_loaded_from_disk());
    EXPECT_EQ(ids_of(**loaded), want);
}

TEST(BackupTest, RestoreRemovesTheOldDatabasesLogAndCachesAndKeepsItsSettings) {
    TempDir dir;
    auto db = make_db(dir.file("src/docs.vdb"), 0, 40);
    ASSERT_TRUE(db->backup(dir.file("bk")).ok());
    const std::string dest = dir.file("dest/docs.vdb");
    old_database_at(dest);
    if (::testing::Test::HasFatalFailure()) return;
    testing::write_file_bytes(dest + ".tmp", {9, 9, 9});
    auto restored = Database::restore(dir.file("bk"), dest);
    ASSERT_TRUE(restored.ok()) << error_text(restored);
    EXPECT_EQ(ids_of(**restored), ids_of(*db));  // nothing of the old log replayed
    EXPECT_EQ((*restored)->wal_entries_replayed(), 0u);
    // The old payload-index definitions and quantization settings stay, as settings of the
    // restored database.
    EXPECT_EQ((*restored)->list_indexes().size(), 1u);
    EXPECT_TRUE((*restored)->quantization_config().has_value());
    EXPECT_FALSE(fs::exists(dest + ".tmp"));
    // Its caches were made from the restored records, not read from the old ones.
    ASSERT_TRUE((*restored)->prepare_for_scan().ok());
    EXPECT_EQ((*restored)->vector_arena_len(), std::optional<std::size_t>(40));
}

TEST(BackupTest, ADamagedBackupIsRefusedBeforeTheDestinationIsTouched) {
    TempDir dir;
    auto db = make_db(dir.file("src/docs.vdb"));
    ASSERT_TRUE(db->backup(dir.file("bk")).ok());
    auto bytes = read_file_bytes(dir.file("bk/docs.vdb"));
    bytes.resize(bytes.size() - 3);
    testing::write_file_bytes(dir.file("bk/docs.vdb"), bytes);
    const std::string dest = dir.file("dest/docs.vdb");
    old_database_at(dest);
    if (::testing::Test::HasFatalFailure()) return;
    const auto before = contents(dir.file("dest"));
    auto restored = Database::restore(dir.file("bk"), dest);
    ASSERT_FALSE(restored.ok());
    // The message names the backup's file and the damaged block.
    EXPECT_EQ(error_text(restored), dir.file("bk/docs.vdb") + ": invalid .vdb format: block at offset 6 fails its checksum");
    auto after = contents(dir.file("dest"));
    EXPECT_EQ(after, before);
    auto old = Database::open(dest);
    ASSERT_TRUE(old.ok());
    EXPECT_TRUE((*old)->get_in_namespace("", "old-log"));
}

TEST(BackupTest, RestoreChoosesTheBackupFileByTheDestinationsName) {
    TempDir dir;
    auto docs = make_db(dir.file("src/docs.vdb"), 0, 5);
    auto news = make_db(dir.file("src/news.vdb"), 100, 7);
    ASSERT_TRUE(docs->backup(dir.file("bk")).ok());
    ASSERT_TRUE(news->backup(dir.file("bk")).ok());
    auto as_news = Database::restore(dir.file("bk"), dir.file("out/news.vdb"));
    ASSERT_TRUE(as_news.ok());
    EXPECT_EQ((*as_news)->len(), 7u);
    auto as_docs = Database::restore(dir.file("bk"), dir.file("out/docs.vdb"));
    ASSERT_TRUE(as_docs.ok());
    EXPECT_EQ((*as_docs)->len(), 5u);
    EXPECT_EQ(error_text(Database::restore(dir.file("bk"), dir.file("out/other.vdb"))),
              "invalid .vdb format: backup directory '" + dir.file("bk") +
                  "' holds several .vdb files (docs.vdb, news.vdb) and none is named 'other.vdb' like the "
                  "destination");
    EXPECT_FALSE(fs::exists(dir.file("out/other.vdb.lock")));

    std::filesystem::create_directory(dir.file("empty"));
    testing::write_file_bytes(dir.file("empty/.vdb"), {1});
    EXPECT_EQ(error_text(Database::restore(dir.file("empty"), dir.file("out/x.vdb"))),
              "invalid .vdb format: no .vdb file found in backup directory");
    EXPECT_EQ(Database::restore(dir.file("missing"), dir.file("out/x.vdb")).error().kind(), ErrorKind::Io);
    const std::string nul("\0", 1);
    for (const auto& [source, dest, text] : std::vector<std::tuple<std::string, std::string, std::string>>{
             {dir.file("bk") + nul, dir.file("out/x.vdb"), "backup directory contains a NUL byte"},
             {dir.file("bk"), dir.file("out/x.vdb") + nul, "restore destination contains a NUL byte"},
             {dir.file("bk"), "", "restore destination is empty"},
             {"", dir.file("out/x.vdb"), "backup directory is empty"},
             {dir.file("bk"), dir.file("out/.."), "restore destination '" + dir.file("out/..") + "' has no file name"},
         }) {
        EXPECT_EQ(error_text(Database::restore(source, dest)), "invalid .vdb format: " + text);
    }
    // One backup file is taken whatever the destination is called.
    std::filesystem::create_directory(dir.file("single"));
    ASSERT_TRUE(docs->backup(dir.file("single")).ok());
    auto renamed = Database::restore(dir.file("single"), dir.file("out/renamed.vdb"));
    ASSERT_TRUE(renamed.ok());
    EXPECT_EQ((*renamed)->len(), 5u);
}

TEST(BackupTest, RestoreNeverWritesTheGraphsOfAnotherDatabaseOrAFileOntoItself) {
    TempDir dir;
    auto src = make_db(dir.file("src/docs.vdb"), 0, 40);
    ASSERT_TRUE(src->flush().ok());
    ASSERT_TRUE(src->backup(dir.file("bk")).ok());
    // A live database named like the backup beside the destination keeps its graphs.
    auto live = make_db(dir.file("dest/docs.vdb"), 300, 40);
    ASSERT_TRUE(live->flush().ok());
    const auto live_files = contents(dir.file("dest"));
    auto other = Database::restore(dir.file("bk"), dir.file("dest/other.vdb"));
    ASSERT_TRUE(other.ok()) << error_text(other);
    for (const auto& [name, bytes] : live_files) {
        if (name.rfind("docs.vdb", 0) == 0) {
            EXPECT_EQ(read_file_bytes(dir.file("dest/" + name)), bytes) << name;
        }
    }
    // Restoring a backup onto its own file opens it where it lies, its graphs as they are.
    const auto backup_files = contents(dir.file("bk"));
    auto in_place = Database::restore(dir.file("bk"), dir.file("bk/docs.vdb"));
    ASSERT_TRUE(in_place.ok()) << error_text(in_place);
    EXPECT_TRUE((*in_place)->ann_loaded_from_disk());
    EXPECT_EQ(ids_of(**in_place), ids_of(*src));
    for (const auto& [name, bytes] : backup_files) EXPECT_EQ(read_file_bytes(dir.file("bk/" + name)), bytes) << name;
}

}  // namespace
}  // namespace corvasta
