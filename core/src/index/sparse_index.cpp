#include "index/sparse_index.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "base/float_order.h"
#include "storage/byte_io.h"
#include "storage/encoding.h"
#include "storage/fs.h"

namespace corvasta {

void SparseIndex::reset_without_terms(std::uint64_t records) {
    postings_.clear();
    docs_.clear();
    lengths_.clear();
    doc_of_.clear();
    n_ = records;
    avgdl_ = 0.0f;
}

void SparseIndex::rebuild(const RecordMap& records) {
    reset_without_terms(records.size());
    float total = 0.0f;
    for (const auto& [key, record] : records) {
        float length = 0.0f;
        for (const auto& [term, w] : record.sparse) {
            if (w > 0.0f) length += w;
        }
        std::uint32_t doc = UINT32_MAX;
        for (const auto& [term, w] : record.sparse) {
            if (w <= 0.0f) continue;  // a NaN weight is indexed, though it adds no length
            if (doc == UINT32_MAX) {
                doc = static_cast<std::uint32_t>(docs_.size());
                docs_.push_back(key);
                lengths_.push_back(length);
                doc_of_.emplace(key, doc);
            }
            auto it = postings_.find(term);
            if (it == postings_.end()) it = postings_.emplace(term, Postings{}).first;
            it->second.push_back({doc, w});
        }
        total += length;
    }
    avgdl_ = n_ == 0 ? 0.0f : total / static_cast<float>(n_);
}

const SparseIndex::Postings* SparseIndex::postings(std::string_view term) const {
    auto it = postings_.find(term);
    return it == postings_.end() ? nullptr : &it->second;
}

float SparseIndex::length_of(RecordKeyView key) const {
    auto it = doc_of_.find(key);
    return it == doc_of_.end() ? 0.0f : lengths_[it->second];
}

float SparseIndex::term_score(std::size_t df, float dl, float tf) const {
    if (tf <= 0.0f || n_ == 0 || postings_.empty() || df == 0) return 0.0f;
    const float n = static_cast<float>(n_);
    const float d = static_cast<float>(df);
    const float idf = std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
    const float norm = avgdl_ > 0.0f ? 1.2f * (0.25f + 0.75f * dl / avgdl_) : 1.2f;
    return idf * (2.2f * tf) / (norm + tf);
}

float SparseIndex::accumulated_term_score(std::size_t df, float dl, float tf) const {
    if (tf <= 0.0f || n_ == 0) return 0.0f;
    const float n = static_cast<float>(n_);
    const float d = static_cast<float>(df);
    const float idf = std::log((n - d + 0.5f) / (d + 0.5f) + 1.0f);
    const float k = avgdl_ > 0.0f ? 1.2f * (0.25f + 0.75f * dl / avgdl_) : 1.2f;
    return idf * tf * 2.2f / (tf + k);
}

float SparseIndex::bm25_term_score(RecordKeyView key, std::string_view term, float tf) const {
    const Postings* p = postings(term);
    return term_score(p ? p->size() : 0, length_of(key), tf);
}

float SparseIndex::bm25_score(const Record* record, const SparseVector& query) const {
    if (!record) return 0.0f;
    float sum = 0.0f;
    for (const auto& [term, qw] : query) {
        auto it = record->sparse.find(term);
        if (it == record->sparse.end() || it->second <= 0.0f) continue;
        sum += qw * bm25_term_score(record->key_view(), term, it->second);
    }
    return sum;
}

Status SparseIndex::persist(const std::string& path, bool any_terms) const {
    // Replaced whole (a crash leaves the old file or the new one), never rewritten in place.
    if (!any_terms) return fs::remove_file_durably(path);
    return fs::write_file_atomically(path, kSparseBuffer, [this](ByteSink& sink) -> Status {
        CV_TRY(sink.write(kSparseMagic, sizeof kSparseMagic));
        CV_TRY(write_u64(sink, n_));
        CV_TRY(write_f32(sink, avgdl_));
        // Length entries go out in key order (a loaded index may have numbered them otherwise).
        std::vector<std::uint32_t> order(docs_.size());
        for (std::uint32_t d = 0; d < order.size(); ++d) order[d] = d;
        if (!std::is_sorted(docs_.begin(), docs_.end())) {
            std::sort(order.begin(), order.end(), [&](auto a, auto b) { return docs_[a] < docs_[b]; });
        }
        CV_TRY(write_u64(sink, docs_.size()));
        for (const std::uint32_t d : order) {
            CV_TRY(write_string(sink, docs_[d].ns));
            CV_TRY(write_string(sink, docs_[d].id));
            CV_TRY(write_f32(sink, lengths_[d]));
        }
        CV_TRY(write_u64(sink, postings_.size()));
        for (const auto& [term, list] : postings_) {
            CV_TRY(write_string(sink, term));
            CV_TRY(write_len(sink, list.size()));
            for (const auto& p : list) {
                CV_TRY(write_string(sink, docs_[p.doc].ns));
                CV_TRY(write_string(sink, docs_[p.doc].id));
                CV_TRY(write_f32(sink, p.weight));
            }
        }
        return {};
    });
}

Result<SparseIndex> SparseIndex::load(const std::string& path) {
    CV_ASSIGN(auto src, FileSource::open(path, kSparseBuffer));
    char magic[sizeof kSparseMagic];
    CV_TRY(src->read(magic, sizeof magic));
    if (std::memcmp(magic, kSparseMagic, sizeof magic) != 0) {
        return CorvastaError::invalid_format("invalid sparse-index sidecar");
    }
    SparseIndex index;
    CV_ASSIGN(index.n_, read_u64(*src));
    CV_ASSIGN(index.avgdl_, read_f32(*src));
    const auto doc_for = [&index](RecordKey key, float length) {
        auto [it, fresh] = index.doc_of_.emplace(key, static_cast<std::uint32_t>(index.docs_.size()));
        if (fresh) {
            index.docs_.push_back(std::move(key));
            index.lengths_.push_back(length);
        }
        return it->second;
    };
    CV_ASSIGN(const std::uint64_t entries, read_u64(*src));
    if (entries > src->remaining() / 12) return CorvastaError::unexpected_eof();
    for (std::uint64_t i = 0; i < entries; ++i) {
        RecordKey key;
        CV_ASSIGN(key.ns, read_string(*src));
        CV_ASSIGN(key.id, read_string(*src));
        CV_ASSIGN(const float length, read_f32(*src));
        if (length != 0.0f) doc_for(std::move(key), length);
    }
    CV_ASSIGN(const std::uint64_t terms, read_u64(*src));
    if (terms > src->remaining() / 8) return CorvastaError::unexpected_eof();
    for (std::uint64_t t = 0; t < terms; ++t) {
        CV_ASSIGN(std::string term, read_string(*src));
        CV_ASSIGN(const std::uint32_t count, read_u32(*src));
        if (count > src->remaining() / 12) return CorvastaError::unexpected_eof();
        Postings list;
        list.reserve(count);
        for (std::uint32_t p = 0; p < count; ++p) {
            RecordKey key;
            CV_ASSIGN(key.ns, read_string(*src));
            CV_ASSIGN(key.id, read_string(*src));
            CV_ASSIGN(const float w, read_f32(*src));
            list.push_back({doc_for(std::move(key), 0.0f), w});
        }
        index.postings_.insert_or_assign(std::move(term), std::move(list));
    }
    if (index.docs_.size() > UINT32_MAX) return CorvastaError::invalid_format("invalid sparse-index sidecar");
    return index;
}

bool SparseIndex::describes(const RecordMap& records) const {
    if (n_ != records.size() || docs_.size() != lengths_.size()) return false;
    // Per document: its record and how many postings name it; the postings must carry the
    // record's own weights.
    std::vector<const Record*> record_of(docs_.size(), nullptr);
    for (std::uint32_t d = 0; d < docs_.size(); ++d) {
        auto it = records.find(docs_[d].view());
        if (it == records.end()) return false;
        record_of[d] = &it->second;
    }
    std::vector<std::uint32_t> postings_of(docs_.size(), 0);
    for (const auto& [term, list] : postings_) {
        for (const auto& p : list) {
            if (p.doc >= docs_.size()) return false;
            const SparseVector& terms = record_of[p.doc]->sparse;
            auto w = terms.find(term);
            if (w == terms.end() || std::bit_cast<std::uint32_t>(w->second) != std::bit_cast<std::uint32_t>(p.weight)) {
                return false;
            }
            ++postings_of[p.doc];
        }
    }
    // Lengths, term counts and the average, worked out as a rebuild does.
    std::size_t documents = 0;
    float total = 0.0f;
    for (const auto& [key, record] : records) {
        float length = 0.0f;
        std::uint32_t indexed = 0;
        for (const auto& [term, w] : record.sparse) {
            if (w > 0.0f) length += w;
            if (!(w <= 0.0f)) ++indexed;
        }
        total += length;
        if (indexed == 0) continue;
        ++documents;
        auto d = doc_of_.find(key);
        if (d == doc_of_.end() || postings_of[d->second] != indexed ||
            std::bit_cast<std::uint32_t>(lengths_[d->second]) != std::bit_cast<std::uint32_t>(length)) {
            return false;
        }
    }
    const float avgdl = n_ == 0 ? 0.0f : total / static_cast<float>(n_);
    return documents == docs_.size() && std::bit_cast<std::uint32_t>(avgdl) == std::bit_cast<std::uint32_t>(avgdl_);
}

std::vector<std::uint32_t> SparseIndex::ranked_documents(const SparseVector& query, NamespaceScope ns) const {
    std::vector<float> acc(doc_count(), 0.0f);
    std::vector<std::uint8_t> seen(doc_count(), 0);
    std::vector<std::uint32_t> touched;
    for (const auto& [term, w] : query) {
        const Postings* list = postings(term);
        if (!list) continue;
        for (const auto& p : *list) {
            if (ns && docs_[p.doc].ns != *ns) continue;
            if (!seen[p.doc]) {
                seen[p.doc] = 1;
                touched.push_back(p.doc);
            }
            acc[p.doc] += w * accumulated_term_score(list->size(), lengths_[p.doc], p.weight);
        }
    }
    std::sort(touched.begin(), touched.end(), [&](std::uint32_t a, std::uint32_t b) {
        const std::int32_t ka = score_order(acc[a]), kb = score_order(acc[b]);
        if (ka != kb) return ka > kb;
        return docs_[a] < docs_[b];
    });
    return touched;
}

bool any_sparse_terms(const RecordMap& records) {
    return std::any_of(records.begin(), records.end(), [](const auto& e) { return !e.second.sparse.empty(); });
}

}  // namespace corvasta
