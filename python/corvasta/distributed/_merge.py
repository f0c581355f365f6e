"""Merging the answers of several shards into the answer of one database.

Results are ordered as the engine orders them: by score in the IEEE-754 total order of
float32 (so -0.0 ranks after +0.0), every NaN below every number, then by namespace and id.
"""

from __future__ import annotations

import math
import struct
from typing import Any, Dict, List, Optional, Sequence, Tuple

_NAN_KEY = -(1 << 31)


def score_key(score: float) -> int:
    """The ranking key of a float32 score: larger ranks first."""
    if math.isnan(score):
        return _NAN_KEY
    (bits,) = struct.unpack("<i", struct.pack("<f", score))
    return bits ^ ((bits >> 31) & 0x7FFFFFFF)


def order_key(score: float, result: Dict[str, Any]) -> Tuple[int, str, str]:
    """The sort key (ascending) of a result by ``score``, then namespace and id."""
    return (-score_key(score), result["namespace"], result["id"])


def merge_results(lists: Sequence[List[Dict[str, Any]]], k: int) -> List[Dict[str, Any]]:
    """The best ``k`` (0: all) of the shards' result lists, in the engine's order."""
    merged = [r for results in lists for r in results]
    merged.sort(key=lambda r: order_key(r["score"], r))
    return merged if k == 0 else merged[:k]


def assign_ranks(pool: List[Dict[str, Any]], picked: List[Dict[str, Any]]) -> None:
    """Set ``dense_rank`` and ``sparse_rank`` of the picked results from their place in the pool.

    A rank is the 1-based position by that score among every candidate gathered from the
    shards, and None when the score is not positive (as one database gives them). The ranks an
    ``explain`` dict repeats are set too.
    """
    for score_field, rank_field in (("dense_score", "dense_rank"), ("sparse_score", "sparse_rank")):
        order = sorted(pool, key=lambda r: order_key(r[score_field], r))
        position = {(r["namespace"], r["id"]): p + 1 for p, r in enumerate(order)}
        for r in picked:
            score = r[score_field]
            r[rank_field] = position[(r["namespace"], r["id"])] if score > 0.0 else None
            explain = r.get("explain")
            if isinstance(explain, dict) and rank_field in explain:
                explain[rank_field] = r[rank_field]


def _metric_score(metric: str, a: Any, b: Any) -> float:
    import numpy as np

    if metric == "cosine":
        na, nb = float(np.linalg.norm(a)), float(np.linalg.norm(b))
        return 0.0 if na == 0.0 or nb == 0.0 else float(np.dot(a, b)) / (na * nb)
    if metric == "dotproduct":
        return float(np.dot(a, b))
    if metric == "euclidean":
        return -float(np.linalg.norm(a - b))
    if metric == "manhattan":
        return -float(np.abs(a - b).sum())
    raise ValueError(f"unknown metric {metric!r}")


def mmr_select(pool: List[Dict[str, Any]], k: int, lambda_: float, metric: str, dense_weight: float,
               sparse_weight: float, dims: Optional[int]) -> List[Dict[str, Any]]:
    """Greedy maximal-marginal-relevance selection of ``k`` results from an ordered pool.

    Each pool entry carries ``_vector`` (the searched vector, or None) and ``_sparse`` (its
    term weights). The similarity of two results is ``dense_weight`` times their similarity
    under ``metric`` plus ``sparse_weight`` times the dot product of their shared terms, and
    the first pick is the best score; ties go to the earlier result of the pool.
    """
    import numpy as np

    n = len(pool)
    s = n if k == 0 else min(k, n)
    vectors = [None if r["_vector"] is None else np.asarray(r["_vector"][:dims] if dims else r["_vector"],
                                                             dtype=np.float64) for r in pool]
    chosen = [False] * n
    max_sim = [-math.inf] * n
    selected: List[int] = []
    for step in range(s):
        best, best_mmr = -1, 0.0
        for i in range(n):
            if chosen[i]:
                continue
            score = pool[i]["score"]
            mmr = score if step == 0 else lambda_ * score - (1.0 - lambda_) * max(0.0, max_sim[i])
            if best < 0 or (math.isnan(best_mmr) and not math.isnan(mmr)) or mmr > best_mmr:
                best, best_mmr = i, mmr
        chosen[best] = True
        selected.append(best)
        picked = pool[best]
        for i in range(n):
            if chosen[i]:
                continue
            dense = 0.0
            vi, vb = vectors[i], vectors[best]
            if vi is not None and vb is not None:
                m = min(len(vi), len(vb))
                dense = _metric_score(metric, vi[:m], vb[:m])
            a, b = pool[i]["_sparse"] or {}, picked["_sparse"] or {}
            overlap = sum(w * b[t] for t, w in a.items() if t in b)
            sim = dense_weight * dense + sparse_weight * overlap
            if sim > max_sim[i]:
                max_sim[i] = sim
    return [pool[i] for i in selected]
