"""Ctrl-C in long calls: the call stops at the next batch boundary (or, for one batch, once it is
written and indexed) and raises KeyboardInterrupt; what it wrote is durable and searchable."""

import os
import subprocess
import sys
import textwrap

import pytest

import corvasta
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

ROWS, DIM, BATCH = 100_000, 8, 50

# The child writes ROWS records; a thread of its own sends it SIGINT once the log holds a few
# batches, while the call runs without the interpreter lock. It reports how the call ended and
# leaves without closing the database: the next open replays the log.
CHILD = textwrap.dedent(f"""
    import os, signal, sys, threading, time
    import numpy as np
    import corvasta
    path, call = sys.argv[1], sys.argv[2]
    db = corvasta.open(path, dimension={DIM})
    vectors = np.random.default_rng(0).standard_normal(({ROWS}, {DIM})).astype(np.float32)
    ids = [f"r{{i}}" for i in range({ROWS})]
    records = [{{"id": i, "vector": v}} for i, v in zip(ids, vectors.tolist())] if "records" in call else None

    def interrupt_once_writing():
        while not os.path.exists(path + ".wal") or os.path.getsize(path + ".wal") < 50_000:
            time.sleep(0.0005)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_once_writing, daemon=True).start()
    calls = {{
        "array": lambda: db.bulk_ingest_array(ids, vectors, batch_size={BATCH}),
        "array with progress": lambda: db.bulk_ingest_array(ids, vectors, batch_size={BATCH},
                                                            progress=lambda done, total: None),
        "records": lambda: db.bulk_ingest(records, batch_size={BATCH}),
        "insert_many records": lambda: db.insert_many(records),
    }}
    try:
        calls[call]()
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        os._exit(0)
    print("finished", flush=True)
    os._exit(0)
    """)


@pytest.mark.parametrize("call, one_batch", [
    ("array", False),
    ("array with progress", False),
    ("records", False),
    ("insert_many records", True),
])
def test_ctrl_c_stops_a_long_write_and_keeps_whole_batches(tmp_path, call, one_batch):
    path = str(tmp_path / "a.vdb")
    child = subprocess.run([sys.executable, "-c", CHILD, path, call], capture_output=True, text=True,
                           timeout=120)
    assert child.returncode == 0, child.stderr
    assert child.stdout == "interrupted\n", child.stderr
    assert "Exception ignored" not in child.stderr

    vectors = np.random.default_rng(0).standard_normal((ROWS, DIM)).astype(np.float32)
    with corvasta.open(path) as db:
        written = len(db)
        if one_batch:
            # One batch: it is written and indexed whole, then the interrupt is raised.
            assert written == ROWS
        else:
            # Stopped at a batch boundary well before the end: a prefix of whole batches.
            assert 0 < written < ROWS // 2 and written % BATCH == 0
        assert db.get(f"r{written - 1}") is not None and db.get(f"r{written}") is None
        for i in np.linspace(0, written - 1, 40).astype(int):
            assert db.search(vectors[i], k=1)[0]["id"] == f"r{i}"



BUILD_ROWS, BUILD_DIM = 60_000, 64

# The child ingests BUILD_ROWS records in a few batches and says "building" once the last one
# is written (the progress report of the end): the graph build starts then. The test sends
# it SIGINT, and the child says how the call ended and checks its searches (without graphs:
# an exact scan) against NumPy's; then the same for the graph build of close().
BUILD_CHILD = textwrap.dedent(f"""
    import json, os, sys
    import numpy as np
    import corvasta
    path = sys.argv[1]
    db = corvasta.open(path, dimension={BUILD_DIM})
    vectors = np.random.default_rng(1).standard_normal(({BUILD_ROWS}, {BUILD_DIM})).astype(np.float32)
    ids = [f"r{{i}}" for i in range({BUILD_ROWS})]

    def report(done, total):
        if done == total:
            print("building", flush=True)

    try:
        db.bulk_ingest_array(ids, vectors, batch_size=20_000, progress=report)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    queries = np.random.default_rng(2).standard_normal((20, {BUILD_DIM})).astype(np.float32)
    exact = [ids[j] for j in np.argmax(queries @ unit.T, axis=1)]
    print(json.dumps({{"len": len(db), "same_as_exact": [db.search(q, k=1)[0]["id"] for q in queries] == exact}}),
          flush=True)
    print("building", flush=True)
    try:
        db.close()
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    os._exit(0)
    """)


def test_ctrl_c_stops_the_graph_build_of_an_ingest_and_of_close(tmp_path):
    import json
    import signal
    import threading
    import time

    path = str(tmp_path / "g.vdb")
    child = subprocess.Popen([sys.executable, "-c", BUILD_CHILD, path], stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True)
    watchdog = threading.Timer(240, child.kill)  # a child that hangs ends the reads below
    watchdog.start()

    def interrupt_the_build():
        assert child.stdout.readline() == "building\n"
        time.sleep(0.2)
        sent = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline() == "interrupted\n"
        return time.monotonic() - sent

    try:
        waits = [interrupt_the_build()]
        searched = json.loads(child.stdout.readline())
        waits.append(interrupt_the_build())
        _, stderr = child.communicate(timeout=60)
    finally:
        watchdog.cancel()
        child.kill()
        child.wait()
    assert child.returncode == 0, stderr
    assert "Exception ignored" not in stderr

    # close() wrote the snapshot before it raised: the log holds nothing, and the graphs are
    # built at open, far more slowly than either interrupt was raised.
    assert not os.path.exists(path + ".wal") or os.path.getsize(path + ".wal") < 1024
    started = time.monotonic()
    db = corvasta.open(path)
    build = time.monotonic() - started
    try:
        assert max(waits) < build / 3, (waits, build)
        # Every record was written, and the searches without graphs scanned exactly.
        assert searched == {"len": BUILD_ROWS, "same_as_exact": True}
        assert len(db) == BUILD_ROWS
        vectors = np.random.default_rng(1).standard_normal((BUILD_ROWS, BUILD_DIM)).astype(np.float32)
        for i in np.linspace(0, BUILD_ROWS - 1, 40).astype(int):
            assert db.search(vectors[i], k=1)[0]["id"] == f"r{i}"
    finally:
        db.close()
