// A failed sync of the log, in every sync mode: the log stops until a snapshot written from
// memory replaces it, so that batches whose pages the system dropped on a write-back error
// never leave a hole in the log ahead of later batches.
//
// The fault file system models the write-back error: what was written to the log since its
// last successful sync is zero on stable storage once a later sync succeeds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "fault_fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::FaultFs;
using testing::TempDir;

Record rec(const std::string& id) {
    Record r;
    r.id = id;
    r.vector = {1.0f, static_cast<float>(id[0])};
    return r;
}

std::vector<std::string> ids_of(const Database& db) {
    std::vector<std::string> out;
    for (const Record& r : testing::stored_records(db)) out.push_back(r.id);
    return out;
}

struct Case {
    const char* name;
    WalSyncMode mode;
    const char* failing_call;  // as the fault file system describes it
    int err;
    bool explicit_sync;  // c is logged unsynced and the sync of the log fails after it
    bool stops;          // the failure stops the log (a failed write cut back does not)
    std::vector<std::string> durable;  // acknowledged writes a power loss must keep
};

// Writes a and b, then c, whose sync (or the sync after it) fails; then d, e, f and a sync.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"per_op", WalSyncMode::per_op(), "fdatasync db.vdb.wal", EIO, false, true, {"a", "b"}},
        {"every_n", WalSyncMode::every_n(3), "fdatasync db.vdb.wal", EIO, false, true, {}},
        {"on_flush", WalSyncMode::on_flush(), "fdatasync db.vdb.wal", EIO, true, true, {}},
        // A failed write is cut back to the last whole batch and the log goes on.
        {"per_op, failed write", WalSyncMode::per_op(), "write db.vdb.wal", ENOSPC, false, false,
         {"a", "b", "d", "e", "f"}},
    };
    return all;
}

struct FaultedDb {
    TempDir dir;
    std::optional<FaultFs> ffs;
    std::unique_ptr<Database> db;
    std::vector<std::string> acknowledged;  // in the order written
};

void start(const Case& c, FaultedDb& run) {
    run.db = std::move(Database::create(run.dir.file("db.vdb"), 2)).value();
    ASSERT_TRUE(run.db->set_wal_sync_mode(c.mode).ok());
    run.ffs.emplace(run.dir.path());
    run.ffs->install();
    for (const char* id : {"a", "b"}) {
        ASSERT_TRUE(run.db->upsert_record(rec(id)).ok()) << id;
        run.acknowledged.push_back(id);
    }
    run.ffs->fail_next(c.failing_call, c.err);
    if (c.explicit_sync) {
        ASSERT_TRUE(run.db->upsert_record(rec("c")).ok());
        run.acknowledged.push_back("c");  // in memory, though never on stable storage
        EXPECT_FALSE(run.db->sync_wal().ok());
    } else {
        EXPECT_FALSE(run.db->upsert_record(rec("c")).ok());
    }
    ASSERT_TRUE(run.ffs->fault_fired());
    for (const char* id : {"d", "e", "f"}) {
        auto written = run.db->upsert_record(rec(id));
        if (!c.stops) {
            ASSERT_TRUE(written.ok()) << id << ": " << error_text(written);
            run.acknowledged.push_back(id);
            continue;
        }
        ASSERT_FALSE(written.ok()) << id << " was written to a stopped log";
        const std::string text = error_text(written);
        EXPECT_NE(text.find("write-ahead log " + run.db->wal_path()), std::string::npos) << text;
        EXPECT_NE(text.find("snapshot from memory"), std::string::npos) << text;
    }
    EXPECT_EQ(run.db->sync_wal().ok(), !c.stops);
    EXPECT_EQ(ids_of(*run.db), run.acknowledged);
}

std::unique_ptr<Database> reopen_after_power_loss(FaultedDb& run, const std::string& context) {
    run.db.reset();
    run.ffs->power_loss();
    run.ffs->clear_faults();
    auto again = Database::open(run.dir.file("db.vdb"));
    EXPECT_TRUE(again.ok()) << context << ": " << error_text(again);
    return again.ok() ? std::move(again).value() : nullptr;
}

// Dropped without a flush, the database loses power: it opens with a prefix of what was
// acknowledged, holding at least what was synced, and never the batch whose sync failed.
TEST(WalSyncFault, APowerLossAfterAFailedSyncLeavesAPrefixWithoutHoles) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        FaultedDb run;
        start(c, run);
        if (::testing::Test::HasFatalFailure()) return;
        auto db = reopen_after_power_loss(run, c.name);
        ASSERT_TRUE(db);
        const std::vector<std::string> got = ids_of(*db);
        const std::vector<std::string> prefix(run.acknowledged.begin(),
                                              run.acknowledged.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                                                got.size(), run.acknowledged.size())));
        EXPECT_EQ(got, prefix) << "not a prefix of the acknowledged writes";
        EXPECT_GE(got.size(), c.durable.size());
    }
}

// A flush writes the snapshot from memory (every acknowledged write, not the failed batch),
// starts a new log, and writes work again; a close and a power loss keep all of it.
TEST(WalSyncFault, AFlushAfterAFailedSyncWritesTheSnapshotFromMemoryAndRestartsTheLog) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        FaultedDb run;
        start(c, run);
        if (::testing::Test::HasFatalFailure()) return;
        auto flushed = run.db->flush();
        ASSERT_TRUE(flushed.ok()) << error_text(flushed);
        for (const char* id : {"g", "h"}) {
            auto written = run.db->upsert_record(rec(id));
            ASSERT_TRUE(written.ok()) << id << ": " << error_text(written);
            run.acknowledged.push_back(id);
        }
        ASSERT_TRUE(run.db->sync_wal().ok());
        ASSERT_TRUE(run.db->close().ok());
        auto db = reopen_after_power_loss(run, c.name);
        ASSERT_TRUE(db);
        std::vector<std::string> want = run.acknowledged;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(ids_of(*db), want);
    }
}

}  // namespace
}  // namespace corvasta
