// A quantized index with the record behind each of its rows, as a database holds it.
//
// The dense index names its records by their entries in the record map (searches read them
// without a lookup): it is dropped before any batch that deletes records is applied, so an
// entry it holds is always alive. The two-bit indexes name theirs by copies of the keys: a
// row whose record is gone names nothing and is skipped.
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
    std::vector<const RecordEntry*> entries;  // row i: entries[i]
};

struct MultiVectorRows {
    MultiVectorQuantizedIndex index;
    std::vector<RecordKey> keys;  // row i: keys[i]
};

// Built multi-vector indexes by space name.
using MultiVectorRowsBySpace = std::map<std::string, MultiVectorRows, std::less<>>;

}  // namespace corvasta::quant
