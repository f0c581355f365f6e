"""Adding up the BM25 corpus statistics of several databases."""

from __future__ import annotations

from typing import Iterable, Mapping, cast

from corvasta._corvasta import _merge_sparse_statistics
from corvasta._types import SparseStatistics


def merge_sparse_statistics(stats: Iterable[Mapping[str, object]]) -> SparseStatistics:
    """Add up the BM25 corpus statistics of several databases into the statistics of all of them.

    ``stats`` holds dicts as ``Database.sparse_statistics()`` returns them. The result has the
    same keys: ``documents`` and every term's ``document_frequencies`` added up (a term missing
    from some dicts counts 0 there), and ``length_sum`` the exact total of all the length sums,
    cut into parts the way a database cuts its own (it is the ``length_sum`` that one database
    holding all the records reports; nothing is rounded). Give it to ``search(...,
    sparse_statistics=...)`` of each database to score as that one database would.

    A dict that is not of that form is refused as ``search()`` refuses its
    ``sparse_statistics``: ``TypeError`` for a wrong type, ``ValueError`` for a missing or
    unknown key, a negative count, a value that is no part of a length sum or a total beyond
    64 bits, each naming the dict's position and the key.
    """
    return cast(SparseStatistics, _merge_sparse_statistics(stats))
