"""Exact (filtered) search against NumPy brute force, and a payload index against a scan.

1. Filtered exact search over 100,000 records of dimension 384, Matryoshka-truncated to 256
   components (a truncated request always scans exactly), against NumPy computing the same
   scores (matrix-vector product over the first 256 columns, filter mask, argpartition);
   then again after prepare_for_scan, reading the vectors from the arena.
2. A keyword equality filter selecting 1% of the records, with and without a payload index.

Run: make bench-search   (or .venv/bin/python bench/search_bench.py)
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import corvasta


def timed(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def load(db, data, buckets, categories):
    batch = 10_000
    for start in range(0, len(data), batch):
        db.insert_many([{"id": f"r{i:06d}", "vector": data[i],
                         "metadata": {"bucket": int(buckets[i]), "cat": f"c{categories[i]}"}}
                        for i in range(start, min(start + batch, len(data)))])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--truncate", type=int, default=256)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--repeat", type=int, default=15)
    args = parser.parse_args()
    rng = np.random.default_rng(0)
    data = rng.standard_normal((args.n, args.dim), dtype=np.float32)
    buckets = rng.integers(0, 100, args.n)
    categories = rng.integers(0, 100, args.n)  # 1% of the records per category
    query = rng.standard_normal(args.dim, dtype=np.float32)

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        db = corvasta.open(os.path.join(tmp, "bench.vdb"), dimension=args.dim)
        db.set_wal_sync_mode("on_flush")
        load(db, data, buckets, categories)

        # 1. Filtered exact search, truncated to the first `t` components.
        t = args.truncate
        flt = {"bucket": {"$lt": 50}}
        mask = buckets < 50
        prefix = np.ascontiguousarray(data[:, :t])
        norms = np.linalg.norm(prefix, axis=1)
        q = query[:t]

        def numpy_search():
            scores = prefix @ q / (norms * np.linalg.norm(q))
            scores[~mask] = -np.inf
            top = np.argpartition(-scores, args.k)[:args.k]
            return top[np.argsort(-scores[top])]

        def our_search():
            return db.search(query[:t], k=args.k, filter=flt, truncate_dim=t)

        got = [int(r["id"][1:]) for r in our_search()]
        assert got == [int(i) for i in numpy_search()], "the two searches disagree"
        ours = timed(our_search, args.repeat)
        theirs = timed(numpy_search, args.repeat)
        print(f"filtered exact search, {args.n} x {args.dim} truncated to {t}, 50% pass the filter: "
              f"{ours * 1e3:.2f} ms; NumPy {theirs * 1e3:.2f} ms; ratio {ours / theirs:.2f}")
        # The same after prepare_for_scan: the vectors are read from the contiguous arena.
        db.prepare_for_scan()
        ours = timed(our_search, args.repeat)
        theirs = timed(numpy_search, args.repeat)
        print(f"  the same over the vector arena: {ours * 1e3:.2f} ms; NumPy {theirs * 1e3:.2f} ms; "
              f"ratio {ours / theirs:.2f}")

        # 2. A keyword filter selecting 1%, scanned and then answered from a payload index.
        kflt = {"cat": "c42"}
        scan = timed(lambda: db.search(query, k=args.k, filter=kflt, truncate_dim=args.dim - 1), args.repeat)
        db.create_index("cat", "keyword")
        indexed = timed(lambda: db.search(query, k=args.k, filter=kflt, truncate_dim=args.dim - 1), args.repeat)
        print(f"keyword filter selecting 1%: scan {scan * 1e3:.2f} ms, with index {indexed * 1e3:.3f} ms; "
              f"speed-up {scan / indexed:.1f}x")
        db.close()


if __name__ == "__main__":
    main()
