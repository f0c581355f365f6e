"""Loading a million vectors from a NumPy matrix with ``bulk_ingest_array``, then searching.

Makes clustered random float32 vectors (the shape real embeddings have: groups of similar
items), loads them in one call with a progress line on stderr, closes and reopens the
database (the HNSW graphs are saved, not rebuilt), and measures searches: their latency and
their recall against an exact NumPy search over the same matrix.

    python examples/numpy_bulk_load.py                       # 1,000,000 x 128: about 7 GB of memory
    python examples/numpy_bulk_load.py --n 20000 --dim 384
    python examples/numpy_bulk_load.py --n 200000 --chunk-size 50000 --db /tmp/vectors.vdb

``bulk_ingest_array`` takes the matrix without a per-row Python object and without holding
the interpreter lock: it writes the log in batches, syncs once and builds the HNSW graph once,
in parallel. Loading in chunks (``--chunk-size``) makes one call per chunk, each extending
the same graph, and takes about as long; it lets a program report progress where
``bulk_ingest_array`` has no ``progress`` callback, and bound the memory of the ids and
metadata it makes at a time.
"""

import argparse
import inspect
import os
import shutil
import sys
import tempfile
import time

import numpy as np

import corvasta


def parse_args():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--n", type=int, default=1_000_000, help="number of vectors (default 1,000,000)")
    parser.add_argument("--dim", type=int, default=128, help="dimension (default 128)")
    parser.add_argument("--clusters", type=int, default=100, help="number of clusters (default 100)")
    parser.add_argument("--batch-size", type=int, default=10_000, help="records per log batch (default 10,000)")
    parser.add_argument("--chunk-size", type=int, default=None,
                        help="load in chunks of this many rows, one bulk_ingest_array call each "
                             "(default: one call, with its progress callback where available)")
    parser.add_argument("--queries", type=int, default=50, help="number of search queries (default 50)")
    parser.add_argument("-k", type=int, default=10, help="results per search (default 10)")
    parser.add_argument("--seed", type=int, default=0, help="random seed (default 0)")
    parser.add_argument("--db", help="database file to create and keep (default: a temporary one, removed at the end)")
    args = parser.parse_args()
    for name in ("n", "dim", "clusters", "batch_size", "queries", "k"):
        if getattr(args, name) < 1:
            parser.error(f"--{name.replace('_', '-')} must be at least 1, got {getattr(args, name)}")
    if args.chunk_size is not None and args.chunk_size < 1:
        parser.error(f"--chunk-size must be at least 1, got {args.chunk_size}")
    return args


def clustered_vectors(n, dim, clusters, seed):
    """``n`` float32 rows around ``clusters`` random centres, made in slices so that no float64
    copy of the whole matrix is ever held. Returns the matrix and each row's cluster."""
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((clusters, dim)).astype(np.float32)
    labels = rng.integers(0, clusters, size=n)
    out = np.empty((n, dim), dtype=np.float32)
    step = 100_000
    for start in range(0, n, step):
        end = min(start + step, n)
        out[start:end] = centres[labels[start:end]]
        out[start:end] += rng.standard_normal((end - start, dim), dtype=np.float32) * 0.5
    return out, labels


class Progress:
    """A progress line on stderr: rewritten in place on a terminal, one line per tenth otherwise."""

    def __init__(self, label):
        self.label = label
        self.started = time.perf_counter()
        self.tty = sys.stderr.isatty()
        self.shown_tenths = -1
        self.finished = False

    def __call__(self, done, total):
        elapsed = time.perf_counter() - self.started
        if done >= total and self.finished:
            # The ingest reports once more when the index build after the last batch is done.
            self._show(f"{self.label}: {total:,} rows logged, indexes built, {elapsed:.1f} s", True)
            return
        self.finished = done >= total
        tenths = done * 10 // max(total, 1)
        if not self.tty and tenths == self.shown_tenths and not self.finished:
            return
        self.shown_tenths = tenths
        line = f"{self.label}: {done:,} / {total:,} rows ({100 * done // max(total, 1)}%), {elapsed:.1f} s"
        self._show(line, not self.tty)

    def _show(self, line, newline):
        if self.tty:
            sys.stderr.write("\r\033[K" + line + ("\n" if newline else ""))
        else:
            sys.stderr.write(line + "\n")
        sys.stderr.flush()

    def close(self):
        if self.tty:
            sys.stderr.write("\n")
            sys.stderr.flush()


def ingest(db, ids, vectors, metadata, batch_size, chunk_size):
    """Load every row, reporting progress; returns the number of records written."""
    progress = Progress("ingest")
    # Newer versions of bulk_ingest_array call progress(done, total) after each log batch and
    # once after the index build; with older ones, or when asked to, load chunk by chunk.
    if chunk_size is None and "progress" in inspect.signature(db.bulk_ingest_array).parameters:
        written = db.bulk_ingest_array(ids, vectors, metadata=metadata, batch_size=batch_size, progress=progress)
    else:
        n = len(ids)
        chunk = chunk_size or max(batch_size, -(-n // 10))
        # Appends go into the last graph segment until it holds segment_size_threshold points,
        # then start a new one. Raising it to n keeps one graph, as a single call builds: ten
        # segments of 100,000 build about twice as fast, but every search then visits all ten
        # (about 3-4 times slower at 1,000,000). The setting stays with the database.
        threshold = max(n, db.index_config()["segment_size_threshold"])
        written = 0
        for start in range(0, n, chunk):
            end = min(start + chunk, n)
            # A slice of rows of a C-contiguous matrix is C-contiguous itself: no copy here.
            written += db.bulk_ingest_array(ids[start:end], vectors[start:end], metadata=metadata[start:end],
                                            batch_size=batch_size, segment_size_threshold=threshold)
            progress(end, n)
    if progress.tty and not progress.finished:
        progress.close()
    return written


def exact_top_k(vectors, norms, queries, k):
    """The true cosine top ``k`` of each query, by NumPy brute force."""
    scores = vectors @ (queries / np.linalg.norm(queries, axis=1, keepdims=True)).T
    scores /= norms[:, None]
    top = np.argpartition(-scores, k, axis=0)[:k].T
    return [set(row.tolist()) for row in top]


def main():
    args = parse_args()
    started = time.perf_counter()
    vectors, labels = clustered_vectors(args.n, args.dim, args.clusters, args.seed)
    print(f"generated {args.n:,} x {args.dim} float32 vectors in {args.clusters} clusters "
          f"({vectors.nbytes / 2**20:,.0f} MiB) in {time.perf_counter() - started:.1f} s")
    ids = [f"v{i}" for i in range(args.n)]
    metadata = [{"cluster": int(c)} for c in labels]

    workdir = None if args.db else tempfile.mkdtemp(prefix="corvasta-bulk-")
    path = args.db or os.path.join(workdir, "vectors.vdb")
    try:
        db = corvasta.open(path, dimension=args.dim)
        try:
            started = time.perf_counter()
            written = ingest(db, ids, vectors, metadata, args.batch_size, args.chunk_size)
            seconds = time.perf_counter() - started
            print(f"ingested {written:,} records in {seconds:.1f} s ({written / seconds:,.0f} records/s)")
            print(f"records in the database: {len(db)}")
            started = time.perf_counter()
        finally:
            db.close()
        print(f"close (snapshot, empty log, HNSW graphs saved): {time.perf_counter() - started:.1f} s")

        started = time.perf_counter()
        with corvasta.open(path, read_only=True) as db:
            opened = time.perf_counter() - started
            rng = np.random.default_rng(args.seed + 1)
            picks = rng.integers(0, args.n, size=args.queries)
            queries = vectors[picks] + rng.standard_normal((args.queries, args.dim), dtype=np.float32) * 0.25
            k = min(args.k, args.n)

            first = db.search_with_stats(queries[0], k=k)["stats"]
            print(f"open read-only: {opened:.2f} s (graphs loaded from disk: {first['ann_loaded_from_disk']})")
            latencies, found = [], []
            for query in queries:
                t0 = time.perf_counter()
                hits = db.search(query, k=k)
                latencies.append(time.perf_counter() - t0)
                found.append({int(hit["id"][1:]) for hit in hits})
            latencies.sort()
            truth = exact_top_k(vectors, np.linalg.norm(vectors, axis=1), queries, k)
            recall = sum(len(f & t) for f, t in zip(found, truth)) / (k * len(queries))
            print(f"search k={k}, {len(queries)} queries (approximate: {first['used_ann']}): "
                  f"median {latencies[len(latencies) // 2] * 1e3:.2f} ms, "
                  f"max {latencies[-1] * 1e3:.2f} ms; recall@{k} against exact NumPy search: {recall:.3f}")

            # A filter on the metadata written with the vectors: the query's own cluster only.
            cluster = int(labels[picks[0]])
            t0 = time.perf_counter()
            hits = db.search(queries[0], k=k, filter={"cluster": cluster})
            same = sum(1 for hit in hits if hit["metadata"]["cluster"] == cluster)
            print(f"filtered search (cluster {cluster}): {len(hits)} results, {same} in that cluster, "
                  f"{(time.perf_counter() - t0) * 1e3:.2f} ms")
    finally:
        if workdir:
            shutil.rmtree(workdir, ignore_errors=True)


if __name__ == "__main__":
    main()
