// What full scans keep between searches: every record entry in key order, and the filter
// columns made over that list.
//
// Readers may share a database, so the list is made under the cache's own mutex and handed
// out as a shared snapshot. The owner drops it (with the database held exclusively) whenever
// a record is added or removed, and drops the columns whenever metadata may have changed.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "corvasta/filter.h"
#include "corvasta/record.h"
#include "index/filter_columns.h"

namespace corvasta {

class ScanCache {
public:
    using EntryList = std::vector<const RecordEntry*>;

    // Every entry of `records` in key order.
    std::shared_ptr<const EntryList> entries(const RecordMap& records) const;
    // A filter answered from columns over `list` (made by entries()), or nothing.
    std::optional<RowFilter> row_filter(const MetadataFilter& filter, const EntryList& list) const {
        return columns_.compile(filter, list);
    }

    // Records were added or removed: the list and its columns no longer hold.
    void records_changed() noexcept {
        entries_.reset();
        columns_.forget();
        ++generation_;
    }
    // Some record's metadata may change: the columns no longer hold.
    void metadata_changed() noexcept {
        columns_.forget();
        ++generation_;
    }
    // Counts the changes above: what was derived from the records' metadata at one count
    // holds as long as the count stays (it changes only with the database held exclusively).
    std::uint64_t generation() const noexcept { return generation_; }

private:
    mutable std::mutex mu_;
    mutable std::shared_ptr<const EntryList> entries_;
    mutable FilterColumns columns_;
    std::uint64_t generation_ = 0;
};

}  // namespace corvasta
