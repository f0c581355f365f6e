"""Approximate (HNSW) search through the Python API: recall, configuration, persistence."""

import pytest

import corvasta
from corvasta import CorvastaError
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")


def clustered(n, dim, clusters=20, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32) * 3
    data = centres[rng.integers(0, clusters, n)] + rng.standard_normal((n, dim)).astype(np.float32)
    return data.astype(np.float32)


def exact_scores(metric, data, q):
    if metric == "cosine":
        return data @ q / (np.linalg.norm(data, axis=1) * np.linalg.norm(q))
    if metric == "euclidean":
        return -np.linalg.norm(data - q, axis=1)
    if metric == "dotproduct":
        return data @ q
    return -np.abs(data - q).sum(axis=1)


@pytest.mark.parametrize("metric", ["cosine", "euclidean", "dotproduct", "manhattan"])
def test_recall_at_10_against_the_exact_scan(tmp_path, metric):
    dim, n = 24, 3000
    data = clustered(n, dim)
    db = corvasta.open(str(tmp_path / f"{metric}.vdb"), dimension=dim, metric=metric)
    db.insert_many([{"id": str(i), "vector": data[i]} for i in range(n)])
    hits = 0
    queries = clustered(50, dim, seed=1)
    for q in queries:
        out = db.search_with_stats(q, k=10)
        assert out["stats"]["used_ann"] is True and not out["stats"]["exact_fallback"]
        truth = np.argsort(-exact_scores(metric, data, q))[:10]
        hits += len({int(r["id"]) for r in out["results"]} & set(truth.tolist()))
    assert hits / (10 * len(queries)) >= 0.95
    db.close()


@pytest.fixture
def adb(db_path):
    db = corvasta.open(db_path, dimension=8)
    data = clustered(300, 8)
    db.insert_many([{"id": f"r{i}", "vector": data[i]} for i in range(300)])
    yield db
    db.close()


def test_index_config_round_trip_and_messages(adb):
    cfg = adb.index_config()
    assert list(cfg) == ["m", "ef_construction", "ef_search", "parallel_insert_threshold",
                         "tombstone_rebuild_pct", "segment_size_threshold"]
    assert cfg == {"m": 16, "ef_construction": 200, "ef_search": None, "parallel_insert_threshold": 256,
                   "tombstone_rebuild_pct": 30, "segment_size_threshold": 50000}
    adb.set_index_config(ef_search=40, segment_size_threshold=1000)
    adb.set_index_config()  # re-applies the same configuration
    adb.set_index_config(ef_search=None)  # None keeps a configured ef_search
    assert adb.index_config()["ef_search"] == 40
    adb.set_ef_search(None)  # back to the heuristic
    assert adb.index_config()["ef_search"] is None
    adb.set_index_config(m=8)
    assert adb.index_config()["m"] == 8
    cases = [
        ({"m": 0}, "invalid .vdb format: IndexConfig.m must be >= 1"),
        ({"m": 300}, "invalid .vdb format: IndexConfig.m must be <= 256"),
        ({"ef_construction": 0}, "invalid .vdb format: IndexConfig.ef_construction must be >= 1"),
        ({"ef_search": 0}, "invalid .vdb format: IndexConfig.ef_search must be >= 1 when set"),
        ({"tombstone_rebuild_pct": 101}, "invalid .vdb format: IndexConfig.tombstone_rebuild_pct must be in 0..=100"),
        ({"segment_size_threshold": 0}, "invalid .vdb format: IndexConfig.segment_size_threshold must be >= 1"),
    ]
    for kwargs, text in cases:
        with pytest.raises(CorvastaError) as e:
            adb.set_index_config(**kwargs)
        assert str(e.value) == text
    with pytest.raises(CorvastaError) as e:
        adb.set_ef_search(0)
    assert str(e.value) == "invalid .vdb format: ef_search must be >= 1"
    with pytest.raises(OverflowError) as e:
        adb.set_index_config(tombstone_rebuild_pct=256)
    assert str(e.value).startswith("argument 'tombstone_rebuild_pct': ")
    with pytest.raises(TypeError) as e:
        adb.set_index_config(m="16")
    assert str(e.value).startswith("argument 'm': ")
    assert adb.index_config()["m"] == 8


def test_tombstones_segments_and_statistics(adb, db_path):
    assert adb.ann_segment_count() == 1 and adb.ann_segment_count(namespace="") == 1
    assert adb.ann_segment_count(namespace="nope") == 0 and adb.ann_segment_count(vector_name="title") == 0
    assert adb.tombstone_stats() == (600, 0)  # the global and the "" index, 300 points each
    assert adb.delete_many(["r1", "r2"]) == 2
    assert adb.tombstone_stats() == (596, 4)
    out = adb.search_with_stats(clustered(1, 8, seed=5)[0], k=5)
    # 298 live points: want = min(298, max(64, 8 * fetch_k 5)) = 64 candidates.
    assert out["stats"]["used_ann"] and out["stats"]["ann_candidate_count"] == 64
    assert all(r["id"] not in ("r1", "r2") for r in adb.search(clustered(1, 8, seed=5)[0], k=300))
    adb.flush()
    assert adb.tombstone_stats() == (596, 0)
    adb.close()
    with corvasta.open(db_path) as again:
        stats = again.search_with_stats([1.0] * 8, k=1)["stats"]
        assert stats["ann_loaded_from_disk"] is True and stats["wal_entries_replayed"] == 0


def test_argument_checks(adb):
    with pytest.raises(TypeError) as e:
        adb.ann_segment_count(namespace=3)
    assert str(e.value).startswith("argument 'namespace': ")
    with pytest.raises(OverflowError):
        adb.set_ef_search(-1)


def test_every_copy_of_a_duplicated_vector_finds_itself(tmp_path):
    # Forty copies of one vector once left records that no ef_search could reach.
    x = np.random.default_rng(0).standard_normal((5000, 64)).astype("f4")
    x[:40] = x[0]
    db = corvasta.open(str(tmp_path / "copies.vdb"), dimension=64)
    db.bulk_ingest_array([f"r{i}" for i in range(5000)], x)
    copies = {f"r{i}" for i in range(40)}
    for r in db.search_batch(x[:40], k=40):
        assert {h["id"] for h in r} == copies
    db.set_ef_search(2000)
    assert [r[0]["id"] for r in db.search_batch(x[40:], k=1)] == [f"r{i}" for i in range(40, 5000)]


def test_records_with_copies_are_among_the_top_k_of_their_own_vector(tmp_path):
    # 20,000 records: clusters of identical vectors of several sizes among random ones, at
    # the default ef; k is the size of the record's cluster (1 for a vector of its own).
    # Clusters as large as the beam and larger (200, 500) must not crowd out the records
    # near them.
    rng = np.random.default_rng(7)
    n, dim = 20000, 64
    x = rng.standard_normal((n, dim)).astype("f4")
    order = rng.permutation(n)
    clusters, start = [], 0
    for size in [2] * 40 + [10] * 10 + [40] * 4 + [200, 500]:
        members = order[start:start + size]
        start += size
        x[members] = x[members[0]]
        clusters.append(members)
    db = corvasta.open(str(tmp_path / "clusters.vdb"), dimension=dim)
    db.bulk_ingest_array([f"r{i}" for i in range(n)], x)
    for members in clusters:
        want = {f"r{i}" for i in members}
        for r in db.search_batch(x[members], k=len(members)):
            assert {h["id"] for h in r} == want
    singles = order[start:]
    got = [r[0]["id"] for r in db.search_batch(x[singles], k=1)]
    assert got == [f"r{i}" for i in singles]
