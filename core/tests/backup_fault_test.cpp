// Backups and restores stopped at each of their file-system calls, followed by a power loss
// (or only the death of the process): the backup, or the restored destination, then holds
// the old database or the new one, whole, and its derived indexes answer as a database built
// afresh from its records does.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "corvasta/database.h"
#include "fault_fs.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::FaultFs;
using testing::TempDir;

constexpr std::size_t kDim = 4;

Record rec(const std::string& id, float x) {
    Record r;
    r.id = id;
    r.vector = {x, 1.0f, static_cast<float>(static_cast<int>(x) % 7), -0.25f};
    r.sparse["w" + std::to_string(static_cast<int>(x) % 3)] = 1.0f;
    r.metadata["n"] = MetadataValue::integer(static_cast<std::int64_t>(x));
    return r;
}

// State A: r0..r39. State B: r20..r59 with r20..r29 replaced.
std::vector<Record> state_records(bool b) {
    std::vector<Record> rs;
    for (int i = b ? 20 : 0; i < (b ? 60 : 40); ++i) {
        rs.push_back(rec("r" + std::to_string(i), static_cast<float>(i) + (b && i < 30 ? 0.5f : 0.0f)));
    }
    return rs;
}

std::set<std::string> keys_of(const std::vector<Record>& rs) {
    std::set<std::string> out;
    for (const Record& r : rs) out.insert(r.id + "=" + std::to_string(r.vector[0]));
    return out;
}

std::set<std::string> keys_of(const Database& db) {
    std::set<std::string> out;
    for (const auto& e : db.records()) out.insert(e.first.id + "=" + std::to_string(db.vector_of(e)[0]));
    return out;
}

IndexConfig exact_graphs() {
    IndexConfig c;
    c.ef_construction = 64;
    c.ef_search = 256;
    return c;
}

std::unique_ptr<Database> make_state(const std::string& path, bool b) {
    auto db = std::move(Database::create(path, kDim)).value();
    EXPECT_TRUE(db->set_index_config(exact_graphs()).ok());
    EXPECT_TRUE(db->insert_many(state_records(b)).ok());
    EXPECT_TRUE(db->create_index("n", PayloadIndexType::Numeric).ok());
    EXPECT_TRUE(db->flush().ok());
    return db;
}

std::vector<std::string> top_ids(const Database& db, bool sparse) {
    DenseVector q = {3.0f, 1.0f, 2.0f, 0.0f};
    SparseVector terms = {{"w1", 1.0f}};
    HybridSearchOptions o;
    o.k = 8;
    o.filter = MetadataFilter::gte("n", 10.0);
    auto out = db.hybrid_search_all_namespaces_with_stats(&q, sparse ? &terms : nullptr, o);
    std::vector<std::string> ids;
    if (!out.ok()) return {"error: " + error_text(out)};
    for (const SearchResult& r : out->results) ids.push_back(r.id);
    return ids;
}

// The writes a destination of state A holds in its log only (acknowledged, never compacted).
std::vector<Record> logged_writes() { return {rec("r40", 40.0f), rec("r3", 3.5f)}; }

std::vector<Record> with_logged_writes(std::vector<Record> rs) {
    for (const Record& w : logged_writes()) {
        std::erase_if(rs, [&](const Record& r) { return r.id == w.id; });
        rs.push_back(w);
    }
    return rs;
}

// The opened database holds state A (with the logged writes when `logged`) or state B
// exactly, searches as a fresh build does, and its graphs (loaded from the copied dumps or
// rebuilt) reach every live point.
void expect_whole_state(Database& db, const std::string& context, bool logged = false) {
    const auto got = keys_of(db);
    const bool is_a = got == keys_of(logged ? with_logged_writes(state_records(false)) : state_records(false));
    const bool is_b = got == keys_of(state_records(true));
    ASSERT_TRUE(is_a || is_b) << context << ": " << got.size() << " records of neither state";
    TempDir fresh_dir;
    auto fresh = make_state(fresh_dir.file("f.vdb"), is_b);
    if (is_a && logged) {
        ASSERT_TRUE(fresh->upsert_many(logged_writes()).ok());
    }
    // A reader keeps its configuration (fewer than 128 points are scanned exactly anyway).
    if (!db.read_only()) {
        ASSERT_TRUE(db.set_index_config(exact_graphs()).ok());
    }
    for (const bool sparse : {false, true}) {
        EXPECT_EQ(top_ids(db, sparse), top_ids(*fresh, sparse)) << context << (sparse ? " (hybrid)" : " (dense)");
    }
    EXPECT_EQ(testing::unreachable_in_graphs(db), std::vector<std::string>{}) << context;
}

enum class Crash { PowerLoss, TornPowerLoss, ProcessKilled };

const char* crash_name(Crash c) {
    return c == Crash::PowerLoss ? "power loss" : c == Crash::TornPowerLoss ? "torn power loss" : "process killed";
}

std::uint64_t stride() {
    const char* s = std::getenv("CORVASTA_FAULT_STRIDE");
    return s && std::atoi(s) > 0 ? static_cast<std::uint64_t>(std::atoi(s)) : 1;
}

// A backup of state B made over a backup of state A, in the tracked directory.
class BackupCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(BackupCrash, TheBackupIsTheOldOneOrTheNewOneWhole) {
    const Crash crash = GetParam();
    std::uint64_t total = 0;
    for (std::uint64_t n = 0;; n += stride()) {
        TempDir dir;
        std::filesystem::create_directories(dir.file("src"));
        std::filesystem::create_directories(dir.file("bk"));
        auto a = make_state(dir.file("src/docs.vdb"), false);
        ASSERT_TRUE(a->backup(dir.file("bk")).ok());
        ASSERT_TRUE(a->close().ok());
        std::filesystem::remove_all(dir.file("src"));
        auto b = make_state(dir.file("src/docs.vdb"), true);
        ASSERT_TRUE(b->upsert_record(rec("r59", 59.0f)).ok());  // a write in the log only

        FaultFs ffs(dir.file("bk"));
        ffs.install();
        if (total != 0) ffs.crash_at(n);
        const Status made = b->backup(dir.file("bk"));
        ffs.uninstall();
        if (total == 0) {
            ASSERT_TRUE(made.ok()) << error_text(made);
            total = ffs.calls();
            ASSERT_GT(total, 3u);
            n = -stride();  // the walk starts at call 0
            continue;
        }
        if (n >= total) break;
        const std::string context = std::string(crash_name(crash)) + " at call " + std::to_string(n) + " (" +
                                    ffs.describe(n) + ")";
        // A failure while the caches are copied is passed over: the backup itself is whole.
        if (crash != Crash::ProcessKilled) ffs.power_loss(crash == Crash::TornPowerLoss);
        auto restored = Database::restore(dir.file("bk"), dir.file("out/docs.vdb"));
        ASSERT_TRUE(restored.ok()) << context << ": " << error_text(restored);
        expect_whole_state(**restored, context);
        if (::testing::Test::HasFailure()) return;
    }
}

// A restore of a backup of state B onto a database of state A, in the tracked directory.
class RestoreCrash : public ::testing::TestWithParam<Crash> {};

TEST_P(RestoreCrash, TheDestinationIsTheOldDatabaseOrTheRestoredOneWhole) {
    const Crash crash = GetParam();
    std::uint64_t total = 0;
    for (std::uint64_t n = 0;; n += stride()) {
        TempDir dir;
        auto b = make_state(dir.file("src/docs.vdb"), true);
        ASSERT_TRUE(b->backup(dir.file("bk")).ok());
        b.reset();
        std::filesystem::create_directories(dir.file("dest"));
        ASSERT_TRUE(make_state(dir.file("dest/docs.vdb"), false)->close().ok());

        FaultFs ffs(dir.file("dest"));
        ffs.install();
        if (total != 0) ffs.crash_at(n);
        auto restored = Database::restore(dir.file("bk"), dir.file("dest/docs.vdb"));
        const bool ok = restored.ok();
        if (ok) restored->reset();
        ffs.uninstall();
        if (total == 0) {
            ASSERT_TRUE(ok) << error_text(restored);
            total = ffs.calls();
            ASSERT_GT(total, 3u);
            n = -stride();
            continue;
        }
        if (n >= total) break;
        const std::string context = std::string(crash_name(crash)) + " at call " + std::to_string(n) + " (" +
                                    ffs.describe(n) + ")";
        if (crash != Crash::ProcessKilled) ffs.power_loss(crash == Crash::TornPowerLoss);
        auto opened = Database::open(dir.file("dest/docs.vdb"));
        ASSERT_TRUE(opened.ok()) << context << ": " << error_text(opened);
        expect_whole_state(**opened, context);
        if (::testing::Test::HasFailure()) return;
    }
}

// A database of state A whose last writes live in its log only, at dest/docs.vdb: dropped
// without a close, so the next open replays them.
void make_logged_destination(const TempDir& dir) {
    std::filesystem::create_directories(dir.file("dest"));
    auto a = make_state(dir.file("dest/docs.vdb"), false);
    ASSERT_TRUE(a->upsert_many(logged_writes()).ok());
}

// A copy of state B written over that destination (by a snapshot, or a restore of a backup),
// stopped at each call: the destination opens as A with every logged write, or as B, whole,
// never as A without its log nor as B with A's log replayed onto it. The walk ends when a run
// makes fewer calls than the fault is at.
enum class Copy { Snapshot, Restore };

class CopyOverLoggedCrash : public ::testing::TestWithParam<std::tuple<Copy, Crash>> {};

TEST_P(CopyOverLoggedCrash, TheDestinationKeepsItsLoggedWritesOrIsTheCopyWhole) {
    const auto [copy, crash] = GetParam();
    std::uint64_t total = 0;
    for (std::uint64_t n = 0;; n += stride()) {
        TempDir dir;
        auto b = make_state(dir.file("src/docs.vdb"), true);
        if (copy == Copy::Restore) {
            ASSERT_TRUE(b->backup(dir.file("bk")).ok());
            b.reset();
        }
        make_logged_destination(dir);
        if (::testing::Test::HasFatalFailure()) return;

        FaultFs ffs(dir.file("dest"));
        ffs.install();
        if (total != 0) ffs.crash_at(n);
        bool ok = false;
        std::string error;
        if (copy == Copy::Snapshot) {
            const Status made = b->snapshot(dir.file("dest/docs.vdb"));
            ok = made.ok();
            error = ok ? "" : error_text(made);
        } else {
            auto restored = Database::restore(dir.file("bk"), dir.file("dest/docs.vdb"));
            ok = restored.ok();
            error = ok ? "" : error_text(restored);
            if (ok) restored->reset();
        }
        ffs.uninstall();
        if (total == 0) {
            ASSERT_TRUE(ok) << error;
            total = ffs.calls();
            ASSERT_GT(total, 3u);
            n = -stride();
            continue;
        }
        if (n >= total) break;
        const std::string context = std::string(copy == Copy::Snapshot ? "snapshot" : "restore") + ", " +
                                    crash_name(crash) + " at call " + std::to_string(n) + " (" + ffs.describe(n) +
                                    ")";
        if (crash != Crash::ProcessKilled) ffs.power_loss(crash == Crash::TornPowerLoss);
        // A reader first, which settles nothing, then a writer, which settles what it finds.
        for (const bool read_only : {true, false}) {
            auto opened = read_only ? Database::open_read_only_with_timeout(dir.file("dest/docs.vdb"), std::nullopt)
                                    : Database::open(dir.file("dest/docs.vdb"));
            ASSERT_TRUE(opened.ok()) << context << ": " << error_text(opened);
            expect_whole_state(**opened, context + (read_only ? ", read-only" : ""), /*logged=*/true);
        }
        // Once settled, what the writer found stays: no log is left aside to come back.
        EXPECT_FALSE(std::filesystem::exists(dir.file("dest/docs.vdb.wal.old"))) << context;
        if (::testing::Test::HasFailure()) return;
    }
}

INSTANTIATE_TEST_SUITE_P(Crashes, CopyOverLoggedCrash,
                         ::testing::Combine(::testing::Values(Copy::Snapshot, Copy::Restore),
                                            ::testing::Values(Crash::PowerLoss, Crash::TornPowerLoss,
                                                              Crash::ProcessKilled)));
INSTANTIATE_TEST_SUITE_P(Crashes, BackupCrash,
                         ::testing::Values(Crash::PowerLoss, Crash::TornPowerLoss, Crash::ProcessKilled));
INSTANTIATE_TEST_SUITE_P(Crashes, RestoreCrash,
                         ::testing::Values(Crash::PowerLoss, Crash::TornPowerLoss, Crash::ProcessKilled));

}  // namespace
}  // namespace corvasta
