// The vector arena: every record's default vector in one contiguous block, row after row,
// so that exact scans read memory sequentially.
//
// A fresh arena has exactly one row per record. Rows refer to the entries of the record map;
// a stale arena may refer to entries that are gone, so it is never read, only rebuilt.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "corvasta/error.h"
#include "index/filter_columns.h"
#include "index/payload_index.h"

namespace corvasta {

inline constexpr char kArenaMagic[5] = {'V', 'C', 'O', 'L', '1'};
inline constexpr std::size_t kArenaBuffer = 262144;

class VectorArena {
public:
    explicit VectorArena(std::size_t dimension = 0) : dim_(dimension) {}

    // A fresh arena of every record's default vector, in key order.
    static VectorArena rebuild_from(const RecordMap& records, std::size_t dimension);

    std::size_t dimension() const noexcept { return dim_; }
    std::size_t rows() const noexcept { return entries_.size(); }
    const float* row(std::size_t r) const noexcept { return data_.data() + r * dim_; }
    const RecordEntry* entry(std::size_t r) const noexcept { return entries_[r]; }

    // Adds a row for `e`, a record without one (the caller makes sure of that: a fresh
    // arena has exactly one row per record). A vector of another length is not added.
    void append(const RecordEntry* e, std::span<const float> vector);
    // Adds rows for `entries` (distinct records without rows), their vectors being
    // consecutive rows of `block`. When the arena is empty the block itself becomes its
    // storage (no copy).
    void append_block(const std::vector<const RecordEntry*>& entries, std::vector<float>&& block);
    void reserve(std::size_t rows);

    // A filter answered from columns beside the rows instead of from the records
    // (filter_columns.h), or nothing when the filter has parts columns cannot answer.
    std::optional<RowFilter> row_filter(const MetadataFilter& filter) const {
        return columns_ ? columns_->compile(filter, entries_) : std::nullopt;
    }
    // Drops the columns; every change of the rows does, and so must every change of the
    // records' metadata while this arena is in use.
    void forget_columns() const noexcept {
        if (columns_) columns_->forget();
    }

    // The sidecar: written when the arena has rows, removed otherwise.
    Status persist(const std::string& path) const;
    // Reads a sidecar and matches it to the records: it must have the database's dimension,
    // one row per record, every record's key, and each record's current vector (bit for bit)
    // in its row, else it is refused.
    static Result<VectorArena> load(const std::string& path, const RecordMap& records, std::size_t dimension);

private:
    std::vector<float> data_;
    std::vector<const RecordEntry*> entries_;
    std::unique_ptr<FilterColumns> columns_ = std::make_unique<FilterColumns>();
    std::size_t dim_;
};

inline std::string vector_arena_path(const std::string& db_path) { return db_path + ".col.vector"; }

}  // namespace corvasta
