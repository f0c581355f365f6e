/*
 * Checks the BM25 sparse index from three sides: its arithmetic, the sidecar file it is saved to,
 * and how an open Database keeps it in step with writes. Helpers build a RecordMap, by hand or
 * from a seed, and an index rebuilt from that map is the reference for others. Sidecar bytes are
 * also assembled by hand, so that older layouts and broken files can be fed to SparseIndex::load.
 * Float results that must agree exactly are often compared by their bits. The last tests go
 * through Database and read its index with state_of, so there the order of writes, flush, close
 * and open matters.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <random>
#include <stdexcept>
#include <tuple>

#include "corvasta/database.h"
#include "index/sparse_index.h"
#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "storage/fs.h"
#include "database/db_state.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;

// The namespace is left at its default, so tests look these records up under "". Ids must be
// distinct: emplace leaves an existing key alone and would drop the later record.
RecordMap records_with(std::vector<std::pair<std::string, SparseVector>> items) {
    RecordMap m;
    for (auto& [id, sparse] : items) {
        Record r;
        r.id = id;
        r.vector = {1.0f};
        r.sparse = std::move(sparse);
        // The key is built before the record is moved from; taken afterwards, it could be made of
        // emptied strings.
        RecordKey key = r.key();
        m.emplace(std::move(key), StoredRecord(std::move(r)));
    }
    return m;
}

TEST(SparseIndex, Bm25MatchesTheWorkedExample) {
    // One record with {"a": 1} among three: N = 3, df = 1, dl = 1, avgdl = 1/3.
    const RecordMap records = records_with({{"x", {{"a", 1.0f}}}, {"y", {}}, {"z", {}}});
    SparseIndex idx;
    idx.rebuild(records);
    // y and z have no terms, yet they count in N and pull the average length down from 1 to 1/3.
    EXPECT_EQ(idx.document_count(), 3u);
    EXPECT_FLOAT_EQ(idx.average_length(), 1.0f / 3.0f);
    // idf = ln((N - df + 0.5) / (df + 0.5) + 1). The + 1 inside the logarithm keeps it above zero
    // even for a term that every record has.
    const float idf = std::log(2.5f / 1.5f + 1.0f);
    EXPECT_NEAR(idf, 0.9808f, 1e-4);
    const float term = idx.bm25_term_score(RecordKeyView{"", "x"}, "a", 1.0f);
    EXPECT_NEAR(term, 0.5395f, 1e-4);
    // The numerator is weight 1 * (1.2 + 1) = 2.2 and the denominator weight 1 + norm 3.0 = 4.0,
    // so the term gives 0.9808 * 0.55 = 0.5395. A query weight then multiplies it: 2 * 0.5395
    // gives the 1.0789 below.
    EXPECT_NEAR(term, idf * 2.2f / 4.0f, 1e-6);  // norm = 1.2 * (0.25 + 0.75 * 3) = 3.0
    const RecordEntry& x = *records.find(RecordKey{"", "x"});
    EXPECT_NEAR(idx.bm25_score(&x, {{"a", 2.0f}}), 1.0789f, 1e-4);
    EXPECT_EQ(idx.bm25_score(&x, {{"a", 0.0f}}), 0.0f);  // query weight 0 contributes 0
    EXPECT_EQ(idx.bm25_score(&x, {}), 0.0f);
    EXPECT_EQ(idx.bm25_score(nullptr, {{"a", 1.0f}}), 0.0f);
    EXPECT_EQ(idx.bm25_score(&*records.find(RecordKey{"", "y"}), {{"a", 1.0f}}), 0.0f);
}

TEST(SparseIndex, NonPositiveWeightsAreNotIndexedAndAddNoLength) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const RecordMap records = records_with({{"p", {{"neg", -1.0f}, {"pos", 2.0f}, {"zero", 0.0f}}},
                                            {"q", {{"odd", nan}}}});
    SparseIndex idx;
    idx.rebuild(records);
    EXPECT_EQ(idx.postings("neg"), nullptr);
    EXPECT_EQ(idx.postings("zero"), nullptr);
    ASSERT_NE(idx.postings("pos"), nullptr);
    ASSERT_NE(idx.postings("odd"), nullptr);  // NaN passes "not <= 0"
    EXPECT_EQ(idx.length_of(RecordKeyView{"", "p"}), 2.0f);
    // A NaN let into the lengths would spread to the average, and from there to the scores of
    // other records.
    EXPECT_EQ(idx.length_of(RecordKeyView{"", "q"}), 0.0f);  // but adds no length
    // q counts in N with length 0, so the average is (2 + 0) / 2 = 1.
    EXPECT_FLOAT_EQ(idx.average_length(), 1.0f);
    EXPECT_EQ(idx.bm25_term_score(RecordKeyView{"", "p"}, "neg", -1.0f), 0.0f);
}

TEST(SparseIndex, EmptyDatabaseScoresZero) {
    SparseIndex idx;
    idx.rebuild({});
    EXPECT_EQ(idx.document_count(), 0u);
    // With N = 0 there is no average length to divide by; the score has to come out as 0, not as
    // NaN or infinity.
    EXPECT_EQ(idx.term_score(1, 1.0f, 1.0f), 0.0f);
}

// A file of the given magic whose body is `body`: checksummed after the magic unless
// `checked` is false (the first version).
std::vector<std::uint8_t> sidecar_file(std::string_view magic, const std::vector<std::uint8_t>& body,
                                       bool checked = true) {
    std::vector<std::uint8_t> out(magic.begin(), magic.end());
    if (!checked) {
        out.insert(out.end(), body.begin(), body.end());
        return out;
    }
    VectorSink file;
    EXPECT_TRUE(file.write(magic.data(), magic.size()).ok());
    // The magic is written to the file directly and also handed to the sink, whose checksummed
    // blocks follow it. The first block therefore starts at offset 5, the offset that load names
    // in its checksum errors.
    CheckedSink sink(file, std::span(out.data(), out.size()));
    EXPECT_TRUE(sink.write(body.data(), body.size()).ok());
    // The sink must be finished before the bytes are taken from the file, or its last block could
    // be missing.
    EXPECT_TRUE(sink.finish().ok());
    return file.take();
}

// The older layout, whose postings name their documents by key, as it was written for
// `records`: documents and postings in key order, terms in byte order.
std::vector<std::uint8_t> keyed_body(const RecordMap& records) {
    // The rebuilt index supplies only N and the average length. Documents and postings come from
    // the records themselves, so this layout does not depend on how SparseIndex numbers or stores
    // them.
    SparseIndex index;
    index.rebuild(records);
    // std::map gives the terms their byte order. The lists point at keys inside `records`, which
    // must stay unchanged until the body is written.
    std::map<std::string, std::vector<std::pair<const RecordKey*, float>>> lists;
    testing::Bytes docs;
    std::uint64_t documents = 0;
    for (const auto& [key, record] : records) {
        bool document = false;
        for (const auto& [term, w] : record.sparse()) {
            if (!indexed_weight(w)) continue;
            lists[term].emplace_back(&key, w);
            document = true;
        }
        // A record without an indexed weight gets no document entry, though N in the header still
        // counts it. A record holding only "neg" is such a case.
        if (!document) continue;
        ++documents;
        docs.str(key.ns).str(key.id).f32(sparse_length(record.sparse()));
    }
    testing::Bytes body;
    // N comes first (8 bytes), then the average length (4), then the number of documents listed,
    // which is smaller than N when some records have no indexed term.
    body.u64(index.document_count()).f32(index.average_length()).u64(documents);
    body.raw({reinterpret_cast<const char*>(docs.data().data()), docs.size()}).u64(lists.size());
    for (const auto& [term, list] : lists) {
        body.str(term).u32(static_cast<std::uint32_t>(list.size()));
        for (const auto& [key, w] : list) body.str(key->ns).str(key->id).f32(w);
    }
    return body.data();
}

// Seeded records in three namespaces with terms drawn from a skewed vocabulary (so lists
// range from one posting to most documents), counts as weights, now and then a weight that
// is not indexed, and some records without terms.
RecordMap corpus(std::uint32_t seed, std::size_t size) {
    // The sequence of mt19937 is fixed by the C++ standard and is reduced with % instead of a
    // library distribution, so a seed gives the same draws on every platform.
    std::mt19937 rng(seed);
    RecordMap m;
    for (std::size_t i = 0; i < size; ++i) {
        Record r;
        r.ns = std::array{"", "docs", "other"}[rng() % 3];
        // 7919 is prime, so unless size is a multiple of it, the product modulo size visits each
        // number below size once: ids are distinct but arrive out of order. For size 3000 they
        // begin r0, r1919, r838.
        r.id = "r" + std::to_string((i * 7919) % size);
        r.vector = {1.0f};
        const std::size_t words = rng() % 6 == 0 ? 0 : 1 + rng() % 40;
        for (std::size_t w = 0; w < words; ++w) {
            // The exponent runs from 0 to 0.999, so ranks run from 1 to 496, and about half the
            // draws land at 22 or below, since 500^0.5 is 22.4. Terms w0 and w499 therefore never
            // occur.
            const auto rank = static_cast<std::size_t>(std::pow(500.0, double(rng() % 1000) / 1000.0));
            // A rank drawn again raises the weight by one, so these weights are whole counts and
            // their sums are exact in float.
            r.sparse["w" + std::to_string(rank)] += 1.0f;
        }
        if (rng() % 10 == 0) r.sparse["neg"] = -1.0f;
        if (rng() % 10 == 0) r.sparse["zero"] = 0.0f;
        RecordKey key = r.key();
        m.emplace(std::move(key), StoredRecord(std::move(r)));
    }
    return m;
}

// Ranks as keys with their scores' bits.
std::vector<std::pair<RecordKey, std::uint32_t>> ranked(const SparseIndex& index, const RecordMap& records,
                                                        const SparseVector& query, NamespaceScope ns) {
    std::vector<std::pair<RecordKey, std::uint32_t>> out;
    for (const std::uint32_t d : index.ranked_documents(query, ns)) {
        const RecordKey& key = index.doc_key(d);
        // The result of find is dereferenced unchecked, so the index may rank only documents that
        // `records` holds. Comparing bits instead of using a tolerance makes a change in the last
        // digit of a score count as a difference.
        out.emplace_back(key, std::bit_cast<std::uint32_t>(index.bm25_score(&*records.find(key), query)));
    }
    return out;
}

TEST(SparseIndex, EveryVersionOfTheSidecarLoadsAsARebuildAnswers) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.sparse");
    const RecordMap records = corpus(11, 3000);
    SparseIndex rebuilt;
    rebuilt.rebuild(records);
    // The index written is one that followed writes: keys out of order, removals leaving
    // holes, the removed records added again.
    SparseIndex followed;
    std::vector<const RecordEntry*> order;
    for (const auto& e : records) order.push_back(&e);
    std::shuffle(order.begin(), order.end(), std::mt19937(3));
    for (const RecordEntry* e : order) followed.add(e->first, e->second.sparse());
    // The step of 3 takes out a third of the 3000 records, and the next loop puts the same ones
    // back. Both calls use the key and terms of the first add, so the contents end up equal to
    // `records`.
    for (std::size_t i = 0; i < order.size(); i += 3) followed.remove(order[i]->first.view(), order[i]->second.sparse());
    for (std::size_t i = 0; i < order.size(); i += 3) followed.add(order[i]->first, order[i]->second.sparse());
    ASSERT_TRUE(followed.describes(records));
    // The flag decides whether a sidecar is written; with false, an existing one is deleted, as
    // the damage test below shows.
    ASSERT_TRUE(followed.persist(path, true).ok());
    const auto current = testing::read_file_bytes(path);
    ASSERT_EQ(std::string(current.begin(), current.begin() + 5), "SPRS3");
    // A body that fitted one block would leave reading across block borders untested.
    ASSERT_GT(current.size(), 3 * kCheckedBlock);  // several blocks
    ASSERT_TRUE(rebuilt.persist(path, true).ok());
    // Equal bytes mean that neither the order of the adds nor the removals leave a trace in the
    // file: what is written depends on the records alone.
    EXPECT_EQ(testing::read_file_bytes(path), current);  // the file a rebuild writes

    std::mt19937 rng(5);
    std::vector<SparseVector> queries;
    for (int q = 0; q < 40; ++q) {
        SparseVector query;
        for (std::size_t t = 0, n = 1 + rng() % 4; t < n; ++t) {
            // A term drawn twice overwrites its weight, so a query can have fewer than n terms. w0
            // can be drawn as well and matches no document.
            query["w" + std::to_string(rng() % 60)] = 0.5f + float(rng() % 3);
        }
        queries.push_back(std::move(query));
    }
    // No record has "absent", and "neg" only ever has a negative weight, so neither term has
    // postings.
    queries.push_back({{"absent", 1.0f}, {"neg", 1.0f}});
    // w0, w499, neg and absent have no postings, which tests how a frequency of zero is reported
    // beside terms that do occur.
    const std::vector<std::string> stat_terms = {"w0", "w1", "w17", "w499", "neg", "absent"};
    const struct {
        const char* version;
        std::vector<std::uint8_t> bytes;
    } files[] = {
        {"SPRS3", current},
        {"SPRS2", sidecar_file("SPRS2", keyed_body(records))},
        {"SPRS1", sidecar_file("SPRS1", keyed_body(records), false)},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.version);
        testing::write_file_bytes(path, f.bytes);
        auto loaded = SparseIndex::load(path);
        ASSERT_TRUE(loaded.ok()) << error_text(loaded);
        EXPECT_TRUE(loaded->describes(records));
        EXPECT_EQ(loaded->document_count(), rebuilt.document_count());
        EXPECT_EQ(std::bit_cast<std::uint32_t>(loaded->average_length()),
                  std::bit_cast<std::uint32_t>(rebuilt.average_length()));
        const SparseStatistics a = loaded->statistics(stat_terms), b = rebuilt.statistics(stat_terms);
        EXPECT_EQ(a.documents, b.documents);
        // The length sum is a list of exact parts, so plain equality is the right test here; no
        // rounding has to be allowed for.
        EXPECT_EQ(a.length_sum, b.length_sum);
        EXPECT_EQ(a.document_frequencies, b.document_frequencies);
        for (const auto& [key, record] : records) {
            ASSERT_EQ(std::bit_cast<std::uint32_t>(loaded->length_of(key.view())),
                      std::bit_cast<std::uint32_t>(rebuilt.length_of(key.view())));
        }
        for (const SparseVector& query : queries) {
            // The unset scope and the scope "" are separate cases, because the empty string is
            // itself a namespace that corpus fills.
            for (const NamespaceScope ns : {NamespaceScope{}, NamespaceScope{"docs"}, NamespaceScope{""}}) {
                ASSERT_EQ(ranked(*loaded, records, query, ns), ranked(rebuilt, records, query, ns));
            }
        }
        // Written again, every version becomes the current file.
        ASSERT_TRUE(loaded->persist(path, true).ok());
        EXPECT_EQ(testing::read_file_bytes(path), current);
    }
}

TEST(SparseIndex, SidecarRefusesDamage) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.sparse");
    const RecordMap records = records_with({{"a", {{"t", 1.0f}, {"u", 2.0f}}}, {"b", {{"t", 0.5f}}}, {"c", {}}});
    SparseIndex idx;
    idx.rebuild(records);
    ASSERT_TRUE(idx.persist(path, true).ok());
    const auto bytes = testing::read_file_bytes(path);
    // The loop stops before the full size, so each prefix tried, from the empty file on, lacks at
    // least the last byte.
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
        testing::write_file_bytes(path, {bytes.begin(), bytes.begin() + static_cast<long>(cut)});
        EXPECT_FALSE(SparseIndex::load(path).ok()) << cut;
    }
    auto bad = bytes;
    bad[0] = 'X';
    testing::write_file_bytes(path, bad);
    EXPECT_EQ(error_text(SparseIndex::load(path)), "invalid .vdb format: invalid sparse-index sidecar");
    // A flip anywhere after the magic fails the checksum, in every checksummed version.
    for (const auto& file : {bytes, sidecar_file("SPRS2", keyed_body(records))}) {
        // The magic is skipped because a flip there can name another version: '3' ^ 0x01 is '2'.
        // These files are small enough for one block, so a flip in the body or in the stored
        // checksum is reported at offset 5 alike.
        for (std::size_t at = 5; at < file.size(); ++at) {
            auto flipped = file;
            flipped[at] ^= 0x01;
            testing::write_file_bytes(path, flipped);
            EXPECT_EQ(error_text(SparseIndex::load(path)),
                      path + ": invalid .vdb format: block at offset 5 fails its checksum") << at;
        }
    }
    // No terms anywhere: the sidecar is removed instead of written.
    ASSERT_TRUE(idx.persist(path, false).ok());
    EXPECT_FALSE(fs::exists(path));
}

// The fields of a current-version file, to be written wrong on purpose.
struct CurrentFile {
    // The defaults make a file that loads. Postings name documents by their position in `docs`,
    // and the lengths fit the weights: document 0 has t = 1 and u = 2, so length 3; documents 1
    // and 2 have 0.5 and 1. The total of 4.5 over N = 3 is the average 1.5 that bytes() writes.
    std::uint64_t n = 3;
    std::vector<std::tuple<std::string, std::string, float>> docs = {{"", "a", 3.0f}, {"", "b", 0.5f}, {"x", "a", 1.0f}};
    std::vector<std::pair<std::string, std::vector<std::pair<std::uint32_t, float>>>> terms = {
        {"t", {{0, 1.0f}, {1, 0.5f}}}, {"u", {{0, 2.0f}, {2, 1.0f}}}};
    std::vector<std::uint8_t> bytes() const {
        testing::Bytes b;
        b.u64(n).f32(1.5f).u64(docs.size());
        for (const auto& [ns, id, length] : docs) b.str(ns).str(id).f32(length);
        b.u64(terms.size());
        for (const auto& [term, list] : terms) {
            b.str(term).u32(static_cast<std::uint32_t>(list.size()));
            for (const auto& [doc, w] : list) b.u32(doc).f32(w);
        }
        // The checksum is taken over the content as it stands, faults included. Load thus gets
        // past it and has to refuse the content itself.
        return sidecar_file("SPRS3", b.data());
    }
};

TEST(SparseIndex, SidecarRefusesWhatNoWriterGives) {
    testing::TempDir dir;
    const std::string path = dir.file("db.vdb.sparse");
    testing::write_file_bytes(path, CurrentFile{}.bytes());
    // The unedited fields must load; otherwise the refusals below would say nothing about the
    // single fault in each case.
    ASSERT_TRUE(SparseIndex::load(path).ok()) << error_text(SparseIndex::load(path));
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    const struct {
        const char* fault;
        std::function<void(CurrentFile&)> apply;
    } faults[] = {
        {"documents out of key order", [](CurrentFile& f) { std::swap(f.docs[0], f.docs[1]); }},
        {"a key twice", [](CurrentFile& f) { f.docs[1] = f.docs[0]; }},
        {"a document of length 0", [](CurrentFile& f) { std::get<2>(f.docs[1]) = 0.0f; }},
        {"a negative length", [](CurrentFile& f) { std::get<2>(f.docs[1]) = -1.0f; }},
        {"a NaN length", [nan](CurrentFile& f) { std::get<2>(f.docs[1]) = nan; }},
        {"terms out of order", [](CurrentFile& f) { std::swap(f.terms[0], f.terms[1]); }},
        {"a term twice", [](CurrentFile& f) { f.terms[1].first = "t"; }},
        {"an empty list", [](CurrentFile& f) { f.terms[1].second.clear(); }},
        {"a document out of range", [](CurrentFile& f) { f.terms[1].second[1].first = 3; }},
        {"postings out of order", [](CurrentFile& f) { std::swap(f.terms[1].second[0], f.terms[1].second[1]); }},
        {"a document twice in a list", [](CurrentFile& f) { f.terms[0].second[1].first = 0; }},
        {"a weight of 0", [](CurrentFile& f) { f.terms[0].second[0].second = 0.0f; }},
        {"a negative weight", [](CurrentFile& f) { f.terms[0].second[0].second = -2.0f; }},
        {"a NaN weight", [nan](CurrentFile& f) { f.terms[0].second[0].second = nan; }},
        {"an infinite weight", [inf](CurrentFile& f) { f.terms[0].second[0].second = inf; }},
    };
    for (const auto& c : faults) {
        // A fresh object for each case keeps the faults from adding up, so a refusal can be tied
        // to the one named in the message.
        CurrentFile f;
        c.apply(f);
        testing::write_file_bytes(path, f.bytes());
        EXPECT_EQ(error_text(SparseIndex::load(path)), "invalid .vdb format: invalid sparse-index sidecar") << c.fault;
    }
    // The older versions are held to the same bounds (an index read from them is one the
    // current version writes and reads back).
    const auto keyed = [](std::initializer_list<std::tuple<const char*, const char*, float>> list) {
        testing::Bytes b;
        // The lists share the term "t", so putting two of them in a file is enough to make a
        // repeated term.
        b.str("t").u32(static_cast<std::uint32_t>(list.size()));
        for (const auto& [ns, id, w] : list) b.str(ns).str(id).f32(w);
        return b;
    };
    const auto keyed_file = [](std::vector<testing::Bytes> lists) {
        testing::Bytes b;
        // The header and documents are fixed: N = 2, average length 1, and the documents a and b
        // of length 1. A posting for "c" therefore names a document the file does not list.
        b.u64(2).f32(1.0f).u64(2).str("").str("a").f32(1.0f).str("").str("b").f32(1.0f).u64(lists.size());
        for (const auto& l : lists) b.raw({reinterpret_cast<const char*>(l.data().data()), l.size()});
        return sidecar_file("SPRS2", b.data());
    };
    testing::write_file_bytes(path, keyed_file({keyed({{"", "a", 1.0f}, {"", "b", 1.0f}})}));
    ASSERT_TRUE(SparseIndex::load(path).ok()) << error_text(SparseIndex::load(path));
    const struct {
        const char* fault;
        std::vector<std::uint8_t> bytes;
    } older[] = {
        {"a term twice", keyed_file({keyed({{"", "a", 1.0f}}), keyed({{"", "b", 1.0f}})})},
        {"an empty list", keyed_file({keyed({})})},
        {"a document twice in a list", keyed_file({keyed({{"", "a", 1.0f}, {"", "a", 1.0f}})})},
        {"a weight of 0", keyed_file({keyed({{"", "a", 0.0f}})})},
        {"an infinite weight", keyed_file({keyed({{"", "a", inf}})})},
        {"a document only a posting names", keyed_file({keyed({{"", "c", 1.0f}})})},
    };
    for (const auto& c : older) {
        testing::write_file_bytes(path, c.bytes);
        EXPECT_EQ(error_text(SparseIndex::load(path)), "invalid .vdb format: invalid sparse-index sidecar") << c.fault;
    }
    // Counts beyond the bytes left are refused before anything is reserved for them.
    testing::Bytes documents, terms, postings;
    // This body claims 2^40 documents and ends right after the count; the next one does the same
    // with terms. Reserving memory for such a count before checking it against the bytes left
    // could exhaust the machine.
    documents.u64(0).f32(0.0f).u64(std::uint64_t{1} << 40);
    terms.u64(0).f32(0.0f).u64(0).u64(std::uint64_t{1} << 40);
    // The document and the term are well formed here, but the list claims 0x7fffffff postings
    // while only one, 8 bytes long, follows.
    postings.u64(1).f32(1.0f).u64(1).str("").str("a").f32(1.0f).u64(1).str("t").u32(0x7fffffff).u32(0).f32(1.0f);
    for (const auto* body : {&documents, &terms, &postings}) {
        testing::write_file_bytes(path, sidecar_file("SPRS3", body->data()));
        // The error is that of a read past the end, not that of an invalid sidecar, which tells
        // this check apart from the content checks above.
        EXPECT_EQ(error_text(SparseIndex::load(path)), "io error: failed to fill whole buffer") << body->size();
    }
}

// Records that differ from those an index describes in one way each.
TEST(SparseIndex, DescribesRefusesRecordsThatDifferAnywhere) {
    const RecordMap base = corpus(7, 200);
    SparseIndex index;
    index.rebuild(base);
    ASSERT_TRUE(index.describes(base));
    const auto first_with_terms = [](RecordMap& m) -> StoredRecord& {
        for (auto& [key, record] : m) {
            // More than two entries are asked for so that some remain after a change erases one.
            // The reference points into the map passed in, so an edit through it changes that map.
            if (sparse_length(record.sparse()) > 0.0f && record.sparse().size() > 2) return record;
        }
        throw std::logic_error("no record with terms");
    };
    const auto edit = [](StoredRecord& r, const std::function<void(SparseVector&)>& change) {
        // Only the sparse vector is carried over to the copy. The key belongs to the map entry, so
        // the record keeps its identity whatever the edit does.
        Record copy;
        copy.sparse = r.sparse();
        change(copy.sparse);
        r.assign(std::move(copy));
    };
    const struct {
        const char* change;
        std::function<void(RecordMap&)> apply;
    } changes[] = {
        {"a weight", [&](RecordMap& m) { edit(first_with_terms(m), [](SparseVector& s) { s.begin()->second += 1.0f; }); }},
        {"a weight in its last bit",
         [&](RecordMap& m) {
             edit(first_with_terms(m), [](SparseVector& s) {
                 auto& w = std::prev(s.end())->second;
                 // This is the smallest step a float can take. In a record of length 20, raising a
                 // weight of 1 by 2^-23 leaves the rounded length at 20, so comparing lengths
                 // would miss it; the weights have to be compared as well.
                 w = std::nextafter(w, 1e9f);
             });
         }},
        {"a term gone", [&](RecordMap& m) { edit(first_with_terms(m), [](SparseVector& s) { s.erase(s.begin()); }); }},
        {"a term more", [&](RecordMap& m) { edit(first_with_terms(m), [](SparseVector& s) { s["w0000"] = 1.0f; }); }},
        {"a term renamed",
         [&](RecordMap& m) {
             edit(first_with_terms(m), [](SparseVector& s) {
                 const float w = s.begin()->second;
                 s.erase(s.begin());
                 // The weight moves to a name corpus never uses, so the number of terms and the
                 // weights stay as they were; only a comparison of term names can notice.
                 s["zz"] = w;
             });
         }},
        {"a weight no longer indexed",
         [&](RecordMap& m) { edit(first_with_terms(m), [](SparseVector& s) { s.begin()->second = 0.0f; }); }},
        {"a record without terms gaining one",
         [&](RecordMap& m) {
             for (auto& [key, record] : m) {
                 // Length 0 also covers records that hold only "neg" or "zero". N does not change
                 // in this case, so the new document and its posting are what gives the difference
                 // away.
                 if (sparse_length(record.sparse()) == 0.0f) {
                     edit(record, [](SparseVector& s) { s["w1"] = 1.0f; });
                     return;
                 }
             }
         }},
        {"a record more, without terms", [](RecordMap& m) { m.merge(records_with({{"zzz", {}}})); }},
        {"a record gone", [](RecordMap& m) { m.erase(std::prev(m.end())); }},
    };
    for (const auto& c : changes) {
        // The change is made to a new copy of the base, so the index is compared with records that
        // differ in that one way.
        RecordMap changed = base;
        c.apply(changed);
        EXPECT_FALSE(index.describes(changed)) << c.change;
    }
}

class SparseDbTest : public ::testing::Test {
protected:
    void SetUp() override { db = std::move(Database::create(path, 1)).value(); }
    Status put(const std::string& id, SparseVector sparse) {
        Record r;
        r.id = id;
        r.vector = {1.0f};
        r.sparse = std::move(sparse);
        return db->upsert_record(std::move(r));
    }
    // The order of these members matters: path is built from dir, and db, declared last, is
    // destroyed first, while the directory still exists.
    testing::TempDir dir;
    std::string path = dir.file("db.vdb");
    std::unique_ptr<Database> db;
};

TEST_F(SparseDbTest, EveryWriteKeepsNAndThePostingsCurrent) {
    // The index is read anew on each call, so the counts below show the state right after the
    // write before them.
    const auto n = [&] { return state_of(*db).sparse.document_count(); };
    ASSERT_TRUE(put("a", {{"t", 1.0f}}).ok());
    EXPECT_EQ(n(), 1u);
    ASSERT_TRUE(put("b", {}).ok());  // a record without terms counts in N too
    EXPECT_EQ(n(), 2u);
    ASSERT_TRUE(*db->update_metadata_in_namespace("", "a", {}));  // metadata changes no term
    EXPECT_EQ(n(), 2u);
    ASSERT_TRUE(*db->delete_in_namespace("", "a"));
    EXPECT_EQ(n(), 1u);
    // Only b is left and it has no terms: N is 1 although the index holds no posting.
    EXPECT_FALSE(state_of(*db).sparse.has_postings());
    ASSERT_TRUE(put("c", {{"u", 1.0f}}).ok());
    EXPECT_EQ(n(), 2u);
    EXPECT_TRUE(state_of(*db).sparse.describes(db->records()));
}

TEST_F(SparseDbTest, CompactionPurgingExpiredRecordsKeepsTheStatisticsOfTheRest) {
    ASSERT_TRUE(put("a", {{"t", 1.0f}}).ok());
    ASSERT_TRUE(put("b", {{"t", 2.0f}, {"u", 1.0f}}).ok());
    ASSERT_TRUE(put("c", {{"u", 1.0f}}).ok());
    ASSERT_TRUE(*db->set_ttl_in_namespace("", "b", 0.0));  // expired at once
    // The flush compacts the file and drops b; the length of 2 checked next shows that it is gone.
    ASSERT_TRUE(db->flush().ok());
    ASSERT_EQ(db->len(), 2u);
    // The index answers as one rebuilt from the records that are left.
    SparseIndex rebuilt;
    rebuilt.rebuild(db->records());
    const SparseIndex& live = state_of(*db).sparse;
    // a and c remain with one term each, so N = 2 and the average length is 1. Had b still been
    // counted, they would be 3 and 5/3.
    EXPECT_EQ(live.document_count(), rebuilt.document_count());
    EXPECT_EQ(live.average_length(), rebuilt.average_length());
    const SparseVector query = {{"t", 1.0f}};
    HybridSearchOptions opt;
    // A null dense vector leaves only the sparse part to score, and a is the one remaining record
    // with "t".
    auto out = db->hybrid_search_all_namespaces_with_stats(nullptr, &query, opt);
    ASSERT_TRUE(out.ok());
    ASSERT_EQ(out->results.size(), 1u);
    const auto a = db->records().find(RecordKeyView{"", "a"});
    ASSERT_TRUE(a != db->records().end());
    // With N = 2, df = 1 and a length equal to the average, the score is ln(2) * 2.2 / 2.2 =
    // 0.693. Counting b would give ln(1.6) as the idf, so a leftover would show.
    EXPECT_EQ(out->results[0].sparse_score, rebuilt.bm25_score(&*a, query));
}

TEST_F(SparseDbTest, CompactionWritesTheSidecarAndOpenReadsIt) {
    ASSERT_TRUE(put("a", {{"t", 1.0f}}).ok());
    ASSERT_TRUE(put("b", {{"u", 3.0f}}).ok());
    // Closing writes the sidecar and comes before the same path is opened again below.
    ASSERT_TRUE(db->close().ok());
    ASSERT_TRUE(fs::exists(path + ".sparse"));
    auto sidecar = testing::read_file_bytes(path + ".sparse");
    const auto with_avgdl = [&](float v) {
        // A copy of `sidecar` is patched each time, so an earlier average does not carry over,
        // while a change made to `sidecar` itself does. The stored checksum is left as it was.
        auto bytes = sidecar;
        std::memcpy(bytes.data() + 13, &v, 4);  // magic (5) + N (8), then avgdl
        testing::write_file_bytes(path + ".sparse", bytes);
    };
    // A matching sidecar is read, not recomputed.
    {
        auto again = std::move(Database::open(path)).value();
        EXPECT_TRUE(state_of(*again).sparse_loaded_from_disk);
        // The lengths are 1 and 3 over two records, which gives 2; the rebuilds below must arrive
        // at the same value.
        EXPECT_EQ(state_of(*again).sparse.average_length(), 2.0f);
    }
    // A sidecar whose content differs from the records (a doctored average length, then also
    // another document count) is ignored and rebuilt.
    with_avgdl(5.0f);
    {
        auto again = std::move(Database::open(path)).value();
        EXPECT_FALSE(state_of(*again).sparse_loaded_from_disk);
        EXPECT_EQ(state_of(*again).sparse.average_length(), 2.0f);
    }
    // This overwrites the first byte of N, right behind the magic. The average is then put back to
    // its true 2, so the document count is what differs.
    sidecar[5] = 7;
    with_avgdl(2.0f);
    auto reopened = std::move(Database::open(path)).value();
    EXPECT_FALSE(state_of(*reopened).sparse_loaded_from_disk);
    EXPECT_EQ(state_of(*reopened).sparse.document_count(), 2u);
    EXPECT_EQ(state_of(*reopened).sparse.average_length(), 2.0f);
    // Without terms anywhere, compaction removes the sidecar.
    ASSERT_TRUE(*reopened->delete_in_namespace("", "a"));
    ASSERT_TRUE(*reopened->delete_in_namespace("", "b"));
    ASSERT_TRUE(reopened->flush().ok());
    EXPECT_FALSE(fs::exists(path + ".sparse"));
}

}  // namespace
}  // namespace corvasta
