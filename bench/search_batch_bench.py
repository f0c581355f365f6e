"""Many queries at once, and one query at a time, beside hnswlib in the same process.

(a) Database.search_batch of the queries against hnswlib's knn_query of the same queries
    with num_threads = --threads: queries per second of each and their ratio.
(b) One Database.search per query against one knn_query per query (median latency, p50),
    and recall@10 of both against the exact answers.

Both sides use the same graph parameters (M = 16, ef_construction = 200) and the same query
beam (ef = --ef); the data are Gaussian clusters. The graphs are built in a child process on
every CPU; the measurements run pinned to --threads CPUs, so that the database's thread pool
and hnswlib's threads are as many.

Run: make bench-search-batch   (options: SEARCH_BATCH_BENCH_ARGS="--n 1000000 --dim 128")
"""

import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from ann_bench import clustered, recall, truth  # noqa: E402

K = 10


def data_for(args):
    return clustered(args.n, args.queries, args.dim, 100, args.seed)


def build(args, directory):
    """Child process: builds the database and the hnswlib index into `directory`."""
    import hnswlib

    import corvasta

    data, _ = data_for(args)
    start = time.perf_counter()
    db = corvasta.open(os.path.join(directory, "batch.vdb"), dimension=args.dim)
    db.bulk_ingest_array([str(i) for i in range(args.n)], data, m=16, ef_construction=200)
    db.close()
    ours = time.perf_counter() - start
    start = time.perf_counter()
    index = hnswlib.Index(space="cosine", dim=args.dim)
    index.init_index(max_elements=args.n, ef_construction=200, M=16)
    index.set_num_threads(os.cpu_count() or 2)
    index.add_items(data)
    index.save_index(os.path.join(directory, "peer.bin"))
    print(f"built on {len(os.sched_getaffinity(0))} CPUs: database {ours:.1f} s, hnswlib "
          f"{time.perf_counter() - start:.1f} s", flush=True)


def best_of(rounds, fn):
    times = []
    for _ in range(rounds):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def p50(queries, fn):
    times = []
    for q in queries:
        start = time.perf_counter()
        fn(q)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def measure(args, directory):
    # Pinned before the database's pool is made: it takes one thread per CPU it may use.
    cpus = sorted(os.sched_getaffinity(0))[: args.threads]
    os.sched_setaffinity(0, cpus)
    import hnswlib

    import corvasta

    data, queries = data_for(args)
    expected = truth(data, queries, K, "cosine")
    del data
    db = corvasta.open(os.path.join(directory, "batch.vdb"), read_only=True)
    db.set_ef_search(args.ef)
    index = hnswlib.Index(space="cosine", dim=args.dim)
    index.load_index(os.path.join(directory, "peer.bin"), max_elements=args.n)
    index.set_ef(args.ef)
    index.set_num_threads(args.threads)
    assert db.search_with_stats(queries[0], k=K)["stats"]["used_ann"]

    # Every query is answered as search answers it.
    ours_batch = db.search_batch(queries, k=K)
    assert ours_batch[: 50] == [db.search(q, k=K) for q in queries[:50]]
    index.knn_query(queries, k=K)
    ours = best_of(args.rounds, lambda: db.search_batch(queries, k=K))
    peer = best_of(args.rounds, lambda: index.knn_query(queries, k=K))
    n = len(queries)
    print(f"{args.n} x {args.dim}, {n} queries, ef {args.ef}, {args.threads} threads "
          f"(CPUs {cpus}):")
    print(f"  (a) search_batch {n / ours:,.0f} queries/s, hnswlib knn_query (num_threads={args.threads}) "
          f"{n / peer:,.0f} queries/s: throughput ratio {peer / ours:.2f} (ours / peer)")

    index.set_num_threads(1)
    ours_found = [[int(h["id"]) for h in hits] for hits in ours_batch]
    peer_found = index.knn_query(queries, k=K)[0].tolist()
    lat_ours, lat_peer = [], []
    for _ in range(args.rounds):  # interleaved, so that both see the same machine
        lat_ours.append(p50(queries, lambda q: db.search(q, k=K)))
        lat_peer.append(p50(queries, lambda q: index.knn_query(q, k=K)))
    ours_p50, peer_p50 = min(lat_ours), min(lat_peer)
    stats = [db.search_with_stats(q, k=K)["stats"]["timings"] for q in queries[:200]]
    graph = statistics.median(s["dense_us"] for s in stats)
    core = statistics.median(s["total_us"] for s in stats)
    print(f"  (b) Database.search p50 {ours_p50 * 1e6:.0f} us, hnswlib knn_query p50 {peer_p50 * 1e6:.0f} us: "
          f"ratio {ours_p50 / peer_p50:.2f}; recall@10 {recall(ours_found, expected):.3f} vs "
          f"{recall(peer_found, expected):.3f}")
    print(f"      inside the engine (median): graph walk {graph:.0f} us, whole search {core:.0f} us; "
          f"beyond the graph from Python: {ours_p50 * 1e6 - graph:.0f} us")
    db.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--ef", type=int, default=80)
    parser.add_argument("--threads", type=int, default=2)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--build-into", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.build_into:
        build(args, args.build_into)
        return
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        child = [a for a in sys.argv[1:]]
        subprocess.run([sys.executable, os.path.abspath(__file__), *child, "--build-into", tmp], check=True)
        measure(args, tmp)


if __name__ == "__main__":
    main()
