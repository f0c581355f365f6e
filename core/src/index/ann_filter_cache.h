// What the filtered queries of one approximate index keep between them: the records of the
// planner's sample points, and filter columns over every segment's points by point id.
//
// Both are derived from the records' metadata and from the index's points, so they hold for
// one Signature only: a write to the database, or a change of the index's points (appends,
// tombstones, their removal), makes the next query start from an empty state. Queries share
// an index on several threads: the state is handed out as a shared snapshot, and its columns
// are made under the column caches' own mutexes.
//
// The columns of the points cost a pass over the whole index, paid by the query that makes
// them: they are made only once the queries of one signature have done as many admission
// tests from record metadata as that pass costs (see tuning::kPointColumnsAfterTests), so a
// database that is written between its queries never pays for columns it would not use.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "corvasta/record.h"
#include "index/filter_columns.h"

namespace corvasta {

class AnnFilterCache {
public:
    struct Signature {
        std::uint64_t generation = 0;  // the scan cache's count of record and metadata changes
        std::uint64_t points = 0;
        std::uint64_t tombstoned = 0;
        std::uint64_t segments = 0;
        std::uint64_t pending = 0;
        friend bool operator==(const Signature&, const Signature&) = default;
    };

    struct State {
        Signature signature;
        // The live records at the sample positions, in sample order.
        std::vector<const RecordEntry*> sample;
        bool sample_made = false;
        FilterColumns sample_columns;
        // Per segment: its points' records by point id, null for a tombstoned point (whose
        // record may be gone), and the columns over that list.
        std::vector<std::vector<const RecordEntry*>> rows;
        std::vector<std::unique_ptr<FilterColumns>> columns;
        // Admission tests done from record metadata by the walks of this signature.
        std::atomic<std::uint64_t> record_tests{0};
        std::mutex mu;  // guards `sample`, `sample_made` and `rows` while they are made
    };

    AnnFilterCache() = default;
    // A copied or moved index starts without a state: its points are its own from then on.
    AnnFilterCache(const AnnFilterCache&) noexcept {}
    AnnFilterCache& operator=(const AnnFilterCache&) noexcept {
        reset();
        return *this;
    }

    // The state of `signature`, made empty when the kept one is of another.
    std::shared_ptr<State> state(const Signature& signature) const {
        std::lock_guard<std::mutex> lk(mu_);
        if (!state_ || !(state_->signature == signature)) {
            state_ = std::make_shared<State>();
            state_->signature = signature;
        }
        return state_;
    }
    void reset() noexcept {
        std::lock_guard<std::mutex> lk(mu_);
        state_.reset();
    }

private:
    mutable std::mutex mu_;
    mutable std::shared_ptr<State> state_;
};

}  // namespace corvasta
