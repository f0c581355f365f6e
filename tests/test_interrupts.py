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

# A child started by a shell that ignores SIGINT (a background job) would inherit that: it
# takes Python's own handler back first, as a program run from a terminal has it.
SIGINT_HANDLED = "import signal\nsignal.signal(signal.SIGINT, signal.default_int_handler)\n"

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
    child = subprocess.run([sys.executable, "-c", SIGINT_HANDLED + CHILD, path, call], capture_output=True, text=True,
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
    child = subprocess.Popen([sys.executable, "-c", SIGINT_HANDLED + BUILD_CHILD, path], stdout=subprocess.PIPE,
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


# --- Ctrl-C during an open -----------------------------------------------------------------------

# The child opens the database, and a thread of its own sends it SIGINT once the graph build
# has started: the build's pool threads have appeared (or, on a machine too small for them, a
# moment later). It checks that the stopped open changed no file, opens again in the same
# process (the lock was let go) and compares searches of that open with NumPy's exact ones.
OPEN_CHILD = textwrap.dedent(f"""
    import hashlib, json, os, signal, sys, threading, time
    import numpy as np
    import corvasta
    path, read_only = sys.argv[1], sys.argv[2] == "read-only"
    folder = os.path.dirname(path)

    def contents():
        return {{name: hashlib.sha256(open(os.path.join(folder, name), "rb").read()).hexdigest()
                for name in sorted(os.listdir(folder))}}

    before = contents()
    sent = []

    def interrupt_once_building():
        tasks = lambda: len(os.listdir("/proc/self/task"))
        base, started = tasks(), time.monotonic()
        while tasks() < base + 4 and time.monotonic() - started < 1.0:
            time.sleep(0.0005)
        time.sleep(0.1)
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_once_building, daemon=True).start()
    try:
        corvasta.open(path, read_only=read_only)
        print(json.dumps({{"interrupted": False}}), flush=True)
        os._exit(0)
    except KeyboardInterrupt:
        wait = time.monotonic() - sent[0]
    after = contents()
    started = time.monotonic()
    db = corvasta.open(path, read_only=read_only)
    full_open = time.monotonic() - started
    vectors = np.random.default_rng(1).standard_normal(({BUILD_ROWS}, {BUILD_DIM})).astype(np.float32)
    unit = vectors / np.linalg.norm(vectors, axis=1, keepdims=True)
    # Near a stored vector each, so that the graphs' answer is the exact one.
    rows = np.random.default_rng(3).choice({BUILD_ROWS}, 20, replace=False)
    queries = vectors[rows] + 0.05 * np.random.default_rng(4).standard_normal((20, {BUILD_DIM})).astype(np.float32)
    exact = [f"r{{j}}" for j in np.argmax(queries @ unit.T, axis=1)]
    found = [db.search(q, k=1)[0]["id"] for q in queries]
    print(json.dumps({{"interrupted": True, "wait": wait, "full_open": full_open, "unchanged": before == after,
                      "len": len(db), "same_as_exact": found == exact}}), flush=True)
    os._exit(0)
    """)


def _ingest_build_rows(path, in_batches_below_a_checkpoint=False):
    vectors = np.random.default_rng(1).standard_normal((BUILD_ROWS, BUILD_DIM)).astype(np.float32)
    db = corvasta.open(path, dimension=BUILD_DIM)
    if not in_batches_below_a_checkpoint:
        db.bulk_ingest_array([f"r{i}" for i in range(BUILD_ROWS)], vectors, batch_size=20_000)
        return db
    # Batches this small never end with a compaction: every record stays in the log.
    step = 999
    for start in range(0, BUILD_ROWS, step):
        db.upsert_many([{"id": f"r{i}", "vector": vectors[i]} for i in range(start, min(start + step, BUILD_ROWS))])
    return db


@pytest.fixture(scope="module")
def rebuilt_at_open(tmp_path_factory):
    """Two databases of BUILD_ROWS records whose graphs the next open builds: one closed and then
    robbed of its graph dumps, one left with every record in its log."""
    import glob

    folder = tmp_path_factory.mktemp("rebuilt_at_open")
    no_graphs = str(folder / "no_graphs" / "g.vdb")
    os.makedirs(os.path.dirname(no_graphs))
    _ingest_build_rows(no_graphs).close()
    dumps = glob.glob(no_graphs + ".ann.*")
    assert dumps
    for dump in dumps:
        os.remove(dump)
    in_log = str(folder / "in_log" / "g.vdb")
    os.makedirs(os.path.dirname(in_log))
    db = _ingest_build_rows(in_log, in_batches_below_a_checkpoint=True)
    del db  # dropped without close: the next open replays the log
    assert os.path.getsize(in_log + ".wal") > BUILD_ROWS * BUILD_DIM * 4
    return {"no graphs": no_graphs, "in log": in_log}


@pytest.mark.parametrize("kind, mode", [
    ("no graphs", "writable"),
    ("no graphs", "read-only"),
    ("in log", "writable"),
])
def test_ctrl_c_stops_the_graph_build_of_an_open(tmp_path, rebuilt_at_open, kind, mode):
    import json
    import shutil

    source = os.path.dirname(rebuilt_at_open[kind])
    folder = tmp_path / "db"
    shutil.copytree(source, folder)
    path = str(folder / "g.vdb")
    child = subprocess.run([sys.executable, "-c", SIGINT_HANDLED + OPEN_CHILD, path, mode], capture_output=True, text=True,
                           timeout=240)
    assert child.returncode == 0, child.stderr
    assert "Exception ignored" not in child.stderr
    report = json.loads(child.stdout)
    assert report["interrupted"], "the open finished before SIGINT"
    print(f"{kind}, {mode}: stopped {report['wait']:.3f} s after SIGINT; a full open took "
          f"{report['full_open']:.3f} s")
    # Stopped long before a whole open would have ended, with every file as it was; the second
    # open found the lock free, and its graphs answer as NumPy does.
    assert report["wait"] < report["full_open"] / 3, report
    assert report["unchanged"], report
    assert report["len"] == BUILD_ROWS
    assert report["same_as_exact"], report


# --- Ctrl-C during a copy -------------------------------------------------------------------------

COPY_ROWS, COPY_DIM = 8_000, 8
COPY_TEXT = "x" * 16_000  # a large record each: the copy writes 128 MB

# The child opens the source read-only and copies it (snapshot, backup or restore); a thread of
# its own sends it SIGINT once the copy's temporary file holds a few MB.
COPY_CHILD = textwrap.dedent("""
    import os, signal, sys, threading, time
    import corvasta
    source, call, target, written = sys.argv[1:5]
    db = corvasta.open(source, read_only=True) if call != "restore" else None
    tmp = written + ".tmp"

    def interrupt_once_writing():
        while not os.path.exists(tmp) or os.path.getsize(tmp) < 2 << 20:
            time.sleep(0.0002)
        os.kill(os.getpid(), signal.SIGINT)

    threading.Thread(target=interrupt_once_writing, daemon=True).start()
    try:
        if call == "restore":
            corvasta.restore(source, target)
        else:
            getattr(db, call)(target)
        print("finished", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    os._exit(0)
    """)


def _contents(folder):
    return {name: open(os.path.join(folder, name), "rb").read() for name in sorted(os.listdir(folder))}


@pytest.fixture(scope="module")
def large_source(tmp_path_factory):
    """A closed database of COPY_ROWS large records, and a backup of it."""
    folder = tmp_path_factory.mktemp("large_source")
    path = str(folder / "db" / "src.vdb")
    os.makedirs(os.path.dirname(path))
    vectors = np.random.default_rng(5).standard_normal((COPY_ROWS, COPY_DIM)).astype(np.float32)
    with corvasta.open(path, dimension=COPY_DIM) as db:
        db.bulk_ingest([{"id": f"r{i}", "vector": v, "metadata": {"text": COPY_TEXT, "i": i}}
                        for i, v in enumerate(vectors.tolist())], batch_size=1000)
        db.backup(str(folder / "backup"))
    return {"path": path, "backup": str(folder / "backup")}


def _existing_target(kind, folder):
    """What is at the copy's target before it: nothing, or a small database with a log."""
    if kind == "absent":
        return
    os.makedirs(folder, exist_ok=True)
    db = corvasta.open(os.path.join(folder, "src.vdb"), dimension=COPY_DIM)
    db.insert_many([{"id": f"old{i}", "vector": [float(i)] * COPY_DIM} for i in range(50)])
    db.flush()
    db.insert("old-logged", [1.0] * COPY_DIM)
    del db  # dropped without close: its last write is only in its log
    assert os.path.getsize(os.path.join(folder, "src.vdb.wal")) > 0


@pytest.mark.parametrize("call", ["snapshot", "backup", "restore"])
@pytest.mark.parametrize("target_kind", ["absent", "existing"])
def test_ctrl_c_stops_a_copy_and_leaves_its_target_as_it_was(tmp_path, large_source, call, target_kind):
    folder = str(tmp_path / "target")
    _existing_target(target_kind, folder)
    written = os.path.join(folder, "src.vdb")
    target = folder if call == "backup" else written
    source = large_source["backup"] if call == "restore" else large_source["path"]
    source_folder = os.path.dirname(large_source["path"])
    source_before = _contents(source_folder)
    target_before = _contents(folder) if target_kind == "existing" else None

    child = subprocess.run([sys.executable, "-c", SIGINT_HANDLED + COPY_CHILD, source, call, target, written],
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert "Exception ignored" not in child.stderr
    assert child.stdout == "interrupted\n", child.stderr

    assert not os.path.exists(written + ".tmp")
    assert not os.path.exists(written + ".wal.old")
    if target_kind == "absent":
        # Nothing of the copy is left (a restore also takes back the folder it made).
        assert not os.path.exists(folder) or os.listdir(folder) == []
    else:
        assert _contents(folder) == target_before
        with corvasta.open(written) as db:
            assert len(db) == 51 and db.get("old-logged") is not None
    assert _contents(source_folder) == source_before
    with corvasta.open(large_source["path"], read_only=True) as db:
        assert len(db) == COPY_ROWS
        assert db.get(f"r{COPY_ROWS - 1}")["metadata"] == {"text": COPY_TEXT, "i": COPY_ROWS - 1}
