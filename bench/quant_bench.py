"""Dense quantization against the exact scan and against FAISS, side by side in one process.

1. Scalar (8-bit) and binary quantization, 200,000 x 384 clustered vectors (euclidean), k = 10,
   default rescore multiplier (10): a search with quantized pre-selection against the exact
   scan over the vector arena, and recall@10 against NumPy's exact answer. The exact scan is
   a search truncated to dim - 1 components (a truncated search always scans every record;
   one component fewer changes its cost by 1/dim). "Code search" is the pre-selection alone
   (the search's dense timer), against FAISS IndexScalarQuantizer (QT_8bit) and
   IndexBinaryFlat (sign bits) asked for the same number of candidates.
2. Product quantization, 100,000 x 128, m = 16, 256 centroids, 20 iterations: enabling (the
   training, then the encoding) against FAISS ProductQuantizer.train with the same settings;
   code search against IndexPQ search; recall@10 after rescoring; code memory.
3. Enabling scalar quantization and a batch write that retrains, at 200,000 x 384: time and
   peak memory (the rise of the peak resident size over the resident size before each).

Run: make bench-quant   (or .venv/bin/python bench/quant_bench.py; --quick for small sizes)
"""

import argparse
import os
import resource
import statistics
import tempfile
import time

import numpy as np

import corvasta

try:
    import faiss
except ImportError:  # the comparison columns are left out
    faiss = None


def clustered(rng, n, dim, clusters=1000, spread=0.35):
    centers = rng.standard_normal((clusters, dim), dtype=np.float32)
    points = centers[rng.integers(0, clusters, n)] + spread * rng.standard_normal((n, dim), dtype=np.float32)
    return points.astype(np.float32)


def median_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return 1000 * statistics.median(times)


def exact_top(data, queries, k):
    out = []
    for q in queries:
        d = ((data - q) ** 2).sum(axis=1)
        top = np.argpartition(d, k)[:k]
        out.append(set(top[np.argsort(d[top])].tolist()))
    return out


def recall(db, queries, truth, k):
    hits = 0
    for q, t in zip(queries, truth):
        got = {int(r["id"]) for r in db.search(q.tolist(), k=k)}
        hits += len(got & t)
    return hits / (k * len(queries))


def reset_peak():
    # Linux: writing 5 to clear_refs resets the peak resident size (VmHWM) to the current one.
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
    except OSError:
        pass


def rss_mb(field):
    try:
        with open("/proc/self/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024


def open_loaded(tmp, name, data):
    db = corvasta.open(os.path.join(tmp, name), dimension=data.shape[1], metric="euclidean")
    db.set_wal_sync_mode("on_flush")
    # The graphs are not what is measured: a cheap build keeps the set-up short.
    db.bulk_ingest_array([str(i) for i in range(len(data))], data, m=4, ef_construction=8)
    db.prepare_for_scan()
    return db


def dense_us(db, q, k):
    return db.search_with_stats(q.tolist(), k=k)["stats"]["timings"]["dense_us"] / 1000


def scalar_and_binary(args, rng):
    data = clustered(rng, args.n, args.dim)
    queries = data[rng.integers(0, args.n, args.queries)] + 0.1 * rng.standard_normal(
        (args.queries, args.dim), dtype=np.float32)
    truth = exact_top(data, queries, args.k)
    wanted = args.k * 10
    print(f"== scalar and binary: {args.n:,} x {args.dim}, k={args.k}, {args.queries} queries ==")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        db = open_loaded(tmp, "sq.vdb", data)
        exact = median_ms(lambda: [db.search(q.tolist(), k=args.k, truncate_dim=args.dim - 1) for q in queries],
                          3) / len(queries)
        print(f"exact scan (arena)           {exact:8.3f} ms/query")
        for method in ("scalar", "binary"):
            start = time.perf_counter()
            db.enable_quantization(method)
            enabled = time.perf_counter() - start
            search = median_ms(lambda: [db.search(q.tolist(), k=args.k) for q in queries], 3) / len(queries)
            code = statistics.median(dense_us(db, q, args.k) for q in queries)
            r = recall(db, queries, truth, args.k)
            print(f"{method:7s} enable {enabled:6.2f} s; search {search:7.3f} ms/query "
                  f"({exact / search:5.1f}x faster than the exact scan), recall@{args.k} {r:.3f}; "
                  f"code search {code:7.3f} ms")
            if faiss is None:
                continue
            if method == "scalar":
                index = faiss.IndexScalarQuantizer(args.dim, faiss.ScalarQuantizer.QT_8bit, faiss.METRIC_L2)
                index.train(data)
                index.add(data)
                fq = queries
            else:
                index = faiss.IndexBinaryFlat(args.dim)
                index.add(np.packbits(data > 0, axis=1, bitorder="little"))
                fq = np.packbits(queries > 0, axis=1, bitorder="little")
            peer = median_ms(lambda: [index.search(fq[i:i + 1], wanted) for i in range(len(fq))], 3) / len(fq)
            print(f"        FAISS {'IndexScalarQuantizer QT_8bit' if method == 'scalar' else 'IndexBinaryFlat'} "
                  f"{peer:7.3f} ms/query; ours / FAISS = {code / peer:4.2f}")
        db.disable_quantization()

        # Enabling and a retraining batch write: time and peak memory above the resident size
        # before each.
        reset_peak()
        before = rss_mb("VmRSS")
        start = time.perf_counter()
        db.enable_quantization("scalar")
        enabled = time.perf_counter() - start
        enable_peak = rss_mb("VmHWM") - before
        extra = [{"id": f"x{i}", "vector": v} for i, v in enumerate(clustered(rng, 1000, args.dim))]
        reset_peak()
        before = rss_mb("VmRSS")
        start = time.perf_counter()
        db.insert_many(extra)
        batch = time.perf_counter() - start
        batch_peak = rss_mb("VmHWM") - before
        codes_mb = args.n * args.dim / 2**20
        print(f"enable scalar at {args.n:,}: {enabled:.2f} s, peak +{enable_peak:.0f} MB (codes {codes_mb:.0f} MB); "
              f"insert_many of 1,000 (appends to the graph, retrains): {batch:.2f} s, peak +{batch_peak:.0f} MB")
        db.close()


def product(args, rng):
    n, dim, m = args.pq_n, 128, 16
    data = clustered(rng, n, dim)
    queries = data[rng.integers(0, n, args.queries)] + 0.1 * rng.standard_normal((args.queries, dim), dtype=np.float32)
    truth = exact_top(data, queries, args.k)
    print(f"== product: {n:,} x {dim}, m={m}, 256 centroids, 20 iterations ==")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        db = open_loaded(tmp, "pq.vdb", data)
        start = time.perf_counter()
        db.enable_quantization("pq", num_sub_vectors=m, num_centroids=256, training_iterations=20)
        ours = time.perf_counter() - start
        code = statistics.median(dense_us(db, q, args.k) for q in queries)
        r = recall(db, queries, truth, args.k)
        print(f"ours: train+encode {ours:6.2f} s; code search {code:7.3f} ms; recall@{args.k} {r:.3f}; "
              f"codes {n * m / 2**20:.1f} MiB ({m} bytes per vector)")
        if faiss is not None:
            pq = faiss.ProductQuantizer(dim, m, 8)
            pq.cp.niter = 20
            start = time.perf_counter()
            pq.train(data)
            peer = time.perf_counter() - start
            print(f"FAISS ProductQuantizer.train {peer:6.2f} s; ours / FAISS = {ours / peer:4.2f}")
            index = faiss.IndexPQ(dim, m, 8)
            index.pq.cp.niter = 20
            index.train(data)
            index.add(data)
            wanted = args.k * 10
            peer = median_ms(lambda: [index.search(queries[i:i + 1], wanted) for i in range(len(queries))], 3) / len(
                queries)
            print(f"FAISS IndexPQ search {peer:7.3f} ms/query; ours / FAISS = {code / peer:4.2f}")
        db.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=200_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--pq-n", type=int, default=100_000)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--quick", action="store_true", help="small sizes, to check the script")
    args = parser.parse_args()
    if args.quick:
        args.n, args.pq_n, args.queries = 5_000, 5_000, 10
    if faiss is None:
        print("faiss is not installed (pip install -r bench/requirements.txt): no comparison columns")
    print(f"threads: FAISS {faiss.omp_get_max_threads() if faiss else '-'}; ours: the shared pool ({os.cpu_count()})")
    rng = np.random.default_rng(0)
    scalar_and_binary(args, rng)
    product(args, rng)


if __name__ == "__main__":
    main()
