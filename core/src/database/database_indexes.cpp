// The Database operations on its indexes: the approximate (HNSW) indexes and their
// configuration, the vector arena, the payload indexes.
#include "corvasta/database.h"
#include "database/db_state.h"
#include "database/derived_indexes.h"

namespace corvasta {

// --- approximate indexes ------------------------------------------------------------------

const IndexConfig& Database::index_config() const noexcept { return st_->index_config; }

Status Database::set_index_config(const IndexConfig& config) {
    CV_TRY(check_writable());
    CV_TRY(config.validate());
    const IndexConfig old = st_->index_config;
    st_->index_config = config;
    if (old.m == config.m && old.ef_construction == config.ef_construction) return {};
    ann_config_changed(*st_);
    // The graphs are saved now when they describe the records of the snapshot, else with the
    // next snapshot (an open loads them against its records).
    if (st_->snapshot_outdated) return {};
    return persist_sidecars(*st_, Sidecars::ann_only());
}

Status Database::set_ef_search(std::optional<std::uint64_t> ef_search) {
    if (ef_search && *ef_search == 0) return CorvastaError::invalid_format("ef_search must be >= 1");
    st_->index_config.ef_search = ef_search;
    return {};
}

std::uint64_t Database::ann_segment_count(NamespaceScope ns, std::optional<std::string_view> vector_name) const {
    return corvasta::ann_segment_count(st_->ann, ns, vector_name.value_or(std::string_view()));
}

std::pair<std::uint64_t, std::uint64_t> Database::tombstone_stats() const {
    return ann_tombstone_stats(st_->ann);
}

bool Database::ann_loaded_from_disk() const noexcept { return st_->ann_loaded_from_disk; }

// --- vector arena -------------------------------------------------------------------------

Status Database::prepare_for_scan() {
    CV_TRY(check_open());
    show_arena(*st_);
    return {};
}

std::optional<std::size_t> Database::vector_arena_len() const noexcept {
    if (!st_->arena_shown) return std::nullopt;
    return st_->arena.rows();
}

// --- payload indexes ----------------------------------------------------------------------

// A definition change that cannot be saved is undone: the call fails and changes nothing.
Result<bool> Database::create_index(std::string_view field, PayloadIndexType type) {
    CV_TRY(check_writable());
    if (!st_->payload.create(std::string(field), type, st_->records)) return false;
    if (Status saved = st_->payload.persist(payload_index_path(st_->path)); !saved.ok()) {
        st_->payload.drop(field);
        return std::move(saved).error();
    }
    return true;
}

Result<bool> Database::drop_index(std::string_view field) {
    CV_TRY(check_writable());
    const auto defs = st_->payload.definitions();
    const auto it = defs.find(field);
    if (it == defs.end()) return false;
    st_->payload.drop(field);
    if (Status saved = st_->payload.persist(payload_index_path(st_->path)); !saved.ok()) {
        st_->payload.create(it->first, it->second, st_->records);
        return std::move(saved).error();
    }
    return true;
}

std::vector<std::pair<std::string, PayloadIndexType>> Database::list_indexes() const {
    const auto& defs = st_->payload.definitions();
    return {defs.begin(), defs.end()};
}

}  // namespace corvasta
