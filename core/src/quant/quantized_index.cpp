/*
 * Wraps three quantizers in one variant and forwards each call to the one it holds. An index
 * starts either from build, which trains where needed and encodes rows, or from read_params, which
 * restores parameters only; in the second case rebuild_codes has to run before a search can return
 * rows. params_bytes and read_params are two halves of one format, so a change to the field order
 * in one must be made in the other. Reading treats its input as possibly malformed and checks
 * sizes and values before a quantizer is constructed.
 */
#include "quant/quantized_index.h"

#include <cmath>
#include <limits>
#include <string>

#include "storage/byte_io.h"
#include "storage/encoding.h"

namespace corvasta::quant {
namespace {

// These values are the first byte of stored parameters and pick the branch in read_params, so
// renumbering one makes existing files read as another method or fail.
constexpr std::uint8_t kScalarTag = 1;
constexpr std::uint8_t kBinaryTag = 2;
constexpr std::uint8_t kProductTag = 3;

// Merges several lambdas into one visitor whose call operators overload each other, so std::visit
// picks the lambda by the type held. The guide below lets the lambda types be deduced from a
// braced list.
template <class... Ts>
struct Overloaded : Ts... {
    using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// `count` floats must fit in what is left, checked before anything is allocated for them.
Result<std::vector<float>> read_floats(MemorySource& src, std::uint64_t count) {
    // Dividing the bytes left avoids the overflow that count * sizeof(float) could have. With 10
    // bytes left, 10 / 4 = 2, so a count of 3 is refused.
    if (count > src.remaining() / sizeof(float)) return CorvastaError::unexpected_eof();
    return read_f32_values(src, count);
}

// An index that already failed passes through with its own error; only a successful one is
// rejected for leftover bytes.
Result<QuantizedIndex> finish(MemorySource& src, Result<QuantizedIndex> index) {
    if (index.ok() && src.remaining() != 0) {
        return CorvastaError::io("trailing bytes after the quantization parameters");
    }
    return index;
}

}  // namespace

QuantizedIndex QuantizedIndex::build(VectorRefs vectors, std::size_t dimension, const QuantizationConfig& config,
                                     ThreadPool* pool) {
    switch (config.method) {
        // Binary codes depend only on the sign of each component, so there is nothing to train:
        // the quantizer is constructed and then encoded. The other two encode inside train.
        case QuantizationConfig::Method::Binary: {
            BinaryQuantizer b(dimension, config.rescore_multiplier);
            b.rebuild_codes(vectors, pool);
            return QuantizedIndex(std::move(b));
        }
        case QuantizationConfig::Method::Product:
            return QuantizedIndex(ProductQuantizer::train(vectors, dimension, config, pool));
        case QuantizationConfig::Method::Scalar:
            break;
    }
    return QuantizedIndex(ScalarQuantizer::train(vectors, dimension, config.rescore_multiplier, pool));
}

void QuantizedIndex::rebuild_codes(VectorRefs vectors, ThreadPool* pool) {
    // The visitor takes the quantizer by reference, so the one held is changed in place and its
    // parameters stay.
    std::visit([&](auto& q) { q.rebuild_codes(vectors, pool); }, q_);
}

std::vector<std::uint32_t> QuantizedIndex::search_candidates_with_metric(std::span<const float> query, std::uint64_t c,
                                                                         DistanceMetric metric) const {
    std::vector<std::uint32_t> rows;
    if (query.size() != dimension()) return rows;
    // Keeps the order the quantizer returned and drops the scores or distances, whose types and
    // meaning differ between methods.
    auto take = [&](const auto& pairs) {
        rows.reserve(pairs.size());
        for (const auto& p : pairs) rows.push_back(p.first);
    };
    std::visit(Overloaded{
                   [&](const ScalarQuantizer& q) { take(q.search_with_metric(query, c, metric)); },
                   [&](const BinaryQuantizer& q) { take(q.search(query, c)); },
                   [&](const ProductQuantizer& q) { take(q.search(query, c)); },
               },
               q_);
    return rows;
}

std::size_t QuantizedIndex::count() const noexcept {
    return std::visit([](const auto& q) { return q.count(); }, q_);
}

std::size_t QuantizedIndex::dimension() const noexcept {
    return std::visit([](const auto& q) { return q.dimension(); }, q_);
}

QuantizationConfig QuantizedIndex::config() const {
    // Scalar and binary need only the multiplier to describe themselves. Product returns its
    // stored configuration, which also carries the training iterations.
    return std::visit(Overloaded{
                          [](const ScalarQuantizer& q) { return QuantizationConfig::scalar(q.rescore_multiplier()); },
                          [](const BinaryQuantizer& q) { return QuantizationConfig::binary(q.rescore_multiplier()); },
                          [](const ProductQuantizer& q) { return q.config(); },
                      },
                      q_);
}

std::size_t QuantizedIndex::code_bytes() const noexcept {
    return std::visit([](const auto& q) { return q.codes().size(); }, q_);
}

// No array lengths are written, because the reader derives them from the header fields. A scalar
// index of dimension 2 takes 1 + 8 + 8 + 2 * 4 + 2 * 4 = 33 bytes.
std::vector<std::uint8_t> QuantizedIndex::params_bytes() const {
    VectorSink sink;
    // Writes to memory cannot fail.
    std::visit(Overloaded{
                   [&](const ScalarQuantizer& q) {
                       (void)write_u8(sink, kScalarTag);
                       (void)write_u64(sink, q.dimension());
                       (void)write_u64(sink, q.rescore_multiplier());
                       (void)write_f32_values(sink, q.min());
                       (void)write_f32_values(sink, q.max());
                   },
                   [&](const BinaryQuantizer& q) {
                       (void)write_u8(sink, kBinaryTag);
                       (void)write_u64(sink, q.dimension());
                       (void)write_u64(sink, q.rescore_multiplier());
                   },
                   [&](const ProductQuantizer& q) {
                       const QuantizationConfig& c = q.config();
                       (void)write_u8(sink, kProductTag);
                       (void)write_u64(sink, q.dimension());
                       (void)write_u64(sink, q.num_sub_vectors());
                       (void)write_u64(sink, q.num_centroids());
                       (void)write_u64(sink, c.training_iterations);
                       (void)write_u64(sink, c.rescore_multiplier);
                       (void)write_f32_values(sink, q.codebooks());
                   },
               },
               q_);
    return sink.take();
}

Result<QuantizedIndex> QuantizedIndex::read_params(std::span<const std::uint8_t> bytes) {
    MemorySource src(bytes);
    CV_ASSIGN(const std::uint8_t tag, read_u8(src));
    switch (tag) {
        case kScalarTag: {
            CV_ASSIGN(const std::uint64_t dimension, read_u64(src));
            CV_ASSIGN(const std::uint64_t multiplier, read_u64(src));
            // Both arrays must fit before either is read.
            if (dimension > src.remaining() / (2 * sizeof(float))) return CorvastaError::unexpected_eof();
            CV_ASSIGN(std::vector<float> min, read_floats(src, dimension));
            CV_ASSIGN(std::vector<float> max, read_floats(src, dimension));
            // Training gives finite bounds, max not below min, or (a component no vector had)
            // +inf and -inf; anything else would misplace every code.
            for (std::size_t i = 0; i < min.size(); ++i) {
                const bool unseen = min[i] == std::numeric_limits<float>::infinity() &&
                                    max[i] == -std::numeric_limits<float>::infinity();
                // Equal bounds pass, as a constant component produces them. NaN fails isfinite and
                // is refused.
                if (!unseen && !(std::isfinite(min[i]) && std::isfinite(max[i]) && min[i] <= max[i])) {
                    return CorvastaError::io("scalar quantization range of component " + std::to_string(i) +
                                             " is not finite or has max below min");
                }
            }
            return finish(src,
                          QuantizedIndex(ScalarQuantizer::from_params(std::move(min), std::move(max), multiplier)));
        }
        case kBinaryTag: {
            CV_ASSIGN(const std::uint64_t dimension, read_u64(src));
            CV_ASSIGN(const std::uint64_t multiplier, read_u64(src));
            // Matters where size_t is narrower than 64 bits: the cast below would silently drop
            // the high bits.
            if (dimension > std::numeric_limits<std::size_t>::max()) return CorvastaError::unexpected_eof();
            return finish(src, QuantizedIndex(BinaryQuantizer(static_cast<std::size_t>(dimension), multiplier)));
        }
        case kProductTag: {
            CV_ASSIGN(const std::uint64_t dimension, read_u64(src));
            CV_ASSIGN(const std::uint64_t m, read_u64(src));
            CV_ASSIGN(const std::uint64_t k, read_u64(src));
            CV_ASSIGN(const std::uint64_t iterations, read_u64(src));
            CV_ASSIGN(const std::uint64_t multiplier, read_u64(src));
            // The zero test must come first, since a remainder by zero is undefined. Dimension 10
            // with m = 4 leaves 2 and is refused.
            if (m == 0 || dimension % m != 0) {
                return CorvastaError::io("dimension (" + std::to_string(dimension) +
                                         ") must be divisible by num_sub_vectors (" + std::to_string(m) + ")");
            }
            // A code is one byte, so it can name at most 256 centroids. The lower bound also keeps
            // the division below from dividing by zero.
            if (k < 1 || k > 256) return CorvastaError::io("num_centroids must be between 1 and 256");
            // m * K * (dimension / m) = K * dimension floats.
            if (dimension > src.remaining() / (k * sizeof(float))) return CorvastaError::unexpected_eof();
            // The check above also keeps k * dimension from overflowing. Dimension 8, m = 2 and k
            // = 16 give 2 * 16 * 4 = 128 floats, the same as 16 * 8.
            CV_ASSIGN(std::vector<float> codebooks, read_floats(src, k * dimension));
            // A NaN distance never wins an assignment, which is how padding columns are kept out,
            // so a real centroid holding NaN could never be chosen.
            for (const float c : codebooks) {
                if (!std::isfinite(c)) return CorvastaError::io("product quantization codebooks hold a non-finite value");
            }
            // The iteration count affects no check here; it is carried along so that config() and
            // params_bytes give it back.
            const auto config = QuantizationConfig::product(m, k, iterations, multiplier);
            return finish(src, QuantizedIndex(ProductQuantizer::from_params(static_cast<std::size_t>(dimension), config,
                                                                            std::move(codebooks))));
        }
        default:
            return CorvastaError::io("unknown quantization tag: " + std::to_string(tag));
    }
}

}  // namespace corvasta::quant
