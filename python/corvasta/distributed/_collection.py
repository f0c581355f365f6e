"""ShardedCollection: records spread over N ordinary databases, each served by one Ray actor."""

from __future__ import annotations

import json
import os
import re
import tempfile
from typing import Any, Callable, Dict, Iterable, List, Mapping, Optional, Sequence, SupportsFloat, Tuple

import ray
import ray.exceptions as rex

import corvasta
from corvasta import CorvastaError
from corvasta._types import Filter, SparseStatistics, SparseWeights, Vector, Vectors
from corvasta.distributed._actor import ShardActor
from corvasta.distributed._merge import assign_ranks, merge_results, mmr_select
from corvasta.distributed._routing import HASH_SCHEME, shard_of

MANIFEST = "corvasta-shards.json"
_POSITION = re.compile(r"^(records|ids|metadata)\[(\d+)\]")


class ShardUnavailableError(CorvastaError):
    """A shard's actor died or did not answer in time (and the retries, if any, failed too)."""

    def __init__(self, message: str, shards: Sequence[int] = ()) -> None:
        super().__init__(message)
        self.shards = list(shards)


class SearchResults(list):
    """The merged results of a sharded search: a list of result dicts, best first.

    ``partial`` is True when some shards did not answer and ``allow_partial=True`` asked for
    the others' answer anyway; ``missing_shards`` lists them.
    """

    def __init__(self, results: Iterable[Dict[str, Any]] = (), missing_shards: Sequence[int] = ()) -> None:
        super().__init__(results)
        self.missing_shards = sorted(missing_shards)

    @property
    def partial(self) -> bool:
        return bool(self.missing_shards)


def _write_json(path: str, value: Any) -> None:
    directory = os.path.dirname(path) or "."
    fd, tmp = tempfile.mkstemp(prefix=".shards-", dir=directory)
    try:
        with os.fdopen(fd, "w") as f:
            json.dump(value, f, indent=2)
            f.flush()
            os.fsync(f.fileno())
        os.replace(tmp, path)
    except BaseException:
        if os.path.exists(tmp):
            os.unlink(tmp)
        raise


def _check_count(name: str, value: Any, least: int) -> int:
    if not isinstance(value, int) or isinstance(value, bool):
        raise TypeError(f"{name}: expected int, got {type(value).__name__}")
    if value < least:
        raise ValueError(f"{name}: expected an int >= {least}, got {value}")
    return value


class _Split:
    """A batch split per shard, remembering each entry's position in the caller's batch."""

    def __init__(self) -> None:
        self.items: Dict[int, List[Any]] = {}
        self.positions: Dict[int, List[int]] = {}

    def add(self, shard: int, position: int, item: Any) -> None:
        self.items.setdefault(shard, []).append(item)
        self.positions.setdefault(shard, []).append(position)


class ShardedCollection:
    """A collection spread over ``num_shards`` Corvasta databases, one Ray actor each.

    A record lives on the shard chosen by a stable hash of its (namespace, id)
    (``corvasta.distributed.shard_of``); writes and reads by key go to that shard, searches to
    every shard at once, and their answers are merged in the engine's order. Make one with
    ``create()``, open an existing one with ``open()``; ``ray.init()`` must have run.

    Failures: each actor is restarted by Ray on its files after its process dies (the
    database recovers from its log at open). A read during that retries ``retries`` times once
    the actor answers again (``on_failure="retry"``, the default) or fails at once
    (``"raise"``), with ``ShardUnavailableError``; ``allow_partial=True`` on a search returns
    the other shards' answer instead, marked ``partial``. Writes are never retried: a write
    whose shard failed raises ``ShardUnavailableError`` and may or may not have been applied.
    """

    def __init__(self, root: str, manifest: Dict[str, Any], *, placement: Optional[Sequence[Optional[str]]] = None,
                 on_failure: str = "retry", retries: int = 1, restart_timeout: float = 60.0,
                 query_timeout: Optional[float] = None, max_restarts: int = -1, lock_timeout: Optional[float] = 30.0,
                 actor_options: Optional[Mapping[str, Any]] = None) -> None:
        if on_failure not in ("retry", "raise"):
            raise ValueError(f"on_failure: expected 'retry' or 'raise', got {on_failure!r}")
        self.root = root
        self.num_shards: int = manifest["num_shards"]
        self.dimension: int = manifest["dimension"]
        self.metric: str = manifest["metric"]
        self.paths: List[str] = [s["path"] if os.path.isabs(s["path"]) else os.path.join(root, s["path"])
                                 for s in manifest["shards"]]
        nodes = [s.get("node_id") for s in manifest["shards"]] if placement is None else list(placement)
        if len(nodes) != self.num_shards:
            raise ValueError(f"placement: expected {self.num_shards} node ids (or None), got {len(nodes)}")
        self.placement: List[Optional[str]] = nodes
        self.on_failure = on_failure
        self.retries = _check_count("retries", retries, 0)
        self.restart_timeout = restart_timeout
        self.query_timeout = query_timeout
        self._closed = False
        self.actors = []
        for i, path in enumerate(self.paths):
            options: Dict[str, Any] = {"max_restarts": max_restarts, "max_task_retries": 0}
            if nodes[i] is not None:
                from ray.util.scheduling_strategies import NodeAffinitySchedulingStrategy

                options["scheduling_strategy"] = NodeAffinitySchedulingStrategy(node_id=str(nodes[i]), soft=False)
            options.update(actor_options or {})
            actor_class: Any = ShardActor
            self.actors.append(actor_class.options(**options).remote(i, path, self.dimension, self.metric, lock_timeout))
        for i, actor in enumerate(self.actors):
            try:
                ray.get(actor.ping.remote(), timeout=restart_timeout)
            except Exception as e:
                self._kill()
                raise ShardUnavailableError(f"shard {i} ({self.paths[i]}) could not be opened: {e}", [i]) from e

    # --- making and opening ----------------------------------------------------------------

    @classmethod
    def create(cls, root: Any, num_shards: int, dimension: int, metric: Optional[str] = None,
               paths: Optional[Sequence[Any]] = None, placement: Optional[Sequence[Optional[str]]] = None,
               **options: Any) -> "ShardedCollection":
        """Create a sharded collection described by ``root/corvasta-shards.json``.

        By default shard ``i`` is the collection ``shard-000i`` of the Store at ``root``
        (``root/shard-000i.vdb``), which every worker must reach (a shared file system).
        ``paths`` gives each shard's database path instead (e.g. on each node's local disk),
        and ``placement`` the Ray node id that must serve each shard (None: any node); both
        are kept in the manifest. ``options`` are those of ``open()``.
        """
        root = os.path.abspath(os.fspath(root))  # the actors do not share this process's directory
        _check_count("num_shards", num_shards, 1)
        _check_count("dimension", dimension, 1)
        os.makedirs(root, exist_ok=True)
        manifest_path = os.path.join(root, MANIFEST)
        if os.path.exists(manifest_path):
            raise CorvastaError(f"{manifest_path}: a sharded collection exists there already (use open)")
        if paths is None:
            shard_paths = [f"shard-{i:04d}.vdb" for i in range(num_shards)]
        else:
            shard_paths = [os.path.abspath(os.fspath(p)) for p in paths]
            if len(shard_paths) != num_shards:
                raise ValueError(f"paths: expected {num_shards} paths, got {len(shard_paths)}")
            if len(set(shard_paths)) != num_shards:
                raise ValueError("paths: two shards name the same database")
        nodes = list(placement) if placement is not None else [None] * num_shards
        if len(nodes) != num_shards:
            raise ValueError(f"placement: expected {num_shards} node ids (or None), got {len(nodes)}")
        manifest = {"format": 1, "hash": HASH_SCHEME, "num_shards": num_shards, "dimension": dimension,
                    "metric": metric or "cosine",
                    "shards": [{"path": p, "node_id": n} for p, n in zip(shard_paths, nodes)]}
        _write_json(manifest_path, manifest)
        return cls(root, manifest, **options)

    @classmethod
    def open(cls, root: Any, placement: Optional[Sequence[Optional[str]]] = None, **options: Any) -> "ShardedCollection":
        """Open the sharded collection at ``root`` (its ``corvasta-shards.json``).

        ``placement`` replaces the node ids of the manifest (node ids change when a cluster
        starts anew). ``options``: ``on_failure`` (``"retry"`` or ``"raise"``), ``retries``
        (reads retried after an actor failure, default 1), ``restart_timeout`` (seconds to
        wait for a restarted actor, default 60), ``query_timeout`` (seconds a shard may take
        to answer, None: no limit), ``max_restarts`` (of each actor, -1: no limit),
        ``lock_timeout`` (of each database's open) and ``actor_options`` (given to Ray's
        ``.options()``).
        """
        root = os.path.abspath(os.fspath(root))  # the actors do not share this process's directory
        manifest_path = os.path.join(root, MANIFEST)
        try:
            with open(manifest_path) as f:
                manifest = json.load(f)
        except FileNotFoundError:
            raise CorvastaError(f"{manifest_path}: no sharded collection there (use create)") from None
        if manifest.get("hash") != HASH_SCHEME:
            raise CorvastaError(f"{manifest_path}: unknown routing hash {manifest.get('hash')!r} "
                                f"(this version routes with {HASH_SCHEME!r})")
        return cls(root, manifest, placement=placement, **options)

    # --- lifecycle -------------------------------------------------------------------------

    def _kill(self) -> None:
        for actor in self.actors:
            ray.kill(actor, no_restart=True)

    def close(self) -> None:
        """Close every shard's database (writing its snapshot) and stop the actors."""
        if self._closed:
            return
        try:
            # A dead shard has no open database left to close.
            results, errors, _ = self._gather(lambda s: self.actors[s].call.remote("close", (), {}),
                                              range(self.num_shards), False)
            self._raise_batch("close", results, errors, {}, None, False)
        finally:
            self._closed = True
            self._kill()

    def __enter__(self) -> "ShardedCollection":
        return self

    def __exit__(self, *exc: Any) -> None:
        self.close()

    def __repr__(self) -> str:
        state = " closed" if self._closed else ""
        return f"<corvasta.distributed.ShardedCollection {self.root!r} shards={self.num_shards}{state}>"

    def shard_of(self, id: str, namespace: Optional[str] = None) -> int:
        """The shard that holds (namespace, id)."""
        return shard_of(namespace, id, self.num_shards)

    # --- calling the shards ----------------------------------------------------------------

    def _check_open(self) -> None:
        if self._closed:
            raise CorvastaError("the sharded collection is closed")

    def _unavailable(self, shards: Sequence[int], errors: Mapping[int, BaseException], what: str) -> ShardUnavailableError:
        detail = "; ".join(f"shard {s} ({self.paths[s]}): {type(errors[s]).__name__}: {errors[s]}" for s in shards)
        return ShardUnavailableError(f"{what}: {len(shards)} of {self.num_shards} shards did not answer: {detail}",
                                     shards)

    def _gather(self, submit: Callable[[int], Any], shards: Sequence[int], read: bool,
                ) -> Tuple[Dict[int, Any], Dict[int, BaseException], Dict[int, BaseException]]:
        """Run ``submit(shard)`` on every shard at once; return results, task errors, failures.

        Task errors are the exceptions the database raised (their causes); failures are
        actors that died or did not answer, after the retries a read is allowed.
        """
        self._check_open()
        pending = {s: submit(s) for s in shards}
        results: Dict[int, Any] = {}
        errors: Dict[int, BaseException] = {}
        failed: Dict[int, BaseException] = {}
        attempts = 1 + (self.retries if read and self.on_failure == "retry" else 0)
        for attempt in range(attempts):
            for s, ref in pending.items():
                try:
                    results[s] = ray.get(ref, timeout=self.query_timeout)
                    failed.pop(s, None)
                except rex.RayTaskError as e:
                    errors[s] = e.cause if getattr(e, "cause", None) is not None else e
                    failed.pop(s, None)
                except (rex.RayActorError, rex.GetTimeoutError) as e:
                    failed[s] = e
            if not failed or attempt + 1 == attempts:
                break
            pending = {}
            for s in failed:
                try:  # the restarted actor answers once its database is open again
                    ray.get(self.actors[s].ping.remote(), timeout=self.restart_timeout)
                except Exception:
                    pass
                pending[s] = submit(s)
        return results, errors, failed

    @staticmethod
    def _translated(error: BaseException, positions: Optional[List[int]] = None, note: str = "") -> BaseException:
        """The database's error, its batch positions made the caller's, with ``note`` appended."""
        message = str(error)
        if positions is not None:
            m = _POSITION.match(message)
            if m and int(m.group(2)) < len(positions):
                message = f"{m.group(1)}[{positions[int(m.group(2))]}]" + message[m.end():]
        if positions is None and not note:
            return error
        try:
            return type(error)(message + note)
        except Exception:
            return error

    def _one(self, shard: int, method: str, args: Tuple[Any, ...], kwargs: Dict[str, Any], read: bool) -> Any:
        if read:
            submit = (lambda s: getattr(self.actors[s], method).remote(*args, **kwargs))
        else:
            submit = (lambda s: self.actors[s].call.remote(method, args, kwargs))
        results, errors, failed = self._gather(submit, [shard], read)
        if errors:
            raise self._translated(errors[shard])
        if failed:
            what = method if read else f"{method} (the write may or may not have been applied)"
            raise self._unavailable([shard], failed, what)
        return results[shard]

    def _broadcast(self, method: str, args: Tuple[Any, ...], kwargs: Dict[str, Any], read: bool) -> Dict[int, Any]:
        if read:
            submit = (lambda s: getattr(self.actors[s], method).remote(*args, **kwargs))
        else:
            submit = (lambda s: self.actors[s].call.remote(method, args, kwargs))
        results, errors, failed = self._gather(submit, range(self.num_shards), read)
        self._raise_batch(method, results, errors, failed, None, read)
        return results

    def _raise_batch(self, what: str, results: Mapping[int, Any], errors: Mapping[int, BaseException],
                     failed: Mapping[int, BaseException], split: Optional[_Split], read: bool) -> None:
        if not errors and not failed:
            return
        note = ""
        if not read and results:
            note = (f" (shards {sorted(results)} applied their part: a batch is all or nothing on each shard, "
                    "not across shards)")
        if errors:
            s = min(errors)
            raise self._translated(errors[s], split.positions[s] if split else None, note)
        raise self._unavailable(sorted(failed), failed, what + note)

    def _split_batch(self, method: str, split: _Split, make_args: Callable[[List[Any]], Tuple[Any, ...]]) -> int:
        results, errors, failed = self._gather(
            lambda s: self.actors[s].call.remote(method, make_args(split.items[s]), {}), sorted(split.items), False)
        self._raise_batch(method, results, errors, failed, split, False)
        return sum(results.values())

    # --- writes ----------------------------------------------------------------------------

    def insert(self, id: str, vector: Any, metadata: Optional[Mapping[str, Any]] = None,
               namespace: Optional[str] = None, sparse: Optional[Mapping[str, float]] = None,
               vectors: Optional[Mapping[str, Any]] = None, ttl: Optional[float] = None) -> None:
        """``Database.insert`` on the record's shard."""
        self._one(self.shard_of(id, namespace), "insert", (id, vector, metadata, namespace, sparse, vectors, ttl),
                  {}, False)

    def upsert(self, id: str, vector: Any, metadata: Optional[Mapping[str, Any]] = None,
               namespace: Optional[str] = None, sparse: Optional[Mapping[str, float]] = None,
               vectors: Optional[Mapping[str, Any]] = None, ttl: Optional[float] = None) -> None:
        """``Database.upsert`` on the record's shard."""
        self._one(self.shard_of(id, namespace), "upsert", (id, vector, metadata, namespace, sparse, vectors, ttl),
                  {}, False)

    def _split_records(self, records: Sequence[Mapping[str, Any]], namespace: Optional[str]) -> _Split:
        if isinstance(records, (str, bytes, Mapping)):
            raise TypeError(f"records: expected a sequence of record dicts, got {type(records).__name__}")
        split = _Split()
        for i, rec in enumerate(records):
            if not isinstance(rec, Mapping):
                raise TypeError(f"records[{i}]: expected a dict, got {type(rec).__name__}")
            id = rec.get("id")
            if not isinstance(id, str):
                raise TypeError(f"records[{i}]: 'id': expected str, got {type(id).__name__}")
            ns = rec.get("namespace")
            if ns is not None and not isinstance(ns, str):
                raise TypeError(f"records[{i}] (id {id!r}): 'namespace': expected str, got {type(ns).__name__}")
            vector: Any = rec.get("vector")
            if hasattr(vector, "__len__") and not isinstance(vector, (str, bytes)) and len(vector) != self.dimension:
                # Checked here: a shard would report it without the record's place in this batch.
                raise CorvastaError(f"records[{i}] (id {id!r}): vector dimension mismatch: expected "
                                    f"{self.dimension}, found {len(vector)}")
            split.add(shard_of(ns if ns is not None else namespace, id, self.num_shards), i, rec)
        return split

    def insert_many(self, records: Sequence[Mapping[str, Any]], namespace: Optional[str] = None) -> int:
        """``Database.insert_many``, each shard's records in one batch; returns the number written.

        Each shard's part is all or nothing; a failure on one shard does not undo the others'
        (the error says which shards applied theirs).
        """
        return self._split_batch("insert_many", self._split_records(records, namespace),
                                 lambda part: (part, namespace))

    def upsert_many(self, records: Sequence[Mapping[str, Any]], namespace: Optional[str] = None) -> int:
        """``Database.upsert_many`` split per shard (see ``insert_many``)."""
        return self._split_batch("upsert_many", self._split_records(records, namespace),
                                 lambda part: (part, namespace))

    def _split_ids(self, ids: Sequence[str], namespace: Optional[str]) -> _Split:
        if isinstance(ids, (str, bytes)):
            raise TypeError("ids: expected a sequence of str, got a single str")
        split = _Split()
        for i, id in enumerate(ids):
            if not isinstance(id, str):
                raise TypeError(f"ids[{i}]: expected str, got {type(id).__name__}")
            split.add(shard_of(namespace, id, self.num_shards), i, id)
        return split

    def delete(self, id: str, namespace: Optional[str] = None) -> bool:
        """``Database.delete`` on the record's shard; returns whether it existed."""
        return bool(self._one(self.shard_of(id, namespace), "delete", (id, namespace), {}, False))

    def delete_many(self, ids: Sequence[str], namespace: Optional[str] = None) -> int:
        """``Database.delete_many`` split per shard; returns how many existed."""
        return self._split_batch("delete_many", self._split_ids(ids, namespace), lambda part: (part, namespace))

    def delete_by_filter(self, filter: Mapping[str, Any], namespace: Optional[str] = None) -> int:
        """``Database.delete_by_filter`` on every shard; returns how many were deleted."""
        return sum(self._broadcast("delete_by_filter", (filter, namespace), {}, read=False).values())

    def update_metadata(self, id: str, metadata: Mapping[str, Any], namespace: Optional[str] = None) -> bool:
        return bool(self._one(self.shard_of(id, namespace), "update_metadata", (id, metadata, namespace), {}, False))

    def set_ttl(self, id: str, ttl: float, namespace: Optional[str] = None) -> bool:
        return bool(self._one(self.shard_of(id, namespace), "set_ttl", (id, ttl, namespace), {}, False))

    def flush(self) -> None:
        """``Database.flush`` on every shard."""
        self._broadcast("flush", (), {}, read=False)

    def bulk_ingest_array(self, ids: Sequence[str], vectors: Any, metadata: Optional[Sequence[Any]] = None,
                          namespace: Optional[str] = None, batch_size: int = 10000, **options: Any) -> int:
        """``Database.bulk_ingest_array`` of each shard's rows, on every shard in parallel.

        ``vectors`` is a 2-D float32 NumPy array, one row per id; ``options`` are the index
        configuration arguments of ``Database.bulk_ingest_array``. Returns the number of records.
        """
        import numpy as np

        if not isinstance(vectors, np.ndarray) or vectors.ndim != 2:
            raise TypeError(f"vectors: expected a 2-D NumPy array, got {type(vectors).__name__}"
                            + (f" of shape {vectors.shape}" if isinstance(vectors, np.ndarray) else ""))
        split = self._split_ids(ids, namespace)
        if len(ids) != vectors.shape[0]:
            raise ValueError(f"vectors: {vectors.shape[0]} rows for {len(ids)} ids")
        if metadata is not None and len(metadata) != len(ids):
            raise ValueError(f"metadata: {len(metadata)} entries for {len(ids)} ids")
        options = dict(options, batch_size=batch_size)
        refs = {}
        for s, positions in split.positions.items():
            rows = np.asarray(positions, dtype=np.int64)
            part = ray.put(np.ascontiguousarray(vectors[rows], dtype=np.float32))
            meta = None if metadata is None else [metadata[p] for p in positions]
            refs[s] = (split.items[s], part, meta)
        results, errors, failed = self._gather(
            lambda s: self.actors[s].bulk_ingest_array.remote(refs[s][0], refs[s][1], refs[s][2], namespace, options),
            sorted(refs), False)
        self._raise_batch("bulk_ingest_array", results, errors, failed, split, False)
        return sum(results.values())

    def transaction(self) -> "ShardedTransaction":
        """A transaction staging writes for every shard; committed per shard (see ShardedTransaction)."""
        self._check_open()
        return ShardedTransaction(self)

    # --- reads -----------------------------------------------------------------------------

    def get(self, id: str, namespace: Optional[str] = None) -> Optional[Dict[str, Any]]:
        """``Database.get`` on the record's shard."""
        return self._one(self.shard_of(id, namespace), "get", (id, namespace), {}, True)

    def count(self, namespace: Optional[str] = None, filter: Optional[Mapping[str, Any]] = None) -> int:
        """``Database.count`` summed over the shards."""
        return sum(self._broadcast("count", (namespace, filter), {}, read=True).values())

    def __len__(self) -> int:
        return sum(self._broadcast("size", (), {}, read=True).values())

    def namespaces(self) -> List[str]:
        """Every namespace that some shard holds, sorted."""
        return sorted({ns for names in self._broadcast("namespaces", (), {}, read=True).values() for ns in names})

    def shard_sizes(self) -> List[int]:
        """The number of records on each shard."""
        sizes = self._broadcast("size", (), {}, read=True)
        return [sizes[s] for s in range(self.num_shards)]

    def _sparse_statistics(self, sparse: SparseWeights, allow_partial: bool,
                           missing: List[int]) -> SparseStatistics:
        terms = list(sparse.keys())
        results, errors, failed = self._gather(lambda s: self.actors[s].sparse_statistics.remote(terms),
                                               range(self.num_shards), True)
        if errors:
            raise self._translated(errors[min(errors)])
        if failed and not allow_partial:
            raise self._unavailable(sorted(failed), failed, "search (BM25 statistics)")
        missing.extend(failed)
        return corvasta.merge_sparse_statistics([results[s] for s in sorted(results)])

    def search(
        self,
        # <generated: sharded search parameters>
        query: Optional[Vector] = None,
        k: int = 10,
        filter: Optional[Filter] = None,
        namespace: Optional[str] = None,
        all_namespaces: bool = False,
        sparse: Optional[SparseWeights] = None,
        dense_weight: float = 1.0,
        sparse_weight: float = 1.0,
        fetch_k: int = 0,
        mmr_lambda: Optional[float] = None,
        vector_name: Optional[str] = None,
        fusion: str = "linear",
        rrf_k: int = 60,
        truncate_dim: Optional[int] = None,
        explain: bool = False,
        query_vectors: Optional[Mapping[str, Vector]] = None,
        vector_weights: Optional[Mapping[str, SupportsFloat]] = None,
        # </generated: sharded search parameters>
        *,
        exact: bool = False,
        allow_partial: bool = False,
    ) -> SearchResults:
        """``Database.search`` over every shard, merged as one database orders its results.

        Every shard returns its best ``k`` with exact scores; the merge keeps the best ``k`` by
        score (IEEE total order, NaN last), then namespace, then id. ``exact=True`` makes every
        shard search exactly (its pool holds every record), so the answer equals one database's
        holding the same records; otherwise each shard's answer is within its graphs' recall.
        Sparse and hybrid queries first gather the BM25 statistics of every shard, so their
        scores equal one database's. ``dense_rank`` and ``sparse_rank`` are positions among the
        candidates the shards returned (for dense-only or sparse-only queries, those of one
        database). With ``mmr_lambda`` every shard returns its pool (``max(fetch_k, 4 * k)``
        candidates) and MMR runs here on the merged pool: the selection is that of one database
        over that pool, but its similarities are computed in double precision, so near-ties may
        pick differently. ``fusion="rrf"`` is refused: ranks within a shard are not ranks within
        the collection. ``rerank`` is not taken: apply it to the merged results.

        A shard that fails is retried (see the class); ``allow_partial=True`` returns the other
        shards' merged answer instead of raising, with ``partial`` True and ``missing_shards``.
        """
        _check_count("k", k, 0)
        if fusion == "rrf":
            raise NotImplementedError("fusion='rrf' is not supported on a sharded collection: each shard ranks "
                                      "only its own records, so fused ranks would differ from one database's; "
                                      "use fusion='linear'")
        kwargs: Dict[str, Any] = dict(
            # <generated: sharded search options>
            query=query,
            k=k,
            filter=filter,
            namespace=namespace,
            all_namespaces=all_namespaces,
            sparse=sparse,
            dense_weight=dense_weight,
            sparse_weight=sparse_weight,
            fetch_k=fetch_k,
            mmr_lambda=mmr_lambda,
            vector_name=vector_name,
            fusion=fusion,
            rrf_k=rrf_k,
            truncate_dim=truncate_dim,
            explain=explain,
            query_vectors=query_vectors,
            vector_weights=vector_weights,
            # </generated: sharded search options>
        )
        kwargs["mmr_lambda"] = None  # MMR runs here, over the merged pool
        missing: List[int] = []
        if sparse:
            kwargs["sparse_statistics"] = self._sparse_statistics(sparse, allow_partial, missing)
        pool_size = k
        if mmr_lambda is not None:
            if not isinstance(mmr_lambda, (int, float)) or isinstance(mmr_lambda, bool) or not 0 <= mmr_lambda <= 1:
                raise ValueError(f"mmr_lambda: expected a number from 0 to 1, got {mmr_lambda!r}")
            pool_size = 0 if k == 0 else max(fetch_k, 4 * k)
            kwargs["k"] = pool_size
        with_vectors = mmr_lambda is not None
        shards = [s for s in range(self.num_shards) if s not in missing]
        results, errors, failed = self._gather(
            lambda s: self.actors[s].search.remote(kwargs, exact, with_vectors), shards, True)
        if errors:
            raise self._translated(errors[min(errors)])
        if failed and not allow_partial:
            raise self._unavailable(sorted(failed), failed, "search")
        missing.extend(failed)
        lists = [results[s] for s in sorted(results)]
        pool = merge_results(lists, pool_size)
        if mmr_lambda is None:
            picked = pool
            candidates = [r for lst in lists for r in lst]
        else:
            picked = mmr_select(pool, k, float(mmr_lambda), self.metric, dense_weight, sparse_weight, truncate_dim)
            candidates = pool
        assign_ranks(candidates, picked)
        if with_vectors:
            for r in picked:
                r.pop("_vector", None)
                r.pop("_sparse", None)
        return SearchResults(picked, missing)

    def search_batch(
        self,
        queries: Vectors,
        # <generated: sharded search_batch parameters>
        k: int = 10,
        filter: Optional[Filter] = None,
        namespace: Optional[str] = None,
        all_namespaces: bool = False,
        fetch_k: int = 0,
        vector_name: Optional[str] = None,
        truncate_dim: Optional[int] = None,
        explain: bool = False,
        # </generated: sharded search_batch parameters>
        *,
        exact: bool = False,
        allow_partial: bool = False,
    ) -> List[SearchResults]:
        """``Database.search_batch`` on every shard, merged per query (see ``search``)."""
        _check_count("k", k, 0)
        kwargs = dict(
            # <generated: sharded search_batch options>
            k=k,
            filter=filter,
            namespace=namespace,
            all_namespaces=all_namespaces,
            fetch_k=fetch_k,
            vector_name=vector_name,
            truncate_dim=truncate_dim,
            explain=explain,
            # </generated: sharded search_batch options>
        )
        queries_ref = ray.put(queries)
        results, errors, failed = self._gather(
            lambda s: self.actors[s].search_batch.remote(queries_ref, kwargs, exact), range(self.num_shards), True)
        if errors:
            raise self._translated(errors[min(errors)])
        if failed and not allow_partial:
            raise self._unavailable(sorted(failed), failed, "search_batch")
        out = []
        order = sorted(results)
        for q in range(len(results[order[0]]) if order else 0):
            lists = [results[s][q] for s in order]
            merged = merge_results(lists, k)
            assign_ranks([r for lst in lists for r in lst], merged)
            out.append(SearchResults(merged, list(failed)))
        return out


class ShardedTransaction:
    """Writes staged for a sharded collection and committed as one transaction per shard.

    Each shard's operations are applied by that shard's ``Database.transaction()``: all or
    nothing there, in staging order. Shards commit independently (there is no commit across
    shards): when one fails, the others' parts may be applied, and the error says which.
    """

    def __init__(self, collection: ShardedCollection) -> None:
        self._collection = collection
        self._ops: Dict[int, List[Tuple[str, Tuple[Any, ...], Dict[str, Any]]]] = {}
        self._count = 0
        self._closed = False

    def _stage(self, shard: int, method: str, args: Tuple[Any, ...]) -> None:
        if self._closed:
            raise CorvastaError("the transaction is closed (committed or rolled back)")
        self._ops.setdefault(shard, []).append((method, args, {}))

    def insert(self, id: str, vector: Any, metadata: Optional[Mapping[str, Any]] = None,
               namespace: Optional[str] = None, sparse: Optional[Mapping[str, float]] = None,
               vectors: Optional[Mapping[str, Any]] = None, ttl: Optional[float] = None) -> None:
        self._stage(self._collection.shard_of(id, namespace), "insert",
                    (id, vector, metadata, namespace, sparse, vectors, ttl))
        self._count += 1

    def upsert(self, id: str, vector: Any, metadata: Optional[Mapping[str, Any]] = None,
               namespace: Optional[str] = None, sparse: Optional[Mapping[str, float]] = None,
               vectors: Optional[Mapping[str, Any]] = None, ttl: Optional[float] = None) -> None:
        self._stage(self._collection.shard_of(id, namespace), "upsert",
                    (id, vector, metadata, namespace, sparse, vectors, ttl))
        self._count += 1

    def _many(self, method: str, records: Sequence[Mapping[str, Any]], namespace: Optional[str]) -> int:
        split = self._collection._split_records(records, namespace)
        for s, part in split.items.items():
            self._stage(s, method, (part, namespace))
        self._count += len(records)
        return len(records)

    def insert_many(self, records: Sequence[Mapping[str, Any]], namespace: Optional[str] = None) -> int:
        return self._many("insert_many", records, namespace)

    def upsert_many(self, records: Sequence[Mapping[str, Any]], namespace: Optional[str] = None) -> int:
        return self._many("upsert_many", records, namespace)

    def delete(self, id: str, namespace: Optional[str] = None) -> None:
        self._stage(self._collection.shard_of(id, namespace), "delete", (id, namespace))
        self._count += 1

    def delete_many(self, ids: Sequence[str], namespace: Optional[str] = None) -> int:
        split = self._collection._split_ids(ids, namespace)
        for s, part in split.items.items():
            self._stage(s, "delete_many", (part, namespace))
        self._count += len(ids)
        return len(ids)

    def __len__(self) -> int:
        return self._count

    def commit(self) -> None:
        """Apply every shard's staged operations in one transaction on that shard."""
        if self._closed:
            return
        self._closed = True
        c = self._collection
        ops, self._ops = self._ops, {}
        results, errors, failed = c._gather(lambda s: c.actors[s].apply_transaction.remote(ops[s]), sorted(ops), False)
        c._raise_batch("transaction commit", results, errors, failed, None, False)

    def rollback(self) -> None:
        """Drop the staged operations."""
        self._closed = True
        self._ops = {}

    def __enter__(self) -> "ShardedTransaction":
        return self

    def __exit__(self, exc_type: Any, exc: Any, tb: Any) -> None:
        if exc_type is None:
            self.commit()
        else:
            self.rollback()
