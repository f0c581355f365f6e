"""Adding up the BM25 corpus statistics of several databases."""

from __future__ import annotations

import math
from typing import Dict, Iterable, List, Mapping

from corvasta._types import SparseStatistics

_KEYS = ("documents", "length_sum", "document_frequencies")
# A length sum is held in units of 2^-149 (the smallest float32 step) and cut into 53-bit
# groups, each exactly a float, as the engine cuts its own exact sums.
_UNIT_EXPONENT = -149
_PART_BITS = 53
_PART_LIMIT = 2.0**200


def _count(value: object, what: str) -> int:
    if isinstance(value, bool) or not isinstance(value, int):
        raise TypeError(f"{what} must be an int, not {type(value).__name__}")
    if value < 0:
        raise ValueError(f"{what} must not be negative, got {value!r}")
    return value


def _units(value: object, what: str) -> int:
    """A part of a length sum as a whole number of 2^-149 units."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"{what} must be a float, not {type(value).__name__}")
    x = float(value)
    if math.isnan(x) or x < 0:
        raise ValueError(f"{what} = {x!r} is not a length sum (it must not be negative or NaN)")
    if math.isinf(x):
        return -1
    numerator, denominator = x.as_integer_ratio()
    scaled = numerator << -_UNIT_EXPONENT
    if x >= _PART_LIMIT or scaled % denominator:
        raise ValueError(f"{what} = {x!r} is not a part of a length sum (a whole multiple of 2^-149 below 2^200)")
    return scaled // denominator


def _parts(total: int, infinite: bool) -> List[float]:
    out: List[float] = []
    group = (total.bit_length() + _PART_BITS - 1) // _PART_BITS
    mask = (1 << _PART_BITS) - 1
    while group > 0:
        group -= 1
        chunk = (total >> (group * _PART_BITS)) & mask
        if chunk:
            out.append(math.ldexp(float(chunk), group * _PART_BITS + _UNIT_EXPONENT))
    if infinite:
        out.append(math.inf)
    return out


def merge_sparse_statistics(stats: Iterable[Mapping[str, object]]) -> SparseStatistics:
    """Add up the BM25 corpus statistics of several databases into the statistics of all of them.

    ``stats`` holds dicts as ``Database.sparse_statistics()`` returns them. The result has the
    same keys: ``documents`` and every term's ``document_frequencies`` added up (a term missing
    from some dicts counts 0 there), and ``length_sum`` the exact total of all the length sums,
    cut into parts the way a database cuts its own (it is the ``length_sum`` that one database
    holding all the records reports; nothing is rounded). Give it to ``search(...,
    sparse_statistics=...)`` of each database to score as that one database would.

    A dict that is not of that form is refused: ``TypeError`` for a wrong type, ``ValueError``
    for a missing or unknown key, a negative count or a value that is no part of a length sum,
    each naming the dict's position and the key.
    """
    documents = 0
    total = 0
    infinite = False
    frequencies: Dict[str, int] = {}
    for i, entry in enumerate(stats):
        where = f"stats[{i}]"
        if not isinstance(entry, Mapping):
            raise TypeError(f"{where} must be a dict of sparse statistics, not {type(entry).__name__}")
        for key in entry:
            if key not in _KEYS:
                raise ValueError(f"{where} has an unknown key {key!r} (the keys are {', '.join(map(repr, _KEYS))})")
        for key in _KEYS:
            if key not in entry:
                raise ValueError(f"{where} is missing the key {key!r}")
        documents += _count(entry["documents"], f"{where}['documents']")
        parts = entry["length_sum"]
        if not isinstance(parts, (list, tuple)):
            raise TypeError(f"{where}['length_sum'] must be a list of floats, not {type(parts).__name__}")
        for j, part in enumerate(parts):
            units = _units(part, f"{where}['length_sum'][{j}]")
            if units < 0:
                infinite = True
            else:
                total += units
        dfs = entry["document_frequencies"]
        if not isinstance(dfs, Mapping):
            raise TypeError(f"{where}['document_frequencies'] must be a dict of str to int, not {type(dfs).__name__}")
        for term, df in dfs.items():
            if not isinstance(term, str):
                raise TypeError(f"{where}['document_frequencies'] keys must be str, not {type(term).__name__}")
            frequencies[term] = frequencies.get(term, 0) + _count(df, f"{where}['document_frequencies'][{term!r}]")
    return {"documents": documents, "length_sum": _parts(total, infinite), "document_frequencies": frequencies}
