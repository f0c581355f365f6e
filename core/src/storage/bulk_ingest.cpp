// Writing many records at once: validate everything, log once, refresh the indexes once.
#include "corvasta/database.h"
#include "storage/db_state.h"
#include "storage/write_path.h"

namespace corvasta {
namespace {

Result<std::size_t> write_many(Database& db, std::vector<Record> records, bool insert) {
    CV_TRY(db.check_writable());
    DbState& st = db.state();
    for (const Record& r : records) {
        CV_TRY(validate_record(st.dimension, r));
        // Existence is judged against the database before the call.
        if (insert && st.records.find(r.key_view()) != st.records.end()) {
            return CorvastaError::duplicate_id(r.ns, r.id);
        }
    }
    const std::size_t n = records.size();
    if (n == 0) return std::size_t{0};
    WalBatch batch;
    batch.reserve(n);
    for (Record& r : records) batch.push_back(WalUpsert{std::move(r)});
    CV_TRY(apply_wal_batch_deferred(st, std::move(batch)));
    return n;
}

}  // namespace

Result<std::size_t> Database::insert_many(std::vector<Record> records) {
    return write_many(*this, std::move(records), true);
}

Result<std::size_t> Database::upsert_many(std::vector<Record> records) {
    return write_many(*this, std::move(records), false);
}

}  // namespace corvasta
