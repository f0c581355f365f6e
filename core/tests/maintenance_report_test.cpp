// What a database tells about its upkeep: the fate of each sidecar at open, the files beside
// it, the log operations not yet in the snapshot, the progress of bulk ingests and the
// messages of the log sink.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "corvasta/database.h"
#include "corvasta/log.h"
#include "fault_fs.h"
#include "storage/snapshot.h"
#include "storage/wal.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::TempDir;
using State = SidecarReport::State;

// The query vectors and the flat arrays below are sized from this too, and the expected array rows
// depend on its value.
constexpr std::size_t kDim = 4;

// A record that depends on its arguments alone, so a test can rebuild the expected one later.
// Components lie between -5 and 5 and repeat every 11 numbers: i = 5 gives (-3, 0, 3, -5), while
// 77 and 99 both give the vector of 0, (-5, -2, 1, 4). No vector is all zeros, so cosine has a
// direction to work with.
Record rec(const std::string& id, int i) {
    Record r;
    r.id = id;
    r.vector.resize(kDim);
    for (std::size_t d = 0; d < kDim; ++d) r.vector[d] = static_cast<float>((i * 7 + static_cast<int>(d) * 3) % 11) - 5;
    // Four terms shared round robin, so a set of 200 records puts 50 in each posting list.
    r.sparse["term" + std::to_string(i % 4)] = 1.0f;
    r.metadata["n"] = MetadataValue::integer(i);
    return r;
}

// A second set for the same database needs another prefix, or its ids would collide with those of
// the first.
std::vector<Record> recs(int n, const std::string& prefix = "r") {
    std::vector<Record> out;
    for (int i = 0; i < n; ++i) out.push_back(rec(prefix + std::to_string(i), i));
    return out;
}

// Keyed by index name so that a test can use at(), which throws and fails the test when an index
// has no report.
std::map<std::string, SidecarReport> report_of(const Database& db) {
    std::map<std::string, SidecarReport> out;
    for (const SidecarReport& r : db.open_report()) out.emplace(r.index, r);
    return out;
}

std::map<std::string, DatabaseFile> files_of(const Database& db) {
    auto files = db.files();
    // EXPECT and not ASSERT, since ASSERT returns without a value and this function has one to
    // return. After a failure the map stays empty and the caller's at() throws.
    EXPECT_TRUE(files.ok()) << error_text(files);
    std::map<std::string, DatabaseFile> out;
    if (files.ok()) {
        for (DatabaseFile& f : *files) out.emplace(f.name, std::move(f));
    }
    return out;
}

// A database of 200 records with graphs, sparse terms, an arena and a payload index, closed.
void make_full(const std::string& path) {
    auto db = std::move(Database::create(path, kDim)).value();
    // A failing ASSERT in here returns from this helper and not from the calling test, which goes
    // on with whatever was written.
    ASSERT_TRUE(db->insert_many(recs(200)).ok());
    ASSERT_TRUE(db->create_index("n", PayloadIndexType::Numeric).ok());
    // Comes before the close so that there is an arena to save: the tests expect its sidecar
    // beside the closed database.
    ASSERT_TRUE(db->prepare_for_scan().ok());
    // The close compacts the log into the snapshot and saves the sidecars, which the tests then
    // damage, swap or list.
    ASSERT_TRUE(db->close().ok());
}

// Truncates every graph dump (the global index and a namespace's may share one file).
void damage_graphs(const TempDir& dir) {
    // Goes by extension, as the dumps' full names are not known here. Other databases in the same
    // directory lose their graphs as well.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        if (e.path().extension() == ".graph") std::filesystem::resize_file(e.path(), 10);
    }
}

// Opens the same files twice, first intact and then damaged, so that a change of state can be put
// down to the damage alone.
TEST(OpenReportTest, SaysWhatTheOpenDidWithEachSidecar) {
    TempDir dir;
    const std::string path = dir.file("a.vdb");
    make_full(path);
    {
        // The block ends this handle before the files under it are overwritten.
        auto db = std::move(Database::open_read_only_with_timeout(path, 0)).value();
        const auto r = report_of(*db);
        for (const char* index : {"ann", "sparse", "arena", "payload"}) {
            // Checked before at(), so that a missing report is named in the failure and does not
            // surface as an exception.
            ASSERT_TRUE(r.count(index)) << index;
            EXPECT_EQ(r.at(index).state, State::Loaded) << index << ": " << r.at(index).reason;
            EXPECT_TRUE(r.at(index).reason.empty());
        }
        EXPECT_EQ(r.at("sparse").file, path + ".sparse");
        // No quantizer was ever set up, and a sidecar that was never needed counts as absent, not
        // as rebuilt.
        EXPECT_EQ(r.at("quantizer").state, State::Absent);
    }

    // Each sidecar damaged in its own way: the reason names what is wrong.
    testing::write_file_bytes(path + ".sparse", {'n', 'o', 'p', 'e'});
    damage_graphs(dir);
    // Three bytes end before the snapshot id, which starts at offset 5 (see arena_names).
    testing::write_file_bytes(path + ".col.vector", {1, 2, 3});
    testing::write_file_bytes(path + ".pidx", {1, 2, 3});
    auto db = std::move(Database::open_read_only_with_timeout(path, 0)).value();
    const auto r = report_of(*db);
    EXPECT_EQ(r.at("ann").state, State::Rebuilt);
    EXPECT_NE(r.at("ann").reason.find("cannot be read"), std::string::npos) << r.at("ann").reason;
    EXPECT_EQ(r.at("sparse").state, State::Rebuilt);
    EXPECT_NE(r.at("sparse").reason.find("cannot be read"), std::string::npos) << r.at("sparse").reason;
    EXPECT_EQ(r.at("arena").state, State::Rebuilt);
    // Ignored where the others are rebuilt: this file holds index definitions, and the records do
    // not tell which fields someone chose to index.
    EXPECT_EQ(r.at("payload").state, State::Ignored);
    // The read-only handle still answers from indexes built from the records: the default
    // vector's graph over all namespaces and the empty namespace's.
    EXPECT_EQ(db->tombstone_stats().first, 400u);
}

// The snapshot a vector-arena sidecar names in its header.
std::uint64_t arena_names(const std::string& path) {
    const auto bytes = testing::read_file_bytes(path + ".col.vector");
    std::uint64_t id = 0;
    // The id follows five header bytes and is therefore unaligned, hence memcpy. It takes 13 bytes
    // to hold one; a shorter file yields 0.
    if (bytes.size() >= 5 + sizeof id) std::memcpy(&id, bytes.data() + 5, sizeof id);
    return id;
}

// The arena sidecar counts at open when it holds the snapshot's records: it names the
// snapshot it was saved with (again after a compaction that rewrote the snapshot without
// changing a vector), and one of other records, or damaged, is reported as rebuilt; the vectors come
// from the snapshot either way.
TEST(OpenReportTest, TheArenaSidecarCountsOnlyForItsSnapshot) {
    TempDir dir;
    const std::string path = dir.file("a.vdb");
    make_full(path);
    EXPECT_EQ(arena_names(path), read_snapshot_ids(path).id);
    {
        auto db = std::move(Database::open(path)).value();
        EXPECT_EQ(report_of(*db).at("arena").state, State::Loaded);
        // Changes metadata and no vector: the compaction gives the snapshot a new id while the
        // arena's rows stay right, so the sidecar has to be tied to the new id.
        ASSERT_TRUE(*db->update_metadata_in_namespace("", "r5", {{"n", MetadataValue::integer(-1)}}));
        ASSERT_TRUE(db->compact().ok());
        ASSERT_TRUE(db->close().ok());
    }
    const std::uint64_t rewritten = read_snapshot_ids(path).id;
    EXPECT_EQ(arena_names(path), rewritten) << "the sidecar was not tied to the new snapshot";
    // Kept for the table below, where these bytes play the sidecar of an earlier snapshot once r5
    // has changed.
    const auto saved = testing::read_file_bytes(path + ".col.vector");
    {
        auto db = std::move(Database::open(path)).value();
        EXPECT_EQ(report_of(*db).at("arena").state, State::Loaded);
        // No prepare_for_scan was called on this handle, so a length here means that the arena
        // came from the sidecar.
        EXPECT_EQ(db->vector_arena_len(), 200u);
        // Moves r5 from (-3, 0, 3, -5) to (-5, -2, 1, 4), so the bytes kept above now hold a wrong
        // row for it.
        Record changed = rec("r5", 77);
        ASSERT_TRUE(db->upsert_record(changed).ok());
        ASSERT_TRUE(db->compact().ok());
        ASSERT_TRUE(db->close().ok());
    }
    EXPECT_EQ(arena_names(path), read_snapshot_ids(path).id);
    auto cut = saved;
    cut.resize(cut.size() - 1);
    // The first row reads the current sidecar while the table is built, before the loop overwrites
    // that file.
    const struct {
        const char* what;
        std::vector<std::uint8_t> file;
        State state;
    } cases[] = {
        {"saved with the snapshot", testing::read_file_bytes(path + ".col.vector"), State::Loaded},
        {"saved with the one before", saved, State::Rebuilt},
        {"cut short", cut, State::Rebuilt},
    };
    // Each round puts one sidecar in place and opens the database afresh; the handle of the round
    // before is gone by then.
    for (const auto& c : cases) {
        testing::write_file_bytes(path + ".col.vector", c.file);
        auto db = std::move(Database::open_read_only_with_timeout(path, 0)).value();
        EXPECT_EQ(report_of(*db).at("arena").state, c.state) << c.what << ": " << report_of(*db).at("arena").reason;
        // An arena reported as rebuilt is not in memory yet after the open: its length stays empty
        // until something needs it.
        EXPECT_EQ(db->vector_arena_len().has_value(), c.state == State::Loaded) << c.what;
        const auto r5 = db->get_in_namespace("", "r5");
        ASSERT_TRUE(r5) << c.what;
        EXPECT_EQ(r5->vector, rec("r5", 77).vector) << c.what;
    }
}

// Pairs a snapshot of 199 records with a graph manifest saved for 200. Both files are readable, so
// it must be the comparison of their records that turns the graphs down.
TEST(OpenReportTest, GraphsSavedForOtherRecordsAreNamedAsSuch) {
    TempDir dir;
    const std::string path = dir.file("a.vdb");
    make_full(path);
    // The log holds a write the saved graphs do not know, and the sidecars are from before it:
    // the snapshot is replaced by one that lacks a record.
    {
        auto db = std::move(Database::open(path)).value();
        ASSERT_TRUE(db->delete_in_namespace("", "r3").ok());
        // The copy lacks r3. The handle goes at the end of the block, before the rename replaces
        // the file it had open.
        ASSERT_TRUE(db->snapshot(dir.file("b.vdb")).ok());
    }
    std::filesystem::rename(dir.file("b.vdb"), path);
    // The log of a.vdb follows its old snapshot, not the copy put in its place (which holds
    // the delete already): it would be refused, so it goes.
    std::filesystem::remove(path + ".wal");
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        const std::string name = e.path().filename().string();
        // rfind with position 0 can match at the start alone, which makes it a prefix test. It
        // clears what the snapshot call left under the copy's name.
        if (name.rfind("b.vdb", 0) == 0) std::filesystem::remove(e.path());
    }
    // The sidecars of a.vdb were saved by its close above with r3 deleted: put back the
    // ones of 200 records by rebuilding the original beside and copying its sidecars over.
    make_full(dir.file("c.vdb"));
    // copy_file reports an error when the target exists unless told to overwrite, and a.vdb has a
    // manifest of its own by now.
    std::filesystem::copy_file(dir.file("c.vdb.ann"), path + ".ann", std::filesystem::copy_options::overwrite_existing);
    auto db = std::move(Database::open_read_only_with_timeout(path, 0)).value();
    const auto r = report_of(*db);
    EXPECT_EQ(r.at("ann").state, State::Rebuilt);
    // Tells this case from a damaged file, whose reason says "cannot be read".
    EXPECT_NE(r.at("ann").reason.find("other records"), std::string::npos) << r.at("ann").reason;
}

// One record without sparse terms must not make the open report lost work. Absent sidecars pass;
// Rebuilt or Ignored would alarm a user about a healthy database.
TEST(OpenReportTest, ASmallDatabaseNeedsNoSidecars) {
    TempDir dir;
    const std::string path = dir.file("a.vdb");
    {
        auto db = std::move(Database::create(path, kDim)).value();
        Record r = rec("x", 1);
        // rec() adds a term, which would call for a sparse index.
        r.sparse.clear();
        ASSERT_TRUE(db->insert_record(r).ok());
    }
    auto db = std::move(Database::open(path)).value();
    for (const SidecarReport& r : db->open_report()) {
        EXPECT_NE(r.state, State::Rebuilt) << r.index << ": " << r.reason;
        EXPECT_NE(r.state, State::Ignored) << r.index << ": " << r.reason;
    }
}

TEST(DatabaseFilesTest, ListsItsOwnFilesWithKindAndWhetherTheyAreCurrent) {
    TempDir dir;
    const std::string path = dir.file("a.vdb");
    make_full(path);
    make_full(dir.file("a.vdb.x.vdb"));  // another database whose name extends ours
    testing::write_file_bytes(path + ".lock.intent", {});  // left by a writer that waited
    auto db = std::move(Database::open(path)).value();
    testing::write_file_bytes(path + ".tmp", {0});  // a copy on its way over the database
    auto files = files_of(*db);
    // The neighbour's names all begin with "a.vdb.", so a listing that went by that prefix alone
    // would take them in.
    for (const auto& [name, f] : files) EXPECT_EQ(name.rfind("a.vdb.x.vdb", 0), std::string::npos) << name;
    EXPECT_EQ(files.at("a.vdb").kind, "snapshot");
    EXPECT_EQ(files.at("a.vdb.lock").kind, "lock");
    EXPECT_EQ(files.at("a.vdb.lock.intent").kind, "lock intent");
    EXPECT_EQ(files.at("a.vdb.ann").kind, "ann manifest");
    EXPECT_EQ(files.at("a.vdb.sparse").kind, "sparse index");
    EXPECT_EQ(files.at("a.vdb.col.vector").kind, "vector arena");
    EXPECT_EQ(files.at("a.vdb.pidx").kind, "payload index definitions");
    EXPECT_EQ(files.at("a.vdb.tmp").kind, "temporary");
    EXPECT_FALSE(files.at("a.vdb.tmp").current);
    std::size_t graphs = 0;
    for (const auto& [name, f] : files) {
        // Compared with the disk right after the listing, with no write in between that could
        // change a size.
        EXPECT_EQ(f.size, std::filesystem::file_size(f.path)) << name;
        if (f.kind == "graph") {
            ++graphs;
            EXPECT_TRUE(f.current) << name;
        } else if (f.kind != "temporary") {
            EXPECT_TRUE(f.current) << name;
        }
    }
    // A lower bound, so that the test does not depend on how many files the dumps are split into.
    EXPECT_GE(graphs, 2u);

    // A write makes the sidecars stale until the next compaction; the log is current.
    ASSERT_TRUE(db->upsert_record(rec("r5", 99)).ok());
    // The map is a copy of one listing and does not follow the database, so it is fetched again
    // after each change.
    files = files_of(*db);
    EXPECT_TRUE(files.at("a.vdb.wal").current);
    EXPECT_FALSE(files.at("a.vdb.ann").current);
    EXPECT_FALSE(files.at("a.vdb.sparse").current);
    EXPECT_FALSE(files.at("a.vdb.col.vector").current);
    ASSERT_TRUE(db->compact().ok());
    files = files_of(*db);
    // The compaction moved the log's operations into the snapshot and removed the file. count() is
    // used because at() would throw on the missing name.
    EXPECT_FALSE(files.count("a.vdb.wal"));
    for (const auto& [name, f] : files) {
        if (f.kind != "temporary") {
            EXPECT_TRUE(f.current) << name;
        }
    }
}

// list_database_files takes a path and no handle, and must work while a writer has the lock. The
// two listings are compared entry by entry, so their order has to match as well.
TEST(DatabaseFilesTest, TheListingWithoutAHandleNamesWhatTheHandleListsWhileAWriterHoldsIt) {
    TempDir dir;
    const std::string path = dir.file("a.vdb");
    make_full(path);
    make_full(dir.file("a.vdb.x.vdb"));
    // Its name fits the database's prefix, so it must be left out for being a directory.
    std::filesystem::create_directory(dir.file("a.vdb.d"));  // a directory is no file of it
    auto db = std::move(Database::open(path)).value();  // holds the lock
    ASSERT_TRUE(db->upsert_record(rec("r5", 99)).ok());  // a log beside the snapshot
    auto held = db->files();
    auto listed = list_database_files(path);
    ASSERT_TRUE(held.ok()) << error_text(held);
    ASSERT_TRUE(listed.ok()) << error_text(listed);
    // An ASSERT, because the loop indexes both lists by the same i.
    ASSERT_EQ(listed->size(), held->size());
    for (std::size_t i = 0; i < held->size(); ++i) {
        const DatabaseFile &h = (*held)[i], &l = (*listed)[i];
        // Leaves out the current flag, the one field that differs: without a handle there is no
        // open state to judge it by, and it stays false.
        EXPECT_EQ(std::tie(l.name, l.path, l.kind, l.size), std::tie(h.name, h.path, h.kind, h.size));
        EXPECT_FALSE(l.current) << l.name;
    }
    EXPECT_EQ(std::count_if(listed->begin(), listed->end(), [](const DatabaseFile& f) { return f.kind == "log"; }), 1);

    // A directory that does not exist is an error and not an empty list.
    EXPECT_FALSE(list_database_files(dir.file("missing/a.vdb")).ok());
}

// Of the five records r0 and r3 stay in the empty namespace, r1 and r2 move to "n", and r4 has
// expired. That makes 4 live and 1 expired, with 2 in each namespace.
TEST(DatabaseInfoTest, CountsTheLiveRecordsPerNamespaceAndTheNamesTheyCarry) {
    TempDir dir;
    auto db = std::move(Database::create(dir.file("a.vdb"), kDim)).value();
    std::vector<Record> rs = recs(5);
    rs[1].ns = "n";
    rs[1].vectors["title"] = DenseVector(kDim, 1.0f);
    rs[2].ns = "n";
    rs[2].multi_vectors["tokens"] = {DenseVector(kDim, 1.0f)};
    // A future expiry must not take a record out of the live count.
    rs[3].expires_at = now_seconds() + 3600;
    // Expired: counted apart, and neither its namespace nor its names are shown.
    rs[4].ns = "gone";
    rs[4].vectors["old"] = DenseVector(kDim, 1.0f);
    rs[4].expires_at = 1.0;
    const auto inserted = db->insert_many(std::move(rs));
    ASSERT_TRUE(inserted.ok()) << error_text(inserted);
    ASSERT_TRUE(db->create_index("n", PayloadIndexType::Numeric).ok());

    auto info = db->info();
    ASSERT_TRUE(info.ok()) << error_text(info);
    EXPECT_EQ(info->path, dir.file("a.vdb"));
    EXPECT_EQ((std::tuple(info->read_only, info->dimension, info->metric.name())), (std::tuple(false, kDim, db->metric().name())));
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // template brackets.
    EXPECT_EQ((std::pair(info->records, info->expired_records)), (std::pair<std::size_t, std::size_t>(4, 1)));
    EXPECT_EQ(info->namespaces, (std::map<std::string, std::size_t>{{"", 2}, {"n", 2}}));
    EXPECT_EQ(info->named_vectors, std::set<std::string>{"title"});
    EXPECT_EQ(info->multi_vector_spaces, std::set<std::string>{"tokens"});
    EXPECT_EQ(info->payload_indexes, db->list_indexes());
    EXPECT_FALSE(info->quantization);
    EXPECT_EQ(info->pending_log_operations, db->pending_log_operations());
    EXPECT_EQ(info->files.size(), db->files()->size());
    EXPECT_EQ(info->open_report.size(), db->open_report().size());

    ASSERT_TRUE(db->close().ok());
    // A closed handle answers with an error, not with its last known numbers.
    EXPECT_FALSE(db->info().ok());
}

// Follows the count through a writer, a read-only open and a flush. Three inserts and one delete
// make 4: insert_many counts by record and not by call, and the delete does not cancel an insert.
TEST(PendingLogTest, CountsTheOperationsTheSnapshotLacks) {
    TempDir dir;
    const std::string path = dir.file("a.vdb");
    {
        auto db = std::move(Database::create(path, kDim)).value();
        EXPECT_EQ(db->pending_log_operations(), 0u);
        ASSERT_TRUE(db->insert_many(recs(3)).ok());
        ASSERT_TRUE(db->delete_in_namespace("", "r1").ok());
        EXPECT_EQ(db->pending_log_operations(), 4u);
        ASSERT_TRUE(db->sync_wal().ok());
        // Closing without compaction: the log stays.
        DatabaseTestPeer::state(*db).lock.release();
    }
    auto db = std::move(Database::open_read_only_with_timeout(path, 0)).value();
    // The read-only handle replays the log but leaves it in place, so the same 4 operations are
    // still pending.
    EXPECT_EQ(db->pending_log_operations(), 4u);
    // The reader goes before a writer opens the same path.
    db.reset();
    auto writer = std::move(Database::open(path)).value();
    ASSERT_TRUE(writer->flush().ok());
    // The flush brought the snapshot up to date, so nothing is left for a replay.
    EXPECT_EQ(writer->pending_log_operations(), 0u);
}

class ProgressTest : public ::testing::Test {
protected:
    // The order of these members matters: path is built from dir and db from path, and on
    // destruction db goes before the directory it lives in.
    TempDir dir;
    std::string path = dir.file("a.vdb");
    std::unique_ptr<Database> db = std::move(Database::create(path, kDim)).value();
    std::vector<std::pair<std::size_t, std::size_t>> calls;
    // The callback returns false, which stops the ingest, once done reaches stop_after; the
    // default never gets there. It notes the call before it decides, so the stopping call is in
    // the list too. It captures this and must not outlive the fixture.
    IngestProgress record_calls(std::size_t stop_after = SIZE_MAX) {
        return [this, stop_after](std::size_t done, std::size_t total) {
            calls.emplace_back(done, total);
            return done < stop_after;
        };
    }
};

TEST_F(ProgressTest, ReportsEachLogBatchAndTheIndexBuild) {
    ASSERT_TRUE(db->bulk_ingest_with_config(recs(250), 100, std::nullopt, record_calls()).ok());
    // Batches of 100 out of 250 end at 100, 200 and 250; the second {250, 250} is the call for the
    // index build.
    const std::vector<std::pair<std::size_t, std::size_t>> want{{100, 250}, {200, 250}, {250, 250}, {250, 250}};
    EXPECT_EQ(calls, want);

    // The callback appends, so the calls of the first ingest have to go.
    calls.clear();
    std::vector<std::string> ids;
    std::vector<float> flat;
    for (int i = 0; i < 5; ++i) {
        ids.push_back("a" + std::to_string(i));
        // Rows lie one after the other: row i holds i, i + 1, i + 2, i + 3.
        for (std::size_t d = 0; d < kDim; ++d) flat.push_back(static_cast<float>(i + d));
    }
    ASSERT_TRUE(db->bulk_ingest_array(ids, flat, kDim, std::nullopt, std::nullopt, 2, std::nullopt, record_calls()).ok());
    // The same pattern with batches of 2 out of 5: 2, 4, 5, and 5 again for the index.
    const std::vector<std::pair<std::size_t, std::size_t>> array_want{{2, 5}, {4, 5}, {5, 5}, {5, 5}};
    EXPECT_EQ(calls, array_want);
}

TEST_F(ProgressTest, TheBatchesWrittenBeforeAStopSurviveAPowerLoss) {
    // This mode leaves syncing to flushes and the test makes none, so it leans on the stopped
    // ingest to sync what it has written.
    ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::on_flush()).ok());
    testing::FaultFs ffs(dir.path());
    // Installed after the database was created, so that the faults concern the ingest and not the
    // setup.
    ffs.install();
    EXPECT_FALSE(db->bulk_ingest_with_config(recs(500), 100, std::nullopt, record_calls(300)).ok());
    db.reset();  // no close: the process is gone
    ffs.power_loss();
    // The order counts: the handle goes first, then the unsynced data, and the real file system is
    // back before the reopen.
    ffs.uninstall();
    auto again = std::move(Database::open(path)).value();
    // Three batches of 100: the third call reported 300, which is not below the limit, and stopped
    // the ingest.
    EXPECT_EQ(again->len(), 300u);
}

TEST_F(ProgressTest, StoppingKeepsTheBatchesWrittenDurableAndIndexed) {
    // Stops at the second batch, when done is 200 out of 500.
    auto stopped = db->bulk_ingest_with_config(recs(500), 100, std::nullopt, record_calls(200));
    ASSERT_FALSE(stopped.ok());
    EXPECT_NE(error_text(stopped).find("stopped by its progress callback after 200 of 500"), std::string::npos)
        << error_text(stopped);
    EXPECT_EQ(db->len(), 200u);
    // The graphs know exactly the records written: an exact answer from them equals a fresh
    // build's.
    auto fresh = std::move(Database::create(dir.file("fresh.vdb"), kDim)).value();
    auto first = recs(200);
    ASSERT_TRUE(fresh->insert_many(first).ok());
    DenseVector q(kDim, 1.0f);
    HybridSearchOptions o;
    o.k = 20;
    // Dense query alone, no sparse one. The 200 records share 11 distinct vectors, at most 19
    // records to each, so 20 results span more than one score and the order among equal scores is
    // compared as well.
    auto got = db->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
    auto want = fresh->hybrid_search_all_namespaces_with_stats(&q, nullptr, o);
    ASSERT_TRUE(got.ok() && want.ok());
    ASSERT_EQ(got->results.size(), want->results.size());
    for (std::size_t i = 0; i < got->results.size(); ++i) EXPECT_EQ(got->results[i].id, want->results[i].id);
    // The first number counts a record once per graph. Equal numbers mean that the stop left no
    // nodes behind for records never written.
    EXPECT_EQ(db->tombstone_stats().first, fresh->tombstone_stats().first);
    // The log holds the two batches, synced.
    std::size_t logged = 0;
    // Adds up the operations of the batches in the log file itself, independently of what the open
    // handle reports.
    ASSERT_TRUE(replay_wal_file(path + ".wal", kDim, [&](WalBatch&& b) { logged += b.size(); }).ok());
    EXPECT_EQ(logged, 200u);

    // An array ingest stops the same way; its arena is rebuilt from the records when needed.
    ASSERT_TRUE(db->prepare_for_scan().ok());
    std::vector<std::string> ids;
    std::vector<float> flat;
    for (int i = 0; i < 6; ++i) {
        ids.push_back("a" + std::to_string(i));
        for (std::size_t d = 0; d < kDim; ++d) flat.push_back(static_cast<float>(i + d));
    }
    calls.clear();
    EXPECT_FALSE(db->bulk_ingest_array(ids, flat, kDim, std::nullopt, std::nullopt, 2, std::nullopt, record_calls(2)).ok());
    // The first batch of 2 was written before the stop: 200 + 2.
    EXPECT_EQ(db->len(), 202u);
    ASSERT_TRUE(db->prepare_for_scan().ok());
    EXPECT_EQ(db->vector_arena_len(), std::optional<std::size_t>(202));
    // The rows of the unwritten records are gone, the written ones hold their input rows.
    EXPECT_EQ(state_of(*db).arena.rows(), 202u);
    for (int i = 0; i < 6; ++i) {
        const auto r = db->get_in_namespace("", "a" + std::to_string(i));
        // a0 and a1 made up that batch; a2 to a5 must not be found.
        ASSERT_EQ(r.has_value(), i < 2) << i;
        if (r) {
            // The last component of row i is i + 3, so 3 for a0 and 4 for a1. A row shifted by the
            // dropped ones would show here.
            EXPECT_EQ(r->vector[kDim - 1], static_cast<float>(i + kDim - 1)) << i;
        }
    }
}

// What the sink received. The mutex covers the list because messages may come from threads other
// than the test's.
struct Captured {
    std::mutex mu;
    std::vector<std::pair<LogLevel, std::string>> messages;
    bool has(LogLevel level, const std::string& part) {
        std::lock_guard<std::mutex> lk(mu);
        for (const auto& [l, m] : messages) {
            if (l == level && m.find(part) != std::string::npos) return true;
        }
        return false;
    }
};

class LogSinkTest : public ::testing::Test {
protected:
    // The sink is global and its callback points into this fixture, so it has to go before the
    // fixture does. Databases local to a test body are destroyed earlier and still log into got.
    void TearDown() override { set_log_sink({}); }
    Captured got;
    void install(LogLevel level) {
        set_log_sink([this](LogLevel l, const std::string& m) {
            std::lock_guard<std::mutex> lk(got.mu);
            got.messages.emplace_back(l, m);
        }, level);
    }
};

TEST_F(LogSinkTest, ReportsOpensBuildsRebuildsAndCompactionsWithTheirTimes) {
    TempDir dir;
    const std::string path = dir.file("a.vdb");
    // Set before make_full, so that the messages of its build and its close are caught.
    install(LogLevel::Info);
    make_full(path);
    EXPECT_TRUE(got.has(LogLevel::Info, "built the HNSW graphs"));
    EXPECT_TRUE(got.has(LogLevel::Info, "compacted 200 records"));
    EXPECT_TRUE(got.has(LogLevel::Info, " s"));
    // Damages one sidecar of several: the same open must report the graphs as loaded and the
    // sparse index as rebuilt.
    testing::write_file_bytes(path + ".sparse", {'n', 'o'});
    auto db = std::move(Database::open(path)).value();
    EXPECT_TRUE(got.has(LogLevel::Info, "loaded the HNSW graphs"));
    EXPECT_TRUE(got.has(LogLevel::Info, "rebuilt the sparse index at open (" + path + ".sparse: cannot be read"));
    EXPECT_TRUE(got.has(LogLevel::Info, path + ": opened, 200 records"));
    // The threshold was Info, so a Debug message here would mean that the filter leaks.
    for (const auto& [level, m] : got.messages) EXPECT_EQ(level, LogLevel::Info) << m;
}

TEST_F(LogSinkTest, LevelsFilterAndAFailingSinkFailsNothing) {
    TempDir dir;
    install(LogLevel::Debug);
    auto db = std::move(Database::create(dir.file("a.vdb"), kDim)).value();
    ASSERT_TRUE(db->insert_many(recs(50)).ok());
    ASSERT_TRUE(db->flush().ok());
    EXPECT_TRUE(got.has(LogLevel::Debug, "saved the sparse index"));

    // Replaces the capturing sink. Its exception must stay inside the logging call, so that the
    // insert and the flush below still succeed.
    set_log_sink([](LogLevel, const std::string&) { throw std::runtime_error("sink down"); }, LogLevel::Debug);
    ASSERT_TRUE(db->insert_many(recs(50, "s")).ok());
    EXPECT_TRUE(db->flush().ok());
    // 50 with prefix "r" and 50 with prefix "s".
    EXPECT_EQ(db->len(), 100u);
    set_log_sink({});
    // Drops what came in before the sink was removed, so that a message found below can only be a
    // new one.
    got.messages.clear();
    ASSERT_TRUE(db->insert_many(recs(50, "t")).ok());
    ASSERT_TRUE(db->flush().ok());
    EXPECT_TRUE(got.messages.empty());
}

}  // namespace
}  // namespace corvasta
