"""The search call surface: arguments, result and statistics dicts, fusion, rerank."""

import math

import pytest

import corvasta
from corvasta import CorvastaError

RESULT_KEYS = ["namespace", "id", "score", "dense_score", "sparse_score", "vector_name",
               "matched_terms", "dense_rank", "sparse_rank", "metadata"]
EXPLAIN_KEYS = ["fusion", "dense_score", "sparse_score", "matched_terms", "vector_name",
                "dense_rank", "sparse_rank", "bm25_term_scores"]
STATS_KEYS = ["used_ann", "ann_candidate_count", "exact_fallback", "considered_count", "fetch_k",
              "mmr_applied", "sparse_candidate_count", "ann_loaded_from_disk", "wal_entries_replayed",
              "fusion", "effective_dimension", "matryoshka_truncated", "plan", "plan_reason",
              "estimated_matches", "rerank_applied", "rerank_count", "timings"]

DOCS = {
    "d1": ([1.0, 0.0, 0.0], "the cat sat on the mat", {"kind": "pet", "n": 1}),
    "d2": ([0.9, 0.1, 0.0], "a cat and a dog", {"kind": "pet", "n": 2}),
    "d3": ([0.0, 1.0, 0.0], "engines and gears", {"kind": "car", "n": 3}),
    "d4": ([0.0, 0.9, 0.1], "a fast car engine", {"kind": "car", "n": 4}),
    "d5": ([0.5, 0.5, 0.5], "cat cars and dog parks", {"kind": "mixed", "n": 5}),
}


@pytest.fixture
def sdb(db_path):
    db = corvasta.open(db_path, dimension=3)
    for rid, (vec, text, meta) in DOCS.items():
        db.insert(rid, vec, metadata=meta, sparse=corvasta.sparse_terms(text))
    yield db
    db.close()


def ids(results):
    return [r["id"] for r in results]


def test_default_result_dicts(sdb):
    results = sdb.search([1, 0, 0])
    assert len(results) == 5
    for r in results:
        assert list(r) == RESULT_KEYS
    assert ids(results)[:2] == ["d1", "d2"]
    top = results[0]
    assert top["namespace"] == "" and top["vector_name"] is None and top["matched_terms"] == []
    assert top["dense_rank"] == 1 and top["sparse_rank"] is None
    assert top["metadata"] == {"kind": "pet", "n": 1}
    assert math.isclose(top["score"], 1.0, rel_tol=1e-6)


def test_explain_block(sdb):
    dense_only = sdb.search([1, 0, 0], k=1, explain=True, fusion="linear")[0]
    assert list(dense_only) == RESULT_KEYS + ["explain"]
    assert list(dense_only["explain"]) == EXPLAIN_KEYS
    assert dense_only["explain"]["fusion"] == "linear"
    assert dense_only["explain"]["bm25_term_scores"] == {}
    hybrid = sdb.search([1, 0, 0], sparse={"cat": 1.0, "dog": 2.0}, k=5, explain=True, fusion="rrf")
    d2 = next(r for r in hybrid if r["id"] == "d2")
    assert d2["explain"]["fusion"] == "rrf"
    assert d2["matched_terms"] == ["cat", "dog"]
    assert list(d2["explain"]["bm25_term_scores"]) == ["cat", "dog"]
    assert all(v > 0 for v in d2["explain"]["bm25_term_scores"].values())


def test_stats_dict(sdb):
    out = sdb.search_with_stats([0, 1, 0], k=2, sparse={"car": 1.0}, fetch_k=4)
    assert list(out) == ["results", "stats"]
    stats = out["stats"]
    assert list(stats) == STATS_KEYS
    assert list(stats["timings"]) == ["dense_us", "sparse_us", "fusion_us", "total_us"]
    assert all(isinstance(v, int) for v in stats["timings"].values())
    assert stats["fetch_k"] == 4 and stats["considered_count"] == 5 and len(out["results"]) == 2
    assert stats["sparse_candidate_count"] == 1 and stats["used_ann"] is False
    assert stats["effective_dimension"] == 3 and stats["fusion"] == "linear"
    assert stats["rerank_applied"] is False and stats["rerank_count"] == 0


def test_sparse_only_and_fusion(sdb):
    # Equal term counts: the shorter documents score higher, equal lengths tie in key order.
    assert ids(sdb.search(sparse={"cat": 1.0}, k=0)) == ["d2", "d5", "d1"]
    for r in sdb.search(sparse={"cat": 1.0}, k=0):
        assert "cat" in r["matched_terms"] and r["sparse_rank"] is not None and r["dense_score"] == 0.0
    assert sdb.search(sparse={"zebra": 1.0}) == []
    with pytest.raises(ValueError) as e:
        sdb.search([1, 0, 0], fusion="RRF")
    assert str(e.value) == "unsupported fusion strategy: RRF"
    rrf = sdb.search([1, 0, 0], sparse={"cat": 1.0}, fusion="rrf", rrf_k=0, k=1)[0]
    # d2 is second by dense score and first by BM25: 1/(2+1) + 1/(1+1) with the constant 1
    # beats d1's 1/(1+1) + 1/(3+1).
    assert (rrf["id"], rrf["dense_rank"], rrf["sparse_rank"]) == ("d2", 2, 1)
    assert math.isclose(rrf["score"], 1 / 3 + 1 / 2, rel_tol=1e-6)


def test_empty_sparse_dict_is_no_sparse_query(sdb):
    seen = {}

    def rerank(query, results):
        seen.update(query)
        return results

    out = sdb.search_with_stats([1, 0, 0], sparse={}, rerank=rerank)
    assert out["stats"]["sparse_candidate_count"] == 0
    assert seen["sparse"] == {}
    with pytest.raises(CorvastaError) as e:
        sdb.search(sparse={})
    assert str(e.value) == "invalid .vdb format: search requires a dense query, a sparse query, or both"


def test_sparse_argument_is_checked_first(sdb):
    with pytest.raises(TypeError) as e:
        sdb.search([1, 0, 0], sparse="cat", filter={"kind": {"$bad": 1}}, fusion="nope")
    assert str(e.value).startswith("sparse parameter expects dict[str, float] (the return value of "
                                   "corvasta.sparse_terms()), got str. Use sparse=")
    with pytest.raises(TypeError) as e:
        sdb.search([1, 0, 0], sparse=("cat",))
    assert str(e.value).endswith("got tuple")


def test_query_payload_and_vector_weights(db_path):
    db = corvasta.open(db_path, dimension=2)
    db.insert("x", [1, 0], vectors={"a": [1, 0], "b": [0, 1]})
    payloads = []

    def capture(query, results):
        payloads.append(query)
        return results

    out = db.search([0.6, 0.8], query_vectors={"a": [1, 0], "b": [0, 1]}, vector_weights={"a": 3, "c": 100},
                    namespace="", k=3, rerank=capture, explain=True, fusion="linear", truncate_dim=2)
    # a: 3 * cos(a, a) = 3; b: weight 1.0 * cos(b, b) = 1.
    assert math.isclose(out[0]["dense_score"], 4.0, rel_tol=1e-6)
    assert list(payloads[0]) == ["dense", "sparse", "namespace", "vector_name", "truncate_dim",
                                 "all_namespaces", "k", "fusion", "explain"]
    p = payloads[0]
    assert p["dense"] == [pytest.approx(0.6), pytest.approx(0.8)]
    assert p["sparse"] is None and p["namespace"] == "" and p["vector_name"] is None
    assert p["truncate_dim"] == 2 and p["all_namespaces"] is False and p["k"] == 3
    assert p["fusion"] == "linear" and p["explain"] is True
    with pytest.raises(TypeError) as e:
        db.search(query_vectors={"a": "text"})
    assert str(e.value) == "Can't extract `str` to `Vec`"
    with pytest.raises(TypeError):
        db.search(query_vectors={"a": [1, 0]}, vector_weights={"a": "heavy"})
    db.close()


@pytest.fixture
def five(db_path):
    db = corvasta.open(db_path, dimension=2)
    for i in range(5):
        db.insert(f"r{i}", [1.0, i / 10])
    yield db
    db.close()


def test_rerank_reorders_and_keeps_every_result(five):
    core_order = ids(five.search([1, 0], k=5))
    out = five.search_with_stats([1, 0], k=5, rerank=lambda q, r: list(reversed(r)))
    assert ids(out["results"]) == list(reversed(core_order))
    assert out["stats"]["rerank_applied"] is True and out["stats"]["rerank_count"] == 5

    given = []
    out = five.search_with_stats([1, 0], k=5, rerank_k=2, rerank=lambda q, r: given.append(len(r)) or r[::-1])
    assert given == [2] and out["stats"]["rerank_count"] == 2
    assert ids(out["results"]) == [core_order[1], core_order[0]] + core_order[2:]

    out = five.search_with_stats([1, 0], k=5, rerank=lambda q, r: [])
    assert ids(out["results"]) == core_order and out["stats"]["rerank_applied"] is True

    out = five.search([1, 0], k=5, rerank=lambda q, r: [r[3], r[3], r[0]])
    assert ids(out) == [core_order[3], core_order[0]] + [x for x in core_order if x not in (core_order[3], core_order[0])]


def test_rerank_may_add_results_and_may_omit_the_namespace(five):
    def rerank(query, results):
        return [{"id": results[2]["id"], "score": 99.0}, {"id": "extra", "namespace": "", "score": 1.0}]

    out = five.search([1, 0], k=5, rerank=rerank)
    # The dict without "namespace" is the core's result with that id: it appears once.
    assert len(out) == 6 and len(set(ids(out))) == 6
    assert out[0]["score"] == 99.0 and out[1]["id"] == "extra"


def test_rerank_errors(five):
    cases = [
        (lambda q, r: [{"score": 1}], ValueError, "rerank results must include 'id'"),
        (lambda q, r: tuple(r), TypeError, None),
        (lambda q, r: [5], TypeError, None),
        (lambda q, r: [{"id": 5}], TypeError, None),
        (lambda q, r: [{"id": "r1", "namespace": 3}], TypeError, None),
    ]
    for fn, exc, text in cases:
        with pytest.raises(exc) as e:
            five.search([1, 0], rerank=fn)
        if text:
            assert str(e.value) == text

    class Boom(Exception):
        pass

    def boom(q, r):
        raise Boom("from the callable")

    with pytest.raises(Boom):
        five.search([1, 0], rerank=boom)
    called = []
    out = five.search_with_stats(sparse={"nothing": 1.0}, rerank=lambda q, r: called.append(1) or r)
    assert called == [] and out["stats"]["rerank_applied"] is False


def test_rerank_can_use_the_same_database(five):
    def rerank(query, results):
        five.insert("from-rerank", [0, 1])  # the read lock is no longer held
        return sorted(results, key=lambda r: five.get(r["id"])["vector"][1])

    out = five.search([1, 0], k=3, rerank=rerank)
    assert len(out) == 3 and five.get("from-rerank") is not None


def test_validation_errors_reach_python(sdb):
    mismatch = ("vector dimension mismatch: expected 3, found {0}. If you changed embedding models, delete "
                "the existing .vdb file or use a different path to create a new database with dimension {0}")
    cases = [
        ({"query": []}, "invalid .vdb format: query vector must not be empty"),
        ({"query": [1, 0]}, mismatch.format(2)),
        ({"query": [1, 0, 0], "truncate_dim": 0}, "invalid .vdb format: truncate_dim must be greater than zero"),
        ({"query": [1, 0, 0], "truncate_dim": 4}, mismatch.format(4)),
        ({"query": [1, 0], "truncate_dim": 3},
         "invalid .vdb format: truncate_dim (3) cannot exceed query vector length (2)"),
        ({"query": [0, 0, 0]}, "invalid .vdb format: query vector has zero norm; cosine/dot-product similarity is undefined"),
        ({}, "invalid .vdb format: search requires a dense query, a sparse query, or both"),
        ({"query": [1, 0, 0], "mmr_lambda": 2}, "invalid .vdb format: mmr_lambda must be between 0.0 and 1.0"),
        ({"query": [1, 0, 0], "vector_name": ""}, "invalid .vdb format: vector_name must not be empty"),
    ]
    for kwargs, text in cases:
        with pytest.raises(CorvastaError) as e:
            sdb.search(**kwargs)
        assert str(e.value) == text, kwargs


def test_argument_type_errors_name_the_argument(sdb):
    cases = [
        ({"query": "abc"}, TypeError, "argument 'query': Can't extract `str` to `Vec`"),
        ({"query": [1, 0, 0], "k": -1}, OverflowError, "argument 'k': "),
        ({"query": [1, 0, 0], "k": "3"}, TypeError, "argument 'k': "),
        ({"query": [1, 0, 0], "filter": [1]}, TypeError, "argument 'filter': "),
        ({"query": [1, 0, 0], "all_namespaces": 1}, TypeError, "argument 'all_namespaces': "),
        ({"query": [1, 0, 0], "dense_weight": "x"}, TypeError, "argument 'dense_weight': "),
        ({"query": [1, 0, 0], "fusion": None}, TypeError, "argument 'fusion': "),
        ({"query": [1, 0, 0], "rerank_k": -2}, OverflowError, "argument 'rerank_k': "),
        ({"query": [1, 0, 0], "query_vectors": [1]}, TypeError, "argument 'query_vectors': "),
    ]
    for kwargs, exc, prefix in cases:
        with pytest.raises(exc) as e:
            sdb.search(**kwargs)
        assert str(e.value).startswith(prefix), kwargs


def test_filters_namespaces_and_mmr(sdb):
    sdb.insert("o1", [1, 0, 0], namespace="other", metadata={"kind": "pet"})
    pets = sdb.search([1, 0, 0], filter={"kind": "pet"}, k=0)
    assert ids(pets) == ["d1", "d2"]
    assert ids(sdb.search([1, 0, 0], filter={"kind": "pet"}, namespace="other")) == ["o1"]
    everywhere = sdb.search([1, 0, 0], filter={"kind": "pet"}, all_namespaces=True, namespace="ignored")
    assert ids(everywhere) == ["d1", "o1", "d2"]  # d1 and o1 tie: namespace order
    diverse = sdb.search_with_stats([1, 0, 0], k=2, mmr_lambda=0.0)
    assert diverse["stats"]["mmr_applied"] is True and ids(diverse["results"])[0] == "d1"
    assert ids(diverse["results"])[1] != "d2"  # d2 nearly duplicates d1


def test_payload_indexes_from_python(sdb, db_path):
    assert sdb.create_index("kind", "KEYWORD") is True
    assert sdb.create_index("n", "Number") is True
    assert sdb.create_index("kind", "numeric") is False
    assert sdb.list_indexes() == [("kind", "keyword"), ("n", "numeric")]
    with pytest.raises(CorvastaError) as e:
        sdb.create_index("x", "geo")
    assert str(e.value) == 'invalid .vdb format: unknown payload index type: "geo"'
    flt = {"kind": {"$in": ["pet", "car"]}, "n": {"$gte": 2}}
    assert ids(sdb.search([1, 0, 0], filter=flt, k=0)) == ["d2", "d3", "d4"]  # d3, d4 tie at 0
    assert sdb.count(filter=flt) == 3 and [r["id"] for r in sdb.list(filter=flt)] == ["d2", "d3", "d4"]
    assert sdb.drop_index("n") is True and sdb.drop_index("n") is False
    sdb.close()
    with corvasta.open(db_path, read_only=True) as again:
        assert again.list_indexes() == [("kind", "keyword")]
        with pytest.raises(CorvastaError):
            again.create_index("n", "numeric")


def test_sparse_terms_helper():
    assert corvasta.sparse_terms("The cat, the CAT and the dog!") == {"the": 3.0, "cat": 2.0, "and": 1.0, "dog": 1.0}
    assert corvasta.sparse_terms("Grüße aus Köln, größe") == {"grüße": 1.0, "aus": 1.0, "köln": 1.0, "größe": 1.0}
    assert corvasta.sparse_terms("") == {}
    with pytest.raises(TypeError):
        corvasta.sparse_terms(b"bytes")


def test_filtered_searches_report_their_plan(tmp_path):
    np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

    rng = np.random.default_rng(3)
    rows = rng.standard_normal((20000, 8)).astype(np.float32)
    with corvasta.open(str(tmp_path / "p.vdb"), dimension=8) as db:
        db.bulk_ingest_array([str(i) for i in range(20000)], rows,
                             [{"cat": i % 10, "rare": i == 17, "tag": f"t{i % 5000}"} for i in range(20000)])
        q = rows[5].tolist()
        plans = {}
        for name, flt in [("none", None), ("broad", {"cat": {"$lt": 9}}), ("rare", {"rare": True})]:
            out = db.search_with_stats(q, k=10, filter=flt)
            plans[name] = out["stats"]["plan"]
            assert out["stats"]["plan_reason"]
            exact = db.search(q, k=10, filter=flt, truncate_dim=8)   # a full exact scan
            assert [r["id"] for r in out["results"]][:3] == [r["id"] for r in exact][:3]
        assert plans == {"none": "graph", "broad": "filtered_graph", "rare": "exact_scan"}
        assert db.search_with_stats(q, filter={"cat": 3})["stats"]["estimated_matches"] > 0
        db.create_index("tag", "keyword")
        out = db.search_with_stats(q, k=10, filter={"tag": "t7"})
        assert out["stats"]["plan"] == "index_candidates"
        assert {r["id"] for r in out["results"]} == {str(i) for i in range(7, 20000, 5000)}
