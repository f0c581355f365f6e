"""Checkpoints: close and flush keep the snapshot and its index files while the log is short;
compact always writes a snapshot; a large ingest and a long replayed log end with one."""

import json
import os
import subprocess
import sys
import textwrap

import numpy as np

import corvasta
from corvasta.cli import main

N = 3000
DIM = 16


def files_but_log(path):
    """The bytes of every file of the database but its log and lock files."""
    folder, base = os.path.split(path)
    return {name: open(os.path.join(folder, name), "rb").read() for name in os.listdir(folder)
            if name.startswith(base) and not name.endswith((".wal", ".lock", ".intent"))}


def vectors(n, seed):
    return np.random.default_rng(seed).standard_normal((n, DIM)).astype(np.float32)


def build(path):
    db = corvasta.open(path, dimension=DIM)
    db.bulk_ingest_array([f"r{i}" for i in range(N)], vectors(N, 1))
    assert not os.path.exists(path + ".wal"), "an ingest of the whole database ends with a snapshot"
    db.close()


def reopened_build(tmp_path):
    """A built database at tmp_path / "db.vdb", open again: (its path, the handle)."""
    path = str(tmp_path / "db.vdb")
    build(path)
    return path, corvasta.open(path)


def exact_top(records, q, k=10):
    """The ids of the k records nearest to q by cosine, from their vectors."""
    ids = [r["id"] for r in records]
    m = np.array([r["vector"] for r in records], dtype=np.float32)
    scores = (m @ q) / (np.linalg.norm(m, axis=1) * np.linalg.norm(q))
    return [ids[i] for i in np.argsort(-scores)[:k]]


def test_close_after_a_few_writes_keeps_the_files_and_reopens_as_a_rebuild(tmp_path):
    path = str(tmp_path / "db.vdb")
    build(path)
    before = files_but_log(path)
    db = corvasta.open(path)
    for i in range(40):
        db.delete(f"r{i * 3}")
    new = vectors(40, 2)
    for i in range(40):
        db.upsert(f"r{i * 3 + 1}", new[i], metadata={"v": 2})
    db.close()
    assert files_but_log(path) == before
    assert os.path.getsize(path + ".wal") > 0

    db = corvasta.open(path)
    info = db.info()
    assert info["pending_log_operations"] == 80
    assert info["log_bytes"] == os.path.getsize(path + ".wal")
    assert 0 <= info["seconds_since_checkpoint"] < 600
    assert {r["index"]: r["state"] for r in info["indexes"]}["ann"] == "loaded"
    records = db.list()
    assert len(records) == N - 40
    assert all(r["metadata"] == {"v": 2} for r in records if r["id"] in {f"r{i * 3 + 1}" for i in range(40)})
    # The loaded graphs followed the replayed log: deleted points gone, replaced ones moved.
    found = 0
    for q in vectors(20, 3):
        want = exact_top(records, q)
        got = [h["id"] for h in db.search(q, k=10)]
        assert not {f"r{i * 3}" for i in range(40)} & set(got)
        found += len(set(got) & set(want))
    assert found >= 0.95 * 200
    for i in range(0, 40, 7):
        hit = db.search(new[i], k=1)[0]
        assert hit["id"] == f"r{i * 3 + 1}" and abs(hit["score"] - 1.0) < 1e-5

    db.compact()
    assert not os.path.exists(path + ".wal")
    assert files_but_log(path) != before
    assert db.info()["log_bytes"] == 0
    db.close()


def test_flush_keeps_a_short_log_and_a_long_one_is_folded_in(tmp_path):
    path, db = reopened_build(tmp_path)
    db.set_wal_sync_mode("on_flush")
    # Replacements and expiry changes keep the record count; expiry changes are small, so the
    # count of operations decides before the log's bytes do.
    due = N // 10
    replaced = vectors(50, 4)
    for i in range(due - 1):
        if i < 50:
            db.upsert(f"r{i}", replaced[i])
        else:
            db.clear_ttl(f"r{i}")
    db.flush()
    assert db.info()["pending_log_operations"] == due - 1
    assert db.tombstone_stats()[1] == 0
    db.clear_ttl("r0")
    db.flush()
    assert not os.path.exists(path + ".wal")
    assert db.info()["pending_log_operations"] == 0
    db.close()


def test_compact_purges_expired_records_and_flush_leaves_them(tmp_path):
    path, db = reopened_build(tmp_path)
    db.set_ttl("r5", 0)
    db.flush()
    assert len(db) == N and os.path.exists(path + ".wal")
    db.compact()
    assert len(db) == N - 1 and not os.path.exists(path + ".wal")
    db.close()


def test_a_kill_after_a_large_ingest_reopens_with_the_saved_graphs(tmp_path):
    path = str(tmp_path / "db.vdb")
    db = corvasta.open(path, dimension=DIM)
    db.close()
    script = textwrap.dedent(f"""
        import os, numpy as np, corvasta
        db = corvasta.open({path!r})
        v = np.random.default_rng(5).standard_normal(({N}, {DIM})).astype(np.float32)
        db.bulk_ingest_array([f"k{{i}}" for i in range({N})], v)
        os._exit(0)
    """)
    subprocess.run([sys.executable, "-c", script], check=True)
    db = corvasta.open(path)
    assert len(db) == N
    assert db.info()["pending_log_operations"] == 0
    assert {r["index"]: r["state"] for r in db.info()["indexes"]}["ann"] == "loaded"
    db.close()


def test_cli_info_shows_the_log_and_the_last_checkpoint(tmp_path, capsys):
    path = str(tmp_path / "db.vdb")
    build(path)
    db = corvasta.open(path)
    db.delete("r1")
    db.close()
    assert main(["info", path]) == 0
    out = capsys.readouterr().out
    assert "log size" in out and "since last checkpoint" in out
    assert main(["info", "--json", path]) == 0
    data = json.loads(capsys.readouterr().out)
    assert data["log_bytes"] == os.path.getsize(path + ".wal")
    assert data["seconds_since_checkpoint"] >= 0
