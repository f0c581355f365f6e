// The vector arena kept in step with the records write by write: after any sequence of
// insertions, replacements, deletions and metadata changes it holds the rows a rebuild would,
// its filter columns answer like the filters, and its rows (in whatever order) persist,
// load and search like rows in key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/crc32c.h"
#include "database/db_state.h"
#include "index/vector_arena.h"
#include "storage/checked_io.h"
#include "query/hybrid_search.h"
#include "test_support.h"

namespace corvasta {
namespace {

using MV = MetadataValue;
using F = MetadataFilter;
constexpr std::size_t kDim = 3;

// Numeric comparisons the columns answer: on a field holding numbers and values of other
// kinds, on a nested path, on a field no record has, and joined by And, Or and Not.
std::vector<F> column_filters() {
    return {
        F::gt("n", 0),
        F::lte("n", 1.5),
        F::lt("a.b", 1),
        F::gte("missing", 0),
        F::negate(F::lt("n", 1)),
        F::all_of({F::gt("n", -3), F::lt("a.b", 2)}),
        F::any_of({F::gte("n", 3), F::negate(F::gt("a.b", -1))}),
        F::negate(F::any_of({F::lt("missing", 1), F::all_of({F::gte("n", 0), F::negate(F::lt("a.b", 0))})})),
    };
}

// "n" a small integer, a float, a numeric string, a boolean, null or absent; "a.b" a nested
// integer or absent.
MetadataMap random_metadata(std::mt19937& rng) {
    std::uniform_int_distribution<int> num(-4, 4);
    MetadataMap m;
    switch (rng() % 6) {
        case 0: m.emplace("n", MV::integer(num(rng))); break;
        case 1: m.emplace("n", MV::floating(num(rng) + 0.5)); break;
        case 2: m.emplace("n", MV::string(std::to_string(num(rng)))); break;
        case 3: m.emplace("n", MV::boolean(rng() % 2 == 0)); break;
        case 4: m.emplace("n", MV::null()); break;
        default: break;
    }
    if (rng() % 2) m.emplace("a", MV::map({{"b", MV::integer(num(rng))}}));
    return m;
}

// The vector each record of a test should have, by key: stored records keep none.
std::map<RecordKey, DenseVector, RecordKeyLess>& truth() {
    static std::map<RecordKey, DenseVector, RecordKeyLess> vectors;
    return vectors;
}
template <class Entry>
const DenseVector& truth_of(const Entry& e) {
    return truth().at(e->first);
}
void set_truth(const RecordEntry* e, DenseVector v) { truth()[e->first] = std::move(v); }

// A stored record of `key` with `metadata`, whose vector is to be `vector`.
StoredRecord make_record(const RecordKey& key, DenseVector vector, MetadataMap metadata) {
    truth()[key] = std::move(vector);
    StoredRecord r;
    r.metadata = std::move(metadata);
    return r;
}

// A fresh arena of the records' vectors, in key order, as an open builds it. The records
// then name their rows in it: `rebind` gives them back to another arena.
VectorArena arena_in_key_order(const RecordMap& records) {
    VectorArena a(kDim);
    for (const auto& e : records) e.second.set_arena_row(StoredRecord::kNoRow);
    for (const auto& e : records) a.set(&e, truth().at(e.first));
    return a;
}
void rebind(const VectorArena& a) {
    for (std::size_t r = 0; r < a.rows(); ++r) a.entry(r)->second.set_arena_row(r);
}

using Row = std::pair<RecordKey, std::vector<float>>;

std::vector<Row> rows_in_order(const VectorArena& a) {
    std::vector<Row> out;
    for (std::size_t r = 0; r < a.rows(); ++r) {
        out.emplace_back(a.entry(r)->first, std::vector<float>(a.row(r), a.row(r) + a.dimension()));
    }
    return out;
}

std::vector<Row> sorted_rows(const VectorArena& a) {
    auto out = rows_in_order(a);
    std::sort(out.begin(), out.end());
    return out;
}

// The arena holds what a rebuild from `records` holds, every row names a live entry that the
// lookup finds at that row, and compiled filters answer every row like the filter does on
// the row's record.
void expect_mirrors(VectorArena& arena, const RecordMap& records, const std::vector<F>& filters) {
    std::unordered_set<const RecordEntry*> live;
    for (const auto& e : records) live.insert(&e);
    for (std::size_t r = 0; r < arena.rows(); ++r) {
        ASSERT_TRUE(live.count(arena.entry(r))) << "row " << r << " names an entry that is gone";
        EXPECT_EQ(arena.row_of(arena.entry(r)), r);
    }
    std::vector<Row> want;
    for (const auto& e : records) {
        const DenseVector& v = truth().at(e.first);
        if (v.size() == kDim) want.emplace_back(e.first, v);
    }
    ASSERT_EQ(sorted_rows(arena), want);
    for (std::size_t f = 0; f < filters.size(); ++f) {
        const auto rows = arena.row_filter(filters[f]);
        ASSERT_TRUE(rows.has_value()) << f;
        for (std::size_t r = 0; r < arena.rows(); ++r) {
            ASSERT_EQ(rows->matches(r), filters[f].matches(arena.entry(r)->second.metadata))
                << "filter " << f << ", row " << r << " (" << arena.entry(r)->first.id << ")";
        }
    }
}

// A record map and an arena kept in step with it the way the engine does: set for a new or
// replaced record, metadata_changed for new metadata alone, remove as a record goes. The
// test's records carry their own vectors, to compare the arena with.
class Mirror {
public:
    explicit Mirror(unsigned seed) : rng_(seed) {
        for (int i = 0; i < 12; ++i) {
            const RecordKey key = random_key();
            records_.insert_or_assign(key, make_record(key, random_vector(), random_metadata(rng_)));
        }
        arena_ = arena_in_key_order(records_);
    }

    VectorArena& arena() { return arena_; }
    const RecordMap& records() const { return records_; }

    // One random write; returns what it was, for failure messages.
    std::string step() {
        const RecordKey key = random_key();
        auto it = records_.find(key);
        if (it == records_.end()) {
            if (rng_() % 4 == 0) return insert_block();
            auto [at, ok] = records_.emplace(key, make_record(key, random_vector(), random_metadata(rng_)));
            arena_.set(&*at, truth_of(at));
            return "insert " + key.id;
        }
        switch (rng_() % 4) {
            case 0:
                it->second = make_record(key, random_vector(), random_metadata(rng_));
                arena_.set(&*it, truth_of(it));
                return "replace " + key.id;
            case 1:
                it->second.metadata = random_metadata(rng_);
                arena_.metadata_changed(&*it);
                return "metadata " + key.id;
            default: {
                // The arena hears of it before the entry goes (the record names its row).
                arena_.remove(&*it);
                records_.erase(it);
                return "delete " + key.id;
            }
        }
    }

    // Several new records at once, their vectors one block, as bulk ingest appends them.
    std::string insert_block() {
        std::vector<const RecordEntry*> entries;
        std::vector<float> block;
        const int n = 1 + static_cast<int>(rng_() % 4);
        for (int i = 0; i < n; ++i) {
            const RecordKey key = random_key();
            if (records_.count(key)) continue;
            DenseVector v(kDim);
            for (auto& x : v) x = static_cast<float>(rng_() % 100) / 10.0f;
            auto [at, ok] = records_.emplace(key, make_record(key, v, random_metadata(rng_)));
            entries.push_back(&*at);
            block.insert(block.end(), v.begin(), v.end());
        }
        arena_.append_block(std::move(entries), std::move(block));
        return "insert a block of " + std::to_string(entries.size());
    }

private:
    RecordKey random_key() {
        return {rng_() % 3 == 0 ? "x" : "", "k" + std::to_string(rng_() % 40)};
    }
    // Mostly of the arena's length; now and then another length (no row for it) or none.
    DenseVector random_vector() {
        const std::size_t len = rng_() % 8 == 0 ? (rng_() % 2 ? kDim + 1 : 0) : kDim;
        DenseVector v(len);
        for (auto& x : v) x = static_cast<float>(rng_() % 100) / 10.0f;
        return v;
    }

    std::mt19937 rng_;
    RecordMap records_;
    VectorArena arena_{kDim};
};

TEST(VectorArenaWrites, MatchRebuildsThroughRandomWrites) {
    const auto filters = column_filters();
    for (unsigned seed : {1u, 2u, 3u, 17u}) {
        Mirror m(seed);
        // Columns exist from the start, so that every write has columns to keep.
        expect_mirrors(m.arena(), m.records(), filters);
        for (int s = 0; s < 400; ++s) {
            const std::string what = m.step();
            SCOPED_TRACE("seed " + std::to_string(seed) + ", step " + std::to_string(s) + ": " + what);
            expect_mirrors(m.arena(), m.records(), filters);
            if (::testing::Test::HasFatalFailure()) return;
        }
    }
}

TEST(VectorArenaWrites, RowsAppendedBeforeTheLookupAreFound) {
    // Rows made every way (one by one, as a block) are found by the lookup and survive the
    // moves of removals.
    RecordMap records;
    for (const char* id : {"a", "b", "c"}) records.emplace(RecordKey{"", id}, make_record({"", id}, {1, 2, 3}, {}));
    VectorArena arena = arena_in_key_order(records);
    std::vector<const RecordEntry*> block;
    for (const char* id : {"d", "e"}) {
        block.push_back(&*records.emplace(RecordKey{"", id}, make_record({"", id}, {4, 5, 6}, {})).first);
    }
    arena.append_block(std::vector<const RecordEntry*>(block), {4, 5, 6, 4, 5, 6});
    auto f = records.emplace(RecordKey{"", "f"}, make_record({"", "f"}, {7, 8, 9}, {})).first;
    arena.set(&*f, truth_of(f));
    for (const char* id : {"b", "e", "f"}) {
        auto it = records.find(RecordKeyView{"", id});
        arena.remove(&*it);
        records.erase(it);
    }
    expect_mirrors(arena, records, column_filters());
}

// Records with `n` from 0 up, and an arena over them with a compiled filter, so that it has
// the column of n.
struct NumberedArena {
    RecordMap records;
    VectorArena arena;

    explicit NumberedArena(int count) {
        for (int i = 0; i < count; ++i) {
            const RecordKey key{"", "k" + std::to_string(10 + i)};
            records.emplace(key, make_record(key, {float(i), 0, 0}, {{"n", MV::integer(i)}}));
        }
        arena = arena_in_key_order(records);
    }
    RecordEntry* at(int i) { return &*records.find(RecordKeyView{"", "k" + std::to_string(10 + i)}); }
    std::size_t row(int i) { return *arena.row_of(at(i)); }
    // Deletes record i as the engine does: the arena hears of it before the entry goes.
    void erase(int i) {
        auto it = records.find(at(i)->first.view());
        arena.remove(&*it);
        records.erase(it);
    }
};

TEST(VectorArenaWrites, ColumnsAreKeptThroughWritesNotMadeAgain) {
    NumberedArena t(6);
    const F over2 = F::gt("n", 2);
    ASSERT_TRUE(t.arena.row_filter(over2));
    // Record 0's metadata changes behind the arena's back: a column made again would see it,
    // a kept one does not, until the arena is told.
    t.at(0)->second.metadata["n"] = MV::integer(50);
    t.at(1)->second = make_record(t.at(1)->first, {9, 9, 9}, {{"n", MV::integer(40)}});
    t.arena.set(t.at(1), truth_of(t.at(1)));
    t.erase(2);
    auto added = t.records.emplace(RecordKey{"", "z"}, make_record({"", "z"}, {1, 1, 1}, {{"n", MV::integer(30)}}));
    t.arena.set(&*added.first, truth_of(added.first));
    auto rows = t.arena.row_filter(over2);
    ASSERT_TRUE(rows);
    EXPECT_FALSE(rows->matches(t.row(0))) << "the column of n was made again";
    EXPECT_TRUE(rows->matches(t.row(1)));
    EXPECT_TRUE(rows->matches(*t.arena.row_of(&*added.first)));
    t.arena.metadata_changed(t.at(0));
    EXPECT_TRUE(t.arena.row_filter(over2)->matches(t.row(0)));
    expect_mirrors(t.arena, t.records, {over2});
    // forget_columns still drops them all.
    t.at(3)->second.metadata["n"] = MV::integer(-1);
    t.arena.forget_columns();
    EXPECT_FALSE(t.arena.row_filter(over2)->matches(t.row(3)));
}

TEST(VectorArenaWrites, ARowFilterHeldThroughAWriteKeepsItsValues) {
    // No RowFilter should outlive its read, but one that does must not see its column
    // change or move under it: the column is copied before it changes.
    NumberedArena t(4);
    const F over1 = F::gt("n", 1);
    const auto held = t.arena.row_filter(over1);
    ASSERT_TRUE(held);
    const std::size_t r0 = t.row(0), r3 = t.row(3);
    t.at(0)->second.metadata["n"] = MV::integer(5);
    t.arena.metadata_changed(t.at(0));
    EXPECT_FALSE(held->matches(r0));
    // Enough rows to move the column's storage.
    for (int i = 0; i < 200; ++i) {
        const RecordKey key{"y", std::to_string(i)};
        auto e = t.records.emplace(key, make_record(key, {0, 0, 0}, {{"n", MV::integer(0)}})).first;
        t.arena.set(&*e, truth_of(e));
    }
    EXPECT_FALSE(held->matches(r0));
    EXPECT_TRUE(held->matches(r3));
    t.erase(3);
    EXPECT_TRUE(held->matches(r3));
    expect_mirrors(t.arena, t.records, {over1});
}

TEST(VectorArenaWrites, AVectorOfAnotherLengthTakesTheRowAway) {
    NumberedArena t(3);
    const F over0 = F::gt("n", 0);
    ASSERT_TRUE(t.arena.row_filter(over0));
    set_truth(t.at(0), {1, 2});
    t.arena.set(t.at(0), truth_of(t.at(0)));
    EXPECT_EQ(t.arena.rows(), 2u);
    EXPECT_FALSE(t.arena.row_of(t.at(0)));
    // Removing or refreshing a record without a row does nothing.
    t.arena.metadata_changed(t.at(0));
    t.arena.remove(t.at(0));
    EXPECT_EQ(t.arena.rows(), 2u);
    // A vector of the right length again brings the row back.
    set_truth(t.at(0), {7, 7, 7});
    t.arena.set(t.at(0), truth_of(t.at(0)));
    EXPECT_EQ(t.arena.rows(), 3u);
    expect_mirrors(t.arena, t.records, {over0});
}

// A current sidecar of one block in an older layout: without the snapshot id and the byte
// count of the keys, checksummed ('2') or not ('1').
std::vector<std::uint8_t> older_sidecar(const std::vector<std::uint8_t>& bytes, char version) {
    constexpr std::size_t kMagic = 5, kId = 8, kDimRows = 12, kKeyBytes = 8, kCrc = 4;
    std::vector<std::uint8_t> out(bytes.begin(), bytes.begin() + kMagic);
    out[4] = static_cast<std::uint8_t>(version);
    const auto dim_rows = bytes.begin() + kMagic + kId;
    out.insert(out.end(), dim_rows, dim_rows + kDimRows);
    out.insert(out.end(), dim_rows + kDimRows + kKeyBytes, bytes.end() - kCrc);
    if (version == '2') {
        const std::uint32_t crc = crc32c(out.data(), out.size());
        const auto* c = reinterpret_cast<const std::uint8_t*>(&crc);
        out.insert(out.end(), c, c + kCrc);
    }
    return out;
}

TEST(VectorArenaWrites, ASidecarOfRowsOutOfKeyOrderMatchesOnlyTheSameRows) {
    testing::TempDir dir;
    const std::string path = dir.file("db.col.vector");
    NumberedArena t(8);
    t.erase(0);
    t.erase(2);
    set_truth(t.at(5), {0.5f, 0.25f, 0.125f});
    t.arena.set(t.at(5), truth_of(t.at(5)));
    const auto order = rows_in_order(t.arena);
    ASSERT_FALSE(std::is_sorted(order.begin(), order.end())) << "the rows should be out of key order";

    ASSERT_TRUE(t.arena.persist(path).ok());
    const Status same = t.arena.matches_sidecar(path, t.records);
    EXPECT_TRUE(same.ok()) << same.error().message();
    // A key order arena of the same rows matches too: rows are matched by key.
    EXPECT_TRUE(arena_in_key_order(t.records).matches_sidecar(path, t.records).ok());
    rebind(t.arena);
    // A flip anywhere after the magic fails the checksum; the older versions (the first
    // without checksums) are still read.
    const auto bytes = testing::read_file_bytes(path);
    for (std::size_t at = 5; at < bytes.size(); at += 3) {
        auto flipped = bytes;
        flipped[at] ^= 0x40;
        testing::write_file_bytes(path, flipped);
        EXPECT_EQ(t.arena.matches_sidecar(path, t.records).error().to_string(),
                  path + ": invalid .vdb format: block at offset 5 fails its checksum") << at;
    }
    for (const char version : {'1', '2'}) {
        testing::write_file_bytes(path, older_sidecar(bytes, version));
        const Status old_read = t.arena.matches_sidecar(path, t.records);
        EXPECT_TRUE(old_read.ok()) << version << ": " << old_read.error().to_string();
    }
    testing::write_file_bytes(path, bytes);
    // The file no longer matches once a vector changes, a record goes or comes.
    set_truth(t.at(6), {6, 6, 6.5f});
    t.arena.set(t.at(6), truth_of(t.at(6)));
    EXPECT_EQ(t.arena.matches_sidecar(path, t.records).error().message(),
              "vector-arena sidecar holds another vector of a record");
    t.erase(1);
    EXPECT_FALSE(t.arena.matches_sidecar(path, t.records).ok());
    auto added = t.records.emplace(RecordKey{"", "new"}, make_record({"", "new"}, {1, 1, 1}, {})).first;
    t.arena.set(&*added, truth_of(added));
    EXPECT_FALSE(t.arena.matches_sidecar(path, t.records).ok());
    // The arena goes on following writes.
    t.at(7)->second.metadata["n"] = MV::integer(-6);
    t.arena.metadata_changed(t.at(7));
    expect_mirrors(t.arena, t.records, column_filters());
}

// A sidecar saved for a snapshot counts for that snapshot by its checksummed header and its
// size alone; for any other (or none) it is compared row by row. Here a vector changed after
// the save, so only the header check lets it through.
TEST(VectorArenaSidecar, OneNamingTheSnapshotIsCheckedByItsHeaderAndSize) {
    testing::TempDir dir;
    const std::string path = dir.file("db.col.vector");
    constexpr std::uint64_t kSaved = 0x1234abcd5678ef01, kOther = 0x42;
    NumberedArena t(20000);  // several blocks
    ASSERT_TRUE(t.arena.persist(path, kSaved).ok());
    const auto bytes = testing::read_file_bytes(path);
    ASSERT_GT(bytes.size(), 3 * kCheckedBlock);
    set_truth(t.at(7), {7, 7, 7.5f});
    t.arena.set(t.at(7), truth_of(t.at(7)));
    NumberedArena fewer(19999);
    std::vector<std::uint8_t> fewer_rows;
    {
        ASSERT_TRUE(fewer.arena.persist(path, kSaved).ok());
        fewer_rows = testing::read_file_bytes(path);
    }
    const auto edited = [&](auto edit) {
        auto b = bytes;
        edit(b);
        return b;
    };
    const std::string other_vector = "vector-arena sidecar holds another vector of a record";
    const std::string wrong_size = "vector-arena sidecar has the size of another";
    const struct {
        const char* what;
        std::vector<std::uint8_t> file;
        std::uint64_t snapshot;
        std::string error;  // empty: it counts
    } cases[] = {
        {"named snapshot", bytes, kSaved, ""},
        {"another snapshot", bytes, kOther, other_vector},
        {"no snapshot", bytes, 0, other_vector},
        {"cut short", edited([](auto& b) { b.pop_back(); }), kSaved, wrong_size},
        {"longer", edited([](auto& b) { b.push_back(0); }), kSaved, wrong_size},
        {"header flipped", edited([](auto& b) { b[9] ^= 1; }), kSaved, "block at offset 5 fails its checksum"},
        {"other row count", fewer_rows, kSaved, "vector-arena sidecar does not match the records"},
        // The rows are never used, so a damaged one is only seen where they are compared.
        {"last row flipped", edited([](auto& b) { b[b.size() - 5] ^= 1; }), kSaved, ""},
    };
    for (const auto& c : cases) {
        testing::write_file_bytes(path, c.file);
        const Status got = t.arena.matches_sidecar(path, t.records, c.snapshot);
        if (c.error.empty()) {
            EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().to_string();
        } else {
            ASSERT_FALSE(got.ok()) << c.what;
            EXPECT_NE(got.error().to_string().find(c.error), std::string::npos) << c.what << ": " << got.error().to_string();
        }
    }
}

// Tying a saved sidecar to the snapshot written after it rewrites its first block alone.
TEST(VectorArenaSidecar, TyingRewritesTheFirstBlockOnly) {
    testing::TempDir dir;
    const std::string path = dir.file("db.col.vector");
    NumberedArena t(20000);
    ASSERT_TRUE(t.arena.persist(path).ok());
    const auto untied = testing::read_file_bytes(path);
    constexpr std::uint64_t kNow = 0x77;
    ASSERT_TRUE(VectorArena::tie_sidecar(path, kNow).ok());
    ASSERT_TRUE(VectorArena::tie_sidecar(path, kNow).ok());  // tied already: nothing to do
    const auto tied = testing::read_file_bytes(path);
    ASSERT_EQ(tied.size(), untied.size());
    std::uint64_t named = 0;
    std::memcpy(&named, tied.data() + 5, sizeof named);
    EXPECT_EQ(named, kNow);
    const std::size_t first_block_end = 5 + kCheckedBlock + 4;
    EXPECT_TRUE(std::equal(tied.begin() + first_block_end, tied.end(), untied.begin() + first_block_end));
    EXPECT_TRUE(t.arena.matches_sidecar(path, t.records, kNow).ok());
    // Now the header alone decides: a changed vector goes unseen for that snapshot only.
    set_truth(t.at(3), {3, 3, 3.5f});
    t.arena.set(t.at(3), truth_of(t.at(3)));
    EXPECT_TRUE(t.arena.matches_sidecar(path, t.records, kNow).ok());
    EXPECT_FALSE(t.arena.matches_sidecar(path, t.records, kNow + 1).ok());
    // Older versions and damaged first blocks are refused and left as they are.
    auto damaged = tied;
    damaged[20] ^= 1;
    for (const auto& file : {older_sidecar(std::vector<std::uint8_t>(untied.begin(), untied.begin() + 200), '2'), damaged}) {
        testing::write_file_bytes(path, file);
        EXPECT_FALSE(VectorArena::tie_sidecar(path, kNow + 1).ok());
        EXPECT_EQ(testing::read_file_bytes(path), file);
    }
}

// Searches over an arena whose rows are not in key order answer exactly as searches over the
// records do, ties included (equal scores go by key, not by row).
TEST(VectorArenaWrites, SearchesDoNotDependOnRowOrder) {
    DbState st;
    st.dimension = kDim;
    st.metric = DistanceMetric::Kind::DotProduct;
    // Many exact ties: only four distinct vectors.
    for (int i = 0; i < 40; ++i) {
        const RecordKey key{i % 3 == 0 ? "x" : "", "k" + std::to_string(100 - i)};
        st.records.emplace(key, make_record(key, {float(i % 4), 1, 0}, {{"n", MV::integer(i % 5)}}));
    }
    VectorArena arena = arena_in_key_order(st.records);
    std::mt19937 rng(5);
    // Remove and append again most records, in random order, so rows get shuffled.
    for (int i = 0; i < 60; ++i) {
        auto it = std::next(st.records.begin(), static_cast<std::ptrdiff_t>(rng() % st.records.size()));
        arena.remove(&*it);
        arena.set(&*it, truth_of(it));
    }
    const auto order = rows_in_order(arena);
    ASSERT_FALSE(std::is_sorted(order.begin(), order.end()));
    ASSERT_EQ(arena.rows(), st.records.size());

    const DenseVector query{1, 0.5f, 0};
    struct Case {
        std::uint64_t k;
        std::optional<F> filter;
        std::optional<float> mmr;
    };
    const std::vector<Case> cases = {
        {5, std::nullopt, std::nullopt},  // best k kept while scanning
        {0, std::nullopt, std::nullopt},  // every record, sorted afterwards
        {7, F::gt("n", 1), std::nullopt},
        {0, F::any_of({F::lt("n", 1), F::gte("n", 4)}), std::nullopt},
        {6, std::nullopt, 0.5f},
    };
    for (std::size_t c = 0; c < cases.size(); ++c) {
        HybridSearchOptions opt;
        opt.k = cases[c].k;
        opt.filter = cases[c].filter;
        opt.mmr_lambda = cases[c].mmr;
        st.arena = arena_in_key_order(st.records);  // rows in key order
        auto plain = hybrid_search(st.view(), &query, nullptr, opt, std::nullopt);
        st.arena = std::move(arena);
        rebind(st.arena);
        auto over_arena = hybrid_search(st.view(), &query, nullptr, opt, std::nullopt);
        arena = std::move(st.arena);
        ASSERT_TRUE(plain.ok() && over_arena.ok()) << c;
        ASSERT_EQ(plain->results.size(), over_arena->results.size()) << c;
        EXPECT_GT(plain->results.size(), 2u) << c;
        for (std::size_t i = 0; i < plain->results.size(); ++i) {
            const SearchResult& a = plain->results[i];
            const SearchResult& b = over_arena->results[i];
            EXPECT_TRUE(a.ns == b.ns && a.id == b.id && a.score == b.score && a.dense_rank == b.dense_rank)
                << "case " << c << ", result " << i << ": " << a.ns << "/" << a.id << " against " << b.ns << "/"
                << b.id;
        }
    }
}

}  // namespace
}  // namespace corvasta
