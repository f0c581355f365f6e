#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace corvasta::fuzz {
namespace {

class ScratchDir {
public:
    ScratchDir() {
        std::string tmpl = (std::filesystem::temp_directory_path() / "corvasta-fuzz-XXXXXX").string();
        if (!::mkdtemp(tmpl.data())) fail("cannot create a scratch directory");
        path_ = tmpl;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

const std::string& scratch_dir() {
    static ScratchDir dir;
    return dir.path();
}

void fail(const char* what) {
    std::fprintf(stderr, "fuzz: %s\n", what);
    std::abort();
}

void write_file(const std::string& path, const std::uint8_t* data, std::size_t size) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) fail("cannot open an input file for writing");
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) fail("cannot write an input file");
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void write_file(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    write_file(path, bytes.data(), bytes.size());
}

std::vector<std::uint8_t> read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) fail("cannot read a file");
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::unique_ptr<Held> hold(std::vector<Record> records, std::size_t dimension) {
    auto held = std::make_unique<Held>(dimension);
    for (Record& r : records) {
        DenseVector v = std::move(r.vector);
        RecordKey key{r.ns, r.id};
        auto it = held->records.insert_or_assign(std::move(key), StoredRecord(std::move(r))).first;
        held->arena.set(&*it, v);
    }
    return held;
}

std::vector<Record> small_record_list() {
    std::vector<Record> records;
    const auto add = [&](Record r) { records.push_back(std::move(r)); };
    Record a;
    a.id = "a";
    a.vector = {1.0f, 0.0f, -2.5f};
    a.vectors = {{"title", {0.5f, 0.25f, 0.125f}}};
    a.sparse = {{"alpha", 1.5f}, {"beta", 0.5f}};
    a.multi_vectors = {{"tokens", {{1.0f, 2.0f}, {3.0f, 4.0f}}}};
    MetadataMap inner;
    inner.emplace("n", MetadataValue::integer(-7));
    inner.emplace("ok", MetadataValue::boolean(true));
    a.metadata.emplace("colour", MetadataValue::string("red"));
    a.metadata.emplace("price", MetadataValue::floating(9.5));
    a.metadata.emplace("tags", MetadataValue::list({MetadataValue::string("x"), MetadataValue::null()}));
    a.metadata.emplace("more", MetadataValue::map(std::move(inner)));
    a.expires_at = 4102444800.0;
    add(std::move(a));

    Record b;
    b.id = "b";
    b.vector = {0.0f, 1.0f, 0.0f};
    b.sparse = {{"beta", 2.0f}};
    b.metadata.emplace("colour", MetadataValue::string("blue"));
    b.metadata.emplace("price", MetadataValue::integer(3));
    add(std::move(b));

    Record c;
    c.ns = "other";
    c.id = "c";
    c.vector = {0.25f, 0.25f, 0.25f};
    c.metadata.emplace("colour", MetadataValue::string("red"));
    add(std::move(c));
    return records;
}

std::vector<Record> ann_record_list() {
    std::vector<Record> records;
    const auto add = [&](std::string ns, std::size_t i) {
        Record r;
        r.ns = std::move(ns);
        r.id = "p" + std::to_string(i);
        for (std::size_t d = 0; d < kAnnDimension; ++d) {
            r.vector.push_back(static_cast<float>((i * 7 + d * 3) % 11) - 5.0f);
        }
        records.push_back(std::move(r));
    };
    for (std::size_t i = 0; i < 32; ++i) add("a", i);
    for (std::size_t i = 0; i < 32; ++i) add("", 100 + i);
    return records;
}

TwoParts split_two(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return {data, 0, data, 0};
    std::uint32_t len;
    std::memcpy(&len, data, 4);
    const std::size_t rest = size - 4;
    const std::size_t first = len < rest ? len : rest;
    return {data + 4, first, data + 4 + first, rest - first};
}

std::vector<std::uint8_t> join_two(const std::vector<std::uint8_t>& first, const std::vector<std::uint8_t>& second) {
    std::vector<std::uint8_t> out(4);
    const auto len = static_cast<std::uint32_t>(first.size());
    std::memcpy(out.data(), &len, 4);
    out.insert(out.end(), first.begin(), first.end());
    out.insert(out.end(), second.begin(), second.end());
    return out;
}

}  // namespace corvasta::fuzz
