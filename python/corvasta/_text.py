"""Turning text into sparse term weights for BM25 search."""

import re
from typing import Dict

_WORD = re.compile(r"\w+")


def sparse_terms(text: str) -> Dict[str, float]:
    """Return the term-to-weight dict of ``text`` for the ``sparse`` arguments.

    Terms are the Unicode word tokens of the text (runs of letters, digits and underscores),
    lower-cased; each term's weight is the number of times it occurs. Use the same function
    for records and queries so that both sides agree on what a term is::

        db.insert("d1", vec, sparse=corvasta.sparse_terms("The cat sat on the mat"))
        db.search(sparse=corvasta.sparse_terms("cat"))
    """
    if not isinstance(text, str):
        raise TypeError(f"sparse_terms expects str, got {type(text).__name__}")
    weights: Dict[str, float] = {}
    for token in _WORD.findall(text.lower()):
        weights[token] = weights.get(token, 0.0) + 1.0
    return weights
