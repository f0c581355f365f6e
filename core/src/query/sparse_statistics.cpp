// Corpus statistics given to a search: their checks, and the sum of several databases' own.
#include <cmath>
#include <cstdio>

#include "base/exact_sum.h"
#include "corvasta/search.h"

namespace corvasta {
namespace {

// Seventeen significant digits tell any two doubles apart, so the message shows the exact value
// that was refused. The longest such text is about 24 characters, well within 64.
std::string number_text(double x) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", x);
    return buf;
}

}  // namespace

std::optional<std::string> length_sum_part_problem(double x) {
    // NaN needs its own test because NaN < 0.0 is false.
    if (std::isnan(x) || x < 0.0) return "is not a length sum (it must not be negative or NaN)";
    // The probe starts empty, so x is judged by itself, through the same add_part() that
    // merge_sparse_statistics() sums with.
    ExactFloatSum probe;
    if (!probe.add_part(x)) return "is not a part of a length sum (a whole multiple of 2^-149 below 2^200)";
    return std::nullopt;
}

std::optional<std::string> sparse_statistics_problem(const SparseStatistics& stats, const SparseVector* query) {
    for (std::size_t i = 0; i < stats.length_sum.size(); ++i) {
        const double x = stats.length_sum[i];
        if (auto problem = length_sum_part_problem(x)) {
            return "sparse_statistics['length_sum'][" + std::to_string(i) + "] = " + number_text(x) + " " + *problem;
        }
    }
    // A null query leaves only the length sums to check. With a query, each term must merely be
    // present: an entry of 0 passes.
    if (query) {
        for (const auto& [term, weight] : *query) {
            if (!stats.document_frequencies.contains(term)) {
                return "sparse_statistics['document_frequencies'] has no entry for the query term '" + term + "'";
            }
        }
    }
    return std::nullopt;
}

Result<SparseStatistics> merge_sparse_statistics(const std::vector<SparseStatistics>& parts) {
    SparseStatistics out;
    ExactFloatSum total;
    const auto too_large = [](std::size_t i, const std::string& what) {
        return CorvastaError::invalid_format("the total exceeds a 64-bit count")
            .with_context("[" + std::to_string(i) + "]" + what);
    };
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const SparseStatistics& p = parts[i];
        // On overflow `out` already holds the wrapped value, but the early return drops it, so no
        // partial total reaches the caller.
        if (__builtin_add_overflow(out.documents, p.documents, &out.documents)) return too_large(i, "['documents']");
        for (std::size_t j = 0; j < p.length_sum.size(); ++j) {
            const double x = p.length_sum[j];
            if (auto problem = length_sum_part_problem(x)) {
                return CorvastaError::invalid_format("[" + std::to_string(i) + "]['length_sum'][" + std::to_string(j) +
                                                     "] = " + number_text(x) + " " + *problem);
            }
            total.add_part(x);
        }
        for (const auto& [term, df] : p.document_frequencies) {
            // operator[] starts a term at 0 when it is first seen: counts of 3 and 4 in two parts
            // give 7, and a part without the term adds nothing.
            std::uint64_t& sum = out.document_frequencies[term];
            if (__builtin_add_overflow(sum, df, &sum)) return too_large(i, "['document_frequencies']['" + term + "']");
        }
    }
    out.length_sum = total.parts();
    return out;
}

}  // namespace corvasta
