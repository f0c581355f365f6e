"""What Python's own tools see of the API: signatures, defaults, docstrings, type checking; and
the Database, Transaction and Store classes over the native objects: complete, forwarding each
argument to its place, and never keeping a database alive that its caller has dropped."""

import copy
import importlib.util
import inspect
import os
import pickle
import pydoc
import re
import subprocess
import sys
import textwrap
import typing

import pytest

import corvasta
from corvasta import CorvastaError, _corvasta
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

REQUIRED = inspect.Parameter.empty
CONFIG = [("m", None), ("ef_construction", None), ("ef_search", None), ("parallel_insert_threshold", None),
          ("tombstone_rebuild_pct", None), ("segment_size_threshold", None)]
SEARCH = [("query", None), ("k", 10), ("filter", None), ("namespace", None), ("all_namespaces", False),
          ("sparse", None), ("dense_weight", 1.0), ("sparse_weight", 1.0), ("fetch_k", 0), ("mmr_lambda", None),
          ("vector_name", None), ("fusion", "linear"), ("rrf_k", 60), ("truncate_dim", None), ("explain", False),
          ("rerank", None), ("rerank_k", 0), ("query_vectors", None), ("vector_weights", None),
          ("sparse_statistics", None)]
RECORD = [("id", REQUIRED), ("vector", REQUIRED), ("metadata", None), ("namespace", None), ("sparse", None),
          ("vectors", None), ("ttl", None)]

# The parameters and defaults the README documents, of every public method of Database.
METHODS = {
    "__enter__": [],
    "__exit__": [("_exc_type", None), ("_exc", None), ("_tb", None)],
    "__len__": [],
    "__repr__": [],
    "close": [],
    "insert": RECORD,
    "upsert": RECORD,
    "insert_many": [("records", REQUIRED), ("namespace", None), ("progress", None)],
    "upsert_many": [("records", REQUIRED), ("namespace", None), ("progress", None)],
    "delete": [("id", REQUIRED), ("namespace", None)],
    "delete_many": [("ids", REQUIRED), ("namespace", None)],
    "delete_by_filter": [("filter", REQUIRED), ("namespace", None)],
    "update_metadata": [("id", REQUIRED), ("metadata", REQUIRED), ("namespace", None)],
    "set_ttl": [("id", REQUIRED), ("ttl", REQUIRED), ("namespace", None)],
    "clear_ttl": [("id", REQUIRED), ("namespace", None)],
    "upsert_multi_vectors": [("id", REQUIRED), ("vector", REQUIRED), ("multi_vectors", REQUIRED),
                             ("metadata", None), ("namespace", None)],
    "flush": [],
    "compact": [],
    "set_wal_sync_mode": [("mode", REQUIRED), ("n", None)],
    "wal_sync_mode": [],
    "info": [],
    "get": [("id", REQUIRED), ("namespace", None)],
    "list": [("namespace", None), ("filter", None), ("limit", 0), ("offset", 0)],
    "list_cursor": [("namespace", None), ("filter", None), ("limit", 100), ("cursor", None)],
    "count": [("namespace", None), ("filter", None)],
    "namespaces": [],
    "search": SEARCH,
    "search_with_stats": SEARCH,
    "sparse_statistics": [("terms", REQUIRED)],
    "search_batch": [("queries", REQUIRED), ("k", 10), ("filter", None), ("namespace", None),
                     ("all_namespaces", False), ("fetch_k", 0), ("mmr_lambda", None), ("vector_name", None),
                     ("truncate_dim", None), ("explain", False)],
    "set_ef_search": [("ef_search", REQUIRED)],
    "set_index_config": CONFIG,
    "index_config": [],
    "ann_segment_count": [("namespace", None), ("vector_name", None)],
    "tombstone_stats": [],
    "create_index": [("field", REQUIRED), ("index_type", REQUIRED)],
    "drop_index": [("field", REQUIRED)],
    "list_indexes": [],
    "bulk_ingest": [("records", REQUIRED), ("namespace", None), ("batch_size", 10000)] + CONFIG + [("progress", None)],
    "bulk_ingest_array": [("ids", REQUIRED), ("vectors", REQUIRED), ("metadata", None), ("namespace", None),
                          ("batch_size", 10000)] + CONFIG + [("progress", None)],
    "prepare_for_scan": [],
    "vector_arena_len": [],
    "search_multi_vector": [("space", REQUIRED), ("query_tokens", REQUIRED), ("k", 10), ("filter", None),
                            ("namespace", None)],
    "enable_quantization": [("method", "scalar"), ("rescore_multiplier", None), ("num_sub_vectors", None),
                            ("num_centroids", None), ("training_iterations", None)],
    "disable_quantization": [],
    "is_quantized": [],
    "valid_num_sub_vectors": [],
    "enable_multi_vector_quantization": [("space", REQUIRED), ("method", "two_bit"), ("rescore_multiplier", None)],
    "disable_multi_vector_quantization": [("space", REQUIRED)],
    "is_multi_vector_quantized": [("space", REQUIRED)],
    "snapshot": [("dest", REQUIRED)],
    "backup": [("dest", REQUIRED)],
    "transaction": [],
}
BATCH = [("records", REQUIRED), ("namespace", None)]
TRANSACTION_METHODS = {
    "__enter__": [],
    "__exit__": [("exc_type", None), ("_exc", None), ("_tb", None)],
    "insert": RECORD,
    "upsert": RECORD,
    "upsert_many": BATCH,
    "insert_many": BATCH,
    "delete": [("id", REQUIRED), ("namespace", None)],
    "delete_many": [("ids", REQUIRED), ("namespace", None)],
    "commit": [],
    "rollback": [],
    "__len__": [],
    "__repr__": [],
}
STORE_METHODS = {
    "create_collection": [("name", REQUIRED), ("dimension", REQUIRED)],
    "open_collection": [("name", REQUIRED)],
    "open_or_create_collection": [("name", REQUIRED), ("dimension", REQUIRED)],
    "open_collection_read_only": [("name", REQUIRED)],
    "drop_collection": [("name", REQUIRED)],
    "collections": [],
    "close": [],
    "__repr__": [],
}
FUNCTIONS = {
    "open": [("path", REQUIRED), ("dimension", None), ("read_only", False), ("lock_timeout", None),
             ("metric", None)],
    "open_store": [("root", REQUIRED)],
    "restore": [("source", REQUIRED), ("dest", REQUIRED)],
    "sparse_terms": [("text", REQUIRED)],
    "merge_sparse_statistics": [("stats", REQUIRED)],
}
PROPERTIES = ["path", "wal_path", "dimension", "read_only", "metric", "quantization_method"]
# Each public class: its methods, its properties and the native class behind it.
CLASSES = [
    (corvasta.Database, METHODS, PROPERTIES, _corvasta.NativeDatabase),
    (corvasta.Transaction, TRANSACTION_METHODS, [], _corvasta.NativeTransaction),
    (corvasta.Store, STORE_METHODS, ["root"], _corvasta.NativeStore),
]


@pytest.fixture
def objects(db, tmp_path):
    """One object of each public class."""
    return {corvasta.Database: db, corvasta.Transaction: db.transaction(),
            corvasta.Store: corvasta.open_store(str(tmp_path / "store"))}


def callables_of(objects):
    for cls, methods, _, _ in CLASSES:
        for name, params in methods.items():
            yield f"{cls.__name__}.{name}", getattr(objects[cls], name), params
    for name, params in FUNCTIONS.items():
        yield name, getattr(corvasta, name), params


@pytest.mark.parametrize("cls, methods, properties, _native", CLASSES)
def test_the_tables_name_every_public_method(cls, methods, properties, _native):
    public = {n for n, v in vars(cls).items()
              if callable(v) and (not n.startswith("_") or n in methods)}
    assert public == set(methods)
    assert {n for n, v in vars(cls).items() if isinstance(v, property)} == set(properties)


def test_the_tables_name_every_public_function_and_class():
    functions = {n for n in corvasta.__all__ if inspect.isfunction(getattr(corvasta, n))}
    assert functions == set(FUNCTIONS)
    classes = {getattr(corvasta, n) for n in corvasta.__all__ if isinstance(getattr(corvasta, n), type)}
    assert classes == {c for c, _, _, _ in CLASSES} | {corvasta.CorvastaError, corvasta.CorvastaLockError}


def test_transaction_methods_are_defined_in_the_documented_order():
    assert [n for n in vars(corvasta.Transaction) if n in TRANSACTION_METHODS] == list(TRANSACTION_METHODS)


def test_signatures_defaults_annotations_and_docstrings(objects):
    for name, fn, params in callables_of(objects):
        sig = inspect.signature(fn)
        got = [(p.name, p.default) for p in sig.parameters.values()]
        assert got == params, name
        # Every parameter may be passed by position or by name, as before.
        assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in sig.parameters.values()), name
        assert all(p.annotation is not p.empty for p in sig.parameters.values()), name
        assert sig.return_annotation is not sig.empty, name
        # The annotations can be evaluated at run time (NumPy or not).
        assert set(typing.get_type_hints(fn)) == {n for n, _ in params} | {"return"}, name
        doc = inspect.getdoc(fn)
        assert doc and doc.strip(), name
        text = pydoc.render_doc(fn, renderer=pydoc.plaintext)
        short = name.rsplit(".", 1)[-1]
        assert f"{short}{sig}" in text, name
        assert doc.splitlines()[0] in text, name


def test_store_close_documents_that_it_does_nothing(tmp_path):
    assert inspect.getdoc(corvasta.Store.close) == (
        "Close the store. This is a no-op (the store holds no open file handles)\n"
        "but is provided for symmetry with ``Database.close()``.")


@pytest.mark.parametrize("cls, methods, properties, _native", CLASSES)
def test_help_on_the_class_shows_properties_and_methods(cls, methods, properties, _native, capsys):
    help(cls)
    text = capsys.readouterr().out
    for name in properties:
        prop = vars(cls)[name]
        assert prop.fset is None and prop.fdel is None, name
        assert inspect.signature(prop.fget).return_annotation is not inspect.Signature.empty, name
        assert prop.__doc__ and prop.__doc__.splitlines()[0] in text, name
    for name in methods:
        assert f"{name}{inspect.signature(getattr(cls, name))}" in text, name


@pytest.mark.parametrize("cls, _methods, _properties, native_cls", CLASSES)
def test_each_class_exposes_every_entry_point_of_its_native_class(cls, _methods, _properties, native_cls):
    native = {n for n, v in vars(native_cls).items()
              if callable(v) and n not in ("__new__", "__init__")}
    assert native, "no native methods found"
    missing = sorted(n for n in native if n not in vars(cls))
    assert missing == []
    assert cls is not native_cls


def test_the_module_functions_wrap_every_native_function():
    native_functions = {n for n, v in vars(_corvasta).items()
                        if not n.startswith("_") and callable(v) and not isinstance(v, type)}
    assert native_functions == {"open", "open_store", "restore"}
    for name in native_functions:
        assert getattr(corvasta, name) is not getattr(_corvasta, name)


def test_handles_are_the_python_class(db_path):
    db = corvasta.open(db_path, dimension=2)
    assert type(db) is corvasta.Database and isinstance(db, corvasta.Database)
    with db as entered:
        assert entered is db
    assert db.__exit__() is False  # closing twice is allowed
    assert not hasattr(db, "__dict__")  # nothing can be attached to a handle
    # A handle holds a file lock: it can be neither pickled nor copied.
    for copy_of in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError) as e:
            copy_of(db)
        assert str(e.value) == "cannot pickle 'Database' object"


def test_transactions_stores_and_their_databases_are_the_python_classes(tmp_path):
    store = corvasta.open_store(str(tmp_path / "store"))
    assert type(store) is corvasta.Store and not hasattr(store, "__dict__")
    db = store.create_collection("c", 2)
    txn = db.transaction()
    assert type(txn) is corvasta.Transaction and not hasattr(txn, "__dict__")
    with txn as entered:
        assert entered is txn
    # A transaction holds its database (and the file lock): it can be neither pickled nor copied.
    for copy_of in (copy.copy, copy.deepcopy, pickle.dumps):
        with pytest.raises(TypeError) as e:
            copy_of(txn)
        assert str(e.value) == "cannot pickle 'Transaction' object"
    db.backup(str(tmp_path / "backup"))
    db.close()
    restored = corvasta.restore(str(tmp_path / "backup"), str(tmp_path / "r.vdb"))
    for made in (db, store.open_collection("c"), store.open_or_create_collection("d", 2), restored):
        assert type(made) is corvasta.Database
        made.close()
    assert type(store.open_collection_read_only("c")) is corvasta.Database


@pytest.mark.parametrize("cls, native, hint", [
    (corvasta.Database, _corvasta.NativeDatabase, "corvasta.open"),
    (corvasta.Transaction, _corvasta.NativeTransaction, "Database.transaction"),
    (corvasta.Store, _corvasta.NativeStore, "corvasta.open_store"),
])
def test_no_class_has_a_public_constructor(cls, native, hint):
    with pytest.raises(TypeError) as e:
        cls()
    assert str(e.value) == f"No constructor defined for {cls.__name__} (use {hint})"
    with pytest.raises(TypeError, match="(?i)no constructor defined"):
        native()


class Wrong:
    """A value of no accepted type."""


# Values for the parameters without a default, so that each method can be called with one
# wrong argument and everything else right.
REQUIRED_VALUES = {
    "id": "a", "vector": [1.0, 0.0, 0.0], "records": [], "ids": [], "filter": {"k": 1}, "metadata": {},
    "ttl": 1.0, "multi_vectors": {}, "mode": "per_op", "ef_search": None, "field": "f",
    "index_type": "keyword", "space": "col", "query_tokens": [[1.0]], "name": "c", "dimension": 3,
    "queries": [[1.0, 0.0, 0.0]], "terms": ["a"], "stats": [],
}
REQUIRED_VALUES_OF = {"Database.bulk_ingest_array": {"vectors": np.zeros((0, 3), dtype=np.float32)}}
# Parameters whose wrong values are not refused before the call: the rerank callable is
# called (and checked) only when there are results, and the __exit__ arguments are ignored.
UNCHECKED = {("Database.search", "rerank"), ("Database.search_with_stats", "rerank"),
             ("Database.__exit__", "_exc_type"), ("Database.__exit__", "_exc"), ("Database.__exit__", "_tb"),
             ("Transaction.__exit__", "exc_type"), ("Transaction.__exit__", "_exc"),
             ("Transaction.__exit__", "_tb")}


def wrong_argument_errors(objects, db_path, tmp_path):
    """(method, parameter, error) of each call with one argument of a wrong type, the others right."""
    for name, fn, params in callables_of(objects):
        if name == "sparse_terms":
            continue  # pure Python, nothing passed on
        values = {**REQUIRED_VALUES, **REQUIRED_VALUES_OF.get(name, {})}
        if name in ("open", "restore"):
            values["path"] = values["dest"] = db_path + ".new"
        values["source"] = values["root"] = str(tmp_path / "new")
        values.setdefault("dest", str(tmp_path / "copy"))
        required = {p: values[p] for p, default in params if default is REQUIRED}
        for param, _ in params:
            if (name, param) in UNCHECKED:
                continue
            with pytest.raises(TypeError) as e:
                fn(**{**required, param: Wrong()})
            yield name, param, e.value


def test_each_argument_reaches_the_native_method_in_its_place(objects, db, db_path, tmp_path):
    # A wrong value in one argument is refused with a message naming that argument: a method
    # that passed it on in another position would name another argument, or none.
    db.insert("a", [1, 0, 0])
    checked = 0
    for name, param, error in wrong_argument_errors(objects, db_path, tmp_path):
        message = str(error)
        assert f"argument '{param}'" in message or message.startswith(f"{param} "), (name, param, message)
        checked += 1
    assert checked > 130
    # No call wrote, staged or created anything.
    assert [r["id"] for r in db.list()] == ["a"]
    assert len(objects[corvasta.Transaction]) == 0
    assert objects[corvasta.Store].collections() == []
    assert sorted(os.listdir(tmp_path)) == sorted(["store", os.path.basename(db_path),
                                                   *(os.path.basename(db_path) + s for s in (".lock", ".wal", ".ann"))])


def test_a_dropped_handle_releases_its_lock_even_while_its_errors_are_kept(db_path):
    db = corvasta.open(db_path, dimension=3)
    db.insert("a", [1, 0, 0])
    kept = []
    failing = [
        lambda: db.insert("a", [1, 0, 0]),                   # a core error
        lambda: db.search([1, 0]),                           # a dimension mismatch
        lambda: db.search([1, 0, 0], rerank=lambda q, r: 1),  # an error after the search
        lambda: db.get(5),                                   # a malformed argument
    ]
    for call in failing:
        with pytest.raises((CorvastaError, TypeError)) as e:
            call()
        kept.append(e.value)  # the tracebacks hold the frames of the methods that raised
    del db
    # The frames of the methods no longer hold the database: the lock is free.
    corvasta.open(db_path, lock_timeout=0).close()
    assert all(e.__traceback__ is not None for e in kept)

    closed = corvasta.open(db_path)
    closed.close()
    for call in (lambda: closed.dimension, lambda: len(closed), lambda: closed.get("a")):
        with pytest.raises(CorvastaError) as e:
            call()
        kept.append(e.value)
    del closed, call
    corvasta.open(db_path, lock_timeout=0).close()


def test_a_transaction_keeps_its_database_until_it_is_dropped_even_while_its_errors_are_kept(db_path):
    db = corvasta.open(db_path, dimension=3)
    db.insert("a", [1, 0, 0])
    txn = db.transaction()
    kept = []
    for call in (lambda: txn.insert(5, [1, 0, 0]),               # a malformed argument
                 lambda: txn.insert_many([{"vector": [1, 0, 0]}]),  # a malformed batch
                 lambda: (txn.insert("a", [1, 0, 0]), txn.commit()),  # a core error at commit
                 lambda: txn.upsert("b", [1, 0, 0])):           # a closed transaction
        with pytest.raises((CorvastaError, TypeError, ValueError)) as e:
            call()
        kept.append(e.value)
    # The Database object is gone, but the transaction still holds the database and its lock.
    del db
    with pytest.raises(corvasta.CorvastaLockError):
        corvasta.open(db_path, lock_timeout=0)
    del txn, call
    corvasta.open(db_path, lock_timeout=0).close()
    assert all(e.__traceback__ is not None for e in kept)


def test_no_method_keeps_its_database_in_the_traceback_of_an_error(db_path, tmp_path):
    # Every method of Database and Transaction that takes an argument, called with a wrong one:
    # however the method is made, its kept error must not hold the database.
    db = corvasta.open(db_path, dimension=3)
    txn = db.transaction()
    objects = {corvasta.Database: db, corvasta.Transaction: txn,
               corvasta.Store: corvasta.open_store(str(tmp_path / "store"))}
    kept = [(name, error) for name, _, error in wrong_argument_errors(objects, db_path, tmp_path)]
    assert {"Database.search", "Database.insert", "Transaction.insert"} <= {name for name, _ in kept}
    # Each traceback starts in the helper that made the call, whose frame holds the objects;
    # the frames after it are the methods' own.
    for _, e in kept:
        e.__traceback__.tb_frame.clear()
    del objects, db, txn
    corvasta.open(db_path, lock_timeout=0).close()
    assert all(e.__traceback__ is not None for _, e in kept)


def test_the_guards_drop_their_object_and_nothing_else(tmp_path):
    import weakref

    from corvasta._forward import forwarding, guarded

    class Native:
        def get(self, key, default):
            if key is None:
                raise KeyError("no key")
            return (key, default)

    forward = forwarding(Native)

    class Handle:
        __slots__ = ("_native", "__weakref__")

        @forward
        def get(self, key: object, default: object = 7) -> object:
            """Forwarded."""

        @guarded
        def twice(self, key: object) -> object:
            """A body of its own."""
            first = self.get(key)
            return [first, self.get(key)]

    h = Handle()
    h._native = Native()
    # The made methods have the declared signature, docstring and defaults, and forward.
    assert str(inspect.signature(Handle.get)) == "(self, key: object, default: object = 7) -> object"
    assert Handle.get.__doc__ == "Forwarded." and Handle.twice.__doc__ == "A body of its own."
    assert h.get("a") == ("a", 7) and h.get("a", default=1) == ("a", 1) and h.twice("b") == [("b", 7)] * 2
    kept = []
    for call in (lambda: h.get(None), lambda: h.twice(None)):
        with pytest.raises(KeyError) as e:
            call()
        kept.append(e.value)
    # The traceback names the made function's line.
    assert "return _target(self._native, key, default)" in "".join(
        __import__("traceback").format_exception(kept[0]))
    alive = weakref.ref(h)
    del h, call
    assert alive() is None
    with pytest.raises(TypeError, match="positional-or-keyword"):
        forward(lambda self, *args: None)


def test_a_handle_lives_as_long_as_its_python_object(db_path):
    # Each handle is released when dropped, without close: a new one opens at once every time.
    for i in range(3):
        db = corvasta.open(db_path, dimension=2)
        db.insert(f"r{i}", [1, 2])
        db = None
    with corvasta.open(db_path, lock_timeout=0) as db:
        assert db.count() == 3


MYPY_SCRIPT = '''
    import pathlib
    import numpy as np
    import corvasta

    with corvasta.open(pathlib.Path("p.vdb"), dimension=3) as pdb:
        pdb.insert("a", np.zeros(3, dtype=np.float64),
                   metadata={"year": np.int64(2020), "score": np.float32(0.5), "ok": np.bool_(True)})
        pdb.upsert("b", [np.float32(1), np.float64(2), 3], sparse={"t": np.float32(2)})
        pdb.search(np.ones(3, dtype=np.float16), filter={"year": np.int64(2000)})
        pdb.search(query_vectors={"": np.ones(3)}, vector_weights={"": np.float32(0.5)})
        pdb.upsert_multi_vectors("m", [1, 2, 3], {"col": np.ones((4, 2)), "other": [[1.0, 2.0]]})
        pdb.search_multi_vector("col", np.ones((2, 2), dtype=np.float32))
        pdb.snapshot(pathlib.Path("snap.vdb"))
        pdb.backup(pathlib.Path("pbackup"))
    corvasta.open_store(pathlib.Path("pdata"))
    corvasta.restore(pathlib.Path("pbackup"), pathlib.Path("q.vdb"))
    corvasta.open(b"bytes.vdb")  # error
    with corvasta.open("x.vdb", dimension=3) as db:
        db.insert("a", np.zeros(3, dtype=np.float32), metadata={"topic": "cats"})
        db.insert("b", [1.0, 2.0, 3.0])
        db.upsert("c", [1, 2, 3], vectors={"title": np.ones(3)}, ttl=60)
        hits = db.search(np.ones(3, dtype=np.float32), k=5, filter={"year": {"$gte": 2000}})
        hits = db.search([0.5, 0.5, 0.0], sparse=corvasta.sparse_terms("cat food"))
        top: str = hits[0]["id"]
        record = db.get("a")
        n: int = db.bulk_ingest_array(["x"], np.zeros((1, 3), dtype=np.float32))
        page, cursor = db.list_cursor(limit=10)
        size: int = db.dimension + len(db)
        db.insert("d", "not a vector")  # error
        db.search(k="5")  # error
        db.get(1)  # error
        name: int = db.metric  # error
        with db.transaction() as txn:
            txn.upsert("e", np.ones(3, dtype=np.float32), metadata={"k": 1}, ttl=5.0)
            staged: int = txn.upsert_many([{"id": "f", "vector": [1, 2, 3]}]) + len(txn)
            txn.delete(1)  # error
        db.backup("backup")
        db.snapshot(3)  # error
    store = corvasta.open_store("data")
    docs: corvasta.Database = store.open_or_create_collection("docs", 3)
    names: list[str] = store.collections()
    store.create_collection("c", "3")  # error
    dropped: str = store.drop_collection("docs")  # error
    again: corvasta.Database = corvasta.restore("backup", "y.vdb")
'''


def run_mypy(tmp_path, *args):
    return subprocess.run([sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), *args],
                          cwd=tmp_path, capture_output=True, text=True)


@pytest.mark.skipif(importlib.util.find_spec("mypy") is None,
                    reason="mypy is not installed (requirements-dev.txt installs it)")
def test_mypy_checks_calls_with_numpy_arrays_and_lists(tmp_path):
    script = tmp_path / "use_corvasta.py"
    script.write_text(textwrap.dedent(MYPY_SCRIPT))
    expected = {i for i, line in enumerate(script.read_text().splitlines(), 1) if line.endswith("# error")}
    out = run_mypy(tmp_path, str(script))
    flagged = {int(m) for m in re.findall(r"^use_corvasta\.py:(\d+): error", out.stdout, re.M)}
    assert flagged == expected, out.stdout
    # The package itself (the Python class and the generated stub of the native module).
    out = run_mypy(tmp_path, "-p", "corvasta")
    assert out.returncode == 0, out.stdout
