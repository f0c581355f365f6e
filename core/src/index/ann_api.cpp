// The Database operations on the approximate indexes and their configuration.
#include "corvasta/database.h"
#include "index/ann_catalog.h"
#include "index/ann_persist.h"
#include "storage/db_state.h"

namespace corvasta {

// Reads and changes the approximate index settings held in the database state. A new m or
// ef_construction shapes the graphs themselves, so it rebuilds them from the records and saves
// them, while the other settings are only stored.
const IndexConfig& Database::index_config() const noexcept { return st_->index_config; }

Status Database::set_index_config(const IndexConfig& config) {
    CV_TRY(check_writable());
    CV_TRY(config.validate());
    const IndexConfig old = st_->index_config;
    st_->index_config = config;
    if (old.m == config.m && old.ef_construction == config.ef_construction) return {};
    rebuild_ann(st_->ann, st_->records, st_->metric, st_->index_config);
    st_->ann_loaded_from_disk = false;
    // Marked stale before the save and cleared only after it succeeds, so a failed save returns
    // with the mark still set.
    st_->ann_sidecar_stale = true;
    CV_TRY(persist_ann_to_disk(*st_));
    st_->ann_sidecar_stale = false;
    return {};
}

Status Database::set_ef_search(std::optional<std::uint64_t> ef_search) {
    if (ef_search && *ef_search == 0) return CorvastaError::invalid_format("ef_search must be >= 1");
    st_->index_config.ef_search = ef_search;
    return {};
}

std::uint64_t Database::ann_segment_count(NamespaceScope ns, std::optional<std::string_view> vector_name) const {
    // A missing name becomes the empty string, the catalog's key for the default vector.
    return corvasta::ann_segment_count(st_->ann, ns, vector_name.value_or(std::string_view()));
}

std::pair<std::uint64_t, std::uint64_t> Database::tombstone_stats() const {
    return ann_tombstone_stats(st_->ann);
}

bool Database::ann_loaded_from_disk() const noexcept { return st_->ann_loaded_from_disk; }

}  // namespace corvasta
