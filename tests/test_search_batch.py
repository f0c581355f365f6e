"""Database.search_batch: one result list per query, each exactly what search gives for it."""

import threading

import pytest

import corvasta
from corvasta import CorvastaError
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

DIM = 8


def fill(db, count, seed):
    """`count` records over two namespaces, with metadata and a named vector on every third."""
    rng = np.random.default_rng(seed)
    vectors = rng.normal(size=(count, DIM)).astype(np.float32)
    records = []
    for i, v in enumerate(vectors):
        record = {"id": f"r{i}", "vector": v, "namespace": "news" if i % 3 == 1 else "",
                  "metadata": {"year": 2000 + i % 25, "tags": ["a", "b"][: i % 3], "where": {"city": f"c{i % 4}"}}}
        if i % 3 == 0:
            record["vectors"] = {"title": v[::-1].copy()}
        records.append(record)
    db.insert_many(records)


@pytest.fixture(scope="module", params=["exact", "hnsw"])
def sdb(request, tmp_path_factory):
    """A database searched by exact scans (too few records for a graph) or through its graphs."""
    path = str(tmp_path_factory.mktemp(request.param) / "batch.vdb")
    db = corvasta.open(path, dimension=DIM)
    fill(db, 60 if request.param == "exact" else 900, seed=1)
    used_ann = db.search_with_stats(np.ones(DIM), k=5)["stats"]["used_ann"]
    assert used_ann == (request.param == "hnsw")
    yield db
    db.close()


@pytest.fixture(scope="module")
def queries():
    return np.random.default_rng(2).normal(size=(120, DIM)).astype(np.float32)


OPTIONS = [
    {},
    {"k": 1},
    {"k": 0},
    {"k": 25, "fetch_k": 60},
    {"filter": {"year": {"$gte": 2012}}},
    {"filter": {"where.city": "c1", "year": {"$lt": 2020}}},
    {"filter": {"year": 1900}},  # matches nothing
    {"namespace": "news"},
    {"namespace": "news", "filter": {"year": {"$in": [2001, 2004, 2007]}}},
    {"namespace": "missing"},
    {"all_namespaces": True},
    {"all_namespaces": True, "k": 7, "filter": {"tags": {"$contains": "b"}}},
    {"mmr_lambda": 0.3, "k": 6},
    {"vector_name": "title"},
    {"vector_name": "title", "all_namespaces": True, "k": 4},
    {"truncate_dim": 5},
    {"explain": True, "k": 3},
]


@pytest.mark.parametrize("options", OPTIONS, ids=lambda o: ",".join(o) or "defaults")
def test_each_result_list_is_what_search_returns(sdb, queries, options):
    got = sdb.search_batch(queries, **options)
    assert got == [sdb.search(q, **options) for q in queries]
    assert len(got) == len(queries)


def test_truncated_queries_may_be_as_short_as_the_truncation(sdb, queries):
    short = queries[:, :3]
    assert sdb.search_batch(short, truncate_dim=3) == [sdb.search(q, truncate_dim=3) for q in short]


@pytest.mark.parametrize("convert", [
    lambda q: q.astype(np.float64),
    lambda q: q.tolist(),
    lambda q: list(q),  # a list of 1-D arrays
    lambda q: tuple(q.tolist()),
    lambda q: np.asfortranarray(q),
    lambda q: q[::-1][::-1],  # a view
], ids=["float64", "lists", "rows", "tuple", "fortran", "view"])
def test_query_forms_are_read_like_the_float32_matrix(sdb, queries, convert):
    q = queries[:20]
    assert sdb.search_batch(convert(q), k=4) == sdb.search_batch(q, k=4)


def test_integer_queries_and_no_queries(sdb):
    ints = np.arange(1, 1 + 3 * DIM).reshape(3, DIM)
    assert sdb.search_batch(ints, k=2) == [sdb.search(q.astype(np.float32), k=2) for q in ints]
    assert sdb.search_batch([]) == []
    assert sdb.search_batch(np.zeros((0, DIM), dtype=np.float32)) == []


@pytest.fixture
def small(db_path):
    db = corvasta.open(db_path, dimension=3)
    db.insert("a", [1, 0, 0], metadata={"year": 2000})
    db.insert("b", [0, 1, 0])
    yield db
    db.close()


DIM3 = "vector dimension mismatch: expected 3, found {}. If you changed embedding models, delete the existing " \
       ".vdb file or use a different path to create a new database with dimension {}"
ZERO = "invalid .vdb format: query vector has zero norm; cosine/dot-product similarity is undefined"


@pytest.mark.parametrize("batch, message", [
    ([[1, 0, 0], [0, 1, 0], [1, 0], [1, 0, 0]], "queries[2]: " + DIM3.format(2, 2)),
    ([[1, 0, 0], [0, 0, 0], [1, 0]], "queries[1]: " + ZERO),  # the first failing query is named
    ([[1, 0, 0], [], [0, 0, 0]], "queries[1]: invalid .vdb format: query vector must not be empty"),
    ([[1, 0, 0, 0]], "queries[0]: " + DIM3.format(4, 4)),
])
def test_an_invalid_query_fails_the_whole_call_naming_its_position(small, batch, message):
    with pytest.raises(CorvastaError) as e:
        small.search_batch(batch)
    assert str(e.value) == message


@pytest.mark.parametrize("options", [{"mmr_lambda": 1.5}, {"truncate_dim": 0}, {"truncate_dim": 4},
                                     {"vector_name": ""}])
def test_an_option_wrong_for_every_query_is_reported_as_search_reports_it(small, options):
    with pytest.raises(CorvastaError) as single:
        small.search([1, 0, 0], **options)
    for batch in ([[1, 0, 0], [0, 0, 0]], []):
        with pytest.raises(CorvastaError) as e:
            small.search_batch(batch, **options)
        assert str(e.value) == str(single.value)


@pytest.mark.parametrize("queries, error, message", [
    (np.ones(3, dtype=np.float32), ValueError,
     "argument 'queries': expected a 2-D array (one row per vector), got a 1-D array of shape (3,)"),
    (np.ones((2, 3, 1)), ValueError, "argument 'queries': expected a 2-D array (one row per vector), got a 3-D"),
    (np.ones((2, 3), dtype=np.complex64), TypeError, "argument 'queries'"),
    ("abc", TypeError, "argument 'queries': Can't extract `str` to `Vec`"),
    ([[1, 0, 0], "abc"], TypeError, "queries[1]: Can't extract `str` to `Vec`"),
    ([[1, 0, 0], [1, "x", 0]], TypeError, "queries[1]: "),
    ([[1, 0, 0], [float("nan"), 0, 0]], CorvastaError, "queries[1]"),
    (5, TypeError, "argument 'queries': expected a sequence of vectors, got int"),
])
def test_malformed_queries_are_refused_before_the_search(small, queries, error, message):
    with pytest.raises(error) as e:
        small.search_batch(queries)
    assert str(e.value).startswith(message)


@pytest.mark.parametrize("name, value", [("sparse", {"cat": 1.0}), ("rerank", lambda q, r: r),
                                         ("query_vectors", {"": [1, 0, 0]}), ("fusion", "rrf"),
                                         ("dense_weight", 2.0)])
def test_arguments_of_search_that_are_not_batched_are_refused(small, name, value):
    with pytest.raises(TypeError, match=f"unexpected keyword argument '{name}'"):
        small.search_batch([[1, 0, 0]], **{name: value})


def test_a_closed_database_and_a_read_only_one(small, db_path):
    small.close()
    with pytest.raises(CorvastaError, match="database is closed"):
        small.search_batch([[1, 0, 0]])
    reader = corvasta.open(db_path, read_only=True)
    try:
        assert [[r["id"] for r in hits] for hits in reader.search_batch([[1, 0, 0], [0, 1, 0]], k=1)] == [["a"], ["b"]]
    finally:
        reader.close()


def test_batches_from_several_threads_beside_writers(tmp_path):
    # Each batch holds the read lock for all its queries: a write waits for it, and every
    # result list of a batch comes from the same state of the database.
    db = corvasta.open(str(tmp_path / "threads.vdb"), dimension=DIM)
    fill(db, 600, seed=3)
    qs = np.random.default_rng(4).normal(size=(200, DIM)).astype(np.float32)
    expected = [db.search(q, k=5) for q in qs]
    failures = []
    stop = threading.Event()

    def search():
        try:
            for _ in range(5):
                got = db.search_batch(qs, k=5)
                # The writer only adds records in another namespace.
                if got != expected:
                    failures.append("a batch differs from the single searches")
        except Exception as e:  # pragma: no cover - reported below
            failures.append(repr(e))

    def write():
        i = 0
        while not stop.is_set():
            db.upsert(f"w{i}", np.ones(DIM), namespace="other")
            i += 1

    writer = threading.Thread(target=write)
    searchers = [threading.Thread(target=search) for _ in range(4)]
    writer.start()
    for t in searchers:
        t.start()
    for t in searchers:
        t.join()
    stop.set()
    writer.join()
    assert failures == []
    assert db.count(namespace="other") > 0
    db.close()
