"""The example programs of examples/, each run on a small slice as a user would run it.

The embedding examples download all-MiniLM-L6-v2 from the Hugging Face Hub on their first
run (into the usual cache, kept between runs); later runs read the cache.
"""

import http.server
import importlib
import json
import os
import re
import subprocess
import sys
import threading
from pathlib import Path

import pytest

import corvasta
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")

EXAMPLES = Path(__file__).resolve().parent.parent / "examples"


def load_example_module(name):
    """Import examples/<name>.py; its imports of the other examples' modules find them as a run would."""
    sys.path.insert(0, str(EXAMPLES))
    try:
        return importlib.import_module(name)
    finally:
        sys.path.remove(str(EXAMPLES))


def run_example(script, *args, cwd, env=None, check=True):
    proc = subprocess.run([sys.executable, str(EXAMPLES / script), *map(str, args)], cwd=cwd, env=env,
                          capture_output=True, text=True, timeout=600)
    if check:
        assert proc.returncode == 0, f"{script} failed ({proc.returncode}):\n{proc.stdout}\n{proc.stderr}"
    return proc


@pytest.fixture(scope="module")
def workdir(tmp_path_factory):
    return tmp_path_factory.mktemp("examples")


@pytest.fixture(scope="module")
def embedder():
    return load_example_module("embedding").Embedder(batch_size=2)


# --- the embedder ---------------------------------------------------------------------------

def test_embedder_reproduces_the_published_similarities_of_the_model(embedder):
    # The cosine similarities the sentence-transformers documentation shows for all-MiniLM-L6-v2:
    # wrong pooling (over padding, or the [CLS] token only) or a missing normalisation moves them.
    weather = embedder.embed(["The weather is lovely today.", "It's so sunny outside!", "He drove to the stadium."])
    assert weather @ weather.T == pytest.approx(np.array([[1.0, 0.6660, 0.1046],
                                                          [0.6660, 1.0, 0.1411],
                                                          [0.1046, 0.1411, 1.0]]), abs=2e-3)
    happy = embedder.embed(["That is a happy person", "That is a happy dog", "That is a very happy person",
                            "Today is a sunny day"])
    assert happy[0] @ happy[1:].T == pytest.approx([0.6945, 0.9429, 0.2569], abs=2e-3)


def test_embeddings_do_not_depend_on_the_batch_or_its_padding(embedder):
    # Texts of very different lengths, so batches are padded; batch_size=2 and the length sort
    # put them in other batches and another order than given. The last is cut at 256 tokens.
    texts = ["short", "a somewhat longer sentence about dictionaries and their keys", "mid length text here",
             "word " * 600, "x"]
    together = embedder.embed(texts)
    assert together.dtype == np.float32 and together.shape == (5, embedder.dimension) == (5, 384)
    assert together.flags["C_CONTIGUOUS"]
    assert np.linalg.norm(together, axis=1) == pytest.approx(np.ones(5), abs=1e-5)
    for i, text in enumerate(texts):
        assert np.abs(embedder.embed_one(text) - together[i]).max() < 1e-4, text[:20]
    assert embedder.embed([]).shape == (0, 384)
    with pytest.raises(TypeError, match="embed_one"):
        embedder.embed("not a list")


class NotFoundHandler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_HEAD

    def log_message(self, *args):
        pass


def test_an_unreachable_model_stops_the_example_with_a_message(tmp_path):
    # A hub on this machine that has no such model, and an empty cache.
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), NotFoundHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        env = {k: v for k, v in os.environ.items() if not k.startswith("HF_HUB_OFFLINE")}
        env.update(HF_HOME=str(tmp_path / "hf"), HF_HUB_CACHE=str(tmp_path / "hf" / "hub"),
                   HF_ENDPOINT=f"http://127.0.0.1:{server.server_port}")
        proc = run_example("semantic_search.py", "--limit", 3, cwd=tmp_path, env=env, check=False)
    finally:
        server.shutdown()
        server.server_close()
    assert proc.returncode != 0
    assert "Traceback" not in proc.stderr
    assert re.search(r"error: could not fetch the embedding model file 'onnx/model.onnx' of "
                     r"'Xenova/all-MiniLM-L6-v2' from http://127\.0\.0\.1:\d+", proc.stderr), proc.stderr


# --- semantic search ------------------------------------------------------------------------

def parse_ranked_blocks(stdout):
    """{query line: [(score, id), ...]} from "query: ..." headers and "  1. 0.562  id ..." lines."""
    blocks, current = {}, None
    for line in stdout.splitlines():
        if line.startswith("query: "):
            current = blocks.setdefault(line[len("query: "):], [])
        elif current is not None and (m := re.match(r"^\s+(\d+)\. (-?\d+\.\d+)\s+(\S+)", line)):
            assert int(m.group(1)) == len(current) + 1, line
            current.append((float(m.group(2)), m.group(3)))
    return blocks


@pytest.fixture(scope="module")
def semantic_output(workdir):
    return run_example("semantic_search.py", "--limit", 100, "--db", workdir / "semantic.vdb", cwd=workdir).stdout


def test_semantic_search_finds_the_mapping_passages_for_a_dictionary_question(semantic_output):
    blocks = parse_ranked_blocks(semantic_output)
    unfiltered = {q: hits for q, hits in blocks.items() if "filter" not in q}
    assert len(unfiltered) == 5 and all(len(hits) == 3 for hits in unfiltered.values())
    for hits in blocks.values():
        scores = [score for score, _ in hits]
        assert scores == sorted(scores, reverse=True) and all(0 < s <= 1 for s in scores)
    (dictionary,) = [hits for q, hits in unfiltered.items() if "dictionary" in q]
    sections = [rid.split("#")[0] for _, rid in dictionary]
    assert {"typesmapping", "dict"} & set(sections), sections
    (truth,) = [hits for q, hits in unfiltered.items() if "false" in q]
    assert truth[0][1].startswith("truth#")


def test_semantic_search_stores_every_passage_and_filters_by_topic(semantic_output, workdir):
    n = int(re.search(r"^(\d+) passages from 79 reference topics$", semantic_output, re.M).group(1))
    assert n == 100 and f"stored {n} records" in semantic_output
    (filtered,) = [hits for q, hits in parse_ranked_blocks(semantic_output).items() if "filter" in q]
    example = load_example_module("semantic_search")
    assert len(filtered) == 3 and all(rid.split("#")[0] in example.BUILTIN_TYPE_TOPICS for _, rid in filtered)
    with corvasta.open(str(workdir / "semantic.vdb"), read_only=True) as db:
        assert len(db) == n
        record = db.get("typesmapping#0")
        assert record["metadata"]["topic"] == "typesmapping"
        assert record["metadata"]["length"] == len(record["metadata"]["text"])
        assert np.linalg.norm(record["vector"]) == pytest.approx(1.0, abs=1e-5)


# --- hybrid search --------------------------------------------------------------------------

@pytest.fixture(scope="module")
def hybrid_output(workdir):
    return run_example("hybrid_search.py", "--limit", 100, cwd=workdir).stdout


def parse_hybrid(stdout):
    queries = []
    for block in stdout.split("query: ")[1:]:
        lists = dict(re.findall(r"^  (dense only|sparse only|linear|rrf)\s+: (.*?)(?:   \(.*)?$", block, re.M))
        linear = re.search(r"linear #1 (\S+) .*: (\d+\.\d+) = dense (\d+\.\d+) \(rank \d+\) \+ (\d+\.\d+) x BM25 "
                           r"(\d+\.\d+)", block)
        rrf = re.search(r"rrf #1 (\S+) .*: (\d+\.\d+) from dense rank (\d+|None), sparse rank (\d+|None)", block)
        terms = re.search(r"^  terms\s+: (.*)$", block, re.M).group(1).split()
        queries.append({"question": block.splitlines()[0], "terms": terms, "linear_top": linear.groups(),
                        "rrf_top": rrf.groups(), **{name: ids.split() for name, ids in lists.items()}})
    return queries


def test_hybrid_search_ranks_differ_from_dense_only(hybrid_output):
    queries = parse_hybrid(hybrid_output)
    assert len(queries) == 4
    for q in queries:
        assert all(len(q[name]) == 5 for name in ("dense only", "sparse only", "linear", "rrf")), q
    # Fusing in the keywords changes what is found, for some questions at least.
    assert any(q["linear"] != q["dense only"] for q in queries)
    assert any(q["rrf"] != q["dense only"] for q in queries)
    assert any(set(q["linear"]) - set(q["dense only"]) for q in queries)


def test_hybrid_search_explains_its_fused_scores(hybrid_output):
    for q in parse_hybrid(hybrid_output):
        top_id, score, dense, weight, bm25 = q["linear_top"]
        assert top_id == q["linear"][0]
        assert float(score) == pytest.approx(float(dense) + float(weight) * float(bm25), abs=2e-3)
        rrf_id, rrf_score, dense_rank, sparse_rank = q["rrf_top"]
        assert rrf_id == q["rrf"][0]
        expected = sum(1 / (int(rank) + 60) for rank in (dense_rank, sparse_rank) if rank != "None")
        assert float(rrf_score) == pytest.approx(expected, abs=1e-5)


def test_hybrid_sparse_hits_hold_a_query_term(hybrid_output):
    corpus = load_example_module("corpus")
    documents = {p["id"]: corvasta.sparse_terms(f"{p['metadata']['heading']}: {p['text']}")
                 for p in corpus.reference_passages(limit=100)}
    for q in parse_hybrid(hybrid_output):
        assert "how" not in q["terms"] and q["terms"], q  # stop words are left out of the query
        for rid in q["sparse only"]:
            assert set(q["terms"]) & set(documents[rid]), (q["question"], rid)


# --- RAG retrieval --------------------------------------------------------------------------

def passes(metadata, where):
    """The filter forms the RAG example uses, evaluated in Python."""
    for key, condition in where.items():
        if key == "$and":
            if not all(passes(metadata, part) for part in condition):
                return False
        elif isinstance(condition, dict):
            for op, operand in condition.items():
                value = metadata.get(key)
                ok = {"$in": lambda: value in operand, "$gte": lambda: value is not None and value >= operand,
                      "$lte": lambda: value is not None and value <= operand}[op]()
                if not ok:
                    return False
        elif metadata.get(key) != condition:
            return False
    return True


@pytest.fixture(scope="module")
def rag_output(workdir):
    return run_example("rag_retrieval.py", "--limit", 120, "-k", 3, "--budget", 1500, cwd=workdir).stdout


def test_rag_contexts_hold_only_passages_that_pass_the_filter(rag_output):
    blocks = rag_output.split("question: ")[1:]
    rag = load_example_module("rag_retrieval")
    assert [b.splitlines()[0] for b in blocks] == [q for q, _ in rag.QUESTIONS]
    for block, (question, expected_filter) in zip(blocks, rag.QUESTIONS):
        where = json.loads(re.search(r"^  filter: (\{.*\})  \((\d+) passages pass\)$", block, re.M).group(1))
        assert where == expected_filter
        passing = int(re.search(r"\((\d+) passages pass\)", block).group(1))
        hits = [(rid, json.loads(meta)) for rid, meta in re.findall(r"^  \d+\. \d\.\d+  (\S+)  (\{.*\})$", block, re.M)]
        assert len(hits) == min(3, passing) > 0, block
        for rid, meta in hits:
            assert passes(meta, where), (question, rid, meta)
        plain = re.search(r"^  top 3\s+: (.*)$", block, re.M).group(1).split()
        mmr = re.search(r"^  top 3 \(MMR\): (.*)$", block, re.M).group(1).split()
        assert mmr == [rid for rid, _ in hits] and len(plain) == len(mmr)
        assert mmr[0] == plain[0]  # MMR picks the most relevant passage first
        used, size = map(int, re.search(r"prompt for the language model \((\d+) passages, (\d+) characters\)",
                                        block).groups())
        prompt = "\n".join(line[4:] for line in block.splitlines() if line.startswith("  | "))
        assert len(prompt) == size and f"Question: {question}" in prompt
        assert 1 <= used <= len(hits)
        assert [int(n) for n in re.findall(r"^\[(\d+)\] ", prompt, re.M)] == list(range(1, used + 1))


def test_rag_context_respects_the_character_budget():
    rag = load_example_module("rag_retrieval")
    hits = [{"metadata": {"title": f"t{i}", "source": "s", "section": "x", "text": "w" * 400}} for i in range(4)]
    prompt, used = rag.build_context("q?", hits, budget=900)
    assert used == 2 and "[2] t1" in prompt and "[3]" not in prompt
    # One passage always goes in, however long.
    prompt, used = rag.build_context("q?", hits, budget=10)
    assert used == 1 and "w" * 400 in prompt


# --- NumPy bulk load ------------------------------------------------------------------------

@pytest.mark.parametrize("extra", [[], ["--chunk-size", 6000]], ids=["one-call", "chunked"])
def test_bulk_load_writes_every_row(tmp_path, extra):
    n = 20_000
    path = tmp_path / "bulk.vdb"
    proc = run_example("numpy_bulk_load.py", "--n", n, "--queries", 20, "--db", path, *extra, cwd=tmp_path)
    assert f"records in the database: {n}\n" in proc.stdout
    recall = float(re.search(r"recall@10 against exact NumPy search: (\d\.\d+)", proc.stdout).group(1))
    assert recall >= 0.9
    assert re.search(r"filtered search \(cluster \d+\): 10 results, 10 in that cluster", proc.stdout)
    progress = re.findall(r"ingest: ([\d,]+) / 20,000 rows", proc.stderr)
    assert progress and progress[-1] == "20,000", proc.stderr
    if extra:
        assert progress == ["6,000", "12,000", "18,000", "20,000"]

    vectors, labels = load_example_module("numpy_bulk_load").clustered_vectors(n, 128, 100, 0)
    with corvasta.open(str(path), read_only=True) as db:
        assert len(db) == n
        for i in (0, 5_999, 6_000, n - 1):  # across the chunk boundaries
            record = db.get(f"v{i}")
            assert record["vector"] == pytest.approx(vectors[i].tolist())
            assert record["metadata"] == {"cluster": int(labels[i])}
        # One graph for all chunks, as a single call builds.
        assert db.ann_segment_count() == 1


@pytest.mark.parametrize("script, args, message", [
    ("numpy_bulk_load.py", ["--n", "0"], "--n must be at least 1, got 0"),
    ("numpy_bulk_load.py", ["--chunk-size", "-5"], "--chunk-size must be at least 1, got -5"),
    ("semantic_search.py", ["--limit", "0"], "argument --limit: must be a whole number of at least 1, got '0'"),
    ("rag_retrieval.py", ["--mmr-lambda", "1.5"], "argument --mmr-lambda: must be a number from 0 to 1, got '1.5'"),
])
def test_examples_refuse_bad_arguments(tmp_path, script, args, message):
    proc = run_example(script, *args, cwd=tmp_path, check=False)
    assert proc.returncode == 2 and message in proc.stderr


class IngestWithProgress:
    """Stands for a bulk_ingest_array that reports progress: after each log batch, then once
    after the index build."""

    def __init__(self):
        self.calls = []

    def bulk_ingest_array(self, ids, vectors, metadata=None, batch_size=10000, progress=None):
        self.calls.append(len(ids))
        for done in range(batch_size, len(ids) + batch_size, batch_size):
            progress(min(done, len(ids)), len(ids))
        progress(len(ids), len(ids))
        return len(ids)


def test_bulk_load_passes_its_progress_line_to_an_ingest_that_takes_one(capsys):
    example = load_example_module("numpy_bulk_load")
    db = IngestWithProgress()
    ids = [f"v{i}" for i in range(25)]
    written = example.ingest(db, ids, np.zeros((25, 2), np.float32), [{}] * 25, batch_size=10, chunk_size=None)
    assert written == 25 and db.calls == [25]  # one call, not chunks
    lines = capsys.readouterr().err.splitlines()
    assert [re.match(r"ingest: ([\d,]+) / 25 rows", line).group(1) for line in lines[:-1]] == ["10", "20", "25"]
    assert re.match(r"ingest: 25 rows logged, indexes built, \d+\.\d s$", lines[-1])
