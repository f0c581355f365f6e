"""Type stubs of the native module corvasta._corvasta."""

from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

Number = Union[int, float]
Vector = Sequence[float]
MetadataValue = Union[str, int, float, bool, None, List[Any], Dict[str, Any]]
Metadata = Dict[str, MetadataValue]
Filter = Dict[str, Any]
RecordDict = Dict[str, Any]

class CorvastaError(Exception): ...
class CorvastaLockError(CorvastaError): ...

class Database:
    @property
    def path(self) -> str: ...
    @property
    def wal_path(self) -> str: ...
    @property
    def dimension(self) -> int: ...
    @property
    def read_only(self) -> bool: ...
    @property
    def metric(self) -> str: ...
    @property
    def quantization_method(self) -> Optional[str]:
        """Returns the quantization method name if enabled, else None."""
    def __len__(self) -> int: ...
    def __enter__(self) -> "Database": ...
    def __exit__(self, _exc_type: Any = None, _exc: Any = None, _tb: Any = None) -> bool: ...
    def insert(
        self,
        id: str,
        vector: Vector,
        metadata: Optional[Metadata] = None,
        namespace: Optional[str] = None,
        sparse: Optional[Mapping[str, Number]] = None,
        vectors: Optional[Mapping[str, Vector]] = None,
        ttl: Optional[Number] = None,
    ) -> None: ...
    def upsert(
        self,
        id: str,
        vector: Vector,
        metadata: Optional[Metadata] = None,
        namespace: Optional[str] = None,
        sparse: Optional[Mapping[str, Number]] = None,
        vectors: Optional[Mapping[str, Vector]] = None,
        ttl: Optional[Number] = None,
    ) -> None: ...
    def insert_many(self, records: Sequence[RecordDict], namespace: Optional[str] = None) -> int: ...
    def upsert_many(self, records: Sequence[RecordDict], namespace: Optional[str] = None) -> int: ...
    def bulk_ingest(
        self,
        records: Sequence[RecordDict],
        namespace: Optional[str] = None,
        batch_size: int = 10000,
        m: Optional[int] = None,
        ef_construction: Optional[int] = None,
        ef_search: Optional[int] = None,
        parallel_insert_threshold: Optional[int] = None,
        tombstone_rebuild_pct: Optional[int] = None,
        segment_size_threshold: Optional[int] = None,
    ) -> int: ...
    def bulk_ingest_array(
        self,
        ids: Sequence[str],
        vectors: Any,
        metadata: Optional[Sequence[Metadata]] = None,
        namespace: Optional[str] = None,
        batch_size: int = 10000,
        m: Optional[int] = None,
        ef_construction: Optional[int] = None,
        ef_search: Optional[int] = None,
        parallel_insert_threshold: Optional[int] = None,
        tombstone_rebuild_pct: Optional[int] = None,
        segment_size_threshold: Optional[int] = None,
    ) -> int:
        """Ingest many records from a NumPy float32 matrix, one row per id."""
    def prepare_for_scan(self) -> None:
        """Build (or bring up to date) the vector arena read by exact scans."""
    def vector_arena_len(self) -> Optional[int]:
        """Return the number of rows of the vector arena, or None when there is none."""
    def set_wal_sync_mode(self, mode: str, n: Optional[int] = None) -> None:
        """Choose when the write-ahead log is forced to stable storage."""
    def wal_sync_mode(self) -> Dict[str, Any]:
        """Return the current write-ahead-log sync mode as a dict."""
    def get(self, id: str, namespace: Optional[str] = None) -> Optional[RecordDict]: ...
    def delete(self, id: str, namespace: Optional[str] = None) -> bool: ...
    def delete_many(self, ids: Sequence[str], namespace: Optional[str] = None) -> int: ...
    def flush(self) -> None: ...
    def compact(self) -> None: ...
    def upsert_multi_vectors(
        self,
        id: str,
        vector: Vector,
        multi_vectors: Mapping[str, Sequence[Vector]],
        metadata: Optional[Metadata] = None,
        namespace: Optional[str] = None,
    ) -> None:
        """Insert or replace a record carrying multi-vectors (token-level embeddings)."""
    def count(self, namespace: Optional[str] = None, filter: Optional[Filter] = None) -> int: ...
    def namespaces(self) -> List[str]: ...
    def close(self) -> None: ...
    def list(
        self,
        namespace: Optional[str] = None,
        filter: Optional[Filter] = None,
        limit: int = 0,
        offset: int = 0,
    ) -> List[RecordDict]: ...
    def list_cursor(
        self,
        namespace: Optional[str] = None,
        filter: Optional[Filter] = None,
        limit: int = 100,
        cursor: Optional[str] = None,
    ) -> Tuple[List[RecordDict], Optional[str]]: ...
    def delete_by_filter(self, filter: Filter, namespace: Optional[str] = None) -> int: ...
    def update_metadata(self, id: str, metadata: Metadata, namespace: Optional[str] = None) -> bool: ...
    def set_ttl(self, id: str, ttl: Number, namespace: Optional[str] = None) -> bool: ...
    def clear_ttl(self, id: str, namespace: Optional[str] = None) -> bool: ...
    def search(
        self,
        query: Optional[Vector] = None,
        k: int = 10,
        filter: Optional[Filter] = None,
        namespace: Optional[str] = None,
        all_namespaces: bool = False,
        sparse: Optional[Mapping[str, Number]] = None,
        dense_weight: float = 1.0,
        sparse_weight: float = 1.0,
        fetch_k: int = 0,
        mmr_lambda: Optional[float] = None,
        vector_name: Optional[str] = None,
        fusion: str = "linear",
        rrf_k: int = 60,
        truncate_dim: Optional[int] = None,
        explain: bool = False,
        rerank: Optional[Callable[[Dict[str, Any], List[Dict[str, Any]]], List[Dict[str, Any]]]] = None,
        rerank_k: int = 0,
        query_vectors: Optional[Mapping[str, Vector]] = None,
        vector_weights: Optional[Mapping[str, Number]] = None,
    ) -> List[Dict[str, Any]]: ...
    def search_with_stats(
        self,
        query: Optional[Vector] = None,
        k: int = 10,
        filter: Optional[Filter] = None,
        namespace: Optional[str] = None,
        all_namespaces: bool = False,
        sparse: Optional[Mapping[str, Number]] = None,
        dense_weight: float = 1.0,
        sparse_weight: float = 1.0,
        fetch_k: int = 0,
        mmr_lambda: Optional[float] = None,
        vector_name: Optional[str] = None,
        fusion: str = "linear",
        rrf_k: int = 60,
        truncate_dim: Optional[int] = None,
        explain: bool = False,
        rerank: Optional[Callable[[Dict[str, Any], List[Dict[str, Any]]], List[Dict[str, Any]]]] = None,
        rerank_k: int = 0,
        query_vectors: Optional[Mapping[str, Vector]] = None,
        vector_weights: Optional[Mapping[str, Number]] = None,
    ) -> Dict[str, Any]: ...
    def set_ef_search(self, ef_search: Optional[int]) -> None:
        """Set the query-time beam width of the approximate (HNSW) search."""
    def set_index_config(
        self,
        m: Optional[int] = None,
        ef_construction: Optional[int] = None,
        ef_search: Optional[int] = None,
        parallel_insert_threshold: Optional[int] = None,
        tombstone_rebuild_pct: Optional[int] = None,
        segment_size_threshold: Optional[int] = None,
    ) -> None:
        """Change the HNSW index configuration; arguments left None keep their value."""
    def index_config(self) -> Dict[str, Optional[int]]:
        """Return the current HNSW index configuration as a dict."""
    def ann_segment_count(self, namespace: Optional[str] = None, vector_name: Optional[str] = None) -> int:
        """Return the number of HNSW segments of one index."""
    def tombstone_stats(self) -> Tuple[int, int]:
        """Return (live, tombstoned): graph points summed over every HNSW index."""
    def create_index(self, field: str, index_type: str) -> bool: ...
    def drop_index(self, field: str) -> bool: ...
    def list_indexes(self) -> List[Tuple[str, str]]: ...

def open(
    path: str,
    dimension: Optional[int] = None,
    read_only: bool = False,
    lock_timeout: Optional[Number] = None,
    metric: Optional[str] = None,
) -> Database:
    """Open the database at path, creating it when the file does not exist."""
