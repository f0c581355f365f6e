/*
 * Builds and updates an inverted index of sparse term weights, scores records by BM25 from it, and
 * writes it to and reads it from a sidecar file. A document number indexes the parallel arrays
 * docs_, lengths_ and live_, while doc_of_ maps a live key back to its number, so a change to one
 * of them has to reach the others. Rebuilds and single adds both go through add_document; remove
 * marks a hole and leaves the clean-up to purge and compact, so code that walks a posting list
 * must test live_. Code that changes N or the total length ends with update_average, as scoring
 * uses the stored average. A loaded index is internally consistent but may belong to other
 * records, which describes finds out.
 */
#include "index/sparse_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <span>
#include <utility>

#include "base/float_order.h"
#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "storage/encoding.h"
#include "storage/fs.h"

namespace corvasta {

namespace {

// Compacting the whole index or one list pays off once removed documents outnumber the rest
// by this much.
constexpr std::size_t kCompactSlack = 32;

}  // namespace

// Weights {1.5, -2, 0.5} give 2.0: a negative or NaN weight fails the test and adds nothing. The
// order of the additions matters, since describes repeats this sum and compares the result bit for
// bit.
float sparse_length(const SparseVector& terms) {
    float length = 0.0f;
    for (const auto& [term, w] : terms) {
        if (w > 0.0f) length += w;
    }
    return length;
}

// Also the clean start of rebuild: all the parallel arrays, the hole count and the exact total
// must be emptied together, or old numbers would point into new arrays.
void SparseIndex::reset_without_terms(std::uint64_t records) {
    postings_.clear();
    docs_.clear();
    lengths_.clear();
    live_.clear();
    holes_ = 0;
    doc_of_.clear();
    n_ = records;
    total_ = {};
    avgdl_ = 0.0f;
}

// N is set from the map before any document goes in, so add_document must not count records
// itself. The average is worked out once, after the last length is in the total.
void SparseIndex::rebuild(const RecordMap& records) {
    reset_without_terms(records.size());
    for (const auto& [key, record] : records) add_document(key, record.sparse());
    update_average();
}

// The key must not be indexed yet: emplace would keep the old number while the arrays gained a
// second slot for the same key. A new number is higher than those before it, so appending its
// postings keeps an ascending list ascending.
void SparseIndex::add_document(const RecordKey& key, const SparseVector& terms) {
    // A record whose weights are all <= 0, such as {0, -1}, gets no number and no postings. It
    // still counts in N, through the callers.
    if (!std::any_of(terms.begin(), terms.end(), [](const auto& t) { return indexed_weight(t.second); })) return;
    const float length = sparse_length(terms);
    const auto doc = static_cast<std::uint32_t>(docs_.size());
    docs_.push_back(key);
    lengths_.push_back(length);
    live_.push_back(1);
    doc_of_.emplace(key, doc);
    total_.add(length);
    for (const auto& [term, w] : terms) {
        if (!indexed_weight(w)) continue;
        auto it = postings_.find(term);
        if (it == postings_.end()) it = postings_.emplace(term, TermPostings{}).first;
        it->second.list.push_back({doc, w});
        ++it->second.live;
    }
}

// Divides by all records, not just documents: a total length of 12 over 4 records, one of them
// without terms, gives 3, not 4.
void SparseIndex::update_average() noexcept {
    avgdl_ = n_ == 0 ? 0.0f : total_.value() / static_cast<float>(n_);
}

// N grows even when the record has no indexed term, which by itself lowers the average.
void SparseIndex::add(const RecordKey& key, const SparseVector& terms) {
    ++n_;
    add_document(key, terms);
    update_average();
}

// `terms` must be the weights the record was added with, because they are the way back to its
// posting lists; other terms would leave live counts that no longer match the lists. For a key
// that is no document, just N and the average change.
void SparseIndex::remove(RecordKeyView key, const SparseVector& terms) {
    if (n_ > 0) --n_;
    auto found = doc_of_.find(key);
    if (found != doc_of_.end()) {
        const std::uint32_t doc = found->second;
        doc_of_.erase(found);
        // Cleared before the lists are visited, because purge decides by live_ which postings to
        // drop.
        live_[doc] = 0;
        ++holes_;
        // Takes off the stored length, the very float that add_document put in, so the exact total
        // returns to what it was without this document.
        total_.subtract(lengths_[doc]);
        for (const auto& [term, w] : terms) {
            if (!indexed_weight(w)) continue;
            auto it = postings_.find(term);
            if (it == postings_.end()) continue;
            TermPostings& entry = it->second;
            if (entry.live > 0) --entry.live;
            if (entry.live == 0) {
                // With no live posting left, the term goes along with any dead postings in its
                // list. This keeps has_postings true to its name and meets the check in describes
                // that no term is without a live document.
                postings_.erase(it);
            } else if (entry.list.size() > 2 * std::size_t{entry.live} + kCompactSlack) {
                // With 10 live postings the limit is 2 * 10 + 32 = 52, so the list is swept once
                // it holds 53 or more, at least 43 of them dead.
                purge(entry);
            }
        }
        // Takes at least 33 holes that also make up more than half of the slots: 33 holes in 65
        // slots compact (66 > 65), 33 in 66 do not.
        if (holes_ > kCompactSlack && 2 * holes_ > docs_.size()) compact();
    }
    update_average();
}

// The live count needs no change, as it already leaves out removed documents. The number stays a
// hole, because other lists may still name it.
void SparseIndex::purge(TermPostings& entry) {
    std::erase_if(entry.list, [this](const SparsePosting& p) { return live_[p.doc] == 0; });
}

// Works in place: a live document moves down or stays, so no slot is overwritten before it has
// been read. Flags 1, 0, 1, 1 renumber documents 0, 2 and 3 as 0, 1 and 2, and UINT32_MAX marks
// the hole. Numbers held by a caller from before this call are no longer valid.
void SparseIndex::compact() {
    std::vector<std::uint32_t> renumbered(docs_.size(), UINT32_MAX);
    std::uint32_t next = 0;
    for (std::uint32_t d = 0; d < docs_.size(); ++d) {
        if (!live_[d]) continue;
        renumbered[d] = next;
        if (next != d) {
            docs_[next] = std::move(docs_[d]);
            lengths_[next] = lengths_[d];
            // Looks the key up at its new place, since docs_[d] has just been moved from. The
            // lookup relies on each live document having an entry in doc_of_.
            doc_of_.find(docs_[next].view())->second = next;
        }
        ++next;
    }
    docs_.resize(next);
    lengths_.resize(next);
    live_.assign(next, 1);
    holes_ = 0;
    for (auto& [term, entry] : postings_) {
        std::size_t kept = 0;
        // Survivors are written back over the same list; `kept` never passes the posting being
        // read, and their order stays the same. The live counts are left alone, since they never
        // included the dropped postings.
        for (const SparsePosting& p : entry.list) {
            if (renumbered[p.doc] != UINT32_MAX) entry.list[kept++] = {renumbered[p.doc], p.weight};
        }
        entry.list.resize(kept);
    }
}

// The pointer leads into the index itself, so it must not be kept across a remove, which can erase
// the term, or a rebuild.
const SparseIndex::Postings* SparseIndex::postings(std::string_view term) const {
    auto it = postings_.find(term);
    return it == postings_.end() ? nullptr : &it->second.list;
}

// Takes the live count, as the list's size would also count postings of removed documents.
std::size_t SparseIndex::document_frequency(std::string_view term) const {
    auto it = postings_.find(term);
    return it == postings_.end() ? 0 : it->second.live;
}

float SparseIndex::length_of(RecordKeyView key) const {
    auto it = doc_of_.find(key);
    return it == doc_of_.end() ? 0.0f : lengths_[it->second];
}

Bm25Corpus Bm25Corpus::of(std::uint64_t documents, const ExactFloatSum& length_sum) noexcept {
    return {documents, documents == 0 ? 0.0f : length_sum.value() / static_cast<float>(documents)};
}

// With N = 10 and df = 2, idf is ln(8.5 / 2.5 + 1) = ln 4.4, about 1.48; at average length the
// norm is 1.2, so tf = 1 scores 1.48 * 2.2 / 2.2 = 1.48. The + 1 inside the logarithm keeps idf
// above 0 even when all records hold the term. Without an average, length plays no part.
float Bm25Corpus::term_score(std::size_t df, float dl, float tf) const {
    if (tf <= 0.0f || documents == 0 || df == 0) return 0.0f;
    const float n = static_cast<float>(documents);
    const float d = static_cast<float>(df);
    const float idf = std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
    const float norm = average_length > 0.0f ? 1.2f * (0.25f + 0.75f * dl / average_length) : 1.2f;
    return idf * (2.2f * tf) / (norm + tf);
}

// The same formula as term_score, but multiplied out in another order, so the last bits can differ
// and the two are not interchangeable where scores are compared exactly. A df of 0 is not cut off
// here: with N = 10 it gives an idf of ln(10.5 / 0.5 + 1) = ln 22, about 3.09.
float Bm25Corpus::accumulated_term_score(std::size_t df, float dl, float tf) const {
    if (tf <= 0.0f || documents == 0) return 0.0f;
    const float n = static_cast<float>(documents);
    const float d = static_cast<float>(df);
    const float idf = std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
    const float k = average_length > 0.0f ? 1.2f * (0.25f + 0.75f * dl / average_length) : 1.2f;
    return idf * tf * 2.2f / (tf + k);
}

namespace {

// Adds up the unrounded parts that statistics hands out, so rounding to a float waits until the
// average is taken.
ExactFloatSum sum_of_parts(const std::vector<double>& parts) {
    ExactFloatSum total;
    for (const double p : parts) total.add_part(p);  // checked by sparse_statistics_problem
    return total;
}

}  // namespace

// Keeps a pointer to the frequency map inside `stats`, so `stats` must outlive this object.
GivenBm25::GivenBm25(const SparseStatistics& stats)
    : corpus(Bm25Corpus::of(stats.documents, sum_of_parts(stats.length_sum))),
      frequencies(&stats.document_frequencies) {}

std::size_t GivenBm25::frequency(std::string_view term) const {
    auto it = frequencies->find(term);
    return it == frequencies->end() ? 0 : static_cast<std::size_t>(it->second);
}

// A term given twice is entered once, and a term no document holds gets frequency 0 rather than
// being left out, so a lookup finds each term that was asked for.
SparseStatistics SparseIndex::statistics(const std::vector<std::string>& terms) const {
    SparseStatistics out;
    out.documents = n_;
    out.length_sum = total_.parts();
    for (const std::string& term : terms) out.document_frequencies.insert_or_assign(term, document_frequency(term));
    return out;
}

// A key that is no document counts as length 0, which with a positive average makes the norm 1.2 *
// 0.25 = 0.3.
float SparseIndex::bm25_term_score(RecordKeyView key, std::string_view term, float tf) const {
    return term_score(document_frequency(term), length_of(key), tf);
}

// Takes tf from the record but df, N and lengths from the index, so the two must be in step for
// the score to mean anything.
float SparseIndex::bm25_score(const RecordEntry* record, const SparseVector& query) const {
    if (!record) return 0.0f;
    const SparseVector& sparse = record->second.sparse();
    float sum = 0.0f;
    for (const auto& [term, qw] : query) {
        auto it = sparse.find(term);
        if (it == sparse.end() || it->second <= 0.0f) continue;
        sum += qw * bm25_term_score(record->first.view(), term, it->second);
    }
    return sum;
}

namespace {

// A key and the f32 after it: a document's length, or in the older versions a posting's weight.
Result<std::pair<RecordKey, float>> read_key_and_value(ByteSource& src) {
    // The field order, namespace, id, value, is the one persist writes for a document.
    RecordKey key;
    CV_ASSIGN(key.ns, read_string(src));
    CV_ASSIGN(key.id, read_string(src));
    CV_ASSIGN(const float value, read_f32(src));
    return std::pair{std::move(key), value};
}

}  // namespace

// The postings of the current version are plain copies of SparsePosting: u32 document, f32
// weight, little-endian (as every format here), no padding.
static_assert(sizeof(SparsePosting) == 8 && offsetof(SparsePosting, weight) == 4);

// `any_terms` can be true while there are no documents here: records whose weights are all <= 0
// carry terms but no postings. The file then holds N with zero documents and zero terms.
Status SparseIndex::persist(const std::string& path, bool any_terms) const {
    // Replaced whole (a crash leaves the old file or the new one), never rewritten in place.
    if (!any_terms) return fs::remove_file_durably(path);
    // Documents and every posting list go out in key order, holes left out: the file is the
    // one a rebuild from the same records writes, however the documents are numbered here.
    std::vector<std::uint32_t> order;
    order.reserve(docs_.size() - holes_);
    for (std::uint32_t d = 0; d < docs_.size(); ++d) {
        if (live_[d]) order.push_back(d);
    }
    const auto key_less = [this](std::uint32_t a, std::uint32_t b) { return docs_[a] < docs_[b]; };
    // Sorting is skipped when the numbers already follow key order, as they do right after loading
    // a current file.
    if (!std::is_sorted(order.begin(), order.end(), key_less)) std::sort(order.begin(), order.end(), key_less);
    // rank[d]: the place of document d in key order (documents numbered in key order: d's own).
    std::vector<std::uint32_t> rank(docs_.size(), 0);
    // With "c" as document 0, a hole at 1 and "a" as document 2, order is {2, 0} and rank is {1,
    // 0, 0}. The hole's 0 is never used, because its postings are filtered out below.
    for (std::uint32_t i = 0; i < order.size(); ++i) rank[order[i]] = i;
    return fs::write_file_atomically(path, kSparseBuffer, [&](ByteSink& file) -> Status {
        // The magic goes straight to the file, and the checked sink is given the same bytes
        // separately. load hands them to its CheckedSource likewise, so both sides must change
        // together.
        CV_TRY(file.write(kSparseMagic, sizeof kSparseMagic));
        CheckedSink sink(file, std::span(reinterpret_cast<const std::uint8_t*>(kSparseMagic), sizeof kSparseMagic));
        CV_TRY(write_u64(sink, n_));
        CV_TRY(write_f32(sink, avgdl_));
        CV_TRY(write_u64(sink, order.size()));
        for (const std::uint32_t d : order) {
            CV_TRY(write_string(sink, docs_[d].ns));
            CV_TRY(write_string(sink, docs_[d].id));
            CV_TRY(write_f32(sink, lengths_[d]));
        }
        // The map yields terms in ascending byte order, which read_body insists on.
        CV_TRY(write_u64(sink, postings_.size()));
        std::vector<SparsePosting> ranked;  // a list's postings as (rank, weight)
        for (const auto& [term, entry] : postings_) {
            ranked.clear();
            ranked.reserve(entry.live);
            for (const auto& p : entry.list) {
                if (live_[p.doc]) ranked.push_back({rank[p.doc], p.weight});
            }
            const auto by_rank = [](const SparsePosting& a, const SparsePosting& b) { return a.doc < b.doc; };
            // Needed once documents came in out of key order: ranks then jump about in a list, and
            // read_body refuses a list that does not strictly ascend.
            if (!std::is_sorted(ranked.begin(), ranked.end(), by_rank)) std::sort(ranked.begin(), ranked.end(), by_rank);
            CV_TRY(write_string(sink, term));
            CV_TRY(write_len(sink, ranked.size()));
            CV_TRY(sink.write(ranked.data(), ranked.size() * sizeof(SparsePosting)));
        }
        return sink.finish();
    });
}

// The magic picks the reader: the current body names documents by number, both older ones by key.
// The first version is read from the file directly, without the checksumming source.
Result<SparseIndex> SparseIndex::load(const std::string& path) {
    CV_ASSIGN(auto file, FileSource::open(path, kSparseBuffer));
    char magic[sizeof kSparseMagic];
    CV_TRY(file->read(magic, sizeof magic));
    const auto is = [&magic](const char (&m)[sizeof kSparseMagic]) { return std::memcmp(magic, m, sizeof magic) == 0; };
    const bool current = is(kSparseMagic);
    if (!current && !is(kSparseMagicV2) && !is(kSparseMagicV1)) {
        return CorvastaError::invalid_format("invalid sparse-index sidecar");
    }
    // Everything after the magic is checksummed but in the first version, read as it is.
    if (is(kSparseMagicV1)) return read_keyed_body(*file);
    CheckedSource sums(*file, std::span(reinterpret_cast<const std::uint8_t*>(magic), sizeof magic), sizeof magic,
                       path);
    auto index = current ? read_body(sums) : read_keyed_body(sums);
    // A body that parsed well must also have used up the source. An error from the body itself is
    // passed on unchanged.
    if (index.ok() && !sums.at_end()) return CorvastaError::invalid_format("invalid sparse-index sidecar");
    return index;
}

// Every count is held against the bytes left before memory is reserved for it, so a damaged count
// ends in an error rather than a huge allocation.
Result<SparseIndex> SparseIndex::read_body(ByteSource& src) {
    const auto invalid = [] { return CorvastaError::invalid_format("invalid sparse-index sidecar"); };
    SparseIndex index;
    CV_ASSIGN(index.n_, read_u64(src));
    CV_ASSIGN(index.avgdl_, read_f32(src));
    CV_ASSIGN(const std::uint64_t documents, read_u64(src));
    if (documents > src.remaining() / 12) return CorvastaError::unexpected_eof();
    // Numbers are 32 bits wide, and the loop counter below could never reach a larger count.
    if (documents > UINT32_MAX) return invalid();
    index.docs_.reserve(documents);
    index.lengths_.reserve(documents);
    index.doc_of_.reserve(documents);
    for (std::uint32_t d = 0; d < documents; ++d) {
        CV_ASSIGN(auto document, read_key_and_value(src));
        auto& [key, length] = document;
        // Strictly ascending keys: no key twice. A document holds a positive weight.
        if (!(length > 0.0f) || (d > 0 && !(index.docs_.back() < key))) return invalid();
        // The file stores the rounded average but not the exact total, so the total is built again
        // from the lengths; later adds and removes work on it.
        index.total_.add(length);
        index.lengths_.push_back(length);
        // Must come before the push below, which moves the key away.
        index.doc_of_.emplace(key, d);
        index.docs_.push_back(std::move(key));
    }
    index.live_.assign(documents, 1);
    CV_ASSIGN(const std::uint64_t terms, read_u64(src));
    if (terms > src.remaining() / 8) return CorvastaError::unexpected_eof();
    // Points at a key inside the dictionary. Map nodes stay put as later terms go in, so the
    // pointer remains good for the next comparison.
    const std::string* previous = nullptr;
    for (std::uint64_t t = 0; t < terms; ++t) {
        CV_ASSIGN(std::string term, read_string(src));
        CV_ASSIGN(const std::uint32_t count, read_u32(src));
        if (count > src.remaining() / sizeof(SparsePosting)) return CorvastaError::unexpected_eof();
        if (count == 0 || (previous && !(*previous < term))) return invalid();
        // In byte order, so each term goes in at the end of the dictionary.
        auto it = index.postings_.emplace_hint(index.postings_.end(), std::move(term), TermPostings{});
        Postings& list = it->second.list;
        list.resize(count);
        CV_TRY(src.read(list.data(), std::size_t{count} * sizeof(SparsePosting)));
        // Numbers 2, 5 move this to 3 and then 6, so another 5 is refused. The increment cannot
        // wrap, because the number has just been found to be below `documents`, itself at most
        // UINT32_MAX.
        std::uint32_t next = 0;  // the least document number the next posting may name
        for (const SparsePosting& p : list) {
            if (p.doc < next || p.doc >= documents || !(p.weight > 0.0f) || !std::isfinite(p.weight)) return invalid();
            next = p.doc + 1;
        }
        it->second.live = count;
        previous = &it->first;
    }
    return index;
}

// Documents are numbered as their keys first turn up, and the order of terms and postings is not
// checked. The faults that need the whole body to see are looked for at the end.
Result<SparseIndex> SparseIndex::read_keyed_body(ByteSource& src) {
    SparseIndex index;
    CV_ASSIGN(index.n_, read_u64(src));
    CV_ASSIGN(index.avgdl_, read_f32(src));
    // Returns the number of a key, making a document of it when it is new. For a known key the
    // length passed in is ignored, so the first one stands.
    const auto doc_for = [&index](RecordKey key, float length) {
        auto [it, fresh] = index.doc_of_.emplace(key, static_cast<std::uint32_t>(index.docs_.size()));
        if (fresh) {
            index.docs_.push_back(std::move(key));
            index.lengths_.push_back(length);
            index.live_.push_back(1);
            index.total_.add(length);
        }
        return it->second;
    };
    CV_ASSIGN(const std::uint64_t entries, read_u64(src));
    if (entries > src.remaining() / 12) return CorvastaError::unexpected_eof();
    for (std::uint64_t i = 0; i < entries; ++i) {
        CV_ASSIGN(auto document, read_key_and_value(src));
        // An entry of length 0 is a record without indexed terms and gets no number.
        if (document.second != 0.0f) doc_for(std::move(document.first), document.second);
    }
    CV_ASSIGN(const std::uint64_t terms, read_u64(src));
    if (terms > src.remaining() / 8) return CorvastaError::unexpected_eof();
    for (std::uint64_t t = 0; t < terms; ++t) {
        CV_ASSIGN(std::string term, read_string(src));
        CV_ASSIGN(const std::uint32_t count, read_u32(src));
        if (count > src.remaining() / 12) return CorvastaError::unexpected_eof();
        TermPostings entry;
        entry.list.reserve(count);
        for (std::uint32_t p = 0; p < count; ++p) {
            CV_ASSIGN(auto posting, read_key_and_value(src));
            // The 0 length takes effect just for a key missing from the entries above; the test
            // for positive lengths below then refuses the file.
            entry.list.push_back({doc_for(std::move(posting.first), 0.0f), posting.second});
        }
        entry.live = count;
        // A repeated term replaces the earlier one, which leaves fewer terms than the file
        // announced; the size comparison below catches that.
        index.postings_.insert_or_assign(std::move(term), std::move(entry));
    }
    // What these versions' writer never wrote is refused as the current version refuses it,
    // so that an index read here is one the current version writes and reads back: a term
    // twice, an empty list, a document twice in a list, a weight that is not finite and
    // positive, a document without a positive length (one only a posting named).
    const auto invalid = [] { return CorvastaError::invalid_format("invalid sparse-index sidecar"); };
    if (index.docs_.size() > UINT32_MAX || index.postings_.size() != terms) return invalid();
    if (!std::all_of(index.lengths_.begin(), index.lengths_.end(), [](float l) { return l > 0.0f; })) return invalid();
    // Stamping each document with the list that last named it finds duplicates without clearing
    // anything between lists: document 3 in lists 0 and 1 passes, twice in list 1 does not.
    std::vector<std::size_t> in_list(index.docs_.size(), SIZE_MAX);  // the last list naming a document
    std::size_t list = 0;
    for (const auto& [term, entry] : index.postings_) {
        if (entry.list.empty()) return invalid();
        for (const SparsePosting& p : entry.list) {
            if (in_list[p.doc] == list || !(p.weight > 0.0f) || !std::isfinite(p.weight)) return invalid();
            in_list[p.doc] = list;
        }
        ++list;
    }
    return index;
}

bool SparseIndex::describes(const RecordMap& records) const {
    const std::size_t docs = docs_.size();
    // The array sizes are compared first because everything below indexes all three by the same
    // number.
    if (n_ != records.size() || docs != lengths_.size() || docs != live_.size()) return false;
    std::size_t documents_here = 0;
    for (std::uint32_t d = 0; d < docs; ++d) {
        if (!live_[d]) continue;
        ++documents_here;
        auto numbered = doc_of_.find(docs_[d].view());
        if (numbered == doc_of_.end() || numbered->second != d) return false;
    }
    if (doc_of_.size() != documents_here) return false;  // each key a live document, and back
    // The postings regrouped by document, each document's in term order as its record's own
    // map holds them: (term number, weight), those of document d from first[d] on. The check
    // then walks every record's terms once, in memory order, against its document's run.
    std::vector<std::size_t> first(docs + 1, 0);
    std::vector<const std::string*> term_of;
    term_of.reserve(postings_.size());
    for (const auto& [term, entry] : postings_) {
        std::uint32_t live = 0;
        for (const SparsePosting& p : entry.list) {
            if (p.doc >= docs) return false;
            if (!live_[p.doc]) continue;
            // Counted one place to the right, so that the running sum turns counts into starts:
            // documents with 2, 0 and 3 postings give first = {0, 2, 2, 5}, and document d's run
            // ends where that of d + 1 begins.
            ++first[p.doc + 1];
            ++live;
        }
        if (live == 0 || live != entry.live) return false;
        term_of.push_back(&term);
    }
    for (std::size_t d = 0; d < docs; ++d) first[d + 1] += first[d];
    std::vector<SparsePosting> by_doc(first[docs]);  // `doc` holds the term number here
    {
        // A moving copy of the starts: each is the next free place in its document's run, while
        // `first` keeps the bounds for the check below.
        std::vector<std::size_t> next(first.begin(), first.end() - 1);
        std::uint32_t t = 0;
        for (const auto& [term, entry] : postings_) {
            for (const SparsePosting& p : entry.list) {
                // This walk visits terms in the same order as the one that filled term_of, so t is
                // the right index there and each run comes out in term order.
                if (live_[p.doc]) by_doc[next[p.doc]++] = {t, p.weight};
            }
            ++t;
        }
    }
    // Every record: a document holds exactly its indexed terms with their weights (a term
    // missing, one too many or one twice in a list meets another term) and the length a
    // rebuild works out; any other record holds no indexed term, so its length is 0.
    std::size_t documents = 0;
    ExactFloatSum total;
    for (const auto& [key, record] : records) {
        const SparseVector& terms = record.sparse();
        auto numbered = terms.empty() ? doc_of_.end() : doc_of_.find(key.view());
        // A record unknown to the index is fine as long as it has nothing to index.
        if (numbered == doc_of_.end()) {
            if (std::any_of(terms.begin(), terms.end(), [](const auto& t) { return indexed_weight(t.second); })) {
                return false;
            }
            continue;
        }
        ++documents;
        const std::uint32_t d = numbered->second;
        std::size_t at = first[d];
        if (at == first[d + 1]) return false;  // a document without postings
        float length = 0.0f;
        for (const auto& [term, w] : terms) {
            if (!indexed_weight(w)) continue;
            if (at == first[d + 1]) return false;
            const SparsePosting& p = by_doc[at++];
            // Weights are compared by their bits, so a NaN weight matches its own copy, which ==
            // would deny.
            if (*term_of[p.doc] != term || std::bit_cast<std::uint32_t>(p.weight) != std::bit_cast<std::uint32_t>(w)) {
                return false;
            }
            if (w > 0.0f) length += w;  // as sparse_length sums
        }
        // Postings left over in the run mean the index holds a term the record does not.
        if (at != first[d + 1] || std::bit_cast<std::uint32_t>(length) != std::bit_cast<std::uint32_t>(lengths_[d])) {
            return false;
        }
        total.add(length);
    }
    const float avgdl = n_ == 0 ? 0.0f : total.value() / static_cast<float>(n_);
    // Each record found matched a different key, so equal counts mean that no live document lacks
    // a record.
    return documents == documents_here && total == total_ &&
           std::bit_cast<std::uint32_t>(avgdl) == std::bit_cast<std::uint32_t>(avgdl_);
}

// Scores add up term by term in an array with one slot per document number, and `touched` lists
// the documents reached, so the sort handles those alone. Holes and other namespaces are passed
// over before a slot is touched.
std::vector<std::uint32_t> SparseIndex::ranked_documents(const SparseVector& query, NamespaceScope ns,
                                                         const GivenBm25* given) const {
    const Bm25Corpus stats = given ? given->corpus : corpus();
    std::vector<float> acc(doc_count(), 0.0f);
    // Kept apart from the score, because a score of 0 does not mean untouched: a query weight of
    // 0, or weights that cancel out, can leave a reached document at 0.
    std::vector<std::uint8_t> seen(doc_count(), 0);
    std::vector<std::uint32_t> touched;
    for (const auto& [term, w] : query) {
        auto it = postings_.find(term);
        if (it == postings_.end()) continue;
        // With given statistics the frequency comes from them too, so that it fits their N; this
        // index's own count could belong to a smaller collection.
        const std::size_t df = given ? given->frequency(term) : it->second.live;
        for (const auto& p : it->second.list) {
            if (!live_[p.doc] || (ns && docs_[p.doc].ns != *ns)) continue;
            if (!seen[p.doc]) {
                seen[p.doc] = 1;
                touched.push_back(p.doc);
            }
            acc[p.doc] += w * stats.accumulated_term_score(df, lengths_[p.doc], p.weight);
        }
    }
    std::sort(touched.begin(), touched.end(), [&](std::uint32_t a, std::uint32_t b) {
        // Comparing integers keeps the ordering consistent for std::sort whatever the floats hold.
        // Live keys are distinct, so the key comparison settles each tie and the result does not
        // hang on the document numbers.
        const std::int32_t ka = score_order(acc[a]), kb = score_order(acc[b]);
        if (ka != kb) return ka > kb;
        return docs_[a] < docs_[b];
    });
    return touched;
}

// A wider test than having documents: a record whose only weight is 0 counts here, though the
// index gives it no number.
bool any_sparse_terms(const RecordMap& records) {
    return std::any_of(records.begin(), records.end(), [](const auto& e) { return !e.second.sparse().empty(); });
}

}  // namespace corvasta
