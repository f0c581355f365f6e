// Shared helpers of the core tests: temporary directories and a little-endian byte builder
// for hand-made files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "corvasta/database.h"
#include "corvasta/error.h"
#include "database/db_state.h"
#include "index/ann_catalog.h"

namespace corvasta::testing {

// Copies of every stored record (expired ones too), each with its default vector.
inline std::vector<Record> stored_records(const Database& db) {
    std::vector<Record> out;
    out.reserve(db.records().size());
    for (const auto& e : db.records()) out.push_back(e.second.to_record(e.first, db.vector_of(e)));
    return out;
}

// Records made by a test, held as a database holds them: the map of stored records, and
// the arena with their default vectors.
struct TestRecords {
    RecordMap records;
    VectorArena arena;

    explicit TestRecords(std::size_t dimension) : arena(dimension) {}
    // Puts `r` in, over a record with its key, and its vector in the arena.
    const RecordEntry* put(Record r) {
        DenseVector v = std::move(r.vector);
        RecordKey key = r.key();
        auto it = records.find(key.view());
        if (it == records.end()) {
            it = records.emplace(std::move(key), StoredRecord(std::move(r))).first;
        } else {
            it->second.assign(std::move(r));
        }
        arena.set(&*it, v);
        return &*it;
    }
    void erase(RecordKeyView key) {
        auto it = records.find(key);
        if (it == records.end()) return;
        arena.remove(&*it);
        records.erase(it);
    }
    std::span<const float> vector(const RecordEntry* e) const { return arena.vector_of(e); }
};

// A fresh directory, removed with everything in it when the object goes away.
class TempDir {
public:
    TempDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvasta-test-XXXXXX").string();
        char* made = ::mkdtemp(tmpl.data());
        if (!made) throw std::runtime_error("mkdtemp failed");
        path_ = made;
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }
    std::string file(std::string_view name) const { return path_ + "/" + std::string(name); }

private:
    std::string path_;
};

// Builds byte strings field by field.
class Bytes {
public:
    Bytes& raw(std::string_view s) {
        data_.insert(data_.end(), s.begin(), s.end());
        return *this;
    }
    Bytes& u8(std::uint8_t v) { return put(v); }
    Bytes& u16(std::uint16_t v) { return put(v); }
    Bytes& u32(std::uint32_t v) { return put(v); }
    Bytes& u64(std::uint64_t v) { return put(v); }
    Bytes& i64(std::int64_t v) { return put(v); }
    Bytes& f32(float v) { return put(v); }
    Bytes& f64(double v) { return put(v); }
    Bytes& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        return raw(s);
    }
    Bytes& vec(std::initializer_list<float> v) {
        u32(static_cast<std::uint32_t>(v.size()));
        for (float f : v) f32(f);
        return *this;
    }
    const std::vector<std::uint8_t>& data() const { return data_; }
    std::size_t size() const { return data_.size(); }

private:
    template <typename T>
    Bytes& put(T v) {
        std::uint8_t b[sizeof v];
        std::memcpy(b, &v, sizeof v);
        data_.insert(data_.end(), b, b + sizeof v);
        return *this;
    }
    std::vector<std::uint8_t> data_;
};

std::vector<std::uint8_t> read_file_bytes(const std::string& path);
// Appends the CRC-32C of `bytes` (a file of one checksummed block ends so).
void append_checksum(std::vector<std::uint8_t>& bytes);
void write_file_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes);
// The bytes of a snapshot file (version 9 on) with its two ids zeroed and the checksum of the
// first block set to match: two snapshots of the same records compare equal this way.
std::vector<std::uint8_t> without_snapshot_ids(std::vector<std::uint8_t> bytes);

// The live points of a segment's graph that no search can find at any beam width
// (hnsw::Graph::unreachable_points without the tombstoned ones), ascending.
std::vector<std::uint32_t> unreachable_live_points(const AnnSegment& segment);

// One line per segment of the catalog's graphs that has live points no search can find,
// naming the index, the segment and the records of those points; empty when every live
// point of every graph is reachable from its entry point. Each index is walked once, however
// many places of the catalog hold it. Points still pending are in no graph yet, and are not
// asked about.
std::vector<std::string> unreachable_in_graphs(const AnnCatalog& catalog);

// The user-facing text of a failed Status or Result ("" on success).
template <typename R>
std::string error_text(const R& r) {
    return r.ok() ? std::string() : r.error().to_string();
}

}  // namespace corvasta::testing

namespace corvasta {

// The tests' way to the state behind a Database handle.
struct DatabaseTestPeer {
    static DbState& state(Database& db) { return *db.st_; }
};

inline DbState& state_of(Database& db) { return DatabaseTestPeer::state(db); }

namespace testing {
// The same check over the graphs of an open database.
inline std::vector<std::string> unreachable_in_graphs(Database& db) { return unreachable_in_graphs(state_of(db).ann); }
}  // namespace testing

}  // namespace corvasta
