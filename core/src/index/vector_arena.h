// The vector arena: every record's default vector, held once, in one contiguous block row
// after row, so that exact scans read memory sequentially and rescoring reads one row.
//
// The arena is where the default vectors of stored records live: a StoredRecord carries no
// vector, and its vector is the row the arena keeps for its entry.
// The write path keeps exactly one row per record (every stored record has a vector of the
// database's dimension), one write at a time (set, remove, metadata_changed); rows come in
// no particular order (a removal moves the last row into the freed one). Each record knows
// its row (StoredRecord::arena_row), kept by every change, so finding a vector is one read.
//
// The sidecar is a copy of the arena for the open after this one: it is only checked
// against the arena built from the snapshot (`matches_sidecar`), never trusted. Its vectors
// are never read back: the open takes them from the snapshot, and the file only tells it
// whether the arena was shown when it was saved. A sidecar saved from an arena that held
// exactly the records of a snapshot names that snapshot's id (snapshot.h SnapshotIds) in its
// checksummed header; at open, a header naming the snapshot just read proves the match, so
// nothing past the header is read.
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

// The version written: checksummed after the magic, its header names a snapshot.
inline constexpr char kArenaMagic[5] = {'V', 'C', 'O', 'L', '3'};
inline constexpr char kArenaMagicV2[5] = {'V', 'C', 'O', 'L', '2'};  // checksummed, without a snapshot
inline constexpr char kArenaMagicV1[5] = {'V', 'C', 'O', 'L', '1'};
inline constexpr std::size_t kArenaBuffer = 262144;

class VectorArena {
public:
    explicit VectorArena(std::size_t dimension = 0) : dim_(dimension) {}
    VectorArena(VectorArena&&) noexcept = default;
    VectorArena& operator=(VectorArena&&) noexcept = default;

    std::size_t dimension() const noexcept { return dim_; }
    std::size_t rows() const noexcept { return entries_.size(); }
    const float* row(std::size_t r) const noexcept { return data_.data() + r * dim_; }
    const RecordEntry* entry(std::size_t r) const noexcept { return entries_[r]; }

    // The vector of `e`'s record: its row, or an empty span for a record without one.
    std::span<const float> vector_of(const RecordEntry* e) const noexcept {
        const std::size_t r = e->second.arena_row();
        return r == StoredRecord::kNoRow ? std::span<const float>{} : std::span<const float>(row(r), dim_);
    }
    std::optional<std::size_t> row_of(const RecordEntry* e) const noexcept {
        const std::size_t r = e->second.arena_row();
        return r == StoredRecord::kNoRow ? std::nullopt : std::optional<std::size_t>(r);
    }

    // Empties the arena and gives it `dimension` (the records keep the rows they had: call it
    // only with no records, or before every record is set again).
    void reset(std::size_t dimension);
    void reserve(std::size_t rows);

    // The calls that keep the arena in step with the records, one record at a time, with the
    // database held exclusively. The cached filter columns follow every one of them.
    //
    // `e`'s record has `vector` as its default vector now: its row takes it, or a record
    // without a row gets one. A vector whose length is not the dimension takes the row away.
    void set(const RecordEntry* e, std::span<const float> vector);
    // Only the metadata of `e`'s record changed: its column values are resolved again.
    // Nothing for a record without a row.
    void metadata_changed(const RecordEntry* e);
    // The record of `e` goes: its row is freed by moving the last row into it. Call this
    // before the entry is erased from the map. Nothing for an entry without a row.
    void remove(const RecordEntry* e);

    // Rows for `entries` (distinct records without rows), their vectors being consecutive
    // rows of `block`. When the arena is empty the block itself becomes its storage.
    void append_block(std::vector<const RecordEntry*>&& entries, std::vector<float>&& block);
    // Rows not yet bound to a record, their vectors consecutive rows of `block`: each is bound
    // by `bind` before anything reads the arena. Returns the first new row.
    std::size_t append_unbound(std::vector<float>&& block);
    void bind(std::size_t row, const RecordEntry* e);
    // Drops the rows at the end that were never bound.
    void drop_unbound();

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

    // The sidecar: written when the arena has rows, removed otherwise. `snapshot_id` is the
    // id of the snapshot whose records the arena holds exactly, or 0 when it holds others (or
    // the snapshot has no id).
    Status persist(const std::string& path, std::uint64_t snapshot_id = 0) const;
    // Whether the sidecar at `path` holds exactly this arena: the database's dimension, one
    // row per record, every record's key, and each record's vector (bit for bit) in its row.
    // `snapshot_id` is that of the snapshot this arena was built from, its records being
    // `records` (0 for none): a sidecar whose header names it holds that snapshot's records by
    // how it was saved, and only its header and its size are checked. Any other is read
    // through a small buffer, never held, and compared row by row. The error says what
    // differs.
    Status matches_sidecar(const std::string& path, const RecordMap& records, std::uint64_t snapshot_id = 0) const;
    // Makes the current sidecar at `path`, saved from an arena that holds exactly the records
    // of the snapshot `snapshot_id` (written since with the same records), name that snapshot:
    // its first block is rewritten in place. An older version, or a sidecar that cannot be
    // read, is left as it is and reported; a rewrite cut short leaves a first block that fails
    // its checksum, which the next open takes for a sidecar to ignore.
    static Status tie_sidecar(const std::string& path, std::uint64_t snapshot_id);

private:
    void remove_row(std::size_t r);

    std::vector<float> data_;
    std::vector<const RecordEntry*> entries_;
    std::unique_ptr<FilterColumns> columns_ = std::make_unique<FilterColumns>();
    std::size_t dim_;
};

}  // namespace corvasta
