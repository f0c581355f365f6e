"""The type aliases of the public signatures, shared by the classes of the package."""

from __future__ import annotations

import os
from typing import TYPE_CHECKING, Any, Callable, Dict, List, Mapping, Sequence, SupportsFloat, Union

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
#: A record as read back: namespace, id, vector, vectors, sparse, metadata, expires_at.
Record = Dict[str, Any]
#: BM25 corpus statistics: ``documents`` (int), ``length_sum`` (a list of floats whose exact
#: sum is the total document length) and ``document_frequencies`` (a dict of term to int).
SparseStatistics = Dict[str, Any]
#: A search result: namespace, id, score, dense_score, sparse_score, ranks, metadata, ...
SearchResult = Dict[str, Any]
#: A record to write in a batch: the keys ``id`` and ``vector`` and, optionally, ``namespace``,
#: ``metadata``, ``sparse``, ``vectors`` and ``ttl``.
RecordInput = Dict[str, Any]
#: A multi-vector search result: id, score, namespace, metadata.
MultiVectorResult = Dict[str, Any]
#: A rerank callable: given the query dict and the top results, returns them in its order.
Rerank = Callable[[Dict[str, Any], List[SearchResult]], List[SearchResult]]
#: A progress callable of the bulk writes: called with (records done, records in the call).
Progress = Callable[[int, int], Any]
