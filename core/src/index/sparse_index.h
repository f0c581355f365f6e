// The inverted index of sparse term weights, with the statistics BM25 needs.
//
// Documents are the records that carry at least one indexed term; each gets a dense
// document number in key order, so postings are compact (number, weight) pairs kept in key
// order. Every record counts in N; records without terms have length 0 and no number.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "corvasta/error.h"
#include "corvasta/record.h"

namespace corvasta {

inline constexpr char kSparseMagic[5] = {'S', 'P', 'R', 'S', '1'};
inline constexpr std::size_t kSparseBuffer = 65536;

struct SparsePosting {
    std::uint32_t doc;  // document number
    float weight;
};

class SparseIndex {
public:
    using Postings = std::vector<SparsePosting>;

    // Replaces the index by one built from all records.
    void rebuild(const RecordMap& records);
    // An index describing `records` records that carry no terms at all.
    void reset_without_terms(std::uint64_t records);

    std::uint64_t document_count() const noexcept { return n_; }
    float average_length() const noexcept { return avgdl_; }
    bool has_postings() const noexcept { return !postings_.empty(); }
    // The posting list of a term, or nullptr.
    const Postings* postings(std::string_view term) const;
    std::size_t doc_count() const noexcept { return docs_.size(); }
    const RecordKey& doc_key(std::uint32_t doc) const { return docs_[doc]; }
    float doc_length(std::uint32_t doc) const { return lengths_[doc]; }
    // The length of a record (0 when it carries no terms or is unknown).
    float length_of(RecordKeyView key) const;

    // BM25 of one term for a record of length `dl` holding weight `tf`, without the query weight.
    float term_score(std::size_t df, float dl, float tf) const;
    float bm25_term_score(RecordKeyView key, std::string_view term, float tf) const;
    // The same term score as the search's sparse stage accumulates it (idf * tf * 2.2 /
    // (tf + K)); 0 when tf <= 0 or N = 0.
    float accumulated_term_score(std::size_t df, float dl, float tf) const;
    // Sum over the query's terms of query weight x term score, the record's weights taken from
    // its own sparse map. A missing record scores 0.
    float bm25_score(const Record* record, const SparseVector& query) const;
    // Every document holding a term of `query` (restricted to namespace `ns` when given),
    // best first: by the BM25 score accumulated over the postings, ties by key.
    std::vector<std::uint32_t> ranked_documents(const SparseVector& query, NamespaceScope ns) const;

    // The sidecar: written when some record has sparse terms, removed otherwise.
    Status persist(const std::string& path, bool any_terms) const;
    // Reads a sidecar; fails on any fault (the caller then rebuilds).
    static Result<SparseIndex> load(const std::string& path);
    // Whether this index holds exactly what a rebuild from `records` would: the record
    // count, every indexed term's posting with its weight, the lengths and their average.
    // One pass over the postings; a sidecar that fails it describes other records.
    bool describes(const RecordMap& records) const;

private:
    std::map<std::string, Postings, std::less<>> postings_;
    std::vector<RecordKey> docs_;    // document number -> key
    std::vector<float> lengths_;     // document number -> length
    std::unordered_map<RecordKey, std::uint32_t, RecordKeyHash, RecordKeyEq> doc_of_;
    std::uint64_t n_ = 0;
    float avgdl_ = 0.0f;
};

// Whether any record carries sparse terms (the sidecar is kept only then).
bool any_sparse_terms(const RecordMap& records);

// The sidecar path of a database.
inline std::string sparse_index_path(const std::string& db_path) { return db_path + ".sparse"; }

}  // namespace corvasta
