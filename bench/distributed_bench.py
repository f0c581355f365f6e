"""Two shards on a local Ray cluster against one database in this process.

Measures the distributed build (a Ray Dataset through write_corvasta, and the NumPy path
ShardedCollection.bulk_ingest_array) against one bulk_ingest_array; the p50 latency and the
throughput of one query at a time, sharded and not; and checks that exact searches return the
same answer. Usage: bench/distributed_bench.py [--n 1000000] [--dim 128] [--shards 2]
"""

import argparse
import os
import shutil
import statistics
import tempfile
import time

import numpy as np
import ray

import corvasta
from corvasta.distributed import ShardedCollection, write_corvasta


def timed_queries(search, queries):
    times = []
    start = time.perf_counter()
    for q in queries:
        t = time.perf_counter()
        search(q)
        times.append(time.perf_counter() - t)
    total = time.perf_counter() - start
    return statistics.median(times) * 1e3, len(queries) / total


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=1_000_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--shards", type=int, default=2)
    ap.add_argument("--queries", type=int, default=300)
    ap.add_argument("--exact-queries", type=int, default=20)
    ap.add_argument("--ef-construction", type=int, default=100)
    ap.add_argument("--num-cpus", type=int, default=2)
    args = ap.parse_args()

    rng = np.random.default_rng(0)
    # Clustered, as the other benchmarks: 1,000 centres and noise around them.
    centres = rng.standard_normal((1000, args.dim)).astype(np.float32)
    x = centres[rng.integers(0, 1000, args.n)] + 0.3 * rng.standard_normal((args.n, args.dim)).astype(np.float32)
    ids = [f"r{i}" for i in range(args.n)]
    queries = x[rng.integers(0, args.n, args.queries)] + 0.05 * rng.standard_normal((args.queries, args.dim)).astype(
        np.float32)
    work = tempfile.mkdtemp(prefix="corvasta-dist-bench-")
    ray.init(num_cpus=args.num_cpus, include_dashboard=False, _node_ip_address="127.0.0.1", log_to_driver=False)
    try:
        print(f"{args.n:,} x {args.dim}, {args.shards} shards, Ray with {args.num_cpus} CPUs, "
              f"ef_construction {args.ef_construction}")
        one = corvasta.open(os.path.join(work, "one.vdb"), dimension=args.dim)
        t = time.perf_counter()
        one.bulk_ingest_array(ids, x, ef_construction=args.ef_construction)
        t_one = time.perf_counter() - t
        print(f"build: one bulk_ingest_array {t_one:.1f} s")

        coll = ShardedCollection.create(os.path.join(work, "np"), args.shards, args.dim)
        t = time.perf_counter()
        coll.bulk_ingest_array(ids, x, ef_construction=args.ef_construction)
        t_np = time.perf_counter() - t
        print(f"build: sharded bulk_ingest_array {t_np:.1f} s ({t_np / t_one:.2f} x one)")
        coll.close()

        # Each block makes its own rows (ids and vectors by row number) from the matrix in Ray's object store.
        blocks = max(4, args.n // 50_000)
        ds = ray.data.range(args.n, override_num_blocks=blocks).map_batches(
            lambda b, xr=ray.put(x): {"id": np.asarray([f"r{i}" for i in b["id"]]), "vector": ray.get(xr)[b["id"]]},
            batch_format="numpy")
        t = time.perf_counter()
        coll = write_corvasta(ds, os.path.join(work, "ds"), num_shards=args.shards, dimension=args.dim,
                              ef_construction=args.ef_construction)
        t_ds = time.perf_counter() - t
        print(f"build: write_corvasta from a Ray Dataset ({blocks} blocks) {t_ds:.1f} s ({t_ds / t_one:.2f} x one)")
        assert len(coll) == args.n, len(coll)

        p50_one, qps_one = timed_queries(lambda q: one.search(q, k=10), queries)
        p50_sh, qps_sh = timed_queries(lambda q: coll.search(q, k=10), queries)
        print(f"search k=10: one database p50 {p50_one:.3f} ms, {qps_one:,.0f} q/s; sharded p50 {p50_sh:.3f} ms, "
              f"{qps_sh:,.0f} q/s (scatter-gather adds {p50_sh - p50_one:.3f} ms at p50)")
        eq = queries[: args.exact_queries]
        same = 0
        for q in eq:
            a = [(r["namespace"], r["id"], r["score"]) for r in one.search(q, k=10, fetch_k=args.n)]
            b = [(r["namespace"], r["id"], r["score"]) for r in coll.search(q, k=10, exact=True)]
            same += a == b
        p50_ex1, _ = timed_queries(lambda q: one.search(q, k=10, fetch_k=args.n), eq)
        p50_ex2, _ = timed_queries(lambda q: coll.search(q, k=10, exact=True), eq)
        print(f"exact search: {same}/{len(eq)} answers equal to one database's; p50 one {p50_ex1:.1f} ms, "
              f"sharded {p50_ex2:.1f} ms")
        truth = [{r["id"] for r in one.search(q, k=10, fetch_k=args.n)} for q in eq]
        recall_sh = np.mean([len({r["id"] for r in coll.search(q, k=10)} & t) / 10 for q, t in zip(eq, truth)])
        recall_one = np.mean([len({r["id"] for r in one.search(q, k=10)} & t) / 10 for q, t in zip(eq, truth)])
        print(f"approximate search, recall@10 against the exact answer: sharded {recall_sh:.3f}, "
              f"one database {recall_one:.3f}")
        coll.close()
        one.close()
    finally:
        ray.shutdown()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
