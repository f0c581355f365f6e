"""Vectors and sparse weights must be finite float32 values, on every write and in queries."""

import pytest

import corvasta
from corvasta import CorvastaError
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

# NaN, the infinities, and a float64 beyond the float32 range (it narrows to inf).
KINDS = [float("nan"), float("inf"), float("-inf"), 1e300]
KIND_IDS = ["nan", "inf", "-inf", "1e300"]

PREFIX = "invalid .vdb format: "
NOT_FINITE = "that is not a finite float32"


def write_cases(x):
    """(name, call, message) for every write path, with `x` planted in one component."""
    with np.errstate(over="ignore"):
        rows = np.array([[1, 2, 3], [4, 5, x]]).astype(np.float32)  # 1e300 becomes inf here
    return [
        ("insert", lambda db: db.insert("a", [1, x, 3]),
         f"record 'a' has a value at vector[1] {NOT_FINITE}"),
        ("upsert in a namespace", lambda db: db.upsert("a", [x, 2, 3], namespace="docs"),
         f"record 'a' in namespace 'docs' has a value at vector[0] {NOT_FINITE}"),
        ("named vector", lambda db: db.insert("a", [1, 2, 3], vectors={"ok": [1, 1, 1], "title": [1, 2, x]}),
         f"named vector 'title' of record 'a' has a value at [2] {NOT_FINITE}"),
        ("sparse weight", lambda db: db.upsert("a", [1, 2, 3], sparse={"good": 1.0, "term": x}),
         f"sparse term 'term' of record 'a' has a weight {NOT_FINITE}"),
        ("insert_many", lambda db: db.insert_many([{"id": "ok", "vector": [1, 2, 3]},
                                                   {"id": "b", "vector": [1, 2, x]}]),
         f"record 'b' has a value at vector[2] {NOT_FINITE}"),
        ("upsert_many", lambda db: db.upsert_many([{"id": "b", "vector": [1, 2, 3], "vectors": {"v": [x, 0, 0]}}],
                                                  namespace="n"),
         f"named vector 'v' of record 'b' in namespace 'n' has a value at [0] {NOT_FINITE}"),
        ("bulk_ingest", lambda db: db.bulk_ingest([{"id": "ok", "vector": [1, 2, 3]},
                                                   {"id": "c", "vector": [1, 2, 3], "sparse": {"w": x}}]),
         f"sparse term 'w' of record 'c' has a weight {NOT_FINITE}"),
        ("bulk_ingest_array", lambda db: db.bulk_ingest_array(["ok", "d"], rows),
         f"bulk_ingest_array: row 1 (id 'd') has a value at [2] {NOT_FINITE}"),
        ("upsert_multi_vectors token", lambda db: db.upsert_multi_vectors("m", [1, 2, 3], {"s": [[1, 2], [3, x]]}),
         f"multi-vector space 's' of record 'm' has a value in token 1 at [1] {NOT_FINITE}"),
        ("upsert_multi_vectors vector", lambda db: db.upsert_multi_vectors("m", [1, x, 3], {"s": [[1, 2]]}),
         f"record 'm' has a value at vector[1] {NOT_FINITE}"),
    ]


@pytest.mark.parametrize("x", KINDS, ids=KIND_IDS)
def test_every_write_refuses_non_finite_values(db, x):
    db.insert("kept", [1, 1, 1])
    for name, call, text in write_cases(x):
        with pytest.raises(CorvastaError) as e:
            call(db)
        assert str(e.value) == PREFIX + text, name
        assert len(db) == 1, name  # nothing written
    assert db.get("a") is None and db.get("a", namespace="docs") is None


@pytest.mark.parametrize("x", KINDS, ids=KIND_IDS)
def test_queries_refuse_non_finite_values(db, x):
    db.insert("a", [1, 2, 3], vectors={"title": [1, 0, 0]}, sparse={"t": 1.0})
    cases = [
        (dict(query=[1, x, 3]), f"query vector has a value at [1] {NOT_FINITE}"),
        (dict(query=[1, 2, 3], query_vectors={"title": [1, 0, 0], "body": [0, 0, x]}),
         f"query vector 'body' has a value at [2] {NOT_FINITE}"),
        (dict(sparse={"t": 1.0, "u": x}), f"sparse query term 'u' has a weight {NOT_FINITE}"),
        (dict(query=[1, 2, 3], sparse={"t": x}), f"sparse query term 't' has a weight {NOT_FINITE}"),
    ]
    for kwargs, text in cases:
        for search in (db.search, db.search_with_stats):
            with pytest.raises(CorvastaError) as e:
                search(**kwargs)
            assert str(e.value) == PREFIX + text, kwargs


def test_the_largest_float32_is_still_accepted(db):
    big = float(np.finfo(np.float32).max)
    db.insert("a", [big, -big, 1], sparse={"t": big})
    assert db.get("a")["vector"] == [big, -big, 1.0]
    assert [r["id"] for r in db.search(query=[1, 0, 0], k=1)] == ["a"]
