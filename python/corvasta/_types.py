"""The type aliases of the public signatures, shared by the classes of the package.

The dicts the package returns are described by ``TypedDict`` classes, so that IDEs and type
checkers know their keys; at run time they are plain dicts, as before (a ``TypedDict`` makes
no object of its own). Keys present only sometimes are in a ``total=False`` subclass, which
Python 3.9 understands without ``NotRequired``.
"""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Optional, Sequence, SupportsFloat, TypedDict, Union

if TYPE_CHECKING:
    from numpy.typing import NDArray

    #: A dense vector: a sequence of numbers (Python or NumPy scalars) or a one-dimensional
    #: NumPy array of any real number type.
    Vector = Union[Sequence[SupportsFloat], NDArray[Any]]
    #: Token vectors: a sequence of vectors or a two-dimensional NumPy array, one row each.
    Vectors = Union[Sequence[Vector], NDArray[Any]]
    #: A two-dimensional, C-contiguous NumPy float32 array, one row per record.
    Matrix = NDArray[Any]
else:
    # At run time NumPy is optional and not imported: the array is Any, so that the hints can
    # be evaluated (typing.get_type_hints) with or without NumPy.
    Vector = Union[Sequence[SupportsFloat], Any]
    Vectors = Union[Sequence[Vector], Any]
    Matrix = Any

#: A file or directory: a str or a path object such as ``pathlib.Path`` (not bytes).
StrPath = Union[str, os.PathLike[str]]
#: Metadata of a record: str keys; values str, int, float, bool, None, lists and dicts (NumPy
#: bool, integer and floating scalars are taken as bool, int and float).
Metadata = Dict[str, Any]
#: A filter dict, such as ``{"year": {"$gte": 2000}}``.
Filter = Dict[str, Any]
#: Sparse term weights, such as the result of ``corvasta.sparse_terms(text)``.
SparseWeights = Mapping[str, SupportsFloat]
#: A record to write in a batch: the keys ``id`` and ``vector`` and, optionally, ``namespace``,
#: ``metadata``, ``sparse``, ``vectors`` and ``ttl``.
RecordInput = Dict[str, Any]
#: A progress callable of the bulk writes: called with (records done, records in the call).
Progress = Callable[[int, int], Any]


# --- the dicts returned ----------------------------------------------------------------------


class Record(TypedDict):
    """A record as ``get()`` and ``list()`` return it."""

    namespace: str
    id: str
    vector: List[float]
    #: Named vectors, by name.
    vectors: Dict[str, List[float]]
    #: Sparse term weights, by term.
    sparse: Dict[str, float]
    metadata: Metadata
    #: When the record expires (seconds since the epoch), or None.
    expires_at: Optional[float]


class Explain(TypedDict):
    """How a search result's score came about (``search(..., explain=True)``)."""

    fusion: str
    dense_score: float
    sparse_score: float
    matched_terms: List[str]
    vector_name: Optional[str]
    dense_rank: Optional[int]
    sparse_rank: Optional[int]
    #: The BM25 score of each matched term.
    bm25_term_scores: Dict[str, float]


class _SearchResultKeys(TypedDict):
    namespace: str
    id: str
    #: The fused score.
    score: float
    dense_score: float
    sparse_score: float
    vector_name: Optional[str]
    matched_terms: List[str]
    #: 1-based; None when the score is not positive.
    dense_rank: Optional[int]
    sparse_rank: Optional[int]
    metadata: Metadata


class SearchResult(_SearchResultKeys, total=False):
    """A search result; ``explain`` only with ``explain=True``."""

    explain: Explain


class SearchTimings(TypedDict):
    """The time of each stage of a search, in microseconds."""

    dense_us: int
    sparse_us: int
    fusion_us: int
    total_us: int


class SearchStats(TypedDict):
    """The statistics of ``search_with_stats()``."""

    used_ann: bool
    ann_candidate_count: int
    exact_fallback: bool
    considered_count: int
    fetch_k: int
    mmr_applied: bool
    sparse_candidate_count: int
    ann_loaded_from_disk: bool
    wal_entries_replayed: int
    fusion: str
    effective_dimension: int
    matryoshka_truncated: bool
    plan: str
    plan_reason: str
    estimated_matches: Optional[int]
    rerank_applied: bool
    rerank_count: int
    timings: SearchTimings


class SearchWithStats(TypedDict):
    """What ``search_with_stats()`` returns."""

    results: List[SearchResult]
    stats: SearchStats


class MultiVectorResult(TypedDict):
    """A result of ``search_multi_vector()``."""

    id: str
    score: float
    namespace: str
    metadata: Metadata


class SparseStatistics(TypedDict):
    """BM25 corpus statistics, as ``sparse_statistics()`` returns them."""

    #: N: the records of every namespace.
    documents: int
    #: The total document length, as a list of floats whose exact sum it is.
    length_sum: List[float]
    #: The number of records holding each term.
    document_frequencies: Dict[str, int]


class RerankQuery(TypedDict):
    """The query a rerank callable is given."""

    dense: Optional[List[float]]
    sparse: Optional[Dict[str, float]]
    namespace: Optional[str]
    vector_name: Optional[str]
    truncate_dim: Optional[int]
    all_namespaces: bool
    k: int
    fusion: str
    explain: bool


#: A rerank callable: given the query and the top results, returns a list of result dicts in
#: its order (a dict may hold only ``id``, or ``namespace`` and ``id``).
Rerank = Callable[[RerankQuery, List[SearchResult]], List[Any]]


class _WalSyncModeKeys(TypedDict):
    mode: str


class WalSyncMode(_WalSyncModeKeys, total=False):
    """The write-ahead-log sync mode; ``n`` only for ``"every_n"``."""

    n: int


class IndexConfig(TypedDict):
    """The HNSW index configuration (see ``Database.set_index_config()``)."""

    m: int
    ef_construction: int
    ef_search: Optional[int]
    parallel_insert_threshold: int
    tombstone_rebuild_pct: int
    segment_size_threshold: int


class FileInfo(TypedDict):
    """A file of a database, as ``Database.info()`` lists it."""

    name: str
    path: str
    kind: str
    size: int
    current: bool


class IndexReport(TypedDict):
    """What the open did with a derived index's file (``Database.info()``)."""

    index: str
    file: Optional[str]
    state: str
    reason: Optional[str]


class Info(TypedDict):
    """What ``Database.info()`` returns."""

    path: str
    read_only: bool
    dimension: int
    metric: str
    records: int
    expired_records: int
    namespaces: Dict[str, int]
    named_vectors: List[str]
    multi_vector_spaces: List[str]
    #: ``[field, index_type]`` pairs.
    payload_indexes: List[List[str]]
    quantization: Optional[str]
    wal_sync_mode: WalSyncMode
    pending_log_operations: int
    #: Bytes of the write-ahead log beside the snapshot (0: no log).
    log_bytes: int
    #: Seconds since the last checkpoint wrote the snapshot (its modification time).
    seconds_since_checkpoint: float
    files: List[FileInfo]
    indexes: List[IndexReport]
