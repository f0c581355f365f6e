/*
 * Splits an incoming Record into a compact stored form and rebuilds it on demand, hashes record
 * keys, reads the clock and validates record contents. The stored form keeps metadata, expiry and,
 * when there are any, the named, sparse and multi vectors; the key and the main vector stay with
 * the caller, who passes them back in to rebuild a Record. Validation goes from shape to values:
 * validate_record compares sizes, then token shapes, then hands over to validate_finite_values,
 * and the first problem found becomes the returned error.
 */
#include "corvasta/record.h"

#include <chrono>
#include <cmath>
#include <string>

namespace corvasta {

// extras_ owns its object, so the copy gets a new RecordExtras with the same contents, or null
// when the source has none.
StoredRecord::StoredRecord(const StoredRecord& o)
    : metadata(o.metadata),
      expires_at(o.expires_at),
      extras_(o.extras_ ? std::make_unique<RecordExtras>(*o.extras_) : nullptr) {}

StoredRecord& StoredRecord::operator=(const StoredRecord& o) {
    if (this == &o) return *this;
    metadata = o.metadata;
    expires_at = o.expires_at;
    extras_ = o.extras_ ? std::make_unique<RecordExtras>(*o.extras_) : nullptr;
    return *this;
}

// Takes over the parts of r that are stored here and leaves r.ns, r.id and r.vector untouched, so
// the caller can still use those afterwards.
void StoredRecord::assign(Record&& r) {
    metadata = std::move(r.metadata);
    expires_at = r.expires_at;
    // A null extras_ means that all three containers are empty, which spares a plain record the
    // allocation. The reset also drops extras left by an earlier assign.
    if (r.vectors.empty() && r.sparse.empty() && r.multi_vectors.empty()) {
        extras_.reset();
    } else {
        // The initialisers are positional and must stay in the order vectors, sparse,
        // multi_vectors.
        extras_ = std::make_unique<RecordExtras>(
            RecordExtras{std::move(r.vectors), std::move(r.sparse), std::move(r.multi_vectors)});
    }
}

// Copies rather than moves, because the stored record stays in use, and copies the span so that
// the result does not depend on the caller's buffer.
Record StoredRecord::to_record(const RecordKey& key, std::span<const float> vector) const {
    Record r;
    r.ns = key.ns;
    r.id = key.id;
    r.vector.assign(vector.begin(), vector.end());
    if (extras_) {
        r.vectors = extras_->vectors;
        r.sparse = extras_->sparse;
        r.multi_vectors = extras_->multi_vectors;
    }
    r.metadata = metadata;
    r.expires_at = expires_at;
    return r;
}

// One shared empty object, built on the first call, so the reference stays valid after the call
// and needs no allocation per record.
const RecordExtras& StoredRecord::none() noexcept {
    static const RecordExtras empty;
    return empty;
}

std::size_t RecordKeyHash::operator()(const RecordKeyView& k) const noexcept {
    const std::size_t h1 = std::hash<std::string_view>{}(k.ns);
    const std::size_t h2 = std::hash<std::string_view>{}(k.id);
    // A plain h1 ^ h2 would give ("a", "b") and ("b", "a") the same hash, and 0 whenever namespace
    // and id are equal; mixing shifted copies of h1 into h2 first makes the order count.
    return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
}

double now_seconds() noexcept {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    // A clock set before the epoch reads as 0, so the result is not negative.
    if (ns < 0) return 0.0;
    // Whole seconds and remainder are converted separately, 1500000000 ns giving 1 + 0.5 = 1.5,
    // because a present-day nanosecond count is beyond 2^53 and would be rounded as a double.
    const auto secs = ns / 1000000000;
    const auto nanos = ns % 1000000000;
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

Status ensure_dimension(std::uint64_t dimension) {
    if (dimension == 0) return CorvastaError::invalid_format("dimension must be greater than zero");
    return {};
}

std::optional<std::size_t> first_non_finite(std::span<const float> values) noexcept {
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (!std::isfinite(values[i])) return i;
    }
    return std::nullopt;
}

// Returns the tail of a message, or null when the norm is usable. Run first_non_finite before it:
// a NaN makes norm2 NaN, every comparison is then false, and the vector would pass.
const char* norm_problem(std::span<const float> values) noexcept {
    double norm2 = 0;
    // The sum is kept in double because a lone 1e-30 squares to 1e-60, which float would turn into
    // 0 and so confuse with an all-zero vector.
    for (const float x : values) norm2 += static_cast<double>(x) * x;
    // Squared norms of 2^124 keep the squared distance of two such vectors, at most
    // (2 * 2^62)^2 = 2^126, below the float32 maximum; 2^-126 is the smallest normal float32.
    if (norm2 > 0x1.0p124) return "above 4.6e18, too large for float32 distances";
    if (norm2 > 0 && norm2 < 0x1.0p-126) {
        return "below 1.1e-19, too small for float32 distances (only an all-zero vector may be smaller)";
    }
    return nullptr;
}

// The text starts with a verb, so the caller puts the name of the vector in front of it.
std::optional<std::string> vector_values_problem(std::span<const float> values) {
    if (const auto i = first_non_finite(values)) {
        return "has a value at [" + std::to_string(*i) + "] that is not a finite float32";
    }
    if (const char* p = norm_problem(values)) return std::string("has a norm ") + p;
    return std::nullopt;
}

namespace {

// "record 'a'", or "record 'a' in namespace 'n'" outside the default namespace.
std::string record_label(std::string_view ns, std::string_view id) {
    std::string out = "record '" + std::string(id) + "'";
    if (!ns.empty()) out += " in namespace '" + std::string(ns) + "'";
    return out;
}

// "<subject> has a value <where> that is not a finite float32".
Status non_finite_value(const std::string& subject, const std::string& where) {
    return CorvastaError::invalid_format(subject + " has a value " + where + " that is not a finite float32");
}

std::string at(std::size_t i) { return "at [" + std::to_string(i) + "]"; }

// "<subject> has a norm above 4.6e18, too large for float32 distances".
Status norm_out_of_range(const std::string& subject, const char* problem) {
    return CorvastaError::invalid_format(subject + " has a norm " + problem);
}

}  // namespace

Status validate_finite_values(const Record& record) {
    // A lambda, so that the label strings are built only once a check has failed.
    const auto self = [&] { return record_label(record.ns, record.id); };
    if (const auto i = first_non_finite(record.vector)) {
        return non_finite_value(self(), "at vector[" + std::to_string(*i) + "]");
    }
    if (const char* p = norm_problem(record.vector)) return norm_out_of_range("the vector of " + self(), p);
    for (const auto& [name, vec] : record.vectors) {
        if (auto problem = vector_values_problem(vec)) {
            return CorvastaError::invalid_format("named vector '" + name + "' of " + self() + " " + *problem);
        }
    }
    for (const auto& [space, tokens] : record.multi_vectors) {
        // Each token counts as a vector of its own: the norm limits apply per token, not to the
        // space as a whole.
        for (std::size_t t = 0; t < tokens.size(); ++t) {
            if (const auto i = first_non_finite(tokens[t])) {
                return non_finite_value("multi-vector space '" + space + "' of " + self(),
                                        "in token " + std::to_string(t) + " " + at(*i));
            }
            if (const char* p = norm_problem(tokens[t])) {
                return norm_out_of_range("token " + std::to_string(t) + " of multi-vector space '" + space +
                                             "' of " + self(),
                                         p);
            }
        }
    }
    for (const auto& [term, weight] : record.sparse) {
        if (!std::isfinite(weight)) {
            return CorvastaError::invalid_format("sparse term '" + term + "' of " + self() +
                                                 " has a weight that is not a finite float32");
        }
    }
    return {};
}

Status validate_multi_vectors(const MultiVectors& multi_vectors) {
    for (const auto& [space, tokens] : multi_vectors) {
        if (space.empty()) {
            return CorvastaError::invalid_format("multi-vector space names must not be empty");
        }
        // A space without tokens is valid, and skipping it here keeps front() from being called on
        // an empty container.
        if (tokens.empty()) continue;
        // The first token sets the size for its space: sizes 4, 4, 3 fail with "expected 4, found
        // 3". Different spaces may use different sizes.
        const std::size_t first = tokens.front().size();
        if (first == 0) {
            return CorvastaError::invalid_format("multi-vector space '" + space +
                                                 "' contains an empty token vector");
        }
        for (const auto& token : tokens) {
            if (token.size() != first) {
                return CorvastaError::invalid_format(
                    "multi-vector space '" + space +
                    "' has inconsistent token dimensions: expected " + std::to_string(first) +
                    ", found " + std::to_string(token.size()));
            }
        }
    }
    return {};
}

// Named vectors must have the same dimension as the main vector, while multi-vector tokens need
// only agree within their space. Whether the dimension itself is above zero is the separate check
// of ensure_dimension.
Status validate_record(std::uint64_t dimension, const Record& record) {
    if (record.vector.size() != dimension) {
        return CorvastaError::dimension_mismatch(dimension, record.vector.size());
    }
    for (const auto& [name, vec] : record.vectors) {
        if (name.empty()) {
            return CorvastaError::invalid_format("named vectors must not use an empty name");
        }
        if (vec.size() != dimension) return CorvastaError::dimension_mismatch(dimension, vec.size());
    }
    CV_TRY(validate_multi_vectors(record.multi_vectors));
    return validate_finite_values(record);
}

Result<std::uint32_t> u32_from_usize(std::uint64_t value) {
    // The limit is inclusive: 4294967295 passes and 4294967296 is refused, so the cast below
    // cannot drop bits.
    if (value > 0xFFFFFFFFull) {
        return CorvastaError::invalid_format("value exceeds the u32 storage limit");
    }
    return static_cast<std::uint32_t>(value);
}

Status WalSyncMode::validate() const {
    // n_ matters only for EveryN; with the other kinds a zero is accepted.
    if (kind_ == Kind::EveryN && n_ == 0) {
        return CorvastaError::invalid_format("WalSyncMode::EveryN must be >= 1");
    }
    return {};
}

}  // namespace corvasta
