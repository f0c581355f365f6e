#include "index/vector_arena.h"

#include <algorithm>
#include <cstring>
#include <optional>
#include <span>

#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "storage/encoding.h"
#include "storage/fs.h"

namespace corvasta {

// --- the arena ------------------------------------------------------------------------------

void VectorArena::reset(std::size_t dimension) {
    data_ = {};
    entries_ = {};
    forget_columns();
    dim_ = dimension;
}

void VectorArena::reserve(std::size_t rows) {
    data_.reserve(rows * dim_);
    entries_.reserve(rows);
}

void VectorArena::set(const RecordEntry* e, std::span<const float> vector) {
    const std::size_t r = e->second.arena_row();
    if (vector.size() != dim_) {
        if (r != StoredRecord::kNoRow) remove_row(r);
        return;
    }
    if (r != StoredRecord::kNoRow) {
        std::copy(vector.begin(), vector.end(), data_.begin() + static_cast<std::ptrdiff_t>(r * dim_));
        if (columns_) columns_->row_changed(entries_, r);
        return;
    }
    data_.insert(data_.end(), vector.begin(), vector.end());
    entries_.push_back(e);
    e->second.set_arena_row(entries_.size() - 1);
    if (columns_) columns_->rows_appended(entries_);
}

void VectorArena::metadata_changed(const RecordEntry* e) {
    const std::size_t r = e->second.arena_row();
    if (r != StoredRecord::kNoRow && columns_) columns_->row_changed(entries_, r);
}

void VectorArena::remove(const RecordEntry* e) {
    const std::size_t r = e->second.arena_row();
    if (r != StoredRecord::kNoRow) remove_row(r);
}

void VectorArena::remove_row(std::size_t r) {
    // The last row moves into the freed one: no other row changes place.
    const std::size_t last = entries_.size() - 1;
    entries_[r]->second.set_arena_row(StoredRecord::kNoRow);
    if (r != last) {
        std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(last * dim_), dim_,
                    data_.begin() + static_cast<std::ptrdiff_t>(r * dim_));
        entries_[r] = entries_[last];
        entries_[r]->second.set_arena_row(r);
    }
    entries_.pop_back();
    data_.resize(last * dim_);
    if (columns_) columns_->row_removed(entries_, r);
}

void VectorArena::append_block(std::vector<const RecordEntry*>&& entries, std::vector<float>&& block) {
    if (block.size() != entries.size() * dim_) return;
    const std::size_t first = append_unbound(std::move(block));
    for (std::size_t i = 0; i < entries.size(); ++i) bind(first + i, entries[i]);
}

std::size_t VectorArena::append_unbound(std::vector<float>&& block) {
    const std::size_t first = entries_.size();
    const std::size_t n = dim_ == 0 ? 0 : block.size() / dim_;
    if (entries_.empty()) {
        data_ = std::move(block);
        data_.resize(n * dim_);
    } else {
        data_.insert(data_.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(n * dim_));
        block = {};
    }
    entries_.resize(first + n, nullptr);
    // The columns cannot follow rows whose records are not known yet: they are made again.
    forget_columns();
    return first;
}

void VectorArena::bind(std::size_t row, const RecordEntry* e) {
    entries_[row] = e;
    e->second.set_arena_row(row);
}

void VectorArena::drop_unbound() {
    std::size_t n = entries_.size();
    while (n > 0 && !entries_[n - 1]) --n;
    if (n == entries_.size()) return;
    entries_.resize(n);
    data_.resize(n * dim_);
    forget_columns();
}

namespace {

// The header of the current version, after its magic: the snapshot id, the dimension, the
// row count and the bytes of the keys.
constexpr std::size_t kTiedHeadBytes = sizeof(std::uint64_t) + sizeof(std::uint32_t) + 2 * sizeof(std::uint64_t);

std::span<const std::uint8_t> magic_bytes(const char (&magic)[sizeof kArenaMagic]) {
    return {reinterpret_cast<const std::uint8_t*>(magic), sizeof magic};
}

// The size of a current sidecar whose stream holds `stream` bytes: the magic, the stream and
// one checksum per block of it. Nothing when that would not fit in 64 bits.
std::optional<std::uint64_t> sidecar_size(std::uint64_t stream) {
    const std::uint64_t blocks = stream / kCheckedBlock + (stream % kCheckedBlock != 0);
    const std::uint64_t framing = sizeof kArenaMagic + blocks * sizeof(std::uint32_t);
    if (stream > UINT64_MAX - framing) return std::nullopt;
    return stream + framing;
}

}  // namespace

Status VectorArena::persist(const std::string& path, std::uint64_t snapshot_id) const {
    // Replaced whole (a crash leaves the old file or the new one), never rewritten in place.
    if (entries_.empty()) return fs::remove_file_durably(path);
    CV_ASSIGN(const std::uint32_t dim, u32_from_usize(dim_));
    std::uint64_t key_bytes = 0;
    for (const RecordEntry* e : entries_) key_bytes += 2 * sizeof(std::uint32_t) + e->first.ns.size() + e->first.id.size();
    return fs::write_file_atomically(path, kArenaBuffer, [&](ByteSink& file) -> Status {
        CV_TRY(file.write(kArenaMagic, sizeof kArenaMagic));
        CheckedSink sink(file, magic_bytes(kArenaMagic));
        CV_TRY(write_u64(sink, snapshot_id));
        CV_TRY(write_u32(sink, dim));
        CV_TRY(write_u64(sink, entries_.size()));
        CV_TRY(write_u64(sink, key_bytes));
        for (const RecordEntry* e : entries_) {
            CV_TRY(write_string(sink, e->first.ns));
            CV_TRY(write_string(sink, e->first.id));
        }
        CV_TRY(write_f32_values(sink, data_));
        return sink.finish();
    });
}

Status VectorArena::tie_sidecar(const std::string& path, std::uint64_t snapshot_id) {
    const auto refused = [&] { return CorvastaError::invalid_format("not a vector-arena sidecar to tie").with_context(path); };
    {
        CV_ASSIGN(auto file, FileSource::open(path, kCheckedBlock + sizeof(std::uint32_t)));
        char magic[sizeof kArenaMagic];
        CV_TRY(file->read(magic, sizeof magic));
        if (std::memcmp(magic, kArenaMagic, sizeof magic) != 0) return refused();
        CheckedSource src(*file, magic_bytes(kArenaMagic), sizeof magic, path);
        CV_ASSIGN(const std::uint64_t named, read_u64(src));
        if (named == snapshot_id) return {};
    }
    std::uint8_t id[sizeof snapshot_id];
    std::memcpy(id, &snapshot_id, sizeof id);
    CV_ASSIGN(const bool rewritten, rewrite_stream_start(path, sizeof kArenaMagic, id));
    if (!rewritten) return refused();
    return {};
}

Status VectorArena::matches_sidecar(const std::string& path, const RecordMap& records, std::uint64_t snapshot_id) const {
    CV_ASSIGN(auto file, FileSource::open(path, kArenaBuffer));
    char magic[sizeof kArenaMagic];
    CV_TRY(file->read(magic, sizeof magic));
    const bool tied = std::memcmp(magic, kArenaMagic, sizeof magic) == 0;
    const bool checked = tied || std::memcmp(magic, kArenaMagicV2, sizeof magic) == 0;
    if (!checked && std::memcmp(magic, kArenaMagicV1, sizeof magic) != 0) {
        return CorvastaError::invalid_format("invalid vector-arena sidecar");
    }
    // From the second version on, everything after the magic is checksummed; the first is
    // read as it is.
    std::optional<CheckedSource> sums;
    if (checked) sums.emplace(*file, std::span(reinterpret_cast<const std::uint8_t*>(magic), sizeof magic), sizeof magic, path);
    ByteSource* src = sums ? static_cast<ByteSource*>(&*sums) : file.get();
    std::uint64_t named = 0;
    if (tied) {
        CV_ASSIGN(named, read_u64(*src));
    }
    CV_ASSIGN(const std::uint32_t dim, read_u32(*src));
    CV_ASSIGN(const std::uint64_t rows, read_u64(*src));
    if (dim != dim_ || rows != records.size() || rows != entries_.size()) {
        return CorvastaError::invalid_format("vector-arena sidecar does not match the records");
    }
    std::uint64_t key_bytes = 0;
    if (tied) {
        CV_ASSIGN(key_bytes, read_u64(*src));
        // Every length fits in memory: the arena holds `rows` rows of `dim` floats.
        const std::uint64_t row_bytes = rows * dim * sizeof(float);
        const std::optional<std::uint64_t> size =
            key_bytes <= file->size() ? sidecar_size(kTiedHeadBytes + key_bytes + row_bytes) : std::nullopt;
        if (key_bytes < rows * 2 * sizeof(std::uint32_t) || size != file->size()) {
            return CorvastaError::invalid_format("vector-arena sidecar has the size of another");
        }
        // Saved from an arena that held exactly the records of the snapshot this one was
        // built from: the keys and the rows are those records' (a snapshot's id is drawn
        // at random for every file written, so no other snapshot names it).
        if (named != 0 && named == snapshot_id) return {};
    }
    if (rows > src->remaining() / (8 + 4 * static_cast<std::uint64_t>(dim))) return CorvastaError::unexpected_eof();
    std::uint64_t keys_read = 0;
    // The arena row of each saved row, through its key. Saved rows usually come in key
    // order, so the next record is tried before a search.
    std::vector<std::size_t> here(static_cast<std::size_t>(rows));
    std::vector<bool> claimed(entries_.size(), false);
    auto next = records.begin();
    for (auto& h : here) {
        CV_ASSIGN(std::string ns, read_string(*src));
        CV_ASSIGN(std::string id, read_string(*src));
        keys_read += 2 * sizeof(std::uint32_t) + ns.size() + id.size();
        const RecordKeyView key{ns, id};
        auto it = next != records.end() && next->first.view() == key ? next : records.find(key);
        if (it == records.end()) return CorvastaError::invalid_format("vector-arena sidecar names a record that is gone");
        next = std::next(it);
        const std::size_t r = it->second.arena_row();
        if (r >= entries_.size() || entries_[r] != &*it || claimed[r]) {
            return CorvastaError::invalid_format("vector-arena sidecar misses a record");
        }
        claimed[r] = true;
        h = r;
    }
    if (tied && keys_read != key_bytes) {
        return CorvastaError::invalid_format("invalid vector-arena sidecar");
    }
    // A row must hold its record's vector as it is now, not as it was when the file was
    // written: a crash can leave a sidecar of older records with the same keys.
    std::vector<float> saved(dim_);
    for (const std::size_t r : here) {
        CV_TRY(src->read(saved.data(), saved.size() * sizeof(float)));
        if (std::memcmp(saved.data(), row(r), dim_ * sizeof(float)) != 0) {
            return CorvastaError::invalid_format("vector-arena sidecar holds another vector of a record");
        }
    }
    if (sums && !sums->at_end()) return CorvastaError::invalid_format("invalid vector-arena sidecar");
    return {};
}

}  // namespace corvasta
