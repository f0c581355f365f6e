"""Bulk ingestion from Python: record dicts and NumPy arrays; the vector arena."""

import threading
import time

import pytest

import corvasta
from corvasta import CorvastaError
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")


@pytest.fixture
def bdb(db_path):
    db = corvasta.open(db_path, dimension=4)
    yield db
    db.close()


def matrix(rows, dim=4, seed=0):
    return np.random.default_rng(seed).standard_normal((rows, dim)).astype(np.float32)


ARRAY_ERRORS = [
    # (ids, vectors, metadata, exception, message)
    (["a", "b", "c"], matrix(3).astype(np.float64), None, TypeError, None),
    (["a", "b", "c"], [[1, 2, 3, 4]] * 3, None, TypeError, None),
    (["a", "b", "c", "d"], np.asfortranarray(matrix(4)), None, ValueError,
     "vectors must be C-contiguous (use np.ascontiguousarray)"),
    (["a", "b", "c", "d"], matrix(4).T.copy().T, None, ValueError,
     "vectors must be C-contiguous (use np.ascontiguousarray)"),
    (["a"], matrix(1)[0], None, ValueError, "vectors must be 2-D (got 1-D)"),
    (["a"], np.float32(3.0), None, ValueError, "vectors must be 2-D (got 0-D)"),
    (["a", "b", "c"], matrix(4), None, ValueError, "ids has 3 entries but vectors has 4 rows"),
    (["a", "b", "c"], matrix(3), [{}, {}], ValueError, "metadata has 2 entries but vectors has 3 rows"),
    (["a", "b", "c"], matrix(3), [{}, {}, {"x": (1,)}], TypeError,
     "metadata[2] (id 'c'): metadata values must be str, int, float, bool, None, list, or dict"),
    (["a", "b"], matrix(2), [{}, "x"], TypeError, "metadata[1] (id 'b'): expected dict, got str"),
    (["a", 5], matrix(2), None, TypeError, "ids[1]: expected str, got int"),
    ("abc", matrix(3), None, TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
    (["a"], matrix(1, dim=5), None, CorvastaError,
     "vector dimension mismatch: expected 4, found 5. If you changed embedding models, delete the existing "
     ".vdb file or use a different path to create a new database with dimension 5"),
]


@pytest.mark.parametrize("ids,vectors,metadata,exc,text", ARRAY_ERRORS)
def test_array_ingest_errors(bdb, ids, vectors, metadata, exc, text):
    with pytest.raises(exc) as e:
        bdb.bulk_ingest_array(ids, vectors, metadata=metadata)
    if text is not None:
        assert str(e.value) == text
    if exc is TypeError and text is None:
        assert str(e.value).startswith("argument 'vectors': ")
    assert len(bdb) == 0


def test_array_ingest_writes_records_and_the_arena(bdb, db_path):
    x = matrix(50)
    n = bdb.bulk_ingest_array([f"id{i}" for i in range(50)], x,
                              metadata=[{"i": i} for i in range(50)], namespace="ns", batch_size=7)
    assert n == 50
    rec = bdb.get("id7", namespace="ns")
    assert rec["vector"] == pytest.approx(x[7].tolist()) and rec["metadata"] == {"i": 7}
    assert bdb.vector_arena_len() == 50
    # The contiguous-array conversion is accepted; an id given twice keeps its last row.
    y = np.ascontiguousarray(matrix(4, seed=2).T.T[::-1])
    assert bdb.bulk_ingest_array(["dup", "dup", "z1", "z2"], y) == 4
    assert bdb.get("dup")["vector"] == pytest.approx(y[1].tolist())
    assert bdb.vector_arena_len() == 53
    assert bdb.bulk_ingest_array([], np.zeros((0, 4), np.float32)) == 0
    bdb.close()
    with corvasta.open(db_path) as again:
        assert again.vector_arena_len() == 53  # saved beside the database at close
        assert again.count(namespace="ns") == 50


def test_configuration_overrides_stay_in_force(bdb):
    bdb.bulk_ingest_array(["a", "b"], matrix(2), ef_search=77)
    cfg = bdb.index_config()
    assert cfg["ef_search"] == 77 and cfg["m"] == 16  # only the given field changes
    bdb.bulk_ingest([{"id": "c", "vector": [1, 2, 3, 4]}], m=8, segment_size_threshold=9)
    cfg = bdb.index_config()
    assert (cfg["m"], cfg["segment_size_threshold"], cfg["ef_search"]) == (8, 9, 77)
    with pytest.raises(CorvastaError) as e:
        bdb.bulk_ingest([{"id": "d", "vector": [1, 2, 3, 4]}], tombstone_rebuild_pct=101)
    assert str(e.value) == "invalid .vdb format: IndexConfig.tombstone_rebuild_pct must be in 0..=100"
    assert bdb.get("d") is None


def test_bulk_ingest_of_record_dicts(bdb):
    records = [{"id": f"r{i}", "vector": [i, 1, 2, 3], "sparse": {"t": 1.0}} for i in range(5)]
    assert bdb.bulk_ingest(records, namespace="n", batch_size=0) == 5
    assert bdb.count(namespace="n") == 5
    assert [r["id"] for r in bdb.search(sparse={"t": 1.0}, namespace="n", k=0)] == [f"r{i}" for i in range(5)]
    bad = [{"id": "ok", "vector": [1, 2, 3, 4]}, {"id": "short", "vector": [1, 2]}]
    with pytest.raises(CorvastaError):
        bdb.bulk_ingest(bad)
    assert bdb.get("ok") is None  # validated before anything was written
    assert bdb.bulk_ingest([]) == 0


def test_prepare_for_scan_and_the_arena_length(bdb):
    assert bdb.vector_arena_len() is None
    bdb.insert_many([{"id": f"r{i}", "vector": [i, 1, 1, 1]} for i in range(5)])
    assert bdb.vector_arena_len() is None
    assert bdb.prepare_for_scan() is None
    assert bdb.vector_arena_len() == 5
    bdb.insert("new", [1, 1, 1, 1])
    assert bdb.vector_arena_len() == 6
    bdb.delete("r0")
    bdb.prepare_for_scan()
    assert bdb.vector_arena_len() == 5
    exact = bdb.search([1, 0, 0, 0], k=3, truncate_dim=3)
    assert [r["id"] for r in exact][0] == "r4"


def test_array_ingest_runs_without_the_interpreter_lock(bdb):
    x = matrix(20000, dim=4)
    ticks = []
    done = threading.Event()

    def tick():
        while not done.is_set():
            ticks.append(time.perf_counter())
            time.sleep(0.001)

    t = threading.Thread(target=tick)
    t.start()
    time.sleep(0.02)
    start = time.perf_counter()
    bdb.bulk_ingest_array([str(i) for i in range(20000)], x)
    end = time.perf_counter()
    done.set()
    t.join()
    during = [s for s in ticks if start < s < end]
    assert len(during) >= 5, f"the other thread ran {len(during)} times during {end - start:.2f} s"
