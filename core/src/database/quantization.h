// The quantized indexes of a database: the dense quantizer of the default vectors and the
// two-bit indexes of multi-vector spaces. Like the other derived indexes they are caches of
// the records, changed only through the transitions of derived_indexes.h, which call these.
#pragma once

#include <string>
#include <string_view>

#include "database/db_state.h"

namespace corvasta {

// Trains the dense quantizer afresh on every record's default vector, in key order (expired
// records included), when quantization is enabled; no records: no index.
void rebuild_quantized_index(DbState& db);
// Rebuilds the two-bit index of `space` from the records that hold tokens in it (retrained
// from scratch), when the space has settings. A built index whose parameter file is missing
// writes it (enabling before any record had tokens writes none).
void rebuild_multi_vector_quantized_index(DbState& db, std::string_view space);
void rebuild_all_multi_vector_quantized_indexes(DbState& db);

// A batch changed vectors on a single-write path: the built quantized indexes are dropped
// (settings kept) until the next batch write, compaction or reopen rebuilds them.
void drop_quantized_for_rebuild(DbState& db);
// Rebuilds what a dropped index left pending.
void rebuild_pending_quantized(DbState& db);
// Retrains every enabled quantizer from the records (a batch write).
void retrain_quantized(DbState& db);
// Forgets every quantizer setting and index (the files stay).
void clear_quantization(DbState& db);

// At open, after the log is replayed: installs the parameters found in the parameter files
// (a missing, damaged or foreign file leaves that quantizer off) and encodes the records.
void load_quantized_at_open(DbState& db);

// Removes the parameter files of a database being created over an old one.
void remove_quantization_files(const std::string& db_path);

}  // namespace corvasta
