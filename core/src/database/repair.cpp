// Keeping the sound part of a damaged log.
#include <cerrno>

#include "base/log.h"
#include "corvasta/database.h"
#include "storage/file_lock.h"
#include "storage/file_names.h"
#include "storage/fs.h"
#include "storage/snapshot.h"
#include "storage/wal.h"

namespace corvasta {

Result<LogRepair> Database::repair_log(const std::string& path, std::optional<double> lock_timeout) {
    if (!fs::exists(path)) return CorvastaError::io_errno(ENOENT).with_context(path);
    CV_ASSIGN(FileLock lock, acquire_database_lock(path, true, lock_timeout));
    // The log is replayed onto the snapshot, so a damaged snapshot leaves nothing to repair:
    // its error is the answer.
    CV_ASSIGN(const Snapshot snap, read_snapshot_file(path));
    const std::string log = corvasta::wal_path(path);
    LogRepair out;
    CV_ASSIGN(const WalReplay replay, replay_wal_file(
                                          log, snap.dimension, [&](WalBatch&& batch) {
                                              ++out.kept_batches;
                                              out.kept_operations += batch.size();
                                          },
                                          /*stop_at_damage=*/true));
    out.damaged_at = replay.damaged_at;
    if (replay.damaged_at) {
        out.dropped_bytes = replay.file_size - *replay.damaged_at;
        CV_TRY(fs::truncate_and_sync(log, *replay.damaged_at));
        if (logging::enabled(LogLevel::Info)) {
            logging::emit(LogLevel::Info, log + ": dropped " + std::to_string(out.dropped_bytes) +
                                                 " bytes from the damaged batch at offset " +
                                                 std::to_string(*replay.damaged_at) + " on");
        }
    }
    return out;
}

}  // namespace corvasta
