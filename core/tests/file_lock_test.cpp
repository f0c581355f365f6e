// The order in which writers and readers get the database lock: a writer that waits is not
// starved by readers that keep arriving.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>

#include "storage/file_lock.h"
#include "storage/file_names.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::TempDir;
using Clock = std::chrono::steady_clock;

std::string error_text(const Result<FileLock>& r) { return r.ok() ? "ok" : r.error().to_string(); }

bool eventually(const std::function<bool()>& condition) {
    for (const auto until = Clock::now() + std::chrono::seconds(10); Clock::now() < until;) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

// Whether some handle holds the intent lock exclusively, that is a writer is waiting.
bool writer_waiting(const std::string& path) {
    const int fd = ::open(lock_intent_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool taken = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return taken;
}

class FileLockTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("db.vdb");
    std::string busy = "lock contention: could not acquire shared lock on '" + path + "'";
};

TEST_F(FileLockTest, AWaitingWriterKeepsNewReadersOutUntilItHasHadTheLock) {
    auto first = acquire_database_lock(path, false, std::nullopt);
    ASSERT_TRUE(first.ok()) << error_text(first);
    std::atomic<int> order{0};
    int writer_turn = 0;
    int reader_turn = 0;
    std::thread writer([&] {
        auto held = acquire_database_lock(path, true, 10.0);
        writer_turn = held.ok() ? ++order : -1;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    });
    EXPECT_TRUE(eventually([&] { return writer_waiting(path); }));

    // Only a reader holds the lock file, yet readers arriving now do not get in: one that
    // does not wait is refused, one that waits counts the writer's turn toward its timeout.
    EXPECT_EQ(error_text(acquire_database_lock(path, false, std::nullopt)),
              busy + ": Resource temporarily unavailable");
    const auto t0 = Clock::now();
    EXPECT_EQ(error_text(acquire_database_lock(path, false, 0.2)),
              busy + " after 0.2s: Resource temporarily unavailable");
    EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(200));
    std::thread reader([&] {
        auto held = acquire_database_lock(path, false, 10.0);
        reader_turn = held.ok() ? ++order : -1;
    });

    // A reader that knows nothing of the intent lock still gets in beside the first one, and
    // the writer still waits for both: the lock file alone keeps writers and readers apart.
    const int old_reader = ::open(lock_path(path).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(old_reader, 0);
    ASSERT_EQ(::flock(old_reader, LOCK_SH | LOCK_NB), 0);
    first->release();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_EQ(order.load(), 0);
    ::close(old_reader);

    writer.join();
    reader.join();
    EXPECT_EQ(writer_turn, 1);
    EXPECT_EQ(reader_turn, 2);
    EXPECT_FALSE(writer_waiting(path));
}

TEST_F(FileLockTest, AWriterThatGivesUpOrDoesNotWaitLetsReadersIn) {
    auto first = acquire_database_lock(path, false, std::nullopt);
    ASSERT_TRUE(first.ok()) << error_text(first);
    const std::string excl = "lock contention: could not acquire exclusive lock on '" + path + "'";
    struct Case {
        std::optional<double> timeout;
        std::string message;
        bool waited;  // whether the writer made the intent lock file
    };
    // Only a writer that waited makes the intent lock file. It stays, as the lock file does,
    // when a database is there; a wait for a database that never came leaves none.
    for (const bool database : {false, true}) {
        if (database) std::ofstream(path).put('x');
        for (const Case& c : {Case{std::nullopt, excl + ": Resource temporarily unavailable", false},
                              Case{0.0, excl + " after 0.0s: Resource temporarily unavailable", false},
                              Case{0.2, excl + " after 0.2s: Resource temporarily unavailable", true}}) {
            EXPECT_EQ(error_text(acquire_database_lock(path, true, c.timeout)), c.message);
            EXPECT_FALSE(writer_waiting(path));
            EXPECT_EQ(std::filesystem::exists(lock_intent_path(path)), c.waited && database) << database;
            EXPECT_TRUE(std::filesystem::exists(lock_path(path)));
            auto next = acquire_database_lock(path, false, std::nullopt);
            EXPECT_TRUE(next.ok()) << error_text(next);
        }
    }
}

// One end of a pipe: a line of text from the other process, or "" when it closed the pipe.
std::string read_line(int fd) {
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    return line;
}

TEST_F(FileLockTest, ALockFileRemovedByItsHolderIsNeverHeldByTwoWriters) {
    // A database that failed to come into being gives up its lock file while another process
    // waits on it. The waiter must lock the file that is at the path afterwards, not the
    // removed one, or a third writer would lock a new file beside it.
    for (const bool waiter_exclusive : {true, false}) {
        const std::string nested = dir.file("new/deeper/db.vdb");
        auto holder = acquire_database_lock(nested, true, std::nullopt);
        ASSERT_TRUE(holder.ok()) << error_text(holder);
        EXPECT_EQ(holder->made_dirs().size(), 2u);
        EXPECT_TRUE(holder->made_lock_file());
        int report[2], done[2];
        ASSERT_EQ(::pipe(report), 0);
        ASSERT_EQ(::pipe(done), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(report[0]);
            ::close(done[1]);
            ::close(holder->fd());  // the parent's lock, which a copy of its descriptor would keep
            auto waited = acquire_database_lock(nested, waiter_exclusive, 10.0);
            const std::string line = waited.ok() ? "held\n" : error_text(waited) + "\n";
            if (::write(report[1], line.data(), line.size()) < 0) ::_exit(2);
            (void)read_line(done[0]);  // holds the lock until the parent is done
            ::_exit(waited.ok() ? 0 : 1);
        }
        ::close(report[1]);
        ::close(done[0]);
        if (waiter_exclusive) {
            ASSERT_TRUE(eventually([&] { return writer_waiting(nested); }));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(120));  // a few of its attempts
        }
        withdraw_database_lock(std::move(*holder), nested);
        EXPECT_EQ(read_line(report[0]), "held");
        // The waiter holds the lock file that is there now, made anew: no writer gets in.
        EXPECT_TRUE(std::filesystem::exists(lock_path(nested)));
        const std::string busy_for_writers = "lock contention: could not acquire exclusive lock on '" + nested + "'";
        EXPECT_EQ(error_text(acquire_database_lock(nested, true, std::nullopt)).substr(0, busy_for_writers.size()),
                  busy_for_writers)
            << "exclusive waiter: " << waiter_exclusive;
        ::close(done[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        ::close(report[0]);
        std::filesystem::remove_all(dir.file("new"));
    }
}

TEST_F(FileLockTest, AWithdrawnLockTakesWhatItMadeAndNoMore) {
    struct Case {
        const char* name;
        bool database;      // a database file is at the path
        bool lock_existed;  // the lock file was there before the lock was taken
        bool lock_stays;
    };
    const Case cases[] = {
        {"nothing was there", false, false, false},
        {"a lock file of no database", false, true, false},
        {"a database without its lock file", true, false, false},
        {"a database and its lock file", true, true, true},
    };
    for (const Case& c : cases) {
        TempDir fresh;
        const std::string base = fresh.file("a/db.vdb");
        std::filesystem::create_directory(fresh.file("a"));
        if (c.database) std::ofstream(base).put('x');
        if (c.lock_existed) std::ofstream(lock_path(base)).put('x');
        // A nested path: the directories made for the lock go, deepest first, and no more.
        for (const std::string& p : {base, fresh.file("a/b/c/db.vdb")}) {
            if (p != base && c.database) continue;
            auto lock = acquire_database_lock(p, true, std::nullopt);
            ASSERT_TRUE(lock.ok()) << c.name << ": " << error_text(lock);
            std::ofstream(lock_intent_path(p)).put('x');  // left by a writer that waited
            withdraw_database_lock(std::move(*lock), p);
            const bool stays = p == base && c.lock_stays;
            EXPECT_EQ(std::filesystem::exists(lock_path(p)), stays) << c.name << " at " << p;
            EXPECT_EQ(std::filesystem::exists(lock_intent_path(p)), c.database && p == base) << c.name << " at " << p;
            EXPECT_FALSE(std::filesystem::exists(fresh.file("a/b"))) << c.name;
            EXPECT_TRUE(std::filesystem::exists(fresh.file("a"))) << c.name;
        }
    }
    // An intent file a waiting writer holds stays for its writer.
    auto lock = acquire_database_lock(path, true, std::nullopt);
    ASSERT_TRUE(lock.ok());
    const int intent = ::open(lock_intent_path(path).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    ASSERT_EQ(::flock(intent, LOCK_EX | LOCK_NB), 0);
    withdraw_database_lock(std::move(*lock), path);
    EXPECT_TRUE(std::filesystem::exists(lock_intent_path(path)));
    EXPECT_FALSE(std::filesystem::exists(lock_path(path)));
    ::close(intent);
}

TEST_F(FileLockTest, ALockFileThatCannotBeMadeLeavesNoDirectory) {
    // A name that fits as a directory entry of the database but not with ".lock" appended.
    const std::string nested = dir.file("new/deeper/" + std::string(251, 'x') + ".vdb");
    const auto r = acquire_database_lock(nested, true, std::nullopt);
    EXPECT_EQ(error_text(r), "io error: File name too long");
    EXPECT_FALSE(std::filesystem::exists(dir.file("new")));
}

// Readers in other processes taking and leaving the shared lock so that it is hardly ever
// free; each child exits 0 when all its attempts succeeded.
class ReaderChurn {
public:
    ReaderChurn(const std::string& path, int readers) {
        int fds[2];
        if (::pipe(fds) != 0) return;
        for (int i = 0; i < readers; ++i) {
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::close(fds[1]);
                ::_exit(churn(path, fds[0], static_cast<unsigned>(i)));
            }
            if (pid > 0) children_.push_back(pid);
        }
        ::close(fds[0]);
        stop_ = fds[1];
    }
    // Stops the readers; whether every one of them ended well.
    bool stop() {
        ::close(stop_);
        bool all_well = true;
        for (const pid_t pid : children_) {
            int status = 0;
            all_well = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all_well;
        }
        return all_well;
    }
    std::size_t size() const { return children_.size(); }

private:
    static int churn(const std::string& path, int stop, unsigned seed) {
        std::mt19937 rng(seed);
        std::uniform_int_distribution<int> hold(5, 30);
        const int flags = ::fcntl(stop, F_GETFL);
        ::fcntl(stop, F_SETFL, flags | O_NONBLOCK);
        char byte = 0;
        while (::read(stop, &byte, 1) < 0 && errno == EAGAIN) {
            auto held = acquire_database_lock(path, false, 10.0);
            if (!held.ok()) return 1;
            std::this_thread::sleep_for(std::chrono::milliseconds(hold(rng)));
        }
        return 0;
    }

    std::vector<pid_t> children_;
    int stop_ = -1;
};

TEST_F(FileLockTest, WritersAreNotStarvedByReadersInOtherProcesses) {
    ASSERT_TRUE(acquire_database_lock(path, false, std::nullopt).ok());  // the lock file exists
    ReaderChurn readers(path, 3);
    ASSERT_EQ(readers.size(), 3u);
    ASSERT_TRUE(eventually([&] { return !acquire_database_lock(path, true, std::nullopt).ok(); }));
    int failed = 0;
    for (int attempt = 0; attempt < 10; ++attempt) {
        auto held = acquire_database_lock(path, true, 1.0);
        if (!held.ok()) ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(readers.stop());
    EXPECT_EQ(failed, 0);
}

}  // namespace
}  // namespace corvasta
