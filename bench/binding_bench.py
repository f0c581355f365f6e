"""What the Python class Database costs per call over calling the native object directly.

corvasta.Database forwards each call, by position, to the NativeDatabase it holds. For each
case this times the same call three ways, in alternating rounds so that drift and noise on a
shared machine hit all three alike:

  database  db.get(key)                           the Python class, as users call it
  native    native.get(key, None)                 the native object's method, called directly
  entry     NativeDatabase.get(native, key, None) the native function the class itself calls

and reports the median nanoseconds per call, the ratio database / native (the median of the
per-round ratios) and the difference in nanoseconds. The cases: get of a 128-d record with a
little metadata, get of a 4-d record, and search (k = 10) over a few thousand 128-d records.
The garbage collector is paused while timing.

Run: make bench-binding   (or .venv/bin/python bench/binding_bench.py --help)
"""

import argparse
import gc
import os
import random
import statistics
import tempfile
import time

import corvasta
from corvasta import _corvasta
from corvasta._search_options import SEARCH, options_of

LOOP = """
def loop(n):
    for _ in range(n):
        {call}
"""


def make_loop(call, names):
    scope = dict(names)
    exec(LOOP.format(call=call), scope)
    return scope["loop"]


def per_call_ns(loop, n):
    start = time.perf_counter_ns()
    loop(n)
    return (time.perf_counter_ns() - start) / n


def calls_per_round(loop, seconds):
    n = 1
    while True:
        elapsed = per_call_ns(loop, n) * n / 1e9
        if elapsed >= seconds / 10:
            return max(1, int(n * seconds / elapsed))
        n *= 4


def measure(loops, rounds, seconds):
    """Per-call times of each loop over `rounds` alternating rounds."""
    n = calls_per_round(loops["database"], seconds)
    for loop in loops.values():
        loop(max(1, n // 10))  # warm up
    times = {name: [] for name in loops}
    gc.collect()
    gc.disable()
    try:
        for r in range(rounds):
            order = list(loops.items())
            if r % 2:
                order.reverse()
            for name, loop in order:
                times[name].append(per_call_ns(loop, n))
    finally:
        gc.enable()
    return times


def report(case, times):
    db, native, entry = times["database"], times["native"], times["entry"]
    ratio = statistics.median(d / v for d, v in zip(db, native))
    median = {name: statistics.median(t) for name, t in times.items()}
    print(f"{case:<30}{median['database']:>11.0f}{median['native']:>11.0f}{median['entry']:>11.0f}"
          f"{ratio:>10.3f}{median['database'] - median['native']:>+10.0f}"
          f"{median['database'] - median['entry']:>+10.0f}")
    return ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--records", type=int, default=3000, help="records searched (default 3000)")
    parser.add_argument("--rounds", type=int, default=31, help="timed rounds of each way (default 31)")
    parser.add_argument("--seconds", type=float, default=0.05, help="length of one round (default 0.05)")
    args = parser.parse_args()

    rng = random.Random(7)
    tmp = tempfile.mkdtemp(prefix="corvasta-binding-bench-")
    big = corvasta.open(os.path.join(tmp, "d128.vdb"), dimension=128)
    big.set_wal_sync_mode("on_flush")
    big.insert_many([{"id": f"r{i}", "vector": [rng.random() - 0.5 for _ in range(128)],
                      "metadata": {"topic": rng.choice(["cats", "dogs", "birds"]), "year": 2000 + i % 25}}
                     for i in range(args.records)])
    small = corvasta.open(os.path.join(tmp, "d4.vdb"), dimension=4)
    small.insert("r1", [0.1, 0.2, 0.3, 0.4])
    query = [rng.random() - 0.5 for _ in range(128)]
    stats = big.search_with_stats(query, k=10)["stats"]

    defaults = ", ".join(repr(o.default) for o in options_of(SEARCH)[1:])
    N = _corvasta.NativeDatabase
    cases = [
        ("get, 128-d with metadata", big, "get", "key", "key, None", {"key": "r17"}),
        ("get, 4-d", small, "get", "key", "key, None", {"key": "r1"}),
        (f"search k=10, {args.records} x 128-d", big, "search", "q, k=10", f"q, {defaults}", {"q": query}),
    ]
    print(f"Median ns per call over {args.rounds} alternating rounds of about {args.seconds * 1000:.0f} ms "
          f"(search: {'HNSW' if stats['used_ann'] else 'exact scan'})")
    print(f"{'case':<30}{'database':>11}{'native':>11}{'entry':>11}{'db/native':>10}{'db-nat':>10}{'db-entry':>10}")
    for case, db, method, db_args, native_args, names in cases:
        scope = {"db": db, "native": db._native, "entry": getattr(N, method), **names}
        loops = {
            "database": make_loop(f"db.{method}({db_args})", scope),
            "native": make_loop(f"native.{method}({native_args})", scope),
            "entry": make_loop(f"entry(native, {native_args})", scope),
        }
        # The three ways give the same answer.
        answers = [eval(call, scope) for call in (f"db.{method}({db_args})", f"native.{method}({native_args})",
                                                  f"entry(native, {native_args})")]
        assert answers[0] == answers[1] == answers[2], case
        report(case, measure(loops, args.rounds, args.seconds))
    big.close()
    small.close()


if __name__ == "__main__":
    main()
