/*
 * Drives a database through its handle and checks what each call leaves in memory, in the snapshot
 * at `path` and in the log at `path.wal`. A write goes to the log first; a compaction folds the
 * log into a new snapshot and removes it, and an open replays whatever log it finds. The tests
 * therefore close or drop a handle and open the same path again to see what survived. A writable
 * handle holds an exclusive lock, so it must be gone or closed before the next open. Most
 * databases here have so few records that a short log already counts as long, and a flush or close
 * then compacts.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "storage/snapshot.h"
#include "database/db_state.h"
#include "database/derived_indexes.h"
#include "database/write_path.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using MV = MetadataValue;

// Sets just the key and the dense vector. Tests that need sparse terms, named vectors or metadata
// add them to the returned record.
Record rec(const std::string& id, std::vector<float> v, const std::string& ns = "") {
    Record r;
    r.ns = ns;
    r.id = id;
    r.vector = std::move(v);
    return r;
}

// Each test gets its own directory, and create() and reopen() work on the one path in it. A test
// that calls reopen() must first close or destroy the writable handle it holds, or the open fails
// on the lock.
class DatabaseTest : public ::testing::Test {
protected:
    std::unique_ptr<Database> create(std::uint64_t dim = 2) {
        auto db = Database::create(path, dim);
        EXPECT_TRUE(db.ok()) << error_text(db);
        return std::move(db).value();
    }
    std::unique_ptr<Database> reopen() {
        auto db = Database::open(path);
        EXPECT_TRUE(db.ok()) << error_text(db);
        return std::move(db).value();
    }
    // Lists keys as namespace/id in the order of the record map, so a record "a" of the default
    // namespace reads "/a" and one of "ns" reads "ns/a". Expired records are listed too until a
    // compaction removes them.
    std::vector<std::string> ids(const Database& db) {
        std::vector<std::string> out;
        for (const auto& [k, r] : db.records()) out.push_back(k.ns + "/" + k.id);
        return out;
    }

    // Declared before `path`, whose initializer calls it; members are initialized in the order of
    // their declaration.
    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
};

// The snapshot exists as soon as create returns, so a database without writes can be opened again.
// The log appears with the first write, not before.
TEST_F(DatabaseTest, CreateWritesAnEmptySnapshotAndNoLog) {
    auto db = create(3);
    EXPECT_TRUE(fs::exists(path));
    EXPECT_FALSE(fs::exists(path + ".wal"));
    EXPECT_TRUE(fs::exists(path + ".lock"));
    auto snap = read_snapshot_file(path);
    ASSERT_TRUE(snap.ok());
    EXPECT_EQ(snap->dimension, 3u);
    EXPECT_TRUE(snap->records.empty());
    EXPECT_EQ(error_text(Database::create(dir.file("zero.vdb"), 0)),
              "invalid .vdb format: dimension must be greater than zero");
    auto nested = Database::create(dir.file("a/b/c.vdb"), 2);  // missing directories are made
    EXPECT_TRUE(nested.ok()) << error_text(nested);
}

TEST_F(DatabaseTest, CreatingOverAnExistingDatabaseLeavesItEmpty) {
    {
        auto db = create();
        ASSERT_TRUE(db->insert_record(rec("a", {1, 2})).ok());
    }  // dropped without close: the record lives in the log
    ASSERT_TRUE(fs::exists(path + ".wal"));
    // Creating with another dimension has to remove the old log as well as replace the snapshot:
    // the log holds a vector of 2 values, which has no place in a database of dimension 4.
    auto db = create(4);
    EXPECT_EQ(db->len(), 0u);
    EXPECT_EQ(db->dimension(), 4u);
    EXPECT_FALSE(fs::exists(path + ".wal"));
}

// A writer keeps out writers and readers alike, while readers share the lock with each other and
// keep out writers. The message tells which of the two locks was wanted.
TEST_F(DatabaseTest, LocksKeepHandlesApart) {
    auto writer = create();
    const std::string excl = "lock contention: could not acquire exclusive lock on '" + path + "': ";
    EXPECT_EQ(error_text(Database::open(path)), excl + "Resource temporarily unavailable");
    EXPECT_EQ(error_text(Database::open_read_only_with_timeout(path, std::nullopt)),
              "lock contention: could not acquire shared lock on '" + path +
                  "': Resource temporarily unavailable");
    // close() gives up the lock although the handle object lives on, which is what lets the
    // readers below in.
    ASSERT_TRUE(writer->close().ok());

    auto r1 = Database::open_read_only_with_timeout(path, std::nullopt);
    auto r2 = Database::open_read_only_with_timeout(path, 0.0);
    ASSERT_TRUE(r1.ok() && r2.ok());
    EXPECT_EQ(Database::open(path).error().kind(), ErrorKind::LockContention);
    EXPECT_EQ(error_text((*r1)->insert_record(rec("a", {1, 2}))), "database is opened in read-only mode");
    EXPECT_EQ(error_text((*r1)->flush()), "database is opened in read-only mode");
}

TEST_F(DatabaseTest, LockTimeoutsRetryAndReportTheirLength) {
    auto writer = create();
    struct Case {
        double seconds;
        std::string shown;
    };
    // The message rounds the timeout to one decimal, so 0.12 reads 0.1. A timeout of zero still
    // appears as "after 0.0s", whereas an open without a timeout has no such part in its message.
    for (const auto& c : {Case{0.5, "0.5"}, Case{0.0, "0.0"}, Case{0.12, "0.1"}}) {
        const auto t0 = std::chrono::steady_clock::now();
        auto r = Database::open_with_timeout(path, c.seconds);
        const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        EXPECT_EQ(error_text(r), "lock contention: could not acquire exclusive lock on '" + path +
                                     "' after " + c.shown + "s: Resource temporarily unavailable");
        // The open has to keep trying for the whole timeout; a lower bound alone is checked, since
        // a busy machine may take longer.
        EXPECT_GE(waited, c.seconds);
    }
    EXPECT_EQ(error_text(Database::open_read_only_with_timeout(path, 0.0)),
              "lock contention: could not acquire shared lock on '" + path +
                  "' after 0.0s: Resource temporarily unavailable");
}

TEST_F(DatabaseTest, BadTimeoutsFailBeforeTouchingTheFileSystem) {
    const std::string fresh = dir.file("never/db.vdb");
    // 1.9e19 is finite but above 2^64, about 1.845e19, and is refused with the same message as the
    // negative, NaN and infinite values.
    for (double bad : {-1.0, std::nan(""), std::numeric_limits<double>::infinity(), 1.9e19}) {
        EXPECT_EQ(error_text(Database::open_with_timeout(fresh, bad)),
                  "invalid .vdb format: lock_timeout must be a finite, non-negative number of seconds");
    }
    // An open that got past the timeout check could have created something under this directory,
    // so its absence shows that the check came first.
    EXPECT_FALSE(fs::exists(dir.file("never")));
    // Negative zero counts as zero.
    EXPECT_EQ(Database::open_with_timeout(fresh, -0.0).error().kind(), ErrorKind::Io);
}

TEST_F(DatabaseTest, OpenOrCreateChecksTheStoredDimension) {
    {
        // Creates the file with dimension 384 and the Euclidean metric. The handle goes at the end
        // of the block, so the opens below meet the stored values and no lock.
        auto db = Database::open_or_create_with_metric(path, 384, DistanceMetric::Kind::Euclidean);
        ASSERT_TRUE(db.ok());
        EXPECT_EQ((*db)->metric().kind(), DistanceMetric::Kind::Euclidean);
    }
    EXPECT_EQ(error_text(Database::open_or_create_with_metric(path, 768, DistanceMetric())),
              CorvastaError::dimension_mismatch(384, 768).to_string());
    // The failed attempt released its lock; the requested metric is ignored for an existing file.
    auto again = Database::open_or_create_with_metric(path, 384, DistanceMetric::Kind::Manhattan);
    ASSERT_TRUE(again.ok()) << error_text(again);
    EXPECT_EQ((*again)->metric().kind(), DistanceMetric::Kind::Euclidean);
    // A plain open creates nothing: for a missing file it returns the system's error.
    EXPECT_EQ(Database::open(dir.file("missing.vdb")).error().to_string(),
              "io error: No such file or directory");
}

TEST_F(DatabaseTest, CloseCompactsOnceAndEverythingAfterwardsIsClosed) {
    auto db = create();
    ASSERT_TRUE(db->insert_record(rec("a", {1, 2})).ok());
    ASSERT_TRUE(db->close().ok());
    EXPECT_FALSE(fs::exists(path + ".wal"));
    // A second close succeeds and does nothing more, so callers need not track whether the handle
    // was closed already.
    EXPECT_TRUE(db->close().ok());
    const std::string closed = "invalid .vdb format: database is closed";
    EXPECT_EQ(error_text(db->insert_record(rec("b", {1, 2}))), closed);
    EXPECT_EQ(error_text(db->flush()), closed);
    EXPECT_EQ(error_text(db->set_wal_sync_mode(WalSyncMode::on_flush())), closed);
    EXPECT_EQ(error_text(db->delete_in_namespace("", "a")), closed);
    // Calls that return no status have no way to report the closed state. They answer as for an
    // empty database: no record, and a dimension of 0.
    EXPECT_FALSE(db->get_in_namespace("", "a"));
    EXPECT_EQ(db->dimension(), 0u);
    auto back = reopen();  // the lock was released
    EXPECT_EQ(ids(*back), (std::vector<std::string>{"/a"}));
}

TEST_F(DatabaseTest, ClosingAReadOnlyHandleWritesNothing) {
    // The temporary handle is destroyed at the end of this statement, and the bytes read next are
    // the snapshot as a finished close left it.
    ASSERT_TRUE(create()->close().ok());
    const auto before = testing::read_file_bytes(path);
    auto ro = Database::open_read_only_with_timeout(path, std::nullopt);
    ASSERT_TRUE(ro.ok());
    ASSERT_TRUE((*ro)->close().ok());
    EXPECT_EQ(testing::read_file_bytes(path), before);
    EXPECT_FALSE(fs::exists(path + ".wal"));
}

TEST_F(DatabaseTest, AHandleDroppedWithoutCloseIsReplayedFromTheLog) {
    {
        auto db = create();
        // In this mode the batches wait in memory, so the drop at the end of the block has to
        // write them out for the replay to find them.
        ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::on_flush()).ok());
        ASSERT_TRUE(db->insert_record(rec("a", {1, 2})).ok());
        ASSERT_TRUE(db->upsert_record(rec("b", {3, 4}, "ns")).ok());
        ASSERT_TRUE(*db->delete_in_namespace("", "a"));
    }
    auto db = reopen();
    EXPECT_EQ(ids(*db), (std::vector<std::string>{"ns/b"}));
    // Counts operations replayed, not records left: an insert, an upsert and a delete make 3,
    // though one record remains.
    EXPECT_EQ(db->wal_entries_replayed(), 3u);
    // A read-only open replays too, without writing.
    db.reset();
    auto ro = Database::open_read_only_with_timeout(path, std::nullopt);
    EXPECT_EQ((*ro)->len(), 1u);
}

// The calls run in the order listed, all on the same database, while the table is being built.
// Each is refused and must change nothing, which the final count of 2 records confirms.
TEST_F(DatabaseTest, WritePathMessages) {
    auto db = create(3);
    ASSERT_TRUE(db->insert_record(rec("a", {1, 2, 3})).ok());
    ASSERT_TRUE(db->insert_record(rec("a", {1, 2, 3}, "docs")).ok());
    struct Case {
        const char* name;
        Status status;
        std::string text;
    };
    // The empty name is the fault tested; the dense vector has the right dimension, so that check
    // cannot fail first.
    Record named = rec("n", {1, 2, 3});
    named.vectors[""] = {1};
    const std::vector<Case> cases = {
        {"duplicate default", db->insert_record(rec("a", {1, 2, 3})), "a record with id 'a' already exists"},
        {"duplicate ns", db->insert_record(rec("a", {1, 2, 3}, "docs")),
         "a record with id 'a' already exists in namespace 'docs'"},
        {"dimension", db->upsert_record(rec("b", {1, 2})), CorvastaError::dimension_mismatch(3, 2).to_string()},
        {"named", db->upsert_record(named), "invalid .vdb format: named vectors must not use an empty name"},
        {"ttl negative", db->set_ttl_in_namespace("", "a", -1).status(),
         "invalid .vdb format: ttl_secs must be a non-negative finite number"},
        {"ttl nan", db->set_ttl_in_namespace("", "a", std::nan("")).status(),
         "invalid .vdb format: ttl_secs must be a non-negative finite number"},
        {"ttl inf", db->set_ttl_in_namespace("", "missing", std::numeric_limits<double>::infinity()).status(),
         "invalid .vdb format: ttl_secs must be a non-negative finite number"},
        {"multi dim", db->upsert_multi_vectors_in_namespace("", "m", {1}, {}, {}),
         CorvastaError::dimension_mismatch(3, 1).to_string()},
        {"multi space", db->upsert_multi_vectors_in_namespace("", "m", {1, 2, 3}, {{"", {}}}, {}),
         "invalid .vdb format: multi-vector space names must not be empty"},
        {"wal mode", db->set_wal_sync_mode(WalSyncMode::every_n(0)),
         "invalid .vdb format: WalSyncMode::EveryN must be >= 1"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_text(c.status), c.text) << c.name;
    EXPECT_EQ(db->len(), 2u);
}

// Covers what single writes return and how much of a record they touch: deletes and updates report
// whether they found the record, a metadata update merges, and a multi-vector upsert replaces.
TEST_F(DatabaseTest, WriteOperationsFollowTheirRules) {
    auto db = create();
    ASSERT_TRUE(db->insert_record(rec("a", {1, 2})).ok());
    Record rich = rec("r", {1, 2});
    rich.sparse["t"] = 1;
    rich.vectors["title"] = {3, 4};
    rich.metadata["a"] = MV::integer(1);
    ASSERT_TRUE(db->insert_record(rich).ok());

    EXPECT_FALSE(*db->delete_in_namespace("", "missing"));
    EXPECT_EQ(*db->delete_many_in_namespace("", {"a", "a", "missing"}), 2u);  // listed twice counts twice
    EXPECT_FALSE(db->get_in_namespace("", "a"));

    // The new key joins the stored map, so "a" keeps its value beside "b". For a missing id the
    // update returns false and creates no record.
    EXPECT_TRUE(*db->update_metadata_in_namespace("", "r", {{"b", MV::integer(2)}}));
    EXPECT_FALSE(*db->update_metadata_in_namespace("", "missing", {{"b", MV::integer(2)}}));
    std::optional<Record> r = db->get_in_namespace("", "r");
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->metadata.at("a") == MV::integer(1));
    EXPECT_TRUE(r->metadata.at("b") == MV::integer(2));

    // Multi-vector upsert replaces the whole record: sparse terms and named vectors go.
    ASSERT_TRUE(db->upsert_multi_vectors_in_namespace("", "r", {5, 6}, {{"tok", {{1, 2, 3}}}},
                                                      {{"m", MV::null()}}).ok());
    // The earlier `r` is a copy taken before the upsert, so the record has to be fetched again.
    r = db->get_in_namespace("", "r");
    EXPECT_TRUE(r->sparse.empty());
    EXPECT_TRUE(r->vectors.empty());
    EXPECT_EQ(r->multi_vectors.at("tok").size(), 1u);
    // The metadata is replaced as well: "a" and "b" are gone, and the one entry left is "m", whose
    // null value still counts as an entry.
    EXPECT_EQ(r->metadata.size(), 1u);
}

// Follows one record through expiry, revival, a cleared TTL and a second expiry, with a record
// that expires later beside it to show that a compaction removes just what has expired.
TEST_F(DatabaseTest, ExpiryHidesRecordsUntilCompactionRemovesThem) {
    auto db = create();
    ASSERT_TRUE(db->insert_record(rec("gone", {1, 2})).ok());
    ASSERT_TRUE(db->insert_record(rec("later", {1, 2})).ok());
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "gone", 0.0));  // expires at once
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "later", 3600.0));
    EXPECT_FALSE(db->get_in_namespace("", "gone"));
    // len() counts stored records whether expired or not, while the get above treats the expired
    // one as absent.
    EXPECT_EQ(db->len(), 2u);
    // An expired record still exists for inserts until compaction.
    EXPECT_EQ(db->insert_record(rec("gone", {1, 2})).error().kind(), ErrorKind::DuplicateId);
    EXPECT_EQ(db->namespaces(), (std::vector<std::string>{""}));
    // A new TTL revives it; clearing the TTL makes it permanent.
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "gone", 3600.0));
    EXPECT_TRUE(db->get_in_namespace("", "gone"));
    ASSERT_TRUE(*db->clear_ttl_in_namespace("", "gone"));
    EXPECT_FALSE(db->get_in_namespace("", "gone")->expires_at.has_value());
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "gone", 0.0));

    // By now the log holds 7 operations (2 inserts, 4 TTLs set and 1 cleared; the refused insert
    // logs nothing) against 2 records, so this flush compacts and purges "gone".
    ASSERT_TRUE(db->flush().ok());
    EXPECT_EQ(ids(*db), (std::vector<std::string>{"/later"}));
    auto snap = read_snapshot_file(path);
    ASSERT_EQ(snap->records.size(), 1u);
    // The surviving record is "later", and its expiry time must reach the snapshot or it would
    // become permanent at the next open.
    EXPECT_TRUE(snap->records.begin()->second.expires_at.has_value());
    EXPECT_FALSE(fs::exists(path + ".wal"));
    ASSERT_TRUE(db->insert_record(rec("gone", {1, 2})).ok());
    const auto wal = testing::read_file_bytes(path + ".wal");  // the log starts over
    ASSERT_GT(wal.size(), kWalTiedHeaderBytes);
    std::uint8_t head[kWalTiedHeaderBytes];
    // The header is built from the id of the snapshot now on disk. Had the new log kept the old
    // snapshot's id, it would not match the file it belongs to.
    tied_wal_header(read_snapshot_ids(path).id, head);  // as the log of the new snapshot
    EXPECT_EQ(std::vector<std::uint8_t>(wal.begin(), wal.begin() + kWalTiedHeaderBytes),
              std::vector<std::uint8_t>(head, head + sizeof head));
}

// A filter with no namespace runs over all of them, and a given namespace limits it. Both
// namespaces hold r0, r1 and r2 with i from 0 to 2.
TEST_F(DatabaseTest, DeleteByFilterVisitsEveryNamespaceOrOne) {
    auto db = create();
    for (const char* ns : {"", "x"}) {
        for (int i = 0; i < 3; ++i) {
            Record r = rec("r" + std::to_string(i), {1, 2}, ns);
            r.metadata["i"] = MV::integer(i);
            ASSERT_TRUE(db->insert_record(r).ok());
        }
    }
    const auto wal_size = *fs::file_size(path + ".wal");
    // No record has i above 10, so the call returns 0 and must not even append an empty batch.
    EXPECT_EQ(*db->delete_by_filter(std::nullopt, MetadataFilter::gt("i", 10)), 0u);
    EXPECT_EQ(*fs::file_size(path + ".wal"), wal_size);  // nothing logged
    // Takes r1 and r2 out of "x" only. The next call finds i = 0 once in each namespace, which
    // makes 2 and leaves r1 and r2 of the default one.
    EXPECT_EQ(*db->delete_by_filter(std::string_view("x"), MetadataFilter::gte("i", 1)), 2u);
    EXPECT_EQ(*db->delete_by_filter(std::nullopt, MetadataFilter::eq("i", MV::integer(0))), 2u);
    EXPECT_EQ(ids(*db), (std::vector<std::string>{"/r1", "/r2"}));
}

// Puts NaN or an infinity in each place where a record holds floats, and checks that the message
// leads to the exact value.
TEST_F(DatabaseTest, TransactionsRefuseNonFiniteValues) {
    auto db = create();
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        WriteOperation op;
        std::string text;
    };
    // The bad value is the second of the vector, hence [1] in the message. The record lies in a
    // named namespace, so the text names that too; for the default namespace it is left out.
    Record named = rec("b", {1, 2}, "ns");
    named.vectors["v"] = {0, -inf};
    Record tokens = rec("c", {1, 2});
    // The infinity is the first value of the second token: token 1 at [0].
    tokens.multi_vectors["s"] = {{1}, {inf}};
    Record sparse = rec("d", {1, 2});
    sparse.sparse["t"] = nan;
    std::vector<Case> cases;
    cases.push_back({"dense", WriteOperation::insert(rec("a", {1, nan})),
                     "invalid .vdb format: record 'a' has a value at vector[1] that is not a finite float32"});
    cases.push_back({"named", WriteOperation::upsert(named),
                     "invalid .vdb format: named vector 'v' of record 'b' in namespace 'ns' has a value at [1] "
                     "that is not a finite float32"});
    cases.push_back({"token", WriteOperation::upsert(tokens),
                     "invalid .vdb format: multi-vector space 's' of record 'c' has a value in token 1 at [0] "
                     "that is not a finite float32"});
    cases.push_back({"sparse", WriteOperation::insert(sparse),
                     "invalid .vdb format: sparse term 't' of record 'd' has a weight that is not a finite float32"});
    // Each batch starts with a valid insert. The length of 0 afterwards shows that one bad value
    // keeps the whole batch out, including operations ahead of it.
    for (auto& c : cases) {
        std::vector<WriteOperation> ops;
        ops.push_back(WriteOperation::insert(rec("fine", {1, 2})));
        ops.push_back(std::move(c.op));
        EXPECT_EQ(error_text(db->apply_operations(std::move(ops))), c.text) << c.name;
        EXPECT_EQ(db->len(), 0u) << c.name;
    }
}

TEST_F(DatabaseTest, TransactionsApplyAsAWholeOrNotAtAll) {
    auto db = create();
    ASSERT_TRUE(db->insert_record(rec("old", {1, 2})).ok());
    // The upsert comes first and is valid by itself, so a batch applied step by step would leave
    // "new" behind when the insert fails.
    std::vector<WriteOperation> bad;
    bad.push_back(WriteOperation::upsert(rec("new", {1, 2})));
    bad.push_back(WriteOperation::insert(rec("old", {1, 2})));
    EXPECT_EQ(error_text(db->apply_operations(std::move(bad))), "a record with id 'old' already exists");
    EXPECT_EQ(ids(*db), (std::vector<std::string>{"/old"}));

    // An insert is checked against the records stored before the batch, not against earlier
    // operations in it, so the second insert of "n" is accepted. Deleting an id that does not
    // exist is no error either.
    std::vector<WriteOperation> good;
    good.push_back(WriteOperation::insert(rec("n", {1, 2})));
    good.push_back(WriteOperation::insert(rec("n", {3, 4})));  // the later one wins
    good.push_back(WriteOperation::remove("", "old"));
    good.push_back(WriteOperation::remove("", "never"));
    ASSERT_TRUE(db->apply_operations(std::move(good)).ok());
    EXPECT_EQ(ids(*db), (std::vector<std::string>{"/n"}));
    EXPECT_EQ(db->get_in_namespace("", "n")->vector, (DenseVector{3, 4}));
    ASSERT_TRUE(db->apply_operations({}).ok());
    // The reopen replays the log, so the batch must give the same result when replayed as it gave
    // when applied.
    db.reset();
    EXPECT_EQ(ids(*reopen()), (std::vector<std::string>{"/n"}));
}

TEST_F(DatabaseTest, SyncModesDecideWhenBatchesReachTheFile) {
    auto db = create();
    ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::every_n(3)).ok());
    const auto wal = path + ".wal";
    // The log may not exist until the first sync, so a missing file counts as 0 bytes.
    auto size = [&] { return fs::exists(wal) ? *fs::file_size(wal) : 0; };
    ASSERT_TRUE(db->insert_record(rec("a", {1, 2})).ok());
    ASSERT_TRUE(db->insert_record(rec("b", {1, 2})).ok());
    EXPECT_EQ(size(), 0u);
    ASSERT_TRUE(db->insert_record(rec("c", {1, 2})).ok());  // the third operation syncs
    const auto after_three = size();
    EXPECT_GT(after_three, 0u);
    // The count starts again after a sync: "d" is the first of the next three and stays in memory.
    ASSERT_TRUE(db->insert_record(rec("d", {1, 2})).ok());
    EXPECT_EQ(size(), after_three);
    ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::on_flush()).ok());
    // Now both "d" and "e" are waiting, and no number of further writes would sync them in this
    // mode.
    ASSERT_TRUE(db->insert_record(rec("e", {1, 2})).ok());
    EXPECT_EQ(size(), after_three);
    // Leaving on_flush with unsynced writes syncs at once.
    ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::per_op()).ok());
    EXPECT_GT(size(), after_three);
    EXPECT_EQ(db->wal_sync_mode(), WalSyncMode::per_op());
    // The batches are on disk, so the counter must be back at zero as well, or a later count would
    // start too high.
    EXPECT_EQ(state_of(*db).unsynced_ops, 0u);
}

// Under the relaxed sync modes the log's tail waits in memory. Compaction writes and syncs it
// before the new snapshot replaces the old one, so a crash between the two replays every
// acknowledged batch, never a prefix that a later batch undid.
TEST(Compaction, PutsTheWholeLogOnDiskBeforeTheSnapshot) {
    // Both modes leave two single writes unsynced: 100 is far from reached, and on_flush waits for
    // a flush.
    for (const WalSyncMode mode : {WalSyncMode::every_n(100), WalSyncMode::on_flush()}) {
        testing::TempDir dir;
        const std::string path = dir.file("db.vdb");
        auto db = std::move(Database::create(path, 2)).value();
        ASSERT_TRUE(db->set_wal_sync_mode(mode).ok());
        ASSERT_TRUE(db->insert_record(rec("x", {1, 2})).ok());
        ASSERT_TRUE(*db->delete_in_namespace("", "x"));
        // The new snapshot cannot be written: compaction stops just before the rename.
        std::filesystem::create_directory(path + ".tmp");
        EXPECT_FALSE(db->flush().ok());
        std::uint64_t logged = 0;
        // Reads the log file itself while the handle is still open, so batches that sit only in
        // the handle's memory would be missing here.
        auto replay = replay_wal_file(path + ".wal", 2, [&](WalBatch&& b) { logged += b.size(); });
        ASSERT_TRUE(replay.ok());
        // With the insert alone on disk, a replay would bring "x" back although its deletion had
        // been acknowledged.
        EXPECT_EQ(logged, 2u) << "insert and delete both on disk";
    }
}

// Closing a database that nothing changed leaves its snapshot alone: a file that was misread
// (here a damaged record count makes it look empty) is not replaced by what was read.
TEST_F(DatabaseTest, ClosingWithoutChangesRewritesNoSnapshot) {
    {
        auto db = create();
        for (int i = 0; i < 5; ++i) ASSERT_TRUE(db->insert_record(rec("r" + std::to_string(i), {1, 2})).ok());
        ASSERT_TRUE(db->close().ok());
    }
    auto original = testing::read_file_bytes(path);
    auto damaged = original;
    std::fill(damaged.begin() + 27, damaged.begin() + 35, std::uint8_t{0});  // the record count
    // Cuts the file right after the count, so that no record bytes follow a count of zero.
    damaged.resize(35);
    testing::append_checksum(damaged);  // a sound file of no records
    testing::write_file_bytes(path, damaged);
    {
        // The open succeeds and sees an empty database. Neither the flush nor the close may write,
        // as nothing changed through this handle.
        auto db = reopen();
        EXPECT_EQ(db->len(), 0u);
        ASSERT_TRUE(db->flush().ok());
        ASSERT_TRUE(db->close().ok());
    }
    EXPECT_EQ(testing::read_file_bytes(path), damaged);
    // Repaired, the file still holds every record.
    testing::write_file_bytes(path, original);
    EXPECT_EQ(reopen()->len(), 5u);
    // A replayed log, an expired record or a write each make the next compaction write.
    const auto rewritten = [&](auto&& change) {
        auto db = reopen();
        change(*db);
        // Read after the open and the change, so the result tells whether the close itself wrote,
        // not whether the open did.
        const auto before = testing::read_file_bytes(path);
        EXPECT_TRUE(db->close().ok());
        return testing::read_file_bytes(path) != before;
    };
    EXPECT_TRUE(rewritten([](Database& db) { ASSERT_TRUE(db.insert_record(rec("w", {1, 2})).ok()); }));
    // The record is expired by the time of the close, so the new snapshot no longer holds "w"; the
    // last list of this test lacks it for that reason.
    EXPECT_TRUE(rewritten([](Database& db) { ASSERT_TRUE(*db.set_ttl_in_namespace("", "w", 0.0)); }));
    {
        auto db = reopen();
        ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::on_flush()).ok());
        ASSERT_TRUE(db->insert_record(rec("logged", {1, 2})).ok());
    }  // dropped without close: the next open replays the log
    // and, as the log is long beside five records, folds it into a new snapshot at once: the
    // close after it has nothing to write.
    const auto before_replay = testing::read_file_bytes(path);
    EXPECT_FALSE(rewritten([](Database&) {}));
    // The open inside the call above did the rewriting, which is why the bytes differ from those
    // read before it although the close wrote nothing.
    EXPECT_NE(testing::read_file_bytes(path), before_replay);
    EXPECT_FALSE(fs::exists(path + ".wal"));
    EXPECT_EQ(ids(*reopen()), (std::vector<std::string>{"/logged", "/r0", "/r1", "/r2", "/r3", "/r4"}));
}

// After a crash the log ends in a torn batch; a writable open must cut it off so that the
// batches written next are readable after a second crash.
TEST_F(DatabaseTest, ATornTailIsCutBeforeNewBatchesAreAppended) {
    // Enough records beside the log that the opens below replay it and keep it (a log long
    // beside the records would be folded into a new snapshot instead).
    std::vector<Record> padding;
    // The rule allows a tenth of the records, here 4 operations, before the log is folded in. The
    // log below holds one, then two.
    for (int i = 0; i < 40; ++i) padding.push_back(rec("p" + std::to_string(i), {1, 2}));
    // Hides the padding from the comparisons. The lambda takes the name of the fixture's helper,
    // so that one is reached through `this`. rfind with position 0 matches at the start of the
    // string only.
    const auto ids = [this](const Database& db) {
        std::vector<std::string> out;
        for (const std::string& id : this->ids(db)) {
            if (id.rfind("/p", 0) != 0) out.push_back(id);
        }
        return out;
    };
    {
        auto db = create();
        ASSERT_TRUE(db->insert_many(padding).ok());
        // Moves the padding into the snapshot, so the log that follows holds "a" alone.
        ASSERT_TRUE(db->compact().ok());
        ASSERT_TRUE(db->insert_record(rec("a", {1, 2})).ok());
    }
    auto bytes = testing::read_file_bytes(path + ".wal");
    const auto good = bytes.size();
    bytes.insert(bytes.end(), {0x40, 0x00, 0x00, 0x00, 0x01, 0x00});  // a batch cut short
    testing::write_file_bytes(path + ".wal", bytes);
    {
        auto db = reopen();
        // Checked before any write: the open itself has cut the file back to the end of its last
        // whole batch.
        EXPECT_EQ(*fs::file_size(path + ".wal"), good);
        ASSERT_TRUE(db->insert_record(rec("b", {1, 2})).ok());
    }
    auto db = reopen();
    // Had "b" been appended behind the torn bytes, the replay would have met those first and not
    // reached it.
    EXPECT_EQ(ids(*db), (std::vector<std::string>{"/a", "/b"}));
    // A log whose header itself was torn starts over.
    ASSERT_TRUE(db->compact().ok());
    ASSERT_TRUE(db->close().ok());
    testing::write_file_bytes(path + ".wal", {'V', 'W'});
    {
        auto again = reopen();
        ASSERT_TRUE(again->insert_record(rec("c", {1, 2})).ok());
    }
    EXPECT_EQ(ids(*reopen()), (std::vector<std::string>{"/a", "/b", "/c"}));
}

// note_batch compares a batch with the records as they stand before it is applied, which is how it
// tells an insertion from a replacement. Its flags tell whether the indexes can follow by only
// adding or only removing.
TEST(BatchChange, DecidesHowIndexesFollowABatch) {
    RecordMap records;
    Record plain = rec("plain", {1});
    Record sparse = rec("sparse", {1});
    sparse.sparse["t"] = 1;
    // Stores copies, because the table below uses `plain` again as the record that replaces
    // itself.
    records.emplace(plain.key(), StoredRecord(Record(plain)));
    records.emplace(sparse.key(), StoredRecord(Record(sparse)));
    Record fresh = rec("fresh", {1});
    Record fresh_sparse = rec("fresh2", {1});
    fresh_sparse.sparse["t"] = 1;
    struct Expected {
        bool sparse_terms_touched, vector_change, pure_insertion, pure_deletion;
    };
    struct Case {
        const char* name;
        WalBatch batch;
        Expected expected;
    };
    // Some rows are not obvious. Deleting a missing id leaves both pure flags set, as it removes
    // nothing, yet still counts as a vector change. A TTL change clears both pure flags even
    // beside an insertion. An insertion with a real deletion is neither pure case.
    const std::vector<Case> cases = {
        {"insert new", {WalUpsert{fresh}}, {false, true, true, false}},
        {"insert new with sparse", {WalUpsert{fresh_sparse}}, {true, true, true, false}},
        {"replace existing", {WalUpsert{plain}}, {false, true, false, false}},
        {"delete existing", {WalDelete{"", "plain"}}, {false, true, false, true}},
        {"delete sparse holder", {WalDelete{"", "sparse"}}, {true, true, false, true}},
        {"delete missing", {WalDelete{"", "none"}}, {false, true, true, true}},
        {"metadata only", {WalUpdateMetadata{"", "sparse", {}}, WalSetTtl{"", "plain", 1.0}},
         {false, false, false, false}},
        {"insert and ttl", {WalUpsert{fresh}, WalSetTtl{"", "fresh", 1.0}}, {false, true, false, false}},
        {"insert and delete", {WalUpsert{fresh}, WalDelete{"", "plain"}}, {false, true, false, false}},
    };
    for (const auto& c : cases) {
        const BatchChange got = note_batch(records, c.batch);
        EXPECT_EQ(!got.sparse.touched.empty(), c.expected.sparse_terms_touched) << c.name;
        EXPECT_EQ(got.vector_change, c.expected.vector_change) << c.name;
        EXPECT_EQ(got.pure_insertion, c.expected.pure_insertion) << c.name;
        EXPECT_EQ(got.pure_deletion, c.expected.pure_deletion) << c.name;
    }
}

}  // namespace
}  // namespace corvasta

namespace corvasta {
namespace {

// Damage in the middle of a log differs from a torn end: the open fails and leaves the choice to
// the caller, and the repair keeps just the batches before the damage.
TEST(LogRepairTest, ADamagedBatchFailsTheOpenAndTheRepairKeepsTheBatchesBeforeIt) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb");
    {
        auto db = std::move(Database::create(path, 2)).value();
        // The ids have equal length, and so do the batches, which makes the division below exact.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->insert_record(rec("r" + std::to_string(i), {1, 2})).ok());
    }  // dropped without compaction: the three batches stay in the log
    const auto log = testing::read_file_bytes(path + ".wal");
    const std::size_t batch = (log.size() - kWalTiedHeaderBytes) / 3;  // three batches of the same size
    const auto snapshot = testing::read_file_bytes(path);

    // A sound log is left as it is.
    auto sound = Database::repair_log(path);
    ASSERT_TRUE(sound.ok()) << error_text(sound);
    EXPECT_EQ(sound->kept_batches, 3u);
    EXPECT_FALSE(sound->damaged_at.has_value());
    EXPECT_EQ(testing::read_file_bytes(path + ".wal"), log);

    auto damaged = log;
    damaged[kWalTiedHeaderBytes + batch + batch / 2] ^= 0x04;  // inside the second batch's payload
    testing::write_file_bytes(path + ".wal", damaged);
    // The message gives the start of the damaged batch, not the position of the changed byte,
    // which lies half a batch further on.
    EXPECT_EQ(error_text(Database::open(path)), path + ".wal: invalid .vdb format: WAL batch at offset " +
                                                    std::to_string(kWalTiedHeaderBytes + batch) + " fails its checksum");

    // A damaged snapshot: nothing to repair onto, nothing changed.
    auto bad_snapshot = snapshot;
    bad_snapshot[12] ^= 0x01;
    testing::write_file_bytes(path, bad_snapshot);
    EXPECT_EQ(error_text(Database::repair_log(path)),
              path + ": invalid .vdb format: block at offset 6 fails its checksum");
    // The repair checks the snapshot before it touches the log, so a failed repair loses no batch.
    EXPECT_EQ(testing::read_file_bytes(path + ".wal"), damaged);
    testing::write_file_bytes(path, snapshot);

    auto repaired = Database::repair_log(path);
    ASSERT_TRUE(repaired.ok()) << error_text(repaired);
    EXPECT_EQ(repaired->kept_batches, 1u);
    EXPECT_EQ(repaired->kept_operations, 1u);
    EXPECT_EQ(repaired->damaged_at, std::optional<std::uint64_t>(kWalTiedHeaderBytes + batch));
    // The third batch is intact but goes with the second: batches build on one another, so none is
    // kept after a gap.
    EXPECT_EQ(repaired->dropped_bytes, 2 * batch);
    // This handle stays open to the end of the test, and its lock is what the last repair runs
    // into.
    auto db = Database::open(path);
    ASSERT_TRUE(db.ok()) << error_text(db);
    EXPECT_EQ((*db)->len(), 1u);
    EXPECT_TRUE((*db)->get_in_namespace("", "r0"));
    // Under a handle's lock the repair waits its turn (here: fails at once).
    EXPECT_EQ(Database::repair_log(path).error().kind(), ErrorKind::LockContention);
}

}  // namespace
}  // namespace corvasta
