"""Crash loop: a child writes a random mix of operations under each sync mode and is killed
with SIGKILL at a random moment; the parent reopens the database and checks that

- its records are exactly the state after some prefix of the operations (a batch is all or
  nothing, nothing is brought back that a later write removed),
- under per_op that prefix holds every acknowledged operation, and under the relaxed modes
  every operation up to the last acknowledged flush or close,
- the search answers are those of the records: every record finds itself (through the HNSW
  graphs once there are enough of them), and sparse scores equal those of a database built
  afresh from the same records.

CORVASTA_CRASH_ROUNDS sets the rounds per sync mode (default 4; `make crash-soak` runs 1,000).
"""

import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import corvasta

ROUNDS = int(os.environ.get("CORVASTA_CRASH_ROUNDS", "4"))
DIM = 8
OPS = 600

# The workload, shared by the child (which runs it) and the parent (which replays it into a
# plain-Python model): the same seed gives the same operations.
WORKLOAD = textwrap.dedent('''
    import random, struct

    def f32(x):
        return struct.unpack("f", struct.pack("f", x))[0]

    def record(rng, i):
        vec = [f32(rng.uniform(-1.0, 1.0)) for _ in range(DIM)]
        terms = {f"t{rng.randrange(6)}": float(rng.randrange(1, 4)) for _ in range(rng.randrange(0, 3))}
        return {"id": f"r{i}", "vector": vec, "metadata": {"g": i % 5}, "sparse": terms}

    def operations(seed, count):
        rng = random.Random(seed)
        ops, alive = [], set()
        while len(ops) < count:
            roll = rng.random()
            if roll < 0.12 and alive:
                # A run of replacements of existing records: the key set stays, the vectors
                # and terms change (what a stale index would not notice by its keys).
                for i in rng.sample(sorted(alive), min(len(alive), rng.randrange(5, 30))):
                    ops.append(("upsert", record(rng, int(i[1:]))))
                continue
            if roll < 0.40:
                ops.append(("upsert", record(rng, rng.randrange(1500))))
            elif roll < 0.52:
                ops.append(("upsert_many", [record(rng, rng.randrange(1500)) for _ in range(rng.randrange(1, 120))]))
            elif roll < 0.64:
                ops.append(("delete", f"r{rng.randrange(1500)}"))
            elif roll < 0.70:
                ops.append(("delete_many", [f"r{rng.randrange(1500)}" for _ in range(rng.randrange(1, 20))]))
            elif roll < 0.78:
                ops.append(("update_metadata", f"r{rng.randrange(1500)}", {"g": rng.randrange(5), "u": 1}))
            elif roll < 0.83:
                ops.append(("bulk_ingest", [record(rng, rng.randrange(1500)) for _ in range(rng.randrange(1, 120))]))
            elif roll < 0.88:
                ops.append(("flush",))
            elif roll < 0.91:
                ops.append(("reopen",))
            elif roll < 0.93:
                ops.append(("create_index",))
            else:
                ops.append(("upsert", record(rng, 1500 + rng.randrange(100))))
            kind, arg = ops[-1][0], ops[-1][1] if len(ops[-1]) > 1 else None
            if kind == "upsert":
                alive.add(arg["id"])
            elif kind in ("upsert_many", "bulk_ingest"):
                alive.update(r["id"] for r in arg)
            elif kind == "delete":
                alive.discard(arg)
            elif kind == "delete_many":
                alive.difference_update(arg)
        return ops[:count]

    def apply(model, op):
        kind = op[0]
        if kind == "upsert":
            model[op[1]["id"]] = op[1]
        elif kind in ("upsert_many", "bulk_ingest"):
            for r in op[1]:
                model[r["id"]] = r
        elif kind == "delete":
            model.pop(op[1], None)
        elif kind == "delete_many":
            for i in op[1]:
                model.pop(i, None)
        elif kind == "update_metadata" and op[1] in model:
            r = dict(model[op[1]])
            r["metadata"] = {**r["metadata"], **op[2]}
            model[op[1]] = r

    # Operations after which every earlier one is on disk whatever the sync mode.
    DURABLE = ("flush", "reopen", "bulk_ingest")
''').replace("DIM", str(DIM))

CHILD = textwrap.dedent('''
    import os, sys
    import corvasta
    path, mode, seed, count, acks = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
    exec(WORKLOAD)

    def open_db():
        db = corvasta.open(path, dimension=DIM)
        if mode == "every_n":
            db.set_wal_sync_mode("every_n", n=16)
        elif mode == "on_flush":
            db.set_wal_sync_mode("on_flush")
        return db

    db = open_db()
    ack = os.open(acks, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    for i, op in enumerate(operations(seed, count)):
        kind = op[0]
        if kind == "upsert":
            db.upsert(op[1]["id"], op[1]["vector"], metadata=op[1]["metadata"], sparse=op[1]["sparse"])
        elif kind == "upsert_many":
            db.upsert_many(op[1])
        elif kind == "bulk_ingest":
            db.bulk_ingest(op[1], batch_size=16)
        elif kind == "delete":
            db.delete(op[1])
        elif kind == "delete_many":
            db.delete_many(op[1])
        elif kind == "update_metadata":
            db.update_metadata(op[1], op[2])
        elif kind == "flush":
            db.flush()
        elif kind == "reopen":
            db.close()
            db = open_db()
        elif kind == "create_index":
            db.create_index("g", "numeric")
        # Acknowledged: the call returned.
        os.write(ack, b"%d\\n" % i)
        os.fsync(ack)
    os._exit(0)
''').replace("WORKLOAD", repr(WORKLOAD)).replace("DIM", str(DIM))

namespace = {}
exec(WORKLOAD, namespace)
operations, apply_op, DURABLE = namespace["operations"], namespace["apply"], namespace["DURABLE"]


def comparable(record):
    return (record["vector"], dict(record["metadata"]), dict(record["sparse"]))


def stored_state(db):
    return {r["id"]: (r["vector"], r["metadata"], r["sparse"]) for r in db.list()}


def run_round(tmp_path, mode, seed):
    path = str(tmp_path / f"{mode}-{seed}" / "db.vdb")
    acks = path + ".acks"
    os.makedirs(os.path.dirname(path))
    child = subprocess.Popen([sys.executable, "-c", CHILD, path, mode, str(seed), str(OPS), acks],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    rng = random.Random(seed)
    time.sleep(rng.uniform(0.3, 2.0))
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate()
    assert child.returncode in (-signal.SIGKILL, 0), err.decode()
    with open(acks) if os.path.exists(acks) else open(os.devnull) as f:
        acknowledged = len(f.read().split())

    ops = operations(seed, OPS)
    # The states after 0, 1, 2, ... operations, up to the one that may have been in flight.
    states, model = [{}], {}
    for op in ops[:acknowledged + 1]:
        apply_op(model, op)
        states.append({i: comparable(r) for i, r in model.items()})
    if mode == "per_op":
        least = acknowledged
    else:
        durable = [i + 1 for i, op in enumerate(ops[:acknowledged]) if op[0] in DURABLE]
        least = max(durable, default=0)

    db = corvasta.open(path, dimension=DIM)
    try:
        found = stored_state(db)
        prefixes = [k for k in range(least, len(states)) if states[k] == found]
        assert prefixes, (f"{mode} seed {seed}: the records are no prefix of the operations from "
                          f"{least} on ({acknowledged} acknowledged, {len(found)} records)")
        # Search answers follow the records.
        for rid, (vec, _, _) in found.items():
            hit = db.search(vec, k=1)
            assert hit and hit[0]["id"] == rid, f"{mode} seed {seed}: {rid} does not find itself"
        fresh = corvasta.open(path + ".fresh.vdb", dimension=DIM)
        try:
            fresh.upsert_many([{"id": rid, "vector": v, "metadata": m, "sparse": s}
                               for rid, (v, m, s) in found.items()])
            for term in ("t0", "t3"):
                got = [(h["id"], round(h["score"], 5)) for h in db.search(sparse={term: 1.0}, k=20)]
                want = [(h["id"], round(h["score"], 5)) for h in fresh.search(sparse={term: 1.0}, k=20)]
                assert got == want, f"{mode} seed {seed}: sparse scores differ from a rebuild"
        finally:
            fresh.close()
    finally:
        db.close()
    return acknowledged


@pytest.mark.parametrize("mode", ["per_op", "every_n", "on_flush"])
def test_killed_writers_leave_a_prefix_of_their_writes_and_answers_that_follow_it(tmp_path, mode):
    acknowledged = 0
    for r in range(ROUNDS):
        acknowledged += run_round(tmp_path, mode, seed=1000 * r + len(mode))
    assert acknowledged > 0
    print(f"\n{mode}: {ROUNDS} rounds, {acknowledged} acknowledged writes checked")
