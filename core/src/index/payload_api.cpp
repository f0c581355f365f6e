// The Database operations on payload indexes.
#include "corvasta/database.h"
#include "index/payload_index.h"
#include "storage/db_state.h"

namespace corvasta {

// A field that already has an index, of either type, gives false and leaves both index and file as
// they were; a new one is filled from the stored records first.
Result<bool> Database::create_index(std::string_view field, PayloadIndexType type) {
    CV_TRY(check_writable());
    if (!st_->payload.create(std::string(field), type, st_->records)) return false;
    CV_TRY(st_->payload.persist(payload_index_path(st_->path)));
    return true;
}

// Dropping the last index makes persist remove the definitions file.
Result<bool> Database::drop_index(std::string_view field) {
    CV_TRY(check_writable());
    if (!st_->payload.drop(field)) return false;
    CV_TRY(st_->payload.persist(payload_index_path(st_->path)));
    return true;
}

// Returns a copy, unaffected by later creates and drops.
std::vector<std::pair<std::string, PayloadIndexType>> Database::list_indexes() const {
    const auto& defs = st_->payload.definitions();
    return {defs.begin(), defs.end()};
}

}  // namespace corvasta
