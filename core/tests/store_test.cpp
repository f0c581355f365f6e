// The collections of a store: listing, the name rules, and the locks under which they are
// created, opened and dropped.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "corvasta/store.h"
#include "storage/file_system.h"
#include "storage/fs.h"
#include "test_support.h"

namespace corvasta {
namespace {

using testing::error_text;
using testing::TempDir;

// Sorted because directory_iterator gives no fixed order: listings are compared with == and one is
// fed to std::set_difference, which needs sorted input. Subdirectories are named but not descended
// into.
std::vector<std::string> entries(const std::string& dir) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// Three bytes are no database, so this suits only checks that depend on a file's name or presence.
// An existing file at the path is truncated.
void touch(const std::string& path) { testing::write_file_bytes(path, {1, 2, 3}); }

// `dim` must be at least 1, since element 0 is written after the fill. rec("a", 1) holds {1, 0.5,
// 0.5}; the 0.5s keep rec("r0", 0) from being a zero vector, which has no direction to compare by
// cosine.
Record rec(const std::string& id, float x, std::size_t dim = 3) {
    Record r;
    r.id = id;
    r.vector.assign(dim, 0.5f);
    r.vector[0] = x;
    return r;
}

// Takes the value without looking at ok(), so it is for tests where opening the root is not what
// is being checked.
Store store_at(const std::string& root) { return std::move(Store::open(root)).value(); }

TEST(StoreTest, OpenCreatesMissingDirectoriesAndRefusesPathsThatNameNoDirectory) {
    TempDir dir;
    const std::string root = dir.file("a/b/c");
    auto store = Store::open(root);
    ASSERT_TRUE(store.ok()) << error_text(store);
    EXPECT_TRUE(std::filesystem::is_directory(root));
    EXPECT_EQ(store->root(), root);
    ASSERT_TRUE(store->collections().ok());
    EXPECT_TRUE(store->collections()->empty());

    // Opening a root that already has content must neither remove that content nor add files of
    // its own.
    touch(dir.file("a/b/c/keep.txt"));
    ASSERT_TRUE(Store::open(root).ok());
    EXPECT_EQ(entries(root), std::vector<std::string>{"keep.txt"});

    EXPECT_EQ(error_text(Store::open("")), "invalid .vdb format: store root is empty");
    // The explicit length 2 keeps the NUL in the string; built from the bare literal it would end
    // at once and be empty. A C call would see this path as plain "x", so the absence of "x" below
    // shows that the refusal came before any directory was made.
    EXPECT_EQ(error_text(Store::open(dir.file("x") + std::string("\0y", 2))),
              "invalid .vdb format: store root contains a NUL byte");
    EXPECT_FALSE(fs::exists(dir.file("x")));
}

TEST(StoreTest, CollectionsAreTheEntriesWithTheVdbExtensionSorted) {
    TempDir dir;
    // Only the last extension counts, and its case matters: "x.tar.vdb" is the collection "x.tar",
    // while "c.VDB" and "a.vdb.wal" are none. ".vdb" would leave an empty name and is passed over
    // too.
    for (const char* name : {"b.vdb", "a.vdb", "a.vdb.wal", "a.vdb.ann", "c.VDB", "x.tar.vdb", "notes.txt", ".vdb",
                             "nodot", "a.b.vdb"}) {
        touch(dir.file(name));
    }
    touch(dir.file("bad\xff.vdb"));  // not UTF-8: passed over
    std::filesystem::create_directory(dir.file("d.vdb"));  // the entry's type is not looked at
    auto names = store_at(dir.path()).collections();
    ASSERT_TRUE(names.ok());
    EXPECT_EQ(*names, (std::vector<std::string>{"a", "a.b", "b", "d", "x.tar"}));

    // A root that cannot be listed has to give an error, as an empty list would read as a store
    // without collections.
    EXPECT_FALSE(store_at(dir.file("a.vdb")).collections().ok());  // a file, not a directory
}

// Every operation taking a collection name.
std::vector<std::pair<std::string, std::function<Status(const Store&, const std::string&)>>> named_operations() {
    // Each lambda reduces its own result type to a Status so that one loop can run them all, and
    // the string labels the failure message. The dimension 3 is valid, so a refusal can come only
    // from the name.
    return {
        {"open_collection", [](const Store& s, const std::string& n) { return s.open_collection(n).status(); }},
        {"open_collection_read_only",
         [](const Store& s, const std::string& n) { return s.open_collection_read_only(n).status(); }},
        {"create_collection",
         [](const Store& s, const std::string& n) { return s.create_collection(n, 3).status(); }},
        {"open_or_create_collection",
         [](const Store& s, const std::string& n) { return s.open_or_create_collection(n, 3).status(); }},
        {"drop_collection", [](const Store& s, const std::string& n) { return s.drop_collection(n).status(); }},
    };
}

TEST(StoreTest, NamesThatWouldReachOutsideTheRootAreRefusedByEveryOperation) {
    TempDir dir;
    const std::string root = dir.file("store");
    const Store store = store_at(root);
    // A database beside the store that a name with a path in it would reach.
    const std::string outside = dir.file("important.vdb");
    // A real database, so that an operation following the path would find something to open or
    // drop instead of failing because nothing is there.
    ASSERT_TRUE(Database::create(outside, 3).ok());
    const auto before = entries(dir.path());
    // The names carry no extension because the store adds it: "../important" seen from "store"
    // would lead to important.vdb. The third name is that same file as an absolute path, and the
    // length 10 keeps the NUL inside the last one.
    const std::vector<std::string> names = {"", "../important", "/" + dir.file("important").substr(1), "a/b",
                                            "sub/", std::string("impo\0rtant", 10)};
    for (const auto& [op, run] : named_operations()) {
        for (const std::string& name : names) {
            EXPECT_EQ(error_text(run(store, name)), "invalid .vdb format: invalid collection name '" + name + "'")
                << op << " " << name;
        }
    }
    // Nothing beside the root may have changed, and the root itself must stay empty, without even
    // a lock file.
    EXPECT_EQ(entries(dir.path()), before);
    EXPECT_TRUE(entries(root).empty());
}

TEST(StoreTest, CreateOpenAndOpenOrCreate) {
    TempDir dir;
    const Store store = store_at(dir.path());
    {
        auto db = store.create_collection("docs", 3);
        ASSERT_TRUE(db.ok()) << error_text(db);
        // No metric was passed, so this pins the default of create_collection.
        EXPECT_EQ((*db)->metric().kind(), DistanceMetric::Kind::Cosine);
        EXPECT_EQ((*db)->path(), dir.file("docs.vdb"));
        ASSERT_TRUE((*db)->insert_record(rec("a", 1)).ok());
        ASSERT_TRUE((*db)->close().ok());
    }
    // Read after the close, so the comparison below shows that a refused create leaves the
    // existing file alone byte for byte.
    const auto bytes = testing::read_file_bytes(dir.file("docs.vdb"));
    EXPECT_EQ(error_text(store.create_collection("docs", 3)), "invalid .vdb format: collection 'docs' already exists");
    EXPECT_EQ(testing::read_file_bytes(dir.file("docs.vdb")), bytes);
    EXPECT_EQ(error_text(store.create_collection("new", 0)), "invalid .vdb format: dimension must be greater than zero");
    // The dimension is refused before the lock file is made, so a failed create leaves no trace in
    // the directory.
    EXPECT_FALSE(fs::exists(dir.file("new.vdb.lock")));

    // A missing collection: nothing is made, not even a lock file.
    for (const auto& open : {std::function([&] { return store.open_collection("none").status(); }),
                             std::function([&] { return store.open_collection_read_only("none").status(); })}) {
        EXPECT_EQ(error_text(open()), "invalid .vdb format: collection 'none' does not exist");
    }
    EXPECT_FALSE(fs::exists(dir.file("none.vdb.lock")));

    // An existing collection keeps its dimension: the error has the stored 3 as expected and the
    // requested 384 as found.
    auto mismatch = store.open_or_create_collection("docs", 384);
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().kind(), ErrorKind::DimensionMismatch);
    EXPECT_EQ(mismatch.error().expected(), 3u);
    EXPECT_EQ(mismatch.error().found(), 384u);
    // This also shows that the mismatch above let go of the lock, because a second handle is
    // refused even within one process.
    auto reopened = store.open_or_create_collection("docs", 3);
    ASSERT_TRUE(reopened.ok()) << error_text(reopened);
    // The one record is the "a" inserted at the start, so the collection was opened and not made
    // anew.
    EXPECT_EQ((*reopened)->len(), 1u);
    reopened->reset();

    auto made = store.open_or_create_collection("fresh", 5);
    ASSERT_TRUE(made.ok());
    EXPECT_EQ((*made)->dimension(), 5u);
    made->reset();
    auto names = store.collections();
    EXPECT_EQ(*names, (std::vector<std::string>{"docs", "fresh"}));
}

TEST(StoreTest, ACollectionHeldByAHandleCannotBeOpenedForWritingOrDropped) {
    TempDir dir;
    const Store store = store_at(dir.path());
    auto writer = store.create_collection("docs", 3);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE((*writer)->insert_record(rec("a", 1)).ok());
    const auto before = entries(dir.path());
    // All three calls run while the list is being built, with the writer still open. The lock
    // works between handles of one process, so no second process is needed here.
    for (const auto& result : {store.open_collection("docs").status(), store.open_collection_read_only("docs").status(),
                               store.drop_collection("docs").status()}) {
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), ErrorKind::LockContention) << error_text(result);
    }
    // A refused call must not add or remove files, sidecars and lock files included.
    EXPECT_EQ(entries(dir.path()), before);
    // close() gives up the lock although the handle object lives on to the end of the test; the
    // read-only open below depends on that.
    ASSERT_TRUE((*writer)->close().ok());

    // A reader holds it too: drop waits for nobody.
    auto reader = store.open_collection_read_only("docs");
    ASSERT_TRUE(reader.ok()) << error_text(reader);
    EXPECT_EQ(store.drop_collection("docs").error().kind(), ErrorKind::LockContention);
    // The refused drop left the reader's collection usable.
    EXPECT_EQ((*reader)->len(), 1u);
    reader->reset();
    EXPECT_TRUE(*store.drop_collection("docs"));
}

// A collection with every kind of sidecar on disk: graphs (global and per namespace, default
// and named vectors), sparse index, payload index, vector arena, quantizers, a log.
void fill_collection(Database& db) {
    std::vector<Record> rs;
    // Odd records go to namespace "n" and even ones to the default, 40 each, and the sparse terms
    // cycle through w0, w1 and w2.
    for (int i = 0; i < 80; ++i) {
        Record r = rec("r" + std::to_string(i), static_cast<float>(i));
        r.ns = i % 2 ? "n" : "";
        r.vectors["t"] = DenseVector{0.1f, static_cast<float>(i), 0.3f};
        r.sparse["w" + std::to_string(i % 3)] = 1.0f;
        r.metadata["tag"] = MetadataValue::string(i % 2 ? "a" : "b");
        r.multi_vectors["s"] = {DenseVector{1.0f, 0.0f, static_cast<float>(i)}};
        rs.push_back(std::move(r));
    }
    // A failed ASSERT_ leaves only this function, so the caller has to ask HasFatalFailure()
    // before it goes on.
    ASSERT_TRUE(db.insert_many(std::move(rs)).ok());
    ASSERT_TRUE(db.create_index("tag", PayloadIndexType::Keyword).ok());
    ASSERT_TRUE(db.enable_quantization(QuantizationConfig::scalar()).ok());
    ASSERT_TRUE(db.enable_multi_vector_quantization("s", 4).ok());
    ASSERT_TRUE(db.prepare_for_scan().ok());
    ASSERT_TRUE(db.flush().ok());
    ASSERT_TRUE(db.insert_record(rec("late", 2)).ok());  // stays in the log
}

TEST(StoreTest, DropRemovesTheCollectionsOwnFilesAndNoOtherCollections) {
    TempDir dir;
    const Store store = store_at(dir.path());
    // "a" is a prefix of the other collections' file names.
    for (const char* name : {"a", "a.b", "a.vdb.x", "a.vdb.ann.61.5f"}) {
        // The collection "a.vdb.x" lives in "a.vdb.x.vdb", which begins just like a sidecar of
        // "a". A drop that went by the prefix "a.vdb." alone would take it along.
        auto db = store.create_collection(name, 3);
        ASSERT_TRUE(db.ok()) << name;
        fill_collection(**db);
        if (::testing::Test::HasFatalFailure()) return;
        db->reset();  // dropped without a close: the log stays
    }
    // This and the next file stand for leftovers of unfinished writes. They count among the files
    // of "a" below, so the drop has to remove them as well.
    touch(dir.file("a.vdb.tmp"));
    touch(dir.file("a.vdb.quant~"));
    touch(dir.file("a.vdb.lock.intent"));  // as a writer that waited for the lock leaves it
    const auto before = entries(dir.path());
    std::vector<std::string> own;
    for (const std::string& e : before) {
        // rfind with position 0 can match only at the start, which makes it a starts-with test.
        const bool others = e.rfind("a.b.vdb", 0) == 0 || e.rfind("a.vdb.x.vdb", 0) == 0 ||
                            e.rfind("a.vdb.ann.61.5f.vdb", 0) == 0;
        // The two lock files are kept out of `own`, so the test expects them to survive the drop.
        if (!others && e != "a.vdb.lock" && e != "a.vdb.lock.intent") own.push_back(e);
    }
    // Guards against an empty success: a sidecar that was never written could not show that the
    // drop removes it.
    for (const char* must : {"a.vdb", "a.vdb.wal", "a.vdb.ann", "a.vdb.sparse", "a.vdb.pidx",
                             "a.vdb.col.vector", "a.vdb.quant", "a.vdb.mvquant.s",
                             "a.vdb.ann._._.hnsw.graph", "a.vdb.ann.-.74.hnsw.data"}) {
        EXPECT_NE(std::find(own.begin(), own.end(), must), own.end()) << must << " was not made";
    }

    auto dropped = store.drop_collection("a");
    ASSERT_TRUE(dropped.ok()) << error_text(dropped);
    EXPECT_TRUE(*dropped);
    std::vector<std::string> left;
    // set_difference needs both ranges sorted. `before` comes sorted from entries(), and `own` was
    // filled in that order.
    std::set_difference(before.begin(), before.end(), own.begin(), own.end(), std::back_inserter(left));
    EXPECT_EQ(entries(dir.path()), left);  // the lock files and the other collections' files
    EXPECT_EQ(*store.collections(), (std::vector<std::string>{"a.b", "a.vdb.ann.61.5f", "a.vdb.x"}));
    for (const char* name : {"a.b", "a.vdb.x", "a.vdb.ann.61.5f"}) {
        auto db = store.open_collection(name);
        ASSERT_TRUE(db.ok()) << name << ": " << error_text(db);
        // 81 is the 80 flushed records plus "late", which has to come back from the log.
        EXPECT_EQ((*db)->len(), 81u);
        EXPECT_TRUE((*db)->is_quantized()) << name;
    }

    // Dropping what is not there is no error but yields false, both for a collection already
    // dropped and for one that never existed. The latter must not gain a lock file from the
    // attempt.
    EXPECT_FALSE(*store.drop_collection("a"));
    EXPECT_FALSE(*store.drop_collection("never"));
    EXPECT_FALSE(fs::exists(dir.file("never.vdb.lock")));
}

TEST(StoreTest, AQuantizerNamedLikeACollectionIsNeverOneAndGoesWithItsDrop) {
    TempDir dir;
    const Store store = store_at(dir.path());
    {
        auto db = store.create_collection("a", 3);
        ASSERT_TRUE(db.ok()) << error_text(db);
        Record r = rec("r", 1);
        // The vector's name ends in the collection extension, so its quantizer file becomes
        // "a.vdb.mvquant.x.vdb", which by name alone would pass for a collection.
        r.multi_vectors["x.vdb"] = {DenseVector{1.0f, 0.0f, 0.5f}};
        ASSERT_TRUE((*db)->insert_record(std::move(r)).ok());
        ASSERT_TRUE((*db)->enable_multi_vector_quantization("x.vdb", 4).ok());
        ASSERT_TRUE((*db)->close().ok());
    }
    // A collection named like a quantizer of "a" stays one: its file holds a snapshot.
    ASSERT_TRUE(store.create_collection("a.vdb.mvquant.y", 3).ok());
    touch(dir.file("a.vdb.mvquant~y.vdb"));  // a quantizer file on its way
    ASSERT_TRUE(fs::exists(dir.file("a.vdb.mvquant.x.vdb")));
    // Neither the quantizer of "x.vdb" nor the file with the tilde may be listed, though both end
    // in ".vdb".
    EXPECT_EQ(*store.collections(), (std::vector<std::string>{"a", "a.vdb.mvquant.y"}));
    {
        auto db = store.open_collection("a");
        ASSERT_TRUE(db.ok()) << error_text(db);
        EXPECT_TRUE((*db)->is_multi_vector_quantized("x.vdb"));
    }

    ASSERT_TRUE(*store.drop_collection("a"));
    for (const std::string& e : entries(dir.path())) {
        // The prefix covers the other collection's database file together with its lock file and
        // sidecars. Of "a" only the lock file may remain.
        EXPECT_TRUE(e == "a.vdb.lock" || e.rfind("a.vdb.mvquant.y.vdb", 0) == 0) << e << " was left";
    }
    EXPECT_EQ(*store.collections(), std::vector<std::string>{"a.vdb.mvquant.y"});
}

TEST(StoreTest, DropOfAFileThatCannotBeRemovedIsAnError) {
    TempDir dir;
    const Store store = store_at(dir.path());
    // The returned handle dies at the end of this statement and frees the lock, so the drop below
    // fails on the unlink and not on contention.
    ASSERT_TRUE(store.create_collection("docs", 3).ok());
    // Only unlink is replaced, failing as the POSIX call does with -1 and errno; the other calls
    // keep the behaviour of the base class.
    struct RefusingFs : fs::FileSystem {
        int unlink(const char* path) override {
            errno = EACCES;
            (void)path;
            return -1;
        }
    } refusing;
    fs::FileSystem* previous = fs::install_file_system(&refusing);
    auto dropped = store.drop_collection("docs");
    // Put back before the first ASSERT_, which could leave the test with the global pointer still
    // aimed at the local `refusing`.
    fs::install_file_system(previous);
    ASSERT_FALSE(dropped.ok());
    EXPECT_EQ(dropped.error().kind(), ErrorKind::Io);
    // The database file is still in place, so the collection must go on being listed after the
    // failed drop.
    EXPECT_EQ(*store.collections(), std::vector<std::string>{"docs"});
}

// Creates the database at `target` the moment its lock file is opened, as another process
// that won the race between the existence check and the lock would have.
struct RacingFs : fs::FileSystem {
    std::string lock_file;
    // Empty once it has run, and open() then only passes calls through.
    std::function<void()> race;
    int open(const char* path, int flags, unsigned mode) override {
        // exchange empties `race` before calling it. The callback creates the same database and so
        // opens the same lock file through this object; with `race` still set it would call itself
        // without end.
        if (race && lock_file == path) std::exchange(race, nullptr)();
        return fs::FileSystem::open(path, flags, mode);
    }
};

TEST(StoreTest, ACollectionMadeByAnotherHandleWhileWaitingForTheLockIsNeverOverwritten) {
    using Make = std::function<Status(const Store&)>;
    // The third element is the expected error text, "" meaning success: create must refuse the
    // file that turned up, while open_or_create must open it.
    const std::vector<std::tuple<std::string, Make, std::string>> cases = {
        {"create_collection", [](const Store& s) { return s.create_collection("docs", 3).status(); },
         "invalid .vdb format: collection 'docs' already exists"},
        {"open_or_create_collection", [](const Store& s) { return s.open_or_create_collection("docs", 3).status(); },
         ""},
    };
    for (const auto& [name, make, error] : cases) {
        // A fresh directory for each case, since "docs" must not exist when the call starts.
        TempDir dir;
        const Store store = store_at(dir.path());
        RacingFs racing;
        racing.lock_file = dir.file("docs.vdb.lock");
        racing.race = [&] {
            auto other = Database::create(dir.file("docs.vdb"), 3);
            ASSERT_TRUE(other.ok());
            ASSERT_TRUE((*other)->insert_record(rec("theirs", 1)).ok());
            // The other handle has to free the lock here, because the call that was interrupted
            // goes on to take it.
            ASSERT_TRUE((*other)->close().ok());
        };
        fs::FileSystem* previous = fs::install_file_system(&racing);
        // Only the Status is kept. The handle dies inside the lambda, which frees the lock for the
        // open below.
        const Status made = make(store);
        fs::install_file_system(previous);
        EXPECT_EQ(error_text(made), error) << name;
        auto db = store.open_collection("docs");
        ASSERT_TRUE(db.ok()) << name;
        // Finding the other handle's record proves that its file was opened or left alone, not
        // replaced by an empty one.
        EXPECT_TRUE((*db)->get_in_namespace("", "theirs")) << name;
    }
}

}  // namespace
}  // namespace corvasta
