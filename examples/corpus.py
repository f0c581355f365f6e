"""Real English text that every Python installation carries, cut into passages.

Two sources, both read from the running interpreter, so nothing is downloaded:

- ``reference``: the language reference topics that ``help("with")`` and friends show
  (``pydoc_data.topics``), about 80 topics and half a million characters;
- ``library``: the docstrings of a few standard-library modules and their public functions
  and classes.

Each passage is a dict with ``id``, ``text`` and ``metadata``. The examples store the text's
embedding as the record's vector and the metadata beside it.
"""

import importlib
import inspect
import itertools
import re
from typing import Any, Dict, Iterable, Iterator, List, Optional, Tuple

Passage = Dict[str, Any]

# Library modules whose docstrings make good retrieval material: well documented and
# importable everywhere without side effects.
LIBRARY_MODULES = ("json", "collections", "itertools", "functools", "pathlib", "datetime", "heapq", "bisect",
                   "textwrap", "statistics", "csv", "shutil", "tempfile", "random", "string", "contextlib")

_HEADING_RULE = re.compile(r"^([*=\-~^])\1{2,}$")
_VERSION_NOTE = re.compile(r"(?:Added|New|Changed|Deprecated) (?:in|since) version (\d+)\.(\d+)")
_SENTENCE_END = re.compile(r"(?<=[.!?])\s+")


def _paragraphs(text: str) -> Iterator[Tuple[str, str]]:
    """Yield ("heading", text) and ("para", text) items of reStructuredText-like plain text."""
    for block in re.split(r"\n\s*\n", text):
        lines = [line.rstrip() for line in block.strip("\n").splitlines()]
        # A heading is a line underlined by a rule ("Title\n*****"); it may head a block.
        while len(lines) >= 2 and _HEADING_RULE.match(lines[1].strip()):
            yield "heading", lines[0].strip()
            lines = lines[2:]
        body = " ".join(" ".join(lines).split())
        if body:
            yield "para", body


def _pack(units: Iterable[str], max_chars: int, sep: str) -> List[str]:
    """Join consecutive units with ``sep`` into pieces of at most ``max_chars`` (a longer unit stays whole)."""
    pieces, current = [], ""
    for unit in units:
        if current and len(current) + len(sep) + len(unit) > max_chars:
            pieces.append(current)
            current = unit
        else:
            current = f"{current}{sep}{unit}" if current else unit
    if current:
        pieces.append(current)
    return pieces


def _split_long(paragraph: str, max_chars: int) -> List[str]:
    """Cut a paragraph longer than ``max_chars`` at sentence ends, or between words where a
    sentence alone is too long (code, tables)."""
    if len(paragraph) <= max_chars:
        return [paragraph]
    units: List[str] = []
    for sentence in _SENTENCE_END.split(paragraph):
        units.extend(sentence.split(" ") if len(sentence) > max_chars else [sentence])
    return _pack(units, max_chars, " ")


def version_key(major: int, minor: int) -> int:
    """Python ``major.minor`` as a number that sorts the way versions do: 3.9 -> 309, 3.10 -> 310."""
    return major * 100 + minor


def _newest_version_note(text: str) -> Optional[int]:
    notes = [version_key(int(a), int(b)) for a, b in _VERSION_NOTE.findall(text)]
    return max(notes) if notes else None


def chunk_document(text: str, max_chars: int = 800) -> List[Dict[str, str]]:
    """Cut one document into passages of at most about ``max_chars`` characters.

    Paragraphs are kept whole where they fit, and a new section heading always starts a new
    passage, so a passage never mixes two sections. Returns dicts with ``heading`` (the title
    of the section the passage is in, "" before the first heading) and ``text``.
    """
    sections: List[Tuple[str, List[str]]] = [("", [])]
    for kind, value in _paragraphs(text):
        if kind == "heading":
            sections.append((value, []))
        else:
            sections[-1][1].extend(_split_long(value, max_chars))
    return [{"heading": heading, "text": passage}
            for heading, paragraphs in sections for passage in _pack(paragraphs, max_chars, "\n")]


def _make_passages(source: str, section: str, title: str, text: str, max_chars: int) -> List[Passage]:
    out = []
    for position, chunk in enumerate(chunk_document(text, max_chars)):
        metadata: Dict[str, Any] = {
            "source": source,
            "section": section,
            "title": title,
            "heading": chunk["heading"] or title,
            "position": position,
            "length": len(chunk["text"]),
            "words": len(chunk["text"].split()),
        }
        newest = _newest_version_note(chunk["text"])
        if newest is not None:
            metadata["py_version"] = newest
        out.append({"id": f"{section}#{position}", "text": chunk["text"], "metadata": metadata})
    return out


def _round_robin(groups: List[List[Passage]], limit: Optional[int]) -> List[Passage]:
    """The first passage of every group, then the second of every group, and so on.

    Taking the first ``limit`` passages in this order gives a small slice that still covers
    every topic, instead of all passages of the first few topics.
    """
    if limit is None:
        return [p for group in groups for p in group]
    interleaved = (p for row in itertools.zip_longest(*groups) for p in row if p is not None)
    return list(itertools.islice(interleaved, limit))


def reference_passages(limit: Optional[int] = None, max_chars: int = 800) -> List[Passage]:
    """Passages of the language reference topics shipped with Python (``help()``'s texts).

    ``metadata["section"]`` is the topic name (``"typesmapping"``, ``"with"``, ...) and
    ``metadata["title"]`` its heading (``'Mapping Types — "dict"'``). ``limit`` keeps that
    many passages, spread over all topics.
    """
    try:
        from pydoc_data.topics import topics
    except ImportError as e:  # some distributions ship the standard library without it
        raise RuntimeError("this Python has no pydoc_data.topics (the texts of help()); "
                           "install its documentation package or use library_passages()") from e
    groups = []
    for name in sorted(topics):
        text = topics[name]
        first_line = text.strip().splitlines()[0].strip() if text.strip() else name
        groups.append(_make_passages("reference", name, first_line, text, max_chars))
    return _round_robin(groups, limit)


def _public_members(module: Any) -> List[Any]:
    names = getattr(module, "__all__", None) or [n for n in dir(module) if not n.startswith("_")]
    members = []
    for name in sorted(names):
        obj = getattr(module, name, None)
        # Only what the module defines itself: not the modules and names it imports.
        if (inspect.isfunction(obj) or inspect.isclass(obj) or inspect.isbuiltin(obj)) and \
                getattr(obj, "__module__", None) in (module.__name__, "_" + module.__name__):
            members.append((name, obj))
    return members


def library_passages(modules: Iterable[str] = LIBRARY_MODULES, limit: Optional[int] = None,
                     max_chars: int = 800) -> List[Passage]:
    """Passages of standard-library docstrings: each module's own and its public members'.

    ``metadata["section"]`` is the module name and ``metadata["title"]`` the documented
    object (``"json.dumps"``). ``limit`` keeps that many passages, spread over the modules.
    """
    groups = []
    for module_name in modules:
        module = importlib.import_module(module_name)
        group: List[Passage] = []
        documented = [(module_name, module)] + [(f"{module_name}.{n}", o) for n, o in _public_members(module)]
        for title, obj in documented:
            doc = inspect.getdoc(obj)
            if not doc or len(doc.split()) < 8:  # one-line stubs say too little to retrieve
                continue
            for passage in _make_passages("library", module_name, title, doc, max_chars):
                passage["id"] = f"{title}#{passage['metadata']['position']}"
                group.append(passage)
        groups.append(group)
    return _round_robin(groups, limit)
