"""Damaged files: every file beside a database is flipped, truncated, extended with junk,
zeroed in part or replaced by an older copy. Opening then succeeds or raises CorvastaError,
never crashes; and a damaged or outdated index file never changes an answer: the records,
listings, counts and searches are those of the intact database.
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
