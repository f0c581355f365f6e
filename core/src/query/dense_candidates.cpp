#include "query/dense_candidates.h"

namespace corvasta {

std::optional<DenseCandidates> find_dense_candidates(const DbState&, const DenseVector&, std::uint64_t,
                                                     NamespaceScope, std::string_view) {
    // No approximate index exists yet: every dense search is an exact scan.
    return std::nullopt;
}

}  // namespace corvasta
