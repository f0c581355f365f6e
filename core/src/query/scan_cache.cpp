/*
 * Builds the entry list on first use and again when its size differs from the map's; snapshots
 * already handed out stay alive.
 */
#include "query/scan_cache.h"

namespace corvasta {

std::shared_ptr<const ScanCache::EntryList> ScanCache::entries(const RecordMap& records) const {
    std::lock_guard<std::mutex> lk(mu_);
    if (!entries_ || entries_->size() != records.size()) {
        auto list = std::make_shared<EntryList>();
        list->reserve(records.size());
        for (const auto& e : records) list->push_back(&e);
        entries_ = std::move(list);
    }
    return entries_;
}

}  // namespace corvasta
