"""Transactions from Python: staging, the life cycle of a transaction, a commit as one validated
batch, and the derived indexes after a commit."""

import threading
import time

import pytest

import corvasta
from corvasta import CorvastaError

from conftest import closed_message, wal_size
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

CLOSED = "transaction is already closed"


def records_of(db):
    """Every record, without its expiry (compared across databases written at other times)."""
    return [{k: v for k, v in r.items() if k != "expires_at"} for r in db.list()]


def ids_of(db, namespace=None):
    return sorted(r["id"] for r in db.list(namespace=namespace))


# --- staging ------------------------------------------------------------------------------------

# Writes made once through the Database methods and once staged in a transaction: the records
# must come out the same (the same conversions, namespaces and defaults).
WRITES = [
    ("upsert", ("a", [1, 2, 3]), {"metadata": {"k": [1, {"x": None}]}, "sparse": {"cat": 2.0}}),
    ("insert", ("b", (0.5, 0.25, 1)), {"namespace": "n", "vectors": {"title": [1, 1, 1]}}),
    ("upsert", ("c", np.arange(3, dtype=np.float32)), {}),
    ("upsert_many", ([{"id": "d", "vector": [1, 0, 0], "metadata": {"g": 1}},
                      {"id": "e", "vector": [0, 1, 0], "namespace": "own"}],), {"namespace": "batch"}),
    ("insert_many", ([{"id": "f", "vector": [0, 0, 1], "sparse": {"dog": 1.0}}],), {}),
    ("upsert", ("a", [3, 2, 1]), {"metadata": {"replaced": True}}),
    ("delete", ("c",), {}),
    ("delete", ("d",), {"namespace": "batch"}),
    ("delete_many", (["b", "missing"],), {"namespace": "n"}),
]


def test_staged_writes_convert_and_apply_like_the_database_methods(tmp_path):
    direct = corvasta.open(str(tmp_path / "direct.vdb"), dimension=3)
    staged = corvasta.open(str(tmp_path / "staged.vdb"), dimension=3)
    txn = staged.transaction()
    results = []
    for method, args, kwargs in WRITES:
        getattr(direct, method)(*args, **kwargs)
        results.append(getattr(txn, method)(*args, **kwargs))
    # Staging returns None, True for a delete (whether or not the record exists) and the number
    # of records or ids staged for the batches.
    assert results == [None, None, None, 2, 1, None, True, True, 2]
    assert len(txn) == 11
    assert len(staged) == 0  # nothing reaches the database before the commit
    txn.commit()
    assert records_of(staged) == records_of(direct)
    assert staged.namespaces() == direct.namespaces() == ["", "own"]


BAD_STAGING = [
    (lambda t: t.insert(1, [1, 2, 3]), TypeError, "argument 'id': expected str, got int"),
    (lambda t: t.upsert("x", "abc"), TypeError, "argument 'vector': Can't extract `str` to `Vec`"),
    (lambda t: t.upsert("x", [1, 2, 3], metadata=[1]), TypeError, "argument 'metadata': expected dict, got list"),
    (lambda t: t.upsert("x", [1, 2, 3], ttl=-1.0), ValueError, "ttl must be a non-negative finite number"),
    (lambda t: t.insert_many([{"id": "x", "vector": [1, 2, 3]}, {"id": "y", "vector": [1, 2, 3]},
                              {"vector": [1, 2, 3]}]), ValueError, "records[2]: batch record is missing 'id'"),
    (lambda t: t.upsert_many([{"id": "x", "vector": [1, 2, 3]}], namespace=5), TypeError,
     "argument 'namespace': expected str or None, got int"),
    (lambda t: t.delete_many("ab"), TypeError, "argument 'ids': Can't extract `str` to `Vec`"),
    (lambda t: t.delete_many(["a", 5]), TypeError, "ids[1]: expected str, got int"),
    (lambda t: t.delete("a", namespace=b"n"), TypeError, "argument 'namespace': expected str or None, got bytes"),
]


def test_a_malformed_staging_call_stages_nothing(db):
    txn = db.transaction()
    txn.upsert("kept", [1, 2, 3])
    for call, error, text in BAD_STAGING:
        with pytest.raises(error) as e:
            call(txn)
        assert str(e.value).endswith(text), (str(e.value), text)
        assert len(txn) == 1
    txn.commit()
    assert ids_of(db) == ["kept"]


# --- the life cycle -----------------------------------------------------------------------------

def test_a_with_block_commits_at_its_end(db):
    with db.transaction() as txn:
        txn.insert("a", [1, 0, 0])
        txn.insert("b", [0, 1, 0])
        assert len(txn) == 2 and len(db) == 0
    assert ids_of(db) == ["a", "b"]
    assert len(txn) == 0 and repr(txn) == "Transaction(closed)"


def test_a_with_block_that_raises_rolls_back_writes_nothing_and_reraises(db, db_path):
    db.insert("a", [1, 0, 0])
    size = wal_size(db_path)
    boom = KeyError("boom")
    with pytest.raises(KeyError) as e:
        with db.transaction() as txn:
            txn.insert("c", [1, 1, 0])
            txn.delete("a")
            raise boom
    assert e.value is boom
    assert ids_of(db) == ["a"] and wal_size(db_path) == size
    with pytest.raises(CorvastaError, match=CLOSED):
        txn.insert("d", [1, 0, 0])


STAGING_CALLS = [
    lambda t: t.insert("x", [1, 0, 0]),
    lambda t: t.upsert("x", [1, 0, 0]),
    lambda t: t.upsert_many([{"id": "x", "vector": [1, 0, 0]}]),
    lambda t: t.insert_many([{"id": "x", "vector": [1, 0, 0]}]),
    lambda t: t.delete("a"),
    lambda t: t.delete_many(["a"]),
]


@pytest.mark.parametrize("end", ["commit", "rollback"])
def test_a_closed_transaction_refuses_staging_and_ends_again_without_effect(db, end):
    db.insert("a", [1, 0, 0])
    txn = db.transaction()
    txn.upsert("b", [0, 1, 0])
    assert getattr(txn, end)() is None
    after_end = ids_of(db)
    assert after_end == (["a", "b"] if end == "commit" else ["a"])
    for call in STAGING_CALLS:
        with pytest.raises(CorvastaError) as e:
            call(txn)
        assert type(e.value) is CorvastaError and str(e.value) == CLOSED
    assert txn.commit() is None and txn.rollback() is None and txn.commit() is None
    assert len(txn) == 0 and repr(txn) == "Transaction(closed)"
    assert ids_of(db) == after_end


def test_an_empty_commit_touches_no_database_not_even_a_closed_one(db, db_path):
    size = wal_size(db_path)
    txn = db.transaction()
    assert repr(txn) == "Transaction(staged=0)"
    db.transaction().commit()
    assert wal_size(db_path) == size
    db.close()
    assert txn.commit() is None
    with pytest.raises(CorvastaError) as e:
        db.transaction()
    assert str(e.value) == closed_message()


def test_a_commit_after_the_database_closed_raises_and_closes_the_transaction(db_path):
    db = corvasta.open(db_path, dimension=3)
    txn = db.transaction()
    txn.insert("a", [1, 0, 0])
    db.close()
    with pytest.raises(CorvastaError) as e:
        txn.commit()
    assert str(e.value) == closed_message()
    assert len(txn) == 0
    with pytest.raises(CorvastaError, match=CLOSED):
        txn.insert("b", [1, 0, 0])
    with corvasta.open(db_path) as again:
        assert len(again) == 0


def test_a_commit_on_a_read_only_handle_fails_in_the_core(db_path):
    corvasta.open(db_path, dimension=3).close()
    with corvasta.open(db_path, read_only=True) as ro:
        txn = ro.transaction()
        txn.upsert("a", [1, 0, 0])
        with pytest.raises(CorvastaError, match="read-only"):
            txn.commit()
        assert len(ro) == 0


# --- validation at commit -----------------------------------------------------------------------

def mismatch(expected, found):
    return (f"vector dimension mismatch: expected {expected}, found {found}. If you changed "
            "embedding models, delete the existing .vdb file or use a different path to create "
            f"a new database with dimension {found}")


@pytest.mark.parametrize("bad, message", [
    (lambda t: t.insert("a", [1, 1, 1]), "a record with id 'a' already exists"),
    (lambda t: t.insert_many([{"id": "a", "vector": [1, 1, 1], "namespace": "n"}]),
     "a record with id 'a' already exists in namespace 'n'"),
    (lambda t: t.upsert("short", [1, 2]), mismatch(3, 2)),
    (lambda t: t.upsert_many([{"id": "named", "vector": [1, 2, 3], "vectors": {"t": [1, 2, 3, 4]}}]),
     mismatch(3, 4)),
])
def test_one_invalid_operation_fails_the_commit_and_applies_nothing(db, db_path, bad, message):
    db.insert("a", [1, 0, 0])
    db.insert("a", [1, 0, 0], namespace="n")
    before, size = records_of(db), wal_size(db_path)
    txn = db.transaction()
    txn.upsert("new", [0, 1, 0])
    txn.delete("a")
    bad(txn)  # staged without complaint: nothing is checked before the commit
    txn.upsert("later", [0, 0, 1])
    assert len(txn) == 4
    with pytest.raises(CorvastaError) as e:
        txn.commit()
    assert str(e.value) == message
    assert records_of(db) == before and wal_size(db_path) == size
    assert len(txn) == 0
    with pytest.raises(CorvastaError, match=CLOSED):
        txn.upsert("again", [1, 0, 0])


def test_inserts_are_judged_against_the_records_before_the_transaction(db):
    db.insert("a", [1, 0, 0])
    # Deleting a record first does not make room for an insert of it in the same transaction.
    txn = db.transaction()
    txn.delete("a")
    txn.insert("a", [0, 1, 0])
    with pytest.raises(CorvastaError, match="a record with id 'a' already exists"):
        txn.commit()
    assert db.get("a")["vector"] == [1.0, 0.0, 0.0]
    # Two inserts of one new id: the later wins; the same id in another namespace is new.
    with db.transaction() as txn:
        txn.insert("n", [1, 0, 0])
        txn.insert("n", [0, 0, 1])
        txn.insert("a", [0, 1, 0], namespace="other")
    assert db.get("n")["vector"] == [0.0, 0.0, 1.0]
    assert db.get("a", namespace="other")["vector"] == [0.0, 1.0, 0.0]


def test_a_ttl_counts_from_staging_not_from_the_commit(db):
    txn = db.transaction()
    before = time.time()
    txn.upsert("short", [1, 0, 0], ttl=0.2)
    txn.upsert("long", [0, 1, 0], ttl=60)
    txn.upsert_many([{"id": "batch", "vector": [0, 0, 1], "ttl": 60}])
    after = time.time()
    time.sleep(0.5)
    commit_time = time.time()
    txn.commit()
    assert db.get("short") is None  # expired before it was committed
    for rid in ("long", "batch"):
        expires = db.get(rid)["expires_at"]
        assert before + 60 <= expires <= after + 60 < commit_time + 60, rid


# --- derived indexes after a commit -------------------------------------------------------------

def exact_top(vectors, q, k):
    """The ids of the k best cosine scores (ties cannot occur with random vectors)."""
    ids = list(vectors)
    data = np.array([vectors[i] for i in ids], dtype=np.float32)
    scores = data @ q / (np.linalg.norm(data, axis=1) * np.linalg.norm(q))
    return {ids[j] for j in np.argsort(-scores)[:k]}


def test_search_through_the_hnsw_graphs_follows_commits(db_path):
    dim, rng = 16, np.random.default_rng(7)
    db = corvasta.open(db_path, dimension=dim)
    # Searching the whole graph: the approximate answer is then the exact one, and any point
    # the commit failed to add, move or remove shows.
    db.set_ef_search(400)
    vectors = {f"r{i}": rng.standard_normal(dim).astype(np.float32) for i in range(200)}
    with db.transaction() as txn:
        txn.upsert_many([{"id": i, "vector": v} for i, v in list(vectors.items())[:100]])
        for i, v in list(vectors.items())[100:]:
            txn.upsert(i, v)
    queries = rng.standard_normal((10, dim)).astype(np.float32)

    def check():
        for q in queries:
            out = db.search_with_stats(q, k=10)
            assert out["stats"]["used_ann"] is True and not out["stats"]["exact_fallback"]
            assert {r["id"] for r in out["results"]} == exact_top(vectors, q, 10)

    check()
    # Deletes, replaced vectors and new records in one commit.
    with db.transaction() as txn:
        gone = [f"r{i}" for i in range(0, 60, 3)]
        txn.delete_many(gone)
        for i in range(1, 60, 3):
            vectors[f"r{i}"] = -vectors[f"r{i}"]
            txn.upsert(f"r{i}", vectors[f"r{i}"])
        for i in range(200, 240):
            vectors[f"r{i}"] = rng.standard_normal(dim).astype(np.float32)
            txn.insert(f"r{i}", vectors[f"r{i}"])
    for rid in gone:
        del vectors[rid]
    assert len(db) == len(vectors) == 220
    check()
    db.close()


def sparse_hits(db, term):
    return [(h["id"], round(h["score"], 5)) for h in db.search(sparse={term: 1.0}, k=50)]


def test_bm25_search_sees_committed_terms_and_forgets_deleted_ones(tmp_path):
    db = corvasta.open(str(tmp_path / "db.vdb"), dimension=3)
    docs = {f"d{i}": {"cat": 1.0 + i % 3, **({"dog": 2.0} if i % 2 else {})} for i in range(12)}
    with db.transaction() as txn:
        txn.upsert_many([{"id": i, "vector": [1, 0, 0], "sparse": s} for i, s in docs.items()])
    assert {i for i, _ in sparse_hits(db, "dog")} == {i for i, s in docs.items() if "dog" in s}
    with db.transaction() as txn:
        txn.delete_many(["d1", "d2"])
        txn.upsert("d3", [1, 0, 0], sparse={"bird": 1.0})  # d3 loses its terms
        txn.insert("d20", [1, 0, 0], sparse={"dog": 5.0})
    for rid in ("d1", "d2"):
        del docs[rid]
    docs["d3"], docs["d20"] = {"bird": 1.0}, {"dog": 5.0}
    # The scores depend on every document's length and on the number of documents: they must
    # be those of a database written afresh with the same records.
    fresh = corvasta.open(str(tmp_path / "fresh.vdb"), dimension=3)
    fresh.upsert_many([{"id": i, "vector": [1, 0, 0], "sparse": s} for i, s in docs.items()])
    for term in ("cat", "dog", "bird"):
        assert sparse_hits(db, term) == sparse_hits(fresh, term), term
    assert "d3" not in {i for i, _ in sparse_hits(db, "dog")}
    db.close()
    fresh.close()


def test_payload_indexed_filters_follow_commits(db):
    db.create_index("g", "keyword")
    db.create_index("n", "numeric")
    with db.transaction() as txn:
        for i in range(40):
            txn.insert(f"r{i}", [1, i, 0], metadata={"g": "x" if i % 2 else "y", "n": i})
    with db.transaction() as txn:
        txn.delete_many(["r1", "r3"])
        txn.upsert("r5", [1, 5, 0], metadata={"g": "y", "n": 5})
        txn.upsert("r40", [1, 40, 0], metadata={"g": "x", "n": 40})
    want_x = {f"r{i}" for i in range(7, 40, 2)} | {"r40"}
    assert {r["id"] for r in db.search([1, 1, 0], k=0, filter={"g": "x"})} == want_x
    assert db.count(filter={"g": "x"}) == len(want_x)
    assert {r["id"] for r in db.list(filter={"n": {"$gte": 38}})} == {"r38", "r39", "r40"}
    assert {r["id"] for r in db.list(filter={"$and": [{"g": "y"}, {"n": {"$lt": 6}}]})} == {
        "r0", "r2", "r4", "r5"}


def test_the_vector_arena_follows_commits(db):
    with db.transaction() as txn:
        txn.upsert_many([{"id": f"r{i}", "vector": [i, 1, 0]} for i in range(50)])
    db.prepare_for_scan()
    assert db.vector_arena_len() == 50
    with db.transaction() as txn:
        txn.delete_many([f"r{i}" for i in range(10)])
        txn.upsert("r10", [0, 0, 1])
        txn.insert("new", [0, 1, 1])
    db.prepare_for_scan()
    assert db.vector_arena_len() == len(db) == 41
    # The exact scans read the arena: a truncated query finds the replaced vector.
    hits = db.search([0, 0, 1], k=1, truncate_dim=3)
    assert hits[0]["id"] == "r10"


# --- several transactions and threads -----------------------------------------------------------

@pytest.mark.parametrize("first, value, x_exists", [("t1", [0.0, 0.0, 1.0], True), ("t2", [0.0, 1.0, 0.0], False)])
def test_transactions_do_not_see_each_other_and_apply_in_commit_order(db, first, value, x_exists):
    db.upsert("k", [1, 0, 0])
    t1, t2 = db.transaction(), db.transaction()
    t1.upsert("k", [0, 1, 0])
    t1.delete("x")
    t2.insert("x", [1, 1, 1])
    t2.upsert("k", [0, 0, 1])
    assert (len(t1), len(t2)) == (2, 2) and ids_of(db) == ["k"]
    for t in ((t1, t2) if first == "t1" else (t2, t1)):
        t.commit()
    assert db.get("k")["vector"] == value
    assert (db.get("x") is not None) is x_exists


def test_a_transaction_shared_by_threads_commits_exactly_what_was_staged_before_it_closed(db):
    txn = db.transaction()
    staged = [[] for _ in range(4)]
    errors = []
    go = threading.Event()

    def stage(w):
        go.wait()
        i = 0
        try:
            while True:
                rid = f"w{w}-{i}"
                if i % 5 == 4:
                    txn.upsert_many([{"id": f"{rid}-{j}", "vector": [w, i, j]} for j in range(3)])
                    staged[w].extend(f"{rid}-{j}" for j in range(3))
                else:
                    txn.upsert(rid, [w, i, 1])
                    staged[w].append(rid)
                i += 1
        except CorvastaError as e:
            if str(e) != CLOSED:
                errors.append(e)
        except Exception as e:  # pragma: no cover - reported below
            errors.append(e)

    threads = [threading.Thread(target=stage, args=(w,)) for w in range(4)]
    for t in threads:
        t.start()
    go.set()
    while len(txn) < 2000:
        time.sleep(0.001)
    txn.commit()
    for t in threads:
        t.join(timeout=60)
        assert not t.is_alive()
    assert not errors, errors
    # Every call that returned was committed; a batch interrupted by the close staged a prefix
    # of its records (they are staged one by one) and reported nothing.
    committed = set(ids_of(db))
    for w in range(4):
        assert set(staged[w]) <= committed
    extra = committed - {rid for s in staged for rid in s}
    assert len(extra) <= 4 * 2
    assert len(committed) >= 2000
