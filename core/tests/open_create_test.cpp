// Which paths the entry points accept, and what a failed create leaves behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvasta/database.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using Opener = std::function<Result<std::unique_ptr<Database>>(const std::string&)>;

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
    return {
        {"open", [](P p) { return Database::open(p); }},
        {"open_with_timeout", [](P p) { return Database::open_with_timeout(p, 0.1); }},
        {"open_read_only_with_timeout",
         [](P p) { return Database::open_read_only_with_timeout(p, std::nullopt); }},
        {"create_with_metric", [=](P p) { return Database::create_with_metric(p, 2, euclid); }},
        {"create", [](P p) { return Database::create(p, 2); }},
        {"open_or_create_with_metric",
         [=](P p) { return Database::open_or_create_with_metric(p, 2, euclid); }},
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

TEST(DatabasePaths, AFailedOpenOrCreateLeavesNothingButTheLockFile) {
    // Each case puts a directory where a create must write a file, so that it fails at a
    // different step; afterwards only the lock file and that directory remain.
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
            std::vector<std::string> expected = {"db.vdb.lock", std::string("db.vdb") + c.blocked};
            std::sort(expected.begin(), expected.end());
            EXPECT_EQ(entries(dir.path()), expected)
                << name << ": " << c.step << " (" << error_text(r) << ")";
            // The lock was released: the path can be created once the blocker is gone.
            std::filesystem::remove(blocker);
            auto again = Database::create(path, 2);
            EXPECT_TRUE(again.ok()) << name << ": " << error_text(again);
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

}  // namespace
}  // namespace corvasta
