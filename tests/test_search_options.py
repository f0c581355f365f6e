"""The table of search options and everything generated from it agree."""

import inspect
import re
import subprocess
import sys
from pathlib import Path

import pytest

import corvasta
from corvasta import _corvasta
from corvasta._search_options import BATCH, CALLS, CONVERSIONS, METHODS, OPTIONS, SEARCH, SHARDED, SHARDED_BATCH, options_of

ROOT = Path(__file__).resolve().parent.parent


def test_every_generated_copy_is_current():
    out = subprocess.run([sys.executable, str(ROOT / "scripts" / "search_options.py"), "--check"],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def test_the_table_is_well_formed():
    names = [o.name for o in OPTIONS]
    assert len(set(names)) == len(names)
    for o in OPTIONS:
        assert o.conversion in CONVERSIONS, o.name
        assert o.calls and set(o.calls) <= set(CALLS), o.name
        assert o.doc.strip() and o.doc.endswith("."), o.name
        # What a call takes beyond the single searches is a part of what they take.
        assert SEARCH in o.calls or not set(o.calls) & {BATCH, SHARDED}, o.name
    assert set(options_of(SHARDED_BATCH)) <= set(options_of(BATCH)) & set(options_of(SHARDED))


@pytest.mark.parametrize("method", METHODS, ids=lambda m: m.name)
def test_the_methods_have_the_signatures_of_the_table(method):
    params = list(inspect.signature(getattr(corvasta.Database, method.name)).parameters.values())[1:]
    params = params[len(method.leading):]
    options = options_of(method.call)
    assert [(p.name, p.default, p.annotation) for p in params] == [(o.name, o.default, o.annotation)
                                                                   for o in options]
    doc = inspect.getdoc(getattr(corvasta.Database, method.name))
    if "{options}" in method.doc:
        for o in options:
            assert f"- ``{o.name}``: " in doc, o.name


def test_the_native_entry_points_take_the_options_by_name():
    stub = (Path(_corvasta.__file__).parent / "_corvasta.pyi").read_text()
    for native, leading, call in (("search", [], SEARCH), ("search_with_stats", [], SEARCH),
                                  ("search_batch", ["queries"], BATCH)):
        line = re.search(rf"def {native}\(self, (.*?)\) ->", stub).group(1)
        assert [p.split(":")[0] for p in line.split(", ")] == leading + [o.name for o in options_of(call)]


def test_the_defaults_of_the_table_are_what_the_native_search_is_given(db):
    db.insert_many([{"id": f"r{i}", "vector": [1.0, i, 0.5], "sparse": {"t": 1.0 + i}} for i in range(20)])
    defaults = [o.default for o in options_of(SEARCH)[1:]]
    assert _corvasta.NativeDatabase.search(db._native, [1, 2, 3], *defaults) == db.search([1, 2, 3])
    # An option passed by name reaches the same place as one passed by position.
    assert db.search([1, 2, 3], k=3, sparse={"t": 1.0}) == db.search([1, 2, 3], 3, None, None, False, {"t": 1.0})


def test_the_sharded_collection_takes_the_options_of_the_table():
    pytest.importorskip("ray", reason="corvasta.distributed needs Ray (requirements-dev.txt installs it)")
    from corvasta.distributed import ShardedCollection

    for method, call in (("search", SHARDED), ("search_batch", SHARDED_BATCH)):
        params = inspect.signature(getattr(ShardedCollection, method)).parameters.values()
        positional = [p for p in params if p.kind is p.POSITIONAL_OR_KEYWORD][1:]
        if method == "search_batch":
            positional = positional[1:]
        assert [(p.name, p.default) for p in positional] == [(o.name, o.default) for o in options_of(call)]
