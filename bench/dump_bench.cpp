// The HNSW graph dump and load against writing and reading the same bytes with plain system
// calls. Driven by bench/dump_bench.py, which runs a peer library's save and load beside it:
//   dump_bench build <dir> <points> <dimension> [threads]
//       clustered random vectors (fixed seed) into <dir>/vectors.f32, a graph of them
//       (m 16, ef_construction 200) dumped as <dir>/g.hnsw.{graph,data}
//   dump_bench time <dir> <rounds>
//       per round, alternately: Graph::load of <dir>/g (taking the file checksums, as an open
//       does), read(2) of the same files through one 4 MiB buffer, Graph::dump of the loaded graph to
//       <dir>/out followed by fsync of both files (and, as the others, into files of its own), write(2) + fsync of the same bytes, and the
//       dump alone (into the page cache). One line
//       per measure: "<name> <median s> <min s> <max s>".
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "base/thread_pool.h"
#include "index/hnsw_graph.h"

using namespace corvasta;

namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "dump_bench: %s\n", what.c_str());
    std::exit(1);
}

void check(const Status& s, const char* what) {
    if (!s.ok()) die(std::string(what) + ": " + s.error().to_string());
}

std::vector<std::string> dump_files(const std::string& dir, const std::string& name) {
    return {dir + "/" + name + ".hnsw.graph", dir + "/" + name + ".hnsw.data"};
}

std::vector<char> read_all(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) die("cannot open " + path);
    const off_t size = ::lseek(fd, 0, SEEK_END);
    std::vector<char> out(static_cast<std::size_t>(size));
    std::size_t at = 0;
    while (at < out.size()) {
        const ssize_t got = ::pread(fd, out.data() + at, out.size() - at, static_cast<off_t>(at));
        if (got <= 0) die("cannot read " + path);
        at += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return out;
}

// Reads the file through one reused 4 MiB buffer, as cat to /dev/null does; returns its size.
std::size_t read_through(const std::string& path) {
    static std::vector<char> block(std::size_t{4} << 20);
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0) die("cannot open " + path);
    std::size_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd, block.data(), block.size());
        if (got < 0) die("cannot read " + path);
        if (got == 0) break;
        total += static_cast<std::size_t>(got);
    }
    ::close(fd);
    return total;
}

void write_synced(const std::string& path, const char* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) die("cannot create " + path);
    std::size_t at = 0;
    while (at < size) {
        const ssize_t put = ::write(fd, data + at, size - at);
        if (put <= 0) die("cannot write " + path);
        at += static_cast<std::size_t>(put);
    }
    if (::fsync(fd) != 0) die("cannot sync " + path);
    ::close(fd);
}

void sync_path(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY);
    if (fd < 0 || ::fsync(fd) != 0) die("cannot sync " + path);
    ::close(fd);
}

int build(const std::string& dir, std::size_t n, std::size_t dim, std::size_t threads) {
    std::mt19937_64 rng(7);
    std::normal_distribution<float> normal(0.0f, 1.0f);
    const std::size_t clusters = 1000;
    std::vector<float> centres(clusters * dim);
    for (float& c : centres) c = normal(rng);
    std::vector<float> values(n * dim);
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t c = rng() % clusters;
        for (std::size_t j = 0; j < dim; ++j) values[i * dim + j] = centres[c * dim + j] + 0.35f * normal(rng);
    }
    write_synced(dir + "/vectors.f32", reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
    hnsw::GraphParams params;
    params.max_connections = 16;
    params.ef_construction = 200;
    params.capacity = n;
    params.space = hnsw::Space::L2;
    auto graph = hnsw::Graph::create(params);
    if (!graph.ok()) die(graph.error().to_string());
    std::vector<std::span<const float>> rows(n);
    for (std::size_t i = 0; i < n; ++i) rows[i] = {values.data() + i * dim, dim};
    ThreadPool pool(threads);
    const auto t0 = Clock::now();
    check((*graph)->add_parallel(rows, pool), "build");
    std::printf("built %zu x %zu in %.1f s\n", n, dim, seconds_since(t0));
    check((*graph)->dump(dir, "g"), "dump");
    return 0;
}

struct Measure {
    const char* name;
    std::vector<double> times;
};

int time_rounds(const std::string& dir, int rounds) {
    const auto in = dump_files(dir, "g");
    // Each measure writes files of its own name, removed first: a rewrite of a file whose
    // last contents are still being written back would make it wait for them.
    const auto out = dump_files(dir, "out");
    const auto raw = dump_files(dir, "raw");
    const auto alone = dump_files(dir, "alone");
    const auto remove_all = [](const std::vector<std::string>& files) {
        for (const auto& f : files) ::unlink(f.c_str());
    };
    std::vector<Measure> m = {{"load", {}}, {"read", {}}, {"dump_fsync", {}}, {"write_fsync", {}}, {"dump", {}}};
    // A first load warms the page cache and the allocator.
    auto graph = hnsw::Graph::load(dir, "g", hnsw::Space::L2);
    if (!graph.ok()) die(graph.error().to_string());
    for (int r = 0; r < rounds; ++r) {
        {
            graph = Result<std::unique_ptr<hnsw::Graph>>(nullptr);
            hnsw::Graph::FileSums sums;
            const auto t0 = Clock::now();
            graph = hnsw::Graph::load(dir, "g", hnsw::Space::L2, &sums);
            m[0].times.push_back(seconds_since(t0));
            if (!graph.ok()) die(graph.error().to_string());
        }
        {
            const auto t0 = Clock::now();
            std::size_t bytes = 0;
            for (const auto& f : in) bytes += read_through(f);
            m[1].times.push_back(seconds_since(t0));
            if (bytes == 0) die("empty dump");
        }
        {
            remove_all(out);
            const auto t0 = Clock::now();
            check((*graph)->dump(dir, "out"), "dump");
            for (const auto& f : out) sync_path(f);
            m[2].times.push_back(seconds_since(t0));
        }
        {
            remove_all(alone);
            const auto t0 = Clock::now();
            check((*graph)->dump(dir, "alone"), "dump");
            m[4].times.push_back(seconds_since(t0));
        }
        {
            std::vector<std::vector<char>> bytes;
            for (const auto& f : in) bytes.push_back(read_all(f));
            remove_all(raw);
            const auto t0 = Clock::now();
            for (std::size_t i = 0; i < raw.size(); ++i) write_synced(raw[i], bytes[i].data(), bytes[i].size());
            m[3].times.push_back(seconds_since(t0));
        }
    }
    for (auto& [name, times] : m) {
        std::sort(times.begin(), times.end());
        std::printf("%s %.4f %.4f %.4f\n", name, times[times.size() / 2], times.front(), times.back());
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() >= 4 && args[0] == "build") {
        return build(args[1], std::stoul(args[2]), std::stoul(args[3]), args.size() > 4 ? std::stoul(args[4]) : 2);
    }
    if (args.size() == 3 && args[0] == "time") return time_rounds(args[1], std::stoi(args[2]));
    std::fprintf(stderr, "usage: dump_bench build <dir> <points> <dimension> [threads] | time <dir> <rounds>\n");
    return 2;
}
