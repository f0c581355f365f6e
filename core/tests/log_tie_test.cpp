// The log names the snapshot it follows, and each snapshot the one it replaced: an open
// replays only the log of its own snapshot, drops the log of the snapshot it replaced (a
// compaction or copy cut short after its rename) and refuses any other.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "fault_fs.h"
#include "storage/fs.h"
#include "storage/snapshot.h"
#include "storage/wal.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::Bytes;
using testing::error_text;
using testing::FaultFs;
using testing::read_file_bytes;
using testing::TempDir;
using testing::write_file_bytes;

Record rec(const std::string& id, float x) {
    Record r;
    r.id = id;
    r.vector = {x, x};
    return r;
}

std::unique_ptr<Database> must(Result<std::unique_ptr<Database>> db) {
    EXPECT_TRUE(db.ok()) << error_text(db);
    return db.ok() ? std::move(db).value() : nullptr;
}

// id -> first vector component, of every record.
std::map<std::string, float> contents(const Database& db) {
    std::map<std::string, float> out;
    for (const Record& r : testing::stored_records(db)) out[r.id] = r.vector.at(0);
    return out;
}

std::string hex(std::uint64_t id) {
    char text[19];
    std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(id));
    return text;
}

std::uint64_t log_follows(const std::string& log) {
    auto head = read_wal_head(log);
    EXPECT_TRUE(head.ok()) << error_text(head);
    return head.ok() && head->kind == WalHead::Kind::Tied ? head->follows : 0;
}

// A database at `path` whose log holds `id` = x, dropped without a close.
void with_logged_write(const std::string& path, const std::string& id, float x) {
    auto db = must(fs::exists(path) ? Database::open(path) : Database::create(path, 2));
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->upsert_record(rec(id, x)).ok());
}

void close_db(const std::string& path, const std::function<void(Database&)>& change = nullptr) {
    auto db = must(Database::open(path));
    ASSERT_TRUE(db);
    if (change) change(*db);
    ASSERT_TRUE(db->close().ok());
}

// Logs that belong to another snapshot than the one beside them: every open refuses them,
// naming the log and both snapshots, and leaves both files as they were.
TEST(LogTie, ALogOfAnotherSnapshotIsRefusedAndNothingIsTouched) {
    struct Case {
        const char* name;
        // Leaves `path` with a snapshot and, at `log`, a log of some other snapshot.
        std::function<void(const TempDir&, const std::string& path, const std::string& log)> make;
    };
    const std::vector<Case> cases = {
        {"the log of another database of the same dimension",
         [](const TempDir& dir, const std::string& path, const std::string& log) {
             with_logged_write(path, "mine", 1);
             with_logged_write(dir.file("other.vdb"), "theirs", 2);
             std::filesystem::copy_file(dir.file("other.vdb.wal"), log,
                                        std::filesystem::copy_options::overwrite_existing);
         }},
        {"the log of an older copy of this database",
         [](const TempDir& dir, const std::string& path, const std::string& log) {
             with_logged_write(path, "a", 1);
             std::filesystem::copy_file(log, dir.file("kept.wal"));
             close_db(path);
             close_db(path, [](Database& db) { ASSERT_TRUE(db.upsert_record(rec("b", 2)).ok()); });
             std::filesystem::copy_file(dir.file("kept.wal"), log);
         }},
        {"the log of a backup's source put beside the restored copy",
         [](const TempDir& dir, const std::string& path, const std::string& log) {
             const std::string source = dir.file("src/db.vdb");
             with_logged_write(source, "a", 1);
             {
                 auto db = must(Database::open(source));
                 ASSERT_TRUE(db->backup(dir.file("bk")).ok());
                 ASSERT_TRUE(db->upsert_record(rec("b", 2)).ok());
             }
             ASSERT_TRUE(must(Database::restore(dir.file("bk"), path))->close().ok());
             std::filesystem::copy_file(source + ".wal", log);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("db.vdb");
        const std::string log = path + ".wal";
        c.make(dir, path, log);
        if (::testing::Test::HasFatalFailure()) return;
        const auto snapshot = read_file_bytes(path);
        const auto logged = read_file_bytes(log);
        const std::string want = "invalid .vdb format: the log '" + log + "' follows snapshot " +
                                 hex(log_follows(log)) + ", not this database's snapshot " +
                                 hex(read_snapshot_ids(path).id) +
                                 "; it belongs to another database or an older copy of this one";
        EXPECT_EQ(error_text(Database::open(path)), want);
        EXPECT_EQ(error_text(Database::open_read_only_with_timeout(path, std::nullopt)), want);
        EXPECT_EQ(error_text(Database::open_or_create(path, 2, DistanceMetric(), std::nullopt)), want);
        EXPECT_EQ(read_file_bytes(path), snapshot);
        EXPECT_EQ(read_file_bytes(log), logged);
        // Moved aside, the database opens as its snapshot holds it.
        std::filesystem::rename(log, dir.file("aside.wal"));
        EXPECT_TRUE(must(Database::open(path)));
    }
}

// The log of the snapshot this one replaced (a compaction cut short after its rename): its
// batches are in the snapshot already, and replaying them would bring back older values.
TEST(LogTie, TheLogOfTheReplacedSnapshotIsDroppedNotReplayed) {
    TempDir dir;
    const std::string path = dir.file("db.vdb");
    const std::string log = path + ".wal";
    std::uint64_t replaced = 0;
    {
        // One handle throughout (an open would fold the logged write into a snapshot first).
        auto db = must(Database::create(path, 2));
        ASSERT_TRUE(db);
        ASSERT_TRUE(db->upsert_record(rec("k", 1)).ok());
        std::filesystem::copy_file(log, dir.file("old.wal"));
        replaced = read_snapshot_ids(path).id;
        ASSERT_TRUE(db->upsert_record(rec("k", 2)).ok());  // rewritten after the old log's batch
        ASSERT_TRUE(db->delete_in_namespace("", "k").ok() && db->upsert_record(rec("k", 3)).ok());
        ASSERT_TRUE(db->close().ok());
    }
    ASSERT_EQ(read_snapshot_ids(path).previous, replaced);
    std::filesystem::copy_file(dir.file("old.wal"), log);
    const auto logged = read_file_bytes(log);
    {
        // Read-only: passed over and left where it is.
        auto reader = must(Database::open_read_only_with_timeout(path, std::nullopt));
        ASSERT_TRUE(reader);
        EXPECT_EQ(contents(*reader), (std::map<std::string, float>{{"k", 3.0f}}));
        EXPECT_EQ(reader->wal_entries_replayed(), 0u);
    }
    EXPECT_EQ(read_file_bytes(log), logged);
    {
        // Writable: removed; the next write starts the log of this snapshot.
        auto db = must(Database::open(path));
        ASSERT_TRUE(db);
        EXPECT_EQ(contents(*db), (std::map<std::string, float>{{"k", 3.0f}}));
        EXPECT_FALSE(fs::exists(log));
        ASSERT_TRUE(db->upsert_record(rec("n", 4)).ok());
        EXPECT_EQ(log_follows(log), read_snapshot_ids(path).id);
    }
    EXPECT_EQ(contents(*must(Database::open(path))), (std::map<std::string, float>{{"k", 3.0f}, {"n", 4.0f}}));
}

// Files without ids are read as they always were: an untied log replays onto any snapshot,
// and any log onto an untied snapshot.
TEST(LogTie, UntiedLogsAndSnapshotsReplayAsBefore) {
    TempDir dir;
    const std::string path = dir.file("db.vdb");
    const std::string log = path + ".wal";
    const std::vector<WalBatch> batches = {{WalUpsert{rec("a", 1)}}, {WalUpsert{rec("b", 2)}}};
    const auto write_log = [&](std::uint64_t follows) {
        std::filesystem::remove(log);
        auto w = WalWriter::open(log, follows);
        ASSERT_TRUE(w.ok()) << error_text(w);
        for (const WalBatch& b : batches) {
            std::vector<std::uint8_t> payload;
            ASSERT_TRUE(encode_wal_payload(b, payload).ok());
            ASSERT_TRUE((*w)->append(payload, true).ok());
        }
    };
    ASSERT_TRUE(must(Database::create(path, 2))->close().ok());
    write_log(0);  // "VWL2"
    EXPECT_EQ(read_file_bytes(log).at(3), '2');
    EXPECT_EQ(contents(*must(Database::open_read_only_with_timeout(path, std::nullopt))),
              (std::map<std::string, float>{{"a", 1.0f}, {"b", 2.0f}}));
    // A snapshot of version 8 (ids are the first 16 bytes of its checksummed stream).
    Bytes v8;
    v8.raw("VDB1").u16(8).u32(2).u8(0).u64(0);
    auto untied = v8.data();
    testing::append_checksum(untied);
    write_file_bytes(path, untied);
    write_log(0x5eed);
    EXPECT_EQ(contents(*must(Database::open(path))), (std::map<std::string, float>{{"a", 1.0f}, {"b", 2.0f}}));
}

// A log whose header a crash cut short while it was being started holds nothing: the open
// replays nothing and a writable one starts it again.
TEST(LogTie, AHeaderCutShortIsAnEmptyLog) {
    TempDir dir;
    const std::string path = dir.file("db.vdb");
    const std::string log = path + ".wal";
    ASSERT_TRUE(must(Database::create(path, 2))->close().ok());
    std::uint8_t head[kWalTiedHeaderBytes];
    tied_wal_header(read_snapshot_ids(path).id, head);
    for (std::size_t keep = 1; keep < kWalTiedHeaderBytes; ++keep) {
        SCOPED_TRACE(keep);
        write_file_bytes(log, std::vector<std::uint8_t>(head, head + keep));
        EXPECT_EQ(must(Database::open_read_only_with_timeout(path, std::nullopt))->len(), 0u);
        auto db = must(Database::open(path));
        ASSERT_TRUE(db);
        EXPECT_EQ(*fs::file_size(log), 0u);
        ASSERT_TRUE(db->upsert_record(rec("a", 1)).ok());
        db.reset();
        EXPECT_EQ(must(Database::open_read_only_with_timeout(path, std::nullopt))->len(), 1u);
        std::filesystem::remove(log);
    }
    // A whole header that fails its checksum is damage, not a crash.
    auto damaged = std::vector<std::uint8_t>(head, head + sizeof head);
    damaged[6] ^= 1;
    write_file_bytes(log, damaged);
    EXPECT_EQ(error_text(Database::open(path)), log + ": invalid .vdb format: WAL header fails its checksum");
}

// The writer never appends to a log the next open would not replay.
TEST(LogTie, TheWriterRefusesTheLogOfAnotherSnapshot) {
    TempDir dir;
    const std::string log = dir.file("db.vdb.wal");
    {
        auto w = WalWriter::open(log, 0xaaaa);
        ASSERT_TRUE(w.ok());
        ASSERT_TRUE((*w)->append({0, 0, 0, 0}, true).ok());
    }
    const auto before = read_file_bytes(log);
    EXPECT_EQ(error_text(WalWriter::open(log, 0xbbbb)),
              "invalid .vdb format: the log '" + log + "' follows snapshot " + hex(0xaaaa) +
                  ", not this database's snapshot " + hex(0xbbbb) +
                  "; it belongs to another database or an older copy of this one");
    EXPECT_EQ(read_file_bytes(log), before);
    EXPECT_TRUE(WalWriter::open(log, 0xaaaa).ok());
}

// Under every_n a failed sync stops the log at its synced part while a later rewrite of a key
// lives in memory only; the flush writes that rewrite to the new snapshot. A crash after the
// rename and before the old log is removed must not replay the older value over it.
TEST(LogTie, ACrashBetweenTheRenameAndTheLogRemovalKeepsTheNewerValue) {
    TempDir dir;
    const std::string path = dir.file("db.vdb");
    auto db = must(Database::create(path, 2));
    ASSERT_TRUE(db->set_wal_sync_mode(WalSyncMode::every_n(2)).ok());
    FaultFs ffs(dir.path());
    ffs.install();
    ASSERT_TRUE(db->upsert_record(rec("k", 1)).ok());
    ASSERT_TRUE(db->upsert_record(rec("b", 1)).ok());  // synced with k = 1
    ASSERT_TRUE(db->upsert_record(rec("k", 2)).ok());  // buffered
    ffs.fail_next("fdatasync db.vdb.wal", EIO);
    EXPECT_FALSE(db->upsert_record(rec("c", 1)).ok());  // the log stops at k = 1, b
    ASSERT_TRUE(ffs.fault_fired());
    ffs.fail_next("unlink db.vdb.wal", EIO);  // the machine stops right after the rename
    EXPECT_FALSE(db->flush().ok());
    db.reset();
    ffs.power_loss();
    ffs.clear_faults();
    ASSERT_TRUE(fs::exists(path + ".wal"));
    auto again = must(Database::open(path));
    ASSERT_TRUE(again);
    EXPECT_EQ(contents(*again), (std::map<std::string, float>{{"b", 1.0f}, {"k", 2.0f}}));
}

// A snapshot renamed into place whose directory entry could not be made durable: after a
// crash either snapshot may be found, and the new one drops the old log. Writes wait for a
// flush that settles it, so none is acknowledged into a log that would be dropped.
TEST(LogTie, AfterAFailedSyncOfTheRenameWritesWaitForTheNextSnapshot) {
    TempDir dir;
    const std::string path = dir.file("db.vdb");
    auto db = must(Database::create(path, 2));
    FaultFs ffs(dir.path());
    ffs.install();
    ASSERT_TRUE(db->upsert_record(rec("a", 1)).ok());
    ffs.fail_next("fsync " + std::filesystem::path(dir.path()).filename().string(), EIO);
    EXPECT_FALSE(db->flush().ok());
    ASSERT_TRUE(ffs.fault_fired());
    const auto refused = db->upsert_record(rec("b", 2));
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(error_text(refused).find("after a failed snapshot write; flush or close the database"),
              std::string::npos)
        << error_text(refused);
    db.reset();  // the process dies: the renamed snapshot stays, with the old log beside it
    ffs.clear_faults();
    EXPECT_EQ(contents(*must(Database::open(path))), (std::map<std::string, float>{{"a", 1.0f}}));

    // A flush settles it and writes go on.
    db = must(Database::open(path));
    ASSERT_TRUE(db->upsert_record(rec("b", 2)).ok());
    ffs.fail_next("fsync " + std::filesystem::path(dir.path()).filename().string(), EIO);
    EXPECT_FALSE(db->flush().ok());
    EXPECT_FALSE(db->upsert_record(rec("c", 3)).ok());
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->upsert_record(rec("c", 3)).ok());
    db.reset();
    ffs.power_loss();
    EXPECT_EQ(contents(*must(Database::open(path))),
              (std::map<std::string, float>{{"a", 1.0f}, {"b", 2.0f}, {"c", 3.0f}}));
}

}  // namespace
}  // namespace corvasta
