// Backup and restore of a database against copying its files with cp:
//   backup_bench [records] [dimension] [repetitions] [ef_construction]
// The database (default 1,000,000 x 128, M = 16) is loaded with bulk_ingest_array, closed and
// reopened, so its graph dumps, manifest and payload-index definitions lie beside it as a
// backup copies them. Each repetition times, alternately:
//   - cp of those files into a fresh directory, and cp followed by sync of the copies
//     (backup and restore force every file they write to stable storage; cp does not);
//   - Database::backup into a fresh directory;
//   - Database::restore of that backup under the same file name (the graphs load from the
//     copies), against cp of the backup's files followed by Database::open of the copy.
// Medians are printed with the ratios. A lower ef_construction (default 40) only makes the
// set-up quicker: the files have the same layout and nearly the same size.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "corvasta/database.h"

using namespace corvasta;
namespace stdfs = std::filesystem;

namespace {

double seconds_since(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "failed: %s\n", command.c_str());
        std::exit(1);
    }
}

// The files a backup copies: the snapshot, the manifest, the dumps, the index definitions.
std::string files_of(const std::string& dir, const std::string& file) {
    std::string list;
    for (const auto& e : stdfs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        if (name == file || name == file + ".ann" || name == file + ".pidx" || name.rfind(file + ".ann.", 0) == 0) {
            list += " '" + e.path().string() + "'";
        }
    }
    return list;
}

double copy_with_cp(const std::string& files, const std::string& to, bool sync) {
    stdfs::remove_all(to);
    stdfs::create_directories(to);
    const auto t0 = std::chrono::steady_clock::now();
    run("cp" + files + " '" + to + "'");
    if (sync) run("sync '" + to + "'/*");
    return seconds_since(t0);
}

std::uint64_t dir_bytes(const std::string& dir) {
    std::uint64_t total = 0;
    for (const auto& e : stdfs::directory_iterator(dir)) total += e.file_size();
    return total;
}

}  // namespace

int main(int argc, char** argv) {
    const std::size_t n = argc > 1 ? std::stoul(argv[1]) : 1000000;
    const std::size_t dim = argc > 2 ? std::stoul(argv[2]) : 128;
    const int reps = argc > 3 ? std::stoi(argv[3]) : 3;
    const std::uint64_t ef_construction = argc > 4 ? std::stoul(argv[4]) : 40;
    const std::string root = stdfs::temp_directory_path() / ("corvasta-backup-bench-" + std::to_string(::getpid()));
    const std::string src = root + "/src", path = src + "/db.vdb";
    stdfs::create_directories(src);

    {
        auto db = std::move(Database::create(path, dim)).value();
        std::mt19937 rng(7);
        std::normal_distribution<float> nd;
        std::vector<std::string> ids(n);
        std::vector<float> flat(n * dim);
        std::vector<MetadataMap> meta(n);
        for (std::size_t i = 0; i < n; ++i) {
            ids[i] = "r" + std::to_string(i);
            meta[i]["cat"] = MetadataValue::integer(static_cast<std::int64_t>(i % 10));
        }
        for (auto& x : flat) x = nd(rng);
        IndexConfig cfg;
        cfg.ef_construction = ef_construction;
        const auto t0 = std::chrono::steady_clock::now();
        auto loaded = db->bulk_ingest_array(std::move(ids), std::move(flat), dim, std::move(meta), std::nullopt,
                                            10000, cfg);
        if (!loaded.ok() || !db->create_index("cat", PayloadIndexType::Numeric).ok() || !db->close().ok()) {
            std::fprintf(stderr, "set-up failed\n");
            return 1;
        }
        std::printf("set-up: %zu x %zu loaded and saved in %.1f s, %.0f MB of files\n", n, dim, seconds_since(t0),
                    static_cast<double>(dir_bytes(src)) / 1e6);
    }
    auto opened = Database::open(path);
    if (!opened.ok()) return 1;
    auto db = std::move(*opened);
    const std::string files = files_of(src, "db.vdb");

    std::vector<double> cp, cp_sync, backup, restore, cp_open, cp_sync_open;
    for (int r = 0; r < reps; ++r) {
        cp.push_back(copy_with_cp(files, root + "/cp", false));
        cp_sync.push_back(copy_with_cp(files, root + "/cp", true));

        stdfs::remove_all(root + "/bk");
        auto t0 = std::chrono::steady_clock::now();
        if (!db->backup(root + "/bk").ok()) return 1;
        backup.push_back(seconds_since(t0));

        stdfs::remove_all(root + "/rs");
        t0 = std::chrono::steady_clock::now();
        auto restored = Database::restore(root + "/bk", root + "/rs/db.vdb");
        restore.push_back(seconds_since(t0));
        if (!restored.ok() || !(*restored)->ann_loaded_from_disk()) return 1;
        restored->reset();  // released without a compaction, as the open below is

        const std::string copied = files_of(root + "/bk", "db.vdb");
        for (const bool sync : {false, true}) {
            const double copy = copy_with_cp(copied, root + "/rs2", sync);
            t0 = std::chrono::steady_clock::now();
            auto plain = Database::open(root + "/rs2/db.vdb");
            (sync ? cp_sync_open : cp_open).push_back(copy + seconds_since(t0));
            if (!plain.ok()) return 1;
        }
    }
    std::printf("files copied: %.0f MB\n", static_cast<double>(dir_bytes(root + "/bk")) / 1e6);
    std::printf("backup   %7.3f s | cp %7.3f s  ratio %.2f | cp+sync %7.3f s  ratio %.2f\n", median(backup),
                median(cp), median(backup) / median(cp), median(cp_sync), median(backup) / median(cp_sync));
    std::printf("restore  %7.3f s | cp+open %7.3f s  ratio %.2f | cp+sync+open %7.3f s  ratio %.2f\n",
                median(restore), median(cp_open), median(restore) / median(cp_open), median(cp_sync_open),
                median(restore) / median(cp_sync_open));
    db.reset();
    stdfs::remove_all(root);
    return 0;
}
