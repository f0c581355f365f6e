"""The Ray actor that serves one shard: an open database handle and the calls made on it."""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence, Tuple, cast

import ray

import corvasta
from corvasta._types import Record, SearchResult, SparseStatistics

# Writes run one at a time and in the order they arrive; reads run beside them and beside each
# other (a Database may be shared by threads, and searches release the interpreter lock).
CONCURRENCY_GROUPS = {"write": 1, "read": 4}


@ray.remote(concurrency_groups=CONCURRENCY_GROUPS)  # type: ignore[call-overload]
class ShardActor:
    """One shard's database, opened (and recovered from its log) when the actor starts.

    Ray starts the actor again on the same files after its process dies; the database's open
    replays what the log holds, so every acknowledged write is there again.
    """

    def __init__(self, index: int, path: str, dimension: int, metric: Optional[str],
                 lock_timeout: Optional[float]) -> None:
        self.index = index
        self.path = path
        directory = os.path.dirname(path)
        if directory:
            os.makedirs(directory, exist_ok=True)
        self.db = corvasta.open(path, dimension=dimension, metric=metric, lock_timeout=lock_timeout)
        self.staged: Dict[str, List[Tuple[List[str], Any, Optional[List[Any]]]]] = {}
        self.staged_rows = 0

    # --- reads -----------------------------------------------------------------------------

    @ray.method(concurrency_group="read")
    def ping(self) -> Tuple[int, int]:
        return self.index, os.getpid()

    @ray.method(concurrency_group="read")
    def describe(self) -> Dict[str, Any]:
        return {"index": self.index, "path": self.path, "records": len(self.db), "pid": os.getpid(),
                "node_id": ray.get_runtime_context().get_node_id()}

    @ray.method(concurrency_group="read")
    def size(self) -> int:
        return len(self.db)

    @ray.method(concurrency_group="read")
    def get(self, id: str, namespace: Optional[str]) -> Optional[Record]:
        return self.db.get(id, namespace)

    @ray.method(concurrency_group="read")
    def count(self, namespace: Optional[str], filter: Optional[Dict[str, Any]]) -> int:
        return self.db.count(namespace=namespace, filter=filter)

    @ray.method(concurrency_group="read")
    def namespaces(self) -> List[str]:
        return self.db.namespaces()

    @ray.method(concurrency_group="read")
    def sparse_statistics(self, terms: List[str]) -> SparseStatistics:
        return self.db.sparse_statistics(terms)

    def _exact_fetch_k(self, fetch_k: int, k: int) -> int:
        # A pool at least as large as the records searched: the graph's candidates are then
        # every point, or too few and the engine falls back to an exact scan.
        return max(fetch_k, k, len(self.db))

    @ray.method(concurrency_group="read")
    def search(self, kwargs: Dict[str, Any], exact: bool, with_vectors: bool) -> List[Dict[str, Any]]:
        if exact and kwargs.get("k", 10) != 0:
            kwargs = dict(kwargs, fetch_k=self._exact_fetch_k(kwargs.get("fetch_k", 0), kwargs.get("k", 10)))
        # With the vectors, the results carry two more keys for the merge: plain dicts.
        results = cast(List[Dict[str, Any]], self.db.search(**kwargs))
        if with_vectors:
            name = kwargs.get("vector_name")
            for r in results:
                rec = self.db.get(r["id"], r["namespace"])
                if rec is None:  # deleted between the search and this read
                    r["_vector"], r["_sparse"] = None, {}
                    continue
                r["_vector"] = rec["vector"] if name is None else (rec["vectors"] or {}).get(name)
                r["_sparse"] = rec["sparse"] or {}
        return results

    @ray.method(concurrency_group="read")
    def search_batch(self, queries: Any, kwargs: Dict[str, Any], exact: bool) -> List[List[SearchResult]]:
        if exact and kwargs.get("k", 10) != 0:
            kwargs = dict(kwargs, fetch_k=self._exact_fetch_k(kwargs.get("fetch_k", 0), kwargs.get("k", 10)))
        return self.db.search_batch(queries, **kwargs)

    # --- writes ----------------------------------------------------------------------------

    @ray.method(concurrency_group="write")
    def call(self, method: str, args: Tuple[Any, ...], kwargs: Dict[str, Any]) -> Any:
        """One write method of the database (insert, upsert, delete, ..., flush)."""
        return getattr(self.db, method)(*args, **kwargs)

    @ray.method(concurrency_group="write")
    def apply_transaction(self, operations: List[Tuple[str, Tuple[Any, ...], Dict[str, Any]]]) -> None:
        txn = self.db.transaction()
        try:
            for method, args, kwargs in operations:
                getattr(txn, method)(*args, **kwargs)
            txn.commit()
        finally:
            txn.rollback()  # does nothing after the commit

    @ray.method(concurrency_group="write")
    def bulk_ingest_array(self, ids: List[str], vectors: Any, metadata: Optional[List[Any]],
                          namespace: Optional[str], options: Dict[str, Any]) -> int:
        return self.db.bulk_ingest_array(ids, vectors, metadata, namespace, **options)

    @ray.method(concurrency_group="write")
    def stage(self, ids: List[str], vectors: Any, metadata: Optional[List[Any]], namespace: str,
              limit_rows: int, options: Dict[str, Any]) -> int:
        """Keep rows for one ``bulk_ingest_array`` at ``commit_staged``; ingest early past ``limit_rows``."""
        self.staged.setdefault(namespace, []).append((ids, vectors, metadata))
        self.staged_rows += len(ids)
        if self.staged_rows >= limit_rows:
            return self._ingest_staged(options)
        return 0

    @ray.method(concurrency_group="write")
    def commit_staged(self, options: Dict[str, Any]) -> int:
        return self._ingest_staged(options)

    def _ingest_staged(self, options: Dict[str, Any]) -> int:
        import numpy as np

        written = 0
        staged, self.staged, self.staged_rows = self.staged, {}, 0
        for namespace, parts in staged.items():
            ids = [i for p in parts for i in p[0]]
            vectors = np.ascontiguousarray(np.concatenate([p[1] for p in parts]), dtype=np.float32)
            metadata = None
            if any(p[2] is not None for p in parts):
                metadata = [m for p in parts for m in (p[2] if p[2] is not None else [{}] * len(p[0]))]
            written += self.db.bulk_ingest_array(ids, vectors, metadata, namespace, **options)
        return written

    @ray.method(concurrency_group="write")
    def close(self) -> None:
        self.db.close()
