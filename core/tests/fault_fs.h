// A file system for tests that fails calls and forgets what stable storage never received.
//
// It passes every call on to the real file system of one directory and keeps, beside it, what
// that directory would hold after a power loss: each file's bytes as of its last successful
// sync, and the directory's entries as of its last successful directory sync. power_loss()
// rewrites the directory to that state, the strictest a POSIX file system allows: unsynced
// bytes are gone, and an unsynced creation, rename or removal is undone.
//
// Every call that changes something (an open that may create or truncate, write, sync,
// truncate, rename, unlink, mkdir, rmdir) is numbered from 0, so a test can count the calls
// of an operation and then run it again with a fault at each of them.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "storage/file_system.h"

namespace corvasta::testing {

class FaultFs : public fs::FileSystem {
public:
    // Tracks the files of `dir`, an existing directory; what they hold now counts as synced.
    explicit FaultFs(std::string dir);
    // Syncs are modelled, not passed on: nothing here needs the disk's durability, and real
    // syncs would make walking thousands of crash points slow.
    ~FaultFs() override;  // uninstalls itself when installed

    void install();
    void uninstall();

    // Call `n` and every later changing call fail with EIO: the machine stopped at call `n`.
    void crash_at(std::uint64_t n) { crash_at_ = n; }
    // Call `n` alone fails with `err`. A failing write first writes half of its bytes.
    void fail_at(std::uint64_t n, int err) {
        fail_at_ = n;
        fail_errno_ = err;
    }
    // The next call described as `call` ("fdatasync db.vdb.wal", see describe()) fails with
    // `err`, wherever it falls in the numbering.
    void fail_next(std::string call, int err) {
        fail_next_ = std::move(call);
        fail_next_errno_ = err;
    }
    // No more faults: calls pass on (syncs still modelled).
    void clear_faults() {
        crash_at_ = UINT64_MAX;
        fail_at_ = UINT64_MAX;
        fail_next_.clear();
    }
    // Changing calls made so far.
    std::uint64_t calls() const { return calls_; }
    // Whether the fault (or the stop) has been reached.
    bool fault_fired() const { return fired_; }
    // What call `n` was, once it has been made ("write db.vdb.wal", ...), for messages.
    std::string describe(std::uint64_t n) const;

    // A failed sync of a file loses, as a write-back error does, what was written to it since
    // its last successful sync: a later sync that succeeds leaves those bytes zero on stable
    // storage (unless a truncation cut them off first).
    //
    // Rewrites the directory as stable storage holds it. Call it with no file of the
    // directory open (drop the database first); the model starts again from the result.
    // With `torn`, a file that only grew since its last sync keeps the first half of what was
    // appended, as a disk that was part way through writing it back would.
    void power_loss(bool torn = false);

    int open(const char* path, int flags, unsigned mode) override;
    long write(int fd, const void* data, std::size_t size) override;
    // A copy is read here and written through write(), so each of its writes is a call.
    long copy_range(int in_fd, int out_fd, std::size_t size) override;
    int sync(int fd, bool data_only) override;
    int truncate(int fd, std::uint64_t length) override;
    int close(int fd) override;
    int rename(const char* from, const char* to) override;
    int unlink(const char* path) override;
    int mkdir(const char* path, unsigned mode) override;
    int rmdir(const char* path) override;

private:
    struct OpenFile {
        std::string path;
        std::uint64_t file = 0;  // model file id (0: not a tracked file)
        bool is_dir = false;
    };

    // Numbers a changing call and decides whether it fails (errno set).
    bool refuse(const char* what, const std::string& path);
    bool tracked(const std::string& path) const;
    std::uint64_t file_of(const std::string& path, bool fresh);
    void snapshot_dir();
    void track_everything();

    std::string dir_;
    bool installed_ = false;
    fs::FileSystem* previous_ = nullptr;

    std::uint64_t calls_ = 0;
    std::uint64_t crash_at_ = UINT64_MAX;
    std::uint64_t fail_at_ = UINT64_MAX;
    int fail_errno_ = 0;
    bool fired_ = false;
    std::vector<std::string> call_log_;
    std::string fail_next_;
    int fail_next_errno_ = 0;

    std::uint64_t next_file_ = 1;
    std::map<std::uint64_t, std::uint64_t> inode_file_;        // live inode -> model file
    std::map<std::uint64_t, std::string> synced_bytes_;        // model file -> synced bytes
    // model file -> byte ranges [begin, end) a failed sync lost
    std::map<std::uint64_t, std::vector<std::pair<std::uint64_t, std::uint64_t>>> lost_;
    std::map<std::string, std::uint64_t> synced_entries_;      // name -> model file
    std::map<int, OpenFile> open_;
};

}  // namespace corvasta::testing
