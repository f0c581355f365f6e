// A Store: one directory holding named databases (collections). The collection N is the
// database file N.vdb in the store's root with its sidecars beside it; the store keeps only
// the root's path, and every collection it opens is an ordinary, independent Database handle
// with its own file lock.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "corvasta/database.h"
#include "corvasta/error.h"

namespace corvasta {

class Store {
public:
    // The store at `root`, creating the directory and its missing ancestors when nothing
    // exists there. An empty root or one holding a NUL byte is refused.
    static Result<Store> open(const std::string& root);

    const std::string& root() const noexcept { return root_; }

    // The names of every collection (entries named <name>.vdb), sorted byte-wise. Entries
    // whose names are not valid UTF-8 are passed over.
    Result<std::vector<std::string>> collections() const;

    // Every operation taking a name refuses an empty one and one holding '/' or a NUL byte:
    // a collection never reaches outside the root.
    //
    // Opens an existing collection for writing (exclusive lock, one attempt).
    Result<std::unique_ptr<Database>> open_collection(std::string_view name) const;
    // Opens an existing collection read-only (shared lock, one attempt).
    Result<std::unique_ptr<Database>> open_collection_read_only(std::string_view name) const;
    // Creates a new cosine collection; refused when anything exists under the name, also
    // when another process created it while this one waited for nothing but the lock.
    Result<std::unique_ptr<Database>> create_collection(std::string_view name, std::uint64_t dimension) const;
    // Opens the collection when it exists (its stored dimension must equal `dimension`),
    // else creates it; the choice is made under the collection's lock.
    Result<std::unique_ptr<Database>> open_or_create_collection(std::string_view name,
                                                                std::uint64_t dimension) const;
    // Removes a collection's snapshot, log and every sidecar of its own (the lock file stays),
    // under its exclusive lock: a collection open anywhere is refused with LockContention.
    // False when there is no such collection.
    Result<bool> drop_collection(std::string_view name) const;

    // The path of the database file of collection `name` (not checked).
    std::string collection_path(std::string_view name) const;

private:
    explicit Store(std::string root) : root_(std::move(root)) {}

    std::string root_;
};

}  // namespace corvasta
