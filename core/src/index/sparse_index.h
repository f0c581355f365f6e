// The inverted index of sparse term weights, with the statistics BM25 needs.
//
// Documents are the records that carry at least one indexed term (a weight that is not <= 0);
// each has a document number, and postings are (number, weight) pairs. Every record counts in
// N; records without terms have length 0 and no number. Writes change the index one record at
// a time (add, remove): a new document takes the next number, so numbers follow the order
// documents came in, not key order; a removed document leaves a hole, and its postings stay in
// their lists, skipped, until the list or the whole index is compacted (each once the removed
// outnumber the rest, so the work stays proportional to the writes). Nothing a query answers
// depends on the numbering: ties rank by key, and the sidecar is written in key order.
//
// The total length is summed exactly (ExactFloatSum), so it never depends on the order records
// came and went; the average length is that total rounded to a float, divided by N.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/exact_sum.h"
#include "corvasta/error.h"
#include "corvasta/record.h"
#include "corvasta/search.h"

namespace corvasta {

class ByteSource;

// The version written: documents once, postings as fixed-width (document, weight) arrays.
inline constexpr char kSparseMagic[5] = {'S', 'P', 'R', 'S', '3'};  // checksummed after the magic
// Older versions, still read: every posting names its document's key.
inline constexpr char kSparseMagicV2[5] = {'S', 'P', 'R', 'S', '2'};  // checksummed after the magic
inline constexpr char kSparseMagicV1[5] = {'S', 'P', 'R', 'S', '1'};
inline constexpr std::size_t kSparseBuffer = 65536;

struct SparsePosting {
    std::uint32_t doc;  // document number
    float weight;
};

// The corpus figures a BM25 score needs besides the term's document frequency.
struct Bm25Corpus {
    std::uint64_t documents = 0;  // N
    float average_length = 0.0f;

    // N and the average from an exact length sum, as an index works out its own: the sum
    // rounded to a float, divided by N (0 when N is 0).
    static Bm25Corpus of(std::uint64_t documents, const ExactFloatSum& length_sum) noexcept;

    // BM25 of one term for a record of length `dl` holding weight `tf`, without the query
    // weight; 0 when tf <= 0, N = 0 or df = 0.
    float term_score(std::size_t df, float dl, float tf) const;
    // The same term score as the search's sparse stage accumulates it (idf * tf * 2.2 /
    // (tf + K)); 0 when tf <= 0 or N = 0.
    float accumulated_term_score(std::size_t df, float dl, float tf) const;
};

// Statistics a search scores with in place of an index's own (those of several databases).
struct GivenBm25 {
    Bm25Corpus corpus;
    const std::map<std::string, std::uint64_t, std::less<>>* frequencies;  // every query term is there

    explicit GivenBm25(const SparseStatistics& stats);
    std::size_t frequency(std::string_view term) const;
};

class SparseIndex {
public:
    using Postings = std::vector<SparsePosting>;

    // Replaces the index by one built from all records.
    void rebuild(const RecordMap& records);
    // An index describing `records` records that carry no terms at all.
    void reset_without_terms(std::uint64_t records);
    // A record with the sparse weights `terms` joined the records (its key is not indexed).
    void add(const RecordKey& key, const SparseVector& terms);
    // A record left the records; `terms` are the sparse weights it carried.
    void remove(RecordKeyView key, const SparseVector& terms);
    // N is `records` (after records without indexed terms came or went: every record counts).
    void count_records(std::uint64_t records) noexcept {
        n_ = records;
        update_average();
    }

    std::uint64_t document_count() const noexcept { return n_; }
    float average_length() const noexcept { return avgdl_; }
    Bm25Corpus corpus() const noexcept { return {n_, avgdl_}; }
    // N, the exact total length and the document frequency of each of `terms`.
    SparseStatistics statistics(const std::vector<std::string>& terms) const;
    bool has_postings() const noexcept { return !postings_.empty(); }
    // The posting list of a term (nullptr when no document holds it); it may still hold
    // postings of removed documents (see is_document).
    const Postings* postings(std::string_view term) const;
    // How many documents hold `term`.
    std::size_t document_frequency(std::string_view term) const;
    // Document numbers run below doc_count(); some may be holes left by removed documents.
    std::size_t doc_count() const noexcept { return docs_.size(); }
    bool is_document(std::uint32_t doc) const { return live_[doc] != 0; }
    const RecordKey& doc_key(std::uint32_t doc) const { return docs_[doc]; }
    // The length of a record (0 when it carries no terms or is unknown).
    float length_of(RecordKeyView key) const;

    // Bm25Corpus::term_score with this index's N and average (0 while no document has terms).
    float term_score(std::size_t df, float dl, float tf) const {
        return postings_.empty() ? 0.0f : corpus().term_score(df, dl, tf);
    }
    float bm25_term_score(RecordKeyView key, std::string_view term, float tf) const;
    float accumulated_term_score(std::size_t df, float dl, float tf) const {
        return corpus().accumulated_term_score(df, dl, tf);
    }
    // Sum over the query's terms of query weight x term score, the record's weights taken from
    // its own sparse map. A missing record scores 0.
    float bm25_score(const RecordEntry* record, const SparseVector& query) const;
    // Every document holding a term of `query` (restricted to namespace `ns` when given),
    // best first: by the BM25 score accumulated over the postings (with the `given`
    // statistics when there are some), ties by key.
    std::vector<std::uint32_t> ranked_documents(const SparseVector& query, NamespaceScope ns,
                                                const GivenBm25* given = nullptr) const;

    // The sidecar: written when some record has sparse terms, removed otherwise.
    Status persist(const std::string& path, bool any_terms) const;
    // Reads a sidecar; fails on any fault (the caller then rebuilds). The current version is
    // checked as it is read: documents in strictly ascending key order with positive
    // lengths, terms in strictly ascending byte order, each list non-empty with its document
    // numbers strictly ascending and in range and its weights finite and positive. The older
    // versions are held to the same bounds, their orders aside.
    static Result<SparseIndex> load(const std::string& path);
    // Whether this index holds exactly what a rebuild from `records` would: the record
    // count, every indexed term's posting with its weight, the lengths and their average.
    // The postings are regrouped by document, then each record's terms are walked once
    // against its document's; a sidecar that fails it describes other records.
    bool describes(const RecordMap& records) const;

private:
    struct TermPostings {
        Postings list;           // in the order documents were added; holes' postings included
        std::uint32_t live = 0;  // postings of documents (the term's document frequency)
    };

    // A record's terms go in (a document when it has an indexed term); N and the average are
    // left to the caller.
    void add_document(const RecordKey& key, const SparseVector& terms);
    void update_average() noexcept;
    // Drops the postings of removed documents from one list.
    void purge(TermPostings& entry);
    // Renumbers the documents densely (in the order of their numbers), dropping the holes.
    void compact();
    // The body of the current version, after its magic.
    static Result<SparseIndex> read_body(ByteSource& src);
    // The body of the older versions, whose postings name their documents by key.
    static Result<SparseIndex> read_keyed_body(ByteSource& src);

    std::map<std::string, TermPostings, std::less<>> postings_;  // terms some document holds
    std::vector<RecordKey> docs_;     // document number -> key
    std::vector<float> lengths_;      // document number -> length
    std::vector<std::uint8_t> live_;  // document number -> 1, or 0 for a hole
    std::size_t holes_ = 0;
    std::unordered_map<RecordKey, std::uint32_t, RecordKeyHash, RecordKeyEq> doc_of_;  // documents only
    std::uint64_t n_ = 0;
    ExactFloatSum total_;  // the lengths of all documents
    float avgdl_ = 0.0f;
};

// The length of a record for BM25: its positive weights summed as floats, in term order.
float sparse_length(const SparseVector& terms);
// Whether a term weight is indexed (anything not <= 0; a NaN weight too, though it adds no length).
inline bool indexed_weight(float w) { return !(w <= 0.0f); }

// Whether any record carries sparse terms (the sidecar is kept only then).
bool any_sparse_terms(const RecordMap& records);

}  // namespace corvasta
