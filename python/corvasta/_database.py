"""The Database class and corvasta.open: the typed, documented face of the native module.

Every method here has the one signature users see (names, defaults, types) and forwards its
arguments by position to the method of the same name of ``_corvasta.NativeDatabase``, which
converts and checks them (naming the argument in its error messages) and does the work.

A method that only forwards is declared by its signature and docstring; ``@_forward``
(``_forward.forwarding``) makes its body: a call of the native method, taken from the class
once, with the native object as its first argument, so that a call costs one Python frame
and one native call. It also drops ``self`` before an exception leaves the method: the
traceback keeps the method's frame, and that frame must not keep the database, and with it
the file lock, alive once the caller has let go of it. The few methods with bodies of their
own are ``@guarded`` for the same reason. The search methods are generated from the table of
search options (``_search_options``) by ``scripts/search_options.py``.
"""

# The native entry points are untyped (their generated stub says `object`); the annotations
# of this module are the types, so returning their results as they are is intended. The bodies
# of the forwarding methods are made by their decorator.
# mypy: disable-error-code="no-any-return, empty-body"

from __future__ import annotations

from types import TracebackType
from typing import Any, List, Literal, Mapping, Optional, Sequence, SupportsFloat, Tuple, Type

from corvasta import _corvasta
from corvasta._forward import forwarding, guarded
from corvasta._transaction import Transaction
from corvasta._types import (
    Filter,
    IndexConfig,
    Info,
    Matrix,
    Metadata,
    MultiVectorResult,
    Progress,
    Record,
    RecordInput,
    Rerank,
    SearchResult,
    SearchWithStats,
    SparseStatistics,
    SparseWeights,
    StrPath,
    Vector,
    Vectors,
    WalSyncMode,
)

_N: Any = _corvasta.NativeDatabase
_open = _corvasta.open
_new = object.__new__

_repr = _N.__repr__
_close = _N.close
_transaction = _N.transaction
_restore = _corvasta.restore
_new_transaction = Transaction.__new__
_forward = forwarding(_N)


def open(
    path: StrPath,
    dimension: Optional[int] = None,
    read_only: bool = False,
    lock_timeout: Optional[float] = None,
    metric: Optional[str] = None,
) -> Database:
    """Open the database at ``path``, creating it when the file does not exist.

    ``path`` is a str or a path object such as ``pathlib.Path`` (not bytes). ``dimension`` is
    required to create a database; for an existing one it is checked against the stored
    dimension. ``read_only`` opens with a shared lock and refuses writes; any number of
    readers, or one writer, may hold a database at a time, across processes and within one.
    ``lock_timeout`` waits up to that many seconds for another handle to let go of the file
    lock (``None``: fail at once with ``CorvastaLockError``). ``metric`` is ``"cosine"`` (the
    default), ``"euclidean"``, ``"dotproduct"`` or ``"manhattan"`` and applies when a database
    is created.

    Ctrl-C while the open replays the log or rebuilds graphs stops it with
    ``KeyboardInterrupt``; the lock is let go and no file is changed.

    Use the returned Database in a ``with`` block, or call ``close()``, to write a
    final snapshot and release the lock::

        with corvasta.open("articles.vdb", dimension=4) as db:
            db.insert("a1", [0.9, 0.1, 0.0, 0.2], metadata={"topic": "cats"})
    """
    return _database_of(_open(path, dimension, read_only, lock_timeout, metric))


def restore(source: StrPath, dest: StrPath) -> Database:
    """Restore the backup in directory ``source`` to the database file ``dest`` and open it.

    ``source`` is a directory written by ``Database.backup()``; its ``.vdb`` file is copied to
    ``dest`` (a directory holding several takes the one named like ``dest``), replacing the
    database there together with its log. Under the backup's own file name the saved HNSW
    graphs come along and are loaded instead of rebuilt. A database open at ``dest``, here or
    in another process, is refused with ``CorvastaLockError`` before anything is touched.
    Returns the restored database, open for writing. Ctrl-C raises ``KeyboardInterrupt``:
    before the copy replaces ``dest``, ``dest`` stays as it was; after, in the open, the
    restored database stays there, closed.
    """
    return _database_of(_restore(source, dest))


def _database_of(native: Any) -> Database:
    """The Database object around a native database (every one made gets its own)."""
    db = _new(Database)
    db._native = native
    return db


class Database:
    """An open Corvasta database, made by ``corvasta.open()``.

    Records are addressed by namespace (default ``""``) and id, and carry a dense vector of the
    database's dimension, optional named ``vectors``, ``sparse`` term weights, ``metadata`` and
    an optional ``ttl``. Use ``close()`` or a ``with`` block to write a final snapshot and
    release the file lock; a handle dropped without ``close()`` loses nothing (the next open
    replays the write-ahead log). A Database may be shared by threads.
    """

    __slots__ = ("_native",)

    _native: Any

    def __init__(self, *args: Any, **kwargs: Any) -> None:
        """Always raises TypeError: databases are made by ``corvasta.open()``."""
        raise TypeError("No constructor defined for Database (use corvasta.open)")

    # --- properties and special methods ----------------------------------------------------

    @property
    @_forward
    def path(self) -> str:
        """The path of the ``.vdb`` snapshot file."""

    @property
    @_forward
    def wal_path(self) -> str:
        """The path of the write-ahead log (``<path>.wal``)."""

    @property
    @_forward
    def dimension(self) -> int:
        """The length of every record's dense vector."""

    @property
    @_forward
    def read_only(self) -> bool:
        """Whether the database was opened with ``read_only=True`` (writes are refused)."""

    @property
    @_forward
    def metric(self) -> str:
        """The distance metric: ``"cosine"``, ``"euclidean"``, ``"dotproduct"`` or ``"manhattan"``."""

    @property
    @_forward
    def quantization_method(self) -> Optional[str]:
        """Returns the quantization method name if enabled, else None.

        The name is ``"scalar"``, ``"binary"`` or ``"product"``.
        """

    @_forward
    def __len__(self) -> int:
        """The number of records in every namespace, expired ones included until compaction."""

    @guarded
    def __repr__(self) -> str:
        """``Database(path='<path>', dimension=<dimension>, size=<len(self)>)``.

        Never raises: a closed database shows as ``<corvasta.Database '<path>' closed>``.
        """
        try:
            native = self._native
        except AttributeError:
            # An object whose construction failed (Database() raises), as a traceback shows it.
            return "<corvasta.Database (no native handle)>"
        return _repr(native)

    def __reduce_ex__(self, protocol: Any) -> Any:
        # A handle holds a file lock: it can be neither pickled nor copied.
        raise TypeError("cannot pickle 'Database' object")

    def __enter__(self) -> Database:
        """Return the database itself: ``with corvasta.open(...) as db:`` closes it at the end."""
        return self

    @guarded
    def __exit__(
        self,
        _exc_type: Optional[Type[BaseException]] = None,
        _exc: Optional[BaseException] = None,
        _tb: Optional[TracebackType] = None,
    ) -> Literal[False]:
        """Close the database (see ``close()``); an exception from the block propagates."""
        _close(self._native)
        return False

    @_forward
    def close(self) -> None:
        """Take a checkpoint (as ``flush()``) and release the file lock.

        Every acknowledged write is on stable storage when this returns. After a few writes the
        snapshot and the indexes saved beside it stay as they are and the write-ahead log stays
        beside them, to be replayed by the next open; once the log has grown enough to pay for
        it (see ``flush()``), a fresh snapshot is written, the indexes that changed are saved
        and the log is removed. Closing a read-only handle writes nothing. Closing a closed
        database does nothing; every other method of a closed database raises
        ``CorvastaError``.
        """

    # --- writes ----------------------------------------------------------------------------

    @_forward
    def insert(
        self,
        id: str,
        vector: Vector,
        metadata: Optional[Metadata] = None,
        namespace: Optional[str] = None,
        sparse: Optional[SparseWeights] = None,
        vectors: Optional[Mapping[str, Vector]] = None,
        ttl: Optional[float] = None,
    ) -> None:
        """Add a new record; ``CorvastaError`` when (namespace, id) already exists.

        ``vector`` is the dense vector (of the database's dimension): a sequence of numbers or a
        one-dimensional NumPy array of any real number type; ``metadata`` a dict of str keys to
        str, int, float, bool, None, lists and dicts (NumPy scalars count as the Python bool,
        int or float they hold), nested up to 256 levels;
        ``namespace`` None means the default namespace ``""``. ``sparse`` holds term weights
        for BM25 search (``corvasta.sparse_terms(text)`` makes them), ``vectors`` named
        vectors of the database's dimension, and ``ttl`` a lifetime in seconds after which
        the record is invisible (and removed by the next compaction).

        The write is logged before it is applied and, in the default ``"per_op"`` sync mode,
        on disk when the call returns. The approximate indexes are extended incrementally.
        """

    @_forward
    def upsert(
        self,
        id: str,
        vector: Vector,
        metadata: Optional[Metadata] = None,
        namespace: Optional[str] = None,
        sparse: Optional[SparseWeights] = None,
        vectors: Optional[Mapping[str, Vector]] = None,
        ttl: Optional[float] = None,
    ) -> None:
        """Add a record or replace the record with the same namespace and id, whole.

        The arguments are those of ``insert()``.
        """

    @_forward
    def insert_many(
        self, records: Sequence[RecordInput], namespace: Optional[str] = None, progress: Optional[Progress] = None
    ) -> int:
        """Add many new records in one batch; returns the number written.

        Each record is a dict with ``id`` and ``vector`` and, optionally, ``namespace``,
        ``metadata``, ``sparse``, ``vectors`` and ``ttl``; ``namespace`` applies to records
        without their own. Every record is checked before anything is written, and an existing
        key fails the whole batch (a key given twice in the batch keeps the later record). The
        batch is all or nothing after a crash; the indexes are extended as for single writes
        (large batches in parallel). ``progress``, when given, is called once with
        ``(written, written)`` when the batch is written and indexed (see ``bulk_ingest()``).
        """

    @_forward
    def upsert_many(
        self, records: Sequence[RecordInput], namespace: Optional[str] = None, progress: Optional[Progress] = None
    ) -> int:
        """Add or replace many records in one batch; returns the number written.

        The records are those of ``insert_many()``; existing keys are replaced. ``progress`` is
        that of ``insert_many()``.
        """

    @_forward
    def delete(self, id: str, namespace: Optional[str] = None) -> bool:
        """Delete one record; returns whether it existed.

        ``namespace`` None means the default namespace ``""``. Approximate indexes only
        tombstone the record's points (see ``tombstone_stats()``).
        """

    @_forward
    def delete_many(self, ids: Sequence[str], namespace: Optional[str] = None) -> int:
        """Delete the records with the given ids in one batch; returns how many existed.

        ``ids`` is a sequence of str (not a single str); ``namespace`` None means the default
        namespace ``""``.
        """

    @_forward
    def delete_by_filter(self, filter: Filter, namespace: Optional[str] = None) -> int:
        """Delete every record matching ``filter`` in one batch; returns how many.

        ``namespace`` None searches every namespace. See ``list()`` for the filter language.
        """

    @_forward
    def update_metadata(self, id: str, metadata: Metadata, namespace: Optional[str] = None) -> bool:
        """Merge ``metadata`` into a record's metadata; returns whether the record exists.

        Keys in ``metadata`` replace the record's values of the same keys; other keys stay.
        """

    @_forward
    def set_ttl(self, id: str, ttl: float, namespace: Optional[str] = None) -> bool:
        """Make a record expire ``ttl`` seconds from now; returns whether the record exists."""

    @_forward
    def clear_ttl(self, id: str, namespace: Optional[str] = None) -> bool:
        """Remove a record's expiry; returns whether the record exists."""

    @_forward
    def upsert_multi_vectors(
        self,
        id: str,
        vector: Vector,
        multi_vectors: Mapping[str, Vectors],
        metadata: Optional[Metadata] = None,
        namespace: Optional[str] = None,
    ) -> None:
        """Insert or replace a record carrying multi-vectors (token-level embeddings).

        ``multi_vectors`` maps a space name to a list of token vectors or a 2-D NumPy array (one
        row per token); within one record all tokens of a space must have the same, non-zero
        length (the token length is per record and space, not the database dimension; records
        may differ). ``vector`` is the record's dense vector. The new record replaces any
        existing one whole: it has no named vectors, sparse terms or TTL.
        """

    @_forward
    def flush(self) -> None:
        """Take a checkpoint: make every acknowledged write durable, rewriting files only when it pays.

        The write-ahead log is synced and tombstoned points are taken out of the in-memory HNSW
        graphs. A fresh snapshot (with the indexes and the vector arena that changed, saved
        beside it) replaces the log only when the log holds at least a tenth as many operations
        as there are records or a tenth of the snapshot's bytes, after a failed log sync or
        snapshot write, or when the open had to rebuild an index file; otherwise the snapshot
        and the saved indexes stay as they are and the next open replays the log over them.
        ``info()`` shows the log's size and the time since the last checkpoint. ``compact()``
        always writes the snapshot and removes expired records.
        """

    @_forward
    def compact(self) -> None:
        """Write a fresh snapshot and empty the write-ahead log, whatever the log's length.

        Expired records are removed, tombstoned points are taken out of the HNSW graphs by
        repairing their neighbours' links, and the indexes and the vector arena are saved beside
        the database when they changed.
        """

    @_forward
    def set_wal_sync_mode(self, mode: str, n: Optional[int] = None) -> None:
        """Choose when the write-ahead log is forced to stable storage.

        ``mode`` is ``"per_op"`` (every write is durable when it returns; the default),
        ``"every_n"`` (sync after every ``n`` logged operations; requires ``n >= 1``) or
        ``"on_flush"`` (sync only on flush, compact and close). Case does not matter. Leaving
        ``"on_flush"`` (or ``"every_n"`` for ``"per_op"``) with unsynced writes syncs at once.
        With ``"every_n"`` and ``"on_flush"`` a crash loses the writes since the last sync.
        """

    @_forward
    def wal_sync_mode(self) -> WalSyncMode:
        """Return the write-ahead-log sync mode as a dict.

        ``{"mode": "per_op"}``, ``{"mode": "every_n", "n": <interval>}`` or
        ``{"mode": "on_flush"}``.
        """

    # --- reads -----------------------------------------------------------------------------

    @_forward
    def info(self) -> Info:
        """Describe the database and the files beside it, as the ``corvasta info`` command does.

        Returns a dict with ``path``, ``read_only``, ``dimension``, ``metric``, ``records`` (live
        records), ``expired_records`` (expired, removed by the next compaction),
        ``namespaces`` (namespace to live-record count), ``named_vectors`` and
        ``multi_vector_spaces`` (sorted names), ``payload_indexes`` (``[field, type]`` pairs),
        ``quantization`` (the method or ``None``), ``wal_sync_mode`` (as ``wal_sync_mode()``),
        ``pending_log_operations`` (logged operations the snapshot does not hold yet),
        ``log_bytes`` (the log's length), ``seconds_since_checkpoint`` (since the snapshot was
        last written),
        ``files`` and ``indexes``.

        ``files`` lists every file of the database's directory that belongs to it, in name
        order, as dicts with ``name``, ``path``, ``kind`` (``"snapshot"``, ``"log"``,
        ``"lock"``, ``"lock intent"``, ``"ann manifest"``, ``"graph"``, ``"sparse index"``,
        ``"vector arena"``, ``"payload index definitions"``, ``"quantizer"``,
        ``"multi-vector quantizer"``, ``"temporary"`` or ``"other"``), ``size`` in bytes and ``current``: whether the file
        holds what this handle holds (a sidecar that the next flush rewrites, a leftover or a
        temporary file is not current).

        ``indexes`` says what the open did with each derived index's file, as dicts with
        ``index`` (``"ann"``, ``"sparse"``, ``"arena"``, ``"payload"``, ``"quantizer"``,
        ``"multi_vector_quantizer"``), ``file``, ``state`` and ``reason``. ``state`` is
        ``"loaded"`` (the file matched the records), ``"rebuilt"`` (the file was missing,
        unreadable or described other records, and the index was rebuilt from the records),
        ``"ignored"`` (the file could not be read and its settings were dropped: the database
        opened without them) or ``"absent"`` (no file and none needed); ``reason`` says why
        a file was not loaded.
        """

    @_forward
    def get(self, id: str, namespace: Optional[str] = None) -> Optional[Record]:
        """Return the record with this id, or None when there is none (or it has expired).

        ``namespace`` None means the default namespace ``""``. The record is a dict with the
        keys ``namespace``, ``id``, ``vector``, ``vectors``, ``sparse``, ``metadata`` and
        ``expires_at``.
        """

    @_forward
    def list(
        self,
        namespace: Optional[str] = None,
        filter: Optional[Filter] = None,
        limit: int = 0,
        offset: int = 0,
    ) -> List[Record]:
        """Return the unexpired records matching ``filter``, in (namespace, id) order.

        ``namespace`` None lists every namespace; ``limit`` 0 means no limit; ``offset`` skips
        that many matches first.

        Filters are dicts: ``{"genre": "rock"}`` (equality), operators ``$eq $ne $in $nin $gt
        $gte $lt $lte $contains $size $exists $not $elemMatch`` under a field (``{"year":
        {"$gte": 2000, "$lt": 2010}}``), and ``$and``, ``$or``, ``$not`` at the top level.
        Several keys combine with AND; dotted names reach into nested dicts. Equality is
        kind-strict (``1`` does not equal ``1.0``); ``$ne`` and ``$nin`` match only records
        that have the field.
        """

    @_forward
    def list_cursor(
        self,
        namespace: Optional[str] = None,
        filter: Optional[Filter] = None,
        limit: int = 100,
        cursor: Optional[str] = None,
    ) -> Tuple[List[Record], Optional[str]]:
        """Return one page of ``list()`` and the cursor of the next page.

        The page holds at most ``limit`` records (0 means 100) after ``cursor`` (None: from
        the start). The returned cursor is None after the last page; otherwise pass it back
        to get the next page.
        """

    @_forward
    def count(self, namespace: Optional[str] = None, filter: Optional[Filter] = None) -> int:
        """Return the number of unexpired records matching ``filter``.

        ``namespace`` None counts every namespace. See ``list()`` for the filter language.
        """

    @_forward
    def namespaces(self) -> List[str]:
        """Return every namespace holding a record (expired ones included), in byte order."""

    # --- search ----------------------------------------------------------------------------

    # <generated: search methods>
    @_forward
    def search(
        self,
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
        rerank: Optional[Rerank] = None,
        rerank_k: int = 0,
        query_vectors: Optional[Mapping[str, Vector]] = None,
        vector_weights: Optional[Mapping[str, SupportsFloat]] = None,
        sparse_statistics: Optional[Mapping[str, Any]] = None,
    ) -> List[SearchResult]:
        """Return the ``k`` best matches of a dense query, a sparse query, or both.

        Scores are similarities (higher is better): cosine, dot product, negated euclidean or
        manhattan distance. Each result is a dict with ``namespace``, ``id``, ``score`` (the
        fused score), ``dense_score``, ``sparse_score``, ``vector_name``, ``matched_terms``,
        ``dense_rank``, ``sparse_rank`` (1-based, None when the score is not positive) and
        ``metadata``, plus an ``explain`` dict with the per-term BM25 scores when
        ``explain=True``. Results are ordered by score, ties by namespace and id.

        - ``query``: the dense query vector.
        - ``k``: how many results (0: every match).
        - ``filter``: a metadata filter (see ``list()``).
        - ``namespace``: the namespace searched; None is the default namespace ``""``.
        - ``all_namespaces``: search every namespace instead (``namespace`` is then not used).
        - ``sparse``: term weights scored with BM25 (k1 = 1.2, b = 0.75); an empty dict is no sparse
          query. ``corvasta.sparse_terms(text)`` makes them.
        - ``dense_weight``: the weight of the dense score in the fusion.
        - ``sparse_weight``: the weight of the sparse score in the fusion.
        - ``fetch_k``: the least number of candidates gathered before fusion and MMR (the pool holds
          at least ``k``, and ``4 * k`` with MMR).
        - ``mmr_lambda``: (0 to 1) diversifies the results by maximal marginal relevance, trading
          relevance (1) against diversity (0).
        - ``vector_name``: search a named vector instead of the default one.
        - ``fusion``: ``"linear"`` scores ``dense_weight * dense_score + sparse_weight *
          sparse_score``; ``"rrf"`` fuses by rank, ``dense_weight / (dense_rank + rrf_k) +
          sparse_weight / (sparse_rank + rrf_k)``.
        - ``rrf_k``: the rank offset of ``"rrf"`` fusion (0 counts as 1).
        - ``truncate_dim``: compare only the first that many dimensions (Matryoshka embeddings).
        - ``explain``: add to each result an ``explain`` dict with the per-term BM25 scores.
        - ``rerank``: ``rerank(query, results)`` receives the query dict and the top ``rerank_k``
          result dicts and returns a list of dicts in the order it wants; results it leaves out
          follow in the original order, and a result is never returned twice. It runs after the
          database lock is released, so it may use the database.
        - ``rerank_k``: how many of the best results ``rerank`` receives (0: all).
        - ``query_vectors``: queries for several vector names at once (``""`` is the default
          vector), weighted by ``vector_weights``; the dense score is then the weighted sum over the
          names a record has. ``query`` is still required.
        - ``vector_weights``: the weight of each name of ``query_vectors`` (default 1.0 each).
        - ``sparse_statistics``: BM25 corpus statistics to score with instead of this database's
          own, as ``sparse_statistics()`` returns them or ``corvasta.merge_sparse_statistics()``
          adds them up over several databases. Every BM25 score of the search (``sparse_score``, the
          fused ``score``, ``explain``'s per-term scores) then uses their ``documents`` as N, their
          document frequencies and the average length worked out from ``length_sum`` as the database
          works out its own; the candidates still come from this database's records. Every term of
          ``sparse`` must have a document frequency (``ValueError`` otherwise); a frequency of 0
          makes that term score 0. Ignored without a sparse query.

        A search uses an approximate (HNSW) index when its group holds at least 128 live
        points, and re-scores the candidates exactly, so scores are always exact.
        """

    @_forward
    def search_with_stats(
        self,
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
        rerank: Optional[Rerank] = None,
        rerank_k: int = 0,
        query_vectors: Optional[Mapping[str, Vector]] = None,
        vector_weights: Optional[Mapping[str, SupportsFloat]] = None,
        sparse_statistics: Optional[Mapping[str, Any]] = None,
    ) -> SearchWithStats:
        """Search as ``search()`` does; return ``{"results": [...], "stats": {...}}``.

        The statistics: whether an approximate index was used (``used_ann``,
        ``ann_candidate_count``, ``ann_loaded_from_disk``, ``exact_fallback``), candidate
        counts, the pool size (``fetch_k``), ``mmr_applied``, the fusion, the effective
        dimension, whether a rerank was applied and to how many results, and the stages'
        ``timings`` in microseconds.
        """

    @_forward
    def search_batch(
        self,
        queries: Vectors,
        k: int = 10,
        filter: Optional[Filter] = None,
        namespace: Optional[str] = None,
        all_namespaces: bool = False,
        fetch_k: int = 0,
        mmr_lambda: Optional[float] = None,
        vector_name: Optional[str] = None,
        truncate_dim: Optional[int] = None,
        explain: bool = False,
    ) -> List[List[SearchResult]]:
        """Run one dense search per query; return one result list per query, in query order.

        ``queries`` is a 2-D NumPy array, one query per row (float32 is read as it is, other
        real types are converted), or a sequence of vectors. Result list ``i`` is exactly what
        ``search(queries[i], k=k, filter=filter, ...)`` returns with the same arguments. The
        other arguments are those of ``search()`` and apply to every query. The queries run in
        parallel on the engine's thread pool, under one database read lock and without the
        interpreter lock, so other Python threads run meanwhile.

        Only dense queries are batched: ``sparse``, the fusion arguments, ``query_vectors``
        and ``rerank`` are not accepted (TypeError); use ``search()`` for those. An invalid
        query fails the whole call with a ``CorvastaError`` whose message starts with its
        position, ``"queries[3]: ..."``; no partial result is returned.
        """
    # </generated: search methods>

    @_forward
    def sparse_statistics(self, terms: Sequence[str]) -> SparseStatistics:
        """Return this database's BM25 corpus statistics for ``terms`` (a sequence of str).

        The dict has ``documents``: N, the records of every namespace (those without sparse
        terms too); ``length_sum``: the total document length as a list of floats whose exact
        sum it is (non-overlapping parts, largest first; empty for 0), so that the totals of
        several databases add up without rounding; ``document_frequencies``: each of ``terms``
        with the number of records holding it (0 for a term none holds). Statistics of
        databases that split a set of records, merged by ``corvasta.merge_sparse_statistics()``
        and given to ``search(..., sparse_statistics=...)`` of each, make every BM25 score
        exactly that of one database holding all the records.
        """

    @_forward
    def search_multi_vector(
        self,
        space: str,
        query_tokens: Vectors,
        k: int = 10,
        filter: Optional[Filter] = None,
        namespace: Optional[str] = None,
    ) -> List[MultiVectorResult]:
        """Rank the records holding multi-vector ``space`` by MaxSim against ``query_tokens``.

        ``query_tokens`` is a sequence of token vectors or a 2-D NumPy array, one row each. For
        each query token the best score (under the database metric) against the record's tokens
        counts, and these maxima are summed: the late-interaction score of token-level
        embeddings. A record whose token list for the space is empty scores 0; records without
        the space are never returned. ``k`` results (0: every matching record), best first,
        each a dict with ``id``, ``score``, ``namespace`` and ``metadata``. ``filter`` and
        ``namespace`` restrict the records as in ``search()``. With two-bit quantization
        enabled for the space (``enable_multi_vector_quantization``) the codes pre-select
        ``k * rescore_multiplier`` records, which are then scored exactly; fewer than ``k``
        results may come back when the filter rejects most of them.
        """

    # --- quantization ----------------------------------------------------------------------

    @_forward
    def enable_quantization(
        self,
        method: str = "scalar",
        rescore_multiplier: Optional[int] = None,
        num_sub_vectors: Optional[int] = None,
        num_centroids: Optional[int] = None,
        training_iterations: Optional[int] = None,
    ) -> None:
        """Keep a quantized copy of every default vector to pre-select search candidates.

        ``method``: ``"scalar"`` (alias ``"int8"``: one byte per component), ``"binary"`` (one
        sign bit per component, Hamming distance) or ``"pq"`` (alias ``"product"``: product
        quantization), in any letter case. A search then compares the query with every code,
        keeps ``max(k, fetch_k) * rescore_multiplier`` records (default multiplier 10) and scores
        only those exactly; namespace and filter apply afterwards (a search that keeps too few
        falls back to scoring every record). Product quantization cuts each vector into
        ``num_sub_vectors`` slices (default: the first of 16, 12, 10, 8, 6, 4, 3, 2 dividing the
        dimension, else 1; see ``valid_num_sub_vectors()``), each coded by the nearest of
        ``num_centroids`` centroids (1 to 256, default 256) trained by ``training_iterations``
        rounds of k-means (default 20); the other methods ignore these three arguments.
        Trains on the current records (refused on an empty database) and saves the parameters
        beside the database, so a reopen restores quantization without retraining. A single
        write drops the codes until the next batch write, flush or reopen rebuilds them; batch
        writes (``insert_many``, ``upsert_many``, bulk ingest, transactions) retrain.
        """

    @_forward
    def disable_quantization(self) -> None:
        """Disable quantization and remove persisted parameters."""

    @_forward
    def is_quantized(self) -> bool:
        """Returns True if quantization is enabled."""

    @_forward
    def valid_num_sub_vectors(self) -> List[int]:
        """Returns valid Product Quantization num_sub_vectors values for this database."""

    @_forward
    def enable_multi_vector_quantization(
        self, space: str, method: str = "two_bit", rescore_multiplier: Optional[int] = None
    ) -> None:
        """Quantize the token vectors of multi-vector ``space`` to two bits per component.

        ``method`` must be ``"two_bit"``. Every token component becomes one of four levels by
        per-component quartile thresholds trained on the space's tokens, and
        ``search_multi_vector`` then pre-selects ``k * rescore_multiplier`` records (default
        multiplier 4) by an integer MaxSim over the codes before scoring them exactly. The
        parameters are saved beside the database once some record has tokens in the space. A
        single write drops the index until the next batch write, flush or reopen rebuilds it.
        Space names containing "/" or a NUL character are refused.
        """

    @_forward
    def disable_multi_vector_quantization(self, space: str) -> None:
        """Disable multi-vector quantization for a space."""

    @_forward
    def is_multi_vector_quantized(self, space: str) -> bool:
        """Returns True if multi-vector quantization is enabled for the given space."""

    # --- indexes ---------------------------------------------------------------------------

    @_forward
    def set_ef_search(self, ef_search: Optional[int]) -> None:
        """Set the query-time beam width of the approximate (HNSW) search.

        A larger ``ef_search`` finds more of the true nearest neighbours and takes longer.
        None returns to the default: ``max(ef_construction, number of candidates wanted)``.
        0 is refused. Nothing is rebuilt; the value lasts until the database is closed.
        """

    @_forward
    def set_index_config(
        self,
        m: Optional[int] = None,
        ef_construction: Optional[int] = None,
        ef_search: Optional[int] = None,
        parallel_insert_threshold: Optional[int] = None,
        tombstone_rebuild_pct: Optional[int] = None,
        segment_size_threshold: Optional[int] = None,
    ) -> None:
        """Change the HNSW index configuration; arguments left None keep their value.

        ``m``: links per graph node (1 to 256, default 16); ``ef_construction``: build-time
        beam width (default 200); ``ef_search``: query-time beam width;
        ``parallel_insert_threshold``: builds and appends of this many vectors insert in parallel
        (default 256); ``tombstone_rebuild_pct``: an index is rebuilt once more than this percent
        of its points are tombstoned (0 to 100, default 30);
        ``segment_size_threshold``: points at which appends start a new graph segment (default
        50000). Changing ``m`` or ``ef_construction`` rebuilds every index (saved at once unless
        writes wait in the log for the next flush); the other fields apply to the next build,
        append or query. Lasts until the database is closed.
        """

    @_forward
    def index_config(self) -> IndexConfig:
        """Return the HNSW index configuration as a dict with the keys of ``set_index_config()``."""

    @_forward
    def ann_segment_count(self, namespace: Optional[str] = None, vector_name: Optional[str] = None) -> int:
        """Return the number of HNSW segments of one index.

        ``namespace`` None selects the index over all namespaces, a str that namespace's own
        index; ``vector_name`` None selects the default vector. 0 when no such index exists
        (a group of vectors gets an index once it holds 32 of them).
        """

    @_forward
    def tombstone_stats(self) -> Tuple[int, int]:
        """Return ``(live, tombstoned)``: graph points summed over every HNSW index.

        Deleting or replacing a record tombstones its points instead of rebuilding the graphs;
        flush and compact take the tombstoned points out of the graphs, and an index is
        rebuilt once its tombstones pass ``tombstone_rebuild_pct``.
        """

    @_forward
    def create_index(self, field: str, index_type: str) -> bool:
        """Index a metadata field; returns False when the field is indexed already.

        ``index_type`` is ``"keyword"`` (string values; equality and ``$in``) or
        ``"numeric"`` (ints and floats; equality and ranges). Filters on the field are then
        answered from the index in ``search``, ``list`` and ``count``; ``$and`` intersects,
        ``$or`` unites. Dotted fields (``"address.city"``) are indexed by the value a filter
        resolves to. Results are always re-checked against the whole filter, so an index
        changes speed, never answers. The definitions are kept in ``<path>.pidx`` and the
        indexes rebuilt at open.
        """

    @_forward
    def drop_index(self, field: str) -> bool:
        """Drop the payload index of a field; returns whether there was one."""

    @_forward
    def list_indexes(self) -> List[Tuple[str, str]]:
        """Return the payload indexes as ``(field, index_type)`` pairs, in field order."""

    # --- bulk ingestion and the vector arena -------------------------------------------------

    @_forward
    def bulk_ingest(
        self,
        records: Sequence[RecordInput],
        namespace: Optional[str] = None,
        batch_size: int = 10000,
        m: Optional[int] = None,
        ef_construction: Optional[int] = None,
        ef_search: Optional[int] = None,
        parallel_insert_threshold: Optional[int] = None,
        tombstone_rebuild_pct: Optional[int] = None,
        segment_size_threshold: Optional[int] = None,
        progress: Optional[Progress] = None,
    ) -> int:
        """Add or replace many records at once; returns the number written.

        The records are those of ``insert_many()``; existing ids are replaced. Everything is
        checked first, then logged in batches of ``batch_size`` without syncing and synced
        once; the sparse index follows each batch and the HNSW graphs are extended once for all
        (in parallel; built afresh when the ingest more than doubles the database) and saved by
        the next flush or close. The configuration arguments replace
        the given fields of the index configuration (see ``set_index_config()``), which then
        stays in force.

        ``progress``, when given, is called as ``progress(done, total)`` after each log batch
        and once more when the indexes are built (``done == total`` in the last two calls). It
        runs on the calling thread with the interpreter lock held for the call only, and must
        not use this database (such a call is refused with ``CorvastaError``). An exception it
        raises stops the ingest after the batch it was told of and is raised again: the
        batches written so far stay, synced and indexed.
        """

    @_forward
    def bulk_ingest_array(
        self,
        ids: Sequence[str],
        vectors: Matrix,
        metadata: Optional[Sequence[Metadata]] = None,
        namespace: Optional[str] = None,
        batch_size: int = 10000,
        m: Optional[int] = None,
        ef_construction: Optional[int] = None,
        ef_search: Optional[int] = None,
        parallel_insert_threshold: Optional[int] = None,
        tombstone_rebuild_pct: Optional[int] = None,
        segment_size_threshold: Optional[int] = None,
        progress: Optional[Progress] = None,
    ) -> int:
        """Add or replace many records from a NumPy float32 matrix, one row per id.

        ``vectors`` must be a 2-D, C-contiguous float32 array with one row per entry of
        ``ids`` (``np.ascontiguousarray(x, dtype=np.float32)`` makes one); ``metadata``, when
        given, holds one dict per row. Existing ids are replaced. The rows are copied once and
        the ingest runs without holding the interpreter lock: the log is written in batches of
        ``batch_size`` and synced once, every index is extended once (as ``bulk_ingest()``), and the rows
        become the vector arena's (the array itself for an empty database). The configuration and ``progress`` arguments are those of
        ``bulk_ingest()``. Returns the number of records.
        """

    @_forward
    def prepare_for_scan(self) -> None:
        """Make the vector arena read by exact scans reported and saved.

        The arena is where every record's default vector lives, once: one contiguous block
        with a row per record, which exact scans (``truncate_dim``, small groups, filtered
        scans) read at memory speed and searches re-score their candidates from. Every write
        keeps it current (a new record appends a row, a delete frees its row, a replacement
        rewrites its row in place). From this call on ``vector_arena_len()`` reports it, and
        flush and close save it beside the database (``<path>.col.vector``); cheap when it is
        reported already.
        """

    @_forward
    def vector_arena_len(self) -> Optional[int]:
        """Return the number of rows of the vector arena, or None while it is not reported.

        The arena is reported after ``prepare_for_scan()``, ``bulk_ingest_array()``, or an open
        that found its saved copy beside the database matching the records.
        """


    # --- copies and transactions ------------------------------------------------------------

    @_forward
    def snapshot(self, dest: StrPath) -> None:
        """Write the database as one ``.vdb`` file at ``dest``, creating missing directories.

        The file holds every record as this handle sees it, writes still only in the log
        included, and opens as a database of its own. It is written whole through
        ``<dest>.tmp`` and a rename. Works on read-only handles; a database open at ``dest``
        (this one included) is refused with ``CorvastaLockError``. Ctrl-C while the records
        are written raises ``KeyboardInterrupt`` with ``dest`` as it was.
        """

    @_forward
    def backup(self, dest: StrPath) -> None:
        """Write a backup into the directory ``dest`` (created when missing).

        The backup holds a snapshot of the records under this database's file name, as
        ``snapshot()`` writes it, and copies of the saved HNSW graphs and the payload-index
        definitions, so that ``corvasta.restore()`` need not rebuild the graphs. Files of an
        earlier backup of the same database there are replaced. Works on read-only handles.
        Ctrl-C while the records are written raises ``KeyboardInterrupt`` with ``dest`` as it
        was.
        """

    @guarded
    def transaction(self) -> Transaction:
        """Return a new, empty transaction on this database (see ``Transaction``)."""
        txn = _new_transaction(Transaction)
        txn._native = _transaction(self._native)
        return txn


# They are used as corvasta.Database, corvasta.open and corvasta.restore, and present
# themselves so.
Database.__module__ = "corvasta"
open.__module__ = "corvasta"
restore.__module__ = "corvasta"
