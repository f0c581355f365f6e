"""Conversions between Python values and stored records."""

import array
import os
import time

import pytest

import corvasta
from corvasta import CorvastaError
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

SPARSE_STR = ('sparse parameter expects dict[str, float] (the return value of '
              'corvasta.sparse_terms()), got str. Use sparse=corvasta.sparse_terms("your text") '
              'instead of sparse="your text"')


def test_metadata_round_trips_kind_by_kind(db):
    metadata = {
        "b": True, "i": 1, "f": 1.5, "s": "text", "n": None, "big": -(2 ** 63),
        "nested": [{"deep": [1, [2, {"x": False}]]}, "y"],
        "z": {"b": 2, "a": 1},
    }
    db.insert("r", [1, 2, 3], metadata=metadata)
    back = db.get("r")["metadata"]
    assert back == metadata
    assert back["b"] is True and type(back["i"]) is int and type(back["f"]) is float
    # Maps come back in byte order of their keys, not in insertion order.
    assert list(back) == sorted(metadata)
    assert list(back["z"]) == ["a", "b"]


def test_record_dict_shape(db):
    db.insert("plain", [1, 2, 3])
    rec = db.get("plain")
    assert list(rec) == ["namespace", "id", "vector", "vectors", "sparse", "metadata", "expires_at"]
    assert rec == {"namespace": "", "id": "plain", "vector": [1.0, 2.0, 3.0], "vectors": {},
                   "sparse": {}, "metadata": {}, "expires_at": None}
    db.upsert("rich", (0.1, 0.2, 0.3), namespace="ns", sparse={"b": 1, "a": 2.5},
              vectors={"title": [4, 5, 6]}, ttl=60)
    rec = db.get("rich", namespace="ns")
    assert rec["namespace"] == "ns"
    assert rec["vector"] == [np.float32(0.1), np.float32(0.2), np.float32(0.3)]
    assert rec["sparse"] == {"a": 2.5, "b": 1.0} and list(rec["sparse"]) == ["a", "b"]
    assert rec["vectors"] == {"title": [4.0, 5.0, 6.0]}
    assert rec["expires_at"] == pytest.approx(time.time() + 60, abs=5)


def test_vectors_accept_any_number_sequence_and_narrow_to_f32(db):
    for i, vec in enumerate([[1, 2, 3], (1.0, True, 3), array.array("d", [1, 2, 3]),
                             np.array([1, 2, 3], dtype=np.float32), np.array([1, 2, 3], dtype=np.float64),
                             np.arange(6, dtype=np.float32)[::2], np.array([1, 2, 3], dtype=np.int64)]):
        db.insert(f"v{i}", vec)
        assert len(db.get(f"v{i}")["vector"]) == 3
    # Below the float32 range a value narrows to zero; beyond it, it would become an
    # infinity, and the record is refused.
    db.insert("tiny", [1, 1e-50, 3])
    assert db.get("tiny")["vector"] == [1.0, 0.0, 3.0]
    with pytest.raises(CorvastaError) as e:
        db.insert("huge", [1, -1e39, 3])
    assert str(e.value) == "invalid .vdb format: record 'huge' has a value at vector[1] that is not a finite float32"
    assert db.get("huge") is None


TYPE_ERRORS = [
    # (kwargs for insert, exception, exact message or prefix)
    ({"id": 1}, TypeError, "argument 'id': "),
    ({"vector": "abc"}, TypeError, "argument 'vector': Can't extract `str` to `Vec`"),
    ({"vector": 5}, TypeError, "argument 'vector': "),
    ({"vector": [1, "x", 3]}, TypeError, "argument 'vector': "),
    ({"metadata": [1]}, TypeError, "argument 'metadata': "),
    ({"metadata": {"t": (1, 2)}}, TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    ({"metadata": {"t": {1, 2}}}, TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    ({"metadata": {"t": b"x"}}, TypeError, "metadata values must be str, int, float, bool, None, list, or dict"),
    ({"metadata": {1: "x"}}, TypeError, ""),
    ({"metadata": {"t": 2 ** 63}}, OverflowError, ""),
    ({"metadata": {"t": {"u": [2 ** 70]}}}, OverflowError, ""),
    ({"namespace": 3}, TypeError, "argument 'namespace': "),
    ({"sparse": "some text"}, TypeError, SPARSE_STR),
    ({"sparse": ["a"]}, TypeError, "sparse parameter expects dict[str, float] (the return value of "
                                   "corvasta.sparse_terms()), got list"),
    ({"sparse": np.zeros(2)}, TypeError, "sparse parameter expects dict[str, float] (the return value of "
                                         "corvasta.sparse_terms()), got ndarray"),
    ({"sparse": {"a": "x"}}, TypeError, ""),
    ({"sparse": {1: 1.0}}, TypeError, ""),
    ({"vectors": {"": [1, 2, 3]}}, ValueError, "named vectors must not use an empty name"),
    ({"vectors": {"": "abc"}}, ValueError, "named vectors must not use an empty name"),
    ({"vectors": {"t": "abc"}}, TypeError, "Can't extract `str` to `Vec`"),
    ({"vectors": [1]}, TypeError, "argument 'vectors': "),
    ({"ttl": -1}, ValueError, "ttl must be a non-negative finite number"),
    ({"ttl": float("nan")}, ValueError, "ttl must be a non-negative finite number"),
    ({"ttl": float("inf")}, ValueError, "ttl must be a non-negative finite number"),
    ({"ttl": "5"}, TypeError, "argument 'ttl': "),
]


@pytest.mark.parametrize("kwargs,exc,text", TYPE_ERRORS)
def test_argument_conversion_errors(db, kwargs, exc, text):
    call = {"id": "x", "vector": [1, 2, 3]}
    call.update(kwargs)
    with pytest.raises(exc) as e:
        db.insert(**call)
    # Texts ending in ": " (or empty) are prefixes; the rest are exact.
    if text == "" or text.endswith(": "):
        assert str(e.value).startswith(text)
    else:
        assert str(e.value) == text
    assert len(db) == 0


def test_the_long_sparse_message_is_173_bytes():
    assert len(SPARSE_STR.encode()) == 173


def test_metadata_nesting_has_a_limit(db):
    deep = 1
    for _ in range(255):  # the record's metadata dict is level 1: 255 more levels fit
        deep = [deep]
    db.insert("ok", [1, 2, 3], metadata={"d": deep})
    assert db.get("ok")["metadata"]["d"] == deep
    with pytest.raises(ValueError) as e:
        db.insert("deep", [1, 2, 3], metadata={"d": [deep]})
    assert str(e.value) == "metadata nesting is deeper than 256 levels"
    cyclic = []
    cyclic.append(cyclic)
    with pytest.raises(ValueError):
        db.insert("cycle", [1, 2, 3], metadata={"c": cyclic})


def test_ttl_zero_expires_now_and_set_ttl_passes_seconds_unchanged(db):
    before = time.time()
    db.insert("a", [1, 2, 3], ttl=0)
    assert db.get("a") is None  # expired at once
    assert db.list(limit=0) == []
    db.insert("b", [1, 2, 3])
    assert db.set_ttl("b", 30.5) is True
    assert db.get("b")["expires_at"] == pytest.approx(before + 30.5, abs=5)
    with pytest.raises(CorvastaError) as e:
        db.set_ttl("b", -1)
    assert str(e.value) == "invalid .vdb format: ttl_secs must be a non-negative finite number"


def test_a_dict_changed_by_its_own_conversion_stops_the_conversion(db):
    weights = {}

    class Sneaky:
        def __float__(self):
            weights["extra"] = 1.0
            return 2.0

    weights["a"] = Sneaky()
    with pytest.raises(RuntimeError):
        db.insert("x", [1, 2, 3], sparse=weights)
    assert len(db) == 0


# The good record "first" comes before these: a malformed record is at position 1.
BATCH_ERRORS = [
    ("abc", TypeError, "Can't extract `str` to `Vec`"),
    ([{"id": "a", "vector": [1, 2, 3]}, 5], TypeError, "records[2]: batch records must be dicts, got int"),
    ([{"vector": [1, 2, 3]}], ValueError, "records[1]: batch record is missing 'id'"),
    ([{"id": "a"}], ValueError, "records[1] (id 'a'): batch record is missing 'vector'"),
    ([{"id": "a", "vector": [1, 2, 3], "ttl": None}], TypeError,
     "records[1] (id 'a'): ttl: expected a number, got NoneType"),
    ([{"id": "a", "vector": [1, 2, 3], "sparse": "text"}], TypeError,
     "records[1] (id 'a'): sparse: expected dict or None, got str"),
    ([{"id": "a", "vector": [1, 2, 3], "metadata": [1]}], TypeError,
     "records[1] (id 'a'): metadata: expected dict or None, got list"),
    ([{"id": "a", "vector": "abc"}], TypeError, "records[1] (id 'a'): vector: Can't extract `str` to `Vec`"),
    ([{"id": 1, "vector": [1, 2, 3]}], TypeError, "records[1]: id: expected str, got int"),
]


@pytest.mark.parametrize("records,exc,text", BATCH_ERRORS)
def test_batch_errors_write_nothing(db, records, exc, text):
    good = [{"id": "first", "vector": [1, 2, 3]}]
    with pytest.raises(exc) as e:
        db.insert_many(good + records if isinstance(records, list) else records)
    if text is not None:
        assert str(e.value) == text
    assert len(db) == 0


def test_batch_records_take_their_fields_and_the_default_namespace(db):
    n = db.upsert_many([
        {"id": "a", "vector": [1, 2, 3], "namespace": None, "metadata": None, "sparse": None,
         "vectors": None, "multi_vectors": None, "ignored": 5},
        {"id": "b", "vector": [1, 2, 3], "namespace": "own", "sparse": {"t": 1},
         "vectors": {"v": [1, 1, 1]}, "metadata": {"k": "v"}, "ttl": 100,
         "multi_vectors": {"tok": [[1, 2], [3, 4]]}},
    ], namespace="dflt")
    assert n == 2
    assert db.namespaces() == ["dflt", "own"]
    b = db.get("b", namespace="own")
    assert b["sparse"] == {"t": 1.0} and b["vectors"] == {"v": [1.0, 1.0, 1.0]}
    assert b["metadata"] == {"k": "v"} and b["expires_at"] is not None
    assert db.upsert_many([]) == 0


LONE = "\ud800"  # a lone surrogate: a str that has no UTF-8 form
NO_UTF8 = "'utf-8' codec can't encode character '\\ud800' in position "


def named(argument):
    return f"argument '{argument}': "


def lone_surrogate_calls(db, tmp_path):
    """(what the error names first, or None, call) for every kind of string argument."""
    v = [1, 2, 3]
    return [
        (named("path"), lambda: corvasta.open(str(tmp_path / f"a{LONE}.vdb"), dimension=3)),
        (named("path"), lambda: corvasta.open(str(tmp_path / f"a{LONE}.vdb"), read_only=True)),
        # Path objects are held to the same rules as str paths.
        (named("path"), lambda: corvasta.open(tmp_path / f"a{LONE}.vdb", dimension=3)),
        (named("root"), lambda: corvasta.open_store(tmp_path / f"r{LONE}")),
        (named("dest"), lambda: db.snapshot(tmp_path / f"s{LONE}.vdb")),
        (named("source"), lambda: corvasta.restore(tmp_path / f"b{LONE}", tmp_path / "r.vdb")),
        (named("metric"), lambda: corvasta.open(str(tmp_path / "m.vdb"), dimension=3, metric=LONE)),
        (named("id"), lambda: db.insert(LONE, v)),
        (named("id"), lambda: db.upsert(LONE, v)),
        (named("namespace"), lambda: db.insert("x", v, namespace=LONE)),
        (named("id"), lambda: db.get(LONE)),
        (named("namespace"), lambda: db.get("x", namespace=LONE)),
        (named("id"), lambda: db.delete(LONE)),
        ("ids[1]: ", lambda: db.delete_many(["x", LONE])),
        (named("namespace"), lambda: db.delete_many(["x"], namespace=LONE)),
        (named("namespace"), lambda: db.delete_by_filter({"a": 1}, namespace=LONE)),
        (named("id"), lambda: db.update_metadata(LONE, {})),
        (named("id"), lambda: db.set_ttl(LONE, 1)),
        (named("id"), lambda: db.clear_ttl(LONE)),
        (named("id"), lambda: db.upsert_multi_vectors(LONE, v, {"t": [[1, 2]]})),
        (named("namespace"), lambda: db.insert_many([{"id": "x", "vector": v}], namespace=LONE)),
        (named("namespace"), lambda: db.upsert_many([{"id": "x", "vector": v}], namespace=LONE)),
        (named("mode"), lambda: db.set_wal_sync_mode(LONE)),
        (named("namespace"), lambda: db.list(namespace=LONE)),
        (named("namespace"), lambda: db.list_cursor(namespace=LONE)),
        (named("cursor"), lambda: db.list_cursor(cursor=LONE)),
        (named("namespace"), lambda: db.count(namespace=LONE)),
        (named("namespace"), lambda: db.search(v, namespace=LONE)),
        (named("vector_name"), lambda: db.search(v, vector_name=LONE)),
        (named("fusion"), lambda: db.search_with_stats(v, fusion=LONE)),
        (named("namespace"), lambda: db.ann_segment_count(namespace=LONE)),
        (named("vector_name"), lambda: db.ann_segment_count(vector_name=LONE)),
        (named("field"), lambda: db.create_index(LONE, "keyword")),
        (named("index_type"), lambda: db.create_index("f", LONE)),
        (named("field"), lambda: db.drop_index(LONE)),
        (named("namespace"), lambda: db.bulk_ingest([{"id": "x", "vector": v}], namespace=LONE)),
        ("ids[1]: ", lambda: db.bulk_ingest_array(["x", LONE], np.ones((2, 3), dtype=np.float32))),
        (named("namespace"), lambda: db.bulk_ingest_array(["x"], np.ones((1, 3), dtype=np.float32), namespace=LONE)),
        # A batch record's fields name the record's position (and its id, when it is a str).
        ("records[0] (id '\\ud800'): id: ", lambda: db.insert_many([{"id": LONE, "vector": v}])),
        ("records[0] (id 'x'): namespace: ", lambda: db.upsert_many([{"id": "x", "namespace": LONE, "vector": v}])),
        ("records[0] (id 'x'): metadata: ", lambda: db.bulk_ingest([{"id": "x", "vector": v, "metadata": {LONE: 1}}])),
        ("metadata[0] (id 'x'): ", lambda: db.bulk_ingest_array(["x"], np.ones((1, 3), np.float32), [{"k": LONE}])),
        # Keys and values inside dicts report as metadata strings do.
        (None, lambda: db.insert("x", v, metadata={"k": LONE})),
        (None, lambda: db.insert("x", v, metadata={LONE: 1})),
        (None, lambda: db.insert("x", v, sparse={LONE: 1.0})),
        (None, lambda: db.insert("x", v, vectors={LONE: v})),
        (None, lambda: db.upsert_multi_vectors("x", v, {LONE: [[1, 2]]})),
        (None, lambda: db.list(filter={LONE: 1})),
        (None, lambda: db.count(filter={"a": {LONE: 1}})),
        (None, lambda: db.delete_by_filter({"a": {"$contains": LONE}})),
        (None, lambda: db.search(v, query_vectors={LONE: v})),
    ]


def test_lone_surrogates_are_refused_with_the_argument_named(db, tmp_path):
    before = sorted(os.listdir(tmp_path))
    for prefix, call in lone_surrogate_calls(db, tmp_path):
        with pytest.raises(ValueError) as e:
            call()
        text = str(e.value)
        if prefix is None:
            assert type(e.value) is UnicodeEncodeError, text
            assert text.startswith(NO_UTF8) and text.endswith(": surrogates not allowed"), text
        else:
            # A ValueError naming the argument or the position, caused by the encoding error.
            assert type(e.value) is ValueError, (prefix, text)
            assert text.startswith(prefix + NO_UTF8), (prefix, text)
            assert text.endswith(": surrogates not allowed"), text
            assert type(e.value.__cause__) is UnicodeEncodeError
    assert len(db) == 0
    assert sorted(os.listdir(tmp_path)) == before  # no file for either path
