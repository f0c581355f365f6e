"""Several Python threads sharing one handle."""

import threading

import pytest

import corvasta


@pytest.mark.parametrize("mode", ["on_flush", "per_op"])
def test_threads_write_and_read_one_handle_without_losing_writes(db_path, mode):
    db = corvasta.open(db_path, dimension=8)
    db.set_wal_sync_mode(mode)
    writers, per_writer = 4, 150 if mode == "per_op" else 600
    errors = []
    stop = threading.Event()

    def write(w):
        try:
            for i in range(per_writer):
                if i % 50 == 49:
                    db.insert_many([{"id": f"w{w}-{i}-{j}", "vector": [w, i, j, 0, 0, 0, 0, 1]}
                                    for j in range(3)])
                else:
                    db.insert(f"w{w}-{i}", [w, i, 0, 0, 0, 0, 0, 1], metadata={"w": w, "i": i})
                    if i % 10 == 0:
                        db.upsert(f"w{w}-{i}", [w, i, 1, 0, 0, 0, 0, 1], metadata={"w": w, "i": i})
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    def read():
        try:
            while not stop.is_set():
                n = db.count()
                listed = db.list(limit=20)
                assert len(listed) <= 20 and n >= 0
                db.get("w0-0")
                db.count(filter={"w": 1})
                page, _ = db.list_cursor(limit=5)
                assert len(page) <= 5
        except Exception as e:  # pragma: no cover
            errors.append(e)

    threads = [threading.Thread(target=write, args=(w,)) for w in range(writers)]
    readers = [threading.Thread(target=read) for _ in range(2)]
    for t in threads + readers:
        t.start()
    for t in threads:
        t.join(timeout=120)
        assert not t.is_alive(), "a writer is stuck"
    stop.set()
    for t in readers:
        t.join(timeout=30)
        assert not t.is_alive(), "a reader is stuck"
    assert not errors, errors

    batches = per_writer // 50
    expected = writers * ((per_writer - batches) + 3 * batches)
    assert len(db) == expected
    db.close()
    with corvasta.open(db_path) as again:
        assert again.count() == expected
        assert again.get("w3-10")["vector"][2] == 1.0
