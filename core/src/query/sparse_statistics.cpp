// Corpus statistics given to a search: their checks, and the sum of several databases' own.
#include <cmath>
#include <cstdio>

#include "base/exact_sum.h"
#include "corvasta/search.h"

namespace corvasta {
namespace {

std::string number_text(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

}  // namespace

std::optional<std::string> sparse_statistics_problem(const SparseStatistics& stats, const SparseVector* query) {
    for (std::size_t i = 0; i < stats.length_sum.size(); ++i) {
        const double x = stats.length_sum[i];
        const std::string at = "sparse_statistics['length_sum'][" + std::to_string(i) + "] = " + number_text(x);
        if (std::isnan(x) || x < 0.0) return at + " is not a length sum (it must not be negative or NaN)";
        ExactFloatSum probe;
        if (!probe.add_part(x)) {
            return at + " is not a part of a length sum (a whole multiple of 2^-149 below 2^200)";
        }
    }
    if (query) {
        for (const auto& [term, weight] : *query) {
            if (!stats.document_frequencies.contains(term)) {
                return "sparse_statistics['document_frequencies'] has no entry for the query term '" + term + "'";
            }
        }
    }
    return std::nullopt;
}

SparseStatistics merge_sparse_statistics(const std::vector<SparseStatistics>& parts) {
    SparseStatistics out;
    ExactFloatSum total;
    for (const SparseStatistics& p : parts) {
        out.documents += p.documents;
        for (const double x : p.length_sum) total.add_part(x);
        for (const auto& [term, df] : p.document_frequencies) out.document_frequencies[term] += df;
    }
    out.length_sum = total.parts();
    return out;
}

}  // namespace corvasta
