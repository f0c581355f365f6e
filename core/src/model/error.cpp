/*
 * Builds errors and turns them into readable text. Each factory sets a kind and fills just the
 * fields that the text for that kind uses, so the wording is put together only when it is asked
 * for. Callers can put context in front as an error travels up, and the full string is that
 * context followed by the kind's text.
 */
#include "corvasta/error.h"

#include <cstring>
#include <string>

namespace corvasta {

CorvastaError CorvastaError::io(std::string text) {
    CorvastaError e(ErrorKind::Io);
    e.message_ = std::move(text);
    return e;
}

// Keeps the system's text for the code, not the number itself.
CorvastaError CorvastaError::io_errno(int err) { return io(std::strerror(err)); }

CorvastaError CorvastaError::unexpected_eof() { return io("failed to fill whole buffer"); }

CorvastaError CorvastaError::invalid_format(std::string message) {
    CorvastaError e(ErrorKind::InvalidFormat);
    e.message_ = std::move(message);
    return e;
}

CorvastaError CorvastaError::dimension_mismatch(std::uint64_t expected, std::uint64_t found) {
    CorvastaError e(ErrorKind::DimensionMismatch);
    e.expected_ = expected;
    e.found_ = found;
    return e;
}

CorvastaError CorvastaError::duplicate_id(std::string ns, std::string id) {
    CorvastaError e(ErrorKind::DuplicateId);
    e.ns_ = std::move(ns);
    e.id_ = std::move(id);
    return e;
}

CorvastaError CorvastaError::read_only() { return CorvastaError(ErrorKind::ReadOnly); }

CorvastaError CorvastaError::lock_contention(std::string message) {
    CorvastaError e(ErrorKind::LockContention);
    e.message_ = std::move(message);
    return e;
}

// Shares the InvalidFormat kind, so it prints as "invalid .vdb format: database is closed" and the
// kind alone cannot tell the two apart.
CorvastaError CorvastaError::closed() { return invalid_format("database is closed"); }

// Inserts at the front, so the outermost caller comes first: adding "a" and then "b" gives "b: a:
// " before the text. It moves out of the error it is called on.
CorvastaError CorvastaError::with_context(std::string_view where) && {
    context_.insert(0, std::string(where) + ": ");
    return std::move(*this);
}

std::string CorvastaError::to_string() const { return context_ + text(); }

std::string CorvastaError::text() const {
    switch (kind_) {
        case ErrorKind::Io:
            return "io error: " + message_;
        case ErrorKind::InvalidFormat:
            return "invalid .vdb format: " + message_;
        case ErrorKind::DimensionMismatch: {
            const std::string e = std::to_string(expected_);
            const std::string f = std::to_string(found_);
            return "vector dimension mismatch: expected " + e + ", found " + f +
                   ". If you changed embedding models, delete the existing .vdb file or use a "
                   "different path to create a new database with dimension " +
                   f;
        }
        case ErrorKind::DuplicateId:
            // An empty namespace is left out of the message.
            if (ns_.empty()) return "a record with id '" + id_ + "' already exists";
            return "a record with id '" + id_ + "' already exists in namespace '" + ns_ + "'";
        case ErrorKind::ReadOnly:
            return "database is opened in read-only mode";
        case ErrorKind::LockContention:
            return "lock contention: " + message_;
    }
    return "unknown error";
}

}  // namespace corvasta
