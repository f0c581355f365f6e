"""Many queries at once, and one query at a time, beside hnswlib in the same process.

For each dimension of --dims (100,000 clustered vectors each by default), both libraries get
the same graph parameters (M = 16, ef_construction = 200, cosine) and the same query beam:
(a) for every thread count of --threads: Database.search_batch of the queries against
    hnswlib's knn_query of the same queries with num_threads = that count (queries per
    second of each and their ratio), both pinned to as many CPUs;
(b) on one CPU: one Database.search per query against one knn_query per query (median
    latency, p50) and recall@10 of both against the exact answers, at --ef and at every beam
    width of --sweep. (The database walks its graph with a beam of at least the candidates it
    wants from it, 80 for k = 10; a narrower --ef is reported with the beam it then used.)
The graphs are built in a child process on every CPU; each thread count is measured in a
process of its own, pinned before the database opens, since the database's thread pool takes
one thread per CPU it may use. A summary of the ratios closes the run.

Run: make bench-search-batch   (options: SEARCH_BATCH_BENCH_ARGS="--n 20000 --dims 128")
"""

import argparse
import json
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
    """Child process: measures on --threads (one count) CPUs and prints one JSON line of figures."""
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
    out = {"dim": args.dim, "threads": args.threads, "cpus": cpus}

    # Every query is answered as search answers it.
    ours_batch = db.search_batch(queries, k=K)
    assert ours_batch[:50] == [db.search(q, k=K) for q in queries[:50]]
    index.knn_query(queries, k=K)
    ours, peer = [], []
    for _ in range(args.rounds):  # interleaved, so that both see the same machine
        ours.append(best_of(1, lambda: db.search_batch(queries, k=K)))
        peer.append(best_of(1, lambda: index.knn_query(queries, k=K)))
    n = len(queries)
    out["batch_qps"] = [n / t for t in ours]
    out["peer_batch_qps"] = [n / t for t in peer]

    if args.threads == 1:
        rows = []
        for ef in sorted({args.ef, *args.sweep}):
            db.set_ef_search(ef)
            index.set_ef(ef)
            ours_found = [[int(h["id"]) for h in hits] for hits in db.search_batch(queries, k=K)]
            peer_found = index.knn_query(queries, k=K)[0].tolist()
            lat_ours, lat_peer = [], []
            for _ in range(args.rounds):
                lat_ours.append(p50(queries, lambda q: db.search(q, k=K)))
                lat_peer.append(p50(queries, lambda q: index.knn_query(q, k=K)))
            full = [db.search_with_stats(q, k=K)["stats"] for q in queries[:200]]
            stats = [s["timings"] for s in full]
            rows.append({
                "ef": ef,
                # The database asks the graph for at least this many candidates and widens its
                # beam to as many: the beam it walks with.
                "beam": max(ef, max(s["ann_candidate_count"] for s in full)),
                "p50_us": [t * 1e6 for t in lat_ours],
                "peer_p50_us": [t * 1e6 for t in lat_peer],
                "recall": recall(ours_found, expected),
                "peer_recall": recall(peer_found, expected),
                "graph_us": statistics.median(s["dense_us"] for s in stats),
                "engine_us": statistics.median(s["total_us"] for s in stats),
            })
        out["single"] = rows
    db.close()
    print("RESULT " + json.dumps(out), flush=True)


def span(values, fmt="{:,.0f}"):
    lo, hi = min(values), max(values)
    return fmt.format(lo) if fmt.format(lo) == fmt.format(hi) else f"{fmt.format(lo)}-{fmt.format(hi)}"


def report(results, args):
    summary = []
    for dim in args.dims:
        print(f"\n=== {args.n:,} x {dim}, {args.queries} queries, cosine, M 16, ef_construction 200 ===")
        for r in (r for r in results if r["dim"] == dim):
            ours, peer = max(r["batch_qps"]), max(r["peer_batch_qps"])
            print(f"  (a) {r['threads']} thread(s), CPUs {r['cpus']}, ef {args.ef}: search_batch "
                  f"{span(r['batch_qps'])} queries/s, hnswlib knn_query (num_threads={r['threads']}) "
                  f"{span(r['peer_batch_qps'])} queries/s; best against best: ours / hnswlib {ours / peer:.2f}")
            summary.append(f"{dim}-d search_batch, {r['threads']} thread(s): throughput ours / hnswlib "
                           f"{ours / peer:.2f}")
            for row in r.get("single", []):
                o, p = min(row["p50_us"]), min(row["peer_p50_us"])
                beam = "" if row["beam"] == row["ef"] else f" (the database's beam: {row['beam']})"
                print(f"  (b) ef {row['ef']:>3}{beam}: Database.search p50 {span(row['p50_us'])} us, hnswlib knn_query p50 "
                      f"{span(row['peer_p50_us'])} us: ratio {o / p:.2f}; recall@10 {row['recall']:.3f} vs "
                      f"{row['peer_recall']:.3f}; in the engine: graph walk {row['graph_us']:.0f} us, whole "
                      f"search {row['engine_us']:.0f} us, beyond the graph from Python {o - row['graph_us']:.0f} us")
                if row["ef"] == args.ef:
                    summary.append(f"{dim}-d Database.search p50 at ef {args.ef}: ours / hnswlib {o / p:.2f} "
                                   f"(recall {row['recall']:.3f} vs {row['peer_recall']:.3f})")
    print("\nsummary (best of each side's rounds):")
    for line in summary:
        print("  " + line)


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dims", type=lambda s: [int(x) for x in s.split(",")], default=[128, 384])
    parser.add_argument("--queries", type=int, default=1000)
    parser.add_argument("--ef", type=int, default=80)
    parser.add_argument("--sweep", type=lambda s: [int(x) for x in s.split(",")], default=[120, 160, 240],
                        help="further beam widths of the one-query measurements (comma-separated)")
    parser.add_argument("--threads", type=lambda s: [int(x) for x in s.split(",")], default=[1, 2],
                        help="thread counts of the batch measurements (comma-separated)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--build-into", help=argparse.SUPPRESS)
    parser.add_argument("--measure-in", help=argparse.SUPPRESS)
    parser.add_argument("--dim", type=int, help=argparse.SUPPRESS)  # one dimension, in a child
    args = parser.parse_args()
    if args.build_into or args.measure_in:
        args.threads = args.threads[0]
        if args.build_into:
            build(args, args.build_into)
        else:
            measure(args, args.measure_in)
        return
    cpus = len(os.sched_getaffinity(0))
    if max(args.threads) > cpus:
        parser.error(f"--threads {max(args.threads)} is more than the {cpus} CPUs this process may use")
    common = [f"--n={args.n}", f"--queries={args.queries}", f"--ef={args.ef}", f"--rounds={args.rounds}",
              f"--seed={args.seed}", "--sweep=" + ",".join(map(str, args.sweep))]
    results = []
    for dim in args.dims:
        with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
            me = [sys.executable, os.path.abspath(__file__), *common, f"--dim={dim}"]
            subprocess.run([*me, "--threads=1", "--build-into", tmp], check=True)
            for threads in args.threads:
                run = subprocess.run([*me, f"--threads={threads}", "--measure-in", tmp], check=True,
                                     stdout=subprocess.PIPE, text=True)
                for line in run.stdout.splitlines():
                    if line.startswith("RESULT "):
                        results.append(json.loads(line[len("RESULT "):]))
                    else:
                        print(line)
    report(results, args)


if __name__ == "__main__":
    main()
