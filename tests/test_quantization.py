"""Quantization from Python: the dense quantizers and the two-bit multi-vector index, their
arguments, their lifecycle across writes and reopens, and multi-vector (MaxSim) search."""

import os
import signal
import subprocess
import sys
import textwrap

import pytest

import corvasta
from conftest import closed_message
np = pytest.importorskip("numpy", reason="NumPy is not installed (pip install 'corvasta[numpy]')")


def filled(path, n=200, dim=16, metric=None, seed=3):
    rng = np.random.default_rng(seed)
    db = corvasta.open(path, dimension=dim, metric=metric)
    vectors = rng.standard_normal((n, dim)).astype(np.float32)
    db.insert_many([{"id": f"r{i}", "vector": v.tolist(), "metadata": {"i": i}} for i, v in enumerate(vectors)])
    return db, vectors


@pytest.mark.parametrize("method, name, extra", [
    ("scalar", "scalar", {}),
    ("INT8", "scalar", {}),
    ("Binary", "binary", {}),
    ("PQ", "product", {}),
    ("product", "product", {"num_sub_vectors": 4, "num_centroids": 8, "training_iterations": 2}),
])
def test_methods_are_matched_in_any_case_and_searches_return_exact_scores(db_path, method, name, extra):
    db, vectors = filled(db_path)
    assert db.quantization_method is None and not db.is_quantized()
    db.enable_quantization(method, rescore_multiplier=3, **extra)
    assert db.quantization_method == name and db.is_quantized()
    out = db.search_with_stats(vectors[7].tolist(), k=4)
    assert out["stats"]["used_ann"] and out["stats"]["ann_candidate_count"] == 12
    assert out["results"][0]["id"] == "r7"
    for r in out["results"]:
        v = vectors[int(r["id"][1:])]
        q = vectors[7]
        expected = float(np.dot(q, v) / (np.linalg.norm(q) * np.linalg.norm(v)))
        assert r["score"] == pytest.approx(expected, abs=1e-5)
    db.close()


def test_product_defaults_and_the_parameter_file_of_each_method(db_path):
    db, _ = filled(db_path, dim=36)
    assert db.valid_num_sub_vectors() == [1, 2, 3, 4, 6, 9, 12, 18, 36]
    db.enable_quantization("pq")
    data = open(db_path + ".quant", "rb").read()
    # tag 3 (with the high bit: a checksum ends the file), dimension, then m (12 for 36), K,
    # iterations, multiplier, then the codebooks and the CRC-32C of everything before it.
    header = np.frombuffer(data[1:41], dtype="<u8").tolist()
    assert data[0] == 0x83 and header == [36, 12, 256, 20, 10]
    assert len(data) == 41 + 12 * 256 * 3 * 4 + 4
    db.enable_quantization("binary", rescore_multiplier=5)
    body = bytes([0x82]) + np.array([36, 5], dtype="<u8").tobytes()
    assert open(db_path + ".quant", "rb").read()[:-4] == body
    db.disable_quantization()
    assert not os.path.exists(db_path + ".quant") and db.quantization_method is None
    db.close()


def test_enable_quantization_arguments(db_path):
    db = corvasta.open(db_path, dimension=4)
    with pytest.raises(corvasta.CorvastaError, match="cannot enable quantization on an empty database"):
        db.enable_quantization()
    db.insert("a", [1, 2, 3, 4])
    with pytest.raises(ValueError, match=r"unknown quantization method 'Fp16'\. Expected: 'scalar', 'binary', "
                                         r"or 'pq' \(alias: 'product'\)"):
        db.enable_quantization("Fp16")
    with pytest.raises(corvasta.CorvastaError, match=r"dimension \(4\) must be divisible by num_sub_vectors \(3\)"):
        db.enable_quantization("pq", num_sub_vectors=3)
    with pytest.raises(corvasta.CorvastaError, match="num_centroids must be between 1 and 256"):
        db.enable_quantization("pq", num_centroids=0)
    with pytest.raises(TypeError, match="rescore_multiplier"):
        db.enable_quantization("scalar", rescore_multiplier="10")
    with pytest.raises((OverflowError, ValueError), match="num_sub_vectors"):
        db.enable_quantization("pq", num_sub_vectors=-1)
    with pytest.raises(TypeError):
        db.enable_quantization(3)
    assert db.quantization_method is None
    db.close()
    # The database is checked before the method.
    for call in (lambda: db.enable_quantization("fp16"), db.disable_quantization, db.is_quantized,
                 db.valid_num_sub_vectors, lambda: db.is_multi_vector_quantized("s"),
                 lambda: db.search_multi_vector("s", [[1.0]])):
        with pytest.raises(corvasta.CorvastaError, match=closed_message()):
            call()


def test_single_writes_drop_the_codes_until_a_batch_or_flush(db_path):
    db, vectors = filled(db_path, n=60, dim=8)
    db.enable_quantization("scalar")
    db.update_metadata("r1", {"x": 1})
    assert db.is_quantized()
    db.upsert("r2", vectors[3].tolist())
    assert not db.is_quantized() and db.quantization_method == "scalar"
    assert not db.search_with_stats(vectors[3].tolist(), k=2)["stats"]["used_ann"]
    db.upsert_many([{"id": "n", "vector": vectors[4].tolist()}])
    assert db.is_quantized()
    db.delete("n")
    db.flush()
    assert db.is_quantized()
    db.close()
    db = corvasta.open(db_path)
    assert db.is_quantized() and db.quantization_method == "scalar"
    db.close()


def test_a_killed_process_keeps_the_quantizers_it_enabled(db_path):
    script = textwrap.dedent(f"""
        import os, signal, corvasta
        db = corvasta.open({db_path!r}, dimension=4)
        db.insert_many([{{"id": str(i), "vector": [i, 1, 2, 3]}} for i in range(40)])
        db.upsert_multi_vectors("t", [1, 0, 0, 0], {{"col": [[0.5, 0.1], [0.2, 0.9]]}})
        db.enable_quantization("binary", rescore_multiplier=3)
        db.enable_multi_vector_quantization("col")
        os.kill(os.getpid(), signal.SIGKILL)
    """)
    proc = subprocess.run([sys.executable, "-c", script], capture_output=True)
    assert proc.returncode == -signal.SIGKILL, proc.stderr
    db = corvasta.open(db_path)
    assert len(db) == 41
    assert db.is_quantized() and db.quantization_method == "binary"
    assert db.is_multi_vector_quantized("col")
    assert db.search_multi_vector("col", [[0.2, 0.9]], k=1)[0]["id"] == "t"
    db.close()


def test_multi_vector_quantization_arguments(db_path):
    db = corvasta.open(db_path, dimension=2)
    with pytest.raises(ValueError, match="unknown multi-vector quantization method: TWO_BIT. Supported: two_bit"):
        db.enable_multi_vector_quantization("col", "TWO_BIT")
    with pytest.raises(corvasta.CorvastaError, match="multi-vector space name must not be empty"):
        db.enable_multi_vector_quantization("")
    with pytest.raises(corvasta.CorvastaError, match="cannot name a parameter file"):
        db.enable_multi_vector_quantization("a/b")
    with pytest.raises(TypeError, match="space"):
        db.enable_multi_vector_quantization(1)
    # Enabled before any record has tokens: nothing to build yet.
    db.enable_multi_vector_quantization("col")
    assert not db.is_multi_vector_quantized("col")
    db.upsert_many([{"id": "a", "vector": [1, 0], "multi_vectors": {"col": [[1, 2, 3], [3, 2, 1]]}}])
    assert db.is_multi_vector_quantized("col")
    # tag 4 with the high bit (a checksum ends the file), D, the multiplier
    assert open(db_path + ".mvquant.col", "rb").read()[:17] == bytes([0x84]) + np.array([3, 4], dtype="<u8").tobytes()
    db.disable_multi_vector_quantization("col")
    assert not db.is_multi_vector_quantized("col") and not os.path.exists(db_path + ".mvquant.col")
    db.close()


def maxsim_model(query, docs, metric):
    scores = {}
    for key, tokens in docs.items():
        if len(tokens) == 0:
            scores[key] = 0.0
            continue
        sims = query @ tokens.T
        if metric == "cosine":
            sims = sims / np.outer(np.linalg.norm(query, axis=1), np.linalg.norm(tokens, axis=1))
        scores[key] = float(sims.max(axis=1).sum())
    return scores


@pytest.mark.parametrize("metric", ["cosine", "dotproduct"])
def test_maxsim_matches_a_numpy_model(db_path, metric):
    rng = np.random.default_rng(11)
    db = corvasta.open(db_path, dimension=2, metric=metric)
    docs = {}
    for i in range(30):
        n = int(rng.integers(0, 6))
        tokens = rng.standard_normal((n, 8)).astype(np.float32)
        docs[f"d{i}"] = tokens
        db.upsert_multi_vectors(f"d{i}", [1, 0], {"col": tokens.tolist()}, metadata={"even": i % 2 == 0},
                                namespace="a" if i < 20 else "b")
    db.upsert("plain", [1, 0])  # no space: never returned
    query = rng.standard_normal((3, 8)).astype(np.float32)
    model = maxsim_model(query, docs, metric)
    for quantized in (False, True):
        if quantized:
            db.enable_multi_vector_quantization("col", rescore_multiplier=100)
            assert db.is_multi_vector_quantized("col")
        got = db.search_multi_vector("col", query.tolist(), k=0)
        assert [list(r) for r in got] == [["id", "score", "namespace", "metadata"]] * len(got)
        assert {r["id"] for r in got} == set(docs)
        for r in got:
            assert r["score"] == pytest.approx(model[r["id"]], rel=1e-5, abs=1e-5)
        assert [r["score"] for r in got] == sorted((r["score"] for r in got), reverse=True)
        top = db.search_multi_vector("col", query.tolist(), k=3, filter={"even": True}, namespace="a")
        expected = sorted((k for k in docs if int(k[1:]) < 20 and int(k[1:]) % 2 == 0), key=lambda k: -model[k])[:3]
        assert [r["id"] for r in top] == expected
    with pytest.raises(TypeError, match="Can't extract `str` to `Vec`"):
        db.search_multi_vector("col", "tokens")
    with pytest.raises(corvasta.CorvastaError, match="query_tokens must not be empty"):
        db.search_multi_vector("col", [])
    with pytest.raises(corvasta.CorvastaError, match="multi-vector space name must not be empty"):
        db.search_multi_vector("", [])
    assert db.search_multi_vector("nowhere", [[1.0]]) == []
    db.close()


def test_tokens_of_different_lengths_share_a_quantized_space(db_path):
    db = corvasta.open(db_path, dimension=2, metric="dotproduct")
    db.upsert_many([
        {"id": "long", "vector": [1, 0], "multi_vectors": {"col": [[1, 1, 1, 1, 5, 5]]}},
        {"id": "short", "vector": [1, 0], "multi_vectors": {"col": [[2, 2]]}},
        {"id": "mid", "vector": [1, 0], "multi_vectors": {"col": [[0, 0, 3, 3], [1, 0, 0, 0]]}},
    ])
    db.enable_multi_vector_quantization("col", rescore_multiplier=1)
    for query in ([[1, 1, 1, 1]], [[1]], [[0, 0, 0, 0, 0, 0, 0, 9]], [[]]):
        got = db.search_multi_vector("col", query, k=3)
        assert len(got) == 3
    # Exact scores over the common prefix: [1,1,1,1] against each record's best token.
    got = {r["id"]: r["score"] for r in db.search_multi_vector("col", [[1, 1, 1, 1]], k=3)}
    assert got == {"long": 4.0, "short": 4.0, "mid": 6.0}
    db.close()


def test_a_database_named_without_a_directory_keeps_its_multi_vector_setting(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    with corvasta.open("plain.vdb", dimension=2) as db:
        db.upsert_many([{"id": "a", "vector": [1, 0], "multi_vectors": {"col": [[1.0, 2.0]]}}])
        db.enable_multi_vector_quantization("col")
    assert os.path.exists("plain.vdb.mvquant.col")
    with corvasta.open("plain.vdb") as db:
        assert db.is_multi_vector_quantized("col")
