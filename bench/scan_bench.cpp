// The exact-scan path of a search, from C++: filtered, truncated search over many records.
// Used to profile the scan without the Python layer in the way.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include "corvasta/database.h"

using namespace corvasta;

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
    const std::size_t dim = 384, truncate = 256;
    const std::string dir = std::filesystem::temp_directory_path() / ("corvasta-scan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto db = std::move(Database::create(dir + "/scan.vdb", dim)).value();
    (void)db->set_wal_sync_mode(WalSyncMode::on_flush());
    std::mt19937 rng(0);
    std::normal_distribution<float> nd;
    std::vector<Record> batch;
    for (std::size_t i = 0; i < n; ++i) {
        Record r;
        char id[16];
        std::snprintf(id, sizeof id, "r%06zu", i);
        r.id = id;
        r.vector.resize(dim);
        for (auto& x : r.vector) x = nd(rng);
        r.metadata["bucket"] = MetadataValue::integer(static_cast<std::int64_t>(rng() % 100));
        r.metadata["cat"] = MetadataValue::string("x");
        batch.push_back(std::move(r));
    }
    (void)db->insert_many(std::move(batch));
    DenseVector q(truncate);
    for (auto& x : q) x = nd(rng);
    HybridSearchOptions opt;
    opt.truncate_dim = truncate;
    opt.filter = MetadataFilter::lt("bucket", 50);
    const int reps = argc > 2 ? std::stoi(argv[2]) : 50;
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (int i = 0; i < reps; ++i) found += db->hybrid_search_all_namespaces_with_stats(&q, nullptr, opt)->results.size();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
    std::printf("%zu records, dim %zu truncated to %zu, filter passes ~50%%: %.2f ms per search (%zu)\n", n, dim,
                truncate, ms, found);
    db.reset();
    std::filesystem::remove_all(dir);
}
