// Using the core library from C++ without Python: create a database, write a few records,
// search them with and without a filter, reopen the file and read a record back.
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "corvasta/database.h"

using namespace corvasta;

namespace {

// Returns the exit code, so main can report an error and leave in one statement.
int fail(const CorvastaError& e) {
    std::fprintf(stderr, "error: %s\n", e.to_string().c_str());
    return 1;
}

// The heading shows whether the approximate index or an exact scan answered, and how many records
// were considered, which helps when comparing the two queries.
void print_results(const char* title, const SearchOutcome& out) {
    std::printf("%s (%s, %llu considered)\n", title, out.used_ann ? "approximate" : "exact",
                static_cast<unsigned long long>(out.considered_count));
    for (const auto& r : out.results) std::printf("  %-6s %.4f\n", r.id.c_str(), r.score);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/tmp/corvasta-core-demo/demo.vdb";
    // Removes the whole parent directory, not just the file, so creation starts from nothing. With
    // the default path that is /tmp/corvasta-core-demo.
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
    {
        // The dimension 3 is fixed here and holds for the stored vectors and the query alike.
        auto created = Database::create_with_metric(path, 3, DistanceMetric::Kind::Cosine);
        if (!created.ok()) return fail(created.error());
        Database& db = **created;
        const std::vector<std::pair<std::string, DenseVector>> docs = {
            {"cats", {0.9f, 0.1f, 0.0f}}, {"dogs", {0.8f, 0.3f, 0.1f}},
            {"cars", {0.0f, 0.2f, 0.9f}}, {"bikes", {0.1f, 0.1f, 0.8f}}};
        for (const auto& [id, vec] : docs) {
            Record r;
            r.id = id;
            r.vector = vec;
            // The first component decides the topic: cats (0.9) and dogs (0.8) become animals,
            // cars (0.0) and bikes (0.1) vehicles.
            r.metadata["topic"] = MetadataValue::string(vec[0] > 0.5f ? "animals" : "vehicles");
            if (Status st = db.insert_record(std::move(r)); !st.ok()) return fail(st.error());
        }

        const DenseVector query = {0.85f, 0.2f, 0.05f};
        HybridSearchOptions options;
        options.k = 3;
        auto all = db.hybrid_search_all_namespaces_with_stats(&query, nullptr, options);
        if (!all.ok()) return fail(all.error());
        print_results("query [0.85, 0.2, 0.05], k = 3", *all);

        // The options are reused, so k is still 3, but two records match the filter and at most
        // two can come back.
        options.filter = MetadataFilter::eq("topic", MetadataValue::string("vehicles"));
        auto vehicles = db.hybrid_search_all_namespaces_with_stats(&query, nullptr, options);
        if (!vehicles.ok()) return fail(vehicles.error());
        print_results("the same query, topic = vehicles", *vehicles);

        if (Status st = db.close(); !st.ok()) return fail(st.error());  // snapshot written, lock released
    }

    auto reopened = Database::open(path);
    if (!reopened.ok()) return fail(reopened.error());
    // The records were inserted without setting a namespace, which puts them in the empty one.
    const std::optional<Record> cats = (*reopened)->get_in_namespace("", "cats");
    if (!cats) return fail(CorvastaError::invalid_format("the record cats is missing"));
    // The temporary string holding the metric name lives until printf returns, so its c_str()
    // stays valid for the call.
    std::printf("reopened %s: %zu records of dimension %llu (%s); cats = [%.1f, %.1f, %.1f]\n", path.c_str(),
                (*reopened)->len(), static_cast<unsigned long long>((*reopened)->dimension()),
                std::string((*reopened)->metric().name()).c_str(), cats->vector[0], cats->vector[1],
                cats->vector[2]);
    return 0;
}
