"""Ctrl-C in long calls: the call stops at the next batch boundary (or, for one batch, once it is
written and indexed) and raises KeyboardInterrupt; what it wrote is durable and searchable."""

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
