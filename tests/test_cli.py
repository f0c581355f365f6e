"""The corvasta command line: every command in-process through corvasta.cli.main, a few runs as
processes, the files it reads and writes, its errors and exit statuses, its progress output."""

import contextlib
import io
import json
import shutil
import os
import subprocess
import sys
import textwrap
import time

import pytest

import corvasta
from corvasta._cli.exporting import NpyWriter, read_npy_shape
from corvasta._cli.describing import INFO_KEYS
from corvasta.cli import main
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

DIM = 4
try:
    import pyarrow
    import pyarrow.parquet
except ImportError:
    pyarrow = None


def cli(capsys, *argv):
    """Run the command line in this process: (exit status, stdout, stderr)."""
    code = main([str(a) for a in argv])
    out, err = capsys.readouterr()
    return code, out, err


def assert_error(code, err, *parts, status=1):
    """One line on stderr, "corvasta: error: ...", holding each of parts; the exit status."""
    assert code == status, err
    lines = err.splitlines()
    assert len(lines) == 1, err
    assert lines[0].startswith("corvasta: error: "), err
    for part in parts:
        assert part in lines[0], err


def vectors(n, seed=0, dim=DIM):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(np.float32)


def sample_records():
    rows = vectors(45, seed=7)
    words = ["cat", "dog", "fish"]
    records = [{"id": f"d{i}", "vector": rows[i].tolist(),
                "metadata": {"g": i % 3, "name": f"doc {i}", "tags": [words[i % 3]]},
                "sparse": corvasta.sparse_terms(f"{words[i % 3]} food number{i}")} for i in range(40)]
    records[0]["vectors"] = {"title": rows[44].tolist()}
    records[1]["ttl"] = 3600
    records += [{"id": f"n{i}", "namespace": "news", "vector": rows[40 + i].tolist(), "metadata": {"g": i}}
                for i in range(4)]
    return records


@pytest.fixture
def sample_db(tmp_path):
    path = str(tmp_path / "src.vdb")
    with corvasta.open(path, dimension=DIM) as db:
        db.insert_many(sample_records())
        db.create_index("g", "numeric")
    return path


def state(path):
    """Every record of a database, keyed by (namespace, id), without expires_at."""
    with corvasta.open(path, read_only=True) as db:
        return {(r["namespace"], r["id"]): {k: v for k, v in r.items() if k != "expires_at"} for r in db.list()}


def write_jsonl(path, rows):
    with open(path, "w", encoding="utf-8") as f:
        for row in rows:
            f.write(row if isinstance(row, str) else json.dumps(row))
            f.write("\n")
    return str(path)


def read_jsonl(path):
    with open(path, encoding="utf-8") as f:
        return [json.loads(line) for line in f]


HOLDER = textwrap.dedent("""
    import sys, corvasta
    db = corvasta.open(sys.argv[1], read_only=sys.argv[2] == "ro")
    print("ready", flush=True)
    sys.stdin.readline()
    db.close()
""")


@contextlib.contextmanager
def held_elsewhere(path, mode):
    """The database held open by another process, for writing ("rw") or reading ("ro")."""
    child = subprocess.Popen([sys.executable, "-c", HOLDER, path, mode], stdin=subprocess.PIPE,
                             stdout=subprocess.PIPE, text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        yield
    finally:
        child.stdin.write("\n")
        child.stdin.flush()
        assert child.wait(timeout=60) == 0


class Terminal(io.StringIO):
    def isatty(self):
        return True


def use_terminal(monkeypatch):
    """stderr replaced by a terminal whose output the test reads (in the test's body: capsys puts
    its own stderr back when the test starts)."""
    term = Terminal()
    monkeypatch.setattr(sys, "stderr", term)
    return term


# --- entry points -------------------------------------------------------------------------------


def test_version_and_help(capsys):
    code, out, _ = cli(capsys, "--version")
    assert (code, out) == (0, f"corvasta {corvasta.__version__}\n")
    code, out, _ = cli(capsys, "--help")
    assert code == 0
    for command in ("info", "verify", "import", "export", "search", "compact", "backup", "restore", "snapshot"):
        assert command in out


CONSOLE_SCRIPT = os.path.join(os.path.dirname(sys.executable), "corvasta")


@pytest.mark.parametrize("command", [[sys.executable, "-m", "corvasta"], [CONSOLE_SCRIPT]],
                         ids=["python -m corvasta", "console script"])
def test_runs_as_a_process(command, sample_db, tmp_path):
    def run(*argv):
        return subprocess.run(command + [str(a) for a in argv], capture_output=True, text=True, timeout=120)

    done = run("info", sample_db, "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["records"] == 44
    done = run("import", tmp_path / "new.vdb", tmp_path / "absent.jsonl")
    assert done.returncode == 1
    assert done.stderr == f"corvasta: error: {tmp_path / 'absent.jsonl'}: No such file or directory\n"
    done = run("import")
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1 and "Traceback" not in done.stderr
    assert not os.path.exists(tmp_path / "new.vdb")


# --- round trips ---------------------------------------------------------------------------------


def test_jsonl_round_trip_keeps_every_field(sample_db, tmp_path, capsys):
    first, second = tmp_path / "first.jsonl", tmp_path / "second.jsonl"
    assert cli(capsys, "export", sample_db, first, "--all-namespaces")[0] == 0
    exported = read_jsonl(first)
    with corvasta.open(sample_db, read_only=True) as db:
        assert exported == db.list()  # records as get returns them, in (namespace, id) order
    # Without --dimension a new database takes it from the first record.
    code, out, err = cli(capsys, "import", tmp_path / "copy.vdb", first, "--batch-size", "7")
    assert code == 0, err
    assert "imported     44 records (insert)" in out
    assert state(str(tmp_path / "copy.vdb")) == state(sample_db)
    assert cli(capsys, "export", tmp_path / "copy.vdb", second, "--all-namespaces")[0] == 0
    again = read_jsonl(second)
    # The TTL goes out as expires_at and comes back as the time left.
    expiring = [(a["expires_at"], b["expires_at"]) for a, b in zip(exported, again) if a["expires_at"]]
    assert len(expiring) == 1 and abs(expiring[0][0] - expiring[0][1]) < 5
    strip = [{k: v for k, v in r.items() if k != "expires_at"} for r in exported]
    assert strip == [{k: v for k, v in r.items() if k != "expires_at"} for r in again]


def test_npy_round_trip_with_ids_and_metadata(tmp_path, capsys):
    rows = vectors(30, seed=3)
    ids = [f"doc {i} ünï" for i in range(30)]
    np.save(tmp_path / "in.npy", rows)
    (tmp_path / "in.ids.txt").write_text("".join(i + "\n" for i in ids), encoding="utf-8")
    metadata = [{"i": i, "odd": i % 2 == 1} for i in range(30)]
    write_jsonl(tmp_path / "meta.jsonl", metadata)
    db = tmp_path / "db.vdb"
    code, _, err = cli(capsys, "import", db, tmp_path / "in.npy", "--ids", tmp_path / "in.ids.txt",
                       "--metadata", tmp_path / "meta.jsonl", "--namespace", "docs", "--metric", "euclidean")
    assert code == 0, err
    with corvasta.open(str(db), read_only=True) as handle:
        assert handle.metric == "euclidean" and handle.count(namespace="docs") == 30
    code, _, err = cli(capsys, "export", db, tmp_path / "out.npy", "--namespace", "docs",
                       "--metadata", tmp_path / "out.meta.jsonl")
    assert code == 0, err
    out_rows = np.load(tmp_path / "out.npy")
    out_ids = (tmp_path / "out.ids.txt").read_text(encoding="utf-8").split("\n")[:-1]
    out_meta = read_jsonl(tmp_path / "out.meta.jsonl")
    assert out_rows.dtype == np.float32 and out_rows.shape == (30, DIM)
    by_id = {i: (r, m) for i, r, m in zip(out_ids, out_rows, out_meta)}
    assert sorted(by_id) == sorted(ids)
    for i, row, meta in zip(ids, rows, metadata):
        assert np.array_equal(by_id[i][0], row) and by_id[i][1] == meta


def test_npy_without_ids_numbers_the_rows(tmp_path, capsys):
    rows = vectors(12, seed=4).astype(np.float64)  # any numeric dtype is taken as float32
    np.save(tmp_path / "v.npy", rows)
    assert cli(capsys, "import", tmp_path / "db.vdb", tmp_path / "v.npy", "--batch-size", "5")[0] == 0
    with corvasta.open(str(tmp_path / "db.vdb"), read_only=True) as db:
        assert sorted(r["id"] for r in db.list()) == sorted(str(i) for i in range(12))
        assert db.get("7")["vector"] == rows[7].astype(np.float32).tolist()


@pytest.mark.parametrize("ids,metadata", [
    (np.array([f"x{i}" for i in range(20)]), np.array([json.dumps({"n": i, "s": "é"}) for i in range(20)])),
    (np.arange(100, 120), None),
    (None, None),
], ids=["string ids and metadata", "integer ids", "no ids"])
def test_npz_import(tmp_path, capsys, ids, metadata):
    rows = vectors(20, seed=5)
    arrays = {"vectors": rows}
    if ids is not None:
        arrays["ids"] = ids
    if metadata is not None:
        arrays["metadata"] = metadata
    np.savez(tmp_path / "in.npz", **arrays)
    code, _, err = cli(capsys, "import", tmp_path / "db.vdb", tmp_path / "in.npz")
    assert code == 0, err
    assert cli(capsys, "export", tmp_path / "db.vdb", tmp_path / "out.jsonl")[0] == 0
    got = {r["id"]: r for r in read_jsonl(tmp_path / "out.jsonl")}
    want_ids = [str(i) for i in (ids if ids is not None else range(20))]
    assert sorted(got) == sorted(want_ids)
    for row, id, i in zip(rows, want_ids, range(20)):
        assert got[id]["vector"] == row.tolist()
        assert got[id]["metadata"] == (json.loads(metadata[i]) if metadata is not None else {})


@pytest.mark.skipif(pyarrow is None, reason="pyarrow is not installed (requirements-dev.txt installs it)")
def test_parquet_import(tmp_path, capsys):
    rows = vectors(6, seed=6)
    table = pyarrow.table({
        "id": pyarrow.array([1, 2, 3, 4, 5, 6], pyarrow.int64()),
        "vector": pyarrow.array(rows.tolist(), pyarrow.list_(pyarrow.float32())),
        "namespace": ["a", "a", "b", "b", "b", "a"],
        "year": [2020, None, 2022, 2023, 2024, 2025],
        "tags": [["x"], [], ["y", "z"], ["x"], [], ["w"]],
        "metadata": [json.dumps({"src": f"s{i}"}) for i in range(6)],
    })
    pyarrow.parquet.write_table(table, tmp_path / "in.parquet", row_group_size=4)
    code, _, err = cli(capsys, "import", tmp_path / "db.vdb", tmp_path / "in.parquet", "--batch-size", "4")
    assert code == 0, err
    assert cli(capsys, "export", tmp_path / "db.vdb", tmp_path / "out.jsonl", "--all-namespaces")[0] == 0
    got = {(r["namespace"], r["id"]): r for r in read_jsonl(tmp_path / "out.jsonl")}
    assert sorted(got) == [("a", "1"), ("a", "2"), ("a", "6"), ("b", "3"), ("b", "4"), ("b", "5")]
    assert got[("a", "1")]["metadata"] == {"src": "s0", "year": 2020, "tags": ["x"]}
    assert got[("a", "2")]["metadata"] == {"src": "s1", "tags": []}  # a null cell leaves its field out
    assert got[("b", "3")]["vector"] == rows[2].tolist()


def test_parquet_without_pyarrow_names_the_install(tmp_path, capsys, monkeypatch):
    (tmp_path / "in.parquet").write_bytes(b"PAR1")
    monkeypatch.setitem(sys.modules, "pyarrow", None)
    monkeypatch.setitem(sys.modules, "pyarrow.parquet", None)
    code, _, err = cli(capsys, "import", tmp_path / "db.vdb", tmp_path / "in.parquet")
    assert_error(code, err, "importing .parquet files needs pyarrow", "pip install pyarrow")
    assert not os.path.exists(tmp_path / "db.vdb")


def test_expires_at_comes_back_as_a_ttl_and_passed_ones_are_skipped(tmp_path, capsys):
    soon = time.time() + 600
    path = write_jsonl(tmp_path / "in.jsonl", [
        {"id": "live", "vector": [1, 0, 0, 0], "expires_at": soon},
        {"id": "gone", "vector": [0, 1, 0, 0], "expires_at": time.time() - 1},
        {"id": "ttl", "vector": [0, 0, 1, 0], "ttl": 60, "vectors": None, "sparse": None},
    ])
    code, out, err = cli(capsys, "--json", "import", tmp_path / "db.vdb", path)
    assert code == 0, err
    summary = json.loads(out)
    assert (summary["imported"], summary["skipped_expired"]) == (2, 1)
    with corvasta.open(str(tmp_path / "db.vdb"), read_only=True) as db:
        assert abs(db.get("live")["expires_at"] - soon) < 5
        assert db.get("gone") is None
        assert abs(db.get("ttl")["expires_at"] - time.time() - 60) < 5


def test_record_files_are_written_in_batches(tmp_path, capsys, monkeypatch):
    """A record file is never handed to the database whole: at most --batch-size records a call."""
    path = write_jsonl(tmp_path / "in.jsonl", [{"id": f"r{i}", "vector": [i, 1, 0, 0]} for i in range(23)])
    sizes = []
    for name in ("insert_many", "bulk_ingest"):
        original = getattr(corvasta.Database, name)

        def spy(self, records, *args, _original=original, **kwargs):
            sizes.append(len(records))
            return _original(self, records, *args, **kwargs)
        monkeypatch.setattr(corvasta.Database, name, spy)
    assert cli(capsys, "import", tmp_path / "db.vdb", path, "--batch-size", "5")[0] == 0
    assert sizes == [5, 5, 5, 5, 3]
    sizes.clear()
    assert cli(capsys, "import", tmp_path / "db.vdb", path, "--batch-size", "10", "--upsert")[0] == 0
    assert sizes == [10, 10, 3]
    assert len(state(str(tmp_path / "db.vdb"))) == 23


# --- search --------------------------------------------------------------------------------------


QUERY = [0.5, -0.25, 1.0, 0.0]


@pytest.mark.parametrize("argv,kwargs", [
    (["--vector", json.dumps(QUERY)], {"query": QUERY}),
    (["--text", "cat food"], {"sparse": {"cat": 1.0, "food": 1.0}}),
    (["--vector", json.dumps(QUERY), "--text", "dog", "-k", "5"], {"query": QUERY, "sparse": {"dog": 1.0}, "k": 5}),
    (["--vector", json.dumps(QUERY), "--filter", '{"g": {"$gte": 1}}', "-k", "0"],
     {"query": QUERY, "filter": {"g": {"$gte": 1}}, "k": 0}),
    (["--vector", json.dumps(QUERY), "--namespace", "news"], {"query": QUERY, "namespace": "news"}),
    (["--vector", json.dumps(QUERY), "--all-namespaces", "-k", "50"], {"query": QUERY, "all_namespaces": True, "k": 50}),
], ids=["dense", "text", "hybrid", "filter", "namespace", "all namespaces"])
def test_search_gives_the_library_results(sample_db, capsys, argv, kwargs):
    with corvasta.open(sample_db, read_only=True) as db:
        expected = db.search(**kwargs)
    assert expected
    code, out, _ = cli(capsys, "search", sample_db, "--json", *argv)
    assert code == 0
    assert json.loads(out) == {"results": expected}
    code, out, _ = cli(capsys, "search", sample_db, *argv)
    lines = out.splitlines()
    assert code == 0 and len(lines) == len(expected) + 1
    id_column = lines[0].split().index("id")
    assert [line.split()[id_column] for line in lines[1:]] == [r["id"] for r in expected]
    if "--text" in argv and "--vector" in argv:
        assert lines[0].split()[id_column + 1:id_column + 4] == ["score", "dense", "sparse"]


def test_search_reads_the_query_vector_from_files(sample_db, tmp_path, capsys):
    np.save(tmp_path / "q.npy", np.array(QUERY, dtype=np.float32))
    np.save(tmp_path / "q2.npy", np.array([QUERY], dtype=np.float64))
    (tmp_path / "q.json").write_text(json.dumps(QUERY))
    outputs = {cli(capsys, "search", sample_db, "--json", "--vector", v)[1]
               for v in (json.dumps(QUERY), f"@{tmp_path / 'q.npy'}", f"@{tmp_path / 'q2.npy'}",
                         f"@{tmp_path / 'q.json'}")}
    assert len(outputs) == 1 and json.loads(outputs.pop())["results"]


@pytest.mark.parametrize("argv,parts", [
    (["--vector", "[1, 2"], ["--vector: not valid JSON"]),
    (["--vector", '[1, "a", 3, 4]'], ["--vector: component 1 is a string"]),
    (["--vector", "[1, 2, 3]"], ["vector dimension mismatch: expected 4, found 3"]),
    (["--vector", "@query.txt"], ["a query vector file is .json or .npy"]),
    (["--text", "!!! ..."], ["holds no words"]),
    (["--vector", json.dumps(QUERY), "--filter", '{"g": {"$near": 1}}'], ["$near"]),
    (["--text", "cat", "--filter", '{"g": {"$in": 5}}'], ["--filter: '$in' and '$nin' expect a list of values"]),
])
def test_search_errors(sample_db, capsys, argv, parts):
    code, out, err = cli(capsys, "search", sample_db, *argv)
    assert_error(code, err, *parts)
    assert out == ""


# --- one JSON document per command ----------------------------------------------------------------


@pytest.mark.parametrize("argv,key,value", [
    (["info", "{db}"], "records", 44),
    (["search", "{db}", "--text", "fish"], "results", None),
    (["export", "{db}", "{tmp}/out.jsonl", "--all-namespaces"], "exported", 44),
    (["import", "{tmp}/new.vdb", "{tmp}/in.jsonl"], "imported", 2),
    (["compact", "{db}"], "records", 44),
    (["backup", "{db}", "{tmp}/backup"], "records", 44),
    (["snapshot", "{db}", "{tmp}/snap.vdb"], "records", 44),
])
@pytest.mark.parametrize("before", [True, False], ids=["--json before the command", "--json after it"])
def test_json_output_is_one_document(sample_db, tmp_path, capsys, argv, key, value, before):
    write_jsonl(tmp_path / "in.jsonl", [{"id": "a", "vector": [1, 2, 3, 4]}, {"id": "b", "vector": [4, 3, 2, 1]}])
    argv = [a.format(db=sample_db, tmp=tmp_path) for a in argv]
    code, out, err = cli(capsys, *(["--json"] + argv if before else argv + ["--json"]))
    assert code == 0, err
    document = json.loads(out)
    assert key in document
    if value is not None:
        assert document[key] == value


def test_restore_json_and_copies(sample_db, tmp_path, capsys):
    assert cli(capsys, "backup", sample_db, tmp_path / "bk")[0] == 0
    code, out, _ = cli(capsys, "restore", tmp_path / "bk", tmp_path / "restored" / "src.vdb", "--json")
    assert code == 0 and json.loads(out)["records"] == 44
    assert state(str(tmp_path / "restored" / "src.vdb")) == state(sample_db)
    assert cli(capsys, "snapshot", sample_db, tmp_path / "snap" / "one.vdb")[0] == 0
    assert state(str(tmp_path / "snap" / "one.vdb")) == state(sample_db)
    # A database open at the destination is refused and left alone.
    with corvasta.open(str(tmp_path / "restored" / "src.vdb")):
        code, _, err = cli(capsys, "restore", tmp_path / "bk", tmp_path / "restored" / "src.vdb")
    assert_error(code, err, "lock contention", "close the database")


def test_compact_folds_the_log_into_the_snapshot(sample_db, capsys):
    db = corvasta.open(sample_db)
    db.upsert("late", [1, 1, 1, 1])
    del db  # dropped without close: the write lives only in the log
    assert os.path.getsize(sample_db + ".wal") > 0
    code, out, _ = cli(capsys, "compact", sample_db, "--json")
    assert code == 0 and json.loads(out)["records"] == 45
    assert not os.path.exists(sample_db + ".wal") or os.path.getsize(sample_db + ".wal") == 0
    assert ("", "late") in state(sample_db)


# --- errors ----------------------------------------------------------------------------------------


def nest(depth):
    """Metadata nesting ``depth`` objects deep, itself included."""
    value = {"leaf": 1}
    for _ in range(depth - 1):
        value = {"a": value}
    return value


def test_the_metadata_depth_limit_is_the_library_one(tmp_path, capsys):
    path = write_jsonl(tmp_path / "in.jsonl", [{"id": "a", "vector": [1, 2], "metadata": nest(256)}])
    assert cli(capsys, "import", tmp_path / "db.vdb", path)[0] == 0
    with corvasta.open(str(tmp_path / "db.vdb")) as db:
        with pytest.raises((corvasta.CorvastaError, ValueError), match="deeper than 256"):
            db.upsert("b", [1, 2], metadata=nest(257))


def _bad_line(tmp):
    return write_jsonl(tmp / "bad.jsonl", [{"id": "x1", "vector": [1, 2, 3, 4]}, {"id": "x2", "vector": [1, 2, 3, 4]},
                                           '{"id": "x3", "vector": [1, 2,'])


ERRORS = [
    # (name, files to make, argv, parts of the message)
    ("missing database", None, ["info", "{tmp}/absent.vdb"], ["{tmp}/absent.vdb: no such database"]),
    ("missing database for search", None, ["search", "{tmp}/absent.vdb", "--text", "x"], ["no such database"]),
    ("missing input file", None, ["import", "{db}", "{tmp}/absent.jsonl"],
     ["{tmp}/absent.jsonl: No such file or directory"]),
    ("bad JSON line", _bad_line, ["import", "{db}", "{tmp}/bad.jsonl"],
     ["{tmp}/bad.jsonl:3: not valid JSON: Expecting value at column 30"]),
    ("short vector", lambda t: write_jsonl(t / "in.jsonl", [{"id": "a", "vector": [1, 2, 3, 4]},
                                                            {"id": "b", "vector": [1, 2, 3]}]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:2: a vector has 3 components, the database has dimension 4"]),
    ("not a number", lambda t: write_jsonl(t / "in.jsonl", [{"id": "a", "vector": [1, 2, "3", 4]}]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:1: vector: item 2 must be a real number, not str"]),
    ("not finite", lambda t: write_jsonl(t / "in.jsonl", ['{"id": "a", "vector": [1, 2, 1e39, 4]}']),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:1: ", "record 'a' has a value at vector[2] that is not a finite float32"]),
    ("unknown key", lambda t: write_jsonl(t / "in.jsonl", [{"id": "a", "vector": [1, 2, 3, 4], "metdata": {}}]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:1: unknown key 'metdata'"]),
    ("not an object", lambda t: write_jsonl(t / "in.jsonl", ["[1, 2, 3, 4]"]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:1: expected a JSON object (one record), got an array"]),
    ("existing id", lambda t: write_jsonl(t / "in.jsonl", [{"id": "new", "vector": [1, 2, 3, 4]},
                                                           {"id": "d3", "vector": [1, 2, 3, 4]}]),
     ["import", "{db}", "{tmp}/in.jsonl"],
     ["{tmp}/in.jsonl:2: a record with id 'd3' already exists in namespace ''", "--upsert"]),
    ("id twice in the file", lambda t: write_jsonl(t / "in.jsonl", [{"id": "z", "vector": [1, 2, 3, 4]},
                                                                    {"id": "y", "vector": [1, 2, 3, 4]},
                                                                    {"id": "z", "vector": [1, 2, 3, 4]}]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:3: id 'z' in namespace '' is also at {tmp}/in.jsonl:1"]),
    ("the earliest of two problems", lambda t: write_jsonl(t / "in.jsonl", [{"id": "z", "vector": [1, 2, 3, 4]},
                                                                         {"id": "z", "vector": [1, 2, 3, 4]},
                                                                         {"id": "y", "vector": [1, 2]}]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:2: id 'z' in namespace '' is also at {tmp}/in.jsonl:1"]),
    ("a record problem before a line problem",
     lambda t: write_jsonl(t / "in.jsonl", [{"id": "a", "vector": [1, 2, 3, 4], "ttl": -1}, "[1]"]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:1: ttl: ttl must be a non-negative finite number"]),
    ("a named vector's length", lambda t: write_jsonl(t / "in.jsonl", [{"id": "a", "vector": [1, 2, 3, 4],
                                                                        "vectors": {"v": [1, 2]}}]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:1: a vector has 2 components, the database has dimension 4"]),
    ("ttl and expires_at", lambda t: write_jsonl(t / "in.jsonl", [{"id": "a", "vector": [1, 2, 3, 4], "ttl": 5,
                                                                   "expires_at": 9e9}]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:1: a record has 'ttl' or 'expires_at', not both"]),
    ("npy dimension mismatch", lambda t: np.save(t / "v.npy", vectors(3, dim=5)),
     ["import", "{db}", "{tmp}/v.npy"], ["{tmp}/v.npy: vectors have dimension 5, the database has 4"]),
    ("npy not finite", lambda t: np.save(t / "v.npy", np.array([[1, 2, 3, 4], [1, np.nan, 3, 4]], np.float32)),
     ["import", "{db}", "{tmp}/v.npy"], ["{tmp}/v.npy: row 1 (id '1'): vector[1] = nan is not a finite float32"]),
    ("npy existing id", lambda t: (np.save(t / "v.npy", vectors(2)), (t / "ids.txt").write_text("fresh\nd5\n")),
     ["import", "{db}", "{tmp}/v.npy", "--ids", "{tmp}/ids.txt"],
     ["{tmp}/ids.txt:2: a record with id 'd5' already exists"]),
    ("ids count", lambda t: (np.save(t / "v.npy", vectors(3)), (t / "ids.txt").write_text("a\nb\n")),
     ["import", "{db}", "{tmp}/v.npy", "--ids", "{tmp}/ids.txt"], ["{tmp}/ids.txt: 2 ids for the 3 vectors"]),
    ("npz without vectors", lambda t: np.savez(t / "v.npz", rows=vectors(2)),
     ["import", "{db}", "{tmp}/v.npz"], ["{tmp}/v.npz: no array 'vectors' (the arrays are rows)"]),
    ("not an npy file", lambda t: (t / "v.npy").write_text("hello"),
     ["import", "{db}", "{tmp}/v.npy"], ["{tmp}/v.npy: not a .npy file"]),
    ("not an npz archive", lambda t: (t / "v.npz").write_bytes(b"garbage"),
     ["import", "{db}", "{tmp}/v.npz"], ["{tmp}/v.npz: not an .npz archive"]),
    ("object array", lambda t: np.save(t / "v.npy", np.array([[1, "a"]], dtype=object), allow_pickle=True),
     ["import", "{db}", "{tmp}/v.npy"], ["{tmp}/v.npy: not a readable .npy file", "allow_pickle"]),
    ("deep metadata", lambda t: write_jsonl(t / "in.jsonl", [{"id": "a", "vector": [1, 2, 3, 4], "metadata": nest(256)},
                                                             {"id": "b", "vector": [1, 2, 3, 4], "metadata": nest(257)}]),
     ["import", "{db}", "{tmp}/in.jsonl"], ["{tmp}/in.jsonl:2: metadata: metadata nesting is deeper than 256 levels"]),
    ("import extension", lambda t: (t / "v.csv").write_text("a,b\n"),
     ["import", "{db}", "{tmp}/v.csv"], ["cannot import a file with '.csv'", ".jsonl, .npy, .npz, .parquet"]),
    ("export extension", None, ["export", "{db}", "{tmp}/out.txt"], ["cannot export to a file with '.txt'"]),
    ("metric of an existing database", lambda t: write_jsonl(t / "in.jsonl", [{"id": "q", "vector": [1, 2, 3, 4]}]),
     ["import", "{db}", "{tmp}/in.jsonl", "--metric", "euclidean"], ["has metric cosine"]),
    ("dimension of an existing database", lambda t: write_jsonl(t / "in.jsonl", [{"id": "q", "vector": [1, 2, 3, 4]}]),
     ["import", "{db}", "{tmp}/in.jsonl", "--dimension", "8"], ["has dimension 4, not the 8 of --dimension"]),
    ("export filter", None, ["export", "{db}", "{tmp}/out.jsonl", "--filter", '{{"g": {{"$size": -1}}}}'],
     ["--filter: '$size' expects a non-negative int"]),
    ("export into a missing directory", None, ["export", "{db}", "{tmp}/no/out.jsonl"],
     ["{tmp}/no/out.jsonl: No such file or directory"]),
    ("export over a file", lambda t: (t / "out.jsonl").write_text("keep"),
     ["export", "{db}", "{tmp}/out.jsonl"], ["{tmp}/out.jsonl exists; --force replaces it"]),
]


@pytest.mark.parametrize("name,make,argv,parts", ERRORS, ids=[e[0] for e in ERRORS])
def test_failures_are_one_line_and_change_nothing(sample_db, tmp_path, capsys, name, make, argv, parts):
    if make is not None:
        make(tmp_path)
    before = state(sample_db)
    files = sorted(os.listdir(tmp_path))
    code, out, err = cli(capsys, *[a.format(db=sample_db, tmp=tmp_path) for a in argv])
    assert_error(code, err, *[p.format(tmp=tmp_path) for p in parts])
    assert out == ""
    assert state(sample_db) == before
    assert sorted(os.listdir(tmp_path)) == files  # no database created, no file left half written


def test_a_bad_line_after_many_batches_writes_nothing(tmp_path, capsys):
    rows = [{"id": f"r{i}", "vector": [i, 0, 0, 1]} for i in range(30)] + [{"id": "bad", "vector": [1, 2]}]
    path = write_jsonl(tmp_path / "in.jsonl", rows)
    code, _, err = cli(capsys, "import", tmp_path / "db.vdb", path, "--batch-size", "4")
    assert_error(code, err, f"{path}:31: a vector has 2 components, the database has dimension 4")
    assert not os.path.exists(tmp_path / "db.vdb")


def test_dimension_of_a_new_database(tmp_path, capsys):
    empty = write_jsonl(tmp_path / "empty.jsonl", [])
    code, _, err = cli(capsys, "import", tmp_path / "db.vdb", empty)
    assert_error(code, err, "holds no records to take the dimension from", "--dimension")
    assert cli(capsys, "import", tmp_path / "db.vdb", empty, "--dimension", "6")[0] == 0
    with corvasta.open(str(tmp_path / "db.vdb"), read_only=True) as db:
        assert (db.dimension, len(db)) == (6, 0)
    np.save(tmp_path / "v.npy", vectors(2, dim=3))
    code, _, err = cli(capsys, "import", tmp_path / "other.vdb", tmp_path / "v.npy", "--dimension", "4")
    assert_error(code, err, "vectors have dimension 3, the database has 4")
    blank = write_jsonl(tmp_path / "blank.jsonl", ["", {"id": "a", "vector": []}])
    code, _, err = cli(capsys, "import", tmp_path / "other.vdb", blank)
    assert_error(code, err, f"{blank}:2: vector is empty")
    assert not os.path.exists(tmp_path / "other.vdb")


def test_upsert_replaces_and_keeps_the_later_record(sample_db, tmp_path, capsys):
    path = write_jsonl(tmp_path / "in.jsonl", [{"id": "d1", "vector": [1, 0, 0, 0], "metadata": {"v": 1}},
                                               {"id": "d1", "vector": [0, 1, 0, 0], "metadata": {"v": 2}}])
    assert cli(capsys, "import", sample_db, path, "--upsert")[0] == 0
    with corvasta.open(sample_db, read_only=True) as db:
        assert db.get("d1")["metadata"] == {"v": 2} and len(db) == 44


@pytest.mark.parametrize("argv", [
    ["import"],
    ["import", "{db}", "{tmp}/x.jsonl", "--batch-size", "0"],
    ["import", "{db}", "{tmp}/x.jsonl", "--ids", "{tmp}/ids.txt"],
    ["search", "{db}", "--filter", "nope"],
    ["search", "{db}", "--filter", "[1]"],
    ["search", "{db}"],
    ["search", "{db}", "--text", "a", "--namespace", "x", "--all-namespaces"],
    ["export", "{db}", "{tmp}/x.npy", "--all-namespaces"],
    ["info", "{db}", "--lock-timeout", "-1"],
    ["frobnicate"],
])
def test_usage_errors_exit_2_on_one_line(sample_db, tmp_path, capsys, argv):
    write_jsonl(tmp_path / "x.jsonl", [{"id": "a", "vector": [1, 2, 3, 4]}])
    code, out, err = cli(capsys, *[a.format(db=sample_db, tmp=tmp_path) for a in argv])
    assert_error(code, err, "--help", status=2)
    assert out == ""


def test_a_writer_elsewhere_locks_out_every_command_but_info(sample_db, tmp_path, capsys):
    write_jsonl(tmp_path / "in.jsonl", [{"id": "a", "vector": [1, 2, 3, 4]}])
    with held_elsewhere(sample_db, "rw"):
        for argv in (["import", sample_db, tmp_path / "in.jsonl"], ["export", sample_db, tmp_path / "o.jsonl"],
                     ["search", sample_db, "--text", "cat"], ["compact", sample_db], ["verify", sample_db],
                     ["backup", sample_db, tmp_path / "bk"], ["snapshot", sample_db, tmp_path / "s.vdb"]):
            code, _, err = cli(capsys, *argv)
            assert_error(code, err, f"lock contention: could not acquire", f"'{sample_db}'", "--lock-timeout")
        # info says what it can without the lock: the files, and why there is no more.
        code, out, err = cli(capsys, "info", sample_db, "--json")
        assert code == 0
        assert "is open for writing by another handle" in err
        report = json.loads(out)
        assert report["locked_by_writer"] is True and report["records"] is None
        assert {f["name"]: f["size"] for f in report["files"]}["src.vdb"] == os.path.getsize(sample_db)
        code, _, err = cli(capsys, "search", sample_db, "--text", "cat", "--lock-timeout", "0.2")
        assert_error(code, err, "after 0.2s")
    assert not os.path.exists(tmp_path / "o.jsonl") and not os.path.exists(tmp_path / "bk")


# --- info and verify ------------------------------------------------------------------------------


def test_info_reports_the_database(sample_db, tmp_path, capsys):
    with corvasta.open(sample_db) as db:
        db.enable_quantization("scalar")
    # A database whose file name extends ours keeps its files out of our listing.
    corvasta.open(sample_db + ".more.vdb", dimension=2).close()
    code, out, _ = cli(capsys, "info", sample_db, "--json")
    assert code == 0
    report = json.loads(out)
    assert set(INFO_KEYS) <= set(report)
    assert report["path"] == sample_db and report["read_only"] is True
    assert (report["dimension"], report["metric"], report["records"]) == (DIM, "cosine", 44)
    assert report["namespaces"] == {"": 40, "news": 4}
    assert report["payload_indexes"] == [["g", "numeric"]]
    assert report["quantization"] == "scalar"
    assert report["wal_sync_mode"] == {"mode": "per_op"}
    names = {f["name"]: f for f in report["files"]}
    assert names["src.vdb"]["kind"] == "snapshot" and names["src.vdb"]["size"] == os.path.getsize(sample_db)
    assert "src.vdb.quant" in names and not any(".more.vdb" in n for n in names)
    code, out, _ = cli(capsys, "info", sample_db)
    assert code == 0
    for line in ("dimension               4", "records                 44", "payload indexes         g (numeric)",
                 "quantization            scalar", '"" (default)  40', "news          4"):
        assert line in out


def test_info_lists_the_same_files_and_kinds_whether_or_not_a_writer_holds_the_database(sample_db, capsys):
    with corvasta.open(sample_db) as db:
        db.enable_quantization("scalar")
    corvasta.open(sample_db + ".more.vdb", dimension=2).close()
    open(sample_db + ".quant~", "wb").close()  # a quantizer write cut short

    def files(report):
        return [(f["name"], f["kind"], f["size"]) for f in report["files"]]
    code, out, _ = cli(capsys, "info", sample_db, "--json")
    assert code == 0
    opened = json.loads(out)
    with held_elsewhere(sample_db, "rw"):
        code, out, _ = cli(capsys, "info", sample_db, "--json")
    assert code == 0
    locked = json.loads(out)
    assert locked["locked_by_writer"] is True and all(f["current"] is None for f in locked["files"])
    assert files(locked) == files(opened)
    kinds = {kind for _, kind, _ in files(opened)}
    assert {"snapshot", "lock", "ann manifest", "graph", "quantizer", "temporary"} <= kinds
    assert not any(".more.vdb" in name for name, _, _ in files(opened))


def test_info_shares_the_database_with_readers_and_writes_nothing(sample_db, capsys):
    db = corvasta.open(sample_db)
    db.upsert("pending", [1, 2, 3, 4])
    del db  # the write stays in the log, which info must neither replay into the snapshot nor touch
    directory = os.path.dirname(sample_db)

    def files():
        return {n: (os.stat(os.path.join(directory, n)).st_mtime_ns, open(os.path.join(directory, n), "rb").read())
                for n in os.listdir(directory)}
    before = files()
    with held_elsewhere(sample_db, "ro"):
        code, out, err = cli(capsys, "info", sample_db, "--json")
    assert code == 0 and err == ""
    assert json.loads(out)["records"] == 45
    assert files() == before


def test_info_from_the_library(sample_db, capsys):
    db = corvasta.open(sample_db)
    db.upsert("pending", [1, 2, 3, 4])
    del db
    code, out, _ = cli(capsys, "info", sample_db, "--json")
    report = json.loads(out)
    assert code == 0
    assert report["named_vectors"] == ["title"]
    assert report["pending_log_operations"] >= 1
    assert all(isinstance(f["current"], bool) for f in report["files"])
    assert {i["index"] for i in report["indexes"]} <= {"ann", "sparse", "arena", "payload", "quantizer"}


def _damage_sparse(path):
    with open(path + ".sparse", "r+b") as f:
        f.truncate(os.path.getsize(path + ".sparse") // 2)
    return "sparse"


def _damage_graph(path):
    directory = os.path.dirname(path)
    graph = next(n for n in sorted(os.listdir(directory)) if n.endswith(".hnsw.graph"))
    with open(os.path.join(directory, graph), "r+b") as f:
        f.truncate(os.path.getsize(os.path.join(directory, graph)) // 2)
    return "ann"


@pytest.mark.parametrize("damage", [_damage_sparse, _damage_graph], ids=["sparse index", "hnsw graph"])
def test_verify_finds_a_damaged_index_file(sample_db, capsys, damage):
    assert cli(capsys, "verify", sample_db)[0] == 0
    index = damage(sample_db)
    code, out, _ = cli(capsys, "verify", sample_db, "--json")
    report = json.loads(out)
    assert code == 1 and report["current"] is False
    rebuilt = [i for i in report["indexes"] if i["state"] == "rebuilt"]
    assert [i["index"] for i in rebuilt] == [index] and rebuilt[0]["reason"]
    code, out, _ = cli(capsys, "verify", sample_db)
    assert code == 1 and "rebuilt" in out
    # A compaction saves the rebuilt index.
    assert cli(capsys, "compact", sample_db)[0] == 0
    assert cli(capsys, "verify", sample_db)[0] == 0


LOG_HEADER = 16  # "VWL3", the id of the snapshot the log follows, the header's checksum


def _logged(path, n):
    """A database whose n writes lie in its log, one batch each; the log's bytes."""
    db = corvasta.open(path, dimension=2)
    for i in range(n):
        db.upsert(f"r{i}", [1.0, float(i)])
    del db  # dropped without compaction: the batches stay in the log
    return open(path + ".wal", "rb").read()


def test_verify_reports_a_damaged_log_and_repair_keeps_the_batches_before_it(tmp_path, capsys):
    path = str(tmp_path / "d.vdb")
    log = _logged(path, 4)
    head = LOG_HEADER  # the log's header names the snapshot it follows
    batch = (len(log) - head) // 4
    damaged = bytearray(log)
    damaged[head + 2 * batch + batch // 2] ^= 0x20  # inside the third batch
    open(path + ".wal", "wb").write(damaged)
    code, _, err = cli(capsys, "verify", path)
    assert code == 1
    assert f"{path}.wal: invalid .vdb format: WAL batch at offset {head + 2 * batch} fails its checksum" in err
    assert "verify --repair" in err
    code, out, _ = cli(capsys, "verify", path, "--repair", "--json")
    assert code == 0
    assert json.loads(out)["repair"] == {"kept_batches": 2, "kept_operations": 2, "dropped_bytes": 2 * batch,
                                         "damaged_at": head + 2 * batch}
    with corvasta.open(path, read_only=True) as db:
        assert [r["id"] for r in db.list()] == ["r0", "r1"]
    # Repairing a sound log drops nothing.
    code, out, _ = cli(capsys, "verify", path, "--repair")
    assert code == 0 and "is sound: nothing was dropped" in out


def test_verify_says_what_the_log_is_to_the_snapshot(tmp_path, capsys):
    path = str(tmp_path / "d.vdb")
    _logged(path, 2)
    code, out, _ = cli(capsys, "verify", path)
    assert code == 0 and "log: the log follows this snapshot" in out
    # The log of the snapshot a compaction replaced, left by a crash after the rename.
    shutil.copy(path + ".wal", tmp_path / "old.wal")
    corvasta.open(path).close()
    shutil.copy(tmp_path / "old.wal", path + ".wal")
    code, out, _ = cli(capsys, "verify", path)
    assert code == 0 and "dropped at the next writable open" in out
    with corvasta.open(path, read_only=True) as db:
        assert sorted(r["id"] for r in db.list()) == ["r0", "r1"]
    # Another database's log: refused, and --repair leaves it as it is.
    other = str(tmp_path / "o.vdb")
    _logged(other, 3)
    foreign = open(other + ".wal", "rb").read()
    open(path + ".wal", "wb").write(foreign)
    for args in (["verify", path], ["verify", path, "--repair"]):
        code, _, err = cli(capsys, *args)
        assert code == 1 and "belongs to another database or an older copy of this one" in err
        assert "move it aside" in err
    assert open(path + ".wal", "rb").read() == foreign


def test_verify_repair_refuses_a_damaged_snapshot_and_changes_nothing(tmp_path, capsys):
    path = str(tmp_path / "d.vdb")
    _logged(path, 2)
    snapshot = bytearray(open(path, "rb").read())
    snapshot[10] ^= 0x01
    open(path, "wb").write(snapshot)
    before = {n: open(tmp_path / n, "rb").read() for n in os.listdir(tmp_path)}
    for args in (["verify", path], ["verify", path, "--repair"]):
        code, _, err = cli(capsys, *args)
        assert code == 1 and f"{path}: invalid .vdb format: block at offset 6 fails its checksum" in err
    assert {n: open(tmp_path / n, "rb").read() for n in os.listdir(tmp_path)} == before


FAKE_INDEXES = [
    {"index": "ann", "file": "src.vdb.ann", "state": "loaded", "reason": None},
    {"index": "sparse", "file": "src.vdb.sparse", "state": "rebuilt", "reason": "the file is truncated"},
    {"index": "quantizer", "file": None, "state": "absent", "reason": None},
]


@pytest.mark.parametrize("states,status", [(["loaded", "loaded", "absent"], 0), (["loaded", "rebuilt", "absent"], 1),
                                           (["rebuilt", "rebuilt", "absent"], 1)])
def test_verify_exit_status_follows_the_index_states(sample_db, capsys, monkeypatch, states, status):
    indexes = [dict(i, state=s) for i, s in zip(FAKE_INDEXES, states)]
    monkeypatch.setattr(corvasta.Database, "info", lambda self: {"indexes": indexes}, raising=False)
    code, out, _ = cli(capsys, "verify", sample_db, "--json")
    assert code == status
    assert json.loads(out) == {"path": sample_db, "current": status == 0, "indexes": indexes}
    code, out, _ = cli(capsys, "verify", sample_db)
    assert code == status
    if status:
        assert "the file is truncated" in out and f"{states.count('rebuilt')} of 3 index files do not match" in out
    else:
        assert "every index file matches the records" in out


# --- export ----------------------------------------------------------------------------------------


@pytest.mark.parametrize("argv,namespace,filter", [
    ([], "", None),
    (["--namespace", "news"], "news", None),
    (["--all-namespaces"], None, None),
    (["--all-namespaces", "--filter", '{"g": 1}'], None, {"g": 1}),
], ids=["default namespace", "one namespace", "all namespaces", "filter"])
def test_export_pages_through_the_chosen_records(sample_db, tmp_path, capsys, argv, namespace, filter):
    code, _, err = cli(capsys, "export", sample_db, tmp_path / "out.jsonl", "--batch-size", "3", *argv)
    assert code == 0, err
    with corvasta.open(sample_db, read_only=True) as db:
        assert read_jsonl(tmp_path / "out.jsonl") == db.list(namespace=namespace, filter=filter)


def test_export_npy_refuses_ids_with_line_breaks_and_leaves_no_file(tmp_path, capsys):
    with corvasta.open(str(tmp_path / "db.vdb"), dimension=2) as db:
        db.insert_many([{"id": "a", "vector": [1, 2]}, {"id": "b\nc", "vector": [3, 4]}])
    code, _, err = cli(capsys, "export", tmp_path / "db.vdb", tmp_path / "out.npy")
    assert_error(code, err, "'b\\nc'", "line break", "export to .jsonl instead")
    assert not [n for n in os.listdir(tmp_path) if n.startswith("out")]


def test_export_force_replaces(sample_db, tmp_path, capsys):
    (tmp_path / "out.npy").write_text("old")
    assert cli(capsys, "export", sample_db, tmp_path / "out.npy", "--ids", tmp_path / "ids", "--force")[0] == 0
    assert np.load(tmp_path / "out.npy").shape == (40, DIM)
    assert len((tmp_path / "ids").read_text().splitlines()) == 40


def test_npy_writer_rewrites_the_header_when_fewer_rows_came(tmp_path):
    """Records that expire while an export runs leave fewer rows than were counted."""
    rows = vectors(7, dim=3)
    for counted, written in ((7, 7), (12, 7), (100000, 7), (7, 0)):
        with open(tmp_path / "x.npy", "wb") as f:
            writer = NpyWriter(f, counted, 3)
            if written:
                writer.write(rows[:written])
            writer.finish()
        assert read_npy_shape(tmp_path / "x.npy") == (written, 3)
        assert np.array_equal(np.load(tmp_path / "x.npy"), rows[:written])


# --- progress --------------------------------------------------------------------------------------


def test_no_progress_output_when_stderr_is_not_a_terminal(tmp_path, capsys):
    np.save(tmp_path / "v.npy", vectors(50))
    code, out, err = cli(capsys, "import", tmp_path / "a.vdb", tmp_path / "v.npy", "--batch-size", "10")
    assert code == 0 and out and err == ""


PROGRESS = [
    # (argv, what the terminal shows, what to add for the run with --no-progress)
    (["import", "{tmp}/a.vdb", "{tmp}/v.npy", "--batch-size", "10"],
     ["checking {tmp}/v.npy ...", "importing v.npy [", "100% 50/50", "saving {tmp}/a.vdb: done in"], ["--upsert"]),
    (["import", "{tmp}/b.vdb", "{tmp}/in.jsonl", "--batch-size", "2"], ["importing in.jsonl [", "100% 3/3"], ["--upsert"]),
    (["export", "{db}", "{tmp}/out.jsonl", "--all-namespaces", "--batch-size", "10"],
     ["exporting src.vdb [", " 23% 10/44", "100% 44/44"], ["--force"]),
    (["compact", "{db}"], ["compacting {db} ...", "compacting {db}: done in"], []),
    (["verify", "{db}"], ["verifying {db} ...", "verifying {db}: done in"], []),
]


@pytest.mark.parametrize("argv,shown,again", PROGRESS, ids=[" ".join(p[0][:2]) for p in PROGRESS])
def test_progress_on_a_terminal(sample_db, tmp_path, monkeypatch, argv, shown, again):
    terminal = use_terminal(monkeypatch)
    monkeypatch.setattr(corvasta.Database, "info", lambda self: {"indexes": []}, raising=False)
    np.save(tmp_path / "v.npy", vectors(50))
    write_jsonl(tmp_path / "in.jsonl", [{"id": str(i), "vector": [i, 1, 2, 3]} for i in range(3)])
    argv = [a.format(db=sample_db, tmp=tmp_path) for a in argv]
    assert main(argv) == 0
    output = terminal.getvalue()
    for part in shown:
        assert part.format(db=sample_db, tmp=tmp_path) in output
    assert "\r" in output and output.endswith("\n")
    terminal.seek(0)
    terminal.truncate()
    assert main(argv + again + ["--no-progress"]) == 0
    assert terminal.getvalue() == ""


def test_array_import_is_one_call_whose_progress_moves_the_bar(tmp_path, monkeypatch):
    terminal = use_terminal(monkeypatch)
    calls = []
    original = corvasta.Database.bulk_ingest_array

    def ingest(self, ids, vectors, metadata=None, namespace=None, batch_size=10000, progress=None):
        def seen(done, total):
            calls.append((done, total))
            progress(done, total)
        return original(self, ids, vectors, metadata, namespace, batch_size, progress=seen)

    monkeypatch.setattr(corvasta.Database, "bulk_ingest_array", ingest)
    np.save(tmp_path / "v.npy", vectors(50))
    assert main(["import", str(tmp_path / "a.vdb"), str(tmp_path / "v.npy"), "--batch-size", "20"]) == 0
    assert calls == [(20, 50), (40, 50), (50, 50), (50, 50)]
    assert "100% 50/50" in terminal.getvalue()
    assert len(state(str(tmp_path / "a.vdb"))) == 50
