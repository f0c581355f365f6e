/*
 * Keeps vectors in one flat float block with a parallel list of entry pointers, where row r starts
 * at float r * dim_. A change to the rows updates the block, the list and, once built, the address
 * lookup; the filter columns are told last, so they see the entries as they are afterwards. Saving
 * writes the keys in row order followed by the floats, and loading uses those keys to bind the
 * rows to the entries of the current record map.
 */
#include "index/vector_arena.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include "storage/byte_io.h"
#include "storage/encoding.h"
#include "storage/fs.h"

namespace corvasta {

// The result can have fewer rows than there are records, since append passes over a vector whose
// length is not the dimension.
VectorArena VectorArena::rebuild_from(const RecordMap& records, std::size_t dimension) {
    VectorArena a(dimension);
    a.reserve(records.size());
    for (const auto& e : records) a.append(&e, e.second.vector);
    return a;
}

void VectorArena::reserve(std::size_t rows) {
    data_.reserve(rows * dim_);
    entries_.reserve(rows);
}

void VectorArena::append(const RecordEntry* e, std::span<const float> vector) {
    if (vector.size() != dim_) return;
    data_.insert(data_.end(), vector.begin(), vector.end());
    entries_.push_back(e);
    if (indexed_) row_of_.emplace(e, entries_.size() - 1);
    if (columns_) columns_->rows_appended(entries_);
}

void VectorArena::append_block(const std::vector<const RecordEntry*>& entries, std::vector<float>&& block) {
    // A block of the wrong length is refused whole: 3 entries of dimension 4 need exactly 12
    // floats.
    if (block.size() != entries.size() * dim_) return;
    // Taken before the insert, so that only the new rows are added to the lookup below.
    const std::size_t first = entries_.size();
    if (entries_.empty()) {
        data_ = std::move(block);
        entries_ = entries;
    } else {
        data_.insert(data_.end(), block.begin(), block.end());
        entries_.insert(entries_.end(), entries.begin(), entries.end());
    }
    if (indexed_) {
        for (std::size_t r = first; r < entries_.size(); ++r) row_of_.emplace(entries_[r], r);
    }
    if (columns_) columns_->rows_appended(entries_);
}

void VectorArena::index_rows() {
    if (indexed_) return;
    row_of_.reserve(entries_.size());
    for (std::size_t r = 0; r < entries_.size(); ++r) row_of_.emplace(entries_[r], r);
    indexed_ = true;
}

std::optional<std::size_t> VectorArena::row_of(const RecordEntry* e) {
    index_rows();
    auto it = row_of_.find(e);
    if (it == row_of_.end()) return std::nullopt;
    return it->second;
}

void VectorArena::update(const RecordEntry* e) {
    const DenseVector& v = e->second.vector;
    // The lookup goes by the entry's address, so the row is still found after the record inside
    // the entry was replaced.
    const std::optional<std::size_t> r = row_of(e);
    if (!r) {
        append(e, v);
    } else if (v.size() != dim_) {
        remove_row(*r);
    } else {
        std::copy(v.begin(), v.end(), data_.begin() + static_cast<std::ptrdiff_t>(*r * dim_));
        if (columns_) columns_->row_changed(entries_, *r);
    }
}

void VectorArena::metadata_changed(const RecordEntry* e) {
    const std::optional<std::size_t> r = row_of(e);
    if (r && columns_) columns_->row_changed(entries_, *r);
}

void VectorArena::remove(const RecordEntry* e) {
    if (const std::optional<std::size_t> r = row_of(e)) remove_row(*r);
}

void VectorArena::remove_row(std::size_t r) {
    // The last row moves into the freed one: no other row changes place.
    const std::size_t last = entries_.size() - 1;
    // This has to come before the move overwrites entries_[r], which is the key to erase. Callers
    // get r from row_of, so the lookup is already built. With 5 rows, removing row 1 copies row 4
    // over it, points the moved entry's lookup at 1 and leaves 4 rows.
    row_of_.erase(entries_[r]);
    if (r != last) {
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(last * dim_), dim_,
                    data_.begin() + static_cast<std::ptrdiff_t>(r * dim_));
        entries_[r] = entries_[last];
        row_of_[entries_[r]] = r;
    }
    entries_.pop_back();
    data_.resize(last * dim_);
    if (columns_) columns_->row_removed(entries_, r);
}

Status VectorArena::persist(const std::string& path) const {
    // Replaced whole (a crash leaves the old file or the new one), never rewritten in place.
    if (entries_.empty()) return fs::remove_file_durably(path);
    CV_ASSIGN(const std::uint32_t dim, u32_from_usize(dim_));
    return fs::write_file_atomically(path, kArenaBuffer, [&](ByteSink& sink) -> Status {
        CV_TRY(sink.write(kArenaMagic, sizeof kArenaMagic));
        CV_TRY(write_u32(sink, dim));
        CV_TRY(write_u64(sink, entries_.size()));
        // load reads the fields back in this same order. A key and its vector are paired only by
        // their position, so both must follow the row order.
        for (const RecordEntry* e : entries_) {
            CV_TRY(write_string(sink, e->first.ns));
            CV_TRY(write_string(sink, e->first.id));
        }
        return write_f32_values(sink, data_);
    });
}

namespace {

struct ViewHash {
    std::size_t operator()(const RecordKeyView& k) const noexcept { return RecordKeyHash{}(k); }
};

}  // namespace

Result<VectorArena> VectorArena::load(const std::string& path, const RecordMap& records, std::size_t dimension) {
    CV_ASSIGN(auto src, FileSource::open(path, kArenaBuffer));
    char magic[sizeof kArenaMagic];
    CV_TRY(src->read(magic, sizeof magic));
    if (std::memcmp(magic, kArenaMagic, sizeof magic) != 0) {
        return CorvastaError::invalid_format("invalid vector-arena sidecar");
    }
    CV_ASSIGN(const std::uint32_t dim, read_u32(*src));
    CV_ASSIGN(const std::uint64_t rows, read_u64(*src));
    if (dim != dimension || rows != records.size()) return CorvastaError::invalid_format("vector-arena sidecar does not match the records");
    // Dividing instead of multiplying keeps a huge row count from overflowing the test, which runs
    // before the keys are allocated. With dim = 3 a row counts as at least 20 bytes, so 100
    // remaining bytes admit 5 rows.
    if (rows > src->remaining() / (8 + 4 * static_cast<std::uint64_t>(dim))) return CorvastaError::unexpected_eof();
    std::vector<RecordKey> keys(static_cast<std::size_t>(rows));
    for (auto& k : keys) {
        CV_ASSIGN(k.ns, read_string(*src));
        CV_ASSIGN(k.id, read_string(*src));
    }
    VectorArena a(dimension);
    CV_ASSIGN(a.data_, read_f32_values(*src, rows * dim));
    // Every record must have its row: match them through the saved keys.
    std::unordered_map<RecordKeyView, std::uint32_t, ViewHash> row_of;
    row_of.reserve(keys.size());
    // The views point into keys, which must stay unchanged while this lookup is in use. A repeated
    // key keeps only its first row; as the counts are equal, some record then finds no row and the
    // file is refused.
    for (std::uint32_t r = 0; r < keys.size(); ++r) row_of.emplace(keys[r].view(), r);
    // Equal counts and every record found mean every row is claimed once.
    a.entries_.assign(keys.size(), nullptr);
    for (const auto& e : records) {
        auto it = row_of.find(e.first.view());
        if (it == row_of.end()) return CorvastaError::invalid_format("vector-arena sidecar misses a record");
        // A row must hold its record's vector as it is now, not as it was when the file was
        // written: a crash can leave a sidecar of older records with the same keys.
        const DenseVector& v = e.second.vector;
        // The length test comes first so that memcmp cannot read past a shorter vector. Comparing
        // bytes lets a NaN equal itself and tells 0.0 from -0.0, which a float comparison would
        // not.
        if (v.size() != dimension || std::memcmp(a.row(it->second), v.data(), dimension * sizeof(float)) != 0) {
            return CorvastaError::invalid_format("vector-arena sidecar holds another vector of a record");
        }
        a.entries_[it->second] = &e;
    }
    return a;
}

}  // namespace corvasta
