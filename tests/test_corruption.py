"""Damaged files: every file beside a database is flipped, truncated, extended with junk,
zeroed in part or replaced by an older copy. Opening then succeeds or raises CorvastaError,
never crashes; and a damaged or outdated index file never changes an answer: the records,
listings, counts and searches are those of the intact database. A damaged snapshot, log batch
or backup is refused, never opened or restored with other records, and a damaged quantizer
parameter file is never installed (CORVASTA_CORRUPTION_ROUNDS damaged copies of each, 40 by
default; `make corruption-soak` runs 2,000).
"""

import os
import random
import shutil

import pytest

import corvasta

DIM = 8


def records(rng, n, weight):
    out = []
    for i in range(n):
        vec = [rng.uniform(-1.0, 1.0) for _ in range(DIM)]
        out.append({"id": f"r{i}", "vector": vec, "metadata": {"g": i % 7, "tag": f"t{i % 3}"},
                    "sparse": {f"w{i % 5}": float(weight), f"w{(i * 3) % 7}": 1.0}})
    return out


def answers(db):
    """Everything a user can read back, in a comparable form."""
    listed = db.list()
    out = {
        "records": [(r["id"], r["vector"], r["metadata"], r["sparse"]) for r in listed],
        "count": db.count(filter={"g": {"$gte": 3}}),
        "filtered": [r["id"] for r in db.list(filter={"tag": "t1"})],
        "sparse": [(h["id"], round(h["score"], 5)) for h in db.search(sparse={"w2": 1.0}, k=15)],
        "self": [db.search(r["vector"], k=1)[0]["id"] for r in listed[::7]],
        "filtered_search": [h["id"] for h in db.search(listed[0]["vector"], k=10, filter={"g": 3})],
        # A truncated query always scans exactly, over the vector arena when there is one.
        "scan": [(h["id"], round(h["score"], 5))
                 for h in db.search(listed[3]["vector"][: DIM - 1], k=10, truncate_dim=DIM - 1)],
    }
    return out


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    """A database whose every sidecar exists, the answers it gives, and older copies of its
    sidecars (from before half of its records were replaced under the same keys)."""
    root = tmp_path_factory.mktemp("pristine")
    path = str(root / "db.vdb")
    rng = random.Random(5)
    with corvasta.open(path, dimension=DIM) as db:
        db.bulk_ingest(records(rng, 400, 1))
        db.create_index("g", "numeric")
        db.create_index("tag", "keyword")
        db.prepare_for_scan()
    older = str(root / "older")
    os.makedirs(older)
    for name in os.listdir(root):
        if name not in ("db.vdb", "db.vdb.lock", "older") and os.path.isfile(root / name):
            shutil.copy(root / name, os.path.join(older, name))
    with corvasta.open(path, dimension=DIM) as db:
        db.upsert_many(records(rng, 200, 2))
        db.prepare_for_scan()
    with corvasta.open(path, dimension=DIM) as db:
        expected = answers(db)
    files = sorted(n for n in os.listdir(root) if n not in ("db.vdb.lock", "older"))
    return root, files, expected, older


def damages(size, rng):
    flipped = {rng.randrange(max(size, 1)) for _ in range(3)}
    yield "flip", lambda b: bytes(x ^ 0xFF if i in flipped else x for i, x in enumerate(b))
    yield "flip-header", lambda b: bytes([b[0] ^ 1]) + b[1:] if b else b
    yield "truncate", lambda b: b[: rng.randrange(max(len(b), 1))]
    yield "empty", lambda b: b""
    yield "junk-tail", lambda b: b + bytes(rng.randrange(256) for _ in range(37))
    yield "zeroed", lambda b: b[: len(b) // 3] + bytes(len(b) // 3) + b[2 * (len(b) // 3):]


def test_damaged_files_open_or_fail_cleanly_and_index_files_never_change_answers(pristine, tmp_path):
    root, files, expected, older = pristine
    rng = random.Random(11)
    cases = []
    for name in files:
        size = os.path.getsize(root / name)
        for label, damage in damages(size, rng):
            cases.append((name, label, damage))
        if os.path.exists(os.path.join(older, name)):
            cases.append((name, "older-copy", None))
    assert len(files) >= 6  # snapshot, manifest, graph dumps, sparse, arena, definitions
    checked = 0
    for n, (name, label, damage) in enumerate(cases):
        work = tmp_path / f"case{n}"
        shutil.copytree(root, work, ignore=shutil.ignore_patterns("older", "*.lock"))
        target = work / name
        if damage is None:
            shutil.copy(os.path.join(older, name), target)
        else:
            target.write_bytes(damage(target.read_bytes()))
        try:
            db = corvasta.open(str(work / "db.vdb"), read_only=True)
        except corvasta.CorvastaError:
            assert name == "db.vdb", f"{name} ({label}): an index file made the open fail"
            continue
        try:
            got = answers(db)
        finally:
            db.close()
        if name != "db.vdb":
            for key in expected:
                assert got[key] == expected[key], f"{name} ({label}): {key} changed"
            checked += 1
    assert checked > 0


# --- checksummed files: the snapshot, the log, a backup, the quantizer parameters ------------------

# Damaged copies per file; `make corruption-soak` runs many more.
ROUNDS = int(os.environ.get("CORVASTA_CORRUPTION_ROUNDS", "40"))


def _content(db):
    return tuple((r["id"], tuple(r["vector"]), tuple(sorted(r["metadata"].items()))) for r in db.list())


def _exact(vec):
    return [round(x * 64) / 64 for x in vec]  # float32 holds these exactly


@pytest.fixture(scope="module")
def checked(tmp_path_factory):
    """A database whose snapshot holds 120 records and whose log holds 25 batches after it,
    with scalar quantization and a two-bit multi-vector space; a backup of its snapshot; another
    database's files of every kind to swap in; and the record states after each prefix of the
    log (the only contents a damaged database may open with: a cut log is a torn tail)."""
    root = tmp_path_factory.mktemp("checked")
    rng = random.Random(27)
    model = {}

    def put(db, i, gen):
        vec = _exact([rng.uniform(-1.0, 1.0) for _ in range(DIM)])
        tokens = [_exact([rng.uniform(-1.0, 1.0) for _ in range(4)]) for _ in range(3)]
        db.upsert_multi_vectors(f"r{i}", vec, {"col": tokens}, metadata={"gen": gen})
        model[f"r{i}"] = (f"r{i}", tuple(vec), (("gen", gen),))

    def state():
        return tuple(model[k] for k in sorted(model))

    path = str(root / "db.vdb")
    with corvasta.open(path, dimension=DIM) as db:
        for i in range(120):
            put(db, i, 0)
        db.enable_quantization("scalar")
        db.enable_multi_vector_quantization("col")
        db.backup(str(root / "bk"))
    states = [state()]
    backup_state = states[0]
    db = corvasta.open(path)
    for b in range(25):
        put(db, rng.randrange(140), b + 1)  # replaced or new, one batch each
        states.append(state())
    del db  # dropped without compaction: the batches stay in the log
    other = str(root / "other" / "db.vdb")
    with corvasta.open(other, dimension=DIM) as odb:
        for i in range(120):
            odb.upsert_multi_vectors(f"r{i}", _exact([rng.uniform(-1.0, 1.0) for _ in range(DIM)]),
                                     {"col": [[1.0, 0.0, 0.5, 0.25]]})
        odb.enable_quantization("scalar")
        odb.enable_multi_vector_quantization("col")
    odb = corvasta.open(other)
    odb.upsert("o", [0.5] * DIM)
    del odb
    return root, set(states), backup_state


def _damage(data, rng):
    kind = rng.choice(["flip", "flips", "zeroed", "truncate"])
    b = bytearray(data)
    if kind == "flip":
        i = rng.randrange(len(b))
        b[i] ^= 1 << rng.randrange(8)
    elif kind == "flips":
        for _ in range(rng.randint(2, 6)):
            b[rng.randrange(len(b))] ^= rng.randrange(1, 256)
    elif kind == "zeroed":
        start = rng.randrange(len(b))
        end = min(len(b), start + rng.randint(1, 64))
        if any(b[start:end]):
            b[start:end] = bytes(end - start)
        else:
            b[start] = 0xA5  # already zero: damaged otherwise
    else:
        del b[rng.randrange(len(b)):]
    return kind, bytes(b)


def _own_vectors_find_themselves(db):
    listed = db.list()
    hits = db.search_batch([r["vector"] for r in listed], k=1)
    return sum(h[0]["id"] == r["id"] for h, r in zip(hits, listed)) == len(listed)


@pytest.mark.parametrize("name", ["db.vdb", "db.vdb.wal", "bk/db.vdb", "db.vdb.quant", "db.vdb.mvquant.col"])
def test_damaged_checksummed_files_never_open_with_changed_content(checked, tmp_path, name):
    root, states, backup_state = checked
    rng = random.Random(f"{name}-27")
    original = (root / name).read_bytes()
    opened = refused = 0
    for n in range(ROUNDS + (1 if name.startswith("db.vdb.") else 0)):
        work = tmp_path / f"r{n}"
        shutil.copytree(root, work, ignore=shutil.ignore_patterns("other", "*.lock"))
        if n == ROUNDS:  # a parameter file or the log of another database swapped in
            kind, data = "swapped", (root / "other" / name).read_bytes()
        else:
            kind, data = _damage(original, rng)
        (work / name).write_bytes(data)
        what = f"{name} ({kind}, round {n})"
        if name == "bk/db.vdb":
            try:
                db = corvasta.restore(str(work / "bk"), str(work / "restored.vdb"))
            except corvasta.CorvastaError:
                refused += 1
                continue
            with db:
                assert _content(db) == backup_state, f"{what}: restored with other records"
            opened += 1
            continue
        try:
            db = corvasta.open(str(work / "db.vdb"), read_only=True)
        except corvasta.CorvastaError as e:
            assert name in ("db.vdb", "db.vdb.wal"), f"{what}: a parameter file made the open fail"
            if kind == "swapped":
                # Another database's log is refused by every open, and left as it is.
                assert "belongs to another database" in str(e), f"{what}: {e}"
                with pytest.raises(corvasta.CorvastaError, match="belongs to another database"):
                    corvasta.open(str(work / "db.vdb"))
                assert (work / name).read_bytes() == data, f"{what}: the swapped log was changed"
                assert (work / "db.vdb").read_bytes() == (root / "db.vdb").read_bytes()
            refused += 1
            continue
        assert not (kind == "swapped" and name == "db.vdb.wal"), f"{what}: another database's log was opened"
        with db:
            assert _content(db) in states, f"{what}: opened with other records"
            # A damaged parameter file is never installed (another database's sound one may
            # be: it is a setting like any other); pre-selection finds every record.
            damaged = kind != "swapped" and data != original
            if name == "db.vdb.quant":
                assert not (damaged and db.quantization_method), f"{what}: damaged parameters installed"
                assert _own_vectors_find_themselves(db), f"{what}: own-vector search misses records"
            if name == "db.vdb.mvquant.col":
                assert not (damaged and db.is_multi_vector_quantized("col")), \
                    f"{what}: damaged two-bit thresholds installed"
        opened += 1
    assert opened + refused > 0
