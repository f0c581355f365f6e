// Using the core library from C++ without Python: build a few records, store them in a
// snapshot file, read them back and rank them against a query.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "corvasta/metric.h"
#include "corvasta/snapshot.h"

using namespace corvasta;

int main(int argc, char** argv) {
    const std::string path = argc > 1 ? argv[1] : "/tmp/corvasta-core-demo.vdb";
    const std::vector<std::pair<std::string, DenseVector>> docs = {
        {"cats", {0.9f, 0.1f, 0.0f}}, {"dogs", {0.8f, 0.3f, 0.1f}},
        {"cars", {0.0f, 0.2f, 0.9f}}, {"bikes", {0.1f, 0.1f, 0.8f}}};
    RecordMap records;
    for (const auto& [id, vec] : docs) {
        Record r;
        r.id = id;
        r.vector = vec;
        r.metadata["topic"] = MetadataValue::string(vec[0] > 0.5f ? "animals" : "vehicles");
        records.emplace(r.key(), std::move(r));
    }
    if (Status st = write_snapshot_file(path, 3, DistanceMetric::Kind::Cosine, records); !st.ok()) {
        std::fprintf(stderr, "%s\n", st.error().to_string().c_str());
        return 1;
    }
    auto snap = read_snapshot_file(path);
    if (!snap.ok()) {
        std::fprintf(stderr, "%s\n", snap.error().to_string().c_str());
        return 1;
    }
    std::printf("read %zu records of dimension %llu (%s) from %s\n", snap->records.size(),
                static_cast<unsigned long long>(snap->dimension),
                std::string(snap->metric.name()).c_str(), path.c_str());
    const DenseVector query = {0.85f, 0.2f, 0.05f};
    std::vector<std::pair<float, std::string>> ranked;
    for (const auto& [key, r] : snap->records) ranked.emplace_back(snap->metric.score(query, r.vector), r.id);
    std::sort(ranked.begin(), ranked.end(), [](auto& a, auto& b) { return a.first > b.first; });
    std::printf("query [0.85, 0.2, 0.05], kernels: %s\n", std::string(simd_capability_name()).c_str());
    for (const auto& [score, id] : ranked) std::printf("  %-6s %.4f\n", id.c_str(), score);
    return 0;
}
