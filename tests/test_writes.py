"""The write path, sync modes and retrieval through the Python API."""

import os

import pytest

import corvasta
from corvasta import CorvastaError

from conftest import wal_size


def mismatch(expected, found):
    return (f"vector dimension mismatch: expected {expected}, found {found}. If you changed "
            "embedding models, delete the existing .vdb file or use a different path to create "
            f"a new database with dimension {found}")


def test_core_messages_reach_python_as_text(db):
    db.insert("a", [1, 2, 3])
    db.insert("a", [1, 2, 3], namespace="docs")
    cases = [
        (lambda: db.insert("a", [1, 2, 3]), "a record with id 'a' already exists"),
        (lambda: db.insert("a", [1, 2, 3], namespace="docs"),
         "a record with id 'a' already exists in namespace 'docs'"),
        (lambda: db.upsert("b", [1, 2]), mismatch(3, 2)),
        (lambda: db.upsert("b", [1, 2, 3], vectors={"t": [1]}), mismatch(3, 1)),
        (lambda: db.upsert_multi_vectors("m", [1, 2, 3], {"": []}),
         "invalid .vdb format: multi-vector space names must not be empty"),
        (lambda: db.upsert_multi_vectors("m", [1, 2, 3], {"s": [[]]}),
         "invalid .vdb format: multi-vector space 's' contains an empty token vector"),
        (lambda: db.upsert_multi_vectors("m", [1, 2, 3], {"s": [[1, 2], []]}),
         "invalid .vdb format: multi-vector space 's' has inconsistent token dimensions: expected 2, found 0"),
        (lambda: db.upsert_multi_vectors("m", [1], {}), mismatch(3, 1)),
        (lambda: db.set_ttl("a", float("nan")), "invalid .vdb format: ttl_secs must be a non-negative finite number"),
        (lambda: db.insert_many([{"id": "a", "vector": [1, 2, 3]}]), "a record with id 'a' already exists"),
        (lambda: db.set_wal_sync_mode("every_n", 0), "invalid .vdb format: WalSyncMode::EveryN must be >= 1"),
    ]
    for call, text in cases:
        with pytest.raises(CorvastaError) as e:
            call()
        assert type(e.value) is CorvastaError
        assert str(e.value) == text
    assert len(db) == 2


def test_write_operations_and_their_results(db):
    db.insert("a", [1, 2, 3], metadata={"a": 1})
    db.insert("b", [1, 2, 3])
    assert db.delete("missing") is False
    assert db.update_metadata("a", {"b": 2}) is True
    assert db.update_metadata("missing", {"b": 2}) is False
    assert db.get("a")["metadata"] == {"a": 1, "b": 2}
    assert db.clear_ttl("missing") is False and db.set_ttl("missing", 1) is False
    assert db.delete_many(["a", "a", "zz"]) == 2
    assert db.get("a") is None
    with pytest.raises(TypeError) as e:
        db.delete_many("b")
    assert str(e.value) == "argument 'ids': Can't extract `str` to `Vec`"
    db.upsert("b", [3, 2, 1], sparse={"t": 1}, vectors={"v": [1, 1, 1]})
    db.upsert_multi_vectors("b", [1, 1, 1], {"tok": [[1, 2]]}, metadata={"m": True})
    b = db.get("b")
    assert b["sparse"] == {} and b["vectors"] == {} and b["metadata"] == {"m": True}
    # An insert_many failure writes nothing; a key given twice keeps the later record.
    with pytest.raises(CorvastaError):
        db.insert_many([{"id": "new", "vector": [1, 2, 3]}, {"id": "b", "vector": [1, 2, 3]}])
    assert db.get("new") is None
    assert db.insert_many([{"id": "n", "vector": [1, 2, 3]}, {"id": "n", "vector": [4, 5, 6]}]) == 2
    assert db.get("n")["vector"] == [4.0, 5.0, 6.0]


def test_nothing_is_logged_for_writes_that_change_nothing(db, db_path):
    db.insert("a", [1, 2, 3])
    size = wal_size(db_path)
    assert db.delete("missing") is False
    assert db.delete_many(["x", "y"]) == 0
    assert db.delete_by_filter({"k": 1}) == 0
    assert db.update_metadata("missing", {"k": 1}) is False
    assert wal_size(db_path) == size


def test_sync_modes(db, db_path):
    assert db.wal_sync_mode() == {"mode": "per_op"}
    db.set_wal_sync_mode("EVERY_N", 64)
    assert db.wal_sync_mode() == {"mode": "every_n", "n": 64}
    db.set_wal_sync_mode("OnFlush", 7)  # n is ignored outside every_n
    assert db.wal_sync_mode() == {"mode": "on_flush"}
    db.insert("a", [1, 2, 3])
    assert wal_size(db_path) == 0  # still buffered
    db.set_wal_sync_mode("perop")
    assert wal_size(db_path) > 0  # leaving on_flush synced the pending write
    with pytest.raises(ValueError) as e:
        db.set_wal_sync_mode("every_n")
    assert str(e.value) == 'set_wal_sync_mode("every_n", ...) requires the `n` argument'
    with pytest.raises(ValueError) as e:
        db.set_wal_sync_mode("Per-Op")
    assert str(e.value) == "unknown WAL sync mode 'per-op' (expected 'per_op', 'every_n', or 'on_flush')"
    with pytest.raises(OverflowError) as e:
        db.set_wal_sync_mode("every_n", -1)
    assert str(e.value).startswith("argument 'n': ")


def test_every_n_syncs_on_the_nth_operation(db, db_path):
    db.set_wal_sync_mode("every_n", 3)
    sizes = []
    for i in range(6):
        db.insert(f"r{i}", [1, 2, 3])
        sizes.append(wal_size(db_path))
    assert sizes[0] == sizes[1] == 0 < sizes[2] == sizes[3] == sizes[4] < sizes[5]
    # A batch of five operations counts five.
    db.set_wal_sync_mode("every_n", 5)
    before = wal_size(db_path)
    assert db.delete_many([f"r{i}" for i in range(5)]) == 5
    assert wal_size(db_path) > before


def test_flush_purges_expired_records_and_restarts_the_log(db, db_path):
    db.insert("gone", [1, 2, 3], ttl=0)
    db.insert("kept", [1, 2, 3], ttl=3600)
    assert len(db) == 2 and db.count() == 1
    with pytest.raises(CorvastaError):
        db.insert("gone", [1, 2, 3])  # still present until compaction
    db.flush()
    assert len(db) == 1 and not os.path.exists(db_path + ".wal")
    db.insert("gone", [1, 2, 3])
    with open(db_path + ".wal", "rb") as f:
        assert f.read(4) == b"VWL3"  # the log of the new snapshot
    db.compact()
    assert not os.path.exists(db_path + ".wal")


def test_listing_paging_and_counting(db):
    for ns, rid in [("", "a"), ("", "b"), ("", "c"), ("x", "a"), ("y", "z")]:
        db.insert(rid, [1, 2, 3], namespace=ns, metadata={"ns": ns})
    ids = lambda rs: [(r["namespace"], r["id"]) for r in rs]
    assert ids(db.list()) == [("", "a"), ("", "b"), ("", "c"), ("x", "a"), ("y", "z")]
    assert ids(db.list(namespace="", limit=2, offset=1)) == [("", "b"), ("", "c")]
    assert db.list(offset=10) == []
    assert db.count() == 5 and db.count(namespace="x") == 1 and db.count(filter={"ns": "y"}) == 1
    assert db.namespaces() == ["", "x", "y"]
    page, cursor = db.list_cursor(limit=2)
    assert ids(page) == [("", "a"), ("", "b")] and cursor == "\x00b"
    seen = ids(page)
    while cursor is not None:
        page, cursor = db.list_cursor(limit=2, cursor=cursor)
        seen += ids(page)
    assert seen == ids(db.list())
    page, cursor = db.list_cursor(namespace="y", limit=1)
    assert ids(page) == [("y", "z")] and cursor is None
    assert ids(db.list_cursor(cursor="b")[0]) == [("", "c"), ("x", "a"), ("y", "z")]
    with pytest.raises(OverflowError) as e:
        db.list(limit=-1)
    assert str(e.value).startswith("argument 'limit': ")
    with pytest.raises(TypeError) as e:
        db.list_cursor(cursor=5)
    assert str(e.value).startswith("argument 'cursor': ")


def test_a_handle_dropped_without_close_is_replayed(db_path):
    db = corvasta.open(db_path, dimension=2)
    db.set_wal_sync_mode("on_flush")
    db.insert("a", [1, 2], metadata={"v": 1})
    db.update_metadata("a", {"w": 2})
    db.insert("b", [3, 4])
    db.delete("b")
    del db  # releases the lock and writes out the log buffer, without compacting
    with corvasta.open(db_path) as again:
        assert [r["id"] for r in again.list()] == ["a"]
        assert again.get("a")["metadata"] == {"v": 1, "w": 2}
