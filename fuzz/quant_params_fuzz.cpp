// The quantizer parameter files (dense and two-bit), read as a database reads them (a marked
// file's trailing checksum verified and stripped first), as given and with that checksum
// resealed. Parameters that load encode a few vectors and answer a search, and are written
// and read again unchanged.
#include <cstdint>
#include <span>
#include <vector>

#include "fuzz_support.h"
#include "quant/quantized_index.h"
#include "quant/two_bit.h"
#include "storage/checked_io.h"

using namespace corvasta;

namespace {

// Vectors of `dim` components for the encoders; dimensions beyond this are not encoded (a
// file may name any dimension its bytes can hold).
constexpr std::size_t kMaxEncodedDimension = 4096;

void dense(std::span<const std::uint8_t> bytes) {
    auto index = quant::QuantizedIndex::read_params(bytes);
    if (!index.ok()) return;
    const std::size_t dim = index->dimension();
    // Parameters for vectors of no components are read as the one slicing they allow (and
    // never match a database); all others write back byte for byte.
    const std::vector<std::uint8_t> written = index->params_bytes();
    if (dim != 0 && written != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {
        fuzz::fail("quantizer parameters do not write back as read");
    }
    auto again = quant::QuantizedIndex::read_params(written);
    if (!again.ok() || again->params_bytes() != written) fuzz::fail("written quantizer parameters do not read back");
    if (dim == 0 || dim > kMaxEncodedDimension) return;
    std::vector<std::vector<float>> vectors(3, std::vector<float>(dim));
    for (std::size_t i = 0; i < dim; ++i) {
        vectors[0][i] = static_cast<float>(i);
        vectors[1][i] = -1.5f;
        vectors[2][i] = i % 2 ? 0.25f : -0.25f;
    }
    std::vector<const float*> refs{vectors[0].data(), vectors[1].data(), vectors[2].data()};
    index->rebuild_codes(refs);
    if (index->count() != 3) fuzz::fail("encoded row count differs from the vectors given");
    const DistanceMetric metrics[] = {DistanceMetric::Kind::Cosine, DistanceMetric::Kind::Euclidean,
                                      DistanceMetric::Kind::DotProduct, DistanceMetric::Kind::Manhattan};
    for (const DistanceMetric m : metrics) {
        for (const std::uint32_t row : index->search_candidates_with_metric(vectors[2], 2, m)) {
            if (row >= 3) fuzz::fail("candidate row out of range");
        }
    }
}

void two_bit(std::span<const std::uint8_t> bytes) {
    auto index = quant::MultiVectorQuantizedIndex::read_params(bytes);
    if (!index.ok()) return;
    if (index->params_bytes() != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) {
        fuzz::fail("two-bit parameters do not write back as read");
    }
    if (index->dimension() > kMaxEncodedDimension) return;
    // Tokens shorter and longer than the quantizer's dimension, and a row without tokens.
    const TokenVectors a{{1.0f, -2.0f}, {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f}};
    const TokenVectors b{};
    const TokenVectors c{{3.0f}};
    std::vector<const TokenVectors*> rows{&a, &b, &c};
    index->rebuild(rows);
    if (index->rows() != 3) fuzz::fail("two-bit row count differs from the rows given");
    const std::vector<DenseVector> query{{1.0f, 1.0f, 1.0f}, {}};
    for (const std::uint32_t row : index->search(query, 2)) {
        if (row >= 3) fuzz::fail("two-bit row out of range");
    }
}

void load(const std::uint8_t* data, std::size_t size) {
    auto params = unseal(std::vector<std::uint8_t>(data, data + size));
    if (!params.ok()) return;
    dense(*params);
    two_bit(*params);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::as_given_and_resealed(data, size, load);
    return 0;
}
