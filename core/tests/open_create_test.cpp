// Which paths the entry points accept.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvasta/database.h"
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

}  // namespace
}  // namespace corvasta
