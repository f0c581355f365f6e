"""Crash loops of the whole-batch operations: a child process is killed with SIGKILL at a random
moment while it

- commits transactions of many upserts, inserts and deletes: after a reopen every transaction is
  in the database whole or not at all, and every acknowledged one is there;
- backs up two databases of the same file name, in turn, into one directory: restoring that
  directory gives one of the two databases, whole;
- restores the backups of two databases, in turn, onto one destination: opening the destination
  gives one of the two databases, whole.

After each kill the search answers must follow the records found (every record finds itself
through the HNSW graphs). CORVASTA_CRASH_ROUNDS sets the rounds of each loop (default 3;
`make crash-soak` runs 1,000).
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
