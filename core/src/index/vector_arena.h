// The vector arena: every record's default vector in one contiguous block, row after row,
// so that exact scans read memory sequentially.
//
// A fresh arena has exactly one row per record. Rows refer to the entries of the record map;
// a stale arena may refer to entries that are gone, so it is never read, only rebuilt.
//
// An arena is kept fresh through the writes by the row calls (append, update, remove,
// metadata_changed), each at a cost proportional to the write; rows then come in no
// particular order (a removal moves the last row into the freed one). Rows are matched to
// records by entry address, or by key when loaded from the sidecar, never by position.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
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

    // The calls that keep an arena in step with the records, one record at a time, with the
    // database held exclusively. Each is made right after the change it reports (remove:
    // before it). The cached filter columns follow every one of them.
    //
    // The record of `e` was replaced in place (the entry stays, its record is new): its row
    // takes the new vector and its column values are resolved again from the new metadata.
    // A vector whose length is not the dimension takes the row away (append would refuse
    // it); a record without a row gets one when its vector has the dimension's length.
    void update(const RecordEntry* e);
    // Only the metadata of `e`'s record changed: its column values are resolved again.
    // Nothing for a record without a row.
    void metadata_changed(const RecordEntry* e);
    // The record of `e` goes: its row is freed by moving the last row into it. `e` is never
    // dereferenced, but its address must still be its own: call this before the entry is
    // erased from the map, or at least before another record could take its address.
    // Nothing for an entry without a row.
    void remove(const RecordEntry* e);
    // The row of `e`, if any. The first call (as the first update, remove or
    // metadata_changed) builds the row lookup in one pass over the rows; from then on every
    // change keeps it.
    std::optional<std::size_t> row_of(const RecordEntry* e);

    // A filter answered from columns beside the rows instead of from the records
    // (filter_columns.h), or nothing when the filter has parts columns cannot answer.
    std::optional<RowFilter> row_filter(const MetadataFilter& filter) const {
        return columns_ ? columns_->compile(filter, entries_) : std::nullopt;
    }
    // Drops the columns, for changes of many records at once (their metadata or the rows)
    // that do not go through the calls above.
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
    // Fills the row lookup if it is not there yet.
    void index_rows();
    void remove_row(std::size_t r);

    std::vector<float> data_;
    std::vector<const RecordEntry*> entries_;
    // Row of each entry; built on the first need, then kept by every change of the rows.
    std::unordered_map<const RecordEntry*, std::size_t> row_of_;
    bool indexed_ = false;
    std::unique_ptr<FilterColumns> columns_ = std::make_unique<FilterColumns>();
    std::size_t dim_;
};

inline std::string vector_arena_path(const std::string& db_path) { return db_path + ".col.vector"; }

}  // namespace corvasta
