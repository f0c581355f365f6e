// Opening and creating a database under a file lock the caller already holds, for the
// operations that must decide what to do with a database's files while no other handle can
// touch them (the collections of a store, restoring a backup).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "corvasta/database.h"
#include "storage/file_lock.h"
#include "storage/snapshot.h"

namespace corvasta {

struct DatabaseFactory {
    // Opens the database at `path` for writing; `lock` is its exclusive lock. `snapshot`, when
    // given, is the content of the file at `path`, read already.
    static Result<std::unique_ptr<Database>> open_locked(const std::string& path, FileLock lock,
                                                         std::optional<Snapshot> snapshot = std::nullopt,
                                                         const OpenOptions& options = {});
    // Creates a new, empty database at `path` (replacing whatever is there); `lock` is its
    // exclusive lock.
    static Result<std::unique_ptr<Database>> create_locked(const std::string& path, std::uint64_t dimension,
                                                           DistanceMetric metric, FileLock lock);
};

// A copy written over an existing database that has a log (a snapshot, a restore) renames
// the log to replaced_log_path, then the new, synced snapshot from <path>.tmp over <path>,
// then removes the renamed log. A crash in between leaves the renamed log, with the new
// snapshot still at <path>.tmp when its rename had not happened: the log belongs to the
// snapshot at <path> exactly while <path>.tmp is there (nothing else writes <path>.tmp while
// a log is set aside, since every writer settles first).
//
// Settles what such a crash left, under the database's exclusive lock: the log goes back
// (and the new snapshot away) when the old snapshot is still in place, and goes when the
// new one is.
Status settle_replaced_log(const std::string& path);
// The log that belongs to the snapshot at `path`, for a reader, which cannot settle.
std::string log_of_snapshot(const std::string& path);

// What the log at `log` is to the snapshot with `ids`, from its header: an open replays it
// (Follows, Untied), drops it (Replaced) or refuses it (Foreign).
Result<LogTie> tie_of_log(const std::string& log, SnapshotIds ids);

// Refuses the empty path and a path holding a NUL byte (InvalidFormat "<what> is empty" /
// "<what> contains a NUL byte").
Status check_path_argument(const std::string& path, const char* what);

}  // namespace corvasta
