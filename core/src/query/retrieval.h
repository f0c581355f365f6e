// Fetching, listing, paging and counting records over one view of a database.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "corvasta/filter.h"
#include "corvasta/record.h"
#include "query/read_view.h"

namespace corvasta {

// A copy of a stored record with its default vector.
Record stored_record(const ReadView& db, const RecordEntry& e);
// The unexpired record under (ns, id), if any. Records are returned as copies with their vectors.
std::optional<Record> find_record(const ReadView& db, std::string_view ns, std::string_view id);
// Unexpired records of the scope matching `filter`, in key order, after skipping `offset`;
// limit 0 means no limit.
std::vector<Record> list_records(const ReadView& db, NamespaceScope ns, const MetadataFilter* filter,
                                 std::size_t limit, std::size_t offset);
// At most `page` records after `cursor` (namespace, NUL, id; without NUL an id of the
// default namespace), and the cursor of the next page when more follow.
std::vector<Record> page_records(const ReadView& db, NamespaceScope ns, const MetadataFilter* filter,
                                        std::size_t page, const std::optional<std::string>& cursor,
                                        std::optional<std::string>& next_cursor);
std::size_t count_records(const ReadView& db, NamespaceScope ns, const MetadataFilter* filter);
// Every namespace holding a record (expired ones included), in byte order.
std::vector<std::string> namespaces_of(const RecordMap& records);

}  // namespace corvasta
