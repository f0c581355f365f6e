// The exact-scan path of a search, from C++, to profile the scan without the Python layer:
//   scan_bench [records] [repetitions] [dim] [arena 0/1] [filter 0/1/2/3]
// Records are loaded with bulk_ingest_array; a search truncated by one component always
// scans exactly. With `arena` the scan reads the vector arena. Filters: 1, half the records
// pass a range filter; 2, a keyword filter selects 1% through a payload index; 3, the same
// keyword filter without the index.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>

#include <unistd.h>

#include "corvasta/database.h"

using namespace corvasta;

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 100000;
    const int reps = argc > 2 ? std::stoi(argv[2]) : 50;
    const std::size_t dim = argc > 3 ? std::stoul(argv[3]) : 128;
    const bool arena = argc > 4 && std::string(argv[4]) == "1";
    const int filter = argc > 5 ? std::stoi(argv[5]) : 0;
    const std::string dir = std::filesystem::temp_directory_path() / ("corvasta-scan-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    auto db = std::move(Database::create(dir + "/scan.vdb", dim)).value();
    std::mt19937 rng(0);
    std::normal_distribution<float> nd;
    std::vector<std::string> ids(n);
    std::vector<float> flat(n * dim);
    std::vector<MetadataMap> meta(n);
    for (std::size_t i = 0; i < n; ++i) {
        ids[i] = "r" + std::to_string(i);
        meta[i]["bucket"] = MetadataValue::integer(static_cast<std::int64_t>(rng() % 100));
        meta[i]["cat"] = MetadataValue::string("c" + std::to_string(rng() % 100));
    }
    for (auto& x : flat) x = nd(rng);
    IndexConfig cfg;
    cfg.m = 4;  // a small graph keeps the set-up quick; the scan does not use it
    cfg.ef_construction = 8;
    if (!db->bulk_ingest_array(ids, flat, dim, meta, std::nullopt, 100000, cfg).ok()) return 1;
    if (arena) (void)db->prepare_for_scan();
    else (void)db->delete_in_namespace("", "r0");  // leaves the arena stale: the scan reads the records
    DenseVector q(dim - 1);
    for (auto& x : q) x = nd(rng);
    HybridSearchOptions opt;
    opt.truncate_dim = dim - 1;
    if (filter == 1) opt.filter = MetadataFilter::lt("bucket", 50);
    if (filter == 2 || filter == 3) opt.filter = MetadataFilter::eq("cat", MetadataValue::string("c42"));
    if (filter == 2) (void)db->create_index("cat", PayloadIndexType::Keyword);
    if (filter == 4) opt.filter = MetadataFilter::eq("bucket", MetadataValue::integer(42));
    if (filter == 5) {
        opt.filter = MetadataFilter::in(
            "cat", {MetadataValue::string("c1"), MetadataValue::string("c2"), MetadataValue::string("c3")});
    }
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t found = 0;
    for (int i = 0; i < reps; ++i) found += db->hybrid_search_all_namespaces_with_stats(&q, nullptr, opt)->results.size();
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / reps;
    std::printf("%zu records, dim %zu, %s, %s: %.2f ms per search (%zu)\n", n, dim, arena ? "arena" : "records",
                filter == 0   ? "no filter"
                : filter == 1 ? "filter passes ~50%"
                : filter == 2 ? "indexed keyword filter passes 1%"
                : filter == 3 ? "keyword filter passes 1%"
                : filter == 4 ? "integer equality passes 1%"
                              : "In over three strings passes 3%",
                ms, found);
    db.reset();
    std::filesystem::remove_all(dir);
}
