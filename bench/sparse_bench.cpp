// The cost of one write carrying sparse terms as the database grows:
//   sparse_bench [repetitions] [records...]
// For each size (default 20,000 and 200,000) a database of that many records, each with eight
// terms drawn from a 5,000-term vocabulary, is bulk-ingested; then `repetitions` upserts of
// new records with eight terms each, and as many deletes of them, are timed one by one (the
// time of the ingest is shown too). The log is synced only at flush and the graphs are kept
// small, so the figures are those of the indexes, not of fsync or of the graph insertion.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <unistd.h>

#include "corvasta/database.h"

using namespace corvasta;

namespace {

constexpr std::size_t kDim = 8;
constexpr std::size_t kTerms = 8;
constexpr std::size_t kVocabulary = 5000;

Record make_record(const std::string& id, std::mt19937& rng) {
    std::normal_distribution<float> nd;
    std::uniform_real_distribution<float> weight(0.1f, 3.0f);
    // Skewed toward the first terms, as words are.
    std::geometric_distribution<std::size_t> term(0.002);
    Record r;
    r.id = id;
    r.vector.resize(kDim);
    for (auto& x : r.vector) x = nd(rng);
    while (r.sparse.size() < kTerms) r.sparse["t" + std::to_string(term(rng) % kVocabulary)] = weight(rng);
    return r;
}

double median_ms(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int reps = argc > 1 ? std::stoi(argv[1]) : 21;
    std::vector<std::size_t> sizes;
    for (int i = 2; i < argc; ++i) sizes.push_back(std::stoul(argv[i]));
    if (sizes.empty()) sizes = {20000, 200000};
    const std::string dir =
        std::filesystem::temp_directory_path() / ("corvasta-sparse-" + std::to_string(::getpid()));
    for (const std::size_t n : sizes) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        auto db = std::move(Database::create(dir + "/sparse.vdb", kDim)).value();
        std::mt19937 rng(static_cast<unsigned>(n));
        std::vector<Record> records;
        records.reserve(n);
        for (std::size_t i = 0; i < n; ++i) records.push_back(make_record("r" + std::to_string(i), rng));
        IndexConfig cfg;
        cfg.m = 4;
        cfg.ef_construction = 16;
        const auto ingest_start = std::chrono::steady_clock::now();
        if (!db->bulk_ingest_with_config(std::move(records), 100000, cfg).ok()) return 1;
        const double ingest_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - ingest_start).count();
        if (!db->set_wal_sync_mode(WalSyncMode::on_flush()).ok()) return 1;
        std::vector<double> upserts, deletes;
        for (int i = 0; i < reps; ++i) {
            Record r = make_record("new" + std::to_string(i), rng);
            const auto t0 = std::chrono::steady_clock::now();
            if (!db->upsert_record(std::move(r)).ok()) return 1;
            upserts.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        for (int i = 0; i < reps; ++i) {
            const auto t0 = std::chrono::steady_clock::now();
            if (!db->delete_in_namespace("", "new" + std::to_string(i)).ok()) return 1;
            deletes.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
        }
        std::printf("%zu records, %zu terms each: upsert %.3f ms, delete %.3f ms (medians of %d); bulk ingest %.2f s\n",
                    n, kTerms, median_ms(upserts), median_ms(deletes), reps, ingest_s);
        std::fflush(stdout);
        (void)db->close();
    }
    std::filesystem::remove_all(dir);
    return 0;
}
