// Stopping an open, a copy and a restore through the caller's interrupt check: at whichever of
// its questions the check says stop, the call fails, lets go of the lock, and leaves the files
// either as they were or (a restore stopped in its open) as a database that opens whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::read_file_bytes;
using testing::TempDir;

using Contents = std::map<std::string, std::vector<std::uint8_t>>;

Contents contents(const std::string& dir) {
    Contents out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out[e.path().filename().string()] = read_file_bytes(e.path().string());
    }
    return out;
}

// A check that says stop at its n-th question and at every one after (0: never), counting them.
struct StopAt {
    explicit StopAt(int n) : at(n) {}
    InterruptCheck check() {
        return [this] {
            ++asked;
            return at != 0 && asked >= at;
        };
    }
    int at;
    int asked = 0;
};

Record rec(std::size_t i, std::size_t dim, std::mt19937& rng) {
    std::normal_distribution<float> normal;
    Record r;
    r.id = "r" + std::to_string(i);
    r.vector.resize(dim);
    for (float& x : r.vector) x = normal(rng);
    r.metadata["i"] = MetadataValue::integer(static_cast<std::int64_t>(i));
    return r;
}

std::vector<Record> recs(std::size_t first, std::size_t n, std::size_t dim, std::mt19937& rng) {
    std::vector<Record> out;
    for (std::size_t i = first; i < first + n; ++i) out.push_back(rec(i, dim, rng));
    return out;
}

// The best id for each of `queries`, as the database answers (default search options).
std::vector<std::string> answers(const Database& db, const std::vector<DenseVector>& queries) {
    std::vector<std::string> out;
    for (const DenseVector& q : queries) {
        HybridSearchOptions options;
        options.k = 3;
        auto found = db.hybrid_search_all_namespaces_with_stats(&q, nullptr, options);
        EXPECT_TRUE(found.ok()) << error_text(found);
        for (const auto& r : found->results) out.push_back(r.id);
    }
    return out;
}

bool stopped_by_check(const CorvastaError& e) {
    return e.to_string().find("stopped by its interrupt check") != std::string::npos;
}

constexpr std::size_t kOpenDim = 16;

// A database whose open asks the check at every step: graphs saved by a flush, then log
// batches that the replay appends to them, and a missing graph dump when `without_dumps`
// (the graphs are then rebuilt whole at open).
void make_open_case(const std::string& path, bool without_dumps) {
    std::mt19937 rng(7);
    auto db = std::move(Database::create(path, kOpenDim)).value();
    ASSERT_TRUE(db->insert_many(recs(0, 1500, kOpenDim, rng)).ok());
    ASSERT_TRUE(db->flush().ok());
    for (std::size_t b = 0; b < 3; ++b) ASSERT_TRUE(db->insert_many(recs(1500 + 300 * b, 300, kOpenDim, rng)).ok());
    db.reset();  // without a compaction: the log holds the last three batches
    if (without_dumps) {
        const std::string dir = fs::parent_dir(path);
        for (const auto& e : std::filesystem::directory_iterator(dir)) {
            if (e.path().string().ends_with(".hnsw.graph")) std::filesystem::remove(e.path());
        }
    }
}

struct OpenCase {
    const char* name;
    bool without_dumps;
    bool read_only;
};

// Where a stopped open says it stopped ("after the snapshot was read", ...).
std::string stopped_where(const CorvastaError& e) {
    const std::string text = e.to_string();
    constexpr std::string_view kBy = "stopped by its interrupt check ";
    const std::size_t at = text.find(kBy);
    return at == std::string::npos ? text : text.substr(at + kBy.size());
}

TEST(InterruptedOpen, AStopAtAnyStepFailsTheOpenAndChangesNoFile) {
    for (const OpenCase c : {OpenCase{"replayed log", false, false}, OpenCase{"replayed log, read-only", false, true},
                             OpenCase{"missing graph dump", true, false}}) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string path = dir.file("db.vdb");
        make_open_case(path, c.without_dumps);
        const Contents before = contents(dir.path());
        std::mt19937 rng(11);
        std::vector<DenseVector> queries;
        for (std::size_t q = 0; q < 10; ++q) queries.push_back(rec(q, kOpenDim, rng).vector);
        std::vector<std::string> want;
        {
            // Read-only either way: a writable open of this log (long beside the records) would
            // fold it into a new snapshot.
            auto plain = Database::open_read_only_with_timeout(path, std::nullopt);
            ASSERT_TRUE(plain.ok()) << error_text(plain);
            want = answers(**plain, queries);
        }
        ASSERT_EQ(contents(dir.path()), before);

        // Stopped at its first question, its second, and so on until the open has no more.
        std::set<std::string> where;
        for (int n = 1;; ++n) {
            ASSERT_LT(n, 1000);
            StopAt stop(n);
            auto opened = c.read_only
                              ? Database::open_read_only_with_timeout(path, std::nullopt, OpenOptions{stop.check()})
                              : Database::open_or_create(path, std::nullopt, DistanceMetric(), std::nullopt,
                                                         OpenOptions{stop.check()});
            if (opened.ok()) {
                // The check is not kept by the handle: a later compaction does not ask it.
                const int asked = stop.asked;
                EXPECT_EQ(answers(**opened, queries), want);
                EXPECT_EQ((*opened)->ann_segment_count(std::nullopt, std::nullopt), 1u);  // the graphs are built
                if (!c.read_only) {
                    ASSERT_TRUE((*opened)->flush().ok());
                }
                EXPECT_EQ(stop.asked, asked);
                break;
            }
            where.insert(stopped_where(opened.error()));
            EXPECT_TRUE(stopped_by_check(opened.error())) << opened.error().to_string();
            EXPECT_EQ(stop.asked, n);  // never asked again once it said stop
            EXPECT_EQ(contents(dir.path()), before) << "stopped at question " << n;
            // The lock was let go (a reader would wait behind a writer still holding it).
            auto again = Database::open_read_only_with_timeout(path, 0.0);
            ASSERT_TRUE(again.ok()) << error_text(again);
        }
        // The steps before the replay, its batches and, when they are rebuilt, the graphs.
        std::set<std::string> want_where = {"after the snapshot was read", "after the indexes were loaded",
                                            "while the log was replayed"};
        if (c.without_dumps) want_where.insert("while the HNSW graphs were built");
        EXPECT_EQ(where, want_where);
    }
}

// --- copies ----------------------------------------------------------------------------------

constexpr std::size_t kCopyDim = 256;
constexpr std::size_t kCopyRows = 6000;  // 6 MB of vectors: asked once while writing, once after

std::unique_ptr<Database> make_copy_source(const std::string& path) {
    std::mt19937 rng(3);
    auto db = std::move(Database::create(path, kCopyDim)).value();
    EXPECT_TRUE(db->insert_many(recs(0, kCopyRows, kCopyDim, rng)).ok());
    EXPECT_TRUE(db->flush().ok());
    EXPECT_TRUE(db->upsert_record(rec(kCopyRows, kCopyDim, rng)).ok());  // in the log only
    return db;
}

// A small database at `path` with a write in its log: what a copy over it must leave alone.
void make_old_target(const std::string& path, std::size_t dim) {
    std::mt19937 rng(5);
    auto db = std::move(Database::create(path, dim)).value();
    ASSERT_TRUE(db->insert_many(recs(0, 40, dim, rng)).ok());
    ASSERT_TRUE(db->flush().ok());
    ASSERT_TRUE(db->upsert_record(rec(40, dim, rng)).ok());
}

TEST(InterruptedCopy, AStoppedSnapshotOrBackupLeavesItsTargetAsItWas) {
    TempDir dir;
    std::filesystem::create_directory(dir.file("src"));
    auto db = make_copy_source(dir.file("src/db.vdb"));
    ASSERT_TRUE(db->snapshot(dir.file("whole.vdb")).ok());
    const auto whole = read_file_bytes(dir.file("whole.vdb"));
    const Contents source = contents(dir.file("src"));

    using Copy = std::function<Status(const std::string& folder, const InterruptCheck&)>;
    const std::vector<std::pair<const char*, Copy>> copies = {
        {"snapshot", [&](const std::string& folder, const InterruptCheck& i) {
             return db->snapshot(fs::join(folder, "db.vdb"), i);
         }},
        {"backup", [&](const std::string& folder, const InterruptCheck& i) { return db->backup(folder, i); }},
    };
    int case_no = 0;
    for (const auto& [name, copy] : copies) {
        for (const bool existing : {false, true}) {
            // 1: while the records are written; 2: once they are.
            for (const int at : {1, 2, 0}) {
                SCOPED_TRACE(std::string(name) + (existing ? ", over a database" : ", new") + ", stop at " +
                             std::to_string(at));
                const std::string folder = dir.file("t" + std::to_string(case_no++));
                std::filesystem::create_directory(folder);
                const std::string target = fs::join(folder, "db.vdb");
                if (existing) make_old_target(target, kCopyDim);
                const Contents before = contents(folder);
                StopAt stop(at);
                const Status s = copy(folder, stop.check());
                if (at == 0) {
                    ASSERT_TRUE(s.ok()) << s.error().to_string();
                    EXPECT_EQ(stop.asked, 2);
                    EXPECT_EQ(testing::without_snapshot_ids(read_file_bytes(target)), testing::without_snapshot_ids(whole));
                    EXPECT_FALSE(fs::exists(target + ".wal"));
                } else {
                    ASSERT_FALSE(s.ok());
                    EXPECT_TRUE(stopped_by_check(s.error())) << s.error().to_string();
                    EXPECT_EQ(stop.asked, at);
                    EXPECT_EQ(contents(folder), before);
                }
                EXPECT_EQ(contents(dir.file("src")), source);
            }
        }
    }
}

TEST(InterruptedCopy, CompactionWritesItsSnapshotWhateverTheCheckSays) {
    TempDir dir;
    auto db = make_copy_source(dir.file("db.vdb"));
    ASSERT_TRUE(db->snapshot(dir.file("whole.vdb")).ok());
    StopAt stop(1);
    db->set_interrupt_check(stop.check());
    ASSERT_TRUE(db->compact().ok());
    EXPECT_EQ(testing::without_snapshot_ids(read_file_bytes(dir.file("db.vdb"))),
              testing::without_snapshot_ids(read_file_bytes(dir.file("whole.vdb"))));
    EXPECT_FALSE(fs::exists(dir.file("db.vdb.wal")));
}

TEST(InterruptedRestore, AStopBeforeTheReplaceLeavesTheDestinationAndOneInTheOpenLeavesTheBackup) {
    TempDir dir;
    std::vector<std::string> backup_ids;
    {
        std::mt19937 rng(9);
        auto db = std::move(Database::create(dir.file("src/db.vdb"), kOpenDim)).value();
        ASSERT_TRUE(db->insert_many(recs(0, 600, kOpenDim, rng)).ok());
        ASSERT_TRUE(db->flush().ok());
        ASSERT_TRUE(db->upsert_record(rec(600, kOpenDim, rng)).ok());  // the saved graphs lack it
        ASSERT_TRUE(db->backup(dir.file("backup")).ok());
        for (const auto& [key, r] : db->records()) backup_ids.push_back(key.id);
    }
    for (const bool existing : {false, true}) {
        SCOPED_TRACE(existing ? "over a database" : "new");
        bool stopped_in_open = false;
        for (int n = 1;; ++n) {
            ASSERT_LT(n, 1000);
            const std::string folder = dir.file(std::string(existing ? "old" : "new") + std::to_string(n));
            const std::string dest = fs::join(folder, "db.vdb");
            if (existing) {
                std::filesystem::create_directory(folder);
                make_old_target(dest, kOpenDim);
            }
            const Contents before = contents(folder);
            StopAt stop(n);
            auto restored = Database::restore(dir.file("backup"), dest, OpenOptions{stop.check()});
            if (restored.ok()) {
                std::vector<std::string> ids;
                for (const auto& [key, r] : (*restored)->records()) ids.push_back(key.id);
                EXPECT_EQ(ids, backup_ids);
                break;
            }
            ASSERT_TRUE(stopped_by_check(restored.error())) << restored.error().to_string();
            EXPECT_EQ(stop.asked, n);
            const bool in_open = restored.error().to_string().find("open of") != std::string::npos;
            // Asked once the backup is copied, once it is read back and once it is synced;
            // then by the open.
            EXPECT_EQ(in_open, n > 3) << restored.error().to_string();
            if (!in_open) {
                // Stopped before the copy replaced anything: as it was (a new one's folder
                // is taken back with its lock file).
                EXPECT_EQ(contents(folder), before);
                EXPECT_EQ(fs::exists(folder), existing);
                continue;
            }
            // Stopped in the open: the backup is in place, and opens whole.
            stopped_in_open = true;
            EXPECT_FALSE(fs::exists(dest + ".tmp"));
            auto reopened = Database::open(dest);
            ASSERT_TRUE(reopened.ok()) << error_text(reopened);
            std::vector<std::string> ids;
            for (const auto& [key, r] : (*reopened)->records()) ids.push_back(key.id);
            EXPECT_EQ(ids, backup_ids);
        }
        EXPECT_TRUE(stopped_in_open);
    }
}

}  // namespace
}  // namespace corvasta
