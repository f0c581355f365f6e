"""Approximate search through the database, beside hnswlib in the same process.

- One query through Database.search (k = 10) against hnswlib's knn_query at the same recall.
- Opening the database after a clean close (graphs loaded from their dumps) against opening
  it with the dumps gone (graphs rebuilt).

Run: make bench-ann   (HNSW-level build/QPS/memory figures: make bench-hnsw)
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import corvasta


def clustered(n, queries, dim, clusters, seed):
    """Gaussian clusters (centres from N(0, 1), spread 0.3 to 0.6); queries from the same
    clusters as the data."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 1.0, size=(clusters, dim)).astype(np.float32)
    scales = rng.uniform(0.3, 0.6, size=clusters).astype(np.float32)

    def draw(count):
        which = rng.integers(0, clusters, size=count)
        noise = rng.normal(0.0, 1.0, size=(count, dim)).astype(np.float32)
        return np.ascontiguousarray(centres[which] + noise * scales[which, None], dtype=np.float32)

    return draw(n), draw(queries)


def truth(data, queries, k, metric):
    if metric == "cosine":
        d = data / np.linalg.norm(data, axis=1, keepdims=True)
        scores = (queries / np.linalg.norm(queries, axis=1, keepdims=True)) @ d.T
    else:
        scores = -((queries ** 2).sum(1)[:, None] - 2 * queries @ data.T + (data ** 2).sum(1)[None, :])
    return np.argsort(-scores, axis=1)[:, :k]


def recall(found, expected):
    return np.mean([len(set(f) & set(e)) / len(e) for f, e in zip(found, expected)])


def ours(db, queries, k):
    found, times = [], []
    for q in queries:
        start = time.perf_counter()
        hits = db.search(q, k=k)
        times.append(time.perf_counter() - start)
        found.append([int(h["id"]) for h in hits])
    return found, statistics.median(times)


def peer_curve(index, queries, k, efs):
    curve = []
    for ef in efs:
        index.set_ef(ef)
        found, times = [], []
        for q in queries:
            start = time.perf_counter()
            labels, _ = index.knn_query(q, k=k)
            times.append(time.perf_counter() - start)
            found.append(labels[0].tolist())
        curve.append((ef, found, statistics.median(times)))
    return curve


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=100_000)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--queries", type=int, default=500)
    parser.add_argument("--metric", default="cosine", choices=["cosine", "euclidean"])
    args = parser.parse_args()
    import hnswlib

    data, queries = clustered(args.n, args.queries, args.dim, 100, 0)
    k = 10
    expected = truth(data, queries, k, args.metric)

    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        path = os.path.join(tmp, "ann.vdb")
        db = corvasta.open(path, dimension=args.dim, metric=args.metric)
        start = time.perf_counter()
        db.insert_many([{"id": str(i), "vector": data[i]} for i in range(args.n)])
        build = time.perf_counter() - start
        db.close()

        start = time.perf_counter()
        db = corvasta.open(path)
        reload = time.perf_counter() - start
        assert db.search_with_stats(queries[0], k=k)["stats"]["ann_loaded_from_disk"]
        found, latency = ours(db, queries, k)
        our_recall = recall(found, expected)
        db.close()

        for name in os.listdir(tmp):
            if ".ann" in name:
                os.remove(os.path.join(tmp, name))
        start = time.perf_counter()
        db = corvasta.open(path, read_only=True)
        rebuild = time.perf_counter() - start
        db.close()

    index = hnswlib.Index(space="cosine" if args.metric == "cosine" else "l2", dim=args.dim)
    index.init_index(max_elements=args.n, ef_construction=200, M=16)
    index.set_num_threads(os.cpu_count() or 2)
    index.add_items(data)
    index.set_num_threads(1)
    curve = peer_curve(index, queries, k, [10, 20, 30, 40, 60, 80, 100, 150, 200, 300])
    peer = next(((ef, lat, recall(f, expected)) for ef, f, lat in curve if recall(f, expected) >= our_recall),
                (curve[-1][0], curve[-1][2], recall(curve[-1][1], expected)))

    print(f"{args.n} x {args.dim} ({args.metric}); insert_many with index build and save: {build:.1f} s")
    print(f"Database.search, k={k}, default settings: recall@10 {our_recall:.3f}, "
          f"{latency * 1e6:.0f} us/query (median, from Python)")
    print(f"hnswlib knn_query at ef={peer[0]} (recall {peer[2]:.3f}): {peer[1] * 1e6:.0f} us/query; "
          f"ratio {latency / peer[1]:.2f}")
    print(f"open after a clean close (graphs from their dumps): {reload:.2f} s; with the dumps gone "
          f"(graphs rebuilt): {rebuild:.2f} s; {rebuild / reload:.0f}x faster")


if __name__ == "__main__":
    main()
