// A quantized index with the key of the record behind each of its rows, as a database holds
// it. The keys are copies: a row whose record is gone names nothing and is skipped.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "corvasta/record.h"
#include "quant/quantized_index.h"
#include "quant/two_bit.h"

namespace corvasta::quant {

struct QuantizedRows {
    QuantizedIndex index;
    std::vector<RecordKey> keys;  // row i: keys[i]
};

struct MultiVectorRows {
    MultiVectorQuantizedIndex index;
    std::vector<RecordKey> keys;  // row i: keys[i]
};

// Built multi-vector indexes by space name.
using MultiVectorRowsBySpace = std::map<std::string, MultiVectorRows, std::less<>>;

}  // namespace corvasta::quant
