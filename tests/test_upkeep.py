"""What a database tells its user about its upkeep: the progress of bulk writes, the "corvasta"
logger, and info() on the records and the files beside them."""

import contextlib
import logging
import os
import subprocess
import sys
import textwrap

import pytest

import corvasta
from corvasta import CorvastaError
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")


def rows(n, dim=4, seed=0):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def record_dicts(n, dim=4, prefix="r"):
    vectors = rows(n, dim)
    return [{"id": f"{prefix}{i}", "vector": vectors[i].tolist(), "metadata": {"n": i},
             "sparse": {f"t{i % 5}": 1.0}} for i in range(n)]


@pytest.fixture
def db4(tmp_path):
    handle = corvasta.open(str(tmp_path / "a.vdb"), dimension=4)
    yield handle
    handle.close()


# --- progress ---------------------------------------------------------------------------------

@pytest.mark.parametrize("call, want", [
    (lambda db, p: db.bulk_ingest(record_dicts(250), batch_size=100, progress=p),
     [(100, 250), (200, 250), (250, 250), (250, 250)]),
    (lambda db, p: db.bulk_ingest_array([str(i) for i in range(5)], rows(5), batch_size=2, progress=p),
     [(2, 5), (4, 5), (5, 5), (5, 5)]),
    (lambda db, p: db.insert_many(record_dicts(7), progress=p), [(7, 7)]),
    (lambda db, p: db.upsert_many(record_dicts(3), progress=p), [(3, 3)]),
])
def test_progress_hears_each_log_batch_and_the_index_build(db4, call, want):
    calls = []
    call(db4, lambda done, total: calls.append((done, total)))
    assert calls == want


def test_an_exception_from_progress_stops_the_ingest_and_keeps_the_batches_written(tmp_path):
    path = str(tmp_path / "a.vdb")
    db = corvasta.open(path, dimension=4)

    def stop_at_200(done, total):
        if done >= 200:
            raise KeyboardInterrupt

    with pytest.raises(KeyboardInterrupt):
        db.bulk_ingest(record_dicts(500), batch_size=100, progress=stop_at_200)
    assert len(db) == 200
    assert db.get("r199") is not None and db.get("r200") is None
    # The batches written are indexed: a search of the sparse index and the graphs finds them.
    assert {r["id"] for r in db.search(sparse={"t3": 1.0}, k=0)} == {f"r{i}" for i in range(3, 200, 5)}
    assert db.search(rows(1)[0], k=1)
    db.close()


def test_the_batches_written_before_a_stop_survive_a_killed_process(tmp_path):
    path = str(tmp_path / "a.vdb")
    # The log is synced only on flush, so only the sync of the stopped ingest makes them durable.
    child = subprocess.run([sys.executable, "-c", textwrap.dedent(f"""
        import os, corvasta
        db = corvasta.open({path!r}, dimension=2)
        db.set_wal_sync_mode("on_flush")
        def stop(done, total):
            if done >= 300:
                raise RuntimeError("enough")
        try:
            db.bulk_ingest([{{"id": str(i), "vector": [float(i), 1.0]}} for i in range(1000)], batch_size=100,
                           progress=stop)
        except RuntimeError:
            os._exit(0)
        os._exit(1)
        """)], capture_output=True, text=True)
    assert child.returncode == 0, child.stderr
    with corvasta.open(path) as again:
        assert len(again) == 300


def test_an_array_ingest_stops_the_same_way(tmp_path):
    with corvasta.open(str(tmp_path / "b.vdb"), dimension=4) as other:
        with pytest.raises(ZeroDivisionError):
            other.bulk_ingest_array([str(i) for i in range(6)], rows(6), batch_size=2,
                                    progress=lambda done, total: 1 / (done - 4) if done == 4 else None)
        assert len(other) == 4


def test_progress_may_not_use_the_database_it_reports_on(db4):
    seen = []

    def peek(done, total):
        seen.append(done)
        db4.get("r0")

    with pytest.raises(CorvastaError, match="in use by the call that invoked this callback"):
        db4.bulk_ingest(record_dicts(20), batch_size=10, progress=peek)
    assert seen == [10]
    # The database is usable again afterwards.
    assert db4.get("r0") is not None and len(db4) == 10


@pytest.mark.parametrize("bad", ["print", 3, object()])
def test_progress_must_be_callable(db4, bad):
    with pytest.raises(TypeError, match="progress"):
        db4.bulk_ingest(record_dicts(2), progress=bad)
    assert len(db4) == 0


# --- logging ----------------------------------------------------------------------------------

@contextlib.contextmanager
def handler_on_the_logger(handler):
    """`handler` on the "corvasta" logger at INFO for the block."""
    logger = logging.getLogger("corvasta")
    logger.addHandler(handler)
    old = logger.level
    logger.setLevel(logging.INFO)
    try:
        yield
    finally:
        logger.removeHandler(handler)
        logger.setLevel(old)


def messages(caplog):
    return [r.getMessage() for r in caplog.records if r.name == "corvasta"]


def test_the_logger_reports_builds_loads_rebuilds_and_compactions(tmp_path, caplog):
    caplog.set_level(logging.INFO, logger="corvasta")
    path = str(tmp_path / "a.vdb")
    with corvasta.open(path, dimension=4) as db:
        db.bulk_ingest(record_dicts(300))
    got = messages(caplog)
    assert any("built the HNSW graphs" in m for m in got), got
    assert any(m.startswith(path + ": compacted 300 records") and m.endswith(" s") for m in got), got

    caplog.clear()
    with open(path + ".sparse", "r+b") as f:
        f.truncate(5)
    with corvasta.open(path, read_only=True):
        pass
    got = messages(caplog)
    assert any("loaded the HNSW graphs" in m for m in got), got
    assert any(f"rebuilt the sparse index at open ({path}.sparse: cannot be read" in m for m in got), got
    assert all(r.levelno == logging.INFO for r in caplog.records if r.name == "corvasta")


def test_debug_adds_the_smaller_steps(tmp_path, caplog):
    caplog.set_level(logging.DEBUG, logger="corvasta")
    with corvasta.open(str(tmp_path / "a.vdb"), dimension=4) as db:
        db.insert_many(record_dicts(40))
    assert any("saved the sparse index" in m for m in messages(caplog))


def test_nothing_is_printed_by_default(tmp_path):
    script = textwrap.dedent(f"""
        import corvasta
        with corvasta.open({str(tmp_path / 'a.vdb')!r}, dimension=2) as db:
            db.bulk_ingest([{{"id": str(i), "vector": [float(i), 1.0]}} for i in range(500)])
        with corvasta.open({str(tmp_path / 'a.vdb')!r}) as db:
            db.compact()
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "" and out.stderr == ""


@pytest.mark.parametrize("raised", [RuntimeError("handler down"), KeyboardInterrupt()])
def test_what_a_handler_raises_is_raised_by_the_call_once_its_work_is_done(tmp_path, monkeypatch, raised):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u))
    heard, armed = [], []

    class FailsOnceArmed(logging.Handler):
        def emit(self, record):
            if armed and armed.pop():
                raise raised
            heard.append(record.getMessage())

        def handleError(self, record):
            raise

    with handler_on_the_logger(FailsOnceArmed()):
        logging.getLogger("corvasta").setLevel(logging.DEBUG)
        db = corvasta.open(str(tmp_path / "a.vdb"), dimension=4)
        db.insert_many(record_dicts(40))
        wal = db.wal_path
        heard.clear()
        armed.append(True)
        with pytest.raises(type(raised)):
            db.flush()
        # The compaction was done (its log is gone); the messages after the one that raised
        # are delivered by the next call.
        assert not os.path.exists(wal) and heard == []
        assert len(db) == 40
        assert any("compacted 40 records" in m for m in heard)
        db.close()
    assert reported == []


# --- info -------------------------------------------------------------------------------------

def test_info_describes_the_records_settings_and_files(tmp_path):
    path = str(tmp_path / "a.vdb")
    with corvasta.open(path, dimension=4, metric="euclidean") as db:
        db.bulk_ingest(record_dicts(200))
        db.insert("n1", [1, 0, 0, 0], namespace="news", vectors={"title": [0, 1, 0, 0]})
        db.insert("old", [1, 0, 0, 0], ttl=0.000001)
        db.create_index("n", "numeric")
        db.set_wal_sync_mode("every_n", 10)
        info = db.info()
        assert info["path"] == path and info["read_only"] is False
        assert (info["dimension"], info["metric"]) == (4, "euclidean")
        assert info["records"] == 201 and info["expired_records"] == 1
        assert info["namespaces"] == {"": 200, "news": 1}
        assert info["named_vectors"] == ["title"]
        assert info["payload_indexes"] == [["n", "numeric"]]
        assert info["quantization"] is None
        assert info["wal_sync_mode"] == {"mode": "every_n", "n": 10}
        assert info["pending_log_operations"] == 202
        kinds = {f["name"]: (f["kind"], f["current"]) for f in info["files"]}
        assert kinds["a.vdb"] == ("snapshot", True) and kinds["a.vdb.wal"] == ("log", True)
        for f in info["files"]:
            assert f["size"] == os.path.getsize(f["path"])
        db.compact()
        assert db.info()["pending_log_operations"] == 0

    with corvasta.open(path, read_only=True) as ro:
        info = ro.info()
        assert info["read_only"] is True
        state = {r["index"]: r["state"] for r in info["indexes"]}
        assert state["ann"] == "loaded" and state["sparse"] == "loaded" and state["payload"] == "loaded"
        assert state["quantizer"] == "absent"
        assert all(f["current"] for f in info["files"] if f["kind"] != "temporary")
        assert any(f["kind"] == "graph" for f in info["files"])


def test_info_names_a_damaged_sidecar_and_why(tmp_path):
    path = str(tmp_path / "a.vdb")
    with corvasta.open(path, dimension=4) as db:
        db.bulk_ingest(record_dicts(200))
    for name in os.listdir(tmp_path):
        if name.endswith(".hnsw.graph"):
            with open(tmp_path / name, "r+b") as f:
                f.truncate(16)
    with corvasta.open(path, read_only=True) as ro:
        ann = next(r for r in ro.info()["indexes"] if r["index"] == "ann")
        assert ann["state"] == "rebuilt"
        assert ann["file"] == path + ".ann"
        assert ".hnsw.graph cannot be read" in ann["reason"]
        # The answer is still the records': the graphs were rebuilt in memory.
        assert ro.search([1, 0, 0, 0], k=3)


def test_a_handler_may_use_the_database_that_reported(tmp_path):
    path = str(tmp_path / "a.vdb")
    db = corvasta.open(path, dimension=4)
    counts = []

    class Counting(logging.Handler):
        def emit(self, record):
            counts.append(db.count())

    with handler_on_the_logger(Counting()):
        db.bulk_ingest(record_dicts(300))
        db.compact()
        db.count()
    db.close()
    assert counts and set(counts) == {300}
