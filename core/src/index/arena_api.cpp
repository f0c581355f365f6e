// The Database operations on the vector arena.
#include "corvasta/database.h"
#include "storage/db_state.h"

namespace corvasta {

Status Database::prepare_for_scan() {
    CV_TRY(check_open());
    // A missing or stale arena, or one whose dimension differs from the current one, is rebuilt
    // from the records; otherwise the existing arena is kept and the call costs only these checks.
    if (!st_->arena || st_->arena_stale || st_->arena->dimension() != st_->dimension) {
        st_->arena = VectorArena::rebuild_from(st_->records, st_->dimension);
    }
    st_->arena_stale = false;
    return {};
}

std::optional<std::size_t> Database::vector_arena_len() const noexcept {
    if (!st_->arena) return std::nullopt;
    return st_->arena->rows();
}

}  // namespace corvasta
