"""Durability across crashes: acknowledged writes survive SIGKILL at any moment."""

import os
import random
import select
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import corvasta

from conftest import wal_size

WRITER = textwrap.dedent("""
    import sys, corvasta
    path, start = sys.argv[1], int(sys.argv[2])
    db = corvasta.open(path, dimension=4)
    i = start
    while True:
        if i % 3 == 0:
            # Three records in one log batch: after a crash all three exist or none does.
            db.insert_many([{"id": f"b{i}-{j}", "vector": [i, j, 0, 1], "metadata": {"i": i, "j": j}}
                            for j in range(3)])
            print(f"B {i}", flush=True)
        elif i % 7 == 0:
            db.delete(f"r{i - 1}")
            print(f"D {i - 1}", flush=True)
        else:
            db.insert(f"r{i}", [i, 1, 2, 3], metadata={"i": i, "pad": "x" * (i % 50)})
            print(f"R {i}", flush=True)
        i += 1
""")


def run_writer_and_kill(path, start, seconds):
    child = subprocess.Popen([sys.executable, "-c", WRITER, path, str(start)],
                             stdout=subprocess.PIPE, text=True)
    acks = []
    deadline = time.monotonic() + seconds
    stream = child.stdout
    while time.monotonic() < deadline:
        ready, _, _ = select.select([stream], [], [], 0.01)
        if ready:
            line = stream.readline()
            if not line:
                break
            acks.append(line.split())
    child.send_signal(signal.SIGKILL)
    child.wait()
    # Acknowledgements already in the pipe were given before the kill.
    acks.extend(line.split() for line in stream.read().splitlines())
    return acks


def step_of(kind, n):
    return int(n) + 1 if kind == "D" else int(n)


def check_acknowledged(db, acks):
    deleted = {int(n) for kind, n in acks if kind == "D"}
    if acks:
        # The write after the last acknowledged one may have been done without being
        # acknowledged: when it deletes a record, that record may be gone.
        following = step_of(*acks[-1]) + 1
        if following % 3 != 0 and following % 7 == 0:
            deleted.add(following - 1)
    for kind, n in acks:
        i = int(n)
        if kind == "R" and i not in deleted:
            rec = db.get(f"r{i}")
            assert rec is not None, f"acknowledged insert r{i} lost"
            assert rec["vector"] == [i, 1.0, 2.0, 3.0]
            assert rec["metadata"] == {"i": i, "pad": "x" * (i % 50)}
        elif kind == "D":
            assert db.get(f"r{i}") is None, f"acknowledged delete of r{i} lost"
        elif kind == "B":
            assert all(db.get(f"b{i}-{j}") is not None for j in range(3))


def test_acknowledged_writes_survive_sigkill(db_path):
    corvasta.open(db_path, dimension=4).close()
    rng = random.Random(1234)
    total = 0
    for round_no in range(8):
        acks = run_writer_and_kill(db_path, round_no * 100_000 + 1, rng.uniform(0.05, 0.4))
        total += len(acks)
        # The database opens after every crash (a torn batch at the end is cut off), holds
        # every acknowledged write, and no batch is ever half applied.
        db = corvasta.open(db_path)
        check_acknowledged(db, acks)
        batches = {}
        for rec in db.list():
            if rec["id"].startswith("b"):
                batch = rec["id"].split("-")[0]
                batches[batch] = batches.get(batch, 0) + 1
        assert all(count == 3 for count in batches.values()), batches
        # Alternate: the next round starts from a compacted database, or from a log that
        # still holds every earlier round.
        if round_no % 2 == 0:
            db.close()
        else:
            del db
    assert total > 50, f"the writer only got {total} writes acknowledged"


def test_crash_reopen_write_crash_again(db_path):
    corvasta.open(db_path, dimension=4).close()
    first = run_writer_and_kill(db_path, 1, 0.3)
    # Simulate a torn batch left by the crash.
    with open(db_path + ".wal", "ab") as f:
        f.write(b"\x50\x00\x00\x00\x01\x00\x00")
    # A handle that opens, writes and dies again without closing.
    second = run_writer_and_kill(db_path, 500_000, 0.3)
    with corvasta.open(db_path) as db:
        check_acknowledged(db, first)
        check_acknowledged(db, second)


def test_a_log_cut_anywhere_in_its_last_batch_keeps_the_earlier_batches(tmp_path):
    path = str(tmp_path / "db.vdb")
    db = corvasta.open(path, dimension=2)
    # Records in the snapshot enough that the writable opens below keep this short log (a log
    # long beside the records would be folded into a new snapshot).
    db.insert_many([{"id": f"p{i}", "vector": [1, i]} for i in range(600)])
    db.compact()
    db.insert("a", [1, 2], metadata={"k": "v"})
    db.insert_many([{"id": "b", "vector": [3, 4]}, {"id": "c", "vector": [5, 6]}])
    last_start = wal_size(path)
    db.upsert("d", [7, 8], sparse={"t": 1.0}, metadata={"long": "x" * 40})
    del db
    snapshot = open(path, "rb").read()
    wal = open(path + ".wal", "rb").read()
    assert len(wal) > last_start
    for cut in range(last_start, len(wal) + 1):
        with open(path, "wb") as f:
            f.write(snapshot)
        with open(path + ".wal", "wb") as f:
            f.write(wal[:cut])
        for read_only in (True, False):
            handle = corvasta.open(path, read_only=read_only)
            ids = [r["id"] for r in handle.list() if not r["id"].startswith("p")]
            assert ids == (["a", "b", "c", "d"] if cut == len(wal) else ["a", "b", "c"]), cut
            del handle
        # The writable open cut the torn tail off.
        assert os.path.getsize(path + ".wal") == (len(wal) if cut == len(wal) else last_start)
    shutil.rmtree(tmp_path, ignore_errors=True)


def test_a_damaged_log_fails_the_open_with_its_reason(db_path):
    corvasta.open(db_path, dimension=2).close()
    with open(db_path + ".wal", "wb") as f:
        f.write(b"VWL1" + (5).to_bytes(4, "little") + (1).to_bytes(4, "little") + b"\x09")
    try:
        corvasta.open(db_path)
        raise AssertionError("expected the open to fail")
    except corvasta.CorvastaError as e:
        assert str(e) == "invalid .vdb format: unknown WAL op tag 9"
    with open(db_path + ".wal", "wb") as f:
        f.write(b"XXXX")
    try:
        corvasta.open(db_path, read_only=True)
        raise AssertionError("expected the open to fail")
    except corvasta.CorvastaError as e:
        assert str(e) == "invalid .vdb format: invalid WAL header"
    # The failed opens released their locks.
    os.remove(db_path + ".wal")
    corvasta.open(db_path).close()
