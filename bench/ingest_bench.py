"""Bulk ingestion from NumPy beside hnswlib, open time, and the arena scan beside NumPy.

Each measurement runs in a fresh process so that its peak memory is its own:
- ingest: Database.bulk_ingest_array end to end (log, apply, HNSW build, sidecars) against
  hnswlib's add_items alone, same data, m = 16, ef_construction = 200, same threads;
- memory: peak resident memory of the ingest against the raw vectors plus the graph;
- open: corvasta.open after a clean close against reading the database's files into memory;
- scan: an exact scan over the vector arena against NumPy brute force on the same data.

Run: make bench-ingest   (INGEST_BENCH_ARGS="--n 200000 --dim 384" for the second size)
"""

import argparse
import json
import os
import resource
import subprocess
import sys
import tempfile
import time

import numpy as np


def data(n, dim, seed=0):
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 1.0, size=(100, dim)).astype(np.float32)
    which = rng.integers(0, 100, size=n)
    out = centres[which]
    out += rng.normal(0.0, 0.5, size=(n, dim)).astype(np.float32)
    return out


def rss_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1]) / 1024
    return 0.0


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def child_ours(args):
    import corvasta

    x = data(args.n, args.dim)
    ids = [f"id{i}" for i in range(args.n)]
    meta = [{"n": i, "tag": f"t{i % 10}"} for i in range(args.n)]
    before = rss_mb()
    db = corvasta.open(os.path.join(args.dir, "bench.vdb"), dimension=args.dim)
    start = time.perf_counter()
    db.bulk_ingest_array(ids, x, metadata=meta)
    elapsed = time.perf_counter() - start
    peak = peak_mb()
    db.close()
    return {"seconds": elapsed, "peak_growth_mb": peak - before}


def child_peer(args):
    import hnswlib

    x = data(args.n, args.dim)
    before = rss_mb()
    index = hnswlib.Index(space="cosine", dim=args.dim)
    index.init_index(max_elements=args.n, ef_construction=200, M=16)
    index.set_num_threads(args.threads)
    start = time.perf_counter()
    index.add_items(x)
    elapsed = time.perf_counter() - start
    return {"seconds": elapsed, "graph_mb": rss_mb() - before}


def child_open(args):
    import corvasta

    path = os.path.join(args.dir, "bench.vdb")
    names = [os.path.join(args.dir, f) for f in os.listdir(args.dir) if f.startswith("bench.vdb")]
    os.sync()  # the ingest's files reach the disk first, so no write-back runs during either timing
    start = time.perf_counter()
    total = 0
    for name in names:
        with open(name, "rb") as f:
            total += len(f.read())
    read = time.perf_counter() - start
    start = time.perf_counter()
    db = corvasta.open(path)
    opened = time.perf_counter() - start
    loaded = db.search_with_stats(np.ones(args.dim, np.float32), k=1)["stats"]["ann_loaded_from_disk"]
    db.close()
    return {"read_seconds": read, "bytes": total, "open_seconds": opened, "loaded": loaded}


def child_scan(args):
    import corvasta

    x = data(args.n, args.dim)
    db = corvasta.open(os.path.join(args.dir, "bench.vdb"))
    db.prepare_for_scan()
    q = data(1, args.dim, seed=9)[0]
    t = args.dim - 1  # a truncated request always scans exactly
    view = x[:, :t]
    norms = np.linalg.norm(view, axis=1)

    def numpy_search():
        scores = view @ q[:t] / (norms * np.linalg.norm(q[:t]))
        top = np.argpartition(-scores, 10)[:10]
        return top[np.argsort(-scores[top])]

    def ours():
        return db.search(q[:t], k=10, truncate_dim=t)

    assert [int(r["id"][2:]) for r in ours()] == numpy_search().tolist()
    best = lambda f: min((lambda s: (f(), time.perf_counter() - s)[1])(time.perf_counter()) for _ in range(7))
    result = {"ours_seconds": best(ours), "numpy_seconds": best(numpy_search)}
    db.close()
    return result


def run_child(kind, args):
    cmd = [sys.executable, __file__, "--child", kind, "--n", str(args.n), "--dim", str(args.dim),
           "--dir", args.dir, "--threads", str(args.threads)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=1_000_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 2)
    parser.add_argument("--dir", default=None)
    parser.add_argument("--child", default=None)
    args = parser.parse_args()
    if args.child:
        fn = {"ours": child_ours, "peer": child_peer, "open": child_open, "scan": child_scan}[args.child]
        print(json.dumps(fn(args)))
        return
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        args.dir = tmp
        ours = run_child("ours", args)
        peer = run_child("peer", args)
        opened = run_child("open", args)
        scan = run_child("scan", args)
    raw_mb = args.n * args.dim * 4 / 2**20
    print(f"{args.n} x {args.dim}, {args.threads} threads")
    print(f"bulk_ingest_array end to end: {ours['seconds']:.1f} s; hnswlib add_items: {peer['seconds']:.1f} s; "
          f"ratio {ours['seconds'] / peer['seconds']:.2f}")
    budget = 2 * (raw_mb + peer["graph_mb"])
    print(f"peak memory growth of the ingest: {ours['peak_growth_mb']:.0f} MB; raw vectors {raw_mb:.0f} MB, "
          f"hnswlib graph {peer['graph_mb']:.0f} MB; ratio to (raw + graph) "
          f"{ours['peak_growth_mb'] / (raw_mb + peer['graph_mb']):.2f} (budget 2.0 = {budget:.0f} MB)")
    print(f"open after a clean close: {opened['open_seconds']:.2f} s (graphs loaded: {opened['loaded']}); "
          f"reading its {opened['bytes'] / 2**20:.0f} MB of files: {opened['read_seconds']:.2f} s; ratio "
          f"{opened['open_seconds'] / opened['read_seconds']:.2f}; {ours['seconds'] / opened['open_seconds']:.0f}x "
          f"faster than the ingest")
    print(f"exact scan over the arena (k=10, {args.dim - 1} of {args.dim} components): "
          f"{scan['ours_seconds'] * 1e3:.1f} ms; NumPy {scan['numpy_seconds'] * 1e3:.1f} ms; ratio "
          f"{scan['ours_seconds'] / scan['numpy_seconds']:.2f}")


if __name__ == "__main__":
    main()
