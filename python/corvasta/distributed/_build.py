"""Building a sharded collection from a Ray Dataset."""

from __future__ import annotations

import os
from typing import Any, Dict, List, Optional, Sequence

import ray

from corvasta import Store
from corvasta.distributed._collection import MANIFEST, ShardedCollection
from corvasta.distributed._routing import shards_of


def _python_value(value: Any) -> Any:
    import numpy as np

    if isinstance(value, np.ndarray):
        return value.tolist()
    if isinstance(value, np.generic) and not isinstance(value, (np.bool_, np.integer, np.floating)):
        return value.item()  # NumPy strings and bytes; bool, int and float scalars are metadata as they are
    return value


def _route_batch(batch: Dict[str, Any], *, actors: List[Any], num_shards: int, id_column: str, vector_column: str,
                 namespace_column: Optional[str], namespace: Optional[str], metadata_columns: Sequence[str],
                 limit_rows: int, options: Dict[str, Any]) -> Dict[str, Any]:
    """Send each row of one block to its shard's actor, which keeps it for one bulk ingest."""
    import numpy as np

    ids = [str(i) if not isinstance(i, str) else i for i in batch[id_column].tolist()]
    vectors = batch[vector_column]
    if vectors.dtype == object:  # a column of lists or of 1-D arrays
        vectors = np.stack([np.asarray(v, dtype=np.float32) for v in vectors])
    if vectors.ndim != 2:
        raise ValueError(f"column {vector_column!r}: expected one vector per row, got an array of shape "
                         f"{vectors.shape}")
    vectors = np.ascontiguousarray(vectors, dtype=np.float32)
    namespaces = batch[namespace_column].tolist() if namespace_column else [namespace] * len(ids)
    groups: Dict[Any, List[int]] = {}
    for row, (ns, id) in enumerate(zip(namespaces, ids)):
        ns = ns if ns is not None else ""
        groups.setdefault((ns, shards_of([id], ns, num_shards, id_column)[0]), []).append(row)
    refs = []
    for (ns, shard), rows in groups.items():
        metadata = None
        if metadata_columns:
            metadata = [{c: _python_value(batch[c][r]) for c in metadata_columns} for r in rows]
        take = np.asarray(rows, dtype=np.int64)
        refs.append(actors[shard].stage.remote([ids[r] for r in rows], vectors[take], metadata, ns, limit_rows,
                                               options))
    ray.get(refs)
    return {"rows": np.asarray([len(ids)], dtype=np.int64)}


def write_corvasta(dataset: Any, target: Any, *, num_shards: Optional[int] = None, dimension: Optional[int] = None,
                   metric: Optional[str] = None, id_column: str = "id", vector_column: str = "vector",
                   namespace_column: Optional[str] = None, namespace: Optional[str] = None,
                   metadata_columns: Optional[Sequence[str]] = None, batch_size: int = 10000,
                   stage_rows: int = 2_000_000, close: bool = False, **options: Any) -> ShardedCollection:
    """Write a Ray Dataset into a sharded collection; return the collection (open).

    ``dataset`` holds one record per row: ``id_column`` (str, or anything ``str()`` makes one),
    ``vector_column`` (a tensor column, or lists of numbers), optionally ``namespace_column``
    (else every row goes to ``namespace``), and metadata: ``metadata_columns``, by default
    every other column. ``target`` is an open ``ShardedCollection``, or the directory (or a
    ``corvasta.Store``) of one, created with ``num_shards`` shards of ``dimension`` (default:
    the dataset's vector length) and ``metric`` when it does not exist.

    Ray Data reads the blocks in parallel; each block's rows are sent straight to their
    shards' actors, which keep them until every block is read and then run one
    ``bulk_ingest_array`` per namespace, all shards at once (a shard holding more than
    ``stage_rows`` rows ingests them early, to bound its memory). ``batch_size`` and
    ``options`` (the index configuration arguments) are those of ``bulk_ingest_array``.
    ``close=True`` closes the collection when done (its snapshots written).
    """
    if isinstance(target, ShardedCollection):
        collection = target
    else:
        root = target.root if isinstance(target, Store) else os.fspath(target)
        if os.path.exists(os.path.join(root, MANIFEST)):
            collection = ShardedCollection.open(root)
        else:
            if num_shards is None:
                raise ValueError(f"num_shards: required to create the sharded collection at {root!r}")
            if dimension is None:
                first = dataset.take(1)
                if not first:
                    raise ValueError("dimension: required when the dataset is empty")
                dimension = len(first[0][vector_column])
            collection = ShardedCollection.create(root, num_shards, dimension, metric=metric)
    columns = dataset.columns()
    for name, column in (("id_column", id_column), ("vector_column", vector_column),
                         ("namespace_column", namespace_column)):
        if column is not None and columns is not None and column not in columns:
            raise ValueError(f"{name}: the dataset has no column {column!r} (its columns: {columns})")
    if metadata_columns is None:
        metadata_columns = [c for c in columns or () if c not in (id_column, vector_column, namespace_column)]
    options = dict(options, batch_size=batch_size)
    routed = dataset.map_batches(
        _route_batch, batch_format="numpy",
        fn_kwargs=dict(actors=collection.actors, num_shards=collection.num_shards, id_column=id_column,
                       vector_column=vector_column, namespace_column=namespace_column, namespace=namespace,
                       metadata_columns=list(metadata_columns), limit_rows=stage_rows, options=options))
    routed.sum("rows")
    results, errors, failed = collection._gather(lambda s: collection.actors[s].commit_staged.remote(options),
                                                 range(collection.num_shards), False)
    collection._raise_batch("write_corvasta", results, errors, failed, None, False)
    if close:
        collection.close()
    return collection
