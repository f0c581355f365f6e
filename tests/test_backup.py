"""Snapshots, backups and restore from Python: what a copy holds, where it may be written, what a
restore takes from a backup directory and what it refuses."""

import os
import shutil
import struct
import threading

import pytest

import corvasta
from corvasta import CorvastaError, CorvastaLockError

from conftest import closed_message
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")


def files_in(directory):
    """Each file of a directory with its bytes (an absent directory has none)."""
    if not os.path.isdir(directory):
        return {}
    out = {}
    for name in sorted(os.listdir(directory)):
        path = os.path.join(directory, name)
        if os.path.isfile(path):
            with open(path, "rb") as f:
                out[name] = f.read()
    return out


def state(db):
    return {(r["namespace"], r["id"]): (r["vector"], r["metadata"], r["sparse"]) for r in db.list()}


def fill(db, n=200, dim=8, seed=0):
    rng = np.random.default_rng(seed)
    db.create_index("g", "numeric")
    db.upsert_many([{"id": f"r{i}", "vector": rng.standard_normal(dim).astype(np.float32),
                     "metadata": {"g": i % 7}, "sparse": {f"t{i % 5}": 1.0 + i % 3}} for i in range(n)])


def later_writes(db, dim=8):
    """Writes that stay in the log (no compaction follows them)."""
    db.upsert("late", [0.5] * dim, metadata={"g": 100}, sparse={"late": 1.0})
    db.delete("r3")
    with db.transaction() as txn:
        txn.upsert("r4", [-1.0] * dim)
        txn.insert("txn", [1.0] * dim, namespace="n")


@pytest.fixture
def source(tmp_path):
    """A database whose last writes live only in its log."""
    db = corvasta.open(str(tmp_path / "src" / "docs.vdb"), dimension=8)
    fill(db)
    db.flush()
    later_writes(db)
    yield db
    db.close()


def compacted_copy(db_dir, file_name, into):
    """The .vdb file that compacting a copy of the database's files writes."""
    shutil.copytree(db_dir, into, ignore=shutil.ignore_patterns("*.lock"))
    with corvasta.open(os.path.join(into, file_name)) as copy:
        copy.compact()
    with open(os.path.join(into, file_name), "rb") as f:
        return f.read()


def outside_ids(data):
    """A snapshot file's bytes but for its two ids (offsets 6 to 22) and the checksum of the
    first block, which covers them: each snapshot file has ids of its own."""
    cut = 6 + min(65536, len(data) - 10)
    return data[:6] + data[22:cut] + data[cut + 4:]


def snapshot_ids(data):
    return struct.unpack_from("<QQ", data, 6)


# --- snapshots ----------------------------------------------------------------------------------

@pytest.mark.parametrize("handle", ["writable", "read-only"])
def test_a_snapshot_is_the_file_a_compaction_writes_log_included(tmp_path, handle):
    path = str(tmp_path / "src" / "docs.vdb")
    db = corvasta.open(path, dimension=8)
    fill(db)
    db.flush()
    later_writes(db)
    assert os.path.getsize(db.wal_path) > 0
    if handle == "read-only":
        del db  # dropped without compaction: the next open replays the log
        db = corvasta.open(path, read_only=True)
    expected = state(db)
    dest = str(tmp_path / "a" / "b" / "snap.vdb")  # missing directories are created
    assert db.snapshot(dest) is None
    with open(dest, "rb") as f:
        written = f.read()
    db.close()
    compacted = compacted_copy(str(tmp_path / "src"), "docs.vdb", str(tmp_path / "copy"))
    assert outside_ids(written) == outside_ids(compacted)
    assert snapshot_ids(written)[0] not in (0, snapshot_ids(compacted)[0])
    assert snapshot_ids(written)[1] == 0  # nothing was at the destination
    assert os.listdir(tmp_path / "a" / "b") == ["snap.vdb"]  # nothing else is written
    with corvasta.open(dest) as snap:
        assert state(snap) == expected and len(expected) == 201


def test_a_snapshot_keeps_expired_records_until_its_first_compaction(db, tmp_path):
    db.upsert("gone", [1, 0, 0], ttl=0.0)
    db.upsert("kept", [0, 1, 0])
    dest = str(tmp_path / "snap.vdb")
    db.snapshot(dest)
    with corvasta.open(dest) as snap:
        assert len(snap) == 2 and snap.get("gone") is None and snap.count() == 1
        snap.compact()
        assert len(snap) == 1


def test_a_snapshot_replaces_the_database_at_its_target_with_its_log(source, tmp_path):
    dest = str(tmp_path / "old" / "docs.vdb")
    old = corvasta.open(dest, dimension=8)
    old.upsert("stale", [1.0] * 8)
    del old  # its log stays beside it
    assert os.path.getsize(dest + ".wal") > 0
    source.snapshot(dest)
    with corvasta.open(dest) as copy:
        assert state(copy) == state(source)


@pytest.mark.parametrize("copy", ["snapshot", "backup"])
def test_a_copy_is_refused_where_a_database_is_open(source, tmp_path, copy):
    src_dir = os.path.dirname(source.path)
    before = files_in(src_dir)
    with pytest.raises(CorvastaLockError):
        # Over its own file: the snapshot names it, the backup directory holds it.
        getattr(source, copy)(source.path if copy == "snapshot" else src_dir)
    assert files_in(src_dir) == before
    other_dir = str(tmp_path / "other")
    other_path = os.path.join(other_dir, "docs.vdb")  # the source's file name
    corvasta.open(other_path, dimension=3).close()
    for read_only in (False, True):
        other = corvasta.open(other_path, read_only=read_only)
        before = files_in(other_dir)
        with pytest.raises(CorvastaLockError):
            getattr(source, copy)(other_path if copy == "snapshot" else other_dir)
        assert files_in(other_dir) == before
        assert len(other) == 0
        other.close()
    assert len(source) == 201  # the source is untouched


# Targets that are some database's files, each as a path under tmp_path: the source's own
# sidecars (under several spellings of one name), another database's, open or closed, and a
# target whose own sidecar is another database's snapshot (the manifest of "e" is "e.ann").
OWN_FILES = ["src/docs.vdb.wal", "src/docs.vdb.lock", "src/docs.vdb.pidx", "src/docs.vdb.ann",
             "src/docs.vdb.sparse", "src/docs.vdb.tmp", "src/docs.vdb.wal.old", "DUMP",
             "src/./docs.vdb.wal", "src/sub/../docs.vdb.wal", "alias/docs.vdb.wal", "link-to-log"]
OTHER_FILES = ["other/o.vdb.wal", "other/o.vdb.lock", "closed/c.vdb.pidx", "e"]


def database_files_as_targets(source, tmp_path):
    src = os.path.dirname(source.path)
    os.makedirs(os.path.join(src, "sub"))
    os.symlink(src, str(tmp_path / "alias"))
    os.symlink(source.path + ".wal", str(tmp_path / "link-to-log"))
    dump = next(n for n in os.listdir(src) if n.endswith(".hnsw.graph"))
    other = corvasta.open(str(tmp_path / "other" / "o.vdb"), dimension=8)
    other.upsert("o", [1.0] * 8)
    corvasta.open(str(tmp_path / "closed" / "c.vdb"), dimension=8).close()
    named_like_a_manifest = corvasta.open(str(tmp_path / "e.ann"), dimension=8)
    targets = [str(tmp_path / (os.path.join("src", dump) if t == "DUMP" else t)) for t in OWN_FILES]
    return targets + [str(tmp_path / t) for t in OTHER_FILES], [other, named_like_a_manifest]


@pytest.mark.parametrize("copy", ["snapshot", "restore"])
def test_a_copy_over_a_file_of_a_database_is_refused_before_anything_is_written(source, tmp_path, copy):
    backup = str(tmp_path / "bk")
    source.backup(backup)
    targets, held = database_files_as_targets(source, tmp_path)
    want = state(source)
    dirs = [str(tmp_path / d) for d in ("src", "other", "closed", "")]
    before = [files_in(d) for d in dirs]
    for target in targets:
        with pytest.raises(CorvastaError) as e:
            if copy == "snapshot":
                source.snapshot(target)
            else:
                corvasta.restore(backup, target)
        assert type(e.value) is CorvastaError, (target, e.value)
        assert " would replace '" in str(e.value), (target, e.value)
        assert [files_in(d) for d in dirs] == before, target
    what = "snapshot path" if copy == "snapshot" else "restore destination"
    log = str(tmp_path / "src" / "docs.vdb.wal")
    owner = "this database '" + source.path if copy == "snapshot" else \
        "the database '" + os.path.realpath(source.path)
    e = pytest.raises(CorvastaError, source.snapshot if copy == "snapshot" else lambda t: corvasta.restore(backup, t),
                      log)
    assert str(e.value) == f"invalid .vdb format: {what} '{log}' would replace '{log}', the log of {owner}'"
    manifest = str(tmp_path / "e.ann")
    e = pytest.raises(CorvastaError, source.snapshot if copy == "snapshot" else lambda t: corvasta.restore(backup, t),
                      str(tmp_path / "e"))
    assert str(e.value).endswith(f"would replace '{manifest}', the snapshot of the database "
                                 f"'{os.path.realpath(manifest)}'")
    for h in held:
        h.close()
    source.close()
    with corvasta.open(str(tmp_path / "src" / "docs.vdb")) as reopened:
        assert state(reopened) == want
    # A name that only begins with the database's is no file of it.
    with corvasta.open(str(tmp_path / "src" / "docs.vdb")) as db:
        if copy == "snapshot":
            db.snapshot(db.path + ".bak")
        else:
            corvasta.restore(backup, db.path + ".bak").close()
        with corvasta.open(db.path + ".bak") as bak:
            assert state(bak) == want


# --- backups and restore --------------------------------------------------------------------------

def test_backup_and_restore_under_the_same_name_load_the_saved_graphs(tmp_path):
    db = corvasta.open(str(tmp_path / "src" / "docs.vdb"), dimension=8)
    fill(db)
    db.flush()  # the graphs on disk fit the records
    query = np.ones(8, dtype=np.float32)
    expected, hits = state(db), db.search(query, k=10)
    backup = str(tmp_path / "backup")
    assert db.backup(backup) is None
    assert sorted(os.listdir(backup)) == sorted(
        f for f in os.listdir(tmp_path / "src")
        if f == "docs.vdb" or f in ("docs.vdb.ann", "docs.vdb.pidx") or f.startswith("docs.vdb.ann."))
    assert any(f.startswith("docs.vdb.ann.") for f in os.listdir(backup))
    db.close()

    same = corvasta.restore(backup, str(tmp_path / "here" / "docs.vdb"))
    other = corvasta.restore(backup, str(tmp_path / "there" / "other.vdb"))
    for restored, loaded in ((same, True), (other, False)):
        assert state(restored) == expected and not restored.read_only
        out = restored.search_with_stats(query, k=10)
        assert out["stats"]["used_ann"] is True
        assert out["stats"]["ann_loaded_from_disk"] is loaded
        assert out["results"] == hits
        # The payload-index definitions of the backup are not taken over.
        assert restored.list_indexes() == []
        restored.upsert("new", [1.0] * 8)  # open for writing
        restored.close()


def test_a_backup_holds_the_writes_still_in_the_log(source, tmp_path):
    expected = state(source)
    source.backup(str(tmp_path / "backup"))
    with corvasta.restore(str(tmp_path / "backup"), str(tmp_path / "r" / "docs.vdb")) as restored:
        assert state(restored) == expected
        assert restored.get("txn", namespace="n") is not None and restored.get("r3") is None
        # The graphs saved before the later writes do not fit: they are rebuilt.
        assert restored.search_with_stats([1.0] * 8, k=3)["stats"]["ann_loaded_from_disk"] is False


def test_backups_through_read_only_handles_and_into_one_directory_replace_the_earlier(source, tmp_path):
    backup = str(tmp_path / "backup")
    source.backup(backup)
    source.upsert("after", [1.0] * 8)
    expected = state(source)
    path = source.path
    source.close()
    with corvasta.open(path, read_only=True) as ro:
        ro.backup(backup)
    with corvasta.restore(backup, str(tmp_path / "r" / "docs.vdb")) as restored:
        assert state(restored) == expected


def test_restore_replaces_the_database_at_its_destination_with_its_log(source, tmp_path):
    source.backup(str(tmp_path / "backup"))
    dest = str(tmp_path / "dest" / "docs.vdb")
    old = corvasta.open(dest, dimension=8)
    fill(old, n=50, seed=9)
    old.flush()
    old.upsert("stale", [1.0] * 8)
    del old  # its log stays beside it
    with corvasta.restore(str(tmp_path / "backup"), dest) as restored:
        assert state(restored) == state(source)


@pytest.mark.parametrize("holder", ["writer", "reader"])
def test_restore_onto_an_open_database_is_refused_and_touches_nothing(source, tmp_path, holder):
    source.backup(str(tmp_path / "backup"))
    dest = str(tmp_path / "dest" / "docs.vdb")
    with corvasta.open(dest, dimension=8) as d:
        d.upsert("mine", [1.0] * 8)
    held = corvasta.open(dest, read_only=holder == "reader")
    before = files_in(str(tmp_path / "dest"))
    with pytest.raises(CorvastaLockError):
        corvasta.restore(str(tmp_path / "backup"), dest)
    assert files_in(str(tmp_path / "dest")) == before
    assert [r["id"] for r in held.list()] == ["mine"]
    held.close()


def test_restore_of_a_directory_of_several_backups_chooses_by_name(tmp_path):
    backup = str(tmp_path / "backups")
    for name, n in (("a", 5), ("b", 7)):
        with corvasta.open(str(tmp_path / "src" / f"{name}.vdb"), dimension=3) as db:
            db.upsert_many([{"id": f"{name}{i}", "vector": [1, i, 0]} for i in range(n)])
            db.backup(backup)
    for name, n in (("a", 5), ("b", 7)):
        with corvasta.restore(backup, str(tmp_path / "dest" / f"{name}.vdb")) as restored:
            assert len(restored) == n and restored.get(f"{name}0") is not None
    with pytest.raises(CorvastaError) as e:
        corvasta.restore(backup, str(tmp_path / "other" / "c.vdb"))
    assert type(e.value) is CorvastaError
    assert str(e.value) == (f"invalid .vdb format: backup directory '{backup}' holds several .vdb files "
                            "(a.vdb, b.vdb) and none is named 'c.vdb' like the destination")
    assert files_in(str(tmp_path / "other")) == {}


def test_restore_needs_a_backup_directory_with_a_vdb_file(tmp_path):
    empty = tmp_path / "empty"
    empty.mkdir()
    (empty / "notes.txt").write_text("x")
    (empty / "docs.vdb.ann").write_bytes(b"")
    with pytest.raises(CorvastaError) as e:
        corvasta.restore(str(empty), str(tmp_path / "dest" / "docs.vdb"))
    assert str(e.value) == "invalid .vdb format: no .vdb file found in backup directory"
    with pytest.raises(CorvastaError, match="io error"):
        corvasta.restore(str(tmp_path / "missing"), str(tmp_path / "dest" / "docs.vdb"))
    assert not os.path.exists(tmp_path / "dest" / "docs.vdb")



def test_a_failed_restore_onto_a_new_destination_leaves_nothing_it_made(source, tmp_path):
    source.backup(str(tmp_path / "bk"))
    backup = tmp_path / "bk" / "docs.vdb"
    damaged = bytearray(backup.read_bytes())
    damaged[len(damaged) // 2] ^= 0x04
    backup.write_bytes(bytes(damaged))
    with pytest.raises(CorvastaError, match="fails its checksum"):
        corvasta.restore(str(tmp_path / "bk"), str(tmp_path / "new" / "nested" / "docs.vdb"))
    assert not os.path.exists(tmp_path / "new")  # no directory, lock file or copy left
    # Onto an existing database the restore fails with the destination as it was, lock file kept.
    source.snapshot(str(tmp_path / "old" / "docs.vdb"))
    before = files_in(str(tmp_path / "old"))
    with pytest.raises(CorvastaError, match="fails its checksum"):
        corvasta.restore(str(tmp_path / "bk"), str(tmp_path / "old" / "docs.vdb"))
    after = files_in(str(tmp_path / "old"))
    assert {k: v for k, v in after.items() if not k.endswith(".lock")} == before
    with corvasta.open(str(tmp_path / "old" / "docs.vdb"), read_only=True) as copy:
        assert state(copy) == state(source)

# --- arguments and closed handles -----------------------------------------------------------------

@pytest.mark.parametrize("call, error, text", [
    (lambda db, d: db.snapshot(d + "/a\0b.vdb"), ValueError, "argument 'dest': embedded null character"),
    (lambda db, d: db.backup(d + "/a\0b"), ValueError, "argument 'dest': embedded null character"),
    (lambda db, d: db.snapshot(None), TypeError, "argument 'dest': expected str or os.PathLike[str], got NoneType"),
    (lambda db, d: db.backup(os.path.join(d, "b").encode()), TypeError,
     "argument 'dest': expected str or os.PathLike[str], got bytes"),
    (lambda db, d: corvasta.restore(d + "/b\0", d + "/r.vdb"), ValueError,
     "argument 'source': embedded null character"),
    (lambda db, d: corvasta.restore(d + "/b", d + "/r\0.vdb"), ValueError, "argument 'dest': embedded null character"),
    (lambda db, d: corvasta.restore(1, d + "/r.vdb"), TypeError,
     "argument 'source': expected str or os.PathLike[str], got int"),
    (lambda db, d: db.backup(""), corvasta.CorvastaError, "invalid .vdb format: backup directory is empty"),
    (lambda db, d: db.snapshot(""), corvasta.CorvastaError, "invalid .vdb format: snapshot path is empty"),
    (lambda db, d: corvasta.restore("", d + "/r.vdb"), corvasta.CorvastaError,
     "invalid .vdb format: backup directory is empty"),
    (lambda db, d: corvasta.restore(d + "/b", ""), corvasta.CorvastaError,
     "invalid .vdb format: restore destination is empty"),
])
def test_paths_must_be_str_without_nul(db, tmp_path, call, error, text):
    db.insert("a", [1, 0, 0])
    db.backup(str(tmp_path / "b"))
    before = sorted(os.listdir(tmp_path))
    with pytest.raises(error) as e:
        call(db, str(tmp_path))
    assert str(e.value) == text
    assert sorted(os.listdir(tmp_path)) == before


def test_a_closed_database_makes_no_copy(db, tmp_path):
    db.close()
    before = sorted(os.listdir(tmp_path))
    for call in (lambda: db.snapshot(str(tmp_path / "s.vdb")), lambda: db.backup(str(tmp_path / "b"))):
        with pytest.raises(CorvastaError) as e:
            call()
        assert str(e.value) == closed_message()
    assert sorted(os.listdir(tmp_path)) == before


def test_copies_run_beside_writes_reads_and_commits_of_other_threads(tmp_path):
    # Snapshots and backups are written without the interpreter lock, under the database lock
    # taken shared: other threads keep running, their writes wait, and nothing deadlocks.
    db = corvasta.open(str(tmp_path / "docs.vdb"), dimension=16)
    rng = np.random.default_rng(3)
    db.bulk_ingest_array([f"r{i}" for i in range(3000)], rng.standard_normal((3000, 16)).astype(np.float32))
    stop = threading.Event()
    errors = []

    def run(body):
        try:
            i = 0
            while not stop.is_set():
                body(i)
                i += 1
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def write(i):
        db.upsert(f"w{i}", [float(i)] * 16)

    def commit(i):
        with db.transaction() as txn:
            txn.upsert(f"t{i}", [1.0] * 16)
            txn.delete(f"w{i}")

    def read(i):
        db.search([1.0] * 16, k=5)
        len(db)

    def copier(n):
        def copy(i):
            db.snapshot(str(tmp_path / f"snap{n}.vdb"))
            db.backup(str(tmp_path / f"backup{n}"))
        return copy

    threads = [threading.Thread(target=run, args=(f,)) for f in (write, commit, read, copier(0), copier(1))]
    for t in threads:
        t.start()
    stop.wait(1.5)
    stop.set()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive(), "a thread is stuck"
    assert not errors, errors
    # A last copy holds every write made so far.
    db.snapshot(str(tmp_path / "last.vdb"))
    expected = state(db)
    db.close()
    with corvasta.open(str(tmp_path / "last.vdb")) as last:
        assert state(last) == expected
