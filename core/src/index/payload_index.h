// Payload indexes: per metadata field, a keyword index (string values) or a numeric index
// (ordered numbers) pointing at the records that hold each value.
//
// The indexes point at the entries of the database's record map. Map nodes never move, and
// every path that replaces or erases a record takes it out of the indexes first, so a
// pointer held here always names a live record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <variant>
#include <vector>

#include "corvasta/index_config.h"
#include "corvasta/record.h"
#include "corvasta/filter.h"

namespace corvasta {

// The magic of the current definitions file, which is checksummed after it; the first
// version has no magic.
inline constexpr char kPayloadMagic[4] = {'P', 'I', 'X', '2'};

using EntrySet = std::unordered_set<const RecordEntry*>;

// Orders doubles by the IEEE total order, with -0.0 and +0.0 as one key: a filter matches
// both zeros alike, so the index must not tell them apart.
struct NumericKeyLess {
    bool operator()(double a, double b) const noexcept;
};

using KeywordIndex = std::unordered_map<std::string, EntrySet>;
using NumericIndex = std::map<double, EntrySet, NumericKeyLess>;
using PayloadDefinitions = std::map<std::string, PayloadIndexType, std::less<>>;

class PayloadIndexes {
public:
    bool empty() const noexcept { return defs_.empty(); }
    const PayloadDefinitions& definitions() const noexcept { return defs_; }

    // Adds an index and fills it from the records; false when the field already has one.
    bool create(const std::string& field, PayloadIndexType type, const RecordMap& records);
    // Removes an index; false when there was none.
    bool drop(std::string_view field);
    // Installs definitions (read at open) and fills every index from the records.
    void install(PayloadDefinitions defs, const RecordMap& records);
    void clear();

    // Keep the indexes in step with the record map: remove an entry's values before the
    // record changes or goes, insert them after it is stored.
    void insert(const RecordEntry& entry);
    void remove(const RecordEntry& entry);

    // A superset of the records matching `filter` (restricted to `ns` when given), in no
    // particular order, or nothing when the indexes cannot answer it.
    std::optional<std::vector<const RecordEntry*>> candidates(const MetadataFilter& filter, NamespaceScope ns) const;

    // How many records candidates(filter, ns) proposes at most, or nothing when the indexes
    // cannot answer `filter`. Counted from the sizes of the indexes' own sets, without making
    // the proposal: the cost is the number of index values the filter's ranges span, and the
    // count stops once it is past `limit` (it then returns some number above `limit`).
    std::optional<std::uint64_t> count_at_most(const MetadataFilter& filter, std::uint64_t limit) const;

    // The definitions sidecar: written when indexes exist, removed otherwise.
    Status persist(const std::string& path) const;
    static Result<PayloadDefinitions> load(const std::string& path);

private:
    using Data = std::variant<KeywordIndex, NumericIndex>;
    // A candidate set: one of the index's own sets, or one made for the query.
    struct Found {
        const EntrySet* borrowed = nullptr;
        EntrySet owned;
        const EntrySet& get() const noexcept { return borrowed ? *borrowed : owned; }
    };
    // The one walk of a filter tree behind candidates (Tally = Collecting: the records) and
    // count_at_most (Counting: how many at most). `Tally` says what a set of an index gives
    // and how the parts of an intersection or a union combine; the walk decides which sets
    // take part and which filters the indexes cannot answer (nothing). `limit` bounds a count.
    template <class Tally>
    std::optional<typename Tally::Value> walk(const MetadataFilter& filter, std::uint64_t limit) const;
    struct Collecting;
    struct Counting;
    // The ranges that the comparisons of a conjunction make, one per numerically indexed
    // field with two or more comparisons, as the index values they span; marks those children.
    using Span = std::pair<NumericIndex::const_iterator, NumericIndex::const_iterator>;
    std::vector<Span> conjunction_ranges(const MetadataFilter& conjunction, std::vector<bool>& merged) const;
    // The index values a comparison leaf spans (Gt, Gte, Lt, Lte on a numeric index).
    static Span leaf_range(const NumericIndex& num, const MetadataFilter& leaf);
    static void add_value(Data& data, const MetadataValue& value, const RecordEntry* entry);
    static void remove_value(Data& data, const MetadataValue& value, const RecordEntry* entry);

    PayloadDefinitions defs_;
    std::map<std::string, Data, std::less<>> data_;
};

}  // namespace corvasta
