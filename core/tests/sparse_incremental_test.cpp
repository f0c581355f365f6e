// The sparse index follows writes record by record; after any sequence of writes it must be
// what a rebuild from the same records is: the same statistics to the bit, the same ranking,
// the same sidecar.
#include <gtest/gtest.h>

#include <bit>
#include <random>
#include <set>

#include "corvasta/database.h"
#include "database/db_state.h"
#include "index/sparse_index.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

// Comparing bit patterns allows no rounding difference at all, and unlike == it tells 0.0 from
// -0.0.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }

// Random terms from a small vocabulary and a few weights, so scores often tie; now and then a
// weight that is not indexed (<= 0), one far larger or smaller than the rest, or no terms.
struct TermMaker {
    // The tests draw their other choices from this generator too, so one more or one fewer draw
    // anywhere changes everything that follows for that seed.
    std::mt19937 rng;
    SparseVector terms() {
        static const float weights[] = {0.5f, 1.0f, 1.0f, 1.5f, 2.0f, 3.0f, 0.0f, -1.0f, 1e-7f, 3e5f};
        SparseVector v;
        const std::size_t count = rng() % 5;  // 0 to 4
        for (std::size_t i = 0; i < count; ++i) {
            // A term drawn twice overwrites its earlier weight, so the result can have fewer than
            // count terms.
            v["t" + std::to_string(rng() % 12)] = weights[rng() % std::size(weights)];
        }
        return v;
    }
    SparseVector query() {
        SparseVector q;
        const std::size_t count = 1 + rng() % 3;
        // Documents use t0 to t11, but queries draw from 13 terms, so t12 is a term that no record
        // has. Weights are 0.5, 1.5, 2.5 or 3.5, and with at least one draw the query is never
        // empty.
        for (std::size_t i = 0; i < count; ++i) q["t" + std::to_string(rng() % 13)] = 0.5f + float(rng() % 4);
        return q;
    }
};

// Stands in for an equality test between indexes: the bytes must agree even when one index has
// holes among its document numbers and the other has none.
std::vector<std::uint8_t> sidecar_bytes(const SparseIndex& index, const std::string& path) {
    EXPECT_TRUE(index.persist(path, true).ok());
    return testing::read_file_bytes(path);
}

// A record counts as a document only if at least one of its weights is indexed: {t1: 0, t2: 0.5}
// counts, while {t1: 0, t2: -1} and a record without terms do not.
std::size_t documents_in(const RecordMap& records) {
    return static_cast<std::size_t>(std::count_if(records.begin(), records.end(), [](const auto& e) {
        return std::any_of(e.second.sparse().begin(), e.second.sparse().end(),
                           [](const auto& t) { return indexed_weight(t.second); });
    }));
}

// The ranking of ranked_documents as keys, with each document's BM25 score.
std::vector<std::pair<RecordKey, float>> ranking(const SparseIndex& index, const RecordMap& records,
                                                 const SparseVector& query, NamespaceScope ns) {
    std::vector<std::pair<RecordKey, float>> out;
    // Document numbers depend on the history of an index, so two indexes can be compared only by
    // the keys behind them.
    for (const std::uint32_t d : index.ranked_documents(query, ns)) {
        const RecordKey& key = index.doc_key(d);
        // The result of find is used unchecked: each ranked document must still be in records,
        // which is why the tests assert describes before they rank.
        out.emplace_back(key, index.bm25_score(&*records.find(key), query));
    }
    return out;
}

TEST(SparseIndexIncremental, RandomAddsAndRemovesMatchARebuild) {
    testing::TempDir dir;
    for (unsigned seed = 1; seed <= 3; ++seed) {
        TermMaker make{std::mt19937(seed)};
        RecordMap records;
        SparseIndex index;
        index.rebuild(records);
        std::size_t most_holes = 0;
        for (int step = 0; step < 600; ++step) {
            Record r;
            r.ns = make.rng() % 4 == 0 ? "other" : "";
            // 80 ids in two namespaces give at most 160 keys, so 600 steps come back to the same
            // keys often enough to replace and delete.
            r.id = "r" + std::to_string(make.rng() % 80);
            auto old = records.find(r.key_view());
            if (old != records.end() && make.rng() % 3 == 0) {
                // The index is told first, because it needs the old key and terms, and both belong
                // to the entry that the next line erases.
                index.remove(old->first.view(), old->second.sparse());
                records.erase(old);
            } else {
                r.sparse = make.terms();
                // A replacement is a remove with the old terms followed by an add with the new
                // ones; add is never called here for a key that is still indexed.
                if (old != records.end()) {
                    index.remove(old->first.view(), old->second.sparse());
                    records.erase(old);
                }
                index.add(r.key(), r.sparse);
                records.emplace(r.key(), StoredRecord(Record(r)));
            }
            ASSERT_TRUE(index.describes(records)) << seed << " " << step;
            const std::size_t documents = documents_in(records);
            // doc_count includes the numbers that removed documents left behind, so the difference
            // is the number of holes.
            most_holes = std::max(most_holes, index.doc_count() - documents);
            // Holes are reclaimed: the numbers never run far beyond the documents.
            ASSERT_LE(index.doc_count(), 2 * documents + 40) << seed << " " << step;
            // The check above runs at each step, but the comparison with a rebuild only at steps
            // 0, 25, 50 and so on up to 575, which makes 24 rebuilds per seed.
            if (step % 25 != 0) continue;
            SparseIndex rebuilt;
            rebuilt.rebuild(records);
            EXPECT_EQ(bits(index.average_length()), bits(rebuilt.average_length()));
            EXPECT_EQ(sidecar_bytes(index, dir.file("a")), sidecar_bytes(rebuilt, dir.file("b"))) << seed << " " << step;
            for (int q = 0; q < 4; ++q) {
                const SparseVector query = make.query();
                // An empty scope ranks across all namespaces, the other one within "other" alone.
                for (const NamespaceScope ns : {NamespaceScope{}, NamespaceScope{"other"}}) {
                    const auto got = ranking(index, records, query, ns);
                    const auto want = ranking(rebuilt, records, query, ns);
                    ASSERT_EQ(got.size(), want.size()) << seed << " " << step;
                    // Compared position by position, so documents with equal scores must also come
                    // in the same order.
                    for (std::size_t i = 0; i < got.size(); ++i) {
                        EXPECT_EQ(got[i].first, want[i].first) << seed << " " << step << " " << i;
                        EXPECT_EQ(bits(got[i].second), bits(want[i].second)) << seed << " " << step << " " << i;
                    }
                }
            }
        }
        // Without holes the run would have shown nothing about how the index deals with them.
        EXPECT_GT(most_holes, 0u) << seed;  // removals left holes along the way
    }
}

TEST(SparseIndexIncremental, RemovedPostingsAreDroppedAsWritesGo) {
    // 200 documents that stay, and one whose terms are replaced again and again: its old
    // postings must not pile up in its term's list, nor its old numbers in the index.
    testing::TempDir dir;
    RecordMap records;
    SparseIndex index;
    index.rebuild(records);
    for (int i = 0; i < 200; ++i) {
        Record r;
        // Starting at 1000 gives the ids equal length, so their order as strings is their order as
        // numbers.
        r.id = "s" + std::to_string(1000 + i);
        r.sparse = {{"s", 1.0f + float(i % 3)}};
        if (i == 0) r.sparse["h"] = 1.0f;  // so the replaced one never holds "h" alone
        index.add(r.key(), r.sparse);
        records.emplace(r.key(), StoredRecord(Record(r)));
    }
    const RecordKey hot{"", "hot"};
    for (int round = 0; round < 400; ++round) {
        Record r;
        r.id = hot.id;
        r.sparse = {{"h", 1.0f + float(round % 5)}, {"s", 0.5f}};
        // Finds nothing in the first round; each later round removes the terms of the round
        // before.
        if (auto old = records.find(hot); old != records.end()) {
            index.remove(hot.view(), old->second.sparse());
            records.erase(old);
        }
        index.add(r.key(), r.sparse);
        records.emplace(r.key(), StoredRecord(Record(r)));
        ASSERT_TRUE(index.describes(records)) << round;
        ASSERT_NE(index.postings("h"), nullptr);
        // If removed postings stayed, the list would grow by one each round, from the one posting
        // of "s1000" to 401.
        EXPECT_LE(index.postings("h")->size(), 40u) << round;  // two live postings
        // 201 postings are live, so the limit is 2 * 201 + 40 = 442. Without dropping old ones,
        // 200 + 400 = 600 would pass it, and the same sum holds for the document numbers.
        EXPECT_LE(index.postings("s")->size(), 2 * 201u + 40u) << round;
        EXPECT_LE(index.doc_count(), 2 * 201u + 40u) << round;
    }
    SparseIndex rebuilt;
    rebuilt.rebuild(records);
    const SparseVector query{{"h", 1.0f}, {"s", 2.0f}};
    const auto got = ranking(index, records, query, std::nullopt);
    const auto want = ranking(rebuilt, records, query, std::nullopt);
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].first, want[i].first) << i;
        EXPECT_EQ(bits(got[i].second), bits(want[i].second)) << i;
    }
    // Even after 400 replacements the saved file must show nothing of them.
    EXPECT_EQ(sidecar_bytes(index, dir.file("a")), sidecar_bytes(rebuilt, dir.file("b")));
}

TEST(SparseIndexIncremental, TheAverageLengthIsTheExactTotalOverN) {
    // Summed as floats in key order, 2^24 + 1 + 1 stays 2^24; the exact total is 2^24 + 2.
    constexpr float big = 16777216.0f;
    RecordMap records;
    for (const auto& [id, w] : std::vector<std::pair<std::string, float>>{{"a", big}, {"b", 1.0f}, {"c", 1.0f}}) {
        Record r;
        r.id = id;
        r.sparse = {{"t", w}};
        records.emplace(r.key(), StoredRecord(Record(r)));
    }
    SparseIndex rebuilt;
    rebuilt.rebuild(records);
    // 2^24 + 2 is exact as a float, so the expected value is rounded only once, by the division.
    EXPECT_EQ(bits(rebuilt.average_length()), bits((big + 2.0f) / 3.0f));
    // Added in another order, and after a detour through other records, the same bits.
    SparseIndex added;
    Record detour;
    detour.id = "d";
    // 0.1f is not a whole number, so a running float total that reached 2^24 would not return to
    // the same bits when it is taken off again.
    detour.sparse = {{"u", 0.1f}};
    added.add(detour.key(), detour.sparse);
    for (const char* id : {"c", "a", "b"}) added.add(RecordKey{"", id}, records.at(RecordKey{"", id}).sparse());
    // Removed last, after the large weight has joined the total, which is the hard order for an
    // inexact sum.
    added.remove(detour.key_view(), detour.sparse);
    EXPECT_EQ(bits(added.average_length()), bits(rebuilt.average_length()));
    EXPECT_TRUE(added.describes(records));
}

// Two databases compared through their searches: every result, its key and its scores to the bit.
void expect_same_searches(const Database& got, const Database& want, TermMaker& make, const std::string& where) {
    // The queries come from the caller's generator, so calling this helper moves the random
    // sequence of the test along.
    for (int q = 0; q < 4; ++q) {
        const SparseVector query = make.query();
        HybridSearchOptions opt;
        opt.k = 0;  // every match
        for (const bool all : {true, false}) {
            // The dense query is null in each call, so the sparse terms alone decide the results.
            auto a = all ? got.hybrid_search_all_namespaces_with_stats(nullptr, &query, opt)
                         : got.hybrid_search_in_namespace_with_stats("other", nullptr, &query, opt);
            auto b = all ? want.hybrid_search_all_namespaces_with_stats(nullptr, &query, opt)
                         : want.hybrid_search_in_namespace_with_stats("other", nullptr, &query, opt);
            // A failed ASSERT leaves only this helper; the test that called it carries on.
            ASSERT_TRUE(a.ok() && b.ok()) << where;
            ASSERT_EQ(a->results.size(), b->results.size()) << where;
            for (std::size_t i = 0; i < a->results.size(); ++i) {
                const SearchResult& x = a->results[i];
                const SearchResult& y = b->results[i];
                EXPECT_EQ(x.ns + "/" + x.id, y.ns + "/" + y.id) << where << " #" << i;
                EXPECT_EQ(bits(x.score), bits(y.score)) << where << " #" << i;
                EXPECT_EQ(bits(x.sparse_score), bits(y.sparse_score)) << where << " #" << i;
            }
        }
    }
}

// Holds the database file under test and the reference databases made from it, all in one
// temporary directory.
class SparseIncrementalDb : public ::testing::Test {
protected:
    Record record(TermMaker& make, std::string ns, std::string id) {
        Record r;
        r.ns = std::move(ns);
        r.id = std::move(id);
        // Two components, to fit the databases created with dimension 2; the constant 1 keeps the
        // vector from ever being all zero.
        r.vector = {float(make.rng() % 7), 1.0f};
        r.sparse = make.terms();
        return r;
    }
    Record random_record(TermMaker& make) {
        return record(make, make.rng() % 4 == 0 ? "other" : "", "r" + std::to_string(make.rng() % 50));
    }
    // A key that exists, or a random one.
    RecordKey some_key(const Database& db, TermMaker& make) {
        // The emptiness test must come first, as the modulo below would otherwise divide by zero.
        // One time in five the key is random and may not exist, so the callers also try deletes
        // and updates that find nothing.
        if (db.len() == 0 || make.rng() % 5 == 0) return random_record(make).key();
        auto it = db.records().begin();
        std::advance(it, static_cast<long>(make.rng() % db.len()));
        return it->first;
    }

    // A fresh database from the same records, its sparse index rebuilt from them.
    std::unique_ptr<Database> reference(const Database& db) {
        // A new file name each time, so that no reference opens onto the files of an earlier one.
        ++references;
        const std::string ref_path = dir.file("ref" + std::to_string(references) + ".vdb");
        auto fresh = std::move(Database::create(ref_path, 2)).value();
        std::vector<Record> copy = testing::stored_records(db);
        EXPECT_TRUE(fresh->bulk_ingest_with_config(std::move(copy), 1000, std::nullopt).ok());
        // Ingesting has already filled this index by the write path under test; rebuilding it
        // makes the reference independent of that path.
        state_of(*fresh).sparse.rebuild(fresh->records());
        return fresh;
    }

    // Must stay above path, whose initializer uses it: members are initialized in the order they
    // are declared.
    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
    int references = 0;
};

TEST_F(SparseIncrementalDb, RandomWritesSearchAsAFreshDatabaseDoes) {
    // The seeds share one path, so the database, log and sidecar of the seed before are removed
    // first.
    for (unsigned seed = 1; seed <= 3; ++seed) {
        (void)fs::remove_file_if_exists(path);
        (void)fs::remove_file_if_exists(path + ".wal");
        (void)fs::remove_file_if_exists(path + ".sparse");
        TermMaker make{std::mt19937(seed * 101)};
        auto db = std::move(Database::create(path, 2)).value();
        // Checked at the end of the seed: a kind of write that never came up would otherwise go
        // untested unnoticed.
        std::set<int> kinds_done;
        for (int step = 0; step < 120; ++step) {
            const int kind = static_cast<int>(make.rng() % 10);
            kinds_done.insert(kind);
            const std::string where = "seed " + std::to_string(seed) + " step " + std::to_string(step) +
                                      " kind " + std::to_string(kind);
            switch (kind) {
                case 0:
                case 1:  // one upsert: new, or replacing terms
                    ASSERT_TRUE(db->upsert_record(random_record(make)).ok()) << where;
                    break;
                case 2: {  // a replacement that keeps the terms, only the vector and metadata change
                    const RecordKey k = some_key(*db, make);
                    const std::optional<Record> old = db->get_in_namespace(k.ns, k.id);
                    Record r = record(make, k.ns, k.id);
                    // If the key was not there, the record keeps its random terms and this is a
                    // plain insert.
                    if (old) r.sparse = old->sparse;
                    r.metadata["v"] = MetadataValue::integer(step);
                    ASSERT_TRUE(db->upsert_record(std::move(r)).ok()) << where;
                    break;
                }
                case 3: {  // one delete
                    const RecordKey k = some_key(*db, make);
                    // Must succeed for a key that does not exist, too.
                    ASSERT_TRUE(db->delete_in_namespace(k.ns, k.id).ok()) << where;
                    break;
                }
                case 4: {  // a batch of upserts and deletes, a key maybe twice
                    std::vector<WriteOperation> ops;
                    const std::size_t count = 2 + make.rng() % 5;
                    for (std::size_t i = 0; i < count; ++i) {
                        if (make.rng() % 3 == 0) {
                            // The key is picked from the database as it is before the batch, which
                            // may also hold an upsert of the same key, before or after the delete.
                            const RecordKey k = some_key(*db, make);
                            ops.push_back(WriteOperation::remove(k.ns, k.id));
                        } else {
                            ops.push_back(WriteOperation::upsert(random_record(make)));
                        }
                    }
                    ASSERT_TRUE(db->apply_operations(std::move(ops)).ok()) << where;
                    break;
                }
                case 5: {  // metadata only
                    const RecordKey k = some_key(*db, make);
                    ASSERT_TRUE(db->update_metadata_in_namespace(k.ns, k.id, {{"m", MetadataValue::integer(1)}}).ok())
                        << where;
                    break;
                }
                case 6: {  // many records in one deferred batch
                    std::vector<Record> many;
                    for (std::size_t i = 0, n = 2 + make.rng() % 4; i < n; ++i) many.push_back(random_record(make));
                    ASSERT_TRUE(db->upsert_many(std::move(many)).ok()) << where;
                    break;
                }
                case 7: {  // bulk ingest in small log batches
                    std::vector<Record> many;
                    for (std::size_t i = 0, n = 3 + make.rng() % 6; i < n; ++i) many.push_back(random_record(make));
                    // With 3 to 8 records and a batch size of 2, the ingest always needs at least
                    // two batches.
                    ASSERT_TRUE(db->bulk_ingest_with_config(std::move(many), 2, std::nullopt).ok()) << where;
                    break;
                }
                case 8: {  // expiry: purged by a compaction
                    for (int i = 0; i < 2; ++i) {
                        const RecordKey k = some_key(*db, make);
                        // A lifetime of zero makes the record expire at once, so the compaction
                        // below has something to purge, and its terms must leave the index with
                        // it.
                        ASSERT_TRUE(db->set_ttl_in_namespace(k.ns, k.id, 0.0).ok()) << where;
                    }
                    ASSERT_TRUE(db->compact().ok()) << where;
                    break;
                }
                case 9: {  // reopen: the sidecar written by a compaction is read back
                    ASSERT_TRUE(db->compact().ok()) << where;
                    ASSERT_TRUE(db->close().ok()) << where;
                    db = std::move(Database::open(path)).value();
                    // The loaded flag is only expected when some record has sparse terms.
                    if (any_sparse_terms(db->records())) {
                        EXPECT_TRUE(state_of(*db).sparse_loaded_from_disk) << where;
                    }
                    break;
                }
            }
            // Checked after each write, so a failure names the very step and kind that caused it.
            ASSERT_TRUE(state_of(*db).sparse.describes(db->records())) << where;
            // Building a reference database is costly, so searches are compared at every sixth
            // step, 5, 11 and so on up to 119: 20 times per seed.
            if (step % 6 == 5) {
                auto fresh = reference(*db);
                expect_same_searches(*db, *fresh, make, where);
            }
        }
        EXPECT_EQ(kinds_done.size(), 10u) << seed;
        ASSERT_TRUE(db->close().ok());
    }
}

TEST_F(SparseIncrementalDb, ASidecarWrittenFromIncrementalStateIsUsedAtReopen) {
    TermMaker make{std::mt19937(5)};
    auto db = std::move(Database::create(path, 2)).value();
    // Keys arrive out of key order; replacements and deletes leave holes, more than the
    // index compacts away at once.
    for (int i = 0; i < 90; ++i) {
        // 37 and 90 share no factor, so (i * 37) % 90 gives each of the 90 ids once, in the order
        // 0, 37, 74, 21 and so on. The loops below repeat both formulas to reach the same records.
        Record r = record(make, i % 3 == 0 ? "other" : "", "k" + std::to_string((i * 37) % 90));
        r.sparse["t" + std::to_string(i % 5)] = 1.0f + float(i % 3);  // a document, always
        ASSERT_TRUE(db->upsert_record(std::move(r)).ok());
    }
    for (int i = 0; i < 20; ++i) {
        // The first 20 inserted are deleted and the next 10 replaced, which leaves 70 records.
        ASSERT_TRUE(db->delete_in_namespace(i % 3 == 0 ? "other" : "", "k" + std::to_string((i * 37) % 90)).ok());
    }
    for (int i = 20; i < 30; ++i) {
        Record r = record(make, i % 3 == 0 ? "other" : "", "k" + std::to_string((i * 37) % 90));
        // An indexed weight, so each replaced record surely remains a document whatever terms it
        // drew.
        r.sparse["t9"] = 2.0f;
        ASSERT_TRUE(db->upsert_record(std::move(r)).ok());
    }
    // Refers into the open database, so it must not be used once db is closed and replaced below.
    const SparseIndex& live = state_of(*db).sparse;
    // Makes sure that the close starts from an index with holes; without them the byte comparison
    // below would prove little.
    ASSERT_GT(live.doc_count(), documents_in(db->records()));  // holes at close
    SparseIndex rebuilt;
    rebuilt.rebuild(db->records());
    const auto rebuilt_bytes = sidecar_bytes(rebuilt, dir.file("rebuilt.sparse"));
    // Taken before the close, while the records can still be read from db.
    const auto reference_db = reference(*db);

    ASSERT_TRUE(db->close().ok());
    EXPECT_EQ(testing::read_file_bytes(path + ".sparse"), rebuilt_bytes);  // the file a rebuild writes
    db = std::move(Database::open(path)).value();
    EXPECT_TRUE(state_of(*db).sparse_loaded_from_disk);
    EXPECT_TRUE(state_of(*db).sparse.describes(db->records()));
    expect_same_searches(*db, *reference_db, make, "after reopen");
    // And it keeps following writes from there.
    ASSERT_TRUE(db->upsert_record(record(make, "", "k1")).ok());
    // The first write clears the flag, since the index is then no longer just what the file held.
    EXPECT_FALSE(state_of(*db).sparse_loaded_from_disk);
    EXPECT_TRUE(state_of(*db).sparse.describes(db->records()));
}

}  // namespace
}  // namespace corvasta
