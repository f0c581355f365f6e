"""Filtered search through the database beside hnswlib with a Python filter callable.

The same clustered float32 data (Gaussian clusters, cosine) goes, in one process, into a
Database (bulk_ingest_array, m = 16, ef_construction = 200) and into an hnswlib.Index (same M
and ef_construction). Every record carries {"cat": i % 10, "year": 1990 + i % 35,
"tenant": i % 1000}. Queries come from the same clusters as the data; k = 10; one query at a
time from Python, after a warm-up pass; p50 and p90 latency; recall@10 against an exact
filtered NumPy brute force.

- unfiltered: Database.search at ef_search 80 (and at its default) against knn_query at ef 80;
- filtered, each without and with a numeric payload index on its field (created and dropped
  between cases): 40% {"year": {"$gte": 2011}}, 10% {"cat": 3}, 1% {"tenant": {"$gte": 100,
  "$lt": 110}}, 0.1% {"tenant": 7}; ours at the default ef_search and at 80, hnswlib with
  knn_query(..., filter=callable) (the callable reads a precomputed NumPy boolean mask) at the
  smallest ef of a sweep that reaches recall@10 >= 0.95;
- for ours, what search_with_stats reports per case (used_ann, exact_fallback, the candidate
  counts, and plan when the database reports one);
- memory, each in a fresh process: VmRSS/VmHWM after opening the database read-only against
  the raw vectors plus hnswlib's index size, and the peak (VmHWM) during bulk_ingest_array.

Run: make bench-filtered                          (100,000 x 384)
     make bench-filtered FILTERED_BENCH_ARGS="--n 1000000 --dim 128"
     make bench-filtered FILTERED_BENCH_ARGS="--quick"          (20,000 x 64, under a minute)
     FILTERED_BENCH_ARGS="--json out.json --seed 3 --queries 500" for machine-readable figures.
BENCH_DIR chooses where the temporary database goes (default: the current directory).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from collections import Counter

import numpy as np

K = 10
OUR_EF = 80
TARGET_RECALL = 0.95
PEER_EFS = [10, 20, 40, 80, 120, 200, 300, 400, 600, 800, 1200, 1600, 2400, 3200, 5000]

# name (a key of masks()), the field that gets a payload index, the filter; 40%, 10%, 1%, 0.1%
CASES = [
    ("year>=2011", "year", {"year": {"$gte": 2011}}),
    ("cat=3", "cat", {"cat": 3}),
    ("tenant in [100,110)", "tenant", {"tenant": {"$gte": 100, "$lt": 110}}),
    ("tenant=7", "tenant", {"tenant": 7}),
]


def metadata_columns(n):
    i = np.arange(n)
    return {"cat": i % 10, "year": 1990 + i % 35, "tenant": i % 1000}


def masks(n):
    cols = metadata_columns(n)
    return {
        "year>=2011": cols["year"] >= 2011,
        "cat=3": cols["cat"] == 3,
        "tenant in [100,110)": (cols["tenant"] >= 100) & (cols["tenant"] < 110),
        "tenant=7": cols["tenant"] == 7,
    }


def metadata(n):
    return [{"cat": i % 10, "year": 1990 + i % 35, "tenant": i % 1000} for i in range(n)]


def clustered(n, queries, dim, clusters, seed):
    """Gaussian clusters (centres from N(0, 1), spread 0.3 to 0.6 per cluster), drawn in
    chunks so that no float64 copy of the whole matrix exists; the queries come from the same
    clusters out of their own stream, so the data does not depend on the number of queries."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim), dtype=np.float32)
    scales = rng.uniform(0.3, 0.6, size=clusters).astype(np.float32)

    def draw(gen, count):
        out = np.empty((count, dim), dtype=np.float32)
        for start in range(0, count, 65536):
            stop = min(count, start + 65536)
            which = gen.integers(0, clusters, size=stop - start)
            out[start:stop] = gen.standard_normal((stop - start, dim), dtype=np.float32)
            out[start:stop] *= scales[which, None]
            out[start:stop] += centres[which]
        return out

    return draw(rng, n), draw(np.random.default_rng(seed + 1_000_003), queries)


def exact_filtered(data, queries, filters, k):
    """Top-k ids per query for every filter (None = no filter), by exact cosine."""
    norms = np.linalg.norm(data, axis=1)
    qn = queries / np.linalg.norm(queries, axis=1, keepdims=True)
    out = {name: [] for name in filters}
    for start in range(0, len(queries), 32):
        scores = (qn[start:start + 32] @ data.T) / norms[None, :]
        for name, mask in filters.items():
            s = scores if mask is None else np.where(mask[None, :], scores, -np.inf)
            top = np.argpartition(-s, k, axis=1)[:, :k]
            order = np.argsort(-np.take_along_axis(s, top, axis=1), axis=1)
            out[name].extend(np.take_along_axis(top, order, axis=1).tolist())
    return out


def recall(found, expected):
    return float(np.mean([len(set(f) & set(e)) / len(e) for f, e in zip(found, expected)]))


def timed(fn, queries, warm):
    for q in queries[:warm]:
        fn(q)
    found, times = [], []
    for q in queries:
        start = time.perf_counter()
        ids = fn(q)
        times.append(time.perf_counter() - start)
        found.append(ids)
    us = np.array(times) * 1e6
    return found, float(np.percentile(us, 50)), float(np.percentile(us, 90))


def stats_summary(db, queries, flt):
    """What search_with_stats says over the queries: boolean stats as the fraction of queries
    where they hold, counts as their median, strings (a plan) by frequency."""
    seen = {}
    for q in queries:
        stats = db.search_with_stats(q, k=K, filter=flt)["stats"]
        for key, value in stats.items():
            if key != "timings":
                seen.setdefault(key, []).append(value)
    summary = {}
    for key, values in seen.items():
        if all(isinstance(v, bool) for v in values):
            summary[key] = sum(values) / len(values)
        elif all(isinstance(v, (int, float)) for v in values):
            summary[key] = float(np.median(values))
        else:
            summary[key] = dict(Counter(str(v) for v in values).most_common())
    return summary


def plan_text(summary):
    parts = []
    if "plan" in summary:
        parts.append("plan " + ", ".join(f"{p} x{c}" for p, c in summary["plan"].items()))  # by frequency
    parts.append(f"ann {summary.get('used_ann', 0):.0%}")
    parts.append(f"fallback {summary.get('exact_fallback', 0):.0%}")
    if "considered_count" in summary:
        parts.append(f"considered {summary['considered_count']:.0f}")
    return ", ".join(parts)


def ours_fn(db, flt):
    def run(q):
        return [int(h["id"]) for h in db.search(q, k=K, filter=flt)]
    return run


def peer_fn(index, mask):
    if mask is None:
        def run(q):
            return index.knn_query(q, k=K)[0][0].tolist()
    else:
        def allowed(label):
            return mask[label]

        def run(q):
            return index.knn_query(q, k=K, filter=allowed)[0][0].tolist()
    return run


def peer_at_target(index, mask, queries, expected, warm, budget):
    """The smallest ef of the sweep whose recall@10 reaches the target (the sweep runs on the
    first 100 queries; the chosen ef is then timed on all of them)."""
    probe = queries[:100]
    sweep = []
    started = time.perf_counter()
    chosen = PEER_EFS[-1]
    for ef in PEER_EFS:
        index.set_ef(ef)
        found, p50, _ = timed(peer_fn(index, mask), probe, 0)
        r = recall(found, expected[:len(probe)])
        sweep.append({"ef": ef, "recall": r, "p50_us": p50})
        if r >= TARGET_RECALL or time.perf_counter() - started > budget:
            chosen = ef
            break
    index.set_ef(chosen)
    found, p50, p90 = timed(peer_fn(index, mask), queries, warm)
    return {"ef": chosen, "p50_us": p50, "p90_us": p90, "recall": recall(found, expected), "sweep": sweep}


def ours_at_target(db, flt, queries, expected, warm):
    """As peer_at_target, for ours: the smallest ef_search of the sweep reaching the target."""
    probe = queries[:100]
    chosen = PEER_EFS[-1]
    for ef in PEER_EFS:
        db.set_ef_search(ef)
        found, _, _ = timed(ours_fn(db, flt), probe, 0)
        if recall(found, expected[:len(probe)]) >= TARGET_RECALL:
            chosen = ef
            break
    db.set_ef_search(chosen)
    found, p50, p90 = timed(ours_fn(db, flt), queries, warm)
    return chosen, p50, p90, recall(found, expected)


# --- the memory children ----------------------------------------------------------------------

def status_kb():
    out = {}
    with open("/proc/self/status") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("VmRSS", "VmHWM"):
                out[key] = int(rest.split()[0])
    return out


def reset_peak():
    """Resets VmHWM to the current VmRSS (Linux 4.0+); False when the kernel refuses."""
    try:
        with open("/proc/self/clear_refs", "w") as f:
            f.write("5")
        return True
    except OSError:
        return False


def child_open(args):
    import corvasta

    before = status_kb()
    reset_peak()
    start = time.perf_counter()
    db = corvasta.open(args.path, read_only=True)
    seconds = time.perf_counter() - start
    opened = status_kb()
    q = np.ones(args.dim, dtype=np.float32)
    stats = db.search_with_stats(q, k=K)["stats"]
    searched = status_kb()
    db.close()
    return {"before_kb": before, "opened_kb": opened, "after_search_kb": searched, "open_seconds": seconds,
            "ann_loaded_from_disk": stats.get("ann_loaded_from_disk")}


def child_ingest(args):
    import corvasta

    data, _ = clustered(args.n, 1, args.dim, args.clusters, args.seed)
    ids = [str(i) for i in range(args.n)]
    meta = metadata(args.n)
    db = corvasta.open(args.path, dimension=args.dim, metric="cosine")
    before = status_kb()
    was_reset = reset_peak()
    start = time.perf_counter()
    db.bulk_ingest_array(ids, data, metadata=meta, m=16, ef_construction=200)
    seconds = time.perf_counter() - start
    after = status_kb()
    db.close()
    return {"before_kb": before, "after_kb": after, "after_close_kb": status_kb(), "peak_reset": was_reset,
            "seconds": seconds}


def run_child(kind, args, path):
    cmd = [sys.executable, os.path.abspath(__file__), "--child", kind, "--path", path, "--n", str(args.n),
           "--dim", str(args.dim), "--clusters", str(args.clusters), "--seed", str(args.seed)]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True).stdout
    return json.loads(out.strip().splitlines()[-1])


# --- the run ------------------------------------------------------------------------------------

def row(case, selectivity, index_state, engine, ef, p50, p90, rec, ref_p50=None, plan=None):
    return {"case": case, "selectivity": selectivity, "payload_index": index_state, "engine": engine, "ef": ef,
            "p50_us": p50, "p90_us": p90, "recall": rec, "ratio_p50": (p50 / ref_p50) if ref_p50 else None,
            "stats": plan}


def print_table(rows):
    head = f"{'case':<20} {'sel':>5} {'pidx':>4} {'engine':<8} {'ef':>7} {'p50 us':>9} {'p90 us':>9} " \
           f"{'recall':>6} {'ours/hnsw':>9}  ours: stats"
    print(head)
    print("-" * len(head))
    last = None
    for r in rows:
        if last is not None and r["case"] != last:
            print()
        last = r["case"]
        ratio = f"{r['ratio_p50']:.2f}" if r["ratio_p50"] is not None else ""
        stats = plan_text(r["stats"]) if r["stats"] else ""
        print(f"{r['case']:<20} {r['selectivity']:>5} {r['payload_index']:>4} {r['engine']:<8} {str(r['ef']):>7} "
              f"{r['p50_us']:>9.0f} {r['p90_us']:>9.0f} {r['recall']:>6.3f} {ratio:>9}  {stats}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--n", type=int, default=100_000, help="records (default 100000)")
    parser.add_argument("--dim", type=int, default=384, help="dimension (default 384)")
    parser.add_argument("--quick", action="store_true", help="20,000 x 64, 200 queries")
    parser.add_argument("--queries", type=int, default=300, help="queries per case (default 300)")
    parser.add_argument("--clusters", type=int, default=1000)
    parser.add_argument("--seed", type=int, default=0)
    parser.add_argument("--threads", type=int, default=os.cpu_count() or 2, help="hnswlib build threads")
    parser.add_argument("--peer-budget", type=float, default=120.0,
                        help="seconds the hnswlib ef sweep of one filter may take before it stops")
    parser.add_argument("--no-memory", action="store_true", help="skip the two memory subprocesses")
    parser.add_argument("--json", default=None, metavar="FILE", help="write every figure to FILE")
    parser.add_argument("--child", default=None, help=argparse.SUPPRESS)
    parser.add_argument("--path", default=None, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        print(json.dumps({"open": child_open, "ingest": child_ingest}[args.child](args)))
        return
    if args.quick:
        args.n, args.dim, args.queries = 20_000, 64, 200
    if args.queries < 1 or args.n < 10_000:
        parser.error(f"--n must be at least 10000 (got {args.n}) and --queries at least 1 (got {args.queries})")

    import corvasta
    import hnswlib

    warm = min(50, args.queries)
    data, queries = clustered(args.n, args.queries, args.dim, args.clusters, args.seed)
    filters = masks(args.n)
    start = time.perf_counter()
    expected = exact_filtered(data, queries, {None: None, **filters}, K)
    truth_seconds = time.perf_counter() - start
    print(f"{args.n} x {args.dim} float32, {args.clusters} clusters, cosine, k={K}, {args.queries} queries, "
          f"seed {args.seed}; exact filtered truth in {truth_seconds:.1f} s")

    result = {"n": args.n, "dim": args.dim, "queries": args.queries, "clusters": args.clusters, "seed": args.seed,
              "k": K, "rows": [], "create_index_seconds": {}}
    rows = result["rows"]
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        path = os.path.join(tmp, "filtered.vdb")
        ids = [str(i) for i in range(args.n)]
        meta = metadata(args.n)
        db = corvasta.open(path, dimension=args.dim, metric="cosine")
        start = time.perf_counter()
        db.bulk_ingest_array(ids, data, metadata=meta, m=16, ef_construction=200)
        ours_build = time.perf_counter() - start
        del ids, meta

        index = hnswlib.Index(space="cosine", dim=args.dim)
        index.init_index(max_elements=args.n, ef_construction=200, M=16)
        index.set_num_threads(args.threads)
        start = time.perf_counter()
        index.add_items(data)
        peer_build = time.perf_counter() - start
        index.set_num_threads(1)
        peer_bytes = index.index_file_size()
        result["build_seconds"] = {"ours_bulk_ingest_array": ours_build, "hnswlib_add_items": peer_build}
        print(f"build: bulk_ingest_array {ours_build:.1f} s; hnswlib add_items ({args.threads} threads) "
              f"{peer_build:.1f} s")

        stat_keys = sorted(db.search_with_stats(queries[0], k=K)["stats"])
        result["stats_keys"] = stat_keys
        print(f"search_with_stats keys: {', '.join(stat_keys)}" + ("" if "plan" in stat_keys else " (no plan key)"))
        print()

        # unfiltered
        index.set_ef(OUR_EF)
        found, p50, p90 = timed(peer_fn(index, None), queries, warm)
        peer = row("unfiltered", "100%", "-", "hnswlib", OUR_EF, p50, p90, recall(found, expected[None]))
        for ef in (OUR_EF, None):
            db.set_ef_search(ef)
            found, p50, p90 = timed(ours_fn(db, None), queries, warm)
            rows.append(row("unfiltered", "100%", "-", "ours", ef or "default", p50, p90, recall(found, expected[None]),
                            peer["p50_us"], stats_summary(db, queries, None)))
        rows.append(peer)

        # filtered
        for name, field, flt in CASES:
            mask = filters[name]
            label = f"{mask.mean() * 100:.3g}%"  # as measured on these records
            peer = peer_at_target(index, mask, queries, expected[name], warm, args.peer_budget)
            peer_row = row(name, label, "-", "hnswlib", peer["ef"], peer["p50_us"], peer["p90_us"], peer["recall"])
            peer_row["sweep"] = peer["sweep"]
            for indexed in (False, True):
                for f in [f for f, _ in db.list_indexes()]:
                    db.drop_index(f)
                if indexed:
                    start = time.perf_counter()
                    db.create_index(field, "numeric")
                    result["create_index_seconds"][name] = time.perf_counter() - start
                for ef in (None, OUR_EF):
                    db.set_ef_search(ef)
                    found, p50, p90 = timed(ours_fn(db, flt), queries, warm)
                    rows.append(row(name, label, "yes" if indexed else "no", "ours", ef or "default", p50, p90,
                                    recall(found, expected[name]), peer["p50_us"], stats_summary(db, queries, flt)))
                # At the same recall bar as the peer: the smallest ef of the sweep that reaches it.
                ef, p50, p90, rec = ours_at_target(db, flt, queries, expected[name], warm)
                rows.append(row(name, label, "yes" if indexed else "no", "ours", f"{ef} (sweep)", p50, p90, rec,
                                peer["p50_us"], stats_summary(db, queries, flt)))
            rows.append(peer_row)
        for f in [f for f, _ in db.list_indexes()]:
            db.drop_index(f)
        db.set_ef_search(None)
        print_table(rows)
        print("create_index(field, \"numeric\"): " + ", ".join(
            f"{name} {seconds * 1e3:.0f} ms" for name, seconds in result["create_index_seconds"].items()))
        db.close()

        if not args.no_memory:
            raw = args.n * args.dim * 4
            opened = run_child("open", args, path)
            ingest = run_child("ingest", args, os.path.join(tmp, "ingest.vdb"))
            grow = (opened["opened_kb"]["VmRSS"] - opened["before_kb"]["VmRSS"]) * 1024
            searched = (opened["after_search_kb"]["VmRSS"] - opened["before_kb"]["VmRSS"]) * 1024
            peak = (ingest["after_kb"]["VmHWM"] - ingest["before_kb"]["VmRSS"]) * 1024
            mb = 2 ** 20
            print()
            print(f"open read-only in a fresh process ({opened['open_seconds']:.2f} s, graphs loaded from disk: "
                  f"{opened['ann_loaded_from_disk']}): VmRSS +{grow / mb:.0f} MB after open, "
                  f"+{searched / mb:.0f} MB after one search "
                  f"(VmRSS {opened['after_search_kb']['VmRSS'] / 1024:.0f} MB, "
                  f"VmHWM {opened['after_search_kb']['VmHWM'] / 1024:.0f} MB)")
            print(f"  raw vectors {raw / mb:.0f} MB + hnswlib index {peer_bytes / mb:.0f} MB (holds its own copy of "
                  f"the vectors) = {(raw + peer_bytes) / mb:.0f} MB; ours/(raw + hnswlib) "
                  f"{searched / (raw + peer_bytes):.2f}, ours/hnswlib {searched / peer_bytes:.2f}")
            print(f"bulk_ingest_array in a fresh process ({ingest['seconds']:.1f} s): peak VmHWM "
                  f"{ingest['after_kb']['VmHWM'] / 1024:.0f} MB, +{peak / mb:.0f} MB over the "
                  f"{ingest['before_kb']['VmRSS'] / 1024:.0f} MB held before the call (data, ids, metadata)"
                  + ("" if ingest["peak_reset"] else "; VmHWM could not be reset, so it may predate the call")
                  + f"; {peak / (raw + peer_bytes):.2f} x (raw + hnswlib)")
            result["memory"] = {"raw_vector_bytes": raw, "hnswlib_index_bytes": peer_bytes, "open": opened,
                                "ingest": ingest, "open_growth_bytes": searched, "ingest_peak_growth_bytes": peak}

    if args.json:
        with open(args.json, "w") as f:
            json.dump(result, f, indent=1)
        print(f"figures written to {args.json}")


if __name__ == "__main__":
    main()
