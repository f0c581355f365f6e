/*
 * Keeps sorted or keyed sets of record addresses for chosen metadata fields and uses them to
 * narrow a filter to the records worth checking. Two maps run in step: the definitions (field to
 * type), which are what is saved to disk, and the data, which is rebuilt from the records by
 * install. A filter is answered by one recursive walk with two policies: one gathers the records,
 * the other only adds up set sizes as an upper bound. An empty optional means the indexes cannot
 * answer, which is different from an answer with no records. The sets hold addresses, so an entry
 * has to be removed before it is destroyed or its metadata changes.
 */
#include "index/payload_index.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <span>

#include "storage/byte_io.h"
#include "storage/checked_io.h"
#include "storage/encoding.h"
#include "storage/fs.h"

namespace corvasta {

namespace {

std::int64_t total_order_key(double v) {
    if (v == 0.0) v = 0.0;  // -0.0 and +0.0 are one key
    const auto bits = std::bit_cast<std::int64_t>(v);
    // For a negative number the arithmetic shift gives all ones and the mask becomes every bit but
    // the sign; for a positive one the mask is zero. Flipping the lower bits turns magnitude
    // round: -1.0 becomes 0xC00FFFFFFFFFFFFF and -2.0 becomes 0xBFFFFFFFFFFFFFFF, so as signed
    // integers -2.0 sorts below -1.0.
    return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

// The quoted debug form of a name: double quotes around it, with quotes, backslashes and
// control characters escaped.
std::string debug_quoted(std::string_view s) {
    std::string out = "\"";
    for (const char ch : s) {
        // Where plain char is signed, bytes from 0x80 up would be negative and pass the test for
        // control characters below; as unsigned they are copied unchanged, which keeps UTF-8 text
        // readable.
        const auto c = static_cast<unsigned char>(ch);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[16];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += ch;
                }
        }
    }
    return out + "\"";
}

}  // namespace

// A strict ordering for NaN as well, which the built-in < does not give and an ordered map needs.
// NaNs sort outside the infinities, on the side of their sign bit.
bool NumericKeyLess::operator()(double a, double b) const noexcept {
    return total_order_key(a) < total_order_key(b);
}

// Case is folded for ASCII letters only, independent of the locale. The error quotes the name as
// it was given, not the folded copy.
Result<PayloadIndexType> payload_index_type_from_name(std::string_view name) {
    std::string folded(name);
    for (char& c : folded) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (folded == "keyword" || folded == "string" || folded == "text") return PayloadIndexType::Keyword;
    if (folded == "numeric" || folded == "number" || folded == "int" || folded == "integer" ||
        folded == "float") {
        return PayloadIndexType::Numeric;
    }
    return CorvastaError::invalid_format("unknown payload index type: " + debug_quoted(name));
}

// The names returned here are accepted by payload_index_type_from_name, but synonyms are not kept:
// "text" comes back as "keyword".
std::string_view payload_index_type_name(PayloadIndexType type) noexcept {
    return type == PayloadIndexType::Keyword ? "keyword" : "numeric";
}

// A value whose type does not fit the index is left out without an error. That loses no matches,
// because walk declines to answer a keyword index for non-string values and a numeric one for
// values that are not comparable numbers.
void PayloadIndexes::add_value(Data& data, const MetadataValue& value, const RecordEntry* entry) {
    if (auto* kw = std::get_if<KeywordIndex>(&data)) {
        if (value.is_string()) (*kw)[value.as_string()].insert(entry);
    } else if (auto n = comparable_number(value)) {
        std::get<NumericIndex>(data)[*n].insert(entry);
    }
}

// Mirrors add_value case by case, so a value that was never indexed is passed over here too.
void PayloadIndexes::remove_value(Data& data, const MetadataValue& value, const RecordEntry* entry) {
    if (auto* kw = std::get_if<KeywordIndex>(&data)) {
        if (!value.is_string()) return;
        auto it = kw->find(value.as_string());
        if (it == kw->end()) return;
        it->second.erase(entry);
        if (it->second.empty()) kw->erase(it);  // a value never keeps an empty set
    } else if (auto n = comparable_number(value)) {
        auto& num = std::get<NumericIndex>(data);
        auto it = num.find(*n);
        if (it == num.end()) return;
        it->second.erase(entry);
        if (it->second.empty()) num.erase(it);
    }
}

// Records are indexed under the value a filter on the field resolves to (dotted names reach
// into nested maps), so the index answers exactly what a scan would.
void PayloadIndexes::insert(const RecordEntry& entry) {
    for (auto& [field, data] : data_) {
        if (const MetadataValue* v = resolve_dot_path(entry.second.metadata, field)) add_value(data, *v, &entry);
    }
}

// The value is resolved from the entry again, not remembered, so the metadata must still be what
// insert saw; otherwise the address stays behind under the old value.
void PayloadIndexes::remove(const RecordEntry& entry) {
    for (auto& [field, data] : data_) {
        if (const MetadataValue* v = resolve_dot_path(entry.second.metadata, field)) remove_value(data, *v, &entry);
    }
}

bool PayloadIndexes::create(const std::string& field, PayloadIndexType type, const RecordMap& records) {
    // An existing index is kept even when the requested type differs; changing the type takes a
    // drop first.
    if (defs_.count(field)) return false;
    defs_.emplace(field, type);
    Data data = type == PayloadIndexType::Keyword ? Data(KeywordIndex{}) : Data(NumericIndex{});
    for (const auto& entry : records) {
        if (const MetadataValue* v = resolve_dot_path(entry.second.metadata, field)) add_value(data, *v, &entry);
    }
    data_.insert_or_assign(field, std::move(data));
    return true;
}

bool PayloadIndexes::drop(std::string_view field) {
    auto it = defs_.find(field);
    if (it == defs_.end()) return false;
    defs_.erase(it);
    // The lookup is not checked because create puts a field in both maps and drop and clear take
    // it out of both.
    data_.erase(data_.find(field));
    return true;
}

// The definitions are taken by value, so clearing defs_ first cannot empty the list being
// installed, even if a caller passes this object's own.
void PayloadIndexes::install(PayloadDefinitions defs, const RecordMap& records) {
    clear();
    for (const auto& [field, type] : defs) create(field, type, records);
}

void PayloadIndexes::clear() {
    defs_.clear();
    data_.clear();
}

// Folds the comparisons among the direct children into one span per numeric field and marks those
// children in `merged`, so that walk skips them. Nested conjunctions are handled when walk reaches
// them.
std::vector<PayloadIndexes::Span> PayloadIndexes::conjunction_ranges(const MetadataFilter& conjunction,
                                                                     std::vector<bool>& merged) const {
    using K = MetadataFilter::Kind;
    struct Bound {
        double value;
        bool inclusive;
    };
    // A missing bound leaves that side open; `children` holds positions in the conjunction, for
    // marking them later.
    struct Range {
        const NumericIndex* index = nullptr;
        std::optional<Bound> low, high;
        std::vector<std::size_t> children;
    };
    const NumericKeyLess less;
    std::map<std::string_view, Range> ranges;
    const auto& children = conjunction.children();
    for (std::size_t c = 0; c < children.size(); ++c) {
        const MetadataFilter& f = children[c];
        const K kind = f.kind();
        if (kind != K::Gt && kind != K::Gte && kind != K::Lt && kind != K::Lte) continue;
        auto it = data_.find(f.field());
        if (it == data_.end()) continue;
        const auto* num = std::get_if<NumericIndex>(&it->second);
        if (!num) continue;
        Range& r = ranges[f.field()];
        r.index = num;
        r.children.push_back(c);
        // At equal values the exclusive bound wins in either order: x >= 5 and x > 5 leave 5
        // exclusive, since a later exclusive bound replaces an inclusive one and not the reverse.
        const Bound b{f.threshold(), kind == K::Gte || kind == K::Lte};
        if (kind == K::Gt || kind == K::Gte) {
            // The tighter lower bound: the larger value, or the same value exclusive.
            if (!r.low || less(r.low->value, b.value) || (!less(b.value, r.low->value) && !b.inclusive)) r.low = b;
        } else if (!r.high || less(b.value, r.high->value) || (!less(r.high->value, b.value) && !b.inclusive)) {
            r.high = b;
        }
    }
    std::vector<Span> out;
    for (auto& [field, r] : ranges) {
        if (r.children.size() < 2) continue;  // one comparison alone is answered as before
        for (const std::size_t c : r.children) merged[c] = true;
        const NumericIndex& num = *r.index;
        auto from = num.begin(), to = num.end();
        // With keys 1, 3, 5, 7 and the filter x > 3 and x <= 7, `from` lands on 5 and `to` on the
        // end, which spans 5 and 7.
        if (r.low) from = r.low->inclusive ? num.lower_bound(r.low->value) : num.upper_bound(r.low->value);
        if (r.high) to = r.high->inclusive ? num.upper_bound(r.high->value) : num.lower_bound(r.high->value);
        // An empty range (the low bound at or past the high one) holds nothing.
        const bool empty = from == num.end() || (to != num.end() && !less(from->first, to->first));
        // For x > 5 and x < 3 over those keys, `from` is 7 and `to` is 3, and a loop between them
        // would run off the end of the map. The collapsed span is still returned, as it narrows
        // the conjunction to nothing.
        out.emplace_back(from, empty ? from : to);
    }
    return out;
}

PayloadIndexes::Span PayloadIndexes::leaf_range(const NumericIndex& num, const MetadataFilter& leaf) {
    using K = MetadataFilter::Kind;
    const double t = leaf.threshold();
    switch (leaf.kind()) {
        case K::Gt:
            return {num.upper_bound(t), num.end()};
        case K::Gte:
            return {num.lower_bound(t), num.end()};
        case K::Lt:
            return {num.begin(), num.lower_bound(t)};
        default:  // Lte
            // walk has dealt with Eq and In before it calls this, so Lte is the one kind left.
            return {num.begin(), num.upper_bound(t)};
    }
}

// The records themselves: an index's own set is borrowed, and only a union or an
// intersection makes a set of its own.
struct PayloadIndexes::Collecting {
    using Value = Found;
    static Value none() { return {}; }
    static Value one(const EntrySet& set) {
        Found f;
        // Points into the index, so the result is valid only while the index is not changed.
        f.borrowed = &set;
        return f;
    }
    static void add(Value& all, const EntrySet& set) { all.owned.insert(set.begin(), set.end()); }
    static void unite(Value& all, const Value& part) { add(all, part.get()); }
    // The limit is ignored: collecting needs all the records of the span.
    static Value spanned(const Span& span, std::uint64_t) {
        Found all;
        for (auto i = span.first; i != span.second; ++i) add(all, i->second);
        return all;
    }
    static void narrow(std::optional<Value>& acc, Value part) {
        if (!acc) {
            acc = std::move(part);
            return;
        }
        const EntrySet& a = acc->get();
        const EntrySet& b = part.get();
        // Looping over the smaller set keeps the cost down: 3 records against 100000 take three
        // lookups.
        const EntrySet& small = a.size() <= b.size() ? a : b;
        const EntrySet& large = a.size() <= b.size() ? b : a;
        Found both;
        for (const auto* e : small) {
            if (large.count(e)) both.owned.insert(e);
        }
        // Assigned only after the loop, because `a` refers into the accumulator. A new set is
        // built since either side may be borrowed from the index.
        acc = std::move(both);
    }
    static std::uint64_t size(const Value& v) noexcept { return v.get().size(); }
    // Never past, so a union visits all its children.
    static bool past(const Value&, std::uint64_t) noexcept { return false; }
};

// The sizes of the indexes' sets only: an intersection holds at most its smallest part, a
// union at most the sum of its parts. A range stops adding once past the limit.
struct PayloadIndexes::Counting {
    using Value = std::uint64_t;
    static Value none() noexcept { return 0; }
    static Value one(const EntrySet& set) noexcept { return set.size(); }
    static void add(Value& all, const EntrySet& set) noexcept { all += set.size(); }
    // A record found by two branches is counted twice, which keeps the sum an upper bound.
    static void unite(Value& all, Value part) noexcept { all += part; }
    static Value spanned(const Span& span, std::uint64_t limit) noexcept {
        std::uint64_t n = 0;
        // With a limit of 100 and sets of 60, the loop stops at 120; a result above the limit says
        // only that the limit is exceeded.
        for (auto i = span.first; i != span.second && n <= limit; ++i) n += i->second.size();
        return n;
    }
    static void narrow(std::optional<Value>& acc, Value part) noexcept { acc = acc ? std::min(*acc, part) : part; }
    static std::uint64_t size(Value v) noexcept { return v; }
    static bool past(Value v, std::uint64_t limit) noexcept { return v > limit; }
};

// Returns nothing when the indexes cannot answer the filter. An answer may hold records that do
// not match, because a conjunction skips children it cannot answer, so candidates still have to be
// tested against the filter.
template <class Tally>
std::optional<typename Tally::Value> PayloadIndexes::walk(const MetadataFilter& filter, std::uint64_t limit) const {
    using K = MetadataFilter::Kind;
    using Value = typename Tally::Value;
    switch (filter.kind()) {
        case K::And: {
            std::optional<Value> acc;
            // Comparisons of one numerically indexed field make one range, walked once: a
            // bounded range of a few records must not cost the two half-open ranges around it.
            std::vector<bool> merged(filter.children().size(), false);
            for (const Span& span : conjunction_ranges(filter, merged)) Tally::narrow(acc, Tally::spanned(span, limit));
            for (std::size_t c = 0; c < filter.children().size(); ++c) {
                if (merged[c]) continue;
                // A child larger than the current result cannot lower the minimum, so counting may
                // stop there: with 20 so far and a limit of 1000, the child stops once past 20.
                auto part = walk<Tally>(filter.children()[c], acc ? std::min(Tally::size(*acc), limit) : limit);
                // A child the indexes cannot answer narrows nothing.
                if (part) Tally::narrow(acc, std::move(*part));
            }
            // Still empty if no child could be answered, which also covers a conjunction without
            // children.
            return acc;
        }
        case K::Or: {
            Value all = Tally::none();
            for (const auto& child : filter.children()) {
                // The child gets what is left of the limit: 30 when 70 of 100 are used. The inner
                // minimum keeps the unsigned subtraction from wrapping.
                auto part = walk<Tally>(child, limit - std::min(Tally::size(all), limit));
                // One unanswerable branch voids the union, since its records would be missing from
                // the result.
                if (!part) return std::nullopt;
                Tally::unite(all, *part);
                if (Tally::past(all, limit)) {
                    // Past the limit: the rest only needs to be answerable.
                    for (const auto& rest : filter.children()) {
                        // Keeps whether a filter is answerable independent of the limit, so that
                        // counting and collecting agree on it. A limit of 0 ends range counts at
                        // the first non-empty set.
                        if (!walk<Tally>(rest, 0)) return std::nullopt;
                    }
                    return all;
                }
            }
            return all;
        }
        case K::Eq:
        case K::In:
        case K::Gt:
        case K::Gte:
        case K::Lt:
        case K::Lte:
            break;
        default:
            return std::nullopt;
    }
    auto it = data_.find(filter.field());
    if (it == data_.end()) return std::nullopt;
    const Data& data = it->second;
    if (const auto* kw = std::get_if<KeywordIndex>(&data)) {
        if (filter.kind() == K::Eq && filter.value().is_string()) {
            auto hit = kw->find(filter.value().as_string());
            // An indexed field without this value is a definite answer of no records, not an
            // unanswerable filter.
            return hit == kw->end() ? Tally::none() : Tally::one(hit->second);
        }
        if (filter.kind() == K::In) {
            for (const auto& v : filter.values()) {
                // Non-string values are not in a keyword index, so a single one in the list makes
                // the whole leaf unanswerable.
                if (!v.is_string()) return std::nullopt;
            }
            Value all = Tally::none();
            for (const auto& v : filter.values()) {
                auto hit = kw->find(v.as_string());
                if (hit != kw->end()) Tally::add(all, hit->second);
            }
            return all;
        }
        return std::nullopt;
    }
    const auto& num = std::get<NumericIndex>(data);
    if (filter.kind() == K::Eq) {
        const auto n = comparable_number(filter.value());
        if (!n) return std::nullopt;
        auto hit = num.find(*n);
        return hit == num.end() ? Tally::none() : Tally::one(hit->second);
    }
    if (filter.kind() == K::In) return std::nullopt;
    return Tally::spanned(leaf_range(num, filter), limit);
}

std::optional<std::vector<const RecordEntry*>> PayloadIndexes::candidates(const MetadataFilter& filter,
                                                                          NamespaceScope ns) const {
    if (data_.empty()) return std::nullopt;
    auto found = walk<Collecting>(filter, std::numeric_limits<std::uint64_t>::max());
    if (!found) return std::nullopt;
    const EntrySet& set = found->get();
    std::vector<const RecordEntry*> out;
    out.reserve(set.size());
    for (const RecordEntry* e : set) {
        // The indexes cover all namespaces together, so the scope is applied only here; without
        // one, all the found records are returned.
        if (!ns || e->first.ns == *ns) out.push_back(e);
    }
    return out;
}

// The bound covers all namespaces and is exact only in simple cases, such as a single equality.
std::optional<std::uint64_t> PayloadIndexes::count_at_most(const MetadataFilter& filter, std::uint64_t limit) const {
    if (data_.empty()) return std::nullopt;
    return walk<Counting>(filter, limit);
}

Status PayloadIndexes::persist(const std::string& path) const {
    // The definitions are no cache: they are replaced whole (a crash leaves the old file or
    // the new one) and made durable.
    if (defs_.empty()) return fs::remove_file_durably(path);
    return fs::write_file_atomically(path, 8192, [this](ByteSink& file) -> Status {
        CV_TRY(file.write(kPayloadMagic, sizeof kPayloadMagic));
        // The magic was written before the sink existed, so the sink is given those bytes
        // separately; load passes the head it read in the same way.
        CheckedSink sink(file, std::span(reinterpret_cast<const std::uint8_t*>(kPayloadMagic), sizeof kPayloadMagic));
        CV_TRY(write_len(sink, defs_.size()));
        for (const auto& [field, type] : defs_) {
            CV_TRY(write_string(sink, field));
            // The type's numeric value is part of the file format: load accepts only 1 and 2.
            CV_TRY(write_u8(sink, static_cast<std::uint8_t>(type)));
        }
        return sink.finish();
    });
}

Result<PayloadDefinitions> PayloadIndexes::load(const std::string& path) {
    CV_ASSIGN(auto file, FileSource::open(path, 8192));
    // The first version has no magic: it begins with the definition count, which is never
    // the magic's (that many definitions would take gigabytes).
    std::uint8_t head[sizeof kPayloadMagic];
    CV_TRY(file->read(head, sizeof head));
    const bool checked = std::memcmp(head, kPayloadMagic, sizeof head) == 0;
    std::optional<CheckedSource> sums;
    std::uint32_t count = 0;
    if (checked) {
        sums.emplace(*file, std::span(head, sizeof head), sizeof head, path);
        CV_ASSIGN(count, read_u32(*sums));
    } else {
        // The head has already been consumed from the file, so the count is copied out of it.
        std::memcpy(&count, head, sizeof count);
    }
    ByteSource* src = sums ? static_cast<ByteSource*>(&*sums) : file.get();
    // Refuses a count the rest cannot hold at five bytes an entry: with 99 bytes left, at most 19
    // pass. Dividing avoids the overflow that multiplying the count could cause.
    if (count > src->remaining() / 5) return CorvastaError::unexpected_eof();
    PayloadDefinitions defs;
    for (std::uint32_t i = 0; i < count; ++i) {
        CV_ASSIGN(std::string field, read_string(*src));
        CV_ASSIGN(const std::uint8_t tag, read_u8(*src));
        if (tag != 1 && tag != 2) {
            return CorvastaError::invalid_format("unknown payload index type tag: " + std::to_string(tag));
        }
        // If a field occurs twice, the later type wins.
        defs.insert_or_assign(std::move(field), static_cast<PayloadIndexType>(tag));
    }
    if (sums && !sums->at_end()) return CorvastaError::invalid_format("trailing bytes after the payload index definitions");
    return defs;
}

}  // namespace corvasta
