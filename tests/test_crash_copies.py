"""Crash loops of the whole-batch operations: a child process is killed with SIGKILL at a random
moment while it

- commits transactions of many upserts, inserts and deletes: after a reopen every transaction is
  in the database whole or not at all, and every acknowledged one is there;
- backs up two databases of the same file name, in turn, into one directory: restoring that
  directory gives one of the two databases, whole;
- restores the backups of two databases, in turn, onto one destination: opening the destination
  gives one of the two databases, whole;
- restores a backup, or snapshots a database, onto a destination whose acknowledged writes live
  only in its log: a reader, then a writer, finds the destination with those writes or the copy,
  whole, and the copied database is untouched.

After each kill the search answers must follow the records found (every record finds itself
through the HNSW graphs). CORVASTA_CRASH_ROUNDS sets the rounds of each of the first three loops
(default 3; `make crash-soak` runs 1,000), CORVASTA_COPY_KILLS the kills of the last (default
32; `make crash-soak` runs 400).
"""

import collections
import hashlib
import itertools
import os
import random
import shutil
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import corvasta

np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

ROUNDS = int(os.environ.get("CORVASTA_CRASH_ROUNDS", "3"))
DIM = 8


def run_child(script, args, seed, least=0.2, most=1.0):
    """Runs `script` with `args` and kills it after a random time drawn from `seed`."""
    child = subprocess.Popen([sys.executable, "-c", script, *map(str, args)],
                             stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    time.sleep(random.Random(seed).uniform(least, most))
    child.send_signal(signal.SIGKILL)
    _, err = child.communicate()
    assert child.returncode in (-signal.SIGKILL, 0), err.decode()


def acknowledged(acks):
    if not os.path.exists(acks):
        return 0
    with open(acks) as f:
        return len(f.read().split())


def state(db):
    return {(r["namespace"], r["id"]): (r["vector"], r["metadata"], r["sparse"]) for r in db.list()}


def assert_search_follows(db, found, what):
    db.set_ef_search(200)
    for (ns, rid), (vector, _, _) in found.items():
        hit = db.search(vector, k=1, namespace=ns)
        assert hit and hit[0]["id"] == rid, f"{what}: {rid} does not find itself"


# --- transactions ---------------------------------------------------------------------------------

# The transactions, shared by the child (which commits them) and the parent (which replays them
# into a plain-Python model): the same seed gives the same operations.
TRANSACTIONS = textwrap.dedent('''
    import random, struct

    def vector(rng):
        # Random directions, exact in float32: no two records tie in a search.
        return [struct.unpack("f", struct.pack("f", rng.uniform(-1.0, 1.0)))[0] for _ in range(DIM)]

    def transaction(seed, t):
        rng = random.Random(seed * 1000003 + t)
        ops = []
        for j in range(rng.randrange(20, 150)):
            ops.append(("upsert", f"t{t}-{j}", vector(rng), {"t": t, "j": j}, {f"w{j % 4}": 1.0}))
        # Records every transaction rewrites, and records of earlier transactions it removes.
        for k in rng.sample(range(40), 8):
            ops.append(("upsert", f"s{k}", vector(rng), {"t": t}, {}))
        ops.append(("insert", f"i{t}", vector(rng), {"t": t}, {"once": 1.0}))
        if t >= 3:
            ops.append(("delete_many", [f"t{t - 3}-{j}" for j in range(0, 150, 2)] + [f"i{t - 3}"]))
        ops.append(("delete", f"s{rng.randrange(40)}"))
        return ops

    def apply(model, ops):
        for op in ops:
            if op[0] in ("upsert", "insert"):
                model[op[1]] = (op[2], op[3], op[4])
            elif op[0] == "delete":
                model.pop(op[1], None)
            else:
                for rid in op[1]:
                    model.pop(rid, None)
''').replace("DIM", str(DIM))

COMMITTER = textwrap.dedent('''
    import os, sys
    import corvasta
    path, seed, acks = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    exec(TRANSACTIONS)
    db = corvasta.open(path, dimension=DIM)
    ack = os.open(acks, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    t = 0
    while True:
        ops = transaction(seed, t)
        txn = db.transaction()
        for op in ops:
            if op[0] in ("upsert", "insert"):
                getattr(txn, op[0])(op[1], op[2], metadata=op[3], sparse=op[4])
            else:
                getattr(txn, op[0])(op[1])
        txn.commit()
        # Acknowledged: the commit returned (under the default sync mode, the batch is on disk).
        os.write(ack, b"%d\\n" % t)
        os.fsync(ack)
        t += 1
        if t % 25 == 0:
            db.flush()
''').replace("TRANSACTIONS", repr(TRANSACTIONS)).replace("DIM", str(DIM))

namespace = {}
exec(TRANSACTIONS, namespace)
transaction, apply_transaction = namespace["transaction"], namespace["apply"]


def test_killed_committers_leave_whole_transactions(tmp_path):
    committed = 0
    for r in range(ROUNDS):
        seed = 7000 + r
        path = str(tmp_path / f"round{r}" / "db.vdb")
        acks = path + ".acks"
        os.makedirs(os.path.dirname(path))
        run_child(COMMITTER, [path, seed, acks], seed)
        done = acknowledged(acks)
        committed += done
        # The states after 0, 1, 2, ... transactions, up to the one that may have been in flight.
        states, model = [{}], {}
        for t in range(done + 1):
            apply_transaction(model, transaction(seed, t))
            states.append({("", rid): value for rid, value in model.items()})
        with corvasta.open(path, dimension=DIM) as db:
            found = state(db)
            matches = [k for k in (done, done + 1) if states[k] == found]
            assert matches, (f"seed {seed}: the records are not those of {done} or {done + 1} whole "
                             f"transactions ({len(found)} records)")
            assert_search_follows(db, found, f"seed {seed}")
    assert committed > 0
    print(f"\ntransactions: {ROUNDS} rounds, {committed} acknowledged commits checked")


# --- backups and restores of two databases in turn -------------------------------------------------

def make_sources(tmp_path):
    """Two databases of the same file name with different records, each closed (so that its
    graphs are saved), and their states."""
    states = []
    for name, n, seed in (("one", 400, 1), ("two", 300, 2)):
        path = str(tmp_path / name / "docs.vdb")
        rng = np.random.default_rng(seed)
        with corvasta.open(path, dimension=DIM) as db:
            db.upsert_many([{"id": f"{name}{i}", "vector": rng.standard_normal(DIM).astype(np.float32),
                             "metadata": {"src": name, "i": i}, "sparse": {f"w{i % 5}": 1.0}}
                            for i in range(n)])
            db.upsert("shared", [1.0] * DIM, metadata={"src": name})
            states.append(state(db))
    return [str(tmp_path / name / "docs.vdb") for name in ("one", "two")], states


def check_one_of(db, states, what):
    found = state(db)
    assert found in states, f"{what}: the database is neither source ({len(found)} records)"
    assert_search_follows(db, found, what)


BACKER = textwrap.dedent('''
    import os, sys
    import corvasta
    one, two, backup, acks = sys.argv[1:5]
    dbs = [corvasta.open(one, read_only=True), corvasta.open(two, read_only=True)]
    ack = os.open(acks, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    i = 0
    while True:
        dbs[i % 2].backup(backup)
        os.write(ack, b"%d\\n" % i)
        i += 1
''')


def test_a_killed_backup_leaves_one_backup_whole(tmp_path):
    sources, states = make_sources(tmp_path)
    done = 0
    for r in range(ROUNDS):
        backup = str(tmp_path / f"backup{r}")
        acks = str(tmp_path / f"backup{r}.acks")
        # The directory always holds a whole backup: the first one is made before the loop.
        with corvasta.open(sources[r % 2], read_only=True) as db:
            db.backup(backup)
        run_child(BACKER, [*sources, backup, acks], 8000 + r)
        done += acknowledged(acks)
        with corvasta.restore(backup, str(tmp_path / f"restored{r}" / "docs.vdb")) as db:
            check_one_of(db, states, f"round {r}")
    assert done > 0
    print(f"\nbackups: {ROUNDS} rounds, {done} backups made")


RESTORER = textwrap.dedent('''
    import os, sys
    import corvasta
    one, two, dest, acks = sys.argv[1:5]
    ack = os.open(acks, os.O_WRONLY | os.O_APPEND | os.O_CREAT)
    i = 0
    while True:
        db = corvasta.restore([one, two][i % 2], dest)
        # Closed (compacting the restored database) or dropped, in turn.
        if i % 4 < 2:
            db.close()
        else:
            del db
        os.write(ack, b"%d\\n" % i)
        i += 1
''')


def test_a_killed_restore_leaves_one_database_whole(tmp_path):
    sources, states = make_sources(tmp_path)
    backups = []
    for i, path in enumerate(sources):
        with corvasta.open(path, read_only=True) as db:
            backups.append(str(tmp_path / f"backup-{i}"))
            db.backup(backups[-1])
    done = 0
    for r in range(ROUNDS):
        dest = str(tmp_path / f"dest{r}" / "docs.vdb")
        acks = str(tmp_path / f"dest{r}.acks")
        corvasta.restore(backups[r % 2], dest).close()
        run_child(RESTORER, [*backups, dest, acks], 9000 + r)
        done += acknowledged(acks)
        with corvasta.open(dest) as db:
            check_one_of(db, states, f"round {r}")
    assert done > 0
    print(f"\nrestores: {ROUNDS} rounds, {done} restores made")


# --- restores and snapshots over a destination whose last writes are only logged ------------------

# The writes a destination acknowledged and left in its log, shared by the child that makes them
# and the parent's model of the destination: the same seed gives the same writes.
LOGGED = textwrap.dedent('''
    import random, struct

    def entry(rng, rid, tag):
        vec = [struct.unpack("f", struct.pack("f", rng.uniform(-1.0, 1.0)))[0] for _ in range(DIM)]
        return {"id": rid, "vector": vec, "metadata": {"w": tag}, "sparse": {f"x{tag % 3}": 1.0}}

    def logged_writes(seed):
        """Writes over the records d0..d199 and, in namespace n1, n0..n19: replacements, new
        records, deletes (of missing records too), metadata updates and transactions."""
        rng = random.Random(seed)
        ops = [("upsert", "", entry(rng, f"d{rng.randrange(200)}", 0))]
        for t in range(1, rng.randrange(4, 10)):
            roll = rng.random()
            if roll < 0.25:
                ops.append(("upsert", "", entry(rng, f"d{rng.randrange(240)}", t)))
            elif roll < 0.4:
                ops.append(("upsert_many", "n1", [entry(rng, f"n{rng.randrange(30)}", t)
                                                  for _ in range(rng.randrange(1, 12))]))
            elif roll < 0.55:
                ops.append(("delete", "", f"d{rng.randrange(240)}"))
            elif roll < 0.65:
                ops.append(("delete_many", "n1", [f"n{rng.randrange(30)}" for _ in range(rng.randrange(1, 6))]))
            elif roll < 0.8:
                ops.append(("update_metadata", "", f"d{rng.randrange(200)}", {"w": t, "u": True}))
            else:
                ops.append(("transaction", "", [entry(rng, f"t{t}-{j}", t) for j in range(rng.randrange(1, 8))],
                            [f"d{rng.randrange(200)}"]))
        return ops

    def apply_logged(model, ops):
        def put(ns, e):
            model[(ns, e["id"])] = (e["vector"], e["metadata"], e["sparse"])
        for op in ops:
            kind, ns = op[0], op[1]
            if kind == "upsert":
                put(ns, op[2])
            elif kind == "upsert_many":
                for e in op[2]:
                    put(ns, e)
            elif kind == "delete":
                model.pop((ns, op[2]), None)
            elif kind == "delete_many":
                for rid in op[2]:
                    model.pop((ns, rid), None)
            elif kind == "update_metadata":
                if (ns, op[2]) in model:
                    vector, metadata, sparse = model[(ns, op[2])]
                    model[(ns, op[2])] = (vector, {**metadata, **op[3]}, sparse)
            else:
                for e in op[2]:
                    put(ns, e)
                for rid in op[3]:
                    model.pop((ns, rid), None)

    def perform_logged(db, ops):
        for op in ops:
            kind, ns = op[0], op[1] or None
            if kind == "upsert":
                e = op[2]
                db.upsert(e["id"], e["vector"], metadata=e["metadata"], namespace=ns, sparse=e["sparse"])
            elif kind in ("upsert_many", "delete_many"):
                getattr(db, kind)(op[2], namespace=ns)
            elif kind == "delete":
                db.delete(op[2], namespace=ns)
            elif kind == "update_metadata":
                db.update_metadata(op[2], op[3], namespace=ns)
            else:
                txn = db.transaction()
                for e in op[2]:
                    txn.upsert(e["id"], e["vector"], metadata=e["metadata"], sparse=e["sparse"])
                for rid in op[3]:
                    txn.delete(rid)
                txn.commit()
''').replace("DIM", str(DIM))

# Leaves the writes of a seed in the destination's log under the default sync mode (each call
# returns once its batch is on disk): the handle is then dropped without the compaction of a
# close, or kept by a process that is killed.
LOGGED_WRITER = textwrap.dedent('''
    import os, sys, time
    import corvasta
    dest, seed, writer = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    exec(LOGGED)
    db = corvasta.open(dest)
    perform_logged(db, logged_writes(seed))
    if writer == "dropped":
        del db
    print("acknowledged", flush=True)
    if writer == "dropped":
        os._exit(0)
    time.sleep(600)
''').replace("LOGGED", repr(LOGGED))

# Restores a backup onto the destination, or snapshots a database over it, saying when it
# starts and when the call has returned (with the time it took), then waits to be killed.
COPIER = textwrap.dedent('''
    import sys, time
    import corvasta
    copy, source, dest = sys.argv[1:4]
    if copy == "snapshot":
        db = corvasta.open(source, read_only=True)
    print("ready", flush=True)
    start = time.perf_counter()
    if copy == "restore":
        db = corvasta.restore(source, dest)
    else:
        db.snapshot(dest)
    print("done", time.perf_counter() - start, flush=True)
    time.sleep(600)
''')

exec(LOGGED, namespace)
logged_entry, logged_writes, apply_logged = (namespace[name] for name in ("entry", "logged_writes", "apply_logged"))

COPY_KILLS = int(os.environ.get("CORVASTA_COPY_KILLS", "32"))
# The files a copy cut short can leave beside its target: its unfinished snapshot and the
# target's log set aside.
CUT_SHORT = (".tmp", ".wal.old")


def file_digests(directory):
    """The contents of the files in `directory`, by name."""
    out = {}
    for name in sorted(os.listdir(directory)):
        with open(os.path.join(directory, name), "rb") as f:
            out[name] = hashlib.sha256(f.read()).hexdigest()
    return out


def leave_logged_writes(dest, seed, writer):
    child = subprocess.Popen([sys.executable, "-c", LOGGED_WRITER, dest, str(seed), writer],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = child.stdout.readline()
    if writer == "killed":
        child.send_signal(signal.SIGKILL)
    _, err = child.communicate()
    assert line == b"acknowledged\n", err.decode()


def run_copier(copy, source, dest, delay):
    """Runs COPIER and kills it `delay` seconds after it starts the call (None: once it has
    returned). Returns whether the call had returned, and the time it took."""
    child = subprocess.Popen([sys.executable, "-c", COPIER, copy, source, dest],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    ready = child.stdout.readline() == b"ready\n"
    done = b""
    if ready and delay is None:
        done = child.stdout.readline()
    elif ready:
        time.sleep(delay)
    child.send_signal(signal.SIGKILL)
    rest, err = child.communicate()
    # A call that fails ends the child before the kill.
    assert ready and child.returncode == -signal.SIGKILL, err.decode()
    lines = (done + rest).split()
    acknowledged = bool(lines) and lines[0] == b"done"
    return acknowledged, float(lines[1]) if acknowledged else None


def make_logged_template(tmp_path):
    """The destination before its logged writes: 200 records in the default namespace and 20
    in n1, closed (its graphs saved); and their state."""
    rng = random.Random(5)
    path = str(tmp_path / "template" / "docs.vdb")
    with corvasta.open(path, dimension=DIM) as db:
        for ns, prefix, n in (("", "d", 200), ("n1", "n", 20)):
            db.upsert_many([logged_entry(rng, f"{prefix}{i}", -1) for i in range(n)], namespace=ns or None)
        base = state(db)
    return os.path.dirname(path), base


def make_copy_source(tmp_path, name, n, dim, text):
    """A database of `n` records of dimension `dim`, each with a metadata text of `text`
    characters, and 5 more left in its log; a backup of it; and its state as the copies carry
    it."""
    path = str(tmp_path / name / "docs.vdb")
    rng = np.random.default_rng(n)
    with corvasta.open(path, dimension=dim) as db:
        db.upsert_many([{"id": f"{name}{i}", "vector": rng.standard_normal(dim).astype(np.float32),
                         "metadata": {"src": name, "i": i, "text": f"{i:08}" * (text // 8)},
                         "sparse": {f"w{i % 5}": 1.0}} for i in range(n)])
    db = corvasta.open(path)
    for i in range(5):
        db.upsert(f"{name}-logged{i}", rng.standard_normal(dim).astype(np.float32), metadata={"logged": i})
    del db
    backup = str(tmp_path / f"{name}-backup")
    with corvasta.open(path, read_only=True) as db:
        db.backup(backup)
        return {"snapshot": path, "restore": backup}, state(db)


def test_a_killed_copy_over_logged_writes_leaves_them_or_the_copy_whole(tmp_path):
    """The destination holds acknowledged writes only in its log when a restore or a snapshot
    onto it is killed: a reader, then a writer, finds the old records with those writes or the
    copy's records, whole, and the writer settles a log the cut-short copy set aside."""
    template, base = make_logged_template(tmp_path)
    # A small database, and a large one (8 MB, quick to index) whose copies take long enough
    # to be cut at any step.
    sources = {"small": make_copy_source(tmp_path, "small", 300, DIM, 0),
               "large": make_copy_source(tmp_path, "large", 500, 32, 16000)}
    untouched = {size: {copy: file_digests(os.path.dirname(path) if copy == "snapshot" else path)
                        for copy, path in paths.items()} for size, (paths, _) in sources.items()}
    copies = list(itertools.product(("restore", "snapshot"), ("small", "large")))
    combos = [(copy, size, writer) for writer in ("dropped", "killed") for copy, size in copies]
    durations, outcomes, leftovers, stale = {}, {}, collections.Counter(), 0

    def round_over(r, copy, size, writer, delay):
        paths, new = sources[size]
        dest_dir = str(tmp_path / f"over{r}")
        shutil.copytree(template, dest_dir)
        dest = os.path.join(dest_dir, "docs.vdb")
        seed = 11000 + r
        old = dict(base)
        apply_logged(old, logged_writes(seed))
        leave_logged_writes(dest, seed, writer)
        assert os.path.getsize(dest + ".wal") > 0
        what = f"{copy} of the {size} database over writes {writer} (seed {seed}, delay {delay})"

        acknowledged, took = run_copier(copy, paths[copy], dest, delay)
        left = tuple(s for s in CUT_SHORT if os.path.exists(dest + s))
        with corvasta.open(dest, read_only=True) as db:
            found = state(db)
        outcome = "old" if found == old else "new" if found == new else None
        assert outcome, f"{what}: {len(found)} records, neither the logged destination nor the copy"
        assert outcome == "new" or not acknowledged, f"{what}: the copy returned, the old records are back"
        # The writer settles what the reader found, and keeps it: dropped without a
        # compaction, the next reader finds it again.
        db = corvasta.open(dest)
        assert state(db) == found, f"{what}: the writer finds other records than the reader"
        # A log set aside is settled, and with it the copy that was to replace its snapshot. A
        # copy cut short before that leaves its unfinished snapshot, listed as a temporary file
        # until a compaction writes over it; the writer neither reads it nor puts it in place.
        kept = tuple(s for s in CUT_SHORT if os.path.exists(dest + s))
        assert kept == () or kept == left == (".tmp",), f"{what}: {kept} left after the writable open ({left} before)"
        sample = random.Random(seed).sample(sorted(found), 40)
        assert_search_follows(db, {key: found[key] for key in sample}, what)
        del db
        with corvasta.open(dest, read_only=True) as db:
            assert state(db) == found, f"{what}: the settled destination changed"
        for c, path in paths.items():
            assert file_digests(os.path.dirname(path) if c == "snapshot" else path) == untouched[size][c], \
                f"{what}: the {c} source changed"
        shutil.rmtree(dest_dir)
        return outcome, acknowledged, took, left, kept

    # The time each copy takes, the median of three that run to their end (and so must give
    # the copy).
    for i, (copy, size) in enumerate(copies):
        took = []
        for j in range(3):
            outcome, acknowledged, t, _, _ = round_over(-1 - 3 * i - j, copy, size, "dropped", None)
            assert acknowledged and outcome == "new"
            took.append(t)
        durations[(copy, size)] = sorted(took)[1]
    # Each kill is drawn over the call's duration and a little past it.
    for r in range(COPY_KILLS):
        copy, size, writer = combos[r % len(combos)]
        delay = random.Random(12000 + r).uniform(0.0, 1.25 * durations[(copy, size)])
        outcome, acknowledged, _, left, kept = round_over(r, copy, size, writer, delay)
        outcomes.setdefault((copy, size), collections.Counter())[outcome + (", returned" if acknowledged else "")] += 1
        leftovers[left] += 1
        stale += bool(kept)
    hits = {label.split(",")[0] for by_label in outcomes.values() for label in by_label}
    report = "; ".join(f"{copy} {size} ({durations[(copy, size)] * 1000:.1f} ms): "
                       + ", ".join(f"{label} {n}" for label, n in sorted(by_label.items()))
                       for (copy, size), by_label in sorted(outcomes.items()))
    print(f"\ncopies over logged writes: {COPY_KILLS} kills; {report}; left behind by the kills: "
          + ", ".join(f"{'+'.join(left) or 'nothing'} {n}" for left, n in sorted(leftovers.items()))
          + f"; a .tmp still there after the writable open: {stale}")
    assert COPY_KILLS < 8 or hits == {"old", "new"}, f"the kills did not land on both sides: {outcomes}"
