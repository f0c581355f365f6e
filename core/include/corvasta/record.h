// Records, their keys and the rules every stored record obeys.
#pragma once

#include <compare>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "corvasta/error.h"
#include "corvasta/metadata.h"

namespace corvasta {

using DenseVector = std::vector<float>;
using NamedVectors = std::map<std::string, DenseVector, std::less<>>;
using SparseVector = std::map<std::string, float, std::less<>>;
using TokenVectors = std::vector<DenseVector>;
using MultiVectors = std::map<std::string, TokenVectors, std::less<>>;

// A borrowed (namespace, id) pair; ordered by namespace, then id, byte-wise.
struct RecordKeyView {
    std::string_view ns;
    std::string_view id;

    friend bool operator==(const RecordKeyView&, const RecordKeyView&) = default;
    friend std::strong_ordering operator<=>(const RecordKeyView& a, const RecordKeyView& b) {
        if (auto c = a.ns.compare(b.ns); c != 0) return c < 0 ? std::strong_ordering::less
                                                              : std::strong_ordering::greater;
        auto c = a.id.compare(b.id);
        return c < 0 ? std::strong_ordering::less
                     : (c == 0 ? std::strong_ordering::equal : std::strong_ordering::greater);
    }
};

// The owned address of a record: namespace (the empty string is the default namespace) and id.
struct RecordKey {
    std::string ns;
    std::string id;

    RecordKeyView view() const noexcept { return {ns, id}; }
    friend bool operator==(const RecordKey&, const RecordKey&) = default;
    friend std::strong_ordering operator<=>(const RecordKey& a, const RecordKey& b) {
        return a.view() <=> b.view();
    }
};

// Orders keys and key views together, so maps keyed by RecordKey can be searched by view.
struct RecordKeyLess {
    using is_transparent = void;
    static RecordKeyView v(const RecordKey& k) noexcept { return k.view(); }
    static RecordKeyView v(const RecordKeyView& k) noexcept { return k; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        return v(a) < v(b);
    }
};

struct RecordKeyHash {
    using is_transparent = void;
    std::size_t operator()(const RecordKeyView& k) const noexcept;
    std::size_t operator()(const RecordKey& k) const noexcept { return (*this)(k.view()); }
};

struct RecordKeyEq {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const noexcept {
        return RecordKeyLess::v(a) == RecordKeyLess::v(b);
    }
};

// One stored item.
struct Record {
    std::string ns;
    std::string id;
    DenseVector vector;
    NamedVectors vectors;
    SparseVector sparse;
    MultiVectors multi_vectors;
    MetadataMap metadata;
    std::optional<double> expires_at;

    RecordKeyView key_view() const noexcept { return {ns, id}; }
    RecordKey key() const { return {ns, id}; }
    // A record is expired once now >= expires_at.
    bool is_expired(double now) const noexcept { return expires_at && now >= *expires_at; }
};

// The parts of a record that most records lack, held apart from it.
struct RecordExtras {
    NamedVectors vectors;
    SparseVector sparse;
    MultiVectors multi_vectors;
};

// An optional expiry time in 8 bytes (NaN stands for none), read and assigned like the
// std::optional<double> of Record::expires_at.
class ExpiryTime {
public:
    ExpiryTime() = default;
    ExpiryTime(std::optional<double> t) noexcept : t_(t ? *t : kNone) {}  // NOLINT: converts implicitly
    ExpiryTime& operator=(std::optional<double> t) noexcept {
        t_ = t ? *t : kNone;
        return *this;
    }
    bool has_value() const noexcept { return t_ == t_; }
    explicit operator bool() const noexcept { return has_value(); }
    double operator*() const noexcept { return t_; }
    double value_or(double other) const noexcept { return has_value() ? t_ : other; }
    operator std::optional<double>() const noexcept {  // NOLINT: converts implicitly
        return has_value() ? std::optional<double>(t_) : std::nullopt;
    }

private:
    static constexpr double kNone = std::numeric_limits<double>::quiet_NaN();
    double t_ = kNone;
};

// A record as the record map of a database holds it: without its key (the map's key) and
// without its default vector (a row of the database's vector arena), and with its named
// vectors, sparse terms and multi-vectors held apart when it has any, so that a record of
// metadata alone costs little more than its metadata.
class StoredRecord {
public:
    static constexpr std::size_t kNoRow = static_cast<std::size_t>(-1);

    MetadataMap metadata;
    ExpiryTime expires_at;

    StoredRecord() = default;
    // Takes everything of `r` but its key and its default vector.
    explicit StoredRecord(Record&& r) { assign(std::move(r)); }
    // Copies and moves carry the record, not the arena row: a row belongs to the map entry a
    // record sits in, so a new record has none and an assigned one keeps its own.
    StoredRecord(const StoredRecord& o);
    StoredRecord& operator=(const StoredRecord& o);
    StoredRecord(StoredRecord&& o) noexcept
        : metadata(std::move(o.metadata)), expires_at(o.expires_at), extras_(std::move(o.extras_)) {}
    StoredRecord& operator=(StoredRecord&& o) noexcept {
        metadata = std::move(o.metadata);
        expires_at = o.expires_at;
        extras_ = std::move(o.extras_);
        return *this;
    }

    // Replaces everything but the arena row with what `r` holds (its key and default vector
    // aside).
    void assign(Record&& r);

    const NamedVectors& vectors() const noexcept { return extras_ ? extras_->vectors : none().vectors; }
    const SparseVector& sparse() const noexcept { return extras_ ? extras_->sparse : none().sparse; }
    const MultiVectors& multi_vectors() const noexcept {
        return extras_ ? extras_->multi_vectors : none().multi_vectors;
    }
    // A record is expired once now >= expires_at.
    bool is_expired(double now) const noexcept { return expires_at && now >= *expires_at; }

    // A whole record: this one under `key`, with `vector` as its default vector.
    Record to_record(const RecordKey& key, std::span<const float> vector) const;

    // The row of the record's default vector in the vector arena, kept by the arena.
    std::size_t arena_row() const noexcept { return row_; }
    void set_arena_row(std::size_t row) const noexcept { row_ = row; }

private:
    static const RecordExtras& none() noexcept;

    std::unique_ptr<RecordExtras> extras_;
    mutable std::size_t row_ = kNoRow;
};

// All records of a database, in key order.
using RecordMap = std::map<RecordKey, StoredRecord, RecordKeyLess>;
// One record with its key, as the map holds it. Map nodes never move, so indexes refer to
// records by the address of their entry.
using RecordEntry = RecordMap::value_type;

// An optional namespace: absent means every namespace; present (even empty) selects one.
using NamespaceScope = std::optional<std::string_view>;

// The wall clock as seconds since the UNIX epoch (0.0 for a clock before the epoch).
double now_seconds() noexcept;

// Fails with "dimension must be greater than zero" for 0.
Status ensure_dimension(std::uint64_t dimension);

// Checks a record against the database dimension: the dense vector, then the named vectors
// in name order, then the multi-vector spaces in name order; then that every component and
// sparse weight is finite (validate_finite_values). Metadata is not checked.
Status validate_record(std::uint64_t dimension, const Record& record);

// Refuses a NaN or an infinity in the dense vector, the named vectors (in name order), the
// multi-vector tokens (in space order) and the sparse weights (in term order), naming the
// record and the first such component; and a vector or token whose norm is out of range
// (norm_problem).
Status validate_finite_values(const Record& record);

// The position of the first NaN or infinity in `values`, if any.
std::optional<std::size_t> first_non_finite(std::span<const float> values) noexcept;

// The distance kernels sum squares and products in single precision. A finite vector whose
// norm is above 2^62 (about 4.6e18) overflows those sums, against itself or against another
// such vector; one whose norm is below 2^-63 (about 1.1e-19) but not zero underflows them;
// either way the kernels lose its direction (under cosine it would score 1.0 against every
// query). Nothing for a norm in range or an all-zero vector; otherwise the end of the message
// "<subject> has a norm ...". The norm is summed in double precision.
const char* norm_problem(std::span<const float> values) noexcept;

// The problem every write and query path refuses in a vector, as the end of a message that
// names the vector: its first NaN or infinity ("has a value at [3] that is not a finite
// float32"), else a norm out of range ("has a norm above 4.6e18, ..."); nothing when sound.
std::optional<std::string> vector_values_problem(std::span<const float> values);

// Checks the multi-vector spaces of a record (the third step of validate_record).
Status validate_multi_vectors(const MultiVectors& multi_vectors);

// Every length and count written to a file goes through this conversion.
Result<std::uint32_t> u32_from_usize(std::uint64_t value);

// The durability policy of the write-ahead log.
class WalSyncMode {
public:
    enum class Kind : std::uint8_t { PerOp, EveryN, OnFlush };

    static WalSyncMode per_op() { return WalSyncMode(Kind::PerOp, 0); }
    // `n` must be at least 1; validate() refuses 0.
    static WalSyncMode every_n(std::uint64_t n) { return WalSyncMode(Kind::EveryN, n); }
    static WalSyncMode on_flush() { return WalSyncMode(Kind::OnFlush, 0); }

    Kind kind() const noexcept { return kind_; }
    std::uint64_t n() const noexcept { return n_; }
    // Fails with "WalSyncMode::EveryN must be >= 1" for EveryN with n = 0.
    Status validate() const;

    friend bool operator==(const WalSyncMode&, const WalSyncMode&) = default;

private:
    WalSyncMode(Kind kind, std::uint64_t n) : kind_(kind), n_(n) {}
    Kind kind_;
    std::uint64_t n_;
};

}  // namespace corvasta
