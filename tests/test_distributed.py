"""Sharded collections on a local Ray cluster: routing, writes and reads by key, the merged
search against one database holding the same records, the Ray Data build, and what a query
does while a shard's actor is dead."""

import math
import os
import random
import re
import time
from pathlib import Path

import pytest

import corvasta
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

ray = pytest.importorskip("ray", reason="Ray is not installed (pip install 'corvasta[ray]')")
from corvasta.distributed import (  # noqa: E402
    SearchResults,
    ShardedCollection,
    ShardUnavailableError,
    write_corvasta,
)
from corvasta.distributed._merge import merge_results, score_key  # noqa: E402
from corvasta.distributed._routing import jump_hash, record_key, shard_of  # noqa: E402

DIM = 8


@pytest.fixture(scope="module")
def cluster():
    ray.init(num_cpus=2, include_dashboard=False, _node_ip_address="127.0.0.1", log_to_driver=False,
             configure_logging=False)
    yield
    ray.shutdown()


def make_records(n, seed=0):
    rng = random.Random(seed)
    words = ["cat", "dog", "food", "news", "bird", "fish", "old", "new"]
    records = []
    for i in range(n):
        text = " ".join(rng.choice(words) for _ in range(rng.randint(1, 6)))
        records.append({
            "id": f"r{i}", "namespace": "" if i % 3 else "news",
            "vector": [rng.uniform(-1, 1) for _ in range(DIM)],
            "vectors": {"title": [rng.uniform(-1, 1) for _ in range(DIM)]} if i % 2 else {},
            # Several records share a vector: equal scores must be ordered by namespace and id.
            "metadata": {"year": 1990 + i % 30, "tag": words[i % len(words)]},
            "sparse": corvasta.sparse_terms(text),
        })
    for i in range(0, n, 10):
        records[i]["vector"] = list(records[0]["vector"])
    return records


@pytest.fixture(scope="module")
def pair(cluster, tmp_path_factory):
    """A 3-shard collection and one database holding the same 400 records."""
    root = tmp_path_factory.mktemp("pair")
    records = make_records(400)
    one = corvasta.open(str(root / "one.vdb"), dimension=DIM)
    one.insert_many(records)
    coll = ShardedCollection.create(root / "sharded", 3, DIM)
    assert coll.insert_many(records) == 400
    yield coll, one, records
    coll.close()
    one.close()


# --- routing and ordering, no cluster needed --------------------------------------------------


def test_routing_is_stable_and_keyed_by_namespace_and_id():
    # Pinned: a change here moves every stored record to another shard.
    assert [shard_of(ns, i, 4) for ns, i in [("", "a"), ("", "b"), ("news", "a"), ("a", "bc"), ("ab", "c"),
                                             ("", "é")]] == [3, 1, 1, 0, 1, 3]
    assert [shard_of("", f"doc-{i}", 7) for i in range(8)] == [5, 4, 0, 0, 4, 4, 2, 2]
    assert shard_of(None, "x", 5) == shard_of("", "x", 5)
    assert record_key("a", "bc") != record_key("ab", "c")


def test_growing_the_shard_count_moves_few_records():
    keys = [record_key("", f"k{i}") for i in range(20000)]
    counts = np.bincount([jump_hash(k, 8) for k in keys], minlength=8)
    assert counts.min() > 2000 and counts.max() < 3000
    moved = sum(jump_hash(k, 8) != jump_hash(k, 9) for k in keys)
    assert moved / len(keys) == pytest.approx(1 / 9, abs=0.02)
    assert all(jump_hash(k, 9) in (jump_hash(k, 8), 8) for k in keys)  # a record moves only to the new shard


@pytest.mark.parametrize("bad, error", [(0, ValueError), (True, ValueError), ("2", ValueError)])
def test_shard_count_is_checked(bad, error):
    with pytest.raises(error, match="num_shards"):
        shard_of("", "a", bad)


def test_merge_orders_like_the_engine():
    r = lambda ns, id, s: {"namespace": ns, "id": id, "score": s}  # noqa: E731
    merged = merge_results([[r("", "b", 0.5), r("", "n", math.nan)], [r("", "z", -0.0), r("", "a", 0.5)],
                            [r("x", "a", 0.0), r("", "m", -math.inf), r("a", "a", 0.5)]], 0)
    assert [(m["namespace"], m["id"]) for m in merged] == [("", "a"), ("", "b"), ("a", "a"), ("x", "a"), ("", "z"),
                                                          ("", "m"), ("", "n")]
    assert score_key(0.0) > score_key(-0.0) > score_key(-math.inf) > score_key(math.nan)
    assert len(merge_results([[r("", "a", 1.0)], [r("", "b", 2.0)]], 1)) == 1


# --- search against one database ---------------------------------------------------------------


def comparable(results, ranks=True):
    keys = ["namespace", "id", "score", "dense_score", "sparse_score", "vector_name", "metadata", "matched_terms"]
    if ranks:
        keys += ["dense_rank", "sparse_rank"]
    return [{k: r[k] for k in keys} for r in results]


QUERY = [0.3, -0.2, 0.9, 0.1, -0.5, 0.4, 0.0, 0.7]
CASES = {
    "plain": dict(k=10),
    "k=0": dict(k=0),
    "filter": dict(k=7, filter={"year": {"$gte": 2005}, "tag": {"$in": ["cat", "dog", "old"]}}),
    "namespace": dict(k=5, namespace="news"),
    "all_namespaces": dict(k=25, all_namespaces=True),
    "named vector": dict(k=6, vector_name="title", all_namespaces=True),
    "truncate_dim": dict(k=9, truncate_dim=4),
    "query_vectors": dict(k=8, query_vectors={"": QUERY, "title": QUERY[::-1]}, vector_weights={"title": 0.5}),
}


@pytest.mark.parametrize("case", list(CASES), ids=list(CASES))
def test_exact_search_equals_one_database(pair, case):
    coll, one, _ = pair
    kwargs = CASES[case]
    query = QUERY[:4] if "truncate_dim" in kwargs else QUERY
    expected = one.search(query, fetch_k=len(one), **kwargs)
    got = coll.search(query, exact=True, **kwargs)
    assert isinstance(got, SearchResults) and not got.partial
    assert comparable(got) == comparable(expected)
    assert len(got) > 0


def test_approximate_search_is_within_recall(cluster, tmp_path):
    rng = np.random.default_rng(1)
    x = rng.standard_normal((3000, DIM)).astype(np.float32)
    ids = [f"v{i}" for i in range(len(x))]
    with ShardedCollection.create(tmp_path / "s", 2, DIM) as coll, corvasta.open(str(tmp_path / "one.vdb"),
                                                                                  dimension=DIM) as one:
        assert coll.bulk_ingest_array(ids, x) == len(x)
        one.bulk_ingest_array(ids, x)
        assert sorted(coll.shard_sizes()) == sorted(np.bincount([shard_of("", i, 2) for i in ids]).tolist())
        hits = 0
        for q in x[:20]:
            exact = {r["id"] for r in one.search(q, k=10, fetch_k=len(x))}
            got = coll.search(q, k=10)
            hits += len(exact & {r["id"] for r in got})
            assert [r["score"] for r in got] == sorted((r["score"] for r in got), reverse=True)
        assert hits / 200 >= 0.9
        batch = coll.search_batch(x[:5], k=4, exact=True)
        assert [comparable(b) for b in batch] == [comparable(one.search(q, k=4, fetch_k=len(x))) for q in x[:5]]


@pytest.mark.parametrize("kwargs", [dict(sparse={"cat": 1.0, "food": 2.0}), dict(query=QUERY, sparse={"dog": 1.0},
                                                                                     sparse_weight=0.5)],
                         ids=["sparse", "hybrid"])
def test_sparse_and_hybrid_scores_equal_one_database(pair, kwargs):
    coll, one, _ = pair
    query = kwargs.pop("query", None)
    expected = one.search(query, k=10, fetch_k=len(one), explain=True, **kwargs)
    got = coll.search(query, k=10, exact=True, explain=True, **kwargs)
    # Ranks of a hybrid search are positions among the gathered candidates, not one database's pool.
    assert comparable(got, ranks=query is None) == comparable(expected, ranks=query is None)

    def explained(results):
        ranked = ("dense_rank", "sparse_rank") if query is not None else ()
        return [{k: v for k, v in r["explain"].items() if k not in ranked} for r in results]

    assert explained(got) == explained(expected)


def test_mmr_runs_on_the_merged_pool(pair):
    coll, one, _ = pair
    got = coll.search(QUERY, k=5, mmr_lambda=0.3, exact=True)
    pool = one.search(QUERY, k=20, fetch_k=len(one))
    assert len(got) == 5 and len({r["id"] for r in got}) == 5
    assert got[0]["id"] == pool[0]["id"]  # the first pick is the best score
    assert {r["id"] for r in got} <= {r["id"] for r in pool}
    assert [r["id"] for r in got] != [r["id"] for r in pool[:5]]  # diversity changed the picks
    assert "_vector" not in got[0]


@pytest.mark.parametrize("kwargs, error, match", [
    (dict(fusion="rrf"), NotImplementedError, "rrf"),
    (dict(k=-1), ValueError, "k: expected an int >= 0"),
    (dict(k="3"), TypeError, "k: expected int"),
    (dict(mmr_lambda=2), ValueError, "mmr_lambda"),
])
def test_search_arguments_are_checked(pair, kwargs, error, match):
    with pytest.raises(error, match=match):
        pair[0].search(QUERY, **kwargs)


def test_a_shards_error_reaches_the_caller(pair):
    with pytest.raises(corvasta.CorvastaError, match="dimension"):
        pair[0].search([1.0, 2.0])


# --- writes and reads by key -------------------------------------------------------------------


@pytest.fixture
def coll(cluster, tmp_path):
    c = ShardedCollection.create(tmp_path / "c", 3, DIM)
    yield c
    c.close()


def vec(i):
    return [float(i % 7), 1.0, float(i % 3)] + [0.5] * (DIM - 3)


def test_writes_go_to_the_owning_shard(coll):
    coll.insert("a", vec(1), metadata={"n": 1})
    coll.upsert("b", vec(2), namespace="ns", metadata={"tag": "x"})
    assert coll.insert_many([{"id": f"m{i}", "vector": vec(i)} for i in range(30)]) == 30
    sizes = coll.shard_sizes()
    expected = np.bincount([shard_of("", f"m{i}", 3) for i in range(30)] + [shard_of("", "a", 3),
                                                                              shard_of("ns", "b", 3)], minlength=3)
    assert sizes == expected.tolist() and len(coll) == 32
    assert coll.get("a")["metadata"] == {"n": 1} and coll.get("b") is None and coll.get("b", "ns")["id"] == "b"
    assert coll.update_metadata("a", {"m": 2}) and coll.get("a")["metadata"] == {"n": 1, "m": 2}
    assert coll.delete("a") and not coll.delete("a")
    assert coll.delete_many(["m1", "m2", "nope"]) == 2
    assert coll.count() == 29 and coll.count(namespace="") == 28 and coll.count(namespace="ns") == 1 and coll.namespaces() == ["", "ns"]
    assert coll.delete_by_filter({"tag": "x"}) == 1 and coll.count() == 28


def test_batch_errors_name_the_callers_position(coll):
    records = [{"id": f"e{i}", "vector": vec(i)} for i in range(12)]
    bad = next(i for i in range(1, 12) if shard_of("", f"e{i}", 3) != shard_of("", "e0", 3))
    records[bad]["vector"] = [1.0, 2.0]
    with pytest.raises(corvasta.CorvastaError, match=rf"^records\[{bad}\] \(id 'e{bad}'\): vector dimension "
                                                     r"mismatch: expected 8, found 2$"):
        coll.insert_many(records)
    assert len(coll) == 0  # checked before any shard is written
    records[bad]["vector"] = vec(0)
    coll.insert(f"e{bad}", vec(1))
    with pytest.raises(corvasta.CorvastaError, match=rf"e{bad}.*shards \[.*\] applied their part") as e:
        coll.insert_many(records)
    assert len(coll) == 12 - sum(shard_of("", f"e{i}", 3) == shard_of("", f"e{bad}", 3) for i in range(12)) + 1
    with pytest.raises(TypeError, match=r"records\[1\]: 'id': expected str, got int"):
        coll.upsert_many([{"id": "x", "vector": vec(0)}, {"id": 5, "vector": vec(0)}])
    with pytest.raises(TypeError, match=r"ids\[2\]: expected str"):
        coll.delete_many(["a", "b", None])
    with pytest.raises(corvasta.CorvastaError, match="already exists|exists"):
        coll.insert("dup", vec(0))
        coll.insert("dup", vec(0))


def test_transaction_commits_per_shard(coll):
    coll.insert("old", vec(0))
    with coll.transaction() as txn:
        txn.insert_many([{"id": f"t{i}", "vector": vec(i)} for i in range(10)])
        txn.upsert("old", vec(5), metadata={"v": 2})
        txn.delete("t3")
        assert len(txn) == 12
        assert len(coll) == 1  # nothing applied before the commit
    assert len(coll) == 10 and coll.get("t3") is None and coll.get("old")["metadata"] == {"v": 2}
    with pytest.raises(RuntimeError):
        with coll.transaction() as txn:
            txn.insert("gone", vec(1))
            raise RuntimeError("stop")
    assert coll.get("gone") is None
    with pytest.raises(corvasta.CorvastaError, match="closed"):
        txn.insert("late", vec(1))


def test_reopen_keeps_the_records_and_the_routing(cluster, tmp_path):
    with ShardedCollection.create(tmp_path / "r", 2, DIM, metric="euclidean") as c:
        c.insert_many([{"id": f"p{i}", "vector": vec(i)} for i in range(20)])
        sizes = c.shard_sizes()
    with pytest.raises(corvasta.CorvastaError, match="exists there already"):
        ShardedCollection.create(tmp_path / "r", 2, DIM)
    with ShardedCollection.open(tmp_path / "r") as c:
        assert c.shard_sizes() == sizes and c.metric == "euclidean" and c.get("p7")["id"] == "p7"
        assert sorted(corvasta.open_store(tmp_path / "r").collections()) == ["shard-0000", "shard-0001"]
    with pytest.raises(corvasta.CorvastaError, match="no sharded collection"):
        ShardedCollection.open(tmp_path / "none")


def test_shards_on_explicit_paths(cluster, tmp_path):
    paths = [tmp_path / "node-a" / "s0.vdb", tmp_path / "node-b" / "s1.vdb"]
    node = ray.get_runtime_context().get_node_id()
    with ShardedCollection.create(tmp_path / "m", 2, DIM, paths=paths, placement=[node, None]) as c:
        c.insert_many([{"id": f"q{i}", "vector": vec(i)} for i in range(10)])
    assert all(p.exists() for p in paths)
    with ShardedCollection.open(tmp_path / "m") as c:
        assert len(c) == 10


# --- the Ray Data build -------------------------------------------------------------------------


def test_write_corvasta_from_a_dataset(cluster, tmp_path):
    rng = np.random.default_rng(3)
    x = rng.standard_normal((500, DIM)).astype(np.float32)
    items = [{"id": f"d{i}", "vector": x[i], "ns": "a" if i % 2 else "b", "year": 2000 + i % 5,
              "tag": f"t{i % 3}"} for i in range(500)]
    ds = ray.data.from_items(items, override_num_blocks=4)
    with pytest.raises(ValueError, match="num_shards"):
        write_corvasta(ds, tmp_path / "w", namespace_column="ns")
    coll = write_corvasta(ds, tmp_path / "w", num_shards=2, namespace_column="ns")
    try:
        assert len(coll) == 500 and coll.count(namespace="a") == 250
        rec = coll.get("d7", namespace="a")
        assert rec["metadata"] == {"year": 2002, "tag": "t1"}
        assert np.allclose(rec["vector"], x[7])
        with corvasta.open(str(tmp_path / "one.vdb"), dimension=DIM) as one:
            one.bulk_ingest_array([f"d{i}" for i in range(1, 500, 2)], np.ascontiguousarray(x[1::2]),
                                  metadata=[{"year": 2000 + i % 5, "tag": f"t{i % 3}"} for i in range(1, 500, 2)],
                                  namespace="a")
            assert comparable(coll.search(x[0], k=5, namespace="a", exact=True)) == \
                comparable(one.search(x[0], k=5, namespace="a", fetch_k=500))
    finally:
        coll.close()
    with pytest.raises(ValueError, match="no column 'emb'"):
        write_corvasta(ray.data.from_items(items[:3]), tmp_path / "w", vector_column="emb")


# --- failures -------------------------------------------------------------------------------------


def test_a_killed_shard_restarts_on_its_files(cluster, tmp_path):
    with ShardedCollection.create(tmp_path / "k", 2, DIM) as c:
        c.insert_many([{"id": f"k{i}", "vector": vec(i)} for i in range(40)])
        before = c.search(vec(3), k=10, exact=True)
        victim = c.shard_of("k5")
        pid = ray.get(c.actors[victim].ping.remote())[1]
        ray.kill(c.actors[victim], no_restart=False)
        deadline = time.monotonic() + 30
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not process_alive(pid)
        after = c.search(vec(3), k=10, exact=True)  # during the restart: retried once the actor is back
        assert comparable(after) == comparable(before) and not after.partial
        assert c.get("k5")["id"] == "k5"  # the log replayed at open
        assert ray.get(c.actors[victim].ping.remote())[1] != pid


def process_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    return True


def test_a_dead_shard_fails_the_query_unless_partial_is_allowed(cluster, tmp_path):
    with ShardedCollection.create(tmp_path / "d", 2, DIM, max_restarts=0, on_failure="raise") as c:
        c.insert_many([{"id": f"k{i}", "vector": vec(i)} for i in range(40)])
        full = c.search(vec(3), k=0)
        pid = ray.get(c.actors[1].ping.remote())[1]
        ray.kill(c.actors[1], no_restart=True)
        # The kill is asynchronous: a query sent before the process is gone may still be answered.
        deadline = time.monotonic() + 30
        while process_alive(pid) and time.monotonic() < deadline:
            time.sleep(0.01)
        assert not process_alive(pid)
        with pytest.raises(ShardUnavailableError, match=r"search: 1 of 2 shards did not answer: shard 1 ") as e:
            c.search(vec(3), k=0)
        assert e.value.shards == [1]
        part = c.search(vec(3), k=0, allow_partial=True)
        assert part.partial and part.missing_shards == [1]
        assert [r["id"] for r in part] == [r["id"] for r in full if c.shard_of(r["id"]) == 0]
        with pytest.raises(ShardUnavailableError, match="may or may not have been applied"):
            c.insert(next(f"n{i}" for i in range(100) if c.shard_of(f"n{i}") == 1), vec(1))


# --- the README ------------------------------------------------------------------------------------


def test_readme_example_runs(cluster, tmp_path, monkeypatch):
    text = (Path(__file__).resolve().parent.parent / "README.md").read_text()
    section = text[text.index("## Sharded collections on Ray"):]
    code = re.search(r"```python no-run\n(.*?)```", section, re.S).group(1)
    monkeypatch.chdir(tmp_path)
    exec(compile(code.replace("ray.init(", "dict("), "README.md", "exec"), {})
