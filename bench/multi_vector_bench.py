"""Multi-vector (MaxSim) search against NumPy, and two-bit pre-selection against exact MaxSim.

10,000 documents of 32 clustered token vectors (128 components, dot product), queries of 32
tokens (a document's tokens, perturbed), k = 10, on two kinds of clustered tokens:
- "topics": each document is about one of 100 topics and draws its tokens around 8 token
  centres of that topic (documents cluster, as text about a subject does);
- "shared": every document draws its tokens around any of 256 token centres shared by all
  documents (no document clusters; the hard case for the two-bit codes, whose integer products
  favour tokens with large components).
For each:
- exact MaxSim (search_multi_vector without quantization) against a NumPy baseline over the
  same tokens held in one contiguous array: one matrix product of the query tokens with all
  document tokens, the maximum over each document's tokens, the sum over query tokens, then
  the top k;
- with two-bit quantization of the space (rescore multiplier 4, the default, and 16): speed-up
  over exact MaxSim and recall@10 against it.

Run: make bench-multi-vector   (or .venv/bin/python bench/multi_vector_bench.py; --quick)
"""

import argparse
import os
import statistics
import tempfile
import time

import numpy as np

import corvasta


def median_ms(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return 1000 * statistics.median(times)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--docs", type=int, default=10_000)
    parser.add_argument("--tokens", type=int, default=32)
    parser.add_argument("--dim", type=int, default=128)
    parser.add_argument("--query-tokens", type=int, default=32)
    parser.add_argument("--queries", type=int, default=20)
    parser.add_argument("--k", type=int, default=10)
    parser.add_argument("--quick", action="store_true", help="small sizes, to check the script")
    args = parser.parse_args()
    if args.quick:
        args.docs, args.queries = 1000, 5
    for dataset in ("topics", "shared"):
        run(args, dataset)


def make_tokens(args, rng, dataset):
    centers = rng.standard_normal((256, args.dim), dtype=np.float32)
    if dataset == "topics":
        topic_centers = rng.integers(0, 256, (100, 8))
        topic = rng.integers(0, 100, args.docs)
        picks = topic_centers[topic][np.arange(args.docs)[:, None], rng.integers(0, 8, (args.docs, args.tokens))]
    else:
        picks = rng.integers(0, 256, (args.docs, args.tokens))
    tokens = centers[picks] + 0.5 * rng.standard_normal((args.docs, args.tokens, args.dim), dtype=np.float32)
    return tokens.astype(np.float32)


def run(args, dataset):
    rng = np.random.default_rng(0)
    tokens = make_tokens(args, rng, dataset)
    picks = rng.integers(0, args.docs, args.queries)
    queries = [tokens[p][rng.integers(0, args.tokens, args.query_tokens)]
               + 0.3 * rng.standard_normal((args.query_tokens, args.dim), dtype=np.float32) for p in picks]
    flat = np.ascontiguousarray(tokens.reshape(-1, args.dim))

    def numpy_top(q):
        sims = (q @ flat.T).reshape(len(q), args.docs, args.tokens)
        scores = sims.max(axis=2).sum(axis=0)
        top = np.argpartition(-scores, args.k)[:args.k]
        return top[np.argsort(-scores[top])]

    print(f"== MaxSim, {dataset}: {args.docs:,} docs x {args.tokens} tokens x {args.dim}, {args.query_tokens} "
          f"query tokens, k={args.k} ==")
    with tempfile.TemporaryDirectory(dir=os.environ.get("BENCH_DIR", ".")) as tmp:
        db = corvasta.open(os.path.join(tmp, "mv.vdb"), dimension=2, metric="dotproduct")
        db.set_wal_sync_mode("on_flush")
        for start in range(0, args.docs, 500):
            db.upsert_many([{"id": str(i), "vector": [1.0, 0.0], "multi_vectors": {"col": tokens[i].tolist()}}
                            for i in range(start, min(start + 500, args.docs))])
        qs = [q.tolist() for q in queries]
        exact = [[int(r["id"]) for r in db.search_multi_vector("col", q, k=args.k)] for q in qs]
        agree = sum(len(set(e) & set(numpy_top(q).tolist())) for e, q in zip(exact, queries))
        print(f"exact answers agree with NumPy: {agree / (args.k * len(qs)):.3f}")
        base = median_ms(lambda: [numpy_top(q) for q in queries], 3) / len(queries)
        ours = median_ms(lambda: [db.search_multi_vector("col", q, k=args.k) for q in qs], 3) / len(qs)
        print(f"NumPy baseline {base:8.2f} ms/query; exact MaxSim {ours:8.2f} ms/query; ours / NumPy = "
              f"{ours / base:4.2f}")
        for multiplier in (4, 16):  # the default, and a wider pre-selection
            start = time.perf_counter()
            db.enable_multi_vector_quantization("col", rescore_multiplier=multiplier)
            enabled = time.perf_counter() - start
            quant = median_ms(lambda: [db.search_multi_vector("col", q, k=args.k) for q in qs], 3) / len(qs)
            hits = sum(len({int(r["id"]) for r in db.search_multi_vector("col", q, k=args.k)} & set(e))
                       for q, e in zip(qs, exact))
            print(f"two-bit, rescore_multiplier {multiplier:2d}: enable {enabled:.2f} s; search {quant:8.2f} ms/query, "
                  f"{ours / quant:5.1f}x faster than exact MaxSim; recall@{args.k} {hits / (args.k * len(qs)):.3f}")
        db.close()


if __name__ == "__main__":
    main()
