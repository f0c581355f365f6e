// Keeping the sound part of a damaged log.
#include <cerrno>

#include "base/log.h"
#include "corvasta/database.h"
#include "database/database_factory.h"
#include "storage/file_lock.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "storage/snapshot.h"
#include "storage/wal.h"

namespace corvasta {

// Compares the snapshot that the log's head says it follows with the snapshot's own two ids; the
// order of the tests decides the state. With ids 7 and previous 6, a tied log following 7 is
// Follows, 6 is Replaced and 5 is Foreign.
Result<LogTie> tie_of_log(const std::string& log, SnapshotIds ids) {
    CV_ASSIGN(const WalHead head, read_wal_head(log));
    LogTie out;
    out.log = log;
    out.snapshot_id = ids.id;
    out.previous_id = ids.previous;
    // Stays 0 unless the head is tied, so callers read it together with the state.
    out.log_follows = head.kind == WalHead::Kind::Tied ? head.follows : 0;
    if (head.kind == WalHead::Kind::Empty) {
        out.state = LogTieState::NoLog;
    } else if (head.kind == WalHead::Kind::Untied || ids.id == 0) {
        // A snapshot id of 0 gives nothing to compare with, so even a tied head counts as untied
        // here.
        out.state = LogTieState::Untied;
    } else if (head.follows == ids.id) {
        out.state = LogTieState::Follows;
    } else if (ids.previous != 0 && head.follows == ids.previous) {
        // A previous id of 0 means there is none; without this test a log following 0 would pass
        // for Replaced, and repair_log would return early instead of refusing it.
        out.state = LogTieState::Replaced;
    } else {
        out.state = LogTieState::Foreign;
    }
    return out;
}

Result<LogTie> Database::log_tie(const std::string& path, std::optional<double> lock_timeout) {
    if (!fs::exists(path)) return CorvastaError::io_errno(ENOENT).with_context(path);
    // Taken before either read and held until the return, so both ids and the log head are read
    // under one lock.
    CV_ASSIGN(FileLock lock, acquire_database_lock(path, false, lock_timeout));
    return tie_of_log(log_of_snapshot(path), read_snapshot_ids(path));
}

Result<LogRepair> Database::repair_log(const std::string& path, std::optional<double> lock_timeout) {
    if (!fs::exists(path)) return CorvastaError::io_errno(ENOENT).with_context(path);
    CV_ASSIGN(FileLock lock, acquire_database_lock(path, true, lock_timeout));
    // The log is replayed onto the snapshot, so a damaged snapshot leaves nothing to repair:
    // its error is the answer.
    CV_ASSIGN(const Snapshot snap, read_snapshot_file(path));
    const std::string log = corvasta::wal_path(path);
    LogRepair out;
    // Settled before the replay, because the truncation below must not touch a log that belongs to
    // another snapshot.
    CV_ASSIGN(const LogTie tie, tie_of_log(log, snap.ids));
    if (tie.state == LogTieState::Foreign) {
        return CorvastaError::invalid_format(
            foreign_log_error(log, tie.log_follows, tie.snapshot_id).message() +
            "; it is not damaged and is left as it is: move it aside to open the database without it");
    }
    // Its batches are in the snapshot already; the next writable open removes it.
    if (tie.state == LogTieState::Replaced) return out;
    // The batches are only counted, not applied: the snapshot stays as it is and the kept ones
    // remain in the log.
    CV_ASSIGN(const WalReplay replay, replay_wal_file(
                                          log, snap.dimension, [&](WalBatch&& batch) {
                                              ++out.kept_batches;
                                              out.kept_operations += batch.size();
                                          },
                                          /*stop_at_damage=*/true));
    out.damaged_at = replay.damaged_at;
    if (replay.damaged_at) {
        // The cut takes everything from the damaged batch to the end, later batches included:
        // damage at 640 in a file of 1000 bytes drops 360 and keeps the first 640.
        out.dropped_bytes = replay.file_size - *replay.damaged_at;
        CV_TRY(fs::truncate_and_sync(log, *replay.damaged_at));
        // Reached only once the truncation has succeeded, since a failure returns above.
        if (logging::enabled(LogLevel::Info)) {
            logging::emit(LogLevel::Info, log + ": dropped " + std::to_string(out.dropped_bytes) +
                                                 " bytes from the damaged batch at offset " +
                                                 std::to_string(*replay.damaged_at) + " on");
        }
    }
    return out;
}

}  // namespace corvasta
