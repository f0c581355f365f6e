"""Our HNSW graph beside hnswlib, in one process, on the same data.

For each space (cosine, euclidean) it reports:
  * build time with parallel insertion on the same number of threads,
  * single-thread recall@10 versus queries per second over a range of ef values, and the
    queries per second of each at recall 0.95 (interpolated on the curve),
  * graph memory per vector (resident-memory growth while the index is built; ours also
    reports its own count of heap bytes),
  * for our graph: dump time, reload time and the rebuild / reload ratio.

Run it with `make bench-hnsw` (HNSW_BENCH_ARGS="--n 20000" for a quick run).
"""
from __future__ import annotations

import argparse
import ctypes
import gc
import json
import math
import os
import shutil
import tempfile
import time

import numpy as np

import hnswlib
import _corvasta_hnsw_bench as ours

EF_VALUES = [10, 12, 14, 16, 20, 24, 32, 40, 48, 64, 96, 128, 192, 256]
TARGET_RECALL = 0.95


def clustered_data(n: int, queries: int, dim: int, clusters: int, seed: int):
    """Gaussian clusters: centres drawn from N(0, 1) per component, points spread around
    their centre with a per-cluster standard deviation between 0.3 and 0.6. Queries come
    from the same distribution."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0.0, 1.0, size=(clusters, dim)).astype(np.float32)
    scales = rng.uniform(0.3, 0.6, size=clusters).astype(np.float32)

    def draw(count: int) -> np.ndarray:
        which = rng.integers(0, clusters, size=count)
        noise = rng.normal(0.0, 1.0, size=(count, dim)).astype(np.float32)
        return np.ascontiguousarray(centres[which] + noise * scales[which, None], dtype=np.float32)

    return draw(n), draw(queries)


def ground_truth(space: str, data: np.ndarray, queries: np.ndarray, k: int) -> np.ndarray:
    if space == "cosine":
        d = data / np.linalg.norm(data, axis=1, keepdims=True)
        q = queries / np.linalg.norm(queries, axis=1, keepdims=True)
        scores = -(q @ d.T)
    else:
        scores = (queries**2).sum(1)[:, None] - 2.0 * (queries @ data.T) + (data**2).sum(1)[None, :]
    idx = np.argpartition(scores, k, axis=1)[:, :k]
    part = np.take_along_axis(scores, idx, axis=1)
    order = np.argsort(part, axis=1)
    return np.take_along_axis(idx, order, axis=1)


def recall(found: np.ndarray, truth: np.ndarray) -> float:
    k = truth.shape[1]
    hits = sum(len(set(f[:k].tolist()) & set(t.tolist())) for f, t in zip(found, truth))
    return hits / truth.size


def rss_bytes() -> int:
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


_libc = ctypes.CDLL("libc.so.6")


def settle() -> int:
    """Frees what can be freed and returns the resident set size."""
    gc.collect()
    _libc.malloc_trim(0)
    return rss_bytes()


def qps_at(curve: list[tuple[int, float, float]], target: float) -> float | None:
    """Queries per second at `target` recall, interpolated (log-linear) between the two points
    of the curve around it; None when the curve never reaches the target."""
    pts = sorted((r, q) for _, r, q in curve)
    for (r0, q0), (r1, q1) in zip(pts, pts[1:]):
        if r0 <= target <= r1:
            if r1 == r0:
                return max(q0, q1)
            t = (target - r0) / (r1 - r0)
            return math.exp(math.log(q0) + t * (math.log(q1) - math.log(q0)))
    if pts and pts[0][0] >= target:
        return pts[0][1]
    return None


def timed_queries(search, queries: np.ndarray, repeats: int) -> tuple[np.ndarray, float]:
    best = float("inf")
    found = None
    for _ in range(repeats):
        t0 = time.perf_counter()
        found = search(queries)
        best = min(best, time.perf_counter() - t0)
    return found, len(queries) / best


def bench_space(space: str, data, queries, args, tmpdir: str) -> dict:
    n, dim = data.shape
    truth = ground_truth(space, data, queries, args.k)
    out: dict = {"space": space}

    space_name = "cosine" if space == "cosine" else "l2"
    idx = peer = None
    ours_builds, peer_builds = [], []
    # Builds alternate between the two libraries; the fastest of each counts. Memory is the
    # resident-set growth of the first build of each.
    for rep in range(args.build_repeats):
        idx = None
        base = settle()
        t0 = time.perf_counter()
        idx = ours.Index.create(space_name, args.m, args.ef_construction, n)
        idx.add(data, args.threads)
        ours_builds.append(time.perf_counter() - t0)
        if rep == 0:
            out["ours_rss_per_vector"] = (rss_bytes() - base) / n
            out["ours_heap_per_vector"] = idx.memory_bytes() / n

        peer = None
        base = settle()
        t0 = time.perf_counter()
        peer = hnswlib.Index(space=space_name, dim=dim)
        peer.init_index(max_elements=n, ef_construction=args.ef_construction, M=args.m, random_seed=100)
        peer.add_items(data, np.arange(n), num_threads=args.threads)
        peer_builds.append(time.perf_counter() - t0)
        if rep == 0:
            out["peer_rss_per_vector"] = (rss_bytes() - base) / n
    out["ours_build_s"] = min(ours_builds)
    out["peer_build_s"] = min(peer_builds)
    out["ours_builds_s"] = ours_builds
    out["peer_builds_s"] = peer_builds

    # Single-thread queries, the two libraries alternating per ef.
    peer.set_num_threads(1)
    ours_curve, peer_curve = [], []
    for ef in EF_VALUES:
        found, qps = timed_queries(lambda q: idx.search(q, args.k, ef), queries, args.repeats)
        ours_curve.append((ef, recall(found, truth), qps))
        peer.set_ef(ef)
        found, qps = timed_queries(lambda q: peer.knn_query(q, k=args.k, num_threads=1)[0], queries,
                                   args.repeats)
        peer_curve.append((ef, recall(found, truth), qps))
    out["ours_curve"] = ours_curve
    out["peer_curve"] = peer_curve
    del peer

    # Dump and reload of ours.
    t0 = time.perf_counter()
    idx.dump(tmpdir, "bench")
    out["ours_dump_s"] = time.perf_counter() - t0
    size = os.path.getsize(os.path.join(tmpdir, "bench.hnsw.graph")) + os.path.getsize(
        os.path.join(tmpdir, "bench.hnsw.data"))
    out["dump_mib"] = size / 2**20
    loads = []
    for _ in range(3):
        loaded = None
        settle()
        t0 = time.perf_counter()
        loaded = ours.Index.load(tmpdir, "bench", space_name)
        loads.append(time.perf_counter() - t0)
    out["ours_load_s"] = min(loads)
    same = np.array_equal(loaded.search(queries, args.k, 64), idx.search(queries, args.k, 64))
    out["reload_answers_identical"] = bool(same)
    del loaded, idx
    settle()

    out["ours_qps_at_target"] = qps_at(out["ours_curve"], TARGET_RECALL)
    out["peer_qps_at_target"] = qps_at(out["peer_curve"], TARGET_RECALL)
    return out


def report(r: dict, args) -> None:
    print(f"\n=== {r['space']} ===")
    print(f"build ({args.threads} threads, best of {args.build_repeats}): ours {r['ours_build_s']:.2f} s, "
          f"hnswlib {r['peer_build_s']:.2f} s, ratio {r['ours_build_s'] / r['peer_build_s']:.3f} "
          f"(all runs: ours {', '.join(f'{t:.2f}' for t in r['ours_builds_s'])}; "
          f"hnswlib {', '.join(f'{t:.2f}' for t in r['peer_builds_s'])})")
    print(f"{'ef':>5} {'ours recall':>12} {'ours QPS':>10} {'hnswlib recall':>15} {'hnswlib QPS':>12}")
    for (ef, r0, q0), (_, r1, q1) in zip(r["ours_curve"], r["peer_curve"]):
        print(f"{ef:>5} {r0:>12.4f} {q0:>10.0f} {r1:>15.4f} {q1:>12.0f}")
    a, b = r["ours_qps_at_target"], r["peer_qps_at_target"]
    if a and b:
        print(f"QPS at recall {TARGET_RECALL}: ours {a:.0f}, hnswlib {b:.0f}, ratio {a / b:.3f}")
    else:
        print(f"QPS at recall {TARGET_RECALL}: ours {a}, hnswlib {b} (curve did not reach the target)")
    print(f"memory per vector (RSS growth): ours {r['ours_rss_per_vector']:.0f} B, hnswlib "
          f"{r['peer_rss_per_vector']:.0f} B, ratio {r['ours_rss_per_vector'] / r['peer_rss_per_vector']:.3f}; "
          f"ours by its own count {r['ours_heap_per_vector']:.0f} B")
    print(f"dump {r['ours_dump_s']:.2f} s ({r['dump_mib']:.0f} MiB), reload (best of 3) {r['ours_load_s']:.3f} s, "
          f"rebuild / reload = {r['ours_build_s'] / r['ours_load_s']:.1f}x, "
          f"reloaded graph answers identically: {r['reload_answers_identical']}")


def main() -> None:
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--n", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=128)
    ap.add_argument("--clusters", type=int, default=100)
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--k", type=int, default=10)
    ap.add_argument("--m", type=int, default=16)
    ap.add_argument("--ef-construction", type=int, default=200)
    ap.add_argument("--threads", type=int, default=2)
    ap.add_argument("--repeats", type=int, default=3, help="query passes per ef; the best counts")
    ap.add_argument("--build-repeats", type=int, default=2, help="builds per library; the fastest counts")
    ap.add_argument("--spaces", default="cosine,l2")
    ap.add_argument("--json", help="also write the figures to this file")
    args = ap.parse_args()

    print(f"HNSW benchmark: n={args.n} dim={args.dim} clusters={args.clusters} queries={args.queries} "
          f"m={args.m} ef_construction={args.ef_construction} build threads={args.threads}, "
          f"machine threads={os.cpu_count()}")
    data, queries = clustered_data(args.n, args.queries, args.dim, args.clusters, seed=42)
    results = []
    tmpdir = tempfile.mkdtemp(prefix="corvasta-hnsw-bench-")
    try:
        for space in args.spaces.split(","):
            r = bench_space(space, data, queries, args, tmpdir)
            report(r, args)
            results.append(r)
    finally:
        shutil.rmtree(tmpdir, ignore_errors=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(results, f, indent=2)


if __name__ == "__main__":
    main()
