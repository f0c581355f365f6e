"""Every ```python block of README.md and of the documentation pages (docs/**/*.md) runs as
written, each in a fresh temporary directory and a fresh interpreter.

The info string of a fence says how a block runs:

- ``python``: a program of its own.
- ``python continued``: runs after the blocks before it (back to the last plain ``python``
  block), in the same interpreter, seeing their names.
- ``python no-run``: not run. The paragraph right above it must say so, with the reason
  ("not run: ..."), so that readers see it too.

Any other word after ``python`` fails, as do ``py`` and ``python3`` fences: a typo must not
skip a block silently. Other languages (``sh``, ``text``, ...) are not run.
"""

import json
import os
import re
import subprocess
import sys
from dataclasses import dataclass, field
from pathlib import Path
from typing import List

import pytest

ROOT = Path(__file__).resolve().parent.parent
FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})(.*)$")
# How the paragraph above a ``python no-run`` block says that it is not run, and why.
NOT_RUN = re.compile(r"not run\b[^.]*:", re.IGNORECASE)
MODIFIERS = {"", "continued", "no-run"}
TIMEOUT = 180


@dataclass
class Block:
    path: str
    line: int  # the line of the opening fence (1-based)
    info: str
    code: str


@dataclass
class Chain:
    """Blocks that run one after the other in one interpreter."""

    blocks: List[Block] = field(default_factory=list)

    @property
    def name(self) -> str:
        return f"{self.blocks[0].path}:{self.blocks[0].line}"


class MarkerError(ValueError):
    pass


def fenced_blocks(text: str, path: str) -> List[Block]:
    """The fenced code blocks of a Markdown text, in order."""
    blocks = []
    lines = text.splitlines()
    i = 0
    while i < len(lines):
        m = FENCE.match(lines[i])
        if not m:
            i += 1
            continue
        fence, info = m.group(1), m.group(2).strip()
        start = i
        body = []
        i += 1
        while i < len(lines):
            close = FENCE.match(lines[i])
            if close and close.group(1)[0] == fence[0] and len(close.group(1)) >= len(fence) and not close.group(2).strip():
                break
            body.append(lines[i])
            i += 1
        else:
            raise MarkerError(f"{path}:{start + 1}: the block is never closed")
        blocks.append(Block(path, start + 1, info, "\n".join(body) + "\n"))
        i += 1
    return blocks


def paragraph_above(lines: List[str], fence_line: int) -> str:
    """The text of the paragraph that ends right above line `fence_line` (1-based)."""
    i = fence_line - 2
    while i >= 0 and not lines[i].strip():
        i -= 1
    above = []
    while i >= 0 and lines[i].strip() and not FENCE.match(lines[i]):
        above.append(lines[i])
        i -= 1
    return " ".join(reversed(above))


def python_chains(text: str, path: str) -> List[Chain]:
    """The runnable chains of a Markdown text; MarkerError for a malformed marker."""
    lines = text.splitlines()
    chains: List[Chain] = []
    last_ran = False  # whether the previous python block runs (a "continued" needs one)
    for block in fenced_blocks(text, path):
        words = block.info.split(None, 1)
        language = words[0].lower() if words else ""
        modifier = words[1].strip() if len(words) > 1 else ""
        where = f"{path}:{block.line}"
        if language in ("py", "python3", "pycon"):
            raise MarkerError(f"{where}: name the language 'python' (a '{language}' block would not be run)")
        if language != "python":
            continue
        if modifier not in MODIFIERS:
            raise MarkerError(f"{where}: unknown marker '{modifier}' (use 'python', 'python continued' or "
                              "'python no-run')")
        if modifier == "no-run":
            if not NOT_RUN.search(paragraph_above(lines, block.line)):
                raise MarkerError(f"{where}: a 'python no-run' block needs the paragraph above it to say "
                                  "'not run: <reason>'")
            last_ran = False
            continue
        if modifier == "continued":
            if not last_ran:
                raise MarkerError(f"{where}: 'python continued' follows no block that runs")
            chains[-1].blocks.append(block)
        else:
            chains.append(Chain([block]))
        last_ran = True
    return chains


def documents() -> List[Path]:
    return [ROOT / "README.md", *sorted((ROOT / "docs").rglob("*.md"))]


def all_chains() -> List[Chain]:
    chains = []
    for doc in documents():
        chains += python_chains(doc.read_text(encoding="utf-8"), str(doc.relative_to(ROOT)))
    return chains


# Runs the blocks given as JSON [[path, fence line, code], ...] in one namespace. Each is
# compiled under its document's path with its own line numbers (the code starts on the line
# after the fence), so a traceback names the document's line.
RUNNER = r"""
import json, sys, traceback
namespace = {"__name__": "__main__"}
for path, line, code in json.loads(sys.argv[1]):
    try:
        exec(compile("\n" * line + code, path, "exec"), namespace)
    except BaseException:
        traceback.print_exc()
        print(f"FAILED BLOCK {path}:{line}", file=sys.stderr)
        sys.exit(1)
"""


def run_chain(chain: Chain, cwd: Path) -> subprocess.CompletedProcess:
    payload = json.dumps([[b.path, b.line, b.code] for b in chain.blocks])
    env = {**os.environ, "PYTHONDONTWRITEBYTECODE": "1"}
    return subprocess.run([sys.executable, "-c", RUNNER, payload], cwd=cwd, env=env, capture_output=True,
                          text=True, timeout=TIMEOUT)


CHAINS = all_chains()


@pytest.mark.parametrize("chain", CHAINS, ids=[c.name for c in CHAINS])
def test_python_block_runs(chain, tmp_path):
    if any(re.search(r"^\s*(import|from) numpy\b", b.code, re.M) for b in chain.blocks):
        pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")
    done = run_chain(chain, tmp_path)
    if done.returncode != 0:
        failed = re.search(r"FAILED BLOCK (\S+)", done.stderr)
        where = failed.group(1) if failed else chain.name
        pytest.fail(f"the python block at {where} failed (exit {done.returncode}):\n{done.stderr}{done.stdout}",
                    pytrace=False)


def test_the_documents_have_runnable_blocks():
    # A parser that stopped finding blocks would pass every test above by running nothing.
    per_document = {}
    for c in CHAINS:
        per_document.setdefault(c.blocks[0].path, []).append(c)
    assert len(per_document.get("README.md", [])) >= 5
    assert any(p.startswith("docs") for p in per_document)


# --- the marker conventions ----------------------------------------------------------------

DOC = """\
Intro.

```python
x = 1
```

```python continued
assert x == 1
```

```sh
make demo
```

The next one is not run: it takes an hour.

```python no-run
import time; time.sleep(3600)
```

````python
print("a fence of four")
```
still inside
````
"""


def test_markers_group_blocks_into_chains():
    chains = python_chains(DOC, "doc.md")
    assert [[b.line for b in c.blocks] for c in chains] == [[3, 7], [21]]
    assert chains[0].blocks[1].code == "assert x == 1\n"
    assert chains[1].blocks[0].code == 'print("a fence of four")\n```\nstill inside\n'


@pytest.mark.parametrize("text, message", [
    ("```python\nx = 1\n```\n\n```python continue\nx\n```\n", "doc.md:5: unknown marker 'continue'"),
    ("Text.\n\n```python no-run\nx = 1\n```\n", "doc.md:3: a 'python no-run' block needs"),
    ("```python continued\nx = 1\n```\n", "doc.md:1: 'python continued' follows no block"),
    ("Not run: slow.\n\n```python no-run\nx\n```\n\n```python continued\ny\n```\n",
     "doc.md:7: 'python continued' follows no block"),
    ("```py\nx = 1\n```\n", "doc.md:1: name the language 'python'"),
    ("```python\nx = 1\n", "doc.md:1: the block is never closed"),
])
def test_malformed_markers_are_refused_with_their_line(text, message):
    with pytest.raises(MarkerError) as e:
        python_chains(text, "doc.md")
    assert str(e.value).startswith(message)


def test_a_failing_block_is_reported_with_its_document_line(tmp_path):
    text = "```python\nx = 1\n```\n\nText.\n\n```python continued\n\nassert x == 2\n```\n"
    chain = python_chains(text, "doc.md")[0]
    done = run_chain(chain, tmp_path)
    assert done.returncode == 1
    assert 'File "doc.md", line 9' in done.stderr
    assert "FAILED BLOCK doc.md:7" in done.stderr


def test_blocks_run_in_the_temporary_directory(tmp_path):
    chain = python_chains("```python\nopen('made.txt', 'w').close()\n```\n", "doc.md")[0]
    assert run_chain(chain, tmp_path).returncode == 0
    assert (tmp_path / "made.txt").exists()
