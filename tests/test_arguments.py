"""What the API accepts from Python and NumPy callers, and how it refuses the rest: path objects,
NumPy scalars in metadata and filters, NumPy arrays of every real type as vectors, the position
and id of a malformed record in a batch, and repr() of handles that are closed or never were."""

import array
import decimal
import fractions
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

import corvasta
from corvasta import CorvastaError
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

PATH_TYPES = "expected str or os.PathLike[str], got "


class TextPath:
    """A path object of another library: os.fspath() gives a str."""

    def __init__(self, path):
        self.path = str(path)

    def __fspath__(self):
        return self.path


class BytesPath:
    """A path object whose os.fspath() gives bytes."""

    def __init__(self, path):
        self.path = os.fsencode(str(path))

    def __fspath__(self):
        return self.path


class BrokenPath:
    def __fspath__(self):
        raise ValueError("no such mount")


# --- paths ------------------------------------------------------------------------------------------

@pytest.mark.parametrize("make_path", [pathlib.Path, TextPath], ids=["pathlib", "fspath"])
def test_every_path_argument_takes_a_path_object(tmp_path, make_path):
    with corvasta.open(make_path(tmp_path / "a.vdb"), dimension=3) as db:
        assert db.path == str(tmp_path / "a.vdb") and type(db.path) is str
        db.insert("r", [1, 0, 0])
        db.snapshot(make_path(tmp_path / "copy.vdb"))
        db.backup(make_path(tmp_path / "backup"))
    with corvasta.open(make_path(tmp_path / "copy.vdb"), read_only=True) as copy:
        assert copy.get("r")["vector"] == [1.0, 0.0, 0.0]
    restored = corvasta.restore(make_path(tmp_path / "backup"), make_path(tmp_path / "r.vdb"))
    assert restored.path == str(tmp_path / "r.vdb") and len(restored) == 1
    restored.close()
    store = corvasta.open_store(make_path(tmp_path / "store"))
    assert store.root == str(tmp_path / "store") and type(store.root) is str
    store.create_collection("c", 3).close()
    assert store.collections() == ["c"]


def path_calls(db, d):
    """(argument, call with `bad` in that argument) for every path argument."""
    return [
        ("path", lambda bad: corvasta.open(bad, dimension=3)),
        ("path", lambda bad: corvasta.open(bad, read_only=True)),
        ("root", lambda bad: corvasta.open_store(bad)),
        ("source", lambda bad: corvasta.restore(bad, d / "r.vdb")),
        ("dest", lambda bad: corvasta.restore(d / "backup", bad)),
        ("dest", lambda bad: db.snapshot(bad)),
        ("dest", lambda bad: db.backup(bad)),
    ]


@pytest.mark.parametrize("bad, error, text", [
    (lambda d: os.fsencode(str(d / "x.vdb")), TypeError, PATH_TYPES + "bytes"),
    (lambda d: bytearray(os.fsencode(str(d / "x.vdb"))), TypeError, PATH_TYPES + "bytearray"),
    (lambda d: BytesPath(d / "x.vdb"), TypeError, PATH_TYPES + "BytesPath whose __fspath__() returned bytes"),
    (lambda d: 3, TypeError, PATH_TYPES + "int"),
    (lambda d: BrokenPath(), ValueError, "no such mount"),
    (lambda d: pathlib.Path(str(d / "a\0b.vdb")), ValueError, "embedded null character"),
], ids=["bytes", "bytearray", "bytes-fspath", "int", "raising-fspath", "nul"])
def test_path_arguments_refuse_the_rest_naming_the_argument(db, tmp_path, bad, error, text):
    db.insert("r", [1, 0, 0])
    db.backup(str(tmp_path / "backup"))
    before = sorted(os.listdir(tmp_path))
    for argument, call in path_calls(db, tmp_path):
        with pytest.raises(error) as e:
            call(bad(tmp_path))
        assert str(e.value) == f"argument '{argument}': {text}", argument
    assert sorted(os.listdir(tmp_path)) == before  # no file made for any of them


def test_collection_names_are_str_not_paths(tmp_path):
    store = corvasta.open_store(tmp_path)
    for call in (lambda n: store.create_collection(n, 3), store.open_collection, store.drop_collection):
        with pytest.raises(TypeError) as e:
            call(pathlib.Path("docs"))
        assert str(e.value) == "argument 'name': expected str, got PosixPath"
    assert store.collections() == []


# --- NumPy scalars in metadata and filters ------------------------------------------------------------

NUMPY_SCALARS = [
    (np.float16(0.5), 0.5, float),
    (np.float32(1.25), 1.25, float),
    (np.float64(-2.5), -2.5, float),
    (np.longdouble(3.5), 3.5, float),
    (np.int8(-128), -128, int),
    (np.int16(300), 300, int),
    (np.int32(-7), -7, int),
    (np.int64(2 ** 63 - 1), 2 ** 63 - 1, int),
    (np.uint8(255), 255, int),
    (np.uint32(2 ** 32 - 1), 2 ** 32 - 1, int),
    (np.uint64(2 ** 63 - 1), 2 ** 63 - 1, int),
    (np.bool_(True), True, bool),
    (np.bool_(False), False, bool),
    (np.str_("text"), "text", str),
]


@pytest.mark.parametrize("value, expected, kind", NUMPY_SCALARS, ids=lambda x: type(x).__name__)
def test_numpy_scalars_become_the_python_value_they_hold(db, value, expected, kind):
    db.insert("r", [1, 0, 0], metadata={"v": value, "in": [value, {"deep": value}]})
    back = db.get("r")["metadata"]
    assert back == {"v": expected, "in": [expected, {"deep": expected}]}
    # A bool stays a bool, and an integer an int, at every depth.
    assert type(back["v"]) is kind and type(back["in"][0]) is kind and type(back["in"][1]["deep"]) is kind
    # The same through a batch, a transaction, a metadata update and an array ingest.
    db.upsert_many([{"id": "b", "vector": [1, 0, 0], "metadata": {"v": value}}])
    with db.transaction() as txn:
        txn.upsert("t", [1, 0, 0], metadata={"v": value})
    db.update_metadata("r", {"u": value})
    db.bulk_ingest_array(["a"], np.ones((1, 3), np.float32), metadata=[{"v": value}])
    for key, field in (("b", "v"), ("t", "v"), ("r", "u"), ("a", "v")):
        got = db.get(key)["metadata"][field]
        assert got == expected and type(got) is kind, key


@pytest.mark.parametrize("value, error, text", [
    (np.uint64(2 ** 63), OverflowError, "int too big to store as a 64-bit metadata integer"),
    (np.uint64(2 ** 64 - 1), OverflowError, "int too big to store as a 64-bit metadata integer"),
    (np.complex64(1), TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    (np.datetime64("2020-01-01"), TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    (np.bytes_(b"x"), TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    (np.array(5), TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    (decimal.Decimal(1), TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    (fractions.Fraction(1, 2), TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
], ids=lambda x: type(x).__name__)
def test_other_numbers_are_not_metadata(db, value, error, text):
    with pytest.raises(error) as e:
        db.insert("r", [1, 0, 0], metadata={"v": [1, value]})
    assert str(e.value) == text
    assert len(db) == 0


@pytest.fixture
def years(db):
    db.insert_many([
        {"id": "int", "vector": [1, 0, 0], "metadata": {"year": 2000, "tags": ["a", "b"], "ok": True}},
        {"id": "float", "vector": [1, 0, 0], "metadata": {"year": 2000.0, "tags": ["a"], "ok": 1}},
        {"id": "later", "vector": [1, 0, 0], "metadata": {"year": 2010, "tags": [], "ok": False}},
    ])
    return db


@pytest.mark.parametrize("filter, ids", [
    ({"year": np.int64(2000)}, ["int"]),  # equality stays kind-strict: the int, not 2000.0
    ({"year": np.uint16(2000)}, ["int"]),
    ({"year": np.float64(2000)}, ["float"]),
    ({"year": np.float32(2000)}, ["float"]),
    ({"year": {"$ne": np.int32(2000)}}, ["float", "later"]),
    ({"year": {"$in": [np.int8(1), np.int64(2010)]}}, ["later"]),
    ({"year": {"$gt": np.int64(2000)}}, ["later"]),
    ({"year": {"$lte": np.float32(2000.5)}}, ["float", "int"]),
    ({"tags": {"$size": np.int64(2)}}, ["int"]),
    ({"tags": {"$size": np.uint8(0)}}, ["later"]),
    ({"ok": np.bool_(True)}, ["int"]),  # a bool, never 1
    ({"$or": [{"year": np.int64(2010)}, {"ok": {"$eq": np.bool_(False)}}]}, ["later"]),
])
def test_numpy_scalars_in_filters_behave_like_the_python_values(years, filter, ids):
    assert sorted(r["id"] for r in years.list(filter=filter)) == sorted(ids)
    assert years.count(filter=filter) == len(ids)


@pytest.mark.parametrize("filter, error, text", [
    ({"year": {"$gt": np.bool_(True)}}, TypeError, "boolean values are not valid numeric filter operands"),
    ({"year": {"$gt": np.complex64(1)}}, TypeError, "numeric filter operands must be int or float"),
    ({"year": {"$gt": decimal.Decimal(1)}}, TypeError, "numeric filter operands must be int or float"),
    ({"tags": {"$size": np.bool_(True)}}, TypeError, "'$size' expects a non-negative int, got bool"),
    ({"tags": {"$size": np.float64(2)}}, TypeError, "'$size' expects a non-negative int, got float64"),
    ({"tags": {"$size": np.int64(-1)}}, OverflowError, "'$size' expects a non-negative int that fits 64 bits"),
    ({"year": np.complex64(1)}, TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
])
def test_numpy_scalars_refused_in_filters(years, filter, error, text):
    with pytest.raises(error) as e:
        years.list(filter=filter)
    assert str(e.value) == text


def test_the_native_module_never_imports_numpy(tmp_path):
    # Without NumPy imported, conversions that look for NumPy scalars and buffers work, and
    # refuse what they refused before.
    script = textwrap.dedent('''
        import array, decimal, sys
        import corvasta
        with corvasta.open(sys.argv[1], dimension=3) as db:
            db.insert("a", array.array("f", [1, 2, 3]), metadata={"n": 1, "f": 0.5, "b": True})
            db.insert("b", memoryview(array.array("d", [1, 2, 3])))
            assert db.get("a")["vector"] == [1.0, 2.0, 3.0] and len(db.list(filter={"n": {"$gt": 0}})) == 1
            try:
                db.insert("c", [1, 2, 3], metadata={"d": decimal.Decimal(1)})
            except TypeError:
                pass
            else:
                raise AssertionError("Decimal taken as metadata")
        assert "numpy" not in sys.modules, "numpy was imported"
    ''')
    out = subprocess.run([sys.executable, "-c", script, str(tmp_path / "x.vdb")], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr


# --- vectors ------------------------------------------------------------------------------------------

VALUES = [0.1, -2.5, 3.0]
F32 = np.asarray(VALUES, dtype=np.float32).tolist()

VECTOR_INPUTS = [
    ("float32", np.asarray(VALUES, dtype=np.float32), F32),
    ("float64", np.asarray(VALUES, dtype=np.float64), F32),
    ("float16", np.asarray(VALUES, dtype=np.float16), np.asarray(VALUES, dtype=np.float16).astype(np.float32).tolist()),
    ("longdouble", np.asarray(VALUES, dtype=np.longdouble), F32),
    ("big-endian float32", np.asarray(VALUES, dtype=">f4"), F32),
    ("big-endian float64", np.asarray(VALUES, dtype=">f8"), F32),
    ("strided float32", np.asarray([0.1, 9, -2.5, 9, 3.0, 9], dtype=np.float32)[::2], F32),
    ("reversed float64", np.asarray(VALUES[::-1], dtype=np.float64)[::-1], F32),
    ("row of a matrix", np.asarray([[9, 9, 9], VALUES], dtype=np.float32)[1], F32),
    ("column of a matrix", np.asarray([VALUES, [9, 9, 9]], dtype=np.float64).T[:, 0], F32),
    ("int8", np.asarray([1, -2, 3], dtype=np.int8), [1.0, -2.0, 3.0]),
    ("int64", np.asarray([2 ** 40, -2, 3], dtype=np.int64), [float(2 ** 40), -2.0, 3.0]),
    ("big-endian int32", np.asarray([1, -2, 3], dtype=">i4"), [1.0, -2.0, 3.0]),
    ("uint64", np.asarray([2 ** 61 - 1, 2, 3], dtype=np.uint64), [float(np.float32(2.0 ** 61)), 2.0, 3.0]),
    ("bool", np.asarray([True, False, True]), [1.0, 0.0, 1.0]),
    ("object", np.asarray([0.1, -2.5, 3], dtype=object), F32),
    ("array.array f", array.array("f", VALUES), F32),
    ("array.array i", array.array("i", [1, -2, 3]), [1.0, -2.0, 3.0]),
    ("memoryview", memoryview(np.asarray(VALUES, dtype=np.float64)), F32),
    ("list of numpy scalars", [np.float32(0.1), np.float64(-2.5), np.int64(3)], F32),
]


def vector_slots(db):
    """(slot, write with vector v, read back the float32 values stored, or None)."""
    return [
        ("insert", lambda v: db.insert("a", v), lambda: db.get("a")["vector"]),
        ("upsert", lambda v: db.upsert("a", v), lambda: db.get("a")["vector"]),
        ("named vector", lambda v: db.upsert("a", [1, 1, 1], vectors={"n": v}), lambda: db.get("a")["vectors"]["n"]),
        ("batch record", lambda v: db.upsert_many([{"id": "a", "vector": v}]), lambda: db.get("a")["vector"]),
        ("bulk record", lambda v: db.bulk_ingest([{"id": "a", "vector": v, "vectors": {"n": v}}]),
         lambda: db.get("a")["vectors"]["n"]),
        ("transaction", lambda v: db.transaction().__enter__().upsert("a", v), None),
    ]


@pytest.mark.parametrize("kind, vector, expected", VECTOR_INPUTS, ids=[k for k, _, _ in VECTOR_INPUTS])
def test_vectors_of_every_real_type_are_read_as_float32(db, kind, vector, expected):
    for slot, write, read in vector_slots(db):
        write(vector)
        if read is not None:
            assert read() == expected, slot
    # A query, and a named query vector, score as the float32 values do.
    db.upsert("a", [1, 2, 3], vectors={"n": [3, 1, 2]})
    assert db.search(vector, k=1) == db.search(expected, k=1)
    assert db.search([1, 1, 1], query_vectors={"n": vector}) == db.search([1, 1, 1], query_vectors={"n": expected})


def test_a_float32_array_is_read_from_its_buffer_not_item_by_item(db):
    class Opaque(np.ndarray):
        """An array whose items cannot be reached through Python."""

        def __iter__(self):
            raise AssertionError("iterated")

        def __getitem__(self, index):
            raise AssertionError("indexed")

    for dtype in (np.float32, np.float64, np.float16):
        vector = np.asarray(VALUES, dtype=dtype).view(Opaque)
        db.upsert("a", vector, vectors={"n": vector})
        assert db.get("a")["vectors"]["n"] == np.asarray(VALUES, dtype=dtype).astype(np.float32).tolist()
        db.search(vector, k=1)


def test_values_beyond_float32_are_refused_by_the_finiteness_check(db):
    with pytest.raises(CorvastaError) as e:
        db.insert("huge", np.asarray([1, 1e39, 3], dtype=np.float64))
    assert str(e.value) == "invalid .vdb format: record 'huge' has a value at vector[1] that is not a finite float32"
    with pytest.raises(CorvastaError):
        db.insert("huge", np.asarray([1, 3, np.inf], dtype=np.float16))
    assert len(db) == 0


ARRAY_REFUSALS = [
    (np.ones((1, 3), np.float32), ValueError, "expected a 1-D array, got a 2-D array of shape (1, 3)"),
    (np.ones((3, 1), np.float64), ValueError, "expected a 1-D array, got a 2-D array of shape (3, 1)"),
    (np.ones((1, 1, 3), np.int64), ValueError, "expected a 1-D array, got a 3-D array of shape (1, 1, 3)"),
    (np.array(1.0), ValueError, "expected a 1-D array, got a 0-D array of shape ()"),
    (np.ones(3, np.complex64), TypeError, "expected real numbers, got an array of complex numbers (format 'Zf')"),
    (np.float32(1.0), TypeError, "expected a sequence of numbers, got float32"),
    (5, TypeError, "expected a sequence of numbers, got int"),
    ([1, "2", 3], TypeError, "item 1 must be a real number, not str"),
    ([1, 2, np.ones(1)], TypeError, "item 2 must be a real number, not ndarray"),
    (np.asarray(["1", "2", "3"]), TypeError, "item 0 must be a real number, not str"),
]


@pytest.mark.parametrize("vector, error, text", ARRAY_REFUSALS, ids=[t for _, _, t in ARRAY_REFUSALS])
def test_vectors_that_are_not_one_dimensional_real_arrays_are_refused_naming_the_argument(db, vector, error, text):
    calls = [
        ("argument 'vector': ", lambda: db.insert("a", vector)),
        ("argument 'vector': ", lambda: db.transaction().upsert("a", vector)),
        ("argument 'vector': ", lambda: db.upsert_multi_vectors("a", vector, {})),
        ("argument 'query': ", lambda: db.search(vector)),
        ("argument 'query': ", lambda: db.search_with_stats(vector)),
        ("named vector 'n': ", lambda: db.insert("a", [1, 1, 1], vectors={"n": vector})),
        ("query vector 'n': ", lambda: db.search(query_vectors={"n": vector})),
        ("records[0] (id 'a'): vector: ", lambda: db.insert_many([{"id": "a", "vector": vector}])),
        ("records[0] (id 'a'): vectors: named vector 'n': ",
         lambda: db.bulk_ingest([{"id": "a", "vector": [1, 1, 1], "vectors": {"n": vector}}])),
        ("multi-vector space 's' token 0: ", lambda: db.upsert_multi_vectors("a", [1, 1, 1], {"s": [vector]})),
        ("query_tokens[0]: ", lambda: db.search_multi_vector("s", [vector])),
    ]
    for prefix, call in calls:
        with pytest.raises(error) as e:
            call()
        assert str(e.value) == prefix + text
    assert len(db) == 0


def test_token_vectors_may_be_a_two_dimensional_array(db):
    tokens = np.asarray([[1, 0], [0, 1], [1, 1]], dtype=np.float64)
    db.upsert_multi_vectors("a", [1, 0, 0], {"s": tokens})
    db.upsert_multi_vectors("b", [1, 0, 0], {"s": tokens.tolist()})
    db.upsert_many([{"id": "c", "vector": [1, 0, 0], "multi_vectors": {"s": tokens.astype(np.float32)}}])
    query = np.asarray([[1, 0], [0, 1]], dtype=np.float32)
    scores = {r["id"]: r["score"] for r in db.search_multi_vector("s", query, k=0)}
    assert set(scores) == {"a", "b", "c"} and len(set(scores.values())) == 1
    assert db.search_multi_vector("s", query.tolist(), k=0) == db.search_multi_vector("s", query, k=0)
    assert db.search_multi_vector("s", query.T.copy().T, k=0) == db.search_multi_vector("s", query, k=0)


@pytest.mark.parametrize("call, error, text", [
    (lambda db: db.upsert_multi_vectors("a", [1, 0, 0], {"s": np.ones(2)}), ValueError,
     "multi-vector space 's': expected a 2-D array (one row per vector), got a 1-D array of shape (2,)"),
    (lambda db: db.upsert_multi_vectors("a", [1, 0, 0], {"s": ((1, 0),)}), TypeError,
     "multi-vector space 's' must be a list of token vectors or a 2-D array, got tuple"),
    (lambda db: db.upsert_multi_vectors("a", [1, 0, 0], {"s": [[1, 0], "ab"]}), TypeError,
     "Can't extract `str` to `Vec`"),
    (lambda db: db.upsert_multi_vectors("a", [1, 0, 0], {"s": np.ones((2, 2), np.complex128)}), TypeError,
     "multi-vector space 's': expected real numbers, got an array of complex numbers (format 'Zd')"),
    (lambda db: db.search_multi_vector("s", np.ones((1, 1, 2))), ValueError,
     "argument 'query_tokens': expected a 2-D array (one row per vector), got a 3-D array of shape (1, 1, 2)"),
    (lambda db: db.search_multi_vector("s", 5), TypeError,
     "argument 'query_tokens': expected a sequence of vectors, got int"),
    (lambda db: db.search_multi_vector("s", [[1, 0], "ab"]), TypeError,
     "query_tokens[1]: Can't extract `str` to `Vec`"),
])
def test_token_vector_refusals(db, call, error, text):
    with pytest.raises(error) as e:
        call(db)
    assert str(e.value) == text
    assert len(db) == 0


# --- records in batches -----------------------------------------------------------------------------

GOOD = {"id": "ok", "vector": [1, 0, 0]}
# (the malformed record, placed after two good ones, exception, message after "records[2]")
BAD_RECORDS = [
    (5, TypeError, ": batch records must be dicts, got int"),
    ([("id", "a")], TypeError, ": batch records must be dicts, got list"),
    ({"vector": [1, 0, 0]}, ValueError, ": batch record is missing 'id'"),
    ({"id": 7, "vector": [1, 0, 0]}, TypeError, ": id: expected str, got int"),
    ({"id": "a7"}, ValueError, " (id 'a7'): batch record is missing 'vector'"),
    ({"id": "a7", "vector": "abc"}, TypeError, " (id 'a7'): vector: Can't extract `str` to `Vec`"),
    ({"id": "a7", "vector": 5}, TypeError, " (id 'a7'): vector: expected a sequence of numbers, got int"),
    ({"id": "a7", "vector": [1, None, 0]}, TypeError, " (id 'a7'): vector: item 1 must be a real number, not NoneType"),
    ({"id": "a7", "vector": np.ones((1, 3))}, ValueError,
     " (id 'a7'): vector: expected a 1-D array, got a 2-D array of shape (1, 3)"),
    ({"id": "a7", "vector": [1, 0, 0], "namespace": 3}, TypeError,
     " (id 'a7'): namespace: expected str or None, got int"),
    ({"id": "a7", "vector": [1, 0, 0], "vectors": [1]}, TypeError,
     " (id 'a7'): vectors: expected dict or None, got list"),
    ({"id": "a7", "vector": [1, 0, 0], "vectors": {"": [1, 0, 0]}}, ValueError,
     " (id 'a7'): vectors: named vectors must not use an empty name"),
    ({"id": "a7", "vector": [1, 0, 0], "vectors": {"t": "abc"}}, TypeError,
     " (id 'a7'): vectors: Can't extract `str` to `Vec`"),
    ({"id": "a7", "vector": [1, 0, 0], "sparse": "cat food"}, TypeError,
     " (id 'a7'): sparse: expected dict or None, got str"),
    ({"id": "a7", "vector": [1, 0, 0], "sparse": {"cat": "x"}}, TypeError,
     " (id 'a7'): sparse: sparse weight of 'cat' must be a number, not str"),
    ({"id": "a7", "vector": [1, 0, 0], "sparse": {1: 1.0}}, TypeError,
     " (id 'a7'): sparse: sparse keys must be str, not int"),
    ({"id": "a7", "vector": [1, 0, 0], "metadata": "x"}, TypeError,
     " (id 'a7'): metadata: expected dict or None, got str"),
    ({"id": "a7", "vector": [1, 0, 0], "metadata": {"t": (1, 2)}}, TypeError,
     " (id 'a7'): metadata: metadata values must be str, int, float, bool, None, list, or dict"),
    ({"id": "a7", "vector": [1, 0, 0], "metadata": {"t": 2 ** 63}}, OverflowError,
     " (id 'a7'): metadata: int too big to store as a 64-bit metadata integer"),
    ({"id": "a7", "vector": [1, 0, 0], "metadata": {1: "x"}}, TypeError,
     " (id 'a7'): metadata: metadata keys must be str, not int"),
    ({"id": "a7", "vector": [1, 0, 0], "multi_vectors": {"s": (1,)}}, TypeError,
     " (id 'a7'): multi_vectors: multi-vector space 's' must be a list of token vectors or a 2-D array, got tuple"),
    ({"id": "a7", "vector": [1, 0, 0], "ttl": None}, TypeError, " (id 'a7'): ttl: expected a number, got NoneType"),
    ({"id": "a7", "vector": [1, 0, 0], "ttl": "60"}, TypeError, " (id 'a7'): ttl: expected a number, got str"),
    ({"id": "a7", "vector": [1, 0, 0], "ttl": -1}, ValueError,
     " (id 'a7'): ttl: ttl must be a non-negative finite number"),
    ({"id": "it's", "vector": "abc"}, TypeError, ' (id "it\'s"): vector: Can\'t extract `str` to `Vec`'),
]
BATCH_METHODS = {
    "insert_many": lambda db, records: db.insert_many(records),
    "upsert_many": lambda db, records: db.upsert_many(records, namespace="n"),
    "bulk_ingest": lambda db, records: db.bulk_ingest(records),
    "transaction.insert_many": lambda db, records: db.transaction().insert_many(records),
    "transaction.upsert_many": lambda db, records: db.transaction().upsert_many(records),
}


@pytest.mark.parametrize("method", BATCH_METHODS)
@pytest.mark.parametrize("record, error, text", BAD_RECORDS, ids=[t for _, _, t in BAD_RECORDS])
def test_a_malformed_record_is_named_by_its_position_and_id(db, method, record, error, text):
    txn = db.transaction()
    with pytest.raises(error) as e:
        BATCH_METHODS[method](db, [GOOD, dict(GOOD, id="ok2"), record])
    assert str(e.value) == "records[2]" + text
    assert len(db) == 0 and len(txn) == 0


def test_a_refused_encoding_in_a_record_is_caused_by_the_encoding_error(db):
    with pytest.raises(ValueError) as e:
        db.upsert_many([GOOD, {"id": "x", "vector": [1, 0, 0], "metadata": {"k": "\ud800"}}])
    assert str(e.value).startswith("records[1] (id 'x'): metadata: 'utf-8' codec can't encode")
    assert type(e.value.__cause__) is UnicodeEncodeError


@pytest.mark.parametrize("call", [
    lambda db: db.delete_many(["a", "b", 5]),
    lambda db: db.transaction().delete_many(("a", "b", 5)),
    lambda db: db.bulk_ingest_array(["a", "b", 5], np.ones((3, 3), np.float32)),
])
def test_a_malformed_id_in_a_list_is_named_by_its_position(db, call):
    with pytest.raises(TypeError) as e:
        call(db)
    assert str(e.value) == "ids[2]: expected str, got int"


def test_array_ingest_names_the_row_and_id_of_malformed_metadata(db):
    ids = ["a", "b", "c"]
    with pytest.raises(TypeError) as e:
        db.bulk_ingest_array(ids, np.ones((3, 3), np.float32), metadata=[{}, {}, {"t": {1, 2}}])
    assert str(e.value) == "metadata[2] (id 'c'): metadata values must be str, int, float, bool, None, list, or dict"
    with pytest.raises(TypeError) as e:
        db.bulk_ingest_array(ids, np.ones((3, 3), np.float32), metadata=({}, None, {}))
    assert str(e.value) == "metadata[1] (id 'b'): expected dict, got NoneType"
    assert len(db) == 0


@pytest.mark.parametrize("kwargs, error, text", [
    ({"vectors": {"n": 5}}, TypeError, "named vector 'n': expected a sequence of numbers, got int"),
    ({"sparse": {"cat": None}}, TypeError, "sparse weight of 'cat' must be a number, not NoneType"),
    ({"sparse": {"cat": np.ones(2)}}, TypeError, "sparse weight of 'cat' must be a number, not ndarray"),
])
def test_values_inside_dict_arguments_are_named(db, kwargs, error, text):
    with pytest.raises(error) as e:
        db.insert("a", [1, 0, 0], **kwargs)
    assert str(e.value) == text


def test_vector_weights_are_named(db):
    with pytest.raises(TypeError) as e:
        db.search(query_vectors={"n": [1, 0, 0]}, vector_weights={"n": "heavy"})
    assert str(e.value) == "vector_weights['n'] must be a number, not str"


def test_a_list_changed_by_its_own_conversion_stops_the_conversion(db):
    vector = [1.0, 2.0, 3.0]

    class Growing:
        def __float__(self):
            vector.extend([0.0] * 1000)  # moves the list's items
            return 1.0

    vector[1] = Growing()
    with pytest.raises(RuntimeError) as e:
        db.insert("a", vector)
    assert str(e.value) == "argument 'vector': sequence changed size during conversion"
    assert len(db) == 0


# --- repr ---------------------------------------------------------------------------------------------

def test_repr_of_a_closed_database_says_closed(db_path):
    db = corvasta.open(db_path, dimension=3)
    db.insert("a", [1, 0, 0])
    assert repr(db) == f"Database(path='{db_path}', dimension=3, size=1)"
    txn = db.transaction()
    txn.upsert("b", [1, 0, 0])
    db.close()
    assert repr(db) == f"<corvasta.Database '{db_path}' closed>"
    # A transaction outlives its database's close: it shows what it staged.
    assert repr(txn) == "Transaction(staged=1)"
    txn.rollback()
    assert repr(txn) == "Transaction(closed)"


@pytest.mark.parametrize("cls, text", [
    (corvasta.Database, "<corvasta.Database (no native handle)>"),
    (corvasta.Transaction, "<corvasta.Transaction (no native handle)>"),
    (corvasta.Store, "<corvasta.Store (no native handle)>"),
])
def test_repr_of_an_object_that_was_never_constructed(cls, text):
    # The object a failed constructor leaves in its traceback's frame.
    with pytest.raises(TypeError) as e:
        cls()
    frame = e.tb.tb_next.tb_frame if e.tb.tb_next else e.tb.tb_frame
    assert repr(frame.f_locals["self"]) == text
    assert repr(object.__new__(cls)) == text


def test_repr_of_a_store_whose_directory_is_gone(tmp_path):
    store = corvasta.open_store(tmp_path / "data")
    (tmp_path / "data").rmdir()
    assert repr(store) == f"Store(root='{tmp_path / 'data'}')"
