"""BM25 corpus statistics gathered from several databases: a search of each with the merged
statistics scores its records exactly as one database holding all of them does."""

import math
import random

import pytest

import corvasta

WORDS = ["cat", "dog", "food", "news", "old", "fish", "bird", "tree", "sky", "sea"]
NAMESPACES = ["", "news", "blog"]


def make_records(count=90, seed=7):
    """Records over three namespaces; some without terms, some with a term of their own."""
    rng = random.Random(seed)
    records = []
    for i in range(count):
        sparse = {}
        if i % 7:
            for w in rng.sample(WORDS, rng.randint(1, 4)):
                sparse[w] = rng.randint(1, 3) + rng.random() / 3
        if i % 13 == 0:
            sparse[f"only{i}"] = 1.5
        records.append({"id": f"r{i}", "namespace": NAMESPACES[i % 3], "sparse": sparse,
                        "vector": [rng.uniform(-1, 1) for _ in range(4)]})
    return records


@pytest.fixture
def split(tmp_path):
    """(one database with every record, three databases splitting them unevenly)."""
    records = make_records()
    whole = corvasta.open(str(tmp_path / "whole.vdb"), dimension=4)
    shards = [corvasta.open(str(tmp_path / f"shard{j}.vdb"), dimension=4) for j in range(3)]
    for i, r in enumerate(records):
        whole.insert(r["id"], r["vector"], namespace=r["namespace"], sparse=r["sparse"])
        shard = shards[0] if i % 5 < 3 else shards[1 + i % 2]  # only13 and only26 land apart
        shard.insert(r["id"], r["vector"], namespace=r["namespace"], sparse=r["sparse"])
    yield whole, shards
    whole.close()
    for s in shards:
        s.close()


def key(hit):
    return (-hit["score"], hit["namespace"], hit["id"])


def fingerprint(hit):
    return (hit["namespace"], hit["id"], hit["score"], hit["sparse_score"], hit["dense_score"],
            hit["matched_terms"], hit.get("explain", {}).get("bm25_term_scores"))


QUERIES = [
    pytest.param({}, id="sparse-only"),
    pytest.param({"query": [0.3, -0.2, 0.9, 0.1], "dense_weight": 0.7, "sparse_weight": 1.3}, id="hybrid-linear"),
]
SCOPES = [pytest.param({"all_namespaces": True}, id="all"), pytest.param({"namespace": "news"}, id="news")]


@pytest.mark.parametrize("extra", QUERIES)
@pytest.mark.parametrize("scope", SCOPES)
@pytest.mark.parametrize("k", [5, 0])
def test_merged_top_k_equals_one_database_bit_for_bit(split, extra, scope, k):
    whole, shards = split
    sparse = {"cat": 1.0, "food": 2.0, "only13": 1.0, "only26": 0.5, "absent": 1.0}
    merged = corvasta.merge_sparse_statistics([s.sparse_statistics(list(sparse)) for s in shards])
    args = dict(sparse=sparse, k=k, explain=True, **scope, **extra)
    expected = whole.search(**args)
    hits = [h for s in shards for h in s.search(sparse_statistics=merged, **args)]
    got = sorted(hits, key=key)[:k] if k else sorted(hits, key=key)
    assert expected and [fingerprint(h) for h in got] == [fingerprint(h) for h in expected]
    # Without the merged statistics each shard scores by its own corpus: different scores.
    own = sorted((h for s in shards for h in s.search(**args)), key=key)
    assert [h["sparse_score"] for h in own[:len(expected)]] != [h["sparse_score"] for h in expected]


def test_merged_statistics_are_those_of_one_database(split):
    whole, shards = split
    terms = ["cat", "only13", "never"]
    parts = [s.sparse_statistics(terms) for s in shards]
    assert corvasta.merge_sparse_statistics(parts) == whole.sparse_statistics(terms)
    assert sum(p["documents"] for p in parts) == len(whole) == 90  # records without terms count too
    assert whole.sparse_statistics(terms)["document_frequencies"] == {"cat": sum(
        1 for r in make_records() if "cat" in r["sparse"]), "only13": 1, "never": 0}


def test_own_statistics_change_nothing(split):
    whole, _ = split
    sparse = {"cat": 1.0, "sky": 0.5}
    own = whole.sparse_statistics(list(sparse))
    for args in ({"all_namespaces": True}, {"query": [0.1, 0.2, 0.3, 0.4], "fusion": "rrf"},
                 {"namespace": "blog", "mmr_lambda": 0.5}):
        plain = whole.search(sparse=sparse, k=0, explain=True, **args)
        given = whole.search_with_stats(sparse=sparse, k=0, explain=True, sparse_statistics=own, **args)
        assert [fingerprint(h) for h in given["results"]] == [fingerprint(h) for h in plain]


def test_length_sum_is_exact(tmp_path):
    # Lengths whose float sum loses the small ones: the parts keep every bit, and the merge of
    # the two databases is exactly the parts of the one holding both.
    a = corvasta.open(str(tmp_path / "a.vdb"), dimension=2)
    b = corvasta.open(str(tmp_path / "b.vdb"), dimension=2)
    both = corvasta.open(str(tmp_path / "both.vdb"), dimension=2)
    rows = [("x", 2.0**24, a), ("y", 1.0, b), ("z", 2.0**-20, b)]
    for rid, w, db in rows:
        db.insert(rid, [1.0, 0.0], sparse={"t": w})
        both.insert(rid, [1.0, 0.0], sparse={"t": w})
    parts = both.sparse_statistics(["t"])["length_sum"]
    assert math.fsum(parts) == 2.0**24 + 1.0 + 2.0**-20 and len(parts) == 2
    assert corvasta.merge_sparse_statistics([a.sparse_statistics(["t"]), b.sparse_statistics(["t"])]) == \
        both.sparse_statistics(["t"])
    empty = corvasta.open(str(tmp_path / "empty.vdb"), dimension=2)
    assert empty.sparse_statistics(["t"]) == {"documents": 0, "length_sum": [], "document_frequencies": {"t": 0}}
    for db in (a, b, both, empty):
        db.close()


GOOD = {"documents": 3, "length_sum": [6.0], "document_frequencies": {"cat": 1}}


@pytest.mark.parametrize("stats, error, message", [
    ([1, 2], TypeError, "argument 'sparse_statistics': expected a dict"),
    ({**GOOD, "docs": 1}, ValueError, "unknown key 'docs'"),
    ({"documents": 3, "length_sum": [6.0]}, ValueError, "missing the key 'document_frequencies'"),
    ({**GOOD, "documents": 3.0}, TypeError, r"sparse_statistics\['documents'\] must be an int, not float"),
    ({**GOOD, "documents": -1}, ValueError, r"sparse_statistics\['documents'\] must not be negative"),
    ({**GOOD, "length_sum": 6.0}, TypeError, r"sparse_statistics\['length_sum'\] must be a list"),
    ({**GOOD, "length_sum": [1.0, "2"]}, TypeError, r"sparse_statistics\['length_sum'\]\[1\] must be a float"),
    ({**GOOD, "length_sum": [-1.0]}, ValueError, r"\['length_sum'\]\[0\] = -1 is not a length sum"),
    ({**GOOD, "length_sum": [float("nan")]}, ValueError, r"\['length_sum'\]\[0\] = nan is not a length sum"),
    ({**GOOD, "length_sum": [1e-300]}, ValueError, r"\['length_sum'\]\[0\] = 1e-300 is not a part"),
    ({**GOOD, "length_sum": [2.0**200]}, ValueError, r"\['length_sum'\]\[0\] = .* is not a part"),
    ({**GOOD, "document_frequencies": {"cat": True}}, TypeError,
     r"\['document_frequencies'\]\['cat'\] must be an int, not bool"),
    ({**GOOD, "document_frequencies": {1: 1}}, TypeError, r"\['document_frequencies'\] keys must be str"),
    ({**GOOD, "document_frequencies": {}}, ValueError,
     r"\['document_frequencies'\] has no entry for the query term 'cat'"),
])
def test_search_refuses_bad_statistics(db, stats, error, message):
    db.insert("a", [1.0, 0.0, 0.0], sparse={"cat": 1.0})
    with pytest.raises(error, match=message):
        db.search(sparse={"cat": 1.0}, sparse_statistics=stats)
    with pytest.raises(error, match=message):
        db.search_with_stats([1.0, 0.0, 0.0], sparse={"cat": 1.0}, sparse_statistics=stats)


def test_given_frequencies_and_counts_are_used_as_they_are(db):
    db.insert("a", [1.0, 0.0, 0.0], sparse={"cat": 1.0, "dog": 2.0})
    zero_df = db.search(sparse={"cat": 1.0, "dog": 1.0}, explain=True, sparse_statistics={
        "documents": 10, "length_sum": [30.0], "document_frequencies": {"cat": 0, "dog": 4}})
    assert zero_df[0]["explain"]["bm25_term_scores"]["cat"] == 0.0
    assert zero_df[0]["sparse_score"] == zero_df[0]["explain"]["bm25_term_scores"]["dog"] > 0
    no_documents = db.search(sparse={"cat": 1.0}, sparse_statistics={
        "documents": 0, "length_sum": [], "document_frequencies": {"cat": 1}})
    assert no_documents[0]["sparse_score"] == 0.0
    # A dense-only search ignores the statistics (nothing to check them against but their form).
    assert db.search([1.0, 0.0, 0.0], sparse_statistics=GOOD)[0]["id"] == "a"


@pytest.mark.parametrize("stats, error, message", [
    ([5], TypeError, r"stats\[0\] must be a dict"),
    ([GOOD, {**GOOD, "extra": 1}], ValueError, r"stats\[1\] has an unknown key 'extra'"),
    ([{"documents": 1, "length_sum": []}], ValueError, r"stats\[0\] is missing the key 'document_frequencies'"),
    ([{**GOOD, "documents": "3"}], TypeError, r"stats\[0\]\['documents'\] must be an int, not str"),
    ([{**GOOD, "length_sum": [0.1 ** 60]}], ValueError, r"stats\[0\]\['length_sum'\]\[0\] = .* is not a part"),
    ([{**GOOD, "length_sum": [-2.0]}], ValueError, r"stats\[0\]\['length_sum'\]\[0\] = -2.0 is not a length sum"),
    ([{**GOOD, "document_frequencies": {"cat": -1}}], ValueError,
     r"stats\[0\]\['document_frequencies'\]\['cat'\] must not be negative"),
    ([{**GOOD, "document_frequencies": [("cat", 1)]}], TypeError, r"\['document_frequencies'\] must be a dict"),
    (5, TypeError, r"argument 'stats': 'int' object is not iterable"),
    ([{**GOOD, "documents": 2**63}, GOOD, {**GOOD, "documents": 2**63}], ValueError,
     r"stats\[2\]\['documents'\]: the total exceeds a 64-bit count"),
    ([{**GOOD, "document_frequencies": {"cat": 2**64 - 1}}, GOOD], ValueError,
     r"stats\[1\]\['document_frequencies'\]\['cat'\]: the total exceeds a 64-bit count"),
])
def test_merge_refuses_bad_statistics(stats, error, message):
    with pytest.raises(error, match=message):
        corvasta.merge_sparse_statistics(stats)


def test_merge_adds_exactly_and_keeps_an_infinite_length():
    tiny, big = 2.0**-149, 2.0**100
    out = corvasta.merge_sparse_statistics([
        {"documents": 2, "length_sum": [big], "document_frequencies": {"a": 1}},
        {"documents": 1, "length_sum": [tiny, tiny], "document_frequencies": {"a": 2, "b": 1}},
    ])
    assert out == {"documents": 3, "length_sum": [big, 2 * tiny], "document_frequencies": {"a": 3, "b": 1}}
    assert corvasta.merge_sparse_statistics([])["length_sum"] == []
    inf = corvasta.merge_sparse_statistics([{**GOOD, "length_sum": [math.inf]}, GOOD])
    assert inf["length_sum"] == [6.0, math.inf]


def test_sparse_statistics_refuses_bad_terms(db):
    with pytest.raises(TypeError, match="argument 'terms'"):
        db.sparse_statistics("cat")
    with pytest.raises(TypeError, match=r"terms\[1\]: expected str"):
        db.sparse_statistics(["cat", 1])
