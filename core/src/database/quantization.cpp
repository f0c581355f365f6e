// Quantization of a database: switching the quantizers on and off, rebuilding them from the
// records, and their parameter files.
#include "database/quantization.h"

#include <vector>

#include "base/log.h"
#include "base/thread_pool.h"
#include "corvasta/database.h"
#include "database/derived_indexes.h"
#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "storage/file_names.h"
#include "storage/fs.h"

namespace corvasta {
namespace {

// Parameter files are written whole under a temporary name that no scan at open reads as a
// parameter file, then renamed over the old one: a crash leaves the old file or the new one.
// Each ends with its checksum.
Status write_params_file(const std::string& path, const std::string& tmp, std::vector<std::uint8_t> params) {
    // The callback below captures this local by reference, so it must live until the write has
    // returned.
    const std::vector<std::uint8_t> bytes = seal(std::move(params));
    return fs::write_file_atomically_via(path, tmp, 4096,
                                         [&](ByteSink& sink) { return sink.write(bytes.data(), bytes.size()); });
}

// The parameters a file holds, its checksum verified.
Result<std::vector<std::uint8_t>> read_params_file(const std::string& path) {
    CV_ASSIGN(auto src, FileSource::open(path, 64 * 1024));
    // The file is read whole before anything in it is interpreted: the checksum stands at the end,
    // so unseal needs every byte before it can hand out the parameters.
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(src->size()));
    CV_TRY(src->read(bytes.data(), bytes.size()));
    return unseal(std::move(bytes));
}

// A space name becomes part of a file name: one that could leave the directory or be cut
// short by the system is refused.
Status check_space_file_name(std::string_view space) {
    if (space.find('/') != std::string_view::npos || space.find('\0') != std::string_view::npos) {
        std::string shown(space);
        for (char& c : shown) {
            // Only the copy for the message is changed: a NUL would cut the text short wherever it
            // is read as a C string, so "a", NUL, "b" is shown as "a?b".
            if (c == '\0') c = '?';
        }
        return CorvastaError::invalid_format("multi-vector space name '" + shown +
                                             "' cannot name a parameter file: it contains '/' or a NUL byte");
    }
    return {};
}

// The multi-vector parameter files of the database at `db_path` (names in its directory).
// Another database's snapshot can be named like one (a collection "a.vdb.mvquant.x" beside
// "a"): the ownership rule leaves it out.
std::vector<std::string> multi_vector_params_files(const std::string& db_path) {
    const std::string dir = fs::parent_dir(db_path);
    const std::string own = fs::file_name(db_path);
    auto names = fs::list_dir(dir);
    // A directory that cannot be listed counts as holding no parameter files:
    // load_quantized_at_open then loads no space, and remove_quantization_files removes none of
    // these files.
    if (!names.ok()) return {};
    std::vector<std::string> out;
    for (const std::string& name : DirectoryEntries(dir, std::move(*names)).owned_by(own)) {
        if (parse_file_name(own, name)->kind == FileKind::MultiVectorQuantizer) out.push_back(name);
    }
    return out;
}

// Every record's default vector and entry, in key order.
void default_vectors(const DbState& db, std::vector<const float*>& vectors, std::vector<const RecordEntry*>& entries) {
    vectors.reserve(db.records.size());
    entries.reserve(db.records.size());
    for (const RecordEntry& e : db.records) {
        const std::span<const float> v = db.vector_of(e);
        // A record whose vector has another length than the database's is skipped in both lists,
        // which keeps them parallel. With dimension 4 and vectors of length 4, 0 and 4, row 1 of
        // the index belongs to the third record, and entries[1] says so.
        if (v.size() != db.dimension) continue;
        vectors.push_back(v.data());
        // The address of the entry inside the record map, not a copy: the list is valid only while
        // these records stay in place, so the index holding it must be dropped before they are
        // replaced or deleted.
        entries.push_back(&e);
    }
}

// The records holding at least one token in `space`, in key order.
void token_rows(const DbState& db, std::string_view space, std::vector<const TokenVectors*>& rows,
                std::vector<RecordKey>& keys) {
    for (const auto& [key, record] : db.records) {
        auto it = record.multi_vectors().find(space);
        // Skipping empty token lists is what lets rebuild_multi_vector_quantized_index take the
        // first token of the first row without a further check.
        if (it == record.multi_vectors().end() || it->second.empty()) continue;
        // `rows` borrows from the records while `keys` holds copies; both grow together, so
        // position i means the same record in each.
        rows.push_back(&it->second);
        keys.push_back(key);
    }
}

// Saves the parameters without the records' codes, which load_quantized_at_open computes again
// from the records. A file older than the last retraining therefore still fits whatever records
// the next open finds.
Status write_multi_vector_params(const DbState& db, std::string_view space, const quant::MultiVectorRows& rows) {
    return write_params_file(multi_vector_quantization_params_path(db.path, space),
                             multi_vector_quantization_params_tmp_path(db.path, space), rows.index.params_bytes());
}

}  // namespace

// Does nothing unless a configuration is set. The old index goes first, so an emptied database
// ends with its configuration kept and no index. The pending flag is left alone; callers that
// settle it clear it themselves.
void rebuild_quantized_index(DbState& db) {
    if (!db.quantization) return;
    db.quantized.reset();
    if (db.records.empty()) return;
    std::vector<const float*> vectors;
    std::vector<const RecordEntry*> entries;
    default_vectors(db, vectors, entries);
    const logging::Stopwatch watch;
    quant::QuantizedIndex index =
        quant::QuantizedIndex::build(vectors, static_cast<std::size_t>(db.dimension), *db.quantization, &shared_pool());
    // `entries` moves in beside the index because it alone tells which record a row number stands
    // for.
    db.quantized.emplace(quant::QuantizedRows{std::move(index), std::move(entries)});
    // Training that takes a tenth of a second or more is logged as Info, anything shorter as
    // Debug: 0.25 s shows at Info, 0.02 s only at Debug.
    const LogLevel level = watch.seconds() >= 0.1 ? LogLevel::Info : LogLevel::Debug;
    if (logging::enabled(level)) {
        logging::emit(level, db.path + ": trained the quantizer on " + std::to_string(vectors.size()) +
                                 " vectors and encoded them in " + watch.text());
    }
}

void rebuild_multi_vector_quantized_index(DbState& db, std::string_view space) {
    auto settings = db.multi_vector_quantization.find(space);
    if (settings == db.multi_vector_quantization.end()) return;
    std::vector<const TokenVectors*> rows;
    std::vector<RecordKey> keys;
    token_rows(db, space, rows, keys);
    // The length of the first token of the first row stands for the whole space; 0 means that no
    // record has tokens in it.
    const std::size_t dimension = rows.empty() ? 0 : rows.front()->front().size();
    auto built = db.multi_vector_quantized.find(space);
    if (dimension == 0) {
        // Only the index goes. The setting stays in multi_vector_quantization, so a later rebuild
        // creates the index once records have tokens in the space.
        if (built != db.multi_vector_quantized.end()) db.multi_vector_quantized.erase(built);
        return;
    }
    quant::MultiVectorRows made{quant::MultiVectorQuantizedIndex::build(rows, dimension, settings->second),
                                std::move(keys)};
    if (built == db.multi_vector_quantized.end()) {
        db.multi_vector_quantized.emplace(std::string(space), std::move(made));
    } else {
        built->second = std::move(made);
    }
}

void rebuild_all_multi_vector_quantized_indexes(DbState& db) {
    // The call below changes multi_vector_quantized but not the map being walked, which keeps this
    // iteration and the reference `space` valid. Code that erased settings in here would break
    // both.
    for (const auto& [space, multiplier] : db.multi_vector_quantization) {
        rebuild_multi_vector_quantized_index(db, space);
        // A space enabled before any record had tokens in it has no parameter file yet:
        // without one its setting would not survive a reopen. Retraining never rewrites an
        // existing file. A failed write is tried again by the next rebuild.
        auto built = db.multi_vector_quantized.find(space);
        if (built != db.multi_vector_quantized.end() && !db.read_only &&
            !fs::exists(multi_vector_quantization_params_path(db.path, space))) {
            (void)write_multi_vector_params(db, space, built->second);
        }
    }
}

// Settings survive and only the built indexes go, with a flag for rebuild_pending_quantized to act
// on later. A flag is raised only where a setting exists, so a database without quantization never
// has a rebuild pending because of this call.
void drop_quantized_for_rebuild(DbState& db) {
    if (db.quantization) {
        db.quantized.reset();
        db.quantized_rebuild_pending = true;
    }
    if (!db.multi_vector_quantization.empty()) {
        db.multi_vector_quantized.clear();
        db.multi_vector_rebuild_pending = true;
    }
}

// The two flags are independent, so only the side that was dropped is trained again. A flag is
// cleared even when the rebuild produced no index, as for an empty database.
void rebuild_pending_quantized(DbState& db) {
    if (db.quantized_rebuild_pending) {
        rebuild_quantized_index(db);
        db.quantized_rebuild_pending = false;
    }
    if (db.multi_vector_rebuild_pending) {
        rebuild_all_multi_vector_quantized_indexes(db);
        db.multi_vector_rebuild_pending = false;
    }
}

// Trains whether or not a rebuild was pending, then clears both flags so that a later
// rebuild_pending_quantized does not repeat the work.
void retrain_quantized(DbState& db) {
    rebuild_quantized_index(db);
    db.quantized_rebuild_pending = false;
    rebuild_all_multi_vector_quantized_indexes(db);
    db.multi_vector_rebuild_pending = false;
}

// Touches memory only; the parameter files stay on disk and go through remove_quantization_files.
void clear_quantization(DbState& db) {
    db.quantization.reset();
    db.quantized.reset();
    db.quantized_rebuild_pending = false;
    db.multi_vector_quantization.clear();
    db.multi_vector_quantized.clear();
    db.multi_vector_rebuild_pending = false;
}

// The parameter files are the only source of the settings here: whatever was in memory is cleared
// first, and a quantizer without a readable file stays off. Problems are logged and put into
// open_report instead of being returned, so the open carries on.
void load_quantized_at_open(DbState& db) {
    clear_quantization(db);

    const std::string params = quantization_params_path(db.path);
    const auto ignored = [&db](const std::string& index, const std::string& file, std::string why) {
        // The message is built before the next line moves `why` away.
        logging::emit(LogLevel::Info, db.path + ": opened without quantization (" + file + ": " + why + ")");
        db.open_report.push_back(SidecarReport{index, file, SidecarReport::State::Ignored, std::move(why)});
    };
    if (fs::exists(params)) {
        const logging::Stopwatch watch;
        auto bytes = read_params_file(params);
        // A failed read is turned into a failed index, so an unreadable file and undecodable
        // parameters end in the same branch below.
        auto index = bytes.ok() ? quant::QuantizedIndex::read_params(*bytes) : Result<quant::QuantizedIndex>(bytes.error());
        // Parameters for vectors of another length (left by an older database at this path)
        // describe nothing here.
        if (index.ok() && index->dimension() == db.dimension) {
            std::vector<const float*> vectors;
            std::vector<const RecordEntry*> entries;
            default_vectors(db, vectors, entries);
            index->rebuild_codes(vectors, &shared_pool());
            // The configuration is taken from the index before the next line moves the index away.
            db.quantization = index->config();
            db.quantized.emplace(quant::QuantizedRows{std::move(*index), std::move(entries)});
            db.open_report.push_back(SidecarReport{"quantizer", params, SidecarReport::State::Loaded, {}});
            if (logging::enabled(LogLevel::Info)) {
                logging::emit(LogLevel::Info, db.path + ": encoded " + std::to_string(vectors.size()) +
                                                  " vectors with the saved quantizer in " + watch.text());
            }
        } else if (!index.ok()) {
            ignored("quantizer", params, "cannot be read: " + index.error().to_string());
        } else {
            // The file itself was readable: with parameters for 128 dimensions and a database of
            // 256, it is reported as ignored and left on disk.
            ignored("quantizer", params,
                    "its vectors have " + std::to_string(index->dimension()) + " dimensions, the database's " +
                        std::to_string(db.dimension));
        }
    } else {
        db.open_report.push_back(SidecarReport{"quantizer", {}, SidecarReport::State::Absent, {}});
    }

    const std::string dir = fs::parent_dir(db.path);
    const std::string own = fs::file_name(db.path);
    for (const std::string& name : multi_vector_params_files(db.path)) {
        const std::string space(parse_file_name(own, name)->space);
        const std::string file = fs::join(dir, name);
        auto bytes = read_params_file(file);
        auto index = bytes.ok() ? quant::MultiVectorQuantizedIndex::read_params(*bytes)
                                : Result<quant::MultiVectorQuantizedIndex>(bytes.error());
        if (!index.ok()) {
            ignored("multi_vector_quantizer", file, "cannot be read: " + index.error().to_string());
            // One unreadable file costs only its own space; the remaining spaces are still loaded.
            continue;
        }
        db.open_report.push_back(SidecarReport{"multi_vector_quantizer", file, SidecarReport::State::Loaded, {}});
        std::vector<const TokenVectors*> rows;
        std::vector<RecordKey> keys;
        token_rows(db, space, rows, keys);
        index->rebuild(rows);
        db.multi_vector_quantization[space] = index->rescore_multiplier();
        // A space gets its entry even when no record holds tokens in it, unlike in
        // rebuild_multi_vector_quantized_index, which erases the entry then.
        db.multi_vector_quantized.insert_or_assign(space, quant::MultiVectorRows{std::move(*index), std::move(keys)});
    }
}

// Works from the path alone and drops every error, so a file that cannot be removed does not stop
// the others from being tried.
void remove_quantization_files(const std::string& db_path) {
    (void)fs::remove_file_if_exists(quantization_params_path(db_path));
    const std::string dir = fs::parent_dir(db_path);
    for (const std::string& name : multi_vector_params_files(db_path)) (void)fs::remove_file_if_exists(fs::join(dir, name));
}

// --- the Database's quantization methods ---------------------------------------------------

Status Database::enable_quantization(const QuantizationConfig& config) {
    CV_TRY(check_writable());
    DbState& db = *st_;
    if (db.records.empty()) return CorvastaError::invalid_format("cannot enable quantization on an empty database");
    // Checked before any state changes, so a refused configuration leaves the present quantization
    // as it was.
    CV_TRY(validate_quantization_config(config, db.dimension));
    // Memory changes before the file does: if the write below fails, the caller gets the error
    // while the new quantizer is already in use.
    quantization_enabled(db, config);
    const std::string path = quantization_params_path(db.path);
    // With no index there are no parameters to save, and a file from an earlier setting must go,
    // or the next open would load it.
    if (!db.quantized) return fs::remove_file_durably(path);
    return write_params_file(path, quantization_params_tmp_path(db.path), db.quantized->index.params_bytes());
}

Status Database::disable_quantization() {
    CV_TRY(check_writable());
    quantization_disabled(*st_);
    // The file has to go as well, since load_quantized_at_open would switch quantization on again
    // from it.
    return fs::remove_file_durably(quantization_params_path(st_->path));
}

// Tells whether an index is built now. While a rebuild is pending this is false, although
// quantization_config still returns the setting.
bool Database::is_quantized() const noexcept { return st_->quantized.has_value(); }

std::optional<QuantizationConfig> Database::quantization_config() const { return st_->quantization; }

// Lists the divisors of the dimension in ascending order: 12 gives 1, 2, 3, 4, 6 and 12, and a
// dimension of 0 gives an empty list.
std::vector<std::uint64_t> Database::valid_num_sub_vectors() const {
    std::vector<std::uint64_t> out;
    const std::uint64_t d = st_->dimension;
    for (std::uint64_t m = 1; m <= d; ++m) {
        if (d % m == 0) out.push_back(m);
    }
    return out;
}

Status Database::enable_multi_vector_quantization(std::string_view space, std::uint64_t rescore_multiplier) {
    CV_TRY(check_writable());
    if (space.empty()) return CorvastaError::invalid_format("multi-vector space name must not be empty");
    CV_TRY(check_space_file_name(space));
    DbState& db = *st_;
    multi_vector_quantization_enabled(db, space, rescore_multiplier);
    const std::string path = multi_vector_quantization_params_path(db.path, space);
    auto built = db.multi_vector_quantized.find(space);
    // No index means that no record has tokens in the space yet. The setting then lives in memory
    // only, until rebuild_all_multi_vector_quantized_indexes trains the space and writes its file.
    if (built == db.multi_vector_quantized.end()) return fs::remove_file_durably(path);
    return write_multi_vector_params(db, space, built->second);
}

Status Database::disable_multi_vector_quantization(std::string_view space) {
    CV_TRY(check_writable());
    // Runs before the name is checked, so the in-memory setting is dropped for any name, and an
    // unusable one ends in success.
    multi_vector_quantization_disabled(*st_, space);
    // A name that cannot be a file name never had a file.
    if (!check_space_file_name(space).ok() || space.empty()) return {};
    return fs::remove_file_durably(multi_vector_quantization_params_path(st_->path, space));
}

bool Database::is_multi_vector_quantized(std::string_view space) const {
    return st_->multi_vector_quantized.find(space) != st_->multi_vector_quantized.end();
}

}  // namespace corvasta
