#include "corvasta/record.h"

#include <chrono>
#include <string>

namespace corvasta {

std::size_t RecordKeyHash::operator()(const RecordKeyView& k) const noexcept {
    const std::size_t h1 = std::hash<std::string_view>{}(k.ns);
    const std::size_t h2 = std::hash<std::string_view>{}(k.id);
    return h1 ^ (h2 + 0x9e3779b97f4a7c15ULL + (h1 << 6) + (h1 >> 2));
}

double now_seconds() noexcept {
    using namespace std::chrono;
    const auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
    if (ns < 0) return 0.0;
    const auto secs = ns / 1000000000;
    const auto nanos = ns % 1000000000;
    return static_cast<double>(secs) + static_cast<double>(nanos) / 1e9;
}

Status ensure_dimension(std::uint64_t dimension) {
    if (dimension == 0) return CorvastaError::invalid_format("dimension must be greater than zero");
    return {};
}

Status validate_multi_vectors(const MultiVectors& multi_vectors) {
    for (const auto& [space, tokens] : multi_vectors) {
        if (space.empty()) {
            return CorvastaError::invalid_format("multi-vector space names must not be empty");
        }
        if (tokens.empty()) continue;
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
    return validate_multi_vectors(record.multi_vectors);
}

Result<std::uint32_t> u32_from_usize(std::uint64_t value) {
    if (value > 0xFFFFFFFFull) {
        return CorvastaError::invalid_format("value exceeds the u32 storage limit");
    }
    return static_cast<std::uint32_t>(value);
}

Status WalSyncMode::validate() const {
    if (kind_ == Kind::EveryN && n_ == 0) {
        return CorvastaError::invalid_format("WalSyncMode::EveryN must be >= 1");
    }
    return {};
}

}  // namespace corvasta
