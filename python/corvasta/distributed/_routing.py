"""Which shard a record belongs to: a stable hash of (namespace, id).

The key is the 64-bit BLAKE2b digest of the namespace and the id (UTF-8, the namespace's byte
length first so that ("a", "bc") and ("ab", "c") differ), spread over the shards by jump
consistent hashing. It is the same in every process, on every machine and in every Python
version (unlike ``hash()``), and growing from N to N + 1 shards moves only about 1 / (N + 1)
of the records.
"""

from __future__ import annotations

import hashlib
import struct
from typing import List, Optional, Sequence

HASH_SCHEME = "jump-blake2b64-v1"

_MASK = (1 << 64) - 1


def record_key(namespace: Optional[str], id: str) -> int:
    """The 64-bit routing key of (namespace, id); namespace None is the default namespace ""."""
    if not isinstance(id, str):
        raise TypeError(f"id: expected str, got {type(id).__name__}")
    if namespace is None:
        namespace = ""
    elif not isinstance(namespace, str):
        raise TypeError(f"namespace: expected str or None, got {type(namespace).__name__}")
    ns = namespace.encode("utf-8")
    h = hashlib.blake2b(struct.pack("<I", len(ns)), digest_size=8)
    h.update(ns)
    h.update(id.encode("utf-8"))
    return int.from_bytes(h.digest(), "little")


def jump_hash(key: int, buckets: int) -> int:
    """Jump consistent hash of a 64-bit key into [0, buckets)."""
    b, j = -1, 0
    while j < buckets:
        b = j
        key = (key * 2862933555777941757 + 1) & _MASK
        j = int((b + 1) * ((1 << 31) / ((key >> 33) + 1)))
    return b


def shard_of(namespace: Optional[str], id: str, num_shards: int) -> int:
    """The shard (0 to num_shards - 1) that holds the record (namespace, id)."""
    if not isinstance(num_shards, int) or isinstance(num_shards, bool) or num_shards < 1:
        raise ValueError(f"num_shards: expected an int >= 1, got {num_shards!r}")
    return jump_hash(record_key(namespace, id), num_shards)


def shards_of(ids: Sequence[str], namespace: Optional[str], num_shards: int, what: str = "ids") -> List[int]:
    """The shard of every id of one namespace; a non-str entry is reported by its position."""
    out = []
    for i, id in enumerate(ids):
        if not isinstance(id, str):
            raise TypeError(f"{what}[{i}]: expected str, got {type(id).__name__}")
        out.append(jump_hash(record_key(namespace, id), num_shards))
    return out
