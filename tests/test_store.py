"""Stores of collections from Python: the directory, the listing, the life of a collection, the
lock and name rules, and what a drop removes."""

import os

import pytest

import corvasta
from corvasta import CorvastaError, CorvastaLockError
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")


def mismatch(expected, found):
    return (f"vector dimension mismatch: expected {expected}, found {found}. If you changed "
            "embedding models, delete the existing .vdb file or use a different path to create "
            f"a new database with dimension {found}")


@pytest.fixture
def root(tmp_path):
    return str(tmp_path / "store")


@pytest.fixture
def store(root):
    return corvasta.open_store(root)


def files_in(directory):
    """Each file of a directory with its bytes."""
    out = {}
    for name in os.listdir(directory):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = f.read()
    return out


def fill(db, n=40, dim=4, seed=0):
    """n records with a sidecar file of every kind: HNSW graphs, sparse terms, an indexed
    metadata field, the vector arena, dense and multi-vector quantization."""
    rng = np.random.default_rng(seed)
    db.create_index("g", "keyword")
    db.upsert_many([{"id": f"r{i}", "vector": rng.standard_normal(dim).astype(np.float32),
                     "metadata": {"g": i % 3}, "sparse": {f"t{i % 4}": 1.0}} for i in range(n - 1)])
    db.upsert_multi_vectors(f"r{n - 1}", [1] * dim, {"s": [[1, 0], [0, 1]]})
    db.enable_quantization("scalar")
    db.enable_multi_vector_quantization("s")
    db.prepare_for_scan()


# --- the directory --------------------------------------------------------------------------------

def test_open_store_creates_missing_directories_and_changes_nothing_that_exists(tmp_path):
    root = str(tmp_path / "a" / "b" / "c")
    store = corvasta.open_store(root)
    assert os.path.isdir(root) and store.root == root
    assert store.collections() == []
    store.create_collection("docs", 3).close()
    before = files_in(root)
    again = corvasta.open_store(root)
    assert again.collections() == ["docs"] and files_in(root) == before
    # close() does nothing: the store keeps working.
    assert again.close() is None
    assert again.collections() == ["docs"]


def test_the_root_and_repr_render_the_path_as_given(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    store = corvasta.open_store("data")
    assert store.root == "data" and repr(store) == "Store(root='data')"
    assert store.create_collection("docs", 2).path == os.path.join("data", "docs.vdb")


def test_collections_are_the_vdb_entries_by_name(root, store):
    for name in ("b.vdb", "a.vdb", "a.vdb.wal", "a.vdb.ann", "c.VDB", "x.tar.vdb", "notes.txt", ".vdb"):
        open(os.path.join(root, name), "wb").close()
    # A name that is not UTF-8 is passed over.
    open(os.path.join(os.fsencode(root), b"\xff.vdb"), "wb").close()
    assert store.collections() == ["a", "b", "x.tar"]


def test_a_store_on_a_regular_file_fails_when_it_is_used(tmp_path):
    path = tmp_path / "file"
    path.write_bytes(b"")
    store = corvasta.open_store(str(path))
    with pytest.raises(CorvastaError, match="io error"):
        store.collections()
    with pytest.raises(CorvastaError):
        store.create_collection("docs", 3)
    assert path.read_bytes() == b""


@pytest.mark.parametrize("call, error, text", [
    (lambda: corvasta.open_store("a\0b"), ValueError, "argument 'root': embedded null character"),
    (lambda: corvasta.open_store(b"data"), TypeError, "argument 'root': expected str or os.PathLike[str], got bytes"),
    (lambda: corvasta.open_store(""), CorvastaError, None),
])
def test_the_root_must_be_a_str_without_nul(tmp_path, monkeypatch, call, error, text):
    monkeypatch.chdir(tmp_path)
    with pytest.raises(error) as e:
        call()
    if text is not None:
        assert str(e.value) == text
    assert os.listdir(tmp_path) == []


# --- collections ----------------------------------------------------------------------------------

def test_a_collection_is_an_ordinary_database_in_the_root(root, store):
    db = store.create_collection("docs", 4)
    assert db.path == os.path.join(root, "docs.vdb")
    assert db.dimension == 4 and db.metric == "cosine" and not db.read_only
    fill(db)
    other = store.open_or_create_collection("other", 2)
    assert store.collections() == ["docs", "other"]
    # Each handle is independent: closing one leaves the other open.
    other.close()
    assert len(db) == 40
    db.close()
    with store.open_collection("docs") as again:
        assert len(again) == 40 and again.list_indexes() == [("g", "keyword")]
    readers = [store.open_collection_read_only("docs") for _ in range(2)]
    assert all(r.read_only and len(r) == 40 for r in readers)
    for r in readers:
        r.close()
    with store.open_or_create_collection("docs", 4) as again:
        assert len(again) == 40


def test_create_refuses_an_existing_name_and_leaves_its_file(root, store):
    db = store.create_collection("docs", 3)
    db.insert("a", [1, 0, 0])
    db.close()
    before = files_in(root)
    with pytest.raises(CorvastaError) as e:
        store.create_collection("docs", 5)
    assert type(e.value) is CorvastaError
    assert str(e.value) == "invalid .vdb format: collection 'docs' already exists"
    assert files_in(root) == before


@pytest.mark.parametrize("method", ["open_collection", "open_collection_read_only"])
def test_opening_a_missing_collection_fails_and_creates_nothing(root, store, method):
    with pytest.raises(CorvastaError) as e:
        getattr(store, method)("nope")
    assert str(e.value) == "invalid .vdb format: collection 'nope' does not exist"
    assert os.listdir(root) == []


def test_open_or_create_with_another_dimension_fails_and_leaves_the_collection_usable(store):
    db = store.open_or_create_collection("docs", 8)  # created
    db.insert("a", [1] * 8)
    db.close()
    with pytest.raises(CorvastaError) as e:
        store.open_or_create_collection("docs", 4)
    assert type(e.value) is CorvastaError and str(e.value) == mismatch(8, 4)
    # The lock was let go at once and the collection is as it was.
    with store.open_collection("docs") as again:
        assert again.dimension == 8 and again.get("a")["vector"] == [1.0] * 8


@pytest.mark.parametrize("dimension, error, text", [
    (-1, OverflowError, "argument 'dimension': can't convert negative int to unsigned"),
    (3.0, TypeError, "argument 'dimension': 'float' object cannot be interpreted as an integer"),
    (None, TypeError, "argument 'dimension': 'NoneType' object cannot be interpreted as an integer"),
    (0, CorvastaError, "invalid .vdb format: dimension must be greater than zero"),
])
@pytest.mark.parametrize("method", ["create_collection", "open_or_create_collection"])
def test_a_bad_dimension_creates_nothing(root, store, method, dimension, error, text):
    with pytest.raises(error) as e:
        getattr(store, method)("docs", dimension)
    assert str(e.value) == text
    assert os.listdir(root) == []


def test_drop_removes_the_collection_and_every_file_of_its_own(root, store):
    db = store.create_collection("docs", 4)
    fill(db)
    db.close()
    kinds = (".ann", ".sparse", ".pidx", ".col.vector", ".quant", ".mvquant.s", ".ann._._.hnsw.graph")
    assert all(os.path.exists(os.path.join(root, "docs.vdb" + k)) for k in kinds)
    assert store.drop_collection("docs") is True
    assert store.collections() == []
    assert os.listdir(root) == ["docs.vdb.lock"]
    assert store.drop_collection("docs") is False
    with pytest.raises(CorvastaError, match="does not exist"):
        store.open_collection("docs")
    # The name can be used again for a new, empty collection.
    with store.create_collection("docs", 2) as new:
        assert len(new) == 0 and new.list_indexes() == []


def owner(name, collections):
    """The collection a file belongs to: the longest whose file name the file's name begins with."""
    owners = [c for c in collections if name == f"{c}.vdb" or name.startswith(f"{c}.vdb.")]
    return max(owners, key=len)


def test_drop_leaves_the_files_of_collections_whose_names_extend_the_dropped_one(root, store):
    names = ["a", "a.b", "a.vdb.x", "a.vdb.ann", "a.vdb.mvquant.s"]
    for i, name in enumerate(names):
        with store.create_collection(name, 4) as db:
            fill(db, seed=i)
    before = files_in(root)
    assert sorted(store.collections()) == sorted(names)
    # Every collection has its saved HNSW graphs and multi-vector quantizer, named after its
    # own file name (and so beginning with the file names of the shorter names).
    for name in names:
        assert f"{name}.vdb.ann._._.hnsw.graph" in before and f"{name}.vdb.mvquant.s" in before, name

    assert store.drop_collection("a") is True
    after = files_in(root)
    assert [f for f in after if owner(f, names) == "a"] == ["a.vdb.lock"]
    assert {f: b for f, b in after.items() if owner(f, names) != "a"} == \
        {f: b for f, b in before.items() if owner(f, names) != "a"}
    assert store.collections() == sorted(names[1:])
    for i, name in enumerate(names[1:], 1):
        with store.open_collection(name) as db:
            stats = db.search_with_stats([1, 0, 0, 0], k=3)["stats"]
            assert len(db) == 40 and stats["ann_loaded_from_disk"] is True, name
            assert db.list_indexes() == [("g", "keyword")]
            assert db.is_quantized() and db.is_multi_vector_quantized("s"), name


@pytest.mark.parametrize("holder", ["writer", "reader"])
def test_a_collection_open_elsewhere_cannot_be_dropped_or_opened_for_writing(root, store, holder):
    with store.create_collection("docs", 3) as db:
        db.insert("a", [1, 0, 0])
    held = store.open_collection("docs") if holder == "writer" else store.open_collection_read_only("docs")
    before = files_in(root)
    refused = [lambda: store.drop_collection("docs"), lambda: store.open_collection("docs"),
               lambda: store.open_or_create_collection("docs", 3),
               lambda: corvasta.open(os.path.join(root, "docs.vdb"), lock_timeout=0)]
    if holder == "writer":
        refused.append(lambda: store.open_collection_read_only("docs"))
    for call in refused:
        with pytest.raises(CorvastaLockError):
            call()
    assert files_in(root) == before
    assert len(held) == 1
    held.close()
    assert store.drop_collection("docs") is True


INVALID_NAMES = ["", "../x", "/abs", "a/b", "x/"]
NAME_CALLS = [
    lambda s, n: s.create_collection(n, 3),
    lambda s, n: s.open_collection(n),
    lambda s, n: s.open_collection_read_only(n),
    lambda s, n: s.open_or_create_collection(n, 3),
    lambda s, n: s.drop_collection(n),
]


@pytest.mark.parametrize("name", INVALID_NAMES + ["a\0b"])
def test_names_reach_nowhere_outside_the_root(tmp_path, name):
    store = corvasta.open_store(str(tmp_path / "store"))
    (tmp_path / "x.vdb").write_bytes(b"")  # what "../x" would reach
    before = sorted(os.listdir(tmp_path))
    for call in NAME_CALLS:
        if "\0" in name:
            with pytest.raises(ValueError) as e:
                call(store, name)
            assert str(e.value) == "argument 'name': embedded null character"
        else:
            with pytest.raises(CorvastaError) as e:
                call(store, name)
            assert type(e.value) is CorvastaError
            assert str(e.value) == f"invalid .vdb format: invalid collection name '{name}'"
    assert sorted(os.listdir(tmp_path)) == before and os.listdir(tmp_path / "store") == []
    assert (tmp_path / "x.vdb").read_bytes() == b""


def test_names_must_be_str(store):
    for call in NAME_CALLS:
        with pytest.raises(TypeError) as e:
            call(store, b"docs")
        assert str(e.value) == "argument 'name': expected str, got bytes"
