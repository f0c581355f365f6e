"""Opening, creating, locking and closing databases; properties and special methods."""

import fcntl
import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import corvasta
from corvasta import CorvastaError, CorvastaLockError

from conftest import closed_message

BUSY = "Resource temporarily unavailable"


def mismatch(expected, found):
    return (f"vector dimension mismatch: expected {expected}, found {found}. If you changed "
            "embedding models, delete the existing .vdb file or use a different path to create "
            f"a new database with dimension {found}")


def test_open_decision_table(db_path):
    with pytest.raises(CorvastaError) as e:
        corvasta.open(db_path)
    assert str(e.value) == "dimension is required when creating a new database"
    for kwargs in ({}, {"dimension": 4}):
        with pytest.raises(CorvastaError) as e:
            corvasta.open(db_path, read_only=True, **kwargs)
        assert str(e.value) == "cannot open non-existent database in read-only mode"
    assert not os.path.exists(db_path)

    db = corvasta.open(db_path, dimension=4, metric="Euclidean")
    assert (db.dimension, db.metric, db.read_only) == (4, "euclidean", False)
    db.close()
    # An existing file needs no dimension, and the metric argument does not change it.
    for kwargs in ({}, {"dimension": 4}, {"lock_timeout": 1}, {"dimension": 4, "lock_timeout": 0.5},
                   {"metric": "dot"}):
        with corvasta.open(db_path, **kwargs) as db:
            assert (db.dimension, db.metric) == (4, "euclidean")
    with corvasta.open(db_path, read_only=True, dimension=99) as db:  # ignored when read-only
        assert db.read_only and db.dimension == 4


def test_dimension_mismatch_on_both_paths_releases_the_lock(db_path):
    corvasta.open(db_path, dimension=4).close()
    for kwargs in ({"dimension": 8}, {"dimension": 8, "lock_timeout": 0.1}):
        with pytest.raises(CorvastaError) as e:
            corvasta.open(db_path, **kwargs)
        assert type(e.value) is CorvastaError
        assert str(e.value) == mismatch(4, 8)
    corvasta.open(db_path).close()  # the file lock is free again


def test_create_errors(tmp_path):
    with pytest.raises(CorvastaError) as e:
        corvasta.open(str(tmp_path / "zero.vdb"), dimension=0)
    assert str(e.value) == "invalid .vdb format: dimension must be greater than zero"
    # The metric is parsed first, even for an existing file that would not use it.
    path = str(tmp_path / "m.vdb")
    corvasta.open(path, dimension=2).close()
    with pytest.raises(CorvastaError) as e:
        corvasta.open(path, metric=" cosine")
    assert str(e.value) == ("invalid .vdb format: unknown distance metric ' cosine'; valid options: "
                            "cosine, euclidean, dotproduct, manhattan")
    # Missing directories are created.
    nested = tmp_path / "a" / "b" / "c.vdb"
    corvasta.open(str(nested), dimension=2).close()
    assert nested.exists()


@pytest.mark.parametrize("bad", [-1.0, float("nan"), float("inf")])
def test_bad_lock_timeouts(db_path, bad):
    corvasta.open(db_path, dimension=2).close()
    with pytest.raises(CorvastaError) as e:
        corvasta.open(db_path, lock_timeout=bad)
    assert str(e.value) == ("invalid .vdb format: lock_timeout must be a finite, non-negative "
                            "number of seconds")


def test_argument_types_are_checked_with_their_names(db_path):
    cases = [
        ({"path": 5}, TypeError, "argument 'path': "),
        ({"path": db_path, "dimension": "3"}, TypeError, "argument 'dimension': "),
        ({"path": db_path, "dimension": -3}, OverflowError, "argument 'dimension': "),
        ({"path": db_path, "dimension": 3, "read_only": 1}, TypeError, "argument 'read_only': "),
        ({"path": db_path, "dimension": 3, "lock_timeout": "1"}, TypeError, "argument 'lock_timeout': "),
        ({"path": db_path, "dimension": 3, "metric": 1}, TypeError, "argument 'metric': "),
    ]
    for kwargs, exc, prefix in cases:
        with pytest.raises(exc) as e:
            corvasta.open(**kwargs)
        assert str(e.value).startswith(prefix), kwargs
    assert not os.path.exists(db_path)


def test_properties_len_repr_and_context_manager(db_path):
    with corvasta.open(db_path, dimension=3) as db:
        db.insert("a", [1, 2, 3])
        db.insert("b", [1, 2, 3], namespace="x")
        assert len(db) == 2
        assert repr(db) == f"Database(path='{db_path}', dimension=3, size=2)"
        assert db.path == db_path
        assert db.wal_path == db_path + ".wal"
        assert db.quantization_method is None
        assert db.__enter__() is db
    # The with block closed (and compacted) the database.
    assert not os.path.exists(db_path + ".wal")
    with pytest.raises(CorvastaError) as e:
        db.dimension
    assert str(e.value) == closed_message()


def test_with_block_closes_and_reraises(db_path):
    with pytest.raises(KeyError):
        with corvasta.open(db_path, dimension=2) as db:
            db.insert("a", [1, 2])
            raise KeyError("boom")
    with pytest.raises(CorvastaError):
        len(db)
    with corvasta.open(db_path) as again:
        assert len(again) == 1


def test_everything_but_close_fails_after_close(db, db_path):
    db.insert("a", [1, 2, 3])
    db.close()
    assert db.close() is None
    assert repr(db) == f"<corvasta.Database '{db_path}' closed>"  # shown, not refused
    calls = [
        lambda: db.dimension, lambda: db.path, lambda: db.metric, lambda: len(db),
        lambda: db.insert("b", [1, 2, 3]), lambda: db.upsert("b", [1, 2, 3]),
        lambda: db.get("a"), lambda: db.list(), lambda: db.list_cursor(), lambda: db.count(),
        lambda: db.namespaces(), lambda: db.delete("a"), lambda: db.delete_many(["a"]),
        lambda: db.update_metadata("a", {}), lambda: db.set_ttl("a", 1), lambda: db.clear_ttl("a"),
        lambda: db.delete_by_filter({"a": 1}), lambda: db.flush(), lambda: db.compact(),
        lambda: db.set_wal_sync_mode("on_flush"), lambda: db.wal_sync_mode(),
        lambda: db.insert_many([{"id": "c", "vector": [1, 2, 3]}]),
    ]
    for call in calls:
        with pytest.raises(CorvastaError) as e:
            call()
        assert str(e.value) == closed_message()
    assert db.__enter__() is db


def test_the_class_has_no_constructor():
    with pytest.raises(TypeError) as e:
        corvasta.Database()
    assert "No constructor defined" in str(e.value)


def test_read_only_handles_share_and_refuse_writes(db_path):
    corvasta.open(db_path, dimension=2).close()
    with corvasta.open(db_path, read_only=True) as r1, corvasta.open(db_path, read_only=True) as r2:
        assert r1.read_only and r2.read_only
        for call in (lambda: r1.insert("a", [1, 2]), lambda: r1.flush(), lambda: r1.delete("a"),
                     lambda: r1.set_wal_sync_mode("per_op")):
            with pytest.raises(CorvastaError) as e:
                call()
            assert str(e.value) == "database is opened in read-only mode"
        with pytest.raises(CorvastaLockError) as e:
            corvasta.open(db_path)
        assert str(e.value) == (f"lock contention: could not acquire exclusive lock on '{db_path}': {BUSY}")
    before = os.stat(db_path).st_mtime_ns
    corvasta.open(db_path, read_only=True).close()
    assert os.stat(db_path).st_mtime_ns == before  # closing a reader writes nothing


def test_lock_contention_within_one_process(db_path):
    writer = corvasta.open(db_path, dimension=2)
    with pytest.raises(CorvastaLockError) as e:
        corvasta.open(db_path)
    assert str(e.value) == f"lock contention: could not acquire exclusive lock on '{db_path}': {BUSY}"
    with pytest.raises(CorvastaLockError) as e:
        corvasta.open(db_path, read_only=True)
    assert str(e.value) == f"lock contention: could not acquire shared lock on '{db_path}': {BUSY}"
    writer.close()
    corvasta.open(db_path).close()


@pytest.mark.parametrize("timeout,shown", [(0.5, "0.5"), (2, "2.0")])
def test_lock_timeouts_report_their_length(db_path, timeout, shown):
    holder = corvasta.open(db_path, dimension=2)
    start = time.monotonic()
    with pytest.raises(CorvastaLockError) as e:
        corvasta.open(db_path, lock_timeout=timeout)
    assert time.monotonic() - start >= timeout
    assert str(e.value) == (f"lock contention: could not acquire exclusive lock on '{db_path}' "
                            f"after {shown}s: {BUSY}")
    holder.close()


HOLDER = textwrap.dedent("""
    import sys, time, corvasta
    db = corvasta.open(sys.argv[1], dimension=2, read_only=sys.argv[2] == "ro")
    print("ready", flush=True)
    sys.stdin.readline()
    db.close()
""")


def hold_in_child(path, mode):
    child = subprocess.Popen([sys.executable, "-c", HOLDER, path, mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    assert child.stdout.readline().strip() == "ready"
    return child


def release_child(child):
    child.stdin.write("\n")
    child.stdin.flush()
    assert child.wait(timeout=30) == 0


def test_lock_contention_between_processes(db_path):
    corvasta.open(db_path, dimension=2).close()
    child = hold_in_child(db_path, "rw")
    try:
        with pytest.raises(CorvastaLockError) as e:
            corvasta.open(db_path)
        assert str(e.value) == f"lock contention: could not acquire exclusive lock on '{db_path}': {BUSY}"
        with pytest.raises(CorvastaLockError):
            corvasta.open(db_path, read_only=True, lock_timeout=0.2)
    finally:
        release_child(child)
    # A reader in another process shares with readers here and keeps writers out.
    child = hold_in_child(db_path, "ro")
    try:
        with corvasta.open(db_path, read_only=True) as reader:
            assert reader.dimension == 2
        with pytest.raises(CorvastaLockError):
            corvasta.open(db_path)
    finally:
        release_child(child)
    # A writer waiting with a time-out gets the lock once the other process lets go.
    child = hold_in_child(db_path, "rw")
    release_child(child)
    corvasta.open(db_path, lock_timeout=5).close()


CHURNING_READER = textwrap.dedent("""
    import os, random, sys, time, corvasta
    path, stop = sys.argv[1], sys.argv[2]
    rng = random.Random(sys.argv[3])
    opened = 0
    while not os.path.exists(stop):
        try:
            db = corvasta.open(path, read_only=True, lock_timeout=10)
        except corvasta.CorvastaLockError:
            continue
        opened += 1
        if opened == 1:
            print("ready", flush=True)
        time.sleep(rng.uniform(0, 0.03))
        db.close()
    print(opened, flush=True)
""")


def test_a_writer_is_not_starved_by_readers_reopening_all_the_time(tmp_path):
    path = str(tmp_path / "db.vdb")
    stop = str(tmp_path / "stop")
    corvasta.open(path, dimension=2).close()
    readers = [subprocess.Popen([sys.executable, "-c", CHURNING_READER, path, stop, str(i)],
                                stdout=subprocess.PIPE, text=True) for i in range(3)]
    failures = 0
    try:
        for child in readers:
            assert child.stdout.readline().strip() == "ready"
        # A waiting writer keeps the readers that come after it out, so its turn comes as
        # soon as those inside have closed.
        for attempt in range(20):
            try:
                with corvasta.open(path, lock_timeout=2) as db:
                    db.upsert(f"w{attempt}", [1, 2])
            except CorvastaLockError:
                failures += 1
            time.sleep(0.05)  # the readers are back before the next attempt
    finally:
        open(stop, "w").close()
        opened = [int(child.stdout.read().split()[-1]) for child in readers]
        assert [child.wait(timeout=30) for child in readers] == [0, 0, 0]
    assert failures == 0
    assert min(opened) > 20  # the readers kept coming all along
    with corvasta.open(path, read_only=True) as db:
        assert len(db) == 20


OPEN_MODES = [{"dimension": 4}, {}, {"dimension": 4, "lock_timeout": 0.5}, {"lock_timeout": 0.5},
              {"read_only": True}, {"read_only": True, "lock_timeout": 0.5}]


@pytest.mark.parametrize("kwargs", OPEN_MODES)
def test_empty_and_nul_paths_are_refused_before_any_file_is_touched(tmp_path, monkeypatch, kwargs):
    monkeypatch.chdir(tmp_path)  # where the empty path and the relative ones would land
    existing = str(tmp_path / "a")
    corvasta.open(existing, dimension=4).close()
    before = {name: os.stat(tmp_path / name).st_mtime_ns for name in os.listdir(tmp_path)}
    cases = [
        ("", "argument 'path' must not be empty"),
        ("a\x00b.vdb", "argument 'path': embedded null character"),
        (existing + "\x00b.vdb", "argument 'path': embedded null character"),
        ("\x00", "argument 'path': embedded null character"),
    ]
    for path, message in cases:
        with pytest.raises(ValueError) as e:
            corvasta.open(path, **kwargs)
        assert type(e.value) is ValueError
        assert str(e.value) == message
    # Nothing was created, and the database at the part before the NUL was left alone.
    assert {name: os.stat(tmp_path / name).st_mtime_ns for name in os.listdir(tmp_path)} == before


def test_a_failed_create_leaves_nothing_it_made(tmp_path):
    path = tmp_path / "db.vdb"
    (tmp_path / "db.vdb.ann").mkdir()  # the index manifest cannot be written
    with pytest.raises(CorvastaError):
        corvasta.open(str(path), dimension=4)
    assert sorted(os.listdir(tmp_path)) == ["db.vdb.ann"]
    # No half-made database is left for the next attempt to find.
    (tmp_path / "db.vdb.ann").rmdir()
    with corvasta.open(str(path), dimension=8) as db:
        assert db.dimension == 8 and len(db) == 0
    # A database that exists keeps its lock file when an open of it is refused.
    (tmp_path / "db.vdb").write_bytes(b"VDB1 damaged")
    with pytest.raises(CorvastaError):
        corvasta.open(str(path))
    assert "db.vdb.lock" in os.listdir(tmp_path)


# 250 bytes: the lock file's name (255) fits and a sidecar's does not; 252: neither fits.
@pytest.mark.parametrize("length", [250, 252])
@pytest.mark.parametrize("kwargs", [{"dimension": 4}, {"dimension": 4, "lock_timeout": 0.5}])
def test_a_create_refused_in_new_directories_removes_them(tmp_path, length, kwargs):
    (tmp_path / "old").mkdir()
    path = tmp_path / "old" / "new" / "deeper" / ("x" * (length - 4) + ".vdb")
    with pytest.raises(CorvastaError) as e:
        corvasta.open(str(path), **kwargs)
    assert str(e.value) == "io error: File name too long"
    assert os.listdir(tmp_path) == ["old"]
    assert os.listdir(tmp_path / "old") == []


@pytest.mark.parametrize("kwargs", [{"dimension": 2}, {"dimension": 2, "lock_timeout": 0.5}, {},
                                    {"lock_timeout": 0.5}])
def test_opening_an_existing_database_keeps_its_records(db_path, kwargs):
    with corvasta.open(db_path, dimension=2, metric="dot") as db:
        db.insert("a", [1, 2])
        db.insert("b", [3, 4], namespace="n")
    with corvasta.open(db_path, **kwargs) as db:
        assert (len(db), db.dimension, db.metric) == (2, 2, "dotproduct")
        assert db.get("b", namespace="n")["vector"] == [3.0, 4.0]


def test_open_decides_between_create_and_open_under_the_file_lock(tmp_path):
    # Another process is creating the database: it holds the lock file while it writes.
    path = str(tmp_path / "db.vdb")
    made = str(tmp_path / "made.vdb")
    with corvasta.open(made, dimension=2) as other:
        other.insert("a", [1, 2])
        other.insert("b", [3, 4])
    fd = os.open(path + ".lock", os.O_RDWR | os.O_CREAT, 0o666)
    fcntl.flock(fd, fcntl.LOCK_EX)
    outcome = {}

    def opener():
        try:
            outcome["db"] = corvasta.open(path, dimension=2, lock_timeout=30)
        except BaseException as e:  # reported by the assertion below
            outcome["error"] = e

    thread = threading.Thread(target=opener)
    thread.start()
    try:
        time.sleep(0.3)  # the opener finds no file and waits for the lock
        os.rename(made, path)  # the other process's database is complete
    finally:
        fcntl.flock(fd, fcntl.LOCK_UN)
        os.close(fd)
        thread.join(30)
    assert "error" not in outcome, outcome.get("error")
    with outcome.pop("db") as db:
        assert len(db) == 2  # opened, not emptied
