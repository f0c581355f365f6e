// Which paths the entry points accept, what a failed create leaves behind, and how
// open_or_create decides between opening and creating.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "fault_fs.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using Opener = std::function<Result<std::unique_ptr<Database>>(const std::string&)>;

Record rec(const std::string& id, std::vector<float> v) {
    Record r;
    r.id = id;
    r.vector = std::move(v);
    return r;
}

std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
        out.push_back(e.path().filename().string());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Every entry point that takes a database path.
std::vector<std::pair<std::string, Opener>> all_entry_points() {
    using P = const std::string&;
    const DistanceMetric euclid(DistanceMetric::Kind::Euclidean);
    const std::optional<std::uint64_t> none;
    return {
        {"open", [](P p) { return Database::open(p); }},
        {"open_with_timeout", [](P p) { return Database::open_with_timeout(p, 0.1); }},
        {"open_read_only_with_timeout",
         [](P p) { return Database::open_read_only_with_timeout(p, std::nullopt); }},
        {"create_with_metric", [=](P p) { return Database::create_with_metric(p, 2, euclid); }},
        {"create", [](P p) { return Database::create(p, 2); }},
        {"open_or_create_with_metric",
         [=](P p) { return Database::open_or_create_with_metric(p, 2, euclid); }},
        {"open_or_create",
         [=](P p) { return Database::open_or_create(p, 2, euclid, std::nullopt); }},
        {"open_or_create without dimension",
         [=](P p) { return Database::open_or_create(p, none, euclid, 0.1); }},
    };
}

// Makes `dir` the current directory while it lives: relative paths land there.
class InDirectory {
public:
    explicit InDirectory(const std::string& dir) : old_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir);
    }
    ~InDirectory() { std::filesystem::current_path(old_); }
    InDirectory(const InDirectory&) = delete;
    InDirectory& operator=(const InDirectory&) = delete;

private:
    std::filesystem::path old_;
};

TEST(DatabasePaths, EmptyAndNulPathsAreRefusedBeforeAnythingIsWritten) {
    testing::TempDir dir;
    const InDirectory cwd(dir.path());
    struct Case {
        std::string path;
        std::string message;
    };
    const std::string nul = "invalid .vdb format: database path contains a NUL byte";
    const std::vector<Case> cases = {
        {"", "invalid .vdb format: database path is empty"},
        {std::string("a\0b.vdb", 7), nul},
        {dir.file(std::string("a\0b.vdb", 7)), nul},
        {std::string("\0", 1), nul},
    };
    for (const auto& [name, entry] : all_entry_points()) {
        for (const auto& c : cases) {
            auto r = entry(c.path);
            ASSERT_FALSE(r.ok()) << name;
            EXPECT_EQ(r.error().kind(), ErrorKind::InvalidFormat) << name;
            EXPECT_EQ(error_text(r), c.message) << name;
        }
    }
    // No lock file, snapshot or temporary file, neither at "a" nor in the current directory.
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
}

TEST(DatabasePaths, AFailedOpenOrCreateLeavesNothingItMade) {
    // Each case puts a directory where a create must write a file, so that it fails at a
    // different step; afterwards only that directory remains: no lock file, no snapshot.
    struct Case {
        const char* blocked;  // suffix of the blocking directory's name
        const char* step;
    };
    const Case cases[] = {
        {"", "the snapshot cannot replace a directory (an open cannot read it)"},
        {".ann", "the snapshot is in place when the index manifest fails"},
    };
    for (const auto& [name, entry] : all_entry_points()) {
        for (const auto& c : cases) {
            testing::TempDir dir;
            const std::string path = dir.file("db.vdb");
            const std::string blocker = path + c.blocked;
            std::filesystem::create_directory(blocker);
            auto r = entry(path);
            ASSERT_FALSE(r.ok()) << name << ": " << c.step;
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{std::string("db.vdb") + c.blocked})
                << name << ": " << c.step << " (" << error_text(r) << ")";
            // The lock was released: the path can be created once the blocker is gone.
            std::filesystem::remove(blocker);
            auto again = Database::create(path, 2);
            EXPECT_TRUE(again.ok()) << name << ": " << error_text(again);
        }
    }
}

TEST(DatabasePaths, AFailedOpenOrCreateInNewDirectoriesRemovesThem) {
    // File names too long for a sidecar: with 250 bytes the lock file (255) is made and the
    // create fails later, with 252 even the lock file cannot be made.
    for (const std::size_t length : {250u, 252u}) {
        for (const auto& [name, entry] : all_entry_points()) {
            testing::TempDir dir;
            const std::string path = dir.file("new/deeper/" + std::string(length - 4, 'x') + ".vdb");
            auto r = entry(path);
            ASSERT_FALSE(r.ok()) << name << " " << length;
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{})
                << name << " " << length << " (" << error_text(r) << ")";
        }
    }
    // Directories that were there before stay, and so does what other files are in them.
    testing::TempDir dir;
    std::filesystem::create_directories(dir.file("old/other"));
    const std::string path = dir.file("old/new/" + std::string(246, 'x') + ".vdb");
    EXPECT_FALSE(Database::create(path, 2).ok());
    EXPECT_EQ(entries(dir.file("old")), std::vector<std::string>{"other"});
}

// Creates a database at `path` (in directories that do not exist yet) with the changing
// call `n` of the file system failing; an empty result when the create succeeded anyway.
std::optional<std::string> create_failing_at(const std::string& dir, const std::string& path, std::uint64_t n,
                                             int err) {
    testing::FaultFs faults(dir);
    faults.install();
    faults.fail_at(n, err);
    auto db = Database::create(path, 2);
    faults.uninstall();
    if (db.ok()) return std::nullopt;
    return faults.describe(n) + ": " + error_text(db);
}

TEST(DatabasePaths, ACreateFailingAtAnyCallLeavesNothing) {
    // Every changing call of a create in new directories fails in turn, as a full disk or a
    // read-only file system would fail it: whichever it is, nothing stays behind.
    std::uint64_t calls = 0;
    {
        testing::TempDir dir;
        testing::FaultFs counting(dir.path());
        counting.install();
        ASSERT_TRUE(Database::create(dir.file("a/b/db.vdb"), 2).ok());
        calls = counting.calls();
        counting.uninstall();
    }
    ASSERT_GT(calls, 5u);
    for (const int err : {ENOSPC, EROFS}) {
        for (std::uint64_t n = 0; n < calls; ++n) {
            testing::TempDir dir;
            const auto failed = create_failing_at(dir.path(), dir.file("a/b/db.vdb"), n, err);
            if (!failed) continue;
            EXPECT_EQ(entries(dir.path()), std::vector<std::string>{}) << "call " << n << ", " << *failed;
        }
    }
}

TEST(DatabasePaths, ACreateOverAnExistingDatabaseThatFailsKeepsTheSnapshotPath) {
    // Overwriting is what create means: a failure after the snapshot was replaced leaves the
    // new snapshot, and only the files that were not there before are removed.
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb");
    ASSERT_TRUE(Database::create(path, 2).ok());
    ASSERT_TRUE(fs::remove_file_if_exists(path + ".ann").ok());
    std::filesystem::create_directory(path + ".ann");
    EXPECT_FALSE(Database::create(path, 3).ok());
    const std::vector<std::string> left = {"db.vdb", "db.vdb.ann", "db.vdb.lock"};
    EXPECT_EQ(entries(dir.path()), left);
    EXPECT_FALSE(fs::exists(path + ".tmp"));
}

class OpenOrCreate : public ::testing::Test {
protected:
    // Another handle makes and fills a database at `path`, as another process would.
    void fill_from_elsewhere(std::uint64_t dim) {
        auto other = Database::create_with_metric(path, dim, DistanceMetric::Kind::Manhattan);
        ASSERT_TRUE(other.ok()) << error_text(other);
        ASSERT_TRUE((*other)->insert_record(rec("a", std::vector<float>(dim, 1.0f))).ok());
        ASSERT_TRUE((*other)->insert_record(rec("b", std::vector<float>(dim, 2.0f))).ok());
        ASSERT_TRUE((*other)->close().ok());
    }

    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
};

TEST_F(OpenOrCreate, ADatabaseThatAppearedAfterTheCallersCheckIsOpenedNotEmptied) {
    struct Case {
        std::optional<std::uint64_t> dimension;
        std::optional<double> lock_timeout;
    };
    const std::optional<std::uint64_t> none;
    const Case cases[] = {{3, std::nullopt}, {3, 0.5}, {none, std::nullopt}, {none, 0.5}};
    for (const auto& c : cases) {
        testing::TempDir fresh;
        path = fresh.file("db.vdb");
        // The caller looks first and sees nothing ...
        ASSERT_FALSE(fs::exists(path));
        // ... then another process creates the database and writes to it ...
        fill_from_elsewhere(3);
        // ... and the caller, going on to create, opens what is there instead.
        auto db = Database::open_or_create(path, c.dimension, DistanceMetric(), c.lock_timeout);
        ASSERT_TRUE(db.ok()) << error_text(db);
        EXPECT_EQ((*db)->len(), 2u);
        EXPECT_EQ((*db)->dimension(), 3u);
        EXPECT_EQ((*db)->metric().kind(), DistanceMetric::Kind::Manhattan);
        EXPECT_FALSE((*db)->read_only());
        ASSERT_TRUE((*db)->close().ok());
        EXPECT_EQ(Database::open(path).value()->len(), 2u);
    }
}

TEST_F(OpenOrCreate, CreatesOnlyWithADimensionAndChecksAnExistingOne) {
    // An invalid dimension for a missing database is refused before the lock file is made.
    EXPECT_EQ(error_text(Database::open_or_create(path, 0, DistanceMetric(), 1.0)),
              "invalid .vdb format: dimension must be greater than zero");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});
    // Nothing there and no dimension: the error of open (which takes the lock first); no
    // database is created, and the lock file made for the attempt goes again.
    EXPECT_EQ(error_text(Database::open_or_create(path, {}, DistanceMetric(), std::nullopt)),
              "io error: No such file or directory");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{});

    {
        auto db = Database::open_or_create(path, 4, DistanceMetric::Kind::DotProduct, 0.0);
        ASSERT_TRUE(db.ok()) << error_text(db);
        EXPECT_EQ((*db)->len(), 0u);
        EXPECT_EQ((*db)->metric().kind(), DistanceMetric::Kind::DotProduct);
        // The handle holds the lock: a second caller waits, then gives up.
        EXPECT_EQ(Database::open_or_create(path, 4, DistanceMetric(), 0.1).error().kind(),
                  ErrorKind::LockContention);
        ASSERT_TRUE((*db)->insert_record(rec("a", {1, 2, 3, 4})).ok());
    }
    for (std::uint64_t wrong : {0u, 5u}) {
        EXPECT_EQ(error_text(Database::open_or_create(path, wrong, DistanceMetric(), std::nullopt)),
                  CorvastaError::dimension_mismatch(4, wrong).to_string());
    }
    // The failed attempts released the lock and changed nothing.
    auto db = Database::open_or_create(path, 4, DistanceMetric(), std::nullopt);
    ASSERT_TRUE(db.ok()) << error_text(db);
    EXPECT_EQ((*db)->len(), 1u);
    EXPECT_EQ((*db)->metric().kind(), DistanceMetric::Kind::DotProduct);
}

}  // namespace
}  // namespace corvasta
