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


TOO_LARGE = "has a norm above 4.6e18, too large for float32 distances"
TOO_SMALL = "has a norm below 1.1e-19, too small for float32 distances (only an all-zero vector may be smaller)"


def test_the_largest_float32_is_accepted_as_a_weight_not_in_a_vector(db):
    big = float(np.finfo(np.float32).max)
    db.insert("a", [1, 0, 1], sparse={"t": big})
    assert [r["id"] for r in db.search(query=[1, 0, 0], k=1)] == ["a"]
    with pytest.raises(CorvastaError, match="the vector of record 'b' " + TOO_LARGE):
        db.insert("b", [big, -big, 1])


# Finite vectors whose float32 sum of squares overflows or underflows lose their direction in
# every kernel (under cosine such a vector scored 1.0 against every query): every write and
# query refuses them, whatever the metric; the bounds themselves and zero vectors pass.
@pytest.mark.parametrize("x, text", [(1e20, TOO_LARGE), (3e-23, TOO_SMALL)], ids=["overflow", "underflow"])
def test_vectors_whose_norm_float32_cannot_hold_are_refused(db, x, text):
    with np.errstate(over="ignore"):
        rows = np.array([[1, 2, 3], [x, -x, 0]], dtype=np.float32)
    writes = [
        (lambda: db.upsert("a", [-x, x, 0]), f"the vector of record 'a' {text}"),
        (lambda: db.insert("a", [1, 2, 3], vectors={"title": [x, 0, 0]}), f"named vector 'title' of record 'a' {text}"),
        (lambda: db.insert_many([{"id": "a", "vector": [x, x, x]}], namespace="n"),
         f"the vector of record 'a' in namespace 'n' {text}"),
        (lambda: db.bulk_ingest_array(["ok", "d"], rows), f"bulk_ingest_array: row 1 (id 'd') {text}"),
        (lambda: db.upsert_multi_vectors("m", [1, 2, 3], {"s": [[1, 2], [x, x]]}),
         f"token 1 of multi-vector space 's' of record 'm' {text}"),
    ]
    for call, message in writes:
        with pytest.raises(CorvastaError) as e:
            call()
        assert str(e.value) == PREFIX + message
    assert len(db) == 0
    db.upsert_multi_vectors("m", [1, 2, 3], {"s": [[1, 0]]}, metadata={})
    queries = [
        (lambda: db.search([x, x, 0]), f"query vector {text}"),
        (lambda: db.search([1, 2, 3], query_vectors={"title": [0, 0, x]}), f"query vector 'title' {text}"),
        (lambda: db.search_multi_vector("s", [[1, 0], [0, x]]), f"query token 1 {text}"),
    ]
    for call, message in queries:
        with pytest.raises(CorvastaError) as e:
            call()
        assert str(e.value) == PREFIX + message


def test_norms_at_the_bounds_and_zero_vectors_are_accepted(db):
    high, low = 2.0 ** 62 / np.sqrt(3) * 0.999, 2.0 ** -63 / np.sqrt(3) * 1.001
    db.upsert("high", [high, high, -high])
    db.upsert("low", [low, -low, low])
    db.upsert("zero", [0, 0, 0])
    assert {r["id"] for r in db.search([1, 1, -1], k=0)} == {"high", "low", "zero"}
    assert [r["id"] for r in db.search([high, high, -high], k=1)] == ["high"]


@pytest.mark.parametrize("n", [200, 300], ids=["exact", "graph"])
def test_no_record_matches_every_query(tmp_path, n):
    """The issue's repro: after 200 random records, an extreme vector must not become every
    query's perfect match, nor an extreme query make every record one; the largest vector
    still accepted keeps its direction, in exact and graph search and for named vectors."""
    db = corvasta.open(str(tmp_path / "n.vdb"), dimension=16)
    X = np.random.default_rng(0).standard_normal((n, 16)).astype(np.float32)
    db.bulk_ingest_array([f"r{i}" for i in range(n)], X)
    for i in range(n):
        db.upsert(f"r{i}", X[i].tolist(), vectors={"v": X[i].tolist()})
    with pytest.raises(CorvastaError, match=TOO_LARGE):
        db.upsert("odd", [-1e20, 1e20] + [0.0] * 14)
    with pytest.raises(CorvastaError, match=TOO_LARGE):
        db.search([1e20] * 16, k=2)
    edge = [-3e18, 3e18] + [0.0] * 14  # norm 4.2e18, just below the bound
    db.upsert("edge", edge, vectors={"v": edge})
    q = [1.0] + [0.0] * 15
    for kwargs in ({}, {"vector_name": "v"}):
        hits = db.search(q, k=3, **kwargs)
        assert hits[0]["id"] != "edge" and all(r["score"] < 0.999 for r in hits), kwargs
        own = db.search(edge, k=1, **kwargs)[0]
        assert own["id"] == "edge" and own["score"] == pytest.approx(1.0), kwargs
        assert db.search([0.0, 1.0] + [0.0] * 14, k=n + 1, **kwargs)[-1]["score"] > -1.0 - 1e-6
    db.close()


@pytest.mark.parametrize("kwargs, text", [
    (dict(dense_weight=float("nan")), "dense_weight must be a finite number"),
    (dict(dense_weight=float("inf")), "dense_weight must be a finite number"),
    (dict(sparse_weight=float("-inf")), "sparse_weight must be a finite number"),
    (dict(query_vectors={"title": [1, 0, 0]}, vector_weights={"title": float("nan")}),
     "query vector 'title' has a weight that is not a finite float32"),
    (dict(mmr_lambda=float("nan")), "mmr_lambda must be between 0.0 and 1.0"),
], ids=["dense-nan", "dense-inf", "sparse-inf", "vector-weight", "mmr-lambda"])
def test_non_finite_fusion_weights_are_refused(db, kwargs, text):
    db.insert("a", [1, 2, 3], vectors={"title": [1, 0, 0]}, sparse={"t": 1.0})
    for search in (db.search, db.search_with_stats):
        for fusion in ("linear", "rrf"):
            with pytest.raises(CorvastaError) as e:
                search([1, 2, 3], sparse={"t": 1.0}, fusion=fusion, **kwargs)
            assert str(e.value) == PREFIX + text


@pytest.mark.parametrize("x", KINDS, ids=KIND_IDS)
def test_multi_vector_search_refuses_non_finite_tokens(db, x):
    db.upsert_multi_vectors("m", [1, 2, 3], {"s": [[1, 0], [0, 1]]})
    with pytest.raises(CorvastaError) as e:
        db.search_multi_vector("s", [[1, 0], [x, 1]])
    assert str(e.value) == PREFIX + f"query token 1 has a value at [0] {NOT_FINITE}"
